#pragma once
// The one process-wide logger. The host configures its sinks and line format at start-up; until then (and
// in tests) it writes to standard error.
//
// A record is one line unless the system itself writes a text of several lines. Values from outside (user
// and member names, statements, paths, engine and parser messages that quote them) pass through
// log_escape, so a line break inside them can never start a record of its own.
#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

namespace qv {

spdlog::logger& logger();
//! Replaces the process logger (start-up only, before any worker thread runs).
void set_logger(std::shared_ptr<spdlog::logger> l);

//! `text` for one log line: control characters (C0, DEL, C1, the line and paragraph separators) become
//! "\n", "\r", "\t", "\xHH" or "\uHHHH", and so does each byte that is not UTF-8. Nothing else changes.
std::string log_escape(std::string_view text);

//! A text of several lines that the system built itself (an SQL text, a template diff) for a log block:
//! line feeds and tabs stay, other control characters are escaped as by log_escape, and a line feed
//! that would begin a line looking like a record's time stamp ("2026-12-17 ...") is escaped as well.
std::string log_lines(std::string_view text);

} // namespace qv
