/*
 * Builds the application logger with two sinks, a log file and a console copy, that share one line
 * layout. Each sink formats a record with its own copy of the formatter; the console sink then
 * splits the text into lines and colours them by a marker table and, in records with a diff, by
 * their first characters. Colouring happens after formatting and only in the console sink, so the
 * file gets plain text. A sink that throws is reported by the logger's error handler.
 */
#include "host/logging.h"

#include "common/clock.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <array>
#include <iostream>
#include <mutex>
#include <utility>

namespace qv {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kCyan = "\x1b[36m";

// Tried from top to bottom, and the first marker found anywhere in the line wins, since a
// timestamp and level may stand before it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRules = {{
    {"REQUEST:", "\x1b[1;37m"},
    {"===== MDX", "\x1b[36m"},
    {"===== SQL", "\x1b[32m"},
    {"===== RESULT", "\x1b[33m"},
    {"===== JINJA", "\x1b[35m"},
    {"===== CONTEXT", "\x1b[34m"},
}};

// The level names of the log lines: upper case, "WARNING" in full.
class UpperLevel : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& m, const std::tm&, spdlog::memory_buf_t& dest) override {
        static constexpr std::array<std::string_view, 7> names = {"TRACE", "DEBUG",    "INFO", "WARNING",
                                                                  "ERROR", "CRITICAL", "OFF"};
        // The names follow spdlog's level numbers, trace 0 to off 6, so warn, number 3, gives
        // "WARNING".
        const auto n = names.at(static_cast<size_t>(m.level));
        dest.append(n.data(), n.data() + n.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevel>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag must be known before set_pattern, which compiles the pattern and looks "%*" up.
    f->add_flag<UpperLevel>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
    return f;
}

// The console copy: formats like the file, then colours.
class ConsoleSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    ConsoleSink(std::FILE* out, bool colors) : out_(out), colors_(colors) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!out_) return;
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string_view text(buf.data(), buf.size());
        // The formatter ends the record with a line end; it is taken off so that colouring sees no
        // empty last line, and put back below.
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        const std::string line = color_console_text(text, colors_) + "\n";
        if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fflush(out_) != 0)
            throw spdlog::spdlog_ex("cannot write the console copy of the log");
    }
    void flush_() override {
        if (out_) std::fflush(out_);
    }

private:
    std::FILE* out_;
    bool colors_;
};

std::string wrap(std::string_view colour, std::string_view line) {
    std::string s;
    s.reserve(colour.size() + line.size() + kReset.size());
    s.append(colour).append(line).append(kReset);
    return s;
}

} // namespace

std::string color_console_text(std::string_view text, bool enabled) {
    if (!enabled) return std::string(text);
    // Decided for the whole record, because the diff lines do not carry the marker themselves.
    const bool jinja = text.find("===== JINJA") != std::string_view::npos;
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        // For "a\nb" the first round takes "a" with nl at 1 and start moves to 2; the second finds
        // no line end, takes "b" and leaves the loop.
        const std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        bool done = false;
        for (const auto& [marker, colour] : kRules) {
            if (line.find(marker) != std::string_view::npos) {
                out += wrap(colour, line);
                done = true;
                break;
            }
        }
        if (!done) {
            // "+++" and "---" open the file header lines of a unified diff and stay plain.
            if (jinja && line.starts_with("+") && !line.starts_with("+++"))
                out += wrap(kGreen, line);
            else if (jinja && line.starts_with("-") && !line.starts_with("---"))
                out += wrap(kRed, line);
            else if (jinja && line.starts_with("@@"))
                out += wrap(kCyan, line);
            else
                out += line;
        }
        if (nl == std::string_view::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

std::shared_ptr<spdlog::logger> make_app_logger(const LogSetup& setup) {
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(setup.file.string(), /*truncate=*/false);
    auto console = std::make_shared<ConsoleSink>(setup.console, setup.console_colors);
    auto lg = std::make_shared<spdlog::logger>("quorvan", spdlog::sinks_init_list{file, console});
    lg->set_formatter(line_formatter());
    lg->set_level(setup.level);
    // Trace is the lowest level, so this flushes after every record logged.
    lg->flush_on(spdlog::level::trace);
    lg->set_error_handler([](const std::string& what) {
        std::cerr << "log sink failed: " << what << std::endl;
    });
    return lg;
}

// The date is taken at the call, so a run past midnight stays in the file it began with.
std::filesystem::path log_file_for_today(const std::filesystem::path& log_dir) {
    return log_dir / (format_local_now("%Y-%m-%d") + "_app.txt");
}

} // namespace qv
