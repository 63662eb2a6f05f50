#include "mdx/filter_conditions.h"

#include "sql/dialect.h"
#include "mdx/member_names.h"
#include "mdx/query_fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace qv::mdx {

std::string sql_part(const SqlDialect& dialect, bool convert_fields_to_string, std::string_view item) {
    std::string expr =
        convert_fields_to_string ? dialect.if_null(dialect.tostring_text(item), "''") : std::string(item);
    expr += ' ';
    return expr;
}

Value where_from_list(const Value& cube_definition, const SqlDialect& dialect, bool convert_fields_to_string,
                      const Value& fileld_dict, std::string_view /*filter_type*/) {
    Value sql_text_where = Value::object();
    if (!fileld_dict.is_object()) return sql_text_where;
    for (const auto& [field_name, field_values] : fileld_dict.items()) {
        const Value& hierarchy = get_hierarchy(cube_definition, field_name);
        if (!field_values.is_array() || field_values.empty())
            throw std::runtime_error(fmt::format("The filter of '{}' holds no member", field_name));
        std::string where;
        if (starts_with_all_marker(field_values)) {
            where = "1=0";
        } else {
            const auto levels = hierarchy_levels(hierarchy);
            // Keys start at the level the entry names: the first level for a statement's members, the
            // restricted level itself for an access filter on a deeper level.
            const auto named = std::find(levels.begin(), levels.end(), field_name);
            const size_t first_level =
                named == levels.end() ? 0 : static_cast<size_t>(named - levels.begin());
            for (const auto& member_tuple : field_values) {
                std::string member_sql;
                size_t level_number = first_level;
                for (const auto& field_value : filter_tuple(member_tuple)) {
                    if (level_number >= levels.size())
                        throw std::runtime_error(fmt::format(
                            "The filter of '{}' has more keys than its hierarchy has levels", field_name));
                    const std::string& level_name = levels[level_number++];
                    const Value& level_sql = get_or_none(get_or_none(hierarchy, level_name), "level_sql");
                    if (!level_sql.is_string())
                        throw std::runtime_error(fmt::format("The level '{}' has no SQL expression", level_name));
                    if (!member_sql.empty()) member_sql += " and ";
                    member_sql += sql_part(dialect, convert_fields_to_string, level_sql.get<std::string>());
                    member_sql += " = ";
                    member_sql += dialect.quote_literal(field_value);
                }
                if (member_sql.empty()) continue;
                if (!where.empty()) where += " OR \n   ";
                where += "(" + member_sql + ")";
            }
        }
        if (!where.empty()) where = "\n   (" + where + ")";
        sql_text_where[field_name] = where;
    }
    return sql_text_where;
}

} // namespace qv::mdx
