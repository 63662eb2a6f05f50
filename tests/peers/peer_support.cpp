/*
 * Gives the protocol peers their common ground: a loopback web server, queues of failures to
 * answer with, and PostgreSQL as the engine behind them. A listener binds its port first and then
 * serves on a thread of its own, so the port is known as soon as start() returns. Handlers take a
 * failure from the plan and write it with answer_fault, or run SQL through run_pg, which reports
 * failures as data and does not throw them. FaultPlan guards its queues with its own mutex, since
 * handlers run on several threads.
 */
#include "peers/peer_support.h"

#include <httplib.h>
#include <libpq-fe.h>
#include <zlib.h>

#include <chrono>
#include <stdexcept>

namespace qv::peers {

namespace {
using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;
} // namespace

PeerListener::PeerListener(const std::optional<TestCert>& cert)
    : tls_(cert.has_value()) {
    if (cert)
        server_ = std::make_unique<httplib::SSLServer>(cert->cert_file.c_str(), cert->key_file.c_str());
    else
        server_ = std::make_unique<httplib::Server>();
    // An SSLServer whose certificate or key cannot be loaded is not valid; it would otherwise show
    // only later, as a failing start.
    if (!server_->is_valid()) throw std::runtime_error("peer: cannot set up the listener");
}

PeerListener::~PeerListener() { stop(); }

void PeerListener::stop() {
    server_->stop();
    // A peer calls stop() in its destructor and the listener's own destructor calls it again. The
    // joinable check lets the second call, or one without a start(), pass.
    if (thread_.joinable()) thread_.join();
}

void PeerListener::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("peer: cannot bind a port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits for the thread to reach its accept loop, in up to 5000 steps of 1 ms, about five
    // seconds.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string PeerListener::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FaultPlan::add(const std::string& route, const std::vector<PeerFault>& faults) {
    std::lock_guard lock(mutex_);
    auto& queue = queues_[route];
    queue.insert(queue.end(), faults.begin(), faults.end());
}

std::optional<PeerFault> FaultPlan::next(const std::string& route) {
    std::lock_guard lock(mutex_);
    // A route without a queue gets an empty one here, so an unknown route simply yields no
    // failure.
    auto& queue = queues_[route];
    if (queue.empty()) return std::nullopt;
    PeerFault fault = queue.front();
    queue.pop_front();
    return fault;
}

void FaultPlan::clear() {
    std::lock_guard lock(mutex_);
    queues_.clear();
}

void answer_fault(httplib::Response& res, const PeerFault& fault) {
    if (fault.status > 0) {
        res.status = fault.status;
        res.set_content(fault.body, "application/json");
        return;
    }
    // A reply that promises more than it sends: the connection closes after its first bytes.
    res.status = 200;
    // Promises 4096 bytes but writes 15; returning false makes httplib give up the reply, so the
    // client sees a body cut off inside its JSON.
    res.set_content_provider(4096, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("{\"data\": {\"rows", 15);
        return false;
    });
}

PgOutcome run_pg(const std::string& conninfo, const std::string& sql, const std::vector<std::string>& params,
                 const std::string& setup) {
    PgOutcome o;
    PgConn conn(PQconnectdb(conninfo.c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        o.error = PQerrorMessage(conn.get());
        // SQLSTATE for a connection that could not be established, set by hand because no server
        // was there to send one.
        o.sqlstate = "08001";
        return o;
    }
    // Goes through PQexec because the setup may hold several statements, which PQexecParams does
    // not accept.
    if (!setup.empty()) PgResult(PQexec(conn.get(), setup.c_str()), PQclear);
    // These pointers refer to the strings in `params`, which must stay unchanged until the call
    // returns.
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    // No parameter types are given, so the server infers them from the SQL; the last 0 asks for
    // results as text.
    PgResult res(PQexecParams(conn.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                              nullptr, nullptr, 0),
                 PQclear);
    const ExecStatusType status = PQresultStatus(res.get());
    if (status == PGRES_COMMAND_OK) return o;
    if (status != PGRES_TUPLES_OK) {
        const char* primary = PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY);
        const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
        // A failure inside libpq, such as a lost connection, carries no server fields; the
        // connection's own message stands in.
        o.error = primary ? primary : PQerrorMessage(conn.get());
        o.sqlstate = state ? state : "";
        return o;
    }
    o.tuples = true;
    const int width = PQnfields(res.get());
    for (int c = 0; c < width; ++c)
        o.columns.push_back({PQfname(res.get(), c), PQftype(res.get(), c), PQfmod(res.get(), c)});
    // PQgetvalue returns an empty string for NULL too, so PQgetisnull has to keep the two apart.
    for (int r = 0; r < PQntuples(res.get()); ++r) {
        auto& row = o.rows.emplace_back();
        for (int c = 0; c < width; ++c)
            row.push_back(PQgetisnull(res.get(), r, c) ? std::nullopt
                                                       : std::optional<std::string>(PQgetvalue(res.get(), r, c)));
    }
    return o;
}

void add_dialect_helpers(const std::string& conninfo) {
    // Arguments may be untyped literals, hence anycompatible. A database that cannot be reached fails its
    // statements later. Several statements: PQexec, not PQexecParams.
    PgConn conn(PQconnectdb(conninfo.c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) return;
    // CREATE DOMAIN has no OR REPLACE, so the DO block swallows the duplicate. PQexec runs the
    // whole text as one transaction: an error there would also undo the functions on a second
    // start.
    PgResult(PQexec(conn.get(),
           "CREATE OR REPLACE FUNCTION public.\"if\"(boolean, anycompatible, anycompatible) RETURNS anycompatible "
           "LANGUAGE sql IMMUTABLE AS 'SELECT CASE WHEN $1 THEN $2 ELSE $3 END';"
           "CREATE OR REPLACE FUNCTION public.iff(boolean, anycompatible, anycompatible) RETURNS anycompatible "
           "LANGUAGE sql IMMUTABLE AS 'SELECT CASE WHEN $1 THEN $2 ELSE $3 END';"
           "CREATE OR REPLACE FUNCTION public.ifnull(anycompatible, anycompatible) RETURNS anycompatible "
           "LANGUAGE sql IMMUTABLE AS 'SELECT COALESCE($1, $2)';"
           "DO $$ BEGIN CREATE DOMAIN public.string AS text; EXCEPTION WHEN duplicate_object THEN NULL; END $$"),
             PQclear);
}

std::string number_placeholders(std::string_view sql) {
    std::string out;
    int n = 0;
    char quote = 0;
    // For example, "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c = $2". A
    // doubled quote closes and reopens the quoted part, which leaves the state right.
    for (char c : sql) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?') {
            out += "$" + std::to_string(++n);
            continue;
        }
        out += c;
    }
    return out;
}

std::string gzip(std::string_view text) {
    z_stream zs{};
    // Window bits 15 plus 16 make zlib write a gzip header and trailer in place of its own.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib: deflateInit2 failed");
    // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH can
    // complete.
    std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    // The state is freed before the result is checked, so the throw below does not leak it.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate failed");
    return out;
}

} // namespace qv::peers
