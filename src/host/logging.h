#pragma once
// The application log: one file in `log/` named after the start date plus a console copy, both with the line
// format "2026-03-09 08:15:02,345 INFO message". The console copy colours the debug banners when the
// standard output is a terminal; the file never gets a colour sequence.
#include <spdlog/logger.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

//! Colours the lines of one formatted record (its text without the final line end) for the console:
//! banner lines by their marker, and in a record holding "===== JINJA" the added, removed and hunk lines
//! of its diff. Returns `text` unchanged when `enabled` is false.
std::string color_console_text(std::string_view text, bool enabled);

struct LogSetup {
    std::filesystem::path file;  //!< opened once for appending
    spdlog::level::level_enum level = spdlog::level::info;
    std::FILE* console = stdout;    //!< none: the console copy is dropped
    bool console_colors = false;    //!< decided once, at start-up
};

//! Builds the process logger: the file sink first, then the console sink; each record is flushed at once.
//! A sink that fails to write reports it on the standard error stream and the other sink still writes.
//! Throws when the file cannot be opened.
std::shared_ptr<spdlog::logger> make_app_logger(const LogSetup& setup);

//! "log/<YYYY-MM-DD>_app.txt" for the local date now.
std::filesystem::path log_file_for_today(const std::filesystem::path& log_dir);

} // namespace qv
