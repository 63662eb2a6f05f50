// The join-type rule over source blocks with many joins. The per-join time must not grow with the number
// of joins: `per_join_ratio` is the time per join with 100,000 joins over the time per join with 10,000,
// measured in the same run (about 1 for a linear rule, about 10 for a quadratic one).
#include "checker/checker_parser.h"
#include "checker/rules.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

std::string script_with_joins(int joins) {
    std::string s = "--olap_source sales\nSELECT\n--olap_measures\nsum(t.amount) AS amount\nFROM sales t\n";
    for (int i = 0; i < joins; ++i)
        s += fmt::format("JOIN dim_{0} d{0} ON d{0}.id = t.id_{0}\n", i);
    return s;
}

double seconds_for(const qv::ParseResult& parsed) {
    const auto start = std::chrono::steady_clock::now();
    const auto issues = qv::chk_join_type(parsed.cube, parsed.sources, parsed.roles, parsed.cte_lines, {});
    benchmark::DoNotOptimize(issues.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_join_type(benchmark::State& state) {
    const auto parsed = qv::parse(script_with_joins(static_cast<int>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(seconds_for(parsed));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_join_type)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_join_type_scaling(benchmark::State& state) {
    const auto small = qv::parse(script_with_joins(10'000));
    const auto large = qv::parse(script_with_joins(100'000));
    // The fastest of the runs: other work on a shared machine only ever adds time.
    double small_s = 1e9, large_s = 1e9;
    for (auto _ : state) {
        small_s = std::min(small_s, seconds_for(small));
        large_s = std::min(large_s, seconds_for(large));
    }
    state.counters["ms_10k"] = small_s * 1000;
    state.counters["ms_100k"] = large_s * 1000;
    state.counters["per_join_ratio"] = (large_s / 100'000) / (small_s / 10'000);
}
BENCHMARK(BM_join_type_scaling)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
