// MDX reading over a cube definition that the definition store made from a cube script.
#include "common/test_support.h"
#include "definitions/db_methods.h"
#include "mdx/filter_conditions.h"
#include "mdx/member_names.h"
#include "mdx/member_rowset.h"
#include "mdx/query_fields.h"
#include "mdx_fixtures.h"

#include <gtest/gtest.h>

namespace qv::mdx {
namespace {

Value sales_cube(const std::string& group) {
    const std::string script = qv::testing::read_file(std::string(QV_FIXTURE_DIR) + "/mdx/sales_cube.sql");
    return DB_METHODS().get_cube_definition(script, "ann", Value::array({group}));
}

// What Excel sends after the user expanded the year 2024 with a region in the slicer.
const std::string kStatement =
    "SELECT NON EMPTY Hierarchize(DrilldownMember({{DrilldownLevel({[dimension].[Date].[All]},,,INCLUDE_CALC_MEMBERS)}}, "
    "{[dimension].[Date].[Year].&[2024]},,,INCLUDE_CALC_MEMBERS)) DIMENSION PROPERTIES PARENT_UNIQUE_NAME,"
    "HIERARCHY_UNIQUE_NAME ON COLUMNS FROM [Sales] WHERE ([dimension].[Store].&[North],[Measures].[Revenue]) "
    "CELL PROPERTIES VALUE, FORMAT_STRING, LANGUAGE, BACK_COLOR, FORE_COLOR, FONT_FLAGS";

TEST(RealCube, ExcelStatementOfARestrictedUser) {
    const Value cube = sales_cube("managers");
    EXPECT_EQ(get_query_fields(cube, kStatement, "measures"), Value::parse(R"(["F000_Revenue"])"));
    const std::string columns = kStatement.substr(0, kStatement.find(" ON COLUMNS"));
    EXPECT_EQ(get_query_fields(cube, columns, "dimension"), Value::parse(R"(["Year", "Month"])"));
    // Over the whole statement the slicer's hierarchy counts too.
    EXPECT_EQ(get_query_fields(cube, kStatement, "dimension"), Value::parse(R"(["Year", "Month", "Region"])"));
    EXPECT_EQ(get_query_fields(cube, kStatement, "olap"), Value::parse(R"(["Sales"])"));
    EXPECT_EQ(get_query_fields(cube, kStatement, "filter_drilldown"), Value::parse(R"({"Year": [["2024"]]})"));

    // The slicer's region stays within the role's regions; the role's brands always apply.
    const Value filters = get_query_fields(cube, kStatement, "filter");
    EXPECT_EQ(filters, Value::parse(R"({"Region": [["North"]], "brand": [["Acme"]]})"));
    EXPECT_EQ(where_from_list(cube, qv::testing::GreenplumDialect(), true, filters, "in"),
              Value::parse(R"j({"Region": "\n   ((COALESCE(CAST(st.region AS TEXT),'')  = 'North'))",
                                "brand": "\n   ((COALESCE(CAST(p.brand AS TEXT),'')  = 'Acme'))"})j"));

    const std::string south = "SELECT {[Measures].[Revenue]} ON 0 FROM [Sales] WHERE ([dimension].[Store].&[South])";
    EXPECT_EQ(get_query_fields(cube, south, "filter"), Value::parse(R"({"Region": ["[All]"], "brand": [["Acme"]]})"));
}

TEST(RealCube, AccessFilterOnADeeperLevelRestrictsThatLevel) {
    const Value cube = sales_cube("city managers");
    const qv::testing::GreenplumDialect gp;
    const Value filters = get_query_fields(cube, "SELECT {[Measures].[Revenue]} ON 0 FROM [Sales]", "filter");
    EXPECT_EQ(filters, Value::parse(R"({"City": [["Oslo"]]})"));
    EXPECT_EQ(where_from_list(cube, gp, true, filters),
              Value::parse(R"j({"City": "\n   ((COALESCE(CAST(st.city AS TEXT),'')  = 'Oslo'))"})j"));

    // A statement's member of the same hierarchy is keyed by the top level and read from the top; both hold.
    const Value both =
        get_query_fields(cube, "WHERE ([dimension].[Store].[City].&[North].&[Oslo])", "filter");
    EXPECT_EQ(both, Value::parse(R"({"Region": [["North", "Oslo"]], "City": [["Oslo"]]})"));
    EXPECT_EQ(where_from_list(cube, gp, false, both),
              Value::parse(R"j({"Region": "\n   ((st.region  = 'North' and st.city  = 'Oslo'))",
                                "City": "\n   ((st.city  = 'Oslo'))"})j"));
}

TEST(RealCube, RoleLeavingNoMemberMatchesNoRow) {
    // The role's two filters on one level share no member: the store marks the level, and the marker stays
    // "no row" through the filter map into the condition, whatever the statement filters.
    const Value cube = sales_cube("mismatched");
    EXPECT_EQ(cube.at("access_filters"), Value::parse(R"({"Region": ["[All]"]})"));
    for (const std::string statement :
         {"SELECT {[Measures].[Revenue]} ON 0 FROM [Sales]",
          "SELECT {[Measures].[Revenue]} ON 0 FROM [Sales] WHERE ([dimension].[Store].&[North])",
          "{[dimension].[Store].[Region].AllMembers}"}) {
        SCOPED_TRACE(statement);
        const Value filters = get_query_fields(cube, statement, "filter");
        EXPECT_EQ(filters, Value::parse(R"({"Region": ["[All]"]})"));
        EXPECT_EQ(where_from_list(cube, qv::testing::GreenplumDialect(), true, filters).at("Region"),
                  "\n   (1=0)");
    }
}

TEST(RealCube, HierarchiesWhoseLevelSharesTheirName) {
    const Value cube = sales_cube("analysts");
    EXPECT_EQ(get_query_fields(cube, "{[dimension].[Store].Members}, {[dimension].[Product].Members}", "dimension"),
              Value::parse(R"(["Region", "Category"])"));
    EXPECT_EQ(get_parent_name_list(cube, "Store"), (std::vector<std::string>{"Region", "City", "Store"}));
    EXPECT_EQ(get_parent_name_list(cube, "Product"), (std::vector<std::string>{"Category", "Product"}));
    EXPECT_EQ(get_query_fields(cube, "[dimension].[Store].[City].&[North].&[Oslo]", "filter"),
              Value::parse(R"({"Region": [["North", "Oslo"]]})"));

    const std::string row =
        member_rowset_row(cube, "shop", "Sales", "[dimension].[Store].[City].&[North].&[Oslo]").value_or("");
    for (const std::string e : {"<LEVEL_UNIQUE_NAME>[dimension].[Store].[City]</LEVEL_UNIQUE_NAME>",
                                "<LEVEL_NUMBER>2</LEVEL_NUMBER>", "<MEMBER_ORDINAL>1</MEMBER_ORDINAL>",
                                "<CHILDREN_CARDINALITY>2</CHILDREN_CARDINALITY>",
                                "<PARENT_UNIQUE_NAME>[dimension].[Store].[City].&amp;[North]</PARENT_UNIQUE_NAME>"})
        EXPECT_NE(row.find(e), std::string::npos) << e;
}

} // namespace
} // namespace qv::mdx
