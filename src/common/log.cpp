#include "common/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>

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
} // namespace

spdlog::logger& logger() { return *slot(); }
void set_logger(std::shared_ptr<spdlog::logger> l) { slot() = std::move(l); }

} // namespace qv
