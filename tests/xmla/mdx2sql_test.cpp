// Statement translation reached from the request: the Statement of an Execute body exactly as Excel sends
// it (member names with "&amp;" inside the SOAP body), and the engine object's _mdx2sql.
#include "common/test_support.h"
#include "definitions/db_methods.h"
#include "xmla/fake_connector.h"
#include "xmla/request_xml.h"
#include "xmla/ssas2008.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::FakeCatalog;
using testing::FakeConnector;
using testing::FakeDialect;

Value sales_definition() {
    return DB_METHODS().get_cube_definition(
        testing::read_file(std::string(QV_FIXTURE_DIR) + "/mdx/sales_cube.sql"), "alice",
        Value::array({"analysts"}));
}

// Excel expands the year 2024 with a region in the slicer.
const std::string kExecute =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header><Session "
    "xmlns=\"urn:schemas-microsoft-com:xml-analysis\" SessionId=\"ABC\"/></soap:Header><soap:Body><Execute "
    "xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><Command><Statement>SELECT NON EMPTY "
    "Hierarchize(DrilldownMember({{DrilldownLevel({[dimension].[Date].[All]},,,INCLUDE_CALC_MEMBERS)}}, "
    "{[dimension].[Date].[Year].&amp;[2024]},,,INCLUDE_CALC_MEMBERS)) DIMENSION PROPERTIES "
    "PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS  FROM [Sales] WHERE "
    "([dimension].[Store].[Region].&amp;[North &amp; South],[Measures].[Revenue]) CELL PROPERTIES VALUE, "
    "FORMAT_STRING, LANGUAGE, BACK_COLOR, FORE_COLOR, "
    "FONT_FLAGS</Statement></Command><Properties><PropertyList>"
    "<Catalog>shop</Catalog><Format>Multidimensional</Format><AxisFormat>TupleFormat</AxisFormat>"
    "</PropertyList></Properties></Execute></soap:Body></soap:Envelope>";

TEST(Mdx2Sql, StatementOfTheSoapBody) {
    const Value tree = parse_request_tree(pretty_print_request(kExecute));
    const Value& execute =
        *find_element(require_element(require_element(tree, "soap:Envelope"), "soap:Body"), "Execute");
    const std::string statement = require_element(require_element(execute, "Command"), "Statement");
    ASSERT_NE(statement.find(".&[2024]"), std::string::npos) << statement;

    const CubeModel cube(sales_definition());
    std::vector<QueryParts> calls;
    const mdx::Translation t =
        mdx::translate_statement(statement, "shop", cube, FakeDialect(), {}, [&calls](QueryParts& parts) {
            calls.push_back(parts);
            return std::string("SELECT 1");
        });
    ASSERT_EQ(calls.size(), 1u);
    const QueryParts& parts = calls[0];
    EXPECT_EQ(parts.sql_text_select.keys(), (std::vector<std::string>{"Year", "Month", "Revenue"}));
    EXPECT_EQ(parts.sql_text_select.at("Month"), "IF((IFNULL(CAST(EXTRACT(YEAR FROM c.day)),'')  = '2024'), "
                                                 "IFNULL(CAST(c.month_name),''), '[All]') as MONTH_GR");
    EXPECT_EQ(parts.sql_text_where.at("Region"), "\n   ((IFNULL(CAST(st.region),'')  = 'North & South'))");
    EXPECT_EQ(t.filter_drilldown, Value::parse(R"({"Year": [["2024"]]})"));
    EXPECT_EQ(t.axes_fields.columns, (std::vector<std::string>{"Year", "Month"}));
    EXPECT_EQ(t.axes_fields.where_dimension, (std::vector<std::string>{"Region"}));
}

class Mdx2SqlEngine : public ::testing::Test {
protected:
    std::unique_ptr<SSAS2008> make(Value settings = Value::object()) {
        cat.definitions["shop/Sales"] = sales_definition();
        return std::make_unique<SSAS2008>(std::make_unique<FakeConnector>(cat), CacheApp("alice", store),
                                          "alice", Value::array({"analysts"}), std::move(settings), &store);
    }

    testing::TempDir dir;
    SqliteCacheBase store{dir.path() / "cache.db"};
    FakeCatalog cat;
};

// The engine object translates on the loaded cube with its connector's dialect and its settings.
TEST_F(Mdx2SqlEngine, TranslatesOnTheLoadedCube) {
    auto engine = make(Value{{"CONVERT_FIELDS_TO_STRING", false}});
    EXPECT_THROW(engine->_mdx2sql("SELECT FROM [Sales]", "shop"), std::logic_error); // no cube loaded yet
    engine->load_cube_definition("shop", "Sales");

    const mdx::Translation all = engine->_mdx2sql(
        "SELECT {AddCalculatedMembers([dimension].[Store].[(All)].Members)} ON COLUMNS  FROM [Sales]",
        "shop");
    EXPECT_EQ(all.text, "SELECT   'All' as REGION");

    const mdx::Translation refused =
        engine->_mdx2sql("SELECT NON EMPTY CrossJoin({[dimension].[Store].[Region].AllMembers}, "
                         "{([dimension].[brand].[brand].AllMembers)}) ON COLUMNS  FROM [Sales]",
                         "shop");
    EXPECT_EQ(refused.text, "not support");
    EXPECT_EQ(refused.axes_fields.columns_dimension, (std::vector<std::string>{"Region", "brand"}));
}

// A statement the engine cannot answer itself goes through SQL assembly, bound to the same request.
TEST_F(Mdx2SqlEngine, AssemblesTheQuery) {
    auto engine = make(Value{{"CONVERT_FIELDS_TO_STRING", false}, {"MAX_ROWS", 1000}});
    engine->load_cube_definition("shop", "Sales");
    const std::string statement =
        "SELECT NON EMPTY Hierarchize(DrilldownMember({{DrilldownLevel({[dimension].[Date].[All]},,,"
        "INCLUDE_CALC_MEMBERS)}}, {[dimension].[Date].[Year].&[2024]},,,INCLUDE_CALC_MEMBERS)) ON COLUMNS  FROM "
        "[Sales] WHERE ([dimension].[Store].[Region].&[North],[Measures].[Revenue])";
    const mdx::Translation t = engine->_mdx2sql(statement, "shop");
    EXPECT_EQ(t.filter_drilldown, Value::parse(R"({"Year": [["2024"]]})"));
    EXPECT_EQ(t.axes_fields.where_measures, (std::vector<std::string>{"F000_Revenue"}));
    // The assembled query carries the drill-down, the slicer, the measure column, the engine's row limit
    // and what the request showed the source's template.
    for (const char* piece : {"IF((EXTRACT(YEAR FROM c.day)  = '2024'), CAST(c.month_name), '[All]') as MONTH_GR",
                              "((st.region  = 'North'))", "as F000_REVENUE", "LIMIT 1100", "/* filtered */"})
        EXPECT_NE(t.text.find(piece), std::string::npos) << piece << "\n" << t.text;
}

} // namespace
} // namespace qv
