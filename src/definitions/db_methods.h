#pragma once
// The cube definition store that every connector holds: cube scripts into cube definitions and field lists.
#include "common/value.h"

#include <string>
#include <string_view>

namespace qv {

class DB_METHODS {
public:
    //! `name` when it is one or more ASCII letters, digits, "_", "$" and "."; otherwise throws
    //! std::invalid_argument "Invalid identifier: " + the name in Python's quoted form.
    static std::string safe_identifier(std::string_view name);
    //! The hook for reformatting SQL before it runs; returns the text unchanged.
    std::string sql_format(std::string sql_text) const { return sql_text; }
    //! The cube definition of the cube script `view_query` as this user sees it.
    Value get_cube_definition(const std::string& view_query, const std::string& user_name,
                              const Value& user_groups) const;
    //! The client field list of a cube definition.
    Value get_field_list(const Value& cube_definition) const;
};

} // namespace qv
