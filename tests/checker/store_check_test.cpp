// The checker as the cube definition store and the front end use it: a script that asks for checking is
// refused while it has issues, and the error reply lists them with their line numbers.
#include "checker_test_util.h"
#include "common/errors.h"
#include "common/test_support.h"
#include "definitions/db_methods.h"
#include "xmla/fake_connector.h"
#include "xmla/ssas2008.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace testing_checker;

const std::string kBody = "--olap_source sales\n"                             // 2
                          "SELECT\n"                                          // 3
                          "--olap_measures\n"                                 // 4
                          "  SUM(q) AS sales_sum_q --translation=`Кол-во`\n"  // 5
                          ", MAX(p) AS p\n"                                   // 6
                          "FROM f\n"                                          // 7
                          "INNER JOIN d ON d.id = f.d_id\n";                  // 8

const std::vector<Issue> kIssues = {
    W("CHK_TRANSLATION_PRESENT", "Field 'p' has no --translation", 6, "sales"),
    E("CHK_JOIN_TYPE", "Only LEFT JOIN is supported; replace 'INNER JOIN' with LEFT JOIN", 8, "sales"),
};

TEST(StoreCheck, ScriptAskingForCheckingIsRefusedWithItsIssues) {
    const Value groups = Value::array();
    try {
        DB_METHODS().get_cube_definition("--definition_check_on\n" + kBody, "alice", groups);
        FAIL() << "the script was accepted";
    } catch (const SyntaxProblem& e) {
        EXPECT_EQ(e.syntax_problem_list, kIssues);

        qv::testing::TempDir dir;
        SqliteCacheBase store{dir.path() / "cache.db"};
        qv::testing::FakeCatalog catalog;
        const SSAS2008 engine(std::make_unique<qv::testing::FakeConnector>(catalog), CacheApp("alice", store),
                              "alice", groups, Value::object(), &store);
        EXPECT_EQ(engine._definition_syntax_error(e.syntax_problem_list),
                  SSAS2008::error_reply("There are syntax problems in the cube definition.\n"
                                        "Line 6: Field 'p' has no --translation.\n"
                                        "Line 8: Only LEFT JOIN is supported; replace 'INNER JOIN' with LEFT JOIN.\n"));
    }
}

TEST(StoreCheck, ScriptWithoutTheSwitchLoadsAndKeepsItsIssues) {
    const Value definition = DB_METHODS().get_cube_definition("-- plain\n" + kBody, "alice", Value::array());
    EXPECT_EQ(issues_from_value(definition.at("syntax_problem_list")), kIssues);
}

// A layout that the store would read otherwise than it stands is refused without the switch, with the
// issue that names its line; a request value printed raw is only a warning, and the script loads.
TEST(StoreCheck, MisreadLayoutsAreRefusedAlwaysRawRequestValuesAreWarned) {
    struct Case {
        std::string name, script;
        std::vector<Issue> refused;
    };
    const std::string ok_field = "  SUM(q) AS sales_sum_q --translation=`Кол-во`\n";
    const std::vector<Case> cases = {
        {"cube block after the sources",
         "--olap_source sales\nSELECT\n--olap_measures\n" + ok_field + "FROM f\n--olap_cube\n--olap_jinja\n{{ sql_text }}\n",
         {E("CHK_BLOCK_ORDER",
            "--olap_cube stands after the block at line 1; the cube is read only from the text before the first "
            "--olap_source, so its calculated fields and template would be misread: move the --olap_cube block "
            "(with its --olap_jinja) above the first --olap_source",
            6, "--olap_cube")}},
        {"drill-through line after the field lines",
         "--olap_source sales\nSELECT\n--olap_measures\n" + ok_field + "--olap_drillthrough sales_sum_q\nFROM f\n",
         {E("CHK_BLOCK_ORDER",
            "--olap_drillthrough stands among the field lines, where its list is read as fields and runs on past "
            "FROM: write the --olap_drillthrough line above --olap_measures (or --olap_dimensions)",
            5, "sales")}},
        {"both in their place, a raw request value in the template",
         "--olap_cube\n--olap_jinja\n{{ sql_text }} -- {{ context.request.filter_values }}\n--olap_source sales\n"
         "SELECT\n--olap_drillthrough sales_sum_q\n--olap_measures\n" + ok_field + "FROM f\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Value definition = DB_METHODS().get_cube_definition(c.script, "alice", Value::array());
            EXPECT_TRUE(c.refused.empty()) << "loaded";
            const auto issues = issues_from_value(definition.at("syntax_problem_list"));
            ASSERT_EQ(issues.size(), 1u);
            EXPECT_EQ(issues[0].check_id, "CHK_JINJA_REQUEST_VALUES");
            EXPECT_EQ(issues[0].line, 2);
        } catch (const SyntaxProblem& e) {
            EXPECT_EQ(e.syntax_problem_list, c.refused);
        }
    }
}

TEST(StoreCheck, SqlParserWarningsReachTheDefinition) {
    // python3-sqlglot is installed with the project's packages: the store's checker uses it
    const std::string script = "--olap_source sales\n"                                            // 1
                               "SELECT\n"                                                         // 2
                               "--olap_measures\n"                                                // 3
                               "  SUM(q) AS sales_sum_q --translation=`Кол-во`\n"                 // 4
                               "FROM f\n"                                                         // 5
                               "--olap_jinja\n"                                                   // 6
                               "{{ sql_text | replace('q', 'toDate(q') }}\n";
    const Value definition = DB_METHODS().get_cube_definition(script, "alice", Value::array());
    EXPECT_EQ(issues_from_value(definition.at("syntax_problem_list")),
              (std::vector<Issue>{W("CHK_JINJA_REPLACE_FUNCS",
                                    "olap_jinja replace(): невалидное SQL-выражение: toDate(q — Expecting ). "
                                    "Line 1, Col: 15.\n  SELECT toDate(q",
                                    6, "sales")}));
}

} // namespace
} // namespace qv
