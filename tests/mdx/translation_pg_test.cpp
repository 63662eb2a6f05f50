// Statements as Excel sends them, translated and assembled into one query for the Greenplum dialect and run
// on the test PostgreSQL: the rows are what the PivotTable shows for the gesture (expanded and collapsed
// members roll up under "[All]", filters and access filters restrict every total).
#include "common/test_servers.h"
#include "connectors/connector_greenplum.h"
#include "mdx/statement_translation.h"
#include "sql/assembly_fixture.h"
#include "sql/sql_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace qv::mdx {
namespace {

using qv::testing::PgRows;

const GreenplumDialect kDialect;

const std::string kCellProperties =
    " CELL PROPERTIES VALUE, FORMAT_STRING, LANGUAGE, BACK_COLOR, FORE_COLOR, FONT_FLAGS";
const std::string kProperties = " DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME";

class TranslationPg : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("QUORVAN_SQL_PARSER", "off", 0);
        schema_ = std::make_unique<qv::testing::PgScratchSchema>("trq");
        qv::testing::pg_exec(qv::testing::fixture_tables(schema_->name()));
    }
    static void TearDownTestSuite() { schema_.reset(); }

    //! The rows of `mdx` for a user of `groups`, sorted; the SQL goes to the failure message.
    static PgRows rows(const std::string& mdx, const std::string& roles = "",
                       const Value& groups = Value::array()) {
        const CubeModel cube = qv::testing::load_cube(qv::testing::fixture_script(schema_->name(), "", roles),
                                                      "mia", groups);
        AssemblyRequest request{cube, kDialect};
        request.cube_name = "Sales";
        request.user_name = "mia";
        request.settings = {.max_rows = 1000};
        const Translation t =
            translate_statement(mdx, "shop", cube, kDialect, {},
                                [&request](QueryParts& parts) { return sql_from_parts(request, parts); });
        PgRows out = qv::testing::pg_rows(t.text);
        std::sort(out.begin(), out.end());
        last_sql_ = t.text;
        return out;
    }

    static inline std::unique_ptr<qv::testing::PgScratchSchema> schema_;
    static inline std::string last_sql_;
};

PgRows table(std::initializer_list<std::vector<std::optional<std::string>>> rows) {
    PgRows out(rows);
    std::sort(out.begin(), out.end());
    return out;
}

// Sales per store: North is Oslo 110.00 and Bergen 292.50, South is Rome 575.25; by month (North): January
// 350.50, February 10.00, March 42.00; by month (South): February 75.25, March 500.00.
TEST_F(TranslationPg, ExcelGesturesGiveThePivotTablesRows) {
    struct Case {
        std::string name, mdx;
        PgRows want;
    };
    const std::vector<Case> cases = {
        {"one member expanded: its cities, the other region rolled up",
         "SELECT {[Measures].[Amount]}" + kProperties +
             " ON COLUMNS , NON EMPTY Hierarchize(DrilldownMember({{DrilldownLevel({[dimension].[Store].[All]},,,"
             "INCLUDE_CALC_MEMBERS)}}, {[dimension].[Store].[Region].&[North]},,,INCLUDE_CALC_MEMBERS))" +
             kProperties + " ON ROWS  FROM [Sales]" + kCellProperties,
         table({{"North", "Bergen", "292.50"},
                {"North", "Oslo", "110.00"},
                {"North", "[All]", "402.50"},
                {"South", "[All]", "575.25"},
                {"[All]", "[All]", "977.75"}})},
        {"a subselect filter and a measure in the slicer",
         "SELECT NON EMPTY Hierarchize({DrilldownLevel({[dimension].[Month].[All]},,,INCLUDE_CALC_MEMBERS)})" +
             kProperties +
             " ON COLUMNS  FROM (SELECT ({[dimension].[Store].[Region].&[North]}) ON COLUMNS  FROM [Sales]) "
             "WHERE ([Measures].[Amount])" +
             kCellProperties,
         table({{"2024-01", "350.50"}, {"2024-02", "10.00"}, {"2024-03", "42.00"}, {"[All]", "402.50"}})},
        {"a member collapsed: the months roll up under it",
         "SELECT {[Measures].[Amount]}" + kProperties +
             " ON COLUMNS , NON EMPTY Hierarchize({{-{[dimension].[Store].[Region].&[North]}}, CrossJoin("
             "{[dimension].[Store].[Region].AllMembers}, {([dimension].[Month].[Month].AllMembers)})})" +
             kProperties + " ON ROWS  FROM [Sales]" + kCellProperties,
         table({{"North", "[All]", "402.50"},
                {"South", "2024-02", "75.25"},
                {"South", "2024-03", "500.00"},
                {"South", "[All]", "575.25"},
                {"[All]", "[All]", "977.75"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rows(c.mdx), c.want) << last_sql_;
    }
}

// A user who sees the North only: every total is the North's. The axis lists the month first (its exclusion
// set names it first); the collapsed month does not fold the regions after it, which belong to a hierarchy of
// two levels, and the access filter folds nothing.
TEST_F(TranslationPg, AccessFiltersRestrictEveryTotal) {
    const std::string roles = R"(
--olap_user_role Managers
--olap_user_groups managers
--olap_calculated_fields_visible all
--olap_measures_visible all
--olap_dimensions_visible all
--olap_access_filters
region in ('North')
)";
    const std::string mdx =
        "SELECT {[Measures].[Amount]}" + kProperties +
        " ON COLUMNS , NON EMPTY Hierarchize({{-{[dimension].[Month].[Month].&[2024-01]}}, CrossJoin("
        "{[dimension].[Store].[Region].AllMembers}, {([dimension].[Month].[Month].AllMembers)})})" +
        kProperties + " ON ROWS  FROM [Sales]" + kCellProperties;
    EXPECT_EQ(rows(mdx, roles, Value::array({"managers"})),
              table({{"2024-01", "North", "350.50"},
                     {"2024-01", "[All]", "350.50"},
                     {"2024-02", "North", "10.00"},
                     {"2024-02", "[All]", "10.00"},
                     {"2024-03", "North", "42.00"},
                     {"2024-03", "[All]", "42.00"},
                     {"[All]", "[All]", "402.50"}}))
        << last_sql_;
}

} // namespace
} // namespace qv::mdx
