// Loading a cube definition with the checker's SQL parser (python3-sqlglot behind its helper process) against
// the same load without it, in one run. "Without" is what a server without python3-sqlglot does: the bridge
// finds no module and the two SQL parse rules report nothing.
//   BM_load_definition/<sources>           the same script again: every parse is remembered
//   BM_load_definition_new_text/<sources>  a script the parser has not seen: every text goes to the helper
//   BM_helper_start                         start-up of the helper (once per process), first parse included
#include "checker/sqlglot_parser.h"
#include "definitions/db_methods.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>

namespace qv {
namespace {

bool g_parser_on = true;

//! The same bridge program on a Python that cannot import sqlglot (-S leaves dist-packages off the path).
SqlglotOptions without_sqlglot() {
    SqlglotOptions o;
    o.command = SqlglotParser::default_command();
    o.command.insert(o.command.begin() + 1, "-S");
    return o;
}

class SwitchedParser final : public SqlParser {
public:
    SqlParseResult parse(std::string_view sql, SqlParseMode mode) override {
        return (g_parser_on ? on_ : off_).parse(sql, mode);
    }

private:
    SqlglotParser on_;
    SqlglotParser off_{without_sqlglot()};
};

} // namespace

// This binary's parser in place of the process's one, so that one run can load with and without it.
SqlParser* available_sql_parser() {
    static SwitchedParser parser;
    return &parser;
}

namespace {

//! A cube of `sources` source blocks of 20 fields each, with a template per source that has two replace()
//! calls; `salt` makes every SQL text of the script new.
std::string make_script(int sources, int salt) {
    std::string s = "--olap_cube\n--olap_calculated_fields\ns0_sum_f0 / 2 AS calc_half --translation=`Half`\n";
    for (int i = 0; i < sources; ++i) {
        s += fmt::format("--olap_source s{0}\nSELECT\n-- version {1}\n{2}\n", i, salt,
                         i == 0 ? "--olap_measures" : "--olap_dimensions");
        for (int f = 0; f < 20; ++f)
            s += fmt::format("  {0}{1}(t{2}.f{3}) AS s{2}_{4}f{3} --translation=`Field {3}` --format=`#,##0`\n",
                             f ? "," : " ", i == 0 ? "sum" : "toString", i, f, i == 0 ? "sum_" : "");
        s += fmt::format("FROM db.table_{0} t{0}\n", i);
        if (i > 0) s += fmt::format("LEFT JOIN db.dim_{0} d{0} ON d{0}.id = t{0}.f0\n", i);
        s += fmt::format("--olap_jinja\n{{{{ sql_text | replace('t{0}.f1', 'toDate(t{0}.f1) + {1}') "
                         "| replace('db.', 'db_{1}.') }}}}\n",
                         i, salt);
    }
    return s;
}

void load(const std::string& script) {
    benchmark::DoNotOptimize(DB_METHODS().get_cube_definition(script, "alice", Value::array()));
}

//! Loads the script with the parser and without it in turn (`new_text`: with the parser, a script it has not
//! seen each time), and reports both times and the difference.
void compare(benchmark::State& state, bool new_text) {
    const int sources = static_cast<int>(state.range(0));
    const std::string plain = make_script(sources, 0);
    g_parser_on = false;
    load(plain);  // the absent parser's one start, outside the figures
    g_parser_on = true;
    load(plain);
    using clock = std::chrono::steady_clock;
    clock::duration on{}, off{};
    int salt = 0;
    for (auto _ : state) {
        const std::string with_text = new_text ? make_script(sources, ++salt) : plain;
        g_parser_on = false;
        auto t = clock::now();
        load(plain);
        off += clock::now() - t;
        g_parser_on = true;
        t = clock::now();
        load(with_text);
        on += clock::now() - t;
    }
    const double n = static_cast<double>(state.iterations());
    const double on_ms = std::chrono::duration<double, std::milli>(on).count() / n;
    const double off_ms = std::chrono::duration<double, std::milli>(off).count() / n;
    state.counters["without_ms"] = off_ms;
    state.counters["with_ms"] = on_ms;
    state.counters["extra_ms"] = on_ms - off_ms;
    state.counters["with_over_without"] = off_ms > 0 ? on_ms / off_ms : 0.0;
}

void BM_load_definition(benchmark::State& state) { compare(state, false); }
BENCHMARK(BM_load_definition)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_load_definition_new_text(benchmark::State& state) { compare(state, true); }
BENCHMARK(BM_load_definition_new_text)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_helper_start(benchmark::State& state) {
    for (auto _ : state) {
        SqlglotParser parser;
        benchmark::DoNotOptimize(parser.parse("SELECT 1", SqlParseMode::OneStatement));
    }
}
BENCHMARK(BM_helper_start)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qv
