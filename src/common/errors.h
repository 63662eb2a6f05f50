#pragma once
// The error types whose text reaches the Excel user.
#include "common/issue.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace qv {

//! An error meant for the client: its text becomes the Description of the XMLA error reply.
struct OlapError : std::runtime_error {
    using runtime_error::runtime_error;
};

//! The cube script has checker issues; the reply lists them with their line numbers.
struct SyntaxProblem : OlapError {
    explicit SyntaxProblem(std::vector<Issue> issues)
        : OlapError("Syntax problems in cube definition"), syntax_problem_list(std::move(issues)) {}
    std::vector<Issue> syntax_problem_list;
};

} // namespace qv
