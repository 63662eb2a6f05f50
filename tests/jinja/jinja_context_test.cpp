// The template context view, the context dump and the default render context.
#include "common/test_support.h"
#include "jinja/template.h"
#include "jinja/jinja_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {
namespace {

using jinja::Template;
using jinja::Val;

//! A render context shaped like the live one (two measures, one dimension, one of two sources built).
Value sales_context() {
    // Key order matters here: keys(), values() and the "available:" lists are expected in this
    // order. Source "1" has SQL text and source "2" has an empty one, which gives sql_sources=1/2.
    // The field called "values" shares its name with an operation of the view, so attribute and
    // item access can be told apart on it.
    return Value::parse(R"({
      "cube": {"fields": {"amount": {"type": "measure"}, "values": {"type": "dimension"}},
               "translations": {}, "tables": {}, "tables_joins": {}},
      "request": {"measures": [{"name": "amount"}, {"name": "qty"}], "dimensions": ["city"],
                  "calculated_fields": [], "filters": [], "filter_values": {}, "axis0": [], "axis1": []},
      "sql": {"sql_text": "", "sources": {"1": {"sql_text": "SELECT 1"}, "2": {"sql_text": ""}},
              "measures": {}, "dimensions": {}},
      "user": {"name": "ann", "groups": [], "sql": "'ann'"},
      "now": {"date": "2024-01-02", "datetime": "", "year": 2024, "quarter": 1, "month": 1, "day": 2}
    })");
}

// Parses the template anew on each call and binds the view to the variable "context". That
// variable name is separate from the view's own path, which shows up only in the view's text form
// and its error messages.
std::string render(const std::string& tpl, const std::shared_ptr<ContextNS>& view) {
    return Template(tpl).render(jinja::Vars{{"context", Val::object(view)}});
}

// Returns the message of a ContextError and discards the rendered text. A render that succeeds
// gives the marker "<no ContextError>", while an exception of another type passes through and
// fails the calling test.
std::string context_error(const std::string& tpl, const std::shared_ptr<ContextNS>& view) {
    try {
        render(tpl, view);
    } catch (const ContextError& e) {
        return e.what();
    }
    return "<no ContextError>";
}

TEST(ContextView, AttributeAndItemAccessReachTheSameNestedView) {
    const Value data = sales_context();
    // The view refers to the caller's map instead of copying it, so data has to outlive ctx. The
    // third argument is the label, printed as cube=Sales in the summary.
    const auto ctx = std::make_shared<ContextNS>(data, "context", "Sales");
    // Dot and bracket access can be mixed at each level and still build the same dotted path. The
    // counts come from the map: cube holds fields, translations, tables and tables_joins, hence
    // keys=4, and fields holds amount and values, hence keys=2.
    EXPECT_EQ(render("{{ context }}|{{ context.cube }}|{{ context['cube'] }}|{{ context.cube.fields }}|"
                     "{{ context['cube']['fields'] }}|{{ context.cube['fields'] }}|{{ context['cube'].fields }}",
                     ctx),
              "<Context cube=Sales measures=2 dims=1 sql_sources=1/2>|<ContextNS context.cube keys=4>|"
              "<ContextNS context.cube keys=4>|<ContextNS context.cube.fields keys=2>|"
              "<ContextNS context.cube.fields keys=2>|<ContextNS context.cube.fields keys=2>|"
              "<ContextNS context.cube.fields keys=2>");
    // Plain values come back unwrapped; a list of maps stays a list of plain maps, whose missing keys are
    // the engine's own undefined values.
    EXPECT_EQ(render("{{ context.user.name }} {{ context.now.year + 1 }} {{ context.request.measures[0].name }} "
                     "[{{ context.request.measures[1].nothing }}] {{ context.request.measures[0] is mapping }} "
                     "{{ context.request.dimensions }}",
                     ctx),
              "ann 2025 amount [] True ['city']");
    // Keys named like the view's operations: attribute access gives the operation, item access the entry.
    EXPECT_EQ(render("{{ context.cube.fields.values is callable }} {{ context.cube.fields['values'] }} "
                     "{{ context.cube.fields['values'].type }}",
                     ctx),
              "True <ContextNS context.cube.fields.values keys=1> dimension");
    // A key that is a number is looked up and shown by its text.
    EXPECT_EQ(render("{{ context.sql.sources[1] }} {{ context.sql.sources[1].sql_text }} {{ 2 in context.sql.sources }}", ctx),
              "<ContextNS context.sql.sources.1 keys=1> SELECT 1 True");
}

TEST(ContextView, ProtocolAndOperations) {
    const Value data = sales_context();
    const auto ctx = std::make_shared<ContextNS>(data);
    // Iterating the view yields its keys, as with a Python dict. keys() has a text form of its
    // own, dict_keys([...]), and becomes a plain list only through the list filter.
    EXPECT_EQ(render("{{ 'cube' in context }} {{ 'cubes' in context }} {{ context|length }} "
                     "{% for k in context %}{{ k }},{% endfor %} {{ context.keys() }} {{ context.keys()|list }}",
                     ctx),
              "True False 5 cube,request,sql,user,now, dict_keys(['cube', 'request', 'sql', 'user', 'now']) "
              "['cube', 'request', 'sql', 'user', 'now']");
    // items() gives pairs that a for loop can unpack, and values() prints as an ordinary list,
    // without a wrapper like that of keys().
    EXPECT_EQ(render("{% for k, v in context.user.items() %}{{ k }}={{ v }};{% endfor %} {{ context.now.values() }}", ctx),
              "name=ann;groups=[];sql='ann'; ['2024-01-02', '', 2024, 1, 1, 2]");
    // Maps reached through items() are wrapped as views too. The first pair is ("cube", map), and
    // its second element knows its path, context.cube.
    EXPECT_EQ(render("{{ context.items()[0][1] }}", ctx), "<ContextNS context.cube keys=4>");
    // get: the entry (a map as a view), or the default unchanged (a map default stays a plain map).
    EXPECT_EQ(render("{{ context.get('user') }} {{ context.user.get('name') }} {{ context.get('nope') }} "
                     "{{ context.get('nope', 'd') }} {{ context.get('nope', {'a': 1}) }} {{ context.get(key='user').name }}",
                     ctx),
              "<ContextNS context.user keys=3> ann None d {'a': 1} ann");
    // as_dict: the raw map, nested maps unwrapped and missing keys undefined.
    EXPECT_EQ(render("{{ context.user.as_dict() }} [{{ context.as_dict().nope }}] {{ context.as_dict().cube is mapping }}", ctx),
              "{'name': 'ann', 'groups': [], 'sql': \"'ann'\"} [] True");
    // Comparing addresses proves that no copy is made: as_dict() and _unwrap() hand back the very
    // map the view was built on. For a value that is not a view, _unwrap() returns its argument
    // itself.
    EXPECT_EQ(&ctx->as_dict(), &data);
    EXPECT_EQ(&_unwrap(*ctx), &data);
    EXPECT_EQ(&_unwrap(data), &data);
}

TEST(ContextView, EntriesAddedLaterAreSeen) {
    Value data = sales_context();
    const auto ctx = std::make_shared<ContextNS>(data);
    // The template is parsed once and rendered twice, so the second result can differ only because
    // the map has changed, not because of a new parse.
    const Template t("{{ context.sql.sql_text }}|{{ context.sql.sources|length }}|{{ context }}");
    EXPECT_EQ(t.render(jinja::Vars{{"context", Val::object(ctx)}}), "|2|<Context cube=2 fields measures=2 dims=1 sql_sources=1/2>");
    // Both writes go to the caller's map after the view was made. Source "3" arrives with SQL
    // text, so the summary moves from 1/2 to 2/3: two sources with text out of three entries. The
    // view must therefore read the map at render time and keep no counts from its construction.
    data["sql"]["sql_text"] = "SELECT x";
    data["sql"]["sources"]["3"] = {{"sql_text", "SELECT 3"}};
    EXPECT_EQ(t.render(jinja::Vars{{"context", Val::object(ctx)}}), "SELECT x|3|<Context cube=2 fields measures=2 dims=1 sql_sources=2/3>");
}

TEST(ContextView, MissingKeysEndTheRenderWithContextError) {
    const Value data = sales_context();
    const auto ctx = std::make_shared<ContextNS>(data);
    // The message gives the full dotted path of the missing key, then the keys of the map where
    // the lookup failed, in map order.
    const std::string measure = "unknown context key 'context.request.measure'; available: measures, dimensions, "
                                "calculated_fields, filters, filter_values, axis0, axis1";
    EXPECT_EQ(context_error("{{ context.request.measure }}", ctx), measure);
    EXPECT_EQ(context_error("{{ context['request']['measure'] }}", ctx), measure);
    // Neither `is defined` nor `default` turns it into an undefined value.
    EXPECT_EQ(context_error("{{ context.request.measure is defined }}", ctx), measure);
    EXPECT_EQ(context_error("{{ context.request.measure|default('x') }}", ctx), measure);
    EXPECT_EQ(context_error("{% if context.request.measure %}{% endif %}", ctx), measure);
    // Underscore names are never keys of the view's own: the engine retries them as items.
    EXPECT_EQ(context_error("{{ context._d }}", ctx),
              "unknown context key 'context._d'; available: cube, request, sql, user, now");
    // The path grows with each nested lookup, so the message names the exact level. A map without
    // keys lists "<empty>" instead of leaving the end of the message blank.
    EXPECT_EQ(context_error("{{ context.cube.translations.x }}", ctx),
              "unknown context key 'context.cube.translations.x'; available: <empty>");
    // get('name') returns the plain string "ann", not a view. A missing attribute on it is the
    // engine's own undefined value, which prints as nothing, so no ContextError arises.
    EXPECT_EQ(context_error("{{ context.user.get('name').nothing }}", ctx), "<no ContextError>");
    // For an underscore name attr() reports "no value" instead of throwing. That lets the engine
    // go on to the item lookup, which raises the error expected for context._d above.
    const auto attr = ctx->attr("_path");
    EXPECT_FALSE(attr.has_value());
}

TEST(ContextView, TextForms) {
    struct C {
        Value data;
        std::string path;
        std::optional<std::string> label;
        std::string text;
    };
    // The short "<Context ...>" summary appears for the path "context" when cube, request and sql
    // are all present; the path "ctx" or a missing sql gives the generic "<ContextNS ...>" form.
    // An empty label counts as none and falls back to the number of fields. Null parts count as
    // zero: sources {"a": null, "b": {}} are two entries, none with SQL text, hence 0/2.
    const std::vector<C> cases = {
        {sales_context(), "context", "Sales", "<Context cube=Sales measures=2 dims=1 sql_sources=1/2>"},
        {sales_context(), "context", "", "<Context cube=2 fields measures=2 dims=1 sql_sources=1/2>"},
        {sales_context(), "ctx", "Sales", "<ContextNS ctx keys=5>"},
        {Value::parse(R"({"cube": null, "request": {}, "sql": {"sources": {"a": null, "b": {}}}})"), "context", std::nullopt,
         "<Context cube=0 fields measures=0 dims=0 sql_sources=0/2>"},
        {Value::parse(R"({"cube": {}, "request": {}})"), "context", "Sales", "<ContextNS context keys=2>"},
        {Value::object(), "context", std::nullopt, "<ContextNS context keys=0>"},
    };
    // Each temporary view borrows c.data, which lives in the vector for the whole loop. The dumped
    // map is printed on failure, because the loop alone would not tell which case broke.
    for (const auto& c : cases) EXPECT_EQ(ContextNS(c.data, c.path, c.label).str(), c.text) << c.data.dump();
}

TEST(ContextView, EmptyViewIsFalseAndEmpty) {
    const Value data = Value::parse(R"({"e": {}})");
    const auto ctx = std::make_shared<ContextNS>(data);
    EXPECT_EQ(render("{{ context.e|length }} [{% for k in context.e %}{{ k }}{% endfor %}] "
                     "{% if context.e %}true{% else %}false{% endif %} {{ context.e|list }}",
                     ctx),
              "0 [] false []");
    // An empty view can be tested, counted and looped over, but asking it for a key is still an
    // error.
    EXPECT_EQ(context_error("{{ context.e.x }}", ctx), "unknown context key 'context.e.x'; available: <empty>");
}

TEST(ContextView, EmptyLeavesAreFalseAsInPython) {
    // The usual guard of SQL templates: an empty schema must not write "FROM .sales".
    const Value data = Value::parse(R"({"schema": "", "list": [], "map": {}, "zero": 0, "no": false, "none": null,
                                        "full": "s", "items": [1], "one": 1})");
    const auto ctx = std::make_shared<ContextNS>(data);
    EXPECT_EQ(render("FROM {% if context.schema %}{{ context.schema }}.{% endif %}sales", ctx), "FROM sales");
    // Each key goes through five places where the engine tests truth: if, or, default with its
    // second argument true, select, and and. In the last one, "v and 'x'" yields v itself when v
    // is false, for example 0 or an empty string; comparing it with 'x' turns all these results
    // into the same "False".
    for (const char* key : {"schema", "list", "map", "zero", "no", "none"}) {
        SCOPED_TRACE(key);
        const std::string v = std::string("context.") + key;
        EXPECT_EQ(render("{% if " + v + " %}T{% else %}F{% endif %}|{{ " + v + " or 'd' }}|{{ " + v +
                             "|default('d', true) }}|{{ [" + v + "]|select|list|length }}|{{ (" + v + " and 'x') == 'x' }}",
                         ctx),
                  "F|d|d|0|False");
    }
    // The opposite direction: if every entry tested false, the loop above would still pass.
    for (const char* key : {"full", "items", "one"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(render(std::string("{% if context.") + key + " %}T{% else %}F{% endif %}", ctx), "T");
    }
}

// --- dump_context ----------------------------------------------------------------------------------------

Value tree_example() {
    // Covers an empty map, an empty list, nested maps and strings. The quotes inside "'ann'"
    // belong to the value, so its length is 5 while that of name is 3.
    return Value::parse(R"({"cube": {"fields": {}, "tables": {"t": {"sql": "x"}}},
                            "user": {"name": "ann", "groups": [], "sql": "'ann'"}})");
}

TEST(ContextDump, TreeMode) {
    const Value d = tree_example();
    // Each level indents by two spaces. Maps show their number of keys and strings their length,
    // never the text itself; empty strings, lists and maps all show as <empty>.
    const std::string full = "context\n"
                             "  cube: dict[2]\n"
                             "    fields: <empty>\n"
                             "    tables: dict[1]\n"
                             "      t: dict[1]\n"
                             "        sql: str(1)\n"
                             "  user: dict[3]\n"
                             "    name: str(3)\n"
                             "    groups: <empty>\n"
                             "    sql: str(5)";
    EXPECT_EQ(dump_context(d), full);
    // An empty root means the whole context, the same as passing no root at all.
    EXPECT_EQ(dump_context(d, std::nullopt, "tree", std::nullopt, ""), full);
    // The depth has a floor of one level: 0 and -3 give the same output as 1, so the top keys are
    // listed in each case.
    for (std::int64_t depth : {1, 0, -3}) EXPECT_EQ(dump_context(d, std::nullopt, "tree", depth), "context\n  cube: dict[2]\n  user: dict[3]");
    // With depth 2, the entry t below tables is cut off, but tables still shows dict[1], so the
    // reader can see that something lies deeper.
    EXPECT_EQ(dump_context(d, std::nullopt, "tree", 2),
              "context\n  cube: dict[2]\n    fields: <empty>\n    tables: dict[1]\n  user: dict[3]\n    name: str(3)\n"
              "    groups: <empty>\n    sql: str(5)");
    // The root path moves into the header, and indentation starts again from there.
    EXPECT_EQ(dump_context(d, std::nullopt, "tree", std::nullopt, "user"),
              "context.user\n  name: str(3)\n  groups: <empty>\n  sql: str(5)");
    // A root that is not a map has no children to list, so its description follows the header on
    // the same line.
    EXPECT_EQ(dump_context(d, std::nullopt, "tree", std::nullopt, "user.name"), "context.user.name: str(3)");
    // An empty map as root prints only its header, without <empty>. An empty list as root does
    // print it, as request.none shows below.
    EXPECT_EQ(dump_context(d, std::nullopt, "tree", std::nullopt, "cube.fields"), "context.cube.fields");
    // The Cyrillic word takes six bytes in UTF-8 but is expected as str(3), so length counts
    // characters, not bytes.
    const Value kinds = Value::parse(R"({"request": {"measures": [1, 2], "none": [], "n": 1, "f": 1.5, "b": true,
                                         "z": null, "cyr": "мир"}})");
    EXPECT_EQ(dump_context(kinds, std::nullopt, "tree", std::nullopt, "request.measures"), "context.request.measures: list[2]");
    EXPECT_EQ(dump_context(kinds, std::nullopt, "tree", std::nullopt, "request.none"), "context.request.none: <empty>");
    // A list shows only its number of elements, which are not listed. Type names follow Python:
    // true is bool, not int, and null is None.
    EXPECT_EQ(dump_context(kinds),
              "context\n  request: dict[7]\n    measures: list[2]\n    none: <empty>\n    n: int\n    f: float\n"
              "    b: bool\n    z: None\n    cyr: str(3)");
    // A view dumps as its map, under the header "context" whatever its path.
    const ContextNS view(d["user"], "context.user");
    EXPECT_EQ(dump_context(view), "context\n  name: str(3)\n  groups: <empty>\n  sql: str(5)");
    EXPECT_EQ(dump_context(Value::object()), "context");
}

TEST(ContextDump, RefusesUnknownRootsAndModes) {
    const Value d = tree_example();
    // These roots fail in different ways: a step into a string, an empty segment in the middle, an
    // empty segment at the end, an unknown top key, and an index into an empty list. The message
    // quotes the whole root, not just the segment that failed.
    for (const std::string root : {"user.name.x", "cube..fields", "cube.", "nope", "user.groups.0"}) {
        try {
            dump_context(d, std::nullopt, "tree", std::nullopt, root);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining roots are still tried.
            ADD_FAILURE() << root;
        } catch (const ContextError& e) {
            EXPECT_EQ(std::string(e.what()), "dump_context: unknown root path '" + root + "'");
        }
    }
    try {
        // A root containing a single quote is shown in double quotes, the way Python's repr does
        // it.
        dump_context(d, std::nullopt, "tree", std::nullopt, "it's");
        ADD_FAILURE();
    } catch (const ContextError& e) {
        EXPECT_STREQ(e.what(), "dump_context: unknown root path \"it's\"");
    }
    try {
        // A wrong mode is reported as std::invalid_argument, and the message lists the accepted
        // modes.
        dump_context(d, std::nullopt, "json");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "dump_context: unknown mode 'json' (tree|full|sql)");
    }
}

TEST(ContextDump, FullModeWritesPythonStyleJson) {
    Value d = Value::parse(R"({"cube": {"caption": "Продажи \"q\"\n", "fields": {}, "list": [], "nums": [1, -2, 1.0, 1e16, 2.5e-05]},
                               "flags": [true, false, null], "ctl": "\u0001"})");
    // JSON text has no notation for NaN or infinity, so these two are assigned after parsing.
    d["nan"] = std::nan("");
    d["inf"] = -std::numeric_limits<double>::infinity();
    // The layout matches Python's json.dumps with an indent of 2 and ensure_ascii off: Cyrillic
    // stays readable, control characters are escaped, empty containers stay on one line, and
    // floats keep Python's form (1.0, 1e+16). Keys keep their insertion order. NaN and -Infinity
    // go beyond standard JSON, so a strict parser will reject such a dump.
    const std::string expected = "{\n"
                                 "  \"cube\": {\n"
                                 "    \"caption\": \"Продажи \\\"q\\\"\\n\",\n"
                                 "    \"fields\": {},\n"
                                 "    \"list\": [],\n"
                                 "    \"nums\": [\n"
                                 "      1,\n"
                                 "      -2,\n"
                                 "      1.0,\n"
                                 "      1e+16,\n"
                                 "      2.5e-05\n"
                                 "    ]\n"
                                 "  },\n"
                                 "  \"flags\": [\n"
                                 "    true,\n"
                                 "    false,\n"
                                 "    null\n"
                                 "  ],\n"
                                 "  \"ctl\": \"\\u0001\",\n"
                                 "  \"nan\": NaN,\n"
                                 "  \"inf\": -Infinity\n"
                                 "}";
    EXPECT_EQ(dump_context(d, std::nullopt, "full"), expected);
    EXPECT_EQ(dump_context(d, std::nullopt, "full", 1, "cube"), expected); // root and depth are ignored
    EXPECT_EQ(dump_context(Value::object(), std::nullopt, "full"), "{}");

    testing::TempDir dir;
    // Given a directory, the dump is written to a file there and also returned, with the same text
    // in both.
    EXPECT_EQ(dump_context(d, dir.path().string(), "full"), expected);
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path());
    // ASSERT rather than EXPECT, because files[0] is read next and must exist.
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // name changes from run to run, so only its length is compared with that of a sample name.
    EXPECT_EQ(name.rfind("context_dump_", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("context_dump_20240101_120000.json").size()) << name;
    EXPECT_EQ(testing::read_file(files[0]), expected);
}

TEST(ContextDump, SqlModeListsTheBuiltSqlTexts) {
    // Of the five sources only "1" and "5" have text; null, a missing sql_text and an empty one
    // are all skipped. The texts mix \r\n, blank lines, trailing spaces and U+2028 to exercise the
    // line clean-up.
    Value d = Value::parse(R"({"sql": {"sql_text": "SELECT a  \r\n\r\n   FROM t\r\n",
                                       "sources": {"1": {"sql_text": "SELECT 1\n  \n"}, "2": null, "3": {},
                                                   "4": {"sql_text": ""}, "5": {"sql_text": "\tSELECT 5 \u2028x"}}}})");
    EXPECT_EQ(dump_context(d, std::nullopt, "sql", 1, "nope"),
              "-- sql.sql_text\nSELECT a\n   FROM t\n\n-- sql.sources[1].sql_text\nSELECT 1\n\n"
              "-- sql.sources[5].sql_text\n\tSELECT 5\nx");
    // An empty main text drops its heading as well, so the dump now begins with the first source.
    d["sql"]["sql_text"] = "";
    EXPECT_EQ(dump_context(d, std::nullopt, "sql").rfind("-- sql.sources[1]", 0), 0u);
    // A context without sql, or with a null one, gives an empty string rather than an error.
    EXPECT_EQ(dump_context(Value::object(), std::nullopt, "sql"), "");
    EXPECT_EQ(dump_context(Value::parse(R"({"sql": null})"), std::nullopt, "sql"), "");
    // A view gives the same dump as its map.
    EXPECT_EQ(dump_context(ContextNS(d), std::nullopt, "sql"), dump_context(d, std::nullopt, "sql"));
}

// --- default render context ------------------------------------------------------------------------------

TEST(DefaultRenderContext, RendersOnEmptyDefaults) {
    const auto ctx = _default_render_context();
    EXPECT_EQ(ctx->path(), "context");
    EXPECT_FALSE(ctx->label().has_value());
    // The default user.sql is two quote characters, an empty SQL string literal, so it prints as
    // '' rather than as nothing. The empty lists make the loop and the condition do nothing and
    // yield "f".
    EXPECT_EQ(render("{{ context.user.sql }}|{{ context.now.year }}|{{ context.sql.sql_text }}|"
                     "{% for m in context.request.measures %}x{% endfor %}|"
                     "{% if context.request.filters %}t{% else %}f{% endif %}|{{ context }}",
                     ctx),
              "''|0|||f|<Context cube=0 fields measures=0 dims=0 sql_sources=0/0>");
    EXPECT_EQ(context_error("{{ context.cubes }}", ctx),
              "unknown context key 'context.cubes'; available: cube, request, sql, user, now");
    EXPECT_EQ(context_error("{{ context.cube.fields.sales }}", ctx),
              "unknown context key 'context.cube.fields.sales'; available: <empty>");
    // Numbers are shown by type even when they are zero, so year reads int while the empty date
    // reads <empty>. user.sql is str(2) because of its two quotes.
    EXPECT_EQ(dump_context(*ctx),
              "context\n"
              "  cube: dict[4]\n    fields: <empty>\n    translations: <empty>\n    tables: <empty>\n    tables_joins: <empty>\n"
              "  request: dict[7]\n    measures: <empty>\n    dimensions: <empty>\n    calculated_fields: <empty>\n"
              "    filters: <empty>\n    filter_values: <empty>\n    axis0: <empty>\n    axis1: <empty>\n"
              "  sql: dict[4]\n    sql_text: <empty>\n    sources: <empty>\n    measures: <empty>\n    dimensions: <empty>\n"
              "  user: dict[3]\n    name: <empty>\n    groups: <empty>\n    sql: str(2)\n"
              "  now: dict[6]\n    date: <empty>\n    datetime: <empty>\n    year: int\n    quarter: int\n    month: int\n    day: int");
    // The tree prints <empty> for lists and maps alike, so the kind of these two entries needs a
    // check of its own.
    EXPECT_TRUE(ctx->as_dict()["request"]["measures"].is_array());
    EXPECT_TRUE(ctx->as_dict()["request"]["filter_values"].is_object());
}

TEST(DefaultRenderContext, EachCallHasItsOwnMap) {
    const auto a = _default_render_context();
    const auto b = _default_render_context();
    // Different addresses but equal contents: the calls share no map, at the top or in the nested
    // list, so a change made through one context cannot show up in another.
    EXPECT_NE(&a->as_dict(), &b->as_dict());
    EXPECT_NE(&a->as_dict()["request"]["measures"], &b->as_dict()["request"]["measures"]);
    EXPECT_EQ(a->as_dict(), b->as_dict());
    // The view keeps its map alive for values a template took from it.
    const Template t("{% set m = context.as_dict() %}{% set u = context.user %}{{ m.user.sql }}{{ u.sql }}");
    std::string out;
    {
        auto owned = _default_render_context();
        jinja::Vars vars{{"context", Val::object(owned)}};
        // After the reset, vars holds the only reference the test still has to the view. The
        // render then reads both the raw map and a nested view through it, and each contributes
        // one '' to the four quotes expected.
        owned.reset();
        out = t.render(vars);
    }
    EXPECT_EQ(out, "''''");
}

} // namespace
} // namespace qv
