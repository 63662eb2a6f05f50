// Renders realistic cube templates over a render context seen through the context view, and compares the
// rate with python3-jinja2 rendering the same templates over the same data in the same run, two ways:
// - render alone: each side compiles its template once and renders it over and over;
// - as the server runs them: each render starts from the template's source text and a fresh context view,
//   as SQL assembly does for every statement (ours through the process's compiled templates, python3-jinja2
//   through its Environment's own template cache).
//
// Both engines run pinned to one CPU (the one this process starts on, or QV_BENCH_CPU), python3-jinja2 as a
// peer process started with taskset. The two take turns, round by round, so that a busy machine slows both
// alike, and each counts the CPU time of its own thread, so that time given to other processes is not
// counted; each figure is the median over the rounds. The target: at least 10 times python3-jinja2's rate.
#include "jinja/template.h"
#include "jinja/jinja_context.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qv::Value;
using qv::jinja::Val;

// --- the templates ---------------------------------------------------------------------------------------

//! A typical source template: an if, a loop over 20 measures, three filters.
const char* const source_template = R"({% if context.request.measures %}
SELECT
{%- for m in context.request.measures %}
    {{ m.expr|trim }} AS {{ m.name|upper|replace('-', '_') }}{% if not loop.last %},{% endif %}
{%- endfor %}
FROM ({{ sql_text }}) AS src
WHERE region = '{{ context.user.name }}'
{% else %}{{ sql_text }}{% endif %}
)";

//! A cube template that writes the select list of 200 fields, each looked up in the cube's fields.
const char* const select_list_template = R"(SELECT
{%- for name in context.request.measures %}
  {%- set f = context.cube.fields[name] %}
    {{ f.sql|trim }} AS "{{ name|replace('"', '""') }}"{% if f.type == 'calculated_field' %} -- calculated{% endif %}{% if not loop.last %},{% endif %}
{%- endfor %}
FROM ({{ sql_text }}) AS q
{%- if context.user.name %}
WHERE q.owner = {{ context.user.sql }}
{%- endif %}
)";

//! Macros over the request's columns, split with selectattr and rejectattr, and a GROUP BY.
const char* const group_by_template = R"(
{%- macro col(f) -%}
  {%- if f.agg -%}{{ f.agg|upper }}({{ f.expr }}){%- else -%}{{ f.expr }}{%- endif %} AS {{ f.alias }}
{%- endmacro -%}
{%- macro where(filters) -%}
  {%- for f in filters %}{{ ' AND ' if not loop.first }}{{ f.expr }} IN ({{ f['values']|join(', ') }}){% endfor -%}
{%- endmacro -%}
{%- set dims = context.request.columns|rejectattr('agg')|list -%}
{%- set meas = context.request.columns|selectattr('agg')|list -%}
SELECT
{%- for f in dims + meas %}
    {{ col(f) }}{{ "," if not loop.last }}
{%- endfor %}
FROM ({{ sql_text }}) AS src
{%- if context.request.filters %}
WHERE {{ where(context.request.filters) }}
{%- endif %}
{%- if dims %}
GROUP BY {% for f in dims %}{{ f.expr }}{{ ", " if not loop.last }}{% endfor %}
{%- endif %}
)";

//! Text work: %-20s, str.format, split and join, sort and a namespace.
const char* const text_template = R"(
{%- set ns = namespace(cols=[], width=0) -%}
{%- for f in context.request.columns|sort(attribute='name') -%}
  {%- set parts = f.path.split('.') -%}
  {%- set ns.cols = ns.cols + ['{}.{} AS {}'.format(parts[0]|lower, parts[-1], f.name|replace(' ', '_'))] -%}
  {%- set ns.width = [ns.width, f.name|length]|max -%}
{%- endfor -%}
-- {{ '%-20s %s' % ('column', 'type') }}
{%- for f in context.request.columns|sort(attribute='name') %}
-- {{ '%-20s %-10s %s' % (f.name, f.type|upper, f.path.split('.')|join(' > ')) }}
{%- endfor %}
-- widest name: {{ ns.width }}
SELECT {{ ns.cols|join(',\n       ') }}
FROM {{ context.cube.tables.sales.sql.split(' ')|first }}
)";

const char* const sql_text = "SELECT * FROM sales s JOIN region r ON r.id = s.region_id";

// --- the contexts --------------------------------------------------------------------------------------

Value base_context() {
    return Value::parse(R"({
      "cube": {"fields": {}, "translations": {}, "tables": {"sales": {"sql": "dwh.sales s", "type": "measure", "jinja": ""}},
               "tables_joins": {}},
      "request": {"measures": [], "dimensions": [], "calculated_fields": [], "filters": [], "filter_values": {},
                  "axis0": [], "axis1": []},
      "sql": {"sql_text": "", "sources": {}, "measures": {}, "dimensions": {}},
      "user": {"name": "north", "groups": ["sales"], "sql": "'north'"},
      "now": {"date": "2024-03-01", "datetime": "2024-03-01 10:00:00", "year": 2024, "quarter": 1, "month": 3, "day": 1}
    })");
}

Value source_context() {
    Value ctx = base_context();
    Value& measures = ctx["request"]["measures"];
    for (int i = 0; i < 20; ++i)
        measures.push_back({{"name", fmt::format("measure-{}", i)}, {"expr", fmt::format("  sum(t.amount_{})  ", i)}});
    return ctx;
}

Value select_list_context() {
    Value ctx = base_context();
    Value& fields = ctx["cube"]["fields"];
    Value& measures = ctx["request"]["measures"];
    for (int i = 0; i < 200; ++i) {
        const std::string name = fmt::format("Amount {} \"net\"", i);
        const bool calculated = i % 10 == 9;
        Value f = {{"type", calculated ? "calculated_field" : "measure"},
                   {"sql", fmt::format("  sum(s.amount_{})  ", i)},
                   {"translation", fmt::format("[Measures].[Amount {}]", i)}};
        if (!calculated) f["table"] = "sales";
        fields[name] = std::move(f);
        measures.push_back(name);
    }
    return ctx;
}

Value columns_context() {
    Value ctx = base_context();
    Value& columns = ctx["request"]["columns"];
    static const char* const aggs[] = {"sum", "", "count", "", "max", "avg"};
    static const char* const types[] = {"numeric", "text", "integer", "date"};
    for (int i = 0; i < 40; ++i) {
        const std::string agg = aggs[i % 6];
        columns.push_back({{"name", fmt::format("Column {:02}", (i * 7) % 40)},
                           {"alias", fmt::format("c{}", i)},
                           {"expr", fmt::format("s.col_{}", i)},
                           {"agg", agg},
                           {"type", types[i % 4]},
                           {"path", fmt::format("Sales.Region{}.col_{}", i % 5, i)}});
    }
    ctx["request"]["filters"] = Value::parse(R"([{"expr": "r.name", "values": ["'North'", "'South'"]},
                                                 {"expr": "s.year", "values": ["2023", "2024"]}])");
    return ctx;
}

struct Shape {
    const char* name;
    const char* tpl;
    Value (*context)();
};

const Shape shapes[] = {
    {"source", source_template, source_context},
    {"select_list_200", select_list_template, select_list_context},
    {"macros_group_by", group_by_template, columns_context},
    {"text_heavy", text_template, columns_context},
};

// --- one CPU, and python3-jinja2 beside us --------------------------------------------------------------

//! The CPU both engines run on: QV_BENCH_CPU, else the one this process starts on.
int bench_cpu() {
    static const int cpu = [] {
        const char* env = std::getenv("QV_BENCH_CPU");
        const int c = env && *env ? std::atoi(env) : sched_getcpu();
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(c, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
        return c;
    }();
    return cpu;
}

// The peer: reads "<shape> <count> <mode>" lines, renders that shape count times (mode 0: the compiled
// template; mode 1: fetched from the Environment's template cache by name, over a fresh context view),
// answers with the seconds taken.
// Its ContextNS is the view the server's templates see: keys by attribute or item, nested maps wrapped.
const char* const peer_script = R"(import json, sys, time
import jinja2

class ContextNS:
    def __init__(self, d, path='context'):
        self._d = d
        self._path = path
    def _resolve(self, key):
        if key in self._d:
            v = self._d[key]
            return ContextNS(v, self._path + '.' + str(key)) if isinstance(v, dict) else v
        raise RuntimeError("unknown context key '%s.%s'" % (self._path, key))
    def __getattr__(self, name):
        if name.startswith('_'):
            raise AttributeError(name)
        return self._resolve(name)
    def __getitem__(self, key):
        return self._resolve(key)
    def __contains__(self, key):
        return key in self._d
    def __iter__(self):
        return iter(self._d)
    def __len__(self):
        return len(self._d)
    def keys(self):
        return self._d.keys()
    def items(self):
        return [(k, self._resolve(k)) for k in self._d]
    def values(self):
        return [self._resolve(k) for k in self._d]
    def get(self, key, default=None):
        return self._resolve(key) if key in self._d else default

with open(sys.argv[1], encoding='utf-8') as f:
    spec = json.load(f)
shapes = [(jinja2.Template(s['template']), ContextNS(s['context'])) for s in spec['shapes']]
env = jinja2.Environment(loader=jinja2.DictLoader({str(i): s['template'] for i, s in enumerate(spec['shapes'])}))
sql_text = spec['sql_text']
outputs = [t.render(context=c, sql_text=sql_text) for t, c in shapes]
with open(sys.argv[2], 'w', encoding='utf-8') as f:
    json.dump(outputs, f, ensure_ascii=False)
print('ready', flush=True)
for line in sys.stdin:
    k, n, mode = map(int, line.split())
    t, c = shapes[k]
    start = time.thread_time()
    if mode == 0:
        for _ in range(n):
            t.render(context=c, sql_text=sql_text)
    else:
        name, data = str(k), c._d
        for _ in range(n):
            env.get_template(name).render(context=ContextNS(data), sql_text=sql_text)
    print(time.thread_time() - start, flush=True)
)";

class PythonPeer {
public:
    PythonPeer() {
        const auto dir = std::filesystem::temp_directory_path() / fmt::format("qv_jinja_bench_{}", getpid());
        std::filesystem::create_directories(dir);
        dir_ = dir;
        Value spec = {{"shapes", Value::array()}, {"sql_text", sql_text}};
        for (const auto& s : shapes) spec["shapes"].push_back({{"template", s.tpl}, {"context", s.context()}});
        std::ofstream(dir / "peer.py") << peer_script;
        std::ofstream(dir / "spec.json") << spec.dump();

        int to_peer[2], from_peer[2];
        if (pipe(to_peer) != 0 || pipe(from_peer) != 0) throw std::runtime_error("pipe failed");
        const std::string cpu = std::to_string(bench_cpu());
        const std::string script = (dir / "peer.py").string(), spec_path = (dir / "spec.json").string(),
                          out_path = (dir / "outputs.json").string();
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(to_peer[0], 0);
            dup2(from_peer[1], 1);
            close(to_peer[1]);
            close(from_peer[0]);
            // Debian's own interpreter, pinned to our CPU.
            execlp("taskset", "taskset", "-c", cpu.c_str(), "/usr/bin/python3", script.c_str(), spec_path.c_str(),
                   out_path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_peer[0]);
        close(from_peer[1]);
        to_ = fdopen(to_peer[1], "w");
        from_ = fdopen(from_peer[0], "r");
        char ready[16] = {};
        if (std::fscanf(from_, "%15s", ready) != 1 || std::string(ready) != "ready")
            throw std::runtime_error("python3-jinja2 peer did not start");
        outputs_ = Value::parse(std::ifstream(out_path));
    }
    ~PythonPeer() {
        std::fclose(to_);
        std::fclose(from_);
        waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(dir_);
    }

    //! CPU seconds python3-jinja2 takes for `count` renders of shape `k`; `as_server`: each from its
    //! Environment's template cache over a fresh context view.
    double time_renders(std::size_t k, int count, bool as_server) {
        std::fprintf(to_, "%zu %d %d\n", k, count, as_server ? 1 : 0);
        std::fflush(to_);
        double seconds = 0;
        if (std::fscanf(from_, "%lf", &seconds) != 1) throw std::runtime_error("python3-jinja2 peer stopped");
        return seconds;
    }
    //! What python3-jinja2 renders for shape `k`.
    std::string output(std::size_t k) const { return outputs_[k].get<std::string>(); }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    Value outputs_;
};

PythonPeer& peer() {
    static PythonPeer p;
    return p;
}

//! CPU seconds of this thread so far.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

//! One render of shape `k` as SQL assembly runs it for a statement: the template found by its source text,
//! a fresh context view, `dump` and `sql_text` beside it.
std::string render_as_server(const Shape& shape, const Value& data) {
    auto view = std::make_shared<qv::ContextNS>(data, "context", "Sales");
    auto dump = qv::jinja::make_function("dump", [](qv::jinja::CallArgs&) { return Val::str(""); });
    const qv::jinja::Vars vars = {{"sql_text", Val::str(sql_text)},
                                  {"context", Val::object(std::move(view))},
                                  {"dump", Val::function(std::move(dump))}};
    return qv::jinja::compiled_template(shape.tpl).render(vars);
}

//! Our renders and python3-jinja2's, taking turns for a number of rounds; reports both rates and the
//! median of the per-round ratios. `as_server`: each render as the server runs it (see the head).
void BM_render_shape(benchmark::State& state, std::size_t k, bool as_server) {
    bench_cpu();
    const Shape& shape = shapes[k];
    const qv::jinja::Template tpl(shape.tpl);
    const Value data = shape.context();
    const qv::jinja::Vars vars = {{"context", Val::object(std::make_shared<qv::ContextNS>(data, "context", "Sales"))},
                                  {"sql_text", Val::str(sql_text)}};
    const auto render = [&] { return as_server ? render_as_server(shape, data) : tpl.render(vars); };
    if (render() != peer().output(k)) {
        state.SkipWithError("our output differs from python3-jinja2's");
        return;
    }
    // Render counts that take some 30 ms of CPU per turn on each side.
    const double t0 = thread_seconds();
    int ours_n = 0;
    while (thread_seconds() - t0 < 0.03) {
        benchmark::DoNotOptimize(render());
        ++ours_n;
    }
    const int py_n =
        std::max(1, static_cast<int>(0.03 / std::max(peer().time_renders(k, 3, as_server) / 3, 1e-6)));

    std::vector<double> ours_rate, py_rate, ratio;
    double total = 0;
    for (auto _ : state) {
        for (int round = 0; round < 15; ++round) {
            const double start = thread_seconds();
            for (int i = 0; i < ours_n; ++i) benchmark::DoNotOptimize(render());
            const double ours_s = thread_seconds() - start;
            const double py_s = peer().time_renders(k, py_n, as_server);
            total += ours_s;
            ours_rate.push_back(ours_n / ours_s);
            py_rate.push_back(py_n / py_s);
            ratio.push_back(ours_rate.back() / py_rate.back());
        }
        state.SetIterationTime(total);
    }
    state.counters["cpu"] = bench_cpu();
    state.counters["renders_per_sec"] = median(ours_rate);
    state.counters["python_renders_per_sec"] = median(py_rate);
    state.counters["times_python"] = median(ratio);
    state.counters["target"] = 10;
}
BENCHMARK_CAPTURE(BM_render_shape, source_template, 0, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_render_shape, select_list_200_fields, 1, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_render_shape, macros_selectattr_group_by, 2, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_render_shape, text_heavy, 3, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_render_shape, as_server_source_template, 0, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_render_shape, as_server_select_list_200_fields, 1, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_render_shape, as_server_macros_selectattr_group_by, 2, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_render_shape, as_server_text_heavy, 3, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_render_source_template_plain_map(benchmark::State& state) {
    const qv::jinja::Template tpl(source_template);
    const Value data = source_context();
    const qv::jinja::Vars vars = {{"context", Val::ref(data)}, {"sql_text", Val::str(sql_text)}};
    for (auto _ : state) benchmark::DoNotOptimize(tpl.render(vars));
}
BENCHMARK(BM_render_source_template_plain_map);

void BM_compile_source_template(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qv::jinja::Template(source_template));
}
BENCHMARK(BM_compile_source_template);

} // namespace
