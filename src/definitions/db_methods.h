#pragma once
// The cube definition store that every connector holds: cube scripts into cube definitions and field lists.
#include "common/issue.h"
#include "common/value.h"
#include "definitions/field_lines.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class DB_METHODS {
public:
    //! `name` when it is one or more ASCII letters, digits, "_", "$" and "."; otherwise throws
    //! std::invalid_argument "Invalid identifier: " + the name in Python's quoted form.
    static std::string safe_identifier(std::string_view name);

    //! What the user may see of a cube and the user's row restrictions, from the role blocks
    //! (`view_query_access`: the script from its first "--olap_user_role" on).
    Value get_user_access(std::string_view view_query_access, const std::string& user_name,
                          const Value& user_groups) const;

    //! The script with "left join", "where ", "--olap_cube" and "--olap_jinja" found in any letter case
    //! rewritten to "LEFT JOIN", "WHERE ", "--olap_cube" and "--olap_jinja" (plain text, inside words too).
    static std::string view_query_format(std::string_view view_query);

    //! The cube definition of the cube script `view_query` as this user sees it: exactly the keys
    //! cube_objects, objects_reverse, sources, joins, tables, tables_joins, levels, access_filters, cte,
    //! jinja and syntax_problem_list, in this order. Source numbers are map keys "1", "2", ...
    //! Throws SyntaxProblem when the script holds "--definition_check_on" and the checker finds issues,
    //! OlapError "User does not have access to the cube" when no role block admits the user, and OlapError
    //! for a script it cannot read.
    Value get_cube_definition(const std::string& view_query, const std::string& user_name,
                              const Value& user_groups) const;

    //! The fields of one run of field lines that the user may see (see field_lines.h).
    FieldsSettings get_fields_settings(std::string_view sql_text, const std::string& field_type,
                                       const Value& part_number, const std::string& source_name,
                                       const Value& user_access, const Value& table_name,
                                       const Value& objects_reverse_base = Value()) const {
        return qv::get_fields_settings(sql_text, field_type, part_number, source_name, user_access, table_name,
                                       objects_reverse_base);
    }

    //! The client field list {"calculated_field", "measure", "dimension"} of a cube definition: per listed
    //! hierarchy [name, "", ordinal, folder, many_levels, level keys]. Throws SyntaxProblem with the
    //! definition's issues when no measure or no dimension is listed, or when the definition is unreadable.
    Value get_field_list(const Value& cube_definition) const;

    //! The hook for reformatting SQL before it runs; returns the text unchanged.
    std::string sql_format(std::string sql_text) const { return sql_text; }

    //! The cube script checker, as the store calls it.
    static std::vector<Issue> syntax_check(const std::string& text, const std::set<std::string>& disabled);
};

} // namespace qv
