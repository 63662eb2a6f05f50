#include "mdx/axis_levels.h"

#include "common/errors.h"
#include "common/text.h"
#include "definitions/cube_model.h"
#include "mdx/filter_conditions.h"
#include "mdx/mdx_text.h"
#include "mdx/query_fields.h"
#include "sql/dialect.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace qv::mdx {

namespace {

// The exclusion sets and AllMembers sets of `text`, left to right, none overlapping. An exclusion set runs from
// "-{" to the last "}" before the next "{"; bracketed names are passed over whole, so a key may hold a brace.
std::vector<std::string_view> folded_sets(std::string_view text) {
    std::vector<std::string_view> out;
    for (size_t p = 0; p < text.size();) {
        if (text.compare(p, 2, "-{") == 0) {
            size_t last = std::string_view::npos;
            for (size_t i = p + 2; i < text.size() && text[i] != '{';) {
                if (text[i] == '[') {
                    i = name_end(text, i);
                    continue;
                }
                if (text[i] == '}') last = i;
                ++i;
            }
            if (last != std::string_view::npos) {
                out.push_back(text.substr(p, last + 1 - p));
                p = last + 1;
                continue;
            }
        } else if (const size_t end = all_members_set_end(text, p); end != std::string_view::npos) {
            out.push_back(text.substr(p, end - p));
            p = end;
            continue;
        }
        ++p;
    }
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

const CubeLevel& level_of(const CubeModel& cube, std::string_view key) {
    const CubeLevel* level = cube.level(key);
    if (!level) throw std::runtime_error(fmt::format("Unknown level: '{}'", key));
    return *level;
}

const CubeHierarchy& hierarchy_of(const CubeModel& cube, const CubeLevel& level) {
    const CubeHierarchy* hierarchy = cube.hierarchy(level.hierarchy);
    if (!hierarchy) throw std::runtime_error(fmt::format("Unknown hierarchy: '{}'", level.hierarchy));
    return *hierarchy;
}

const HierarchyLevel& entry_of(const CubeHierarchy& hierarchy, std::string_view key) {
    const HierarchyLevel* entry = hierarchy.level(key);
    if (!entry)
        throw std::runtime_error(fmt::format("The hierarchy '{}' has no level '{}'", hierarchy.name, key));
    return *entry;
}

// The levels of the hierarchy from the first down to `key`; `key` alone when it is none of them.
std::vector<std::string> parent_name_list(const CubeHierarchy& hierarchy, const std::string& key) {
    const auto& levels = hierarchy.hierarchy_levels;
    const auto it = std::find(levels.begin(), levels.end(), key);
    if (it == levels.end()) return {key};
    return {levels.begin(), it + 1};
}

// "(E1  = 'k1' and E2  = 'k2')" groups, one per drilled member of the parent level, joined by " OR \n   ".
std::string drilldown_condition(const CubeHierarchy& hierarchy, const SqlDialect& dialect, bool convert,
                                const Value& tuples) {
    std::string condition;
    for (const auto& tuple : tuples) {
        std::string pairs;
        size_t level_number = 0;
        for (const auto& key : filter_tuple(tuple)) {
            if (level_number >= hierarchy.hierarchy_levels.size())
                throw std::runtime_error(
                    fmt::format("A drilled member of '{}' has more keys than it has levels", hierarchy.name));
            const HierarchyLevel& level = entry_of(hierarchy, hierarchy.hierarchy_levels[level_number++]);
            if (!pairs.empty()) pairs += " and ";
            pairs += sql_part(dialect, convert, level.level_sql);
            pairs += " = ";
            pairs += dialect.quote_literal(key);
        }
        if (pairs.empty()) continue;
        if (!condition.empty()) condition += " OR \n   ";
        condition += "(" + pairs + ")";
    }
    return condition;
}

// The collapse of a first level, carried to the first levels after it on the same axis.
struct Collapse {
    bool on = false;
    std::string location;  // "columns" or "rows"
    std::string level_sql; // the collapsed level's expression
    std::string members;   // the collapsed members as quoted literals joined by ","
    int parent_source = 0; // the collapsed level's source
};

} // namespace

ReducedStatement reduce_statement(const Value& cube_definition, std::string_view mdx_text) {
    check_statement_size(mdx_text);
    charge_work(mdx_text.size());
    ReducedStatement out;
    const std::vector<std::string_view> matches = folded_sets(mdx_text);
    // Each set is cut out where it stands, in one pass over the statement.
    size_t copied = 0;
    for (const std::string_view matched : matches) {
        const size_t at = static_cast<size_t>(matched.data() - mdx_text.data());
        out.text.append(mdx_text.substr(copied, at - copied));
        copied = at + matched.size();
    }
    out.text.append(mdx_text.substr(copied));
    for (const std::string_view matched : matches) {
        if (matched.find("AllMembers") != std::string_view::npos) continue;
        // The members the user folded, as the set names them. The access filters restrict the rows
        // through the query's conditions; in the collapse map they would fold every restricted level.
        const Value members = statement_filters(cube_definition, matched);
        for (const auto& [key, tuples] : members.items())
            out.filter_collaps[key] = tuples;
    }
    return out;
}

AxisLevelItems axis_level_items(const CubeModel& cube, const SqlDialect& dialect,
                                bool convert_fields_to_string, std::string_view reduced_statement,
                                const std::vector<std::string>& columns_dimension,
                                const std::vector<std::string>& rows_dimension, const Value& filter_drilldown,
                                const Value& filter_collaps) {
    AxisLevelItems out;
    Collapse collapse;
    const auto plain = [&](const HierarchyLevel& level) {
        return std::string(strip(sql_part(dialect, convert_fields_to_string, level.level_sql)));
    };
    // Where a level's value meets the text "[All]", as the other branch of a condition or in one list with
    // member keys, it is read as text: an engine types a CASE or an IN list after one of its members, and a
    // numeric or date level would make it read "[All]" as a number or a date. Converted levels are text
    // already.
    const auto as_text = [&](std::string expr) {
        return convert_fields_to_string ? expr : dialect.tostring_text(expr);
    };

    std::vector<std::string> axis_levels = columns_dimension;
    axis_levels.insert(axis_levels.end(), rows_dimension.begin(), rows_dimension.end());
    for (const std::string& key : axis_levels) {
        const CubeLevel& info = level_of(cube, key);
        const CubeHierarchy& hierarchy = hierarchy_of(cube, info);
        const HierarchyLevel& level = entry_of(hierarchy, key);
        if (reduced_statement.find("[dimension].[" + info.hierarchy + "].[(All)].Members") !=
            std::string_view::npos) {
            AxisLevelItems answer;
            answer.all_member_query = "SELECT   'All' as " + level.level_name;
            return answer;
        }

        const std::vector<std::string> parents = parent_name_list(hierarchy, key);
        if (hierarchy.many_levels) collapse.on = false;

        std::string expr;
        bool text_expr = convert_fields_to_string; // whether `expr` is of a text type
        if (parents.size() > 1) {
            // A deeper level: its value under the drilled members of the level above, "[All]" elsewhere.
            const std::string& parent = parents[parents.size() - 2];
            if (!filter_drilldown.contains(parent)) {
                expr = plain(level);
            } else {
                const std::string condition = drilldown_condition(
                    hierarchy, dialect, convert_fields_to_string, filter_drilldown.at(parent));
                expr = dialect.iif(condition, as_text(plain(level)), "'[All]'");
                text_expr = true;
            }
        } else {
            // A first level: it follows a collapse before it on its own axis, and may start one.
            if (collapse.on && ((contains(columns_dimension, key) && collapse.location == "rows") ||
                                (contains(rows_dimension, key) && collapse.location == "columns")))
                collapse.on = false;
            if (collapse.on) {
                out.collaps_dependencies.set(key, collapse.parent_source);
                expr = dialect.iif(collapse.level_sql + " in (" + collapse.members + ", '[All]')", "'[All]'",
                                   as_text(plain(level)));
                text_expr = true;
            } else {
                expr = plain(level);
            }

            if (filter_collaps.contains(key) && !starts_with_all_marker(filter_collaps.at(key))) {
                if (!info.source_number)
                    throw std::runtime_error(fmt::format("The level '{}' belongs to no source", key));
                std::string members;
                for (const auto& tuple : filter_collaps.at(key)) {
                    const auto keys = filter_tuple(tuple);
                    if (keys.empty())
                        throw std::runtime_error(fmt::format("A collapsed member of '{}' has no key", key));
                    if (!members.empty()) members += ",";
                    members += dialect.quote_literal(keys.front());
                }
                collapse = Collapse{.on = true,
                                    .location = contains(columns_dimension, key) ? "columns" : "rows",
                                    .level_sql = text_expr ? expr : dialect.tostring_text(expr),
                                    .members = std::move(members),
                                    .parent_source = *info.source_number};
            }
        }
        out.select.set(key, expr + " as " + level.level_name + "_GR");
        out.group.set(key, level.level_name + "_GR");
    }
    return out;
}

} // namespace qv::mdx
