#pragma once
// One finding of the cube script checker. Kept inside cube definitions (as values, so the session cache
// stores it) and carried by SyntaxProblem to the client.
#include "common/value.h"

#include <optional>
#include <string>
#include <vector>

namespace qv {

struct Issue {
    std::string severity;  //!< "ERROR" or "WARNING"
    std::string check_id;  //!< the rule id, "CHK_..."
    std::string message;
    std::optional<long long> line;
    std::optional<std::string> section;
    bool operator==(const Issue&) const = default;
};

Value issue_to_value(const Issue& issue);
Issue issue_from_value(const Value& v);
Value issues_to_value(const std::vector<Issue>& issues);
std::vector<Issue> issues_from_value(const Value& v);

} // namespace qv
