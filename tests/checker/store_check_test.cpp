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
