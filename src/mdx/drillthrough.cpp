// The detail query of a DRILLTHROUGH statement.
#include "mdx/drillthrough.h"

#include "common/errors.h"
#include "common/regex.h"
#include "common/text.h"
#include "jinja/template.h"
#include "mdx/filter_conditions.h"
#include "mdx/query_fields.h"
#include "sql/detail_sql.h"
#include "sql/dialect.h"

#include <algorithm>
#include <limits>
#include <set>

namespace qv::mdx {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

//! Drops the white space at the head of `s`; false when there was none.
bool skip_blanks(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_blank(s[n])) ++n;
    s.remove_prefix(n);
    return n > 0;
}

//! Drops `keyword` (any letter case) at the head of `s`; false when it is not there.
bool skip_keyword(std::string_view& s, std::string_view keyword) {
    if (s.size() < keyword.size() || !equals_ci(s.substr(0, keyword.size()), keyword)) return false;
    s.remove_prefix(keyword.size());
    return true;
}

const Value& empty_context() {
    static const Value empty = Value::object();
    return empty;
}

//! `template_text` rendered with `sql_text` and an empty `context`: a detail query's templates see no
//! render context, so one that reads the context fails here.
std::string render_template(const std::string& template_text, const std::string& sql_text, std::string_view what,
                            const SqlDialect& dialect) {
    try {
        const jinja::Vars vars = {{"sql_text", jinja::Val::str(sql_text)},
                                  {"context", jinja::Val::ref(empty_context())}};
        const jinja::SqlLiteral sql_literal = [&dialect](std::string_view text) { return dialect.quote_literal(text); };
        return jinja::compiled_template(template_text).render(vars, sql_literal);
    } catch (const std::exception& e) {
        throw OlapError("Jinja template error for " + std::string(what) + ": " + e.what());
    }
}

OlapError no_per_row_value(const std::string& name) {
    return OlapError("Drill through cannot show '" + name + "': no per-row value can be derived from its expression.");
}

//! The per-row value of measure `level`.
std::string measure_detail(const CubeLevel& level) {
    auto expression = detail_expression(level.level_sql);
    if (!expression) throw no_per_row_value(level.key);
    return std::move(*expression);
}

//! The per-row value of calculated field `field`: its expression with every measure it names (by SQL alias,
//! as a whole word in any letter case) replaced by that measure's per-row value in parentheses. The sources
//! of those measures join `needed`.
std::string calculated_field_detail(const CubeModel& cube, const CubeLevel& field, std::set<int>& needed,
                                    std::vector<std::pair<int, std::string>>& needed_by) {
    const std::string& expression = field.level_sql;
    if (expression.find("{{") != std::string::npos || expression.find("{%") != std::string::npos)
        throw no_per_row_value(field.key);
    std::vector<const CubeLevel*> measures;
    if (field.calculated_field_measures)
        for (const std::string& key : *field.calculated_field_measures) {
            const CubeLevel* m = cube.level(key);
            if (!m || m->object_type != ObjectType::Measure || !m->source_number || m->level_name.empty())
                throw no_per_row_value(field.key);
            measures.push_back(m);
        }
    if (measures.empty()) return expression;
    // One pass over the expression with every name at once, the longest name first, so that a replaced
    // value is never read again.
    std::sort(measures.begin(), measures.end(),
              [](const CubeLevel* a, const CubeLevel* b) { return a->level_name.size() > b->level_name.size(); });
    std::string alternatives;
    for (const CubeLevel* m : measures) {
        if (!alternatives.empty()) alternatives += '|';
        alternatives += Regex::escape(m->level_name);
    }
    const Regex names("(?<!\\w)(?:" + alternatives + ")(?!\\w)", RegexFlags{.caseless = true});
    return names.replace(expression, [&](const RegexMatch& match) {
        const std::string upper = to_upper(match.group(0));
        for (const CubeLevel* m : measures)
            if (m->level_name == upper) {
                if (needed.insert(*m->source_number).second) needed_by.emplace_back(*m->source_number, field.key);
                return "(" + measure_detail(*m) + ")";
            }
        return std::string(match.group(0));
    });
}

//! Refuses a detail query that would read a source it does not join: its columns or conditions would name
//! a table the query never mentions. A source the query does not join still counts as read when its table
//! alias is the fact source's or a joined source's (two blocks over one table).
void refuse_unjoined_sources(const CubeModel& cube, const CubeSource& fact, const std::string& measure,
                             const std::set<int>& joined, const std::vector<std::pair<int, std::string>>& needed_by) {
    std::set<std::string> aliases{fact.table_name};
    for (const int s : joined)
        if (const CubeSource* source = cube.source(s)) aliases.insert(source->table_name);
    for (const auto& [number, field] : needed_by) {
        if (number == fact.number || joined.contains(number)) continue;
        const CubeSource* source = cube.source(number);
        if (source && aliases.contains(source->table_name)) continue;
        throw OlapError("Drill through is not available for '" + field + "': no join of the cube leads from the "
                        "source of '" + measure + "' to its source.");
    }
}

} // namespace

std::optional<std::uint64_t> drillthrough_maxrows(std::string_view statement) {
    std::string_view s = lstrip(statement);
    if (!skip_keyword(s, "DRILLTHROUGH") || !skip_blanks(s) || !skip_keyword(s, "MAXROWS") || !skip_blanks(s))
        return std::nullopt;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits) {
        const auto d = static_cast<std::uint64_t>(s[digits] - '0');
        value = value > (kMax - d) / 10 ? kMax : value * 10 + d;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

std::pair<std::string, const CubeLevel*> resolve_drillthrough_level(const CubeModel& cube, const std::string& token) {
    if (const CubeLevel* level = cube.level(token)) return {token, level};
    const CubeAlias* alias = cube.alias(to_upper(token));
    if (!alias) return {token, nullptr};
    return {alias->level_translate, cube.level(alias->level_translate)};
}

DrillthroughQuery drillthrough_query(const CubeModel& cube, const SqlDialect& dialect, std::string_view statement,
                                     const DrillthroughSettings& settings) {
    // The row limit: the statement's MAXROWS, at most the cap. A larger result is cut, never refused.
    std::int64_t limit = settings.max_rows;
    if (const auto requested = drillthrough_maxrows(statement); requested && settings.max_rows >= 0)
        limit = static_cast<std::int64_t>(std::min<std::uint64_t>(*requested, static_cast<std::uint64_t>(limit)));

    // The statement's measures that name levels of the cube; the first one decides the fact source.
    std::vector<std::string> measure_levels;
    for (const Value& key : get_query_fields(cube.definition(), statement, "measures")) {
        const std::string& text = key.get_ref<const std::string&>();
        const std::size_t bar = text.find('_');
        std::string level_key = bar == std::string::npos ? std::string() : text.substr(bar + 1);
        if (cube.level(level_key)) measure_levels.push_back(std::move(level_key));
    }
    if (measure_levels.empty()) throw OlapError("Drill through requires a measure in the query.");
    const CubeLevel& first = *cube.level(measure_levels.front());
    if (first.object_type == ObjectType::CalculatedField)
        throw OlapError("Drill through is not supported for calculated field '" + first.key + "'.");
    const CubeSource* fact = first.source_number ? cube.source(*first.source_number) : nullptr;
    if (!fact) throw OlapError("Drill through is not available for '" + first.key + "'.");

    // The output columns: the fact source's drill-through tokens, else the statement's measures.
    const std::vector<std::string>& tokens = fact->drillthrough.empty() ? measure_levels : fact->drillthrough;
    std::set<int> needed{fact->number};
    // The first field that brings each source into the query: the one a refusal names.
    std::vector<std::pair<int, std::string>> needed_by;
    DrillthroughQuery query;
    std::vector<std::string> items;
    for (const std::string& token : tokens) {
        const auto [name, level] = resolve_drillthrough_level(cube, token);
        if (!level) continue;
        std::string expression;
        switch (level->object_type) {
        case ObjectType::Measure: expression = measure_detail(*level); break;
        case ObjectType::CalculatedField: expression = calculated_field_detail(cube, *level, needed, needed_by); break;
        case ObjectType::Dimension: expression = level->level_sql; break;
        }
        items.push_back("   " + expression + " as dt_" + std::to_string(query.columns.size()));
        query.columns.push_back({name, level->object_type != ObjectType::Dimension});
        if (level->source_number && needed.insert(*level->source_number).second)
            needed_by.emplace_back(*level->source_number, name);
    }
    if (query.columns.empty()) throw OlapError("Drill through has no valid output columns.");

    // The member filters, the user's access filters among them; a filtered source joins the query even when
    // no column comes from it.
    const Value filters = get_query_fields(cube.definition(), statement, "filter");
    for (const auto& [key, unused] : filters.items())
        if (const CubeLevel* level = cube.level(key); level && level->source_number &&
                                                      needed.insert(*level->source_number).second)
            needed_by.emplace_back(*level->source_number, key);
    std::vector<std::string> conditions;
    const Value where =
        where_from_list(cube.definition(), dialect, settings.convert_fields_to_string, filters, "in");
    for (const auto& [key, condition] : where.items())
        if (condition.is_string() && !condition.get_ref<const std::string&>().empty())
            conditions.push_back(condition.get<std::string>());

    std::set<int> joined;
    const std::string joins = collect_drillthrough_joins(cube, fact->number, needed, &joined);
    refuse_unjoined_sources(cube, *fact, first.key, joined, needed_by);
    std::string sql = "SELECT\n" + join(items, ",\n") + "\nFROM " + fact->table;
    if (!joins.empty()) sql += "\n" + joins;
    if (!conditions.empty()) sql += "\nWHERE " + join(conditions, " AND ");
    sql += "\nLIMIT " + std::to_string(limit);

    if (!fact->jinja.empty()) sql = render_template(fact->jinja, sql, "source", dialect);
    sql = cube.cte() + "\n" + sql;
    if (!cube.jinja().empty()) sql = render_template(cube.jinja(), sql, "cube", dialect);
    query.sql = std::move(sql);
    query.row_limit = limit;
    return query;
}

} // namespace qv::mdx
