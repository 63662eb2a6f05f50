#include "common/issue.h"

namespace qv {

Value issue_to_value(const Issue& issue) {
    Value v = Value::object();
    v["severity"] = issue.severity;
    v["check_id"] = issue.check_id;
    v["message"] = issue.message;
    v["line"] = issue.line ? Value(*issue.line) : Value();
    v["section"] = issue.section ? Value(*issue.section) : Value();
    return v;
}

Issue issue_from_value(const Value& v) {
    Issue i;
    i.severity = v.at("severity").get<std::string>();
    i.check_id = v.at("check_id").get<std::string>();
    i.message = v.at("message").get<std::string>();
    if (const auto& l = get_or_none(v, "line"); !l.is_null()) i.line = l.get<long long>();
    if (const auto& s = get_or_none(v, "section"); !s.is_null()) i.section = s.get<std::string>();
    return i;
}

Value issues_to_value(const std::vector<Issue>& issues) {
    Value out = Value::array();
    for (const auto& i : issues) out.push_back(issue_to_value(i));
    return out;
}

std::vector<Issue> issues_from_value(const Value& v) {
    std::vector<Issue> out;
    if (!v.is_array()) return out;
    for (const auto& e : v) out.push_back(issue_from_value(e));
    return out;
}

} // namespace qv
