#pragma once
// A BigQuery peer for the tests: it speaks the BigQuery REST API (v2) and Google's OAuth 2.0 token endpoint
// on 127.0.0.1 over HTTPS, and runs the SQL on PostgreSQL, one PostgreSQL database per project. A dataset is
// a PostgreSQL schema of the project's database (public and the system schemas are none).
//
// What it answers, as Google does:
//  - POST /token: the JWT bearer grant; the assertion's RS256 signature is checked with the test key's
//    public half, and its header and claims (kid, iss, scope, aud, iat, exp); a bad one gets 400
//    {"error": "invalid_grant", ...}; a good one an access token valid for an hour;
//  - GET /bigquery/v2/projects/{p}/datasets, `datasets_per_page` datasets a page with nextPageToken, and
//    no "datasets" key at all for a project without datasets;
//  - POST /bigquery/v2/projects/{p}/queries (jobs.query) with named STRING parameters (@name), and
//    GET /bigquery/v2/projects/{p}/queries/{job} (getQueryResults) for a job still running and for the
//    further pages; rows `page_rows` a page, every value a JSON text ({"f": [{"v": ...}]}); TIMESTAMP as
//    microseconds when formatOptions.useInt64Timestamp asks, else as seconds in floating point;
//  - backquoted table paths `project.dataset.table` or `dataset.table` (the project part dropped);
//  - result column names as the query wrote them (an unquoted alias keeps its letter case);
//  - text literals as GoogleSQL reads them: a backslash escapes the next character ('it\'s', '\\', '\n');
//  - errors as {"error": {"code", "message", "errors", "status"}}: 404 for a missing table, schema or
//    project, 400 for other failing SQL, 401 for a missing or unknown token;
//  - a query request whose requestId came before answers the job of that first request without running
//    the SQL again;
//  - jobs in the project's location; getQueryResults finds a job outside the US only with its location.
// On request it fails as the service does on a bad day: queued failures per route ("query", "results",
// "datasets"), jobs that run for a number of polls or never end, and jobs that end with an error; clients
// that speak only HTTP ask for them with POST /_peer/control.
#include "peers/peer_support.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv::peers {

struct BigQueryPeerOptions {
    std::map<std::string, std::string> projects;  //!< project id -> libpq connection string
    std::string client_email;                     //!< the service account the token endpoint admits
    std::string public_key_pem;                   //!< checks the assertions' signatures
    size_t page_rows = 2;
    size_t datasets_per_page = 2;
    std::map<std::string, std::string> locations;  //!< project id -> its jobs' location (default US)
    TestCert cert;
};

//! A BigQuery error reply: HTTP `code` with {"error": {...}} naming `reason` and `message`.
PeerFault bigquery_fault(int code, const std::string& reason, const std::string& message);

struct BigQueryPeerRequest {
    std::string method, target;  //!< target: path and query
    std::string body;
    bool authorized = false;  //!< a valid bearer token came
};

class BigQueryPeer {
public:
    explicit BigQueryPeer(BigQueryPeerOptions options);
    ~BigQueryPeer();
    BigQueryPeer(const BigQueryPeer&) = delete;
    BigQueryPeer& operator=(const BigQueryPeer&) = delete;

    int port() const { return listener_.port(); }
    std::string api_root() const { return listener_.base_url(); }
    std::string token_uri() const { return listener_.base_url() + "/token"; }

    //! The next `count` queries answer jobComplete false, and then so do `polls` of their getQueryResults
    //! (a negative number: every one) before their rows.
    void delay_next_queries(int count, int polls = 0);
    //! The next query's job runs, then ends with BigQuery's error `reason` and `message`, which
    //! getQueryResults answers with HTTP 400.
    void fail_next_job(const std::string& reason, const std::string& message);
    //! Failures answered in place of the next requests of a route: "query" (jobs.query), "results"
    //! (getQueryResults), "datasets".
    FaultPlan& faults() { return faults_; }
    //! Queries whose SQL ran (a repeated request id runs nothing).
    int queries_run() const;
    //! Every access token issued so far stops being accepted (as if revoked).
    void revoke_tokens();
    //! Tokens issued so far.
    int tokens_issued() const;
    //! Every API request (the token endpoint's excluded), oldest first.
    std::vector<BigQueryPeerRequest> requests() const;

private:
    struct Job;

    BigQueryPeerOptions options_;
    PeerListener listener_;
    mutable std::mutex mutex_;
    std::set<std::string> tokens_;
    int tokens_issued_ = 0;
    std::vector<BigQueryPeerRequest> requests_;
    std::map<std::string, std::shared_ptr<Job>> jobs_;
    std::map<std::string, std::shared_ptr<Job>> by_request_id_;
    FaultPlan faults_;
    int next_job_ = 1;
    int delay_ = 0, delay_polls_ = 0;
    std::optional<std::pair<std::string, std::string>> job_error_;
    int queries_run_ = 0;
};

} // namespace qv::peers
