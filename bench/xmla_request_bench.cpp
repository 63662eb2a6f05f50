// Reading requests must stay linear in their size. Bodies with many attributes on one element and many
// sibling elements of distinct names (the shapes that took seconds when each insert searched the map), and
// MDX statements that name many members, drill into many members or name many measures (the shapes that
// took minutes when each name was searched for among those before it), each at two sizes ten times apart.
// The report ends with the CPU time per item at the large size over the small one: 1.0 is linear (the
// cache makes large inputs a little dearer), a quadratic reader gives about 10.
#include "mdx/query_fields.h"
#include "xmla/request_xml.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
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

// The cube of the MDX tests: Calendar (Year, Quarter, Month), Region, Product; measures Sales and Cost.
const qv::Value& cube() {
    static const qv::Value c = [] {
        std::ifstream in(QV_FIXTURE_DIR "/mdx/cube_definition.json");
        return qv::Value::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    }();
    return c;
}

std::string filtered_members(int n) {
    std::string text = "SELECT {[Measures].[Sales]} ON 0 FROM [Sales] WHERE ({";
    for (int i = 0; i < n; ++i) text += fmt::format("[dimension].[Region].&[m{}],", i);
    return text + "})";
}

std::string drilled_members(int n) {
    std::string text = "SELECT DrilldownMember({";
    for (int i = 0; i < n; ++i) text += fmt::format("[dimension].[Calendar].[Quarter].&[y{}].&[q{}],", i % 100, i);
    for (int i = 0; i < 100; ++i) text += fmt::format("[dimension].[Calendar].[Year].&[y{}],", i);
    return text + "},,,INCLUDE_CALC_MEMBERS) ON 0 FROM [Sales]";
}

std::string measure_references(int n) {
    std::string text = "SELECT {";
    for (int i = 0; i < n; ++i) text += "[Measures].[Sales],";
    return text + "} ON 0 FROM [Sales]";
}

void read_statement(const std::string& text, std::string_view kind) {
    benchmark::DoNotOptimize(qv::mdx::get_query_fields(cube(), text, kind));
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

void BM_filtered_members(benchmark::State& state) {
    const std::string text = filtered_members(static_cast<int>(state.range(0)));
    for (auto _ : state) read_statement(text, "filter");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_filtered_members)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_drilled_members(benchmark::State& state) {
    const std::string text = drilled_members(static_cast<int>(state.range(0)));
    for (auto _ : state) read_statement(text, "filter_drilldown");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_drilled_members)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_measure_references(benchmark::State& state) {
    const std::string text = measure_references(static_cast<int>(state.range(0)));
    for (auto _ : state) read_statement(text, "measures");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_measure_references)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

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

// CPU time per item of reading what `make` gives for 10x the items over 1x.
double body_growth(std::string (*make)(int), int items) {
    const std::string small = make(items), large = make(10 * items);
    return best([&] { read_body(large); }) / (10 * best([&] { read_body(small); }));
}

double statement_growth(std::string (*make)(int), std::string_view kind, int items) {
    const std::string small = make(items), large = make(10 * items);
    return best([&] { read_statement(large, kind); }) / (10 * best([&] { read_statement(small, kind); }));
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("CPU time per item, 10x the items over 1x (1.0 = linear): attributes %.2f, siblings %.2f, "
                "filtered members %.2f, drilled members %.2f, measure references %.2f\n",
                body_growth(many_attributes, 10'000), body_growth(many_siblings, 5'000),
                statement_growth(filtered_members, "filter", 5'000),
                statement_growth(drilled_members, "filter_drilldown", 5'000),
                statement_growth(measure_references, "measures", 5'000));
    return 0;
}
