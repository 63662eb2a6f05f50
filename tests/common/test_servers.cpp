#include "common/test_servers.h"

#include "common/test_support.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace qv::testing {

namespace {
TestServer read_server(const std::string& prefix) {
    return {required_env((prefix + "HOST").c_str()), required_env((prefix + "PORT").c_str()),
            required_env((prefix + "USER").c_str()), required_env((prefix + "PASSWORD").c_str()),
            required_env((prefix + "DB").c_str())};
}
} // namespace

const TestServer& pg_server() {
    static const TestServer s = read_server("QV_TEST_PG_");
    return s;
}

const TestServer& my_server() {
    static const TestServer s = read_server("QV_TEST_MY_");
    return s;
}

Value pg_credentials(std::string_view dbname) {
    const TestServer& s = pg_server();
    Value v = Value::object();
    v["host"] = s.host;
    v["port"] = std::stoi(s.port);
    v["dbname"] = dbname.empty() ? s.db : std::string(dbname);
    v["user"] = s.user;
    v["password"] = s.password;
    return v;
}

int ch_port() {
    static const int port = std::stoi(required_env("QV_TEST_CH_PORT"));
    return port;
}

Value ch_credentials(int port, const Value& extra) {
    Value v = {{"host", required_env("QV_TEST_CH_HOST")},
               {"port", port ? port : ch_port()},
               {"user", required_env("QV_TEST_CH_USER")},
               {"password", required_env("QV_TEST_CH_PASSWORD")},
               {"secure", false}};
    for (const auto& [k, value] : extra.items())
        v[k] = value;
    return v;
}

Value my_credentials() {
    const TestServer& s = my_server();
    Value v = Value::object();
    v["host"] = s.host;
    v["port"] = std::stoi(s.port);
    v["user"] = s.user;
    v["password"] = s.password;
    v["ssl_disabled"] = true;
    v["ssl_ca"] = nullptr;
    return v;
}

namespace {

using PgResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

PgResultPtr pg_run(const char* what, const std::string& sql, std::string_view dbname) {
    const TestServer& s = pg_server();
    const std::string db = dbname.empty() ? s.db : std::string(dbname);
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* values[] = {s.host.c_str(), s.port.c_str(),     db.c_str(),
                            s.user.c_str(), s.password.c_str(), nullptr};
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 0), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error(std::string(what) + ": " + PQerrorMessage(conn.get()));
    PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
    PgResultPtr res(PQexec(conn.get(), sql.c_str()), PQclear);
    const auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(std::string(what) + ": " + PQerrorMessage(conn.get()) + "\nSQL: " + sql);
    return res;
}

} // namespace

void pg_exec(const std::string& sql, std::string_view dbname) { pg_run("pg_exec", sql, dbname); }

PgRows pg_rows(const std::string& sql, std::string_view dbname) {
    const PgResultPtr res = pg_run("pg_rows", sql, dbname);
    PgRows rows;
    for (int r = 0; r < PQntuples(res.get()); ++r) {
        auto& row = rows.emplace_back();
        for (int c = 0; c < PQnfields(res.get()); ++c)
            row.push_back(PQgetisnull(res.get(), r, c) ? std::nullopt
                                                       : std::optional<std::string>(PQgetvalue(res.get(), r, c)));
    }
    return rows;
}

void my_exec(const std::string& sql) {
    const TestServer& s = my_server();
    std::unique_ptr<MYSQL, decltype(&mysql_close)> conn(mysql_init(nullptr), mysql_close);
    MYSQL* c = conn.get();
    mysql_optionsv(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(c, s.host.c_str(), s.user.c_str(), s.password.c_str(), nullptr,
                            static_cast<unsigned>(std::stoi(s.port)), nullptr, CLIENT_MULTI_STATEMENTS))
        throw std::runtime_error(std::string("my_exec: ") + mysql_error(c));
    if (mysql_real_query(c, sql.data(), sql.size()))
        throw std::runtime_error(std::string("my_exec: ") + mysql_error(c) + "\nSQL: " + sql);
    // Drain every statement's result; an error in a later statement shows up here.
    for (;;) {
        if (MYSQL_RES* r = mysql_store_result(c)) mysql_free_result(r);
        const int next = mysql_next_result(c);
        if (next > 0) throw std::runtime_error(std::string("my_exec: ") + mysql_error(c) + "\nSQL: " + sql);
        if (next < 0) break;
    }
}

std::string unique_name(std::string_view prefix) {
    static std::atomic<int> counter{0};
    return std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

PgScratchSchema::PgScratchSchema(std::string_view prefix)
    : name_(unique_name(prefix)) {
    pg_exec("CREATE SCHEMA " + name_);
}

PgScratchSchema::~PgScratchSchema() {
    try {
        pg_exec("DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
    } catch (const std::exception&) {
        // The server may already be gone at exit; the schema goes with its temp dir then.
    }
}

} // namespace qv::testing
