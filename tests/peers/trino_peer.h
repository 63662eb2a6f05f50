#pragma once
// A Trino peer for the tests: it speaks Trino's client protocol (POST /v1/statement, then GET nextUri page by
// page, DELETE nextUri to cancel, GET /v1/info) on 127.0.0.1 and runs the SQL on PostgreSQL, one PostgreSQL
// database per Trino catalog. A Trino schema is a PostgreSQL schema.
//
// What it answers, as Trino does:
//  - the first reply of a statement carries no columns and no data (they come late, on the next pages);
//    rows come `page_rows` per page;
//  - SHOW CATALOGS (column "Catalog") and SHOW SCHEMAS FROM <catalog> (column "Schema");
//  - EXECUTE IMMEDIATE '<sql>' USING <literals>, with "?" placeholders bound as parameters;
//  - a failing statement gives the error document (state FAILED, error.message/errorCode/errorName/errorType);
//  - 401 with a Basic challenge when the login is missing or wrong (HTTPS only, as Trino requires);
//  - injected transient replies (502/503/504, or 429 with Retry-After) for the retry paths.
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

struct TrinoPeerOptions {
    std::map<std::string, std::string> catalogs;  //!< Trino catalog -> libpq connection string
    std::string user = "trino";                   //!< the login the peer admits
    std::string password;                         //!< empty: no password check (plain HTTP allowed)
    size_t page_rows = 2;
    std::optional<TestCert> cert;                 //!< HTTPS when given
};

struct TrinoPeerRequest {
    std::string method, path;
    std::map<std::string, std::string> headers;  //!< the X-Trino-* headers, and whether Authorization came
    std::string body;
};

class TrinoPeer {
public:
    explicit TrinoPeer(TrinoPeerOptions options);
    ~TrinoPeer();
    TrinoPeer(const TrinoPeer&) = delete;
    TrinoPeer& operator=(const TrinoPeer&) = delete;

    int port() const { return port_; }
    //! Answers the next `count` statement requests (POST or GET of a page) with `status` and no document;
    //! `retry_after` becomes the Retry-After header when not empty.
    void inject(int status, int count, std::string retry_after = "");
    //! Every statement request received so far (injected ones included), oldest first.
    std::vector<TrinoPeerRequest> requests() const;
    //! The SQL texts of the POSTs that were answered, oldest first.
    std::vector<std::string> statements() const;
    //! Queries still held (not finished nor cancelled).
    size_t open_queries() const;

private:
    struct Query;

    TrinoPeerOptions options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<TrinoPeerRequest> requests_;
    std::vector<std::string> statements_;
    std::map<std::string, std::shared_ptr<Query>> queries_;
    int next_query_ = 1;
    int inject_status_ = 0, inject_count_ = 0;
    std::string inject_retry_after_;
};

} // namespace qv::peers
