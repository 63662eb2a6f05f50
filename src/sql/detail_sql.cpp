// The per-row form of measure expressions and the join path of a detail query.
#include "sql/detail_sql.h"

#include "common/text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace qv {

namespace {

enum class PerRow {
    Argument,    //!< sum, avg, min, max: the argument itself
    One,         //!< count, uniq, uniqExact: every detail row counts once
    CountIf,     //!< countIf(c): whether the row counts
    ValueIf,     //!< sumIf(x, c) and its kin: the value where the row counts
};

struct Aggregate {
    std::string_view name; //!< lower case
    PerRow form;
};

constexpr std::array<Aggregate, 13> kAggregates{{
    {"sum", PerRow::Argument},   {"avg", PerRow::Argument},     {"min", PerRow::Argument},
    {"max", PerRow::Argument},   {"count", PerRow::One},        {"uniq", PerRow::One},
    {"uniqexact", PerRow::One},  {"countif", PerRow::CountIf},  {"count_if", PerRow::CountIf},
    {"sumif", PerRow::ValueIf},  {"avgif", PerRow::ValueIf},    {"minif", PerRow::ValueIf},
    {"maxif", PerRow::ValueIf},
}};

constexpr int kMaxNesting = 64;

bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

const Aggregate* aggregate_named(std::string_view word) {
    if (word.size() > 9) return nullptr;
    const std::string lower = to_lower(word);
    for (const Aggregate& a : kAggregates)
        if (a.name == lower) return &a;
    return nullptr;
}

//! The position after the quoted text that starts at `at` ('...', "..." or `...`, the quote doubled inside
//! standing for itself, a backslash escaping the next character); npos when it does not end.
std::size_t skip_quoted(std::string_view s, std::size_t at) {
    const char quote = s[at];
    for (std::size_t i = at + 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == quote) {
            if (i + 1 < s.size() && s[i + 1] == quote) {
                ++i;
                continue;
            }
            return i + 1;
        }
    }
    return std::string_view::npos;
}

bool is_quote(char c) { return c == '\'' || c == '"' || c == '`'; }

//! The ")" that closes the "(" at `open`, and the positions of the commas between them at depth one;
//! none when it is not closed.
std::optional<std::size_t> closing_paren(std::string_view s, std::size_t open, std::vector<std::size_t>& commas) {
    int depth = 0;
    for (std::size_t i = open; i < s.size(); ++i) {
        const char c = s[i];
        if (is_quote(c)) {
            const std::size_t end = skip_quoted(s, i);
            if (end == std::string_view::npos) return std::nullopt;
            i = end - 1;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0) return i;
        } else if (c == ',' && depth == 1) {
            commas.push_back(i);
        }
    }
    return std::nullopt;
}

std::optional<std::string> rewrite(std::string_view sql, int nesting);

//! The per-row text of one aggregate call with the arguments `args` (already rewritten); none without one.
std::optional<std::string> per_row(const Aggregate& a, std::vector<std::string> args) {
    for (std::string& arg : args) arg = std::string(strip(arg));
    switch (a.form) {
    case PerRow::One:
        return "1";
    case PerRow::Argument: {
        if (args.size() != 1) return std::nullopt;
        std::string_view arg = args[0];
        if (arg.size() > 8 && equals_ci(arg.substr(0, 8), "distinct") && !is_word(arg[8])) arg = strip(arg.substr(8));
        if (arg.empty() || arg == "*") return std::nullopt;
        return std::string(arg);
    }
    case PerRow::CountIf:
        if (args.size() != 1 || args[0].empty()) return std::nullopt;
        return "CASE WHEN " + args[0] + " THEN 1 ELSE 0 END";
    case PerRow::ValueIf:
        if (args.size() != 2 || args[0].empty() || args[1].empty()) return std::nullopt;
        return "CASE WHEN " + args[1] + " THEN " + args[0] + " END";
    }
    return std::nullopt;
}

std::optional<std::string> rewrite(std::string_view sql, int nesting) {
    if (nesting > kMaxNesting) return std::nullopt;
    std::string out;
    out.reserve(sql.size());
    std::size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (is_quote(c)) {
            const std::size_t end = skip_quoted(sql, i);
            if (end == std::string_view::npos) return std::nullopt;
            out.append(sql.substr(i, end - i));
            i = end;
            continue;
        }
        if (!is_word(c) || (i > 0 && (is_word(sql[i - 1]) || sql[i - 1] == '.'))) {
            out += c;
            ++i;
            continue;
        }
        std::size_t word_end = i;
        while (word_end < sql.size() && is_word(sql[word_end])) ++word_end;
        std::size_t open = word_end;
        while (open < sql.size() && (sql[open] == ' ' || sql[open] == '\t' || sql[open] == '\n' || sql[open] == '\r'))
            ++open;
        const Aggregate* a = aggregate_named(sql.substr(i, word_end - i));
        if (!a || open >= sql.size() || sql[open] != '(') {
            out.append(sql.substr(i, word_end - i));
            i = word_end;
            continue;
        }
        std::vector<std::size_t> commas;
        const auto close = closing_paren(sql, open, commas);
        if (!close) return std::nullopt;
        std::vector<std::string> args;
        std::size_t from = open + 1;
        commas.push_back(*close);
        for (const std::size_t comma : commas) {
            auto arg = rewrite(sql.substr(from, comma - from), nesting + 1);
            if (!arg) return std::nullopt;
            args.push_back(std::move(*arg));
            from = comma + 1;
        }
        auto row = per_row(*a, std::move(args));
        if (!row) return std::nullopt;
        // A call that is the whole expression gives its bare form.
        if (nesting == 0 && strip(sql.substr(0, i)).empty() && strip(sql.substr(*close + 1)).empty()) return row;
        if (*row == "1")
            out += *row;
        else
            out += "(" + *row + ")";
        i = *close + 1;
    }
    return out;
}

} // namespace

std::optional<std::string> detail_expression(std::string_view sql) {
    return rewrite(sql, 0);
}

std::string collect_drillthrough_joins(const CubeModel& cube, int fact_source, const std::set<int>& needed,
                                       std::set<int>* joined) {
    const std::size_t n = cube.sources().size();
    auto in_range = [n](int s) { return s >= 1 && static_cast<std::size_t>(s) <= n; };
    auto joins_of = [&](int s) -> const std::vector<CubeJoin>* {
        const CubeSource* source = cube.source(s);
        return source ? &source->joins : nullptr;
    };

    // Whether a needed source can be reached from `start` without passing through `barrier`. A search of
    // the graph: a path that repeats a source never reaches more than one that does not.
    std::vector<char> reached(n + 1);
    std::vector<int> queue;
    auto needed_beyond = [&](int start, int barrier) {
        std::fill(reached.begin(), reached.end(), 0);
        queue.assign(1, start);
        if (in_range(start)) reached[static_cast<std::size_t>(start)] = 1;
        if (in_range(barrier)) reached[static_cast<std::size_t>(barrier)] = 1;
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const int s = queue[q];
            if (needed.contains(s)) return true;
            if (const auto* joins = joins_of(s))
                for (const CubeJoin& j : *joins)
                    if (in_range(j.target) && !reached[static_cast<std::size_t>(j.target)]) {
                        reached[static_cast<std::size_t>(j.target)] = 1;
                        queue.push_back(j.target);
                    }
        }
        return false;
    };

    std::vector<char> visited(n + 1);
    std::string lines;
    // The walk, depth first, with an explicit stack of (source, next join index).
    std::vector<std::pair<int, std::size_t>> stack;
    auto enter = [&](int s) {
        if (in_range(s)) visited[static_cast<std::size_t>(s)] = 1;
        stack.emplace_back(s, 0);
    };
    enter(fact_source);
    while (!stack.empty()) {
        auto& [source, next] = stack.back();
        const auto* joins = joins_of(source);
        if (!joins || next >= joins->size()) {
            stack.pop_back();
            continue;
        }
        const CubeJoin& join = (*joins)[next++];
        if (!in_range(join.target) || visited[static_cast<std::size_t>(join.target)]) continue;
        if (!needed_beyond(join.target, source)) continue;
        if (!lines.empty()) lines += '\n';
        lines += join.text;
        if (joined) joined->insert(join.target);
        enter(join.target);
    }
    return lines;
}

} // namespace qv
