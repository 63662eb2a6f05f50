// Loads generated cube scripts of 500, 5,000 and 25,000 fields into cube definitions, and builds the typed
// view of each loaded definition. A script is shaped like a large real cube: one fact source with a fifth
// of the fields as measures, dimension sources of 50 fields in hierarchies of five levels joined from the
// fact source, and a tenth of the fields as calculated fields that name two measures each.
#include "cube_scripts.h"
#include "definitions/cube_model.h"
#include "definitions/db_methods.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using qv::Value;
using qv::bench::make_script;

Value load(int fields) {
    return qv::DB_METHODS().get_cube_definition(make_script(fields), "bench", Value::array());
}

void per_field(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["us_per_field"] = benchmark::Counter(
        static_cast<double>(state.iterations() * state.range(0)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

// The cube script into its definition: the checker's run, the role, the blocks, fields, joins and the
// references of calculated fields. Measured warm, as a running server loads: a process's first load also
// starts the checker's SQL parser, and the first load of a script has its SQL texts parsed. With the
// environment variable QUORVAN_SQL_PARSER=off the checker runs without its SQL parser.
void BM_load_definition(benchmark::State& state) {
    const std::string script = make_script(static_cast<int>(state.range(0)));
    const Value groups = Value::array();
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::DB_METHODS().get_cube_definition(script, "bench", groups));
    per_field(state);
}
BENCHMARK(BM_load_definition)
    ->Arg(500)
    ->Arg(5'000)
    ->Arg(25'000)
    ->MinWarmUpTime(1)
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

// The checker's share of a load.
void BM_check_script(benchmark::State& state) {
    const std::string script = make_script(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::DB_METHODS::syntax_check(script, {"CHK_MEASURE_ALIAS_FORMAT"}));
    per_field(state);
}
BENCHMARK(BM_check_script)->Arg(500)->Arg(5'000)->Arg(25'000)->MinWarmUpTime(1)->Unit(benchmark::kMillisecond);

// The typed view of a loaded definition, as each request builds it.
void BM_build_view(benchmark::State& state) {
    const Value definition = load(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        Value copy = definition;
        state.ResumeTiming();
        benchmark::DoNotOptimize(qv::CubeModel(std::move(copy)));
    }
    per_field(state);
}
BENCHMARK(BM_build_view)->Arg(500)->Arg(5'000)->Arg(25'000)->MinWarmUpTime(0.5)->Unit(benchmark::kMillisecond);

// A definition read back from its session cache encoding, with its view: what a later request pays.
void BM_read_back_definition(benchmark::State& state) {
    const std::string stored = qv::encode_value(load(static_cast<int>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::CubeModel(qv::decode_value(stored)));
    per_field(state);
}
BENCHMARK(BM_read_back_definition)->Arg(500)->Arg(5'000)->Arg(25'000)->MinWarmUpTime(0.5)->Unit(benchmark::kMillisecond);

//! Prints the runs as usual and keeps each run's CPU time per iteration, for the ratios: a load runs on one
//! thread, and on a shared machine its CPU time is what it costs, its wall time what the neighbours leave.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            cpu_ms_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    double ms(const std::string& name) const {
        const auto it = cpu_ms_.find(name);
        return it == cpu_ms_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> cpu_ms_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    // Linear work keeps its time per field: the ratio of the time per field at 25,000 fields to that at 500.
    const auto linearity = [&](const std::string& family) {
        const double small = collector.ms(family + "/500"), large = collector.ms(family + "/25000");
        return small > 0 ? (large / 25'000) / (small / 500) : 0;
    };
    std::printf("\nCPU time per field, 25,000 fields against 500 (1.0 = linear):\n");
    for (const char* family : {"BM_load_definition", "BM_check_script", "BM_build_view", "BM_read_back_definition"})
        std::printf("  %-26s %.2f\n", family, linearity(family));
    if (const double load = collector.ms("BM_load_definition/25000"); load > 0) {
        std::printf("at 25,000 fields, CPU: load %.0f ms (checker %.0f ms); typed view %.2f of the load, read back with "
                    "its view %.2f of the load\n",
                    load, collector.ms("BM_check_script/25000"), collector.ms("BM_build_view/25000") / load,
                    collector.ms("BM_read_back_definition/25000") / load);
    }
    benchmark::Shutdown();
}
