#pragma once
// A thin ClickHouse HTTP peer for the tests: it listens on 127.0.0.1 (HTTP or HTTPS) and forwards every
// statement to a real ClickHouse, rewriting only what the old ClickHouse of the test machine lacks:
//  - server-side query parameters ({name:Type} with param_name=value) become literals in the text;
//  - log_comment in the SETTINGS clause is dropped;
//  - `x ILIKE 'p'` becomes `lower(x) LIKE lower('p')`, x a literal, a name or a call;
//  - a grouped query of the SQL assembly (GROUP BY GROUPING SETS with grouping()) becomes a UNION ALL of one
//    GROUP BY per grouping set.
// Everything else, the SQL itself, the login, the query id and the errors, is the real server's.
#include "peers/test_cert.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qv::peers {

struct ForwardedQuery {
    std::string received_sql;                   //!< the text as the client sent it
    std::string forwarded_sql;                  //!< the text the real server ran
    std::map<std::string, std::string> params;  //!< URL parameters as the client sent them (decoded)
};

class ClickHousePeer {
public:
    //! Starts listening at once on a free port; HTTPS with `cert` when given.
    ClickHousePeer(std::string upstream_host, int upstream_port, std::optional<TestCert> cert = std::nullopt);
    ~ClickHousePeer();
    ClickHousePeer(const ClickHousePeer&) = delete;
    ClickHousePeer& operator=(const ClickHousePeer&) = delete;

    int port() const { return port_; }
    //! The statements received so far, oldest first.
    std::vector<ForwardedQuery> queries() const;

    //! The rewrite the peer applies to a statement with its URL parameters (decoded, param_ prefix kept).
    static std::string rewrite(const std::string& sql, const std::multimap<std::string, std::string>& params);

private:
    std::string upstream_host_;
    int upstream_port_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<ForwardedQuery> queries_;
};

} // namespace qv::peers
