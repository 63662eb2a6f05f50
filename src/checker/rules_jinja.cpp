// Rules on the Jinja of a cube script: template blocks as text, replace() calls, calculated fields that
// must render, and the SQL of source blocks.
#include "checker/checker_patterns.h"
#include "checker/rules.h"
#include "common/text.h"

#include <fmt/format.h>

#include <functional>
#include <set>

namespace qv {

namespace {

// Checks the templates of the cube and its sources, the Jinja in calculated fields and the SQL of
// source blocks. The text rules walk the templates through for_each_template and need nothing from
// outside. The three functions ending in `_with` instead take a pointer to a parser or renderer
// and return the rule as a closure; with a null pointer that rule reports nothing. Rules that
// parse send their SQL through a ParseProbe made for that run, and drop all their findings if the
// parser became unavailable on the way. The constant is the section name for issues of the cube
// itself.
constexpr std::string_view kCubeSection = "--olap_cube";

//! A block's lines joined with line feeds and stripped of white space.
std::string block_text(const std::vector<std::string>& lines) { return std::string(strip(join(lines, "\n"))); }

//! Calls `fn(lines, start_line, section)` for the cube's template, then each source's, in script order.
template <class Fn>
void for_each_template(const std::optional<OlapCube>& cube, const std::vector<OlapSource>& sources, Fn&& fn) {
    // A block's lines may be empty, and the callbacks check for that themselves. The line passed
    // on is where the template starts, so issues from these rules point to the block and not to a
    // line inside it.
    if (cube) fn(cube->jinja_lines, cube->jinja_start_line, std::string(kCubeSection));
    for (const auto& src : sources) fn(src.jinja_lines, src.jinja_start_line, src.name);
}

//! Runs the parser for one rule run and remembers whether it stopped answering: a run in which it did
//! reports nothing, as a run without a parser does.
class ParseProbe {
public:
    // Keeps a reference, so the parser must outlive the probe. The rules create a probe inside
    // each run, so an outage in one run does not silence the next.
    explicit ParseProbe(SqlParser& parser)
        : parser_(parser) {}
    //! No value when `sql` parses (or no parser answered), else the parser's error text.
    std::optional<std::string> error(const std::string& sql, SqlParseMode mode) {
        // Once the parser has been unavailable it is not asked again in this run, since the run's
        // findings will be dropped anyway.
        if (unavailable_) return std::nullopt;
        SqlParseResult r = parser_.parse(sql, mode);
        // An unavailable parser returns no value, just as valid SQL does. A caller can tell the
        // two apart only through unavailable(), so it must ask before it returns its issues.
        if (r.status == SqlParseResult::Status::Unavailable) unavailable_ = true;
        if (r.status != SqlParseResult::Status::Failed) return std::nullopt;
        // The explicit move matters: `error` is a member of a local object, which the language
        // would otherwise copy here.
        return std::move(r.error);
    }
    bool unavailable() const { return unavailable_; }

private:
    SqlParser& parser_;
    // Goes from false to true and is never reset.
    bool unavailable_ = false;
};

// Bytes from 0x80 up count as word characters, so a name with UTF-8 letters stays in one piece.
// The cast is needed because plain char may be signed, and such bytes would then be negative.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

//! The names written in `expr` (runs of word characters that do not follow a dot), each once.
std::vector<std::string_view> names_in(std::string_view expr) {
    // The views point into `expr`, so its text must outlive the list. Keywords, numbers and words
    // inside quotes are returned like any other run: `for k in rows` gives for, k, in, rows.
    std::vector<std::string_view> names;
    for (size_t i = 0; i < expr.size();) {
        if (!is_word_char(expr[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < expr.size() && is_word_char(expr[end])) ++end;
        // Skips attribute names: in `row.key + x` the run `key` follows a dot, so the result is
        // row and x. Testing i == 0 first keeps the look back inside the text.
        if (i == 0 || expr[i - 1] != '.') names.push_back(expr.substr(i, end - i));
        i = end;
    }
    return names;
}

//! The inside of a tag or print, without its whitespace control and surrounding white space.
std::string_view tag_body(std::string_view inner) {
    // Strips twice, because white space may stand on both sides of the control sign: for `{%- set
    // a = b -%}` the inside is `- set a = b -`, and the result is `set a = b`.
    inner = strip(inner);
    if (inner.starts_with('-') || inner.starts_with('+')) inner.remove_prefix(1);
    if (inner.ends_with('-') || inner.ends_with('+')) inner.remove_suffix(1);
    return strip(inner);
}

//! Whether `expr` ends by writing its value through sql_literal: "... | sql_literal", or a list written
//! item by item, "... | map('sql_literal') | join(...)".
bool ends_in_sql_literal(std::string_view expr) {
    // The anchor at the end makes sql_literal the last step: `k | sql_literal` passes, `k |
    // sql_literal | upper` does not. In the list form the join must follow the map directly, and
    // its arguments may not contain brackets.
    static const Regex literal = checker_regex(
        R"((?:\|\s*sql_literal|\|\s*map\(\s*(?:'sql_literal'|"sql_literal")\s*\)\s*\|\s*join(?:\s*\([^()]*\))?)\s*\z)");
    return literal.contains(expr);
}

//! The prints of one template that write a request value (a member key of the statement's filters, read
//! from context.request.filter_values directly or through a name a for loop or a set bound to it) without
//! sql_literal, in the order they stand. Comments are skipped; raw blocks are not told apart.
std::vector<std::string> raw_request_prints(std::string_view text) {
    static constexpr std::string_view kSource = "filter_values";
    // Holds its own copies of the names that carry request values. std::less<> lets a string_view
    // be looked up without building a string. Names are only added, so a loop variable still
    // counts after its loop has ended.
    std::set<std::string, std::less<>> bound;
    const auto reads_request = [&](std::string_view expr) {
        // Any mention of the source name is enough, wherever it stands in the expression. Failing
        // that, one bound name makes the whole expression count.
        if (expr.find(kSource) != std::string_view::npos) return true;
        for (const std::string_view name : names_in(expr))
            if (bound.contains(name)) return true;
        return false;
    };
    std::vector<std::string> prints;
    // Tags are handled in the order they stand, so a binding affects only what follows it. In `{%
    // set f = context.request.filter_values %}{% for k in f %}{{ k }}{% endfor %}` the set binds
    // f, the loop binds k through f, and the print `{{ k }}` is reported.
    for (size_t at = text.find('{'); at != std::string_view::npos && at + 1 < text.size(); at = text.find('{', at)) {
        const char kind = text[at + 1];
        if (kind != '{' && kind != '%' && kind != '#') {
            // A brace that opens no tag is passed over by one character, so in `{{{` or `{ {{` the
            // next brace is still examined.
            ++at;
            continue;
        }
        const std::string_view close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
        const size_t end = text.find(close, at + 2);
        // A tag that is never closed ends the scan; the prints found before it are still returned.
        if (end == std::string_view::npos) break;
        const std::string_view body = tag_body(text.substr(at + 2, end - at - 2));
        // Moves behind the closing mark before any branch, so each `continue` below resumes after
        // this tag and the loop always advances.
        at = end + 2;
        if (kind == '{') {
            // The print is rebuilt from the cleaned body, so `{{- k -}}` appears in the message as
            // `{{ k }}`.
            if (reads_request(body) && !ends_in_sql_literal(body)) prints.push_back("{{ " + std::string(body) + " }}");
            continue;
        }
        // Comments leave here: their text has been skipped as a whole, so a print inside one is
        // not reported.
        if (kind != '%') continue;
        // {% for a[, b] in expr %} and {% set a = expr %} bind names to what expr reads.
        const std::vector<std::string_view> names = names_in(body);
        // A tag such as `endif` holds one word and binds nothing. The test also keeps names[0]
        // valid for an empty tag.
        if (names.size() < 2) continue;
        if (names[0] == "for") {
            // For `for k, v in f` the separator is found at 8: the text from 12 on is the
            // expression, and the 5 characters from 3 on, ` k, v`, give the names k and v. Both
            // are bound, as the value read may be in either.
            const size_t in = body.find(" in ");
            if (in != std::string_view::npos && reads_request(body.substr(in + 4)))
                for (const std::string_view name : names_in(body.substr(3, in - 3))) bound.emplace(name);
        } else if (names[0] == "set") {
            // For `set a = f` the sign is at 6, so ` a ` gives the name and the rest is the
            // expression. The split is at the first `=`, so later ones, such as in a call's
            // arguments, stay in the expression.
            const size_t eq = body.find('=');
            if (eq != std::string_view::npos && reads_request(body.substr(eq + 1)))
                for (const std::string_view name : names_in(body.substr(3, eq - 3))) bound.emplace(name);
        }
    }
    return prints;
}

} // namespace

// Scans the expressions of calculated fields as well as the templates. Each text is scanned by a
// call of its own, so a name bound in one template means nothing in the next.
std::vector<Issue> chk_jinja_request_values(const std::optional<OlapCube>& cube,
                                            const std::vector<OlapSource>& sources, const std::vector<UserRole>&,
                                            const std::vector<std::string>&, const AliasMap&) {
    std::vector<Issue> issues;
    const auto report = [&](std::string_view text, std::optional<long long> line, const std::string& sec) {
        for (const std::string& print : raw_request_prints(text))
            issues.push_back(make_issue(
                Severity::WARNING, "CHK_JINJA_REQUEST_VALUES",
                fmt::format("{} writes a member key of the request into the SQL as it is, so a key can become SQL "
                            "(also inside a comment): write it through | sql_literal",
                            print),
                line, sec));
    };
    if (cube)
        for (const CalcField& field : cube->calc_fields) report(field.expression, field.line_no, std::string(kCubeSection));
    for_each_template(cube, sources,
                      [&](const std::vector<std::string>& lines, std::optional<long long> line, const std::string& sec) {
                          // The lines are joined before the scan, so that a tag spread over
                          // several lines is found whole.
                          if (!lines.empty()) report(join(lines, "\n"), line, sec);
                      });
    return issues;
}

// Tells a block without lines from a blank one: no lines give no issue, while lines that hold only
// white space give the warning.
std::vector<Issue> chk_jinja_empty(const std::optional<OlapCube>& cube, const std::vector<OlapSource>& sources,
                                   const std::vector<UserRole>&, const std::vector<std::string>&, const AliasMap&) {
    std::vector<Issue> issues;
    for_each_template(cube, sources,
                      [&](const std::vector<std::string>& lines, std::optional<long long> line, const std::string& sec) {
                          if (!lines.empty() && block_text(lines).empty())
                              issues.push_back(make_issue(Severity::WARNING, "CHK_JINJA_EMPTY",
                                                          "olap_jinja block is empty", line, sec));
                      });
    return issues;
}

// Reports a template that is plain text. A block with nothing but `{# #}` comments is reported
// too, since neither opening mark is in it.
std::vector<Issue> chk_jinja_syntax(const std::optional<OlapCube>& cube, const std::vector<OlapSource>& sources,
                                    const std::vector<UserRole>&, const std::vector<std::string>&, const AliasMap&) {
    std::vector<Issue> issues;
    for_each_template(cube, sources,
                      [&](const std::vector<std::string>& lines, std::optional<long long> line, const std::string& sec) {
                          if (lines.empty()) return;
                          const std::string text = block_text(lines);
                          // Blank text returns here because chk_jinja_empty already reports it;
                          // without this test one block would get both warnings.
                          if (text.empty() || text.find("{{") != std::string::npos ||
                              text.find("{%") != std::string::npos)
                              return;
                          issues.push_back(make_issue(Severity::WARNING, "CHK_JINJA_SYNTAX",
                                                      "olap_jinja block contains no {{ }} expressions or {% %} blocks",
                                                      line, sec));
                      });
    return issues;
}

// Checks the second argument of replace() calls as an SQL expression. The returned rule keeps the
// bare pointer, so the parser must live as long as the rule is used.
RuleFn chk_jinja_replace_funcs_with(SqlParser* parser) {
    return [parser](const std::optional<OlapCube>& cube, const std::vector<OlapSource>& sources,
                    const std::vector<UserRole>&, const std::vector<std::string>&,
                    const AliasMap&) -> std::vector<Issue> {
        if (!parser) return {};
        // Matches only calls whose two arguments are quoted literals; a variable as argument is
        // passed over. Group 1 is a replacement in double quotes, group 2 one in single quotes.
        // The pattern contains `)"`, which would end a plain raw string, hence the `re` delimiter.
        static const Regex re_replace = checker_regex(
            R"re(replace\s*\(\s*(?:"[^"]*"|'[^']*')\s*,\s*(?:"([^"]*)"|'([^']*)')\s*\))re", false, true);
        ParseProbe probe(*parser);
        const auto parse_error = [&](const std::string& expr_text) {
            // A bare expression is not a statement, so it is put behind SELECT: for replace('a',
            // 'sum(qty') the parser gets `SELECT sum(qty`.
            return probe.error("SELECT " + expr_text, SqlParseMode::OneStatement);
        };
        std::vector<Issue> issues;
        for_each_template(cube, sources,
                          [&](const std::vector<std::string>& lines, std::optional<long long> line,
                              const std::string& sec) {
                              if (lines.empty()) return;
                              const std::string text = block_text(lines);
                              for (const RegexMatch& m : re_replace.find_all(text)) {
                                  // Just one of the two groups takes part in a match. If both are
                                  // empty the replacement is an empty string, which the test below
                                  // skips, as there is nothing to parse.
                                  const std::string_view g = !m.group(1).empty() ? m.group(1) : m.group(2);
                                  const std::string repl(strip(g));
                                  if (repl.empty()) continue;
                                  const auto err = parse_error(repl);
                                  if (!err || err->empty()) continue;
                                  issues.push_back(make_issue(
                                      Severity::WARNING, "CHK_JINJA_REPLACE_FUNCS",
                                      fmt::format("olap_jinja replace(): невалидное SQL-выражение: {} — {}", repl,
                                                  *err),
                                      line, sec));
                              }
                          });
        // Findings made before the outage are dropped as well, so a run gives either a full result
        // or none.
        if (probe.unavailable()) return {};
        return issues;
    };
}

// Parses the SQL of each source block as one text; the cube's own template is not parsed here. As
// with the other parser rule, the pointer must stay valid as long as the returned closure is used.
RuleFn chk_sql_sqlglot_with(SqlParser* parser) {
    return [parser](const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                    const std::vector<UserRole>&, const std::vector<std::string>&,
                    const AliasMap&) -> std::vector<Issue> {
        if (!parser) return {};
        ParseProbe probe(*parser);
        std::vector<Issue> issues;
        for (const auto& src : sources) {
            const std::string text = block_text(src.sql_lines);
            if (text.empty()) continue;
            // Any failure is reported, even one with an empty message, unlike in the replace()
            // rule. No line is given, so the source name alone tells where the issue lies.
            if (const auto err = probe.error(text, SqlParseMode::Statements))
                issues.push_back(make_issue(Severity::WARNING, "CHK_SQL_SQLGLOT", "SQL (sqlglot): " + *err,
                                            std::nullopt, src.name));
        }
        if (probe.unavailable()) return {};
        return issues;
    };
}

// Renders the calculated fields that contain Jinja and reports those that fail. The renderer is
// held by pointer and must outlive the returned rule.
RuleFn chk_calc_jinja_render_with(const CalcFieldRenderer* renderer) {
    return [renderer](const std::optional<OlapCube>& cube, const std::vector<OlapSource>&,
                      const std::vector<UserRole>&, const std::vector<std::string>&,
                      const AliasMap&) -> std::vector<Issue> {
        if (!cube || cube->calc_fields.empty() || !renderer) return {};
        // Runs in step with `templates`: entry i of both belongs to the same field, so they must
        // be filled together. The pointers lead into the cube's own list, which stays unchanged
        // during the call.
        std::vector<const CalcField*> fields;
        std::vector<std::string> templates;
        for (const auto& f : cube->calc_fields) {
            // An expression without either opening mark is plain SQL to this rule and is not sent
            // to the renderer.
            if (f.expression.find("{{") == std::string::npos && f.expression.find("{%") == std::string::npos)
                continue;
            fields.push_back(&f);
            templates.push_back(f.expression);
        }
        if (templates.empty()) return {};
        // All templates go out in one call, and the answer is read by position: entry i holds the
        // error of template i, or no value if it has none.
        const std::vector<std::optional<std::string>> errors = renderer->render_all(templates);
        std::vector<Issue> issues;
        // Bounded by both lists, so a shorter answer is not read past its end; fields without an
        // entry are not reported.
        for (size_t i = 0; i < fields.size() && i < errors.size(); ++i) {
            if (!errors[i]) continue;
            issues.push_back(make_issue(
                Severity::ERROR, "CHK_CALC_JINJA_RENDER",
                fmt::format("calculated field '{}': Jinja не рендерится на дефолт-контексте: {}", fields[i]->alias,
                            *errors[i]),
                fields[i]->line_no, std::string(kCubeSection)));
        }
        return issues;
    };
}

} // namespace qv
