// The join-type rule over source blocks with many joins. The per-join time must not grow with the number
// of joins: `per_join_ratio` is the time of one block of 100,000 joins over that of ten blocks of 10,000,
// measured in the same run (about 1 for a linear rule, about 10 for a quadratic one).
#include "checker/checker_parser.h"
#include "checker/rules.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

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

// Ten blocks of 10,000 joins against one of 100,000, the same work; medians of the runs, so that the odd
// run slowed by other work on a shared machine does not decide.
void BM_join_type_scaling(benchmark::State& state) {
    const auto small = qv::parse(script_with_joins(10'000));
    const auto large = qv::parse(script_with_joins(100'000));
    std::vector<double> small_s, large_s;
    for (auto _ : state) {
        double ten = 0;
        for (int i = 0; i < 10; ++i) ten += seconds_for(small);
        small_s.push_back(ten);
        large_s.push_back(seconds_for(large));
    }
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double small_median = median(small_s), large_median = median(large_s);
    state.counters["ms_10x10k"] = small_median * 1000;
    state.counters["ms_100k"] = large_median * 1000;
    state.counters["per_join_ratio"] = large_median / small_median;
}
BENCHMARK(BM_join_type_scaling)->Iterations(7)->Unit(benchmark::kMillisecond);

} // namespace
