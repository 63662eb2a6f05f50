#pragma once
// Member selections as SQL conditions in the engine's dialect.
#include "common/value.h"

#include <string>
#include <string_view>

namespace qv {
class SqlDialect;
}

namespace qv::mdx {

//! A dimension level expression as it goes into generated SQL, followed by one blank. With
//! `convert_fields_to_string` (the setting CONVERT_FIELDS_TO_STRING) it is cast to text and a null becomes
//! the empty text: if_null(tostring_text(item), "''").
std::string sql_part(const SqlDialect& dialect, bool convert_fields_to_string, std::string_view item);

//! The condition where_from_list writes for a list that begins with the "[All]" marker: no row at all.
inline constexpr std::string_view kNoRowsCondition = "\n   (1=0)";

//! The where map of a FilterMap: one condition text per level key, in the map's order. Each non-empty text is
//! "\n   (" + the OR of one parenthesised group per member key tuple + ")"; key i of a tuple is compared with
//! the i-th level from the level the entry names (the first level for a statement's members, the level
//! itself for an access filter on a deeper level), through sql_part, with the key written by the dialect's
//! quote_literal. The "[All]" marker gives "\n   (1=0)"; tuples without keys give "". `filter_type` is not
//! read.
//! Throws std::runtime_error for an empty list, a level key of no hierarchy, or a tuple with more keys than
//! its hierarchy has levels.
Value where_from_list(const Value& cube_definition, const SqlDialect& dialect, bool convert_fields_to_string,
                      const Value& fileld_dict, std::string_view filter_type = "in");

} // namespace qv::mdx
