/*
 * Pins down how parse splits a script into free SQL lines, a cube, sources and roles. The tests
 * feed small scripts and check the resulting block fields, above all which lines a block kept and
 * where it starts. Lines count from 1 over the whole script, blank ones included, and the numbers
 * beside the script lines are the ones the expectations use. Several tests also fix where a line
 * goes when a directive is malformed or stands outside its block.
 */
#include "checker/checker_parser.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(CheckerParser, EmptyAndDirectiveFreeTexts) {
    const ParseResult empty = parse("");
    EXPECT_FALSE(empty.cube);
    EXPECT_TRUE(empty.sources.empty() && empty.roles.empty() && empty.cte_lines.empty());

    // Free SQL lines keep their blanks; blank lines are dropped; CR LF is one boundary, a lone CR one too.
    const ParseResult free = parse("WITH a AS (\r\n  SELECT 1\r\r)\n");
    EXPECT_FALSE(free.cube);
    EXPECT_EQ(free.cte_lines, (std::vector<std::string>{"WITH a AS (", "  SELECT 1", ")"}));
}

TEST(CheckerParser, LineBoundariesCountLines) {
    // VT, FF, U+001C..U+001E, NEL, U+2028 and U+2029 break lines too, so the source directive is line 8.
    const ParseResult r = parse("a\vb\fc\x1c" "d\u0085e\u2028f\u2029g\r\n--olap_source s\n");
    ASSERT_EQ(r.sources.size(), 1u);
    EXPECT_EQ(r.sources[0].start_line, 8);
    EXPECT_EQ(r.cte_lines.size(), 7u);
}

TEST(CheckerParser, DirectivesAreExactLowerCaseAfterUnicodeTrim) {
    const ParseResult r = parse("--OLAP_CUBE\n\u00A0--olap_cube\u3000\n--olap_source\n--olap_source sales -- main\n");
    ASSERT_TRUE(r.cube);
    EXPECT_EQ(r.cube->start_line, 2);
    // An --olap_source without a name opens no block; its line joins the free SQL although the
    // cube block is already open.
    EXPECT_EQ(r.cte_lines, (std::vector<std::string>{"--OLAP_CUBE", "--olap_source"}));
    ASSERT_EQ(r.sources.size(), 1u);
    EXPECT_EQ(r.sources[0].name, "sales -- main");
}

TEST(CheckerParser, SourceBlockFieldsAndClauses) {
    const std::string text =
        "--olap_source sales\n"                                           // 1
        "select\n"                                                        // 2
        "--olap_measures\n"                                               // 3
        "  SUM(CAST(q AS Int64)) AS sales_sum_q --translation=`Q` --hide\n"  // 4
        ", price AS sales_max_price,\n"                                   // 5
        "-- old AS sales_old\n"                                           // 6
        "\n"                                                              // 7
        "LEFT(name, 3) AS short\n"                                        // 8
        "x AS after_list\n"                                               // 9
        "FROM fact\n"                                                     // 10
        "--olap_jinja\n"                                                  // 11
        "WHERE 1=1\n";                                                    // 12
    const ParseResult r = parse(text);
    ASSERT_EQ(r.sources.size(), 1u);
    const OlapSource& s = r.sources[0];
    EXPECT_EQ(s.source_type, "measures");
    EXPECT_TRUE(s.has_select);
    EXPECT_TRUE(s.has_from);
    ASSERT_EQ(s.columns.size(), 2u);
    EXPECT_EQ(s.columns[0].line_no, 4);
    EXPECT_EQ(s.columns[0].alias, "sales_sum_q");
    EXPECT_EQ(s.columns[0].expression, "SUM(CAST(q");  // ends at the first AS, inside the cast
    EXPECT_EQ(s.columns[0].translation, "`Q`");
    EXPECT_TRUE(s.columns[0].hide);
    EXPECT_EQ(s.columns[1].alias, "sales_old");  // a commented-out field line
    EXPECT_EQ(s.columns[1].expression, "");
    EXPECT_EQ(s.no_alias_lines, (std::vector<NumberedLine>{{5, ", price AS sales_max_price,"}}));
    EXPECT_EQ(s.sql_lines.size(), 9u);  // lines 2-10
    EXPECT_EQ(s.jinja_start_line, 11);
    EXPECT_EQ(s.jinja_lines, (std::vector<std::string>{"WHERE 1=1"}));
}

TEST(CheckerParser, SelectAndFromNeedTheirOwnLine) {
    const ParseResult r = parse("--olap_source a\nSELECT DISTINCT\n--olap_dimensions\nx AS a_x\n, FROM t\ny AS a_y\n"
                                "t.x FROM t\n--olap_source b\nſelect\n");
    ASSERT_EQ(r.sources.size(), 2u);
    // SELECT has to stand alone on its line, so SELECT DISTINCT does not count.
    EXPECT_FALSE(r.sources[0].has_select);
    EXPECT_FALSE(r.sources[0].has_from);  // ", FROM" ends the field list but is no FROM line
    ASSERT_EQ(r.sources[0].columns.size(), 1u);
    EXPECT_TRUE(r.sources[1].has_select);  // full Unicode upper-casing: ſ is S
}

TEST(CheckerParser, CubeBlockCalculatedFieldsAndTemplate) {
    const std::string text =
        "--olap_cube\n"                           // 1
        "x AS lost\n"                             // 2: free SQL of the first cube
        "--olap_cube\n"                           // 3: replaces the first cube
        "--olap_calculated_fields margins\n"      // 4
        "a / b AS margin --format=`0.0`\n"        // 5
        "\n"                                      // 6
        "a - b\n"                                 // 7
        "--olap_jinja\n"                          // 8
        "\n"                                      // 9
        "{{ sql_text }}\n"                        // 10
        "--olap_calculated_fields\n"              // 11
        "c AS other\n";                           // 12
    const ParseResult r = parse(text);
    ASSERT_TRUE(r.cube);
    EXPECT_EQ(r.cube->start_line, 3);
    ASSERT_EQ(r.cube->calc_fields.size(), 2u);
    EXPECT_EQ(r.cube->calc_fields[0].alias, "margin");
    EXPECT_EQ(r.cube->calc_fields[0].fmt, "`0.0`");
    EXPECT_EQ(r.cube->calc_fields[1].line_no, 12);
    EXPECT_EQ(r.cube->no_alias_lines, (std::vector<NumberedLine>{{7, "a - b"}}));
    EXPECT_EQ(r.cube->jinja_start_line, 8);
    EXPECT_EQ(r.cube->jinja_lines, (std::vector<std::string>{"", "{{ sql_text }}"}));
    EXPECT_EQ(r.cte_lines, (std::vector<std::string>{"x AS lost"}));
}

TEST(CheckerParser, RoleBlocks) {
    const std::string text =
        "--olap_cube\n"                       // 1
        "--olap_user_role\n"                  // 2
        "--olap_user_groups\n"                // 3
        "  g1, g2  \n"                        // 4
        "--olap_user_groups\n"                // 5
        "\n"                                  // 6: drops the pending directive
        "g3\n"                                // 7: ignored
        "--olap_measures_visible\n"           // 8
        "--olap_dimensions_visible\n"         // 9: an --olap_ line is no value; it is a directive itself
        "d1\n"                                // 10
        "--olap_measures_visible extra\n"     // 11: text after the directive: no directive
        "--olap_jinja\n"                      // 12: moves the cube's template line only
        "SELECT 1\n"                          // 13
        "--olap_user_role\n"                  // 14
        "--olap_access_filters\n";            // 15: last line, no value
    const ParseResult r = parse(text);
    ASSERT_EQ(r.roles.size(), 2u);
    EXPECT_EQ(r.roles[0].start_line, 2);
    // The value line is trimmed but not split: one entry holds both group names.
    EXPECT_EQ(r.roles[0].groups, (std::vector<std::string>{"g1, g2"}));
    EXPECT_EQ(r.roles[0].measures_visible, "");
    EXPECT_EQ(r.roles[0].dimensions_visible, "d1");
    EXPECT_TRUE(r.roles[1].access_filters.empty());
    ASSERT_TRUE(r.cube);
    EXPECT_EQ(r.cube->jinja_start_line, 12);
    // SELECT 1 after the role's --olap_jinja is kept neither in the cube's template nor in the
    // free SQL.
    EXPECT_TRUE(r.cube->jinja_lines.empty());
    EXPECT_TRUE(r.cte_lines.empty());
}

TEST(CheckerParser, TemplateBeforeAnyBlockDropsItsLines) {
    const ParseResult r = parse("--olap_jinja\nSELECT 1\n--olap_calculated_fields\nx AS y\n--olap_source s\nFROM t\n");
    EXPECT_FALSE(r.cube);
    // Neither SELECT 1 nor x AS y reaches the free SQL, since both follow a directive that has no
    // block to belong to; --olap_source then opens a normal block again.
    EXPECT_TRUE(r.cte_lines.empty());
    ASSERT_EQ(r.sources.size(), 1u);
    EXPECT_TRUE(r.sources[0].has_from);
}

} // namespace
} // namespace qv
