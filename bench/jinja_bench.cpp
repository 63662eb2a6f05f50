// Renders a typical source template (an if, a for over 20 items, three filters) over a realistic context,
// compiled once, and compares the rate with python3-jinja2 rendering the same template in the same run.
#include "jinja/template.h"
#include "jinja/jinja_context.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using qv::Value;

const char* const source_template = R"({% if context.request.measures %}
SELECT
{%- for m in context.request.measures %}
    {{ m.expr|trim }} AS {{ m.name|upper|replace('-', '_') }}{% if not loop.last %},{% endif %}
{%- endfor %}
FROM ({{ sql_text }}) AS src
WHERE region = '{{ context.user.name }}'
{% else %}{{ sql_text }}{% endif %}
)";

Value make_context() {
    Value measures = Value::array();
    for (int i = 0; i < 20; ++i)
        measures.push_back({{"name", fmt::format("measure-{}", i)}, {"expr", fmt::format("  sum(t.amount_{})  ", i)}});
    Value ctx = {{"cube", {{"fields", Value::object()}}},
                 {"request", {{"measures", measures}, {"dimensions", Value::array()}}},
                 {"sql", {{"sql_text", ""}, {"sources", Value::object()}}},
                 {"user", {{"name", "north"}, {"groups", Value::array()}, {"sql", "'north'"}}}};
    return ctx;
}

const char* const sql_text = "SELECT * FROM sales s JOIN region r ON r.id = s.region_id";

//! Renders per second of python3-jinja2 on the same template and context, measured once.
double python_rate() {
    static const double rate = [] {
        // The same template and context; `context` is a read-only view like ours (attribute and item access
        // to keys, nested maps wrapped), so both engines render the same objects. The best of three rounds.
        const std::string script = fmt::format(
            "import jinja2, json, time\n"
            "class ContextNS:\n"
            "    def __init__(self, d, path='context'):\n"
            "        self._d = d\n"
            "        self._path = path\n"
            "    def _resolve(self, key):\n"
            "        if key in self._d:\n"
            "            v = self._d[key]\n"
            "            return ContextNS(v, self._path + '.' + str(key)) if isinstance(v, dict) else v\n"
            "        raise RuntimeError('unknown context key')\n"
            "    def __getattr__(self, name):\n"
            "        if name.startswith('_'):\n"
            "            raise AttributeError(name)\n"
            "        return self._resolve(name)\n"
            "    def __getitem__(self, key):\n"
            "        return self._resolve(key)\n"
            "    def __len__(self):\n"
            "        return len(self._d)\n"
            "t = jinja2.Template({tpl})\n"
            "ctx = ContextNS(json.loads({ctx}))\n"
            "best = 0.0\n"
            "for _ in range(3):\n"
            "    n = 5000\n"
            "    start = time.perf_counter()\n"
            "    for _ in range(n): t.render(context=ctx, sql_text={sql})\n"
            "    best = max(best, n / (time.perf_counter() - start))\n"
            "print(best)\n",
            fmt::arg("tpl", Value(source_template).dump()), fmt::arg("ctx", Value(make_context().dump()).dump()),
            fmt::arg("sql", Value(sql_text).dump()));
        const std::string cmd = "/usr/bin/python3 -c " + [&] {
            std::string quoted = "'";
            for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            return quoted + "'";
        }();
        double r = 0.0;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf", &r) != 1) r = 0.0;
            pclose(p);
        }
        return r;
    }();
    return rate;
}

//! Our rate, python3-jinja2's rate and their ratio (the target is at least 10).
void report(benchmark::State& state, double seconds) {
    const double py = python_rate();
    const double ours = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0.0;
    state.counters["renders_per_sec"] = ours;
    state.counters["python_renders_per_sec"] = py;
    state.counters["times_python"] = py > 0 ? ours / py : 0.0;
}

void BM_render_source_template_context_view(benchmark::State& state) {
    const qv::jinja::Template tpl(source_template);
    const Value data = make_context();
    const qv::jinja::Vars vars = {{"context", qv::jinja::Val::object(std::make_shared<qv::ContextNS>(data, "context", "Sales"))},
                                  {"sql_text", qv::jinja::Val::str(sql_text)}};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(tpl.render(vars));
    report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_render_source_template_context_view);

void BM_render_source_template_plain_map(benchmark::State& state) {
    const qv::jinja::Template tpl(source_template);
    const Value data = make_context();
    const qv::jinja::Vars vars = {{"context", qv::jinja::Val::ref(data)}, {"sql_text", qv::jinja::Val::str(sql_text)}};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(tpl.render(vars));
    report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_render_source_template_plain_map);

void BM_compile_source_template(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qv::jinja::Template(source_template));
}
BENCHMARK(BM_compile_source_template);

} // namespace
