#include "render/number_text.h"

#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qv::render {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ascii_ci(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

//! Writes `d` when it is the double of a decimal of one to four fraction digits (amounts, rates) from 0.0001
//! to 1e11 and returns the end; nullptr for any other number. The decimal is found as the first d × 10^k that
//! is whole and, divided back (correctly rounded), gives d again. No shorter decimal reads as d: decimals of k
//! fraction digits lie 10^-k apart, further than the doubles next to d at this size, so each has its own
//! double.
char* write_short_decimal(char* out, double d) {
    const double magnitude = std::fabs(d);
    if (!(magnitude >= 1e-4 && magnitude < 1e11))
        return nullptr;
    std::int64_t scale = 1;
    for (int k = 1; k <= 4; ++k) {
        scale *= 10;
        const double scaled = magnitude * static_cast<double>(scale);
        if (scaled != std::trunc(scaled) || scaled / static_cast<double>(scale) != magnitude)
            continue;
        const auto digits = static_cast<std::int64_t>(scaled);
        if (digits % 10 == 0)
            return nullptr; // fewer fraction digits would do: left to the general writing
        if (d < 0)
            *out++ = '-';
        out = std::to_chars(out, out + 16, digits / scale).ptr;
        *out++ = '.';
        std::int64_t fraction = digits % scale;
        for (int i = k - 1; i >= 0; --i) {
            out[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        return out + k;
    }
    return nullptr;
}

} // namespace

char* write_double(char* out, double d) {
    auto put = [&](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    if (std::isnan(d)) {
        put("NaN");
        return out;
    }
    if (std::isinf(d)) {
        put(d > 0 ? "INF" : "-INF");
        return out;
    }
    // Whole numbers below 1e15 (the common case of sums and counts) need no digit search.
    if (d == std::trunc(d) && std::fabs(d) < 1e15 && !(d == 0 && std::signbit(d))) {
        out = std::to_chars(out, out + kDoubleTextMax, static_cast<std::int64_t>(d)).ptr;
        put(".0");
        return out;
    }
    if (char* end = write_short_decimal(out, d))
        return end;
    // Shortest round-trip digits and the decimal exponent, then the layout.
    char sci[40];
    const auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* p = sci;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    char digits[24];
    size_t n = 0;
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.')
            digits[n++] = *p;
    int exp = 0;
    std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);
    const std::string_view all(digits, n);
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            put("0.");
            out = std::fill_n(out, -exp - 1, '0');
            put(all);
        } else if (n <= static_cast<size_t>(exp) + 1) {
            put(all);
            out = std::fill_n(out, static_cast<size_t>(exp) + 1 - n, '0');
            put(".0");
        } else {
            put(all.substr(0, static_cast<size_t>(exp) + 1));
            *out++ = '.';
            put(all.substr(static_cast<size_t>(exp) + 1));
        }
        return out;
    }
    *out++ = digits[0];
    if (n > 1) {
        *out++ = '.';
        put(all.substr(1));
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    if (a < 10)
        *out++ = '0';
    return std::to_chars(out, out + 4, a).ptr;
}

void append_double(std::string& out, double d) {
    char buf[kDoubleTextMax];
    out.append(buf, write_double(buf, d));
}

std::string double_text(double d) {
    std::string out;
    append_double(out, d);
    return out;
}

namespace {

//! A plain decimal text ("-12.5", "7"): digits with an optional sign and fraction, read at once; none for
//! anything else, which the general reading below takes.
std::optional<double> plain_decimal(std::string_view text) {
    size_t i = !text.empty() && text.front() == '-' ? 1 : 0;
    const size_t first_digit = i;
    while (i < text.size() && digit(text[i]))
        ++i;
    if (i == first_digit)
        return std::nullopt;
    if (i < text.size() && text[i] == '.') {
        const size_t point = i++;
        while (i < text.size() && digit(text[i]))
            ++i;
        if (i == point + 1)
            return std::nullopt;
    }
    if (i != text.size())
        return std::nullopt;
    double value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<double> parse_float_text(std::string_view text) {
    // Engines write decimals plainly; only other texts need the general reading.
    if (const auto plain = plain_decimal(text))
        return plain;
    text = strip(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    double value = 0;
    if (equals_ascii_ci(text, "inf") || equals_ascii_ci(text, "infinity")) {
        value = std::numeric_limits<double>::infinity();
    } else if (equals_ascii_ci(text, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
    } else {
        // Digits, an optional fraction and an optional exponent; "_" only between two digits.
        std::string clean;
        clean.reserve(text.size());
        bool any_digit = false, seen_point = false, seen_exp = false;
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (digit(c)) {
                any_digit = true;
                clean += c;
            } else if (c == '_') {
                if (i == 0 || i + 1 == text.size() || !digit(text[i - 1]) || !digit(text[i + 1]))
                    return std::nullopt;
            } else if (c == '.' && !seen_point && !seen_exp) {
                seen_point = true;
                clean += c;
            } else if ((c == 'e' || c == 'E') && any_digit && !seen_exp) {
                seen_exp = true;
                clean += 'e';
                if (i + 1 < text.size() && (text[i + 1] == '+' || text[i + 1] == '-'))
                    clean += text[++i];
                if (i + 1 >= text.size() || !digit(text[i + 1]))
                    return std::nullopt;
            } else {
                return std::nullopt;
            }
        }
        if (!any_digit)
            return std::nullopt;
        const auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value, std::chars_format::general);
        if (res.ptr != clean.data() + clean.size())
            return std::nullopt;
        if (res.ec == std::errc::result_out_of_range) {
            // Python rounds huge texts to infinity and tiny ones to zero.
            const size_t e = clean.find('e');
            value = (e != std::string::npos && clean[e + 1] == '-') ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (res.ec != std::errc()) {
            return std::nullopt;
        }
    }
    return negative ? -value : value;
}

} // namespace qv::render
