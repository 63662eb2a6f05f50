/*
 * Checks the XML elements that member_rowset_row writes for one member, given the catalog, the
 * cube name and the member's unique name. There are three outcomes to keep apart: the row's text,
 * std::nullopt for a name that is no member, and an exception for one that cannot be resolved. Two
 * tests compare a whole row, so that order and spacing count; the others look for single elements
 * built by element().
 */
#include "mdx/member_rowset.h"

#include "mdx_fixtures.h"

#include <gtest/gtest.h>

namespace qv::mdx {
namespace {

using qv::testing::mdx_cube;

// Builds one element with the line break and indentation it has in a row, so that a plain
// substring search finds it. The tags on both sides make the match exact: East does not match a
// longer value. The value goes in as given, so callers pass it already escaped.
std::string element(std::string_view name, std::string_view value) {
    return "\n                            <" + std::string(name) + ">" + std::string(value) + "</" + std::string(name) + ">";
}

TEST(MemberRowset, AllMemberRow) {
    // The raw string is compared to the last blank, including the line break at the start and the
    // indentation at the end. The All member has no parent, so PARENT_LEVEL and PARENT_UNIQUE_NAME
    // are left out rather than written empty, and its MEMBER_KEY is 0 instead of a key.
    EXPECT_EQ(member_rowset_row(mdx_cube(), "Shop", "Sales", "[dimension].[Region].[All]"), R"(
                            <CATALOG_NAME>Shop</CATALOG_NAME>
                            <CUBE_NAME>Sales</CUBE_NAME>
                            <DIMENSION_UNIQUE_NAME>[dimension]</DIMENSION_UNIQUE_NAME>
                            <HIERARCHY_UNIQUE_NAME>[dimension].[Region]</HIERARCHY_UNIQUE_NAME>
                            <LEVEL_UNIQUE_NAME>[dimension].[Region].[(All)]</LEVEL_UNIQUE_NAME>
                            <LEVEL_NUMBER>0</LEVEL_NUMBER>
                            <MEMBER_ORDINAL>0</MEMBER_ORDINAL>
                            <MEMBER_NAME>All</MEMBER_NAME>
                            <MEMBER_UNIQUE_NAME>[dimension].[Region].[All]</MEMBER_UNIQUE_NAME>
                            <MEMBER_TYPE>2</MEMBER_TYPE>
                            <MEMBER_CAPTION>All</MEMBER_CAPTION>
                            <CHILDREN_CARDINALITY>17</CHILDREN_CARDINALITY>
                            <PARENT_COUNT>0</PARENT_COUNT>
                            <MEMBER_KEY>0</MEMBER_KEY>
                            <IS_PLACEHOLDERMEMBER>false</IS_PLACEHOLDERMEMBER>
                            <IS_DATAMEMBER>false</IS_DATAMEMBER>
                            )");
}

TEST(MemberRowset, MemberOfAMultiLevelHierarchy) {
    // Here both parent elements are present, between CHILDREN_CARDINALITY and PARENT_COUNT. The
    // name has two keys, so the level number is 2 and the parent level 1; MEMBER_KEY is the last
    // key alone, while the unique names keep the whole path.
    EXPECT_EQ(member_rowset_row(mdx_cube(), "Shop", "Sales", "[dimension].[Calendar].[Quarter].&[2024].&[Q1]"), R"(
                            <CATALOG_NAME>Shop</CATALOG_NAME>
                            <CUBE_NAME>Sales</CUBE_NAME>
                            <DIMENSION_UNIQUE_NAME>[dimension]</DIMENSION_UNIQUE_NAME>
                            <HIERARCHY_UNIQUE_NAME>[dimension].[Calendar]</HIERARCHY_UNIQUE_NAME>
                            <LEVEL_UNIQUE_NAME>[dimension].[Calendar].[Quarter]</LEVEL_UNIQUE_NAME>
                            <LEVEL_NUMBER>2</LEVEL_NUMBER>
                            <MEMBER_ORDINAL>1</MEMBER_ORDINAL>
                            <MEMBER_NAME>Q1</MEMBER_NAME>
                            <MEMBER_UNIQUE_NAME>[dimension].[Calendar].[Quarter].&amp;[2024].&amp;[Q1]</MEMBER_UNIQUE_NAME>
                            <MEMBER_TYPE>1</MEMBER_TYPE>
                            <MEMBER_CAPTION>Q1</MEMBER_CAPTION>
                            <CHILDREN_CARDINALITY>2</CHILDREN_CARDINALITY>
                            <PARENT_LEVEL>1</PARENT_LEVEL>
                            <PARENT_UNIQUE_NAME>[dimension].[Calendar].[Quarter].&amp;[2024]</PARENT_UNIQUE_NAME>
                            <PARENT_COUNT>2</PARENT_COUNT>
                            <MEMBER_KEY>Q1</MEMBER_KEY>
                            <IS_PLACEHOLDERMEMBER>false</IS_PLACEHOLDERMEMBER>
                            <IS_DATAMEMBER>false</IS_DATAMEMBER>
                            )");
}

TEST(MemberRowset, SingleLevelMembersListsAndEscaping) {
    // value() throws when no row came back, so the test ends here instead of searching an absent
    // text.
    const std::string east =
        member_rowset_row(mdx_cube(), "Shop", "Sales", "[dimension].[Region].&[East]").value();
    for (const auto& e : {element("LEVEL_UNIQUE_NAME", "[dimension].[Region].[Region]"), element("LEVEL_NUMBER", "1"),
                          element("MEMBER_ORDINAL", "0"), element("CHILDREN_CARDINALITY", "0"),
                          element("PARENT_LEVEL", "0"), element("PARENT_UNIQUE_NAME", "[dimension].[Region].[(All)]"),
                          element("PARENT_COUNT", "1"), element("MEMBER_KEY", "East")})
        EXPECT_NE(east.find(e), std::string::npos) << e;

    // A list is described by its first member; the name is repeated as sent.
    const std::string list = member_rowset_row(mdx_cube(), "Shop", "Sales",
                                               "[dimension].[Region].&[East],[dimension].[Region].&[West]")
                                 .value();
    EXPECT_NE(list.find(element("MEMBER_NAME", "East")), std::string::npos);
    EXPECT_NE(list.find(element("MEMBER_UNIQUE_NAME",
                                "[dimension].[Region].&amp;[East],[dimension].[Region].&amp;[West]")),
              std::string::npos);

    // Markup characters are escaped once in the names passed in and in those taken from the
    // member. The "&" before a key's bracket is escaped like the one inside the key, so &[R&D]
    // becomes &amp;[R&amp;D].
    const std::string odd =
        member_rowset_row(mdx_cube(), "A&B", "<Sales>", "[dimension].[Calendar].[Quarter].&[R&D].&[<x>]")
            .value();
    for (const auto& e : {element("CATALOG_NAME", "A&amp;B"), element("CUBE_NAME", "&lt;Sales&gt;"),
                          element("MEMBER_NAME", "&lt;x&gt;"), element("MEMBER_CAPTION", "&lt;x&gt;"),
                          element("MEMBER_KEY", "&lt;x&gt;"),
                          element("MEMBER_UNIQUE_NAME", "[dimension].[Calendar].[Quarter].&amp;[R&amp;D].&amp;[&lt;x&gt;]"),
                          element("PARENT_UNIQUE_NAME", "[dimension].[Calendar].[Quarter].&amp;[R&amp;D]")})
        EXPECT_NE(odd.find(e), std::string::npos) << e;

    // A key holding "]" comes doubled in the name: the member's name and key show it once, the unique names
    // keep it as sent.
    const std::string bracket =
        member_rowset_row(mdx_cube(), "Shop", "Sales", "[dimension].[Calendar].[Quarter].&[x]]].&[a]]b]").value();
    // Traced: in &[x]]].&[a]]b] the first key reads "x]" and the third bracket closes it; the
    // second key reads "a]b". The parent is cut from the name as sent, so it still ends in three
    // brackets.
    for (const auto& e : {element("MEMBER_NAME", "a]b"), element("MEMBER_CAPTION", "a]b"), element("MEMBER_KEY", "a]b"),
                          element("MEMBER_UNIQUE_NAME", "[dimension].[Calendar].[Quarter].&amp;[x]]].&amp;[a]]b]"),
                          element("PARENT_UNIQUE_NAME", "[dimension].[Calendar].[Quarter].&amp;[x]]]")})
        EXPECT_NE(bracket.find(e), std::string::npos) << e;
}

// The "&" is the whole difference from the name in AllMemberRow: with it the member gets level
// number 1, type 1, its own key and a parent.
TEST(MemberRowset, AKeyAllIsAMemberNotTheAllMember) {
    const std::string row = member_rowset_row(mdx_cube(), "Shop", "Sales", "[dimension].[Region].&[All]").value();
    for (const auto& e : {element("LEVEL_UNIQUE_NAME", "[dimension].[Region].[Region]"), element("LEVEL_NUMBER", "1"),
                          element("MEMBER_TYPE", "1"), element("MEMBER_KEY", "All"),
                          element("PARENT_UNIQUE_NAME", "[dimension].[Region].[(All)]")})
        EXPECT_NE(row.find(e), std::string::npos) << e;
}

// No row is an answer, not a failure: even a measure name such as [Measures].[Nowhere] gives
// std::nullopt without throwing. The first entry decides for a list, so one that starts with a
// measure gives no row although a region follows.
TEST(MemberRowset, NamesThatAreNoMemberGiveNoRow) {
    // Level and hierarchy names, measures: no member matches them. Described as a member, a level name would
    // get a parent level of -1 (the schema says unsignedInt) and the hierarchy's last level.
    for (const char* name : {"[dimension].[Calendar].[Year]", "[dimension].[Calendar].[Month]",
                             "[dimension].[Calendar]", "[dimension].[Region]", "[Measures].[Sales]",
                             "[Measures].[Nowhere]", "[Measures].[Sales],[dimension].[Region].&[East]"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(member_rowset_row(mdx_cube(), "Shop", "Sales", name), std::nullopt);
    }
    // A member keeps its row also after a level part that is not its own.
    EXPECT_NE(member_rowset_row(mdx_cube(), "Shop", "Sales", "[dimension].[Calendar].[Month].&[2024]"),
              std::nullopt);
}

// Names with a key or without brackets that do not resolve throw, so callers have to handle an
// exception besides std::nullopt. The second name has two keys for Region, which has one level.
TEST(MemberRowset, UnknownMembersFail) {
    EXPECT_THROW(member_rowset_row(mdx_cube(), "Shop", "Sales", "[dimension].[Hidden].&[x]"), std::runtime_error);
    EXPECT_THROW(member_rowset_row(mdx_cube(), "Shop", "Sales", "[dimension].[Region].&[a].&[b]"), std::runtime_error);
    EXPECT_THROW(member_rowset_row(mdx_cube(), "Shop", "Sales", "Region"), std::runtime_error);
}

} // namespace
} // namespace qv::mdx
