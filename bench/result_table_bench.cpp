// Building a result table of 1M rows x 6 columns from PostgreSQL through the Greenplum connector, against
// libpq's own fetch of the same rows in the same run (bulk, and row by row), and against the dynamic rows
// the tables used to be. Each variant also runs once in a fresh process, whose resident set growth is the
// "peak_mb" counter. The ratios come last, then the whole request these rows make: Show Details of them
// through the server over HTTP against psql (show_details.h).
//
// Needs a PostgreSQL named by the QV_TEST_PG_* variables, which scripts/run-bench.sh starts:
// `scripts/run-bench.sh build-bench/bench/result_table_bench` (pin it with taskset on a noisy machine).
#include "pg_bench.h"
#include "show_details.h"

#include "common/c_handles.h"
#include "common/result_values.h"
#include "common/value.h"
#include "connectors/connector_greenplum.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::Value;
using qv::bench::connect_libpq;
using qv::bench::exec;
using qv::bench::resident_kb;

constexpr int kRows = 1'000'000;
std::string kSchema = fmt::format("qv_bench_{}", getpid());
std::string query() { return "SELECT id, city, amount, price, day, at FROM " + kSchema + ".facts"; }

// --- the variants ---------------------------------------------------------------------------------------

//! libpq's bulk fetch: the whole result in one PGresult, every cell touched once.
std::size_t libpq_bulk(PGconn* conn) {
    const qv::PgResult res(PQexec(conn, query().c_str()));
    std::size_t bytes = 0;
    for (int r = 0; r < PQntuples(res.get()); ++r)
        for (int c = 0; c < PQnfields(res.get()); ++c) bytes += PQgetlength(res.get(), r, c);
    return bytes;
}

//! libpq row by row (single-row mode), every cell touched once: what the connector reads from.
std::size_t libpq_rows(PGconn* conn) {
    PQsendQuery(conn, query().c_str());
    PQsetSingleRowMode(conn);
    std::size_t bytes = 0;
    while (const qv::PgResult res{PQgetResult(conn)})
        if (PQresultStatus(res.get()) == PGRES_SINGLE_TUPLE)
            for (int c = 0; c < PQnfields(res.get()); ++c) bytes += PQgetlength(res.get(), 0, c);
    return bytes;
}

//! The connector filling a typed result table.
std::size_t table(qv::Greenplum& db) {
    const qv::ResultTable t = db.sql_request(query(), "");
    return t.row_count();
}

//! The rows of dynamic values the tables used to be: libpq's bulk fetch, one Value per cell.
std::size_t dynamic_rows(PGconn* conn) {
    const qv::PgResult res(PQexec(conn, query().c_str()));
    std::vector<std::vector<Value>> rows;
    rows.reserve(PQntuples(res.get()));
    for (int r = 0; r < PQntuples(res.get()); ++r) {
        std::vector<Value> row;
        row.reserve(6);
        row.push_back(qv::integer_value(PQgetvalue(res.get(), r, 0)));
        row.emplace_back(std::string(PQgetvalue(res.get(), r, 1)));
        row.emplace_back(std::string(PQgetvalue(res.get(), r, 2)));
        row.push_back(qv::real_value(PQgetvalue(res.get(), r, 3)));
        row.emplace_back(std::string(PQgetvalue(res.get(), r, 4)));
        row.push_back(qv::datetime_value(PQgetvalue(res.get(), r, 5)));
        rows.push_back(std::move(row));
    }
    return rows.size();
}

// --- peak memory in a fresh process ----------------------------------------------------------------------

//! Runs the variant `name` once in a fresh process of this program and returns how far its resident set
//! grew meanwhile, in MB.
double peak_mb(const std::string& name) { return qv::bench::child_peak_mb({"--peak-of=" + name, kSchema}); }

std::map<std::string, double> g_seconds;  // mean real time per run, by benchmark

//! The variants by name: each runs once on connections of its own.
const std::map<std::string, std::function<std::size_t()>>& variants() {
    static const std::map<std::string, std::function<std::size_t()>> map = {
        {"libpq_bulk", [] { return libpq_bulk(connect_libpq().get()); }},
        {"libpq_rows", [] { return libpq_rows(connect_libpq().get()); }},
        {"table", [] {
             qv::Greenplum db(qv::bench::pg_credentials());
             return table(db);
         }},
        {"dynamic", [] { return dynamic_rows(connect_libpq().get()); }},
    };
    return map;
}

template <class Fn>
void run_benchmark(benchmark::State& state, const std::string& name, Fn&& once) {
    for (auto _ : state) benchmark::DoNotOptimize(once());
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["peak_mb"] = peak_mb(name);
}

void BM_libpq_bulk_fetch(benchmark::State& state) {
    const qv::PgConn conn = connect_libpq();
    run_benchmark(state, "libpq_bulk", [&] { return libpq_bulk(conn.get()); });
}
void BM_libpq_row_by_row(benchmark::State& state) {
    const qv::PgConn conn = connect_libpq();
    run_benchmark(state, "libpq_rows", [&] { return libpq_rows(conn.get()); });
}
void BM_result_table(benchmark::State& state) {
    qv::Greenplum db(qv::bench::pg_credentials());
    run_benchmark(state, "table", [&] { return table(db); });
}
void BM_dynamic_rows(benchmark::State& state) {
    const qv::PgConn conn = connect_libpq();
    run_benchmark(state, "dynamic", [&] { return dynamic_rows(conn.get()); });
}

BENCHMARK(BM_libpq_bulk_fetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_libpq_row_by_row)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_result_table)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_dynamic_rows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

//! Prints as usual and keeps each benchmark's time per run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            g_seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1000.0;  // the unit is ms
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    qv::bench::serve_if_asked(argc, argv, 2 * kRows);
    // The child of peak_mb: one run of one variant; its resident set at the start goes to the parent.
    if (argc == 3 && std::string_view(argv[1]).starts_with("--peak-of=")) {
        kSchema = argv[2];
        const auto& run = variants().at(std::string(argv[1] + 10));
        const long start = resident_kb();
        benchmark::DoNotOptimize(run());
        std::printf("%ld\n", start);
        return 0;
    }
    const qv::PgConn conn = connect_libpq();
    qv::bench::create_facts(conn.get(), kSchema, kRows);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The connector's step above is one part of what a user waits for: the whole request comes beside it.
    std::printf("\n");
    qv::bench::print_show_details(qv::bench::show_details(conn.get(), kSchema, kRows));
    exec(conn.get(), "DROP SCHEMA " + kSchema + " CASCADE");

    auto time_of = [](const std::string& prefix) {
        for (const auto& [name, seconds] : g_seconds)
            if (name.rfind(prefix, 0) == 0) return seconds;
        return 0.0;
    };
    const double bulk = time_of("BM_libpq_bulk_fetch"), rows = time_of("BM_libpq_row_by_row"),
                 typed = time_of("BM_result_table"), dynamic = time_of("BM_dynamic_rows");
    if (bulk > 0 && rows > 0 && typed > 0 && dynamic > 0)
        std::printf("\nresult table of %d rows x 6 columns: %.2fx libpq's bulk fetch, %.2fx its row-by-row"
                    " fetch; dynamic rows take %.2fx the table's time\n",
                    kRows, typed / bulk, typed / rows, dynamic / typed);
    return 0;
}
