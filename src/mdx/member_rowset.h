#pragma once
// The MDSCHEMA_MEMBERS Discover rowset: one member described from the structure of its unique name and the
// cube definition alone, without a query on the database.
#include "common/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv::mdx {

//! The content of the rowset's one `row` element (it replaces "{Row}" of the members reply template) for
//! the member `member_unique_name` (the MEMBER_UNIQUE_NAME restriction as sent) of cube `cube_name` (the
//! CUBE_NAME restriction) in `catalog` (the Catalog property). Every name is escaped for XML; the text begins
//! with a line break, each element stands on its own line indented by 28 blanks, and it ends with a line
//! break and 28 blanks.
//! None when the name is no member: a name outside [dimension] (a measure such as [Measures].[Amount]), or
//! one without a key part that is not the All member (a hierarchy or level name such as
//! [dimension].[Calendar].[Year]). No member matches such a restriction, so the rowset has no row.
//! Throws std::runtime_error as get_member_info does (no hierarchy part, an unknown hierarchy, too many
//! keys).
std::optional<std::string> member_rowset_row(const Value& cube_definition, std::string_view catalog,
                                             std::string_view cube_name, std::string_view member_unique_name);

} // namespace qv::mdx
