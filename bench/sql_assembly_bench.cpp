// SQL assembly per statement for Excel's gestures on the demo cube, against the engine's own time for the
// same query, measured in the same run: the median time to assemble the query, the median time PostgreSQL
// takes to answer it through the connector, and their ratio (target: under 1%).
//
// Needs the demo cube in a PostgreSQL that the QV_TEST_PG_* variables name: scripts/run-bench.sh starts one.
#include "connectors/connector_greenplum.h"
#include "definitions/cube_model.h"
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

// Throws when the variable is unset, because building a std::string from the null that getenv
// returns is undefined. A variable set to an empty string passes through as it is.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) throw std::runtime_error(std::string(name) + " is not set; run scripts/run-bench.sh");
    return v;
}

//! Median time of `n` runs of `fn`, in microseconds.
template <class F>
double median_us(int n, F&& fn) {
    // Needs n of at least 1, since an empty vector has no element to return. For an even n the
    // result is the upper of the two middle values: with n = 2000 it is t[1000], the 1001st
    // smallest, not an average.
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

//! The query parts of one gesture, as statement translation writes them.
class Gesture {
public:
    // The cube and the dialect are kept by reference, also in copies of the gesture, so both must
    // outlive it.
    Gesture(std::string name, const qv::CubeModel& cube, const qv::SqlDialect& dialect)
        : name(std::move(name)), cube_(cube), dialect_(dialect) {}
    // The key must exist in the cube, because the looked-up pointer is dereferenced at once. Each
    // key goes to the front of its axis, so level("Year").level("Month") leaves dimension_0 as
    // Month, Year.
    Gesture& level(const std::string& key, bool rows = true) {
        const qv::CubeLevel& l = *cube_.level(key);
        parts.sql_text_select.set(key, expr(l.level_sql) + "as " + l.level_name + "_GR");
        parts.sql_text_group.set(key, l.level_name + "_GR");
        (rows ? parts.dimension_0 : parts.dimension_1).insert((rows ? parts.dimension_0 : parts.dimension_1).begin(), key);
        return *this;
    }
    Gesture& measure(const std::string& key) {
        const qv::CubeLevel& l = *cube_.level(key);
        // The running number sets the aliases apart in call order: the first measure gets the
        // prefix F000_, the second F001_.
        parts.sql_text_select.set(key, fmt::format("   {} as F{:03}_{}", l.level_sql, measures_++, l.level_name));
        return *this;
    }
    Gesture& filter(const std::string& key, const std::string& value) {
        const qv::CubeLevel& l = *cube_.level(key);
        // Compares the same text expression that level() selects, so the value is matched against
        // what a member looks like in the result.
        parts.sql_text_where.set(key, "\n   ((" + expr(l.level_sql) + " = " + dialect_.quote_literal(value) + "))");
        // The value is recorded a second time as data, an array holding one array with the single
        // value, beside its SQL form.
        parts.filter_fields[key] = Value::array({Value::array({value})});
        return *this;
    }
    Gesture& search(const std::string& key, const std::string& text) {
        const qv::CubeLevel& l = *cube_.level(key);
        parts.sql_text_select.set("cChildren", "   min_on as cChildren");
        // The wildcards are added before quoting, so "er" is matched as the one literal %er%,
        // anywhere in the text.
        parts.sql_text_where.set(key, dialect_.ilike(expr(l.level_sql), dialect_.quote_literal("%" + text + "%")));
        return *this;
    }
    // Call it last: levels given only for columns move to the rows, and with no levels at all, as
    // in the grand total, the swap changes nothing.
    Gesture& finish() {
        if (parts.dimension_0.empty()) std::swap(parts.dimension_0, parts.dimension_1);
        return *this;
    }

    std::string name;
    QueryParts parts;

private:
    // The cast to text comes first so that the '' put in place of NULL has a matching type. The
    // trailing space is needed: level() appends "as" directly behind it.
    std::string expr(const std::string& sql) const { return dialect_.if_null(dialect_.tostring_text(sql), "''") + " "; }
    const qv::CubeModel& cube_;
    const qv::SqlDialect& dialect_;
    int measures_ = 0;
};

} // namespace

int main() {
    const Value credentials = {{"host", env("QV_TEST_PG_HOST")},
                               {"port", std::stoi(env("QV_TEST_PG_PORT"))},
                               {"dbname", env("QV_TEST_PG_DB")},
                               {"user", env("QV_TEST_PG_USER")},
                               {"password", env("QV_TEST_PG_PASSWORD")}};
    // Loaded once, outside the timings, with the same cube, user and group names that the request
    // below carries.
    qv::Greenplum db(credentials);
    const qv::CubeModel cube(db.get_cube_definition("demo", "Sales", "bench", Value::array({"sales"})));

    qv::AssemblyRequest request{cube, db.dialect()};
    request.cube_name = "Sales";
    request.user_name = "bench";
    request.user_groups = {"sales"};
    request.settings.max_rows = 100000;

    std::vector<Gesture> gestures;
    const auto& d = db.dialect();
    gestures.push_back(Gesture("grand total", cube, d).measure("Amount").finish());
    gestures.push_back(Gesture("countries on rows", cube, d).level("Country").measure("Amount").finish());
    gestures.push_back(Gesture("year drilled to months", cube, d).level("Year").level("Month").measure("Amount").measure("Units").finish());
    // Passing false puts Year in dimension_1, while Country goes to dimension_0.
    gestures.push_back(
        Gesture("countries by years", cube, d).level("Year", false).level("Country").measure("Amount").finish());
    gestures.push_back(
        Gesture("categories, one country", cube, d).level("Category").level("Product").measure("Amount").filter("Country", "Germany").finish());
    gestures.push_back(Gesture("member search", cube, d).level("City").measure("Amount").search("City", "er").finish());

    fmt::print("{:<28} {:>14} {:>14} {:>9}\n", "gesture", "assembly us", "engine us", "ratio");
    double worst = 0;
    for (const Gesture& g : gestures) {
        std::string sql;
        const double assembly = median_us(2000, [&] {
            // A fresh copy gives every run the same starting parts, whatever assembly does to
            // them; the cost of copying counts in the assembly time. The text of the last run
            // stays in sql for the engine's turn.
            QueryParts parts = g.parts;
            sql = qv::sql_from_parts(request, parts);
        });
        db.sql_request(sql, "demo"); // warm
        const double engine = median_us(50, [&] { db.sql_request(sql, "demo"); });
        // Both medians are in microseconds, so this is a plain fraction: 20 over 4000 gives 0.005,
        // printed as 0.50%.
        const double ratio = assembly / engine;
        worst = std::max(worst, ratio);
        fmt::print("{:<28} {:>14.1f} {:>14.1f} {:>8.2f}%\n", g.name, assembly, engine, 100 * ratio);
    }
    // The target is only printed: the exit code is 0 whatever the worst ratio is.
    fmt::print("worst ratio {:.2f}% (target under 1%)\n", 100 * worst);
    return 0;
}
