/*
 * Checks what get_query_fields reads out of the text of an MDX statement. The kind passed in
 * selects the answer: "measures", "dimension" and "olap" give a list of names, while "filter" and
 * "filter_drilldown" give a map from level name to key tuples. Most tests hand a table of texts
 * and expected JSON to expect_fields, with drill_member building nested drill calls and
 * cube_with_access adding a role's filters to the cube. The later tests cover keys that hold
 * brackets, very long statements, and the input that has to end in an exception.
 */
#include "mdx/query_fields.h"

#include "common/errors.h"
#include "mdx/mdx_text.h"
#include "mdx_fixtures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv::mdx {
namespace {

using qv::testing::mdx_cube;

// Excel's forms, shortened: S is a set without member keys, ICM ends every DrilldownMember call.
const std::string S = "{[dimension].[Calendar].[Year].Members}";
const std::string ICM = "INCLUDE_CALC_MEMBERS";
const std::string Y2024 = "[dimension].[Calendar].[Year].&[2024]";
// Lies under Y2024 and repeats its key first, so its tuple is ["2024", "Q1"]. The drill-down tests
// need the pair, as a drilled quarter counts only together with its year.
const std::string Q2024_1 = "[dimension].[Calendar].[Quarter].&[2024].&[Q1]";

// Writes one drill call around a set. The result can be passed in again as the set, which puts the
// first drill innermost: drill_member(drill_member(S, Y2024), Q2024_1) drills the year inside and
// the quarter outside. The braces around the members are added here, so a plain comma list is
// enough.
std::string drill_member(const std::string& set, const std::string& members) {
    return "DrilldownMember(" + set + ", {" + members + "}, " + ICM + ")";
}

// Gives a fresh cube whose access_filters entry is replaced by the parsed JSON. The JSON has the
// shape of the "filter" answer: level names as keys, each with a list of key tuples, or the text
// "[All]" where no member is left.
Value cube_with_access(std::string_view access_filters) {
    Value cube = mdx_cube();
    cube["access_filters"] = Value::parse(access_filters);
    return cube;
}

struct Case {
    std::string text;
    std::string expected;  // JSON
};

// Both sides are compared as parsed values, so blanks in the expected JSON do not matter. A
// mismatch does not stop the loop; the trace tells which text failed.
void expect_fields(const Value& cube, std::string_view kind, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(get_query_fields(cube, c.text, kind), Value::parse(c.expected));
    }
}

// A key is "F", the position of the mention padded to three digits, and the measure's name.
// Mentions are counted, not distinct measures: Sales named a second time in third place becomes
// F002_Sales.
TEST(QueryFields, Measures) {
    expect_fields(mdx_cube(), "measures",
                  {
                      {"{[Measures].[Sales],[Measures].[Cost],[Measures].[Sales]}",
                       R"(["F000_Sales", "F001_Cost", "F002_Sales"])"},
                      {"SELECT {[Measures].[Sales]} ON COLUMNS FROM [Sales] WHERE ([Measures].[Cost])",
                       R"(["F000_Sales", "F001_Cost"])"},
                      {"[Measures].[a]]b]", R"(["F000_ab"])"},  // every "]" goes
                      {"[measures].[Sales]", "[]"},               // case-sensitive
                      {"", "[]"},
                  });
    // Goes past the padding: position 999 still fits three digits, and position 1000 has to widen
    // to four instead of being cut.
    std::string many;
    for (int i = 0; i < 1001; ++i) many += "[Measures].[Sales],";
    const Value keys = get_query_fields(mdx_cube(), many, "measures");
    // Stops the test when the list is too short, before the two reads by position below.
    ASSERT_EQ(keys.size(), 1001u);
    EXPECT_EQ(keys[999], "F999_Sales");
    EXPECT_EQ(keys[1000], "F1000_Sales");
}

// A hierarchy stands for its first level, so Calendar gives Year, and the children of a year add
// Quarter. Levels come in the order the text names them. An unknown hierarchy comes back under its
// own name here, whereas the "filter" kind throws for an unknown member.
TEST(QueryFields, AxisLevels) {
    expect_fields(mdx_cube(), "dimension",
                  {
                      {"{[dimension].[Calendar].Members}", R"(["Year"])"},
                      {"{[dimension].[Calendar].[Year].Members, [dimension].[Calendar].[All]}", R"(["Year"])"},
                      {"{[dimension].[Region].Members} * {[dimension].[Calendar].Members}", R"(["Region", "Year"])"},
                      {"[dimension].[Nowhere]", R"(["Nowhere"])"},
                      {"{[dimension].[Calendar].[All]}, {AddCalculatedMembers({" + Y2024 + ".Children})}",
                       R"(["Year", "Quarter"])"},
                      {"[Measures].[Sales]", "[]"},
                      // Excel's drill-down form: the drilled year shows the quarters.
                      {"SELECT NON EMPTY Hierarchize(DrilldownMember({{DrilldownLevel({[dimension].[Calendar].[All]},,,"
                       "INCLUDE_CALC_MEMBERS)}}, {" + Y2024 + "},,,INCLUDE_CALC_MEMBERS)) DIMENSION PROPERTIES "
                       "PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS FROM [Sales] WHERE ([Measures].[Sales])",
                       R"(["Year", "Quarter"])"},
                  });
}

// The name is taken from the text behind FROM or CUBE; with a subselect it is the one in the inner
// FROM, since the outer FROM is followed by a parenthesis. The last check passes an empty cube, so
// this kind must work without cube data.
TEST(QueryFields, CubeNames) {
    expect_fields(mdx_cube(), "olap",
                  {
                      {"SELECT {[Measures].[Sales]} ON 0 FROM [Sales] CELL PROPERTIES VALUE", R"(["Sales"])"},
                      {"REFRESH CUBE [Sales]", R"(["Sales"])"},
                      {"SELECT {[Measures].[Sales]} ON 0 FROM (SELECT ({[dimension].[Region].&[East]}) ON 0 FROM "
                       "[Sales]) WHERE ([dimension].[Region].&[East])",
                       R"(["Sales"])"},
                      {"SELECT 1", "[]"},
                  });
    EXPECT_EQ(get_query_fields(Value::object(), "SELECT {} ON 0 FROM [My Cube]", "olap"), Value::parse(R"(["My Cube"])"));
}

// Members are filed under the first level of their hierarchy, whatever their depth: a quarter goes
// under Year as ["2024", "Q1"], next to the shorter ["2023"]. A repeated member is kept once.
// Members inside drill calls are no filter, so those statements give an empty map.
TEST(QueryFields, FilterMapFromStatementMembers) {
    // AllMembers puts the text "[All]" where a tuple would stand, and order matters: it replaces
    // the members named before it, but a member named after it is added behind. The children of a
    // region give Null, as Region has no level below.
    expect_fields(
        mdx_cube(), "filter",
        {
            {"{[dimension].[Region].&[East],[dimension].[Region].&[West],[dimension].[Region].&[East]}",
             R"({"Region": [["East"], ["West"]]})"},
            {Q2024_1 + ", [dimension].[Calendar].[Year].&[2023]", R"({"Year": [["2024", "Q1"], ["2023"]]})"},
            // A member written without a level part is read with its first key only.
            {"[dimension].[Calendar].&[2024].&[Q1]", R"({"Year": [["2024"]]})"},
            {"[dimension].[Region].[Region].AllMembers", R"({"Region": ["[All]"]})"},
            {"{[dimension].[Region].&[East]}, [dimension].[Region].[Region].AllMembers", R"({"Region": ["[All]"]})"},
            {"[dimension].[Region].[Region].AllMembers, [dimension].[Region].&[East]",
             R"({"Region": ["[All]", ["East"]]})"},
            // Only the All member filters nothing; a key that is the text All is a member.
            {"[dimension].[Region].[All]", "{}"},
            {"[dimension].[Region].&[All]", R"({"Region": [["All"]]})"},
            {"[dimension].[Calendar].[Year].&[All], [dimension].[Calendar].[All]", R"({"Year": [["All"]]})"},
            {"Hierarchize({" + drill_member(S, Y2024) + "}), DrilldownLevel({[dimension].[Region].&[East]},,,"
                                                        "INCLUDE_CALC_MEMBERS)",
             "{}"},
            {"{AddCalculatedMembers({" + Y2024 + ".Children})}", R"({"Year": [["2024"]]})"},
            {"{AddCalculatedMembers({[dimension].[Region].&[East].Children})}", R"({"Region": [["Null"]]})"},
            // The children set replaces what the first scan found, in its place.
            {"[dimension].[Calendar].[Year].&[2023], [dimension].[Region].&[West], {AddCalculatedMembers({" +
                 Y2024 + ".Children})}",
             R"({"Year": [["2024"]], "Region": [["West"]]})"},
            // Subselect and slicer members of one statement.
            {"SELECT NON EMPTY {[Measures].[Sales]} ON COLUMNS FROM (SELECT ({[dimension].[Region].&[East], "
             "[dimension].[Region].&[West]}) ON COLUMNS FROM [Sales]) WHERE (" + Q2024_1 + ") CELL PROPERTIES VALUE",
             R"({"Region": [["East"], ["West"]], "Year": [["2024", "Q1"]]})"},
            {"SELECT {[Measures].[Sales]} ON 0 FROM [Sales]", "{}"},
        });
}

// The role's members are combined with those of the text, and a level the text does not mention is
// filtered all the same. Where nothing is common to both, as with West against a role for East,
// the level keeps an "[All]" entry. Dropping it would leave an empty map, which filters nothing.
TEST(QueryFields, AccessFiltersAlwaysHold) {
    const Value east = cube_with_access(R"({"Region": [["East"]]})");
    expect_fields(east, "filter",
                  {
                      {"", R"({"Region": [["East"]]})"},
                      {Y2024, R"({"Year": [["2024"]], "Region": [["East"]]})"},
                      {"{[dimension].[Region].&[East],[dimension].[Region].&[West]}", R"({"Region": [["East"]]})"},
                      {"{[dimension].[Region].&[West]}", R"({"Region": ["[All]"]})"},
                      {"[dimension].[Region].[Region].AllMembers", R"({"Region": ["[All]"]})"},
                      {"strtomember(\"[dimension].[Region].&[West]\") XL_PT0", R"({"Region": ["[All]"]})"},
                  });
    // Two tuples agree when one is the beginning of the other. The role's ["2024"] covers ["2024",
    // "Q1"], and the longer one is the result; ["2023"] agrees with nothing and drops out.
    expect_fields(cube_with_access(R"({"Year": [["2024"]]})"), "filter",
                  {
                      {Q2024_1, R"({"Year": [["2024", "Q1"]]})"},
                      {"[dimension].[Calendar].[Year].&[2023]", R"({"Year": ["[All]"]})"},
                      {"[dimension].[Calendar].[Year].&[2023], " + Y2024, R"({"Year": [["2024"]]})"},
                  });
    // The same rule the other way round: the text asks for the whole year, but the role's quarter
    // is longer and wins, so a wide request cannot widen the role.
    expect_fields(cube_with_access(R"({"Year": [["2024", "Q1"]]})"), "filter",
                  {{Y2024, R"({"Year": [["2024", "Q1"]]})"}});
    // A role that leaves no member: no row, whether or not the text filters the level.
    expect_fields(cube_with_access(R"({"Region": ["[All]"]})"), "filter",
                  {
                      {"", R"({"Region": ["[All]"]})"},
                      {"{[dimension].[Region].&[East]}", R"({"Region": ["[All]"]})"},
                      {"[dimension].[Region].[Region].AllMembers", R"({"Region": ["[All]"]})"},
                  });
    // The members both allow, in the order of the role's list; of two that agree the deeper is kept.
    expect_fields(cube_with_access(R"({"Year": [["2024", "Q2"], ["2023"], ["2024", "Q1"], ["2024", "Q2"]]})"), "filter",
                  {{Y2024 + ", [dimension].[Calendar].[Quarter].&[2023].&[Q3], " + Q2024_1,
                    R"({"Year": [["2024", "Q2"], ["2024", "Q1"], ["2023", "Q3"]]})"}});
    // An access filter on another level of the same hierarchy is a separate entry.
    expect_fields(cube_with_access(R"({"Quarter": [["Q1"]], "Region": [["East"], ["North"]]})"), "filter",
                  {{Y2024, R"({"Year": [["2024"]], "Quarter": [["Q1"]], "Region": [["East"], ["North"]]})"}});
}

// Unlike in the "filter" map, a member is filed under its own level, so a drilled quarter goes
// under Quarter with both keys. It stays only if the tuple above it is drilled too: ["2024", "Q1"]
// needs ["2024"] under Year.
TEST(QueryFields, DrillDownMap) {
    const std::string nested = drill_member(drill_member(S, Y2024), Q2024_1);
    // DrilldownLevel on Quarter takes over the tuples of Year, giving ["2024"] in place of a
    // single drilled ["2024", "Q1"]. With no drilled year there is nothing to take over, and the
    // map stays empty.
    expect_fields(mdx_cube(), "filter_drilldown",
                  {
                      {S, "{}"},
                      {drill_member(S, Y2024), R"({"Year": [["2024"]]})"},
                      {drill_member(S, Y2024 + ", " + Y2024), R"({"Year": [["2024"]]})"},
                      {nested, R"({"Year": [["2024"]], "Quarter": [["2024", "Q1"]]})"},
                      // A drilled quarter whose year is not drilled goes, and with it its level.
                      {drill_member(S, "[dimension].[Calendar].[Quarter].&[2023].&[Q2]"), "{}"},
                      {drill_member(drill_member(S, Y2024), "[dimension].[Calendar].[Quarter].&[2023].&[Q2], " +
                                                                Q2024_1),
                       R"({"Year": [["2024"]], "Quarter": [["2024", "Q1"]]})"},
                      // A level drilled as a whole shows what its parent level shows.
                      {"DrilldownLevel(" + drill_member(S, Y2024) + ", [dimension].[Calendar].[Quarter], " + ICM + ")",
                       R"({"Year": [["2024"]], "Quarter": [["2024"]]})"},
                      {"DrilldownLevel(" + S + ", [dimension].[Calendar].[Quarter], " + ICM + ")", "{}"},
                      {"DrilldownLevel(" + drill_member(drill_member(S, Y2024), Q2024_1) +
                           ", [dimension].[Calendar].[Quarter], " + ICM + ")",
                       R"({"Year": [["2024"]], "Quarter": [["2024"]]})"},
                      // Members without a level part are not read here.
                      {drill_member(S, "[dimension].[Region].&[East]"), "{}"},
                      // Calls of two hierarchies on two lines.
                      {drill_member(S, Y2024) + ",\n" +
                           drill_member("{[dimension].[Product].[Category].Members}",
                                        "[dimension].[Product].[Category].&[Bikes]"),
                       R"({"Year": [["2024"]], "Category": [["Bikes"]]})"},
                  });
}

// Drilling a member shows the level below it, so the axis gains Quarter for a year and Month for a
// quarter. A drilled month adds nothing, as Month is the last level. The list can name a level
// twice, as the last case shows, so its entries must not be taken as distinct.
TEST(QueryFields, DrilledLevelsJoinTheAxis) {
    const std::string month = "[dimension].[Calendar].[Month].&[2024].&[Q1].&[Jan]";
    expect_fields(mdx_cube(), "dimension",
                  {
                      {S, R"(["Year"])"},
                      {drill_member(S, Y2024), R"(["Year", "Quarter"])"},
                      {drill_member(drill_member(S, Y2024), Q2024_1), R"(["Year", "Quarter", "Month"])"},
                      {drill_member(drill_member(drill_member(S, Y2024), Q2024_1), month),
                       R"(["Year", "Quarter", "Month"])"},
                      {"DrilldownLevel(" + drill_member(S, Y2024) + ", [dimension].[Calendar].[Quarter], " + ICM + ")",
                       R"(["Year", "Quarter", "Month"])"},
                      {"{[dimension].[Region].Members}, " + drill_member(S, Y2024), R"(["Region", "Year", "Quarter"])"},
                      // The level below goes right after a drilled level, even where the axis has it already.
                      {"{[dimension].[Calendar].[All]}, {AddCalculatedMembers({" + Y2024 +
                           ".Children})}, {[dimension].[Region].Members}, " + drill_member(S, Y2024),
                       R"(["Year", "Quarter", "Region", "Quarter"])"},
                  });
}

// Excel writes a key's "]" doubled, as MDX writes every bracketed name; the key is read back whole, in every
// form a member is named in, and a "[" or ",[" inside a key is part of it.
TEST(QueryFields, KeysHoldingBracketsAreReadWhole) {
    for (const std::string key : {"a]b", "]", "a]]b", "x]", "[x]", "a[b", "a,[b", "x].&[y", "All]", "it's \\ ]]"}) {
        // key is what has to come back, k is how it stands in the statement: "a]b" is written
        // "a]]b", and the key "]" gives the member part &[]]].
        const std::string k = replace_all(key, "]", "]]");
        SCOPED_TRACE(key + " written " + k);
        // The expected values are built from the key directly instead of being parsed from JSON,
        // where the backslash in one of the keys would need escaping.
        const Value one = Value::array({Value::array({key})});
        const Value under_2024 = Value::array({Value::array({"2024", key})});
        const Value key_then_q1 = Value::array({Value::array({key, "Q1"})});
        // Puts the key in three places with a different follower each: before a comma and another
        // member, as the first of two keys, and last before the closing parenthesis.
        const Value filters = get_query_fields(
            mdx_cube(),
            "SELECT {[Measures].[Sales]} ON COLUMNS FROM (SELECT ({[dimension].[Region].&[" + k +
                "],[dimension].[Region].&[East]}) ON COLUMNS FROM [Sales]) WHERE ([dimension].[Calendar].[Quarter].&[" +
                k + "].&[Q1],[dimension].[Product].[Category].&[" + k + "])",
            "filter");
        EXPECT_EQ(filters["Region"], Value::array({Value::array({key}), Value::array({"East"})}));
        EXPECT_EQ(filters["Year"], key_then_q1);
        EXPECT_EQ(filters["Category"], one);
        EXPECT_EQ(get_query_fields(mdx_cube(), "{AddCalculatedMembers({[dimension].[Calendar].[Year].&[" + k +
                                                   "].Children})}",
                                   "filter")["Year"],
                  one);
        // Region has no level below, so its last key becomes Null whatever it holds. A key cut
        // short at an inner bracket would upset the .Children behind it and show up here.
        EXPECT_EQ(get_query_fields(mdx_cube(), "{AddCalculatedMembers({[dimension].[Region].&[" + k + "].Children})}",
                                   "filter"),
                  Value::parse(R"({"Region": [["Null"]]})"));
        // The year 2024 is drilled as well, because a quarter without its drilled year would be
        // dropped and the check would say nothing about the key.
        const std::string drilled =
            drill_member(drill_member(S, "[dimension].[Calendar].[Year].&[2024]"),
                         "[dimension].[Calendar].[Quarter].&[2024].&[" + k + "]");
        EXPECT_EQ(get_query_fields(mdx_cube(), drilled, "filter_drilldown")["Quarter"], under_2024);
        EXPECT_EQ(get_query_fields(mdx_cube(), drilled, "dimension"), Value::parse(R"(["Year", "Quarter", "Month"])"));
        EXPECT_EQ(get_query_fields(mdx_cube(),
                                   "{[dimension].[Calendar].[All]}, {AddCalculatedMembers({[dimension].[Calendar].[Year].&[" +
                                       k + "].Children})}",
                                   "dimension"),
                  Value::parse(R"(["Year", "Quarter"])"));
    }
}

// Long runs of doubled brackets are read in one pass, closed or not.
TEST(QueryFields, LongBracketRunsAreReadInOnePass) {
    // An even run: the 2,000,000 brackets pair up into 1,000,000 doubled ones and leave none to
    // close the key, so no member is read. Starting over at each bracket would make the work grow
    // with the square of the length.
    const std::string open = "{[dimension].[Region].&[" + std::string(2'000'000, ']');
    EXPECT_EQ(get_query_fields(mdx_cube(), open + "}", "filter"), Value::object());  // never closed
    // One more bracket closes the key, which then holds 1,000,000 brackets, one for each pair.
    const Value filters = get_query_fields(mdx_cube(), open + "]}", "filter");
    ASSERT_EQ(filters["Region"].size(), 1u);
    EXPECT_EQ(filters["Region"][0], Value::array({std::string(1'000'000, ']')}));
}

// Statements naming thousands of members, each twice: every member is kept once, where it first stood.
TEST(QueryFields, ManyMembersAreKeptOnceInOrder) {
    constexpr int kMembers = 3000;
    std::string named, drilled;
    // The second round repeats the names of the first in the same order, so 6000 mentions have to
    // shrink to 3000 members with m0 in front and m2999 at the end.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kMembers; ++i) {
            named += fmt::format("[dimension].[Region].&[m{}],", i);
            drilled += fmt::format("[dimension].[Calendar].[Quarter].&[2024].&[q{}],", i);
        }
    const Value filters = get_query_fields(mdx_cube(), "{" + named + "}", "filter");
    ASSERT_EQ(filters["Region"].size(), size_t{kMembers});
    EXPECT_EQ(filters["Region"][0], Value::parse(R"(["m0"])"));
    EXPECT_EQ(filters["Region"][kMembers - 1], Value::parse(fmt::format(R"(["m{}"])", kMembers - 1)));
    // The quarters are drilled around a call that drills 2024, their common year; without it they
    // would all be dropped.
    const Value drills = get_query_fields(mdx_cube(), drill_member(drill_member(S, Y2024), drilled), "filter_drilldown");
    ASSERT_EQ(drills["Quarter"].size(), size_t{kMembers});
    EXPECT_EQ(drills["Quarter"][1], Value::parse(R"(["2024", "q1"])"));
    std::string measures;
    // Measures are not reduced to distinct ones: two names in turn still give 3000 keys. The last
    // index, 2999, is odd, so the last key is F2999_Sales.
    for (int i = 0; i < kMembers; ++i) measures += i % 2 ? "[Measures].[Sales]," : "[Measures].[Cost],";
    const Value keys = get_query_fields(mdx_cube(), measures, "measures");
    ASSERT_EQ(keys.size(), size_t{kMembers});
    EXPECT_EQ(keys[kMembers - 1], fmt::format("F{}_Sales", kMembers - 1));
}

// Three kinds of failure are told apart by type: std::invalid_argument for an unknown kind,
// std::runtime_error for a member that does not resolve in the cube, and OlapError for a text over
// the size limit.
TEST(QueryFields, FailuresAndLimits) {
    const Value cube = mdx_cube();
    EXPECT_THROW(get_query_fields(cube, "x", "axes"), std::invalid_argument);
    EXPECT_THROW(get_query_fields(cube, "[dimension].[Nowhere].&[x]", "filter"), std::runtime_error);
    EXPECT_THROW(get_query_fields(cube, "[dimension].[Region].[Region].&[a].&[b]", "filter"), std::runtime_error);
    EXPECT_THROW(get_query_fields(cube, drill_member(S, "[dimension].[Nowhere].[X].&[1]"), "filter_drilldown"),
                 std::runtime_error);
    // A drilled member whose key is the text All is a year like any other.
    EXPECT_EQ(get_query_fields(cube, drill_member(S, "[dimension].[Calendar].[Year].&[All]"), "dimension"),
              Value::parse(R"(["Year", "Quarter"])"));
    // One byte over the limit and nothing but blanks, so the length alone has to cause the error;
    // a short text without measures gives an empty list.
    EXPECT_THROW(get_query_fields(cube, std::string(kMaxStatementBytes + 1, ' '), "measures"), OlapError);
}

TEST(QueryFields, HostileDrillDownCallsGetAnError) {
    // Calls that never end make the innermost-call pattern backtrack over every later call.
    std::string unended;
    // The calls open one inside the other, and the ending INCLUDE_CALC_MEMBERS comes once, after
    // the last of them. A search from an earlier call has to run across the later ones to reach
    // it.
    for (int i = 0; i < 3000; ++i) unended += "DrilldownMember(x";
    unended += "INCLUDE_CALC_MEMBERS)" + std::string(3000, ')');
    // Both kinds read drill calls, so both have to give up with an OlapError instead of running
    // on.
    EXPECT_THROW(get_query_fields(mdx_cube(), unended, "filter_drilldown"), OlapError);
    EXPECT_THROW(get_query_fields(mdx_cube(), unended, "dimension"), OlapError);
}

TEST(QueryFields, LargeStatementsWithSeveralDrillsAreRead) {
    // A long member set (Excel's filter selections) inside a chain of drills of every level.
    std::string members = "{[dimension].[Calendar].[Year].&[2024]";
    // These members have no level part, so the drill-down map passes over them. They are there for
    // their length, which the innermost call has to carry.
    for (int i = 0; i < 20'000; ++i) members += ", [dimension].[Region].&[Region number " + std::to_string(i) + "]";
    members += "}";
    std::string text = "{[dimension].[Calendar].[Year].Members}";
    // The first round wraps the long set, which brings its own braces and so ends up in two pairs.
    // The next seven drill 2024 again, yet the year is kept once. Whatever bound ends the calls in
    // the test above, it must let this statement through.
    for (int i = 0; i < 8; ++i) text = drill_member(text, i == 0 ? members : Y2024);
    // The outermost call drills the quarter, so it is found only if reading gets through the whole
    // chain; its year comes from the calls inside.
    text = drill_member(text, Q2024_1);
    EXPECT_EQ(get_query_fields(mdx_cube(), text, "filter_drilldown"),
              Value::parse(R"({"Year": [["2024"]], "Quarter": [["2024", "Q1"]]})"));
}

} // namespace
} // namespace qv::mdx
