#include "sql/sql_text.h"

#include "common/regex.h"
#include "common/text.h"
#include "definitions/cube_model.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace qv {

namespace {

bool is_word_byte(unsigned char c) { return c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

//! Appends `item` to `out` unless it is there already.
void add_distinct(std::vector<std::string>& out, std::unordered_set<std::string>& seen, std::string_view item) {
    if (seen.emplace(item).second) out.emplace_back(item);
}

std::string prefix(int level) {
    std::string p;
    for (int i = 0; i < level; ++i) p += _IND;
    return p;
}

//! Walks SQL text outside literals and quoted names: calls `at(i)` for every byte at parenthesis depth 0
//! that is not inside '...', "..." or `...`. `at` returns false to stop.
template <class F>
void scan_top_level(std::string_view text, F&& at) {
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'' || c == '"' || c == '`') {
            const std::size_t close = text.find(c, i + 1);
            if (close == std::string_view::npos) return;
            i = close;
            continue;
        }
        if (c == '(') ++depth;
        else if (c == ')') depth = std::max(0, depth - 1);
        else if (depth == 0 && !at(i)) return;
    }
}

//! True when the word `word` (ASCII, any case) stands at byte `i` of `text`, bounded by non-word bytes.
bool word_at(std::string_view text, std::size_t i, std::string_view word) {
    if (i + word.size() > text.size()) return false;
    if (i > 0 && is_word_byte(static_cast<unsigned char>(text[i - 1]))) return false;
    if (i + word.size() < text.size() && is_word_byte(static_cast<unsigned char>(text[i + word.size()])))
        return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if ((text[i + k] | 0x20) != (word[k] | 0x20)) return false;
    return true;
}

//! The lines of generated SQL: `text` cut at every line feed that stands outside a '...' literal ("''" is a
//! quote inside one), a quoted name ("..." or `...`) and a block comment; a carriage return before such a
//! line feed goes with it, and a last empty line is dropped. The other line and paragraph separators
//! (U+0085, U+2028, vertical tab, ...) are characters like any other: a member key may hold them, and its
//! literal must keep them. A "--" comment runs to its line feed, so a quote in it opens nothing. Where an
//! engine's literal holds an escaped quote (\'), the reading may take the wrong side of a later line feed;
//! that only keeps a line break unindented, since no literal built from request data holds a line feed.
std::vector<std::string_view> sql_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    const auto cut = [&](std::size_t at) {
        std::size_t end = at;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = at + 1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            cut(i);
        } else if (c == '\'' || c == '"' || c == '`') {
            // A doubled quote reads as the literal closed and opened again: still inside.
            const std::size_t close = text.find(c, i + 1);
            if (close == std::string_view::npos) break;
            i = close;
        } else if (c == '-' && text.substr(i, 2) == "--") {
            const std::size_t end = text.find('\n', i);
            if (end == std::string_view::npos) break;
            i = end - 1;
        } else if (c == '/' && text.substr(i, 2) == "/*") {
            const std::size_t end = text.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            for (std::size_t k = text.find('\n', i); k < end; k = text.find('\n', k + 1)) cut(k);
            i = end + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

} // namespace

std::string _source_alias(std::string_view table_name) {
    static const Regex non_word(R"(\W)");
    return non_word.replace(table_name, "_");
}

std::vector<std::string> source_aliases(const CubeModel& cube) {
    std::vector<std::string> aliases;
    std::unordered_set<std::string> taken;
    aliases.reserve(cube.sources().size());
    for (const CubeSource& source : cube.sources()) {
        std::string alias = _source_alias(source.table_name);
        while (!taken.insert(alias).second) alias += "_" + std::to_string(source.number);
        aliases.push_back(std::move(alias));
    }
    return aliases;
}

std::string derived_table_alias(std::string_view table_name) {
    static const Regex identifier(R"(\A(?:[^\W\d]\w*|"[^"]+"|`[^`]+`)\z)");
    if (identifier.contains(table_name)) return std::string(table_name);
    // The last part of a qualified name: after the last dot outside quotes.
    std::size_t last_dot = std::string_view::npos;
    char quote = 0;
    for (std::size_t i = 0; i < table_name.size(); ++i) {
        const char c = table_name[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '`') {
            quote = c;
        } else if (c == '.') {
            last_dot = i;
        }
    }
    if (last_dot != std::string_view::npos) {
        const std::string_view last = table_name.substr(last_dot + 1);
        if (identifier.contains(last)) return std::string(last);
    }
    return _source_alias(table_name);
}

std::string _reindent(std::string_view block, int level) {
    const std::string pad = prefix(level);
    std::string out;
    for (const std::string_view line : sql_lines(block)) {
        const std::string_view s = strip(line);
        if (s.empty()) continue;
        if (!out.empty()) out += '\n';
        out += pad;
        out += s;
    }
    return out;
}

std::string _shift(std::string_view text, int level) {
    const std::string pad = prefix(level);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    bool first = true;
    for (const std::string_view line : sql_lines(text)) {
        if (!first) out += '\n';
        first = false;
        if (!strip(line).empty()) out += pad;
        out += line;
    }
    return out;
}

std::vector<std::string> _extract_and_format_columns(std::string_view text) {
    static const Regex reference(R"(\b[A-Za-z_]\w*\.(?:"[^"]+"|[A-Za-z_]\w*))");
    static const Regex non_word_run(R"(\W+)");
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const RegexMatch& m : reference.find_all(text)) {
        const std::string_view match = m.group(0);
        if (!seen.emplace(match).second) continue;
        const std::size_t dot = match.find('.');
        const std::string_view table = match.substr(0, dot);
        const std::string column = non_word_run.replace(strip_chars(match.substr(dot + 1), "\""), "_");
        out.push_back(std::string(match) + " as " + std::string(table) + "_" +
                      std::string(strip_chars(column, "_")));
    }
    return out;
}

std::vector<std::string> _get_alias_columns(std::string_view text, std::string_view alias) {
    const Regex reference("(?<!\\w)" + Regex::escape(alias) + "\\.\\w+");
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const RegexMatch& m : reference.find_all(text)) add_distinct(out, seen, m.group(0));
    return out;
}

std::vector<std::string> unqualified_columns(std::string_view expression) {
    // Words that stand bare in measure expressions without naming a column.
    static const std::unordered_set<std::string> keywords = {
        "ALL", "AND", "ANY", "ARRAY", "AS", "ASC", "AT", "BETWEEN", "BIGINT", "BOOL", "BOOLEAN", "BOTH", "BY",
        "CASE", "CAST", "CHAR", "CHARACTER", "COLLATE", "CURRENT", "CURRENT_DATE", "CURRENT_TIME",
        "CURRENT_TIMESTAMP", "CURRENT_USER", "DATE", "DATETIME", "DAY", "DEC", "DECIMAL", "DESC", "DISTINCT",
        "DOUBLE", "ELSE", "END", "EPOCH", "ESCAPE", "EXISTS", "FALSE", "FILTER", "FIRST", "FLOAT", "FLOAT64",
        "FOLLOWING", "FOR", "FROM", "GROUP", "HOUR", "ILIKE", "IN", "INT", "INT64", "INTEGER", "INTERVAL", "IS",
        "LAST", "LEADING", "LIKE", "LOCALTIME", "LOCALTIMESTAMP", "MINUTE", "MONTH", "NOT", "NULL", "NULLS",
        "NUMERIC", "NUMBER", "ON", "OR", "ORDER", "OVER", "PARTITION", "PRECEDING", "PRECISION", "QUARTER",
        "RANGE", "REAL", "RLIKE", "ROW", "ROWS", "SECOND", "SELECT", "SEPARATOR", "SESSION_USER", "SIGNED",
        "SIMILAR", "SMALLINT", "SOME", "STRING", "TEXT", "THEN", "TIME", "TIMESTAMP", "TINYINT", "TO",
        "TRAILING", "TRUE", "UNBOUNDED", "UNKNOWN", "UNSIGNED", "VARCHAR", "VARYING", "WEEK", "WHEN", "WHERE",
        "WITH", "WITHIN", "WITHOUT", "YEAR", "ZONE"};
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    const std::string_view e = expression;
    auto next_non_blank = [&](std::size_t i) {
        while (i < e.size() && (e[i] == ' ' || e[i] == '\t' || e[i] == '\n' || e[i] == '\r')) ++i;
        return i < e.size() ? e[i] : '\0';
    };
    auto prev_non_blank = [&](std::size_t i) {
        while (i > 0 && (e[i - 1] == ' ' || e[i - 1] == '\t' || e[i - 1] == '\n' || e[i - 1] == '\r')) --i;
        return i > 0 ? e[i - 1] : '\0';
    };
    bool type_position = false; // right after AS or "::": the words that follow name a type
    for (std::size_t i = 0; i < e.size();) {
        const char c = e[i];
        if (c == '\'') { // a literal; '' inside is a quote
            std::size_t j = i + 1;
            while (j < e.size() && !(e[j] == '\'' && (j + 1 == e.size() || e[j + 1] != '\''))) j += e[j] == '\'' ? 2 : 1;
            i = j + 1;
            type_position = false;
            continue;
        }
        if (c == '"' || c == '`') { // a quoted name
            const std::size_t close = e.find(c, i + 1);
            if (close == std::string_view::npos) break;
            const std::size_t end = close + 1;
            if (!type_position && prev_non_blank(i) != '.' && next_non_blank(end) != '.' &&
                next_non_blank(end) != '(')
                add_distinct(out, seen, e.substr(i, end - i));
            i = end;
            type_position = false;
            continue;
        }
        if (c == ':' && i + 1 < e.size() && e[i + 1] == ':') {
            type_position = true;
            i += 2;
            continue;
        }
        if (c >= '0' && c <= '9') { // a number, exponent and suffix included
            while (i < e.size() && is_word_byte(static_cast<unsigned char>(e[i]))) ++i;
            continue;
        }
        if (is_word_byte(static_cast<unsigned char>(c)) || c == '$') {
            std::size_t j = i;
            while (j < e.size() && (is_word_byte(static_cast<unsigned char>(e[j])) || e[j] == '$')) ++j;
            const std::string_view word = e.substr(i, j - i);
            const std::string upper = to_upper(word);
            const char before = prev_non_blank(i), after = next_non_blank(j);
            const bool is_type = type_position;
            type_position = upper == "AS" || (is_type && after != ',' && after != ')' && after != '\0' &&
                                              is_word_byte(static_cast<unsigned char>(after)));
            if (!is_type && before != '.' && after != '.' && after != '(' && c != '$' &&
                !keywords.contains(upper))
                add_distinct(out, seen, word);
            i = j;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') type_position = false;
        ++i;
    }
    return out;
}

std::vector<JoinComparison> join_comparisons(std::string_view text) {
    std::size_t on = std::string_view::npos;
    scan_top_level(text, [&](std::size_t i) {
        if (!word_at(text, i, "ON")) return true;
        on = i + 2;
        return false;
    });
    std::vector<JoinComparison> out;
    if (on == std::string_view::npos) return out;
    const std::string_view condition = text.substr(on);
    // Cut at the top-level ANDs, leaving the AND of a BETWEEN in its part.
    std::vector<std::pair<std::size_t, std::size_t>> parts; // [start, end) in `condition`
    std::size_t start = 0;
    bool between = false;
    scan_top_level(condition, [&](std::size_t i) {
        if (word_at(condition, i, "BETWEEN")) between = true;
        else if (word_at(condition, i, "AND")) {
            if (between) between = false;
            else {
                parts.emplace_back(start, i);
                start = i + 3;
            }
        }
        return true;
    });
    parts.emplace_back(start, condition.size());
    static constexpr std::array<std::string_view, 7> operators = {"<=", ">=", "<>", "!=", "=", "<", ">"};
    for (const auto& [from, to] : parts) {
        const std::string_view part = condition.substr(from, to - from);
        std::size_t op_at = std::string_view::npos;
        std::string_view op;
        scan_top_level(part, [&](std::size_t i) {
            for (const std::string_view candidate : operators)
                if (part.substr(i, candidate.size()) == candidate) {
                    op_at = i;
                    op = candidate;
                    return false;
                }
            return true;
        });
        if (op_at == std::string_view::npos) continue;
        JoinComparison cmp;
        cmp.op = op;
        cmp.left = part.substr(0, op_at);
        cmp.right = part.substr(op_at + op.size());
        cmp.left_at = on + from;
        cmp.right_at = on + from + op_at + op.size();
        out.push_back(cmp);
    }
    return out;
}

} // namespace qv
