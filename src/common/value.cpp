#include "common/value.h"

#include "common/clock.h"

#include <cstdio>
#include <ctime>

namespace qv {

namespace {
constexpr std::string_view kDateTimeTag = "$datetime";
}

bool truthy(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer: return v.get<long long>() != 0;
    case Value::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case Value::value_t::number_float: return v.get<double>() != 0.0;
    case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object: return !v.empty();
    default: return true;
    }
}

const Value& get_or_none(const Value& m, std::string_view key) {
    static const Value none;
    if (!m.is_object()) return none;
    const auto it = m.find(key);
    return it == m.end() ? none : *it;
}

Value make_datetime(LocalClock::time_point t) {
    Value v = Value::object();
    v[std::string(kDateTimeTag)] = format_local_time(t, "%Y-%m-%dT%H:%M:%S.%f");
    return v;
}

Value now_datetime() { return make_datetime(LocalClock::now()); }

bool is_datetime(const Value& v) {
    return v.is_object() && v.size() == 1 && v.begin().key() == kDateTimeTag && v.begin()->is_string();
}

std::string datetime_text(const Value& v) {
    if (!is_datetime(v)) return {};
    std::string s = v.begin()->get<std::string>();
    if (s.size() > 10) s[10] = ' ';
    if (s.size() == 26 && s.compare(19, 7, ".000000") == 0) s.resize(19);
    return s;
}

std::optional<LocalClock::time_point> datetime_point(const Value& v) {
    if (!is_datetime(v)) return std::nullopt;
    const std::string& s = v.begin()->get_ref<const std::string&>();
    std::tm tm{};
    int micros = 0;
    if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &micros) < 6)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const std::time_t tt = std::mktime(&tm);
    if (tt == -1) return std::nullopt;
    return LocalClock::from_time_t(tt) + std::chrono::microseconds(micros);
}

std::string encode_value(const Value& v) {
    // Reals that JSON cannot spell (NaN, infinities) are written as null by dump(); nothing stores them.
    return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

Value decode_value(std::string_view text) { return Value::parse(text); }

} // namespace qv
