// One grouped query per source query: an inner query selects the raw columns the statement needs from the
// source query's FROM clause, under its conditions; the outer one aggregates them over the GROUPING SETS a
// pivot table needs for its subtotals and totals, and ends with a row limit.
#include "common/errors.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utils.h"
#include "sql/assembly.h"
#include "sql/dialect.h"
#include "sql/sql_text.h"

#include <fmt/format.h>

#include <stdexcept>

namespace qv::assembly {

namespace {

//! Adds `item` to a select list unless the list holds it.
void add_item(std::vector<std::string>& list, std::string item) {
    if (!contains(list, item)) list.push_back(std::move(item));
}

std::string grouping_set(const OrderedMap<std::string>& group) {
    std::string set = "(";
    bool first = true;
    for (const auto& [key, item] : group) {
        if (!first) set += ", ";
        first = false;
        set += item;
    }
    return set + ")";
}

} // namespace

std::string Assembly::grouped_query(const SourceQuery& query, const SourceParts& p) const {
    std::vector<std::string> outer{"   min(1) as min_on"};
    std::vector<std::string> inner;
    for (const auto& [key, item] : p.sql_text_select) {
        const CubeHierarchy& h = hierarchy(key);
        const HierarchyLevel& hl = hierarchy_level(key);
        const std::string& ln = hl.level_name;
        if (h.object_type == ObjectType::Dimension) {
            add_item(inner, item);
            // Rolled-up rows read "[All]"; where level values are not made text, the level is cast here,
            // so that no engine sees a text and another type in one column.
            const std::string value =
                request.settings.convert_fields_to_string ? ln + "_GR" : request.dialect.tostring_text(ln + "_GR");
            outer.push_back(request.dialect.iif("grouping(" + ln + "_GR)=1", "'[All]'", value) + " as " + ln);
            continue;
        }
        // A measure aggregates the inner query's columns: its qualified references become their aliases,
        // and the columns it names without a table are carried as they are.
        std::string t = item;
        for (std::string c : _extract_and_format_columns(hl.level_sql)) {
            const std::size_t as = c.rfind(" as ");
            t = replace_all(t, c.substr(0, as), c.substr(as + 4));
            add_item(inner, std::move(c));
        }
        for (const std::string& c : unqualified_columns(hl.level_sql)) add_item(inner, c);
        outer.push_back(std::move(t));
    }
    // A measure such as count(*) reads no column; an inner select list needs one.
    if (inner.empty()) inner.emplace_back("1 as any_row");

    std::string where;
    for (const auto& [key, condition] : p.sql_text_where) {
        if (!where.empty()) where += " AND ";
        where += condition;
    }

    std::vector<std::string> sets{grouping_set(p.sql_text_group)};
    auto roll_up = [&](OrderedMap<std::string>& group, const std::vector<std::string>& levels, auto&& then) {
        for (const std::string& k : levels)
            if (group.erase(k)) {
                sets.push_back(grouping_set(group));
                then(group);
            }
    };
    auto no_more = [](const OrderedMap<std::string>&) {};
    OrderedMap<std::string> c1 = p.sql_text_group;
    roll_up(c1, parts.dimension_1, no_more);
    OrderedMap<std::string> c0 = p.sql_text_group;
    roll_up(c0, parts.dimension_0, [&](const OrderedMap<std::string>& rows) {
        OrderedMap<std::string> c = rows;
        roll_up(c, parts.dimension_1, no_more);
    });
    const std::string group_sets = join(sets, "\n, ");

    std::string inner_block = std::string(_IND) + "SELECT \n" + _reindent(join(inner, ", \n"), 2) + "\n" +
                              _reindent(query.sql_query_text, 1);
    if (!where.empty()) inner_block += "\n" + std::string(_IND) + "WHERE\n" + _reindent(where, 1);

    // The row limit must count distinct rows. A level that is drilled or collapsed on some members only reads
    // "[All]" on the others in its own grouping set, so that set repeats rows of the set that rolls it up;
    // counted with those repeats, a limit could cut a grid whose distinct rows stay under MAX_ROWS, and the
    // cut reply would pass the row check. With DISTINCT before LIMIT a grouped query that reaches its limit
    // holds at least MAX_ROWS distinct rows, each on a row of its own in the final query, and the reply is
    // refused. (The member search's limit of 1000 stays a cap on the search.)
    const bool grouped = !p.sql_text_group.empty();
    std::string text = std::string(grouped ? "(SELECT DISTINCT \n" : "(SELECT \n") +
                       _reindent(join(outer, ", \n"), 1) + "\nFROM (\n" + inner_block + "\n) as " +
                       derived_table_alias(query.table_name);
    if (grouped) {
        double max_rows = 909;
        if (where.find(" ILIKE ") == std::string::npos && where.find("LIKE LOWER(") == std::string::npos) {
            if (!request.settings.max_rows)
                throw std::runtime_error("The setting MAX_ROWS is missing or not a number");
            max_rows = *request.settings.max_rows;
        }
        text += "\nGROUP BY GROUPING SETS (\n" + _reindent(group_sets, 1) + "\n)\nLIMIT " +
                fmt::format("{:.0f}", round_half_even(max_rows * 1.1));
    } else {
        text += "\nLIMIT 1";
    }
    text += "\n) as " + alias(query.lead);
    return text;
}

void Assembly::build_grouped_queries() {
    for (std::size_t i = 0; i < sql_querys.size(); ++i) {
        const SourceQuery& query = sql_querys[i];
        SourceParts& p = sql_dict[i];
        std::string text = grouped_query(query, p);
        const CubeSource& source = *cube.source(query.lead);
        if (!source.jinja.empty()) {
            try {
                std::string rendered = render(source.jinja, &text);
                if (request.settings.write_log)
                    if (auto diff = format_jinja_diff("source: " + source.table_name, source.jinja, text, rendered))
                        logger().debug("\n{}\n", log_lines(*diff));
                text = std::move(rendered);
            } catch (const std::exception& e) {
                throw OlapError("Jinja template error for source " + source.table_name + ": " + e.what());
            }
        }
        p.sql_text = text;
        if (!context_built) continue;
        std::string where;
        for (const auto& [key, condition] : p.sql_text_where) {
            if (!where.empty()) where += " AND ";
            where += condition;
        }
        context["sql"]["sources"][alias(query.lead)] = {{"sql_text", std::move(text)}, {"where_text", std::move(where)}};
    }
}

} // namespace qv::assembly
