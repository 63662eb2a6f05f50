/*
 * Runs small cube scripts, and one larger script from the fixtures, through
 * DB_METHODS::get_cube_definition and compares the definition that comes back with expected JSON.
 * The ScriptCase rows drive one parameterised test, in which each row chooses the keys it
 * compares. The other tests pin down the order of the top-level keys, the scripts that must be
 * refused and the refusal of users outside every role. Expected JSON is compared as dumped text,
 * so a change in key order fails just as a change in value does. Each load uses a newly built
 * DB_METHODS, or one built for that user's pass, so tests share only constants.
 */
#include "common/errors.h"
#include "definitions/db_methods.h"
#include "common/test_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>

namespace qv {
namespace {

// Loads as the same user each time, so differences between results come from the script and the
// groups alone. The default is an empty group list, which is enough for a script without role
// blocks; a script with role blocks refuses such a user.
Value definition(const std::string& script, const Value& groups = Value::array()) {
    return DB_METHODS().get_cube_definition(script, "alice", groups);
}

// A small cube script, the groups of the user loading it, and the parts of the definition it must give.
// (What the checker finds in a script is the checker's own business; see checker_call_test.cpp.)
struct ScriptCase {
    // Also used as the test's name suffix by the generator at the end of the instantiation, so it
    // must be unique among the rows and made of characters GoogleTest accepts in a test name.
    const char* name;
    // Text before the first directive is expected back unchanged as cte, so "  abcde  \n" keeps
    // its spaces, while a lone "--" line gives an empty cte. Directives are recognised in other
    // letter cases too, such as --OLAP_CUBE, and need not start a line. The last line may lack its
    // line break.
    const char* script;
    // Matched against the names after --olap_user_groups. Several matching roles add up, and a
    // group that no role names, such as "nobody" beside "auditors", changes nothing.
    const char* groups;    // JSON list
    // A key left out of this object goes unchecked, so a row can concentrate on its subject. In
    // TypedAndPartSourceJoins, for example, the join marked 'cross-join' is expected as "regular"
    // and Constantly as "constantly". The part-source join goes to parts even though its condition
    // contains the text dim_b b, and the joins to an unknown table and to the source's own table
    // are expected nowhere.
    const char* expected;  // JSON object: some keys of the definition, each compared whole (order included)
    // GoogleTest finds this by argument-dependent lookup when it prints the parameter. Without it,
    // the struct would be shown as raw bytes, which include pointer values that can differ from
    // run to run.
    friend void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }
};

// Needs no members, since each row carries its whole input and the test builds everything else
// itself.
class CubeScripts : public ::testing::TestWithParam<ScriptCase> {};

// Runs once for each row of the instantiation below. A new reading rule is best covered by a new
// row there; this body needs changing only if the way of comparing changes.
TEST_P(CubeScripts, GiveTheirDefinition) {
    const auto& c = GetParam();
    const Value got = definition(c.script, Value::parse(c.groups));
    // The parsed object must keep its keys in the order written, because the comparison below
    // works on dumped text. Expected JSON in a row therefore has to list the keys of nested
    // objects in the same order as the loader adds them.
    const Value wanted = Value::parse(c.expected);
    // Walks the wanted keys and not the keys of the result, so extra keys in the definition do not
    // fail a row. The exact set of keys is checked separately by HasExactlyItsElevenKeysInOrder.
    for (const auto& [key, expected] : wanted.items()) {
        SCOPED_TRACE(key);
        // Ends this row at a missing key, so that the lookup in the next line is made only for a
        // key that exists. A differing value, by contrast, does not stop the remaining keys from
        // being compared.
        ASSERT_TRUE(got.contains(key));
        // Dumped text makes order count at every depth: sources "1" and "2" swapped would fail
        // here. The indent of 1 puts each entry on its own line, which lets GoogleTest print a
        // line-by-line difference for the larger objects.
        EXPECT_EQ(got[key].dump(1), expected.dump(1));
    }
}

// Three roles over the same four kinds of grant. Managers see measure a and two dimensions, so
// secret and b vanish from objects_reverse, and their filter becomes [["North"], ["South"]], one
// inner list for each member. Auditors name the block Dims, which grants all its fields, secret
// included. Clerks see only region, yet their filter on secret brings that field back under its
// caption "Secret data", with `x` read like 'x'. A user in both managers and clerks gets both
// filters.
constexpr const char* kRoles =
    "--olap_source Dims\nSELECT\n--olap_dimensions\n  region AS region\n, city AS city\n"
    ", secret AS secret --translation='Secret data'\nFROM d\n"
    "--olap_source Facts\nSELECT\n--olap_measures\n  sum(a) AS a\n, sum(b) AS b\nFROM f\n"
    "--olap_user_role managers\n--olap_user_groups managers\n--olap_calculated_fields_visible all\n"
    "--olap_measures_visible a\n--olap_dimensions_visible region, city\n--olap_access_filters\n"
    "region in ('North', 'South')\n"
    "--olap_user_role auditors\n--olap_user_groups auditors\n--olap_calculated_fields_visible all\n"
    "--olap_measures_visible all\n--olap_dimensions_visible Dims\n--olap_access_filters\n"
    "--olap_user_role clerks\n--olap_user_groups clerks\n--olap_calculated_fields_visible all\n"
    "--olap_measures_visible all\n--olap_dimensions_visible region\n--olap_access_filters\n"
    "secret in (`x`)\n";

// Fields whose captions cross the filtered aliases, and one alias filtered in two letter cases.
constexpr const char* kCrossedFilters =
    "--olap_source Dims\nSELECT\n--olap_dimensions\n  r AS region --translation='city'\n"
    ", c AS city --translation='town'\n, z AS zone\nFROM d\n"
    "--olap_user_role\n--olap_user_groups g1, g2, g3\n--olap_calculated_fields_visible all\n"
    "--olap_measures_visible all\n--olap_dimensions_visible all\n--olap_access_filters\n"
    "region in ('North')\ncity in ('Paris')\n"
    "--olap_user_role\n--olap_user_groups g2\n--olap_calculated_fields_visible all\n"
    "--olap_measures_visible all\n--olap_dimensions_visible all\n--olap_access_filters\n"
    "Zone in ('A', 'B')\nzone in ('B', 'C')\nZONE in ('B')\n"
    "--olap_user_role\n--olap_user_groups g3\n--olap_calculated_fields_visible all\n"
    "--olap_measures_visible all\n--olap_dimensions_visible all\n--olap_access_filters\n"
    "zOne in ('D')\n";

// In the kCrossedFilters rows, alias region is captioned city and alias city is captioned town.
// Filters are written by alias but returned by caption, so North must end under "city" and Paris
// under "town"; moving them one at a time into the same object could overwrite Paris with North.
// For g2, the zone filters {A, B}, {B, C} and {B} must hold together, which leaves B. Group g3
// adds {D}, nothing is left in common, and the filter becomes ["[All]"] instead of disappearing,
// since a missing filter would mean no restriction.
INSTANTIATE_TEST_SUITE_P(
    Definitions, CubeScripts,
    ::testing::Values(
        ScriptCase{"WholeDefinition",
                   "--olap_source Regions\nSELECT\n--olap_dimensions\n  r.region AS region --translation='Region'\n"
                   ", r.city AS city --hierarchy='Region'\nFROM dim_region r\n"
                   "--olap_source Sales\nSELECT\n--olap_measures\n"
                   "  sum(s.amount) AS amount --format='#,##0.00' --folder='Money'\nFROM sales s\n"
                   "left join dim_region r ON r.id = s.region_id --relationship='one-table'\n",
                   "[]", R"j({
  "cube_objects": {
    "Region": {"object_folder": "Regions", "object_type": "dimension", "source_number": 1, "table_name": "r",
               "many_levels": true, "child": "Region", "hierarchy_levels": ["Region", "city"], "object_hide": false,
               "Region": {"level_sql": "r.region", "level_name": "REGION", "child": "city", "parent": "Region",
                          "hierarchy_level_number": 0, "format_string": "", "calculated_field_measures": null},
               "city": {"level_sql": "r.city", "level_name": "CITY", "child": null, "parent": "Region",
                        "hierarchy_level_number": 1}},
    "amount": {"object_folder": "Money", "object_type": "measure", "source_number": 2, "table_name": "s",
               "many_levels": false, "child": "amount", "hierarchy_levels": ["amount"], "object_hide": false,
               "amount": {"level_sql": "sum(s.amount)", "level_name": "AMOUNT", "child": null, "parent": "amount",
                          "hierarchy_level_number": 0, "format_string": "#,##0.00",
                          "calculated_field_measures": null}}},
  "objects_reverse": {"REGION": {"level_translate": "Region", "hierarchy": "Region"},
                      "CITY": {"level_translate": "city", "hierarchy": "Region"},
                      "AMOUNT": {"level_translate": "amount", "hierarchy": "amount"}},
  "sources": {"1": {"table": "dim_region r", "type": "dimension", "table_name": "r", "jinja": "", "parts": [],
                    "drillthrough": []},
              "2": {"table": "sales s", "type": "measure", "table_name": "s", "jinja": "", "parts": [],
                    "drillthrough": []}},
  "joins": {"1": {}, "2": {"1": {"text": "LEFT JOIN  dim_region r ON r.id = s.region_id", "type": "one-table"}}},
  "tables": {"r": {"table": "dim_region r", "type": "dimension", "table_name": "r", "jinja": ""},
             "s": {"table": "sales s", "type": "measure", "table_name": "s", "jinja": ""}},
  "tables_joins": {"r": {}, "s": {"r": {"text": "LEFT JOIN  dim_region r ON r.id = s.region_id",
                                        "type": "one-table"}}},
  "levels": {
    "Region": {"object_folder": "Regions", "object_type": "dimension", "many_levels": true, "hierarchy": "Region",
               "parent": "Region", "level_sql": "r.region", "level_name": "REGION", "child": "city",
               "hierarchy_level_number": 0, "source_number": 1, "table_name": "r", "format_string": "",
               "calculated_field_measures": null},
    "city": {"object_folder": "Regions", "object_type": "dimension", "many_levels": true, "hierarchy": "Region",
             "parent": "Region", "level_sql": "r.city", "level_name": "CITY", "child": null,
             "hierarchy_level_number": 1, "source_number": 1, "table_name": "r"},
    "amount": {"object_folder": "Money", "object_type": "measure", "many_levels": false, "hierarchy": "amount",
               "parent": "amount", "level_sql": "sum(s.amount)", "level_name": "AMOUNT", "child": null,
               "hierarchy_level_number": 0, "source_number": 2, "table_name": "s", "format_string": "#,##0.00",
               "calculated_field_measures": null},
    "Measures": {"object_folder": "", "object_type": "measure", "many_levels": false, "hierarchy": "Measures",
                 "parent": "Measures", "level_sql": "", "level_name": "Measures", "child": null,
                 "hierarchy_level_number": 0, "source_number": null, "table_name": null}},
  "access_filters": {}, "cte": "", "jinja": ""})j"},
        ScriptCase{"EmptyScript", "", "[]", R"j({"cube_objects": {}, "objects_reverse": {}, "sources": {},
                   "joins": {}, "tables": {}, "tables_joins": {}, "levels": {}, "access_filters": {}, "cte": "",
                   "jinja": ""})j"},
        ScriptCase{"PreambleCubeBlockAndTemplates",
                   "WITH base AS (SELECT 1)\n--OLAP_CUBE\n--olap_calculated_fields Ratios\n"
                   "  amount / NULLIF(qty, 0) AS price --format='0.00'\n--Olap_Jinja\n{{ sql }}\n"
                   "--olap_source Sales\nSELECT\n--olap_measures\n  sum(amount) AS amount\n, sum(qty) AS qty\n"
                   "FROM sales\n--olap_jinja\n{% if x %}where 1{% endif %}\n--olap_jinja\nignored\n",
                   "[]", R"j({
  "cte": "WITH base AS (SELECT 1)\n",
  "jinja": "\n{{ sql }}\n",
  "sources": {"1": {"table": "sales", "type": "measure", "table_name": "sales",
                    "jinja": "\n{% if x %}WHERE 1{% endif %}\n", "parts": [], "drillthrough": []}},
  "cube_objects": {
    "amount": {"object_folder": "Sales", "object_type": "measure", "source_number": 1, "table_name": "sales",
               "many_levels": false, "child": "amount", "hierarchy_levels": ["amount"], "object_hide": false,
               "amount": {"level_sql": "sum(amount)", "level_name": "AMOUNT", "child": null, "parent": "amount",
                          "hierarchy_level_number": 0, "format_string": "", "calculated_field_measures": null}},
    "qty": {"object_folder": "Sales", "object_type": "measure", "source_number": 1, "table_name": "sales",
            "many_levels": false, "child": "qty", "hierarchy_levels": ["qty"], "object_hide": false,
            "qty": {"level_sql": "sum(qty)", "level_name": "QTY", "child": null, "parent": "qty",
                    "hierarchy_level_number": 0, "format_string": "", "calculated_field_measures": null}},
    "price": {"object_folder": "Ratios", "object_type": "calculated_field", "source_number": null,
              "table_name": null, "many_levels": false, "child": "price", "hierarchy_levels": ["price"],
              "object_hide": false,
              "price": {"level_sql": "amount / NULLIF(qty, 0)", "level_name": "PRICE", "child": null,
                        "parent": "price", "hierarchy_level_number": 0, "format_string": "0.00",
                        "calculated_field_measures": ["amount", "qty"]}}}})j"},
        ScriptCase{"CalculatedFieldsReferToMeasuresAndEarlierCalculatedFields",
                   "--olap_cube\n--olap_calculated_fields First\n  revenue_net * 2 AS double_net\n"
                   ", revenue / 2 AS half\n--olap_calculated_fields Second\n  half + Revenue AS mix\n"
                   "--olap_source S\nSELECT\n--olap_measures\n  sum(revenue) AS revenue --translation='Revenue'\n"
                   ", sum(revenue_net) AS revenue_net\nFROM t\n",
                   "[]", R"j({
  "objects_reverse": {"REVENUE": {"level_translate": "Revenue", "hierarchy": "Revenue"},
                      "REVENUE_NET": {"level_translate": "revenue_net", "hierarchy": "revenue_net"},
                      "DOUBLE_NET": {"level_translate": "double_net", "hierarchy": "double_net"},
                      "HALF": {"level_translate": "half", "hierarchy": "half"},
                      "MIX": {"level_translate": "mix", "hierarchy": "mix"}},
  "levels": {
    "Revenue": {"object_folder": "S", "object_type": "measure", "many_levels": false, "hierarchy": "Revenue",
                "parent": "Revenue", "level_sql": "sum(revenue)", "level_name": "REVENUE", "child": null,
                "hierarchy_level_number": 0, "source_number": 1, "table_name": "t", "format_string": "",
                "calculated_field_measures": null},
    "revenue_net": {"object_folder": "S", "object_type": "measure", "many_levels": false,
                    "hierarchy": "revenue_net", "parent": "revenue_net", "level_sql": "sum(revenue_net)",
                    "level_name": "REVENUE_NET", "child": null, "hierarchy_level_number": 0, "source_number": 1,
                    "table_name": "t", "format_string": "", "calculated_field_measures": null},
    "Measures": {"object_folder": "", "object_type": "measure", "many_levels": false, "hierarchy": "Measures",
                 "parent": "Measures", "level_sql": "", "level_name": "Measures", "child": null,
                 "hierarchy_level_number": 0, "source_number": null, "table_name": null},
    "double_net": {"object_folder": "First", "object_type": "calculated_field", "many_levels": false,
                   "hierarchy": "double_net", "parent": "double_net", "level_sql": "revenue_net * 2",
                   "level_name": "DOUBLE_NET", "child": null, "hierarchy_level_number": 0, "source_number": null,
                   "table_name": null, "format_string": "", "calculated_field_measures": ["revenue_net"]},
    "half": {"object_folder": "First", "object_type": "calculated_field", "many_levels": false,
             "hierarchy": "half", "parent": "half", "level_sql": "revenue / 2", "level_name": "HALF",
             "child": null, "hierarchy_level_number": 0, "source_number": null, "table_name": null,
             "format_string": "", "calculated_field_measures": ["Revenue"]},
    "mix": {"object_folder": "Second", "object_type": "calculated_field", "many_levels": false,
            "hierarchy": "mix", "parent": "mix", "level_sql": "half + Revenue", "level_name": "MIX",
            "child": null, "hierarchy_level_number": 0, "source_number": null, "table_name": null,
            "format_string": "", "calculated_field_measures": ["Revenue", "half"]}}})j"},
        ScriptCase{"RoleThatGrantsAndFilters", kRoles, R"j(["managers"])j", R"j({
  "objects_reverse": {"REGION": {"level_translate": "region", "hierarchy": "region"},
                      "CITY": {"level_translate": "city", "hierarchy": "city"},
                      "A": {"level_translate": "a", "hierarchy": "a"}},
  "access_filters": {"region": [["North"], ["South"]]}})j"},
        ScriptCase{"RoleThatGrantsABlock", kRoles, R"j(["auditors", "nobody"])j", R"j({
  "objects_reverse": {"REGION": {"level_translate": "region", "hierarchy": "region"},
                      "CITY": {"level_translate": "city", "hierarchy": "city"},
                      "SECRET": {"level_translate": "Secret data", "hierarchy": "Secret data"},
                      "A": {"level_translate": "a", "hierarchy": "a"},
                      "B": {"level_translate": "b", "hierarchy": "b"}},
  "access_filters": {}})j"},
        ScriptCase{"FilterKeepsAHiddenFieldUnderItsLevelKey", kRoles, R"j(["clerks"])j", R"j({
  "objects_reverse": {"REGION": {"level_translate": "region", "hierarchy": "region"},
                      "SECRET": {"level_translate": "Secret data", "hierarchy": "Secret data"},
                      "A": {"level_translate": "a", "hierarchy": "a"},
                      "B": {"level_translate": "b", "hierarchy": "b"}},
  "access_filters": {"Secret data": [["x"]]}})j"},
        ScriptCase{"RolesAddUp", kRoles, R"j(["managers", "clerks"])j", R"j({
  "access_filters": {"region": [["North"], ["South"]], "Secret data": [["x"]]}})j"},
        ScriptCase{"FiltersMovedToCrossedCaptionsStayOnTheirFields", kCrossedFilters, R"j(["g1"])j", R"j({
  "access_filters": {"city": [["North"]], "town": [["Paris"]]}})j"},
        ScriptCase{"FiltersOfOneFieldInSeveralCasesMustAllHold", kCrossedFilters, R"j(["g2"])j", R"j({
  "access_filters": {"city": [["North"]], "town": [["Paris"]], "zone": [["B"]]}})j"},
        ScriptCase{"FiltersThatShareNoMemberLeaveNoRow", kCrossedFilters, R"j(["g2", "g3"])j", R"j({
  "access_filters": {"city": [["North"]], "town": [["Paris"]], "zone": ["[All]"]}})j"},
        ScriptCase{"TypedAndPartSourceJoins",
                   "--olap_source Facts\nSELECT\n--olap_measures\n  sum(f.v) AS v\nFROM facts f\n"
                   "LEFT JOIN dim_a a ON a.id = f.a_id --relationship='many-to-many'\n"
                   "LEFT JOIN extra x ON x.id = f.x_id AND x.k = 'dim_b b' --relationship='part-source'\n"
                   "Left Join dim_b b ON b.id = f.b_id --relationship='cross-join'\n"
                   "LEFT JOIN nowhere n ON n.id = f.n_id\nLEFT JOIN facts f ON 1 = 1\nwhere f.v > 0\n"
                   "--olap_source A\nSELECT\n--olap_dimensions\n  a.name AS a_name\nFROM dim_a a\n"
                   "--olap_source B\nSELECT\n--olap_dimensions\n  b.name AS b_name\nFROM dim_b b\n"
                   "LEFT JOIN dim_a a ON a.id = b.a_id --Relationship = Constantly\n"
                   "--olap_jinja\nLEFT JOIN dim_a a ON 1=1\n",
                   "[]", R"j({
  "sources": {"1": {"table": "facts f", "type": "measure", "table_name": "f", "jinja": "",
                    "parts": [" extra x ON x.id = f.x_id AND x.k = 'dim_b b'"], "drillthrough": []},
              "2": {"table": "dim_a a", "type": "dimension", "table_name": "a", "jinja": "", "parts": [],
                    "drillthrough": []},
              "3": {"table": "dim_b b", "type": "dimension", "table_name": "b",
                    "jinja": "\nLEFT JOIN dim_a a ON 1=1\n", "parts": [], "drillthrough": []}},
  "joins": {"1": {"2": {"text": "LEFT JOIN  dim_a a ON a.id = f.a_id", "type": "many-to-many"},
                  "3": {"text": "LEFT JOIN  dim_b b ON b.id = f.b_id", "type": "regular"}},
            "2": {},
            "3": {"2": {"text": "LEFT JOIN  dim_a a ON a.id = b.a_id", "type": "constantly"}}},
  "tables_joins": {"f": {"a": {"text": "LEFT JOIN  dim_a a ON a.id = f.a_id", "type": "many-to-many"},
                         "b": {"text": "LEFT JOIN  dim_b b ON b.id = f.b_id", "type": "regular"}},
                   "a": {},
                   "b": {"a": {"text": "LEFT JOIN  dim_a a ON a.id = b.a_id", "type": "constantly"}}}})j"},
        ScriptCase{"OneWordTableIsReachedByEveryJoinNamingIt",
                   "--olap_source A\nSELECT\n--olap_dimensions\n  x AS x\nFROM t AS a\n"
                   "LEFT JOIN u ON u.id = a.id AND u.k = b.k\n"
                   "--olap_source B\nSELECT\n--olap_dimensions\n  y AS y\nFROM u\n"
                   "--olap_source C\nSELECT\n--olap_dimensions\n  z AS z\nFROM v x\nLEFT JOIN t  a ON 1=1",
                   "[]", R"j({
  "joins": {"1": {"2": {"text": "LEFT JOIN  u ON u.id = a.id AND u.k = b.k", "type": "regular"}},
            "2": {}, "3": {}},
  "tables": {"a": {"table": "t AS a", "type": "dimension", "table_name": "a", "jinja": ""},
             "u": {"table": "u", "type": "dimension", "table_name": "u", "jinja": ""},
             "x": {"table": "v x", "type": "dimension", "table_name": "x", "jinja": ""}}})j"},
        ScriptCase{"DrillThroughLists",
                   "--olap_source S\nSELECT --olap_drillthrough region, , City ,amount\n--olap_measures\n"
                   "  sum(x) AS amount\nFROM t\n"
                   "--olap_source T\nSELECT\n--olap_dimensions\n  d AS d\nFROM u\n--olap_jinja\n{{ x }}\n"
                   "--OLAP_Drillthrough p, q\n",
                   "[]", R"j({
  "sources": {"1": {"table": "t", "type": "measure", "table_name": "t", "jinja": "", "parts": [],
                    "drillthrough": ["region", "City", "amount"]},
              "2": {"table": "u", "type": "dimension", "table_name": "u",
                    "jinja": "\n{{ x }}\n--OLAP_Drillthrough p, q\n", "parts": [], "drillthrough": ["p", "q"]}}})j"},
        ScriptCase{"BlockWithBothFieldDirectives",
                   "--olap_source Mixed\nSELECT\n--olap_dimensions\n  region AS region\n--olap_measures\n"
                   ", sum(v) AS v\nFROM t\n",
                   "[]", R"j({
  "objects_reverse": {"REGION": {"level_translate": "region", "hierarchy": "region"},
                      "V": {"level_translate": "v", "hierarchy": "v"}},
  "levels": {
    "region": {"object_folder": "Mixed", "object_type": "dimension", "many_levels": false, "hierarchy": "region",
               "parent": "region", "level_sql": "region", "level_name": "REGION", "child": null,
               "hierarchy_level_number": 0, "source_number": 1, "table_name": "t", "format_string": "",
               "calculated_field_measures": null},
    "v": {"object_folder": "Mixed", "object_type": "measure", "many_levels": false, "hierarchy": "v",
          "parent": "v", "level_sql": "sum(v)", "level_name": "V", "child": null, "hierarchy_level_number": 0,
          "source_number": 1, "table_name": "t", "format_string": "", "calculated_field_measures": null},
    "Measures": {"object_folder": "", "object_type": "measure", "many_levels": false, "hierarchy": "Measures",
                 "parent": "Measures", "level_sql": "", "level_name": "Measures", "child": null,
                 "hierarchy_level_number": 0, "source_number": null, "table_name": null}}})j"},
        ScriptCase{"FromInsideAFieldAndAScriptWithoutFinalLineBreak",
                   "--\n--olap_source Dates\nSELECT\n--olap_dimensions\n"
                   "  EXTRACT(YEAR FROM d.day) AS year\n, d.day AS day\nFROM calendar d",
                   "[]", R"j({
  "cte": "",
  "objects_reverse": {"YEAR": {"level_translate": "year", "hierarchy": "year"},
                      "DAY": {"level_translate": "day", "hierarchy": "day"}},
  "sources": {"1": {"table": "calendar d", "type": "dimension", "table_name": "d", "jinja": "", "parts": [],
                    "drillthrough": []}}})j"},
        ScriptCase{"SameTableAliasTwice",
                   "  abcde  \n--olap_source A\nSELECT\n--olap_dimensions\n  p AS p\nFROM t1 x\n"
                   "--olap_source B\nSELECT\n--olap_measures\n  sum(q) AS q\nFROM t2 AS x\n",
                   "[]", R"j({
  "cte": "  abcde  \n",
  "tables": {"x": {"table": "t2 AS x", "type": "measure", "table_name": "x", "jinja": ""}},
  "tables_joins": {"x": {}}})j"},
        ScriptCase{"BackticksAndCharactersThatGrowWhenUpperCased",
                   "--olap_source Ma\u00dfe\nSELECT\n--olap_dimensions\n  \u00df AS gr\u00f6\u00dfe"
                   " --translation=`Gr\u00f6\u00dfe`\nFROM t_\u00df \u00df\n",
                   "[]", R"j({
  "objects_reverse": {"GR\u00d6SSE": {"level_translate": "Gr\u00f6\u00dfe", "hierarchy": "Gr\u00f6\u00dfe"}},
  "sources": {"1": {"table": "t_\u00df \u00df", "type": "dimension", "table_name": "\u00df", "jinja": "",
                    "parts": [], "drillthrough": []}},
  "levels": {"Gr\u00f6\u00dfe": {"object_folder": "Ma\u00dfe", "object_type": "dimension", "many_levels": false,
             "hierarchy": "Gr\u00f6\u00dfe", "parent": "Gr\u00f6\u00dfe", "level_sql": "\u00df",
             "level_name": "GR\u00d6SSE", "child": null, "hierarchy_level_number": 0, "source_number": 1,
             "table_name": "\u00df", "format_string": "", "calculated_field_measures": null}}})j"}),
    [](const auto& info) { return std::string(info.param.name); });

// Guards the outer shape of the definition, which the script rows cannot do because they ignore
// keys they do not list. Adding, removing or moving a top-level key must be matched by a change to
// the list below.
TEST(CubeDefinition, HasExactlyItsElevenKeysInOrder) {
    // Everything stands on one line and there is no role block, so this also shows that a field
    // directive may follow SELECT directly and that an empty group list is enough to load.
    const Value d = definition("--olap_source S\nSELECT --olap_dimensions a AS a FROM t");
    std::vector<std::string> keys;
    for (const auto& [key, value] : d.items()) keys.push_back(key);
    // Comparing vectors checks number, spelling and order at once. The findings list is present,
    // in last place, even though this test does not look at what it holds.
    EXPECT_EQ(keys, (std::vector<std::string>{"cube_objects", "objects_reverse", "sources", "joins", "tables",
                                              "tables_joins", "levels", "access_filters", "cte", "jinja",
                                              "syntax_problem_list"}));
    // the definition is plain data: it survives the session cache's encoding unchanged
    EXPECT_EQ(decode_value(encode_value(d)), d);
}

// Each script must end in an OlapError and not in a partial definition. The cases cover source
// text, calculated fields, role blocks and names that collide. The last line of the test loads a
// near twin of one refused script, to show that the role and source used here are readable in
// themselves.
TEST(CubeDefinition, RefusesScriptsItCannotRead) {
    // Grants group g, which is the group the loads below use, and shows region only. It ends with
    // the open --olap_access_filters directive, so whatever a case appends is read as a filter
    // line of this role until the next directive.
    const std::string role = "--olap_user_role\n--olap_user_groups g\n--olap_calculated_fields_visible all\n"
                             "--olap_measures_visible all\n--olap_dimensions_visible region\n--olap_access_filters\n";
    // Ends with a line break so that the role block can follow directly. The field secret exists
    // here but is left out of the role's visible dimensions, which the filter cases depend on.
    const std::string source = "--olap_source S\nSELECT\n--olap_dimensions\n  region AS region\n, secret AS secret\nFROM t\n";
    struct Case {
        // Goes to SCOPED_TRACE, so that a failure in the loop says which script was accepted.
        const char* what;
        std::string script;
    };
    // Some cases fail for reasons that are easy to miss. The LEFT JOIN case has its last FROM
    // inside the subquery, after the join, so no table text is left between them. In the
    // calculated-field case the source directive follows the name X directly, leaving the block
    // empty. The second role block says --olap_user_group without the final s, so it has no
    // groups, and this refuses the script although the first role already admits g. A field called
    // many_levels would share an object in cube_objects with the fixed key of that name.
    const std::vector<Case> cases = {
        {"empty table text", "--olap_source S\nSELECT\n--olap_dimensions a AS a\nFROM \n"},
        {"no FROM", "--olap_source S\nSELECT\n--olap_dimensions a AS a\n"},
        {"table text cut by an earlier LEFT JOIN",
         "--olap_source S\nSELECT a AS a FROM t LEFT JOIN (SELECT 1 FROM u) v ON 1=1\n"},
        {"calculated-field block without field lines", "--olap_cube\n--olap_calculated_fields X" + source},
        {"filter on an alias no field carries", source + role + "town in ('x')\n"},
        {"filter in another case on a field the role hides", source + role + "Secret in ('x')\n"},
        {"role block without groups", source + role + "--olap_user_role\n--olap_user_group h\n"},
        {"level key taking a fixed key", "--olap_source S\nSELECT --olap_dimensions a AS many_levels FROM t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Passes group g to every case; it matters only where the script has a role block. An
        // exception of an unrelated type fails the check as well. The expectation does not stop
        // the loop, so one accepted script does not hide the others.
        EXPECT_THROW(definition(c.script, Value::array({"g"})), OlapError);
    }
    // Differs from the refused case only in the letter case of secret. A filter on a hidden field
    // must therefore match the alias exactly, whereas filters on a visible field may vary: Zone,
    // zone and ZONE all reach zone in kCrossedFilters.
    EXPECT_NO_THROW(definition(source + role + "secret in ('x')\n", Value::array({"g"})));
}

// Once a script has role blocks, a user whose groups match none of them is turned away with a
// fixed message. A script without role blocks behaves differently and loads for anyone, as the
// rows with "[]" show.
TEST(CubeDefinition, UserOutsideEveryRoleHasNoAccess) {
    // The role block consists of its groups line alone, with no visibility or filter directives.
    // The refusal must still be about access and not about an incomplete block.
    const std::string script = "--olap_source S\nSELECT --olap_dimensions a AS a FROM t\n"
                               "--olap_user_role\n--olap_user_groups staff\n";
    // A foreign group, no group at all, and the right name in the wrong letter case: "Staff" does
    // not match staff, so group names are compared exactly, unlike directives.
    for (const char* groups : {R"j(["guests"])j", "[]", R"j(["Staff"])j"}) {
        SCOPED_TRACE(groups);
        try {
            definition(script, Value::parse(groups));
            // Reached only when nothing was thrown. Without it, a load that succeeds would let the
            // test pass unnoticed.
            ADD_FAILURE() << "loaded";
        } catch (const SyntaxProblem&) {
            // This handler stands before the one for OlapError so that a SyntaxProblem is reported
            // as the wrong type, and not merely as a wrong message.
            ADD_FAILURE() << "wrong error type";
        } catch (const OlapError& e) {
            // OlapError is also what unreadable scripts raise, so the type alone would not prove
            // that access was the reason. The exact text does.
            EXPECT_STREQ(e.what(), "User does not have access to the cube");
        }
    }
}

// Reads one larger script as two users and compares both the definition and the field list made
// from it with stored JSON. An intended change in either output means updating the expected file
// of each user it affects.
TEST(CubeDefinition, RealisticCubeScript) {
    // QV_FIXTURE_DIR is a macro that the build has to define as the fixture directory; it is used
    // here as a path and not read from the environment.
    const auto dir = std::filesystem::path(QV_FIXTURE_DIR) / "definitions";
    const std::string script = qv::testing::read_file(dir / "sales_cube.sql");
    for (const char* user : {"analyst", "manager"}) {
        SCOPED_TRACE(user);
        // The group is the user's name with an s added, so "analyst" loads with ["analysts"]. The
        // script's role blocks have to use these plural names, while the expected files use the
        // singular, as in sales_cube.analyst.json.
        const Value groups = Value::array({std::string(user) + "s"});
        const Value expected = Value::parse(qv::testing::read_file(dir / (std::string("sales_cube.") + user + ".json")));
        const DB_METHODS dbm;
        const Value got = dbm.get_cube_definition(script, user, groups);
        // A copy, because the next line removes a key while got has to stay whole for
        // get_field_list further down.
        Value parsed = got;
        parsed.erase("syntax_problem_list");  // the checker's findings, not the parser's reading
        // The fixture's "definition" must be stored without syntax_problem_list, and with its keys
        // in the loader's order, since the two dumps are compared as text.
        EXPECT_EQ(parsed.dump(2), expected.at("definition").dump(2));
        // Takes the definition as loaded, findings included, because get_field_list passes them on
        // when it fails. The same DB_METHODS object serves both calls.
        EXPECT_EQ(dbm.get_field_list(got).dump(2), expected.at("field_list").dump(2));
    }
}

} // namespace
} // namespace qv
