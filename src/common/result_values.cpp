/*
 * Converts an engine's text for an integer, real or date-time into a dynamic value. Each function
 * stands alone and hands back the text itself when it does not recognise the form, so unexpected
 * input is preserved rather than raised as an error.
 */
#include "common/result_values.h"

#include "common/text.h"

#include <cctype>
#include <charconv>
#include <string>

namespace qv {

namespace {
// An empty text is no number, which is what makes datetime_value refuse a point without digits
// after it.
bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}
} // namespace

// Signed is tried first, so unsigned serves only 9223372036854775808 to 18446744073709551615;
// anything beyond stays text.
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
    // Engines write a decimal point whatever the server's locale says.
    if (const auto d = read_double(text)) return Value(*d);
    return Value(std::string(text));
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
    // Only the date part decides, so a zero date with any time becomes null.
    if (text.substr(0, 10) == "0000-00-00") return Value(nullptr);
    // Pads to microseconds: "25" becomes "250000", and a missing fraction "000000".
    fraction.resize(6, '0');
    Value v = Value::object();
    v["$datetime"] = std::string(text.substr(0, 10)) + "T" + std::string(text.substr(11, 8)) + "." + fraction;
    return v;
}

} // namespace qv
