// Reading request bodies: normalising and building the tree must stay linear in the body's size. Bodies
// with many attributes on one element and many sibling elements of distinct names (the shapes that took
// seconds when each insert searched the map) at two sizes ten times apart; the report ends with the cost
// per item of the large size over the small one (1.0 is linear).
#include "xmla/request_xml.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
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

// Seconds per item of one read, best of five.
double per_item(const std::string& body, int items) {
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        read_body(body);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best / items;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double attrs = per_item(many_attributes(100'000), 100'000) / per_item(many_attributes(10'000), 10'000);
    const double sibs = per_item(many_siblings(50'000), 50'000) / per_item(many_siblings(5'000), 5'000);
    std::printf("cost per item, 10x larger body over the smaller one (1.0 = linear): attributes %.2f, "
                "siblings %.2f\n", attrs, sibs);
    return 0;
}
