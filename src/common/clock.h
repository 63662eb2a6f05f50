#pragma once
// Local wall-clock time in the textual forms the logs, dump names and records use.
#include <chrono>
#include <string>

namespace qv {

//! Formats local time `t` with strftime directives plus "%f" (six-digit microseconds).
std::string format_local_time(std::chrono::system_clock::time_point t, const std::string& pattern);
inline std::string format_local_now(const std::string& pattern) {
    return format_local_time(std::chrono::system_clock::now(), pattern);
}
//! Seconds since the epoch with fraction (the `updated` stamps).
double unix_seconds_now();

} // namespace qv
