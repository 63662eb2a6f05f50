/*
 * Works on UTF-8 text one code point at a time and builds case mapping, search, trimming,
 * splitting and Python's text and number forms on that. Loops over characters go through
 * next_char, which moves the caller's byte offset forward by at least one, so they end even on
 * broken input; append_utf8 is the way back to bytes. Case mapping handles ASCII by arithmetic and
 * looks other characters up in tables. The strip functions return slices of their argument, so
 * that text must outlive the result.
 */
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qv {

namespace {

// One row of a case table: cp is the key and to points at the replacement characters, ended by a
// 0, because one character can become several.
struct CaseMapping {
    char32_t cp;
    const char32_t* to;
};
struct CodeRange {
    char32_t first, last;
};
#include "common/unicode_tables.inc"

// Binary search, so the table has to be sorted by cp in ascending order. A null result means that
// the character maps to itself.
template <size_t N>
const char32_t* find_mapping(const CaseMapping (&table)[N], char32_t c) {
    const auto it = std::lower_bound(std::begin(table), std::end(table), c,
                                     [](const CaseMapping& m, char32_t v) { return m.cp < v; });
    return (it != std::end(table) && it->cp == c) ? it->to : nullptr;
}

// The ranges must be sorted and must not overlap: the search finds the first range that starts
// after c, which leaves the one before it as the sole candidate.
bool non_printable(char32_t c) {
    const auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), c,
                                     [](char32_t v, const CodeRange& r) { return v < r.first; });
    if (it == std::begin(kNonPrintable)) return false;
    const auto& r = *(it - 1);
    return c >= r.first && c <= r.last;
}

// Decodes one character at `i`, advancing it; invalid sequences give U+FFFD and advance one byte.
char32_t next_char(std::string_view s, size_t& i) {
    // The caller guarantees i < s.size(); this read is not checked.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    // The high bits of the lead byte give the length, the rest are the top bits of the character:
    // C3 A9 has length 2 and starts with 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
    else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Skipping one byte, not len, keeps the bytes that broke the sequence: in E2 41 42 the
            // letters A and B are still read by the next calls.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms spell a small character in too many bytes, as C0 80 does for 0. They are
    // refused along with surrogates and values above 0x10FFFF, so a character has one accepted
    // spelling.
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

// In ASCII the case mappings are those of the letters alone.
constexpr char32_t ascii_upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }
constexpr char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
// The result can be longer than the input: one character may map to several, and an invalid byte
// comes out as the three bytes of U+FFFD.
template <class Table>
std::string map_case(std::string_view s, const Table& table, char32_t (*ascii_case)(char32_t)) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {  // ASCII fast path
            out += static_cast<char>(ascii_case(b));
            ++i;
            continue;
        }
        const char32_t c = next_char(s, i);
        if (const char32_t* m = find_mapping(table, c)) {
            for (; *m; ++m) append_utf8(out, *m);
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

} // namespace

std::u32string utf8_decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) out += next_char(s, i);
    return out;
}

// Picks the shortest form by the size of cp: U+20AC takes the three-byte branch and gives E2 (0xE0
// | 2), 82 (0x80 | 2) and AC (0x80 | 0x2C).
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

// Counts the bytes that are not of the form 10xxxxxx, since a well-formed character has exactly
// one of them, its first.
size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

bool utf8_valid(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        const char32_t c = next_char(s, i);
        // next_char returns U+FFFD both for an error and for a real U+FFFD in the text. The step
        // tells them apart: one byte for an error, three for the real character.
        if (c == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD")) return false;
    }
    return true;
}

std::string to_upper(std::string_view s) { return map_case(s, kUpper, ascii_upper); }
std::string to_lower(std::string_view s) { return map_case(s, kLower, ascii_lower); }

// A mapping of several characters does not fit in one char32_t, so m[1] must be the closing 0: ß,
// whose upper case is SS, stays ß here while to_upper writes SS.
char32_t upper_char(char32_t c) {
    if (c < 0x80) return ascii_upper(c);
    const char32_t* m = find_mapping(kUpper, c);
    return (m && m[1] == 0) ? m[0] : c;
}
char32_t lower_char(char32_t c) {
    if (c < 0x80) return ascii_lower(c);
    const char32_t* m = find_mapping(kLower, c);
    return (m && m[1] == 0) ? m[0] : c;
}

bool equals_ci(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (upper_char(next_char(a, i)) != upper_char(next_char(b, j))) return false;
    }
    return i == a.size() && j == b.size();
}

// The needle is decoded and upper-cased once, then compared at one start after another. start
// moves by whole characters, so a hit begins on a character boundary as long as from does.
size_t find_ci(std::string_view hay, std::string_view needle, size_t from) {
    if (from > hay.size()) return std::string_view::npos;
    // An empty needle is found at from itself; the code below relies on nu[0] being there.
    if (needle.empty()) return from;
    const std::u32string n = utf8_decode(needle);
    std::u32string nu(n.size(), 0);
    std::transform(n.begin(), n.end(), nu.begin(), upper_char);
    for (size_t start = from; start < hay.size();) {
        // Most starts fail on their first character, and most characters are ASCII.
        if (const auto b = static_cast<unsigned char>(hay[start]); b < 0x80 && ascii_upper(b) != nu[0]) {
            ++start;
            continue;
        }
        size_t i = start, k = 0;
        while (k < nu.size() && i < hay.size() && upper_char(next_char(hay, i)) == nu[k]) ++k;
        if (k == nu.size()) return start;
        next_char(hay, start);
    }
    return std::string_view::npos;
}

bool is_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view lstrip(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        if (!is_space(next_char(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

// Walks forward although it trims the end, since next_char decodes in that direction only. end
// stays 0 when there is nothing but white space.
std::string_view rstrip(std::string_view s) {
    size_t end = 0;  // end of the last non-space character
    for (size_t i = 0; i < s.size();) {
        const char32_t c = next_char(s, i);
        if (!is_space(c)) end = i;
    }
    return s.substr(0, end);
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

std::string_view strip_chars(std::string_view s, std::string_view chars) {
    const size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

// start holds the beginning of the open word, or npos between words. An item is stored where a
// word ends, so repeated blanks add nothing.
std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        const size_t at = i;
        const bool sp = is_space(next_char(s, i));
        if (sp && start != std::string_view::npos) {
            out.emplace_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!sp && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.emplace_back(s.substr(start));
    return out;
}

// The number of stored items equals the cuts made so far, which is what maxsplit limits: a,b,c cut
// at the comma with maxsplit 1 gives a and b,c.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (maxsplit < 0 || static_cast<int>(out.size()) < maxsplit) {
        const size_t hit = s.find(sep, pos);
        if (hit == std::string_view::npos) break;
        out.emplace_back(s.substr(pos, hit - pos));
        pos = hit + sep.size();
    }
    out.emplace_back(s.substr(pos));
    return out;
}

std::vector<std::string> splitlines(std::string_view s) {
    std::vector<std::string> out;
    size_t line_start = 0, i = 0;
    while (i < s.size()) {
        const size_t at = i;
        const char32_t c = next_char(s, i);
        const bool brk = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
                         c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!brk) continue;
        out.emplace_back(s.substr(line_start, at - line_start));
        // \r\n is one break: without this step the \n would end a second, empty line.
        if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
        line_start = i;
    }
    if (line_start < s.size()) out.emplace_back(s.substr(line_start));
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += sep;
        out += items[k];
    }
    return out;
}

// The search goes on behind the replaced piece of s, so inserted text is not searched again: aaa
// with aa to b gives ba.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    while (true) {
        const size_t hit = s.find(from, pos);
        // An empty from is found without moving pos on, so the loop would not end; leaving here
        // returns the text unchanged.
        if (hit == std::string_view::npos || from.empty()) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::string py_repr(std::string_view s) {
    const std::u32string cs = utf8_decode(s);
    const bool has_single = cs.find(U'\'') != std::u32string::npos;
    const bool has_double = cs.find(U'"') != std::u32string::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (char32_t c : cs) {
        if (c == static_cast<char32_t>(quote) || c == U'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == U'\t') out += "\\t";
        else if (c == U'\n') out += "\\n";
        else if (c == U'\r') out += "\\r";
        else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        else if (c < 0x7F) out += static_cast<char>(c);
        else if (non_printable(c)) {
            if (c <= 0xFF) out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
            else if (c <= 0xFFFF) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            else out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
        } else append_utf8(out, c);
    }
    out += quote;
    return out;
}

std::string py_float(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // Shortest round-trip digits, then Python's layout: fixed when -4 <= exponent < 16, else scientific.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const size_t epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    const int exp = std::atoi(sci.c_str() + epos + 1);
    bool neg = false;
    if (!mant.empty() && mant[0] == '-') {
        neg = true;
        mant.erase(0, 1);
    }
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            // 0.00015 is 1.5e-04: three zeros after the point, then the digits 15.
            out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exp + 1) {
            // 1234 has four digits and exponent 3, so no zero is added and .0 marks it as a float;
            // 1e+15 gets fifteen zeros.
            out = digits + std::string(static_cast<size_t>(exp + 1 - digits.size()), '0') + ".0";
        } else {
            out = digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    }
    return neg ? "-" + out : out;
}

namespace {

// A number beyond the range of double: infinity when it is too large, zero when it is too small, with its
// sign. Decided by the decimal exponent of its first significant digit.
double beyond_range(std::string_view number) {
    const bool negative = number.starts_with('-');
    if (negative || number.starts_with('+')) number.remove_prefix(1);
    const size_t e = number.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view written = number.substr(e + 1);
        if (written.starts_with('+')) written.remove_prefix(1);
        if (std::from_chars(written.data(), written.data() + written.size(), exponent).ec != std::errc())
            exponent = written.starts_with('-') ? -1'000'000 : 1'000'000; // beyond any mantissa's reach
    }
    // order tells where the first significant digit stands against the point. 1e400 has order 1,
    // and 1 + 400 > 0 gives infinity; 0.001e-400 has order -2, and -402 gives zero.
    const std::string_view mantissa = number.substr(0, e);
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first_digit = mantissa.find_first_not_of("0.");
    // Integer digits from the first significant one, or minus the zeros after the point before it.
    const long long order = first_digit < point ? static_cast<long long>(point - first_digit)
                                                : -static_cast<long long>(first_digit - point - 1);
    const double magnitude = order + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

} // namespace

std::optional<double> read_double(std::string_view text) {
    std::string_view number = text;
    // std::from_chars takes a minus sign only.
    if (number.starts_with('+') && number.size() > 1 && number[1] != '-' && number[1] != '+')
        number.remove_prefix(1);
    double d = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
    // A parse that stops early means that something follows the number, as in 1.5x. This test
    // comes before the range test, so that beyond_range gets a complete number.
    if (number.empty() || end != number.data() + number.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return beyond_range(number);
    if (ec != std::errc()) return std::nullopt;
    return d;
}

double round_half_even(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    if (ndigits > 300) return x;
    if (ndigits < 0) {
        // Rounds to whole multiples of p: 1250 with -2 digits gives 12.5, which nearbyint takes to
        // 12 in the default rounding mode, hence 1200.
        const double p = std::pow(10.0, -ndigits);
        return std::nearbyint(x / p) * p;
    }
    // printf rounds the exact binary value correctly, ties to even: the same result as Python's round().
    char buf[512];
    // 0.125 with 2 digits is an exact tie and gives 0.12; 2.675 is stored slightly below its
    // decimal form and gives 2.67.
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
}

} // namespace qv
