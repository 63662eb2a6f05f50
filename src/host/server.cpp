#include "host/server.h"

#include "common/log.h"
#include "host/admin_page.h"
#include "host/basic_auth.h"
#include "host/compression.h"
#include "host/windows_auth.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <stdexcept>

namespace qv {

namespace {

using RouteHandler = void (*)(const HostRequest&, httplib::Response&);

struct Route {
    std::string_view path;
    std::string_view methods;  // comma-separated
    RouteHandler handler;
};

// In the order of registration.
constexpr std::array<Route, 4> kRoutes = {{
    {"/admin/logo", "GET", admin_logo},
    {"/admin", "GET", admin},
    {"/admin/clear-cache", "POST", admin_clear_cache},
    {"/", "GET,POST", unified_auth},
}};

bool route_accepts(const Route& route, std::string_view method) {
    // HEAD is answered like GET, without the body.
    if (method == "HEAD") method = "GET";
    size_t start = 0;
    while (start <= route.methods.size()) {
        const size_t comma = route.methods.find(',', start);
        const auto m = route.methods.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (m == method) return true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}

std::string all_values(const httplib::Request& req, const std::string& name) {
    std::string joined;
    const auto range = req.headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        if (!joined.empty()) joined += ", ";
        joined += it->second;
    }
    return joined;
}

void maybe_compress(httplib::Response& res, const std::string& accept_encoding) {
    if (res.status < 200 || res.status > 299) return;
    if (res.has_header("Content-Encoding")) return;
    if (res.body.size() < kCompressMinBytes) return;
    if (!compressible_type(res.get_header_value("Content-Type"))) return;
    const auto coding = negotiate_encoding(accept_encoding);
    if (!coding) return;
    res.body = compress_body(res.body, *coding);
    res.set_header("Content-Encoding", *coding);
    res.set_header("Vary", "Accept-Encoding");
}

} // namespace

struct HostServer::Listener : httplib::Server {
    // The library listens with a backlog of 5; listen() again on a listening socket only changes it, which
    // keeps a burst of Excel connections from losing SYNs.
    void raise_backlog(int n) { ::listen(svr_sock_, n); }
};

HostServer::HostServer(Value app_config, OlapEntry olap)
    : app_config_(std::move(app_config)), olap_(std::move(olap)), http_(std::make_unique<Listener>()) {
    http_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    http_->set_payload_max_length(kMaxRequestBody);
    // Every method reaches our own routing, so unknown paths get 404 and wrong methods 405.
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    http_->Get(".*", handler);
    http_->Post(".*", handler);
    http_->Put(".*", handler);
    http_->Patch(".*", handler);
    http_->Delete(".*", handler);
    http_->Options(".*", handler);
}

HostServer::~HostServer() { stop(); }

int HostServer::bind(const std::string& host, int port) {
    host_ = host;
    if (port == 0) {
        port_ = http_->bind_to_any_port(host);
        if (port_ < 0) throw std::runtime_error("cannot bind " + host + " to a free port");
    } else {
        if (!http_->bind_to_port(host, port))
            throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port) +
                                     " (is the address in use?)");
        port_ = port;
    }
    http_->raise_backlog(1024);
    return port_;
}

bool HostServer::listen() {
    logger().info("Serving on http://{}:{}", host_, port_);
    return http_->listen_after_bind();
}

bool HostServer::serve(const std::string& host, int port) {
    bind(host, port);
    return listen();
}

void HostServer::stop() {
    if (http_) http_->stop();
}

bool HostServer::is_running() const { return http_ && http_->is_running(); }

void HostServer::dispatch(const httplib::Request& req, httplib::Response& res) const {
    // The library would compress text replies on its own, without our size threshold and codings: take the
    // header away from it and negotiate ourselves. The request object is the library's own mutable one.
    const std::string accept_encoding = all_values(req, "Accept-Encoding");
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");

    const Route* by_path = nullptr;
    for (const auto& route : kRoutes)
        if (req.path == route.path) {
            by_path = &route;
            break;
        }
    try {
        if (!by_path) {
            res.status = 404;
            res.set_content("Not Found", std::string(kHtmlUtf8));
        } else if (!route_accepts(*by_path, req.method)) {
            res.status = 405;
            std::string allow(by_path->methods);
            if (route_accepts(*by_path, "GET")) allow += ",HEAD";
            res.set_header("Allow", allow);
            res.set_content("Method Not Allowed", std::string(kHtmlUtf8));
        } else if (const auto remote_user = remote_user_of(req, app_config_); !remote_user) {
            logger().warn("Request refused: {} sent more than once", kRemoteUserHeader);
            res.status = 400;
            res.set_content("Bad Request", std::string(kHtmlUtf8));
        } else {
            const HostRequest request{req, app_config_, *remote_user, olap_};
            by_path->handler(request, res);
        }
    } catch (const std::exception& e) {
        logger().error("Exception on {} [{}]: {}", log_escape(req.path), log_escape(req.method), log_escape(e.what()));
        send_server_error(res);
    }
    try {
        maybe_compress(res, accept_encoding);
    } catch (const std::exception& e) {
        logger().error("Compression failed on {} [{}]: {}", log_escape(req.path), log_escape(req.method),
                       log_escape(e.what()));
    }
}

} // namespace qv
