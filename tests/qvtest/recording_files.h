#pragma once
// Reading back what a recording wrote, for the tests.
#include "common/value.h"

#include <sstream>
#include <string>
#include <vector>

namespace qv::testing {

//! Each line of a calls.pkl text as a value: a call's header object, then its rows.
inline std::vector<Value> json_lines(const std::string& text) {
    std::vector<Value> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(Value::parse(line));
    return out;
}

} // namespace qv::testing
