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
//  - POST /session?delete=true ends the session.
#include "peers/peer_support.h"

#include <map>
#include <memory>
#include <mutex>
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
    TestCert cert;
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
    int logins_ = 0, refused_ = 0, logouts_ = 0, delay_ = 0, next_id_ = 1;
};

} // namespace qv::peers
