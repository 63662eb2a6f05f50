#include "common/mdx_format.h"

#include "common/regex.h"
#include "common/text.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qv {

namespace {

enum class Paren { Sub, Func };

// A statement nested deeper than this, or laid out larger than kGrowth times its size plus kSlack, is
// returned as it came: the layout is for reading, and indentation would otherwise grow with the depth.
constexpr size_t kMaxDepth = 256;
constexpr size_t kGrowth = 4;
constexpr size_t kSlack = 64 * 1024;

constexpr std::array<std::u32string_view, 5> kLineKeywords = {U"CELL PROPERTIES", U"NON EMPTY", U"SELECT",
                                                                U"FROM", U"WHERE"};

// A letter (Lu, Ll, Lt, Lm, Lo) or any character with a numeric value; "_" is not one.
bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    static const Regex word(R"(\A[\p{Lu}\p{Ll}\p{Lt}\p{Lm}\p{Lo}\p{N}]\z)");
    std::string one;
    append_utf8(one, c);
    return word.contains(one);
}

// Every run of white space becomes one blank; both ends are stripped.
std::u32string normalise(std::u32string_view in) {
    std::u32string s;
    bool pending_blank = false;
    for (char32_t c : in) {
        if (is_space(c)) {
            pending_blank = !s.empty();
            continue;
        }
        if (pending_blank) s += U' ';
        pending_blank = false;
        s += c;
    }
    return s;
}

bool stands_at(const std::u32string& s, size_t i, std::u32string_view kw) {
    if (i + kw.size() > s.size()) return false;
    for (size_t k = 0; k < kw.size(); ++k)
        if (upper_char(s[i + k]) != kw[k]) return false;
    return true;
}

class Layout {
public:
    explicit Layout(std::u32string s) : s_(std::move(s)), limit_(kGrowth * s_.size() + kSlack) {}

    std::string run() {
        size_t i = 0;
        const size_t n = s_.size();
        while (i < n) {
            if (func_run() == 0) {
                if (const auto kw = free_keyword_at(i); kw && !out_.empty()) {
                    drop_trailing_blanks();
                    line_opening(sub_depth() + (*kw == U"NON EMPTY" ? 1 : 0));
                    out_.push_back(s_.substr(i, kw->size()));
                    i += kw->size();
                    continue;
                }
            }
            const char32_t ch = s_[i];
            if (ch == U'(') {
                size_t j = i + 1;
                while (j < n && s_[j] == U' ') ++j;
                if (stands_at(s_, j, U"SELECT")) {
                    open(Paren::Sub);
                    out_.push_back(U"(");
                    line_opening(sub_depth());
                    i = j;
                } else {
                    open(Paren::Func);
                    out_.push_back(U"(");
                    ++i;
                }
                continue;
            }
            if (ch == U')') {
                Paren top = Paren::Func;
                if (!stack_.empty()) {
                    top = stack_.back().kind;
                    func_run_ = stack_.back().func_run_below;
                    subs_ -= top == Paren::Sub;
                    stack_.pop_back();
                }
                if (top == Paren::Sub) {
                    drop_trailing_blanks();
                    line_opening(sub_depth());
                }
                out_.push_back(U")");
                ++i;
                continue;
            }
            out_.push_back(std::u32string(1, ch));
            ++i;
        }
        std::u32string joined;
        for (const auto& piece : out_) joined += piece;
        return finish(joined);
    }

private:
    // An open parenthesis, with the run of function parentheses it ends or continues.
    struct Open {
        Paren kind;
        size_t func_run_below;
    };

    void open(Paren kind) {
        if (stack_.size() == kMaxDepth) throw std::length_error("MDX statement nested too deeply to lay out");
        stack_.push_back({kind, func_run_});
        func_run_ = kind == Paren::Func ? func_run_ + 1 : 0;
        subs_ += kind == Paren::Sub;
    }
    size_t sub_depth() const { return subs_; }
    // How many function parentheses are open above the innermost sub-SELECT (or at all).
    size_t func_run() const { return func_run_; }
    std::optional<std::u32string_view> free_keyword_at(size_t i) const {
        for (const auto kw : kLineKeywords) {
            if (!stands_at(s_, i, kw)) continue;
            const bool free_before = i == 0 || !is_word_char(s_[i - 1]);
            const size_t end = i + kw.size();
            const bool free_after = end >= s_.size() || !is_word_char(s_[end]);
            if (free_before && free_after) return kw;
        }
        return std::nullopt;
    }
    void drop_trailing_blanks() {
        while (!out_.empty() && out_.back() == U" ") out_.pop_back();
    }
    void line_opening(size_t depth) {
        indent_size_ += 1 + 4 * depth;
        if (indent_size_ > limit_) throw std::length_error("MDX statement grows too large when laid out");
        std::u32string piece = U"\n";
        for (size_t k = 0; k < depth; ++k) piece += U"    ";
        out_.push_back(std::move(piece));
    }
    static std::string finish(const std::u32string& joined) {
        // Blanks and tabs before a line feed go; runs of line feeds become one.
        std::u32string t;
        for (char32_t c : joined) {
            if (c == U'\n') {
                while (!t.empty() && (t.back() == U' ' || t.back() == U'\t')) t.pop_back();
                if (!t.empty() && t.back() == U'\n') continue;
            }
            t += c;
        }
        return std::string(strip(utf8_encode(t)));
    }

    std::u32string s_;
    size_t limit_;
    size_t indent_size_ = 0; // line breaks and indentation written so far
    std::vector<std::u32string> out_;
    std::vector<Open> stack_;
    size_t subs_ = 0;     // open sub-SELECTs
    size_t func_run_ = 0; // see func_run()
};

} // namespace

std::string format_mdx(std::string_view mdx_text) {
    try {
        if (!utf8_valid(mdx_text)) return std::string(mdx_text);
        return Layout(normalise(utf8_decode(mdx_text))).run();
    } catch (const std::exception&) {
        return std::string(mdx_text);
    }
}

} // namespace qv
