#pragma once
// The query parts of one MDX statement: everything statement translation hands to SQL assembly. SQL
// assembly reads nothing else of the statement.
#include "common/ordered_map.h"
#include "common/value.h"

#include <string>
#include <vector>

namespace qv {

struct QueryParts {
    //! Level key (or "cChildren") -> select item, in select-list order: the axis levels
    //! ("expr as LEVEL_NAME_GR"), then the measures ("   level_sql as F000_LEVEL_NAME"), then the member
    //! search marker ("   min_on as cChildren"). SQL assembly appends the measures that selected calculated
    //! fields need.
    OrderedMap<std::string> sql_text_select;
    //! Level key -> condition text (the filter conditions, plus the member-search condition).
    OrderedMap<std::string> sql_text_where;
    //! Level key -> group item ("LEVEL_NAME_GR"); exactly the axis-level keys of sql_text_select.
    OrderedMap<std::string> sql_text_group;
    //! Level keys of the rows axis (or of the only axis), deepest first; empty when nothing is aggregated.
    std::vector<std::string> dimension_0;
    //! Level keys of the columns axis when both axes have levels, deepest first.
    std::vector<std::string> dimension_1;
    //! Level key -> number of the source whose collapse the level's expression depends on.
    OrderedMap<int> collaps_dependencies;
    //! The statement's FilterMap (level key -> member key tuples, or a list that begins with "[All]"),
    //! the user's access filters included.
    Value filter_fields = Value::object();
};

} // namespace qv
