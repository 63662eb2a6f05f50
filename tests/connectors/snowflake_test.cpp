// The Snowflake connector against the Snowflake peer, which speaks the drivers' protocol and runs the SQL on
// the test PostgreSQL: Snowflake database SALES is a database of this binary, its schemas OLAP (the cubes
// and facts) and OTHER (no cubes).
#include "common/log.h"
#include "common/test_servers.h"
#include "common/text.h"
#include "connectors/connector_snowflake.h"
#include "connectors/cube_scripts.h"
#include "connectors/typed_round_trip.h"
#include "peers/log_capture.h"
#include "peers/snowflake_peer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

using namespace std::chrono_literals;

const std::string kPassword = "pw-Sn0w-s3cret";

class SnowflakeEnv : public ::testing::Environment {
public:
    void SetUp() override {
        db_ = testing::unique_name("qv_sf_sales");
        testing::pg_exec("CREATE DATABASE " + db_);
        testing::pg_exec(R"(
            CREATE SCHEMA olap;
            CREATE SCHEMA other;
            CREATE TABLE olap.olap_definition (id text, definition text);
            INSERT INTO olap.olap_definition VALUES ('sales', '--olap_cube sales'), ('it''s a \ cube', 'odd one');
            CREATE TABLE olap.facts (region text, amount numeric(18,2), n bigint, f double precision, d date,
                                     t timestamp, ok boolean);
            INSERT INTO olap.facts SELECT 'r' || k, k / 4.0, k, k / 2.0, DATE '2024-01-01' + k,
                                          TIMESTAMP '2024-01-01 00:00:00.25' + k * INTERVAL '1 hour', k % 2 = 0
                                   FROM generate_series(1, 8) AS k;
        )" + std::string("INSERT INTO olap.olap_definition VALUES ('full', $$") + testing::cube_script("olap", "region") + "$$);",
                         db_);
        cert_dir_ = std::make_unique<testing::TempDir>();
        options_.password = kPassword;
        options_.databases = {{"SALES", testing::required_env("QV_TEST_PG_DSN") + " dbname=" + db_}};
        options_.warehouses = {"WH"};
        options_.cert = peers::make_test_cert(cert_dir_->path());
        peer_ = std::make_unique<peers::SnowflakePeer>(options_);
    }
    void TearDown() override {
        peer_.reset();
        testing::pg_exec("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    }
    static peers::SnowflakePeer& peer() { return *peer_; }
    static const peers::SnowflakePeerOptions& options() { return options_; }

private:
    std::string db_;
    static inline std::unique_ptr<testing::TempDir> cert_dir_;
    static inline peers::SnowflakePeerOptions options_;
    static inline std::unique_ptr<peers::SnowflakePeer> peer_;
};

const ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new SnowflakeEnv);

peers::LogCapture& logs() {
    static peers::LogCapture capture;
    return capture;
}

Value credentials(int port, Value extra = Value::object()) {
    Value c = {{"user", "ann"},        {"password", kPassword},   {"account", "qvtest.eu-central-1"},
               {"warehouse", "WH"},     {"schema", "SALES.OLAP"},  {"host", "127.0.0.1"},
               {"port", port},          {"protocol", "https"},     {"verify", SnowflakeEnv::options().cert.cert_file}};
    for (auto& [k, v] : extra.items()) {
        if (v.is_null()) c.erase(k);
        else c[k] = v;
    }
    return c;
}

Value credentials(Value extra = Value::object()) { return credentials(SnowflakeEnv::peer().port(), std::move(extra)); }

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

std::vector<peers::SnowflakePeerStatement> statements_since(size_t before) {
    const auto all = SnowflakeEnv::peer().statements();
    return {all.begin() + static_cast<long>(before), all.end()};
}

std::vector<std::string> texts(const std::vector<peers::SnowflakePeerStatement>& statements) {
    std::vector<std::string> out;
    for (const auto& s : statements) out.push_back(s.sql);
    return out;
}

TEST(SnowflakeDialect, HelpersAsSqlAndLiterals) {
    Snowflake s(credentials());
    EXPECT_EQ(s.name(), "Snowflake");
    EXPECT_FALSE(s.supports_cancel());
    const SqlDialect& d = s.dialect();
    EXPECT_EQ(d.if_null(d.tostring_text("t.city"), "''"), "IFNULL(CAST(t.city AS STRING),'')");
    EXPECT_EQ(d.iif("a > 1", "'x'", "'y'"), "IFF(a > 1, 'x', 'y')");
    EXPECT_EQ(d.ilike("t.city", "'%ber%'"), R"( t.city ILIKE '%ber%' ESCAPE '\\')");
    EXPECT_EQ(d.quote_literal("it's a \\ cube"), R"('it\'s a \\ cube')");
    EXPECT_EQ(d.quote_literal("two\r\nlines"), R"('two\r\nlines')");  // one line, however re-indented
    const ResultTable r = s.sql_request("SELECT " + d.iif("n > 7", "'big'", "'small'") + " AS size, " +
                                            d.if_null(d.tostring_text("region"), "''") + " AS region FROM facts WHERE" +
                                            d.ilike("region", "'R7%'") + " OR n = 8 ORDER BY n",
                                        "SALES OLAP");
    EXPECT_EQ(r.to_values(), (std::vector<std::vector<Value>>{{"small", "r7"}, {"big", "r8"}}));

    // A member search for a text holding wildcards or a backslash finds that text only: the pattern's
    // backslashes escape, as its ESCAPE clause says, and the literal carries them through.
    const struct {
        std::string search;
        std::vector<std::vector<Value>> found;
    } searches[] = {
        {"a_", {{"A_B"}}},
        {"%", {{"5%"}}},
        {"\\", {{"a\\b"}}},
        {"a\\B", {{"a\\b"}}},
        {"'", {{"it's"}}},
    };
    for (const auto& [search, found] : searches) {
        SCOPED_TRACE(search);
        const std::string sql = "SELECT v FROM (VALUES ('A_B'), ('axb'), ('5%'), ('50'), (" + d.quote_literal("a\\b") +
                                "), ('ab'), (" + d.quote_literal("it's") + ")) AS t(v) WHERE" +
                                d.ilike("v", d.quote_literal("%" + like_escape(search) + "%")) + " ORDER BY v";
        EXPECT_EQ(s.sql_request(sql, "SALES OLAP").to_values(), found);
    }
}

TEST(SnowflakeConnect, SettingsLoginAndLogout) {
    auto& peer = SnowflakeEnv::peer();
    for (const char* key : {"user", "password", "account"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(error_of([&] { Snowflake{credentials({{key, nullptr}})}; }),
                  std::string("Missing CREDENTIAL_DB key: '") + key + "'");
    }
    EXPECT_EQ(error_of([&] { Snowflake{credentials({{"protocol", "http"}})}; }),
              "Snowflake password authentication needs https: set protocol to \"https\" (a password is never sent "
              "over plain http)");
    EXPECT_THROW(Snowflake{credentials({{"account", "evil.com/x?"}})}, std::invalid_argument);
    EXPECT_THROW(Snowflake{credentials({{"host", "evil.com/x?"}})}, std::invalid_argument);
    EXPECT_EQ(Snowflake(credentials({{"host", nullptr}, {"port", nullptr}, {"protocol", nullptr}})).url(),
              "https://qvtest.eu-central-1.snowflakecomputing.com:443");
    EXPECT_EQ(make_connector("Snowflake", credentials(), false)->name(), "Snowflake");
    EXPECT_EQ(make_connector("snowflake", credentials(), false), nullptr);

    // A connector that never needed the engine neither logs in nor out.
    const int logins = peer.logins(), logouts = peer.logouts();
    { Snowflake idle(credentials()); }
    EXPECT_EQ(peer.logins(), logins);

    // The session opens on first use and ends when the connector is released.
    {
        Snowflake s(credentials());
        EXPECT_EQ(s.sql_request("SELECT 1 AS one", "SALES OLAP").to_values(), (std::vector<std::vector<Value>>{{1}}));
        EXPECT_EQ(s.sql_request("SELECT 2 AS two", "SALES OLAP").column(0).name(), "TWO");
        EXPECT_EQ(peer.logins(), logins + 1);
        EXPECT_EQ(peer.logouts(), logouts);
    }
    EXPECT_EQ(peer.logouts(), logouts + 1);

    // A refused login is a connection error that names the user, never the password.
    const int refused = peer.refused_logins();
    Snowflake wrong(credentials({{"password", "wrong-" + kPassword}}));
    const std::string error = error_of([&] { wrong.get_tables_list("SALES OLAP"); });
    EXPECT_EQ(error,
              "Snowflake refused the login of user 'ann': 390100: Incorrect username or password was specified.");
    EXPECT_THROW(wrong.sql_request("SELECT 1", "SALES OLAP"), ConnectionError);
    EXPECT_EQ(peer.refused_logins(), refused + 1);  // one attempt per connector

    // The certificate is checked by default: the self-signed peer is refused.
    const std::string untrusted = error_of([] { Snowflake(credentials({{"verify", true}})).sql_request("SELECT 1", "X"); });
    EXPECT_NE(untrusted.find("certificate"), std::string::npos) << untrusted;
}

TEST(SnowflakeCatalogs, ThreeStatementsPerOperationInOneSession) {
    Snowflake s(credentials());
    const size_t before = SnowflakeEnv::peer().statements().size();
    EXPECT_EQ(s.get_database_list(), (std::vector<std::string>{"SALES OLAP"}));
    EXPECT_EQ(Snowflake(credentials({{"schema", "PLAIN"}})).get_database_list(), (std::vector<std::string>{"PLAIN"}));
    EXPECT_EQ(error_of([] { Snowflake(credentials({{"schema", nullptr}})).get_database_list(); }),
              "Missing CREDENTIAL_DB key: 'schema'");
    EXPECT_EQ(SnowflakeEnv::peer().statements().size(), before);  // the catalog list runs nothing

    logs().clear();
    EXPECT_EQ(s.get_tables_list("SALES OLAP"), (std::vector<std::string>{"sales", "it's a \\ cube", "full"}));
    EXPECT_EQ(s.cube_script("SALES OLAP", "it's a \\ cube"), "odd one");
    EXPECT_EQ(logs().count("error"), 0u) << logs().text();
    const auto run = statements_since(before);
    EXPECT_EQ(texts(run), (std::vector<std::string>{"use warehouse WH;", "use schema SALES.OLAP;",
                                                    "SELECT id FROM SALES.OLAP.olap_definition", "use warehouse WH;",
                                                    "use schema SALES.OLAP;",
                                                    "SELECT definition FROM SALES.OLAP.olap_definition WHERE id = ?"}));
    for (const auto& statement : run) {
        SCOPED_TRACE(statement.sql);
        EXPECT_EQ(statement.session, run.front().session);
        EXPECT_TRUE(statement.ok);
    }
    EXPECT_EQ(run[1].warehouse, "WH");  // the session keeps each use for the statements after it
    EXPECT_EQ(run[2].schema, "olap");
    EXPECT_EQ(run[5].bindings, (std::vector<std::string>{"it's a \\ cube"}));
    EXPECT_THROW(s.cube_script("SALES OLAP", "nope' OR '1'='1"), std::out_of_range);

    const Value fields = s.get_field_list("SALES OLAP", "full", "alice", Value::array());
    EXPECT_EQ(fields, Value::parse(testing::field_list_json("region")));
}

TEST(SnowflakeCatalogs, FailingListingsAreLoggedOthersRaise) {
    struct Case {
        std::string name;
        Value extra;
        std::string catalog, error;
        bool query_fails = true;  //!< the session cannot be set up for any statement
    };
    const std::string no_object = "002043 (02000): SQL compilation error:\nObject does not exist, or operation cannot be performed.";
    const std::vector<Case> cases = {
        {"no warehouse key", {{"warehouse", nullptr}}, "SALES OLAP", "Missing CREDENTIAL_DB key: 'warehouse'"},
        {"unknown warehouse", {{"warehouse", "NOPE"}}, "SALES OLAP", no_object},
        {"unknown schema", Value::object(), "SALES NOPE", no_object},
        {"unknown database", Value::object(), "NOWHERE OLAP", no_object},
        {"no olap_definition", Value::object(), "SALES OTHER",
         "002003 (42S02): SQL compilation error:\nrelation \"other.olap_definition\" does not exist", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Snowflake s(credentials(c.extra));
        logs().clear();
        EXPECT_TRUE(s.get_tables_list(c.catalog).empty());
        EXPECT_EQ(logs().text(), "error " + log_escape(c.error) + "\n") << "one record, its line breaks escaped";
        EXPECT_EQ(error_of([&] { s.cube_script(c.catalog, "sales"); }), c.error);
        EXPECT_EQ(error_of([&] { s.sql_request("SELECT 1", c.catalog); }), c.query_fails ? c.error : "(no error)");
    }

    // A refused catalog name fails before any statement, in sql_request before the SQL is logged.
    Snowflake s(credentials(), /*write_log=*/true);
    const size_t before = SnowflakeEnv::peer().statements().size();
    logs().clear();
    for (const std::string name : {"SALES;DROP", "", "SALES OLAP\n", "SALES-OLAP"}) {
        SCOPED_TRACE(name);
        const std::string refused = "Invalid identifier: " + py_repr(replace_all(name, " ", "."));
        EXPECT_EQ(error_of([&] { s.get_tables_list(name); }), refused);
        EXPECT_EQ(error_of([&] { s.cube_script(name, "sales"); }), refused);
        EXPECT_EQ(error_of([&] { s.sql_request("SELECT 1", name); }), refused);
    }
    EXPECT_EQ(SnowflakeEnv::peer().statements().size(), before);
    EXPECT_EQ(logs().text(), "");
}

TEST(SnowflakeSql, ChunksPollTypesAndLog) {
    Snowflake s(credentials(), /*write_log=*/true);
    auto& peer = SnowflakeEnv::peer();
    logs().clear();
    const size_t chunks_before = peer.chunk_requests().size();
    peer.delay_next_statements(3);  // both uses and the query answer "still running" once
    const std::string sql = "SELECT region, amount, n, f, d, t, ok, 1 AS \"cChildren\" FROM facts ORDER BY n";
    const ResultTable r = s.sql_request(sql, "SALES OLAP", "alice", std::string("id-ignored"));
    EXPECT_EQ(logs().text(), "debug ===== SQL =====\n" + sql + "\n\n");

    // Three rows inline, five in three chunks, fetched with the storage key and without the session's token.
    const auto chunks = peer.chunk_requests();
    ASSERT_EQ(chunks.size() - chunks_before, 3u);
    for (size_t i = chunks_before; i < chunks.size(); ++i) {
        EXPECT_FALSE(chunks[i].with_token);
        EXPECT_TRUE(chunks[i].with_storage_key);
    }
    const std::vector<ResultColumn> columns = {
        {"REGION", ColumnType::Text}, {"AMOUNT", ColumnType::Decimal}, {"N", ColumnType::Integer},
        {"F", ColumnType::Real},      {"D", ColumnType::Date},         {"T", ColumnType::DateTime},
        {"OK", ColumnType::Bool},     {"cChildren", ColumnType::Integer}};
    EXPECT_EQ(r.column_specs(), columns);
    ASSERT_EQ(r.row_count(), 8u);
    for (size_t row = 0; row < 8; ++row) EXPECT_EQ(r.value(row, 2), static_cast<int>(row) + 1);
    EXPECT_EQ(r.row_values(6), (std::vector<Value>{"r7", "1.75", 7, 3.5, "2024-01-08",
                                                   Value::object({{"$datetime", "2024-01-01T07:00:00.250000"}}), false, 1}));

    // The same result from a store that names no chunk headers (only the key) and sends raw gzip.
    peers::SnowflakePeerOptions raw = SnowflakeEnv::options();
    raw.chunk_headers = false;
    raw.chunks_declare_gzip = false;
    peers::SnowflakePeer plain_store(raw);
    const ResultTable again = Snowflake(credentials(plain_store.port())).sql_request(sql, "SALES OLAP");
    EXPECT_EQ(again.to_values(), r.to_values());
    EXPECT_EQ(plain_store.chunk_requests().size(), 3u);
    EXPECT_TRUE(plain_store.chunk_requests().front().with_storage_key);
}

TEST(SnowflakeSql, ColumnNamesComeBackAsTheFrontEndReadsThem) {
    // Snowflake reports unquoted names in upper case; the member search and the named set read theirs in the
    // case the query writes them.
    const ResultTable r = Snowflake(credentials()).sql_request(
        "SELECT 1 AS cChildren, 'x' AS cell_str, 2 AS f000_amount, 3 AS \"Quoted\"", "SALES OLAP");
    const std::vector<ResultColumn> columns = {{"cChildren", ColumnType::Integer},
                                               {"cell_str", ColumnType::Text},
                                               {"F000_AMOUNT", ColumnType::Integer},
                                               {"QUOTED", ColumnType::Integer}};
    EXPECT_EQ(r.column_specs(), columns);
}

TEST(SnowflakeSql, TypedColumnsRoundTripEveryType) {
    using qv::testing::local_datetime;
    const ResultTable r = Snowflake(credentials()).sql_request(
        "SELECT * FROM (VALUES (true, 9007199254740993::int8, 1.5::float8, 12.50::numeric(10,2),"
        " DATE '1969-12-31', TIMESTAMP '1969-12-31 23:59:59.5', TIMESTAMPTZ '2000-01-01 00:00:00.5+00',"
        " TIME '07:08:09.25', 'Grüße'::text), (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))"
        " AS v(flag, i8, r, dec, day, at, utc, tod, txt)",
        "SALES OLAP");
    qv::testing::expect_typed_round_trip(
        r, {{"FLAG", ColumnType::Bool, true, 1},
            {"I8", ColumnType::Integer, 9007199254740993ll, 9007199254740993ll},
            {"R", ColumnType::Real, 1.5},
            {"DEC", ColumnType::Decimal, "12.50"},
            {"DAY", ColumnType::Date, "1969-12-31", -1},
            {"AT", ColumnType::DateTime, local_datetime("1969-12-31T23:59:59.500000"), -500000},
            {"UTC", ColumnType::Other, "2000-01-01T00:00:00.500000+00:00"},
            {"TOD", ColumnType::Other, "07:08:09.250000"},
            {"TXT", ColumnType::Text, "Grüße"}});
}

TEST(SnowflakeSql, ErrorEnvelopeRaises) {
    Snowflake s(credentials());
    EXPECT_EQ(error_of([&] { s.sql_request("SELECT * FROM nowhere", "SALES OLAP"); }),
              "002003 (42S02): SQL compilation error:\nrelation \"nowhere\" does not exist");
    const std::string syntax = error_of([&] { s.sql_request("SELEC 1", "SALES OLAP"); });
    EXPECT_EQ(syntax.substr(0, 16), "001003 (42000): ") << syntax;
    // The session goes on after a failure.
    EXPECT_EQ(s.sql_request("SELECT 3 AS three", "SALES OLAP").to_values(), (std::vector<std::vector<Value>>{{3}}));
}

// Short waits, so that a test of a bad day at the service takes milliseconds.
void quicken(Snowflake& s) { s.set_retry_policy({.max_attempts = 4, .base_delay = 2ms, .max_delay = 8ms, .deadline = 10s}); }

TEST(SnowflakeRetry, PassingFailuresAreRetriedOthersAreNot) {
    auto& peer = SnowflakeEnv::peer();
    const peers::PeerFault reset{};  // the connection breaks midway through the reply
    auto status = [](int code) { return peers::PeerFault{.status = code, .body = "<html>busy</html>"}; };
    struct Case {
        std::string name, route;
        std::vector<peers::PeerFault> faults;
        size_t arrivals;  //!< query requests that reached the peer for the statement
        size_t retries;
        std::string error;  //!< empty: the statement succeeds
    };
    const std::vector<Case> cases = {
        {"429 then success", "query", {status(429)}, 2, 1, ""},
        {"503 twice", "query", {status(503), status(503)}, 3, 2, ""},
        {"500, 502 and 504", "query", {status(500), status(502), status(504)}, 4, 3, ""},
        {"reset before the statement", "query", {reset}, 2, 1, ""},
        {"reset mid-result", "chunk", {reset}, 1, 1, ""},
        {"throttled store", "chunk", {status(503), status(429)}, 1, 2, ""},
        {"400 is not retried", "query", {status(400)}, 1, 0, "Snowflake answered HTTP 400: <html>busy</html>"},
        {"403 is not retried", "query", {status(403)}, 1, 0, "Snowflake answered HTTP 403: <html>busy</html>"},
        {"a service that never recovers", "query", std::vector<peers::PeerFault>(6, status(503)), 4, 3,
         "Snowflake answered HTTP 503: <html>busy</html>"},
        {"a store that never recovers", "chunk", std::vector<peers::PeerFault>(6, reset), 1, 3, "transfer closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Snowflake s(credentials());
        quicken(s);
        ResultTable warm_up;
        s.execute("use warehouse WH;", warm_up);  // logged in and in the warehouse before the count
        s.execute("use schema SALES.OLAP;", warm_up);
        peer.faults().clear();
        peer.faults().add(c.route, c.faults);
        logs().clear();
        const size_t before = peer.query_requests().size();
        const std::string error = error_of([&] {
            ResultTable r;
            s.execute("SELECT n FROM facts ORDER BY n", r);
            EXPECT_EQ(r.row_count(), 8u);
        });
        if (c.error.empty()) {
            EXPECT_EQ(error, "(no error)");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        const auto arrivals = peer.query_requests();
        ASSERT_EQ(arrivals.size() - before, c.arrivals);
        for (size_t i = before; i < arrivals.size(); ++i) {
            // One request id throughout, a new request guid each time, and the retry's number and reason.
            EXPECT_EQ(arrivals[i].request_id, arrivals[before].request_id);
            EXPECT_EQ(arrivals[i].retry_count, static_cast<int>(i - before));
            EXPECT_EQ(arrivals[i].client_start_time, i > before);
            if (i > before) {
                EXPECT_NE(arrivals[i].request_guid, arrivals[i - 1].request_guid);
            }
        }
        if (c.arrivals > 1) {
            EXPECT_EQ(arrivals[before + 1].retry_reason, c.faults[0].status ? std::to_string(c.faults[0].status) : "0");
        }
        EXPECT_EQ(logs().count("info"), c.retries) << logs().text();
    }
    peer.faults().clear();
}

TEST(SnowflakeRetry, AStatementLostOnTheWayBackRunsOnce) {
    auto& peer = SnowflakeEnv::peer();
    Snowflake s(credentials());
    quicken(s);
    s.sql_request("SELECT 1", "SALES OLAP");
    peer.faults().add("query", {peers::PeerFault{.after = true}});
    const size_t statements = peer.statements().size();
    EXPECT_EQ(s.sql_request("SELECT 2 AS two", "SALES OLAP").to_values(), (std::vector<std::vector<Value>>{{2}}));
    // The first use statement ran, its reply was lost, and its retry got the same answer without a second run.
    EXPECT_EQ(texts(statements_since(statements)),
              (std::vector<std::string>{"use warehouse WH;", "use schema SALES.OLAP;", "SELECT 2 AS two"}));
    // A poll of a running statement and a login are repeated as well.
    peer.delay_next_statements(1);
    peer.faults().add("result", {peers::PeerFault{.status = 502}});
    EXPECT_EQ(s.sql_request("SELECT 3 AS three", "SALES OLAP").to_values(), (std::vector<std::vector<Value>>{{3}}));
    peer.faults().add("login", {peers::PeerFault{.status = 503}});
    Snowflake fresh(credentials());
    quicken(fresh);
    EXPECT_EQ(fresh.sql_request("SELECT 4 AS four", "SALES OLAP").to_values(), (std::vector<std::vector<Value>>{{4}}));
    peer.faults().clear();
}

TEST(SnowflakeSession, AnExpiredTokenIsRenewedOnceWithTheMasterToken) {
    auto& peer = SnowflakeEnv::peer();
    Snowflake s(credentials());
    quicken(s);
    EXPECT_EQ(s.sql_request("SELECT 1 AS one", "SALES OLAP").row_count(), 1u);
    const int logins = peer.logins(), renewals = peer.renewals();
    const size_t before = peer.statements().size();
    peer.expire_sessions();
    logs().clear();
    EXPECT_EQ(s.sql_request("SELECT 2 AS two", "SALES OLAP").to_values(), (std::vector<std::vector<Value>>{{2}}));
    EXPECT_EQ(peer.renewals(), renewals + 1);
    EXPECT_EQ(peer.logins(), logins);
    const auto run = statements_since(before);
    ASSERT_EQ(run.size(), 3u);
    EXPECT_EQ(run.front().session, run.back().session) << "the same session goes on";
    EXPECT_NE(logs().text().find("info Snowflake: the session token has expired; renewing it"), std::string::npos)
        << logs().text();

    // A renewal that fails is the connection's error.
    peer.refuse_renewals(true);
    peer.expire_sessions();
    try {
        s.sql_request("SELECT 3", "SALES OLAP");
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Snowflake could not renew the session: 390114: Authentication token has expired.  The user must "
                  "authenticate again.");
    }
    peer.refuse_renewals(false);
}

TEST(SnowflakeSql, ResultsAreAskedForAsJsonAndArrowIsRefused) {
    auto& peer = SnowflakeEnv::peer();
    const int json = peer.logins_asking_json();
    Snowflake(credentials()).sql_request("SELECT 1", "SALES OLAP");
    EXPECT_EQ(peer.logins_asking_json(), json + 1);

    peers::SnowflakePeerOptions arrow = SnowflakeEnv::options();
    arrow.arrow_results = true;
    peers::SnowflakePeer arrow_peer(arrow);
    EXPECT_EQ(error_of([&] { Snowflake(credentials(arrow_peer.port())).sql_request("SELECT 1", "SALES OLAP"); }),
              "Snowflake sent a result in the arrow format; Quorvan reads JSON results");
}

TEST(SnowflakeSql, SemiStructuredBinaryAndZonedColumns) {
    // VARIANT, OBJECT and ARRAY come as their JSON text, BINARY as hex, TIMESTAMP_TZ with its offset.
    peers::SnowflakePeerOptions zoned = SnowflakeEnv::options();
    zoned.tz_offset_minutes = -330;
    peers::SnowflakePeer zoned_peer(zoned);
    const ResultTable r = Snowflake(credentials(zoned_peer.port())).sql_request(
        "SELECT * FROM (VALUES ('{\"a\": [1, 2]}'::json, '{\"b\": \"x\"}'::jsonb, ARRAY[1, 2, 3], decode('0aff', 'hex'),"
        " TIMESTAMPTZ '2000-01-01 12:00:00.5+00', 123456789012345678901234567890.123::numeric(38,3)),"
        " (NULL, NULL, NULL, NULL, NULL, NULL)) AS v(var, obj, arr, bin, zoned, big)",
        "SALES OLAP");
    qv::testing::expect_typed_round_trip(r, {{"VAR", ColumnType::Other, "{\"a\": [1, 2]}"},
                                             {"OBJ", ColumnType::Other, "{\"b\": \"x\"}"},
                                             {"ARR", ColumnType::Other, "[1,2,3]"},
                                             {"BIN", ColumnType::Other, "0AFF"},
                                             {"ZONED", ColumnType::Other, "2000-01-01T06:30:00.500000-05:30"},
                                             {"BIG", ColumnType::Decimal, "123456789012345678901234567890.123"}});
}

} // namespace
} // namespace qv
