// What the engine does beyond Jinja2's own behaviour: its bounds, its safe surface, host objects and its
// error texts.
#include "common/test_support.h"
#include "jinja/template.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::jinja {
namespace {

//! The default bounds without the time bound: the cases that reach another bound must reach it however
//! slow the build (sanitizers) or the machine; the time bound has a case of its own.
Limits untimed() {
    Limits limits;
    limits.max_time = std::chrono::hours(1);
    return limits;
}

std::string render(const std::string& tpl, const Value& ctx = Value::object(), const Limits& limits = untimed()) {
    return Template(tpl).render(ctx, limits);
}

std::string error_of(const std::string& tpl, const Value& ctx = Value::object(), const Limits& limits = untimed()) {
    try {
        render(tpl, ctx, limits);
    } catch (const TemplateError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(JinjaErrors, SyntaxErrorsNameTheirLine) {
    struct C {
        std::string tpl;
        int line;
        std::string text;
    };
    const std::vector<C> cases = {
        {"a\n{% if x %}\nb\n{% endfor %}", 4, "Encountered unknown tag 'endfor'"},
        {"{% for x in y %}\n\n", 2, "looking for the following tags: 'endfor' or 'else'"},
        {"line1\nline2 {{ 1 + }}", 2, "unexpected end of print statement"},
        {"\n\n{{ x|nosuch }}", 3, "No filter named 'nosuch'"},
        {"{% include 'x' %}", 1, "unknown tag 'include'"},
        {"{# open", 1, "Missing end of comment tag"},
        {"x\n{{ 'open }}", 2, "unexpected char"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tpl);
        try {
            Template t(c.tpl);
            FAIL() << "compiled";
        } catch (const TemplateSyntaxError& e) {
            EXPECT_EQ(e.line, c.line);
            EXPECT_NE(e.message.find(c.text), std::string::npos) << e.message;
            EXPECT_NE(std::string(e.what()).find("(line " + std::to_string(c.line) + ")"), std::string::npos) << e.what();
        }
    }
}

TEST(JinjaErrors, RenderErrorsCarryMessageAndLine) {
    EXPECT_EQ(error_of("a\n{{ missing.attr }}"), "'missing' is undefined (line 2)");
    EXPECT_EQ(error_of("{{ d.x.y }}", Value::parse(R"({"d": {}})")), "'dict object' has no attribute 'x' (line 1)");
    EXPECT_EQ(error_of("\n\n{% for i in [1] %}{{ 1 / 0 }}{% endfor %}"), "division by zero (line 3)");
    EXPECT_EQ(error_of("{{ 'a' + 1 }}"), "unsupported operand type(s) for +: 'str' and 'int' (line 1)");
    EXPECT_EQ(error_of("{{ nothing() }}"), "'nothing' is undefined (line 1)");
}

// sql_literal writes through the literal writer the render is given: texts (and what prints as text) as
// its literals, whole numbers as digits, lists item by item through map; without a writer, or for a text the
// writer refuses, the render fails naming the filter.
TEST(JinjaSqlLiteral, WritesThroughTheRendersLiteralWriter) {
    const SqlLiteral angle = [](std::string_view text) {
        if (text.find('!') != std::string_view::npos) throw std::invalid_argument("no ! here");
        return "<" + std::string(text) + ">";
    };
    const Value list = Value::array({"x", "y"});
    const Vars vars = {{"v", Val::str("a'b */")}, {"n", Val::integer(42)}, {"f", Val::real(1.5)},
                       {"l", Val::ref(list)}, {"bad", Val::str("!")}};
    struct Case {
        std::string tpl, out;
    };
    for (const Case& c : std::vector<Case>{
             {"{{ v | sql_literal }}", "<a'b */>"},
             {"{{ n | sql_literal }}|{{ f | sql_literal }}|{{ none | sql_literal }}", "42|<1.5>|<None>"},
             {"{{ missing | sql_literal }}", "<>"},
             {"{{ l | map('sql_literal') | join(', ') }}", "<x>, <y>"},
         }) {
        SCOPED_TRACE(c.tpl);
        EXPECT_EQ(Template(c.tpl).render(vars, angle, untimed()), c.out);
    }
    for (const auto& [tpl, message] : std::vector<std::pair<std::string, std::string>>{
             {"{{ bad | sql_literal }}", "sql_literal: no ! here"},
             {"{{ v | sql_literal(1) }}", "sql_literal() takes at most 0 argument(s) (1 given)"}}) {
        SCOPED_TRACE(tpl);
        try {
            Template(tpl).render(vars, angle, untimed());
            ADD_FAILURE() << "rendered";
        } catch (const TemplateRuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    EXPECT_NE(error_of("{{ 'x' | sql_literal }}").find("sql_literal: no SQL engine"), std::string::npos);
}

TEST(JinjaValues, IntegerSubscriptFindsTheDecimalKeyOfANumberKeyedMap) {
    // Maps keyed by number keep text keys ("1", "2"); templates index them with numbers.
    const Value ctx = Value::parse(R"({"src": {"1": {"sql_text": "S1"}, "2": {"sql_text": "S2"}}})");
    EXPECT_EQ(render("{{ src[1].sql_text }}|{{ src.2.sql_text }}|{{ src['1'].sql_text }}|{{ 2 in src }}", ctx),
              "S1|S2|S1|True");
}

TEST(JinjaValues, LocalDateTimesPrintAsPythonDoes) {
    const Value ctx = {{"d", Value::parse(R"({"$datetime": "2024-03-01T10:20:30.500000"})")}};
    EXPECT_EQ(render("{{ d }}|{{ d is mapping }}", ctx), "2024-03-01 10:20:30.500000|True");
}

TEST(JinjaValues, WholeNumbersOutsideSixtyFourBitsFailClearly) {
    EXPECT_EQ(render("{{ 9223372036854775807 }}"), "9223372036854775807");
    EXPECT_EQ(error_of("{{ 9223372036854775807 + 1 }}"), "integer result too large (line 1)");
    EXPECT_EQ(error_of("{{ 2 ** 64 }}"), "integer result too large (line 1)");
    EXPECT_THROW(Template("{{ 99999999999999999999 }}"), TemplateSyntaxError);
}

TEST(JinjaValues, NumbersReadTheSameUnderAnyLocale) {
    // Cube scripts write a decimal point whatever the server's locale says.
    const qv::testing::DecimalCommaLocale comma;
    EXPECT_EQ(render("{{ 1.5 + 1 }}|{{ 2.5e1 }}|{{ '0.25'|float * 2 }}|{{ '1,5'|float }}"),
              "2.5|25.0|0.5|0.0");
}

TEST(JinjaSafety, OffersNoReflectionNoMutationAndNoOtherGlobals) {
    const Value ctx = Value::parse(R"({"items": [1, 2], "d": {"a": 1}, "name": "x"})");
    // Python attributes outside the offered methods are simply absent: undefined, printed as nothing.
    EXPECT_EQ(render("[{{ name.__class__ }}{{ d.__class__ }}{{ range.__globals__ }}{{ d.update }}{{ items.append }}"
                     "{{ (1.5).real }}{{ d.__init__ }}{{ name.encode }}]",
                     ctx),
              "[]");
    // Mutating methods cannot be called, and the host data stays as it was.
    for (const char* tpl : {"{{ items.append(3) }}", "{{ d.pop('a') }}", "{{ d.update({'b': 2}) }}",
                            "{{ d.clear() }}", "{% set d.a = 5 %}", "{% set items.x = 1 %}"})
        EXPECT_NE(error_of(tpl, ctx), "<no error>") << tpl;
    EXPECT_EQ(ctx, Value::parse(R"({"items": [1, 2], "d": {"a": 1}, "name": "x"})"));
    // attr reaches only the offered attributes too.
    EXPECT_EQ(render("[{{ name|attr('__class__') }}{{ d|attr('__init__') }}{{ items|attr('append') }}]", ctx), "[]");
    // Only range, dict, namespace, cycler and joiner are global.
    EXPECT_EQ(render("[{{ lipsum }}{{ config }}{{ self }}{{ request }}{{ cycler is callable }}{{ joiner is callable }}]"),
              "[TrueTrue]");
    // Filters outside the offered set do not compile: random text is not repeatable, the rest are for HTML
    // pages and debugging.
    for (const char* tpl : {"{{ x|random }}", "{{ x|pprint }}", "{{ x|urlize }}", "{% include 'x' %}",
                            "{% extends 'x' %}", "{% import 'x' as y %}", "{% from 'x' import y %}", "{% block b %}{% endblock %}"})
        EXPECT_THROW(Template{tpl}, TemplateSyntaxError) << tpl;
}

TEST(JinjaSafety, BoundsEndTheRenderWithAClearError) {
    EXPECT_NE(error_of("{% for i in range(2000000) %}{% endfor %}").find("limit of 1000000 loop iterations"),
              std::string::npos);
    EXPECT_NE(error_of("{% for i in range(1000) %}{% for j in range(1000) %}{% for k in range(10) %}"
                       "{% endfor %}{% endfor %}{% endfor %}")
                  .find("loop iterations"),
              std::string::npos);
    EXPECT_NE(error_of("{% macro r() %}{{ r() }}{% endmacro %}{{ r() }}").find("macro calls nested deeper than 100"),
              std::string::npos);
    // Macros that each call two more are bounded by their number, not only by their depth.
    Limits few = untimed();
    few.max_iterations = 10'000;
    EXPECT_NE(error_of("{% macro f(n) %}{% if n < 60 %}{{ f(n + 1) }}{{ f(n + 1) }}{% endif %}{% endmacro %}{{ f(0) }}",
                       Value::object(), few)
                  .find("limit of 10000 loop iterations"),
              std::string::npos);
    // Work that stays inside every other bound (a megabyte built a hundred thousand times) ends at the time bound.
    Limits brief = untimed();
    brief.max_time = std::chrono::milliseconds(50);
    EXPECT_NE(error_of("{% for i in range(100000) %}{{ ('a' * 1000000)|length }}{% endfor %}", Value::object(), brief)
                  .find("runs longer than the limit of 50 ms"),
              std::string::npos);
    // So does a filter that reads a long text many times without building one.
    EXPECT_NE(error_of("{% set s = '&amp;' * 200000 %}{% for i in range(100000) %}{{ s|striptags|length }}{% endfor %}",
                       Value::object(), brief)
                  .find("runs longer than the limit of 50 ms"),
              std::string::npos);
    // A reference name of stray UTF-8 continuation bytes is kept as text (it once ran on without end).
    EXPECT_EQ(render("{{ '&\x9b\x9b;x'|striptags }}"), "&\x9b\x9b;x");
    Limits small = untimed();
    small.max_output = 1000;
    EXPECT_NE(error_of("{% for i in range(100) %}0123456789{% endfor %}!", Value::object(), small)
                  .find("exceeds the limit of 1000 bytes"),
              std::string::npos);
    EXPECT_NE(error_of("{{ 'x' * 100000000000 }}").find("exceeds the limit"), std::string::npos);
    EXPECT_NE(error_of("{{ [1] * 100000000 }}").find("loop iterations"), std::string::npos);
    EXPECT_NE(error_of("{{ 'x'|indent(1000000000) }}").find("exceeds the limit"), std::string::npos);
    // A %-format width or precision too long for any integer ends the render; it never overflows.
    for (const char* tpl : {"{{ '%99999999999999999999d' % 5 }}", "{{ '%.99999999999999999999f' % 5 }}",
                            "{{ '%100001s' % 'x' }}"})
        EXPECT_NE(error_of(tpl).find("format width or precision too big"), std::string::npos) << tpl;
    EXPECT_NE(error_of("{% set ns = namespace(l=[1]) %}{% for i in range(60) %}{% set ns.l = ns.l + ns.l %}{% endfor %}")
                  .find("loop iterations"),
              std::string::npos);
    EXPECT_NE(error_of("{% for c in 'ab' * 600000 %}{% endfor %}").find("cannot be iterated"), std::string::npos);
    Limits mid = untimed();
    mid.max_output = 100'000;
    EXPECT_EQ(render("{% set s = 'a' * 10000 %}{{ s|length }}", Value::object(), mid), "10000");
    EXPECT_NE(error_of("{% set s = 'a' * 10000 %}{{ s|replace('a', s) }}", Value::object(), mid).find("exceeds the limit"),
              std::string::npos);
    EXPECT_NE(error_of("{% set s = 'a' * 500 %}{{ s.replace('', s) }}", Value::object(), mid).find("exceeds the limit"),
              std::string::npos);
    // Maps chained through their bound methods are not counted as nesting, yet hundreds of thousands of them
    // are made and freed without recursion.
    EXPECT_EQ(render("{% set ns = namespace(d={}) %}{% for i in range(300000) %}{% set ns.d = {'k': 1, 'f': ns.d.get} %}"
                     "{% endfor %}{{ ns.d|length }}"),
              "2");
    // Deep nesting is refused by the parser instead of exhausting the stack.
    EXPECT_THROW(Template("{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}"), TemplateSyntaxError);
    EXPECT_THROW(Template("{{ " + std::string(5000, '-') + "1 }}"), TemplateSyntaxError);
    std::string blocks;
    for (int i = 0; i < 100'000; ++i) blocks += "{% if 1 %}";
    for (int i = 0; i < 100'000; ++i) blocks += "{% endif %}";
    EXPECT_THROW(Template{blocks}, TemplateSyntaxError);
    // So are values built deeper than any template needs, whose printing and freeing would recurse.
    for (const char* deep : {"{% set ns = namespace(l=[]) %}{% for i in range(200000) %}{% set ns.l = [ns.l] %}"
                             "{% endfor %}{{ ns.l|length }}",
                             "{% set ns = namespace(d={}) %}{% for i in range(200000) %}{% set ns.d = {'k': ns.d} %}"
                             "{% endfor %}{{ ns.d|length }}",
                             "{% set ns = namespace(n=none) %}{% for i in range(200000) %}"
                             "{% set ns.n = namespace(inner=ns.n) %}{% endfor %}{{ ns.n }}"}) {
        SCOPED_TRACE(deep);
        EXPECT_NE(error_of(deep).find("values nested deeper than 256"), std::string::npos);
    }
    EXPECT_EQ(render("{% set ns = namespace(l=[]) %}{% for i in range(200) %}{% set ns.l = [ns.l] %}{% endfor %}"
                     "{{ ns.l|length }}"),
              "1");
    // A chain of namespaces, each set into the one before after that one was nested: made and freed fine,
    // refused when printed.
    const std::string chain = "{% set x = namespace() %}{% set ns = namespace(first=x, head=x) %}"
                              "{% for i in range(200000) %}{% set n = namespace() %}{% set h = ns.head %}"
                              "{% set h.next = n %}{% set ns.head = n %}{% endfor %}";
    EXPECT_EQ(render(chain + "done"), "done");
    EXPECT_NE(error_of(chain + "{{ ns.first }}").find("values nested deeper than 256"), std::string::npos);
}

struct HostError : std::runtime_error {
    using runtime_error::runtime_error;
};

//! A host object: answers "known", fails on "boom", reports other names missing.
class Probe final : public Object {
public:
    std::string type_name() const override { return "Probe"; }
    std::optional<Val> attr(std::string_view name) const override {
        if (name == "attr_only") return Val::str("A");
        return std::nullopt;
    }
    std::optional<Val> item(const Val& key) const override {
        if (key.is_str() && key.as_str() == "known") return Val::str("K");
        if (key.is_str() && key.as_str() == "boom") throw HostError("no key 'boom' here");
        return std::nullopt;
    }
    std::optional<ValList> iterate() const override { return ValList{Val::str("known")}; }
    std::optional<std::size_t> length() const override { return 1; }
    std::string str() const override { return "<Probe>"; }
};

TEST(JinjaHost, ObjectsAndFunctionsFollowTheLookupOrder) {
    Vars vars = {{"p", Val::object(std::make_shared<Probe>())},
                 {"f", Val::function(make_function("f", [](CallArgs& a) {
                      std::string out = "f(";
                      for (const auto& v : a.args) out += repr(v) + ",";
                      for (const auto& [k, v] : a.kwargs) out += k + "=" + repr(v) + ",";
                      return Val::str(out + ")");
                  }))}};
    Template t("{{ p }} {{ p.known }} {{ p['known'] }} {{ p.attr_only }} {{ p['attr_only'] }} [{{ p.other }}] "
               "{{ p|length }} {{ p|list }} {{ p is defined }} {{ f() }} {{ f('a', 1, k=none) }}");
    EXPECT_EQ(t.render(vars), "<Probe> K K A A [] 1 ['known'] True f() f('a',1,k=None,)");
    // An error of the host object is not a missing key: it ends the render unchanged.
    for (const char* tpl : {"{{ p.boom }}", "{{ p['boom'] }}", "{{ p.boom is defined }}", "{{ p.boom|default('x') }}"}) {
        SCOPED_TRACE(tpl);
        try {
            Template(tpl).render(vars);
            FAIL() << "rendered";
        } catch (const HostError& e) {
            EXPECT_STREQ(e.what(), "no key 'boom' here");
        }
    }
}

TEST(JinjaSafety, ArbitraryTextNeverCrashesTheEngine) {
    // Templates come from the database: whatever the text, compiling and rendering ends normally or with a
    // template error (the sanitizer build checks the memory side).
    static constexpr const char* pieces[] = {
        "{{", "}}", "{%", "%}", "{#", "#}", "-", "+", "(", ")", "[", "]", "{", "}", "'", "\"", ",", ":", "|", ".",
        " ", "\n", "x", "items", "d", "1", "0", "2.5", "'s'", "if", "else", "elif", "endif", "for", "in", "endfor",
        "set", "=", "endset", "macro", "endmacro", "call", "endcall", "caller()", "raw", "endraw", "loop", "not",
        "and", "or", "is", "defined", "upper", "join", "replace", "range", "*", "**", "/", "//", "%", "~", "==",
        "<", "namespace", "with", "endwith", "filter", "endfilter", "ns.a", "m()", "\\", "\r\n"};
    const Value ctx = Value::parse(R"({"items": [1, 2, 3], "d": {"a": 1}, "x": "text"})");
    std::uint64_t state = 12345;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(state >> 33);
    };
    int rendered = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string tpl;
        const std::size_t n = 1 + next() % 24;
        for (std::size_t k = 0; k < n; ++k) tpl += pieces[next() % std::size(pieces)];
        try {
            Limits limits;
            limits.max_output = 1 << 20;
            limits.max_iterations = 10'000;
            Template(tpl).render(ctx, limits);
            ++rendered;
        } catch (const TemplateError&) {
        }
    }
    EXPECT_GT(rendered, 100); // the generator also makes valid templates
}

TEST(JinjaTemplate, CompiledOnceRendersConcurrently) {
    const Template t("{% for u in users %}{{ u.name|upper }}{% if not loop.last %},{% endif %}{% endfor %}"
                     "{{ range(3)|join }}");
    const Value ctx = Value::parse(R"({"users": [{"name": "a"}, {"name": "b"}]})");
    std::vector<std::thread> threads;
    std::vector<std::string> results(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 200; ++k) results[static_cast<std::size_t>(i)] = t.render(ctx);
        });
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r, "A,B012");
}

} // namespace
} // namespace qv::jinja
