/*
 * Answers the service's HTTP requests and ties them to the session store. Each request goes
 * through dispatch, which picks a route by exact path, checks the method, runs the handler, turns
 * exceptions into error replies and finally compresses the body where that applies. The settings
 * and the OLAP entry are shared by the workers and not replaced while serving. bind has to come
 * before listen: it ends stale sessions and sets the address that listen logs, and listen closes
 * the store once the HTTP server has returned.
 */
#include "host/server.h"

#include "cache/cache.h"
#include "checker/sql_parser.h"
#include "common/log.h"
#include "common/paths.h"
#include "host/admin_page.h"
#include "host/basic_auth.h"
#include "host/compression.h"
#include "host/windows_auth.h"

#include <sys/stat.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qv {

namespace {

using RouteHandler = void (*)(const HostRequest&, HttpResponse&);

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
    // For "GET,POST" and POST, the first piece "GET" ends at the comma at 3 and start becomes 4;
    // the second piece, "POST", matches.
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

// A client may spread one list over several header lines: "gzip" and "br" give "gzip, br". No such
// header gives an empty string.
std::string all_values(const HttpRequest& req, std::string_view name) {
    std::string joined;
    const auto range = req.headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        if (!joined.empty()) joined += ", ";
        joined += it->second;
    }
    return joined;
}

void maybe_compress(HttpResponse& res, const std::string& accept_encoding) {
    if (res.status < 200 || res.status > 299) return;
    if (res.has_header("Content-Encoding")) return;
    if (res.body.size() < kCompressMinBytes) return;
    if (!compressible_type(res.get_header_value("Content-Type"))) return;
    const auto coding = negotiate_encoding(accept_encoding);
    if (!coding) return;
    // If compression throws, neither the body nor a header has changed yet, so the plain reply can
    // still go out.
    res.body = compress_body(res.body, *coding);
    res.set_header("Content-Encoding", *coding);
    // Keeps a shared cache from giving the compressed body to a client that did not ask for it.
    res.set_header("Vary", "Accept-Encoding");
}

// Before serving: ends the sessions that must not outlive a restart (idle too long, users gone from USERS)
// and says when the program folder, which holds the session store, is open to other users. A store that
// cannot be opened is logged; the requests that need it then fail as they would without this.
void open_session_store(const Value& app_config) {
    // session_idle_limit gives the limit in force, so a value that differs from it was not
    // accepted; a null setting is not reported.
    const Value& idle = get_or_none(app_config, "SESSION_IDLE_TIMEOUT");
    if (!idle.is_null() && idle != session_idle_limit(app_config))
        logger().error("SESSION_IDLE_TIMEOUT is not a positive number of seconds; sessions end after {} idle seconds",
                       session_idle_limit(app_config));
    struct stat st {};
    // Mode 0750 leaves 050 under this mask and is reported; 0700 leaves 0. A failed stat reports
    // nothing.
    if (::stat(program_dir().c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        logger().error("The program folder {} is open to other users; it holds the session store: chmod 700 it",
                       log_escape(program_dir().string()));
    try {
        end_stale_sessions(app_config);
    } catch (const std::exception& e) {
        logger().error("Session cache: {}", log_escape(e.what()));
    }
}

// The caller's own unlimited peers stay and the listed ones are added; entries that are not
// strings are skipped. The worker count is replaced whatever the caller set.
HttpLimits with_trusted_proxies(HttpLimits limits, const Value& app_config) {
    limits.workers = kWorkerThreads;
    const Value& proxies = get_or_none(app_config, "TRUSTED_PROXIES");
    if (proxies.is_array())
        for (const auto& p : proxies)
            if (p.is_string()) limits.unlimited_peers.push_back(p.get<std::string>());
    return limits;
}

// The SQL parser's answers, kept in the session cache file: a restarted server reads them back instead of
// parsing every cube script again. A store failure costs only the parse.
class StoredSqlParses final : public KeptSqlParses {
public:
    std::optional<SqlParseResult> find(const std::string& key) override {
        try {
            // The kept pair is a parsed flag and the error text. Failures are kept as well, so a
            // known bad script is also answered from the store.
            auto kept = _get_backend().find_sql_parse(key);
            if (!kept) return std::nullopt;
            return SqlParseResult{kept->first ? SqlParseResult::Status::Parsed : SqlParseResult::Status::Failed,
                                  std::move(kept->second)};
        } catch (const std::exception& e) {
            logger().debug("Kept SQL parse not read: {}", log_escape(e.what()));
            return std::nullopt;
        }
    }
    void keep(const std::string& key, const SqlParseResult& result) override {
        try {
            _get_backend().keep_sql_parse(key, result.status == SqlParseResult::Status::Parsed, result.error);
        } catch (const std::exception& e) {
            logger().debug("SQL parse not kept: {}", log_escape(e.what()));
        }
    }
};

} // namespace

// The HttpServer argument reads app_config_, so that member must stay declared before http_. The
// callback holds this, so the object must stay at its address.
HostServer::HostServer(Value app_config, OlapEntry olap, HttpLimits limits)
    : app_config_(std::move(app_config))
    , olap_(std::move(olap))
    , http_(std::make_unique<HttpServer>([this](const HttpRequest& req, HttpResponse& res) { dispatch(req, res); },
                                         with_trusted_proxies(std::move(limits), app_config_))) {
    keep_sql_parses_in(std::make_shared<StoredSqlParses>());
}

HostServer::~HostServer() { stop(); }

int HostServer::bind(const std::string& host, int port) {
    // Done before the port opens, so that no request is served ahead of the clean-up.
    open_session_store(app_config_);
    host_ = host;
    port_ = http_->bind(host, port);
    return port_;
}

bool HostServer::listen() {
    logger().info("Serving on http://{}:{}", host_, port_);
    const bool served = http_->listen();
    // The workers have ended, and their session cache connections with them: a clean stop leaves the
    // store as one file, its log copied back.
    close_session_store();
    return served;
}

bool HostServer::serve(const std::string& host, int port) {
    bind(host, port);
    return listen();
}

// Runs on the signal thread while listen blocks, and again from the destructor, so the HTTP server
// has to accept repeated calls.
void HostServer::stop() {
    if (http_) http_->stop();
}

bool HostServer::is_running() const { return http_ && http_->is_running(); }

void HostServer::dispatch(const HttpRequest& req, HttpResponse& res) const {
    const std::string accept_encoding = all_values(req, "Accept-Encoding");

    const Route* by_path = nullptr;
    // Paths are compared whole, so "/admin/" does not match "/admin" and gets 404.
    for (const auto& route : kRoutes)
        if (req.path == route.path) {
            by_path = &route;
            break;
        }
    try {
        if (!by_path) {
            res.status = 404;
            res.set_content("Not Found", kHtmlUtf8);
        } else if (!route_accepts(*by_path, req.method)) {
            res.status = 405;
            std::string allow(by_path->methods);
            // For "/" the header reads "GET,POST,HEAD"; for the cache route just "POST".
            if (route_accepts(*by_path, "GET")) allow += ",HEAD";
            res.set_header("Allow", allow);
            res.set_content("Method Not Allowed", kHtmlUtf8);
        } else {
            // Holds references to the request and to members of this object, so a handler must not
            // keep it after it returns.
            const HostRequest request{req, app_config_, remote_user_of(req, app_config_), olap_};
            by_path->handler(request, res);
        }
    } catch (const HttpError& e) {
        logger().info("Refused {} [{}] from {}: {}", log_escape(req.path), log_escape(req.method), req.remote_addr,
                      log_escape(e.what()));
        // Drops whatever the handler had already set; the client gets only the standard reason,
        // while the details go to the log.
        res = HttpResponse();
        res.status = e.status;
        res.set_content(std::string(status_reason(e.status)), kHtmlUtf8);
    } catch (const std::exception& e) {
        logger().error("Exception on {} [{}]: {}", log_escape(req.path), log_escape(req.method),
                       log_escape(e.what()));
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
