#pragma once
// The one process-wide logger. The host configures its sinks and line format at start-up; until then (and
// in tests) it writes to standard error.
#include <spdlog/spdlog.h>

namespace qv {

spdlog::logger& logger();
//! Replaces the process logger (start-up only, before any worker thread runs).
void set_logger(std::shared_ptr<spdlog::logger> l);

} // namespace qv
