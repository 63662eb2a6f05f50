#include "common/value.h"

#include "common/clock.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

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

Value to_value(OrderedMap<Value>&& map) {
    Value out = Value::object();
    // The keys of an OrderedMap are unique: appended directly, without the map's search for each key.
    auto& entries = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
    entries.reserve(map.size());
    for (auto& [key, value] : map) entries.emplace_back(key, std::move(value));
    map.clear();
    return out;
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

namespace {

// Builds a value from the parser's events. The parser's own builder looks every key up in its map before
// adding it and grows the map's entries by copying them, which makes reading a map of n entries cost
// n * n / 2 comparisons and repeated deep copies: seconds for the definition of a large cube. Here a map's
// entries are gathered in a list of their own (moved, never copied, when it grows), searched through a hash
// index once there are more than a few, and moved into the map when it closes. A repeated key keeps its
// first place and takes the last value, as with the parser's builder.
class Decoder {
public:
    bool null() { return put(Value()); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Value::number_integer_t v) { return put(v); }
    bool number_unsigned(Value::number_unsigned_t v) { return put(v); }
    bool number_float(Value::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(Value::binary_t& v) { return put(Value::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() {
        Frame& f = frames_.back();
        auto& entries = static_cast<Value::object_t::Container&>(f.value->get_ref<Value::object_t&>());
        entries.reserve(f.entries.size());
        for (auto& [k, v] : f.entries) entries.emplace_back(std::move(k), std::move(v));
        frames_.pop_back();
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    Value take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    static constexpr size_t kIndexFrom = 16;  // below this a map's keys are compared one by one
    struct Frame {
        Value* value;                                        // the open container
        std::vector<std::pair<std::string, Value>> entries;  // a map's entries until it closes
        std::unique_ptr<std::unordered_map<std::string, size_t>> keys;
    };

    Value* slot(Value&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& f = frames_.back();
        if (f.value->is_array()) {
            auto& items = f.value->get_ref<Value::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        auto& entries = f.entries;
        if (f.keys) {
            if (const auto it = f.keys->find(key_); it != f.keys->end())
                return &(entries[it->second].second = std::move(v));
        } else {
            for (auto& [k, existing] : entries)
                if (k == key_) return &(existing = std::move(v));
            if (entries.size() + 1 >= kIndexFrom) {
                f.keys = std::make_unique<std::unordered_map<std::string, size_t>>();
                for (size_t i = 0; i < entries.size(); ++i) f.keys->emplace(entries[i].first, i);
            }
        }
        if (f.keys) f.keys->emplace(key_, entries.size());
        entries.emplace_back(std::move(key_), std::move(v));
        return &entries.back().second;
    }
    bool put(Value&& v) {
        slot(std::move(v));
        return true;
    }
    bool open(Value&& container) {
        Value* at = slot(std::move(container));
        frames_.push_back({at, {}, nullptr});
        return true;
    }

    Value root_;
    std::vector<Frame> frames_;  // the open containers; only the last one is being filled
    std::string key_;
    std::string error_;
};

} // namespace

Value decode_value(std::string_view text) {
    Decoder decoder;
    if (!Value::sax_parse(text, &decoder))
        throw std::invalid_argument("Stored value is no JSON: " + decoder.error());
    return decoder.take();
}

} // namespace qv
