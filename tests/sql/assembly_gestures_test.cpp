// Excel's PivotTable gestures end to end on PostgreSQL: statement translation turns each statement on the
// sample cube of the tests (tests/fixtures/mdx/sales_cube.sql) into query parts, SQL assembly turns those
// into one query, and its rows equal the rows of SQL written by hand for the same question: totals,
// subtotals, the All rows, expanded and collapsed members, filters, calculated fields, and the roles whose
// access filters restrict what a user sees.
#include "common/test_servers.h"
#include "connectors/connector_greenplum.h"
#include "definitions/cube_model.h"
#include "definitions/db_methods.h"
#include "mdx/statement_translation.h"
#include "sql/sql_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

namespace qv {
namespace {

using testing::PgRows;

// Both the translator and the assembly get this one dialect in sql_of, because the fragments the
// translator writes end up inside the assembled query and have to be in the same SQL.
const GreenplumDialect kDialect;

// The sample cube's tables: the calendar spans two years; a store is closed (the cube's cte lists the open
// ones, which no gesture reads).
const char* const kTables = R"(
CREATE TABLE @.products (product_id int, category text, product_name text, brand text);
INSERT INTO @.products VALUES (1, 'Tools', 'Hammer', 'Acme'), (2, 'Tools', 'Saw', 'Bolt'),
  (3, 'Garden', 'Hose', 'Acme'), (4, 'Garden', 'Rake', 'Crest');
CREATE TABLE @.stores (store_id int, region text, city text, store_name text, closed_at date);
INSERT INTO @.stores VALUES (1, 'North', 'Oslo', 'Oslo One', NULL), (2, 'North', 'Bergen', 'Bergen Pier', NULL),
  (3, 'West', 'Leeds', 'Leeds Road', NULL), (4, 'South', 'Rome', 'Rome Via', '2024-01-01');
CREATE TABLE @.calendar (day date, month_name text);
INSERT INTO @.calendar SELECT d::date, to_char(d, 'MM Mon')
  FROM generate_series(DATE '2023-11-01', DATE '2024-03-31', INTERVAL '1 day') d;
CREATE TABLE @.sales (order_id int, product_id int, store_id int, sale_date date, revenue numeric(10, 2),
  quantity int, cost numeric(10, 2), deleted boolean);
INSERT INTO @.sales VALUES
  (1, 1, 1, '2023-11-05', 100.00, 2, 60.00, false), (2, 2, 1, '2023-12-24', 40.50, 1, 20.00, false),
  (3, 3, 2, '2024-01-05', 75.25, 3, 50.00, false), (4, 1, 3, '2024-01-05', 300.00, 6, 200.00, false),
  (5, 4, 4, '2024-01-20', 12.00, 4, 10.00, false), (6, 2, 2, '2024-02-11', 58.00, 2, 30.00, false),
  (7, 3, 1, '2024-02-11', 99.99, 1, 70.00, false), (8, 1, 3, '2024-03-03', 45.00, 3, 40.00, false);
)";

// The hand-written answers read the sales that count, with the columns the levels show.
const char* const kSales = R"(WITH j AS (
  SELECT s.revenue, s.quantity, s.cost, p.category, p.brand, st.region, st.city,
         to_char(c.day, 'YYYY') AS yr, c.month_name AS mon, CAST(c.day AS TEXT) AS dy
  FROM @.sales s LEFT JOIN @.products p ON p.product_id = s.product_id
  LEFT JOIN @.stores st ON st.store_id = s.store_id LEFT JOIN @.calendar c ON c.day = s.sale_date)
)";

// Begins with a blank, as kDimensionProperties does, because the statements append it straight
// after a closing bracket or a cube name.
const std::string kCellProperties =
    " CELL PROPERTIES VALUE, FORMAT_STRING, LANGUAGE, BACK_COLOR, FORE_COLOR, FONT_FLAGS";
const std::string kDimensionProperties = " DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME";

//! "Hierarchize({DrilldownLevel({<hierarchy>.[All]},,,INCLUDE_CALC_MEMBERS)})" as Excel writes it.
std::string drilldown(const std::string& hierarchy) {
    // The caller passes the bare hierarchy name and the brackets are added here:
    // drilldown("brand") starts from [dimension].[brand].[All]. The hand-written answers show what
    // the set stands for: the members of the hierarchy's first level plus its All row.
    return "Hierarchize({DrilldownLevel({[dimension].[" + hierarchy + "].[All]},,,INCLUDE_CALC_MEMBERS)})";
}

// One scratch schema and one cube script serve the whole suite. The tests only read them, so their
// order does not matter; a test that changed a table or the script would change the answers of the
// tests after it.
class AssemblyGestures : public ::testing::Test {
protected:
    // Runs once before the first test. The schema object has to exist before in_schema is called,
    // because that function takes the schema's name from it.
    static void SetUpTestSuite() {
        // The last argument 0 keeps a value the environment already has, so a run can still choose
        // another setting from outside.
        setenv("QUORVAN_SQL_PARSER", "off", 0);
        schema_ = std::make_unique<testing::PgScratchSchema>("gst");
        testing::pg_exec(in_schema(kTables));
        // The products are a table of their own, so the sales reach them by a regular join here: a one-table
        // join names a source whose columns the joining table holds itself, and adds no join text.
        script_ = testing::read_file(std::string(QV_FIXTURE_DIR) + "/mdx/sales_cube.sql");
        // The leading blank belongs to the searched text, so cutting it out leaves the join line
        // without a stray blank at its end.
        const std::string one_table = " --relationship='one-table'";
        const std::size_t at = script_.find(one_table);
        // Stops the setup if the fixture no longer holds this marker. Without the check, erase at
        // npos would throw std::out_of_range, which says nothing about the fixture.
        ASSERT_NE(at, std::string::npos);
        script_.erase(at, one_table.size());
    }
    // Gives the schema up when the suite ends instead of leaving it to the destruction of static
    // objects at program exit.
    static void TearDownTestSuite() { schema_.reset(); }

    //! The sample cube as `user` of `group` sees it.
    static const CubeModel& cube(const std::string& user, const std::string& group) {
        // Cubes are built on first use and kept for later calls. A std::map does not move its
        // elements when others are inserted, so a reference handed out earlier stays valid.
        static std::map<std::string, CubeModel> cubes;
        // The key is for example "max/managers". The slash separates the two names, so neither may
        // contain one, or two different pairs could share a cube. The script is not part of the
        // key because it no longer changes after the setup.
        const std::string key = user + "/" + group;
        if (auto it = cubes.find(key); it != cubes.end()) return it->second;
        return cubes
            .emplace(key, CubeModel(DB_METHODS().get_cube_definition(script_, user, Value::array({group}))))
            .first->second;
    }

    //! The SQL of one statement, translated and assembled for `user` of `group`.
    static std::string sql_of(const std::string& mdx, const std::string& user = "ann",
                              const std::string& group = "analysts") {
        // The cube is already restricted to what this user and group may see, so the same pair has
        // to go into the request below; otherwise the templates would see a different user from
        // the one the cube was built for.
        const CubeModel& c = cube(user, group);
        // The row limit of 1000 lies far above the few dozen rows these questions can give on
        // eight sales, so a missing row points to a wrong query and not to a cut result.
        const AssemblyRequest request{.cube = c,
                                      .dialect = kDialect,
                                      .cube_name = "Sales",
                                      .user_name = user,
                                      .user_groups = {group},
                                      .settings = {.max_rows = 1000},
                                      .now = std::nullopt};
        // Counts how often the translator asks for SQL. One statement has to lead to exactly one
        // assembled query; with none, the returned text would not come from the assembly at all.
        int calls = 0;
        // The translator does not call the assembly itself: it fills the query parts and hands
        // them to this callback, whose return value is the SQL. The callback captures by
        // reference, which is fine because it is used only during this call.
        const mdx::Translation t =
            mdx::translate_statement(mdx, "shop", c, kDialect, {}, [&](QueryParts& parts) {
                ++calls;
                return sql_from_parts(request, parts);
            });
        // EXPECT and not ASSERT, since ASSERT returns without a value and so cannot stand in a
        // function that returns a string.
        EXPECT_EQ(calls, 1) << mdx;
        return t.text;
    }

    //! `sql` with every "@" replaced by the schema name.
    static std::string in_schema(const std::string& sql) {
        // Replaces character by character, so "@.sales" becomes the schema name followed by
        // ".sales". SQL passed through here cannot contain an at sign with another meaning, not
        // even inside a quoted text.
        std::string out;
        for (const char c : sql) out += c == '@' ? schema_->name() : std::string(1, c);
        return out;
    }
    // Neither the generated nor the hand-written query promises an order, so rows are compared
    // after sorting. Sorting keeps duplicates, so a row that comes back twice still makes the
    // comparison fail.
    static PgRows sorted(PgRows rows) {
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    //! Runs the generated query, whose tables are named as the cube script names them, in the schema.
    static void expect_same_rows(const std::string& generated, const std::string& hand) {
        // The path and the query go to the server in one call, so the setting applies to the
        // session that runs the query. The line feed keeps the generated text starting on a line
        // of its own.
        const PgRows got = sorted(testing::pg_rows("SET search_path TO " + schema_->name() + ";\n" + generated));
        // kSales ends after the definition of j, so a hand-written answer has to begin with
        // SELECT. It needs no search path because its tables carry the schema name.
        const PgRows want = sorted(testing::pg_rows(in_schema(kSales + hand)));
        // Two empty results would compare as equal and prove nothing, so the hand-written answer
        // must have at least one row.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(got, want) << "generated:\n" << generated;
    }

private:
    // Inline static members are defined right here, and the static helper functions can reach them
    // without a fixture object.
    static inline std::unique_ptr<testing::PgScratchSchema> schema_;
    static inline std::string script_;
};

// Each statement is run as ann of the analysts, whom the expected answers do not restrict. Levels
// rolled up in a subtotal carry the label '[All]', which is why the hand-written queries select
// that text in the place of the missing level.
TEST_F(AssemblyGestures, EveryGestureGivesTheRowsOfHandWrittenSql) {
    // The name goes into the failure trace, and hand is the part of the expected query that
    // follows kSales.
    struct Case {
        std::string name, mdx, hand;
    };
    // The sales add up to 730.74, which every revenue answer without a filter has to show as its
    // grand total. Expanding 2024 gives six rows: January 387.25, February 157.99, March 45.00,
    // the years 140.50 and 590.24, and the total. With North collapsed, its 373.74 stays as a
    // subtotal while West and South still list brands. The subselect with the slicer leaves 520.24
    // for Acme and 58.00 for Bolt, so its All row is 578.24: filters apply to totals too.
    const std::vector<Case> cases = {
        {"default cell: a measure in the slicer, no axes",
         "SELECT FROM [Sales] WHERE ([Measures].[Revenue])" + kCellProperties, "SELECT sum(revenue) FROM j"},
        {"one axis with DrilldownLevel",
         "SELECT NON EMPTY " + drilldown("brand") + kDimensionProperties +
             " ON COLUMNS  FROM [Sales] WHERE ([Measures].[Revenue])" + kCellProperties,
         "SELECT brand, sum(revenue) FROM j GROUP BY 1 UNION ALL SELECT '[All]', sum(revenue) FROM j"},
        {"measures on columns, a hierarchy on rows",
         "SELECT {[Measures].[Revenue],[Measures].[Quantity]}" + kDimensionProperties + " ON COLUMNS , NON EMPTY " +
             drilldown("Store") + kDimensionProperties + " ON ROWS  FROM [Sales]" + kCellProperties,
         "SELECT region, sum(revenue), sum(quantity) FROM j GROUP BY 1 "
         "UNION ALL SELECT '[All]', sum(revenue), sum(quantity) FROM j"},
        {"two axes: subtotals both ways and the grand total",
         "SELECT NON EMPTY " + drilldown("Date") + kDimensionProperties + " ON COLUMNS , NON EMPTY " +
             drilldown("Product") + kDimensionProperties + " ON ROWS  FROM [Sales] WHERE ([Measures].[Revenue])" +
             kCellProperties,
         "SELECT yr, category, sum(revenue) FROM j GROUP BY 1, 2 "
         "UNION ALL SELECT '[All]', category, sum(revenue) FROM j GROUP BY 2 "
         "UNION ALL SELECT yr, '[All]', sum(revenue) FROM j GROUP BY 1 "
         "UNION ALL SELECT '[All]', '[All]', sum(revenue) FROM j"},
        {"a member expanded: the months of 2024 under their year",
         "SELECT NON EMPTY Hierarchize(DrilldownMember({{DrilldownLevel({[dimension].[Date].[All]},,,"
         "INCLUDE_CALC_MEMBERS)}}, {[dimension].[Date].[Year].&[2024]},,,INCLUDE_CALC_MEMBERS))" +
             kDimensionProperties + " ON COLUMNS  FROM [Sales] WHERE ([Measures].[Revenue])" + kCellProperties,
         "SELECT yr, mon, sum(revenue) FROM j WHERE yr = '2024' GROUP BY 1, 2 "
         "UNION ALL SELECT yr, '[All]', sum(revenue) FROM j GROUP BY 1 "
         "UNION ALL SELECT '[All]', '[All]', sum(revenue) FROM j"},
        {"a nested expand: the days of January 2024",
         "SELECT NON EMPTY Hierarchize(DrilldownMember(DrilldownMember({{DrilldownLevel({[dimension].[Date]."
         "[All]},,,INCLUDE_CALC_MEMBERS)}}, {[dimension].[Date].[Year].&[2024]},,,INCLUDE_CALC_MEMBERS), "
         "{[dimension].[Date].[Month].&[2024].&[01 Jan]},,,INCLUDE_CALC_MEMBERS))" +
             kDimensionProperties + " ON COLUMNS  FROM [Sales] WHERE ([Measures].[Revenue])" + kCellProperties,
         "SELECT yr, mon, dy, sum(revenue) FROM j WHERE yr = '2024' AND mon = '01 Jan' GROUP BY 1, 2, 3 "
         "UNION ALL SELECT yr, mon, '[All]', sum(revenue) FROM j WHERE yr = '2024' GROUP BY 1, 2 "
         "UNION ALL SELECT yr, '[All]', '[All]', sum(revenue) FROM j GROUP BY 1 "
         "UNION ALL SELECT '[All]', '[All]', '[All]', sum(revenue) FROM j"},
        {"CrossJoin of two hierarchies on rows",
         "SELECT {[Measures].[Revenue]}" + kDimensionProperties + " ON COLUMNS , NON EMPTY CrossJoin(" +
             drilldown("Store") + ", " + drilldown("brand") + ")" + kDimensionProperties + " ON ROWS  FROM [Sales]" +
             kCellProperties,
         "SELECT region, brand, sum(revenue) FROM j GROUP BY 1, 2 "
         "UNION ALL SELECT region, '[All]', sum(revenue) FROM j GROUP BY 1 "
         "UNION ALL SELECT '[All]', '[All]', sum(revenue) FROM j"},
        {"a member collapsed: North shows no brands",
         "SELECT {[Measures].[Revenue]}" + kDimensionProperties +
             " ON COLUMNS , NON EMPTY Hierarchize({{-{[dimension].[Store].[Region].&[North]}}, CrossJoin("
             "{[dimension].[Store].[Region].AllMembers}, {([dimension].[brand].[brand].AllMembers)})})" +
             kDimensionProperties + " ON ROWS  FROM [Sales]" + kCellProperties,
         "SELECT region, brand, sum(revenue) FROM j WHERE region <> 'North' GROUP BY 1, 2 "
         "UNION ALL SELECT region, '[All]', sum(revenue) FROM j GROUP BY 1 "
         "UNION ALL SELECT '[All]', '[All]', sum(revenue) FROM j"},
        {"a subselect filter with a slicer member",
         "SELECT NON EMPTY " + drilldown("brand") + kDimensionProperties +
             " ON COLUMNS  FROM (SELECT ({[dimension].[Store].[Region].&[North],[dimension].[Store].[Region].&[West]})"
             " ON COLUMNS  FROM [Sales]) WHERE ([dimension].[Date].[Year].&[2024],[Measures].[Revenue])" +
             kCellProperties,
         "SELECT brand, sum(revenue) FROM j WHERE region IN ('North', 'West') AND yr = '2024' GROUP BY 1 "
         "UNION ALL SELECT '[All]', sum(revenue) FROM j WHERE region IN ('North', 'West') AND yr = '2024'"},
        {"calculated fields beside a measure, one reading a hidden measure",
         "SELECT {[Measures].[Revenue],[Measures].[Average price],[Measures].[Margin]}" + kDimensionProperties +
             " ON COLUMNS , NON EMPTY " + drilldown("Store") + kDimensionProperties + " ON ROWS  FROM [Sales]" +
             kCellProperties,
         "SELECT region, sum(revenue), sum(revenue) / NULLIF(sum(quantity), 0), "
         "(sum(revenue) - sum(cost)) / NULLIF(sum(revenue), 0) FROM j GROUP BY 1 "
         "UNION ALL SELECT '[All]', sum(revenue), sum(revenue) / NULLIF(sum(quantity), 0), "
         "(sum(revenue) - sum(cost)) / NULLIF(sum(revenue), 0) FROM j"},
        // Excel asks whether the members it shows have children; every combination it needs is there.
        {"the child-count query",
         "WITH MEMBER [Measures].cChildren AS 'AddCalculatedMembers([dimension].[Store].currentmember."
         "Children).Count' SET FilteredMembers As '{[dimension].[Store].[City].&[North].&[Oslo]}' SELECT "
         "{[Measures].cChildren} ON COLUMNS , Generate(FilteredMembers, Ascendants([dimension].[Store]."
         "currentmember))" +
             kDimensionProperties + " ON ROWS  FROM [Sales]",
         "SELECT 'North', 'Oslo', 1 UNION ALL SELECT 'North', '[All]', 1 "
         "UNION ALL SELECT '[All]', 'Oslo', 1 UNION ALL SELECT '[All]', '[All]', 1"},
        {"the member search",
         "WITH SET FilteredMembers As 'Head(Filter({AddCalculatedMembers([dimension].[Store].[City].Members)}, "
         "InStr(1, [dimension].[Store].currentmember.member_caption, \"or\")>0),10001)' MEMBER "
         "[Measures].cChildren AS 'AddCalculatedMembers([dimension].[Store].currentmember.Children).Count' "
         "SELECT {[Measures].cChildren} ON COLUMNS , Generate(FilteredMembers, Ascendants([dimension].[Store]."
         "currentmember))" +
             kDimensionProperties + " ON ROWS  FROM [Sales]",
         "SELECT 'North', 1 UNION ALL SELECT '[All]', 1"},
    };
    // The ASSERT inside expect_same_rows leaves only that helper, so a failing case does not keep
    // the later ones from running.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same_rows(sql_of(c.mdx), c.hand);
    }
}

// A role's access filters restrict every number its users see, the totals included.
TEST_F(AssemblyGestures, RolesSeeOnlyTheirRows) {
    // The statement asks for years alone. Region and brand appear nowhere in it, so the
    // restriction on them can only come from the role.
    const std::string years_by_revenue = "SELECT NON EMPTY " + drilldown("Date") + kDimensionProperties +
                                         " ON COLUMNS  FROM [Sales] WHERE ([Measures].[Revenue])" + kCellProperties;
    // Five sales pass both conditions: 100.00 in 2023 and 75.25, 300.00, 99.99 and 45.00 in 2024.
    // The rows are therefore 100.00, 520.24 and the total 620.24.
    expect_same_rows(sql_of(years_by_revenue, "max", "managers"),
                     "SELECT yr, sum(revenue) FROM j WHERE region IN ('North', 'West') AND brand = 'Acme' GROUP BY 1 "
                     "UNION ALL SELECT '[All]', sum(revenue) FROM j WHERE region IN ('North', 'West') AND brand = 'Acme'");
    const std::string regions = "SELECT {[Measures].[Revenue]}" + kDimensionProperties + " ON COLUMNS , NON EMPTY " +
                                drilldown("Store") + kDimensionProperties + " ON ROWS  FROM [Sales]" + kCellProperties;
    // The role filters by city while the statement shows regions. Oslo has the sales 100.00, 40.50
    // and 99.99, so North and the All row both show 240.49; a total of 730.74 would mean that the
    // filter missed the rolled-up row.
    expect_same_rows(sql_of(regions, "olga", "city managers"),
                     "SELECT region, sum(revenue) FROM j WHERE city = 'Oslo' GROUP BY 1 "
                     "UNION ALL SELECT '[All]', sum(revenue) FROM j WHERE city = 'Oslo'");
    // The cube template sees the user: the administrator's query carries its note and still runs.
    const std::string admin = sql_of(regions, "admin", "analysts");
    // The note is searched for together with the end of the final query, which shows that the cube
    // template added its text after the finished SQL.
    EXPECT_NE(admin.find(") as table_final /* no limits */"), std::string::npos) << admin;
    // The added note must not change the answer: North 373.74, West 345.00, South 12.00 and the
    // full total 730.74.
    expect_same_rows(admin, "SELECT region, sum(revenue) FROM j GROUP BY 1 UNION ALL SELECT '[All]', sum(revenue) FROM j");
}

} // namespace
} // namespace qv
