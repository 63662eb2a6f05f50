/*
 * Checks how a unique member name is split into level, parent, depth and keys, and how level and
 * hierarchy names are looked up in a cube. A table of names runs through get_member_info and the
 * result is compared field by field with the expected row. Further tests fix the entry order of
 * to_value(), the names that throw, and the lookups get_hierarchy, get_child_name and
 * get_parent_name_list. Each test takes its own cube from mdx_cube(), so the tests share no state.
 */
#include "mdx/member_names.h"

#include "mdx_fixtures.h"

#include <gtest/gtest.h>

namespace qv::mdx {
namespace {

using Strings = std::vector<std::string>;
using qv::testing::mdx_cube;

// One row of the table: the name to read, then the values expected in MemberInfo. Rows are filled
// by position, so swapping two neighbours of one type still compiles but compares the wrong
// values.
struct InfoCase {
    std::string_view name;
    std::string level_name, member_name;
    std::optional<std::string> parent_unique_name;
    std::string level_unique_name;
    long level_number;
    // Unset for the All member, otherwise level_number minus 1, which comes to -1 for a level name
    // without keys. The two must stay distinct, because the loop derives the expected all_member
    // flag from this field.
    std::optional<long> parent_level;
    long parent_count;
    // till_current holds the first level_number levels of the hierarchy, and tuple has one key for
    // each of them. till_child goes one level further, except for a member on the last level:
    // nothing lies below Month, so both lists are Year, Quarter, Month.
    Strings till_current, till_child, tuple;
};

// The first row traced: the two keys 2024 and Q1 put the member on level 2, Quarter. Cutting off
// the last key part gives the parent, whose level part stays Quarter although 2024 is a year. With
// a single key nothing is left to cut, so the parent is the (All) name.
TEST(GetMemberInfo, DescribesMembersFromTheirUniqueNames) {
    const Value cube = mdx_cube();
    // With a trailing .Children, member_name keeps the text that follows the last key's opening,
    // as in "Jan].Children", while member_tuple holds the keys alone. A year with levels below it
    // keeps its key 2024; on the last level the key turns into the text Null.
    for (const InfoCase& c : {
             InfoCase{"[dimension].[Calendar].[Quarter].&[2024].&[Q1]", "Quarter", "Q1",
                      "[dimension].[Calendar].[Quarter].&[2024]", "[dimension].[Calendar].[Quarter]", 2, 1, 2,
                      {"Year", "Quarter"}, {"Year", "Quarter", "Month"}, {"2024", "Q1"}},
             InfoCase{"[dimension].[Region].&[East]", "Region", "East", "[dimension].[Region].[(All)]",
                      "[dimension].[Region].[Region]", 1, 0, 1, {"Region"}, {"Region"}, {"East"}},
             InfoCase{"[dimension].[Calendar].[All]", "Calendar", "All", std::nullopt,
                      "[dimension].[Calendar].[(All)]", 0, std::nullopt, 0, {}, {"Year"}, {}},
             // A key that is the text All names a member like any other: only the name without key parts is
             // the All member, as the reply writes it.
             InfoCase{"[dimension].[Region].&[All]", "Region", "All", "[dimension].[Region].[(All)]",
                      "[dimension].[Region].[Region]", 1, 0, 1, {"Region"}, {"Region"}, {"All"}},
             InfoCase{"[dimension].[Calendar].[Quarter].&[All].&[All]", "Quarter", "All",
                      "[dimension].[Calendar].[Quarter].&[All]", "[dimension].[Calendar].[Quarter]", 2, 1, 2,
                      {"Year", "Quarter"}, {"Year", "Quarter", "Month"}, {"All", "All"}},
             // Children of a member on the last level: its last key becomes Null.
             InfoCase{"[dimension].[Calendar].[Month].&[2024].&[Q1].&[Jan].Children", "Month", "Jan].Children",
                      "[dimension].[Calendar].[Month].&[2024].&[Q1]", "[dimension].[Calendar].[Month]", 3, 2, 3,
                      {"Year", "Quarter", "Month"}, {"Year", "Quarter", "Month"}, {"2024", "Q1", "Null"}},
             InfoCase{"[dimension].[Calendar].[Year].&[2024].Children", "Year", "2024].Children",
                      "[dimension].[Calendar].[(All)]", "[dimension].[Calendar].[Year]", 1, 0, 1, {"Year"},
                      {"Year", "Quarter"}, {"2024"}},
             InfoCase{"[dimension].[Region].&[East].Children", "Region", "East].Children",
                      "[dimension].[Region].[(All)]", "[dimension].[Region].[Region]", 1, 0, 1, {"Region"},
                      {"Region"}, {"Null"}},
             // No key part and not All: the last level, level number 0.
             InfoCase{"[dimension].[Calendar].[Quarter]", "Month", "Quarter", "[dimension].[Calendar].[(All)]",
                      "[dimension].[Calendar].[Month]", 0, -1, 0, {}, {"Year"}, {}},
             // Only the first member of a list counts.
             InfoCase{"[dimension].[Region].&[East],[dimension].[Region].&[West]", "Region", "East",
                      "[dimension].[Region].[(All)]", "[dimension].[Region].[Region]", 1, 0, 1, {"Region"},
                      {"Region"}, {"East"}},
             // Keys are taken as written, "&" included; a "]" of a key comes doubled and is read back once.
             InfoCase{"[dimension].[Region].&[R&D]", "Region", "R&D", "[dimension].[Region].[(All)]",
                      "[dimension].[Region].[Region]", 1, 0, 1, {"Region"}, {"Region"}, {"R&D"}},
             InfoCase{"[dimension].[Region].&[a]]b]", "Region", "a]b", "[dimension].[Region].[(All)]",
                      "[dimension].[Region].[Region]", 1, 0, 1, {"Region"}, {"Region"}, {"a]b"}},
             InfoCase{"[dimension].[Region].&[a]]]]b]", "Region", "a]]b", "[dimension].[Region].[(All)]",
                      "[dimension].[Region].[Region]", 1, 0, 1, {"Region"}, {"Region"}, {"a]]b"}},
             // Keys "x]" and "]": the parent keeps its key part as written.
             InfoCase{"[dimension].[Calendar].[Quarter].&[x]]].&[]]]", "Quarter", "]",
                      "[dimension].[Calendar].[Quarter].&[x]]]", "[dimension].[Calendar].[Quarter]", 2, 1, 2,
                      {"Year", "Quarter"}, {"Year", "Quarter", "Month"}, {"x]", "]"}},
             // Keys that look like the name around them: "x].&[y" is one key; "All]" and "x[All" are no All
             // member; ".Children" inside the last key asks for no children; ",[" inside a key ends no member.
             InfoCase{"[dimension].[Region].&[x]].&[y]", "Region", "x].&[y", "[dimension].[Region].[(All)]",
                      "[dimension].[Region].[Region]", 1, 0, 1, {"Region"}, {"Region"}, {"x].&[y"}},
             InfoCase{"[dimension].[Region].&[All]]]", "Region", "All]", "[dimension].[Region].[(All)]",
                      "[dimension].[Region].[Region]", 1, 0, 1, {"Region"}, {"Region"}, {"All]"}},
             InfoCase{"[dimension].[Region].&[x[All]", "Region", "x[All", "[dimension].[Region].[(All)]",
                      "[dimension].[Region].[Region]", 1, 0, 1, {"Region"}, {"Region"}, {"x[All"}},
             InfoCase{"[dimension].[Calendar].[Month].&[2024].&[a.&[b].&[c.Children]", "Month", "c.Children",
                      "[dimension].[Calendar].[Month].&[2024].&[a.&[b]", "[dimension].[Calendar].[Month]", 3, 2, 3,
                      {"Year", "Quarter", "Month"}, {"Year", "Quarter", "Month"}, {"2024", "a.&[b", "c.Children"}},
             InfoCase{"[dimension].[Calendar].[Month].&[2024].&[Q]]1].&[Jan].Children", "Month", "Jan].Children",
                      "[dimension].[Calendar].[Month].&[2024].&[Q]]1]", "[dimension].[Calendar].[Month]", 3, 2, 3,
                      {"Year", "Quarter", "Month"}, {"Year", "Quarter", "Month"}, {"2024", "Q]1", "Null"}},
             InfoCase{"[dimension].[Region].&[a,[b],[dimension].[Region].&[West]", "Region", "a,[b",
                      "[dimension].[Region].[(All)]", "[dimension].[Region].[Region]", 1, 0, 1, {"Region"},
                      {"Region"}, {"a,[b"}},
         }) {
        SCOPED_TRACE(c.name);
        const MemberInfo info = get_member_info(cube, c.name);
        EXPECT_EQ(info.level_name, c.level_name);
        EXPECT_EQ(info.member_name, c.member_name);
        EXPECT_EQ(info.parent_unique_name, c.parent_unique_name);
        EXPECT_EQ(info.level_unique_name, c.level_unique_name);
        EXPECT_EQ(info.level_number, c.level_number);
        EXPECT_EQ(info.parent_level, c.parent_level);
        EXPECT_EQ(info.parent_count, c.parent_count);
        EXPECT_EQ(info.levels_till_current, c.till_current);
        EXPECT_EQ(info.levels_till_child, c.till_child);
        EXPECT_EQ(info.member_tuple, c.tuple);
        // The flag has no column of its own: a row without parent_level is the All member. The key
        // written &[All] has parent level 0, so it must give false.
        EXPECT_EQ(info.all_member, !c.parent_level.has_value());
    }
}

TEST(GetMemberInfo, AsValueHasTheElevenEntriesInOrder) {
    const Value v = get_member_info(mdx_cube(), "[dimension].[Calendar].[All]").to_value();
    Strings keys;
    // Walks the entries instead of asking for them by name, so a moved, added or lacking entry
    // changes the list and fails.
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (Strings{"hierarchy_name", "level_name", "member_name", "parent_unique_name",
                             "level_unique_name", "level_number", "parent_level", "parent_count",
                             "levels_till_current", "levels_till_child", "member_tuple"}));
    // An unset optional keeps its entry and holds null, while an empty list stays an empty array.
    EXPECT_TRUE(v["parent_unique_name"].is_null());
    EXPECT_EQ(v["member_tuple"], Value::array());
}

// A name that cannot be resolved throws instead of giving a half-filled MemberInfo. Keys are
// counted against the depth of the hierarchy: Region has one level, so a second key is too many;
// Calendar has three, so a fourth is.
TEST(GetMemberInfo, FailsOnNamesThatDoNotResolve) {
    const Value cube = mdx_cube();
    for (std::string_view name : {
             "[dimension]",                                            // no hierarchy part
             "[dimension].[Nowhere].&[x]",                             // unknown hierarchy
             "[dimension].[Region].[Region].&[East].&[x]",             // more keys than levels
             "[dimension].[Calendar].[Month].&[1].&[2].&[3].&[4]",
         }) {
        SCOPED_TRACE(name);
        EXPECT_THROW(get_member_info(cube, name), std::runtime_error);
    }
    // The name resolves in the test cube, but an empty cube has no hierarchy to find it in.
    // get_child_name and get_parent_name_list answer an empty cube without throwing.
    EXPECT_THROW(get_member_info(Value::object(), "[dimension].[Region].&[East]"), std::runtime_error);
}

TEST(HierarchyLookups, ResolveLevelsAndHierarchies) {
    const Value cube = mdx_cube();
    // Addresses are compared, not contents: get_hierarchy returns a reference into the cube it was
    // given, whether asked by hierarchy or by level name. The cube has to outlive that reference,
    // so it is a named variable here, not a temporary.
    EXPECT_EQ(&get_hierarchy(cube, "Quarter"), &get_hierarchy(cube, "Calendar"));
    EXPECT_EQ(&get_hierarchy(cube, "Quarter"), &cube["cube_objects"]["Calendar"]);
    EXPECT_THROW(get_hierarchy(cube, "Measures"), std::runtime_error);
    EXPECT_THROW(get_hierarchy(cube, "Nowhere"), std::runtime_error);

    // One step down: a hierarchy gives its first level, and the last level gives itself. A measure
    // key such as F000_Sales comes back unchanged.
    EXPECT_EQ(get_child_name(cube, "Calendar"), "Year");
    EXPECT_EQ(get_child_name(cube, "Month"), "Month");
    EXPECT_EQ(get_child_name(cube, "F000_Sales"), "F000_Sales");
    EXPECT_EQ(get_child_name(Value::object(), "Calendar"), "Calendar");  // no cube loaded yet

    // The path from the top level down to the named one, which is included. Names that are no
    // level, even a hierarchy's own, come back as a list of one, where get_hierarchy would throw
    // for Measures or Nowhere.
    EXPECT_EQ(get_parent_name_list(cube, "Quarter"), (Strings{"Year", "Quarter"}));
    EXPECT_EQ(get_parent_name_list(cube, "Month"), (Strings{"Year", "Quarter", "Month"}));
    EXPECT_EQ(get_parent_name_list(cube, "Region"), (Strings{"Region"}));
    EXPECT_EQ(get_parent_name_list(cube, "Calendar"), (Strings{"Calendar"}));
    EXPECT_EQ(get_parent_name_list(cube, "Measures"), (Strings{"Measures"}));
    EXPECT_EQ(get_parent_name_list(cube, "Nowhere"), (Strings{"Nowhere"}));
    EXPECT_EQ(get_parent_name_list(Value::object(), "Year"), (Strings{"Year"}));
}

} // namespace
} // namespace qv::mdx
