// Renders a corpus of templates with our engine and with Debian's python3-jinja2 and compares the outputs
// byte for byte; where Jinja2 fails, our engine must fail too.
#include "common/test_support.h"
#include "jinja/template.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::jinja {
namespace {

struct Case {
    const char* tpl;
    const char* ctx = nullptr; // JSON object; null means the shared context below
};

constexpr const char* shared_context = R"({
  "name": "World", "n": 5, "neg": -7, "f": 2.5, "big": 1e20, "zero": 0,
  "items": [1, 2, 3], "words": ["b", "A", "c", "a"], "empty": [], "none": null, "t": true, "no": false,
  "users": [{"name": "ann", "age": 30, "admin": true, "tags": ["x"]},
            {"name": "bob", "age": 25, "admin": false, "tags": []},
            {"name": "Cid", "age": 35, "admin": false, "tags": ["y", "z"]}],
  "d": {"b": 2, "a": 1, "c": 3}, "s": "  Hello World  ", "nested": {"x": {"y": "deep"}},
  "num_keys": {"1": "one", "2": "two"}, "text": "a,b,,c", "cyr": "Привет мир", "mixed": [3, "a"],
  "sql": "SELECT a\nFROM t\nWHERE x = 'y'", "pairs": [["a", 1], ["b", 2]], "floats": [1.5, 0.25, 3.0],
  "html": "<b>&</b>", "long": "The quick brown fox jumps over the lazy dog and keeps on running far away"
})";

const std::vector<Case> corpus = {
    // text, comments, whitespace control, newlines
    {"plain text"},
    {"line\n"},
    {"line\n\n"},
    {"a\r\nb\rc\r\n"},
    {"{# comment #}x{# multi\nline #}y"},
    {"a  {#- c -#}  b"},
    {"a\n  {{- name -}}  \nb"},
    {"{% if t %}\n  yes\n{% endif %}\n"},
    {"  {%- if t -%}  yes  {%- endif -%}  !"},
    {"{%+ if t %}x{% endif +%}"},
    {"{% raw %}{{ not rendered }}{% endraw %}"},
    {"a {%- raw -%}  {{ x }}  {%- endraw -%} b"},
    {"{{ '{{' }} {{ '}}' }}"},
    {"{{ {'a': {'b': 1}} }}"},
    {"{ not a tag } {x} %}"},
    // literals and printing
    {"{{ 1 }} {{ -1 }} {{ 1.0 }} {{ 1.5e3 }} {{ 1_000 }} {{ 0x1F }} {{ 0o17 }} {{ 0b101 }} {{ 1e-7 }}"},
    {"{{ true }} {{ True }} {{ false }} {{ none }} {{ None }}"},
    {"{{ 'a\\nb' }}|{{ \"q'\" }}|{{ 'x\\'y' }}|{{ '\\u00e9\\x41\\t.' }}|{{ 'a' 'b' }}"},
    {"{{ [1, 'a', none, true, 1.0] }}"},
    {"{{ (1,) }} {{ (1, 2) }} {{ () }} {{ 1, 2 }}"},
    {"{{ {'k': 'v', 'n': 1} }} {{ {} }}"},
    {"{{ items }} {{ d }} {{ none }} {{ t }} {{ f }} {{ big }}"},
    {"{{ [\"it's\"] }} {{ ['a\\\\b'] }} {{ ['\\n'] }}"},
    {"{{ cyr }} {{ [cyr] }}"},
    {"{{ d.keys() }} {{ d.values() }} {{ d.items() }}"},
    {"{{ range(3) }} {{ range(1, 5, 2) }} {{ range(3)|list }}"},
    // undefined
    {"[{{ missing }}]"},
    {"{% if missing %}y{% else %}n{% endif %}"},
    {"{% for x in missing %}{{ x }}{% else %}empty{% endfor %}"},
    {"{{ missing.attr }}"},
    {"{{ missing['k'] }}"},
    {"{{ missing() }}"},
    {"{{ missing + 1 }}"},
    {"{{ missing ~ 'x' }}"},
    {"{{ missing is defined }} {{ missing is undefined }} {{ name is defined }}"},
    {"{{ d.zz }}|{{ d.zz is defined }}"},
    {"{{ d.zz.yy }}"},
    {"{{ items[10] }}|{{ items.10 }}"},
    {"{{ none.attr }}|{{ none['x'] }}"},
    {"{{ missing|length }} {{ missing|upper }}|{{ missing|default('dflt') }}"},
    {"{{ missing == missing }} {{ missing == 1 }}"},
    {"{{ missing|int }}"},
    {"{{ (missing or 'fallback') }}"},
    // operators
    {"{{ 7 / 2 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 2 ** 10 }} {{ 2 ** -1 }}"},
    {"{{ 7.5 // 2 }} {{ -7.5 % 2 }} {{ 1 + 2.0 }} {{ 3 * 1.5 }} {{ 10 / 4 }} {{ 2 ** 3 ** 2 }}"},
    {"{{ 1 / 0 }}"},
    {"{{ 1 // 0 }}"},
    {"{{ 'ab' * 3 }} {{ [1] * 3 }} {{ 'a' + 'b' }} {{ [1] + [2] }} {{ (1,) + (2,) }}"},
    {"{{ 'a' + 1 }}"},
    {"{{ 1 ~ 2 ~ none ~ true }} {{ name ~ '!' }}"},
    {"{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 1 == 1.0 }} {{ 'a' != 'b' }} {{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }}"},
    {"{{ 1 < 'a' }}"},
    {"{{ true == 1 }} {{ none == none }} {{ 1 >= 1 }} {{ 2 <= 1 }}"},
    {"{{ 2 in items }} {{ 9 not in items }} {{ 'ell' in 'hello' }} {{ 'a' in d }} {{ 'z' in d }}"},
    {"{{ 1 in 'abc' }}"},
    {"{{ not t }} {{ not none }} {{ t and 'yes' }} {{ no or 'other' }} {{ 0 or '' or none }} {{ 1 and 0 }}"},
    {"{{ 'y' if t else 'n' }} {{ 'y' if no else 'n' }} [{{ 'y' if no }}]"},
    {"{{ -n }} {{ +f }} {{ -n|abs }} {{ not 1 == 2 }}"},
    {"{{ items[0] }} {{ items[-1] }} {{ items[1:] }} {{ items[:-1] }} {{ items[::-1] }} {{ 'hello'[1:3] }} {{ cyr[0:6] }} {{ cyr[-3:] }}"},
    {"{{ items[::0] }}"},
    {"{{ 'hello'[1] }} {{ 'hello'[-1] }} {{ cyr[1] }}"},
    {"{{ d.a }} {{ d['b'] }} {{ nested.x.y }} {{ nested['x']['y'] }} {{ users[0].name }} {{ users.1.name }}"},
    {"{{ 'a' is string }} {{ 1 is number }} {{ true is number }} {{ 1.0 is float }} {{ 1 is integer }} {{ true is integer }}"},
    // statements
    {"{% if n > 3 %}big{% elif n > 1 %}mid{% else %}small{% endif %}"},
    {"{% if zero %}a{% elif none %}b{% endif %}."},
    {"{% for i in items %}{{ loop.index }}:{{ loop.index0 }}:{{ loop.first }}:{{ loop.last }}:{{ loop.length }}:{{ loop.revindex }}:{{ loop.revindex0 }} {% endfor %}"},
    {"{% for i in items %}{{ loop.cycle('odd', 'even') }}{% if not loop.last %},{% endif %}{% endfor %}"},
    {"{% for i in items %}{{ loop.previtem }}-{{ loop.nextitem }} {% endfor %}"},
    {"{% for i in empty %}x{% else %}none{% endfor %}"},
    {"{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}"},
    {"{% for k in d %}{{ k }}{% endfor %}"},
    {"{% for a, b in pairs %}{{ a }}{{ b }}{% endfor %}"},
    {"{% for (a, b) in pairs %}{{ a }}{{ b }}{% endfor %}"},
    {"{% for a, b in items %}{% endfor %}"},
    {"{% for c in 'héllo' %}{{ c }}.{% endfor %}"},
    {"{% for i in items if i > 1 %}{{ i }}{{ loop.index }}{{ loop.length }} {% endfor %}"},
    {"{% for u in users %}{% for t in u.tags %}{{ u.name }}{{ t }}{{ loop.index }} {% endfor %}{% endfor %}"},
    {"{% for i in n %}{% endfor %}"},
    {"{% set x = 5 %}{{ x }}{% set a, b = 1, 2 %}{{ a }}{{ b }}"},
    {"{% set x = 1 %}{% for i in items %}{% set x = i %}{{ x }}{% endfor %}{{ x }}"},
    {"{% set x = 1 %}{% if t %}{% set x = 2 %}{% endif %}{{ x }}"},
    {"{% set ns = namespace(total=0) %}{% for i in items %}{% set ns.total = ns.total + i %}{% endfor %}{{ ns.total }}"},
    {"{% set ns = namespace() %}{% set ns.a = 'x' %}{{ ns.a }}{{ ns.b }}"},
    {"{% set b %}block {{ name }}{% endset %}[{{ b }}]"},
    {"{% set b | upper %}block {{ name }}{% endset %}[{{ b }}]"},
    {"{% macro greet(who, greeting='Hello') %}{{ greeting }}, {{ who }}!{% endmacro %}{{ greet('ann') }} {{ greet('bob', 'Hi') }} {{ greet(greeting='Yo', who='cid') }}"},
    {"{% macro m(a) %}[{{ a }}]{% endmacro %}{{ m() }}"},
    {"{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}"},
    {"{% macro m() %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, k=3) }}"},
    {"{% macro m(a) %}{{ a }}{% endmacro %}{{ m(b=1) }}"},
    {"{% macro outer() %}<{{ caller() }}>{% endmacro %}{% call outer() %}inner {{ name }}{% endcall %}"},
    {"{% macro list(xs) %}{% for x in xs %}{{ caller(x) }}{% endfor %}{% endmacro %}{% call(x) list(items) %}[{{ x }}]{% endcall %}"},
    {"{% macro rec(k) %}{% if k > 0 %}{{ k }}{{ rec(k - 1) }}{% endif %}{% endmacro %}{{ rec(3) }}"},
    {"{% filter upper %}hello {{ name }}{% endfilter %}"},
    {"{% filter replace('l', 'L')|trim %}  hello  {% endfilter %}"},
    {"{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}[{{ a }}]"},
    {"{% if t %}unclosed"},
    {"{% for %}{% endfor %}"},
    {"{% endif %}"},
    {"{% unknown %}"},
    {"{{ }}"},
    {"{{ 1 + }}"},
    {"{{ name|nosuchfilter }}"},
    {"{{ name is nosuchtest }}"},
    {"{% if t %}a{% else %}b{% else %}c{% endif %}"},
    {"{{ 'unterminated }}"},
    {"{# unterminated comment"},
    {"{{ (1, 2 }}"},
    {"{% set 1 = 2 %}"},
    // filters
    {"{{ sql|replace('a', 'b') }}|{{ 'aaa'|replace('a', 'b', 2) }}|{{ 'abc'|replace('', '-') }}"},
    {"{{ items|join(', ') }}|{{ users|join(', ', attribute='name') }}|{{ words|join }}"},
    {"{{ items|length }} {{ 'héllo'|length }} {{ d|count }} {{ empty|length }}"},
    {"{{ none|default('x') }} {{ ''|default('x') }} {{ ''|default('x', true) }} {{ missing|d('y') }} {{ 0|d(5, boolean=true) }}"},
    {"{{ 'ÄbC ß'|upper }} {{ 'ÄbC'|lower }} [{{ s|trim }}] [{{ 'xxhixx'|trim('x') }}]"},
    {"{{ items|first }} {{ items|last }} {{ 'abc'|first }} {{ 'abc'|last }} {{ d|first }} [{{ empty|first }}]"},
    {"{{ 'abc'|list }} {{ d|list }} {{ items|string }} {{ 12|string ~ 'x' }}"},
    {"{{ '42'|int }} {{ '42.7'|int }} {{ 'x'|int }} {{ 'x'|int(7) }} {{ 3.9|int }} {{ -3.9|int }} {{ '0x1A'|int(0, 16) }} {{ ' 12 '|int }} {{ none|int }} {{ '1_000'|int }} {{ true|int }}"},
    {"{{ '1.5'|float }} {{ 'x'|float }} {{ 2|float }} {{ 'x'|float(1.5) }} {{ ' 2e3 '|float }} {{ none|float }}"},
    {"{{ '%s-%s'|format('a', 'b') }} {{ '%05.1f|%d|%x|%r'|format(3.14159, 7.9, 255, 'q') }} {{ '%(a)s'|format(a='named') }}"},
    {"{{ '%s' % name }} {{ '%s and %s' % ('a', 'b') }} {{ '%d%%' % 50 }} {{ '%-5s|%5s' % ('a', 'b') }} {{ '%+d %+d' % (5, -5) }} {{ '%e' % 12345.678 }} {{ '%g' % 0.0001 }}"},
    {"{{ '%s %s' % ('a',) }}"},
    {"{{ '%d' % 'x' }}"},
    {"{{ sql|indent }}|{{ sql|indent(2, true) }}|{{ 'a\n\nb'|indent(2, blank=true) }}|{{ 'a\n\nb'|indent('--') }}"},
    {"{{ users|map(attribute='name')|join(',') }} {{ words|map('upper')|list }} {{ users|map(attribute='missing', default='?')|list }} {{ d|map('upper')|list }}"},
    {"{{ items|select('odd')|list }} {{ items|reject('odd')|list }} {{ [0, 1, '', 'a']|select|list }} {{ items|select('gt', 1)|list }} {{ items|select('in', [1, 3])|list }}"},
    {"{{ users|selectattr('admin')|map(attribute='name')|list }} {{ users|rejectattr('admin')|map(attribute='name')|list }} {{ users|selectattr('age', 'gt', 28)|map(attribute='name')|join }}"},
    {"{{ words|sort }} {{ words|sort(case_sensitive=true) }} {{ words|sort(reverse=true) }} {{ users|sort(attribute='age')|map(attribute='name')|list }} {{ users|sort(attribute='name')|map(attribute='name')|list }}"},
    {"{{ mixed|sort }}"},
    {"{{ ['a', 'A', 'b', 'a']|unique|list }} {{ ['a', 'A']|unique(case_sensitive=true)|list }} {{ users|unique(attribute='admin')|map(attribute='name')|list }}"},
    {"{{ d|items|list }} {{ d|dictsort }} {{ d|dictsort(by='value', reverse=true) }} {{ missing|items|list }}"},
    {"{{ items|items|list }}"},
    {"{{ num_keys['2'] }} {{ 9223372036854775807 }} {{ -9223372036854775807 - 1 }}"},
    {"{{ html|safe }} {{ 'hello wORLD'|capitalize }} {{ 'hello wORLD-foo (bar) x_y'|title }} {{ 'привет мир'|title }}"},
    {"{{ 2.5|round }} {{ 3.5|round }} {{ 2.675|round(2) }} {{ 3|round }} {{ 2.1|round(0, 'ceil') }} {{ 2.9|round(method='floor') }} {{ -2.5|round }}"},
    {"{{ 1|round(method='bad') }}"},
    {"{{ -5|abs }} {{ -2.5|abs }} {{ items|sum }} {{ floats|sum }} {{ users|sum(attribute='age') }} {{ items|sum(start=10) }}"},
    {"{{ items|min }} {{ items|max }} {{ words|min }} {{ words|max }} {{ words|max(case_sensitive=true) }} {{ users|max(attribute='age') }} [{{ empty|min }}]"},
    {"{{ long|wordcount }} {{ cyr|wordcount }} {{ 'a-b c_d'|wordcount }}"},
    {"{{ long|truncate(20) }}|{{ long|truncate(20, true) }}|{{ long|truncate(20, end='~') }}|{{ 'short'|truncate(3) }}|{{ long|truncate(70) }}"},
    {"{{ 'x'|truncate(1) }}"},
    // tests
    {"{{ none is none }} {{ 1 is none }} {{ d is mapping }} {{ items is mapping }} {{ items is sequence }} {{ 'a' is sequence }} {{ 1 is sequence }} {{ d is iterable }} {{ 1 is iterable }}"},
    {"{{ 2 is in items }} {{ 2 is eq 2 }} {{ 2 is ne 2 }} {{ 1 is lt 2 }} {{ 1 is gt 2 }} {{ 2 is le 2 }} {{ 2 is ge 3 }} {{ 1 is equalto 1 }}"},
    {"{{ t is true }} {{ 1 is true }} {{ no is false }} {{ t is boolean }} {{ 1 is boolean }}"},
    {"{{ 4 is even }} {{ 3 is odd }} {{ 9 is divisibleby 3 }} {{ 9 is divisibleby(2) }} {{ 3.0 is odd }}"},
    {"{{ 'abc' is lower }} {{ 'ABC' is upper }} {{ 'aBc' is lower }} {{ '123' is lower }}"},
    {"{{ none is sameas none }} {{ t is sameas true }} {{ items is sameas items }} {{ 1 is sameas 1 }}"},
    {"{{ range is callable }} {{ 1 is callable }} {{ 'a'.upper is callable }}"},
    {"{{ 1 is not none }} {{ missing is not defined }} {{ not 1 is none }}"},
    // methods
    {"{{ sql.replace('a', 'X') }}|{{ 'aaa'.replace('a', 'b', 1) }}|{{ name.upper() }}|{{ name.lower() }}|{{ s.strip() }}|{{ s.lstrip() }}|{{ s.rstrip() }}|{{ 'xxaxx'.strip('x') }}"},
    {"{{ text.split(',') }} {{ 'a b  c '.split() }} {{ text.split(',', 1) }} {{ ' a b c'.split(none, 1) }} {{ ''.split() }} {{ ''.split(',') }}"},
    {"{{ name.startswith('Wo') }} {{ name.endswith('ld') }} {{ name.startswith(('x', 'W')) }} {{ name.startswith('or', 1) }}"},
    {"{{ ', '.join(words) }} {{ '-'.join('abc') }}"},
    {"{{ ', '.join(items) }}"},
    {"{{ '{} and {}'.format('a', 'b') }} {{ '{1}{0}'.format('a', 'b') }} {{ '{x}!'.format(x=1) }} {{ '{:>5}|{:<5}|{:^5}|{:05d}|{:.2f}|{:,}|{:x}|{!r}'.format('a', 'b', 'c', 42, 3.14159, 1234567, 255, 'q') }}"},
    {"{{ '{:+.1f} {:e} {:%} {:g} {} {:.3}'.format(2.25, 1234.5, 0.25, 1e-5, 1.0, 2.0) }} {{ '{0[1]} {0[0]}'.format(items) }} {{ '{{}}'.format() }}"},
    {"{{ '{}'.format() }}"},
    {"{{ name.find('o') }} {{ name.find('z') }} {{ cyr.find('мир') }} {{ 'banana'.count('a') }} {{ 'banana'.count('an', 2) }}"},
    {"{{ 'a\nb\r\nc'.splitlines() }} {{ 'a\nb\n'.splitlines(true) }}"},
    {"{{ d.keys()|list }} {{ d.values()|list }} {{ d.get('a') }} {{ d.get('zz') }} {{ d.get('zz', 'dflt') }}"},
    {"{% for k, v in d.items() %}{{ k }}{{ v }}{% endfor %}"},
    // globals
    {"{{ range(5)|list }} {{ range(5, 0, -2)|list }} {{ range(0)|list }} {% for i in range(3) %}{{ i }}{% endfor %}"},
    {"{{ range(1, 2, 0) }}"},
    {"{{ dict(a=1, b=2) }} {{ dict(pairs) }} {{ dict() }}"},
};

std::filesystem::path source_dir() { return QV_SOURCE_DIR; }

TEST(JinjaDifferential, MatchesPythonJinja2) {
    const Value shared = Value::parse(shared_context);
    Value cases = Value::array();
    for (const auto& c : corpus) cases.push_back({{"template", c.tpl}, {"context", c.ctx ? Value::parse(c.ctx) : shared}});

    testing::TempDir dir;
    const auto in = dir.path() / "cases.json";
    const auto out = dir.path() / "results.json";
    testing::write_file(in, cases.dump());
    // Debian's own interpreter: another python3 may come first on PATH.
    const std::string cmd = "/usr/bin/python3 '" + (source_dir() / "tests/jinja/jinja_reference.py").string() + "' '" +
                            in.string() + "' '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "python3-jinja2 did not run: " << cmd;
    const Value expected = Value::parse(testing::read_file(out));
    ASSERT_EQ(expected.size(), corpus.size());

    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const auto& c = corpus[i];
        const Value& want = expected[i];
        std::string got, error;
        bool ok = true;
        try {
            got = Template(c.tpl).render(cases[i]["context"]);
        } catch (const TemplateError& e) {
            ok = false;
            error = e.what();
        }
        SCOPED_TRACE(c.tpl);
        if (want["ok"].get<bool>()) {
            EXPECT_TRUE(ok) << "we fail with: " << error;
            if (ok) {
                EXPECT_EQ(got, want["out"].get<std::string>());
            }
        } else {
            EXPECT_FALSE(ok) << "Jinja2 fails with: " << want["error"].get<std::string>() << "\nwe render: " << got;
        }
    }
}

} // namespace
} // namespace qv::jinja
