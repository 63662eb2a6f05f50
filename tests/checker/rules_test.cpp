// Each rule on small scripts that trigger it and scripts that do not: exact messages, lines and sections.
#include "checker_test_util.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace testing_checker;

// One script and the full list of issues it must give. The lists are compared as a whole, so
// order, line and section count as much as the text.
struct RuleCase {
    std::string name;
    std::set<std::string> rules;  //!< the rules run; all others are disabled
    std::string script;
    std::vector<Issue> expected;
};

void run_cases(const std::vector<RuleCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(only(c.rules, c.script), c.expected);
    }
}

const std::string kOkSource = "SELECT\n--olap_measures\nSUM(q) AS s_sum_q\nFROM t\n";

TEST(BlockStructureRules, Cases) {
    // Issues come rule by rule, so both missing SELECTs stand before the missing FROMs. In source
    // b, t.x FROM t is no FROM line but still counts as a field line, so only a has no fields. For
    // the alias rule a trailing comma, a quoted alias and a comment line read as fields without
    // alias, while the leading comma of , SUM(y) as a_sum_y does no harm. Source c has no type, so
    // its name line is not examined.
    run_cases({
        {"calculated fields without a cube", {"CHK_CUBE_PRESENT"},
         "--olap_calculated_fields\nx AS y\n  --olap_calculated_fields_visible\n--olap_source s\n" + kOkSource,
         {E("CHK_CUBE_PRESENT", "'--olap_calculated_fields' found but --olap_cube section is missing"),
          E("CHK_CUBE_PRESENT", "'--olap_calculated_fields_visible' found but --olap_cube section is missing")}},
        {"a cube anywhere", {"CHK_CUBE_PRESENT"}, "--olap_calculated_fields\nx AS y\n--olap_cube\n", {}},
        {"inside source and role blocks", {"CHK_CUBE_PRESENT"},
         "--olap_source s\n--olap_calculated_fields\n--olap_user_role\n--olap_calculated_fields\n", {}},
        {"duplicate source names", {"CHK_SOURCE_NAME_UNIQUE"},
         "--olap_source sales\n--olap_source Sales\n--olap_source sales\n--olap_source sales\n",
         {E("CHK_SOURCE_NAME_UNIQUE", "Duplicate --olap_source name 'sales' (first defined at line 1)", 3),
          E("CHK_SOURCE_NAME_UNIQUE", "Duplicate --olap_source name 'sales' (first defined at line 1)", 4)}},
        {"untyped source: only the type issue",
         {"CHK_SOURCE_TYPE", "CHK_SOURCE_SELECT", "CHK_SOURCE_FROM", "CHK_SOURCE_FIELDS", "CHK_ALIAS_PRESENT"},
         "--olap_cube\n--olap_source bare\nname\n",
         {E("CHK_SOURCE_TYPE", "Section has neither --olap_measures nor --olap_dimensions", 2, "bare")}},
        {"typed source without SELECT, FROM and fields, rule by rule",
         {"CHK_SOURCE_TYPE", "CHK_SOURCE_SELECT", "CHK_SOURCE_FROM", "CHK_SOURCE_FIELDS"},
         "--olap_source a\n--olap_dimensions\n--olap_source b\nSELECT x AS b_x\n--olap_measures\nt.x FROM t\n",
         {E("CHK_SOURCE_SELECT", "Missing SELECT", 1, "a"), E("CHK_SOURCE_SELECT", "Missing SELECT", 3, "b"),
          E("CHK_SOURCE_FROM", "Missing FROM", 1, "a"), E("CHK_SOURCE_FROM", "Missing FROM", 3, "b"),
          E("CHK_SOURCE_FIELDS", "No fields defined", 1, "a")}},
        {"fields all without alias still count as fields", {"CHK_SOURCE_FIELDS"},
         "--olap_source s\nselect\n--olap_measures\nsum(x)\nfrom t\n", {}},
        {"field lines without alias", {"CHK_ALIAS_PRESENT"},
         "--olap_source a\nSELECT\n--olap_measures\n  SUM(x) AS a_sum_x,  \n, SUM(y) as a_sum_y\n"
         "  SUM(z) AS \"a_sum_z\" --format=`0`\n-- note\nFROM t\n--olap_source b\n--olap_dimensions\nname\n"
         "--olap_source c\nname\n",
         {E("CHK_ALIAS_PRESENT", "Field without AS alias: SUM(x) AS a_sum_x,", 4, "a"),
          E("CHK_ALIAS_PRESENT", "Field without AS alias: SUM(z) AS \"a_sum_z\" --format=`0`", 6, "a"),
          E("CHK_ALIAS_PRESENT", "Field without AS alias: -- note", 7, "a"),
          E("CHK_ALIAS_PRESENT", "Field without AS alias: name", 11, "b")}},
        {"calculated field lines without alias", {"CHK_CALC_ALIAS_PRESENT"},
         "--olap_cube\n--olap_calculated_fields\n\ta / b\t\nc AS d\n",
         {E("CHK_CALC_ALIAS_PRESENT", "Calculated field without AS alias: a / b", 3, "--olap_cube")}},
        {"no cube, no calculated-field issue", {"CHK_CALC_ALIAS_PRESENT"}, "--olap_calculated_fields\na / b\n", {}},
        {"roles without groups", {"CHK_ROLE_GROUPS"},
         "--olap_user_role\n--olap_user_groups g\n--olap_user_role\n--olap_user_groups\n\ng\n"
         "--olap_user_role\n--olap_user_groups\n--olap_measures_visible\n--olap_user_role\n--olap_user_groups\nadmins\n",
         {W("CHK_ROLE_GROUPS", "--olap_user_role has no --olap_user_groups", 1),
          W("CHK_ROLE_GROUPS", "--olap_user_role has no --olap_user_groups", 3),
          W("CHK_ROLE_GROUPS", "--olap_user_role has no --olap_user_groups", 7)}},
    });
}

// Layouts the definition store reads otherwise than they stand: the cube block after a source or a role,
// a drill-through line among the field lines. Each is named at its own line.
TEST(BlockOrderRule, Cases) {
    const std::string cube_late =
        "--olap_cube stands after the block at line 1; the cube is read only from the text before the first "
        "--olap_source, so its calculated fields and template would be misread: move the --olap_cube block "
        "(with its --olap_jinja) above the first --olap_source";
    // The directive is matched without regard to case: the first script that expects this text
    // writes it in capitals. Above --olap_measures or after FROM it raises nothing, because no
    // field list is open there.
    const std::string drill_late =
        "--olap_drillthrough stands among the field lines, where its list is read as fields and runs on past "
        "FROM: write the --olap_drillthrough line above --olap_measures (or --olap_dimensions)";
    run_cases({
        {"the cube block first", {"CHK_BLOCK_ORDER"},
         "--olap_cube\n--olap_jinja\n{{ sql_text }}\n--olap_source s\n" + kOkSource, {}},
        {"the cube block after a source", {"CHK_BLOCK_ORDER"},
         "--olap_source s\n" + kOkSource + "\n--olap_cube\n--olap_jinja\n{{ sql_text }}\n",
         {E("CHK_BLOCK_ORDER", cube_late, 7, "--olap_cube")}},
        {"the cube block after a role", {"CHK_BLOCK_ORDER"},
         "--olap_user_role\n--olap_user_groups\ng\n--olap_cube\n--olap_calculated_fields\na AS b\n",
         {E("CHK_BLOCK_ORDER", cube_late, 4, "--olap_cube")}},
        {"a second cube block after the sources", {"CHK_BLOCK_ORDER"},
         "--olap_cube\n--olap_source s\n" + kOkSource + "--olap_cube\n",
         {E("CHK_BLOCK_ORDER",
            "--olap_cube stands after the block at line 2; the cube is read only from the text before the first "
            "--olap_source, so its calculated fields and template would be misread: move the --olap_cube block "
            "(with its --olap_jinja) above the first --olap_source",
            7, "--olap_cube")}},
        {"a cube directive in capitals inside a source", {"CHK_BLOCK_ORDER"},
         "--olap_source s\n" + kOkSource + "  --OLAP_CUBE\n",
         {E("CHK_BLOCK_ORDER",
            "--OLAP_CUBE inside a source block is not read as the cube block: write --olap_cube above the first "
            "--olap_source",
            6, "s")}},
        {"drill-through above the fields directive", {"CHK_BLOCK_ORDER"},
         "--olap_source s\nSELECT\n--olap_drillthrough a, b\n--olap_measures\nSUM(q) AS s_sum_q\nFROM t\n", {}},
        {"drill-through after the field lines, as a guide once showed", {"CHK_BLOCK_ORDER"},
         "--olap_source s\nSELECT\n--olap_measures\nSUM(q) AS s_sum_q\n--OLAP_DRILLTHROUGH a, b\nFROM t\n"
         "--olap_source d\nSELECT\n--olap_dimensions\n--olap_drillthrough x\nt.x AS d_x\nFROM t\n",
         {E("CHK_BLOCK_ORDER", drill_late, 5, "s"), E("CHK_BLOCK_ORDER", drill_late, 10, "d")}},
        {"drill-through as the last line of a block, after FROM", {"CHK_BLOCK_ORDER"},
         "--olap_source s\n" + kOkSource + "--olap_drillthrough a, b\n", {}},
    });
}

TEST(AliasUniqueRule, Cases) {
    run_cases({
        {"repeats name the first place", {"CHK_ALIAS_UNIQUE"},
         "--olap_cube\n--olap_calculated_fields\na AS m\nb AS m\n--olap_source s\nSELECT\n--olap_measures\n"
         "SUM(x) AS m\nSUM(y) AS M\nSUM(z) AS k\n--olap_source t\n--olap_dimensions\nx AS k\n",
         {E("CHK_ALIAS_UNIQUE", "Duplicate alias 'm' (already defined in '--olap_cube')", 4, "--olap_cube"),
          E("CHK_ALIAS_UNIQUE", "Duplicate alias 'm' (already defined in source '--olap_cube')", 8, "s"),
          E("CHK_ALIAS_UNIQUE", "Duplicate alias 'k' (already defined in source 's')", 13, "t")}},
    });
}

TEST(TranslationAndFormatRules, Cases) {
    // A blank after the equals sign ends the value, so f2 has an empty caption, which is an error
    // and not a missing option. The suggested text keeps the single quotes of f3 but drops the
    // double quotes of f4. --Translation with a capital is not the option, so f6 counts as having
    // none. In f7 the caption is what lies between the two backticks, here --format= with a blank
    // before it, so it is not reported.
    const std::string script = "--olap_cube\n"
                               "--olap_calculated_fields\n"
                               "a AS c1\n"                                  // 3
                               "--olap_source s\n"
                               "--olap_dimensions\n"
                               "x AS f1 --translation=`Имя` --format=`#,##0`\n"  // 6
                               "x AS f2 --translation= `X` --format=-x\n"        // 7
                               "x AS f3 --translation='Q' --format='0.0'\n"      // 8
                               "x AS f4 --translation=\"D\" --format=\"0\"\n"    // 9
                               "x AS f5 --translation=bare --format=``\n"        // 10
                               "x AS f6 --Translation=`T` --format=`\n"          // 11
                               "x AS f7 --translation=` --format=`abc   \n"      // 12
                               "x AS f8 --translation=`a --format =`0`\n";       // 13: the caption runs to the format's backtick
    // A --format value that begins with a dash counts as empty, as in f2. The pair of backticks in
    // f5 and the lone one in f6 both pass as wrapped, so they get the warning about # or 0 and not
    // the error about wrapping. f7 has an opening backtick only; its value runs to the end of the
    // line, and the example repeats its three trailing blanks. f8 has a blank before the equals
    // sign and so no format at all.
    run_cases({
        {"translation present", {"CHK_TRANSLATION_PRESENT"}, script,
         {W("CHK_TRANSLATION_PRESENT", "Field 'c1' has no --translation", 3, "--olap_cube"),
          W("CHK_TRANSLATION_PRESENT", "Field 'f6' has no --translation", 11, "s")}},
        {"translation value", {"CHK_TRANSLATION_VALUE"}, script,
         {E("CHK_TRANSLATION_VALUE", "Field 'f2': --translation value is empty", 7, "s"),
          W("CHK_TRANSLATION_VALUE", "Field 'f3': --translation must be wrapped in backticks, e.g. --translation=`'Q'`",
            8, "s"),
          W("CHK_TRANSLATION_VALUE", "Field 'f4': --translation must be wrapped in backticks, e.g. --translation=`D`",
            9, "s"),
          W("CHK_TRANSLATION_VALUE",
            "Field 'f5': --translation must be wrapped in backticks, e.g. --translation=`bare`", 10, "s")}},
        {"format value", {"CHK_FORMAT_VALUE"}, script,
         {E("CHK_FORMAT_VALUE", "Field 'f2': --format value is empty", 7, "s"),
          E("CHK_FORMAT_VALUE", "Field 'f3': --format must be wrapped in backticks, e.g. --format=`'0.0'`", 8, "s"),
          E("CHK_FORMAT_VALUE", "Field 'f4': --format must be wrapped in backticks, e.g. --format=`0`", 9, "s"),
          W("CHK_FORMAT_VALUE", "Field 'f5': --format='``' does not contain # or 0 characters", 10, "s"),
          W("CHK_FORMAT_VALUE", "Field 'f6': --format='`' does not contain # or 0 characters", 11, "s"),
          E("CHK_FORMAT_VALUE", "Field 'f7': --format must be wrapped in backticks, e.g. --format=``abc   `", 12,
            "s")}},
    });
}

TEST(HierarchyRules, Cases) {
    const std::string script = "--olap_source m\n"
                               "--olap_measures\n"
                               "SUM(x) AS m_sum_x --hierarchy=\n"       // 3
                               "--olap_source A\n"
                               "--olap_dimensions\n"
                               "x AS a_x --hierarchy=`Geo`\n"           // 6
                               "y AS a_y --hierarchy=`Geo`\n"           // 7
                               "z AS a_z --hierarchy=\n"                // 8
                               "--olap_source B\n"
                               "--olap_dimensions\n"
                               "x AS b_x --hierarchy=`Geo`\n"           // 11
                               "y AS b_y --hierarchy='Geo'\n"           // 12
                               "z AS b_z --hierarchy=`geo`\n"           // 13
                               "--olap_source A\n"
                               "--olap_dimensions\n"
                               "w AS a_w --hierarchy=`Geo`\n"           // 16
                               "--olap_source C\n"
                               "--olap_dimensions\n"
                               "x AS c_x --hierarchy=`Geo`\n";          // 19
    // The last case has a double quote that is never closed: the example keeps it but loses the
    // two trailing blanks, unlike the --format example in TranslationAndFormatRules, which keeps
    // them.
    run_cases({
        {"hierarchy in measures", {"CHK_HIERARCHY_IN_MEASURES"}, script,
         {E("CHK_HIERARCHY_IN_MEASURES", "Field 'm_sum_x': --hierarchy cannot be used in a measures group", 3, "m")}},
        {"hierarchy value", {"CHK_HIERARCHY_VALUE"}, script,
         {E("CHK_HIERARCHY_VALUE", "Field 'a_z': --hierarchy value is empty", 8, "A"),
          E("CHK_HIERARCHY_VALUE", "Field 'b_y': --hierarchy must be wrapped in backticks, e.g. --hierarchy=`'Geo'`",
            12, "B")}},
        {"hierarchy in several sources", {"CHK_HIERARCHY_UNIQUE_SRC"}, script,
         {E("CHK_HIERARCHY_UNIQUE_SRC", "Hierarchy 'Geo' is defined in multiple sources: 'A' and 'B'", 11, "B"),
          E("CHK_HIERARCHY_UNIQUE_SRC", "Hierarchy 'Geo' is defined in multiple sources: 'A' and 'C'", 19, "C")}},
        {"example keeps quotes, drops white space", {"CHK_HIERARCHY_VALUE"},
         "--olap_source d\n--olap_dimensions\nx AS d_x --hierarchy=\"Geo  \n",
         {E("CHK_HIERARCHY_VALUE", "Field 'd_x': --hierarchy must be wrapped in backticks, e.g. --hierarchy=`\"Geo`",
            3, "d")}},
    });
}

TEST(RelationshipRule, Cases) {
    const std::string valid = "['constantly', 'many-to-many', 'one-table', 'part-source']";
    const std::string script = "--olap_source s\n"
                               "SELECT\n"
                               "--olap_dimensions\n"
                               "x AS s_x --relationship=`x`\n"                        // 4
                               "y AS s_y\n"                                           // 5
                               "FROM t\n"                                             // 6
                               "LEFT JOIN a ON 1=1 --relationship=`many-to-many`\n"   // 7
                               "left  outer join b ON 1=1 --relationship='one-table'\n"  // 8
                               "\n"                                                   // 9
                               "JOIN c ON 1=1 --relationship=cross-join\n"            // 10
                               "OUTER JOIN d ON 1=1 --relationship=`Many-to-Many`\n"  // 11
                               "LEFT JOIN e ON 1=1 --relationship= `one-table`\n"     // 12
                               "LEFT JOIN f ON 1=1 --relationship=``\n"               // 13
                               "LEFT JOIN g ON 1=1 --relationship=`one-table  \n"     // 14
                               "LEFT JOIN h ON 1=1 --relationship=`one-table`x\n"     // 15
                               "INNER JOIN i ON 1=1 --relationship=bad\n"             // 16
                               ", LEFT JOIN j ON 1=1 --relationship=bad\n"            // 17
                               "-- LEFT JOIN k ON 1=1 --relationship=bad\n"           // 18
                               "LEFT JOIN l ON 1=1 --RELATIONSHIP=bad\n"              // 19
                               "LEFT JOIN m ON 1=1 --relationship=`\n";               // 20
    run_cases({
        {"relationship values", {"CHK_RELATIONSHIP_VALUE"}, script,
         {E("CHK_RELATIONSHIP_VALUE", "--relationship must be wrapped in backticks: 'one-table'", 8, "s"),
          E("CHK_RELATIONSHIP_VALUE", "--relationship must be wrapped in backticks: cross-join", 10, "s"),
          E("CHK_RELATIONSHIP_VALUE", "Unknown --relationship='cross-join'. Valid values: " + valid, 10, "s"),
          E("CHK_RELATIONSHIP_VALUE", "Unknown --relationship='Many-to-Many'. Valid values: " + valid, 11, "s"),
          E("CHK_RELATIONSHIP_VALUE", "--relationship value is empty", 12, "s"),
          E("CHK_RELATIONSHIP_VALUE", "Unknown --relationship=''. Valid values: " + valid, 13, "s"),
          E("CHK_RELATIONSHIP_VALUE", "--relationship must be wrapped in backticks: `one-table  ", 14, "s"),
          E("CHK_RELATIONSHIP_VALUE", "Unknown --relationship='one-table  '. Valid values: " + valid, 14, "s"),
          E("CHK_RELATIONSHIP_VALUE", "Unknown --relationship=''. Valid values: " + valid, 20, "s"),
          E("CHK_RELATIONSHIP_VALUE", "Unknown --relationship='x'. Valid values: " + valid, 4, "s")}},
    });
}

TEST(JoinTypeRule, Cases) {
    struct JoinCase {
        std::string sql;
        std::string label;  //!< "-" when nothing is reported
    };
    // LEFT is looked for in the 20 characters before JOIN. LEFT and 16 blanks fill that window
    // exactly; with 17 the L falls out and the join is reported. LEFT OUTER has 10 characters, so
    // 10 blanks still fit and 11 do not.
    const std::string blanks16(16, ' '), blanks17(17, ' ');
    // An ideographic space takes three bytes in UTF-8, so LEFT and 16 of them are 52 bytes but
    // still 20 characters.
    std::string ideographic16;
    for (int i = 0; i < 16; ++i) ideographic16 += "\u3000";
    // The label is INNER, CROSS, FULL or OUTER when that word stands just before JOIN, so RIGHT
    // OUTER JOIN gives OUTER, while ANTI and NATURAL give an empty label. LEFT ANTI JOIN is
    // reported although LEFT is near, because only OUTER may stand between the two. The rule
    // matches words in text, not parsed SQL: t.join and the string 'cross join' are hits, while
    // join_key and array_join are not, since an underscore belongs to a word.
    const std::vector<JoinCase> cases = {
        {"LEFT JOIN a ON 1=1", "-"},
        {"left outer join a ON 1=1", "-"},
        {"ANY LEFT JOIN a ON 1=1", "-"},
        {"INNER JOIN a ON 1=1", "INNER "},
        {"inner join a ON 1=1", "INNER "},
        {"JOIN a ON 1=1", ""},
        {"CROSS JOIN a", "CROSS "},
        {"FULL JOIN a ON 1=1", "FULL "},
        {"RIGHT OUTER JOIN a ON 1=1", "OUTER "},
        {"FULL OUTER JOIN a ON 1=1", "OUTER "},
        {"LEFT ANTI JOIN a ON 1=1", ""},
        {"NATURAL JOIN a", ""},
        {"LEFT" + blanks16 + "JOIN a", "-"},
        {"LEFT" + blanks17 + "JOIN a", ""},
        {"LEFT OUTER" + std::string(10, ' ') + "JOIN a", "-"},
        {"LEFT OUTER" + std::string(11, ' ') + "JOIN a", "OUTER "},
        {"LEFT" + ideographic16 + "JOIN a", "-"},  // the window counts characters, not bytes
        {"T_LEFT" + blanks16 + "JOIN a", "-"},     // the window cuts the word, so LEFT stands alone in it
        {"SELECT t.join FROM t", ""},
        {"SELECT array_join(x), join_key, JOINED FROM t", "-"},
        {"WHERE x = 'cross join'", "CROSS "},
        {"LEFT JOIN a ON 1=1 --relationship=`cross-join`", "-"},
        {"-- INNER JOIN a", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto issues = only({"CHK_JOIN_TYPE"}, "--olap_source s\n\nFROM t\n" + c.sql + "\n");
        if (c.label == "-") {
            EXPECT_TRUE(issues.empty());
        } else {
            // A label brings its own trailing blank: with INNER the text reads 'INNER JOIN', with
            // an empty label just 'JOIN'.
            EXPECT_EQ(issues, (std::vector<Issue>{E("CHK_JOIN_TYPE",
                                                    "Only LEFT JOIN is supported; replace '" + c.label +
                                                        "JOIN' with LEFT JOIN",
                                                    4, "s")}));
        }
    }
    // LEFT on one line and JOIN on a later one; two joins on a line; lines after the template are not read.
    run_cases({{"multi-line", {"CHK_JOIN_TYPE"},
                "--olap_source s\nFROM t LEFT\n\nJOIN a ON 1=1\nJOIN b ON 1=1 JOIN c ON 1=1\n--olap_jinja\nJOIN d\n",
                {E("CHK_JOIN_TYPE", "Only LEFT JOIN is supported; replace 'JOIN' with LEFT JOIN", 5, "s"),
                 E("CHK_JOIN_TYPE", "Only LEFT JOIN is supported; replace 'JOIN' with LEFT JOIN", 5, "s")}}});
}

// One aggregate call in a field is enough for a source, and the warning stands at the source's own
// line. In b nothing counts: sum does not start a word in mysum, count_distinct, uniqCombined and
// argMax are other functions, and SUM( on a line without alias is no field. A blank before the
// bracket, a prefix as in t.max and other capitals all pass. Source g has only a line without
// alias and gets no warning.
TEST(AggregationAndNamingRules, Cases) {
    // web_orders_uniqexact_user_id shows that the source and the field of a measure may hold
    // underscores. sales_median_qty fails on the aggregate, sales_sum_2024 on a field that begins
    // with a digit. Among the dimensions region_code_2 passes with code_2 as the field, while in
    // stores_1 the field begins with 1. Letters are ASCII only: ſ and the Kelvin sign U+212A fold
    // to s and k under Unicode case rules, yet both names fail.
    run_cases({
        {"aggregation", {"CHK_AGGREGATION"},
         "--olap_source a\n--olap_measures\nSUM(amount) AS a_sum_amount\nprice AS a_max_price\n"
         "--olap_source b\n--olap_measures\namount AS b_amount\nmysum(x) AS b_x\ncount_distinct(id) AS b_c\n"
         "uniqCombined(id) AS b_u\nargMax(a,b) AS b_m\nSUM(\n) AS b_sum_late\n"
         "--olap_source c\n--olap_measures\nSum (amount) AS c_1\n--olap_source d\n--olap_measures\nt.max(x) AS d_1\n"
         "--olap_source e\n--olap_measures\nCOUNTIF(x,y) AS e_1\n--olap_source f\n--olap_measures\nuniqExact(id) AS f_1\n"
         "--olap_source g\n--olap_measures\nno alias\n--olap_source h\n--olap_dimensions\nname AS h_name\n",
         {W("CHK_AGGREGATION", "Measures group contains no aggregation functions", 5, "b")}},
        {"measure alias format", {"CHK_MEASURE_ALIAS_FORMAT"},
         "--olap_source sales\n--olap_measures\nSUM(q) AS sales_sum_qty\nSUM(q) AS SALES_SUM_QTY\n"
         "SUM(q) AS web_orders_uniqexact_user_id\nSUM(q) AS sales_sum_qty_total\n"
         "SUM(q) AS sales_qty\nSUM(q) AS sum_qty\nSUM(q) AS sales_median_qty\nSUM(q) AS sales_sum_2024\n"
         "SUM(q) AS 1sales_sum_qty\nSUM(q) AS продажи_sum_qty\nSUM(q) AS ſales_sum_qty\n",
         {W("CHK_MEASURE_ALIAS_FORMAT", "Measure 'sales_qty': expected format <source>_<aggregate>_<field> (e.g. sales_sum_qty)", 7, "sales"),
          W("CHK_MEASURE_ALIAS_FORMAT", "Measure 'sum_qty': expected format <source>_<aggregate>_<field> (e.g. sales_sum_qty)", 8, "sales"),
          W("CHK_MEASURE_ALIAS_FORMAT", "Measure 'sales_median_qty': expected format <source>_<aggregate>_<field> (e.g. sales_sum_qty)", 9, "sales"),
          W("CHK_MEASURE_ALIAS_FORMAT", "Measure 'sales_sum_2024': expected format <source>_<aggregate>_<field> (e.g. sales_sum_qty)", 10, "sales"),
          W("CHK_MEASURE_ALIAS_FORMAT", "Measure '1sales_sum_qty': expected format <source>_<aggregate>_<field> (e.g. sales_sum_qty)", 11, "sales"),
          W("CHK_MEASURE_ALIAS_FORMAT", "Measure 'продажи_sum_qty': expected format <source>_<aggregate>_<field> (e.g. sales_sum_qty)", 12, "sales"),
          W("CHK_MEASURE_ALIAS_FORMAT", "Measure 'ſales_sum_qty': expected format <source>_<aggregate>_<field> (e.g. sales_sum_qty)", 13, "sales")}},
        {"dimension alias format", {"CHK_DIMENSION_ALIAS_FORMAT"},
         "--olap_source s\n--olap_dimensions\nx AS stores_name\nx AS Stores_Name\nx AS region_code_2\n"
         "x AS sales_sum_qty\nx AS name\nx AS stores_1\nx AS stores_\nx AS _a_b\nx AS \u212Aey_name\n"
         "--olap_source m\n--olap_measures\nx AS qty\n",
         {W("CHK_DIMENSION_ALIAS_FORMAT", "Dimension 'name': expected format <source>_<field> (e.g. stores_name)", 7, "s"),
          W("CHK_DIMENSION_ALIAS_FORMAT", "Dimension 'stores_1': expected format <source>_<field> (e.g. stores_name)", 8, "s"),
          W("CHK_DIMENSION_ALIAS_FORMAT", "Dimension 'stores_': expected format <source>_<field> (e.g. stores_name)", 9, "s"),
          W("CHK_DIMENSION_ALIAS_FORMAT", "Dimension '_a_b': expected format <source>_<field> (e.g. stores_name)", 10, "s"),
          W("CHK_DIMENSION_ALIAS_FORMAT", "Dimension '\u212Aey_name': expected format <source>_<field> (e.g. stores_name)", 11, "s")}},
    });
}

TEST(RoleAliasRule, Cases) {
    // ALL in capitals, with blanks around it, is accepted as a keyword, but all is looked up as a
    // name and fails. Lists are split at commas and blanks and empty parts are dropped:
    // ,sales_sum,,sales, calc_a, gives three names. sales passes although it is a source and not
    // an alias. Repeats are not merged, so nope is named twice. The issues carry the line of the
    // role, 7 or 14, not that of the list.
    run_cases({
        {"visibility lists", {"CHK_ROLE_ALIAS_EXISTS"},
         "--olap_cube\n--olap_calculated_fields\na AS calc_a\n--olap_source sales\n--olap_measures\nSUM(x) AS sales_sum\n"
         "--olap_user_role\n"                                  // 7
         "--olap_measures_visible\n ALL \n"
         "--olap_dimensions_visible\n,sales_sum,,sales, calc_a,\n"
         "--olap_calculated_fields_visible\nSales_Sum nope nope\n"
         "--olap_user_role\n"                                  // 14
         "--olap_measures_visible\nall, sales_sum\n"
         "--olap_dimensions_visible\nnope\n",
         {W("CHK_ROLE_ALIAS_EXISTS", "--olap_calculated_fields_visible: unknown alias 'Sales_Sum'", 7),
          W("CHK_ROLE_ALIAS_EXISTS", "--olap_calculated_fields_visible: unknown alias 'nope'", 7),
          W("CHK_ROLE_ALIAS_EXISTS", "--olap_calculated_fields_visible: unknown alias 'nope'", 7),
          W("CHK_ROLE_ALIAS_EXISTS", "--olap_measures_visible: unknown alias 'all'", 14),
          W("CHK_ROLE_ALIAS_EXISTS", "--olap_dimensions_visible: unknown alias 'nope'", 14)}},
    });
}

TEST(RoleFilterRule, Cases) {
    const std::string role = "--olap_user_role\n--olap_user_groups\ng\n";
    const std::string filters = "--olap_access_filters\n";
    const auto msg = [](const std::string& line, const std::string& what) {
        return "--olap_access_filters: \"" + line + "\" " + what;
    };
    const std::string unreadable =
        "; a filter line is: alias in ('value', ...), and the cube does not load for "
        "the role's users";
    run_cases({
        {"lines that read cleanly",
         {"CHK_ROLE_FILTERS"},
         role + filters + "region in ('North', 'South')\n  )\ncity in (\"Paris\", Rome) -- a comment\n",
         {}},
        {"lines that do not",
         {"CHK_ROLE_FILTERS"},
         role + filters +               // 4
             "region in ('North', )\n"  // 5
             "city in (,)\n"            // 6
             "brand in ('Acme, Inc')\n" // 7
             "year IN ('2024')\n"       // 8
             "\n"
             "month in('Jan')\n", // 10
         {W("CHK_ROLE_FILTERS", msg("region in ('North', )", "holds an empty value, which is ignored"), 5),
          W("CHK_ROLE_FILTERS", msg("city in (,)", "names no value; it admits no rows"), 6),
          W("CHK_ROLE_FILTERS",
            msg("brand in ('Acme, Inc')", "has a comma inside quotes, which splits the value in two"), 7),
          W("CHK_ROLE_FILTERS", "--olap_access_filters: cannot read \"year IN ('2024')\"" + unreadable, 8),
          W("CHK_ROLE_FILTERS", "--olap_access_filters: cannot read \"month in('Jan')\"" + unreadable, 10)}},
        // The store reads filters from the directive's own line on, up to a second directive, in every
        // role block, also one whose directive line carries a role name.
        {"where filter lines stand",
         {"CHK_ROLE_FILTERS"},
         "--olap_user_role\n--olap_user_groups\ng\n--olap_access_filters region in ('North', )\n" // 4
         "--olap_access_filters\nnot read\n"                                                      // 5, 6
         "--olap_user_role Managers\n--olap_access_filters\ncity in (,)\n",                       // 7, 8, 9
         {W("CHK_ROLE_FILTERS", msg("region in ('North', )", "holds an empty value, which is ignored"), 4),
          W("CHK_ROLE_FILTERS", msg("city in (,)", "names no value; it admits no rows"), 9)}},
    });
}

TEST(JinjaBlockRules, Cases) {
    // The cube's block has two blank lines, and that of e one with an ideographic space, which
    // counts as blank too. Such blocks are left to the empty rule, so the syntax rule names just
    // orders and a. The template comment in a is no construct, whereas the print in b counts
    // although it stands behind an SQL comment sign.
    const std::string script = "--olap_cube\n"
                               "--olap_jinja\n"                 // 2
                               "\n \t\n"
                               "--olap_source orders\n"         // 5
                               "--olap_jinja\n"                 // 6
                               "WHERE amount > 0\n"
                               "--olap_source a\n"              // 8
                               "--olap_jinja\n"                 // 9
                               "{# note #}\n"
                               "--olap_source b\n"              // 11
                               "--olap_jinja\n"                 // 12
                               "-- {{ old }}\n"
                               "--olap_source c\n"              // 14
                               "--olap_jinja\n"                 // 15
                               "--olap_source d\n"              // 16
                               "--olap_jinja\n"                 // 17
                               "{%- if x %}1{% endif %}\n"
                               "--olap_source e\n"              // 19
                               "--olap_jinja\n"                 // 20
                               "\u3000\n";
    // In the last case the cube's directive is followed directly by the source, so its block has
    // no line and raises no issue. The source ends in two line breaks: the first ends the
    // directive, the second makes one empty line, and that is reported.
    run_cases({
        {"empty blocks", {"CHK_JINJA_EMPTY"}, script,
         {W("CHK_JINJA_EMPTY", "olap_jinja block is empty", 2, "--olap_cube"),
          W("CHK_JINJA_EMPTY", "olap_jinja block is empty", 20, "e")}},
        {"blocks without constructs", {"CHK_JINJA_SYNTAX"}, script,
         {W("CHK_JINJA_SYNTAX", "olap_jinja block contains no {{ }} expressions or {% %} blocks", 6, "orders"),
          W("CHK_JINJA_SYNTAX", "olap_jinja block contains no {{ }} expressions or {% %} blocks", 9, "a")}},
        {"a second directive moves the line", {"CHK_JINJA_SYNTAX"},
         "--olap_source s\n--olap_jinja\nWHERE 1\n--olap_jinja\nAND 2\n",
         {W("CHK_JINJA_SYNTAX", "olap_jinja block contains no {{ }} expressions or {% %} blocks", 4, "s")}},
        {"a final line break adds no line, a second one does", {"CHK_JINJA_EMPTY"},
         "--olap_cube\n--olap_jinja\n--olap_source s\n--olap_jinja\n\n",
         {W("CHK_JINJA_EMPTY", "olap_jinja block is empty", 4, "s")}},
    });
}

//! A stand-in SQL parser: a text fails when its parentheses do not balance; after `answers` parses it
//! stops answering.
class FakeSqlParser : public SqlParser {
public:
    explicit FakeSqlParser(int answers = 1000)
        : answers_(answers) {}
    SqlParseResult parse(std::string_view sql, SqlParseMode) override {
        // The counter drops on each call, refused ones included. With 1 the first text is answered
        // and the second gets Unavailable.
        if (answers_-- <= 0) return {SqlParseResult::Status::Unavailable, {}};
        int depth = 0;
        for (const char c : sql) depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (depth == 0) return {};
        // The column is the length of the text, so an expected message shows exactly what the rule
        // sent: x( with Col: 9 means that SELECT x( was parsed.
        return {SqlParseResult::Status::Failed, "Expecting ). Line 1, Col: " + std::to_string(sql.size())};
    }

private:
    int answers_;
};

// A print of a request value (a member key of the statement's filters) must go through sql_literal.
TEST(JinjaRequestValuesRule, Cases) {
    // Builds the expected warning from the print as the message shows it, with the whitespace
    // marks taken out: {{- v -}} is expected as {{ v }}.
    const auto warn = [](const std::string& print, long long line, const std::string& section) {
        return W("CHK_JINJA_REQUEST_VALUES",
                 print + " writes a member key of the request into the SQL as it is, so a key can become SQL (also "
                         "inside a comment): write it through | sql_literal",
                 line, section);
    };
    // The rule follows request values through loops, set and items(), so fv, k, vs and v all
    // derive from filter_values. upper does not change that; sql_literal does, also inside map. A
    // value handed to replace as an argument marks the whole print. Template comments are skipped,
    // SQL comments are not. Issues in a template carry the line of its --olap_jinja, 5 and 13, and
    // not that of the print; a calculated field carries its own, 3.
    run_cases({
        {"raw prints in the cube template, a source template and a calculated field", {"CHK_JINJA_REQUEST_VALUES"},
         "--olap_cube\n--olap_calculated_fields\n"
         "'{{ context.request.filter_values.X[0] }}' AS c_raw\n"
         "{{ context.request.filter_values.X[0] | sql_literal }} AS c_ok\n"
         "--olap_jinja\n"
         "{{ sql_text }} /* {{ context.request.filter_values.X | join(', ') }} */\n"
         "{% for v in context.request.filter_values.X %}{{- v -}}{{ v | upper }}{{ v | sql_literal }}{% endfor %}\n"
         "--olap_source s\n" + kOkSource +
             "--olap_jinja\n"
             "{% set fv = context['request']['filter_values'] %}{% for k, vs in fv.items() %}"
             "{{ k }}{{ vs | map('sql_literal') | join(', ') }}{% endfor %}\n"
             "{{ sql_text | replace('t', fv.X[0]) }}{# {{ fv.X }} #}\n",
         {warn("{{ context.request.filter_values.X[0] }}", 3, "--olap_cube"),
          warn("{{ context.request.filter_values.X | join(', ') }}", 5, "--olap_cube"),
          warn("{{ v }}", 5, "--olap_cube"), warn("{{ v | upper }}", 5, "--olap_cube"),
          warn("{{ k }}", 13, "s"), warn("{{ sql_text | replace('t', fv.X[0]) }}", 13, "s")}},
        {"no request value printed", {"CHK_JINJA_REQUEST_VALUES"},
         "--olap_cube\n--olap_jinja\n{{ sql_text }}{% if context.request.filter_values %}{{ context.user.sql }}"
         "{% endif %}{% for v in context.request.measures %}{{ v }}{% endfor %}\n",
         {}},
    });
}

TEST(SqlParseRules, InertWithoutAParser) {
    const std::string script = "--olap_cube\n--olap_jinja\n{{ sql_text | replace('f', 'toDate(f') }}\n"
                               "--olap_source s\nSELECT (\n";
    EXPECT_TRUE(sql_parse_issues(nullptr, script).empty());
    // a parser that stops answering during a rule's run: that run reports nothing either
    for (const int answers : {0, 1}) {
        // With 0 no text is answered. With 1 the first replacement is found broken, then the
        // second gets no answer; the rule drops the finding it already had, and SELECT ( gets no
        // answer either.
        SCOPED_TRACE(answers);
        FakeSqlParser parser(answers);
        EXPECT_TRUE(sql_parse_issues(&parser, "--olap_cube\n--olap_jinja\n{{ sql_text | replace('f', 'toDate(f') "
                                              "| replace('g', 'toDate(g') }}\n--olap_source s\nSELECT (\n")
                        .empty());
    }
}

TEST(SqlParseRules, WithAParser) {
    FakeSqlParser parser;
    // The blanks around x( are trimmed, and str_replace is checked even with its arguments on two
    // lines. Besides the balanced ok(1), four calls give nothing: REPLACE in capitals,
    // replace(col, ...) whose first argument is no literal, the call with a third argument, and
    // the one whose text is blank. The source named empty has no SQL and gives no issue.
    const std::string script =
        "--olap_source s\n"                                            // 1
        "SELECT (\n"
        "--olap_jinja\n"                                               // 3
        "{{ sql_text | replace(\"a\", \" x( \") | replace('b', 'ok(1)') }}\n"
        "{{ sql_text | str_replace('c',\n  'y(') | REPLACE('d', 'z(') | replace(col, 'w(') }}\n"
        "{{ sql_text | replace('e', 'v(', 1) | replace('f', '   ') }}\n"
        "--olap_source empty\n"
        "\n"
        "--olap_cube\n"
        "--olap_jinja\n"                                               // 11
        "{{ sql_text | replace('f', 'toDate(f') }}\n";
    // The cube comes first although it stands last in the script, and the replacements come before
    // the SQL of the sources. SELECT is put before a replacement: SELECT toDate(f has 15
    // characters, hence Col: 15. The issue for the source's SQL has no line.
    EXPECT_EQ(sql_parse_issues(&parser, script),
              (std::vector<Issue>{
                  W("CHK_JINJA_REPLACE_FUNCS",
                    "olap_jinja replace(): невалидное SQL-выражение: toDate(f — Expecting ). Line 1, Col: 15", 11,
                    "--olap_cube"),
                  W("CHK_JINJA_REPLACE_FUNCS",
                    "olap_jinja replace(): невалидное SQL-выражение: x( — Expecting ). Line 1, Col: 9", 3, "s"),
                  W("CHK_JINJA_REPLACE_FUNCS",
                    "olap_jinja replace(): невалидное SQL-выражение: y( — Expecting ). Line 1, Col: 9", 3, "s"),
                  W("CHK_SQL_SQLGLOT", "SQL (sqlglot): Expecting ). Line 1, Col: 8", std::nullopt, "s"),
              }));
}

//! A stand-in template engine: "{{ bad" fails to compile, "{{ context.foo }}" fails to render.
class FakeRenderer : public CalcFieldRenderer {
public:
    // mutable because render_all is const; the test uses it to count how often the rule calls the
    // engine.
    mutable int calls = 0;
    // Gives one entry per template, in the same order: empty when it renders, else the error text.
    std::vector<std::optional<std::string>> render_all(const std::vector<std::string>& templates) const override {
        ++calls;
        std::vector<std::optional<std::string>> out;
        for (const auto& t : templates) {
            // Text without a closing mark counts as broken, plain text included. The rule must
            // therefore not hand over plain / 2, or c_plain would be reported.
            if (t.find("}}") == std::string::npos && t.find("%}") == std::string::npos)
                out.emplace_back("unexpected end of template");
            else if (t.find("context.foo") != std::string::npos)
                out.emplace_back("unknown context key 'context.foo'; available: cube, request, sql, user, now");
            else
                out.emplace_back(std::nullopt);
        }
        return out;
    }
};

TEST(CalcJinjaRenderRule, ReportsFieldsThatDoNotRender) {
    const FakeRenderer renderer;
    const RuleFn rule = chk_calc_jinja_render_with(&renderer);
    const std::string script = "--olap_cube\n--olap_calculated_fields\n"
                               "{{ context.request.measures | length }} AS c_ok\n"  // 3
                               "{{ context.foo }} AS c_foo\n"                       // 4
                               "plain / 2 AS c_plain\n"                             // 5
                               "{{ bad AS c_bad\n";                                 // 6
    const ParseResult p = parse(script);
    const AliasMap aliases = _build_all_aliases(p.cube, p.sources);
    EXPECT_EQ(rule(p.cube, p.sources, p.roles, p.cte_lines, aliases),
              (std::vector<Issue>{
                  E("CHK_CALC_JINJA_RENDER",
                    "calculated field 'c_foo': Jinja не рендерится на дефолт-контексте: unknown context key "
                    "'context.foo'; available: cube, request, sql, user, now",
                    4, "--olap_cube"),
                  E("CHK_CALC_JINJA_RENDER",
                    "calculated field 'c_bad': Jinja не рендерится на дефолт-контексте: unexpected end of template", 6,
                    "--olap_cube"),
              }));
    EXPECT_EQ(renderer.calls, 1);  // one default context per run

    const ParseResult none = parse("--olap_cube\n--olap_calculated_fields\nplain AS p\n");
    // The one field is plain text, so the renderer is not called and the count stays at 1.
    EXPECT_TRUE(rule(none.cube, none.sources, none.roles, none.cte_lines, AliasMap{}).empty());
    EXPECT_EQ(renderer.calls, 1);
}

} // namespace
} // namespace qv

namespace qv {
namespace {

using namespace testing_checker;

TEST(CalcJinjaRenderRule, WithTheTemplateEngine) {
    ASSERT_NE(available_calc_renderer(), nullptr);
    // Five of the nine fields render, among them c_comment, a template comment although }} stands
    // inside it, and c_literal, whose text holds an apostrophe. The other four fail: c_axis and
    // c_foo on keys the context does not have, c_undef on an attribute of sql_text, and c_open on
    // a print that is never closed.
    const std::string script = "--olap_cube\n--olap_calculated_fields\n"
                               "{{ context.request.measures | length }} AS c_len\n"           // 3
                               "{{ dump() }}{{ dump('request', depth=1) }}{{ sql_text }} AS c_dump\n"  // 4
                               "{% if context.request.filters %}x{% else %}{{ context.user.sql }}{% endif %} AS c_if\n"
                               "{{ context.request.axis2 }} AS c_axis\n"                       // 6
                               "{{ context.foo }} AS c_foo\n"                                  // 7
                               "{{ sql_text.name }} AS c_undef\n"                              // 8
                               "{# only a comment }} #} AS c_comment\n"                        // 9
                               "{{ context.cube AS c_open\n"                                   // 10
                               "{{ \"O'Neil\" | sql_literal }} AS c_literal\n";                  // 11
    const auto issues = only({"CHK_CALC_JINJA_RENDER"}, script);
    const std::string prefix = "Jinja не рендерится на дефолт-контексте: ";
    ASSERT_EQ(issues.size(), 4u) << ::testing::PrintToString(issues);
    EXPECT_EQ(issues[0], E("CHK_CALC_JINJA_RENDER",
                           "calculated field 'c_axis': " + prefix +
                               "unknown context key 'context.request.axis2'; available: measures, dimensions, "
                               "calculated_fields, filters, filter_values, axis0, axis1",
                           6, "--olap_cube"));
    EXPECT_EQ(issues[1], E("CHK_CALC_JINJA_RENDER",
                           "calculated field 'c_foo': " + prefix +
                               "unknown context key 'context.foo'; available: cube, request, sql, user, now",
                           7, "--olap_cube"));
    // These two messages end in the engine's own words, so just the prefix is fixed, and the size
    // checks make sure that some text follows it.
    for (size_t i = 2; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(issues[i].severity, "ERROR");
        EXPECT_EQ(issues[i].section, "--olap_cube");
    }
    EXPECT_EQ(issues[2].line, 8);
    EXPECT_TRUE(issues[2].message.starts_with("calculated field 'c_undef': " + prefix)) << issues[2].message;
    EXPECT_GT(issues[2].message.size(), ("calculated field 'c_undef': " + prefix).size());
    EXPECT_EQ(issues[3].line, 10);
    EXPECT_TRUE(issues[3].message.starts_with("calculated field 'c_open': " + prefix)) << issues[3].message;
    EXPECT_GT(issues[3].message.size(), ("calculated field 'c_open': " + prefix).size());
}

} // namespace
} // namespace qv
