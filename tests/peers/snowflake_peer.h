#pragma once
// A Snowflake peer for the tests: it speaks the REST protocol of Snowflake's drivers on 127.0.0.1 over HTTPS
// and runs the SQL on PostgreSQL, one PostgreSQL database per Snowflake database (a Snowflake schema is a
// PostgreSQL schema of it).
//
// What it answers, as Snowflake does:
//  - POST /session/v1/login-request: account, user and password checked; a bad login gets success false
//    with code 390100; a good one opens a session (its token, master token and id);
//  - POST /queries/v1/query-request with the session's token: one statement, "?" placeholders bound from
//    "bindings" (TEXT); "use warehouse W", "use schema DB.S" (or "use schema S" in the current database)
//    and "use database DB" change the session's state, and an unknown warehouse, database or schema fails
//    as Snowflake fails it; other statements run in the session's schema, with `DB.` before a table path
//    dropped; unquoted column names come back in upper case;
//  - a result of more than `inline_rows` rows: the first inline, the rest in JSON chunks of `chunk_rows`
//    rows (gzip; with Content-Encoding when `chunks_declare_gzip`, else raw as some stores send them),
//    fetched from this server with the result's storage key (chunkHeaders, or qrmk alone when
//    `chunk_headers` is off) and no session token;
//  - delayed statements answer "333334" (still running) with a getResultUrl, then the result on GET;
//  - a failing statement gets the error envelope (success false, code, message, data.sqlState);
//  - a query request whose requestId came before answers the result of that first request without
//    running the statement again;
//  - a session token that has expired gets code 390112; POST /session/token-request with the master token
//    renews it (or, when renewals are refused, answers 390114);
//  - POST /session?delete=true ends the session.
// On request it fails as the service does on a bad day: queued failures per route ("login", "query",
// "result", "chunk", "renew") and expired session tokens, which clients that speak only HTTP ask for with
// POST /_peer/control. Column types: PostgreSQL's boolean, integers, numeric, reals, date, time,
// timestamp, timestamptz (TIMESTAMP_LTZ, or TIMESTAMP_TZ at `tz_offset_minutes`), bytea (BINARY), json
// (VARIANT), jsonb (OBJECT), integer arrays (ARRAY), the rest TEXT.
#include "peers/peer_support.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv::peers {

struct SnowflakePeerOptions {
    std::string account = "QVTEST";
    std::string user = "ANN";
    std::string password;
    std::map<std::string, std::string> databases;  //!< Snowflake database (upper case) -> libpq connection string
    std::set<std::string> warehouses;              //!< upper case
    size_t inline_rows = 3;
    size_t chunk_rows = 2;
    bool chunks_declare_gzip = true;
    bool chunk_headers = true;
    //! timestamptz columns come back as TIMESTAMP_TZ at this offset (minutes east of UTC).
    std::optional<int> tz_offset_minutes;
    //! Every result comes in the Arrow format.
    bool arrow_results = false;
    TestCert cert;
};

//! One arrival of a query request, as the client sent it.
struct SnowflakePeerQueryRequest {
    std::string request_id;
    std::string request_guid;
    int retry_count = 0;
    std::string retry_reason;
    bool client_start_time = false;
};

//! One statement as the peer ran it, with the session's state after it.
struct SnowflakePeerStatement {
    std::string session;  //!< the session's id
    std::string sql;
    std::vector<std::string> bindings;
    std::string warehouse, database, schema;
    bool ok = false;
};

//! One chunk download.
struct SnowflakePeerChunkRequest {
    bool with_token = false;      //!< an Authorization header came (it must not)
    bool with_storage_key = false;  //!< the result's storage key came
};

class SnowflakePeer {
public:
    explicit SnowflakePeer(SnowflakePeerOptions options);
    ~SnowflakePeer();
    SnowflakePeer(const SnowflakePeer&) = delete;
    SnowflakePeer& operator=(const SnowflakePeer&) = delete;

    int port() const { return listener_.port(); }

    //! The next `count` statements answer "still running" once before their result.
    void delay_next_statements(int count);
    std::vector<SnowflakePeerStatement> statements() const;
    std::vector<SnowflakePeerChunkRequest> chunk_requests() const;
    //! Logins admitted, logins refused, sessions ended by the client.
    int logins() const;
    int refused_logins() const;
    int logouts() const;
    //! Logins that asked for results in the JSON format.
    int logins_asking_json() const;

    //! Failures answered in place of the next requests of a route: "login", "query" (query requests),
    //! "result" (polls of a running statement), "chunk", "renew" (token requests).
    FaultPlan& faults() { return faults_; }
    //! Every session token issued so far expires.
    void expire_sessions();
    //! Token requests are refused (the master token has expired too).
    void refuse_renewals(bool refuse);
    int renewals() const;
    std::vector<SnowflakePeerQueryRequest> query_requests() const;

private:
    struct Session;
    struct Result;

    SnowflakePeerOptions options_;
    PeerListener listener_;
    std::string storage_key_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;  //!< by token
    std::map<std::string, std::shared_ptr<Result>> results_;    //!< by query id
    std::vector<SnowflakePeerStatement> statements_;
    std::vector<SnowflakePeerChunkRequest> chunk_requests_;
    std::vector<SnowflakePeerQueryRequest> query_requests_;
    std::map<std::string, std::string> by_request_id_;  //!< request id -> query id
    std::set<std::string> expired_;                     //!< session tokens
    FaultPlan faults_;
    bool refuse_renewals_ = false;
    int logins_ = 0, refused_ = 0, logouts_ = 0, delay_ = 0, next_id_ = 1, logins_json_ = 0, renewals_ = 0;
};

} // namespace qv::peers
