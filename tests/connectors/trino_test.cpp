// The Trino connector against the Trino protocol peer, which runs the SQL on the test PostgreSQL
// (QV_TEST_PG_DSN): catalog "main" and catalog "other" are two PostgreSQL databases of this binary.
#include "common/crypto.h"
#include "common/test_support.h"
#include "connectors/connector_trino.h"
#include "connectors/typed_round_trip.h"
#include "peers/log_capture.h"
#include "peers/trino_peer.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

using namespace std::chrono_literals;

void pg_run(const std::string& dsn, const std::string& sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(dsn.c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), PQclear);
    const auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(sql + ": " + PQerrorMessage(conn.get()));
}

class TrinoEnv : public ::testing::Environment {
public:
    void SetUp() override {
        admin_ = testing::required_env("QV_TEST_PG_DSN");
        const std::string suffix = hex_encode(random_bytes(4));
        for (const char* part : {"main", "other"}) {
            const std::string db = "qv_trino_" + suffix + "_" + part;
            pg_run(admin_, "CREATE DATABASE " + db);
            dbs_.push_back(db);
            dsn_[part] = admin_ + " dbname=" + db;
        }
        pg_run(dsn_["main"], R"(
            CREATE SCHEMA sales;
            CREATE SCHEMA shared;
            CREATE TABLE sales.olap_definition (id text, definition text);
            INSERT INTO sales.olap_definition VALUES ('sales', '--olap_cube sales'), ('it''s a \ cube', 'odd one'),
                ('full', E'--olap_source Dims\nSELECT\n--olap_dimensions\n  d AS d\nFROM t\n' ||
                         E'--olap_source Facts\nSELECT\n--olap_measures\n  sum(m) AS m\nFROM f\n');
            CREATE TABLE sales.facts (city text, amount numeric(18,2), n bigint, i integer, f double precision,
                                      d date, t timestamp, ok boolean);
            INSERT INTO sales.facts VALUES
                ('Berlin', 12.50, 9007199254740993, -7, 0.25, '2024-03-05', '2024-03-05 07:08:09', true),
                (NULL, 0.10, 1, 2, 'NaN', '1999-12-31', '2000-01-01 00:00:00.5', false),
                ('Köln', 1.00, 2, 3, 1e300, '2000-01-01', '2000-01-01 00:00:00', NULL),
                ('Paris', 2.00, 3, 4, -0.5, '2000-01-02', '2000-01-02 00:00:00', true),
                ('Rome', 3.00, 4, 5, 7, '2000-01-03', '2000-01-03 00:00:00', true);
        )");
        pg_run(dsn_["other"], "CREATE SCHEMA shared; CREATE SCHEMA only_other");

        cert_dir_ = std::make_unique<testing::TempDir>();
        cert_ = peers::make_test_cert(cert_dir_->path());
        peers::TrinoPeerOptions options;
        options.catalogs = {{"main", dsn_["main"]}, {"other", dsn_["other"]}};
        options.user = "ann";
        options.password = "pw-Tr1no";
        options.cert = cert_;
        peer_ = std::make_unique<peers::TrinoPeer>(options);
    }
    void TearDown() override {
        peer_.reset();
        for (const auto& db : dbs_) pg_run(admin_, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
    }
    static peers::TrinoPeer& peer() { return *peer_; }
    static const peers::TestCert& cert() { return cert_; }
    static const std::string& dsn(const std::string& part) { return dsn_.at(part); }

private:
    std::string admin_;
    std::vector<std::string> dbs_;
    static inline std::map<std::string, std::string> dsn_;
    static inline std::unique_ptr<testing::TempDir> cert_dir_;
    static inline peers::TestCert cert_;
    static inline std::unique_ptr<peers::TrinoPeer> peer_;
};

const ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new TrinoEnv);
peers::LogCapture& logs() {
    static peers::LogCapture capture;
    return capture;
}

Value credentials(int port, Value extra = Value::object()) {
    Value c = {{"host", "127.0.0.1"},
               {"port", port},
               {"user", "ann"},
               {"catalog", "main"},
               {"http_scheme", "https"},
               {"password", "pw-Tr1no"},
               {"verify", TrinoEnv::cert().cert_file}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
}

Trino connect(bool write_log = false) {
    return Trino(credentials(TrinoEnv::peer().port()), write_log);
}

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(TrinoDialect, HelpersAndLiterals) {
    Trino t = connect();
    EXPECT_EQ(t.name(), "Trino");
    EXPECT_FALSE(t.supports_cancel());
    EXPECT_EQ(t.dialect().tostring_text("t.city"), "CAST(t.city AS VARCHAR)");
    EXPECT_EQ(t.dialect().iif("a > 1", "'x'", "'y'"), "IF(a > 1, 'x', 'y')");
    EXPECT_EQ(t.dialect().if_null(t.dialect().tostring_text("t.city"), "''"), "COALESCE(CAST(t.city AS VARCHAR),'')");
    EXPECT_EQ(t.dialect().ilike("t.city", "'%ber%'"), " LOWER(t.city) LIKE LOWER('%ber%') ESCAPE '\\'");
    EXPECT_EQ(t.dialect().quote_literal("o'brien"), "'o''brien'");
    EXPECT_EQ(t.dialect().quote_literal("x\\"), "'x\\'");  // a backslash means nothing in a Trino literal
    EXPECT_EQ(t.dialect().quote_literal("it's\n\\"), "U&'it''s\\000A\\\\'");  // one line, however re-indented
    for (const std::string key : {"x\\' OR 1=1 --", "ends in \\", "''", "Grüße", "two\r\nlines\\"}) {
        SCOPED_TRACE(key);
        const ResultTable r = t.sql_request("SELECT " + t.dialect().quote_literal(key) + " AS k", "sales");
        ASSERT_EQ(r.row_count(), 1u);
        EXPECT_EQ(r.value(0, 0), key);
    }
    // The helpers' texts run as SQL.
    const ResultTable r = t.sql_request("SELECT " + t.dialect().iif("n > 2", "'big'", "'small'") + " AS size, " +
                                            t.dialect().if_null(t.dialect().tostring_text("city"), "''") +
                                            " AS city FROM sales.facts "
                                            "WHERE" +
                                            t.dialect().ilike("city", "'%ER%'") + " OR city IS NULL ORDER BY n",
                                        "sales");
    EXPECT_EQ(r.to_values(), (std::vector<std::vector<Value>>{{"small", ""}, {"big", "Berlin"}}));
}

TEST(TrinoConnect, BuiltByItsExactName) {
    EXPECT_EQ(make_connector("Trino", credentials(TrinoEnv::peer().port()), false)->name(), "Trino");
    EXPECT_EQ(make_connector("trino", credentials(TrinoEnv::peer().port()), false), nullptr);
}

TEST(TrinoConnect, SettingsAndTls) {
    const int port = TrinoEnv::peer().port();
    for (const char* key : {"host", "port", "user", "catalog", "http_scheme", "password", "verify"}) {
        SCOPED_TRACE(key);
        Value creds = credentials(port);
        creds.erase(key);
        EXPECT_EQ(error_of([&] { Trino{creds}; }), std::string("Missing CREDENTIAL_DB key: '") + key + "'");
    }
    // A password never goes over plain http: refused before anything is sent.
    EXPECT_EQ(
        error_of([&] {
            Trino(credentials(port, {{"http_scheme", "http"}}));
        }),
        "Trino password authentication needs https: set http_scheme to \"https\" (a password is never sent "
        "over plain http)");
    EXPECT_THROW(Trino(credentials(port, {{"http_scheme", "ftp"}})), std::invalid_argument);

    // Certificate checks: against the system's store the self-signed peer fails; off, or with its CA, it
    // works.
    EXPECT_NE(error_of([&] {
                  Trino(credentials(port, {{"verify", true}})).get_database_list();
              }).find("certificate"),
              std::string::npos);
    EXPECT_FALSE(Trino(credentials(port, {{"verify", false}})).http_options().verify);
    EXPECT_EQ(Trino(credentials(port, {{"port", std::to_string(port)}})).get_tables_list("sales"),
              (std::vector<std::string>{"sales", "it's a \\ cube", "full"}));

    // Without a password plain http is fine (a Trino without authentication).
    peers::TrinoPeerOptions open;
    open.catalogs = {{"main", TrinoEnv::dsn("main")}};
    peers::TrinoPeer plain(open);
    Trino t(credentials(plain.port(), {{"http_scheme", "http"}, {"password", ""}, {"user", "bob"}}));
    EXPECT_EQ(t.sql_request("SELECT 1 AS one", "sales").value(0, 0), 1);
    const auto seen = plain.requests().front();  // the POST of the statement
    EXPECT_EQ(seen.headers.at("Authorization"), "no");
    EXPECT_EQ(seen.headers.at("X-Trino-User"), "bob");

    // An engine that is not there fails on first use, as a connection error.
    const std::string down = error_of([] { Trino(credentials(1, {{"port", 1}})).get_database_list(); });
    EXPECT_NE(down.find("onnect"), std::string::npos) << down;
}

TEST(TrinoCatalogs, SchemasOfEveryCatalogInOrder) {
    Trino t = connect();
    const auto names = t.get_database_list();
    auto pos = [&](const std::string& n, size_t from = 0) {
        return std::find(names.begin() + from, names.end(), n) - names.begin();
    };
    const size_t shared_main = pos("shared");
    const size_t shared_other = pos("shared", shared_main + 1);
    ASSERT_LT(shared_other, names.size()) << "a schema of two catalogs is listed twice";
    EXPECT_LT(pos("sales"), shared_other);  // catalog "main" first
    EXPECT_GT(pos("only_other"), shared_main);
    EXPECT_LT(pos("only_other"), names.size());

    const auto statements = TrinoEnv::peer().statements();
    EXPECT_EQ(std::vector<std::string>(statements.end() - 3, statements.end()),
              (std::vector<std::string>{"SHOW CATALOGS", "SHOW SCHEMAS FROM \"main\"",
                                        "SHOW SCHEMAS FROM \"other\""}));
    const auto post = TrinoEnv::peer().requests();
    const auto last_post =
        std::find_if(post.rbegin(), post.rend(), [](const auto& r) { return r.method == "POST"; });
    EXPECT_EQ(last_post->headers.at("X-Trino-User"), "ann");
    EXPECT_EQ(last_post->headers.at("X-Trino-Catalog"), "main");
    EXPECT_EQ(last_post->headers.at("X-Trino-Source"), "quorvan");
    EXPECT_EQ(last_post->headers.count("X-Trino-Schema"), 0u);
    EXPECT_EQ(last_post->headers.at("Authorization"), "yes");

    // One catalog whose schemas cannot be listed fails the whole listing.
    peers::TrinoPeerOptions broken;
    broken.catalogs = {{"main", TrinoEnv::dsn("main")},
                       {"zbroken", TrinoEnv::dsn("main") + " dbname=qv_no_such_db"}};
    peers::TrinoPeer peer(broken);
    Trino b(credentials(peer.port(), {{"http_scheme", "http"}, {"password", ""}}));
    EXPECT_NE(error_of([&] { b.get_database_list(); }).find("qv_no_such_db"), std::string::npos);
}

TEST(TrinoCatalogs, CubeListsAndScripts) {
    Trino t = connect();
    logs().clear();
    EXPECT_EQ(t.get_tables_list("sales"), (std::vector<std::string>{"sales", "it's a \\ cube", "full"}));
    EXPECT_EQ(logs().count("error"), 0u);
    // A schema that only another catalog has: resolved in the default catalog, where it is missing.
    EXPECT_TRUE(t.get_tables_list("only_other").empty());
    EXPECT_EQ(logs().count("error"), 1u) << logs().text();
    EXPECT_NE(logs().text().find("TABLE_NOT_FOUND"), std::string::npos) << logs().text();
    EXPECT_EQ(error_of([&] { t.get_tables_list("bad name"); }), "Invalid identifier: 'bad name'");

    EXPECT_EQ(t.cube_script("sales", "sales"), "--olap_cube sales");
    EXPECT_EQ(TrinoEnv::peer().statements().back(),
              "EXECUTE IMMEDIATE 'SELECT definition FROM sales.olap_definition WHERE id = ?' USING 'sales'");
    EXPECT_EQ(t.cube_script("sales", "it's a \\ cube"), "odd one");
    EXPECT_THROW(t.cube_script("sales", "nope' OR '1'='1"), std::out_of_range);
    EXPECT_THROW(t.cube_script("only_other", "sales"), TrinoError);
    EXPECT_EQ(error_of([&] { t.cube_script("x;y", "sales"); }), "Invalid identifier: 'x;y'");

    // The script read becomes the cube definition and field list of the definition store.
    const Value definition = t.get_cube_definition("sales", "full", "alice", Value::array());
    EXPECT_TRUE(definition.at("levels").contains("d")) << definition.dump();
    EXPECT_TRUE(definition.at("levels").contains("m")) << definition.dump();
    const Value fields = t.get_field_list("sales", "full", "alice", Value::array());
    EXPECT_EQ(fields.at("measure").at(0).at(0), "m") << fields.dump();
    EXPECT_EQ(fields.at("dimension").at(0).at(0), "d") << fields.dump();
    EXPECT_THROW(t.get_field_list("sales", "missing", "alice", Value::array()), std::out_of_range);
}

TEST(TrinoSql, PagesLateColumnsTypesAndLog) {
    Trino t = connect(/*write_log=*/true);
    logs().clear();
    const size_t before = TrinoEnv::peer().requests().size();
    const std::string sql = "SELECT city, amount, n, i, f, d, t, ok FROM sales.facts ORDER BY n";
    const ResultTable r = t.sql_request(sql, "sales", "alice", std::string("id-ignored"));
    EXPECT_EQ(logs().text(), "debug ===== SQL =====\n" + sql + "\n\n");
    // One POST answered without columns, then three pages of at most two rows.
    const auto requests = TrinoEnv::peer().requests();
    ASSERT_EQ(requests.size() - before, 4u);
    EXPECT_EQ(requests[before].method, "POST");
    EXPECT_EQ(requests[before + 3].method, "GET");

    ASSERT_EQ(r.column_count(), 8u);
    const std::vector<ColumnType> types = {ColumnType::Text,     ColumnType::Decimal, ColumnType::Integer,
                                           ColumnType::Integer,  ColumnType::Real,    ColumnType::Date,
                                           ColumnType::DateTime, ColumnType::Bool};
    for (size_t c = 0; c < types.size(); ++c) EXPECT_EQ(r.column(c).type(), types[c]) << r.column(c).name();
    EXPECT_EQ(r.column(0).name(), "CITY");  // upper case, as the front end reads a query's aliases
    ASSERT_EQ(r.row_count(), 5u);
    EXPECT_TRUE(r.value(0, 0).is_null());
    EXPECT_TRUE(std::isnan(r.value(0, 4).get<double>()));
    EXPECT_EQ(r.value(0, 6), Value::object({{"$datetime", "2000-01-01T00:00:00.500000"}}));
    EXPECT_EQ(r.value(4, 0), "Berlin");
    EXPECT_EQ(r.value(4, 1), "12.50");
    EXPECT_EQ(r.value(4, 2), 9007199254740993ll);
    EXPECT_EQ(r.value(4, 3), -7);
    EXPECT_EQ(r.value(4, 5), "2024-03-05");
    EXPECT_EQ(r.value(4, 7), true);
    EXPECT_TRUE(r.value(1, 7).is_null());

    const ResultTable none = t.sql_request("SELECT city FROM sales.facts WHERE false", "sales");
    EXPECT_EQ(none.column_count(), 1u);
    EXPECT_TRUE(none.row_count() == 0);
    EXPECT_TRUE(t.sql_request("SET TIME ZONE 'UTC'", "sales").empty());  // no result set: the empty table
}

TEST(TrinoSql, TypedColumnsRoundTripEveryType) {
    using qv::testing::local_datetime;
    Trino t = connect();
    const ResultTable r = t.sql_request(
        "SELECT * FROM (VALUES (true, 32767::int2, -2147483647, 9007199254740993::int8, 1.5::float4,"
        " 'Infinity'::float8, 12.50::numeric(10,2), DATE '1969-12-31', TIMESTAMP '2000-01-01 00:00:00.5',"
        " 'Grüße'::text), (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))"
        " AS v(flag, i2, i4, i8, r4, r8, dec, day, at, txt)",
        "sales");
    qv::testing::expect_typed_round_trip(
        r, {{"FLAG", ColumnType::Bool, true, 1},
            {"I2", ColumnType::Integer, 32767, 32767},
            {"I4", ColumnType::Integer, -2147483647, -2147483647},
            {"I8", ColumnType::Integer, 9007199254740993ll, 9007199254740993ll},
            {"R4", ColumnType::Real, 1.5},
            {"R8", ColumnType::Real, std::numeric_limits<double>::infinity()},  // sent as the text "Infinity"
            {"DEC", ColumnType::Decimal, "12.50"},
            {"DAY", ColumnType::Date, "1969-12-31", -1},
            {"AT", ColumnType::DateTime, local_datetime("2000-01-01T00:00:00.500000"), 946684800500000},
            {"TXT", ColumnType::Text, "Grüße"}});
}

TEST(TrinoSql, EmptyTextAndFailures) {
    Trino t = connect(/*write_log=*/true);
    logs().clear();
    const size_t before = TrinoEnv::peer().requests().size();
    EXPECT_TRUE(t.sql_request("", "sales").empty());
    EXPECT_EQ(TrinoEnv::peer().requests().size(), before);
    EXPECT_EQ(logs().text(), "");

    // A failing statement raises with Trino's error, like on the other engines.
    const std::string missing = error_of([&] { t.sql_request("SELECT * FROM sales.nowhere", "sales"); });
    EXPECT_NE(missing.find("TABLE_NOT_FOUND: "), std::string::npos) << missing;
    EXPECT_NE(missing.find("nowhere"), std::string::npos) << missing;
    EXPECT_EQ(TrinoEnv::peer().open_queries(), 0u);

    Trino wrong(credentials(TrinoEnv::peer().port(), {{"password", "nope"}}));
    const std::string refused = error_of([&] { wrong.get_database_list(); });
    EXPECT_EQ(refused, "Trino refused the login of user 'ann' (HTTP 401)");
    EXPECT_EQ(error_of([&] { wrong.sql_request("SELECT 1", "sales"); }), refused);
}

TEST(TrinoSql, ASinkThatStopsEarlyDropsTheQuery) {
    Trino t = connect();
    ResultTable first(3);
    t.sql_request_into(first, "SELECT g AS n FROM generate_series(1, 10) g", "sales");
    ASSERT_EQ(first.row_count(), 3u);
    EXPECT_EQ(first.value(2, 0), Value(3));
    EXPECT_EQ(TrinoEnv::peer().open_queries(), 0u);  // dropped, not left to expire
    EXPECT_EQ(t.sql_request("SELECT 7 AS n", "sales").value(0, 0), Value(7));
}

TEST(TrinoSql, TransientRepliesAreRetried) {
    Trino t = connect();
    auto& peer = TrinoEnv::peer();
    struct Case {
        int status, count;
        std::string retry_after;
        bool succeeds;
    };
    for (const Case& c : std::vector<Case>{{503, 1, "", true},
                                           {502, 2, "", true},
                                           {504, 1, "", true},
                                           {429, 1, "1", true},
                                           {503, Trino::max_attempts, "", false},
                                           {500, 1, "", false}}) {
        SCOPED_TRACE(c.status);
        const size_t before = peer.requests().size();
        peer.inject(c.status, c.count, c.retry_after);
        const std::string error = error_of([&] { t.sql_request("SELECT 7 AS seven", "sales"); });
        peer.inject(0, 0);
        if (c.succeeds) {
            EXPECT_EQ(error, "(no error)");
            EXPECT_EQ(peer.requests().size() - before,
                      static_cast<size_t>(c.count) + 2);  // the retries, POST, page
        } else {
            EXPECT_EQ(error, "Trino answered HTTP " + std::to_string(c.status) + ": injected " +
                                 std::to_string(c.status));
            EXPECT_EQ(peer.requests().size() - before, static_cast<size_t>(c.count));
        }
    }
}

} // namespace
} // namespace qv
