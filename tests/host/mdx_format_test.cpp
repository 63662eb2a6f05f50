/*
 * Checks the MDX formatter by comparing complete output strings, so a stray space or line feed
 * fails a case. One table covers statements that get laid out; the other tests cover input that
 * must come back byte for byte, because it is nested too deeply, would grow too large or is not
 * valid UTF-8.
 */
#include "common/mdx_format.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct MdxCase {
    std::string input;
    std::string expected;
};

TEST(FormatMdx, LaysOutStatements) {
    // Keywords match in either case and keep their spelling, and runs of spaces shrink to one.
    // Each nested SELECT block adds four spaces, and NON EMPTY sits one step further in: in the
    // doubly nested case SELECT stands at 8 spaces and NON EMPTY at 12.
    const std::vector<MdxCase> cases = {
        {"", ""},
        {" \t\n\u00a0\u2028", ""},
        {"SELECT", "SELECT"},
        {"select non empty {[A].[B]} on 0 from [C] cell properties value",
         "select\n    non empty {[A].[B]} on 0\nfrom [C]\ncell properties value"},
        {"SELECT NON EMPTY {[Measures].[Sales]} ON COLUMNS, NON EMPTY [Date].[Year].MEMBERS ON ROWS FROM [Sales] "
         "WHERE ([Region].[East])",
         "SELECT\n    NON EMPTY {[Measures].[Sales]} ON COLUMNS,\n    NON EMPTY [Date].[Year].MEMBERS ON ROWS\n"
         "FROM [Sales]\nWHERE ([Region].[East])"},
        {"SELECT {} ON 0 FROM ( SELECT {} ON 0 FROM ( SELECT NON EMPTY {} ON 0 FROM [C] ) ) WHERE [X]",
         "SELECT {} ON 0\nFROM (\n    SELECT {} ON 0\n    FROM (\n        SELECT\n            NON EMPTY {} ON 0\n"
         "        FROM [C]\n    )\n)\nWHERE [X]"},
        {"select  Iif(1 = 1, [X].[From], [Y])  on 0\n from [c]", "select Iif(1 = 1, [X].[From], [Y]) on 0\nfrom [c]"},
        {"SELECT [Date].[From Date].MEMBERS ON 0 FROM [C]", "SELECT [Date].[\nFrom Date].MEMBERS ON 0\nFROM [C]"},
        {"SELECT x ON 0 FROM_y WHERE1 z", "SELECT x ON 0\nFROM_y WHERE1 z"},
        {"(SELECTED) FROM x", "(\n    SELECTED\n)\nFROM x"},
        {"SELECT Iif(( SELECT 1 ), a, b) FROM c", "SELECT Iif((\n    SELECT 1\n), a, b)\nFROM c"},
        {"SELECT a) ) FROM b", "SELECT a) )\nFROM b"},
        {"SELECT a FROM (SELECT b FROM c) x WHERE d", "SELECT a\nFROM (\n    SELECT b\n    FROM c\n) x\nWHERE d"},
        // Letters of any script are word characters; "é" keeps "éFROM" one word, a dash does not.
        {"SELECT a éFROM b -FROM c", "SELECT a éFROM b -\nFROM c"},
        // Per-character upper case: the long s matches S.
        {"x \u017fELECT y", "x\n\u017fELECT y"},
        // Unclosed parentheses leave no trace; line feeds never double.
        {"SELECT (a FROM b", "SELECT (a FROM b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(format_mdx(c.input), c.expected);
    }
}

TEST(FormatMdx, DeepOrBlowingUpStatementsAreReturnedUnchanged) {
    const std::string deep = std::string(30'000, '(') + "x" + std::string(30'000, ')');
    EXPECT_EQ(format_mdx(deep), deep);
    // Each FROM would open a line indented by 250 levels.
    std::string wide;
    for (int i = 0; i < 250; ++i) wide += "(SELECT ";
    // About 500 kB of input would become roughly 100 MB: 100,000 lines, each indented by 250 times
    // 4 spaces.
    for (int i = 0; i < 100'000; ++i) wide += "FROM ";
    EXPECT_EQ(format_mdx(wide), wide);
    // Sixteen levels lay out as usual.
    std::string nested = "SELECT a FROM ";
    // The innermost FROM lies inside 16 parentheses, and 16 times 4 gives the 64 spaces searched
    // for below.
    for (int i = 0; i < 16; ++i) nested += "(SELECT a FROM ";
    nested += "c" + std::string(16, ')');
    EXPECT_NE(format_mdx(nested).find("\n" + std::string(64, ' ') + "FROM c"), std::string::npos);
}

TEST(FormatMdx, InvalidUtf8IsReturnedUnchanged) {
    // The byte 0xFF cannot occur in UTF-8. The FROM would otherwise start a new line, so equality
    // shows that no layout was done.
    const std::string bad = "SELECT \xff FROM x";
    EXPECT_EQ(format_mdx(bad), bad);
}

} // namespace
} // namespace qv
