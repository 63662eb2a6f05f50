#pragma once
// Field extraction: the names an MDX text refers to, read with regular expressions and resolved against
// the cube definition.
//
// A FilterMap is a map (level key -> list). A list holds member key tuples (lists of key texts) or begins
// with the marker "[All]" (kAllMarker, a plain text, never a tuple): no row at all. The marker stands for a
// filter on a hierarchy's AllMembers set, a level where the statement's filter and the user's access filter
// share no member, and an access filter that leaves the user no member; every reader tests it with
// starts_with_all_marker before it reads tuples. Lists are never empty and entries keep the place where they
// were first made.
//
// Entries a statement gives are keyed by the first level of their hierarchy and their tuples hold keys from
// the top level down, as deep as the member lies. Access filter entries keep the level the role names, which
// may lie deeper, and hold one key of that level.
#include "common/value.h"
#include "definitions/roles.h"

#include <string>
#include <string_view>
#include <vector>

namespace qv::mdx {

inline constexpr std::string_view kAllMarker = kNoRowsMarker;

//! Reads the names of kind `type_field` from `mdx_text` (a statement, an axis or a fragment):
//!  - "measures": list of measure keys, "F" + ordinal (at least three digits, counting every reference of
//!    this call from 0) + "_" + the measure's level key;
//!  - "dimension": list of level keys of the axis, drilled-down levels placed in it;
//!  - "olap": list of the cube names after "FROM [" and "REFRESH CUBE [";
//!  - "filter": FilterMap of the members the text filters on, keyed by each hierarchy's first level, with
//!    the user's access filters of the cube definition always merged in;
//!  - "filter_drilldown": FilterMap of the drilled-down members, keyed by each member's own level.
//! Throws OlapError for a text over the size cap or one too complex to read, std::invalid_argument for an
//! unknown kind, and std::runtime_error for names that do not resolve (unknown hierarchy, too many keys).
Value get_query_fields(const Value& cube_definition, std::string_view mdx_text, std::string_view type_field);

//! The FilterMap of the members `mdx_text` itself filters on: kind "filter" without the user's access
//! filters. Throws as get_query_fields does.
Value statement_filters(const Value& cube_definition, std::string_view mdx_text);

//! The member key tuple `v` of a FilterMap list, as texts. Throws std::logic_error for anything but a list,
//! the "[All]" marker included.
std::vector<std::string> filter_tuple(const Value& v);

//! True when the FilterMap list `values` begins with the "[All]" marker.
bool starts_with_all_marker(const Value& values);

} // namespace qv::mdx
