// The check entry: registry order, disabled ids, whole scripts, and robustness on odd input.
#include "checker_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace qv {
namespace {

using namespace testing_checker;

// Issues are reported in this order, so moving an id changes the output of every script that
// breaks more than one rule. A new rule must be added here at its registered position. The
// replacement test below also fixes the total of 30 and the index 9 of CHK_ALIAS_UNIQUE.
const std::vector<std::string> kRegistryOrder = {"CHK_CUBE_PRESENT",
                                                 "CHK_SOURCE_NAME_UNIQUE",
                                                 "CHK_SOURCE_TYPE",
                                                 "CHK_SOURCE_SELECT",
                                                 "CHK_SOURCE_FROM",
                                                 "CHK_SOURCE_FIELDS",
                                                 "CHK_BLOCK_ORDER",
                                                 "CHK_ALIAS_PRESENT",
                                                 "CHK_CALC_ALIAS_PRESENT",
                                                 "CHK_ALIAS_UNIQUE",
                                                 "CHK_TRANSLATION_PRESENT",
                                                 "CHK_TRANSLATION_VALUE",
                                                 "CHK_FORMAT_VALUE",
                                                 "CHK_HIERARCHY_IN_MEASURES",
                                                 "CHK_HIERARCHY_VALUE",
                                                 "CHK_HIERARCHY_UNIQUE_SRC",
                                                 "CHK_RELATIONSHIP_VALUE",
                                                 "CHK_JOIN_TYPE",
                                                 "CHK_AGGREGATION",
                                                 "CHK_MEASURE_ALIAS_FORMAT",
                                                 "CHK_DIMENSION_ALIAS_FORMAT",
                                                 "CHK_ROLE_GROUPS",
                                                 "CHK_ROLE_ALIAS_EXISTS",
                                                 "CHK_ROLE_FILTERS",
                                                 "CHK_JINJA_EMPTY",
                                                 "CHK_JINJA_SYNTAX",
                                                 "CHK_JINJA_REPLACE_FUNCS",
                                                 "CHK_JINJA_REQUEST_VALUES",
                                                 "CHK_CALC_JINJA_RENDER",
                                                 "CHK_SQL_SQLGLOT"};

// A script every rule accepts.
const std::string kClean = "--olap_cube\n"
                           "--olap_calculated_fields\n"
                           "sales_sum_qty / 2 AS calc_half --translation=`Половина` --format=`#,##0.0`\n"
                           "--olap_source sales\n"
                           "SELECT\n"
                           "--olap_measures\n"
                           "  SUM(qty) AS sales_sum_qty --translation=`Кол-во` --format=`#,##0`\n"
                           "FROM fact f\n"
                           "LEFT JOIN stores s ON s.id = f.store_id --relationship=`many-to-many`\n"
                           "--olap_jinja\n"
                           "{% if context.user.name %}{{ sql_text }}{% endif %}\n"
                           "--olap_source stores\n"
                           "SELECT\n"
                           "--olap_dimensions\n"
                           "  s.name AS stores_name --translation=`Магазин` --hierarchy=`Geo`\n"
                           "FROM stores s\n"
                           "--olap_user_role\n"
                           "--olap_user_groups\n"
                           "analysts\n"
                           "--olap_measures_visible\n"
                           "sales_sum_qty, calc_half\n";

TEST(CheckRegistry, HoldsThe30RulesInOrder) {
    const CheckRegistry& r = CHECKS();
    // Stops the test on a size mismatch, because the loop indexes both lists with the same
    // counter.
    ASSERT_EQ(r.size(), kRegistryOrder.size());
    for (size_t i = 0; i < kRegistryOrder.size(); ++i) {
        EXPECT_EQ(r.entries()[i].check_id, kRegistryOrder[i]);
        EXPECT_TRUE(r.entries()[i].enabled_by_default);
        EXPECT_TRUE(r.entries()[i].fn);
    }
    EXPECT_EQ(r.find("CHK_JOIN_TYPE")->description,
              "Допустим только LEFT JOIN; INNER/RIGHT/FULL/CROSS/JOIN без модификатора — ошибка");
}

TEST(CheckRegistry, ReRegisteringReplacesInPlaceAndReturnsTheRule) {
    // A local registry, so that replacing a rule here does not reach the one the other tests get
    // from CHECKS().
    CheckRegistry r = make_default_registry();
    // Captured by reference, so a call through any copy of the rule sets this same variable.
    bool called = false;
    const RuleFn rule = [&](const std::optional<OlapCube>&, const std::vector<OlapSource>&,
                            const std::vector<UserRole>&, const std::vector<std::string>&, const AliasMap&) {
        called = true;
        return std::vector<Issue>{W("CHK_ALIAS_UNIQUE", "replaced")};
    };
    // Registration takes two steps: register_check takes the id, description and default flag, and
    // what it returns takes the rule and hands it back.
    const RuleFn back = r.register_check("CHK_ALIAS_UNIQUE", "new description", false)(rule);
    // An unchanged size together with the new data at index 9 shows that the old entry was
    // overwritten where it stood, not removed and appended, which would have changed the order of
    // issues.
    EXPECT_EQ(r.size(), 30u);
    EXPECT_EQ(r.entries()[9].check_id, "CHK_ALIAS_UNIQUE");
    EXPECT_EQ(r.entries()[9].description, "new description");
    EXPECT_FALSE(r.entries()[9].enabled_by_default);
    // Calling the returned function directly, outside any run, proves it is the rule that was
    // passed in.
    back(std::nullopt, {}, {}, {}, AliasMap{});
    EXPECT_TRUE(called);
    // A rule registered as not enabled by default still runs unless disabled.
    EXPECT_EQ(run_checks(r, "", all_but({"CHK_ALIAS_UNIQUE"})), (std::vector<Issue>{W("CHK_ALIAS_UNIQUE", "replaced")}));
}

TEST(Check, CleanScriptHasNoIssues) { EXPECT_EQ(check(kClean), std::vector<Issue>{}); }

TEST(Check, IssuesComeInRegistryOrderNotLineOrder) {
    // The trailing numbers are the script's own line numbers, which the expected issues quote, so
    // inserting a line shifts them. The comma after `qty AS qty` keeps that alias from being
    // accepted, so the field is reported for its alias and only `qty2` reaches the translation and
    // naming rules.
    const std::string script = "--olap_calculated_fields\n"      // 1
                               "--olap_source sales\n"           // 2
                               "SELECT\n"                        // 3
                               "--olap_measures\n"               // 4
                               "  qty AS qty,\n"                 // 5
                               "  qty AS qty2\n"                 // 6
                               "FROM f\n"                        // 7
                               "JOIN d ON 1=1\n"                 // 8
                               "--olap_source sales\n"           // 9
                               "--olap_dimensions\n"             // 10
                               "  d AS qty2 --translation='Q'\n"; // 11
    // Issues about a source as a whole carry the line of its header: 9 for the missing SELECT and
    // FROM, 2 for the missing aggregation. The cube issue concerns the whole script and has
    // neither line nor source.
    const std::vector<Issue> all = {
        E("CHK_CUBE_PRESENT", "'--olap_calculated_fields' found but --olap_cube section is missing"),
        E("CHK_SOURCE_NAME_UNIQUE", "Duplicate --olap_source name 'sales' (first defined at line 2)", 9),
        E("CHK_SOURCE_SELECT", "Missing SELECT", 9, "sales"),
        E("CHK_SOURCE_FROM", "Missing FROM", 9, "sales"),
        E("CHK_ALIAS_PRESENT", "Field without AS alias: qty AS qty,", 5, "sales"),
        E("CHK_ALIAS_UNIQUE", "Duplicate alias 'qty2' (already defined in source 'sales')", 11, "sales"),
        W("CHK_TRANSLATION_PRESENT", "Field 'qty2' has no --translation", 6, "sales"),
        W("CHK_TRANSLATION_VALUE", "Field 'qty2': --translation must be wrapped in backticks, e.g. --translation=`'Q'`",
          11, "sales"),
        E("CHK_JOIN_TYPE", "Only LEFT JOIN is supported; replace 'JOIN' with LEFT JOIN", 8, "sales"),
        W("CHK_AGGREGATION", "Measures group contains no aggregation functions", 2, "sales"),
        W("CHK_MEASURE_ALIAS_FORMAT", "Measure 'qty2': expected format <source>_<aggregate>_<field> (e.g. sales_sum_qty)",
          6, "sales"),
        W("CHK_DIMENSION_ALIAS_FORMAT", "Dimension 'qty2': expected format <source>_<field> (e.g. stores_name)", 11,
          "sales"),
    };
    EXPECT_EQ(check(script), all);

    // As the definition store calls it: the measure naming rule's issue alone is gone.
    std::vector<Issue> store = all;
    // Index 10 is the CHK_MEASURE_ALIAS_FORMAT entry; adding an expected issue before it means
    // changing this offset.
    store.erase(store.begin() + 10);
    EXPECT_EQ(check(script, {"CHK_MEASURE_ALIAS_FORMAT"}), store);
    // Unknown ids and ids in other letter case skip nothing.
    EXPECT_EQ(check(script, {"CHK_NOPE", "chk_alias_unique"}), all);
    // With no exceptions every rule is disabled, so the script that gave twelve issues above gives
    // none.
    EXPECT_TRUE(check(script, all_but({})).empty());
}

TEST(Check, EmptyTextRunsEveryRuleOverNothing) { EXPECT_TRUE(check("").empty()); }

// The cube's calculated fields are entered before those of the sources, even though source `a`
// stands first in the text. So `n` belongs to the cube although `a` defines it too, `m` stays with
// `a` when `b` repeats it, and `M` is a separate key because letter case counts.
TEST(Check, AliasMapKeepsFirstDefinition) {
    const ParseResult p = parse("--olap_source a\n--olap_measures\nx AS m\nx AS n\n--olap_cube\n"
                                "--olap_calculated_fields\ny AS n\ny AS M\n--olap_source b\n--olap_dimensions\nz AS m\n");
    const AliasMap map = _build_all_aliases(p.cube, p.sources);
    EXPECT_EQ(map.items(), (std::vector<std::pair<std::string, std::string>>{
                               {"n", "--olap_cube"}, {"M", "--olap_cube"}, {"m", "a"}}));
}

// Glues random fragments into scripts and asks only that checking them does not throw, as the
// issues themselves cannot be predicted.
TEST(Check, NeverThrowsOnOddInput) {
    // The fragments mix section markers, unclosed delimiters and template tags, unusual white
    // space, letters with odd case mappings and broken UTF-8.
    const std::vector<std::string> pieces = {
        "--olap_cube", "--olap_source s", "--olap_source Продажи", "--olap_measures", "--olap_dimensions",
        "--olap_calculated_fields", "--olap_jinja", "--olap_user_role", "--olap_user_groups",
        "--olap_measures_visible", "--olap_dimensions_visible", "--olap_calculated_fields_visible",
        "--olap_access_filters", "SELECT", "FROM t", "LEFT JOIN x ON 1 --relationship=`", "INNER JOIN",
        "x AS y", "sum(x) AS s_sum_x --translation=`", "--format='", "--hierarchy=\"", "--hide", "AS", "AS ",
        ", AS ы", "{{", "{%", "replace('a', 'b(')", "all", ",,,", "\u00A0", "\u3000", "\u2028", "\r", "\v",
        "ſ", "ß", "\u212A", "Ё", "`", "'", "\"", "--", "-", "\xff\xfe", "\xe2\x80", "\xc3", "\x00", "(", ")",
        "JOIN", "LEFT", "                    ", "日本語", "🙂"};
    // The fixed seed gives the same scripts on every run. The standard defines this generator's
    // sequence, and taking remainders avoids the distribution classes, whose results differ
    // between libraries.
    std::mt19937 rng(20261217);
    for (int round = 0; round < 1500; ++round) {
        std::string script;
        // From 0 to 29 lines, so an empty script can come up as well.
        const int lines = static_cast<int>(rng() % 30);
        for (int l = 0; l < lines; ++l) {
            const int parts = static_cast<int>(rng() % 4) + 1;
            for (int p = 0; p < parts; ++p) {
                script += pieces[rng() % pieces.size()];
                // A blank follows about one piece in three; the others run straight into the next
                // piece, which gives damaged markers as well as whole ones.
                if (rng() % 3 == 0) script += ' ';
            }
            script += rng() % 5 == 0 ? "\r\n" : "\n";
        }
        // Prints the generated script with a failure, so the case can be replayed alone.
        SCOPED_TRACE(script);
        EXPECT_NO_THROW(check(script));
    }
}

TEST(Check, RunsConcurrently) {
    // Worked out before any thread starts, as the reference for all of them. The added source has
    // no SELECT, so the lists being compared are not empty.
    const std::vector<Issue> expected = check(kClean + "--olap_source x\nJOIN y\n");
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed. The expectations run on the
    // main thread once the workers are done.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                if (check(kClean + "--olap_source x\nJOIN y\n") != expected) ++mismatches[t];
        });
    // Joining must come before the counts are read, and a thread still joinable when the vector is
    // destroyed would end the process.
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

// The demo cube is the guides' worked example: an author who copies it must learn names no rule flags.
TEST(Check, DemoCubePassesEveryRule) {
    // Binary mode keeps the line endings as stored, since the opening delimiter below is matched
    // together with its newline.
    std::ifstream in(std::string(QV_FIXTURE_DIR) + "/demo/demo.sql", std::ios::binary);
    ASSERT_TRUE(in) << "tests/fixtures/demo/demo.sql is missing";
    const std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The script sits inside a dollar-quoted SQL string. The opening delimiter includes the
    // newline, so the text starts at the cube's first line, and the closing one includes the
    // parenthesis that follows it.
    const std::string open = "$cube$\n", close = "$cube$)";
    const size_t begin = sql.find(open);
    ASSERT_NE(begin, std::string::npos);
    // The search starts after the opening delimiter, so the end cannot lie before the start of the
    // script.
    const size_t end = sql.find(close, begin + open.size());
    ASSERT_NE(end, std::string::npos);
    // With begin at 100, the 7-character opening and end at 500, this takes 393 characters
    // starting at 107.
    const std::string script = sql.substr(begin + open.size(), end - begin - open.size());
    // Makes sure the real cube was cut out: an empty text also gives no issues, so the check below
    // would pass on a wrong slice.
    ASSERT_NE(script.find("--olap_source Sales"), std::string::npos);
    EXPECT_EQ(check(script), std::vector<Issue>{});
}

} // namespace
} // namespace qv
