#pragma once
// Collects what the process logger writes while the object lives (every level, DEBUG included).
#include "common/log.h"

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing {

struct LogLine {
    spdlog::level::level_enum level;
    std::string message;
};

class LogCapture {
public:
    // Joins the process logger as one more sink; the tests that use it run on one thread.
    LogCapture()
        : level_(logger().level()) {
        logger().sinks().push_back(sink_);
        logger().set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        auto& sinks = logger().sinks();
        std::erase(sinks, sink_);
        logger().set_level(level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const { return static_cast<Sink&>(*sink_).lines(); }
    //! The ERROR records only.
    std::vector<LogLine> errors() const {
        std::vector<LogLine> out;
        for (auto& l : lines())
            if (l.level == spdlog::level::err) out.push_back(std::move(l));
        return out;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<LogLine> lines() {
            std::lock_guard<std::mutex> lock(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<LogLine> lines_;
    };
    std::shared_ptr<spdlog::sinks::sink> sink_ = std::make_shared<Sink>();
    spdlog::level::level_enum level_;
};

} // namespace qv::testing
