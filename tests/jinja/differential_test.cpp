// Renders a corpus of templates with our engine and with Debian's python3-jinja2 and compares the outputs
// byte for byte; where Jinja2 fails, our engine must fail too. Beside the corpus, a seeded generator makes
// whole families of templates (tests/jinja/template_generator.h) that are compared the same way.
#include "common/test_support.h"
#include "jinja/template.h"
#include "template_generator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qv::jinja {
namespace {

//! Where our engine deliberately differs from Jinja2.
enum class Expect {
    Same,      //!< the same bytes, or both fail
    WeRefuse,  //!< Jinja2 renders, our engine fails on purpose (the case says why)
};

struct Case {
    const char* tpl;
    const char* ctx = nullptr; //!< JSON object; null means the shared context below
    bool view = false;         //!< the context's maps reach the template through a read-only view object
    Expect expect = Expect::Same;
};

constexpr const char* shared_context = R"({
  "name": "World", "n": 5, "neg": -7, "f": 2.5, "big": 1e20, "zero": 0,
  "items": [1, 2, 3], "words": ["b", "A", "c", "a"], "empty": [], "none": null, "t": true, "no": false,
  "users": [{"name": "ann", "age": 30, "admin": true, "tags": ["x"], "nick": "a"},
            {"name": "bob", "age": 25, "admin": false, "tags": [], "nick": ""},
            {"name": "Cid", "age": 35, "admin": false, "tags": ["y", "z"], "nick": ""}],
  "d": {"b": 2, "a": 1, "c": 3}, "s": "  Hello World  ", "nested": {"x": {"y": "deep"}},
  "num_keys": {"1": "one", "2": "two"}, "text": "a,b,,c", "cyr": "Привет мир", "mixed": [3, "a"],
  "sql": "SELECT a\nFROM t\nWHERE x = 'y'", "pairs": [["a", 1], ["b", 2]], "floats": [1.5, 0.25, 3.0],
  "html": "<b>&</b>", "long": "The quick brown fox jumps over the lazy dog and keeps on running far away",
  "blank": "", "nomap": {}, "fz": 0.0, "schema": "", "table": "sales",
  "near_max": 9.2e18, "at_min": -9.223372036854775808e18, "over": 9.3e18
})";

const std::vector<Case> corpus = {
    // assignments to `loop` inside a for statement are refused; outside one they are plain names
    {"{% for x in [1, 2] %}{% set loop = 3 %}{% endfor %}"},
    {"{% for x in [1] %}{% macro m() %}{% set loop = 1 %}{% endmacro %}{% endfor %}"},
    {"{% for x in [1] %}x{% else %}{% set loop %}a{% endset %}{% endfor %}"},
    {"{% for (a, loop) in [(1, 2)] %}{% endfor %}"},
    {"{% set loop = 3 %}{{ loop }}"},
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
    // formats of plain %s fields, split into pieces when compiled
    {"{{ '%-8s|%5s|%%|%s.' % ('ab', 'cd', cyr) }} {{ '%s' % ('x',) }}{{ 'no fields' % () }} {{ '%05s|%-05s|%--3s|%0s' % ('a', 'b', 'c', 'd') }} "
     "{{ '%s %s' % ('a', 1) }} {{ '%s' % (users[0].name,) }} {{ '%%%s%%' % ('x',) }} {% set m = '<'|e %}{{ '%3s' % (m,) }}"},
    {"{{ '%s' % ('a', 'b') }}"},
    {"{{ 'x %' % () }}"},
    {"{{ '%5.1s|%*s' % ('abc', 3, 'x') }}"},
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
    // scoping and less common forms
    {"{% set x = 1 %}{% for i in items %}{{ x }}{% set x = i * 10 %}{{ x }} {% endfor %}{{ x }}"},
    {"{% for i in items %}{% if loop.first %}{% set seen = i %}{% endif %}{{ seen }}{% endfor %}"},
    {"{% set top = 'T' %}{% macro m() %}{{ top }}{% endmacro %}{{ m() }}"},
    {"{% macro m() %}{{ later }}{% endmacro %}{% set later = 'L' %}{{ m() }}"},
    {"{% macro m() %}{{ name }}{% endmacro %}{{ m() }}"},
    {"{% for i in items %}{% macro m() %}{{ i }}{% endmacro %}{% endfor %}{{ m is defined }}"},
    {"{% with %}{% set inner = 1 %}{{ inner }}{% endwith %}[{{ inner }}]"},
    {"{% with x = n %}{% with y = x + 1 %}{{ x }}{{ y }}{% endwith %}{% endwith %}"},
    {"{% for i in items %}{% for j in items %}{{ loop.index }}{% endfor %}{{ loop.index }}|{% endfor %}"},
    {"{% for i in items %}{% set outer = loop %}{% for j in [1] %}{{ outer.index }}{% endfor %}{% endfor %}"},
    {"{% set items = [9] %}{{ items }}"},
    {"{{ loop }}"},
    {"{% for i in range(3) %}{{ i }}{% else %}E{% endfor %}{% for i in [] if true %}{% else %}E2{% endfor %}"},
    {"{% if t %}{% for i in items %}{% if i is even %}E{% else %}O{% endif %}{% endfor %}{% endif %}"},
    {"{{ users[0]['name'] }} {{ users[0].tags[0] }} {{ users|map(attribute='tags.0')|list }}"},
    {"{{ (users|first).name }} {{ (items|list)[1] }} {{ ('a' ~ 'b')|upper }}"},
    {"{{ -2 ** 2 }} {{ (-2) ** 2 }} {{ 2 * 3 + 4 }} {{ 2 * (3 + 4) }} {{ 1 + 2 ~ 3 }} {{ 'x' ~ 1 + 2 }}"},
    {"{{ not 1 in [1] }} {{ not (1 in [1]) }} {{ 1 if 0 else 2 if 0 else 3 }}"},
    {"{{ n is divisibleby 5 and n is odd }} {{ 'a' ~ n is number }}"},
    {"{{ items|join(',') ~ '!' }} {{ items|length + 1 }} {{ -items|length }}"},
    {"{{ 'a' if t }}{{ 'b' if no }}"},
    {"{{ d['a'] is number }} {{ d.a is defined }} {{ d['zz'] is defined }}"},
    {"{{ 1.0 == 1 }} {{ 0.1 + 0.2 }} {{ 1e16 }} {{ 1.5e-5 }} {{ 100.0 }} {{ 3.0 * 2 }} {{ 2 / 2 }}"},
    {"{{ [1, [2, (3, 'x')], {'a': none}] }}"},
    {"{{ {'a': 1}['a'] }} {{ {1: 'x'}[1] }} {{ {1: 'x'} }} {{ {(1, 2): 'p'} }}"},
    {"{{ [1, 2] == [1, 2] }} {{ (1, 2) == [1, 2] }} {{ {'a': 1} == {'a': 1} }} {{ 'a' == 'a' }}"},
    {"{{ 'abc'[::-1] }} {{ 'abcdef'[1:5:2] }} {{ items[5:] }} {{ items[-10:2] }} {{ 'abc'[10:] }}"},
    {"{{ items[none:2] }} {{ items['a'] }}|{{ 'abc'['x'] }}|{{ 5[0] }}|"},
    {"{{ true + 1 }} {{ true * 3 }} {{ -true }}"},
    {"{{ '%.2f' % 2.675 }} {{ '%5.1f|' % -1.25 }} {{ '%s' % [1, 2] }} {{ '%s' % ((1, 2),) }} {{ '%(a)s-%(b)d' % {'a': 'x', 'b': 2} }} {{ '%c%c' % (65, 'b') }} {{ '%o %#x %X' % (8, 255, 255) }}"},
    {"{{ '%s' % none }} {{ '%r' % 'x' }} {{ '%5s|%-5d|%05d' % ('ab', 3, -42) }} {{ '%.3s' % 'abcdef' }} {{ '%i' % 3 }}"},
    {"{{ 'abc' % () }} {{ '100%%' % () }}"},
    {"{{ 'abc' % 5 }}"},
    {"{{ '{:*^9}|{:=+6}|{:08.3f}|{:b}|{:#x}|{:o}|{:_d}|{:,.2f}|{:>6.1%}'.format('mid', 42, -3.14159, 5, 255, 8, 1000000, 1234567.891, 0.1234) }}"},
    {"{{ '{0}{0}'.format('ab') }} {{ '{:d}'.format(true) }} {{ '{}'.format(none) }} {{ '{!s:>4}'.format(1) }}"},
    {"{{ '{:d}'.format('x') }}"},
    {"{{ '{} {}'.format(1) }}"},
    {"{{ '{99999999999999999999999}'.format(1) }}"},
    {"{{ '{0[99999999999999999999999]}'.format([1]) }}"},
    {"{{ '{0} {}'.format(1, 2) }}"},
    {"{{ 'a}'.format() }}"},
    // a spec may hold fields of its own, numbered on from the text's; those hold none
    {"{{ '{:{}}|{:>{}}|'.format('a', 4, 'b', 3) }} {{ '{0:{1}}|'.format('a', 3) }}"},
    {"{{ '{:{}}|{}'.format('a', 4, 'c') }}"},
    {"{{ '{:{:{}}}'.format(1, 2, 3) }}"},
    {"{{ ('{:' * 20000 ~ '}' * 20000).format(1) }}"},
    {"{{ ' Hello '|trim|lower|replace('hello', 'bye')|upper }} {{ name|first|lower }} {{ (items|first) * 10 }}"},
    {"{{ 'a b c'|replace(' ', '') }} {{ 'aXbXc'|replace('X', '\\n') }}"},
    {"{{ [3, 1, 2]|sort|join }} {{ [3, 1, 2]|sort(true)|join }} {{ ['b', 'a']|sort|first }} {{ [2.5, 1, true]|sort }}"},
    {"{{ users|selectattr('name', 'in', ['ann', 'Cid'])|map(attribute='age')|sum }} {{ users|map(attribute='age')|max }} {{ users|map(attribute='name')|map('upper')|join('/') }}"},
    {"{{ users|selectattr('admin', 'true')|list|length }} {{ users|rejectattr('tags')|map(attribute='name')|first }}"},
    {"{{ items|map('string')|join('+') }} {{ items|map('int')|sum }} {{ ['1', '2']|map('int')|sum }} {{ words|map('replace', 'a', 'X')|join }}"},
    {"{{ items|select('divisibleby', 2)|list }} {{ words|select('upper')|list }} {{ words|reject('lower')|list }} {{ [none, 1]|select('none')|list }}"},
    {"{{ items|select('nosuchtest')|list }}"},
    {"{{ d|dictsort(true) }} {{ {'B': 1, 'a': 2}|dictsort }} {{ {'B': 1, 'a': 2}|dictsort(case_sensitive=true) }}"},
    {"{{ d|dictsort(by='x') }}"},
    {"{{ 12345|string|length }} {{ 3.0|string }} {{ none|string }} {{ [1]|string }} {{ true|string|upper }}"},
    {"{{ 'Ω x'|capitalize }} {{ ''|capitalize }} {{ 'ßa'|upper }} {{ 'İ'|lower|length }}"},
    {"{{ 'a-b c(d'|title }} {{ \"they're bill's\"|title }} {{ '  x  y '|title }}"},
    {"{{ 'abc'|indent(2, true, true) }}|{{ ''|indent }}|{{ 'a\n'|indent(1) }}|{{ 'a\nb'|indent(first=true) }}"},
    {"{{ 'one two three'|truncate(9) }}|{{ 'one two three'|truncate(9, leeway=0) }}|{{ 'one two three'|truncate(9, true, '', 0) }}|{{ 'onetwothree four'|truncate(9, leeway=0) }}"},
    {"{{ 1.5|int }} {{ '3.99'|float|int }} {{ '-0'|int }} {{ 'inf'|float }} {{ '1e500'|float }} {{ 'nan'|float }} {{ '12abc'|int }} {{ '0b11'|int(base=2) }}"},
    {"{{ 2.5|round(0, 'common') }} {{ 1234|round(-2) }} {{ 0.5|round }} {{ 1.25|round(1) }} {{ 10|round(1, 'floor') }}"},
    {"{{ [1.5, 2]|sum }} {{ []|sum }} {{ ['a']|sum }}"},
    {"{{ [[1], [2]]|sum(start=[]) }}"},
    {"{{ ['b', 'A']|min }} {{ ['b', 'A']|min(case_sensitive=true) }} {{ [1, 2.5]|max }} {{ 'hello'|max }}"},
    {"{{ d|length }} {{ d|first }} {{ d|last }} {{ d|list|last }} {{ d|sort }} {{ d|join('-') }}"},
    {"{{ items|first|default(0) + items|last }}"},
    {"{{ none|default }} [{{ missing|default }}] {{ false|default('x') }} {{ false|default('x', true) }}"},
    {"{{ 'Hello'.startswith() }}"},
    {"{{ 'a,b'.split(',', maxsplit=1) }} {{ 'a b'.split(sep=' ') }} {{ 'a  b'.split(' ') }}"},
    {"{{ 'x'.strip(none) }} {{ '  x'.lstrip(' ') }} {{ 'abcba'.strip('ab') }} {{ 'Привет'.strip('Пт') }}"},
    {"{{ 'abcabc'.find('c', 3) }} {{ 'abc'.find('') }} {{ 'abc'.find('a', 1, 2) }} {{ 'abc'.count('') }} {{ 'abc'.endswith('b', 0, 2) }}"},
    {"{{ ''.splitlines() }} {{ 'a\n\nb'.splitlines() }} {{ 'a\u2028b'.splitlines() }}"},
    {"{{ d.get('a', 5) }} {{ {}.get('x') }} {{ d.keys()|length }} {{ 'a' in d.keys() }} {{ 1 in d.values() }} {{ ('a', 1) in d.items() }}"},
    {"{{ d.items()|list }} {{ d.items()|first }} {{ d.values()|sum }}"},
    {"{{ namespace(a=1).a }} {{ namespace(d).a }} {% set ns = namespace(x=[]) %}{{ ns.x }}"},
    {"{% set ns = namespace(c=0) %}{% for u in users %}{% if u.admin %}{% set ns.c = ns.c + 1 %}{% endif %}{% endfor %}{{ ns.c }}"},
    {"{% set x = 1 %}{% set x.y = 2 %}"},
    {"{% set a, b = [1] %}"},
    {"{{ range(3)|join(',') }} {{ range(10)[2:5]|list }} {{ range(3)|length }} {{ range(-3) }} {{ 2 in range(3) }}"},
    {"{{ range('a') }}"},
    {"{{ dict(a=1)|dictsort }} {{ dict(d, e=5)|length }} {{ dict([('k', 'v')]).k }}"},
    {"{% macro m(a, b=a) %}{{ a }}{{ b }}{% endmacro %}{{ m(1) }}{{ m(1, 2) }}"},
    {"{% macro m(a, b) %}{{ a }}|{{ b }}{% endmacro %}{{ m(1) }}"},
    {"{% macro m() %}{{ caller is defined }}{% endmacro %}{{ m() }}"},
    {"{% macro m(x) %}{{ x|upper }}{% endmacro %}{{ items|map('string')|join }}{{ m('a') ~ m('b') }}{{ m('c')|length }}"},
    {"{% macro m(a=1, b) %}{% endmacro %}"},
    {"{% macro m() %}{{ caller(1, 2) }}{% endmacro %}{% call(a, b) m() %}{{ a + b }}{% endcall %}"},
    {"{% call name() %}{% endcall %}"},
    {"{% filter upper %}{% for i in items %}{{ i }}x{% endfor %}{% endfilter %}"},
    {"{% filter nosuch %}{% endfilter %}"},
    {"{% set b %}{% for i in items %}{{ i }}{% endfor %}{% endset %}{{ b|length }}{{ b is string }}"},
    {"{% for i in items %}{{ i }}{% endfor %}\n{% for i in items -%}\n  {{ i }}\n{%- endfor %}\n"},
    {"<ul>\n{% for u in users %}\n  <li>{{ u.name }}</li>\n{% endfor %}\n</ul>\n"},
    {"{%- if t %}\n  a\n{%- endif %}\n"},
    {"{{- name -}}\n\n"},
    {"x {{-name}} {{name-}} y"},
    {"{{ n-1 }} {{ n -1 }} {{n- 1}}"},
    {"{%- raw %}  x  {% endraw -%}  y"},
    {"{% raw %}{% endraw %}|{% raw -%}\n  a\n{%- endraw %}"},
    {"{% raw %}no end"},
    {"{{ 'a' }}{# {{ x }} #}{{ 'b' }}"},
    {"{#- strip -#}\n  x"},
    {"a{{ '' }}\n"},
    {"{{ '\\\\' }} {{ '\\q' }} {{ '\\101' }} {{ '\\N' }}"},
    {"{{ \"multi\nline\" }}"},
    {"{{ 1 }}\r\n{{ 2 }}\r\n"},
    {"{{ sql }}"},
    {"{% if t %}{{ 'a' }}{% endif %}{% endif %}"},
    {"{{ x.0.1 }}|{{ items.0 }}"},
    {"{{ items[0:2, 1] }}"},
    {"{{ [1, 2,] }} {{ {'a': 1,} }} {{ (1, 2,) }} {{ dict(a=1,) }}"},
    {"{{ f(*items) }}"},
    {"{{ d|dictsort|map('first')|join }} {{ d.items()|map('last')|list }}"},
    {"{{ cyr|upper }} {{ cyr|length }} {{ cyr|list|first }} {{ cyr[::-1] }}"},
    {"{% for k, v in num_keys.items() %}{{ k }}{{ v }}{% endfor %} {{ num_keys|dictsort }}"},
    {"{{ users|selectattr('admin')|first }}"},
    {"{{ 10 is gt(5) }} {{ 'b' is in('abc') }} {{ 1 is sameas(true) }} {{ none is not sameas none }}"},
    {"{{ t is number }} {{ f is integer }} {{ d is sequence }} {{ missing is sequence }} {{ missing is iterable }} {{ missing is callable }}"},
    {"{{ 2 is even is true }}"},
    {"{{ 'x' is string and 1 }}"},
    {"{{ 0 is even }} {{ -3 is odd }} {{ 2.5 is even }} {{ 2.5 is odd }}"},
    {"{{ 'x' is even }}"},
    {"{{ name|replace('zz', 'y') }} {{ name.replace('zz', 'y') }} {{ 'aa'|replace('a', 'b', 0) }} {{ 'aa'.replace('a', 'b', 0) }} [{{ '  x  '|trim }}|{{ 'x'|trim }}|{{ items|trim }}]"},
    // filters that change their own result in place leave the values they read unchanged
    {"{{ name|upper }}{{ name }} {{ sql|replace('a', 'b') }}{{ sql }} {{ s|trim|upper }}[{{ s }}] {{ ('  ' ~ cyr ~ ' ')|trim|upper }} {{ 'aaaa'|replace('aa', 'ab') }} {{ 'aaa'|replace('aa', 'ba') }} {{ 'abab'|replace('b', 'c', 1) }} {% for u in users %}{{ u.name|upper|replace('A', 'E') }}{{ u.name }}{% endfor %} {{ users }}"},
    {"{{ '@AZ[`az{ 09 @AZ[`az{ Mixed Case Text!'|upper }}|{{ '@AZ[`az{ 09 @AZ[`az{ Mixed Case Text!'|lower }}|{{ 'abcdefgh'|upper }}|{{ 'ABCDEFGHÄ'|lower }}|{{ 'abcdefghijklmnoä'|upper }}"},
    {"{% set x = 'Ab' %}{{ x|lower }}{{ x }}{{ x|trim }}{{ x|replace('b', 'c') }}{{ x }} {% for w in words %}{{ w|lower }}{{ loop.last }}{% set w = 'z' %}{{ w }}{% endfor %}"},
    {"{% set ns = namespace(a=1) %}{% set ns.me = ns %}{{ ns }}|{{ ns.me.me.a }}"},
    {"{% set ns = namespace(l=[1]) %}{% for i in range(3) %}{% set ns.l = ns.l + ns.l %}{% endfor %}{{ ns.l|length }}"},
    // globals
    {"{{ range(5)|list }} {{ range(5, 0, -2)|list }} {{ range(0)|list }} {% for i in range(3) %}{{ i }}{% endfor %}"},
    {"{{ range(1, 2, 0) }}"},
    {"{{ dict(a=1, b=2) }} {{ dict(pairs) }} {{ dict() }}"},
    // empty texts, lists and maps, zero and false from the context are false: the usual guard of SQL templates
    {"FROM {% if schema %}{{ schema }}.{% endif %}{{ table }}"},
    {"{% if blank %}T{% else %}F{% endif %}{% if nomap %}T{% else %}F{% endif %}{% if empty %}T{% else %}F{% endif %}"
     "{% if zero %}T{% else %}F{% endif %}{% if fz %}T{% else %}F{% endif %}{% if no %}T{% else %}F{% endif %}"
     "{% if none %}T{% else %}F{% endif %}{% if not blank %}!{% endif %}"},
    {"{{ blank or 'd' }}|{{ nomap or 'm' }}|{{ empty or 'e' }}|{{ blank and 'x' }}|{{ [blank, name, '', zero, empty]|select|list }}"
     "|{{ [blank, name]|reject|list }}|{{ blank|default('z', true) }}|{{ nomap|default('z', true) }}|{{ 'x' if blank else 'y' }}"},
    {"{{ users|selectattr('nick')|map(attribute='name')|list }}|{{ users|rejectattr('nick')|map(attribute='name')|join }}"
     "|{{ users|map(attribute='nick')|select|list }}|{% for u in users if u.nick %}{{ u.name }}{% endfor %}"},
    {"FROM {% if context.schema %}{{ context.schema }}.{% endif %}{{ context.table }}",
     R"({"context": {"schema": "", "table": "sales"}})", true},
    {"{% if c.blank %}T{% else %}F{% endif %}{% if c.list %}T{% else %}F{% endif %}{% if c.map %}T{% else %}F{% endif %}"
     "{% if c.zero %}T{% else %}F{% endif %}{% if c.no %}T{% else %}F{% endif %}{% if c.full %}T{% else %}F{% endif %}"
     "|{{ c.blank or 'd' }}|{{ c.list or 'l' }}|{{ c.zero or 'z' }}|{{ c.no or 'n' }}|{{ c.blank|default('x', true) }}"
     "|{{ [c.blank, c.full, c.zero, c.no]|select|list }}|{{ c.rows|selectattr('v')|map(attribute='k')|list }}"
     "|{{ c.blank and 'a' }}{{ c.map|length }}{{ c.map|list }}",
     R"({"c": {"blank": "", "list": [], "map": {}, "zero": 0, "no": false, "full": "f",
               "rows": [{"k": 1, "v": ""}, {"k": 2, "v": "x"}, {"k": 3, "v": []}]}})", true},
    // '%d' of a float: whole numbers in the 64-bit range print as Jinja2 prints them
    {"{{ '%d|%i|%5d|%u|%d' % (near_max, at_min, 2.9, -2.9, 1e18) }} {{ near_max|int }}"},
    // Python's case rules: cased characters, title case, the final sigma
    {"{{ 'ß' is lower }} {{ 'ß1' is lower }} {{ 'ª' is lower }} {{ 'ﬁ' is lower }} {{ 'ǅ' is lower }} {{ 'ǅ' is upper }} "
     "{{ 'ǅx' is lower }} {{ '1' is upper }} {{ 'ΣΑΣ' is upper }} {{ 'ʰ' is lower }}"},
    {"{{ 'ß'|capitalize }} {{ 'ǆemal'|capitalize }} {{ 'ﬁne'|capitalize }} {{ 'ΑΣ'|capitalize }} {{ 'ΣΑΣ'|lower }} "
     "{{ 'ΣΑΣ.'.lower() }} {{ 'Σ'|lower }} {{ 'aΣ b'|lower }} {{ 'aΣ\\'b'|lower }} {{ 'İ'|lower|length }}"},
    {"{{ 'ß ǆ ﬁ ΑΣ ΣΑΣ.'|title }} {{ 'ß ǆ ﬁ ΑΣ ΣΑΣ. o\\'neil x-y'.title() }} {{ 'ǅ'|title }} {{ 'groß straße'.capitalize() }}"},
    {"{{ ['ß', 'SS', 'ǅ', 'Σ', 'σ']|sort }} {{ ['ΣΑΣ', 'σας']|unique|list }} {{ 'ΣΑΣ'|upper }} {{ 'ﬁ'|upper }}"},
    // the built-ins added for cube authors
    {"{{ items|reverse|list }} {{ 'abcé'|reverse }} {{ d|reverse|list }} {{ missing|reverse|list }} {{ items|reverse|join }}"},
    {"{{ none|reverse }}"},
    {"{{ items|batch(2)|list }} {{ [1, 2, 3, 4, 5]|batch(2, 'x')|list }} {{ items|batch(0)|list }} {{ items|batch(-1)|list }}"},
    {"{{ [1, 2, 3, 4, 5]|slice(2)|list }} {{ [1, 2, 3, 4]|slice(3, 'x')|list }} {{ items|slice(-1)|list }} {{ []|slice(3)|list }}"},
    {"{{ items|slice(0)|list }}"},
    {"{{ 'ab'|center(7) }}|{{ 'ab'|center(6) }}|{{ 'abc'|center(6) }}|{{ 'abc'|center }}|{{ 5|center(4) }}|{{ 'x'|center(-3) }}"
     "|{{ 'a'|center(2) }}|{{ 'ab'|center(3) }}|{{ cyr|center(14) }}|{{ 'x'.center(5, '-') }}|{{ 'x'.center(4, 'é') }}"},
    {"{{ 'The quick brown fox jumps over the lazy dog'|wordwrap(10) }}|{{ long|wordwrap(20, wrapstring='<br>') }}"
     "|{{ 'a-very-long-hyphenated-word-here and more'|wordwrap(8) }}|{{ 'a-very-long-hyphenated-word-here'|wordwrap(8, break_on_hyphens=false) }}"
     "|{{ 'aaaaaaaaaaaaa bb'|wordwrap(5, false) }}|{{ 'a\\tb'|wordwrap(3) }}|{{ 'aaaa bbbb\\n\\ncc'|wordwrap(4) }}|{{ 'a      b'|wordwrap(3) }}"
     "|{{ 'ab--cd ef -- gh'|wordwrap(4) }}|{{ 'Привет мир, как дела'|wordwrap(7) }}"},
    {"{{ 'abc'|wordwrap(0) }}"},
    {"{{ {2: 2, 1: 3}|tojson }} {{ (1, 2)|tojson }} {{ d|tojson(indent=1) }} {{ items|tojson }} {{ users[0]|tojson(2) }} "
     "{{ '<a>&\\''|tojson }} {{ none|tojson }} {{ 1.5|tojson }} {{ [true, 'é😀\\x7f', 1e16]|tojson }} {{ {'a': [], 'b': {}}|tojson('--') }}"},
    {"{{ {1: 2, 'a': 3}|tojson }}"},
    {"{{ missing|tojson }}"},
    {"{{ s|e }} {{ html|escape }} {{ '<a href=\"x\">&\\''|e }} {{ 5|e }} {{ none|e }} [{{ missing|e }}] {{ '<'|safe|e }} {{ '<'|e|e }} "
     "{{ '<'|forceescape|forceescape }} {{ ('<'|e) + '<' }} {{ '<' + ('<'|safe) }} {{ ('<'|e) ~ '<' }} {{ ['<']|e }}"},
    {"{{ '<'|e is escaped }} {{ '<' is escaped }} {{ '<'|safe is escaped }} {{ '<'|tojson is escaped }} {{ 'upper' is filter }} "
     "{{ 'nope' is filter }} {{ 'odd' is test }} {{ 5 is test }}"},
    {"{{ ('%s<'|safe) % '<' }} {{ ('%s'|safe) % ('<',) }} {{ ('%r'|safe) % '<' }} {{ '<%s'|safe|format('<') }} {{ '<'|e|upper|e }} "
     "{{ '<'|e|replace('x', 'y')|e }} {{ '<'|e|trim|e }} {{ '<'|e|capitalize|e }} {{ '<'|e|center(3)|e }} {{ '<'|e|title|e }} "
     "{{ ('<'|e|truncate(1, true, '<>', 0)) }}"},
    {"{{ [('<'|e) * 2, '<'|safe|upper, ('<'|e)[0], ('<'|e).split('&'), ('<'|e).partition('l'), ('a'|safe).join(['<', 1])] }} "
     "{{ ('<'|e).replace('l', '<') }} {{ ('{}<'|safe).format('<') }} {{ ('%s'|e).center(6, '*') }} {{ '%s'|e|format('<') }}"},
    // a split joined again is done as a replace: the same text in every case
    {"{{ 'a.b.'.split('.')|join(' > ') }}|{{ ''.split('.')|join('-') }}|{{ 'a.b'.split('.')|join }}|{{ 'a.b'.split('.')|join(1) }}"
     "|{{ ('<a>.b'|e).split('.')|join('<') }}|{{ 'a.b.c'.split('.', 1)|join('-') }}|{{ 'a..b'.split('..')|join('/') }}"
     "|{% set j = 'a b' %}{{ j.split(' ')|join(j) }}|{{ sql.split('\n')|join(' ') }}|{{ cyr.split(' ')|join('·') }}"},
    {"{{ '..x..'.split('.')|join('<>') }}|{{ 'aaa'.split('a')|join('bb') }}|{{ 'abab'.split('ab')|join }}|{{ 'x'|replace('x', 'long') }}"},
    {"{{ 'a'.split('')|join('-') }}"},
    // signed numbers, written as constants
    {"{{ items[-1] }} {{ -1.5 }} {{ -(2) }} {{ - 2 ** 2 }} {{ -2 ** 2 }} {{ -3|abs }} {{ +4 }} {{ -0.0 }} {{ 1 - -1 }} {{ -n }} {{ -'a' }}"},
    // sorts by a key of referenced maps: texts read in place, other values as they are
    {"{{ users|sort(attribute='nick')|map(attribute='name')|join }} {{ users|sort(attribute='nick', reverse=true)|map(attribute='name')|join }} "
     "{{ users|sort(attribute='tags')|map(attribute='name')|join }} {{ users|sort(attribute='name', case_sensitive=true)|map(attribute='name')|join }}"},
    {"{{ (users + [{'name': 'al'}])|sort(attribute='name')|map(attribute='name')|join }} {{ [users[0], 'x']|sort(attribute='name') }}"},
    {"{{ (5).split('.')|join('-') }}"},
    {"{{ missing.split('.')|join('-') }}"},
    // namespaces collect in loops; what another name holds of the list stays as it was
    {"{% set ns = namespace(l=[1]) %}{% set keep = ns.l %}{% for i in range(3) %}{% set ns.l = ns.l + [i] %}{% endfor %}"
     "{{ keep }}{{ ns.l }}{% set ns.l = ns.l + ns.l %}{{ ns.l|length }}"},
    {"{% set ns = namespace(l=[1]) %}{% set ns.l = ns.l + (1, 2) %}"},
    {"{% set ns = namespace(l=[]) %}{% macro m() %}{% set ns.l = ['m'] %}x{% endmacro %}{% for i in range(2) %}"
     "{% set ns.l = ns.l + [i] %}{% endfor %}{% set ns.l = ns.l + [m()] %}{{ ns.l }}{% set ns.s = 'a' %}{% set ns.s = ns.s + 'b' %}{{ ns.s }}"},
    {"{{ '<b>hi</b> <!-- c --> &amp; &lt;x&gt; &#65; &copy &notit; a\\n b &#x41;&#1234567890; &#xZ; &#; &amp &AMP; <unclosed'|striptags }}"},
    {"{{ 'a b&c=d/é'|urlencode }} {{ d|urlencode }} {{ [('a b', 'c&d'), (1, none)]|urlencode }} {{ 5|urlencode }} {{ 'x'|urlencode }}"},
    {"{% for x in [1, 1, 2, 2, 1] %}{{ loop.changed(x) }}{% endfor %} {% for x in items %}{{ loop.cycle('a', 'b') }}{% endfor %} "
     "{% for u in users %}{{ loop.changed(u.admin, 1) }}{% endfor %} {% for x in [1] %}{{ loop.changed() }}{{ loop.changed() }}{% endfor %}"},
    // changed() keeps arguments that hold the loop itself, also when called after the loop (the cycle is
    // freed when the render ends)
    {"{% set ns = namespace() %}{% for i in [1, 2] %}{% set ns.l = loop %}{{ loop.changed([loop]) }}{% endfor %}"
     "{{ ns.l.changed([ns.l]) }}"},
    {"{{ 'hello wORLD ß'.title() }} {{ 'a,b,c'.rsplit(',', 1) }} {{ ' a b  c '.rsplit() }} {{ ' a b  c '.rsplit(None, 1) }} "
     "{{ 'a,b,c'.rsplit(',') }} {{ 'a,,b'.rsplit(',', maxsplit=0) }} {{ ''.rsplit() }} {{ ''.rsplit(',') }} {{ 'schema.table'.rsplit('.', 1)|last }}"},
    {"{{ 'x'.ljust(3) }}|{{ 'x'.rjust(3, '*') }}|{{ '5'.zfill(3) }}|{{ '-5'.zfill(4) }}|{{ 'a.b.c'.rpartition('.') }}|{{ 'a.b.c'.partition('.') }}"
     "|{{ 'x'.partition('y') }}|{{ 'abc'.removeprefix('a') }}|{{ 'abc'.removesuffix('bc') }}|{{ 'abcabc'.rfind('b') }}|{{ 'abc'.rfind('') }}"
     "|{{ 'abcabc'.rfind('b', 0, 4) }}|{{ 'ǆx'.capitalize() }}"},
    {"{{ users|groupby('admin')|list }} {% for a, l in users|groupby('admin') %}{{ a }}:{{ l|map(attribute='name')|join }};{% endfor %} "
     "{% for g in users|groupby('age') %}{{ g.grouper }}{{ g.list|length }}{% endfor %} {{ users|groupby('x', default='z')|map(attribute='grouper')|list }}"},
    {"{{ users|groupby('x')|list }}"},
    {"{{ 1000|filesizeformat }} {{ 1024|filesizeformat(true) }} {{ 1|filesizeformat }} {{ 1500000|filesizeformat }} {{ 0|filesizeformat }} "
     "{{ 1e30|filesizeformat }} {{ '12'|filesizeformat }} {{ 1e27|filesizeformat }} {{ -5|filesizeformat }} {{ 3.5e9|filesizeformat(true) }}"},
    {"{{ {'a': 'x<', 'b': none, 'c': true, 'class': 'y'}|xmlattr }}|{{ {}|xmlattr }}|{{ {'a': 1}|xmlattr(false) }}|{{ {'a': missing}|xmlattr }}"},
    {"{{ {'a b': 1}|xmlattr }}"},
    {"{{ users[0]|attr('name') }}|{{ d|attr('zz') }}|{{ 'x'|attr('upper') is callable }}"},
    {"{% set j = joiner(', ') %}{% for x in items %}{{ j() }}{{ x }}{% endfor %} {% set c = cycler('a', 'b') %}"
     "{{ c.next() }}{{ c.next() }}{{ c.next() }}{{ c.current }}{{ c.reset() }}{{ c.next() }} {% set j2 = joiner() %}{{ j2() }}{{ j2() }}"},
    {"{{ cycler() }}"},
    // deliberate differences: a whole number outside 64 bits is refused (as int refuses it), and an unknown
    // filter or test is a fault when the template is compiled, even in a branch that never runs
    {"{{ '%d' % big }}", nullptr, false, Expect::WeRefuse},
    {"{{ '%i' % over }}", nullptr, false, Expect::WeRefuse},
    {"{{ -big|int }}", nullptr, false, Expect::WeRefuse},
    {"{% if false %}{{ name|nosuchfilter }}{% endif %}ok", nullptr, false, Expect::WeRefuse},
    {"{% if false %}{{ name is nosuchtest }}{% endif %}ok", nullptr, false, Expect::WeRefuse},
};

std::filesystem::path source_dir() { return QV_SOURCE_DIR; }

//! A read-only view of a map, as the server's render context reaches templates: keys by attribute or item,
//! nested maps as views of their own, every other value referenced in place.
class MapView final : public Object {
public:
    explicit MapView(const Value& m) : m_(&m) {}
    std::string type_name() const override { return "View"; }
    std::optional<Val> attr(std::string_view name) const override {
        if (!name.empty() && name[0] == '_') return std::nullopt;
        return get(name);
    }
    std::optional<Val> item(const Val& key) const override {
        return key.is_str() ? get(key.as_str()) : std::nullopt;
    }
    std::optional<ValList> iterate() const override {
        ValList keys;
        for (auto it = m_->begin(); it != m_->end(); ++it) keys.push_back(Val::str(it.key()));
        return keys;
    }
    std::optional<std::size_t> length() const override { return m_->size(); }
    std::optional<bool> contains(const Val& key) const override { return key.is_str() && find_key(*m_, key.as_str()); }
    std::string str() const override { return "<View>"; }

    static Val of(const Value& v) { return v.is_object() ? Val::object(std::make_shared<MapView>(v)) : Val::ref(v); }

private:
    std::optional<Val> get(std::string_view key) const {
        if (const Value* v = find_key(*m_, key)) return of(*v);
        return std::nullopt;
    }
    const Value* m_;
};

struct Outcome {
    bool ok = true;
    std::string text; // the output, or the error
};

Outcome render_ours(const std::string& tpl, const Value& ctx, bool view) {
    try {
        const Template t(tpl);
        if (!view) return {true, t.render(ctx)};
        Vars vars;
        for (auto it = ctx.begin(); it != ctx.end(); ++it) vars.emplace_back(it.key(), MapView::of(*it));
        return {true, t.render(vars)};
    } catch (const TemplateError& e) {
        return {false, e.what()};
    }
}

//! Renders every case with python3-jinja2 in one run; `cases` items carry "template", "context" (a name in
//! `contexts`) and "view".
std::vector<Outcome> render_jinja2(const Value& contexts, const Value& cases) {
    testing::TempDir dir;
    const auto in = dir.path() / "cases.json";
    const auto out = dir.path() / "results.json";
    testing::write_file(in, Value{{"contexts", contexts}, {"cases", cases}}.dump());
    // Debian's own interpreter: another python3 may come first on PATH.
    const std::string cmd = "/usr/bin/python3 '" + (source_dir() / "tests/jinja/jinja_reference.py").string() + "' '" +
                            in.string() + "' '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("python3-jinja2 did not run: " + cmd);
    std::vector<Outcome> results;
    for (const auto& r : Value::parse(testing::read_file(out)))
        results.push_back(r["ok"].get<bool>() ? Outcome{true, r["out"].get<std::string>()}
                                              : Outcome{false, r["error"].get<std::string>()});
    return results;
}

TEST(JinjaDifferential, MatchesPythonJinja2) {
    Value contexts = {{"shared", Value::parse(shared_context)}};
    Value cases = Value::array();
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const auto& c = corpus[i];
        std::string ctx = "shared";
        if (c.ctx) {
            ctx = "case" + std::to_string(i);
            contexts[ctx] = Value::parse(c.ctx);
        }
        cases.push_back({{"template", c.tpl}, {"context", ctx}, {"view", c.view}});
    }
    const auto expected = render_jinja2(contexts, cases);
    ASSERT_EQ(expected.size(), corpus.size());

    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const auto& c = corpus[i];
        const Outcome& want = expected[i];
        const Outcome got = render_ours(c.tpl, contexts[cases[i]["context"].get<std::string>()], c.view);
        SCOPED_TRACE(c.tpl);
        if (c.expect == Expect::WeRefuse) {
            EXPECT_TRUE(want.ok) << "Jinja2 fails too: " << want.text;
            EXPECT_FALSE(got.ok) << "we render: " << got.text;
        } else if (want.ok) {
            EXPECT_TRUE(got.ok) << "we fail with: " << got.text;
            if (got.ok) {
                EXPECT_EQ(got.text, want.text);
            }
        } else {
            EXPECT_FALSE(got.ok) << "Jinja2 fails with: " << want.text << "\nwe render: " << got.text;
        }
    }
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(JinjaDifferential, GeneratedTemplatesMatchPythonJinja2) {
    // A fixed seed keeps the run repeatable; QV_JINJA_SEED and QV_JINJA_TEMPLATES explore further.
    const std::uint64_t seed = env_number("QV_JINJA_SEED", 20240601);
    const std::size_t count = env_number("QV_JINJA_TEMPLATES", 800);
    TemplateGenerator gen(seed);
    const Value contexts = {{"generated", generated_context()}};
    std::vector<std::string> templates;
    Value cases = Value::array();
    for (std::size_t i = 0; i < count; ++i) {
        templates.push_back(gen.next());
        cases.push_back({{"template", templates.back()}, {"context", "generated"}, {"view", false}});
    }
    const auto expected = render_jinja2(contexts, cases);
    ASSERT_EQ(expected.size(), count);

    std::size_t rendered = 0, differ = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Outcome& want = expected[i];
        const Outcome got = render_ours(templates[i], contexts["generated"], false);
        rendered += want.ok;
        const bool same = want.ok ? got.ok && got.text == want.text : !got.ok;
        if (same) continue;
        ++differ;
        if (differ <= 20)
            ADD_FAILURE() << "template #" << i << " (seed " << seed << "):\n" << templates[i] << "\nJinja2 "
                          << (want.ok ? "renders" : "fails") << ": " << want.text << "\nwe " << (got.ok ? "render" : "fail")
                          << ": " << got.text;
    }
    EXPECT_EQ(differ, 0u) << "of " << count << " templates";
    // the generator must keep making templates that render, or the comparison says little
    EXPECT_GT(rendered, count * 7 / 10) << rendered << " of " << count << " render in Jinja2";
}

} // namespace
} // namespace qv::jinja
