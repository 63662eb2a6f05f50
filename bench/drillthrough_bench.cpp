// Writes the drill-through rowset of 100,000 detail rows (a city, a product, units, an amount as the engine's
// decimal text and a price as a double) on one thread, from a result table as the engine hands it over, and
// copies a text of the same size in the same run. The counter `x_floor` is the speed against the floor of
// 200 MB/s (1.0 = exactly the floor); BM_copy_reply is the memory's own speed at the same size.
//
// Then, when the QV_TEST_PG_* variables name a PostgreSQL (scripts/run-bench.sh), Show Details of 1,000,000
// rows x 6 columns as a user meets it: the server in its own process asked over HTTP (wall time to the last
// byte, the server's processor time and peak memory), against psql's COPY and SELECT of the same query in
// the same run, taken alternately.
#include "show_details.h"

#include "render/drillthrough_rowset.h"
#include "xmla/xml_templates.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qv;

constexpr int kRows = 100'000;

const std::vector<DrillthroughColumn> kColumns = {
    {"City", false}, {"Product", false}, {"Units", true}, {"Amount", true}, {"Price", true}};

const ResultTable& detail_rows() {
    static const ResultTable table = [] {
        ResultTable t;
        t.begin({{"dt_0", ColumnType::Text},
                 {"dt_1", ColumnType::Text},
                 {"dt_2", ColumnType::Integer},
                 {"dt_3", ColumnType::Decimal},
                 {"dt_4", ColumnType::Real}});
        for (int n = 0; n < kRows; ++n) {
            const std::string city = fmt::format("City {:04} & Co", n % 997);
            const std::string product = fmt::format("Product <{:05}>", n % 4999);
            const std::string amount = fmt::format("{}.{:02}", n * 37 % 100000, n % 100);
            const std::vector<Cell> row{Cell::text(city), Cell::text(product), Cell::integer(n % 50),
                                        Cell::text(amount), Cell::real(n * 0.37)};
            t.append_row(row);
        }
        return t;
    }();
    return table;
}

void BM_rowset_100k_rows(benchmark::State& state) {
    const ResultTable& table = detail_rows();
    const std::string& reply_template = TEMPLATES().at(86);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string reply = render::drillthrough_response(kColumns, table, reply_template);
        bytes = reply.size();
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["x_floor"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 200e6,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_rowset_100k_rows)->Unit(benchmark::kMillisecond);

// A text of the reply's size copied into a new one: what writing the reply can at best approach.
void BM_copy_reply(benchmark::State& state) {
    const std::string source = render::drillthrough_response(kColumns, detail_rows(), TEMPLATES().at(86));
    for (auto _ : state) {
        std::string copy;
        copy.resize(source.size());
        std::memcpy(copy.data(), source.data(), source.size());
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_copy_reply)->Unit(benchmark::kMillisecond);

constexpr int kServedRows = 1'000'000;

} // namespace

int main(int argc, char** argv) {
    qv::bench::serve_if_asked(argc, argv, 2 * kServedRows);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (std::getenv("QV_TEST_PG_HOST")) {
        const std::string schema = fmt::format("qv_dt_bench_{}", getpid());
        const qv::PgConn conn = qv::bench::connect_libpq();
        qv::bench::create_facts(conn.get(), schema, kServedRows);
        qv::bench::print_show_details(qv::bench::show_details(conn.get(), schema, kServedRows));
        qv::bench::exec(conn.get(), "DROP SCHEMA " + schema + " CASCADE");
    } else
        std::printf("Show Details through the server: not run (no QV_TEST_PG_HOST; use scripts/run-bench.sh)\n");
    return 0;
}
