#include "peers/trino_peer.h"

#include "peers/peer_support.h"

#include "common/crypto.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/value.h"

#include <httplib.h>
#include <libpq-fe.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace qv::peers {

namespace {

// The outcome of one statement: its columns and rows in the protocol's JSON form, or its error document.
struct Outcome {
    Value columns = Value::array();
    std::vector<Value> rows;
    std::optional<Value> error;
};

Value error_document(const std::string& message, const std::string& name, int code) {
    return {{"message", message},
            {"errorCode", code},
            {"errorName", name},
            {"errorType", "USER_ERROR"},
            {"failureInfo", {{"type", "io.trino.spi.TrinoException"}, {"message", message}}}};
}

Outcome failure(const std::string& message, const std::string& name = "GENERIC_USER_ERROR", int code = 1) {
    Outcome o;
    o.error = error_document(message, name, code);
    return o;
}

Value column(const std::string& name, const std::string& type) {
    const std::string raw = type.substr(0, type.find('('));
    return {
        {"name", name}, {"type", type}, {"typeSignature", {{"rawType", raw}, {"arguments", Value::array()}}}};
}

// PostgreSQL's column type as a Trino type, and a value of it in the protocol's JSON form.
std::string trino_type(Oid oid, int mod) {
    switch (oid) {
    case 16: return "boolean";
    case 20: return "bigint";
    case 21: return "smallint";
    case 23: return "integer";
    case 700: return "real";
    case 701: return "double";
    case 1700:
        if (mod < 4) return "decimal(38,10)";
        return "decimal(" + std::to_string(((mod - 4) >> 16) & 0xffff) + "," +
               std::to_string((mod - 4) & 0xffff) + ")";
    case 1082: return "date";
    case 1114: return "timestamp(3)";
    default: return "varchar";
    }
}

Value trino_value(const std::string& type, const char* text) {
    const std::string t(text);
    if (type == "boolean") return t == "t";
    if (type == "bigint" || type == "smallint" || type == "integer") return std::stoll(t);
    if (type == "real" || type == "double") {
        if (t == "NaN" || t == "Infinity" || t == "-Infinity") return t;  // Trino sends these as texts
        return std::stod(t);
    }
    if (type == "timestamp(3)") {
        std::string s = t;
        const size_t dot = s.find('.');
        if (dot == std::string::npos) return s + ".000";
        s.resize(dot + 4, '0');
        return s;
    }
    return t;  // decimal, date and texts are JSON texts
}

std::string sqlstate_name(const char* state) {
    const std::string s = state ? state : "";
    if (s == "42P01") return "TABLE_NOT_FOUND";
    if (s == "42703") return "COLUMN_NOT_FOUND";
    if (s == "42601") return "SYNTAX_ERROR";
    if (s == "3F000") return "SCHEMA_NOT_FOUND";
    return "GENERIC_USER_ERROR";
}

// One statement on the catalog's database, as Trino answers it.
Outcome run_statement(const std::string& conninfo, const std::string& sql, const std::vector<std::string>& params) {
    const PgOutcome pg = run_pg(conninfo, sql, params);
    if (pg.error && pg.sqlstate == "08001")
        return failure("Catalog cannot be reached: " + *pg.error, "GENERIC_INTERNAL_ERROR", 65536);
    if (pg.error) return failure(*pg.error, sqlstate_name(pg.sqlstate.c_str()), 46);
    Outcome o;
    std::vector<std::string> types;
    for (const PgColumn& c : pg.columns) {
        types.push_back(trino_type(c.oid, c.typmod));
        o.columns.push_back(column(c.name, types.back()));
    }
    for (const auto& r : pg.rows) {
        Value row = Value::array();
        for (size_t c = 0; c < r.size(); ++c) row.push_back(r[c] ? trino_value(types[c], r[c]->c_str()) : Value());
        o.rows.push_back(std::move(row));
    }
    return o;
}

// '...' with doubled quotes inside, as Trino writes a text literal.
std::string unquote(std::string_view literal, char q) {
    std::string out;
    for (size_t i = 1; i + 1 < literal.size(); ++i) {
        out += literal[i];
        if (literal[i] == q && literal[i + 1] == q) ++i;
    }
    return out;
}

// The values of a USING list: text literals and bare tokens (numbers), comma-separated.
std::vector<std::string> using_values(std::string_view list) {
    static const Regex item(R"(\s*('(?:[^']|'')*'|[^,\s]+)\s*(?:,|\z))");
    std::vector<std::string> out;
    for (const auto& m : item.find_all(list)) {
        const std::string_view v = m.group(1);
        out.push_back(v.starts_with("'") ? unquote(v, '\'') : std::string(v));
    }
    return out;
}

} // namespace

struct TrinoPeer::Query {
    std::string id;
    Outcome outcome;
    size_t next_page = 1;
};

TrinoPeer::TrinoPeer(TrinoPeerOptions options)
    : options_(std::move(options)) {
    if (options_.cert)
        server_ = std::make_unique<httplib::SSLServer>(options_.cert->cert_file.c_str(),
                                                       options_.cert->key_file.c_str());
    else
        server_ = std::make_unique<httplib::Server>();
    if (!server_->is_valid()) throw std::runtime_error("Trino peer: cannot set up the listener");
    const std::string scheme = options_.cert ? "https" : "http";
    for (const auto& [name, conninfo] : options_.catalogs) add_dialect_helpers(conninfo);

    // Common checks of a statement request; false when the request was answered here.
    auto admit = [this](const httplib::Request& req, httplib::Response& res) {
        TrinoPeerRequest seen{req.method, req.path, {}, req.body};
        for (const auto& [name, value] : req.headers)
            if (name.starts_with("X-Trino-") || name.starts_with("x-trino-")) seen.headers[name] = value;
        seen.headers["Authorization"] = req.has_header("Authorization") ? "yes" : "no";
        std::lock_guard lock(mutex_);
        requests_.push_back(seen);
        if (inject_count_ > 0) {
            --inject_count_;
            res.status = inject_status_;
            if (!inject_retry_after_.empty()) res.set_header("Retry-After", inject_retry_after_);
            res.set_content("injected " + std::to_string(inject_status_), "text/plain");
            return false;
        }
        if (!options_.password.empty()) {
            const std::string expected = "Basic " + base64_encode(options_.user + ":" + options_.password);
            if (req.get_header_value("Authorization") != expected) {
                res.status = 401;
                res.set_header("WWW-Authenticate", "Basic realm=\"Trino\"");
                res.set_content("Unauthorized", "text/plain");
                return false;
            }
        }
        return true;
    };

    // Page `k` of a query: 0 is the first reply (queued, nothing known yet), then the rows `page_rows` a
    // page.
    auto page = [this, scheme](const std::shared_ptr<Query>& q, size_t k) {
        Value doc = {
            {"id", q->id},
            {"infoUri", scheme + "://127.0.0.1:" + std::to_string(port_) + "/ui/query.html?" + q->id}};
        const std::string next = scheme + "://127.0.0.1:" + std::to_string(port_) +
                                 "/v1/statement/executing/" + q->id + "/" + std::to_string(k + 1);
        if (k == 0) {
            doc["nextUri"] = next;
            doc["stats"] = {{"state", "QUEUED"}};
            return doc;
        }
        if (q->outcome.error) {
            doc["stats"] = {{"state", "FAILED"}};
            doc["error"] = *q->outcome.error;
            return doc;
        }
        const auto& rows = q->outcome.rows;
        const size_t from = (k - 1) * options_.page_rows;
        const size_t to = std::min(rows.size(), from + options_.page_rows);
        if (!q->outcome.columns.empty()) doc["columns"] = q->outcome.columns;
        if (from < to) doc["data"] = Value(std::vector<Value>(rows.begin() + from, rows.begin() + to));
        if (to < rows.size()) {
            doc["nextUri"] = next;
            doc["stats"] = {{"state", "RUNNING"}};
        } else {
            doc["stats"] = {{"state", "FINISHED"}};
            if (q->outcome.columns.empty()) doc["updateType"] = "SET";
        }
        return doc;
    };

    server_->Post("/v1/statement", [this, admit, page](const httplib::Request& req, httplib::Response& res) {
        if (!admit(req, res)) return;
        if (req.get_header_value("X-Trino-User").empty()) {
            res.status = 400;
            res.set_content("User must be set", "text/plain");
            return;
        }
        static const Regex show_catalogs(R"(SHOW\s+CATALOGS)", {.caseless = true});
        static const Regex show_schemas(R"(SHOW\s+SCHEMAS\s+FROM\s+("(?:[^"]|"")*"|[A-Za-z_][A-Za-z0-9_]*))",
                                        {.caseless = true});
        static const Regex execute(R"(EXECUTE\s+IMMEDIATE\s+('(?:[^']|'')*')(?:\s+USING\s+(.*))?)",
                                   {.caseless = true, .dotall = true});
        std::string sql(strip(req.body));
        while (!sql.empty() && sql.back() == ';') sql.pop_back();
        Outcome outcome;
        if (show_catalogs.full_match(sql)) {
            outcome.columns.push_back(column("Catalog", "varchar(6)"));
            for (const auto& [name, dsn] : options_.catalogs) outcome.rows.push_back(Value::array({name}));
        } else if (auto m = show_schemas.full_match(sql)) {
            const std::string_view ident = m->group(1);
            const std::string catalog = ident.starts_with("\"") ? unquote(ident, '"') : to_lower(ident);
            const auto it = options_.catalogs.find(catalog);
            if (it == options_.catalogs.end()) {
                outcome = failure("line 1:1: Catalog '" + catalog + "' not found", "CATALOG_NOT_FOUND", 44);
            } else {
                outcome = run_statement(
                    it->second,
                    "SELECT schema_name AS \"Schema\" FROM information_schema.schemata ORDER BY 1", {});
                if (!outcome.error) outcome.columns = Value::array({column("Schema", "varchar(6)")});
            }
        } else {
            const std::string catalog = req.get_header_value("X-Trino-Catalog");
            const auto it = options_.catalogs.find(catalog);
            if (it == options_.catalogs.end()) {
                outcome = failure("line 1:1: Catalog must be specified when session catalog is not set",
                                  "MISSING_CATALOG_NAME", 45);
            } else if (auto e = execute.full_match(sql)) {
                outcome = run_statement(it->second, number_placeholders(unquote(e->group(1), '\'')),
                                 e->has(2) ? using_values(e->group(2)) : std::vector<std::string>{});
            } else {
                outcome = run_statement(it->second, sql, {});
            }
        }
        auto q = std::make_shared<Query>();
        q->outcome = std::move(outcome);
        {
            std::lock_guard lock(mutex_);
            q->id = "20261217_000000_" + std::to_string(next_query_++) + "_peer";
            queries_[q->id] = q;
            statements_.push_back(std::string(req.body));
        }
        const Value doc = page(q, 0);
        q->next_page = 1;
        res.set_content(doc.dump(), "application/json");
    });

    server_->Get(R"(/v1/statement/executing/([^/]+)/(\d+))",
                 [this, admit, page](const httplib::Request& req, httplib::Response& res) {
                     if (!admit(req, res)) return;
                     std::shared_ptr<Query> q;
                     {
                         std::lock_guard lock(mutex_);
                         const auto it = queries_.find(req.matches[1]);
                         if (it != queries_.end()) q = it->second;
                     }
                     if (!q || std::to_string(q->next_page) != req.matches[2]) {
                         res.status = 410;
                         res.set_content("Query is gone", "text/plain");
                         return;
                     }
                     const Value doc = page(q, q->next_page);
                     if (doc.contains("nextUri")) {
                         ++q->next_page;
                     } else {
                         std::lock_guard lock(mutex_);
                         queries_.erase(q->id);
                     }
                     res.set_content(doc.dump(), "application/json");
                 });

    server_->Delete(R"(/v1/statement/executing/([^/]+)/(\d+))",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mutex_);
                        queries_.erase(req.matches[1]);
                        res.status = 204;
                    });

    server_->Get("/v1/info", [](const httplib::Request&, httplib::Response& res) {
        const Value info = {{"nodeVersion", {{"version", "peer"}}},
                            {"environment", "test"},
                            {"coordinator", true},
                            {"starting", false},
                            {"uptime", "1.00m"}};
        res.set_content(info.dump(), "application/json");
    });

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("Trino peer: cannot bind a port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TrinoPeer::~TrinoPeer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void TrinoPeer::inject(int status, int count, std::string retry_after) {
    std::lock_guard lock(mutex_);
    inject_status_ = status;
    inject_count_ = count;
    inject_retry_after_ = std::move(retry_after);
}

std::vector<TrinoPeerRequest> TrinoPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> TrinoPeer::statements() const {
    std::lock_guard lock(mutex_);
    return statements_;
}

size_t TrinoPeer::open_queries() const {
    std::lock_guard lock(mutex_);
    return queries_.size();
}

} // namespace qv::peers
