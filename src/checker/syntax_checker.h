#pragma once
// The cube script checker's entry.
#include "common/issue.h"

#include <set>
#include <string>
#include <vector>

namespace qv {

//! Checks a whole cube script with every registered rule except those in `disabled`.
std::vector<Issue> check(const std::string& text, const std::set<std::string>& disabled = {});

} // namespace qv
