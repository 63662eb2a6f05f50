// Excel's statements on a cube of two measure sources, 30 customers and ten years of months, answered end to end
// on the test PostgreSQL through the Greenplum connector, each grid checked cell by cell, at its row and column,
// against SQL written by hand: the row limit, which answers a grid whole or refuses it, and the levels whose
// values are not made text (CONVERT_FIELDS_TO_STRING false) drilled and collapsed.
#include "common/test_support.h"
#include "render/dataset_reader.h"
#include "xmla/demo_fixture.h"
#include "xmla/request_xml.h"
#include "xmla/ssas2008.h"

#include <gtest/gtest.h>

#include <map>

namespace qv {
namespace {

using namespace testing;

// Integer keys (customers, products, years), date keys (months, quarters) and a text level (category). Every
// customer buys in every month and has a budget for it, so every cell of a grid has a value.
const std::string kGridCube = R"(
DROP SCHEMA IF EXISTS grid CASCADE;
CREATE SCHEMA grid;
CREATE TABLE grid.customers (cust_id integer PRIMARY KEY);
INSERT INTO grid.customers SELECT generate_series(1, 30);
CREATE TABLE grid.months (month_start date PRIMARY KEY, year_no integer NOT NULL, quarter_start date NOT NULL);
INSERT INTO grid.months
SELECT d::date, EXTRACT(YEAR FROM d)::integer, date_trunc('quarter', d)::date
FROM generate_series(DATE '2016-01-01', DATE '2025-12-01', INTERVAL '1 month') AS d;
CREATE TABLE grid.products (prod_id integer PRIMARY KEY, category text NOT NULL);
INSERT INTO grid.products VALUES (1, 'Bikes'), (2, 'Bikes'), (3, 'Parts'), (4, 'Parts');
CREATE TABLE grid.sales (cust_id integer, month_start date, prod_id integer, amount numeric(12, 2));
INSERT INTO grid.sales
SELECT c.cust_id, m.month_start, (c.cust_id + EXTRACT(MONTH FROM m.month_start)::integer) % 4 + 1,
       (c.cust_id * 7 + EXTRACT(MONTH FROM m.month_start)::integer * 3 + m.year_no % 10) / 4.0
FROM grid.customers c CROSS JOIN grid.months m;
CREATE TABLE grid.budget (cust_id integer, month_start date, plan numeric(12, 2));
INSERT INTO grid.budget
SELECT c.cust_id, m.month_start, c.cust_id + m.year_no % 7
FROM grid.customers c CROSS JOIN grid.months m;
INSERT INTO demo.olap_definition VALUES ('Grid', $cube$
--olap_source Sales
SELECT
--olap_measures
  sum(s.amount) AS grid_amount --translation=`Amount` --format=`#,##0.00`
FROM grid.sales s
LEFT JOIN grid.customers c ON c.cust_id = s.cust_id
LEFT JOIN grid.months m ON m.month_start = s.month_start
LEFT JOIN grid.products p ON p.prod_id = s.prod_id

--olap_source Budget
SELECT
--olap_measures
  sum(b.plan) AS grid_plan --translation=`Plan` --format=`#,##0.00`
FROM grid.budget b
LEFT JOIN grid.customers c ON c.cust_id = b.cust_id
LEFT JOIN grid.months m ON m.month_start = b.month_start

--olap_source Months
SELECT
--olap_dimensions
  m.year_no AS grid_year --translation=`Year` --hierarchy=`Date`
, m.month_start AS grid_month --translation=`Month` --hierarchy=`Date`
, m.quarter_start AS grid_quarter --translation=`Quarter`
FROM grid.months m

--olap_source Customers
SELECT
--olap_dimensions
  c.cust_id AS grid_customer --translation=`Customer`
FROM grid.customers c

--olap_source Products
SELECT
--olap_dimensions
  p.prod_id AS grid_product --translation=`Product`
, p.category AS grid_category --translation=`Category`
FROM grid.products p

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
$cube$);
)";

// Every fact with its keys as the grid shows them: the text forms of the integer and date keys.
const std::string kFacts = R"(WITH f AS (
    SELECT c.cust_id::text AS cust, m.year_no::text AS yr, m.year_no, m.month_start::text AS mon,
           m.quarter_start::text AS qtr, p.prod_id::text AS prod, p.category AS cat, s.amount
    FROM grid.sales s
    JOIN grid.customers c ON c.cust_id = s.cust_id
    JOIN grid.months m ON m.month_start = s.month_start
    JOIN grid.products p ON p.prod_id = s.prod_id),
b AS (
    SELECT c.cust_id::text AS cust, m.year_no::text AS yr, m.year_no, m.month_start::text AS mon, b.plan
    FROM grid.budget b
    JOIN grid.customers c ON c.cust_id = b.cust_id
    JOIN grid.months m ON m.month_start = b.month_start)
)";

const std::string kProperties = " DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME";
const std::string kCellProperties =
    " CELL PROPERTIES VALUE, FORMAT_STRING, LANGUAGE, BACK_COLOR, FORE_COLOR, FONT_FLAGS";
const std::string kTooManyRows =
    "The table cannot be built, there are too many rows of data, it is recommended to apply filters.";

std::string all_of(const std::string& hierarchy) {
    return "{DrilldownLevel({[dimension].[" + hierarchy + "].[All]},,,INCLUDE_CALC_MEMBERS)}";
}

//! The years with 2025 expanded to its months, as Excel writes the Date field after a click on 2025.
const std::string kDates2025 = "Hierarchize(DrilldownMember({" + all_of("Date") +
                               "}, {[dimension].[Date].[Year].&[2025]},,,INCLUDE_CALC_MEMBERS))";

const std::string kCustomerRows = "NON EMPTY Hierarchize(" + all_of("Customer") + ")" + kProperties + " ON ROWS ";

std::string execute(const std::string& statement) {
    return envelope("", "<Execute xmlns=\"" + kXmla + "\"><Command><Statement>" + statement +
                            "</Statement></Command><Properties><PropertyList><Catalog>demo</Catalog>"
                            "</PropertyList></Properties></Execute>");
}

//! The cells that `sql` gives as rows of (row caption, column caption, value), keyed "row|column" as pivot()
//! keys a reply's cells.
std::map<std::string, double> cells_of(const std::string& sql, const std::string& database) {
    std::map<std::string, double> out;
    for (const auto& row : pg_rows(kFacts + sql, database)) {
        const auto [at, fresh] = out.emplace(*row[0] + "|" + *row[1], std::stod(*row[2]));
        EXPECT_TRUE(fresh) << "the hand-written SQL gives the cell " << at->first << " twice";
    }
    return out;
}

struct Statement {
    std::string name, mdx;
    std::string hand_sql; // rows of (row caption, column caption, value); "All" for a total
    size_t measures;      // the cells of one result row
};

class Grid : public DemoCube {
protected:
    static void SetUpTestSuite() {
        DemoCube::SetUpTestSuite();
        pg_exec(kGridCube, database_);
    }

    //! The reply to `mdx` on a record of its own, so that no reply is answered from another's record.
    std::string reply(const std::string& mdx, int max_rows, bool convert) {
        Value s = settings();
        s["MAX_ROWS"] = max_rows;
        s["CONVERT_FIELDS_TO_STRING"] = convert;
        SSAS2008 e(make_connector("Greenplum", s["CREDENTIAL_DB"], false), CacheApp(unique_name("grid")), "demo",
                   s["USER_GROUPS"]["demo"], s);
        const auto out = e.get_response(pretty_print_request(execute(mdx)));
        EXPECT_TRUE(out);
        return out.value_or("");
    }

    //! The reply is the whole grid: every cell that the SQL has, at its row and column, and no other.
    void expect_grid(const std::string& reply, const std::map<std::string, double>& want) {
        ASSERT_EQ(description(reply), "(no error)") << reply.substr(0, 2000);
        const auto got = pivot(reply);
        EXPECT_EQ(got.size(), DataSetReader(reply).cells().size()) << "two cells at one place";
        EXPECT_EQ(got, want);
    }

    // A failing query's dump has a log folder to go to, so that its reply holds the engine's text.
    const DumpDirectory dumps_;
};

// Each grouped query ends with a row limit of MAX_ROWS x 1.1, and a drilled level repeats, in its own grouping
// set, the rows of the set that rolls it up (a year not expanded reads "[All]" as its month): counted with those
// repeats, the limit cut grids whose distinct rows stayed under MAX_ROWS, and the cut grid passed the row check.
// A grid of N rows is answered whole under a MAX_ROWS of N + 1 and refused at N, and so below.
TEST_F(Grid, RowLimitAnswersTheWholeGridOrRefusesIt) {
    const std::vector<Statement> statements = {
        {"customers on rows, the years on columns with 2025 expanded, Amount in the slicer",
         "SELECT NON EMPTY " + kDates2025 + kProperties + " ON COLUMNS , " + kCustomerRows +
             " FROM [Grid] WHERE ([Measures].[Amount])" + kCellProperties,
         "SELECT COALESCE(cust, 'All'), COALESCE(yr, 'All'), sum(amount) FROM f GROUP BY CUBE (cust, yr) "
         "UNION ALL SELECT COALESCE(cust, 'All'), mon, sum(amount) FROM f WHERE year_no = 2025 "
         "GROUP BY GROUPING SETS ((cust, mon), (mon))",
         1},
        {"the same with Amount and Plan, two measure sources, beside the dates on columns",
         "SELECT NON EMPTY CrossJoin(" + kDates2025 + ", {[Measures].[Amount],[Measures].[Plan]})" + kProperties +
             " ON COLUMNS , " + kCustomerRows + " FROM [Grid]" + kCellProperties,
         "SELECT COALESCE(cust, 'All'), COALESCE(yr, 'All') || '/Amount', sum(amount) FROM f "
         "GROUP BY CUBE (cust, yr) "
         "UNION ALL SELECT COALESCE(cust, 'All'), mon || '/Amount', sum(amount) FROM f WHERE year_no = 2025 "
         "GROUP BY GROUPING SETS ((cust, mon), (mon)) "
         "UNION ALL SELECT COALESCE(cust, 'All'), COALESCE(yr, 'All') || '/Plan', sum(plan) FROM b "
         "GROUP BY CUBE (cust, yr) "
         "UNION ALL SELECT COALESCE(cust, 'All'), mon || '/Plan', sum(plan) FROM b WHERE year_no = 2025 "
         "GROUP BY GROUPING SETS ((cust, mon), (mon))",
         2},
    };
    for (const auto& st : statements) {
        SCOPED_TRACE(st.name);
        const auto want = cells_of(st.hand_sql, database_);
        const int rows = static_cast<int>(want.size() / st.measures);
        for (const bool convert : {true, false}) {
            SCOPED_TRACE(convert ? "levels made text" : "levels as they are");
            expect_grid(reply(st.mdx, rows + 1, convert), want);
            for (const int max_rows : {rows, rows - 1, rows * 3 / 4})
                EXPECT_EQ(description(reply(st.mdx, max_rows, convert)), kTooManyRows) << max_rows;
        }
    }
}

// With CONVERT_FIELDS_TO_STRING false a level's value stands in the SQL as its column's type. Where it meets
// "[All]", as the other value of an expanded level or in the member list of a collapse, it is read as text:
// integer and date levels expand and collapse as text levels do.
TEST_F(Grid, LevelsNotMadeTextExpandAndCollapse) {
    const std::string amount_plan = "SELECT {[Measures].[Amount],[Measures].[Plan]}" + kProperties + " ON COLUMNS , ";
    const std::vector<Statement> statements = {
        {"an integer year expanded to its date months",
         amount_plan + "NON EMPTY " + kDates2025 + kProperties + " ON ROWS  FROM [Grid]" + kCellProperties,
         "SELECT COALESCE(yr, 'All'), 'Amount', sum(amount) FROM f GROUP BY ROLLUP (yr) "
         "UNION ALL SELECT mon, 'Amount', sum(amount) FROM f WHERE year_no = 2025 GROUP BY mon "
         "UNION ALL SELECT COALESCE(yr, 'All'), 'Plan', sum(plan) FROM b GROUP BY ROLLUP (yr) "
         "UNION ALL SELECT mon, 'Plan', sum(plan) FROM b WHERE year_no = 2025 GROUP BY mon",
         2},
        {"an integer product collapsed: no categories under it",
         "SELECT {[Measures].[Amount]}" + kProperties +
             " ON COLUMNS , NON EMPTY Hierarchize({{-{[dimension].[Product].[Product].&[1]}}, CrossJoin("
             "{[dimension].[Product].[Product].AllMembers}, {([dimension].[Category].[Category].AllMembers)})})" +
             kProperties + " ON ROWS  FROM [Grid]" + kCellProperties,
         "SELECT prod || '/' || cat, 'Amount', sum(amount) FROM f WHERE prod <> '1' GROUP BY prod, cat "
         "UNION ALL SELECT COALESCE(prod, 'All') || '/All', 'Amount', sum(amount) FROM f GROUP BY ROLLUP (prod)",
         1},
        {"a date quarter collapsed: no customers under it",
         "SELECT {[Measures].[Amount]}" + kProperties +
             " ON COLUMNS , NON EMPTY Hierarchize({{-{[dimension].[Quarter].[Quarter].&[2025-01-01]}}, CrossJoin("
             "{[dimension].[Quarter].[Quarter].AllMembers}, {([dimension].[Customer].[Customer].AllMembers)})})" +
             kProperties + " ON ROWS  FROM [Grid]" + kCellProperties,
         "SELECT qtr || '/' || cust, 'Amount', sum(amount) FROM f WHERE qtr <> '2025-01-01' GROUP BY qtr, cust "
         "UNION ALL SELECT COALESCE(qtr, 'All') || '/All', 'Amount', sum(amount) FROM f GROUP BY ROLLUP (qtr)",
         1},
    };
    for (const auto& st : statements) {
        SCOPED_TRACE(st.name);
        const auto want = cells_of(st.hand_sql, database_);
        // Both settings give the same grid.
        for (const bool convert : {false, true}) {
            SCOPED_TRACE(convert ? "levels made text" : "levels as they are");
            expect_grid(reply(st.mdx, 100000, convert), want);
        }
    }
}

} // namespace
} // namespace qv
