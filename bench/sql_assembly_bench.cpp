// Statement translation and SQL assembly per statement for Excel's gestures on the demo cube, against the
// engine's own time for the same query, measured in the same run: the median time of translation (the
// whole call less assembly), of assembly alone (on the query parts translation handed over), the median
// time PostgreSQL takes to answer the SQL through the connector, and the ratio of the whole call to the
// engine's time (target: under 1%).
//
// Needs the demo cube in a PostgreSQL that the QV_TEST_PG_* variables name: scripts/run-bench.sh starts one.
#include "connectors/connector_greenplum.h"
#include "definitions/cube_model.h"
#include "mdx/statement_translation.h"
#include "sql/sql_assembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qv::QueryParts;
using qv::Value;
using Clock = std::chrono::steady_clock;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) throw std::runtime_error(std::string(name) + " is not set; run scripts/run-bench.sh");
    return v;
}

//! Median time of `n` runs of `fn`, in microseconds.
template <class F>
double median_us(int n, F&& fn) {
    std::vector<double> t;
    t.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

//! "Hierarchize({DrilldownLevel({<hierarchy>.[All]},,,INCLUDE_CALC_MEMBERS)})" as Excel writes it.
std::string drilldown(const std::string& hierarchy) {
    return "Hierarchize({DrilldownLevel({[dimension].[" + hierarchy + "].[All]},,,INCLUDE_CALC_MEMBERS)})";
}

const std::string kProperties = " DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME";
const std::string kCellProperties =
    " CELL PROPERTIES VALUE, FORMAT_STRING, LANGUAGE, BACK_COLOR, FORE_COLOR, FONT_FLAGS";

struct Gesture {
    std::string name, mdx;
};

} // namespace

int main() {
    const Value credentials = {{"host", env("QV_TEST_PG_HOST")},
                               {"port", std::stoi(env("QV_TEST_PG_PORT"))},
                               {"dbname", env("QV_TEST_PG_DB")},
                               {"user", env("QV_TEST_PG_USER")},
                               {"password", env("QV_TEST_PG_PASSWORD")}};
    qv::Greenplum db(credentials);
    const qv::CubeModel cube(db.get_cube_definition("demo", "Sales", "bench", Value::array({"sales"})));

    const qv::AssemblyRequest request{.cube = cube,
                                      .dialect = db.dialect(),
                                      .cube_name = "Sales",
                                      .user_name = "bench",
                                      .user_groups = {"sales"},
                                      .settings = {.max_rows = 100000},
                                      .now = std::nullopt};

    const std::vector<Gesture> gestures = {
        {"grand total", "SELECT FROM [Sales] WHERE ([Measures].[Amount])" + kCellProperties},
        {"countries on rows", "SELECT {[Measures].[Amount]}" + kProperties + " ON COLUMNS , NON EMPTY " +
                                  drilldown("Country") + kProperties + " ON ROWS  FROM [Sales]" + kCellProperties},
        {"year drilled to months",
         "SELECT {[Measures].[Amount],[Measures].[Units]}" + kProperties +
             " ON COLUMNS , NON EMPTY Hierarchize(DrilldownMember({{DrilldownLevel({[dimension].[Date].[All]},,,"
             "INCLUDE_CALC_MEMBERS)}}, {[dimension].[Date].[Year].&[2024]},,,INCLUDE_CALC_MEMBERS))" +
             kProperties + " ON ROWS  FROM [Sales]" + kCellProperties},
        {"countries by years", "SELECT NON EMPTY " + drilldown("Date") + kProperties + " ON COLUMNS , NON EMPTY " +
                                   drilldown("Country") + kProperties +
                                   " ON ROWS  FROM [Sales] WHERE ([Measures].[Amount])" + kCellProperties},
        {"categories, one country",
         "SELECT NON EMPTY CrossJoin(" + drilldown("Category") + ", " + drilldown("Product") + ")" + kProperties +
             " ON COLUMNS  FROM (SELECT ({[dimension].[Country].[Country].&[Germany]}) ON COLUMNS  FROM [Sales]) "
             "WHERE ([Measures].[Amount])" +
             kCellProperties},
        {"member search",
         "WITH SET FilteredMembers As 'Head(Filter({AddCalculatedMembers([dimension].[City].[City].Members)}, "
         "InStr(1, [dimension].[City].currentmember.member_caption, \"er\")>0),10001)' MEMBER "
         "[Measures].cChildren AS 'AddCalculatedMembers([dimension].[City].currentmember.Children).Count' "
         "SELECT {[Measures].cChildren} ON COLUMNS , Generate(FilteredMembers, Ascendants([dimension].[City]."
         "currentmember))" +
             kProperties + " ON ROWS  FROM [Sales]"},
    };

    fmt::print("{:<24} {:>12} {:>12} {:>10} {:>8}\n", "gesture", "translate us", "assemble us", "engine us", "ratio");
    double worst = 0;
    for (const Gesture& g : gestures) {
        std::string sql;
        QueryParts handed;
        const double both = median_us(2000, [&] {
            sql = qv::mdx::translate_statement(g.mdx, "demo", cube, db.dialect(), {}, [&](QueryParts& parts) {
                      handed = parts;
                      return qv::sql_from_parts(request, parts);
                  }).text;
        });
        const double assembly = median_us(2000, [&] {
            QueryParts parts = handed;
            sql = qv::sql_from_parts(request, parts);
        });
        db.sql_request(sql, "demo"); // warm
        const double engine = median_us(50, [&] { db.sql_request(sql, "demo"); });
        const double ratio = both / engine;
        worst = std::max(worst, ratio);
        fmt::print("{:<24} {:>12.1f} {:>12.1f} {:>10.1f} {:>7.2f}%\n", g.name, both - assembly, assembly, engine,
                   100 * ratio);
    }
    fmt::print("worst ratio {:.2f}% (target under 1%)\n", 100 * worst);
    return 0;
}
