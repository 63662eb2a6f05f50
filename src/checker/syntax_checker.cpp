/*
 * Defines check, which returns an empty issue list for any arguments.
 */
#include "checker/syntax_checker.h"

namespace qv {

std::vector<Issue> check(const std::string&, const std::set<std::string>&) { return {}; }

} // namespace qv
