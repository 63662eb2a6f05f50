#pragma once
// The dynamic value that records are made of: settings, session record entries, cube definitions, field
// lists, axis descriptions and template contexts.
//
// It is nlohmann's ordered_json: none (null), bool, integer, real, text, list and map. Maps keep insertion
// order and a replaced key keeps its place, as the records expect.
//
// Conventions the whole code base keeps:
//  - Map keys are text. Maps keyed by number (source numbers 1..n of a cube definition) use the decimal
//    text of the number as key ("1", "2"); `num_key` makes one. That is also what their JSON form shows.
//  - A local date-time without time zone is the one-entry map {"$datetime": "YYYY-MM-DDTHH:MM:SS.ffffff"};
//    `make_datetime`, `is_datetime` and `datetime_text` handle it. Being plain JSON, it survives the session
//    cache's encoding unchanged, as does every other value.
#include "common/ordered_map.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using Value = nlohmann::ordered_json;

//! Truth value of a setting switch: none, false, 0, 0.0, "", [] and {} are false, everything else is true
//! (so the text "false" is true).
bool truthy(const Value& v);

//! Key of a map keyed by number.
inline std::string num_key(long long n) { return std::to_string(n); }

//! Reads `key` of map `m`, or none when `m` is not a map or lacks the key.
const Value& get_or_none(const Value& m, std::string_view key);

//! The map value of `map`'s entries, in its order, moved out of it. Building a large map entry by entry
//! in a Value searches it once per key; building it in an OrderedMap and converting once does not.
Value to_value(OrderedMap<Value>&& map);

using LocalClock = std::chrono::system_clock;

//! A local date-time value for `t` (microseconds kept).
Value make_datetime(LocalClock::time_point t);
//! The current local date-time as a value.
Value now_datetime();
bool is_datetime(const Value& v);
//! "YYYY-MM-DD HH:MM:SS.ffffff" (the form Python prints); the fraction is left out when it is zero.
std::string datetime_text(const Value& v);
//! The local date-time back as a time point; none when `v` is no date-time.
std::optional<LocalClock::time_point> datetime_point(const Value& v);

//! Session cache encoding of a value, and back. decode(encode(v)) == v for every value.
std::string encode_value(const Value& v);
Value decode_value(std::string_view text);

} // namespace qv
