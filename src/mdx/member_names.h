#pragma once
// Member, level and hierarchy names resolved against a cube definition.
//
// Every dimension field is a hierarchy of the one dimension [dimension]. Names look like
//   [dimension].[H].&[k]                   member of a single-level hierarchy
//   [dimension].[H].[L].&[k1].&[k2]...     member of a multi-level hierarchy (one key part per level)
//   [dimension].[H].[All]                  the All member
// optionally followed by ".Children". Only the name without key parts is the All member: a member whose key is
// the text "All" is written ".&[All]", as the reply writer names it, and is a member like any other. A key is written inside its brackets with every "]" doubled, as MDX
// writes bracketed names: ".&[a]]b]" is the key "a]b". A "[" inside a key needs no quoting.
#include "common/value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::mdx {

//! A pattern piece matching the text of one key between ".&[" and its closing "]": it ends at the first "]"
//! that is not doubled. Possessive, so it never backtracks into a key.
inline constexpr std::string_view kKeyTextPattern = R"([^\]]*+(?:\]\][^\]]*+)*+)";

//! One whole key part, ".&[" + key + "]", as a pattern piece without a group.
inline constexpr std::string_view kKeyPartPattern = R"(\.&\[[^\]]*+(?:\]\][^\]]*+)*+\])";

//! What one member unique name says about its member.
struct MemberInfo {
    std::string hierarchy_name;
    std::string level_name;  //!< level key of the member's level; the hierarchy name for the All member
    std::string member_name;
    std::optional<std::string> parent_unique_name;  //!< none for the All member
    std::string level_unique_name;
    long level_number = 0;
    std::optional<long> parent_level;  //!< none for the All member
    long parent_count = 0;
    std::vector<std::string> levels_till_current;
    std::vector<std::string> levels_till_child;
    std::vector<std::string> member_tuple;  //!< member key tuple, top level first
    bool all_member = false;                 //!< the All member "[dimension].[H].[All]", never a key "All"

    //! The eleven entries as a map, in the order above (none where there is no value), `all_member` left out.
    Value to_value() const;
};

//! Describes the first member of `member_unique_name` (everything from its first ",[" outside a bracketed
//! name on is ignored). Keys come back with their doubled "]]" read as one "]".
//! Throws std::runtime_error when the name has no hierarchy part, names no hierarchy of the cube, or has
//! more key parts than its hierarchy has levels.
MemberInfo get_member_info(const Value& cube_definition, std::string_view member_unique_name);

//! The CubeObject (the definition's own record, not a copy) of a level key or a hierarchy name. Throws
//! std::runtime_error when `item` is neither (the pseudo level "Measures" included).
const Value& get_hierarchy(const Value& cube_definition, std::string_view item);

//! The first level key of the hierarchy named `item`; `item` itself when it names no hierarchy or no cube is
//! loaded. Never throws.
std::string get_child_name(const Value& cube_definition, std::string_view item);

//! The level keys of the hierarchy of level `item` from the top down to `item`; the one-element list
//! holding `item` when that cannot be made (no such level, a hierarchy name, "Measures"). Never throws.
std::vector<std::string> get_parent_name_list(const Value& cube_definition, std::string_view item);

//! The level keys of a CubeObject, top to bottom.
std::vector<std::string> hierarchy_levels(const Value& cube_object);

} // namespace qv::mdx
