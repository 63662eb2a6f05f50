#pragma once
// What the protocol peers share: the HTTPS listener on 127.0.0.1, statements run on the test PostgreSQL, and
// the functions of the engines' dialects that PostgreSQL lacks.
#include "peers/test_cert.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Response;
}

namespace qv::peers {

//! An HTTP server on a free port of 127.0.0.1 (HTTPS with the test certificate when given). Routes are set
//! on server() before start(); it stops and joins its thread when destroyed.
class PeerListener {
public:
    explicit PeerListener(const std::optional<TestCert>& cert);
    ~PeerListener();
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;

    httplib::Server& server() { return *server_; }
    //! Binds and serves in the background; returns once the server runs. Throws when it cannot bind.
    void start();
    //! Stops serving and waits for the running handlers: a peer calls it first in its destructor, before
    //! the state its handlers use goes away.
    void stop();
    int port() const { return port_; }
    //! "https://127.0.0.1:<port>" (or http).
    std::string base_url() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
};

//! A failure a peer answers in place of a request, to show how a client bears it: an HTTP status with a
//! body, or (status 0) a connection that breaks in the middle of the reply. `after`: the peer first does
//! what the request asks (runs the statement, keeps the job) and only its reply is lost.
struct PeerFault {
    int status = 0;
    std::string body = {};
    bool after = false;
};

//! Failures queued per route, taken one per request in order; safe for the peer's handler threads.
class FaultPlan {
public:
    void add(const std::string& route, const std::vector<PeerFault>& faults);
    //! The next failure of `route`, if one is queued (and takes it from the queue).
    std::optional<PeerFault> next(const std::string& route);
    void clear();

private:
    std::mutex mutex_;
    std::map<std::string, std::deque<PeerFault>> queues_;
};

//! Answers with `fault`: its status and body (JSON), or a reply whose connection breaks midway.
void answer_fault(httplib::Response& res, const PeerFault& fault);

struct PgColumn {
    std::string name;
    unsigned oid = 0;
    int typmod = -1;
};

//! The outcome of one statement on PostgreSQL: its columns and rows as texts (none for NULL), or its error.
struct PgOutcome {
    bool tuples = false;  //!< false: a command without a result set
    std::vector<PgColumn> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::optional<std::string> error;  //!< the primary message
    std::string sqlstate;
};

//! Runs `sql` with text parameters ($1, ...) on a fresh connection to `conninfo`; `setup` (when not empty)
//! runs first on the same connection. A failed connection is an error outcome too.
PgOutcome run_pg(const std::string& conninfo, const std::string& sql, const std::vector<std::string>& params = {},
                 const std::string& setup = {});

//! Makes in the database of `conninfo` what the engines' SQL writes and PostgreSQL lacks: the functions
//! if(c, a, b), iff(c, a, b) and ifnull(a, b), and the type string (a domain over text).
void add_dialect_helpers(const std::string& conninfo);

//! "?" placeholders outside quotes as $1, $2, ...
std::string number_placeholders(std::string_view sql);

//! `text` compressed in the gzip format.
std::string gzip(std::string_view text);

} // namespace qv::peers
