#pragma once
// The working state of one call of sql_from_parts, shared by its stages, one source file each:
//   assembly.cpp          the entry, the preamble, lookups and template rendering
//   render_context.cpp    the render context and the `dump` callable
//   join_rewriting.cpp    many-to-many and constantly joins as subqueries
//   source_grouping.cpp   the sources grouped into source queries
//   projection.cpp        the items spread over the source queries, the outer select list
//   grouped_queries.cpp   one grouped query per source query
//   final_query.cpp       the grouped queries joined into the final query
// Internal to SQL assembly; the tests drive the stages one by one through it.
#include "common/ordered_map.h"
#include "common/value.h"
#include "definitions/cube_model.h"
#include "sql/query_parts.h"
#include "sql/sql_assembly.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv::assembly {

template <class T, class U>
bool contains(const std::vector<T>& list, const U& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

//! The marker key of Excel's member search in the query parts' maps; never a level key.
inline constexpr std::string_view kChildren = "cChildren";

//! A group of cube sources that one grouped query aggregates.
struct SourceQuery {
    int lead = 0;             //!< the number of the source that leads it
    std::vector<int> sources; //!< the lead, then each source added, in order (a source reached twice twice)
    std::string table_name;   //!< the lead's table name
    SourceType source_type = SourceType::Measure;
    std::string sql_query_text; //!< "FROM <table>" with the lead's parts and the added joins, one per line

    bool covers(std::optional<int> source) const;
};

//! What one source query carries of the statement, and its grouped query once built.
struct SourceParts {
    OrderedMap<std::string> sql_text_select; //!< level key -> select item
    OrderedMap<std::string> sql_text_where;  //!< level key -> condition
    OrderedMap<std::string> sql_text_group;  //!< level key -> group item
    std::string sql_text;                    //!< the grouped query
    bool there_measure = false;              //!< a selected measure belongs to one of its sources
    std::string table_name;
};

//! One output column of the final query.
struct OuterColumn {
    std::string key; //!< the level key
    std::string column;
    std::string ref; //!< the expression that yields it
    std::optional<std::string> source; //!< the alias of the one grouped query that supplies it
};

class Assembly {
public:
    Assembly(const AssemblyRequest& request, QueryParts& parts);

    // The stages, in the order sql_from_parts runs them.
    //! Sources used, measures that calculated fields need (added to the select map).
    void preamble();
    //! The render context.
    void build_context();
    //! Many-to-many and constantly joins become subqueries carrying what the statement asks of them.
    void rewrite_joins();
    //! The source queries.
    void group_sources();
    //! Spreads the items over the source queries and builds the head of the final query. Returns the
    //! refusal "collaps_not_support|<level name>" when a collapsed level cannot be served.
    std::optional<std::string> project();
    //! One grouped query per source query, rendered through its source template.
    void build_grouped_queries();
    //! The final query, rendered through the cube template; empty when nothing is selected.
    std::string finish();

    // --- lookups -------------------------------------------------------------------------------------------
    //! The level of a level key; throws std::runtime_error for a key the cube does not know.
    const CubeLevel& level(std::string_view key) const;
    //! The level entry of a level key in its hierarchy (its expression as written and its level name).
    const HierarchyLevel& hierarchy_level(std::string_view key) const;
    const CubeHierarchy& hierarchy(std::string_view key) const;
    //! `level_name` of a level key; anything else unchanged.
    std::string lname(std::string_view name) const;
    //! The current text of the join written in source `from`'s block that reaches source `to`.
    const std::string& join_text(int from, std::size_t join_index) const;
    //! The alias of the grouped query led by `source`.
    const std::string& alias(int source) const { return aliases[static_cast<std::size_t>(source) - 1]; }

    //! Renders a template of the cube script with `context` (a view over the render context labelled with
    //! the cube name) and `dump`, plus `sql_text` when given. Errors pass through.
    std::string render(std::string_view source, const std::string* sql_text) const;

    const AssemblyRequest& request;
    const CubeModel& cube;
    QueryParts& parts;

    Value context; //!< the render context
    std::vector<int> sources_used;
    std::vector<int> sources_used_in_measure;
    std::vector<std::string> measures_for_calculated_field;
    //! The join texts of each source, as cube.sources()[n-1].joins, rewritten where joins are rewritten.
    std::vector<std::vector<std::string>> join_texts;
    std::vector<std::string> aliases; //!< by source number - 1
    std::vector<SourceQuery> sql_querys;
    std::vector<SourceParts> sql_dict; //!< one per source query, same order
    std::unordered_set<std::string> items_wo_measure;
    std::vector<OuterColumn> outer_proj;
    std::string sql_text; //!< the head of the final query, then the final query

private:
    void build_source_query(int lead, SourceType pass, const std::vector<int>& used_now);
    void check_access_filters() const;
    std::string calculated_field_sql(const std::string& key);
    std::string grouped_query(const SourceQuery& query, const SourceParts& parts) const;
};

} // namespace qv::assembly
