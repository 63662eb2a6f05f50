#include "jinja/lexer.h"

#include "common/text.h"
#include "jinja/value.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace qv::jinja {

namespace {

bool is_name_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool is_name_char(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

//! Length of the white space at `pos` (Python's \s).
std::size_t space_len(std::string_view s, std::size_t pos) {
    std::size_t start = pos;
    while (pos < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F)) {
                ++pos;
                continue;
            }
            break;
        }
        const auto rest = lstrip(s.substr(pos));
        const std::size_t skipped = s.size() - pos - rest.size();
        if (skipped == 0) break;
        pos += skipped;
    }
    return pos - start;
}

int count_lines(std::string_view s) {
    int n = 0;
    for (char c : s)
        if (c == '\n') ++n;
    return n;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

//! Python's unicode-escape decoding of a string literal's body; unknown escapes stay as written.
std::string unescape(std::string_view s, int line) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c != '\\' || i + 1 >= s.size()) {
            out += c;
            continue;
        }
        const char e = s[++i];
        auto read_hex = [&](int digits) {
            std::uint32_t cp = 0;
            for (int k = 0; k < digits; ++k) {
                if (i + 1 >= s.size() || hex_value(s[i + 1]) < 0)
                    throw TemplateSyntaxError(fmt::format("truncated \\{}{} escape in a string", e, std::string(digits, 'X')), line);
                cp = cp * 16 + static_cast<std::uint32_t>(hex_value(s[++i]));
            }
            if (cp > 0x10FFFF) throw TemplateSyntaxError("illegal Unicode character in a string", line);
            append_utf8(out, static_cast<char32_t>(cp));
        };
        switch (e) {
        case '\n': break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x': read_hex(2); break;
        case 'u': read_hex(4); break;
        case 'U': read_hex(8); break;
        case 'N': throw TemplateSyntaxError("\\N{...} escapes (characters by name) are not supported", line);
        default:
            if (e >= '0' && e <= '7') {
                std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
                for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k)
                    cp = cp * 8 + static_cast<std::uint32_t>(s[++i] - '0');
                append_utf8(out, static_cast<char32_t>(cp));
            } else {
                out += '\\';
                out += e;
            }
        }
    }
    return out;
}

class Lexer {
public:
    explicit Lexer(std::string src) : s_(std::move(src)) {}

    std::vector<Token> run() {
        bool lstrip_next = false;
        while (pos_ < s_.size()) {
            // Find the next tag opening.
            std::size_t open = s_.find('{', pos_);
            while (open != std::string::npos && open + 1 < s_.size()) {
                const char n = s_[open + 1];
                if (n == '{' || n == '%' || n == '#') break;
                open = s_.find('{', open + 1);
            }
            if (open == std::string::npos || open + 1 >= s_.size()) {
                emit_data(s_.substr(pos_), lstrip_next, false);
                line_ += count_lines(std::string_view(s_).substr(pos_));
                pos_ = s_.size();
                break;
            }
            const char kind = s_[open + 1];
            const char mod = open + 2 < s_.size() ? s_[open + 2] : '\0';
            const bool strip_before = mod == '-';
            std::string_view data(s_.data() + pos_, open - pos_);

            if (kind == '%' && try_raw(open, data, lstrip_next)) {
                continue;
            }
            emit_data(std::string(data), lstrip_next, strip_before);
            line_ += count_lines(data);
            lstrip_next = false;
            pos_ = open + 2 + ((mod == '-' || mod == '+') ? 1 : 0);

            if (kind == '#') {
                lstrip_next = comment();
            } else {
                lstrip_next = tag(kind == '{');
            }
        }
        tokens_.push_back(Token{Tok::Eof, {}, 0, 0.0, line_});
        return std::move(tokens_);
    }

private:
    std::string s_;
    std::size_t pos_ = 0;
    int line_ = 1;
    std::vector<Token> tokens_;

    void emit_data(std::string data, bool lstrip_it, bool rstrip_it) {
        int line = line_;
        if (lstrip_it) {
            const auto n = space_len(data, 0);
            line += count_lines(std::string_view(data).substr(0, n));
            data.erase(0, n);
        }
        if (rstrip_it) data.resize(rstrip(data).size());
        if (data.empty()) return;
        tokens_.push_back(Token{Tok::Data, std::move(data), 0, 0.0, line});
    }

    // `{% raw %}...{% endraw %}` at `open`; false when the tag is not a raw opening.
    bool try_raw(std::size_t open, std::string_view data, bool& lstrip_next) {
        std::size_t p = open + 2;
        if (p < s_.size() && (s_[p] == '-' || s_[p] == '+')) ++p;
        p += space_len(s_, p);
        if (s_.compare(p, 3, "raw") != 0) return false;
        p += 3;
        p += space_len(s_, p);
        bool strip_after = false;
        if (s_.compare(p, 3, "-%}") == 0) {
            strip_after = true;
            p += 3;
        } else if (s_.compare(p, 2, "%}") == 0) {
            p += 2;
        } else {
            return false;
        }
        emit_data(std::string(data), lstrip_next, s_[open + 2] == '-');
        line_ += count_lines(data);
        const int raw_line = line_;
        line_ += count_lines(std::string_view(s_).substr(open, p - open));
        if (strip_after) {
            const auto n = space_len(s_, p);
            line_ += count_lines(std::string_view(s_).substr(p, n));
            p += n;
        }
        // Find the closing `{% endraw %}`.
        std::size_t q = p;
        for (;;) {
            q = s_.find("{%", q);
            if (q == std::string::npos) throw TemplateSyntaxError("Missing end of raw directive", raw_line);
            std::size_t r = q + 2;
            const bool strip_body = r < s_.size() && s_[r] == '-';
            if (r < s_.size() && (s_[r] == '-' || s_[r] == '+')) ++r;
            r += space_len(s_, r);
            if (s_.compare(r, 6, "endraw") == 0) {
                r += 6;
                r += space_len(s_, r);
                bool end_strip = false;
                std::size_t end = std::string::npos;
                if (s_.compare(r, 3, "+%}") == 0) end = r + 3;
                else if (s_.compare(r, 3, "-%}") == 0) {
                    end = r + 3;
                    end_strip = true;
                } else if (s_.compare(r, 2, "%}") == 0) end = r + 2;
                if (end != std::string::npos) {
                    std::string body = s_.substr(p, q - p);
                    if (strip_body) body.resize(rstrip(body).size());
                    if (!body.empty()) tokens_.push_back(Token{Tok::Data, std::move(body), 0, 0.0, line_});
                    line_ += count_lines(std::string_view(s_).substr(p, end - p));
                    pos_ = end;
                    lstrip_next = end_strip;
                    return true;
                }
            }
            q += 2;
        }
    }

    // Skips a comment; returns whether the data after it is stripped.
    bool comment() {
        const int start_line = line_;
        const std::size_t end = s_.find("#}", pos_);
        if (end == std::string::npos) throw TemplateSyntaxError("Missing end of comment tag", start_line);
        const bool strip = end > pos_ && s_[end - 1] == '-';
        line_ += count_lines(std::string_view(s_).substr(pos_, end + 2 - pos_));
        pos_ = end + 2;
        return strip;
    }

    // Tokens of a print (`var`) or statement tag up to its end; returns whether the data after it is
    // stripped.
    bool tag(bool var) {
        const int begin_line = line_;
        tokens_.push_back(Token{var ? Tok::VarBegin : Tok::BlockBegin, {}, 0, 0.0, line_});
        std::vector<char> balance;
        for (;;) {
            const std::size_t ws = space_len(s_, pos_);
            line_ += count_lines(std::string_view(s_).substr(pos_, ws));
            pos_ += ws;
            if (pos_ >= s_.size())
                throw TemplateSyntaxError(var ? "unexpected end of template, expected end of print statement"
                                              : "unexpected end of template, expected end of statement block",
                                          begin_line);
            if (balance.empty()) {
                const char* end = var ? "}}" : "%}";
                if (!var && s_.compare(pos_, 3, "+%}") == 0) {
                    pos_ += 3;
                    tokens_.push_back(Token{Tok::BlockEnd, {}, 0, 0.0, line_});
                    return false;
                }
                if (s_[pos_] == '-' && s_.compare(pos_ + 1, 2, end) == 0) {
                    pos_ += 3;
                    tokens_.push_back(Token{var ? Tok::VarEnd : Tok::BlockEnd, {}, 0, 0.0, line_});
                    return true;
                }
                if (s_.compare(pos_, 2, end) == 0) {
                    pos_ += 2;
                    tokens_.push_back(Token{var ? Tok::VarEnd : Tok::BlockEnd, {}, 0, 0.0, line_});
                    return false;
                }
            }
            inner_token(balance);
        }
    }

    void inner_token(std::vector<char>& balance) {
        const char c = s_[pos_];
        Token t;
        t.line = line_;
        if (is_digit(c)) {
            number(t);
        } else if (is_name_start(static_cast<unsigned char>(c))) {
            std::size_t e = pos_;
            while (e < s_.size() && is_name_char(static_cast<unsigned char>(s_[e]))) ++e;
            t.type = Tok::Name;
            t.text = s_.substr(pos_, e - pos_);
            pos_ = e;
        } else if (c == '\'' || c == '"') {
            std::size_t e = pos_ + 1;
            while (e < s_.size() && s_[e] != c) e += (s_[e] == '\\') ? 2 : 1;
            if (e >= s_.size()) throw TemplateSyntaxError(fmt::format("unexpected char {} at {}", py_repr(std::string(1, c)), pos_), line_);
            std::string_view body(s_.data() + pos_ + 1, e - pos_ - 1);
            t.type = Tok::String;
            t.text = unescape(body, line_);
            line_ += count_lines(body);
            pos_ = e + 1;
        } else {
            static constexpr std::string_view two[] = {"//", "**", "==", "!=", ">=", "<="};
            std::string op;
            for (auto o : two)
                if (s_.compare(pos_, 2, o) == 0) op = std::string(o);
            if (op.empty()) {
                static constexpr std::string_view one = "+-/*%~[](){}><=.:|,;";
                if (one.find(c) == std::string_view::npos)
                    throw TemplateSyntaxError(fmt::format("unexpected char {} at {}", py_repr(std::string(1, c)), pos_), line_);
                op = std::string(1, c);
            }
            if (op == "(" || op == "[" || op == "{") {
                balance.push_back(op[0]);
            } else if (op == ")" || op == "]" || op == "}") {
                if (balance.empty()) throw TemplateSyntaxError(fmt::format("unexpected '{}'", op), line_);
                const char want = balance.back() == '(' ? ')' : balance.back() == '[' ? ']' : '}';
                if (op[0] != want)
                    throw TemplateSyntaxError(fmt::format("unexpected '{}', expected '{}'", op, want), line_);
                balance.pop_back();
            }
            t.type = Tok::Operator;
            t.text = std::move(op);
            pos_ += t.text.size();
        }
        tokens_.push_back(std::move(t));
    }

    void number(Token& t) {
        const std::size_t start = pos_;
        auto digits = [&](std::size_t p, auto ok) {
            // (_?d)* after a first digit: underscores only between digits
            while (p < s_.size()) {
                if (ok(s_[p])) {
                    ++p;
                } else if (s_[p] == '_' && p + 1 < s_.size() && ok(s_[p + 1])) {
                    p += 2;
                } else {
                    break;
                }
            }
            return p;
        };
        auto dec = [](char ch) { return is_digit(ch); };
        auto strip_us = [](std::string_view v) {
            std::string out;
            for (char ch : v)
                if (ch != '_') out += ch;
            return out;
        };
        const bool after_dot = start > 0 && s_[start - 1] == '.';
        if (!after_dot) {
            // float: digits ( .digits )? e[+-]digits  |  digits .digits
            std::size_t p = digits(start + 1, dec);
            std::size_t q = p;
            bool is_float = false;
            if (q < s_.size() && s_[q] == '.' && q + 1 < s_.size() && is_digit(s_[q + 1])) {
                q = digits(q + 2, dec);
                is_float = true;
            }
            if (q < s_.size() && (s_[q] == 'e' || s_[q] == 'E')) {
                std::size_t r = q + 1;
                if (r < s_.size() && (s_[r] == '+' || s_[r] == '-')) ++r;
                if (r < s_.size() && is_digit(s_[r])) {
                    q = digits(r + 1, dec);
                    is_float = true;
                }
            }
            if (is_float) {
                t.type = Tok::Float;
                // The literal was matched above, so it reads whole; read_double keeps the point a point under
                // any locale.
                t.fval = read_double(strip_us(std::string_view(s_).substr(start, q - start))).value_or(0.0);
                pos_ = q;
                return;
            }
        }
        t.type = Tok::Integer;
        const char c0 = s_[start];
        const char c1 = start + 1 < s_.size() ? static_cast<char>(s_[start + 1] | 0x20) : '\0';
        int base = 10;
        std::size_t p = start;
        if (c0 == '0' && (c1 == 'b' || c1 == 'o' || c1 == 'x')) {
            base = c1 == 'b' ? 2 : c1 == 'o' ? 8 : 16;
            auto ok = [base](char ch) {
                if (base == 2) return ch == '0' || ch == '1';
                if (base == 8) return ch >= '0' && ch <= '7';
                return hex_value(ch) >= 0;
            };
            std::size_t q = start + 2;
            if (q < s_.size() && s_[q] == '_') ++q;
            if (q < s_.size() && ok(s_[q])) {
                p = digits(q + 1, ok);
            } else {
                base = 10;
                p = start + 1;
            }
            if (base != 10) {
                const auto text = strip_us(std::string_view(s_).substr(start + 2, p - start - 2));
                errno = 0;
                t.ival = static_cast<std::int64_t>(std::strtoull(text.c_str(), nullptr, base));
                if (errno) throw TemplateSyntaxError("integer literal too large", line_);
                pos_ = p;
                return;
            }
        } else if (c0 == '0') {
            p = digits(start + 1, [](char ch) { return ch == '0'; });
        } else {
            p = digits(start + 1, dec);
        }
        const auto text = strip_us(std::string_view(s_).substr(start, p - start));
        errno = 0;
        t.ival = std::strtoll(text.c_str(), nullptr, 10);
        if (errno) throw TemplateSyntaxError("integer literal too large", line_);
        pos_ = p;
    }
};

//! Line ends read as LF; one final line feed dropped.
std::string normalize(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\r') {
            out += '\n';
            if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

} // namespace

std::vector<Token> tokenize(std::string_view source) { return Lexer(normalize(source)).run(); }

std::string describe(const Token& t) {
    switch (t.type) {
    case Tok::Data: return "template data";
    case Tok::VarBegin: return "begin of print statement";
    case Tok::VarEnd: return "end of print statement";
    case Tok::BlockBegin: return "begin of statement block";
    case Tok::BlockEnd: return "end of statement block";
    case Tok::Name: return "'" + t.text + "'";
    case Tok::String: return "string";
    case Tok::Integer: return "integer";
    case Tok::Float: return "float";
    case Tok::Operator: return "'" + t.text + "'";
    case Tok::Eof: return "end of template";
    }
    return "token";
}

} // namespace qv::jinja
