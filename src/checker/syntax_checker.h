#pragma once
// The cube script checker's entry.
#include "common/issue.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

//! The rule whose issues mark a layout that the definition store reads otherwise than the checker (a cube
//! block after the sources, a drill-through line among the field lines): the store refuses such a script
//! whether or not it asks for checking, since it would answer with numbers the script does not describe.
inline constexpr std::string_view kBlockOrderCheck = "CHK_BLOCK_ORDER";

//! Checks a whole cube script with every registered rule except those in `disabled`.
std::vector<Issue> check(const std::string& text, const std::set<std::string>& disabled = {});

} // namespace qv
