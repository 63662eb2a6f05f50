#include "mdx/mdx_text.h"

#include "common/errors.h"
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace qv::mdx {

namespace {

// Start of the character that ends just before byte `end` (one code point back).
size_t previous_char_start(std::string_view text, size_t end) {
    if (end == 0) return 0;
    size_t pos = end - 1;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

// Where the next search for `token` may start after the text changed at `idx`: the unchanged text before
// `idx` held no occurrence, but one may now straddle the seam.
size_t resume_from(size_t idx, size_t token_size) { return idx >= token_size - 1 ? idx - (token_size - 1) : 0; }

// Length of the character that starts at byte `at` when it is one the statement reader's "." matches (a whole
// UTF-8 character other than a line feed); 0 otherwise.
size_t any_char_length(std::string_view text, size_t at) {
    if (at >= text.size()) return 0;
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    if (lead < 0x80)
        length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    if (length == 0 || at + length > text.size() || text[at] == '\n') return 0;
    for (size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
    return length;
}

// True when `text` is whole UTF-8 characters: a name the reader takes never holds a broken one.
bool whole_characters(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t length = any_char_length(text, i);
        if (length == 0 && text[i] != '\n') return false;
        i += length == 0 ? 1 : length;
    }
    return true;
}

// The end of "]", a separator and `tail` when the "]" stands at `close`, npos otherwise.
size_t after_separator(std::string_view text, size_t close, std::string_view tail) {
    if (close >= text.size() || text[close] != ']') return std::string_view::npos;
    const size_t length = any_char_length(text, close + 1);
    if (length == 0 || text.compare(close + 1 + length, tail.size(), tail) != 0) return std::string_view::npos;
    return close + 1 + length + tail.size();
}

// The end of "<level name>]", a separator and "AllMembers", the level name starting at `from`: the longest
// name that holds no "[" and is followed so.
size_t level_set_end(std::string_view text, size_t from) {
    const size_t bound = std::min(text.find('[', from), text.size());
    for (size_t close = bound; close-- > from;) {
        if (text[close] != ']') continue;
        if (const size_t end = after_separator(text, close, "AllMembers"); end != std::string_view::npos)
            return whole_characters(text.substr(from, close - from)) ? end : std::string_view::npos;
    }
    return std::string_view::npos;
}

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Words of the statement's own grammar that may stand before a parenthesis without calling anything.
bool is_keyword(std::string_view word) {
    for (std::string_view k : {"SELECT", "FROM", "WHERE", "ON", "AS", "WITH", "MEMBER", "SET", "NON", "EMPTY",
                               "AND", "OR", "NOT", "XOR", "IS", "IN", "PROPERTIES"})
        if (equals_ignore_case(word, k)) return true;
    return false;
}

const Regex& level_argument_pattern() {
    static const Regex re(R"(^\[dimension\]\.\[[^\]]*\]\.\[([^\]]*)\]$)", {}, kStatementRegexLimits);
    return re;
}

thread_local WorkBudget* current_work_budget = nullptr;

} // namespace

size_t name_end(std::string_view text, size_t open) {
    for (size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] != ']') continue;
        if (i + 1 < text.size() && text[i + 1] == ']') {
            ++i;
            continue;
        }
        return i + 1;
    }
    return text.size();
}

void WorkBudget::charge(size_t amount) {
    used_ += amount;
    if (used_ > limit_) throw work_budget_spent();
}

void WorkBudget::expect(size_t amount) const {
    if (amount > limit_ - std::min(used_, limit_)) throw work_budget_spent();
}

OlapError work_budget_spent() {
    return OlapError("The MDX statement is too large to translate: reading it takes more work than one request "
                     "is allowed.");
}

WorkBudgetScope::WorkBudgetScope(WorkBudget& budget)
    : outer_(current_work_budget) {
    current_work_budget = &budget;
}

WorkBudgetScope::~WorkBudgetScope() { current_work_budget = outer_; }

void charge_work(size_t amount) {
    if (current_work_budget) current_work_budget->charge(amount);
}

void ScanBudget::charge(size_t amount) {
    charge_work(amount);
    used_ += amount;
    if (used_ > kLimit)
        throw OlapError("The MDX statement is too complex to read: too many nested or repeated calls.");
}

void check_statement_size(std::string_view mdx_text) {
    if (mdx_text.size() > kMaxStatementBytes)
        throw OlapError(fmt::format("The MDX statement is too long: {} bytes, at most {} are accepted.",
                                    mdx_text.size(), kMaxStatementBytes));
}

OlapError statement_too_complex(const RegexError& e) {
    return OlapError(fmt::format("The MDX statement is too complex to read ({}).", e.what()));
}

size_t match_paren(std::string_view text, size_t open_idx) {
    long depth = 0;
    for (size_t i = open_idx; i < text.size(); ++i) {
        if (text[i] == '[') {
            i = name_end(text, i) - 1;
        } else if (text[i] == '(') {
            ++depth;
        } else if (text[i] == ')') {
            --depth;
            if (depth == 0) return i + 1;
        }
    }
    return text.size();
}

std::string remove_calls(std::string_view text, std::string_view func_name) {
    const std::string token = std::string(func_name) + "(";
    std::string out(text);
    size_t from = 0;
    ScanBudget budget;
    while (true) {
        const size_t idx = out.find(token, from);
        if (idx == std::string::npos) return out;
        const size_t end = match_paren(out, idx + func_name.size());
        budget.charge(out.size() - idx);
        out.erase(idx, end - idx);
        from = resume_from(idx, token.size());
    }
}

std::vector<std::string> split_args_top(std::string_view text) {
    std::vector<std::string> args;
    std::string cur;
    long depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        switch (ch) {
        case '[': {
            // A bracketed name goes in whole, whatever it holds.
            const size_t end = name_end(text, i);
            cur.append(text.substr(i, end - i));
            i = end - 1;
            break;
        }
        case '(':
        case '{': ++depth; cur += ch; break;
        case ')':
        case ']':
        case '}': --depth; cur += ch; break;
        case ',':
            if (depth == 0) {
                args.push_back(std::move(cur));
                cur.clear();
            } else {
                cur += ch;
            }
            break;
        default: cur += ch;
        }
    }
    if (!cur.empty()) args.push_back(std::move(cur));
    return args;
}

std::pair<std::string, std::vector<std::string>> strip_drilldown_levels(std::string_view mdx_text) {
    static constexpr std::string_view token = "DrilldownLevel(";
    std::string out(mdx_text);
    std::vector<std::string> level_drills;
    size_t from = 0;
    ScanBudget budget;
    while (true) {
        const size_t idx = out.find(token, from);
        if (idx == std::string::npos) break;
        const size_t open_idx = idx + token.size() - 1;
        const size_t end = match_paren(out, open_idx);
        // The text between the parentheses; an unclosed call loses its last character instead.
        const size_t inner_begin = open_idx + 1;
        const size_t inner_end = previous_char_start(out, end);
        const std::string_view inner =
            inner_end > inner_begin ? std::string_view(out).substr(inner_begin, inner_end - inner_begin) : "";
        budget.charge(4 * (out.size() - idx));  // the arguments are split and copied as well
        const auto args = split_args_top(inner);
        const std::string inner_set = args.empty() ? std::string() : args[0];
        if (args.size() > 1) {
            const std::string_view level_arg = strip_chars(strip(args[1]), "{} ");
            if (level_arg.find(".&[") == std::string_view::npos) {
                if (const auto m = level_argument_pattern().search(level_arg))
                    level_drills.emplace_back(m->group(1));
            }
        }
        out.replace(idx, end - idx, inner_set);
        from = resume_from(idx, token.size());
    }
    return {std::move(out), std::move(level_drills)};
}

size_t all_members_set_end(std::string_view text, size_t at) {
    static constexpr std::string_view kDimension = "[dimension]";
    if (text.compare(at, kDimension.size(), kDimension) != 0) return std::string_view::npos;
    const size_t separator = any_char_length(text, at + kDimension.size());
    if (separator == 0 || text.compare(at + kDimension.size() + separator, 1, "[") != 0)
        return std::string_view::npos;
    // The hierarchy name runs up to the first "[" after it, which the level's "[" or the separator before it
    // must be; the longer name is tried first.
    const size_t from = at + kDimension.size() + separator + 1;
    const size_t open = text.find('[', from);
    if (open == std::string_view::npos) return std::string_view::npos;
    if (open >= from + 1 && text[open - 1] == ']' && text.compare(open + 1, 1, "[") == 0 &&
        whole_characters(text.substr(from, open - 1 - from))) {
        if (const size_t end = level_set_end(text, open + 2); end != std::string_view::npos) return end;
    }
    const size_t before = previous_char_start(text, open);
    if (before >= from + 1 && after_separator(text, before - 1, "[") == open + 1 &&
        whole_characters(text.substr(from, before - 1 - from)))
        return level_set_end(text, open + 1);
    return std::string_view::npos;
}

StatementShape statement_shape(std::string_view text) {
    StatementShape shape;
    long depth = 0;
    // The quotes of the strings being read, outermost first: a WITH definition in single quotes may hold
    // strings in double quotes, inside which a single quote is a character like any other.
    std::string quotes;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const char innermost = quotes.empty() ? 0 : quotes.back();
        if (c == '[' && innermost != '"') {
            i = name_end(text, i);
            continue;
        }
        if (innermost != 0 && c == innermost) {
            if (i + 1 < text.size() && text[i + 1] == c) {
                i += 2;
                continue;
            }
            quotes.pop_back();
        } else if (c == '"' || (c == '\'' && innermost == 0)) {
            quotes.push_back(c);
        } else if (innermost == 0 && c == '(') {
            ++depth;
        } else if (innermost == 0 && c == ')') {
            --depth;
        }
        // A string in double quotes is text (a search text, a caption), never a call.
        if (!is_word_char(c) || (c >= '0' && c <= '9') || (!quotes.empty() && quotes.back() == '"')) {
            ++i;
            continue;
        }
        // A word: a call when a parenthesis follows it.
        size_t end = i;
        while (end < text.size() && is_word_char(text[end])) ++end;
        const std::string_view word = text.substr(i, end - i);
        size_t next = end;
        while (next < text.size() && is_blank(text[next])) ++next;
        if (next < text.size() && text[next] == '(' && !is_keyword(word))
            shape.calls.push_back({word, !quotes.empty()});
        else if (quotes.empty() && depth == 0 && equals_ignore_case(word, "ON"))
            shape.axis_words.push_back(i);
        i = end;
    }
    return shape;
}

} // namespace qv::mdx
