/*
 * Builds expected issues and runs chosen rules, so that a test can compare a whole list of issues
 * at once. Rules are chosen by exclusion: the ids of the other registered checks go in as the
 * disabled set. One path uses the shared registry through check, the other a registry made for the
 * call, whose two SQL rules are bound to the caller's parser.
 */
#pragma once
// Shared helpers of the checker tests.
#include "checker/check_registry.h"
#include "checker/checker_parser.h"
#include "checker/rules.h"
#include "checker/syntax_checker.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace qv {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Issue.
inline void PrintTo(const Issue& i, std::ostream* os) {
    *os << "{" << i.severity << ", " << i.check_id << ", \"" << i.message << "\", "
        << (i.line ? std::to_string(*i.line) : "None") << ", " << (i.section ? "\"" + *i.section + "\"" : "None")
        << "}";
}

namespace testing_checker {

inline Issue E(const std::string& id, const std::string& msg, std::optional<long long> line = std::nullopt,
               std::optional<std::string> section = std::nullopt) {
    return Issue{"ERROR", id, msg, line, std::move(section)};
}
inline Issue W(const std::string& id, const std::string& msg, std::optional<long long> line = std::nullopt,
               std::optional<std::string> section = std::nullopt) {
    return Issue{"WARNING", id, msg, line, std::move(section)};
}

//! Every registered id except `ids`.
inline std::set<std::string> all_but(const std::set<std::string>& ids) {
    std::set<std::string> out;
    // An id that is not registered is passed over silently, so a misspelt one makes only disable
    // all checks and return nothing.
    for (const auto& e : CHECKS().entries())
        if (!ids.count(e.check_id)) out.insert(e.check_id);
    return out;
}

//! The issues the rules `ids` alone find in `text`.
inline std::vector<Issue> only(const std::set<std::string>& ids, const std::string& text) {
    return check(text, all_but(ids));
}

//! The issues that CHK_JINJA_REPLACE_FUNCS and CHK_SQL_SQLGLOT find in `text` over `parser`.
inline std::vector<Issue> sql_parse_issues(SqlParser* parser, const std::string& text) {
    CheckRegistry registry = make_default_registry();
    // Both rules borrow the parser, so it must live until run_checks returns. Null is accepted;
    // SqlParseRules expects no issues then.
    registry.register_check("CHK_JINJA_REPLACE_FUNCS", "replace")(chk_jinja_replace_funcs_with(parser));
    registry.register_check("CHK_SQL_SQLGLOT", "sql")(chk_sql_sqlglot_with(parser));
    std::set<std::string> disabled;
    for (const auto& e : registry.entries())
        if (e.check_id != "CHK_JINJA_REPLACE_FUNCS" && e.check_id != "CHK_SQL_SQLGLOT") disabled.insert(e.check_id);
    return run_checks(registry, text, disabled);
}

} // namespace testing_checker
} // namespace qv
