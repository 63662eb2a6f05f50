// Reading request bodies: normalising and building the tree must stay linear in the body's size. Bodies
// with many attributes on one element and many sibling elements of distinct names (the shapes that took
// seconds when each insert searched the map), at two sizes ten times apart. The report ends with the CPU
// time per item at the large size over the small one: 1.0 is linear (the cache makes large bodies a little
// dearer), a quadratic reader gives about 10.
#include "xmla/request_xml.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace {

std::string many_attributes(int n) {
    std::string body = "<a";
    for (int i = 0; i < n; ++i) body += fmt::format(" k{}=\"v\"", i);
    return body + "/>";
}

std::string many_siblings(int n) {
    std::string body = "<a>";
    for (int i = 0; i < n; ++i) body += fmt::format("<e{}>x</e{}>", i, i);
    return body + "</a>";
}

void read_body(const std::string& body) {
    benchmark::DoNotOptimize(qv::parse_request_tree(qv::pretty_print_request(body)));
}

void BM_attributes(benchmark::State& state) {
    const std::string body = many_attributes(static_cast<int>(state.range(0)));
    for (auto _ : state) read_body(body);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_attributes)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_siblings(benchmark::State& state) {
    const std::string body = many_siblings(static_cast<int>(state.range(0)));
    for (auto _ : state) read_body(body);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_siblings)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// Best of five runs, in seconds of CPU time.
double best(const std::function<void()>& run) {
    double t = 1e9;
    for (int i = 0; i < 5; ++i) {
        const std::clock_t start = std::clock();
        run();
        t = std::min(t, static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
    }
    return t;
}

double per_item_growth(const std::string& small, int small_items, const std::string& large, int large_items) {
    return (best([&] { read_body(large); }) / large_items) / (best([&] { read_body(small); }) / small_items);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("CPU time per item, 10x the items over 1x (1.0 = linear): attributes %.2f, siblings %.2f\n",
                per_item_growth(many_attributes(10'000), 10'000, many_attributes(100'000), 100'000),
                per_item_growth(many_siblings(5'000), 5'000, many_siblings(50'000), 50'000));
    return 0;
}
