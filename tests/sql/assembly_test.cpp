// SQL assembly stage by stage, on small cubes: the render context, join rewriting, source grouping, the
// outer projection with calculated fields, the grouped queries and the final query.
#include "../connectors/log_capture.h"
#include "common/errors.h"
#include "common/test_support.h"
#include "connectors/connector_greenplum.h"
#include "connectors/connector_trino.h"
#include "definitions/db_methods.h"
#include "sql/assembly.h"
#include "sql/sql_assembly.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

namespace qv {
namespace {

using assembly::Assembly;

const TrinoDialect kTrino;         // IF(c, t, f) and COALESCE(a,b), as the worked examples write them
const GreenplumDialect kGreenplum; // CASE WHEN, COALESCE, CAST AS TEXT

CubeModel cube_of(const std::string& script, const std::string& user = "alice", Value groups = Value::array()) {
    return CubeModel(DB_METHODS().get_cube_definition(script, user, groups));
}

AssemblyRequest request_for(const CubeModel& cube, const SqlDialect& dialect = kTrino) {
    AssemblyRequest r{cube, dialect};
    r.cube_name = "Sales";
    r.user_name = "alice";
    r.settings.max_rows = 100000;
    return r;
}

std::string keys_of(const Value& map) {
    std::string out;
    for (auto it = map.begin(); it != map.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
    return out;
}

std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour = 12) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// --- the two-source cube of the worked examples ----------------------------------------------------------

const std::string kRegionCube = R"(
--olap_source Sales
SELECT
--olap_measures
  sum(s.amount) AS amount --translation=`Amount`
FROM sales s
LEFT JOIN region r ON r.id = s.region_id

--olap_source Budget
SELECT
--olap_measures
  sum(b.plan) AS plan --translation=`Plan`
FROM budget b
LEFT JOIN region r ON r.id = b.region_id

--olap_source Region
SELECT
--olap_dimensions
  r.name AS region --translation=`Region`
FROM region r
)";

TEST(SqlAssembly, GroupedQueryAndFinalQueryOfTheWorkedExample) {
    const CubeModel cube = cube_of(kRegionCube);
    QueryParts parts;
    parts.sql_text_select = {{"Region", "r.name as REGION_GR"},
                             {"Amount", "   sum(s.amount) as F000_AMOUNT"},
                             {"Plan", "   sum(b.plan) as F001_PLAN"}};
    parts.sql_text_group = {{"Region", "REGION_GR"}};
    parts.dimension_0 = {"Region"};
    const std::string sql = sql_from_parts(request_for(cube), parts);
    EXPECT_EQ(sql, R"(
SELECT DISTINCT * FROM (
    SELECT 
        COALESCE(s.REGION,b.REGION) as REGION,
        s.F000_AMOUNT as F000_AMOUNT,
        b.F001_PLAN as F001_PLAN
    FROM
    (SELECT 
        min(1) as min_on,
        IF(grouping(REGION_GR)=1, '[All]', REGION_GR) as REGION,
        sum(s_amount) as F000_AMOUNT
    FROM (
        SELECT 
            r.name as REGION_GR,
            s.amount as s_amount
        FROM sales s
        LEFT JOIN  region r ON r.id = s.region_id
    ) as s
    GROUP BY GROUPING SETS (
        (REGION_GR)
        , ()
    )
    LIMIT 110000
    ) as s
    FULL JOIN
    (SELECT 
        min(1) as min_on,
        IF(grouping(REGION_GR)=1, '[All]', REGION_GR) as REGION,
        sum(b_plan) as F001_PLAN
    FROM (
        SELECT 
            r.name as REGION_GR,
            b.plan as b_plan
        FROM budget b
        LEFT JOIN  region r ON r.id = b.region_id
    ) as b
    GROUP BY GROUPING SETS (
        (REGION_GR)
        , ()
    )
    LIMIT 110000
    ) as b
    ON s.REGION = b.REGION AND s.min_on = b.min_on
) as table_final)");
}

} // namespace
} // namespace qv
