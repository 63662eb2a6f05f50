#include "common/log.h"

#include "common/text.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <fmt/format.h>

namespace qv {

namespace {
std::shared_ptr<spdlog::logger>& slot() {
    static std::shared_ptr<spdlog::logger> l = [] {
        auto lg = std::make_shared<spdlog::logger>("quorvan", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        lg->set_level(spdlog::level::info);
        return lg;
    }();
    return l;
}

// Length of the UTF-8 sequence at `i`, or 0 when the bytes there are no valid sequence.
size_t sequence_at(std::string_view s, size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size() || !utf8_valid(s.substr(i, n)))
        return 0;
    return n;
}

char32_t decode_at(std::string_view s, size_t i, size_t n) {
    const auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    if (n == 2)
        return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    if (n == 3)
        return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
}

// Escapes into `out`; `keep_lines` leaves line feeds and tabs as they are.
void escape_into(std::string& out, std::string_view s, bool keep_lines) {
    out.reserve(out.size() + s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (keep_lines && (c == '\n' || c == '\t'))
                out += static_cast<char>(c);
            else if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\x{:02x}", c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t n = sequence_at(s, i);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        const char32_t cp = decode_at(s, i, n);
        if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        else
            out.append(s.substr(i, n));
        i += n;
    }
}

// Whether `line` begins like a record: "NNNN-NN-NN".
bool looks_like_record_start(std::string_view line) {
    if (line.size() < 10)
        return false;
    for (size_t k = 0; k < 10; ++k) {
        const bool digit = line[k] >= '0' && line[k] <= '9';
        if ((k == 4 || k == 7) ? line[k] != '-' : !digit)
            return false;
    }
    return true;
}

} // namespace

spdlog::logger& logger() { return *slot(); }
void set_logger(std::shared_ptr<spdlog::logger> l) { slot() = std::move(l); }

std::string log_escape(std::string_view text) {
    std::string out;
    escape_into(out, text, false);
    return out;
}

std::string log_lines(std::string_view text) {
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        escape_into(out, text.substr(start, nl == std::string_view::npos ? nl : nl - start), true);
        if (nl == std::string_view::npos)
            return out;
        start = nl + 1;
        out += looks_like_record_start(text.substr(start)) ? "\\n" : "\n";
    }
}

} // namespace qv
