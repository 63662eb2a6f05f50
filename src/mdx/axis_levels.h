#pragma once
// The select expressions of a statement's axis levels: drill-down and collapse.
//
// Excel expands members of multi-level hierarchies with DrilldownMember/DrilldownLevel calls (read as the
// drill-down map) and folds members with exclusion sets, texts that begin with "-{" and end with "}". Every
// axis level gets an expression that shows its value where it is expanded and "[All]" where it is rolled up.
#include "common/ordered_map.h"
#include "common/value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {
class CubeModel;
class SqlDialect;
} // namespace qv

namespace qv::mdx {

//! A statement without its exclusion sets and AllMembers sets, and the members the exclusion sets name.
struct ReducedStatement {
    std::string text;
    //! FilterMap of the collapsed members: the exclusion sets' own members, never the user's access
    //! filters. A later set's entry for a level replaces an earlier one's.
    Value filter_collaps = Value::object();
};

//! Cuts every exclusion set ("-{" ... "}" without a "{" inside, bracketed names passed over) and every
//! "[dimension].[H].[L].AllMembers" out of `mdx_text` (each where it stands, in one pass) and reads the
//! exclusion sets' members.
ReducedStatement reduce_statement(const Value& cube_definition, std::string_view mdx_text);

//! The select and group items of the axis levels, each under its level key, in axis order.
struct AxisLevelItems {
    OrderedMap<std::string> select; //!< "expr as LEVEL_NAME_GR"
    OrderedMap<std::string> group;  //!< "LEVEL_NAME_GR"
    //! Level key -> number of the source whose collapse the level's expression depends on.
    OrderedMap<int> collaps_dependencies;
    //! Set when the statement asks for the "(All)" member list of an axis level's hierarchy: the whole
    //! answer is then the one-row query "SELECT   'All' as LEVEL_NAME" and the items above are not made.
    std::optional<std::string> all_member_query;
};

//! The items of the levels of `columns_dimension`, then of `rows_dimension`, over the reduced statement.
//! A level below the first of its hierarchy shows its value under the drilled parents of
//! `filter_drilldown` only; a first level follows the collapse of a first level before it on the same
//! axis, until a level of a multi-level hierarchy stops it. Throws std::runtime_error for a level key the
//! cube does not have and for a drilled member with more keys than its hierarchy has levels.
AxisLevelItems axis_level_items(const CubeModel& cube, const SqlDialect& dialect,
                                bool convert_fields_to_string, std::string_view reduced_statement,
                                const std::vector<std::string>& columns_dimension,
                                const std::vector<std::string>& rows_dimension, const Value& filter_drilldown,
                                const Value& filter_collaps);

} // namespace qv::mdx
