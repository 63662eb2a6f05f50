#include "jinja/markup.h"

#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qv::jinja {

namespace {

struct HtmlEntity {
    std::string_view name;
    const char32_t* text;
};
struct CharRefFix {
    char32_t from, to;
};
struct CharRange {
    char32_t first, last;
};
#include "jinja/html_entities.inc"

const char32_t* find_entity(std::string_view name) {
    const auto it = std::lower_bound(std::begin(kHtmlEntities), std::end(kHtmlEntities), name,
                                     [](const HtmlEntity& e, std::string_view n) { return e.name < n; });
    return it != std::end(kHtmlEntities) && it->name == name ? it->text : nullptr;
}

void append_text(std::string& out, const char32_t* t) {
    for (; *t; ++t) append_utf8(out, *t);
}

//! The character of a numeric reference, as html.unescape reads the number (which may be huge).
void append_numeric(std::string& out, std::string_view digits, int base) {
    std::uint64_t num = 0;
    for (const char c : digits) {
        const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        num = num * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (num > 0x10FFFF) { // too large for a character: the rest of the digits change nothing
            append_utf8(out, 0xFFFD);
            return;
        }
    }
    const auto c = static_cast<char32_t>(num);
    for (const auto& fix : kInvalidCharRefs)
        if (fix.from == c) return append_utf8(out, fix.to);
    if (c >= 0xD800 && c <= 0xDFFF) return append_utf8(out, 0xFFFD);
    for (const auto& r : kInvalidCodePoints)
        if (c >= r.first && c <= r.last) return;
    append_utf8(out, c);
}

bool is_digit(char c, int base) {
    if (c >= '0' && c <= '9') return true;
    return base == 16 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

//! Appends `s` as a JSON string the way json.dumps writes it with ensure_ascii (every character outside
//! printable ASCII as \u escapes), then tojson's four HTML escapes.
void json_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        char32_t c = b;
        if (b < 0x80) {
            ++i;
        } else {
            const auto len = char_offset(s.substr(i), 1);
            c = utf8_decode(s.substr(i, len))[0];
            i += len;
        }
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '<': out += "\\u003c"; continue;
        case '>': out += "\\u003e"; continue;
        case '&': out += "\\u0026"; continue;
        case '\'': out += "\\u0027"; continue;
        default: break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            const char32_t v = c - 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                               static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        }
    }
    out += '"';
}

std::string json_float(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return py_float(d);
}

class JsonWriter {
public:
    JsonWriter(std::string& out, const Val& indent) : out_(out) {
        if (indent.is_none() || indent.is_undefined()) return;
        pretty_ = true;
        if (indent.is_str()) {
            unit_ = std::string(indent.as_str());
        } else if (indent.is_int() || indent.is_bool()) {
            const auto n = indent.as_int();
            if (n > 100) throw TemplateRuntimeError("tojson indent too large");
            unit_.assign(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), ' ');
        } else {
            throw TemplateRuntimeError(fmt::format("tojson: indent must be an integer or a text, not '{}'", type_name(indent)));
        }
    }

    void write(const Val& v, int level) {
        if (level > max_depth) throw TemplateRuntimeError("tojson: value nested too deeply");
        switch (v.kind()) {
        case Val::Kind::None: out_ += "null"; return;
        case Val::Kind::Bool: out_ += v.as_bool() ? "true" : "false"; return;
        case Val::Kind::Int: out_ += std::to_string(v.as_int()); return;
        case Val::Kind::Float: out_ += json_float(v.as_float()); return;
        default: break;
        }
        if (v.is_str()) return json_string(out_, v.as_str());
        if (v.is_seq()) {
            const auto n = v.seq_size();
            if (n == 0) {
                out_ += "[]";
                return;
            }
            out_ += '[';
            for (std::size_t i = 0; i < n; ++i) {
                separate(i, level + 1);
                write(v.seq_at(i), level + 1);
            }
            close(level, ']');
            return;
        }
        if (v.is_dict()) {
            auto items = v.dict_items();
            if (items.empty()) {
                out_ += "{}";
                return;
            }
            std::vector<std::size_t> order(items.size());
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return compare(items[a].first, items[b].first, "<") == -1;
            });
            out_ += '{';
            for (std::size_t i = 0; i < order.size(); ++i) {
                const auto& [key, val] = items[order[i]];
                separate(i, level + 1);
                write_key(key);
                out_ += ": ";
                write(val, level + 1);
            }
            close(level, '}');
            return;
        }
        throw TemplateRuntimeError(fmt::format("Object of type {} is not JSON serializable", type_name(v)));
    }

private:
    static constexpr int max_depth = 500;
    std::string& out_;
    bool pretty_ = false;
    std::string unit_;

    void separate(std::size_t i, int level) {
        if (i) out_ += pretty_ ? "," : ", ";
        if (pretty_) {
            out_ += '\n';
            for (int k = 0; k < level; ++k) out_ += unit_;
        }
    }
    void close(int level, char bracket) {
        if (pretty_) {
            out_ += '\n';
            for (int k = 0; k < level; ++k) out_ += unit_;
        }
        out_ += bracket;
    }
    void write_key(const Val& key) {
        if (key.is_str()) return json_string(out_, key.as_str());
        switch (key.kind()) {
        case Val::Kind::None: out_ += "\"null\""; return;
        case Val::Kind::Bool: out_ += key.as_bool() ? "\"true\"" : "\"false\""; return;
        case Val::Kind::Int: out_ += '"' + std::to_string(key.as_int()) + '"'; return;
        case Val::Kind::Float: out_ += '"' + json_float(key.as_float()) + '"'; return;
        default:
            throw TemplateRuntimeError(
                fmt::format("keys must be str, int, float, bool or None, not {}", type_name(key)));
        }
    }
};

} // namespace

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&#39;"; break;
        case '"': out += "&#34;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string html_unescape(std::string_view s) {
    if (s.find('&') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto amp = s.find('&', i);
        if (amp == std::string_view::npos) break;
        out.append(s, i, amp - i);
        i = amp + 1;
        if (i < s.size() && s[i] == '#') {
            // &#123; or &#x1F; (the ';' optional)
            const bool hex = i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X');
            const int base = hex ? 16 : 10;
            std::size_t d = i + (hex ? 2 : 1), e = d;
            while (e < s.size() && is_digit(s[e], base)) ++e;
            if (e == d) {
                out += '&'; // not a reference: the '#' is read as text
                continue;
            }
            append_numeric(out, s.substr(d, e - d), base);
            i = e < s.size() && s[e] == ';' ? e + 1 : e;
            continue;
        }
        // A name: up to 32 characters that are none of "\t\n\f <&#;", then an optional ';'.
        std::size_t e = i;
        for (int n = 0; n < 32 && e < s.size(); ++n) {
            const char c = s[e];
            if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';') break;
            e += char_offset(s.substr(e), 1);
        }
        if (e == i) {
            out += '&';
            continue;
        }
        if (e < s.size() && s[e] == ';') ++e;
        const std::string_view name = s.substr(i, e - i);
        i = e;
        if (const char32_t* t = find_entity(name)) {
            append_text(out, t);
            continue;
        }
        // the longest known prefix of at least two characters, the rest kept as text
        bool found = false;
        // (a name of stray continuation bytes counts no character: there is no shorter prefix to try)
        const std::size_t chars = text_length(name);
        for (std::size_t len = chars > 0 ? chars - 1 : 0; len > 1; --len) {
            const auto cut = char_offset(name, len);
            if (const char32_t* t = find_entity(name.substr(0, cut))) {
                append_text(out, t);
                out.append(name.substr(cut));
                found = true;
                break;
            }
        }
        if (!found) {
            out += '&';
            out.append(name);
        }
    }
    out.append(s.substr(std::min(i, s.size())));
    return out;
}

std::string strip_tags(std::string_view s) {
    // "<!--.*?-->" first, then "<.*?>", both across lines. A search that finds no end stops: no later
    // start can find one either.
    auto remove = [](std::string_view text, std::string_view open, std::string_view close) {
        std::string out;
        std::size_t i = 0;
        for (;;) {
            const auto b = text.find(open, i);
            if (b == std::string_view::npos) break;
            const auto e = text.find(close, b + open.size());
            if (e == std::string_view::npos) break;
            out.append(text, i, b - i);
            i = e + close.size();
        }
        out.append(text.substr(i));
        return out;
    };
    const std::string no_comments = remove(s, "<!--", "-->");
    const std::string no_tags = remove(no_comments, "<", ">");
    return html_unescape(join(split_ws(no_tags), " "));
}

std::string url_quote(std::string_view s, bool for_query) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~' || (c == '/' && !for_query)) {
            out += ch;
        } else if (c == ' ' && for_query) {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string to_json(const Val& v, const Val& indent) {
    std::string out;
    JsonWriter(out, indent).write(v, 0);
    return out;
}

} // namespace qv::jinja
