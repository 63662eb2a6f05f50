// The ClickHouse connector against the test ClickHouse server (QV_TEST_CH_*). That server is old: it lacks
// query parameters, log_comment and ILIKE, so the statements that need them go through the forwarding peer,
// which rewrites only those and lets the real server run the SQL.
#include "connectors/connector_clickhouse.h"

#include "common/crypto.h"
#include "common/regex.h"
#include "common/test_support.h"
#include "peers/clickhouse_peer.h"
#include "peers/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Server {
    std::string host, user, password;
    int port = 0;
};

const Server& server() {
    static const Server s{testing::required_env("QV_TEST_CH_HOST"), testing::required_env("QV_TEST_CH_USER"),
                          testing::required_env("QV_TEST_CH_PASSWORD"),
                          std::stoi(testing::required_env("QV_TEST_CH_PORT"))};
    return s;
}

Value credentials(int port, Value extra = Value::object()) {
    Value c = {{"host", server().host}, {"port", port},           {"user", server().user},
               {"password", server().password}, {"secure", false}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
}

// The catalog of this test binary, filled once; the peer in front of the real server.
class ClickHouseEnv : public ::testing::Environment {
public:
    void SetUp() override {
        catalog_ = "qv_ch_" + hex_encode(random_bytes(4));
        ClickHouse admin(credentials(server().port));
        for (const std::string& sql : {
                 "CREATE DATABASE " + catalog_,
                 "CREATE TABLE " + catalog_ + ".olap_definition (id String, definition String) ENGINE = Memory",
                 "INSERT INTO " + catalog_ +
                     ".olap_definition VALUES ('sales', '--olap_cube sales'), ('it\\'s a \\\\ cube', 'odd one')",
                 "CREATE TABLE " + catalog_ +
                     ".facts (city Nullable(String), amount Decimal(18, 2), n UInt64, i Int32, f Float64, d Date, "
                     "t DateTime) ENGINE = Memory",
                 "INSERT INTO " + catalog_ +
                     ".facts VALUES ('Berlin', 12.50, 18446744073709551615, -7, 0.25, '2024-03-05', "
                     "'2024-03-05 07:08:09'), (NULL, 0.10, 1, 2, 1e300, '1999-12-31', '2000-01-01 00:00:00')",
             })
            admin.run(sql);
        peer_ = std::make_unique<peers::ClickHousePeer>(server().host, server().port);
    }
    void TearDown() override {
        peer_.reset();
        ClickHouse(credentials(server().port)).run("DROP DATABASE IF EXISTS " + catalog_);
    }
    static const std::string& catalog() { return catalog_; }
    static peers::ClickHousePeer& peer() { return *peer_; }

private:
    static inline std::string catalog_;
    static inline std::unique_ptr<peers::ClickHousePeer> peer_;
};

const ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new ClickHouseEnv);
peers::LogCapture& logs() {
    static peers::LogCapture capture;
    return capture;
}

ClickHouse direct(bool write_log = false) { return ClickHouse(credentials(server().port), write_log); }
ClickHouse via_peer(bool write_log = false) {
    return ClickHouse(credentials(ClickHouseEnv::peer().port()), write_log);
}
const std::string& cat() { return ClickHouseEnv::catalog(); }

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(ClickHouseDialect, HelpersAndLiterals) {
    ClickHouse ch = direct();
    EXPECT_EQ(ch.name(), "ClickHouse");
    EXPECT_EQ(ch.tostring_text("t.city"), "toString(t.city)");
    EXPECT_EQ(ch.iif("a > 1", "'x'", "'y'"), "if(a > 1, 'x', 'y')");
    EXPECT_EQ(ch.if_null(ch.tostring_text("t.city"), "''"), "ifNull(toString(t.city),'')");
    EXPECT_EQ(ch.ilike("t.city", "'%ber%'"), " t.city ILIKE '%ber%'");
    EXPECT_TRUE(ch.supports_cancel());

    EXPECT_EQ(ch.quote_literal("plain"), "'plain'");
    EXPECT_EQ(ch.quote_literal("o'brien"), "'o\\'brien'");
    EXPECT_EQ(ch.quote_literal("x\\"), "'x\\\\'");
    // Whatever the key holds, the real server reads the literal back as exactly that text.
    for (const std::string key : {"x\\' OR 1=1 --", "ends in \\", "''", "tab\there", "Grüße"}) {
        SCOPED_TRACE(key);
        const ResultTable t = ch.run("SELECT " + ch.quote_literal(key) + " AS k");
        ASSERT_EQ(t.rows.size(), 1u);
        EXPECT_EQ(t.rows[0][0], key);
    }
}

TEST(ClickHouseConnect, SecureSwitchAndOptions) {
    struct Case {
        Value secure;
        bool tls;
    };
    // TLS is off only for false and the text false in any case; the test server speaks plain HTTP, so a
    // connector that keeps TLS on fails to connect.
    for (const Case& c : std::vector<Case>{{false, false},
                                           {"false", false},
                                           {"FALSE", false},
                                           {"False", false},
                                           {true, true},
                                           {"no", true},
                                           {0, true},
                                           {Value(), true}}) {
        SCOPED_TRACE(c.secure.dump());
        // The old server sometimes leaves a TLS greeting unanswered: a short timeout keeps that case short.
        Value creds = credentials(server().port, {{"query_timeout", 2}});
        creds["secure"] = c.secure;
        if (c.tls) {
            EXPECT_THROW(ClickHouse{creds}, HttpError);
        } else {
            EXPECT_EQ(ClickHouse(creds).url().substr(0, 7), "http://");
        }
    }
    Value no_secure = credentials(server().port, {{"query_timeout", 2}});
    no_secure.erase("secure");
    EXPECT_THROW(ClickHouse{no_secure}, HttpError);

    ClickHouse plain = direct();
    EXPECT_EQ(plain.http_options().idle_timeout, 300s);
    EXPECT_TRUE(plain.http_options().verify);
    ClickHouse tuned(credentials(server().port, {{"query_timeout", 2.5}, {"verify", false}}));
    EXPECT_EQ(tuned.http_options().idle_timeout, 2500ms);
    EXPECT_FALSE(tuned.http_options().verify);
    ClickHouse port_text(credentials(server().port, {{"port", std::to_string(server().port)}}));
    EXPECT_EQ(port_text.get_database_list(), plain.get_database_list());
}

TEST(ClickHouseConnect, BuiltByItsExactName) {
    EXPECT_EQ(make_connector("ClickHouse", credentials(server().port), false)->name(), "ClickHouse");
    EXPECT_EQ(make_connector("clickhouse", credentials(server().port), false), nullptr);
}

TEST(ClickHouseConnect, FailuresAtConstruction) {
    const std::string wrong = error_of([] { ClickHouse(credentials(server().port, {{"password", "wrong-pw-42"}})); });
    EXPECT_NE(wrong.find("Code: 193"), std::string::npos) << wrong;  // the server's 401: wrong password
    EXPECT_EQ(wrong.find("wrong-pw-42"), std::string::npos) << wrong;

    for (const char* key : {"host", "port", "user", "password"}) {
        SCOPED_TRACE(key);
        Value creds = credentials(server().port);
        creds.erase(key);
        EXPECT_EQ(error_of([&] { ClickHouse{creds}; }), std::string("Missing CREDENTIAL_DB key: '") + key + "'");
    }
    EXPECT_THROW(ClickHouse(credentials(server().port, {{"query_timeout", "soon"}})), std::invalid_argument);
}

TEST(ClickHouseConnect, TlsToAPeerWithASelfSignedCertificate) {
    testing::TempDir dir;
    const peers::TestCert cert = peers::make_test_cert(dir.path());
    peers::ClickHousePeer tls_peer(server().host, server().port, cert);
    Value creds = credentials(tls_peer.port());
    creds.erase("secure");  // TLS on by default
    EXPECT_NE(error_of([&] { ClickHouse{creds}; }).find("certificate"), std::string::npos);
    creds["verify"] = cert.cert_file;
    EXPECT_EQ(ClickHouse(creds).run("SELECT 2 AS two").rows.at(0).at(0), 2);
    creds["verify"] = false;
    EXPECT_EQ(ClickHouse(creds).url().substr(0, 8), "https://");
}

TEST(ClickHouseCatalogs, DatabasesAndCubeLists) {
    ClickHouse ch = direct();
    const auto databases = ch.get_database_list();
    for (const std::string& name : std::vector<std::string>{"system", "default", cat()})
        EXPECT_NE(std::find(databases.begin(), databases.end(), name), databases.end()) << name;

    logs().clear();
    EXPECT_EQ(ch.get_tables_list(cat()), (std::vector<std::string>{"sales", "it's a \\ cube"}));
    EXPECT_EQ(logs().count("error"), 0u);

    // The server's own databases have no cube table: an empty list and one ERROR line each.
    EXPECT_TRUE(ch.get_tables_list("system").empty());
    EXPECT_TRUE(ch.get_tables_list("default").empty());
    EXPECT_EQ(logs().count("error"), 2u) << logs().text();
    EXPECT_NE(logs().text().find("olap_definition"), std::string::npos);

    // A name outside the identifier characters fails before any query.
    const size_t before = ClickHouseEnv::peer().queries().size();
    ClickHouse peered = via_peer();
    const size_t after_ping = ClickHouseEnv::peer().queries().size();
    EXPECT_EQ(error_of([&] { peered.get_tables_list("bad name"); }), "Invalid identifier: 'bad name'");
    EXPECT_EQ(error_of([&] { peered.read_cube_script("x;DROP", "sales"); }), "Invalid identifier: 'x;DROP'");
    EXPECT_EQ(after_ping, before + 1);
    EXPECT_EQ(ClickHouseEnv::peer().queries().size(), after_ping);
}

TEST(ClickHouseCatalogs, CubeScriptByServerSideParameter) {
    ClickHouse ch = via_peer();
    EXPECT_EQ(ch.read_cube_script(cat(), "sales"), "--olap_cube sales");
    const auto sent = ClickHouseEnv::peer().queries().back();
    EXPECT_EQ(sent.received_sql, "SELECT definition FROM " + cat() + ".olap_definition WHERE id = {id:String}");
    EXPECT_EQ(sent.params.at("param_id"), "sales");

    // The name is bound, never spliced: quotes and backslashes match literally.
    EXPECT_EQ(ch.read_cube_script(cat(), "it's a \\ cube"), "odd one");
    EXPECT_THROW(ch.read_cube_script(cat(), "it's a \\\\ cube"), std::out_of_range);
    EXPECT_THROW(ch.read_cube_script(cat(), "nope' OR '1'='1"), std::out_of_range);
    // A catalog without the table fails here (no swallowing).
    EXPECT_THROW(ch.read_cube_script("system", "sales"), ClickHouseError);
}

TEST(ClickHouseSql, SettingsClauseQueryIdAndLog) {
    EXPECT_EQ(ClickHouse::settings_clause("alice"),
              "\nSETTINGS join_use_nulls=1, log_comment='user:alice, app:quorvan'");
    EXPECT_EQ(ClickHouse::settings_clause(""), "\nSETTINGS join_use_nulls=1, log_comment='user:, app:quorvan'");
    EXPECT_EQ(ClickHouse::settings_clause("o'brien\\x"),
              "\nSETTINGS join_use_nulls=1, log_comment='user:o\\'brien\\\\x, app:quorvan'");

    ClickHouse ch = via_peer(/*write_log=*/true);
    logs().clear();
    const std::string sql = "SELECT count() AS n FROM " + cat() + ".facts";
    const ResultTable t = ch.sql_request(sql, cat(), "alice", std::string("0f0e0d0c-aaaa-4bbb-8ccc-123456789abc"));
    EXPECT_EQ(t.rows.at(0).at(0), 2);
    auto sent = ClickHouseEnv::peer().queries().back();
    const std::string expected = sql + "\nSETTINGS join_use_nulls=1, log_comment='user:alice, app:quorvan'";
    EXPECT_EQ(sent.received_sql, expected);
    EXPECT_EQ(sent.params.at("query_id"), "0f0e0d0c-aaaa-4bbb-8ccc-123456789abc");
    EXPECT_EQ(sent.params.at("wait_end_of_query"), "1");
    EXPECT_EQ(logs().text(), "debug ===== SQL =====\n" + expected + "\n\n");

    // No id given: a fresh version-4 UUID; a quote in the user name is escaped and the statement runs.
    ch.sql_request(sql, cat(), "o'brien");
    sent = ClickHouseEnv::peer().queries().back();
    const std::string id = sent.params.at("query_id");
    EXPECT_TRUE(Regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}").full_match(id)) << id;
    EXPECT_NE(sent.received_sql.find("log_comment='user:o\\'brien, app:quorvan'"), std::string::npos);

    // With write_log off nothing is logged.
    logs().clear();
    via_peer().sql_request(sql, cat(), "alice");
    EXPECT_EQ(logs().text(), "");
}

TEST(ClickHouseSql, ColumnsTypesAndValues) {
    ClickHouse ch = via_peer();
    const ResultTable t = ch.sql_request("SELECT city AS CITY, amount, n, i, f, d, t, "
                                             "city ILIKE '%ER%' AS found FROM " +
                                             cat() + ".facts ORDER BY i",
                                         cat());
    ASSERT_EQ(t.columns.size(), 8u);
    EXPECT_EQ(t.columns[0], (ResultColumn{"CITY", ColumnType::Text}));
    EXPECT_EQ(t.columns[1], (ResultColumn{"amount", ColumnType::Decimal}));
    EXPECT_EQ(t.columns[2].type, ColumnType::Integer);
    EXPECT_EQ(t.columns[4].type, ColumnType::Real);
    EXPECT_EQ(t.columns[5].type, ColumnType::Date);
    EXPECT_EQ(t.columns[6].type, ColumnType::DateTime);
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[0][0], "Berlin");
    EXPECT_EQ(t.rows[0][1], "12.50");
    EXPECT_EQ(t.rows[0][2], 18446744073709551615ull);
    EXPECT_EQ(t.rows[0][3], -7);
    EXPECT_EQ(t.rows[0][4], 0.25);
    EXPECT_EQ(t.rows[0][5], "2024-03-05");
    EXPECT_EQ(t.rows[0][6], Value::object({{"$datetime", "2024-03-05T07:08:09.000000"}}));
    EXPECT_EQ(t.rows[0][7], 1);  // the peer's stand-in for ILIKE ran on the real server
    EXPECT_TRUE(t.rows[1][0].is_null());
    EXPECT_EQ(t.rows[1][4], 1e300);

    const ResultTable none = ch.sql_request("SELECT city FROM " + cat() + ".facts WHERE 0", cat());
    EXPECT_EQ(none.columns.size(), 1u);
    EXPECT_TRUE(none.rows.empty());

    EXPECT_EQ(ClickHouse::parse_tsv("s\tn\nString\tNullable(Int64)\na\\tb\\\\c\\n\t\\N\n\t5\n").rows,
              (std::vector<std::vector<Value>>{{"a\tb\\c\n", Value()}, {"", 5}}));
}

TEST(ClickHouseSql, FailuresReachTheCaller) {
    ClickHouse ch = via_peer();
    const std::string missing = error_of([&] { ch.sql_request("SELECT * FROM " + cat() + ".nowhere", cat()); });
    EXPECT_NE(missing.find("doesn't exist"), std::string::npos) << missing;

    // The empty text goes to the server as it is, without the settings clause, and its error is raised.
    const std::string empty = error_of([&] { ch.sql_request("", cat(), "alice"); });
    EXPECT_EQ(ClickHouseEnv::peer().queries().back().received_sql, "");
    EXPECT_NE(empty, "(no error)");
}

TEST(ClickHouseCancel, EmptyIdUnknownIdAndFailure) {
    ClickHouse ch = via_peer();
    logs().clear();
    const size_t before = ClickHouseEnv::peer().queries().size();
    EXPECT_FALSE(ch.cancel_request(std::nullopt));
    EXPECT_FALSE(ch.cancel_request(std::string()));
    EXPECT_EQ(ClickHouseEnv::peer().queries().size(), before);  // nothing sent
    EXPECT_EQ(logs().text(), "");

    EXPECT_TRUE(ch.cancel_request(uuid4()));  // nothing runs under that id: still true
    const auto sent = ClickHouseEnv::peer().queries().back();
    EXPECT_EQ(sent.received_sql, "KILL QUERY WHERE query_id = {qid:String} SYNC");

    // The old server itself refuses the parameter: the failure is logged and gives false.
    logs().clear();
    EXPECT_FALSE(direct().cancel_request(uuid4()));
    EXPECT_EQ(logs().count("error"), 1u) << logs().text();
    EXPECT_NE(logs().text().find("param_qid"), std::string::npos) << logs().text();
}

TEST(ClickHouseCancel, KillsALongAggregationRunningInAnotherThread) {
    const std::string id = uuid4();
    Value slow_creds = credentials(ClickHouseEnv::peer().port(), {{"query_timeout", 120}});
    auto running = std::async(std::launch::async, [&] {
        ClickHouse runner(slow_creds);
        return error_of([&] {
            runner.sql_request("SELECT count() FROM numbers(100000000000000) WHERE sipHash64(number) = 0", cat(),
                               "alice", id);
        });
    });
    // Wait until the real server runs it under our id.
    ClickHouse watcher = direct();
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) {
        seen = watcher.run("SELECT count() FROM system.processes WHERE query_id = " + watcher.quote_literal(id))
                   .rows.at(0)
                   .at(0) == 1;
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(seen);
    EXPECT_TRUE(via_peer().cancel_request(id));  // another connector, as a Cancel request builds its own
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    const std::string error = running.get();
    EXPECT_NE(error.find("Code: 394"), std::string::npos) << error;  // "Query was cancelled", raised, not data
}

} // namespace
} // namespace qv
