// The built-in filters, tests, methods and global functions of the template language.
//
// Only these are offered, by design: the tables `filters`, `tests`, `text_methods` and `map_methods` below
// and the globals of `global()` (docs/cube-templates.md lists them for cube authors). None of them reaches
// outside the values given to the template, and none changes them.
#include "common/regex.h"
#include "common/text.h"
#include "jinja/markup.h"
#include "jinja/parser.h"
#include "jinja/renderer.h"
#include "jinja/text_wrap.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace qv::jinja {

// --- argument helpers ----------------------------------------------------------------------------------

const Val* arg_by_name(const CallArgs& a, std::string_view name) {
    if (!name.empty())
        for (const auto& [k, v] : a.kwargs)
            if (k == name) return &v;
    return nullptr;
}

void check_args_slow(const CallArgs& a, std::string_view fn, std::size_t max, std::initializer_list<std::string_view> names) {
    if (a.args.size() > max)
        throw TemplateRuntimeError(fmt::format("{}() takes at most {} argument(s) ({} given)", fn, max, a.args.size()));
    for (const auto& [k, v] : a.kwargs) {
        auto it = std::find(names.begin(), names.end(), k);
        if (it == names.end()) throw TemplateRuntimeError(fmt::format("{}() got an unexpected keyword argument '{}'", fn, k));
        const auto pos = static_cast<std::size_t>(it - names.begin());
        if (pos < a.args.size()) throw TemplateRuntimeError(fmt::format("{}() got multiple values for argument '{}'", fn, k));
    }
}

std::int64_t float_to_int(double d) {
    if (std::isinf(d)) throw TemplateRuntimeError("cannot convert float infinity to integer");
    if (std::isnan(d)) throw TemplateRuntimeError("cannot convert float NaN to integer");
    // 2**63 is exact as a double; every double below it in size converts without loss of its whole part
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) throw TemplateRuntimeError("integer value too large");
    return static_cast<std::int64_t>(d);
}

std::int64_t int_arg(const Val& v, std::string_view what) {
    if (v.is_int() || v.is_bool()) return v.as_int();
    if (v.is_undefined()) raise_undefined(v);
    throw TemplateRuntimeError(fmt::format("{}: an integer is required, not '{}'", what, type_name(v)));
}

namespace {

//! A text made from the text `from` keeps its mark as HTML-safe, as Jinja2's Markup does through the
//! filters that return the same kind of text.
Val text_like(const Val& from, std::string s) {
    Val out = Val::str(std::move(s));
    out.set_markup(from.is_markup());
    return out;
}

std::string str_arg(const Val& v, std::string_view what) {
    if (v.is_str()) return std::string(v.as_str());
    if (v.is_undefined()) raise_undefined(v);
    throw TemplateRuntimeError(fmt::format("{}: a text is required, not '{}'", what, type_name(v)));
}

inline bool ascii_space(unsigned char c) { return c <= ' ' && (c == ' ' || (c >= '\t' && c <= '\r') || c >= 0x1C); }

//! Upper or lower case; plain ASCII texts skip the Unicode tables.
std::string change_case(std::string_view s, bool upper) {
    std::string out;
    out.resize(s.size());
    const char lo = upper ? 'a' : 'A';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto u = static_cast<unsigned char>(s[i]);
        if (u >= 0x80) return upper ? to_upper(s) : to_lower(s);
        out[i] = static_cast<char>(static_cast<unsigned char>(u - lo) < 26 ? u ^ 0x20 : u);
    }
    return out;
}

//! True when `s` is plain ASCII.
bool is_ascii(std::string_view s) {
    constexpr std::uint64_t high = 0x8080808080808080u;
    std::uint64_t any_high = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        any_high |= w;
    }
    for (; i < s.size(); ++i) any_high |= static_cast<unsigned char>(s[i]);
    return !(any_high & high);
}

//! Upper or lower case of the ASCII bytes `p[0..n)`, in place.
void ascii_case_in_place(char* p, std::size_t n, bool upper) {
    constexpr std::uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
    std::size_t i = 0;
    // Eight ASCII bytes at a time: a byte in first..last gets its high bit from the first sum and not from
    // the second (no byte carries into the next, all are below 0x80), and that bit, moved to 0x20, flips case.
    const unsigned char first = upper ? 'a' : 'A', last = upper ? 'z' : 'Z';
    const std::uint64_t from_first = ones * (0x80u - first), after_last = ones * (0x80u - last - 1);
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        const std::uint64_t in_range = (w + from_first) & ~(w + after_last) & high;
        w ^= in_range >> 2;
        std::memcpy(p + i, &w, 8);
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i] - first) < 26) p[i] ^= 0x20;
}

//! Upper or lower case of a text value, in place; plain ASCII texts skip the Unicode tables.
void change_case_of(Val& v, bool upper) {
    if (is_ascii(v.as_str())) {
        v.change_bytes([upper](char* p, std::size_t n) { ascii_case_in_place(p, n, upper); });
        return;
    }
    v.set_str(upper ? to_upper(v.as_str()) : to_lower(v.as_str()));
}


//! White space stripped from one or both ends (Python's str.strip()); ASCII ends skip the Unicode tables.
std::string_view strip_ws(std::string_view s, bool left, bool right) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* b = p;
    const auto* e = p + s.size();
    if (left)
        while (b < e && ascii_space(*b)) ++b;
    if (right)
        while (e > b && ascii_space(e[-1])) --e;
    if ((left && b < e && *b >= 0x80) || (right && e > b && e[-1] >= 0x80)) {
        s = s.substr(static_cast<std::size_t>(b - p), static_cast<std::size_t>(e - b));
        if (left && right) return strip(s);
        return left ? lstrip(s) : rstrip(s);
    }
    return s.substr(static_cast<std::size_t>(b - p), static_cast<std::size_t>(e - b));
}

//! Python's str.replace.
std::string py_replace(std::string_view s, std::string_view old, std::string_view repl, std::int64_t count,
                       Renderer& r) {
    if (count < 0) count = std::numeric_limits<std::int64_t>::max();
    std::string out;
    if (old.empty()) {
        r.check_size(s.size() + (text_length(s) + 1) * repl.size());
        std::int64_t n = 0;
        std::size_t i = 0;
        if (n < count) {
            out += repl;
            ++n;
        }
        while (i < s.size()) {
            const std::size_t next = i + char_offset(s.substr(i), 1);
            out += s.substr(i, next - i);
            i = next;
            if (n < count) {
                out += repl;
                ++n;
            }
        }
        return out;
    }
    // Count the hits first, then build the result in one allocation.
    auto find = [&](std::size_t from) { return old.size() == 1 ? s.find(old[0], from) : s.find(old, from); };
    std::int64_t n = 0;
    for (std::size_t p = find(0); p != std::string_view::npos && n < count; p = find(p + old.size())) ++n;
    if (n == 0) return std::string(s);
    const auto hits = static_cast<std::size_t>(n);
    r.check_size(s.size() - hits * old.size() + hits * repl.size());
    out.resize(s.size() - hits * old.size() + hits * repl.size());
    char* w = out.data();
    std::size_t from = 0;
    for (std::size_t k = 0; k < hits; ++k) {
        const std::size_t p = find(from);
        std::memcpy(w, s.data() + from, p - from);
        w += p - from;
        std::memcpy(w, repl.data(), repl.size());
        w += repl.size();
        from = p + old.size();
    }
    std::memcpy(w, s.data() + from, s.size() - from);
    return out;
}

//! Python's str.strip(chars) family; `chars` none means white space.
std::string py_strip(std::string_view s, const Val* chars, bool left, bool right) {
    if (!chars || chars->is_none()) return std::string(strip_ws(s, left, right));
    const auto set = utf8_decode(str_arg(*chars, "strip"));
    auto u = utf8_decode(s);
    std::size_t b = 0, e = u.size();
    if (left)
        while (b < e && set.find(u[b]) != std::u32string::npos) ++b;
    if (right)
        while (e > b && set.find(u[e - 1]) != std::u32string::npos) --e;
    return utf8_encode(std::u32string_view(u).substr(b, e - b));
}

//! Python's str.split(sep, maxsplit).
Val py_split(std::string_view s, const Val* sep, std::int64_t maxsplit) {
    ValList out;
    if (sep && !sep->is_none()) {
        if (!sep->is_str()) str_arg(*sep, "split"); // fails with the type
        const std::string_view sp = sep->as_str();
        if (sp.empty()) throw TemplateRuntimeError("empty separator");
        if (sp.size() == 1 && maxsplit < 0) {
            // the usual split of a path or list at one character: the parts go to the list as they are found
            out.reserve(4);
            const char c = sp[0];
            std::size_t from = 0;
            for (std::size_t i = 0; i < s.size(); ++i)
                if (s[i] == c) {
                    out.push_back(Val::text(s.substr(from, i - from)));
                    from = i + 1;
                }
            out.push_back(Val::text(s.substr(from)));
            return Val::list(std::move(out));
        }
        // Texts split in templates are short (names, paths): plain loops beat calls to memchr.
        const auto find = [&](std::size_t from) -> std::size_t {
            if (sp.size() == 1) {
                for (std::size_t i = from; i < s.size(); ++i)
                    if (s[i] == sp[0]) return i;
                return std::string_view::npos;
            }
            return s.find(sp, from);
        };
        std::size_t parts = 1; // counted first: one allocation for the list
        for (auto at = find(0); at != std::string_view::npos && (maxsplit < 0 || static_cast<std::int64_t>(parts) <= maxsplit);
             at = find(at + sp.size()))
            ++parts;
        out.reserve(parts);
        std::size_t from = 0;
        for (std::int64_t n = 0; maxsplit < 0 || n < maxsplit; ++n) {
            const auto hit = find(from);
            if (hit == std::string_view::npos) break;
            out.push_back(Val::text(s.substr(from, hit - from)));
            from = hit + sp.size();
        }
        out.push_back(Val::text(s.substr(from)));
        return Val::list(std::move(out));
    }
    // runs of white space, with a bound on the number of splits
    std::size_t i = 0;
    std::int64_t n = 0;
    auto skip_ws = [&] {
        const auto rest = lstrip(s.substr(i));
        i = s.size() - rest.size();
    };
    skip_ws();
    while (i < s.size()) {
        if (maxsplit >= 0 && n >= maxsplit) {
            out.push_back(Val::str(std::string(rstrip(s.substr(i)))));
            break;
        }
        std::size_t j = i;
        while (j < s.size()) {
            const auto next = j + char_offset(s.substr(j), 1);
            if (strip(s.substr(j, next - j)).empty()) break;
            j = next;
        }
        out.push_back(Val::str(std::string(s.substr(i, j - i))));
        ++n;
        i = j;
        skip_ws();
    }
    return Val::list(std::move(out));
}

//! Character positions [start, end) of Python's optional start/end arguments, as byte offsets.
std::pair<std::size_t, std::size_t> char_range(std::string_view s, const Val* start, const Val* end) {
    const auto n = static_cast<std::int64_t>(text_length(s));
    auto fix = [n](const Val* v, std::int64_t dflt) {
        if (!v || v->is_none()) return dflt;
        std::int64_t i = int_arg(*v, "slice index");
        if (i < 0) i = std::max<std::int64_t>(0, i + n);
        return std::min(i, n);
    };
    const auto b = fix(start, 0), e = fix(end, n);
    if (b > e) return {std::string_view::npos, 0};
    return {char_offset(s, static_cast<std::size_t>(b)), char_offset(s, static_cast<std::size_t>(e))};
}

// --- attribute getters of map/sort/... -----------------------------------------------------------------

//! `attribute` of the filters: dotted parts, digits read as indexes. Read once per filter call, then
//! applied to every item.
class AttributePath {
public:
    explicit AttributePath(const Val& attribute) {
        if (!attribute.is_str()) {
            parts_.push_back(attribute);
            return;
        }
        for (const auto& part : split(attribute.as_str(), ".")) {
            const bool digits = !part.empty() && part.size() < 19 &&
                                std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
            parts_.push_back(digits ? Val::integer(std::stoll(part)) : Val::str(part));
        }
    }
    //! The text at the path in `item`, read in place, when the path is one key and `item` a referenced map
    //! that holds a text under it; null otherwise (of() then finds the value).
    const std::string* text_in(const Value& item) const {
        if (parts_.size() != 1 || !parts_[0].is_str()) return nullptr;
        const Value* v = find_key(item, parts_[0].as_str());
        return v ? v->get_ptr<const std::string*>() : nullptr;
    }
    Val of(Renderer& r, const Val& item) const {
        if (parts_.size() == 1) return step(r, item, parts_[0]);
        Val cur = item;
        for (const auto& part : parts_) cur = step(r, cur, part);
        return cur;
    }


private:
    ValList parts_;

    static Val step(Renderer& r, const Val& item, const Val& part) {
        // a key of a referenced map, the usual item: found in place
        if (const Value* m = item.json(); m && part.is_str())
            if (const Value* v = find_key(*m, part.as_str())) return Val::ref(*v, item);
        return r.getitem(item, part);
    }
};


Val lower_key(const Val& v, bool case_sensitive) {
    Val key = v;
    if (!case_sensitive && v.is_str()) change_case_of(key, false);
    return key;
}

//! Sort keys per item: the attribute(s) named, lower-cased unless case sensitive.
std::vector<Val> sort_keys(Renderer& r, const ValList& items, const Val* attribute, bool case_sensitive) {
    std::vector<Val> keys;
    keys.reserve(items.size());
    std::vector<AttributePath> paths; // "a, b.c": one per name
    if (attribute && !attribute->is_none()) {
        if (attribute->is_str())
            for (auto& a : split(attribute->as_str(), ",")) paths.emplace_back(Val::str(std::string(strip(a))));
        else
            paths.emplace_back(*attribute);
    }
    for (const auto& item : items) {
        if (paths.size() > 1) {
            ValList parts;
            for (const auto& path : paths) parts.push_back(lower_key(path.of(r, item), case_sensitive));
            keys.push_back(Val::list(std::move(parts), SeqKind::Tuple));
        } else if (paths.size() == 1) {
            keys.push_back(lower_key(paths[0].of(r, item), case_sensitive));
        } else {
            keys.push_back(lower_key(item, case_sensitive));
        }
    }
    return keys;
}

//! -1, 0 or 1 as `x` sorts before, with or after `y`: UTF-8 byte order, which is code point order as in
//! Python. Sort keys are short: a plain loop, no call.
int text_order(std::string_view x, std::string_view y) {
    const std::size_t n = std::min(x.size(), y.size());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) { // eight bytes at a time: keys often share a prefix
        std::uint64_t a, b;
        std::memcpy(&a, x.data() + i, 8);
        std::memcpy(&b, y.data() + i, 8);
        if (a != b) {
            a = __builtin_bswap64(a); // the first byte the most significant
            b = __builtin_bswap64(b);
            return a < b ? -1 : 1;
        }
    }
    for (; i < n; ++i)
        if (x[i] != y[i]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]) ? -1 : 1;
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

ValList sorted(ValList items, const std::vector<Val>& keys, bool reverse) {
    std::vector<std::size_t> idx(items.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    if (std::all_of(keys.begin(), keys.end(), [](const Val& k) { return k.is_str(); })) {
        // texts, the usual keys: compared as bytes (UTF-8 byte order is code point order, as in Python);
        // equal keys keep their order (the position decides), so no stable sort's buffer is needed
        std::vector<std::string_view> texts;
        texts.reserve(keys.size());
        for (const auto& k : keys) texts.push_back(k.as_str());
        std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
            const int c = text_order(texts[a], texts[b]);
            if (c != 0) return reverse ? c > 0 : c < 0;
            return a < b;
        });
    } else {
        std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
            return reverse ? compare(keys[b], keys[a], "<") == -1 : compare(keys[a], keys[b], "<") == -1;
        });
    }
    ValList out;
    out.reserve(items.size());
    for (auto i : idx) out.push_back(std::move(items[i]));
    return out;
}

bool bool_arg(const CallArgs& a, std::size_t pos, std::string_view name, bool dflt) {
    const Val* v = arg(a, pos, name);
    return v ? truthy(*v) : dflt;
}

// --- number parsing like Python's int() and float() ---------------------------------------------------

std::optional<std::int64_t> parse_int(std::string_view text, int base) {
    auto s = strip(text);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.size() > 1 && s[0] == '0') {
        const char p = static_cast<char>(s[1] | 0x20);
        if ((base == 16 && p == 'x') || (base == 8 && p == 'o') || (base == 2 && p == 'b')) {
            s.remove_prefix(2);
            if (!s.empty() && s[0] == '_') s.remove_prefix(1);
        }
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    bool prev_digit = false;
    for (char c : s) {
        if (c == '_') {
            if (!prev_digit) return std::nullopt;
            prev_digit = false;
            continue;
        }
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v))
            throw TemplateRuntimeError("integer value too large");
        prev_digit = true;
    }
    if (!prev_digit) return std::nullopt;
    return neg ? -v : v;
}

std::optional<double> parse_float(std::string_view text) {
    auto s = std::string(strip(text));
    std::string low = to_lower(s);
    std::string_view body = low;
    std::string_view sign;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        sign = body.substr(0, 1);
        body.remove_prefix(1);
    }
    const double sg = sign == "-" ? -1.0 : 1.0;
    if (body == "inf" || body == "infinity") return sg * std::numeric_limits<double>::infinity();
    if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
    std::string clean;
    bool prev_digit = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            if (!prev_digit || i + 1 >= s.size() || !(s[i + 1] >= '0' && s[i + 1] <= '9')) return std::nullopt;
            continue;
        }
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
        prev_digit = c >= '0' && c <= '9';
        clean += c;
    }
    if (clean.find_first_of("0123456789") == std::string::npos) return std::nullopt;
    return read_double(clean);
}

// --- filters -------------------------------------------------------------------------------------------

Val f_replace(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "replace", 3, {"old", "new", "count"});
    const Val* old = arg(a, 0, "old");
    const Val* repl = arg(a, 1, "new");
    if (!old || !repl) throw TemplateRuntimeError("replace() missing required argument");
    const Val* count = arg(a, 2, "count");
    const std::int64_t n = (count && !count->is_none()) ? int_arg(*count, "replace count") : -1;
    v.set_markup(false); // without autoescape, Jinja2 replaces in the plain text
    if (v.is_str() && old->is_str() && repl->is_str()) {
        // Texts never change in place, so a text without a hit is given back as it is (no copy of a long SQL).
        const auto from = old->as_str(), to = repl->as_str();
        if (from.empty()) return Val::str(py_replace(v.as_str(), from, to, n, r));
        const auto text_in = v.as_str();
        if (from.size() == 1 && to.size() == 1) {
            // one character for another: the common case (`replace('-', '_')`), in a single pass
            const void* first = n == 0 ? nullptr : std::memchr(text_in.data(), from[0], text_in.size());
            if (!first) return std::move(v);
            const auto at = static_cast<std::size_t>(static_cast<const char*>(first) - text_in.data());
            const char f = from[0], t = to[0];
            v.change_bytes([&](char* text, std::size_t size) {
                std::int64_t done = 0;
                for (std::size_t i = at; i < size && (n < 0 || done < n); ++i)
                    if (text[i] == f) {
                        text[i] = t;
                        ++done;
                    }
            });
            return std::move(v);
        }
        auto hit = n == 0 ? std::string_view::npos : text_in.find(from);
        if (hit == std::string_view::npos) return std::move(v);
        if (from.size() != to.size()) return Val::str(py_replace(v.as_str(), from, to, n, r));
        // Same length: the hits are overwritten in place, and the size does not change.
        const std::string from_text(from), to_text(to); // the arguments may share the value's text
        v.change_bytes([&](char* text, std::size_t size) {
            const std::string_view view(text, size);
            for (std::int64_t done = 0; hit != std::string::npos && (n < 0 || done < n); ++done) {
                std::memcpy(text + hit, to_text.data(), to_text.size());
                hit = view.find(from_text, hit + from_text.size());
            }
        });
        return std::move(v);
    }
    return Val::str(py_replace(to_str(v), to_str(*old), to_str(*repl), n, r));
}

//! The join filter, appending to `out` (the result, or the output when printed).
bool join_into(Renderer& r, const Val& v, const CallArgs& a, std::string& out) {
    check_args(a, "join", 2, {"d", "attribute"});
    const Val* d = arg(a, 0, "d");
    const Val* attribute = arg(a, 1, "attribute");
    const std::string sep = d ? to_str(*d) : std::string();
    const std::optional<AttributePath> path =
        attribute && !attribute->is_none() ? std::optional<AttributePath>(*attribute) : std::nullopt;
    bool first = true;
    const auto add = [&](const Val& item) {
        if (!first) out += sep;
        first = false;
        append_str(out, path ? path->of(r, item) : item);
        r.check_size(out.size());
    };
    if (v.is_seq()) { // read in place
        for (std::size_t i = 0, n = v.seq_size(); i < n; ++i) add(v.seq_at(i));
    } else {
        for (const auto& item : iterate(v)) add(item);
    }
    return true;
}

Val f_join(Renderer& r, Val& v, const CallArgs& a) {
    Renderer::ScratchText buf(r);
    join_into(r, v, a, buf.text);
    return Val::text(buf.text);
}

// --- filters printed straight to the output (see EmitFn) --------------------------------------------------

bool emit_trim(Renderer&, const Val& v, const CallArgs& a, std::string& out) {
    if (!v.is_str() || !a.args.empty() || !a.kwargs.empty()) return false;
    out += strip_ws(v.as_str(), true, true);
    return true;
}

bool emit_replace(Renderer& r, const Val& v, const CallArgs& a, std::string& out) {
    if (a.args.size() != 2 || !a.kwargs.empty() || !v.is_str() || !a.args[0].is_str() || !a.args[1].is_str()) return false;
    const auto text = v.as_str(), from = a.args[0].as_str(), to = a.args[1].as_str();
    if (from.empty()) return false;
    append_replaced(r, text, from, to, out);
    return true;
}

bool emit_case(const Val& v, const CallArgs& a, std::string& out, bool upper) {
    if (!v.is_str() || !a.args.empty() || !a.kwargs.empty()) return false;
    const auto text = v.as_str();
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false; // the Unicode tables: the filter
    const char first = upper ? 'a' : 'A';
    for (const char c : text) out += static_cast<char>(static_cast<unsigned char>(c - first) < 26 ? c ^ 0x20 : c);
    return true;
}
bool emit_upper(Renderer&, const Val& v, const CallArgs& a, std::string& out) { return emit_case(v, a, out, true); }
bool emit_lower(Renderer&, const Val& v, const CallArgs& a, std::string& out) { return emit_case(v, a, out, false); }

bool emit_join(Renderer& r, const Val& v, const CallArgs& a, std::string& out) { return join_into(r, v, a, out); }

bool emit_default(Renderer&, const Val& v, const CallArgs& a, std::string& out) {
    check_args(a, "default", 2, {"default_value", "boolean"});
    const Val* dflt = arg(a, 0, "default_value");
    const bool boolean = bool_arg(a, 1, "boolean", false);
    if (v.is_undefined() || (boolean && !truthy(v))) {
        if (dflt) append_str(out, *dflt);
    } else {
        append_str(out, v);
    }
    return true;
}

Val f_length(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "length", 0, {});
    return Val::integer(static_cast<std::int64_t>(length(v)));
}

Val f_default(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "default", 2, {"default_value", "boolean"});
    const Val* dflt = arg(a, 0, "default_value");
    const bool boolean = bool_arg(a, 1, "boolean", false);
    if (v.is_undefined() || (boolean && !truthy(v))) return dflt ? *dflt : Val::str("");
    return v;
}

Val f_upper(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "upper", 0, {});
    if (v.is_str()) {
        change_case_of(v, true);
        return std::move(v);
    }
    return Val::str(change_case(to_str(v), true));
}

Val f_lower(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "lower", 0, {});
    if (v.is_str()) {
        change_case_of(v, false);
        return std::move(v);
    }
    return Val::str(change_case(to_str(v), false));
}

Val f_trim(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "trim", 1, {"chars"});
    if (v.is_str()) {
        const Val* chars = arg(a, 0, "chars");
        if (!chars || chars->is_none()) {
            const auto text = v.as_str();
            const auto stripped = strip_ws(text, true, true);
            if (stripped.size() == text.size()) return std::move(v);
            v.set_str(stripped); // a part of the text itself, which set_str allows
            return std::move(v);
        }
        return Val::str(py_strip(v.as_str(), chars, true, true));
    }
    return Val::str(py_strip(to_str(v), arg(a, 0, "chars"), true, true));
}

Val f_first(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "first", 0, {});
    if (v.is_seq()) return v.seq_size() ? v.seq_at(0) : Val::undefined("No first item, sequence was empty.");
    ValList items = iterate(v);
    if (items.empty()) return Val::undefined("No first item, sequence was empty.");
    return items.front();
}

Val f_last(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "last", 0, {});
    if (v.is_seq()) return v.seq_size() ? v.seq_at(v.seq_size() - 1) : Val::undefined("No last item, sequence was empty.");
    ValList items = iterate(v);
    if (items.empty()) return Val::undefined("No last item, sequence was empty.");
    return items.back();
}

Val f_list(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "list", 0, {});
    return Val::list(iterate(v));
}

Val f_string(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "string", 0, {});
    return text_like(v, to_str(v));
}

Val f_int(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "int", 2, {"default", "base"});
    const Val* dflt = arg(a, 0, "default");
    const Val* base_v = arg(a, 1, "base");
    const Val fallback = dflt ? *dflt : Val::integer(0);
    const std::int64_t base = base_v ? int_arg(*base_v, "int base") : 10;
    if (v.is_undefined()) raise_undefined(v);
    if (v.is_int() || v.is_bool()) return Val::integer(v.as_int());
    auto from_float = [&](double d) -> Val {
        if (std::isnan(d)) return fallback;
        return Val::integer(float_to_int(d));
    };
    if (v.is_float()) return from_float(v.as_float());
    if (v.is_str()) {
        if (base < 2 || base > 36) return fallback;
        if (auto i = parse_int(v.as_str(), static_cast<int>(base))) return Val::integer(*i);
        if (auto d = parse_float(v.as_str())) return from_float(*d);
    }
    return fallback;
}

Val f_float(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "float", 1, {"default"});
    const Val* dflt = arg(a, 0, "default");
    if (v.is_undefined()) raise_undefined(v);
    if (v.is_number() || v.is_bool()) return Val::real(v.as_float());
    if (v.is_str())
        if (auto d = parse_float(v.as_str())) return Val::real(*d);
    return dflt ? *dflt : Val::real(0.0);
}

Val f_format(Renderer& r, Val& v, const CallArgs& a) {
    if (!a.args.empty() && !a.kwargs.empty())
        throw TemplateRuntimeError("can't handle positional and keyword arguments at the same time");
    Val args;
    if (!a.kwargs.empty()) {
        DictData d;
        for (auto& [k, val] : a.kwargs) d.set(Val::str(k), val);
        args = Val::dict(std::move(d));
    } else {
        args = Val::list(a.args, SeqKind::Tuple);
    }
    return text_like(v, percent_format(r, to_str(v), args, v.is_markup()));
}

Val f_indent(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "indent", 3, {"width", "first", "blank"});
    if (v.is_undefined()) raise_undefined(v); // Jinja2 adds a line feed to the value itself
    const Val* width = arg(a, 0, "width");
    std::string ind;
    if (width && width->is_str()) {
        ind = std::string(width->as_str());
    } else {
        const auto w = std::max<std::int64_t>(0, width ? int_arg(*width, "indent width") : 4);
        r.check_size(static_cast<std::size_t>(w));
        ind = std::string(static_cast<std::size_t>(w), ' ');
    }
    const bool first = bool_arg(a, 1, "first", false);
    const bool blank = bool_arg(a, 2, "blank", false);
    std::string s = to_str(v) + "\n";
    const auto lines = splitlines(s);
    std::string out;
    if (blank) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) out += "\n" + ind;
            out += lines[i];
            r.check_size(out.size());
        }
    } else {
        out = lines.empty() ? std::string() : lines[0];
        for (std::size_t i = 1; i < lines.size(); ++i) {
            out += "\n";
            if (!lines[i].empty()) out += ind;
            out += lines[i];
            r.check_size(out.size());
        }
    }
    if (first) out = ind + out;
    r.check_size(out.size());
    return text_like(v, std::move(out));
}

Val f_map(Renderer& r, Val& v, const CallArgs& a) {
    ValList out;
    ValList items = truthy(v) ? iterate(v) : ValList{};
    if (a.args.empty() && arg(a, 0, "attribute")) {
        const Val attribute = *arg(a, 0, "attribute");
        const Val* dflt = nullptr;
        for (const auto& [k, val] : a.kwargs) {
            if (k == "default") dflt = &val;
            else if (k != "attribute") throw TemplateRuntimeError(fmt::format("Unexpected keyword argument '{}'", k));
        }
        const AttributePath path(attribute);
        out.reserve(items.size());
        for (const auto& item : items) {
            Val x = path.of(r, item);
            out.push_back(x.is_undefined() && dflt ? *dflt : std::move(x));
        }
        return Val::list(std::move(out));
    }
    if (a.args.empty()) throw TemplateRuntimeError("map requires a filter argument");
    const std::string name = str_arg(a.args[0], "map");
    CallArgs rest;
    rest.args.assign(a.args.begin() + 1, a.args.end());
    rest.kwargs = a.kwargs;
    for (auto& item : items) {
        CallArgs copy = rest;
        out.push_back(r.apply_filter(name, item, copy));
    }
    return Val::list(std::move(out));
}

Val select_impl(Renderer& r, Val& v, const CallArgs& a, bool attr, bool keep) {
    ValList items = truthy(v) ? iterate(v) : ValList{};
    std::size_t at = 0;
    Val attribute;
    if (attr) {
        if (a.args.empty()) throw TemplateRuntimeError("Missing parameter for attribute name");
        attribute = a.args[0];
        at = 1;
    }
    std::string test;
    if (a.args.size() > at) test = str_arg(a.args[at], "select test");
    CallArgs rest;
    if (a.args.size() > at + 1) rest.args.assign(a.args.begin() + static_cast<long>(at) + 1, a.args.end());
    rest.kwargs = a.kwargs;
    ValList out;
    const std::optional<AttributePath> path = attr ? std::optional<AttributePath>(attribute) : std::nullopt;
    for (auto& item : items) {
        const Val x = path ? path->of(r, item) : item;
        bool ok;
        if (test.empty()) {
            ok = truthy(x);
        } else {
            CallArgs copy = rest;
            ok = r.apply_test(test, x, copy);
        }
        if (ok == keep) out.push_back(item);
    }
    return Val::list(std::move(out));
}

Val f_select(Renderer& r, Val& v, const CallArgs& a) { return select_impl(r, v, a, false, true); }
Val f_reject(Renderer& r, Val& v, const CallArgs& a) { return select_impl(r, v, a, false, false); }
Val f_selectattr(Renderer& r, Val& v, const CallArgs& a) { return select_impl(r, v, a, true, true); }
Val f_rejectattr(Renderer& r, Val& v, const CallArgs& a) { return select_impl(r, v, a, true, false); }

//! Sorts the list `v` by text keys made in one buffer, the items read in place; none when a key is not a
//! text (then the general sort decides, as Python compares mixed keys).
std::optional<Val> sort_by_text(Renderer& r, const Val& v, const Val* attribute, bool case_sensitive, bool reverse) {
    const std::optional<AttributePath> path =
        attribute && !attribute->is_none() && !(attribute->is_str() && attribute->as_str().find(',') != std::string_view::npos)
            ? std::optional<AttributePath>(*attribute)
            : std::nullopt;
    if (attribute && !attribute->is_none() && !path) return std::nullopt; // several attributes: tuples of keys
    const std::size_t n = v.seq_size();
    std::string keys;
    keys.reserve(n * 16);
    std::vector<std::pair<std::size_t, std::size_t>> spans; // offset and length of each key in `keys`
    spans.reserve(n);
    const Value* array = v.json(); // a referenced list: its maps' texts are read in place
    for (std::size_t i = 0; i < n; ++i) {
        const std::string* in_place = path && array ? path->text_in((*array)[i]) : nullptr;
        Val key;
        if (!in_place) {
            const Val item = v.seq_at(i);
            key = path ? path->of(r, item) : item;
            if (!key.is_str()) return std::nullopt;
        }
        const std::string_view text = in_place ? std::string_view(*in_place) : key.as_str();
        const std::size_t at = keys.size();
        if (case_sensitive) {
            keys += text;
        } else if (is_ascii(text)) {
            keys += text;
            ascii_case_in_place(keys.data() + at, text.size(), false);
        } else {
            keys += to_lower(text);
        }
        spans.emplace_back(at, keys.size() - at);
    }
    std::vector<std::pair<std::string_view, std::size_t>> order; // made once `keys` is complete
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i) order.emplace_back(std::string_view(keys.data() + spans[i].first, spans[i].second), i);
    std::sort(order.begin(), order.end(), [reverse](const auto& a, const auto& b) {
        const int c = text_order(a.first, b.first);
        if (c != 0) return reverse ? c > 0 : c < 0;
        return a.second < b.second; // equal keys keep their order
    });
    ValList out;
    out.reserve(n);
    for (const auto& entry : order) out.push_back(v.seq_at(entry.second));
    return Val::list(std::move(out));
}

Val f_sort(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "sort", 3, {"reverse", "case_sensitive", "attribute"});
    const bool reverse = bool_arg(a, 0, "reverse", false);
    const bool cs = bool_arg(a, 1, "case_sensitive", false);
    if (v.is_seq())
        if (auto done = sort_by_text(r, v, arg(a, 2, "attribute"), cs, reverse)) return std::move(*done);
    ValList items = iterate(v);
    const auto keys = sort_keys(r, items, arg(a, 2, "attribute"), cs);
    return Val::list(sorted(std::move(items), keys, reverse));
}

Val f_unique(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "unique", 2, {"case_sensitive", "attribute"});
    const bool cs = bool_arg(a, 0, "case_sensitive", false);
    ValList items = iterate(v);
    const auto keys = sort_keys(r, items, arg(a, 1, "attribute"), cs);
    ValList out;
    std::vector<Val> seen;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (std::any_of(seen.begin(), seen.end(), [&](const Val& s) { return equals(s, keys[i]); })) continue;
        seen.push_back(keys[i]);
        out.push_back(items[i]);
    }
    return Val::list(std::move(out));
}

Val f_items(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "items", 0, {});
    if (v.is_undefined()) return Val::list({});
    if (!v.is_dict()) throw TemplateRuntimeError("Can only get item pairs from a mapping.");
    ValList out;
    for (auto& [k, val] : v.dict_items()) out.push_back(Val::list({k, val}, SeqKind::Tuple));
    return Val::list(std::move(out));
}

Val f_dictsort(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "dictsort", 3, {"case_sensitive", "by", "reverse"});
    const bool cs = bool_arg(a, 0, "case_sensitive", false);
    const Val* by = arg(a, 1, "by");
    const bool reverse = bool_arg(a, 2, "reverse", false);
    int pos = 0;
    if (by) {
        const std::string b = to_str(*by);
        if (b == "value") pos = 1;
        else if (b != "key") throw TemplateRuntimeError("You can only sort by either 'key' or 'value'");
    }
    if (!v.is_dict()) throw TemplateRuntimeError(fmt::format("'{}' object has no attribute 'items'", type_name(v)));
    ValList items;
    std::vector<Val> keys;
    for (auto& [k, val] : v.dict_items()) {
        keys.push_back(lower_key(pos == 0 ? k : val, cs));
        items.push_back(Val::list({k, val}, SeqKind::Tuple));
    }
    return Val::list(sorted(std::move(items), keys, reverse));
}

Val f_safe(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "safe", 0, {});
    return Val::markup(to_str(v));
}

Val f_capitalize(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "capitalize", 0, {});
    return text_like(v, capitalize(to_str(v)));
}

Val f_title(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "title", 0, {});
    // Words begin after blanks, "-", "(", "{", "[" and "<".
    const std::string s = to_str(v);
    std::string out;
    std::size_t i = 0;
    auto is_sep = [&](std::size_t at, std::size_t& len) {
        len = char_offset(std::string_view(s).substr(at), 1);
        const auto ch = std::string_view(s).substr(at, len);
        if (ch.size() == 1 && std::strchr("-({[<", ch[0])) return true;
        return strip(ch).empty();
    };
    while (i < s.size()) {
        std::size_t len = 0;
        std::size_t j = i;
        while (j < s.size() && is_sep(j, len)) j += len;
        out += s.substr(i, j - i);
        std::size_t k = j;
        while (k < s.size() && !is_sep(k, len)) k += len;
        if (k > j) { // a word: its first character upper case, the rest lower case as a text of its own
            const auto word = std::string_view(s).substr(j, k - j);
            const auto first_len = char_offset(word, 1);
            out += to_upper(word.substr(0, first_len));
            out += to_lower(word.substr(first_len));
        }
        i = k;
    }
    return Val::str(std::move(out));
}

Val f_round(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "round", 2, {"precision", "method"});
    const Val* p = arg(a, 0, "precision");
    const Val* m = arg(a, 1, "method");
    const std::int64_t precision = p ? int_arg(*p, "round precision") : 0;
    const std::string method = m ? to_str(*m) : "common";
    if (method != "common" && method != "ceil" && method != "floor")
        throw TemplateRuntimeError("method must be common, ceil or floor");
    if (v.is_undefined()) raise_undefined(v);
    if (!v.is_number() && !v.is_bool())
        throw TemplateRuntimeError(fmt::format("type {} doesn't define __round__ method", type_name(v)));
    if (method == "common") {
        if (v.is_float()) return Val::real(round_half_even(v.as_float(), static_cast<int>(precision)));
        if (precision >= 0) return Val::integer(v.as_int());
        return Val::integer(static_cast<std::int64_t>(round_half_even(static_cast<double>(v.as_int()), static_cast<int>(precision))));
    }
    const double scale = std::pow(10.0, static_cast<double>(precision));
    const double x = v.as_float() * scale;
    return Val::real((method == "ceil" ? std::ceil(x) : std::floor(x)) / scale);
}

Val f_abs(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "abs", 0, {});
    if (v.is_float()) return Val::real(std::fabs(v.as_float()));
    if (v.is_int() || v.is_bool()) {
        if (v.as_int() == std::numeric_limits<std::int64_t>::min()) throw TemplateRuntimeError("integer result too large");
        return Val::integer(std::llabs(v.as_int()));
    }
    if (v.is_undefined()) raise_undefined(v);
    throw TemplateRuntimeError(fmt::format("bad operand type for abs(): '{}'", type_name(v)));
}

Val f_sum(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "sum", 2, {"attribute", "start"});
    const Val* attribute = arg(a, 0, "attribute");
    const Val* start = arg(a, 1, "start");
    Val total = start ? *start : Val::integer(0);
    const std::optional<AttributePath> path =
        attribute && !attribute->is_none() ? std::optional<AttributePath>(*attribute) : std::nullopt;
    for (const auto& item : iterate(v)) {
        const Val x = path ? path->of(r, item) : item;
        if (total.is_str() || x.is_str())
            throw TemplateRuntimeError("unsupported operand type(s) for +: 'int' and 'str'");
        total = r.binary("+", total, x);
    }
    return total;
}

Val min_max(Renderer& r, Val& v, const CallArgs& a, bool want_max) {
    check_args(a, want_max ? "max" : "min", 2, {"case_sensitive", "attribute"});
    const bool cs = bool_arg(a, 0, "case_sensitive", false);
    const Val* attribute = arg(a, 1, "attribute");
    if (v.is_seq() && (!attribute || attribute->is_none())) {
        // a list read in place, each key made when compared: the usual [a, b]|max
        const std::size_t n = v.seq_size();
        if (n == 0) return Val::undefined("No aggregated item, sequence was empty.");
        Val best = v.seq_at(0), best_key = lower_key(best, cs);
        for (std::size_t i = 1; i < n; ++i) {
            Val item = v.seq_at(i), key = lower_key(item, cs);
            const int c = compare(key, best_key, want_max ? ">" : "<");
            if (want_max ? c == 1 : c == -1) {
                best = std::move(item);
                best_key = std::move(key);
            }
        }
        return best;
    }
    ValList items = iterate(v);
    if (items.empty()) return Val::undefined("No aggregated item, sequence was empty.");
    const auto keys = sort_keys(r, items, attribute, cs);
    std::size_t best = 0;
    for (std::size_t i = 1; i < items.size(); ++i) {
        const int c = compare(keys[i], keys[best], want_max ? ">" : "<");
        if (want_max ? c == 1 : c == -1) best = i;
    }
    return items[best];
}

Val f_min(Renderer& r, Val& v, const CallArgs& a) { return min_max(r, v, a, false); }

Val f_max(Renderer& r, Val& v, const CallArgs& a) { return min_max(r, v, a, true); }

Val f_wordcount(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "wordcount", 0, {});
    static const Regex word("\\w+");
    return Val::integer(static_cast<std::int64_t>(word.find_all(to_str(v)).size()));
}

Val f_truncate(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "truncate", 4, {"length", "killwords", "end", "leeway"});
    const Val* len_v = arg(a, 0, "length");
    const std::int64_t len = len_v ? int_arg(*len_v, "truncate length") : 255;
    const bool killwords = bool_arg(a, 1, "killwords", false);
    const Val* end_v = arg(a, 2, "end");
    std::string end = end_v ? to_str(*end_v) : "...";
    const Val* leeway_v = arg(a, 3, "leeway");
    const std::int64_t leeway = leeway_v && !leeway_v->is_none() ? int_arg(*leeway_v, "truncate leeway") : 5;
    const auto end_len = static_cast<std::int64_t>(text_length(end));
    if (len < end_len) throw TemplateRuntimeError(fmt::format("expected length >= {}, got {}", end_len, len));
    if (leeway < 0) throw TemplateRuntimeError(fmt::format("expected leeway >= 0, got {}", leeway));
    if (!v.is_str()) {
        // Jinja2 measures the value itself: a short list or map comes back as it is, a long one cannot be cut
        if (static_cast<std::int64_t>(length(v)) <= len + leeway) return std::move(v);
        throw TemplateRuntimeError(fmt::format("truncate: cannot cut a value of type '{}'", type_name(v)));
    }
    const std::string s = to_str(v);
    if (static_cast<std::int64_t>(text_length(s)) <= len + leeway) return text_like(v, s);
    if (v.is_markup() && !(end_v && end_v->is_markup())) end = html_escape(end); // Markup + text escapes the text
    std::string head = s.substr(0, char_offset(s, static_cast<std::size_t>(len - end_len)));
    if (killwords) return text_like(v, head + end);
    const auto sp = head.rfind(' ');
    if (sp != std::string::npos) head.resize(sp);
    return text_like(v, head + end);
}

Val f_reverse(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "reverse", 0, {});
    if (v.is_str()) {
        std::u32string u = utf8_decode(v.as_str());
        std::reverse(u.begin(), u.end());
        return text_like(v, utf8_encode(u));
    }
    if (v.is_none() || v.is_number() || v.is_bool() || v.is_function()) throw TemplateRuntimeError("argument must be iterable");
    ValList items = iterate(v);
    std::reverse(items.begin(), items.end());
    return Val::list(std::move(items));
}

Val f_batch(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "batch", 2, {"linecount", "fill_with"});
    const Val* count_v = arg(a, 0, "linecount");
    if (!count_v) throw TemplateRuntimeError("batch() missing required argument 'linecount'");
    const std::int64_t count = int_arg(*count_v, "batch linecount");
    const Val* fill = arg(a, 1, "fill_with");
    ValList out, cur;
    for (auto& item : iterate(v)) {
        if (static_cast<std::int64_t>(cur.size()) == count) out.push_back(Val::list(std::exchange(cur, {})));
        cur.push_back(std::move(item));
    }
    if (!cur.empty()) {
        if (fill && !fill->is_none() && static_cast<std::int64_t>(cur.size()) < count) {
            r.count_iterations(static_cast<std::size_t>(count) - cur.size()); // the fill is built like loop items
            cur.resize(static_cast<std::size_t>(count), *fill);
        }
        out.push_back(Val::list(std::move(cur)));
    }
    return Val::list(std::move(out));
}

Val f_slice(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "slice", 2, {"slices", "fill_with"});
    const Val* slices_v = arg(a, 0, "slices");
    if (!slices_v) throw TemplateRuntimeError("slice() missing required argument 'slices'");
    const std::int64_t slices = int_arg(*slices_v, "slice slices");
    const Val* fill = arg(a, 1, "fill_with");
    const ValList seq = iterate(v);
    if (slices == 0) throw TemplateRuntimeError("integer division or modulo by zero");
    if (slices < 0) return Val::list({});
    r.count_iterations(static_cast<std::size_t>(slices));
    const auto length = static_cast<std::int64_t>(seq.size());
    const std::int64_t per_slice = length / slices, with_extra = length % slices;
    ValList out;
    std::int64_t offset = 0;
    for (std::int64_t k = 0; k < slices; ++k) {
        const std::int64_t start = offset + k * per_slice;
        if (k < with_extra) ++offset;
        const std::int64_t end = offset + (k + 1) * per_slice;
        ValList part(seq.begin() + start, seq.begin() + end);
        if (fill && !fill->is_none() && k >= with_extra) part.push_back(*fill);
        out.push_back(Val::list(std::move(part)));
    }
    return Val::list(std::move(out));
}

//! Python's str.center: the extra blank goes left when both the margin and the width are odd.
std::string center_text(std::string_view s, std::int64_t width, std::string_view fill, Renderer& r) {
    const auto len = static_cast<std::int64_t>(text_length(s));
    if (width <= len) return std::string(s);
    const std::int64_t margin = width - len;
    const std::int64_t left = margin / 2 + (margin & width & 1);
    r.check_size(s.size() + static_cast<std::size_t>(margin) * fill.size());
    std::string out;
    for (std::int64_t i = 0; i < left; ++i) out += fill;
    out += s;
    for (std::int64_t i = left; i < margin; ++i) out += fill;
    return out;
}

Val f_center(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "center", 1, {"width"});
    const Val* width = arg(a, 0, "width");
    return text_like(v, center_text(to_str(v), width ? int_arg(*width, "center width") : 80, " ", r));
}

Val f_wordwrap(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "wordwrap", 4, {"width", "break_long_words", "wrapstring", "break_on_hyphens"});
    if (v.is_undefined()) raise_undefined(v);
    const Val* width = arg(a, 0, "width");
    const Val* wrapstring = arg(a, 2, "wrapstring");
    const std::string sep = wrapstring && !wrapstring->is_none() ? str_arg(*wrapstring, "wordwrap wrapstring") : "\n";
    return Val::str(word_wrap(r, to_str(v), width ? int_arg(*width, "wordwrap width") : 79,
                              bool_arg(a, 1, "break_long_words", true), sep, bool_arg(a, 3, "break_on_hyphens", true)));
}

Val f_tojson(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "tojson", 1, {"indent"});
    const Val* indent = arg(a, 0, "indent");
    std::string out = to_json(v, indent ? *indent : Val::none());
    r.check_size(out.size());
    return Val::markup(std::move(out));
}

// A value as a literal of the query's engine, so that a template can write a request value (a member key
// of the statement's filters) into SQL: the text goes through the engine's own literal writer, which
// escapes every character the engine would read otherwise. A whole number stays a number.
Val f_sql_literal(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "sql_literal", 0, {});
    const SqlLiteral* literal = r.sql_literal();
    if (!literal)
        throw TemplateRuntimeError("sql_literal: no SQL engine to write the literal for in this render");
    if (v.is_int()) return Val::str(to_str(v));
    std::string text;
    try {
        text = (*literal)(to_str(v));
    } catch (const std::invalid_argument& e) {
        throw TemplateRuntimeError(fmt::format("sql_literal: {}", e.what()));
    }
    r.check_size(text.size());
    return Val::str(std::move(text));
}

Val f_escape(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "escape", 0, {});
    if (v.is_markup()) return std::move(v);
    return Val::markup(html_escape(to_str(v)));
}

Val f_forceescape(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "forceescape", 0, {});
    return Val::markup(html_escape(to_str(v)));
}

Val f_striptags(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "striptags", 0, {});
    return Val::str(strip_tags(to_str(v)));
}

Val f_urlencode(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "urlencode", 0, {});
    // a text, or anything that cannot be iterated, is quoted as one value; pairs become a query
    const bool iterable = v.is_seq() || v.is_dict() || v.is_undefined() || (v.is_object() && v.object()->iterate());
    if (v.is_str() || !iterable) return Val::str(url_quote(to_str(v), false));
    std::string out;
    const auto add = [&](const Val& key, const Val& value) {
        if (!out.empty()) out += '&';
        out += url_quote(to_str(key), true);
        out += '=';
        out += url_quote(to_str(value), true);
        r.check_size(out.size());
    };
    if (v.is_dict()) {
        for (const auto& [key, value] : v.dict_items()) add(key, value);
        return Val::str(std::move(out));
    }
    for (const auto& pair : iterate(v)) {
        const ValList kv = iterate(pair);
        if (kv.size() != 2)
            throw TemplateRuntimeError(kv.size() < 2 ? fmt::format("not enough values to unpack (expected 2, got {})", kv.size())
                                                     : "too many values to unpack (expected 2)");
        add(kv[0], kv[1]);
    }
    return Val::str(std::move(out));
}

Val f_groupby(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "groupby", 3, {"attribute", "default", "case_sensitive"});
    const Val* attribute = arg(a, 0, "attribute");
    if (!attribute) throw TemplateRuntimeError("groupby() missing required argument 'attribute'");
    const Val* dflt = arg(a, 1, "default");
    const bool cs = bool_arg(a, 2, "case_sensitive", false);
    ValList items = iterate(v);
    const AttributePath path(*attribute);
    auto value_of = [&](const Val& item) {
        Val x = path.of(r, item);
        return x.is_undefined() && dflt && !dflt->is_none() ? *dflt : x;
    };
    std::vector<Val> keys;
    keys.reserve(items.size());
    for (const auto& item : items) keys.push_back(lower_key(value_of(item), cs));
    // sorted by key (stable), then runs of equal keys; the group's name is the first item's own value
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return compare(keys[x], keys[y], "<") == -1; });
    ValList out;
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i;
        ValList members;
        while (j < order.size() && equals(keys[order[j]], keys[order[i]])) members.push_back(items[order[j++]]);
        Val group = Val::list({cs ? keys[order[i]] : value_of(items[order[i]]), Val::list(std::move(members))}, SeqKind::Tuple);
        const_cast<ListData*>(group.list_data())->group = true;
        out.push_back(std::move(group));
        i = j;
    }
    return Val::list(std::move(out));
}

Val f_filesizeformat(Renderer&, Val& v, const CallArgs& a) {
    check_args(a, "filesizeformat", 1, {"binary"});
    const bool binary = bool_arg(a, 0, "binary", false);
    double bytes;
    if (v.is_number() || v.is_bool()) {
        bytes = v.as_float();
    } else if (v.is_str()) {
        const auto d = parse_float(v.as_str());
        if (!d) throw TemplateRuntimeError(fmt::format("could not convert string to float: {}", py_repr(v.as_str())));
        bytes = *d;
    } else {
        if (v.is_undefined()) raise_undefined(v);
        throw TemplateRuntimeError(fmt::format("float() argument must be a string or a real number, not '{}'", type_name(v)));
    }
    static constexpr const char* decimal[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static constexpr const char* binary_units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    const double base = binary ? 1024.0 : 1000.0;
    if (bytes == 1.0) return Val::str("1 Byte");
    if (bytes < base) return Val::str(fmt::format("{} Bytes", float_to_int(bytes)));
    for (int i = 0; i < 8; ++i) {
        const double unit = std::pow(base, i + 2);
        if (bytes < unit || i == 7)
            return Val::str(fmt::format("{:.1f} {}", base * bytes / unit, binary ? binary_units[i] : decimal[i]));
    }
    return Val::str("");
}

Val f_xmlattr(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "xmlattr", 1, {"autospace"});
    const bool autospace = bool_arg(a, 0, "autospace", true);
    if (!v.is_dict()) throw TemplateRuntimeError(fmt::format("'{}' object has no attribute 'items'", type_name(v)));
    std::string out;
    for (const auto& [key, value] : v.dict_items()) {
        if (value.is_none() || value.is_undefined()) continue;
        if (!key.is_str()) throw TemplateRuntimeError(fmt::format("expected string or bytes-like object, got '{}'", type_name(key)));
        const auto k = key.as_str();
        if (k.find_first_of(" \t\n\r\f\v/>=") != std::string_view::npos)
            throw TemplateRuntimeError(fmt::format("Invalid character in attribute name: {}", py_repr(k)));
        if (!out.empty()) out += ' ';
        out += key.is_markup() ? std::string(k) : html_escape(k);
        out += "=\"";
        out += value.is_markup() ? std::string(value.as_str()) : html_escape(to_str(value));
        out += '"';
        r.check_size(out.size());
    }
    if (autospace && !out.empty()) out.insert(0, 1, ' ');
    return Val::str(std::move(out));
}

//! `obj|attr(name)`: an attribute without the fallback to an item (`obj.name` falls back).
Val f_attr(Renderer& r, Val& v, const CallArgs& a) {
    check_args(a, "attr", 1, {"name"});
    const Val* name = arg(a, 0, "name");
    if (!name) throw TemplateRuntimeError("attr() missing required argument 'name'");
    if (!name->is_str()) throw TemplateRuntimeError(fmt::format("attribute name must be string, not '{}'", type_name(*name)));
    if (v.is_undefined()) raise_undefined(v);
    if (v.is_object())
        if (auto x = v.object()->attr(name->as_str())) return std::move(*x);
    if (auto x = builtin_attr(v, name->as_str())) return std::move(*x);
    return Val::undefined(fmt::format("{} has no attribute {}", v.is_none() ? "None" : fmt::format("'{} object'", type_name(v)),
                                      py_repr(name->as_str())));
}

// --- tests ---------------------------------------------------------------------------------------------

bool t_defined(Renderer&, const Val& v, const CallArgs&) { return !v.is_undefined(); }
bool t_undefined(Renderer&, const Val& v, const CallArgs&) { return v.is_undefined(); }
bool t_none(Renderer&, const Val& v, const CallArgs&) { return v.is_none(); }
bool t_string(Renderer&, const Val& v, const CallArgs&) { return v.is_str(); }
bool t_number(Renderer&, const Val& v, const CallArgs&) { return v.is_number() || v.is_bool(); }
bool t_integer(Renderer&, const Val& v, const CallArgs&) { return v.is_int(); }
bool t_float(Renderer&, const Val& v, const CallArgs&) { return v.is_float(); }
bool t_mapping(Renderer&, const Val& v, const CallArgs&) { return v.is_dict(); }
bool t_sequence(Renderer&, const Val& v, const CallArgs&) {
    return v.is_str() || v.is_seq() || v.is_dict() || v.is_undefined() ||
           (v.is_object() && v.object()->length().has_value());
}
bool t_iterable(Renderer&, const Val& v, const CallArgs&) {
    return v.is_str() || v.is_seq() || v.is_dict() || v.is_undefined() ||
           (v.is_object() && v.object()->iterate().has_value());
}
bool t_callable(Renderer&, const Val& v, const CallArgs&) { return v.is_function() || v.is_undefined(); }
bool t_escaped(Renderer&, const Val& v, const CallArgs&) { return v.is_markup(); }
bool t_filter(Renderer&, const Val& v, const CallArgs&) { return v.is_str() && find_filter(v.as_str()); }
bool t_test(Renderer&, const Val& v, const CallArgs&) { return v.is_str() && find_test(v.as_str()); }
bool t_true(Renderer&, const Val& v, const CallArgs&) { return v.is_bool() && v.as_bool(); }
bool t_false(Renderer&, const Val& v, const CallArgs&) { return v.is_bool() && !v.as_bool(); }
bool t_boolean(Renderer&, const Val& v, const CallArgs&) { return v.is_bool(); }

const Val& other_arg(const CallArgs& a, std::string_view test) {
    if (a.args.empty()) throw TemplateRuntimeError(fmt::format("test '{}' needs an argument", test));
    return a.args[0];
}

bool t_in(Renderer&, const Val& v, const CallArgs& a) { return contains(other_arg(a, "in"), v); }
bool t_eq(Renderer&, const Val& v, const CallArgs& a) { return equals(v, other_arg(a, "eq")); }
bool t_ne(Renderer&, const Val& v, const CallArgs& a) { return !equals(v, other_arg(a, "ne")); }
bool t_lt(Renderer&, const Val& v, const CallArgs& a) { return compare(v, other_arg(a, "lt"), "<") == -1; }
bool t_le(Renderer&, const Val& v, const CallArgs& a) {
    const int c = compare(v, other_arg(a, "le"), "<=");
    return c == -1 || c == 0;
}
bool t_gt(Renderer&, const Val& v, const CallArgs& a) { return compare(v, other_arg(a, "gt"), ">") == 1; }
bool t_ge(Renderer&, const Val& v, const CallArgs& a) {
    const int c = compare(v, other_arg(a, "ge"), ">=");
    return c == 1 || c == 0;
}

std::int64_t py_mod_zero(Renderer&, const Val& v, const Val& n) {
    if ((v.is_int() || v.is_bool()) && (n.is_int() || n.is_bool())) {
        if (n.as_int() == 0) throw TemplateRuntimeError("integer division or modulo by zero");
        return v.as_int() % n.as_int() == 0 ? 0 : 1;
    }
    if ((v.is_number() || v.is_bool()) && (n.is_number() || n.is_bool())) {
        if (n.as_float() == 0.0) throw TemplateRuntimeError("float modulo");
        return std::fmod(v.as_float(), n.as_float()) == 0.0 ? 0 : 1;
    }
    if (v.is_undefined()) raise_undefined(v);
    throw TemplateRuntimeError(fmt::format("unsupported operand type(s) for %: '{}' and '{}'", type_name(v), type_name(n)));
}

//! value % 2 as Python computes it, for even/odd.
double mod2(const Val& v) {
    if (v.is_int() || v.is_bool()) {
        const auto m = v.as_int() % 2;
        return m < 0 ? static_cast<double>(m + 2) : static_cast<double>(m);
    }
    if (v.is_float()) {
        double m = std::fmod(v.as_float(), 2.0);
        if (m < 0) m += 2.0;
        return m;
    }
    if (v.is_undefined()) raise_undefined(v);
    throw TemplateRuntimeError(fmt::format("unsupported operand type(s) for %: '{}' and 'int'", type_name(v)));
}
bool t_even(Renderer&, const Val& v, const CallArgs&) { return mod2(v) == 0.0; }
bool t_odd(Renderer&, const Val& v, const CallArgs&) { return mod2(v) == 1.0; }
bool t_divisibleby(Renderer& r, const Val& v, const CallArgs& a) { return py_mod_zero(r, v, other_arg(a, "divisibleby")) == 0; }

//! Python's str.islower / isupper: at least one character of the case asked for, and none of the other
//! case or in title case.
bool cased(std::string_view s, bool want_lower) {
    bool any = false;
    for (char32_t c : utf8_decode(s)) {
        if ((want_lower ? is_uppercase(c) : is_lowercase(c)) || is_titlecase(c)) return false;
        if (want_lower ? is_lowercase(c) : is_uppercase(c)) any = true;
    }
    return any;
}
bool t_lower(Renderer&, const Val& v, const CallArgs&) { return cased(to_str(v), true); }
bool t_upper(Renderer&, const Val& v, const CallArgs&) { return cased(to_str(v), false); }

bool t_sameas(Renderer&, const Val& v, const CallArgs& a) {
    const Val& o = other_arg(a, "sameas");
    if (v.kind() != o.kind()) return false;
    switch (v.kind()) {
    case Val::Kind::None: return true;
    case Val::Kind::Bool: return v.as_bool() == o.as_bool();
    case Val::Kind::Int: return v.as_int() == o.as_int() && v.as_int() >= -5 && v.as_int() <= 256;
    case Val::Kind::Json: return v.json() == o.json();
    case Val::Kind::List: return v.list_data() == o.list_data();
    case Val::Kind::Dict: return v.dict_data() == o.dict_data();
    case Val::Kind::Object: return v.object() == o.object();
    case Val::Kind::Function: return v.function() == o.function();
    default: return false;
    }
}

// --- methods of texts and maps -------------------------------------------------------------------------


Val escaped(const Val& v) { return v.is_markup() ? v : Val::markup(html_escape(to_str(v))); }

void mark_texts(Val& v) {
    if (v.is_str()) {
        v.set_markup(true);
    } else if (const ListData* d = v.list_data()) {
        for (auto& item : const_cast<ListData*>(d)->items) item.set_markup(true);
    }
}

//! A text method bound to its text. On a Markup text the methods behave as markupsafe's: the ones that
//! build a text escape their text arguments and give Markup, split and partition give Markup parts, join
//! escapes the items and format the fields.
class BoundMethod final : public Function {
public:
    BoundMethod(Val self, std::string name, MethodFn fn) : self_(std::move(self)), name_(std::move(name)), fn_(fn) {}
    std::string name() const override { return name_; }
    Val call(CallArgs& args, Renderer& r) const override {
        if (!self_.is_markup()) return fn_(r, self_, args);
        static constexpr std::string_view escaping[] = {"capitalize", "title", "lower", "upper", "replace", "ljust",
                                                        "rjust", "lstrip", "rstrip", "center", "strip", "zfill",
                                                        "partition", "rpartition"};
        static constexpr std::string_view parts[] = {"split", "rsplit", "splitlines"};
        const bool escapes = std::find(std::begin(escaping), std::end(escaping), name_) != std::end(escaping);
        if (escapes) {
            for (auto& a : args.args)
                if (a.is_str()) a = escaped(a);
            for (auto& [k, a] : args.kwargs)
                if (a.is_str()) a = escaped(a);
        } else if (name_ == "join" && !args.args.empty()) {
            ValList items = iterate(args.args[0]);
            for (auto& item : items) item = escaped(item);
            args.args[0] = Val::list(std::move(items));
        } else if (name_ == "format") {
            Val out = Val::str(brace_format(r, self_.as_str(), args, true));
            out.set_markup(true);
            return out;
        } else if (std::find(std::begin(parts), std::end(parts), name_) == std::end(parts)) {
            return fn_(r, self_, args); // find, count, startswith, ...: as on a plain text
        }
        Val out = fn_(r, self_, args);
        mark_texts(out);
        return out;
    }

private:
    Val self_;
    std::string name_;
    MethodFn fn_;
};

Val m_replace(Renderer& r, const Val& s, const CallArgs& a) {
    check_args(a, "replace", 3, {});
    if (a.args.size() < 2) throw TemplateRuntimeError("replace expected at least 2 arguments");
    const std::int64_t count = a.args.size() > 2 ? int_arg(a.args[2], "replace count") : -1;
    const std::string old = str_arg(a.args[0], "replace");
    const std::string repl = str_arg(a.args[1], "replace");
    if (!old.empty() && (count == 0 || s.as_str().find(old) == std::string_view::npos)) return s;
    return Val::str(py_replace(s.as_str(), old, repl, count, r));
}
Val m_upper(Renderer&, const Val& s, const CallArgs& a) {
    check_args(a, "upper", 0, {});
    return Val::str(change_case(s.as_str(), true));
}
Val m_lower(Renderer&, const Val& s, const CallArgs& a) {
    check_args(a, "lower", 0, {});
    return Val::str(change_case(s.as_str(), false));
}
Val m_strip(Renderer&, const Val& s, const CallArgs& a) {
    check_args(a, "strip", 1, {});
    return Val::str(py_strip(s.as_str(), arg(a, 0, ""), true, true));
}
Val m_lstrip(Renderer&, const Val& s, const CallArgs& a) {
    check_args(a, "lstrip", 1, {});
    return Val::str(py_strip(s.as_str(), arg(a, 0, ""), true, false));
}
Val m_rstrip(Renderer&, const Val& s, const CallArgs& a) {
    check_args(a, "rstrip", 1, {});
    return Val::str(py_strip(s.as_str(), arg(a, 0, ""), false, true));
}
Val m_split(Renderer&, const Val& s, const CallArgs& a) {
    check_args(a, "split", 2, {"sep", "maxsplit"});
    const Val* maxsplit = arg(a, 1, "maxsplit");
    return py_split(s.as_str(), arg(a, 0, "sep"), maxsplit ? int_arg(*maxsplit, "split maxsplit") : -1);
}

bool affix(const Val& self, const CallArgs& a, bool prefix) {
    check_args(a, prefix ? "startswith" : "endswith", 3, {});
    if (a.args.empty()) throw TemplateRuntimeError("startswith/endswith take at least 1 argument");
    const auto text = self.as_str();
    const auto [b, e] = char_range(text, arg(a, 1, ""), arg(a, 2, ""));
    if (b == std::string_view::npos) return false;
    const auto part = text.substr(b, e - b);
    auto one = [&](const Val& x) {
        const std::string p = str_arg(x, prefix ? "startswith" : "endswith");
        return prefix ? part.substr(0, p.size()) == p : (part.size() >= p.size() && part.substr(part.size() - p.size()) == p);
    };
    if (a.args[0].is_seq() && a.args[0].seq_kind() == SeqKind::Tuple) {
        for (const auto& x : iterate(a.args[0]))
            if (one(x)) return true;
        return false;
    }
    return one(a.args[0]);
}
Val m_startswith(Renderer&, const Val& s, const CallArgs& a) { return Val::boolean(affix(s, a, true)); }
Val m_endswith(Renderer&, const Val& s, const CallArgs& a) { return Val::boolean(affix(s, a, false)); }

Val m_join(Renderer& r, const Val& s, const CallArgs& a) {
    check_args(a, "join", 1, {});
    if (a.args.empty()) throw TemplateRuntimeError("join() takes exactly one argument (0 given)");
    std::string out;
    std::size_t i = 0;
    for (const auto& item : iterate(a.args[0])) {
        if (!item.is_str())
            throw TemplateRuntimeError(fmt::format("sequence item {}: expected str instance, {} found", i, type_name(item)));
        if (i++) out += s.as_str();
        out += item.as_str();
        r.check_size(out.size());
    }
    return Val::str(std::move(out));
}

Val m_format(Renderer& r, const Val& s, const CallArgs& a) {
    Renderer::ScratchText buf(r);
    brace_format_into(r, s.as_str(), a, false, buf.text);
    return Val::text(buf.text);
}

Val m_find(Renderer&, const Val& s, const CallArgs& a) {
    check_args(a, "find", 3, {});
    if (a.args.empty()) throw TemplateRuntimeError("find() takes at least 1 argument (0 given)");
    const auto text = s.as_str();
    const std::string sub = str_arg(a.args[0], "find");
    const auto [b, e] = char_range(text, arg(a, 1, ""), arg(a, 2, ""));
    if (b == std::string_view::npos) return Val::integer(-1);
    const auto hit = text.substr(0, e).find(sub, b);
    if (hit == std::string_view::npos) return Val::integer(-1);
    return Val::integer(static_cast<std::int64_t>(text_length(text.substr(0, hit))));
}

Val m_count(Renderer&, const Val& s, const CallArgs& a) {
    check_args(a, "count", 3, {});
    if (a.args.empty()) throw TemplateRuntimeError("count() takes at least 1 argument (0 given)");
    const auto text = s.as_str();
    const std::string sub = str_arg(a.args[0], "count");
    const auto [b, e] = char_range(text, arg(a, 1, ""), arg(a, 2, ""));
    if (b == std::string_view::npos) return Val::integer(0);
    const auto part = text.substr(b, e - b);
    if (sub.empty()) return Val::integer(static_cast<std::int64_t>(text_length(part)) + 1);
    std::int64_t n = 0;
    for (std::size_t p = part.find(sub); p != std::string_view::npos; p = part.find(sub, p + sub.size())) ++n;
    return Val::integer(n);
}

Val m_splitlines(Renderer&, const Val& s, const CallArgs& a) {
    check_args(a, "splitlines", 1, {"keepends"});
    const bool keep = bool_arg(a, 0, "keepends", false);
    ValList out;
    if (!keep) {
        for (auto& line : splitlines(s.as_str())) out.push_back(Val::str(std::move(line)));
        return Val::list(std::move(out));
    }
    const auto text = s.as_str();
    std::size_t pos = 0;
    for (auto& line : splitlines(text)) {
        pos += line.size();
        std::size_t end = pos;
        if (end < text.size()) {
            if (text.compare(end, 2, "\r\n") == 0) end += 2;
            else end += char_offset(text.substr(end), 1);
        }
        out.push_back(Val::str(line + std::string(text.substr(pos, end - pos))));
        pos = end;
    }
    return Val::list(std::move(out));
}

Val m_title(Renderer&, const Val& s, const CallArgs& a) {
    check_args(a, "title", 0, {});
    return Val::str(to_title(s.as_str()));
}
Val m_capitalize(Renderer&, const Val& s, const CallArgs& a) {
    check_args(a, "capitalize", 0, {});
    return Val::str(capitalize(s.as_str()));
}

//! Python's str.rsplit(sep, maxsplit): like split, counting the splits from the right.
Val m_rsplit(Renderer&, const Val& s, const CallArgs& a) {
    check_args(a, "rsplit", 2, {"sep", "maxsplit"});
    const Val* sep = arg(a, 0, "sep");
    const Val* maxsplit_v = arg(a, 1, "maxsplit");
    std::int64_t left = maxsplit_v ? int_arg(*maxsplit_v, "rsplit maxsplit") : -1;
    if (left < 0) left = std::numeric_limits<std::int64_t>::max();
    const auto text = s.as_str();
    ValList out;
    if (sep && !sep->is_none()) {
        const std::string sp = str_arg(*sep, "rsplit");
        if (sp.empty()) throw TemplateRuntimeError("empty separator");
        std::size_t end = text.size();
        for (; left > 0; --left) {
            if (end < sp.size()) break;
            const auto hit = text.rfind(sp, end - sp.size());
            if (hit == std::string_view::npos) break;
            out.push_back(Val::str(std::string(text.substr(hit + sp.size(), end - hit - sp.size()))));
            end = hit;
        }
        out.push_back(Val::str(std::string(text.substr(0, end))));
    } else {
        const std::u32string u = utf8_decode(text);
        std::int64_t i = static_cast<std::int64_t>(u.size()) - 1;
        auto space = [&](std::int64_t k) { return is_space(u[static_cast<std::size_t>(k)]); };
        for (; left > 0; --left) {
            while (i >= 0 && space(i)) --i;
            if (i < 0) break;
            const std::int64_t j = i;
            while (i >= 0 && !space(i)) --i;
            out.push_back(Val::str(utf8_encode(std::u32string_view(u).substr(static_cast<std::size_t>(i + 1),
                                                                             static_cast<std::size_t>(j - i)))));
        }
        while (i >= 0 && space(i)) --i; // splits used up: the rest is one item without its end blanks
        if (i >= 0) out.push_back(Val::str(utf8_encode(std::u32string_view(u).substr(0, static_cast<std::size_t>(i + 1)))));
    }
    std::reverse(out.begin(), out.end());
    return Val::list(std::move(out));
}

//! The fill character of center, ljust and rjust: exactly one character.
std::string fill_arg(const CallArgs& a, std::size_t pos) {
    if (pos >= a.args.size()) return " ";
    const Val& f = a.args[pos];
    if (!f.is_str() || text_length(f.as_str()) != 1)
        throw TemplateRuntimeError("The fill character must be exactly one character long");
    return std::string(f.as_str());
}

std::int64_t width_arg(const CallArgs& a, std::string_view fn) {
    if (a.args.empty()) throw TemplateRuntimeError(fmt::format("{}() takes at least 1 argument (0 given)", fn));
    return int_arg(a.args[0], fn);
}

Val m_center(Renderer& r, const Val& s, const CallArgs& a) {
    check_args(a, "center", 2, {});
    return Val::str(center_text(s.as_str(), width_arg(a, "center"), fill_arg(a, 1), r));
}

Val justify(Renderer& r, const Val& s, const CallArgs& a, bool left) {
    check_args(a, left ? "ljust" : "rjust", 2, {});
    const std::int64_t width = width_arg(a, left ? "ljust" : "rjust");
    const std::string fill = fill_arg(a, 1);
    const auto text = s.as_str();
    const auto len = static_cast<std::int64_t>(text_length(text));
    if (width <= len) return s;
    r.check_size(text.size() + static_cast<std::size_t>(width - len) * fill.size());
    std::string pad;
    for (std::int64_t i = len; i < width; ++i) pad += fill;
    return Val::str(left ? std::string(text) + pad : pad + std::string(text));
}
Val m_ljust(Renderer& r, const Val& s, const CallArgs& a) { return justify(r, s, a, true); }
Val m_rjust(Renderer& r, const Val& s, const CallArgs& a) { return justify(r, s, a, false); }

Val m_zfill(Renderer& r, const Val& s, const CallArgs& a) {
    check_args(a, "zfill", 1, {});
    const std::int64_t width = width_arg(a, "zfill");
    const auto text = s.as_str();
    const auto len = static_cast<std::int64_t>(text_length(text));
    if (width <= len) return s;
    r.check_size(static_cast<std::size_t>(width));
    std::string out(static_cast<std::size_t>(width - len), '0');
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) { // the sign moves to the front
        out[0] = text[0];
        out += '0';
        out += text.substr(1);
    } else {
        out += text;
    }
    return Val::str(std::move(out));
}

Val m_rfind(Renderer&, const Val& s, const CallArgs& a) {
    check_args(a, "rfind", 3, {});
    if (a.args.empty()) throw TemplateRuntimeError("rfind() takes at least 1 argument (0 given)");
    const auto text = s.as_str();
    const std::string sub = str_arg(a.args[0], "rfind");
    const auto [b, e] = char_range(text, arg(a, 1, ""), arg(a, 2, ""));
    if (b == std::string_view::npos || e - b < sub.size()) return Val::integer(-1);
    const auto hit = text.substr(b, e - b).rfind(sub);
    if (hit == std::string_view::npos) return Val::integer(-1);
    return Val::integer(static_cast<std::int64_t>(text_length(text.substr(0, b + hit))));
}

Val partition(const Val& s, const CallArgs& a, bool from_right) {
    check_args(a, from_right ? "rpartition" : "partition", 1, {});
    if (a.args.empty()) throw TemplateRuntimeError("partition() takes exactly one argument (0 given)");
    const std::string sep = str_arg(a.args[0], "partition");
    if (sep.empty()) throw TemplateRuntimeError("empty separator");
    const auto text = s.as_str();
    const auto hit = from_right ? text.rfind(sep) : text.find(sep);
    if (hit == std::string_view::npos) {
        const Val empty = Val::str("");
        return Val::list(from_right ? ValList{empty, empty, s} : ValList{s, empty, empty}, SeqKind::Tuple);
    }
    return Val::list({Val::str(std::string(text.substr(0, hit))), Val::str(sep),
                      Val::str(std::string(text.substr(hit + sep.size())))},
                     SeqKind::Tuple);
}
Val m_partition(Renderer&, const Val& s, const CallArgs& a) { return partition(s, a, false); }
Val m_rpartition(Renderer&, const Val& s, const CallArgs& a) { return partition(s, a, true); }

Val remove_affix(const Val& s, const CallArgs& a, bool prefix) {
    check_args(a, prefix ? "removeprefix" : "removesuffix", 1, {});
    if (a.args.empty()) throw TemplateRuntimeError("removeprefix() takes exactly one argument (0 given)");
    const std::string affix = str_arg(a.args[0], prefix ? "removeprefix" : "removesuffix");
    const auto text = s.as_str();
    if (affix.empty() || text.size() < affix.size()) return s;
    if (prefix && text.substr(0, affix.size()) == affix) return Val::str(std::string(text.substr(affix.size())));
    if (!prefix && text.substr(text.size() - affix.size()) == affix)
        return Val::str(std::string(text.substr(0, text.size() - affix.size())));
    return s;
}
Val m_removeprefix(Renderer&, const Val& s, const CallArgs& a) { return remove_affix(s, a, true); }
Val m_removesuffix(Renderer&, const Val& s, const CallArgs& a) { return remove_affix(s, a, false); }

Val m_keys(Renderer&, const Val& d, const CallArgs& a) {
    check_args(a, "keys", 0, {});
    return Val::list(d.dict_keys(), SeqKind::DictKeys);
}
Val m_values(Renderer&, const Val& d, const CallArgs& a) {
    check_args(a, "values", 0, {});
    ValList out;
    for (auto& [k, v] : d.dict_items()) out.push_back(std::move(v));
    return Val::list(std::move(out), SeqKind::DictValues);
}
Val m_items(Renderer&, const Val& d, const CallArgs& a) {
    check_args(a, "items", 0, {});
    ValList out;
    for (auto& [k, v] : d.dict_items()) out.push_back(Val::list({k, v}, SeqKind::Tuple));
    return Val::list(std::move(out), SeqKind::DictItems);
}
Val m_get(Renderer&, const Val& d, const CallArgs& a) {
    check_args(a, "get", 2, {});
    if (a.args.empty()) throw TemplateRuntimeError("get expected at least 1 argument, got 0");
    if (auto v = d.dict_get(a.args[0])) return *v;
    return a.args.size() > 1 ? a.args[1] : Val::none();
}

struct MethodEntry {
    std::string_view name;
    MethodFn fn;
};

constexpr MethodEntry text_methods[] = {
    {"replace", m_replace}, {"upper", m_upper},           {"lower", m_lower},     {"strip", m_strip},
    {"lstrip", m_lstrip},   {"rstrip", m_rstrip},         {"split", m_split},     {"startswith", m_startswith},
    {"endswith", m_endswith}, {"join", m_join},           {"format", m_format},   {"find", m_find},
    {"count", m_count},     {"splitlines", m_splitlines}, {"title", m_title},    {"capitalize", m_capitalize},
    {"rsplit", m_rsplit},   {"center", m_center},         {"ljust", m_ljust},     {"rjust", m_rjust},
    {"zfill", m_zfill},     {"rfind", m_rfind},           {"partition", m_partition}, {"rpartition", m_rpartition},
    {"removeprefix", m_removeprefix}, {"removesuffix", m_removesuffix},
};

constexpr MethodEntry map_methods[] = {
    {"keys", m_keys}, {"items", m_items}, {"values", m_values}, {"get", m_get}};

// --- globals -------------------------------------------------------------------------------------------

//! `namespace()`: the one mutable object a template can make; `{% set ns.x = ... %}` writes it.
class Namespace final : public Object {
public:
    DictData attrs;
    std::string type_name() const override { return "Namespace"; }
    std::uint32_t depth() const override { return attrs.depth; }
    std::optional<Val> attr(std::string_view name) const override {
        if (const Val* v = const_cast<Namespace*>(this)->attr_slot(name)) return *v;
        return std::nullopt;
    }
    bool set_attr(std::string_view name, Val value) override {
        hold_depth(attrs.depth, value);
        if (Val* v = attr_slot(name)) *v = std::move(value);
        else attrs.items.emplace_back(Val::str(std::string(name)), std::move(value));
        return true;
    }
    Val* attr_slot(std::string_view name) override {
        for (auto& [k, v] : attrs.items)
            if (k.is_str() && k.as_str() == name) return &v;
        return nullptr;
    }
    std::string str() const override {
        // A namespace that holds itself prints its inner self as {...}, as Python does.
        thread_local std::vector<const Namespace*> printing;
        if (std::find(printing.begin(), printing.end(), this) != printing.end()) return "<Namespace {...}>";
        // Namespaces can be chained after they were nested (one holding the next, set through a name), past
        // what their depth counted: the printing depth is bounded here.
        if (printing.size() >= max_value_depth)
            throw TemplateRuntimeError(fmt::format("values nested deeper than {}", max_value_depth));
        printing.push_back(this);
        struct Done {
            ~Done() { printing.pop_back(); }
        } done;
        return "<Namespace " + to_str(Val::dict(attrs)) + ">";
    }
};

DictData dict_from(const CallArgs& a, std::string_view fn) {
    DictData d;
    if (a.args.size() > 1) throw TemplateRuntimeError(fmt::format("{} expected at most 1 argument, got {}", fn, a.args.size()));
    if (a.args.size() == 1) {
        const Val& src = a.args[0];
        if (src.is_dict()) {
            for (auto& [k, v] : src.dict_items()) d.set(k, v);
        } else {
            for (const auto& pair : iterate(src)) {
                ValList kv = iterate(pair);
                if (kv.size() != 2) throw TemplateRuntimeError(fmt::format("{} update sequence element has length {}; 2 is required", fn, kv.size()));
                d.set(kv[0], kv[1]);
            }
        }
    }
    for (auto& [k, v] : a.kwargs) d.set(Val::str(k), v);
    return d;
}

struct GlobalFn final : Function {
    std::string name_;
    Val (*fn)(Renderer&, const CallArgs&);
    GlobalFn(std::string n, Val (*f)(Renderer&, const CallArgs&)) : name_(std::move(n)), fn(f) {}
    std::string name() const override { return name_; }
    Val call(CallArgs& args, Renderer& r) const override { return fn(r, args); }
};

Val g_range(Renderer& r, const CallArgs& a) {
    if (!a.kwargs.empty()) throw TemplateRuntimeError("range() takes no keyword arguments");
    if (a.args.empty() || a.args.size() > 3)
        throw TemplateRuntimeError(fmt::format("range expected 1 to 3 arguments, got {}", a.args.size()));
    std::int64_t start = 0, stop = 0, step = 1;
    if (a.args.size() == 1) {
        stop = int_arg(a.args[0], "range");
    } else {
        start = int_arg(a.args[0], "range");
        stop = int_arg(a.args[1], "range");
        if (a.args.size() == 3) step = int_arg(a.args[2], "range");
    }
    if (step == 0) throw TemplateRuntimeError("range() arg 3 must not be zero");
    std::int64_t n = 0;
    if (step > 0 && stop > start) n = (stop - start + step - 1) / step;
    if (step < 0 && stop < start) n = (start - stop - step - 1) / -step;
    r.count_iterations(static_cast<std::size_t>(n));
    ValList items;
    items.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) items.push_back(Val::integer(start + i * step));
    Val out = Val::list(std::move(items), SeqKind::Range);
    auto* d = const_cast<ListData*>(out.list_data());
    d->range_start = start;
    d->range_stop = stop;
    d->range_step = step;
    return out;
}

Val g_dict(Renderer&, const CallArgs& a) { return Val::dict(dict_from(a, "dict")); }

Val g_namespace(Renderer& r, const CallArgs& a) {
    auto ns = std::make_shared<Namespace>();
    ns->attrs = dict_from(a, "namespace");
    // The render keeps every namespace it made until it ends, then empties each: cycles are broken, and a
    // chain of namespaces is never freed by recursion.
    r.on_finish([ns] { ns->attrs.items.clear(); });
    return Val::object(std::move(ns));
}

//! `cycler(a, b, ...)`: next() gives the items in turn, current the one next() gives next, reset() starts
//! over.
class Cycler final : public Object, public std::enable_shared_from_this<Cycler> {
public:
    ValList items;
    mutable std::size_t pos = 0;
    std::string type_name() const override { return "Cycler"; }
    std::optional<Val> attr(std::string_view name) const override {
        if (name == "current") return items.empty() ? Val::none() : items[pos];
        auto self = shared_from_this();
        if (name == "next")
            return Val::function(make_function("next", [self](CallArgs& a) {
                check_args(a, "next", 0, {});
                if (self->items.empty()) return Val::none(); // cleared when the render ended
                Val v = self->items[self->pos];
                self->pos = (self->pos + 1) % self->items.size();
                return v;
            }));
        if (name == "reset")
            return Val::function(make_function("reset", [self](CallArgs& a) {
                check_args(a, "reset", 0, {});
                self->pos = 0;
                return Val::none();
            }));
        return std::nullopt;
    }
    std::string str() const override { return "<Cycler>"; }
};

Val g_cycler(Renderer& r, const CallArgs& a) {
    if (!a.kwargs.empty()) throw TemplateRuntimeError("cycler() takes no keyword arguments");
    if (a.args.empty()) throw TemplateRuntimeError("at least one item has to be provided");
    auto c = std::make_shared<Cycler>();
    c->items = a.args;
    r.on_finish([weak = std::weak_ptr<Cycler>(c)] { // an item may hold the cycler (through a namespace)
        if (auto alive = weak.lock()) alive->items.clear();
    });
    return Val::object(std::move(c));
}

//! `joiner(sep)`: a function that gives the empty text when first called and `sep` after that.
Val g_joiner(Renderer& r, const CallArgs& a) {
    check_args(a, "joiner", 1, {"sep"});
    const Val* sep = arg(a, 0, "sep");
    auto state = std::make_shared<std::pair<Val, bool>>(sep ? *sep : Val::str(", "), false);
    r.on_finish([weak = std::weak_ptr<std::pair<Val, bool>>(state)] {
        if (auto alive = weak.lock()) alive->first = Val::none();
    });
    return Val::function(make_function("joiner", [state](CallArgs& args) {
        check_args(args, "joiner", 0, {});
        if (!state->second) {
            state->second = true;
            return Val::str("");
        }
        return state->first;
    }));
}

struct FilterEntry {
    std::string_view name;
    FilterFn fn;
};
struct EmitEntry {
    std::string_view name;
    EmitFn fn;
};
struct TestEntry {
    std::string_view name;
    TestFn fn;
};

constexpr FilterEntry filters[] = {
    {"replace", f_replace},       {"join", f_join},           {"length", f_length},       {"count", f_length},
    {"default", f_default},       {"d", f_default},           {"upper", f_upper},         {"lower", f_lower},
    {"trim", f_trim},             {"first", f_first},         {"last", f_last},           {"list", f_list},
    {"string", f_string},         {"int", f_int},             {"float", f_float},         {"format", f_format},
    {"indent", f_indent},         {"map", f_map},             {"select", f_select},       {"reject", f_reject},
    {"selectattr", f_selectattr}, {"rejectattr", f_rejectattr}, {"sort", f_sort},         {"unique", f_unique},
    {"items", f_items},           {"dictsort", f_dictsort},   {"safe", f_safe},           {"capitalize", f_capitalize},
    {"title", f_title},           {"round", f_round},         {"abs", f_abs},             {"sum", f_sum},
    {"min", f_min},               {"max", f_max},             {"wordcount", f_wordcount}, {"truncate", f_truncate},
    {"reverse", f_reverse},       {"batch", f_batch},         {"slice", f_slice},         {"center", f_center},
    {"wordwrap", f_wordwrap},     {"tojson", f_tojson},       {"escape", f_escape},       {"e", f_escape},
    {"forceescape", f_forceescape}, {"striptags", f_striptags}, {"urlencode", f_urlencode}, {"groupby", f_groupby},
    {"filesizeformat", f_filesizeformat}, {"xmlattr", f_xmlattr}, {"attr", f_attr},
    {"sql_literal", f_sql_literal},
};

constexpr TestEntry tests[] = {
    {"defined", t_defined},   {"undefined", t_undefined}, {"none", t_none},         {"string", t_string},
    {"number", t_number},     {"integer", t_integer},     {"float", t_float},       {"mapping", t_mapping},
    {"sequence", t_sequence}, {"iterable", t_iterable},   {"in", t_in},             {"eq", t_eq},
    {"equalto", t_eq},        {"==", t_eq},               {"ne", t_ne},             {"!=", t_ne},
    {"lt", t_lt},             {"lessthan", t_lt},         {"<", t_lt},              {"gt", t_gt},
    {"greaterthan", t_gt},    {">", t_gt},                {"le", t_le},             {"<=", t_le},
    {"ge", t_ge},             {">=", t_ge},               {"true", t_true},         {"false", t_false},
    {"boolean", t_boolean},   {"even", t_even},           {"odd", t_odd},           {"divisibleby", t_divisibleby},
    {"lower", t_lower},       {"upper", t_upper},         {"sameas", t_sameas},     {"callable", t_callable},
    {"escaped", t_escaped},   {"filter", t_filter},       {"test", t_test},
};

} // namespace

constexpr EmitEntry emitting_filters[] = {
    {"trim", emit_trim},   {"replace", emit_replace}, {"upper", emit_upper},   {"lower", emit_lower},
    {"join", emit_join},   {"default", emit_default}, {"d", emit_default},
};

EmitFn find_filter_emit(std::string_view name) {
    for (const auto& f : emitting_filters)
        if (f.name == name) return f.fn;
    return nullptr;
}

FilterFn find_filter(std::string_view name) {
    for (const auto& f : filters)
        if (f.name == name) return f.fn;
    return nullptr;
}

MethodFn find_text_method(std::string_view name) {
    for (const auto& m : text_methods)
        if (m.name == name) return m.fn;
    return nullptr;
}

MethodFn find_map_method(std::string_view name) {
    for (const auto& m : map_methods)
        if (m.name == name) return m.fn;
    return nullptr;
}

TestFn find_test(std::string_view name) {
    for (const auto& t : tests)
        if (t.name == name) return t.fn;
    return nullptr;
}

void append_replaced(Renderer& r, std::string_view text, std::string_view from, std::string_view to, std::string& out) {
    const auto find = [&](std::size_t at) {
        if (from.size() == 1) { // a separator in a short text: a plain loop beats memchr
            for (std::size_t i = at; i < text.size(); ++i)
                if (text[i] == from[0]) return i;
            return std::string_view::npos;
        }
        return text.find(from, at);
    };
    // The hits are counted first: the result is then sized once and its pieces copied into place.
    std::size_t hits = 0;
    for (auto hit = find(0); hit != std::string_view::npos; hit = find(hit + from.size())) ++hits;
    const std::size_t start = out.size();
    const std::size_t size = text.size() - hits * from.size() + hits * to.size();
    r.check_size(start + size);
    out.resize(start + size);
    char* p = out.data() + start;
    const auto put = [&p](const char* bytes, std::size_t n) { // an empty view may have no address at all
        if (n) std::memcpy(p, bytes, n);
        p += n;
    };
    std::size_t at = 0;
    for (std::size_t i = 0; i < hits; ++i) {
        const std::size_t hit = find(at);
        put(text.data() + at, hit - at);
        put(to.data(), to.size());
        at = hit + from.size();
    }
    put(text.data() + at, text.size() - at);
}

std::optional<Val> builtin_attr(const Val& obj, std::string_view name) {
    if (obj.is_str()) {
        for (const auto& m : text_methods)
            if (m.name == name) return Val::function(std::make_shared<BoundMethod>(obj, std::string(name), m.fn));
    } else if (obj.is_dict()) {
        // Most lookups on maps are keys: reject names no map method has before comparing.
        if (!maybe_map_method(name)) return std::nullopt;
        for (const auto& m : map_methods)
            if (m.name == name) return Val::function(std::make_shared<BoundMethod>(obj, std::string(name), m.fn));
    } else if (const ListData* d = obj.list_data(); d && d->group) {
        if (name == "grouper") return d->items[0];
        if (name == "list") return d->items[1];
    }
    return std::nullopt;
}

std::optional<Val> global(std::string_view name) {
    // The functions are shared by all renders; each lookup gets a value of its own, since a value belongs
    // to the thread that renders it.
    static const std::shared_ptr<const Function> range = std::make_shared<GlobalFn>("range", g_range);
    static const std::shared_ptr<const Function> dict = std::make_shared<GlobalFn>("dict", g_dict);
    static const std::shared_ptr<const Function> ns = std::make_shared<GlobalFn>("namespace", g_namespace);
    static const std::shared_ptr<const Function> cycler = std::make_shared<GlobalFn>("cycler", g_cycler);
    static const std::shared_ptr<const Function> joiner = std::make_shared<GlobalFn>("joiner", g_joiner);
    if (name == "range") return Val::function(range);
    if (name == "dict") return Val::function(dict);
    if (name == "namespace") return Val::function(ns);
    if (name == "cycler") return Val::function(cycler);
    if (name == "joiner") return Val::function(joiner);
    return std::nullopt;
}

} // namespace qv::jinja
