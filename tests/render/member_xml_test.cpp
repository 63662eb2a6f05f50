#include "render/member_xml.h"

#include <gtest/gtest.h>

namespace qv::render {
namespace {

CubeHierarchy hierarchy(std::string name, std::vector<std::string> levels) {
    CubeHierarchy h;
    h.name = std::move(name);
    h.many_levels = levels.size() > 1;
    h.hierarchy_levels = std::move(levels);
    h.child = h.hierarchy_levels.front();
    return h;
}

std::string member(const MemberWriter& writer, const CubeHierarchy& h, std::vector<std::string_view> keys) {
    std::string out;
    writer.member(out, HierarchyNames(h), keys);
    return out;
}

//! The text of element `name` in `xml`, or "(none)".
std::string field(const std::string& xml, const std::string& name) {
    const size_t start = xml.find("<" + name + ">");
    if (start == std::string::npos)
        return "(none)";
    const size_t from = start + name.size() + 2;
    return xml.substr(from, xml.find("</" + name + ">") - from);
}

std::string pad(int n) { return "\n" + std::string(static_cast<size_t>(n), ' '); }

TEST(MemberXml, MemberOfAHierarchyOfSeveralLevelsLaidOut) {
    const CubeHierarchy calendar = hierarchy("Calendar", {"Year", "Month"});
    const MemberWriter writer(Value::object(), false);
    EXPECT_EQ(member(writer, calendar, {"2024", "03"}),
              pad(20) + "<Member Hierarchy=\"[dimension].[Calendar]\">" +                       //
                  pad(24) + "<UName>[dimension].[Calendar].[Year].&amp;[2024].&amp;[03]</UName>" + //
                  pad(24) + "<Caption>03</Caption>" +                                            //
                  pad(24) + "<LName>[dimension].[Calendar].[Month]</LName>" +                    //
                  pad(24) + "<LNum>2</LNum>" +                                                   //
                  pad(24) + "<DisplayInfo>132072</DisplayInfo>" +                                //
                  pad(24) + "<PARENT_UNIQUE_NAME>[dimension].[Calendar].[Year].&amp;[2024]</PARENT_UNIQUE_NAME>" +
                  pad(24) + "<HIERARCHY_UNIQUE_NAME>[dimension].[Calendar]</HIERARCHY_UNIQUE_NAME>" + //
                  pad(20) + "</Member>" + pad(20));
}

TEST(MemberXml, MeasureAndAllMemberLaidOut) {
    const MemberWriter writer(Value::object(), false);
    std::string measure;
    writer.measure(measure, "F003_Net_Sales");
    EXPECT_EQ(measure, pad(16) + "<Member Hierarchy=\"[Measures]\">" + std::string(36, ' ') + //
                           pad(20) + "<UName>[Measures].[Net_Sales]</UName>" +               //
                           pad(20) + "<Caption>Net_Sales</Caption>" +                        //
                           pad(20) + "<LName>[Measures].[MeasuresLevel]</LName>" +           //
                           pad(20) + "<LNum>0</LNum>" +                                      //
                           pad(20) + "<HIERARCHY_UNIQUE_NAME>[Measures]</HIERARCHY_UNIQUE_NAME>" + //
                           pad(16) + "</Member>" + pad(16));
    // The All member of a single-level hierarchy keeps an empty DisplayInfo line.
    EXPECT_EQ(member(writer, hierarchy("Region", {"Region"}), {""}),
              pad(16) + "<Member Hierarchy=\"[dimension].[Region]\">" +      //
                  pad(20) + "<UName>[dimension].[Region].[All]</UName>" +    //
                  pad(20) + "<Caption>All</Caption>" +                       //
                  pad(20) + "<LName>[dimension].[Region].[(All)]</LName>" +  //
                  pad(20) + "<LNum>0</LNum>" +                               //
                  pad(20) +                                                  //
                  pad(20) + "<HIERARCHY_UNIQUE_NAME>[dimension].[Region]</HIERARCHY_UNIQUE_NAME>" + //
                  pad(16) + "</Member>" + pad(16));
}

TEST(MemberXml, KindsAndTheirNames) {
    const CubeHierarchy calendar = hierarchy("Calendar", {"Year", "Quarter", "Month"});
    const CubeHierarchy region = hierarchy("Region", {"Region"});
    const CubeHierarchy odd = hierarchy("R&D <x>", {"L'1", "L\"2"});
    Value drilled = Value::object();
    drilled["Year"] = Value::array({Value::array({"2024"})});
    drilled["Quarter"] = Value::array({Value::array({"2024", "Q1"}), Value::array({"", "Q2"}),
                                       Value::array({"a]", "]b["})});
    const MemberWriter plain(drilled, false);
    const MemberWriter asked(drilled, true);
    struct Case {
        std::string name;
        const MemberWriter* writer;
        const CubeHierarchy* h;
        std::vector<std::string_view> keys;
        std::string uname, caption, lname, lnum, display, parent;
    };
    const std::vector<Case> cases = {
        {"all member of several levels", &plain, &calendar, {""}, "[dimension].[Calendar].[All]", "All",
         "[dimension].[Calendar].[(All)]", "0", "66536", "(none)"},
        {"first level", &plain, &calendar, {"2025"}, "[dimension].[Calendar].[Year].&amp;[2025]", "2025",
         "[dimension].[Calendar].[Year]", "1", "132072", "[dimension].[Calendar].[All]"},
        {"first level, drilled", &plain, &calendar, {"2024"}, "[dimension].[Calendar].[Year].&amp;[2024]", "2024",
         "[dimension].[Calendar].[Year]", "1", "66536", "[dimension].[Calendar].[All]"},
        {"third level", &plain, &calendar, {"2024", "Q1", "Jan"},
         "[dimension].[Calendar].[Year].&amp;[2024].&amp;[Q1].&amp;[Jan]", "Jan", "[dimension].[Calendar].[Month]",
         "3", "132072", "[dimension].[Calendar].[Year].&amp;[2024].&amp;[Q1]"},
        {"drilled by its whole tuple only", &plain, &calendar, {"2025", "Q1"},
         "[dimension].[Calendar].[Year].&amp;[2025].&amp;[Q1]", "Q1", "[dimension].[Calendar].[Quarter]", "2",
         "132072", "[dimension].[Calendar].[Year].&amp;[2025]"},
        {"drilled under an empty value, named as the client sees it", &plain, &calendar, {"  empty", "Q2"},
         "[dimension].[Calendar].[Year].&amp;[].&amp;[Q2]", "Q2", "[dimension].[Calendar].[Quarter]", "2", "66536",
         "[dimension].[Calendar].[Year].&amp;[]"},
        {"more keys than levels", &plain, &calendar, {"a", "b", "c", "d"},
         "[dimension].[Calendar].[Year].&amp;[a].&amp;[b].&amp;[c].&amp;[d]", "d", "[dimension].[Calendar].[Month]",
         "4", "132072", "[dimension].[Calendar].[Year].&amp;[a].&amp;[b].&amp;[c]"},
        {"single level", &plain, &region, {"East"}, "[dimension].[Region].&amp;[East]", "East",
         "[dimension].[Region].[Region]", "1", "(none)", "[dimension].[Region].[All]"},
        {"an empty value", &plain, &region, {"  empty"}, "[dimension].[Region].&amp;[]", "",
         "[dimension].[Region].[Region]", "1", "(none)", "[dimension].[Region].[All]"},
        {"a real member named All is no All member", &plain, &region, {"All"}, "[dimension].[Region].&amp;[All]",
         "All", "[dimension].[Region].[Region]", "1", "(none)", "[dimension].[Region].[All]"},
        {"XL_PT in a key is an ordinary member unless the statement names calculated members", &plain, &region,
         {"MY_XL_PT"}, "[dimension].[Region].&amp;[MY_XL_PT]", "MY_XL_PT", "[dimension].[Region].[Region]", "1",
         "(none)", "[dimension].[Region].[All]"},
        {"an Excel calculated member", &asked, &region, {"XL_PT00000"}, "[dimension].[Region].[XL_PT00000]",
         "XL_PT00000", "[dimension].[Region].[(All)]", "1", "(none)", "[dimension].[Region].[All]"},
        {"an Excel calculated member of several levels", &asked, &calendar, {"XL_PT1", "x"},
         "[dimension].[Calendar].[XL_PT1]", "XL_PT1", "[dimension].[Calendar].[(All)]", "1", "(none)",
         "[dimension].[Calendar].[All]"},
        {"names and keys escaped once", &plain, &odd, {"a&b", "<&amp;>"},
         "[dimension].[R&amp;D &lt;x&gt;].[L&apos;1].&amp;[a&amp;b].&amp;[&lt;&amp;amp;&gt;]", "&lt;&amp;amp;&gt;",
         "[dimension].[R&amp;D &lt;x&gt;].[L&quot;2]", "2", "132072",
         "[dimension].[R&amp;D &lt;x&gt;].[L&apos;1].&amp;[a&amp;b]"},
        // A "]" of a key is doubled inside the unique names, so that a statement naming the member reads the
        // key back whole; the caption shows it once. A "[" needs nothing.
        {"keys holding brackets, single level", &plain, &region, {"a]]b]"}, "[dimension].[Region].&amp;[a]]]]b]]]",
         "a]]b]", "[dimension].[Region].[Region]", "1", "(none)", "[dimension].[Region].[All]"},
        {"keys holding brackets, several levels, drilled", &plain, &calendar, {"a]", "]b["},
         "[dimension].[Calendar].[Year].&amp;[a]]].&amp;[]]b[]", "]b[", "[dimension].[Calendar].[Quarter]", "2",
         "66536", "[dimension].[Calendar].[Year].&amp;[a]]]"},
        {"a calculated member's name is doubled too", &asked, &region, {"XL_PT]0"}, "[dimension].[Region].[XL_PT]]0]",
         "XL_PT]0", "[dimension].[Region].[(All)]", "1", "(none)", "[dimension].[Region].[All]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string xml = member(*c.writer, *c.h, c.keys);
        EXPECT_EQ(field(xml, "UName"), c.uname);
        EXPECT_EQ(field(xml, "Caption"), c.caption);
        EXPECT_EQ(field(xml, "LName"), c.lname);
        EXPECT_EQ(field(xml, "LNum"), c.lnum);
        EXPECT_EQ(field(xml, "DisplayInfo"), c.display);
        EXPECT_EQ(field(xml, "PARENT_UNIQUE_NAME"), c.parent);
        EXPECT_EQ(xml.find("<Member Hierarchy=\"" + field(xml, "HIERARCHY_UNIQUE_NAME") + "\">"), xml.find('<'));
    }
}

} // namespace
} // namespace qv::render
