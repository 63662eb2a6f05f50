// Show Details end to end on the test PostgreSQL through the Greenplum connector: DRILLTHROUGH statements as
// Excel sends them, over HTTP to the real server, on the demo cube and on a cube whose columns lie two joins
// away. Rows are compared with hand-written SQL; restricted users, the row caps, keys that try to leave
// their literal, the reply cache and the error replies are checked on the same database.
#include "common/test_support.h"
#include "common/xml_escape.h"
#include "xmla/demo_fixture.h"
#include "xmla/rowset_reader.h"
#include "xmla/request_xml.h"
#include "xmla/ssas2008.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace testing;

std::string execute(const std::string& statement, const std::string& catalog = "demo") {
    return envelope("", "<Execute xmlns=\"" + kXmla + "\"><Command><Statement>" + escaping_xml(statement) +
                            "</Statement></Command><Properties><PropertyList><Catalog>" + catalog +
                            "</Catalog></PropertyList></Properties></Execute>");
}

//! The roles of the test cubes: sales see every row, guests only the rows of `guest_filter`.
std::string roles(const std::string& guest_filter) {
    return R"(
--olap_user_role
--olap_user_groups
sales
--olap_calculated_fields_visible
all
--olap_measures_visible
all
--olap_dimensions_visible
all
--olap_access_filters

--olap_user_role
--olap_user_groups
guests
--olap_calculated_fields_visible
all
--olap_measures_visible
all
--olap_dimensions_visible
all
--olap_access_filters
)" + guest_filter + "\n";
}

// Sales by product and supplier: the supplier's country is two joins away from the sales (sales to
// products, products to suppliers), and the sales block names the drill-through columns.
const std::string kChainCube = R"(
--olap_source Sales
SELECT
--olap_drillthrough Supplier country, products_name, nothing, Amount, SALES_SUM_UNITS
--olap_measures
  sum(s.amount) AS sales_sum_amount --translation=`Amount`
, sum(s.units) AS sales_sum_units --translation=`Units`
FROM demo.sales s
LEFT JOIN demo.products p ON p.product_id = s.product_id
LEFT JOIN demo.regions r ON r.region_id = s.region_id

--olap_source Products
SELECT
--olap_dimensions
  p.product_name AS products_name --translation=`Product`
FROM demo.products p
LEFT JOIN demo.suppliers su ON su.supplier = p.supplier

--olap_source Suppliers
SELECT
--olap_dimensions
  su.country AS suppliers_country --translation=`Supplier country`
FROM demo.suppliers su

--olap_source Regions
SELECT
--olap_dimensions
  r.country AS regions_country --translation=`Country`
FROM demo.regions r
)" + roles("regions_country in ('Germany')");

// Sales whose Category has no join from the sales, beside a dimension block over the sales table itself;
// guests see only the Bikes.
const std::string kIslandsCube = R"(
--olap_source Sales
SELECT
--olap_measures
  sum(s.amount) AS sales_sum_amount --translation=`Amount`
FROM demo.sales s
LEFT JOIN demo.regions r ON r.region_id = s.region_id

--olap_source Regions
SELECT
--olap_dimensions
  r.country AS regions_country --translation=`Country`
FROM demo.regions r

--olap_source Products
SELECT
--olap_dimensions
  p.category AS products_category --translation=`Category`
FROM demo.products p

--olap_source Sale days
SELECT
--olap_dimensions
  s.units AS sales_units --translation=`Units sold`
FROM demo.sales s
)" + roles("products_category in ('Bikes')");

class Drillthrough : public DemoCube {
protected:
    static void SetUpTestSuite() {
        DemoCube::SetUpTestSuite();
        pg_exec("CREATE TABLE demo.suppliers (supplier text PRIMARY KEY, country text);"
                "INSERT INTO demo.suppliers VALUES ('Acme', 'USA'), ('Bolt & Co', 'Japan');"
                // A product whose name holds a quote and a backslash, sold in Germany.
                "INSERT INTO demo.products VALUES (5, 'Parts', 'O''Neil \\ bell', 'Acme');"
                "INSERT INTO demo.sales VALUES (9, '2025-03-01', 1, 5, 1, 15.00);"
                "INSERT INTO demo.olap_definition VALUES ('Chain', $cube$" + kChainCube + "$cube$);"
                "INSERT INTO demo.olap_definition VALUES ('Islands', $cube$" + kIslandsCube + "$cube$);"
                // The Sales cube with a template that comments the row limit out.
                "INSERT INTO demo.olap_definition SELECT 'Unlimited', '--olap_cube' || chr(10) || '--olap_jinja' || "
                "chr(10) || '{{ sql_text | replace(''LIMIT'', ''-- LIMIT'') }}' || chr(10) || definition "
                "FROM demo.olap_definition WHERE id = 'Sales';"
                // A second catalog whose cube has the same name and statement but other rows.
                "CREATE SCHEMA demo2;"
                "CREATE TABLE demo2.sales AS SELECT * FROM demo.sales WHERE region_id = 3;"
                "CREATE TABLE demo2.olap_definition AS SELECT id, replace(definition, 'demo.sales', 'demo2.sales') "
                "AS definition FROM demo.olap_definition;",
                database_);
    }

    Rows ask_rows(const std::string& statement, const std::string& user = "demo",
                  std::vector<std::string>* fields = nullptr, const std::string& catalog = "demo") {
        const std::string reply = ask(execute(statement, catalog), user);
        EXPECT_EQ(description(reply), "(no error)") << reply;
        return rowset_rows(reply, fields);
    }
};

const std::string kJoins = " FROM demo.sales s JOIN demo.regions r ON r.region_id = s.region_id "
                           "JOIN demo.products p ON p.product_id = s.product_id ";

TEST_F(Drillthrough, ShowDetailsReturnsTheRowsBehindTheCell) {
    start_real();
    struct Case {
        std::string where, sql_where;
    };
    const std::vector<Case> cases = {
        {"[dimension].[Country].&[Germany]", "r.country = 'Germany'"},
        {"[dimension].[Date].[Year].&[2024]", "EXTRACT(YEAR FROM s.sale_date) = 2024"},
        {"[dimension].[Country].&[Россия],[dimension].[Category].&[Parts]", "r.country = 'Россия' AND p.category = 'Parts'"},
        {"[dimension].[Product].&[O'Neil \\ bell]", "p.product_name = 'O''Neil \\ bell'"},
        {"[dimension].[Country].&[Nowhere]", "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        std::vector<std::string> fields;
        const Rows got = ask_rows("DRILLTHROUGH MAXROWS 1000 SELECT FROM [Sales] WHERE ([Measures].[Amount]," +
                                      c.where + ",[Measures].[Units])",
                                  "demo", &fields);
        EXPECT_EQ(fields, (std::vector<std::string>{"[measures].[Amount]", "[measures].[Units]"}));
        EXPECT_EQ(got, sql_rows("SELECT s.amount, s.units" + kJoins + "WHERE " + c.sql_where, database_));
    }
}

TEST_F(Drillthrough, ColumnsTwoJoinsAwayComeThroughTheChain) {
    start_real();
    std::vector<std::string> fields;
    const Rows got = ask_rows("DRILLTHROUGH SELECT FROM [Chain] WHERE ([Measures].[Units],"
                              "[dimension].[Country].&[Germany])",
                              "demo", &fields);
    EXPECT_EQ(fields, (std::vector<std::string>{"[measures].[Supplier country]", "[measures].[Product]",
                                                "[measures].[Amount]", "[measures].[Units]"}));
    EXPECT_EQ(got, sql_rows("SELECT su.country, p.product_name, s.amount, s.units" + kJoins +
                                "JOIN demo.suppliers su ON su.supplier = p.supplier WHERE r.country = 'Germany'",
                            database_));
    EXPECT_EQ(got.size(), 5u);
}

TEST_F(Drillthrough, RestrictedUserSeesOnlyTheRowsOfTheRole) {
    start_real();
    struct Case {
        std::string cube, where, sql_where;
    };
    const std::vector<Case> cases = {
        {"Sales", "", "r.country = 'Germany'"},
        {"Sales", ",[dimension].[Country].&[France]", "false"},
        {"Chain", "", "r.country = 'Germany'"},
        // Keys that try to leave their literal and OR the role's filter away find no member.
        {"Sales", ",[dimension].[Category].&[x') OR ('1'='1]", "false"},
        {"Sales", ",[dimension].[Category].&[\\') OR 1=1 --]", "false"},
        {"Sales", ",[dimension].[Category].&[x'' OR ''1''=''1]", "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cube + c.where);
        const Rows got = ask_rows("DRILLTHROUGH MAXROWS 1000 SELECT FROM [" + c.cube + "] WHERE ([Measures].[Amount]" +
                                      c.where + ")",
                                  "guest");
        const Rows expected = sql_rows(
            c.cube == "Chain" ? "SELECT su.country, p.product_name, s.amount, s.units" + kJoins +
                                    "JOIN demo.suppliers su ON su.supplier = p.supplier WHERE " + c.sql_where
                              : "SELECT s.amount" + kJoins + "WHERE " + c.sql_where,
            database_);
        EXPECT_EQ(got, expected);
    }
}

TEST_F(Drillthrough, MaxrowsAndTheMaxRowsSettingCapTheRows) {
    Value s = settings();
    s["MAX_ROWS"] = 3;
    start_real(s);
    struct Case {
        std::string head;
        size_t rows;
    };
    for (const Case& c : {Case{"DRILLTHROUGH MAXROWS 2", 2}, Case{"DRILLTHROUGH MAXROWS 5", 3},
                          Case{"DRILLTHROUGH", 3}, Case{"drillthrough maxrows 0", 0}}) {
        SCOPED_TRACE(c.head);
        // "MAXROWS 1" inside a member name is a key, not a limit.
        EXPECT_EQ(ask_rows(c.head + " SELECT FROM [Sales] WHERE ([Measures].[Amount],"
                                    "{[dimension].[Category].&[Bikes],[dimension].[Category].&[MAXROWS 1]})")
                      .size(),
                  c.rows);
    }
    // A template that drops the LIMIT does not lift the cap: the rows stop at MAXROWS all the same.
    EXPECT_EQ(ask_rows("DRILLTHROUGH MAXROWS 2 SELECT FROM [Unlimited] WHERE ([Measures].[Amount])").size(), 2u);
}

TEST_F(Drillthrough, RepliesAreKeptPerCatalogAndStatement) {
    start_real();
    const std::string statement = "DRILLTHROUGH SELECT FROM [Sales] WHERE ([Measures].[Amount])";
    const Rows first = ask_rows(statement);
    EXPECT_EQ(first, sql_rows("SELECT s.amount FROM demo.sales s", database_));
    // A new sale does not show in the same statement's kept reply; a statement written otherwise runs again.
    pg_exec("INSERT INTO demo.sales VALUES (10, '2025-03-02', 1, 1, 1, 1.00)", database_);
    const Rows second = ask_rows(statement);
    const Rows respelled = ask_rows("drillthrough SELECT FROM [Sales] WHERE ([Measures].[Amount])");
    pg_exec("DELETE FROM demo.sales WHERE sale_id = 10", database_);
    EXPECT_EQ(second, first);
    EXPECT_EQ(respelled.size(), first.size() + 1);
    // The same statement on the same-named cube of another catalog has its own reply.
    EXPECT_EQ(ask_rows(statement, "demo", nullptr, "demo2"), sql_rows("SELECT s.amount FROM demo2.sales s", database_));
}

TEST_F(Drillthrough, StatementsWithoutDetailRowsGetAnErrorReply) {
    start_real();
    struct Case {
        std::string statement, message;
    };
    const std::vector<Case> cases = {
        {"DRILLTHROUGH SELECT FROM [Sales] WHERE ([dimension].[Country].&[Germany])",
         "Drill through requires a measure in the query."},
        {"DRILLTHROUGH SELECT FROM [Sales] WHERE ([Measures].[Measures])",
         "Drill through is not available for &apos;Measures&apos;."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        const std::string reply = ask(execute(c.statement));
        EXPECT_EQ(description(reply), c.message) << reply;
    }
}

// A field whose source no join reaches from the measure's source cannot be read by the detail query: Show
// Details refuses it by name instead of sending SQL that names a table it never joins, and a filter on it,
// the user's own included, is never dropped. A block over the measure's own table needs no join.
TEST_F(Drillthrough, FieldsWithoutAJoinPathAreRefusedByName) {
    start_real();
    const std::string refusal = "Drill through is not available for &apos;Category&apos;: no join of the cube "
                                "leads from the source of &apos;Amount&apos; to its source.";
    struct Case {
        std::string where, user, message, sql;
    };
    const std::vector<Case> cases = {
        {",[dimension].[Category].&[Bikes]", "demo", refusal, ""},
        {",[dimension].[Country].&[Germany],[dimension].[Category].&[Parts]", "demo", refusal, ""},
        {"", "guest", refusal, ""},
        {",[dimension].[Units sold].&[1]", "demo", "(no error)", "SELECT s.amount FROM demo.sales s WHERE s.units = 1"},
        {",[dimension].[Country].&[France]", "demo", "(no error)",
         "SELECT s.amount FROM demo.sales s JOIN demo.regions r ON r.region_id = s.region_id WHERE r.country = 'France'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user + c.where);
        const std::string reply =
            ask(execute("DRILLTHROUGH SELECT FROM [Islands] WHERE ([Measures].[Amount]" + c.where + ")"), c.user);
        EXPECT_EQ(description(reply), c.message) << reply;
        if (!c.sql.empty()) {
            EXPECT_EQ(rowset_rows(reply), sql_rows(c.sql, database_));
        }
    }
}

TEST_F(Drillthrough, FailingQueryAndMissingWriteLogAreErrorReplies) {
    DumpDirectory dumps;
    Value s = settings();
    // A cube whose fact table is gone: the engine's error reaches the client, and the next try runs again.
    pg_exec("INSERT INTO demo.olap_definition SELECT 'Broken', replace(definition, 'demo.sales', 'demo.gone') "
            "FROM demo.olap_definition WHERE id = 'Sales'",
            database_);
    auto engine = std::make_unique<SSAS2008>(make_connector("Greenplum", s["CREDENTIAL_DB"], false),
                                             CacheApp("drill-record"), "demo", s["USER_GROUPS"]["demo"], s);
    const std::string broken = "DRILLTHROUGH SELECT FROM [Broken] WHERE ([Measures].[Amount])";
    for (int run = 0; run < 2; ++run) {
        const std::string reply = engine->get_response(pretty_print_request(execute(broken))).value_or("");
        EXPECT_NE(description(reply).find("demo.gone"), std::string::npos) << reply;
        EXPECT_TRUE(engine->cache_app.get_cache("running_query_id").is_null());
    }
    bool dumped = false;
    for (const auto& f : std::filesystem::directory_iterator(dumps.log()))
        dumped |= f.path().filename().string().ends_with("_error_sql_demo.txt") &&
                  read_file(f.path()).find("--SQL--\n\n\nSELECT\n") != std::string::npos;
    EXPECT_TRUE(dumped);

    s.erase("WRITE_LOG");
    auto no_write_log = std::make_unique<SSAS2008>(make_connector("Greenplum", s["CREDENTIAL_DB"], false),
                                                   CacheApp("drill-record-2"), "demo", s["USER_GROUPS"]["demo"], s);
    const std::string reply = no_write_log->get_response(pretty_print_request(
        execute("DRILLTHROUGH SELECT FROM [Sales] WHERE ([Measures].[Amount])"))).value_or("");
    EXPECT_EQ(description(reply), "The setting WRITE_LOG is missing") << reply;
}

} // namespace
} // namespace qv
