#include "mdx/mdx_text.h"

#include "common/errors.h"
#include "common/text.h"

#include <fmt/format.h>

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

const Regex& level_argument_pattern() {
    static const Regex re(R"(^\[dimension\]\.\[[^\]]*\]\.\[([^\]]*)\]$)", {}, kStatementRegexLimits);
    return re;
}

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

void ScanBudget::charge(size_t amount) {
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

} // namespace qv::mdx
