#include "peers/clickhouse_peer.h"

#include "common/regex.h"
#include "connectors/http_client.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace qv::peers {

namespace {

// A value in ClickHouse's escaped text form, as the server reads param_ values.
std::string unescape_param(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (const char c = v[++i]) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        default: out += c;
        }
    }
    return out;
}

std::string quote(std::string_view v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

} // namespace

std::string ClickHousePeer::rewrite(const std::string& sql, const std::multimap<std::string, std::string>& params) {
    static const Regex placeholder(R"(\{(\w+):([A-Za-z0-9_]+(?:\([^)]*\))?)\})");
    static const Regex log_comment(R"(,\s*log_comment\s*=\s*'(?:[^'\\]|\\.)*')");
    static const Regex ilike(R"(('(?:[^'\\]|\\.)*'|[\w.()]+)\s+ILIKE\s+('(?:[^'\\]|\\.)*'))");
    std::string out = placeholder.replace(sql, [&](const RegexMatch& m) {
        const auto it = params.find("param_" + std::string(m.group(1)));
        if (it == params.end()) return std::string(m.group(0));
        const std::string value = unescape_param(it->second);
        return m.group(2).starts_with("String") ? quote(value) : value;
    });
    out = log_comment.replace(out, "");
    out = ilike.replace(out, "lower(\\1) LIKE lower(\\2)");
    return out;
}

ClickHousePeer::ClickHousePeer(std::string upstream_host, int upstream_port, std::optional<TestCert> cert)
    : upstream_host_(std::move(upstream_host)), upstream_port_(upstream_port) {
    if (cert)
        server_ = std::make_unique<httplib::SSLServer>(cert->cert_file.c_str(), cert->key_file.c_str());
    else
        server_ = std::make_unique<httplib::Server>();
    if (!server_->is_valid()) throw std::runtime_error("ClickHouse peer: cannot set up the listener");

    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
        httplib::Client upstream(upstream_host_, upstream_port_);
        upstream.set_read_timeout(std::chrono::seconds(600));
        httplib::Headers headers;
        for (const char* name : {"X-ClickHouse-User", "X-ClickHouse-Key", "Authorization", "Content-Type"})
            if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
        std::string query;
        std::map<std::string, std::string> received;
        std::string sql = req.body;
        if (req.has_param("query")) sql = req.get_param_value("query") + (sql.empty() ? "" : "\n" + sql);
        for (const auto& [name, value] : req.params) {
            received[name] = value;
            if (name.starts_with("param_") || name == "query") continue;
            query += (query.empty() ? "?" : "&") + url_encode(name) + "=" + url_encode(value);
        }
        const std::string forwarded = rewrite(sql, req.params);
        {
            std::lock_guard lock(mutex_);
            queries_.push_back({sql, forwarded, received});
        }
        auto reply = req.method == "GET" && req.path == "/ping" ? upstream.Get("/ping", headers)
                                                                : upstream.Post("/" + query, headers, forwarded,
                                                                                "text/plain; charset=utf-8");
        if (!reply) {
            res.status = 502;
            res.set_content("ClickHouse peer: the real server did not answer: " + httplib::to_string(reply.error()),
                            "text/plain");
            return;
        }
        res.status = reply->status;
        res.set_content(reply->body, reply->get_header_value("Content-Type").empty()
                                         ? "text/plain"
                                         : reply->get_header_value("Content-Type").c_str());
    };
    server_->Post("/", forward);
    server_->Get("/ping", forward);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("ClickHouse peer: cannot bind a port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ClickHousePeer::~ClickHousePeer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::vector<ForwardedQuery> ClickHousePeer::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

} // namespace qv::peers
