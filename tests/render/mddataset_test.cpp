// The MDDataSet reply written from a result table: axes, members, tuples, slicer and cells, checked through
// the parsed reply and, for whole replies, byte for byte against golden files.
#include "common/test_support.h"
#include "render/dataset_reader.h"
#include "render/render_fixture.h"
#include "xmla/xml_templates.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace qv::render {
namespace {

using testing::result;

struct Statement {
    AxesFields axes;
    Value drilldown = Value::object();
    bool calculated_members = false;
    std::string cube_name = "Sales";
};

std::string reply(const Statement& s, ResultTable table) {
    rename_result_columns(table, testing::render_cube());
    const auto& fields = testing::render_fields();
    const DataSet data{table,           s.axes, s.drilldown, testing::render_cube(), s.cube_name, fields.dimensions,
                       fields.first_measure, s.calculated_members};
    return write_dataset(data, xml_template(69));
}

using Parsed = testing::DataSetReader;

const std::vector<ColumnType> kGeoTypes = {ColumnType::Text, ColumnType::Text, ColumnType::Decimal,
                                           ColumnType::Integer};

// The rows Region, City of the hierarchy Geo against two measures on columns, as the engine returns them
// (rolled-up levels read "[All]"), in no particular order.
ResultTable geo_result() {
    return result({"REGION", "CITY", "F000_AMOUNT", "F001_QTY"},
                  {{"West", "Reno", "40.5", 4},
                   {"East", "[All]", "60", 6},
                   {"[All]", "[All]", "100.5", 10},
                   {"East", "Miami", "20", Value()},
                   {"East", "Boston", "40", 4},
                   {"West", "[All]", "40.5", 4}},
                  kGeoTypes);
}

Statement geo_by_measures() {
    Statement s;
    s.axes.columns_measures = {"F000_Amount", "F001_Qty"};
    s.axes.columns = {"Measures"};
    s.axes.rows_dimension = {"Region", "City"};
    s.axes.rows = {"Region", "City"};
    s.axes.measures = s.axes.columns_measures;
    return s;
}

TEST(DataSetReply, WholeReplyOfAPivot) {
    const std::string text = reply(geo_by_measures(), geo_result());
    testing::expect_golden("render/geo_by_measures.xml", text);
    const Parsed r(text);
    EXPECT_EQ(r.root().child("OlapInfo").child("CubeInfo").child("Cube").child_value("CubeName"), std::string("Sales"));
    EXPECT_EQ(r.info("Axis0"), (std::vector<std::string>{"[Measures]"}));
    EXPECT_EQ(r.info("Axis1"), (std::vector<std::string>{"[dimension].[Geo]"}));
    // Each hierarchy declares the seven member properties under its own name.
    const auto geo = r.root().child("OlapInfo").child("AxesInfo").find_child_by_attribute("AxisInfo", "name", "Axis1")
                         .child("HierarchyInfo");
    std::vector<std::string> properties;
    for (auto p : geo.children())
        properties.push_back(std::string(p.name()) + " " + p.attribute("name").value() + " " + p.attribute("type").value());
    EXPECT_EQ(properties, (std::vector<std::string>{
                              "UName [dimension].[Geo].[MEMBER_UNIQUE_NAME] xsd:string",
                              "Caption [dimension].[Geo].[MEMBER_CAPTION] xsd:string",
                              "LName [dimension].[Geo].[LEVEL_UNIQUE_NAME] xsd:string",
                              "LNum [dimension].[Geo].[LEVEL_NUMBER] xsd:int",
                              "DisplayInfo [dimension].[Geo].[DISPLAY_INFO] xsd:unsignedInt",
                              "PARENT_UNIQUE_NAME [dimension].[Geo].[PARENT_UNIQUE_NAME] xsd:string",
                              "HIERARCHY_UNIQUE_NAME [dimension].[Geo].[HIERARCHY_UNIQUE_NAME] xsd:string"}));
    EXPECT_EQ(r.info("SlicerAxis"),
              (std::vector<std::string>{"[dimension].[Shop]", "[dimension].[R&D <Kind>]", "[dimension].[SalesRegion]"}));
    EXPECT_EQ(r.members("Axis1"),
              (std::vector<std::vector<std::string>>{{"[dimension].[Geo].[All]", "[dimension].[Geo].[Region].&[East]",
                                                      "[dimension].[Geo].[Region].&[West]",
                                                      "[dimension].[Geo].[Region].&[East].&[Boston]",
                                                      "[dimension].[Geo].[Region].&[East].&[Miami]",
                                                      "[dimension].[Geo].[Region].&[West].&[Reno]"}}));
    EXPECT_EQ(r.tuples("Axis1"), (std::vector<std::vector<int>>{{0}, {1}, {3}, {4}, {2}, {5}}));
    EXPECT_EQ(r.tuples("Axis0"), (std::vector<std::vector<int>>{{0}, {1}}));
    // Two cells per row, Amount first; Miami's missing Qty leaves a gap.
    EXPECT_EQ(r.cells(), (std::vector<std::string>{"0=100.5|#,##0.00", "1=10.0", "2=60.0|#,##0.00", "3=6.0",
                                                   "4=40.0|#,##0.00", "5=4.0", "6=20.0|#,##0.00", "8=40.5|#,##0.00",
                                                   "9=4.0", "10=40.5|#,##0.00", "11=4.0"}));
    const auto slicer = r.axis("SlicerAxis");
    EXPECT_EQ(r.tuples("SlicerAxis"), (std::vector<std::vector<int>>{{0, 0, 0}}));
    EXPECT_STREQ(slicer.child("NormTupleSet").child("NormTuples").child("NormTuple").child("MemberRef")
                     .child_value("MemberDispInfo"),
                 "5");
}

TEST(DataSetReply, MeasuresAfterALevelRepeatPerTuple) {
    Statement s;
    s.axes.columns_measures = {"F000_Amount", "F001_Qty"};
    s.axes.columns_dimension = {"Shop"};
    s.axes.columns = {"Shop", "Measures"};
    s.axes.measures = s.axes.columns_measures;
    const ResultTable t = result({"SHOP", "F000_AMOUNT", "F001_QTY"},
                                 {{"West", "1", 2}, {"[All]", "3", 4}, {"East", "5", 6}},
                                 {ColumnType::Text, ColumnType::Decimal, ColumnType::Integer});
    const Parsed r(reply(s, t));
    EXPECT_EQ(r.info("Axis0"), (std::vector<std::string>{"[dimension].[Shop]", "[Measures]"}));
    const auto members = r.members("Axis0");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0], (std::vector<std::string>{"[dimension].[Shop].[All]", "[dimension].[Shop].&[East]",
                                                    "[dimension].[Shop].&[West]"}));
    EXPECT_EQ(members[1], (std::vector<std::string>{"[Measures].[Amount]", "[Measures].[Qty]", "[Measures].[Amount]",
                                                    "[Measures].[Qty]", "[Measures].[Amount]", "[Measures].[Qty]"}));
    // A measure listed again points at its last listing.
    EXPECT_EQ(r.tuples("Axis0"),
              (std::vector<std::vector<int>>{{0, 4}, {0, 5}, {1, 4}, {1, 5}, {2, 4}, {2, 5}}));
    // Rows of the grid without column keys, two measures: one element a line, no format (the rows are keyed
    // by a level and a measure together).
    EXPECT_EQ(r.cells(), (std::vector<std::string>{"0=3.0", "1=4.0", "2=5.0", "3=6.0", "4=1.0", "5=2.0"}));

    s.axes.columns = {"Measures", "Shop"};
    const Parsed first(reply(s, t));
    EXPECT_EQ(first.info("Axis0"), (std::vector<std::string>{"[Measures]", "[dimension].[Shop]"}));
    // Now the levels' members repeat once per measure.
    EXPECT_EQ(first.members("Axis0").at(1).size(), 6u);
    EXPECT_EQ(first.tuples("Axis0"),
              (std::vector<std::vector<int>>{{0, 3}, {0, 4}, {0, 5}, {1, 3}, {1, 4}, {1, 5}}));
    EXPECT_EQ(first.cells(), (std::vector<std::string>{"0=3.0", "1=5.0", "2=1.0", "3=4.0", "4=6.0", "5=2.0"}));
}

TEST(DataSetReply, CellsOfTheGrid) {
    const auto amount_qty = std::vector<std::string>{"F000_Amount", "F001_Qty"};
    const std::vector<ColumnType> types = {ColumnType::Text, ColumnType::Text, ColumnType::Real, ColumnType::Real};
    const ResultTable region_shop = result({"REGION", "SHOP", "F000_AMOUNT", "F001_QTY"},
                                           {{"East", "A", 1.5, 10.0}, {"East", "B", 2.0, Value()}, {"West", "B", 3.0, 30.0}},
                                           types);
    struct Case {
        std::string name;
        AxesFields axes;
        std::vector<std::string> cells;
        bool lines; // cells one element a line
    };
    const std::vector<Case> cases = {
        {"one measure: every cell has its format; a missing combination leaves its ordinal out",
         {.measures = {"F000_Amount"},
          .columns_measures = {"F000_Amount"},
          .columns_dimension = {"Shop"},
          .columns = {"Shop", "Measures"},
          .rows_dimension = {"Region"},
          .rows = {"Region"}},
         {"0=1.5|#,##0.00", "1=2.0|#,##0.00", "3=3.0|#,##0.00"},
         false},
        {"measures alone on columns: each cell the format of its measure",
         {.measures = amount_qty,
          .columns_measures = amount_qty,
          .columns = {"Measures"},
          .rows_dimension = {"Region", "Shop"},
          .rows = {"Region", "Shop"}},
         {"0=1.5|#,##0.00", "1=10.0", "2=2.0|#,##0.00", "4=3.0|#,##0.00", "5=30.0"},
         false},
        {"measures alone on rows, a level on columns: no format",
         {.measures = amount_qty,
          .columns_dimension = {"Shop"},
          .columns = {"Shop"},
          .rows_measures = amount_qty,
          .rows = {"Measures"}},
         {"0=1.5", "1=5.0", "2=10.0", "3=30.0"},
         false},
        {"measures alone on rows, nothing on columns: a line per element, the measure's format",
         {.measures = amount_qty, .rows_measures = amount_qty, .rows = {"Measures"}},
         {"0=6.5|#,##0.00", "1=40.0"},
         true},
        {"measures alone on columns, nothing on rows",
         {.measures = amount_qty, .columns_measures = amount_qty, .columns = {"Measures"}},
         {"0=6.5|#,##0.00", "1=40.0"},
         true},
        {"a measure named twice on one axis is one tuple, summed once",
         {.measures = {"F000_Amount", "F000_Amount"},
          .columns_measures = {"F000_Amount", "F000_Amount"},
          .columns = {"Measures"},
          .rows_dimension = {"Region"},
          .rows = {"Region"}},
         {"0=3.5|#,##0.00", "1=3.0|#,##0.00"},
         false},
        {"a measure of the slicer only",
         {.measures = {"F001_Qty"}, .rows_dimension = {"Region"}, .rows = {"Region"}, .where_measures = {"F001_Qty"}},
         {"0=10.0", "1=30.0"},
         false},
        {"no axes: one cell per measure of the slicer",
         {.measures = {"F001_Qty", "F000_Amount"}, .where_measures = {"F001_Qty", "F000_Amount"}},
         {"0=6.5|#,##0.00", "1=40.0"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Statement s;
        s.axes = c.axes;
        ResultTable t = region_shop; // copies are cheap here
        const std::string text = reply(s, std::move(t));
        const Parsed r(text);
        EXPECT_EQ(r.cells(), c.cells);
        const size_t cell = text.find("<Cell ");
        ASSERT_NE(cell, std::string::npos);
        EXPECT_EQ(text.substr(cell - 17, 17) == "\n" + std::string(16, ' '), c.lines);
    }
}

TEST(DataSetReply, CellDescriptions) {
    Statement no_measures;
    no_measures.axes.rows_dimension = {"Region"};
    no_measures.axes.rows = {"Region"};
    const std::string text = reply(no_measures, result({"REGION"}, {{"East"}, {"West"}}));
    const Parsed r(text);
    EXPECT_EQ(r.tuples("Axis1").size(), 2u);
    EXPECT_TRUE(r.cells().empty());
    EXPECT_NE(text.find("<CellInfo>\r\n\t\t\t\t\t\t\t<CellOrdinal name=\"CELL_ORDINAL\" type=\"xsd:unsignedInt\"/>\t\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("<CellData>\r\n\t\t\t\t\t\t\r\n"), std::string::npos);
    // No measure on an axis: the slicer names the field list's first measure.
    EXPECT_EQ(r.info("SlicerAxis").front(), "[Measures]");
    EXPECT_EQ(r.members("SlicerAxis").front(), (std::vector<std::string>{"[Measures].[Amount]"}));

    const std::string measures = reply(geo_by_measures(), geo_result());
    for (const auto* element : {"<Value name=\"VALUE\"/>", "<FormatString name=\"FORMAT_STRING\" type=\"xsd:string\"/>",
                                "<Language name=\"LANGUAGE\" type=\"xsd:unsignedInt\"/>",
                                "<BackColor name=\"BACK_COLOR\" type=\"xsd:unsignedInt\"/>",
                                "<ForeColor name=\"FORE_COLOR\" type=\"xsd:unsignedInt\"/>",
                                "<FontFlags name=\"FONT_FLAGS\" type=\"xsd:int\"/>"})
        EXPECT_NE(measures.find(element), std::string::npos) << element;
}

TEST(DataSetReply, NamedSetTextCells) {
    Statement s;
    s.axes.columns_measures = {"cell_str"};
    s.axes.columns_dimension = {"Shop"};
    s.axes.columns = {"Shop"};
    s.axes.measures = {"cell_str"};
    s.calculated_members = true;
    const std::string text =
        reply(s, result({"cell_str", "SHOP"}, {{"[dimension].[Region].&[East & West]", "XL_PT00000"},
                                                 {"<b>", "XL_PT00001"}}));
    const Parsed r(text);
    EXPECT_EQ(r.cells(), (std::vector<std::string>{"0=[dimension].[Region].&[East & West]", "1=<b>"}));
    EXPECT_NE(text.find("<Value>[dimension].[Region].&amp;[East &amp; West]</Value>"), std::string::npos);
    EXPECT_NE(text.find("<CellInfo>\r\n\t\t\t\t\t\t\t<Value name=\"VALUE\"/>\t\r\n"), std::string::npos);
    EXPECT_EQ(r.members("Axis0"), (std::vector<std::vector<std::string>>{
                                      {"[dimension].[Shop].[XL_PT00000]", "[dimension].[Shop].[XL_PT00001]"}}));
}

TEST(DataSetReply, HierarchiesStandInTheStatementsOrderEverywhere) {
    // The field list holds Geo before Shop; the statement names Shop first.
    Statement s;
    s.axes.columns_measures = {"F000_Amount"};
    s.axes.columns = {"Measures"};
    s.axes.rows_dimension = {"Shop", "Region"};
    s.axes.rows = {"Shop", "Region"};
    s.axes.measures = {"F000_Amount"};
    const Parsed r(reply(s, result({"SHOP", "REGION", "F000_AMOUNT"}, {{"A", "East", 1.0}, {"B", "West", 2.0}},
                                   {ColumnType::Text, ColumnType::Text, ColumnType::Real})));
    EXPECT_EQ(r.info("Axis1"), (std::vector<std::string>{"[dimension].[Shop]", "[dimension].[Geo]"}));
    const auto members = r.members("Axis1");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0], (std::vector<std::string>{"[dimension].[Shop].&[A]", "[dimension].[Shop].&[B]"}));
    EXPECT_EQ(members[1], (std::vector<std::string>{"[dimension].[Geo].[Region].&[East]",
                                                    "[dimension].[Geo].[Region].&[West]"}));
    EXPECT_EQ(r.tuples("Axis1"), (std::vector<std::vector<int>>{{0, 0}, {1, 1}}));
}

TEST(DataSetReply, AxisTuplesInOrderWhateverTheSpanOfTheirKeys) {
    // Three levels on rows (13 regions, n cities, n shops), n rows in scrambled order: for 40 the keys span
    // 20,800 combinations (numbered through a table), for 400 two million (numbered by sorting). Either way
    // each tuple names its own members, and the tuples run in code point order of region, city, shop.
    for (const int n : {40, 400}) {
        SCOPED_TRACE(n);
        Statement s;
        s.axes.columns_measures = s.axes.measures = {"F000_Amount"};
        s.axes.columns = {"Measures"};
        s.axes.rows_dimension = s.axes.rows = {"Region", "City", "Shop"};
        std::vector<std::vector<Value>> rows;
        std::vector<std::tuple<std::string, std::string, int>> expected; // Geo member, Shop member, value
        for (int i = 0; i < n; ++i) {
            const int k = i * 7 % n; // n is no multiple of 7: every k once
            const std::string region = fmt::format("R{:03}", k % 13), city = fmt::format("C{:03}", k),
                              shop = fmt::format("S{:03}", (n - k) % n);
            rows.push_back({region, city, shop, 1.0 + k});
            expected.emplace_back(fmt::format("[dimension].[Geo].[Region].&[{}].&[{}]", region, city),
                                  fmt::format("[dimension].[Shop].&[{}]", shop), 1 + k);
        }
        std::sort(expected.begin(), expected.end());
        const Parsed r(reply(s, result({"REGION", "CITY", "SHOP", "F000_AMOUNT"}, rows,
                                       {ColumnType::Text, ColumnType::Text, ColumnType::Text, ColumnType::Real})));
        const auto members = r.members("Axis1");
        ASSERT_EQ(members.size(), 2u);
        std::vector<std::pair<std::string, std::string>> named, expected_named;
        for (const auto& t : r.tuples("Axis1")) {
            ASSERT_EQ(t.size(), 2u);
            named.emplace_back(members[0].at(t[0]), members[1].at(t[1]));
        }
        std::vector<std::string> expected_cells;
        for (const auto& [geo, shop, value] : expected) {
            expected_named.emplace_back(geo, shop);
            expected_cells.push_back(fmt::format("{}={}.0|#,##0.00", expected_cells.size(), value));
        }
        EXPECT_EQ(named, expected_named);
        EXPECT_EQ(r.cells(), expected_cells); // each tuple's cell holds the value of its row
    }
}

TEST(DataSetReply, ValuesReachTheClientAsTheyAre) {
    Statement s;
    s.axes.rows_dimension = {"Shop"};
    s.axes.rows = {"Shop"};
    s.axes.columns_measures = {"F002_R&D <x>"};
    s.axes.columns = {"Measures"};
    s.axes.measures = {"F002_R&D <x>"};
    s.cube_name = "R&D {Cells}";
    const std::string text = reply(
        s, result({"SHOP", "F002_ODD"},
                  {{"R&amp;D", 1.0}, {std::string("bell\x07") + "{Cells}", 2.0}, {"All", 3.0}, {"", 4.0}, {Value(), 5.0},
                   {"XL_PT0", 6.0}},
                  {ColumnType::Text, ColumnType::Real}));
    const Parsed r(text);
    EXPECT_NE(text.find("<CubeName>R&amp;D {Cells}</CubeName>"), std::string::npos);
    // An empty and a missing value are one member with an empty caption; "All" is a member like any other.
    EXPECT_EQ(r.members("Axis1"),
              (std::vector<std::vector<std::string>>{{"[dimension].[Shop].&[]", "[dimension].[Shop].&[All]",
                                                      "[dimension].[Shop].&[R&amp;D]",
                                                      "[dimension].[Shop].&[XL_PT0]",
                                                      "[dimension].[Shop].&[bell{Cells}]"}}));
    EXPECT_EQ(r.cells(), (std::vector<std::string>{"0=9.0|\"a\"&<b>", "1=3.0|\"a\"&<b>", "2=1.0|\"a\"&<b>",
                                                   "3=6.0|\"a\"&<b>", "4=2.0|\"a\"&<b>"}));
    EXPECT_NE(text.find("<UName>[Measures].[R&amp;D &lt;x&gt;]</UName>"), std::string::npos);
}

TEST(DataSetReply, EmptyResult) {
    Statement s = geo_by_measures();
    const std::string text =
        reply(s, result({"REGION", "CITY", "F000_AMOUNT", "F001_QTY"}, {}, kGeoTypes));
    const Parsed r(text);
    EXPECT_NE(text.find("<NormTuples></NormTuples>"), std::string::npos);
    EXPECT_NE(text.find("<Members xmlns=\"urn:schemas-microsoft-com:xml-analysis:mddataset\"></Members>"),
              std::string::npos);
    EXPECT_EQ(r.tuples("Axis0").size(), 2u); // the measures are listed all the same
    EXPECT_TRUE(r.cells().empty());
    // Without rows a level may be missing from the result, and may stand without its parent level.
    s.axes.rows = s.axes.rows_dimension = {"City"};
    EXPECT_NO_THROW(reply(s, result({"F000_AMOUNT", "F001_QTY"}, {}, {ColumnType::Real, ColumnType::Real})));
}

TEST(DataSetReply, ResultsTheReplyCannotBeWrittenFrom) {
    struct Case {
        std::string name;
        AxesFields axes;
        ResultTable table;
        std::string error;
    };
    const AxesFields by_region = {.measures = {"F000_Amount"},
                                  .columns_measures = {"F000_Amount"},
                                  .columns = {"Measures"},
                                  .rows_dimension = {"Region"},
                                  .rows = {"Region"}};
    std::vector<Case> cases;
    cases.push_back({"a level without its column", by_region, result({"F000_AMOUNT"}, {{"1"}}),
                     "The result has no column for the level 'Region'"});
    cases.push_back({"a measure without its column", by_region, result({"REGION"}, {{"East"}}),
                     "The result has no column for the measure 'F000_Amount'"});
    cases.push_back({"a measure that is no number", by_region, result({"REGION", "F000_AMOUNT"}, {{"East", "12 apples"}}),
                     "The measure 'F000_Amount' holds a value that is no number: '12 apples'"});
    AxesFields city = by_region;
    city.rows = city.rows_dimension = {"City"};
    cases.push_back({"a level without the level above it", city, result({"CITY", "F000_AMOUNT"}, {{"Reno", "1"}}),
                     "The level 'City' stands on the axis without the level 'Region' above it"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Statement s;
        s.axes = c.axes;
        try {
            reply(s, std::move(c.table));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(DataSetReply, ColumnsRenamedToLevelAndMeasureKeys) {
    ResultTable t = result({"REGION", "SALES_REGION", "F001_AMOUNT", "F012_SALES_REGION", "cChildren", "min_on", "F003_X"},
                           {});
    rename_result_columns(t, testing::render_cube());
    std::vector<std::string> names;
    for (const auto& c : t.columns())
        names.push_back(c.name());
    EXPECT_EQ(names, (std::vector<std::string>{"Region", "SalesRegion", "F001_Amount", "F012_SalesRegion", "cChildren",
                                               "min_on", "F003_X"}));
}

} // namespace
} // namespace qv::render
