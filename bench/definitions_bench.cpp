// Loads generated cube scripts of 500, 5,000 and 25,000 fields into cube definitions, and builds the typed
// view of each loaded definition. A script is shaped like a large real cube: one fact source with a fifth
// of the fields as measures, dimension sources of 50 fields in hierarchies of five levels joined from the
// fact source, and a tenth of the fields as calculated fields that name two measures each.
#include "definitions/cube_model.h"
#include "definitions/db_methods.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

namespace {

using qv::Value;

std::string make_script(int fields) {
    const int measures = fields / 5, calculated = fields / 10, dimensions = fields - measures - calculated;
    const int per_source = 50, sources = (dimensions + per_source - 1) / per_source;
    std::string s = "--olap_cube\n";
    for (int c = 0; c < calculated; ++c) {
        if (c % 50 == 0)
            fmt::format_to(std::back_inserter(s), "--olap_calculated_fields Ratios {}\n", c / 50);
        fmt::format_to(std::back_inserter(s),
                       "{}m_{} / NULLIF(m_{}, 0) AS ratio_{} --translation=`Ratio {}` --format=`0.0%`\n",
                       c % 50 ? ", " : "  ", (c * 7) % measures, (c * 13 + 1) % measures, c, c);
    }
    s += "--olap_source Facts\nSELECT\n--olap_measures\n";
    for (int m = 0; m < measures; ++m)
        fmt::format_to(std::back_inserter(s),
                       "{}sum(f.v_{}) AS m_{} --translation=`Measure {}` --format=`#,##0`\n", m ? ", " : "  ",
                       m, m, m);
    s += "FROM facts f\n";
    for (int d = 0; d < sources; ++d)
        fmt::format_to(std::back_inserter(s), "LEFT JOIN dim_{} d{} ON d{}.id = f.d{}_id\n", d, d, d, d);
    int field = 0;
    for (int d = 0; d < sources; ++d) {
        fmt::format_to(std::back_inserter(s), "--olap_source Dimension {}\nSELECT\n--olap_dimensions\n", d);
        for (int i = 0; i < per_source && field < dimensions; ++i, ++field)
            fmt::format_to(std::back_inserter(s),
                           "{}d{}.a_{} AS dim{}_a{} --translation=`Attribute {}` --hierarchy=`H {}`\n",
                           i ? ", " : "  ", d, field, d, field, field, field / 5);
        fmt::format_to(std::back_inserter(s), "FROM dim_{} d{}\n", d, d);
    }
    return s;
}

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
// references of calculated fields. Near linear: the time per field stays about the same from 500 to 25,000.
void BM_load_definition(benchmark::State& state) {
    const std::string script = make_script(static_cast<int>(state.range(0)));
    const Value groups = Value::array();
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::DB_METHODS().get_cube_definition(script, "bench", groups));
    per_field(state);
}
BENCHMARK(BM_load_definition)->Arg(500)->Arg(5'000)->Arg(25'000)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_build_view)->Arg(500)->Arg(5'000)->Arg(25'000)->Unit(benchmark::kMillisecond);

// A definition read back from its session cache encoding, with its view: what a later request pays.
void BM_read_back_definition(benchmark::State& state) {
    const std::string stored = qv::encode_value(load(static_cast<int>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::CubeModel(qv::decode_value(stored)));
    per_field(state);
}
BENCHMARK(BM_read_back_definition)->Arg(500)->Arg(5'000)->Arg(25'000)->Unit(benchmark::kMillisecond);

} // namespace
