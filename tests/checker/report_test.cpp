// The texts for people: issue lines, the report, the rule listing, checking files, and quorvan-check.
#include "checker/report.h"
#include "checker_test_util.h"
#include "common/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <sys/wait.h>

namespace qv {
namespace {

using namespace testing_checker;

TEST(IssueText, TagSectionLineMessage) {
    struct Case {
        Issue issue;
        std::string text;
    };
    const std::vector<Case> cases = {
        {E("X", "msg", 12, "sales"), "  [ERROR]   [sales] (line 12) msg"},
        {E("X", "msg"), "  [ERROR]    msg"},
        {W("X", "msg"), "  [WARNING]  msg"},
        {W("X", "msg", 3), "  [WARNING]  (line 3) msg"},
        {W("X", "msg", 0, ""), "  [WARNING]  msg"},
        {E("X", "msg", std::nullopt, "--olap_cube"), "  [ERROR]   [--olap_cube] msg"},
    };
    for (const auto& c : cases) EXPECT_EQ(issue_text(c.issue), c.text);
}

TEST(Report, EmptyList) { EXPECT_EQ(report({}), "OK — no issues found."); }

TEST(Report, DuplicateAliasExample) {
    // The alias rule's issues in the example need a field of sales on line 12 in its field list.
    const std::string fixed = "--olap_cube\n--olap_calculated_fields\n-- margins\n"
                              "a / b AS margin\nc / d AS margin\n--olap_source sales\nSELECT\n--olap_measures\n"
                              "SUM(x) AS sales_sum_x\n\n\nSUM(y) AS margin\nFROM f\n";
    EXPECT_EQ(report(only({"CHK_ALIAS_UNIQUE"}, fixed)),
              "Issues found: 2  (errors: 2, warnings: 0)\n"
              "────────────────────────────────────────────────────────────────\n"
              "\n"
              "  ▶ --olap_cube\n"
              "  [ERROR]   [--olap_cube] (line 5) Duplicate alias 'margin' (already defined in '--olap_cube')\n"
              "\n"
              "  ▶ sales\n"
              "  [ERROR]   [sales] (line 12) Duplicate alias 'margin' (already defined in source '--olap_cube')");
}

TEST(Report, GroupsInOrderOfFirstOccurrence) {
    // The issue with the empty section forms a group of its own, separate from the issues with
    // none, and first occurs after S. It gets no heading, which is why its line appears directly
    // under those of S. Section names compare by case, so S and s stay apart.
    const std::vector<Issue> issues = {
        W("R", "role first", 30),   E("A", "s one", 2, "S"),  W("R", "no section", 31),
        E("A", "s two", 3, "S"),    W("B", "empty section", 4, ""), E("A", "t one", 5, "T"),
        W("B", "lower s", 6, "s"),
    };
    EXPECT_EQ(report(issues), "Issues found: 7  (errors: 3, warnings: 4)\n"
                              "────────────────────────────────────────────────────────────────\n"
                              "  [WARNING]  (line 30) role first\n"
                              "  [WARNING]  (line 31) no section\n"
                              "\n"
                              "  ▶ S\n"
                              "  [ERROR]   [S] (line 2) s one\n"
                              "  [ERROR]   [S] (line 3) s two\n"
                              "  [WARNING]  (line 4) empty section\n"
                              "\n"
                              "  ▶ T\n"
                              "  [ERROR]   [T] (line 5) t one\n"
                              "\n"
                              "  ▶ s\n"
                              "  [WARNING] [s] (line 6) lower s");
}

TEST(ListChecks, PadsByCharacters) {
    std::ostringstream out;
    list_checks(out);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The heading and the ruler take two lines and the 30 checks the rest, so adding a check
    // changes this count and the last index below.
    ASSERT_EQ(lines.size(), 32u);
    EXPECT_EQ(lines[0], "  ID" + std::string(30, ' ') + " Вкл   Описание");
    std::string rule;
    for (int i = 0; i < 100; ++i) rule += "─";
    EXPECT_EQ(lines[1], rule);
    // да has 2 characters but 4 bytes in UTF-8, and Вкл in the heading 3 but 6. Both are filled to
    // 6 characters; counting bytes would shift the descriptions.
    EXPECT_EQ(lines[2], "  CHK_CUBE_PRESENT                 да    "
                        "Наличие --olap_cube при использовании --olap_calculated_fields или --olap_jinja");
    EXPECT_EQ(lines[31], "  CHK_SQL_SQLGLOT                  да    "
                         "SQL синтаксис проверяется через sqlglot (диалект ClickHouse)");
}

class CheckFile : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& bytes) {
        const auto path = dir_.path() / name;
        qv::testing::write_file(path, bytes);
        return path.string();
    }
    qv::testing::TempDir dir_;
};

TEST_F(CheckFile, LineEndsAreReadAsLineFeeds) {
    const std::string lf = "--olap_source s\n--olap_dimensions\n\nx AS nounderscore\n";
    std::string crlf, cr;
    for (const char c : lf) {
        crlf += c == '\n' ? "\r\n" : std::string(1, c);
        cr += c == '\n' ? '\r' : c;
    }
    const auto expected = check(lf);
    // Guards the comparisons below: with no issue at all they would not show whether lines were
    // counted alike. nounderscore breaks the alias format for dimensions.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(check_file(write("crlf.sql", crlf)), expected);
    EXPECT_EQ(check_file(write("cr.sql", cr)), expected);
}

TEST_F(CheckFile, ByteOrderMarkIsKept) {
    // The mark stays the first character of line 1, so the cube directive there is not recognised.
    const auto issues =
        check_file(write("bom.sql", "\xEF\xBB\xBF--olap_cube\n--olap_calculated_fields\nx AS y\n"), {});
    // x AS y belongs to no cube, so the rules on fields stay silent and this is the only issue.
    EXPECT_EQ(issues, (std::vector<Issue>{E("CHK_CUBE_PRESENT",
                                            "'--olap_calculated_fields' found but --olap_cube section is missing")}));
}

TEST_F(CheckFile, UnreadableOrNotUtf8Fails) {
    EXPECT_THROW(check_file((dir_.path() / "missing.sql").string()), std::runtime_error);
    EXPECT_THROW(check_file(dir_.path().string()), std::runtime_error);
    try {
        // The byte E9 announces a three-byte sequence in UTF-8, but a line feed follows, so the
        // text cannot be decoded.
        check_file(write("latin1.sql", "--olap_cube\nx AS caf\xe9\n"));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("not valid UTF-8"), std::string::npos) << e.what();
    }
    // ED A0 80 would decode to U+D800, a surrogate, which UTF-8 does not allow.
    EXPECT_THROW(check_file(write("surrogate.sql", "\xed\xa0\x80\n")), std::runtime_error);
}

//! Runs quorvan-check with `args` (after the environment settings `env`); returns its exit status and
//! standard output.
std::pair<int, std::string> run_tool(const std::string& args, const std::string& env = "") {
    // The shell splits args at blanks, so one string can name two files; env stands before the
    // command and holds for this call alone. Standard error is dropped and is no part of the
    // compared output.
    const std::string cmd = env + " " + std::string(QV_CHECK_TOOL) + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, ""};
    std::string out;
    std::array<char, 4096> buf{};
    for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    const int status = pclose(p);
    // A tool ended by a signal has no exit status; -1 then differs from the 0, 1 and 2 the tests
    // expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(QuorvanCheckTool, ReportsFilesAndListsRules) {
    const std::string fixtures = std::string(QV_FIXTURE_DIR) + "/checker/";
    const auto [clean_status, clean_out] = run_tool(fixtures + "clean.sql");
    EXPECT_EQ(clean_status, 0);
    EXPECT_EQ(clean_out, "OK — no issues found.\n");

    const auto [status, out] = run_tool(fixtures + "with_issues.sql");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, report(check_file(fixtures + "with_issues.sql")) + "\n");
    EXPECT_NE(out.find("Measure 'qty': expected format"), std::string::npos);  // no rule is disabled

    const auto [both_status, both_out] = run_tool(fixtures + "clean.sql " + fixtures + "with_issues.sql");
    EXPECT_EQ(both_status, 1);
    // rfind with position 0 tests for a prefix. With two files each report gets a heading with its
    // path, and an empty line separates them.
    EXPECT_EQ(both_out.rfind("== " + fixtures + "clean.sql\nOK — no issues found.\n\n== ", 0), 0u);

    std::ostringstream listing;
    list_checks(listing);
    EXPECT_EQ(run_tool("--list"), std::make_pair(0, listing.str()));
    // Status 2 is for a run that had nothing to check: a file that does not exist, or no argument
    // at all.
    EXPECT_EQ(run_tool(fixtures + "missing.sql").first, 2);
    EXPECT_EQ(run_tool("").first, 2);
}

TEST(QuorvanCheckTool, UsesTheSqlParserUnlessItIsTurnedOff) {
    const std::string file = std::string(QV_FIXTURE_DIR) + "/checker/sql_parse.sql";
    const auto [status, out] = run_tool(file);
    // Warnings alone already give status 1.
    EXPECT_EQ(status, 1);
    // Positions inside a message count in the text given to the parser, not in the file: SELECT
    // toDate(f.d has 17 characters, hence Col: 17, and FROM fact f is the fourth line of the
    // source's SQL.
    EXPECT_EQ(out, "Issues found: 2  (errors: 0, warnings: 2)\n"
                   "────────────────────────────────────────────────────────────────\n"
                   "\n"
                   "  ▶ --olap_cube\n"
                   "  [WARNING] [--olap_cube] (line 2) olap_jinja replace(): невалидное SQL-выражение: toDate(f.d — "
                   "Expecting ). Line 1, Col: 17.\n"
                   "  SELECT toDate(f.d\n"
                   "\n"
                   "  ▶ sales\n"
                   "  [WARNING] [sales] SQL (sqlglot): Expecting ). Line 4, Col: 1.\n"
                   "  SELECT\n"
                   "--olap_measures\n"
                   "  SUM(f.qty AS sales_sum_qty --translation=`Кол-во`\n"
                   "FROM fact f\n");
    EXPECT_EQ(run_tool(file, "QUORVAN_SQL_PARSER=off"), std::make_pair(0, std::string("OK — no issues found.\n")));
}

} // namespace
} // namespace qv
