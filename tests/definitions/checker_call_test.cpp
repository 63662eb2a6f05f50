/*
 * Tests how loading a cube definition uses the script checker. The check() defined here is the one
 * the loader calls: it records its arguments in two globals and picks its outcome by words found
 * in the text. The tests then compare those globals, the definition's syntax_problem_list and the
 * errors thrown.
 */
#include "checker/syntax_checker.h"
#include "common/errors.h"
#include "common/log.h"
#include "definitions/db_methods.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <stdexcept>

namespace qv {

namespace {
std::string g_checked_text;
std::set<std::string> g_disabled;
} // namespace

// Scripted checker: "BAD" in a script is one finding, "THROW" makes the checker fail.
std::vector<Issue> check(const std::string& text, const std::set<std::string>& disabled) {
    g_checked_text = text;
    g_disabled = disabled;
    // Tested before BAD because the failing-checker test sends a script that holds both words and
    // needs the throw to win.
    if (text.find("THROW") != std::string::npos) throw std::runtime_error("checker broke");
    if (text.find("BAD") != std::string::npos) return {Issue{"ERROR", "CHK_TEST", "bad thing", 3, "source"}};
    return {};
}

namespace {

// The backticked BAD does two jobs: it triggers the finding, and it shows whether the checker gets
// the text before backticks are changed. Only staff have a role.
const std::string kCube = "--olap_source S\nSELECT\n--olap_measures\n  sum(`BAD`) AS m\nFROM t\n"
                          "--olap_user_role\n--olap_user_groups staff\n--olap_calculated_fields_visible all\n"
                          "--olap_measures_visible all\n--olap_dimensions_visible all\n--olap_access_filters\n";

const Value kIssues = Value::parse(
    R"([{"severity": "ERROR", "check_id": "CHK_TEST", "message": "bad thing", "line": 3, "section": "source"}])");

TEST(CheckerCall, FindingsAreFatalOnlyWhenTheScriptAsksForChecking) {
    const DB_METHODS dbm;
    const Value d = dbm.get_cube_definition(kCube, "alice", Value::array({"staff"}));
    EXPECT_EQ(d["syntax_problem_list"], kIssues);
    EXPECT_EQ(g_disabled, (std::set<std::string>{"CHK_MEASURE_ALIAS_FORMAT"}));
    EXPECT_EQ(g_checked_text, kCube);  // backticks as written

    // with checking on, the findings stop loading before the user's access is even looked at
    for (const char* groups : {R"(["staff"])", R"(["guests"])"}) {
        // The guests group has no role, so a loader that looked at access first would throw
        // something other than SyntaxProblem here.
        SCOPED_TRACE(groups);
        try {
            dbm.get_cube_definition("--definition_check_on\n" + kCube + "--definition_check_on", "alice",
                                    Value::parse(groups));
            ADD_FAILURE() << "loaded";
        } catch (const SyntaxProblem& e) {
            EXPECT_EQ(issues_to_value(e.syntax_problem_list), kIssues);
        }
        // Only the switch words are cut out, at both ends; the line break after the first one
        // stays.
        EXPECT_EQ(g_checked_text, "\n" + kCube);
    }
}

TEST(CheckerCall, CheckingWithoutFindingsLoadsAsUsual) {
    // the switch is removed wherever it stands, even inside a block name
    const Value d = DB_METHODS().get_cube_definition(
        "--olap_source Dates--definition_check_on\nSELECT\n--olap_dimensions\n  d AS d\nFROM t", "alice", Value());
    // The script has no role block, so a null group list still loads it.
    EXPECT_EQ(d["sources"]["1"]["table"], "t");
    EXPECT_EQ(d["levels"]["d"]["object_folder"], "Dates");
    EXPECT_EQ(d["syntax_problem_list"], Value::array());
}

TEST(CheckerCall, AFailingCheckerCountsAsNoFindingsAndIsLogged) {
    std::ostringstream log;
    set_logger(std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
    const Value d = DB_METHODS().get_cube_definition("--definition_check_on THROW\n" + kCube, "alice",
                                                     Value::array({"staff"}));
    // The text also holds BAD, so an empty list shows that the throw replaced the findings.
    EXPECT_EQ(d["syntax_problem_list"], Value::array());
    EXPECT_TRUE(d["levels"].contains("m"));
    EXPECT_NE(log.str().find("cube script check failed: checker broke"), std::string::npos) << log.str();
}

TEST(CheckerCall, FieldListFailureCarriesTheDefinitionsFindings) {
    const DB_METHODS dbm;
    const Value d = dbm.get_cube_definition(kCube, "alice", Value::array({"staff"}));  // no dimension
    try {
        dbm.get_field_list(d);
        ADD_FAILURE() << "listed";
    } catch (const SyntaxProblem& e) {
        // The findings come from the definition passed in, as get_field_list gets no script.
        EXPECT_EQ(issues_to_value(e.syntax_problem_list), kIssues);
    }
    // the findings survive the session cache's encoding
    EXPECT_EQ(decode_value(encode_value(d))["syntax_problem_list"], kIssues);
}

} // namespace
} // namespace qv
