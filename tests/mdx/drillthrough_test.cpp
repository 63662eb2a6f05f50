// The detail query of DRILLTHROUGH statements on a small cube: sales with a chained join (sales to stores,
// stores to regions), returns with drill-through columns, a calculated field and templates.
#include "common/errors.h"
#include "connectors/connector_clickhouse.h"
#include "connectors/connector_greenplum.h"
#include "definitions/db_methods.h"
#include "mdx/drillthrough.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace qv::mdx {
namespace {

const GreenplumDialect kGreenplum;

const std::string kSources = R"(
--olap_source Sales
SELECT
--olap_measures
  sum(s.amount) AS amount --translation=`Amount`
, sum(s.qty) AS qty --translation=`Qty`
, count(*) AS sales_count --translation=`Sales count`
FROM x.sales s
LEFT JOIN x.stores st ON st.store_id = s.store_id
{sales_jinja}
--olap_source Stores
SELECT
--olap_dimensions
  st.city AS city --translation=`City`
FROM x.stores st
LEFT JOIN x.regions r ON r.region_id = st.region_id

--olap_source Regions
SELECT
--olap_dimensions
  r.name AS region --translation=`Region`
FROM x.regions r

--olap_source Returns
SELECT
--olap_drillthrough region, City, RETURNS_QTY, nothing, Returned
--olap_measures
  sum(rt.qty) AS returns_qty --translation=`Returned`
FROM x.returns rt
LEFT JOIN x.stores st ON st.store_id = rt.store_id

--olap_source Ghost
SELECT
--olap_drillthrough nothing, nowhere
--olap_measures
  sum(g.n) AS ghost_n --translation=`Ghost`
FROM x.ghost g
)";

const std::string kRoles = R"(
--olap_user_role
--olap_user_groups
staff
--olap_calculated_fields_visible
all
--olap_measures_visible
all
--olap_dimensions_visible
all
--olap_access_filters

--olap_user_role
--olap_user_groups
north
--olap_calculated_fields_visible
all
--olap_measures_visible
all
--olap_dimensions_visible
all
--olap_access_filters
region in ('North')
)";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

//! The cube; `cube_head` goes in front of the sources (cte, calculated fields, cube template) and
//! `sales_jinja` at the end of the Sales block.
CubeModel cube(const std::string& cube_head = "", const std::string& sales_jinja = "", const std::string& group = "staff") {
    setenv("QUORVAN_SQL_PARSER", "off", 0);
    const std::string script = cube_head + replaced(kSources, "{sales_jinja}", sales_jinja) + kRoles;
    return CubeModel(DB_METHODS().get_cube_definition(script, "alice", Value::array({group})));
}

DrillthroughQuery query(const CubeModel& c, const std::string& statement, std::int64_t cap = 1000000,
                        const SqlDialect& dialect = kGreenplum) {
    return drillthrough_query(c, dialect, statement, {.max_rows = cap, .convert_fields_to_string = false});
}

std::string error_of(const CubeModel& c, const std::string& statement) {
    try {
        query(c, statement);
    } catch (const OlapError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(DrillthroughMaxrows, ReadOnlyWhereTheStatementPutsIt) {
    constexpr auto kLargest = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"DRILLTHROUGH MAXROWS 50 SELECT FROM [Sales]", 50},
        {"  drillthrough\r\n maxrows\t7 select from [Sales]", 7},
        {"DRILLTHROUGH MAXROWS 0 SELECT FROM [Sales]", 0},
        {"DRILLTHROUGH MAXROWS 99999999999999999999999 SELECT FROM [Sales]", kLargest},
        {"DRILLTHROUGH SELECT FROM [Sales] WHERE ([dimension].[City].&[MAXROWS 5])", std::nullopt},
        {"DRILLTHROUGH FIRSTROWSET 2 SELECT FROM [Sales] WHERE ([dimension].[City].&[x MAXROWS 5])", std::nullopt},
        {"DRILLTHROUGHMAXROWS 5 SELECT", std::nullopt},
        {"DRILLTHROUGH MAXROWS5 SELECT", std::nullopt},
        {"DRILLTHROUGH MAXROWS SELECT", std::nullopt},
        {"SELECT FROM [Sales] MAXROWS 5", std::nullopt},
    };
    for (const auto& [statement, expected] : cases) EXPECT_EQ(drillthrough_maxrows(statement), expected) << statement;
}

TEST(DrillthroughQuery, ShowDetailsOfOneCellIsOneSelectOverTheJoinPath) {
    const auto q = query(cube(), "DRILLTHROUGH MAXROWS 1000 SELECT FROM [Sales] WHERE "
                                 "([Measures].[Amount],[dimension].[Region].&[North])");
    EXPECT_EQ(q.sql, "\nSELECT\n"
                     "   s.amount as dt_0\n"
                     "FROM x.sales s\n"
                     "LEFT JOIN  x.stores st ON st.store_id = s.store_id\n"
                     "LEFT JOIN  x.regions r ON r.region_id = st.region_id\n"
                     "WHERE \n   ((r.name  = 'North'))\n"
                     "LIMIT 1000");
    EXPECT_EQ(q.columns, (std::vector<DrillthroughColumn>{{"Amount", true}}));
}

TEST(DrillthroughQuery, RowLimitIsMaxrowsAtMostTheCap) {
    struct Case {
        std::string head;
        std::int64_t cap;
        std::string limit;
    };
    const std::vector<Case> cases = {
        {"DRILLTHROUGH", 1000000, "LIMIT 1000000"},
        {"DRILLTHROUGH maxrows 50", 1000000, "LIMIT 50"},
        {"DRILLTHROUGH MAXROWS 5000", 200, "LIMIT 200"},
        {"DRILLTHROUGH MAXROWS 0", 200, "LIMIT 0"},
        {"DRILLTHROUGH MAXROWS 99999999999999999999", 300, "LIMIT 300"},
    };
    const CubeModel c = cube();
    for (const Case& k : cases) {
        const auto q = query(c, k.head + " SELECT FROM [Sales] WHERE ([Measures].[Qty])", k.cap);
        EXPECT_TRUE(q.sql.ends_with("\n" + k.limit)) << k.head << "\n" << q.sql;
    }
}

TEST(DrillthroughQuery, StatementsWithoutADetailQueryAreRefusedWithTheirReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DRILLTHROUGH SELECT FROM [Sales] WHERE ([dimension].[City].&[Oslo])",
         "Drill through requires a measure in the query."},
        {"DRILLTHROUGH SELECT FROM [Sales] WHERE ([Measures].[No such])", "Drill through requires a measure in the query."},
        {"DRILLTHROUGH SELECT {[Measures].[Average price],[Measures].[Amount]} ON 0 FROM [Sales]",
         "Drill through is not supported for calculated field 'Average price'."},
        {"DRILLTHROUGH SELECT FROM [Sales] WHERE ([Measures].[Measures])", "Drill through is not available for 'Measures'."},
        {"DRILLTHROUGH SELECT FROM [Sales] WHERE ([Measures].[Ghost])", "Drill through has no valid output columns."},
    };
    const CubeModel c = cube("--olap_cube\n--olap_calculated_fields Ratios\n"
                             "  amount / NULLIF(qty, 0) AS avg_price --translation=`Average price`\n");
    for (const auto& [statement, message] : cases) EXPECT_EQ(error_of(c, statement), message) << statement;
}

TEST(DrillthroughQuery, MeasuresAreTheColumnsWhenTheSourceListsNone) {
    const CubeModel c = cube("--olap_cube\n--olap_calculated_fields Ratios\n"
                             "  amount / NULLIF(qty, 0) AS avg_price --translation=`Average price`\n");
    // A measure that names no level is passed over; repeats stay; a later calculated field becomes its
    // measures' per-row values.
    const auto q = query(c, "DRILLTHROUGH SELECT {[Measures].[Nope],[Measures].[Amount],[Measures].[Sales count],"
                            "[Measures].[Amount],[Measures].[Average price]} ON 0 FROM [Sales]");
    EXPECT_EQ(q.sql, "\nSELECT\n"
                     "   s.amount as dt_0,\n"
                     "   1 as dt_1,\n"
                     "   s.amount as dt_2,\n"
                     "   (s.amount) / NULLIF((s.qty), 0) as dt_3\n"
                     "FROM x.sales s\n"
                     "LIMIT 1000000");
    EXPECT_EQ(q.columns, (std::vector<DrillthroughColumn>{
                             {"Amount", true}, {"Sales count", true}, {"Amount", true}, {"Average price", true}}));
}

TEST(DrillthroughQuery, SourceTokensNameTheColumnsAndTheirJoins) {
    // Tokens by caption or by SQL alias in any letter case; the unknown one takes no number.
    const auto q = query(cube(), "DRILLTHROUGH SELECT FROM [Sales] WHERE ([Measures].[Returned])");
    EXPECT_EQ(q.sql, "\nSELECT\n"
                     "   r.name as dt_0,\n"
                     "   st.city as dt_1,\n"
                     "   rt.qty as dt_2,\n"
                     "   rt.qty as dt_3\n"
                     "FROM x.returns rt\n"
                     "LEFT JOIN  x.stores st ON st.store_id = rt.store_id\n"
                     "LEFT JOIN  x.regions r ON r.region_id = st.region_id\n"
                     "LIMIT 1000000");
    EXPECT_EQ(q.columns, (std::vector<DrillthroughColumn>{
                             {"Region", false}, {"City", false}, {"Returned", true}, {"Returned", true}}));
}

TEST(DrillthroughQuery, AccessFilterBringsItsSourceInAndLimitsTheRows) {
    const CubeModel restricted = cube("", "", "north");
    const auto q = query(restricted, "DRILLTHROUGH SELECT FROM [Sales] WHERE ([Measures].[Qty],[dimension].[City].&[Oslo])");
    EXPECT_EQ(q.sql, "\nSELECT\n"
                     "   s.qty as dt_0\n"
                     "FROM x.sales s\n"
                     "LEFT JOIN  x.stores st ON st.store_id = s.store_id\n"
                     "LEFT JOIN  x.regions r ON r.region_id = st.region_id\n"
                     "WHERE \n   ((st.city  = 'Oslo')) AND \n   ((r.name  = 'North'))\n"
                     "LIMIT 1000000");
}

TEST(DrillthroughQuery, HostileKeysStayInsideTheirLiteral) {
    const CubeModel restricted = cube("", "", "north");
    const std::string statement =
        "DRILLTHROUGH SELECT FROM [Sales] WHERE ([Measures].[Qty],[dimension].[City].&[\\') OR 1=1 --])";
    EXPECT_NE(query(restricted, statement, 10).sql.find("((st.city  = '\\'') OR 1=1 --')) AND \n   ((r.name  = 'North'))"),
              std::string::npos);
    const ClickHouseDialect clickhouse;
    EXPECT_NE(query(restricted, statement, 10, clickhouse).sql.find("= '\\\\\\') OR 1=1 --')"), std::string::npos)
        << query(restricted, statement, 10, clickhouse).sql;
}

TEST(DrillthroughQuery, TemplatesSeeTheSqlTextAndAnEmptyContext) {
    const std::string sales_template = "--olap_jinja\n{{ sql_text }} /* source */\n";
    const std::string cube_head = "WITH one AS (SELECT 1)\n--olap_cube\n--olap_jinja\n/* cube */{{ sql_text }}\n";
    const auto q = query(cube(cube_head, sales_template), "DRILLTHROUGH SELECT FROM [Sales] WHERE ([Measures].[Qty])");
    // The source template rewrites the query first, then the cte goes in front, then the cube template runs.
    EXPECT_EQ(q.sql, "\n/* cube */WITH one AS (SELECT 1)\n\n\nSELECT\n   s.qty as dt_0\nFROM x.sales s\nLIMIT 1000000 "
                     "/* source */\n\n");

    const std::string reads_context = "--olap_jinja\n{{ context.user.name }}{{ sql_text }}\n";
    EXPECT_TRUE(error_of(cube("", reads_context), "DRILLTHROUGH SELECT FROM [Sales] WHERE ([Measures].[Qty])")
                    .starts_with("Jinja template error for source: "));
    EXPECT_TRUE(error_of(cube("--olap_cube\n--olap_jinja\n{{ context.user.name }}\n"),
                         "DRILLTHROUGH SELECT FROM [Sales] WHERE ([Measures].[Qty])")
                    .starts_with("Jinja template error for cube: "));
}

TEST(DrillthroughQuery, MeasureWithoutAPerRowValueIsAClearError) {
    setenv("QUORVAN_SQL_PARSER", "off", 0);
    const std::string script = R"(
--olap_source Sales
SELECT
--olap_measures
  sum(*) AS odd --translation=`Odd`
FROM x.sales s
)" + kRoles;
    const CubeModel c(DB_METHODS().get_cube_definition(script, "alice", Value::array({"staff"})));
    EXPECT_EQ(error_of(c, "DRILLTHROUGH SELECT FROM [Sales] WHERE ([Measures].[Odd])"),
              "Drill through cannot show 'Odd': no per-row value can be derived from its expression.");
}

} // namespace
} // namespace qv::mdx
