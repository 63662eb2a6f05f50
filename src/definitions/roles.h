#pragma once
// Role blocks of a cube script: what one user may see of a cube and which rows the user is restricted to.
#include "common/value.h"

#include <string>
#include <string_view>

namespace qv {

//! The list that stands in `access_filters` for a level the user may see no member of: a plain text, never a
//! member key tuple, and it matches no row (a filter line without values, or filters on one level that share
//! no member).
inline constexpr std::string_view kNoRowsMarker = "[All]";

//! The UserAccess of a user: {"calculated_field", "measure", "dimension"} (visible names: aliases as
//! written, block names or "all"), "access_filters" (alias as written -> list of one-key member tuples, in
//! the order the aliases first appear) and "have_access". Empty filter values are dropped; an alias whose
//! filter lines leave no value gets the list holding kNoRowsMarker alone.
//!
//! `view_query_access` is the script from its first "--olap_user_role" on. Without role blocks everybody
//! sees everything. Throws OlapError for a role block without "--olap_user_groups" (for every user), and
//! for an applying block that lacks one of its other directives or holds a filter line without " in ".
Value get_user_access(std::string_view view_query_access, const std::string& user_name, const Value& user_groups);

} // namespace qv
