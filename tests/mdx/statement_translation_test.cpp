// Statement translation: the statements Excel sends for the PivotTable gestures, in and query parts out, on
// the sample cube of the tests (tests/fixtures/mdx/sales_cube.sql).
#include "common/errors.h"
#include "definitions/cube_model.h"
#include "definitions/db_methods.h"
#include "mdx/axis_levels.h"
#include "mdx/mdx_text.h"
#include "mdx/query_fields.h"
#include "mdx/statement_translation.h"
#include "mdx_fixtures.h"
#include "peers/log_capture.h"

#include <gtest/gtest.h>

#include <map>

namespace qv::mdx {
namespace {

using qv::testing::GreenplumDialect;

//! The sample cube as a user of `group` sees it: "analysts" have no access filters, "managers" see the
//! regions North and West and the brand Acme only.
const CubeModel& sales_cube(const std::string& group) {
    // Each group's model is built once and kept for the whole test run. The reference handed out
    // stays good while other groups are added, because a std::map never moves its nodes; a
    // container that relocates its elements would leave earlier references dangling.
    static std::map<std::string, CubeModel> cubes;
    if (auto it = cubes.find(group); it != cubes.end()) return it->second;
    // The group is the only thing that varies between the cached models: the script and the user
    // name are the same in each call, so a difference between "analysts" and "managers" in a test
    // comes from the roles in the script.
    const std::string script = qv::testing::read_file(std::string(QV_FIXTURE_DIR) + "/mdx/sales_cube.sql");
    // A group already in the map has returned above, so emplace inserts here, and first->second is
    // the stored model rather than a temporary one.
    return cubes
        .emplace(group, CubeModel(DB_METHODS().get_cube_definition(script, "ann", Value::array({group}))))
        .first->second;
}

//! SQL assembly as the tests see it: it keeps what it was handed and answers with `sql`.
struct Handoff {
    // Copies of the query parts in the order they were handed over. An empty list after a
    // translation proves that the statement was answered, refused or failed without SQL assembly
    // being asked.
    std::vector<QueryParts> calls;
    // Read when the callback runs, not when it is made, so a test may set it at any time before it
    // translates. Tests put special answers here, such as a refused collapse, to see what
    // translation makes of them.
    std::string sql = "SELECT 1";

    // The callback captures this object by pointer, so the Handoff has to stay alive and in place
    // until translation returns.
    SqlFromParts callback() {
        return [this](QueryParts& parts) {
            // The parts arrive by non-const reference and belong to the caller, so a copy is
            // taken; the tests inspect it after translation has returned.
            calls.push_back(parts);
            return sql;
        };
    }
};

// Runs one statement through the real translation with only SQL assembly replaced. The default
// group has no access filters, so the conditions a test then sees come from the statement alone;
// pass "managers" to have the role's filters mixed in.
Translation translate(std::string_view mdx, Handoff& handoff, const std::string& group = "analysts",
                      const TranslationSettings& settings = {}) {
    // The dialect is fixed to Greenplum here. Tests of another engine's quoting call
    // translate_statement themselves.
    return translate_statement(mdx, "shop", sales_cube(group), GreenplumDialect(), settings,
                               handoff.callback());
}

// Level expressions as the Greenplum dialect writes them with CONVERT_FIELDS_TO_STRING on.
std::string E(std::string_view sql) {
    // E("st.region") gives COALESCE(CAST(st.region AS TEXT),''), which reads a NULL as an empty
    // string. The text has to match the dialect's output to the character, since the expected SQL
    // is compared as plain strings.
    return "COALESCE(CAST(" + std::string(sql) + " AS TEXT),'')";
}
// These are set up at program start in the order written here. Expected values that use them must
// be built later, which is why the gesture table lives inside a function and not beside them.
const std::string REGION = E("st.region"), CITY = E("st.city"), BRAND = E("p.brand"),
                  CATEGORY = E("p.category"), YEAR = E("EXTRACT(YEAR FROM c.day)"), MONTH = E("c.month_name"),
                  DAY = E("c.day");
// The three leading spaces belong to the expected text and tell a measure item from a level item;
// the measure key test selects by them. The alias carries the measure's number and is in upper
// case, while the axis description spells the same column F000_Revenue.
const std::string REVENUE = "   sum(s.revenue) as F000_REVENUE";

// Starts with a space so that it can be appended straight after the closing bracket of a slicer or
// a cube name.
const std::string CELL_PROPERTIES =
    " CELL PROPERTIES VALUE, FORMAT_STRING, LANGUAGE, BACK_COLOR, FORE_COLOR, FONT_FLAGS";

using Map = OrderedMap<std::string>;
using List = std::vector<std::string>;

// One statement and what translation must make of it. A case states only what is not empty, and
// the two JSON texts are parsed when compared. dimension_0 holds the levels of the last axis and
// dimension_1 those of the columns when there are rows too, both deepest first: Date expanded to
// days on a single axis gives dimension_0 Day, Month, Year, while axes.columns keeps the order
// Year, Month, Day.
struct Gesture {
    std::string name, mdx;
    Map select = {}, where = {};
    List dimension_0 = {}, dimension_1 = {};
    AxesFields axes = {};
    std::string drilldown = "{}";
    OrderedMap<int> collaps_dependencies = {};
    std::string filter_fields = "{}";
};

// The group items are the level items of the select map, by their level names.
Map group_of(const Map& select) {
    // Derives the expected GROUP BY from the expected select map, so a gesture doesn't have to
    // state it. It relies on level aliases ending in _GR and measure aliases not doing so.
    Map group;
    for (const auto& [key, item] : select) {
        // Leaves out aggregates such as "sum(s.revenue) as F000_REVENUE", which must not be
        // grouped by.
        if (!item.ends_with("_GR")) continue;
        // Takes what follows the last " as ", four characters long, so the expression before it
        // may be a whole CASE. "COALESCE(CAST(st.region AS TEXT),'') as REGION_GR" gives
        // REGION_GR; the upper-case AS of the CAST does not match.
        group.set(key, item.substr(item.rfind(" as ") + 4));
    }
    return group;
}

// Excel's member search over the cities of Store, `typed` written into the statement as is: the searched
// level's condition is its ILIKE against `pattern`.
Gesture member_search(std::string name, const std::string& typed, const std::string& pattern) {
    // The typed text goes into the statement without escaping, so a caller testing quotes has to
    // pass them already doubled as MDX wants them. The pattern is the complete SQL literal, with
    // its quotes and outer percent signs. The search shows up only as a condition: the expected
    // filter_fields stay empty, because a search names no member.
    return {.name = std::move(name),
            .mdx = "WITH SET FilteredMembers As "
                   "'Head(Filter({AddCalculatedMembers([dimension].[Store].[City].Members)}, "
                   "InStr(1, [dimension].[Store].currentmember.member_caption, \"" + typed + "\")>0),10001)' MEMBER "
                   "[Measures].cChildren AS "
                   "'AddCalculatedMembers([dimension].[Store].currentmember.Children).Count' "
                   "SELECT {[Measures].cChildren} ON COLUMNS , Generate(FilteredMembers, "
                   "Ascendants([dimension].[Store]."
                   "currentmember)) DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS  FROM "
                   "[Sales]",
            .select = {{"Region", REGION + " as REGION_GR"}, {"cChildren", "   min_on as cChildren"}},
            .where = {{"Region", " " + REGION + "  ILIKE " + pattern}},
            .dimension_0 = {"Region"},
            .dimension_1 = {"Region"},
            .axes = {.measures = {"cChildren"},
                     .columns_dimension = {"Region"},
                     .columns = {"Region"},
                     .rows_measures = {"cChildren"},
                     .rows_dimension = {"Region"},
                     .rows = {"Region", "Measures"}}};
}

// The expected parts of the gestures, built at the first call. Other tests take gestures()[4], the
// member expanded with DrilldownMember, by its position, so new cases belong after it. In that
// case the statement opens 2024 only: Month is selected through a CASE that yields the month for
// 2024 and '[All]' for other years, which rolls those years up into one row each. The nested
// expand adds Day in the same way, for 2024 and 01 Jan together.
const std::vector<Gesture>& gestures() {
    static const std::vector<Gesture> all = {
        {.name = "default cell: a measure in the slicer, no axes",
         .mdx = "SELECT FROM [Sales] WHERE ([Measures].[Revenue])" + CELL_PROPERTIES,
         .select = {{"Revenue", REVENUE}},
         .axes = {.measures = {"F000_Revenue"}, .where_measures = {"F000_Revenue"}}},
        {.name = "one axis with DrilldownLevel",
         .mdx = "SELECT NON EMPTY "
                "Hierarchize({DrilldownLevel({[dimension].[brand].[All]},,,INCLUDE_CALC_MEMBERS)}) "
                "DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS  FROM [Sales] "
                "WHERE ([Measures].[Revenue])" +
                CELL_PROPERTIES,
         .select = {{"brand", BRAND + " as BRAND_GR"}, {"Revenue", REVENUE}},
         .dimension_0 = {"brand"},
         .axes = {.measures = {"F000_Revenue"},
                  .columns_dimension = {"brand"},
                  .columns = {"brand"},
                  .where_measures = {"F000_Revenue"}}},
        {.name = "measures on columns, a hierarchy on rows",
         .mdx =
             "SELECT {[Measures].[Revenue],[Measures].[Quantity]} DIMENSION PROPERTIES PARENT_UNIQUE_NAME,"
             "HIERARCHY_UNIQUE_NAME ON COLUMNS , NON EMPTY "
             "Hierarchize({DrilldownLevel({[dimension].[Store].[All]},,,"
             "INCLUDE_CALC_MEMBERS)}) DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS  "
             "FROM [Sales]" +
             CELL_PROPERTIES,
         .select = {{"Region", REGION + " as REGION_GR"},
                    {"Revenue", REVENUE},
                    {"Quantity", "   sum(s.quantity) as F001_QUANTITY"}},
         .dimension_0 = {"Region"},
         .axes = {.measures = {"F000_Revenue", "F001_Quantity"},
                  .columns_measures = {"F000_Revenue", "F001_Quantity"},
                  .columns = {"Measures"},
                  .rows_dimension = {"Region"},
                  .rows = {"Region"}}},
        {.name = "two axes, the measure in the slicer",
         .mdx =
             "SELECT NON EMPTY "
             "Hierarchize({DrilldownLevel({[dimension].[Date].[All]},,,INCLUDE_CALC_MEMBERS)}) "
             "DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS , NON EMPTY "
             "Hierarchize({DrilldownLevel({[dimension].[Product].[All]},,,INCLUDE_CALC_MEMBERS)}) DIMENSION "
             "PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS  FROM [Sales] "
             "WHERE ([Measures].[Revenue])" +
             CELL_PROPERTIES,
         .select = {{"Year", YEAR + " as YEAR_GR"},
                    {"Category", CATEGORY + " as CATEGORY_GR"},
                    {"Revenue", REVENUE}},
         .dimension_0 = {"Category"},
         .dimension_1 = {"Year"},
         .axes = {.measures = {"F000_Revenue"},
                  .columns_dimension = {"Year"},
                  .columns = {"Year"},
                  .rows_dimension = {"Category"},
                  .rows = {"Category"},
                  .where_measures = {"F000_Revenue"}}},
        {.name = "a member expanded with DrilldownMember",
         .mdx = "SELECT NON EMPTY Hierarchize(DrilldownMember({{DrilldownLevel({[dimension].[Date].[All]},,,"
                "INCLUDE_CALC_MEMBERS)}}, {[dimension].[Date].[Year].&[2024]},,,INCLUDE_CALC_MEMBERS)) "
                "DIMENSION "
                "PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS  FROM [Sales] "
                "WHERE ([Measures].[Revenue])" +
                CELL_PROPERTIES,
         .select = {{"Year", YEAR + " as YEAR_GR"},
                    {"Month",
                     "CASE WHEN (" + YEAR + "  = '2024') THEN " + MONTH + " ELSE '[All]' END as MONTH_GR"},
                    {"Revenue", REVENUE}},
         .dimension_0 = {"Month", "Year"},
         .axes = {.measures = {"F000_Revenue"},
                  .columns_dimension = {"Year", "Month"},
                  .columns = {"Year", "Month"},
                  .where_measures = {"F000_Revenue"}},
         .drilldown = R"({"Year": [["2024"]]})"},
        {.name = "a nested expand of a three-level hierarchy",
         .mdx =
             "SELECT NON EMPTY "
             "Hierarchize(DrilldownMember(DrilldownMember({{DrilldownLevel({[dimension].[Date]."
             "[All]},,,INCLUDE_CALC_MEMBERS)}}, {[dimension].[Date].[Year].&[2024]},,,INCLUDE_CALC_MEMBERS), "
             "{[dimension].[Date].[Month].&[2024].&[01 Jan]},,,INCLUDE_CALC_MEMBERS)) DIMENSION PROPERTIES "
             "PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS  FROM [Sales] WHERE "
             "([Measures].[Revenue])" +
             CELL_PROPERTIES,
         .select = {{"Year", YEAR + " as YEAR_GR"},
                    {"Month",
                     "CASE WHEN (" + YEAR + "  = '2024') THEN " + MONTH + " ELSE '[All]' END as MONTH_GR"},
                    {"Day", "CASE WHEN (" + YEAR + "  = '2024' and " + MONTH + "  = '01 Jan') THEN " + DAY +
                                " ELSE '[All]' END as DAY_GR"},
                    {"Revenue", REVENUE}},
         .dimension_0 = {"Day", "Month", "Year"},
         .axes = {.measures = {"F000_Revenue"},
                  .columns_dimension = {"Year", "Month", "Day"},
                  .columns = {"Year", "Month", "Day"},
                  .where_measures = {"F000_Revenue"}},
         .drilldown = R"({"Year": [["2024"]], "Month": [["2024", "01 Jan"]]})"},
        {.name = "CrossJoin of two hierarchies on rows",
         .mdx =
             "SELECT {[Measures].[Revenue]} DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON "
             "COLUMNS , NON EMPTY CrossJoin(Hierarchize({DrilldownLevel({[dimension].[Store].[All]},,,"
             "INCLUDE_CALC_MEMBERS)}), Hierarchize({DrilldownLevel({[dimension].[brand].[All]},,,"
             "INCLUDE_CALC_MEMBERS)})) DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS "
             " "
             "FROM [Sales]" +
             CELL_PROPERTIES,
         .select = {{"Region", REGION + " as REGION_GR"},
                    {"brand", BRAND + " as BRAND_GR"},
                    {"Revenue", REVENUE}},
         .dimension_0 = {"brand", "Region"},
         .axes = {.measures = {"F000_Revenue"},
                  .columns_measures = {"F000_Revenue"},
                  .columns = {"Measures"},
                  .rows_dimension = {"Region", "brand"},
                  .rows = {"Region", "brand"}}},
        {.name = "a member collapsed: the levels after it on its axis roll up under it",
         .mdx =
             "SELECT {[Measures].[Revenue]} DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON "
             "COLUMNS , NON EMPTY Hierarchize({{-{[dimension].[Store].[Region].&[North]}}, CrossJoin("
             "{[dimension].[Store].[Region].AllMembers}, {([dimension].[brand].[brand].AllMembers)})}) "
             "DIMENSION "
             "PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS  FROM [Sales]" +
             CELL_PROPERTIES,
         .select = {{"Region", REGION + " as REGION_GR"},
                    {"brand", "CASE WHEN " + REGION + " in ('North', '[All]') THEN '[All]' ELSE " + BRAND +
                                  " END as BRAND_GR"},
                    {"Revenue", REVENUE}},
         .dimension_0 = {"brand", "Region"},
         .axes = {.measures = {"F000_Revenue"},
                  .columns_measures = {"F000_Revenue"},
                  .columns = {"Measures"},
                  .rows_dimension = {"Region", "brand"},
                  .rows = {"Region", "brand"}},
         .collaps_dependencies = {{"brand", 3}}},
        {.name = "a subselect filter with a slicer member",
         .mdx = "SELECT NON EMPTY "
                "Hierarchize({DrilldownLevel({[dimension].[brand].[All]},,,INCLUDE_CALC_MEMBERS)}) "
                "DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS  FROM (SELECT "
                "({[dimension].[Store].[Region].&[North],[dimension].[Store].[Region].&[West]}) ON COLUMNS  "
                "FROM "
                "[Sales]) WHERE ([dimension].[Date].[Year].&[2024],[Measures].[Revenue])" +
                CELL_PROPERTIES,
         .select = {{"brand", BRAND + " as BRAND_GR"}, {"Revenue", REVENUE}},
         .where = {{"Region", "\n   ((" + REGION + "  = 'North') OR \n   (" + REGION + "  = 'West'))"},
                   {"Year", "\n   ((" + YEAR + "  = '2024'))"}},
         .dimension_0 = {"brand"},
         .axes = {.measures = {"F000_Revenue"},
                  .columns_dimension = {"brand"},
                  .columns = {"brand"},
                  .where_measures = {"F000_Revenue"},
                  .where_dimension = {"Year"}},
         .filter_fields = R"({"Region": [["North"], ["West"]], "Year": [["2024"]]})"},
        {.name = "the child-count query",
         .mdx =
             "WITH MEMBER [Measures].cChildren AS 'AddCalculatedMembers([dimension].[Store].currentmember."
             "Children).Count' SET FilteredMembers As '{[dimension].[Store].[City].&[North].&[Oslo]}' SELECT "
             "{[Measures].cChildren} ON COLUMNS , Generate(FilteredMembers, Ascendants([dimension].[Store]."
             "currentmember)) DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS  FROM "
             "[Sales]",
         .select = {{"Region", REGION + " as REGION_GR"},
                    {"City", CITY + " as CITY_GR"},
                    {"cChildren", "   min_on as cChildren"}},
         .where = {{"Region", "\n   ((" + REGION + "  = 'North' and " + CITY + "  = 'Oslo'))"}},
         .dimension_0 = {"Region"},
         .dimension_1 = {"City", "Region"},
         .axes = {.measures = {"cChildren"},
                  .columns_dimension = {"Region", "City"},
                  .columns = {"Region", "City"},
                  .rows_measures = {"cChildren"},
                  .rows_dimension = {"Region"},
                  .rows = {"Region", "Measures"}},
         .filter_fields = R"({"Region": [["North", "Oslo"]]})"},
        member_search("the member search: typed wildcards and quotes match themselves", "50%_o'k\\",
                      "'%50\\%\\_o''k\\\\%'"),
        // Excel writes the typed text as an MDX string inside the quoted set: each double quote doubled, then
        // each single quote. The text is read back as typed, and a bracket or keyword in it names nothing.
        member_search("the member search: MDX-doubled quotes, brackets and keywords are typed text",
                      "''\"\"] [x\"\")>0),10001) Select [dimension].[Brand].&[y]",
                      "'%''\"] [x\")>0),10001) Select [dimension].[Brand].&[y]%'"),
    };
    return all;
}

// Runs each gesture for a user without access filters and compares both results of a translation:
// the parts handed to SQL assembly and the description returned to the caller.
TEST(StatementTranslation, ExcelGestures) {
    for (const Gesture& g : gestures()) {
        SCOPED_TRACE(g.name);
        // A new Handoff for each gesture, so that the count of calls below belongs to this
        // statement alone.
        Handoff handoff;
        const Translation t = translate(g.mdx, handoff);
        // An ASSERT and not an EXPECT, because front() on an empty list is undefined. When it
        // fails it leaves the whole test, so the gestures after this one are not run.
        ASSERT_EQ(handoff.calls.size(), 1u);
        const QueryParts& parts = handoff.calls.front();
        EXPECT_EQ(parts.sql_text_select, g.select);
        EXPECT_EQ(parts.sql_text_where, g.where);
        // The expectation comes from the expected select map and not from the one translation
        // produced, so a wrong alias cannot confirm itself.
        EXPECT_EQ(parts.sql_text_group, group_of(g.select));
        EXPECT_EQ(parts.dimension_0, g.dimension_0);
        EXPECT_EQ(parts.dimension_1, g.dimension_1);
        EXPECT_EQ(parts.collaps_dependencies, g.collaps_dependencies);
        // Both sides are compared as parsed values, so spacing in the JSON text of a gesture does
        // not matter.
        EXPECT_EQ(parts.filter_fields, Value::parse(g.filter_fields));
        // The answer of SQL assembly is handed on unchanged when nothing refuses the query.
        EXPECT_EQ(t.text, "SELECT 1");
        EXPECT_EQ(t.axes_fields, g.axes);
        EXPECT_EQ(t.filter_drilldown, Value::parse(g.drilldown));
    }
}

// The "(All)" member list of the filter drop-down is answered without a table.
TEST(StatementTranslation, AllMemberListIsAnsweredByOneRow) {
    Handoff handoff;
    const Translation t =
        translate("SELECT {AddCalculatedMembers([dimension].[brand].[(All)].Members)} DIMENSION PROPERTIES "
                  "PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS  FROM [Sales] CELL PROPERTIES VALUE",
                  handoff);
    // The whole answer is a literal without a FROM clause, its column named after the hierarchy's
    // level in upper case. Here the alias has no _GR ending, unlike the level items of a grouped
    // query.
    EXPECT_EQ(t.text, "SELECT   'All' as BRAND");
    EXPECT_TRUE(handoff.calls.empty());
    // The extra parentheses are needed: without them the preprocessor would take the commas inside
    // the braces as separators of macro arguments.
    EXPECT_EQ(t.axes_fields, (AxesFields{.columns_dimension = {"brand"}, .columns = {"brand"}}));
    // With nothing drilled the result is an empty object, not a null value.
    EXPECT_EQ(t.filter_drilldown, Value::object());
}

// Excel's named-set query reads no table: one literal row per calculated member and the member it stands
// for, whatever the member name holds. The name is the member's unique name as Excel will send it back: the
// MDX string read as the text it stands for, not escaped for XML (the reply escapes its cells once).
TEST(StatementTranslation, NamedSetQueryIsLiteralRows) {
    Handoff handoff;
    // The three members test different things: a plain key, a single quote with a backslash, and
    // MDX doubling of both quote kinds beside a doubled bracket. Their numbers 0, 12 and 3 are out
    // of order on purpose of the check below, which expects rows in statement order.
    const std::string mdx =
        "WITH MEMBER [Measures].[XL_PT0] AS "
        "'strtomember(\"[dimension].[Store].[Region].&[North]\").UniqueName' "
        "MEMBER [Measures].[XL_PT12] AS "
        "'strtomember(\"[dimension].[Store].[Region].&[O'Neil\\]\").UniqueName' "
        "MEMBER [Measures].[XL_PT3] AS "
        "'strtomember(\"[dimension].[Store].[Region].&[O''Neil \"\"Q\"\" a]]b]\").UniqueName' "
        "SELECT {[Measures].[XL_PT0],[Measures].[XL_PT12],[Measures].[XL_PT3]} ON 0 FROM [Sales] "
        "CELL PROPERTIES VALUE";
    // The managers have access filters on Region and brand, so this also shows that a role's
    // filters neither add rows nor send the statement to SQL assembly.
    const Translation t = translate(mdx, handoff, "managers");
    EXPECT_TRUE(handoff.calls.empty());
    // The member number is padded to five digits, XL_PT12 becoming XL_PT00012. In the third key
    // the MDX text O''Neil ""Q"" a]]b is first read as O'Neil "Q" a]]b and then written as an SQL
    // literal, which doubles the single quote again. The brackets stay doubled because the value
    // is a unique name, not a bare key.
    EXPECT_EQ(t.text,
              sales_cube("managers").cte() +
                  "\nSELECT DISTINCT * FROM (\n"
                  "select '[dimension].[Store].[Region].&[North]' cell_str, 'XL_PT00000' REGION\n"
                  "union all\n"
                  "select '[dimension].[Store].[Region].&[O''Neil\\]' cell_str, 'XL_PT00012' REGION\n"
                  "union all\n"
                  "select '[dimension].[Store].[Region].&[O''Neil \"Q\" a]]b]' cell_str, 'XL_PT00003' REGION\n"
                  ") as table_final");
    // Only the statement's own member counts: the managers' brand filter adds no rows.
    EXPECT_EQ(t.axes_fields, (AxesFields{.measures = {"cell_str"},
                                         .columns_measures = {"cell_str"},
                                         .columns_dimension = {"Region"},
                                         .columns = {"Region"}}));

    // The same query on an engine whose literals honour backslashes.
    const Translation ch =
        translate_statement(mdx, "shop", sales_cube("managers"), ClickHouseDialect(), {}, handoff.callback());
    // The same member as the second row above. This dialect escapes the quote with a backslash and
    // doubles the backslash of the key, where Greenplum doubles the quote and leaves the backslash
    // as it is.
    EXPECT_NE(ch.text.find("'[dimension].[Store].[Region].&[O\\'Neil\\\\]' cell_str"), std::string::npos)
        << ch.text;
}

// A named-set statement whose pieces name no calculated member still goes to SQL assembly.
TEST(StatementTranslation, NamedSetWithoutMembersGoesToAssembly) {
    Handoff handoff;
    // Unlike the named-set query above, the argument of strtomember has no double quotes around
    // it, and no literal row comes out of it.
    const Translation t = translate(
        "WITH MEMBER [Measures].[XL_PT0] AS 'strtomember([dimension].[Store].[Region].&[North]).UniqueName' "
        "SELECT {[Measures].[XL_PT0]} ON 0 FROM [Sales]",
        handoff);
    ASSERT_EQ(handoff.calls.size(), 1u);
    // Assembly is asked with nothing to select and no levels, so it has to cope with empty parts.
    EXPECT_TRUE(handoff.calls[0].sql_text_select.empty());
    EXPECT_TRUE(handoff.calls[0].dimension_0.empty());
    // The axis description already speaks of the cell_str column although no row was made for it.
    EXPECT_EQ(t.axes_fields.columns_measures, List{"cell_str"});
    EXPECT_EQ(t.text, "SELECT 1");
}

// Covers the answers that are not a query. A refusal is returned as the text "not support" and is
// not thrown, so a caller has to compare the text; errors in the statement itself are thrown and
// tested further down.
TEST(StatementTranslation, Refusals) {
    {
        SCOPED_TRACE("a CrossJoin of AllMembers sets without an exclusion set");
        Handoff handoff;
        const Translation t =
            translate("SELECT NON EMPTY CrossJoin({[dimension].[Store].[Region].AllMembers}, "
                      "{([dimension].[brand].[brand].AllMembers)}) DIMENSION PROPERTIES PARENT_UNIQUE_NAME,"
                      "HIERARCHY_UNIQUE_NAME ON COLUMNS  FROM [Sales] WHERE ([Measures].[Revenue])" +
                          CELL_PROPERTIES,
                      handoff);
        EXPECT_EQ(t.text, "not support");
        // The refusal is decided from the statement, before any SQL is assembled.
        EXPECT_TRUE(handoff.calls.empty());
        // The axis description of this refusal is only partly filled: the slicer's measure is
        // there, the statement's overall measure list is not. Callers should not build a reply
        // from it.
        EXPECT_TRUE(t.axes_fields.measures.empty());
        EXPECT_EQ(t.axes_fields.where_measures, List{"F000_Revenue"});
        EXPECT_EQ(t.filter_drilldown, Value::object());
    }
    {
        // Translation would read the measure of the filter as a measure of the columns and leave the filter out.
        SCOPED_TRACE("measures on rows, a value filter on columns");
        Handoff handoff;
        const Translation t = translate("SELECT Filter({[dimension].[brand].Members}, [Measures].[Quantity] > 0) ON "
                                        "COLUMNS , {[Measures].[Revenue],[Measures].[Quantity]} ON ROWS  FROM [Sales]",
                                        handoff);
        EXPECT_EQ(t.text, "not support");
        // Refused as early as the CrossJoin above, since going on would lose the condition on
        // Quantity without a sign to the user.
        EXPECT_TRUE(handoff.calls.empty());
    }
    {
        SCOPED_TRACE("a slicer member the user's role does not allow: no row");
        Handoff handoff;
        // Managers may see North and West, so asking for South leaves no region that both the
        // statement and the role allow.
        const Translation t = translate(
            "SELECT NON EMPTY "
            "Hierarchize({DrilldownLevel({[dimension].[brand].[All]},,,INCLUDE_CALC_MEMBERS)}) "
            "DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS  FROM [Sales] "
            "WHERE ([dimension].[Store].[Region].&[South],[Measures].[Revenue])" +
                CELL_PROPERTIES,
            handoff, "managers");
        EXPECT_EQ(t.text, "not support");
        // This refusal comes late: assembly is called and answers "SELECT 1", and that answer is
        // then replaced by the refusal text.
        ASSERT_EQ(handoff.calls.size(), 1u);
        // An empty overlap becomes a condition that is false for each row. Leaving the condition
        // out instead would show the manager all regions.
        EXPECT_EQ(handoff.calls[0].sql_text_where.at("Region"), "\n   (1=0)");
        // Here the measures are filled in, because the axes had been translated before the query
        // was refused.
        EXPECT_EQ(t.axes_fields.measures, List{"F000_Revenue"});
        EXPECT_EQ(t.filter_drilldown, Value::object());
    }
    {
        SCOPED_TRACE("a collapse SQL assembly cannot serve passes through, before the no-row refusal");
        Handoff handoff;
        // Stands in for an assembly that gives up. The statement used below collapses nothing
        // itself; only the form of this answer matters.
        handoff.sql = "collaps_not_support|REGION";
        const Translation t = translate(gestures()[4].mdx, handoff);
        EXPECT_EQ(t.text, "collaps_not_support|REGION");
        // The same gesture reports 2024 as drilled when it is answered. When the collapse is not
        // supported, the drilled members are dropped from the result.
        EXPECT_EQ(t.filter_drilldown, Value::object());
        // The same Handoff still answers with the unsupported collapse, and South is again outside
        // the manager's regions. Both reasons apply at once, and the collapse answer has to win
        // over "not support".
        const Translation no_rows = translate(
            "SELECT FROM [Sales] WHERE ([dimension].[Store].[Region].&[South],[Measures].[Revenue])", handoff,
            "managers");
        EXPECT_EQ(no_rows.text, "collaps_not_support|REGION");
    }
}

// A statement of many members is read in work linear in its size and within one allowance for its reading,
// translation and assembly: answered when Excel could have sent it, refused with a clear error otherwise.
TEST(StatementTranslation, LargeStatementsAreReadWithinOneWorkAllowance) {
    // Builds a subselect filter with the given number of regions. The keys start at k1000000 and
    // so have equal length: a member with its comma takes 41 characters, which makes ten thousand
    // members about 410,000 characters and ninety thousand about 3.7 million.
    const auto filtered_by = [](int members) {
        std::string set;
        // The comma goes before each member but the first, so the set has no empty element at its
        // end.
        for (int i = 0; i < members; ++i)
            set += (i ? "," : "") + std::string("[dimension].[Store].[Region].&[k") + std::to_string(1000000 + i) + "]";
        return "SELECT {[Measures].[Revenue]} ON COLUMNS , NON EMPTY Hierarchize({DrilldownLevel({[dimension]."
               "[brand].[All]},,,INCLUDE_CALC_MEMBERS)}) ON ROWS  FROM (SELECT ({" + set + "}) ON COLUMNS  FROM "
               "[Sales])" + CELL_PROPERTIES;
    };
    // The expected message is taken from the function that makes the error, so rewording it does
    // not break this test. It is copied into a string because the exception object is gone at the
    // end of this statement.
    const std::string spent = work_budget_spent().what();
    {
        SCOPED_TRACE("ten thousand members: answered");
        Handoff handoff;
        const Translation t = translate(filtered_by(10'000), handoff);
        EXPECT_EQ(t.text, handoff.sql);
        ASSERT_EQ(handoff.calls.size(), 1u);
        const std::string& region = handoff.calls[0].sql_text_where.at("Region");
        // The first and the last key are looked for, which shows that the list was not cut at
        // either end.
        EXPECT_NE(region.find("'k1000000'"), std::string::npos);
        EXPECT_NE(region.find("'k1009999'"), std::string::npos);
    }
    {
        SCOPED_TRACE("ninety thousand members: refused before it is read");
        Handoff handoff;
        // A try block and not EXPECT_THROW, because the message matters too: another OlapError
        // must not pass for the spent allowance.
        try {
            translate(filtered_by(90'000), handoff);
            // Reached only when nothing was thrown; without it an answered statement would pass
            // unnoticed.
            ADD_FAILURE() << "answered";
        } catch (const OlapError& e) {
            EXPECT_EQ(e.what(), spent);
        }
        // A statement this long must not reach SQL assembly.
        EXPECT_TRUE(handoff.calls.empty());
    }
    {
        SCOPED_TRACE("an allowance spent on the way");
        Handoff handoff;
        const std::string& mdx = gestures()[4].mdx;
        // Enough for the reading it is expected to take, not for the reading it takes.
        try {
            // The limit grows with the length of the statement, so the case keeps its meaning if
            // the gesture's text is edited. The other settings keep their defaults.
            translate(mdx, handoff, "analysts", {.work_limit = (WorkBudget::kReadingPasses + 1) * mdx.size() + 10});
            ADD_FAILURE() << "answered";
        } catch (const OlapError& e) {
            // Running out midway gives the same message as being refused at the start, so a caller
            // has one error to handle.
            EXPECT_EQ(e.what(), spent);
        }
    }
    {
        SCOPED_TRACE("many exclusion and AllMembers sets are cut in one pass");
        std::string sets;
        // Each round adds one exclusion set and one AllMembers set, both followed by a comma and a
        // space. Cutting them one by one from so long a text would move the remainder 40,000
        // times.
        for (int i = 0; i < 20'000; ++i)
            sets += "-{[dimension].[Store].[Region].&[k" + std::to_string(i) + "]}, [dimension].[Store].[Region]"
                    ".AllMembers, ";
        // Calls the reduction step directly, since only its text and its collapse entries are of
        // interest and no full statement is needed.
        const ReducedStatement reduced = reduce_statement(sales_cube("analysts").definition(), "(" + sets + ")");
        // What remains is the outer pair of parentheses and the separators: a round shrinks to ",
        // , ", four characters, so the text has 2 + 80,000 = 80,002.
        EXPECT_EQ(reduced.text.size(), 2 + 20'000 * 4u);
        EXPECT_EQ(reduced.filter_collaps.at("Region").size(), 1u); // a later set's entry replaces an earlier one
    }
}

// Only the no-row condition refuses a query: "1=0" in the cube's own SQL or in a member key does not.
TEST(StatementTranslation, TextOneEqualsZeroIsNoRefusal) {
    Handoff handoff;
    // Holds "1=0" as the tail of flag1=0, and the year key 2021=0 in the statement ends the same
    // way. A plain text search for the no-row condition would refuse this query twice over.
    handoff.sql = "WITH f AS (SELECT * FROM sales WHERE flag1=0) SELECT 1";
    const Translation t = translate(
        "SELECT NON EMPTY Hierarchize({DrilldownLevel({[dimension].[brand].[All]},,,INCLUDE_CALC_MEMBERS)}) "
        "DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS  FROM [Sales] "
        "WHERE ([dimension].[Date].[Year].&[2021=0],[Measures].[Revenue])" +
            CELL_PROPERTIES,
        handoff);
    // The SQL comes back untouched, not replaced by "not support".
    EXPECT_EQ(t.text, handoff.sql);
    ASSERT_EQ(handoff.calls.size(), 1u);
    // The key reaches the condition as an ordinary quoted literal, with its equals sign inside the
    // quotes.
    EXPECT_EQ(handoff.calls[0].sql_text_where.at("Year"), "\n   ((" + YEAR + "  = '2021=0'))");
}

// Every measure key of the axis description names a column of the query: measures are numbered once for the
// statement, whichever part names them and however often.
TEST(StatementTranslation, MeasureKeysNameTheQueryColumns) {
    // measure_items holds only the measure columns expected in the select map; the level items
    // beside them are left out of the comparison.
    struct Case {
        std::string mdx;
        Map measure_items = {};
        AxesFields axes = {};
    };
    // Mentions are counted from zero across the axes and then the slicer. In the second case
    // Revenue is mention 0 and 2 and Quantity is 1, so Revenue's column is named F002 and both of
    // its places on the axis say F002. In the third case XL_PT0 takes number 1 in the description
    // without being selected.
    const std::vector<Case> cases = {
        {"SELECT {[Measures].[Revenue]} ON COLUMNS , NON EMPTY {[dimension].[brand].Members} ON ROWS  FROM "
         "[Sales] "
         "WHERE ([Measures].[Quantity])",
         {{"Revenue", REVENUE}, {"Quantity", "   sum(s.quantity) as F001_QUANTITY"}},
         {.measures = {"F000_Revenue", "F001_Quantity"},
          .columns_measures = {"F000_Revenue"},
          .columns = {"Measures"},
          .rows_dimension = {"brand"},
          .rows = {"brand"},
          .where_measures = {"F001_Quantity"}}},
        // Named twice: one column, at the place of the first mention, named by the last.
        {"SELECT {[Measures].[Revenue],[Measures].[Quantity],[Measures].[Revenue]} ON COLUMNS  FROM [Sales]",
         {{"Revenue", "   sum(s.revenue) as F002_REVENUE"},
          {"Quantity", "   sum(s.quantity) as F001_QUANTITY"}},
         {.measures = {"F002_Revenue", "F001_Quantity", "F002_Revenue"},
          .columns_measures = {"F002_Revenue", "F001_Quantity", "F002_Revenue"},
          .columns = {"Measures"}}},
        // A calculated field is selected by its own expression; Excel's calculated members get no column.
        {"SELECT {[Measures].[Margin],[Measures].[XL_PT0]} ON COLUMNS  FROM [Sales]",
         {{"Margin", "   (revenue - cost) / NULLIF(revenue, 0) as F000_MARGIN"}},
         {.measures = {"F000_Margin", "F001_XL_PT0"},
          .columns_measures = {"F000_Margin", "F001_XL_PT0"},
          .columns = {"Measures"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mdx);
        Handoff handoff;
        const Translation t = translate(c.mdx, handoff);
        ASSERT_EQ(handoff.calls.size(), 1u);
        // Picks the measure columns out by their three leading spaces. Level items start directly
        // with their expression, so brand in the first case is skipped.
        Map measure_items;
        for (const auto& [key, item] : handoff.calls[0].sql_text_select)
            if (item.starts_with("   ")) measure_items.set(key, item);
        EXPECT_EQ(measure_items, c.measure_items);
        EXPECT_EQ(t.axes_fields, c.axes);
    }
}

// A member search narrows what the searched level admits: the access filter on that level stays beside it.
TEST(StatementTranslation, MemberSearchKeepsTheAccessFilterOfItsLevel) {
    const std::string mdx =
        "WITH SET FilteredMembers As 'Head(Filter({AddCalculatedMembers([dimension].[Store].[Region].Members)}, "
        "InStr(1, [dimension].[Store].currentmember.member_caption, \"o\")>0),10001)' MEMBER [Measures].cChildren "
        "AS 'AddCalculatedMembers([dimension].[Store].currentmember.Children).Count' SELECT {[Measures].cChildren} "
        "ON COLUMNS , Generate(FilteredMembers, Ascendants([dimension].[Store].currentmember)) DIMENSION "
        "PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS  FROM [Sales]";
    // Starts with a space so that it can stand alone, as for analysts, or follow the AND after an
    // access filter.
    const std::string search = " " + REGION + "  ILIKE '%o%'";
    struct Case {
        std::string group, region;
    };
    // The parentheses around the two regions are essential. AND binds tighter than OR, so without
    // them the condition would read North, or West with an "o" in its name, and North would be
    // listed whatever was typed.
    for (const Case& c : {Case{"analysts", search},
                          Case{"managers", "\n   ((" + REGION + "  = 'North') OR \n   (" + REGION + "  = 'West')) AND" +
                                               search}}) {
        SCOPED_TRACE(c.group);
        Handoff handoff;
        translate(mdx, handoff, c.group);
        ASSERT_EQ(handoff.calls.size(), 1u);
        EXPECT_EQ(handoff.calls[0].sql_text_where.at("Region"), c.region);
    }
}

// The members an exclusion set names are collapsed; the user's access filters are not.
TEST(StatementTranslation, AccessFiltersNeverCollapse) {
    // The collapse is on the columns, where Year is the only level, while Store and brand stand on
    // the rows. Managers have filters on exactly those two row levels, so a role filter mistaken
    // for a collapsed member would show up in the brand column.
    const std::string mdx =
        "SELECT NON EMPTY Hierarchize({{-{[dimension].[Date].[Year].&[2024]}}, {[dimension].[Date].[Year]."
        "AllMembers}}) DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS , NON EMPTY "
        "CrossJoin(Hierarchize({DrilldownLevel({[dimension].[Store].[All]},,,INCLUDE_CALC_MEMBERS)}), "
        "Hierarchize({DrilldownLevel({[dimension].[brand].[All]},,,INCLUDE_CALC_MEMBERS)})) DIMENSION "
        "PROPERTIES "
        "PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS  FROM [Sales] WHERE ([Measures].[Revenue])" +
        CELL_PROPERTIES;
    for (const std::string group : {"analysts", "managers"}) {
        SCOPED_TRACE(group);
        Handoff handoff;
        translate(mdx, handoff, group);
        ASSERT_EQ(handoff.calls.size(), 1u);
        const QueryParts& parts = handoff.calls[0];
        // The brands of the regions the manager may see stay visible.
        EXPECT_EQ(parts.sql_text_select.at("brand"), BRAND + " as BRAND_GR");
        // Nothing follows Year on its own axis, so no level depends on the collapse. The levels on
        // the rows are not affected by it.
        EXPECT_TRUE(parts.collaps_dependencies.empty());
    }
    // A collapse on rows reaches the single-level hierarchy after it, for both users alike.
    const std::string rows_collapse = "SELECT {[Measures].[Revenue]} ON COLUMNS , NON EMPTY "
                                      "Hierarchize({{-{[dimension].[Store].[Region].&[West]}},"
                                      " CrossJoin({[dimension].[Store].[Region].AllMembers}, "
                                      "{([dimension].[brand].[brand].AllMembers)})}) ON ROWS "
                                      " FROM [Sales]";
    for (const std::string group : {"analysts", "managers"}) {
        SCOPED_TRACE(group);
        Handoff handoff;
        translate(rows_collapse, handoff, group);
        ASSERT_EQ(handoff.calls.size(), 1u);
        // Only West, the member the statement excludes, is in the list, for managers too, although
        // their role names both North and West. '[All]' stands beside it so that brands also roll
        // up where the region itself is already rolled up.
        EXPECT_EQ(handoff.calls[0].sql_text_select.at("brand"),
                  "CASE WHEN " + REGION + " in ('West', '[All]') THEN '[All]' ELSE " + BRAND +
                      " END as BRAND_GR");
    }
}

// The engine's literal quoting holds in every literal translation writes, and each key reaches it whole: a
// key's "]" comes doubled in the statement, as Excel writes it, and a parenthesis or brace in it ends no call
// or set.
TEST(StatementTranslation, LiteralsUseTheEnginesQuoting) {
    // The key is the bare text of the member as stored, and quoted is the literal expected for it
    // in each of the three SQL texts checked below.
    struct Case {
        std::string key, quoted;  // quoted: the ClickHouse literal
    };
    // In the first key the backslash is doubled and the quote gets a backslash of its own.
    // Escaping only the quote would let the key's backslash cancel it and end the literal early,
    // turning the rest of the key into SQL.
    for (const Case& c : {
             Case{"x\\' OR 1=1 --", "'x\\\\\\' OR 1=1 --'"},
             Case{"a]b", "'a]b'"},
             Case{"]", "']'"},
             Case{"a]]b", "'a]]b'"},
             Case{"x]", "'x]'"},
             Case{"it's [x]", "'it\\'s [x]'"},
             Case{"(", "'('"},  // parentheses in keys end no call
             Case{"a)", "'a)'"},
             Case{"a{b", "'a{b'"},  // braces in keys end no exclusion set
             Case{"}{", "'}{'"},
         }) {
        SCOPED_TRACE(c.key);
        // Makes the MDX spelling of the key: a]b is written a]]b, and a]]b becomes a]]]]b. Reading
        // has to halve the brackets exactly once to get the key back.
        const std::string k = replace_all(c.key, "]", "]]");
        // The same key is used in three places that are read and written by different steps: the
        // expanded member on columns, the exclusion set on rows and the slicer.
        const std::string mdx =
            "SELECT NON EMPTY Hierarchize(DrilldownMember({{DrilldownLevel({[dimension].[Date].[All]},,,"
            "INCLUDE_CALC_MEMBERS)}}, {[dimension].[Date].[Year].&[" +
            k +
            "]},,,INCLUDE_CALC_MEMBERS)) ON COLUMNS , "
            "NON EMPTY Hierarchize({{-{[dimension].[Store].[Region].&[" +
            k +
            "]}}, CrossJoin({[dimension].[Store]."
            "[Region].AllMembers}, {([dimension].[brand].[brand].AllMembers)})}) ON ROWS  FROM [Sales] "
            "WHERE ([dimension].[Product].[Category].&[" +
            k + "])";
        Handoff handoff;
        // With the conversion of fields to strings off, conditions compare the bare column, as in
        // p.category below. The drilled and collapsed items still convert, because their branches
        // mix a column with the text '[All]' and need one type.
        const Translation t = translate_statement(mdx, "shop", sales_cube("analysts"), ClickHouseDialect(),
                                                  {.convert_fields_to_string = false}, handoff.callback());
        ASSERT_EQ(handoff.calls.size(), 1u);
        const QueryParts& parts = handoff.calls[0];
        // The expanded year decides whether a row shows its month or '[All]', so the key lands
        // inside the condition of the if.
        EXPECT_EQ(parts.sql_text_select.at("Month"),
                  "if((EXTRACT(YEAR FROM c.day)  = " + c.quoted + "), toString(c.month_name), '[All]') as MONTH_GR");
        // Here the key comes from the exclusion set and becomes an element of the collapse list.
        EXPECT_EQ(parts.sql_text_select.at("brand"),
                  "if(toString(st.region) in (" + c.quoted + ", '[All]'), '[All]', toString(p.brand)) as BRAND_GR");
        // The slicer's key ends in an ordinary condition on the level.
        EXPECT_EQ(parts.sql_text_where.at("Category"), "\n   ((p.category  = " + c.quoted + "))");
        // The drilled member goes back to the reply's writer with its key whole.
        EXPECT_EQ(t.filter_drilldown, Value::parse(R"({"Year": [[)" + Value(c.key).dump() + "]]}"));
    }
}

// Statements that cannot be understood against the cube raise an error instead of returning the
// refusal text.
TEST(StatementTranslation, FailsOnStatementsTheCubeCannotServe) {
    // Besides the search without its set, these name an unknown hierarchy, an unknown measure and
    // a member with four keys, one more than the three levels Region, City and Store can take.
    for (const std::string& mdx : {
             // A member search without its set of filtered members.
             std::string("WITH MEMBER [Measures].cChildren AS '1' SELECT {[Measures].cChildren} ON COLUMNS  "
                         "FROM [Sales]"),
             std::string("SELECT {[dimension].[Nowhere].Members} ON COLUMNS  FROM [Sales]"),
             std::string("SELECT {[Measures].[Nowhere]} ON COLUMNS  FROM [Sales]"),
             std::string("SELECT {[dimension].[Store].[Store].&[a].&[b].&[c].&[d]} ON COLUMNS  FROM [Sales]"),
         }) {
        SCOPED_TRACE(mdx);
        Handoff handoff;
        // Types derived from std::runtime_error pass as well, so this does not pin down which
        // error is raised.
        EXPECT_THROW(translate(mdx, handoff), std::runtime_error);
        // The failure has to come before SQL assembly, so that no half-understood query is ever
        // built.
        EXPECT_TRUE(handoff.calls.empty());
    }
}

// The statement is logged only on request, since it can hold the member names a user has asked
// for.
TEST(StatementTranslation, DebugBannersOnlyWithWriteLog) {
    // Created before the first translation, so that it is in place for both of them.
    qv::peers::LogCapture log;
    Handoff handoff;
    const std::string mdx = "SELECT {[Measures].[Revenue]} ON COLUMNS  FROM [Sales]";
    translate(mdx, handoff);
    EXPECT_EQ(log.count("debug"), 0u);
    translate(mdx, handoff, "analysts", {.write_log = true});
    // The count runs over both translations. As the first one logged nothing, the two messages
    // belong to the second: one banner for the request and one for the MDX text.
    EXPECT_EQ(log.count("debug"), 2u);
    EXPECT_NE(log.text().find("===== REQUEST: shop / Sales =====\n"), std::string::npos) << log.text();
    // The statement starts on the line right below its banner.
    EXPECT_NE(log.text().find("===== MDX =====\nSELECT"), std::string::npos) << log.text();
}

} // namespace
} // namespace qv::mdx
