#pragma once
// Puts a logger that writes into memory in place of the process logger, for tests that check log lines.
#include "common/log.h"

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

namespace qv::peers {

class LogCapture {
public:
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%l %v");
        auto l = std::make_shared<spdlog::logger>("quorvan", sink);
        l->set_level(spdlog::level::debug);
        set_logger(l);
    }
    std::string text() const { return stream_.str(); }
    void clear() { stream_.str(""); }
    //! Number of log records at `level` ("error", "debug", ...).
    size_t count(const std::string& level) const {
        const std::string t = "\n" + text();
        size_t n = 0;
        for (size_t p = t.find("\n" + level + " "); p != std::string::npos; p = t.find("\n" + level + " ", p + 1)) ++n;
        return n;
    }

private:
    std::ostringstream stream_;
};

} // namespace qv::peers
