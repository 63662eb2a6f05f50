#pragma once
// The HTTP application: the route table, 404/405, response compression and the worker pool.
#include "host/request.h"

#include <httplib.h>

#include <memory>
#include <string>

namespace qv {

inline constexpr int kWorkerThreads = 8;
//! Largest request body accepted; bodies are parsed before a login is known, so they are bounded.
inline constexpr size_t kMaxRequestBody = 64 * 1024 * 1024;

class HostServer {
public:
    //! `app_config` is the whole settings object; it is read-only from here on.
    explicit HostServer(Value app_config, OlapEntry olap);
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    //! Binds `host`:`port` (0 picks a free port) and returns the port bound. Throws when the bind fails.
    int bind(const std::string& host, int port);
    //! Serves until stop(); logs one INFO line naming the address first. Returns false when serving failed.
    bool listen();
    //! bind() then listen().
    bool serve(const std::string& host, int port);
    void stop();
    bool is_running() const;

    const Value& app_config() const { return app_config_; }

    //! Handles one request end to end (routing, handler, compression); what the worker threads run.
    void dispatch(const httplib::Request& req, httplib::Response& res) const;

private:
    struct Listener;
    Value app_config_;
    OlapEntry olap_;
    std::unique_ptr<Listener> http_;
    std::string host_;
    int port_ = 0;
};

} // namespace qv
