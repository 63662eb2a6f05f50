#pragma once
// An in-process server on a free loopback port, with a stand-in XMLA entry that records its calls, and a
// session cache in a temp program directory.
#include "cache/cache.h"
#include "common/log.h"
#include "common/test_support.h"
#include "host/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace qv::testing {

//! The process's cache.db lies in a temp program directory, chosen before the cache is first used.
inline const std::filesystem::path& program_dir_for_tests() {
    static TempDir dir;
    static const bool set = [] { return ::setenv("QV_PROGRAM_DIR", dir.path().c_str(), 1) == 0; }();
    (void)set;
    return dir.path();
}

struct OlapCall {
    std::string session_id;
    std::string body;
};

//! Captures what the process logger writes, as plain lines "LEVEL message".
class LogCapture {
public:
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        auto lg = std::make_shared<spdlog::logger>("test", sink);
        lg->set_pattern("%l %v");
        lg->set_level(spdlog::level::debug);
        set_logger(lg);
    }
    ~LogCapture() {
        set_logger(std::make_shared<spdlog::logger>("quorvan", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

class HostServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        program_dir_for_tests();
        clear_all_cache();
    }
    void TearDown() override { stop(); }

    //! Starts the server with `settings`; the XMLA entry answers "<reply>" + body unless `olap` is given.
    void start(Value settings, OlapEntry olap = {}, HttpLimits limits = {}) {
        if (!olap)
            olap = [this](const std::string& id, const Value&, std::string_view body) -> std::optional<std::string> {
                std::lock_guard lock(mu_);
                calls_.push_back({id, std::string(body)});
                return "<reply>" + std::string(body);
            };
        server_ = std::make_unique<HostServer>(std::move(settings), std::move(olap), std::move(limits));
        port_ = server_->bind("127.0.0.1", 0);
        thread_ = std::thread([this] { server_->listen(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_->is_running()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "server did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void stop() {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
        server_.reset();
    }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_decompress(false);
        c.set_read_timeout(std::chrono::seconds(30));
        return c;
    }
    httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
        return client().Post(path.c_str(), headers, body, "text/xml");
    }
    httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
        return client().Get(path.c_str(), headers);
    }
    std::vector<OlapCall> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

    std::unique_ptr<HostServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::vector<OlapCall> calls_;
};

inline httplib::Headers basic(const std::string& user, const std::string& password) {
    return {httplib::make_basic_authentication_header(user, password)};
}

} // namespace qv::testing
