// The drill-through rowset reply: element names, the schema of the columns and the cells of each type.
#include "render/drillthrough_rowset.h"
#include "xmla/xml_templates.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qv::render {
namespace {

TEST(EncodeXmlName, KeepsNameCharactersAndEscapesEveryOther) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[measures].[Store]", "_x005B_measures_x005D_._x005B_Store_x005D_"},
        {"a-b.c_d9", "a-b.c_d9"},
        {"a_x", "a_x005F_x"},
        {"a_X1", "a_x005F_X1"},
        {"a_", "a_"},
        {"_", "_"},
        {"Sales Amount", "Sales_x0020_Amount"},
        {"R&D <\"q\">", "R_x0026_D_x0020__x003C__x0022_q_x0022__x003E_"},
        {"Город", "_x0413__x043E__x0440__x043E__x0434_"},
        {"\xF0\x9F\x98\x80", "_x1F600_"},
        {"\xF4\x8F\xBF\xBF", "_x10FFFF_"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(encode_xml_name(name), expected) << name;
}

//! A table of the given columns and rows of cells.
ResultTable table_of(std::vector<ResultColumn> columns, const std::vector<std::vector<Cell>>& rows) {
    ResultTable t;
    t.begin(std::move(columns));
    for (const auto& row : rows) t.append_row(row);
    return t;
}

constexpr std::string_view kTemplate = "<S>{SchemaRows}</S><R>{Rows}</R>";

TEST(DrillthroughResponse, SchemaNamesEveryColumnAndTypesOnlyTheDimensions) {
    const std::vector<DrillthroughColumn> columns = {{"Amount", true}, {"City & Co", false}, {"Amount", true}};
    EXPECT_EQ(drillthrough_response(columns, ResultTable(), kTemplate),
              "<S><xsd:element sql:field=\"[measures].[Amount]\" name=\"_x005B_measures_x005D_._x005B_Amount_x005D_\" "
              "minOccurs=\"0\"/>"
              "<xsd:element sql:field=\"[measures].[City &amp; Co]\" "
              "name=\"_x005B_measures_x005D_._x005B_City_x0020__x0026__x0020_Co_x005D_\" type=\"xsd:string\" "
              "minOccurs=\"0\"/>"
              "<xsd:element sql:field=\"[measures].[Amount]\" name=\"_x005B_measures_x005D_._x005B_Amount_x005D_\" "
              "minOccurs=\"0\"/></S><R></R>");
}

TEST(DrillthroughResponse, CellsOfEachTypeInNumericAndDimensionColumns) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        ResultColumn column;
        Cell cell;
        std::string as_measure;   // the cell in a numeric column; "-" for a refused value
        std::string as_dimension; // the cell in a dimension column
    };
    const std::vector<Case> cases = {
        {{"c", ColumnType::Integer}, Cell::integer(7), "<m xsi:type=\"xsd:double\">7.0</m>", "<d>7</d>"},
        {{"c", ColumnType::Integer}, Cell::integer(-12), "<m xsi:type=\"xsd:double\">-12.0</m>", "<d>-12</d>"},
        {{"c", ColumnType::Real}, Cell::real(0.1), "<m xsi:type=\"xsd:double\">0.1</m>", "<d>0.1</d>"},
        {{"c", ColumnType::Real}, Cell::real(1e16), "<m xsi:type=\"xsd:double\">1e+16</m>", "<d>1e+16</d>"},
        {{"c", ColumnType::Real}, Cell::real(inf), "<m xsi:type=\"xsd:double\">INF</m>", "<d>inf</d>"},
        {{"c", ColumnType::Real}, Cell::real(-inf), "<m xsi:type=\"xsd:double\">-INF</m>", "<d>-inf</d>"},
        {{"c", ColumnType::Real}, Cell::real(nan), "", ""},
        {{"c", ColumnType::Decimal}, Cell::text("1800.50"), "<m xsi:type=\"xsd:double\">1800.5</m>", "<d>1800.50</d>"},
        {{"c", ColumnType::Text}, Cell::text("12"), "<m xsi:type=\"xsd:double\">12.0</m>", "<d>12</d>"},
        {{"c", ColumnType::Text}, Cell::text(""), "-", "<d></d>"},
        {{"c", ColumnType::Text}, Cell::text("a<b & 'c'"), "-", "<d>a&lt;b &amp; &apos;c&apos;</d>"},
        {{"c", ColumnType::Text}, Cell::text("{Rows}"), "-", "<d>{Rows}</d>"},
        {{"c", ColumnType::Text}, Cell::null(), "", ""},
        {{"c", ColumnType::Integer}, Cell::null(), "", ""},
        {{"c", ColumnType::Bool}, Cell::boolean(true), "<m xsi:type=\"xsd:double\">1.0</m>", "<d>true</d>"},
        {{"c", ColumnType::Date}, Cell::text("2024-01-15"), "-", "<d>2024-01-15</d>"},
        {{"c", ColumnType::DateTime}, Cell::text("2024-01-15 10:20:30"), "-", "<d>2024-01-15 10:20:30</d>"},
        // A value the column's type cannot hold is kept as delivered and written by its own type.
        {{"c", ColumnType::Integer}, Cell::text("n/a"), "-", "<d>n/a</d>"},
    };
    for (const Case& k : cases) {
        const ResultTable t = table_of({k.column}, {{k.cell}});
        const std::string dimension = drillthrough_response({{"d", false}}, t, "{SchemaRows}|{Rows}");
        const std::string row_d = dimension.substr(dimension.find('|') + 1);
        auto renamed = [](std::string text, const std::string& from, const std::string& to) {
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
            return text;
        };
        EXPECT_EQ(renamed(row_d, "_x005B_measures_x005D_._x005B_d_x005D_", "d"), "<row>" + k.as_dimension + "</row>")
            << k.as_dimension;
        if (k.as_measure == "-") {
            EXPECT_THROW(drillthrough_response({{"m", true}}, t, "{SchemaRows}|{Rows}"), std::runtime_error)
                << k.as_dimension;
        } else {
            const std::string measure = drillthrough_response({{"m", true}}, t, "{SchemaRows}|{Rows}");
            EXPECT_EQ(renamed(measure.substr(measure.find('|') + 1), "_x005B_measures_x005D_._x005B_m_x005D_", "m"),
                      "<row>" + k.as_measure + "</row>")
                << k.as_measure;
        }
    }
}

TEST(DrillthroughResponse, RowsKeepColumnOrderAndLeaveMissingCellsOut) {
    const ResultTable t = table_of({{"a", ColumnType::Text}, {"b", ColumnType::Integer}},
                                   {{Cell::text("x"), Cell::integer(1)},
                                    {Cell::null(), Cell::integer(2)},
                                    {Cell::null(), Cell::null()}});
    // The list names three columns; the table has two, so the third is missing in every row.
    const std::string reply = drillthrough_response({{"A", false}, {"B", true}, {"C", false}}, t, "{SchemaRows}|{Rows}");
    const std::string a = "_x005B_measures_x005D_._x005B_A_x005D_", b = "_x005B_measures_x005D_._x005B_B_x005D_";
    EXPECT_EQ(reply.substr(reply.find('|') + 1),
              "<row><" + a + ">x</" + a + "><" + b + " xsi:type=\"xsd:double\">1.0</" + b + "></row>" +
                  "<row><" + b + " xsi:type=\"xsd:double\">2.0</" + b + "></row>" + "<row></row>");
}

TEST(DrillthroughResponse, ReplyTemplateGivesAWellFormedRowset) {
    const ResultTable t = table_of({{"a", ColumnType::Text}, {"b", ColumnType::Real}},
                                   {{Cell::text("Oslo & <Bergen>"), Cell::real(2.5)}});
    const std::string reply =
        drillthrough_response({{"City {Rows}", false}, {"Amount", true}}, t, TEMPLATES().at(86));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(reply.c_str())) << reply;
    const auto root = doc.select_node("//*[local-name()='root' and namespace-uri()="
                                      "'urn:schemas-microsoft-com:xml-analysis:rowset']")
                          .node();
    ASSERT_TRUE(root);
    std::vector<std::string> fields;
    for (const auto& n : root.select_nodes(".//*[local-name()='complexType' and @name='row']//*[local-name()='element']"))
        fields.push_back(n.node().attribute("sql:field").value());
    EXPECT_EQ(fields, (std::vector<std::string>{"[measures].[City {Rows}]", "[measures].[Amount]"}));
    const auto rows = root.select_nodes("./*[local-name()='row']");
    ASSERT_EQ(rows.size(), 1u);
    const auto row = rows.first().node();
    EXPECT_STREQ(row.first_child().child_value(), "Oslo & <Bergen>");
    EXPECT_STREQ(row.last_child().child_value(), "2.5");
    EXPECT_STREQ(row.last_child().attribute("xsi:type").value(), "xsd:double");
}

} // namespace
} // namespace qv::render
