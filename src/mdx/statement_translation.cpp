#include "mdx/statement_translation.h"

#include "common/errors.h"
#include "common/log.h"
#include "common/mdx_format.h"
#include "common/regex.h"
#include "common/text.h"
#include "definitions/cube_model.h"
#include "mdx/axis_levels.h"
#include "mdx/filter_conditions.h"
#include "mdx/mdx_text.h"
#include "mdx/member_names.h"
#include "mdx/query_fields.h"
#include "sql/dialect.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace qv::mdx {

namespace {

constexpr std::string_view kOnColumns = " ON COLUMNS ";
constexpr std::string_view kOnRows = " ON ROWS ";
constexpr std::string_view kMemberSearch = "[Measures].cChildren";

// Excel's named-set query: a calculated member named XL_PT<n> standing for the member strtomember names, an
// MDX string in which a double quote is written doubled.
const Regex& named_set_pattern() {
    static const Regex re(
        R"re(\[(?:dimension|Measures)\](?:\.\[.*?\])?\.\[(XL_PT\d+)\].*?strtomember\(\s*"((?:[^"]++|"")++)"\s*\))re",
        {}, kStatementRegexLimits);
    return re;
}

// Where Excel's member search writes the typed text: an MDX string ("..." with every double quote doubled)
// inside the single-quoted set expression (every single quote doubled).
constexpr std::string_view kSearchTextStart = "currentmember.member_caption, \"";

// The text an MDX string written inside a single-quoted expression stands for: "''" and "\"\"" read as one
// quote each.
std::string mdx_string_text(std::string_view written) {
    return replace_all(replace_all(written, "''", "'"), "\"\"", "\"");
}

// The typed text of Excel's member search, as written: from the start marker to the first double quote that is
// not doubled (the end of the statement when there is none). Empty when the statement has no search text.
struct SearchText {
    size_t begin = 0, end = 0;
};
std::optional<SearchText> search_text(std::string_view mdx_text) {
    const size_t at = mdx_text.find(kSearchTextStart);
    if (at == std::string_view::npos) return std::nullopt;
    SearchText span{at + kSearchTextStart.size(), at + kSearchTextStart.size()};
    while (span.end < mdx_text.size()) {
        if (mdx_text[span.end] == '"') {
            if (span.end + 1 >= mdx_text.size() || mdx_text[span.end + 1] != '"') break;
            ++span.end;
        }
        ++span.end;
    }
    return span;
}

bool has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> names(const Value& list) {
    std::vector<std::string> out;
    for (const auto& item : list)
        out.push_back(item.get<std::string>());
    return out;
}

// The statement up to and including the blank before the first " FROM " outside all parentheses; the whole
// statement without one. A subselect's FROM stands inside parentheses; bracketed names are passed over.
std::string_view axes_text(std::string_view mdx_text) {
    long depth = 0;
    for (size_t i = 0; i < mdx_text.size(); ++i) {
        const char c = mdx_text[i];
        if (c == '[') {
            i = name_end(mdx_text, i) - 1;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (depth == 0 && mdx_text.substr(i, 6) == " FROM ") {
            return mdx_text.substr(0, i + 1);
        }
    }
    return mdx_text;
}

// One axis of the statement: its measures, its levels, and both as the reply lays the axis out ("Measures"
// first when the measures are named before the first level, else last).
struct Axis {
    std::vector<std::string> measures, dimension, layout;
};

Axis read_axis(const Value& cube_definition, std::string_view part) {
    Axis axis{names(get_query_fields(cube_definition, part, "measures")),
              names(get_query_fields(cube_definition, part, "dimension")),
              {}};
    axis.layout = axis.dimension;
    if (!axis.measures.empty()) {
        const size_t measures_at = part.find("[Measures]");
        const size_t dimension_at = part.find("[dimension]");
        const bool measures_after = measures_at != std::string_view::npos &&
                                    (dimension_at == std::string_view::npos || measures_at > dimension_at);
        if (measures_after)
            axis.layout.push_back("Measures");
        else
            axis.layout.insert(axis.layout.begin(), "Measures");
    }
    return axis;
}

// The text after the first `start`, up to the first `end` after it (to the end when there is none). Fails
// when `start` is missing.
std::string_view between(std::string_view text, std::string_view start, std::string_view end,
                         std::string_view what) {
    const size_t from = text.find(start);
    if (from == std::string_view::npos)
        throw std::runtime_error(fmt::format("The member search names no {} ('{}' is missing)", what, start));
    const std::string_view rest = text.substr(from + start.size());
    return rest.substr(0, rest.find(end));
}

// The text of the filtered members of Excel's member search.
std::string_view member_search_set(std::string_view mdx_text) {
    std::string_view set = between(mdx_text, "FilteredMembers As", "Select", "set of filtered members");
    return set.substr(0, set.find("FilteredMembers As"));
}

// The calls translation reads in every statement; the rest of a set's functions are its own (ordering that
// the reply makes anyway).
constexpr std::string_view kReadCalls[] = {"Hierarchize", "DrilldownLevel", "DrilldownMember", "CrossJoin",
                                           "AddCalculatedMembers"};
// Excel's member search: its rows and the definition of its filtered members.
constexpr std::string_view kMemberSearchCalls[] = {"Generate", "Ascendants"};
constexpr std::string_view kMemberSearchDefinitionCalls[] = {"Head", "Filter", "InStr"};

template <size_t N>
bool one_of(std::string_view name, const std::string_view (&names)[N]) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// What of the statement translation would leave unread, so that the reply would answer another statement:
// a function it does not read (a filter, an order or a count on a set: Filter, TopCount, Order, ...), or an
// axis it does not cut (ON 0, ON AXIS(1), "ON COLUMNS," without a blank, rows named before columns). Empty
// when translation reads the whole statement. Excel's member search and named-set query are recognised by
// their fixed texts, and their own calls and axes belong to them.
std::string unread_part(std::string_view mdx_text, std::string_view outer_select, size_t on_columns,
                        size_t on_rows) {
    const bool member_search = has(mdx_text, kMemberSearch);
    const bool named_set = has(mdx_text, "strtomember") && has(mdx_text, "XL_PT0");
    const StatementShape shape = statement_shape(mdx_text);
    for (const StatementCall& call : shape.calls) {
        if (one_of(call.name, kReadCalls)) continue;
        if (member_search && (one_of(call.name, kMemberSearchCalls) ||
                              (call.quoted && one_of(call.name, kMemberSearchDefinitionCalls))))
            continue;
        if (named_set && call.quoted && call.name == "strtomember") continue;
        return fmt::format("the function {}", call.name);
    }
    if (named_set) return {};
    const bool rows_read = on_rows != std::string_view::npos && on_columns != std::string_view::npos &&
                           on_rows > on_columns;
    for (const size_t at : shape.axis_words) {
        if (at >= outer_select.size()) break;
        if (on_columns != std::string_view::npos && at == on_columns + 1) continue;
        if (rows_read && at == on_rows + 1) continue;
        return fmt::format("the axis '{}'", outer_select.substr(at, std::min<size_t>(20, outer_select.size() - at)));
    }
    return {};
}

// The measure key of a measure reference: "F" + ordinal digits + "_" + the level key.
struct MeasureKey {
    std::string_view prefix;    // "F000_"
    std::string_view level_key; // the rest
};

std::optional<MeasureKey> split_measure_key(std::string_view key) {
    const size_t cut = key.find('_');
    if (key.size() < 3 || key[0] != 'F' || cut == std::string_view::npos || cut < 2) return std::nullopt;
    for (size_t i = 1; i < cut; ++i)
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
    return MeasureKey{key.substr(0, cut + 1), key.substr(cut + 1)};
}

const CubeHierarchy& hierarchy_of(const CubeModel& cube, std::string_view key) {
    if (const CubeHierarchy* h = cube.hierarchy_of_level(key)) return *h;
    if (const CubeHierarchy* h = cube.hierarchy(key)) return *h;
    throw std::runtime_error(fmt::format("Unknown hierarchy: '{}'", key));
}

const HierarchyLevel& level_entry(const CubeModel& cube, std::string_view key) {
    const CubeHierarchy& hierarchy = hierarchy_of(cube, key);
    const HierarchyLevel* level = hierarchy.level(key);
    if (!level)
        throw std::runtime_error(fmt::format("The hierarchy '{}' has no level '{}'", hierarchy.name, key));
    return *level;
}

// The measures of the reduced statement, numbered once for the whole statement. Every measure gets one
// column, at the place of its first reference and named by the key of its last one; every reference on an
// axis or in the slicer is written with that key, so the axis description names only columns the query has.
class MeasureNumbering {
public:
    MeasureNumbering(const CubeModel& cube, std::string_view reduced_statement)
        : references_(names(get_query_fields(cube.definition(), reduced_statement, "measures"))) {
        for (const auto& key : references_)
            if (const auto split = split_measure_key(key)) key_of_level_[std::string(split->level_key)] = key;
    }

    //! The select items of the measures: "   level_sql as F<n>_LEVEL_NAME" under the level key. Excel's
    //! calculated members (XL_PT...) are no columns of the cube.
    void add_select_items(const CubeModel& cube, OrderedMap<std::string>& select) const {
        for (const auto& reference : references_) {
            if (has(reference, "XL_PT")) continue;
            const auto split = split_measure_key(reference);
            if (!split) continue;
            const std::string level_key(split->level_key);
            const std::string& key = key_of_level_.at(level_key);
            const HierarchyLevel& level = level_entry(cube, level_key);
            // The prefix is kept apart from the level key: a level key such as "F" or "0" must not rename it.
            select.set(level_key, "   " + level.level_sql + " as " +
                                      std::string(split_measure_key(key)->prefix) + level.level_name);
        }
    }

    //! `part_keys` (numbered within their part) written with the statement's keys.
    void renumber(std::vector<std::string>& part_keys) const {
        for (auto& key : part_keys) {
            const auto split = split_measure_key(key);
            if (!split) continue;
            if (const auto it = key_of_level_.find(std::string(split->level_key)); it != key_of_level_.end())
                key = it->second;
        }
    }

private:
    std::vector<std::string> references_;
    std::unordered_map<std::string, std::string> key_of_level_;
};

// Excel's named-set query: one literal row per calculated member XL_PT<n> and the member it stands for,
// for each level the statement filters on. Empty when no piece of the statement names such a member.
std::string named_set_sql(const CubeModel& cube, const SqlDialect& dialect, std::string_view statement,
                          const std::vector<std::string>& filtered_levels, AxesFields& axes) {
    struct Item {
        std::string name, member;
    };
    std::vector<Item> items;
    std::vector<std::string> pieces = split(statement, "UniqueName");
    pieces.pop_back();
    try {
        for (const auto& piece : pieces) {
            if (const auto m = named_set_pattern().search(piece)) {
                std::string digits(m->group(1).substr(5));
                if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
                // The reply writer escapes the name for XML, once.
                items.push_back({"XL_PT" + digits, mdx_string_text(m->group(2))});
            }
        }
    } catch (const RegexError& e) {
        throw statement_too_complex(e);
    }

    std::string sql;
    for (const auto& level_key : filtered_levels) {
        const std::string& level_name = level_entry(cube, level_key).level_name;
        for (const auto& item : items) {
            if (!sql.empty()) sql += "\nunion all\n";
            sql += "select " + dialect.quote_literal(item.member) + " cell_str, " +
                   dialect.quote_literal(item.name) + " " + level_name;
        }
        axes.columns_dimension.push_back(level_key);
        axes.columns.push_back(level_key);
        axes.columns_measures.push_back("cell_str");
    }
    return sql;
}

} // namespace

Translation translate_statement(std::string_view received, std::string_view catalog, const CubeModel& cube,
                                const SqlDialect& dialect, const TranslationSettings& settings,
                                const SqlFromParts& sql_from_parts) {
    check_statement_size(received);
    // Reading, translation and assembly of this statement share one allowance of work.
    WorkBudget budget(settings.work_limit);
    const WorkBudgetScope budget_scope(budget);
    budget.expect(WorkBudget::kReadingPasses * received.size());
    charge_work(received.size());
    const Value& definition = cube.definition();
    const bool convert = settings.convert_fields_to_string;

    // The typed text of a member search is the user's, not MDX: it is read here, and the scans below read the
    // statement without it, so a bracket, a quote or a keyword typed into the search box names nothing.
    const std::optional<SearchText> typed_at = search_text(received);
    std::string typed, without_typed;
    std::string_view mdx_text = received;
    if (typed_at) {
        typed = mdx_string_text(received.substr(typed_at->begin, typed_at->end - typed_at->begin));
        without_typed = std::string(received.substr(0, typed_at->begin)) + std::string(received.substr(typed_at->end));
        mdx_text = without_typed;
    }

    if (settings.write_log) {
        const Value cubes = get_query_fields(definition, mdx_text, "olap");
        logger().debug("===== REQUEST: {} / {} =====", catalog,
                       cubes.empty() ? std::string() : cubes.front().get<std::string>());
        logger().debug("===== MDX =====\n{}\n", format_mdx(received));
    }

    // The axes and the slicer, each read on its own.
    Translation out;
    AxesFields& axes = out.axes_fields;
    const std::string_view outer_select = axes_text(mdx_text);
    const size_t on_columns = outer_select.find(kOnColumns);
    const size_t on_rows = outer_select.find(kOnRows);
    std::string_view columns_part, rows_part, slicer_part;
    if (on_columns != std::string_view::npos) {
        columns_part = outer_select.substr(0, on_columns);
        if (on_rows != std::string_view::npos && on_rows > on_columns)
            rows_part = outer_select.substr(on_columns, on_rows - on_columns);
    }
    if (const size_t where = mdx_text.find(" WHERE "); where != std::string_view::npos)
        slicer_part = mdx_text.substr(where);

    Axis columns = read_axis(definition, columns_part);
    Axis rows = read_axis(definition, rows_part);
    axes.columns_measures = std::move(columns.measures);
    axes.columns_dimension = std::move(columns.dimension);
    axes.columns = std::move(columns.layout);
    axes.rows_measures = std::move(rows.measures);
    axes.rows_dimension = std::move(rows.dimension);
    axes.rows = std::move(rows.layout);

    // Excel's member search: the child counts stand on rows, the searched member's levels on columns.
    if (has(mdx_text, kMemberSearch)) {
        axes.rows_measures.push_back("cChildren");
        axes.rows.push_back("Measures");
        const MemberInfo searched = get_member_info(definition, member_search_set(mdx_text));
        for (const auto& level : searched.levels_till_current) {
            if (contains(axes.columns_dimension, level)) continue;
            axes.columns_dimension.push_back(level);
            axes.columns.push_back(level);
        }
    }

    axes.where_measures = names(get_query_fields(definition, slicer_part, "measures"));
    axes.where_dimension = names(get_query_fields(definition, slicer_part, "dimension"));

    if (has(mdx_text, ".AllMembers}, {([dimension].") && !has(mdx_text, "{-{")) {
        out.text = kNotSupported;
        return out;
    }
    if (const std::string unread = unread_part(mdx_text, outer_select, on_columns, on_rows); !unread.empty()) {
        logger().debug("The statement is refused: translation does not read {}", unread);
        out.text = kNotSupported;
        return out;
    }

    // Collapsed members leave the statement; the drill-down map is read from what remains.
    const ReducedStatement reduced = reduce_statement(definition, mdx_text);
    const std::string& statement = reduced.text;
    const Value filter_drilldown = get_query_fields(definition, statement, "filter_drilldown");

    AxisLevelItems levels = axis_level_items(cube, dialect, convert, statement, axes.columns_dimension,
                                             axes.rows_dimension, filter_drilldown, reduced.filter_collaps);
    if (levels.all_member_query) {
        out.text = std::move(*levels.all_member_query);
        return out;
    }

    QueryParts parts;
    parts.sql_text_select = std::move(levels.select);
    parts.sql_text_group = std::move(levels.group);
    parts.collaps_dependencies = std::move(levels.collaps_dependencies);

    const MeasureNumbering numbering(cube, statement);
    numbering.add_select_items(cube, parts.sql_text_select);
    numbering.renumber(axes.columns_measures);
    numbering.renumber(axes.rows_measures);
    numbering.renumber(axes.where_measures);
    const bool member_search = has(statement, kMemberSearch);
    if (member_search) parts.sql_text_select.set("cChildren", "   min_on as cChildren");

    // The conditions: the statement's members and the user's access filters.
    parts.filter_fields = get_query_fields(definition, statement, "filter");
    const Value conditions = where_from_list(definition, dialect, convert, parts.filter_fields);
    for (const auto& [key, condition] : conditions.items())
        parts.sql_text_where.set(key, condition.get<std::string>());
    if (member_search && has(statement, "InStr(1,")) {
        if (!typed_at)
            throw std::runtime_error(
                fmt::format("The member search names no search text ('{}' is missing)", kSearchTextStart));
        if (parts.sql_text_select.empty() || parts.sql_text_select.front().first == "cChildren")
            throw std::runtime_error("The member search names no level to search");
        const std::string level_key = parts.sql_text_select.front().first;
        const std::string pattern = dialect.quote_literal("%" + like_escape(typed) + "%");
        std::string condition =
            dialect.ilike(sql_part(dialect, convert, level_entry(cube, level_key).level_sql), pattern);
        // The search narrows what the level already admits: an access filter on the searched level stays.
        if (const std::string* admitted = parts.sql_text_where.find(level_key))
            condition = *admitted + " AND" + condition;
        parts.sql_text_where.set(level_key, std::move(condition));
    }

    std::string named_set;
    if (has(statement, "strtomember") && has(statement, "XL_PT0") && parts.sql_text_select.empty() &&
        parts.sql_text_group.empty()) {
        // The query reads no table: the access filters have nothing to restrict in it.
        std::vector<std::string> filtered;
        const Value own = statement_filters(definition, statement);
        for (const auto& [key, tuples] : own.items())
            filtered.push_back(key);
        if (!filtered.empty()) named_set = named_set_sql(cube, dialect, statement, filtered, axes);
    }

    axes.measures = axes.columns_measures;
    axes.measures.insert(axes.measures.end(), axes.rows_measures.begin(), axes.rows_measures.end());
    axes.measures.insert(axes.measures.end(), axes.where_measures.begin(), axes.where_measures.end());

    std::string sql;
    if (!named_set.empty()) {
        sql = cube.cte() + "\nSELECT DISTINCT * FROM (\n" + named_set + "\n) as table_final";
    } else {
        if (!contains(axes.columns_measures, "cell_str") &&
            (!axes.measures.empty() || has(statement, "].[All]}"))) {
            if (!axes.rows_dimension.empty()) {
                parts.dimension_0 = axes.rows_dimension;
                if (!axes.columns_dimension.empty()) parts.dimension_1 = axes.columns_dimension;
            } else {
                parts.dimension_0 = axes.columns_dimension;
            }
            std::reverse(parts.dimension_0.begin(), parts.dimension_0.end());
            std::reverse(parts.dimension_1.begin(), parts.dimension_1.end());
        }
        // A condition that admits no row (a filter on an AllMembers set, or one the access filters leave
        // empty): the query is refused, once assembly has had its say. Only the condition itself counts, not
        // the text "1=0" that a cube's own SQL or a member key may hold.
        const bool no_rows = std::any_of(parts.sql_text_where.begin(), parts.sql_text_where.end(),
                                         [](const auto& entry) { return entry.second == kNoRowsCondition; });
        // Assembly reads every part a few times over and writes them into the query.
        size_t parts_size = 0;
        for (const auto& [key, item] : parts.sql_text_select) parts_size += key.size() + item.size();
        for (const auto& [key, condition] : parts.sql_text_where) parts_size += key.size() + condition.size();
        charge_work(4 * parts_size);
        sql = sql_from_parts(parts);
        charge_work(sql.size());
        if (sql.starts_with(kCollapseNotSupported)) {
            out.text = std::move(sql);
            return out;
        }
        if (no_rows) {
            out.text = kNotSupported;
            return out;
        }
    }
    out.text = std::move(sql);
    out.filter_drilldown = filter_drilldown;
    return out;
}

} // namespace qv::mdx
