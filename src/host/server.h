#pragma once
// The HTTP application: the route table, 404/405, response compression, on the event-driven HTTP server
// with its 8 workers.
#include "host/http_server.h"
#include "host/request.h"

#include <memory>
#include <string>

namespace qv {

inline constexpr int kWorkerThreads = 8;

class HostServer {
public:
    //! `app_config` is the whole settings object; it is read-only from here on. `limits` bound connections
    //! and the time a client may take; its `workers` is kWorkerThreads, and the `TRUSTED_PROXIES` of the
    //! settings join its unlimited peers.
    explicit HostServer(Value app_config, OlapEntry olap, HttpLimits limits = {});
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    //! Ends the session store's stale sessions (end_stale_sessions), then binds `host`:`port` (0 picks a free
    //! port) and returns the port bound. Throws when the bind fails.
    int bind(const std::string& host, int port);
    //! Serves until stop(); logs one INFO line naming the address first. Returns false when serving failed.
    bool listen();
    //! bind() then listen().
    bool serve(const std::string& host, int port);
    void stop();
    bool is_running() const;

    const Value& app_config() const { return app_config_; }

    //! Handles one request end to end (routing, handler, compression); what the workers run.
    void dispatch(const HttpRequest& req, HttpResponse& res) const;

private:
    Value app_config_;
    OlapEntry olap_;
    std::unique_ptr<HttpServer> http_;
    std::string host_;
    int port_ = 0;
};

} // namespace qv
