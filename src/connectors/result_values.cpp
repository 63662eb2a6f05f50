#include "connectors/result_values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <string>

namespace qv {

namespace {
bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A number beyond the range of double, as the C library reads it: infinity when it is too large, zero when it
// is too small, with its sign. Decided by the decimal exponent of its first significant digit.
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

Value integer_value(std::string_view text) {
    const char* end = text.data() + text.size();
    long long i = 0;
    auto [p, ec] = std::from_chars(text.data(), end, i);
    if (ec == std::errc() && p == end) return Value(i);
    unsigned long long u = 0;
    auto [pu, ecu] = std::from_chars(text.data(), end, u);
    if (ecu == std::errc() && pu == end) return Value(u);
    return Value(std::string(text));
}

Value real_value(std::string_view text) {
    // std::from_chars reads the C form whatever the process's locale: engines write a decimal point.
    std::string_view number = text;
    if (number.starts_with('+') && number.size() > 1 && number[1] != '-' && number[1] != '+')
        number.remove_prefix(1);
    double d = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
    if (number.empty() || end != number.data() + number.size()) return Value(std::string(text));
    if (ec == std::errc::result_out_of_range) return Value(beyond_range(number));
    if (ec != std::errc()) return Value(std::string(text));
    return Value(d);
}

Value datetime_value(std::string_view text) {
    // YYYY-MM-DD HH:MM:SS then an optional fraction of up to six digits, nothing else.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
        text[13] != ':' || text[16] != ':' || !digits(text.substr(0, 4)) || !digits(text.substr(5, 2)) ||
        !digits(text.substr(8, 2)) || !digits(text.substr(11, 2)) || !digits(text.substr(14, 2)) ||
        !digits(text.substr(17, 2)))
        return Value(std::string(text));
    std::string fraction;
    if (text.size() > 19) {
        if (text[19] != '.' || text.size() > 26 || !digits(text.substr(20))) return Value(std::string(text));
        fraction = std::string(text.substr(20));
    }
    if (text.substr(0, 10) == "0000-00-00") return Value(nullptr);
    fraction.resize(6, '0');
    Value v = Value::object();
    v["$datetime"] = std::string(text.substr(0, 10)) + "T" + std::string(text.substr(11, 8)) + "." + fraction;
    return v;
}

} // namespace qv
