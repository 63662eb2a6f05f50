// The ClickHouse connector against the test ClickHouse server (QV_TEST_CH_*). That server is old: it lacks
// query parameters, log_comment and ILIKE, so the statements that need them go through the forwarding peer,
// which rewrites only those and lets the real server run the SQL.
#include "common/crypto.h"
#include "common/regex.h"
#include "common/test_servers.h"
#include "common/test_support.h"
#include "connectors/connector_clickhouse.h"
#include "connectors/typed_round_trip.h"
#include "peers/clickhouse_peer.h"
#include "peers/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Server {
    std::string host;
    int port = 0;
};

// The host and port are read from the environment on the first call and then kept for the whole
// run, so each test and the peer address the same server.
const Server& server() {
    static const Server s{testing::required_env("QV_TEST_CH_HOST"), testing::ch_port()};
    return s;
}

// Entries in extra have to win over the defaults of the same name: the tests below rely on it to
// pass a wrong password or the port as text.
Value credentials(int port, Value extra = Value::object()) {
    return testing::ch_credentials(port, extra);
}

// The catalog of this test binary, filled once; the peer in front of the real server.
class ClickHouseEnv : public ::testing::Environment {
public:
    // Runs once, before the first test. The 4 random bytes become 8 hex digits in the database
    // name, so two runs against the same server do not meet in one catalog.
    void SetUp() override {
        catalog_ = "qv_ch_" + hex_encode(random_bytes(4));
        ClickHouse admin(credentials(server().port));
        for (const std::string& sql : {
                 "CREATE DATABASE " + catalog_,
                 "CREATE TABLE " + catalog_ +
                     ".olap_definition (id String, definition String) ENGINE = Memory",
                 "INSERT INTO " + catalog_ +
                     ".olap_definition VALUES ('sales', '--olap_cube sales'), ('it\\'s a \\\\ cube', 'odd "
                     "one'), "
                     "('full', '--olap_source Dims\\nSELECT\\n--olap_dimensions\\n  d AS d\\nFROM t\\n"
                     "--olap_source Facts\\nSELECT\\n--olap_measures\\n  sum(m) AS m\\nFROM f\\n')",
                 "CREATE TABLE " + catalog_ +
                     ".facts (city Nullable(String), amount Decimal(18, 2), n UInt64, i Int32, f Float64, d "
                     "Date, "
                     "t DateTime) ENGINE = Memory",
                 "INSERT INTO " + catalog_ +
                     ".facts VALUES ('Berlin', 12.50, 18446744073709551615, -7, 0.25, '2024-03-05', "
                     "'2024-03-05 07:08:09'), (NULL, 0.10, 1, 2, 1e300, '1999-12-31', '2000-01-01 00:00:00')",
             })
            admin.run(sql);
        // peer() dereferences this pointer, so it may be called only between here and TearDown,
        // not while other globals are being initialised.
        peer_ = std::make_unique<peers::ClickHousePeer>(server().host, server().port);
    }
    // The drop goes straight to the real server, so it does not need the peer that was just
    // destroyed. IF EXISTS lets it succeed when the database was never created.
    void TearDown() override {
        peer_.reset();
        ClickHouse(credentials(server().port)).run("DROP DATABASE IF EXISTS " + catalog_);
    }
    static const std::string& catalog() { return catalog_; }
    static peers::ClickHousePeer& peer() { return *peer_; }

private:
    // Static, because googletest holds the one environment object while the tests reach its data
    // through the static accessors.
    static inline std::string catalog_;
    static inline std::unique_ptr<peers::ClickHousePeer> peer_;
};

// The variable exists for its initialiser, which registers the environment before main runs.
// Googletest takes ownership of the object, so nothing here deletes it.
const ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new ClickHouseEnv);
// One capture serves the whole binary and is built on the first call. Lines from earlier tests
// stay in it, so a test calls clear() before the action whose lines it counts.
peers::LogCapture& logs() {
    static peers::LogCapture capture;
    return capture;
}

// Use this for run() and the catalog lists. sql_request() adds a settings clause that the old
// server does not know, so those calls need via_peer().
ClickHouse direct(bool write_log = false) {
    return ClickHouse(credentials(server().port), write_log);
}
// Each call makes a new connector, but all of them share the one peer and its list of received
// queries. A test that reads queries().back() must do so before it sends anything else.
ClickHouse via_peer(bool write_log = false) {
    return ClickHouse(credentials(ClickHouseEnv::peer().port()), write_log);
}
const std::string& cat() {
    return ClickHouseEnv::catalog();
}

// Turns a failure into text that can be searched. Without an exception the result is "(no error)",
// so a search for an expected message fails instead of passing by accident. Only exceptions
// derived from std::exception are caught.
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
    EXPECT_EQ(ch.dialect().tostring_text("t.city"), "toString(t.city)");
    EXPECT_EQ(ch.dialect().iif("a > 1", "'x'", "'y'"), "if(a > 1, 'x', 'y')");
    EXPECT_EQ(ch.dialect().if_null(ch.dialect().tostring_text("t.city"), "''"), "ifNull(toString(t.city),'')");
    // The leading space is part of the generated text, so the comparison has to include it.
    EXPECT_EQ(ch.dialect().ilike("t.city", "'%ber%'"), " t.city ILIKE '%ber%'");
    EXPECT_TRUE(ch.supports_cancel());

    EXPECT_EQ(ch.dialect().quote_literal("plain"), "'plain'");
    EXPECT_EQ(ch.dialect().quote_literal("o'brien"), "'o\\'brien'");
    EXPECT_EQ(ch.dialect().quote_literal("x\\"), "'x\\\\'");
    // Whatever the key holds, the real server reads the literal back as exactly that text.
    EXPECT_EQ(ch.dialect().quote_literal("two\nlines\r"), "'two\\nlines\\r'");  // one line, however re-indented
    // The first key shows why backslashes must be escaped as well as quotes. Escaping only the
    // quote would turn x\' into x\\', which the server reads as one backslash followed by the end
    // of the literal, and the rest would run as SQL.
    for (const std::string key : {"x\\' OR 1=1 --", "ends in \\", "''", "tab\there", "Grüße", "two\r\nlines\\"}) {
        SCOPED_TRACE(key);
        const ResultTable t = ch.run("SELECT " + ch.dialect().quote_literal(key) + " AS k");
        ASSERT_EQ(t.row_count(), 1u);
        EXPECT_EQ(t.value(0, 0), key);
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
        // Names the failing case in the output, since all eight run through the same two checks.
        SCOPED_TRACE(c.secure.dump());
        // The old server sometimes leaves a TLS greeting unanswered: a short timeout keeps that case short.
        Value creds = credentials(server().port, {{"query_timeout", 2}});
        // Set after credentials() so that it replaces whatever value the helper supplies.
        creds["secure"] = c.secure;
        if (c.tls) {
            // Making the connector does not connect yet; asking for the list forces the first
            // request, and with it the TLS handshake that must fail.
            EXPECT_THROW(ClickHouse(creds).get_database_list(), ConnectionError);
        } else {
            EXPECT_EQ(ClickHouse(creds).url().substr(0, 7), "http://");
        }
    }
    Value no_secure = credentials(server().port, {{"query_timeout", 2}});
    // A missing key must act like true, the same result as the null value in the table above.
    no_secure.erase("secure");
    EXPECT_THROW(ClickHouse(no_secure).get_database_list(), ConnectionError);

    ClickHouse plain = direct();
    EXPECT_EQ(plain.http_options().idle_timeout, 300s);
    EXPECT_TRUE(plain.http_options().verify);
    // The timeout is in seconds and may be fractional: 2.5 becomes 2500 ms, not a truncated 2 s.
    ClickHouse tuned(credentials(server().port, {{"query_timeout", 2.5}, {"verify", false}}));
    EXPECT_EQ(tuned.http_options().idle_timeout, 2500ms);
    EXPECT_FALSE(tuned.http_options().verify);
    // A port given as text must reach the same server as the number, which the equal database
    // lists show.
    ClickHouse port_text(credentials(server().port, {{"port", std::to_string(server().port)}}));
    EXPECT_EQ(port_text.get_database_list(), plain.get_database_list());
}

// The lookup is case-sensitive, and an unknown name gives a null pointer rather than an exception,
// so callers have to test the result.
TEST(ClickHouseConnect, BuiltByItsExactName) {
    EXPECT_EQ(make_connector("ClickHouse", credentials(server().port), false)->name(), "ClickHouse");
    EXPECT_EQ(make_connector("clickhouse", credentials(server().port), false), nullptr);
}

TEST(ClickHouseConnect, ConnectionFailures) {
    // The login is checked when the engine is first needed; the settings when the connector is made.
    const std::string wrong = error_of([] {
        ClickHouse(credentials(server().port, {{"password", "wrong-pw-42"}})).get_database_list();
    });
    EXPECT_NE(wrong.find("Code: 193"), std::string::npos) << wrong;  // the server's 401: wrong password
    // The message must not repeat the password that was tried.
    EXPECT_EQ(wrong.find("wrong-pw-42"), std::string::npos) << wrong;

    // Each pass removes one key from a fresh copy, so the message must name exactly that key. The
    // lambda only constructs the connector, which shows that the check needs no request.
    for (const char* key : {"host", "port", "user", "password"}) {
        SCOPED_TRACE(key);
        Value creds = credentials(server().port);
        creds.erase(key);
        EXPECT_EQ(error_of([&] { ClickHouse{creds}; }),
                  std::string("Missing CREDENTIAL_DB key: '") + key + "'");
    }
    EXPECT_THROW(ClickHouse(credentials(server().port, {{"query_timeout", "soon"}})), std::invalid_argument);
}

TEST(ClickHouseConnect, TlsToAPeerWithASelfSignedCertificate) {
    // Declared before the peer so that it is destroyed after it: the certificate is made in this
    // directory.
    testing::TempDir dir;
    const peers::TestCert cert = peers::make_test_cert(dir.path());
    peers::ClickHousePeer tls_peer(server().host, server().port, cert);
    Value creds = credentials(tls_peer.port());
    creds.erase("secure");  // TLS on by default
    // With default verification the self-signed certificate is refused, and the message has to say
    // so.
    EXPECT_NE(error_of([&] { ClickHouse(creds).get_database_list(); }).find("certificate"), std::string::npos);
    // verify takes a certificate file as well as a boolean. Naming the peer's own certificate
    // makes it acceptable while checking stays on.
    creds["verify"] = cert.cert_file;
    EXPECT_EQ(ClickHouse(creds).run("SELECT 2 AS two").value(0, 0), 2);
    // Turning verification off must not turn TLS off: the URL is still https.
    creds["verify"] = false;
    EXPECT_EQ(ClickHouse(creds).url().substr(0, 8), "https://");
}

TEST(ClickHouseCatalogs, DatabasesAndCubeLists) {
    ClickHouse ch = direct();
    const auto databases = ch.get_database_list();
    for (const std::string& name : std::vector<std::string>{"system", "default", cat()})
        EXPECT_NE(std::find(databases.begin(), databases.end(), name), databases.end()) << name;

    logs().clear();
    // The expected order is the order in which SetUp inserted the rows, not an alphabetical one.
    // The C++ literal holds a single backslash.
    EXPECT_EQ(ch.get_tables_list(cat()), (std::vector<std::string>{"sales", "it's a \\ cube", "full"}));
    EXPECT_EQ(logs().count("error"), 0u);

    // The server's own databases have no cube table: an empty list and one ERROR line each.
    EXPECT_TRUE(ch.get_tables_list("system").empty());
    EXPECT_TRUE(ch.get_tables_list("default").empty());
    EXPECT_EQ(logs().count("error"), 2u) << logs().text();
    EXPECT_NE(logs().text().find("olap_definition"), std::string::npos);

    // A name outside the identifier characters fails before any query, even the login check.
    const size_t before = ClickHouseEnv::peer().queries().size();
    // A new connector has not done its login check yet, so an unchanged query count at the peer
    // covers that check too.
    ClickHouse peered = via_peer();
    EXPECT_EQ(error_of([&] { peered.get_tables_list("bad name"); }), "Invalid identifier: 'bad name'");
    EXPECT_EQ(error_of([&] { peered.cube_script("x;DROP", "sales"); }), "Invalid identifier: 'x;DROP'");
    EXPECT_EQ(ClickHouseEnv::peer().queries().size(), before);
}

TEST(ClickHouseCatalogs, CubeScriptByServerSideParameter) {
    ClickHouse ch = via_peer();
    EXPECT_EQ(ch.cube_script(cat(), "sales"), "--olap_cube sales");
    const auto sent = ClickHouseEnv::peer().queries().back();
    // The statement keeps the placeholder and the cube name travels apart from it as param_id. No
    // escaping of the name is involved, unlike with quote_literal().
    EXPECT_EQ(sent.received_sql,
              "SELECT definition FROM " + cat() + ".olap_definition WHERE id = {id:String}");
    EXPECT_EQ(sent.params.at("param_id"), "sales");

    // The name is bound, never spliced: quotes and backslashes match literally.
    EXPECT_EQ(ch.cube_script(cat(), "it's a \\ cube"), "odd one");
    // This name has two backslashes where the stored one has one, so no row matches. A cube that
    // is not found raises std::out_of_range.
    EXPECT_THROW(ch.cube_script(cat(), "it's a \\\\ cube"), std::out_of_range);
    EXPECT_THROW(ch.cube_script(cat(), "nope' OR '1'='1"), std::out_of_range);
    // A catalog without the table fails here (no swallowing).
    EXPECT_THROW(ch.cube_script("system", "sales"), ClickHouseError);

    // The script read becomes the cube definition and field list of the definition store.
    const Value definition = ch.get_cube_definition(cat(), "full", "alice", Value::array());
    EXPECT_TRUE(definition.at("levels").contains("d")) << definition.dump();
    const Value fields = ch.get_field_list(cat(), "full", "alice", Value::array());
    EXPECT_EQ(fields.at("measure").at(0).at(0), "m") << fields.dump();
    EXPECT_EQ(fields.at("dimension").at(0).at(0), "d") << fields.dump();
    EXPECT_THROW(ch.get_field_list(cat(), "missing", "alice", Value::array()), std::out_of_range);
}

TEST(ClickHouseSql, SettingsClauseQueryIdAndLog) {
    // The clause starts with a newline, so it still takes effect when the statement ends in a --
    // comment.
    EXPECT_EQ(ClickHouse::settings_clause("alice"),
              "\nSETTINGS join_use_nulls=1, log_comment='user:alice, app:quorvan'");
    EXPECT_EQ(ClickHouse::settings_clause(""),
              "\nSETTINGS join_use_nulls=1, log_comment='user:, app:quorvan'");
    // The user name sits inside a quoted literal, so it needs the same escaping: o'brien\x becomes
    // o\'brien\\x.
    EXPECT_EQ(ClickHouse::settings_clause("o'brien\\x"),
              "\nSETTINGS join_use_nulls=1, log_comment='user:o\\'brien\\\\x, app:quorvan'");

    ClickHouse ch = via_peer(/*write_log=*/true);
    logs().clear();
    const std::string sql = "SELECT count() AS n FROM " + cat() + ".facts";
    const ResultTable t =
        ch.sql_request(sql, cat(), "alice", std::string("0f0e0d0c-aaaa-4bbb-8ccc-123456789abc"));
    EXPECT_EQ(t.value(0, 0), 2);
    auto sent = ClickHouseEnv::peer().queries().back();
    const std::string expected = sql + "\nSETTINGS join_use_nulls=1, log_comment='user:alice, app:quorvan'";
    EXPECT_EQ(sent.received_sql, expected);
    EXPECT_EQ(sent.params.at("query_id"), "0f0e0d0c-aaaa-4bbb-8ccc-123456789abc");
    // With this setting the server holds back the response until the query has finished, so a late
    // failure arrives as an error and not after part of the data.
    EXPECT_EQ(sent.params.at("wait_end_of_query"), "1");
    // The whole captured text is compared, so the statement must be logged once, with its settings
    // clause, and nothing else may be logged beside it.
    EXPECT_EQ(logs().text(), "debug ===== SQL =====\n" + expected + "\n\n");

    // No id given: a fresh version-4 UUID; a quote in the user name is escaped and the statement runs.
    ch.sql_request(sql, cat(), "o'brien");
    sent = ClickHouseEnv::peer().queries().back();
    const std::string id = sent.params.at("query_id");
    // The fixed 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of
    // the fourth is the variant.
    EXPECT_TRUE(Regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}").full_match(id))
        << id;
    EXPECT_NE(sent.received_sql.find("log_comment='user:o\\'brien, app:quorvan'"), std::string::npos);

    // With write_log off nothing is logged.
    logs().clear();
    via_peer().sql_request(sql, cat(), "alice");
    EXPECT_EQ(logs().text(), "");
}

TEST(ClickHouseSql, ColumnsTypesAndValues) {
    ClickHouse ch = via_peer();
    // Sorting by i puts the Berlin row (-7) first and the NULL city (2) second; the row numbers
    // below depend on it. The upper-case alias checks that column names keep their case.
    const ResultTable t = ch.sql_request("SELECT city AS CITY, amount, n, i, f, d, t, "
                                         "city ILIKE '%ER%' AS found FROM " +
                                             cat() + ".facts ORDER BY i",
                                         cat());
    ASSERT_EQ(t.column_count(), 8u);
    EXPECT_EQ(t.column_specs()[0], (ResultColumn{"CITY", ColumnType::Text}));
    EXPECT_EQ(t.column_specs()[1], (ResultColumn{"amount", ColumnType::Decimal}));
    EXPECT_EQ(t.column(2).type(), ColumnType::Integer);
    EXPECT_EQ(t.column(4).type(), ColumnType::Real);
    EXPECT_EQ(t.column(5).type(), ColumnType::Date);
    EXPECT_EQ(t.column(6).type(), ColumnType::DateTime);
    ASSERT_EQ(t.row_count(), 2u);
    EXPECT_EQ(t.value(0, 0), "Berlin");
    // Decimals stay text, so the trailing zero survives and no rounding through a double can
    // occur.
    EXPECT_EQ(t.value(0, 1), "12.50");
    // This is 2^64 - 1, which a signed 64-bit integer cannot hold.
    EXPECT_EQ(t.value(0, 2), 18446744073709551615ull);
    EXPECT_EQ(t.value(0, 3), -7);
    EXPECT_EQ(t.value(0, 4), 0.25);
    EXPECT_EQ(t.value(0, 5), "2024-03-05");
    EXPECT_EQ(t.value(0, 6), Value::object({{"$datetime", "2024-03-05T07:08:09.000000"}}));
    EXPECT_EQ(t.value(0, 7), 1);  // the peer's stand-in for ILIKE ran on the real server
    EXPECT_TRUE(t.value(1, 0).is_null());
    EXPECT_EQ(t.value(1, 4), 1e300);

    // WHERE 0 matches nothing, yet the column must still be there: names and types come ahead of
    // the rows.
    const ResultTable none = ch.sql_request("SELECT city FROM " + cat() + ".facts WHERE 0", cat());
    EXPECT_EQ(none.column_count(), 1u);
    EXPECT_TRUE(none.row_count() == 0);

    ResultTable parsed;
    ClickHouse::parse_tsv("s\tn\nString\tNullable(Int64)\na\\tb\\\\c\\n\t\\N\n\t5\n", parsed);
    EXPECT_EQ(parsed.to_values(), (std::vector<std::vector<Value>>{{"a\tb\\c\n", Value()}, {"", 5}}));
}

TEST(ClickHouseSql, TypedColumnsRoundTripEveryType) {
    using qv::testing::local_datetime;
    ClickHouse ch = direct();
    const std::string table = cat() + ".types";
    ch.run("CREATE TABLE " + table +
           " (i8 Nullable(Int8), u8 Nullable(UInt8), i64 Nullable(Int64), u64 Nullable(UInt64), f32 Nullable(Float32),"
           " f64 Nullable(Float64), dec Nullable(Decimal(18, 4)), s Nullable(String), fs Nullable(FixedString(3)),"
           " d Nullable(Date), zero_d Nullable(Date), dt Nullable(DateTime), zero_dt Nullable(DateTime),"
           " e Nullable(Enum8('a' = 1, 'b' = 2)), u Nullable(UUID), k Int32) ENGINE = Memory");
    // Row 1 holds limits and special values, row 2 is NULL in all columns except k, which exists
    // only to fix the order of the rows.
    ch.run("INSERT INTO " + table +
           " VALUES (-128, 255, -9223372036854775808, 18446744073709551615, 1.5, -inf, -12345678901234.5678,"
           " 'tab\\there', 'ab', '1999-12-31', '0000-00-00', '2024-03-05 07:08:09', '0000-00-00 00:00:00', 'b',"
           " '61f0c404-5cb3-11e7-907b-a6006ad3dba0', 1),"
           " (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2)");
    // Through the peer, which takes the settings clause the old server does not know.
    const ResultTable t = via_peer().sql_request(
        "SELECT i8, u8, i64, u64, f32, f64, dec, s, fs, d, zero_d, dt, zero_dt, e, u FROM " + table + " ORDER BY k",
        cat());
    // The result is already in memory, so the table can go before the checks, whatever their
    // outcome.
    ch.run("DROP TABLE " + table);
    // The typed date is a count of days since 1970-01-01, so 1999-12-31 is 10956. The typed
    // date-time is in microseconds: 1709622489 seconds times 1000000. FixedString(3) pads 'ab'
    // with a zero byte, so the expected string is given its length of 3 explicitly.
    qv::testing::expect_typed_round_trip(
        t, {{"i8", ColumnType::Integer, -128, -128},
            {"u8", ColumnType::Integer, 255, 255},
            {"i64", ColumnType::Integer, std::numeric_limits<std::int64_t>::min(),
             std::numeric_limits<std::int64_t>::min()},
            {"u64", ColumnType::Integer, 18446744073709551615ull, std::nullopt, false},  // above the signed range
            {"f32", ColumnType::Real, 1.5},
            {"f64", ColumnType::Real, -std::numeric_limits<double>::infinity()},
            {"dec", ColumnType::Decimal, "-12345678901234.5678"},
            {"s", ColumnType::Text, "tab\there"},
            {"fs", ColumnType::Text, std::string("ab\0", 3)},
            {"d", ColumnType::Date, "1999-12-31", 10956},
            {"zero_d", ColumnType::Date, "0000-00-00", std::nullopt, false},  // kept as the server wrote it
            {"dt", ColumnType::DateTime, local_datetime("2024-03-05T07:08:09.000000"), 1709622489000000},
            {"zero_dt", ColumnType::DateTime, Value()},  // the zero date-time reads as no value
            {"e", ColumnType::Text, "b"},
            {"u", ColumnType::Text, "61f0c404-5cb3-11e7-907b-a6006ad3dba0"}});
}

TEST(ClickHouseSql, GroupedQueryOfTheSqlAssemblyRuns) {
    // The shape the SQL assembly writes: the peer turns its GROUPING SETS into a UNION ALL for the old
    // server.
    ClickHouse ch = via_peer();
    // grouping(CITY_GR)=1 marks the grand total row of the () set, which is labelled [All]. A NULL
    // city is turned into empty text beforehand, so it forms a group of its own and is not
    // confused with the total.
    const std::string sql = "SELECT f.CITY, f.F000_AMOUNT FROM\n"
                            "(SELECT DISTINCT \n"
                            "    min(1) as min_on,\n"
                            "    " +
                            ch.dialect().iif("grouping(CITY_GR)=1", "'[All]'", "CITY_GR") +
                            " as CITY,\n"
                            "    sum(f_amount) as F000_AMOUNT\n"
                            "FROM (\n"
                            "    SELECT \n"
                            "        " +
                            ch.dialect().if_null(ch.dialect().tostring_text("f.city"), "''") +
                            " as CITY_GR,\n"
                            "        f.amount as f_amount\n"
                            "    FROM " +
                            cat() +
                            ".facts f\n"
                            ") as f\n"
                            "GROUP BY GROUPING SETS (\n"
                            "    (CITY_GR)\n"
                            "    , ()\n"
                            ")\n"
                            "LIMIT 110000\n"
                            ") as f\n"
                            "ORDER BY f.CITY";
    // The NULL city gives "" with 0.10, Berlin gives 12.50, and the total is 12.60. Text sorts by
    // byte, so [All] comes last: '[' is greater than 'B'.
    const ResultTable t = ch.sql_request(sql, cat(), "alice");
    EXPECT_EQ(t.to_values(),
              (std::vector<std::vector<Value>>{{"", "0.10"}, {"Berlin", "12.50"}, {"[All]", "12.60"}}));
}

TEST(ClickHouseSql, FailuresReachTheCaller) {
    ClickHouse ch = via_peer();
    // The server's own wording must survive in the exception, not just a general failure.
    const std::string missing =
        error_of([&] { ch.sql_request("SELECT * FROM " + cat() + ".nowhere", cat()); });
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
    // No id and an empty id both mean there is nothing to cancel: the result is false, with no
    // request and no log line.
    EXPECT_FALSE(ch.cancel_request(std::nullopt));
    EXPECT_FALSE(ch.cancel_request(std::string()));
    EXPECT_EQ(ClickHouseEnv::peer().queries().size(), before);  // nothing sent
    EXPECT_EQ(logs().text(), "");

    EXPECT_TRUE(ch.cancel_request(uuid4()));  // nothing runs under that id: still true
    const auto sent = ClickHouseEnv::peer().queries().back();
    // SYNC makes the server answer only once the matching queries have stopped. The id is bound as
    // a parameter, like the cube name in cube_script().
    EXPECT_EQ(sent.received_sql, "KILL QUERY WHERE query_id = {qid:String} SYNC");

    // The old server itself refuses the parameter: the failure is logged and gives false.
    logs().clear();
    EXPECT_FALSE(direct().cancel_request(uuid4()));
    EXPECT_EQ(logs().count("error"), 1u) << logs().text();
    // The log line must carry the server's reason, which names the parameter it did not accept.
    EXPECT_NE(logs().text().find("param_qid"), std::string::npos) << logs().text();
}

TEST(ClickHouseCancel, KillsALongAggregationRunningInAnotherThread) {
    // The id and slow_creds are captured by reference, so both must be declared before the future.
    // Its destructor waits for the thread, and locals are destroyed in reverse order.
    const std::string id = uuid4();
    Value slow_creds = credentials(ClickHouseEnv::peer().port(), {{"query_timeout", 120}});
    auto running = std::async(std::launch::async, [&] {
        ClickHouse runner(slow_creds);
        return error_of([&] {
            // Counting over 10^14 numbers cannot finish within the test, so the query ends only by
            // being cancelled or by timing out.
            runner.sql_request("SELECT count() FROM numbers(100000000000000) WHERE sipHash64(number) = 0",
                               cat(), "alice", id);
        });
    });
    // Wait until the real server runs it under our id.
    ClickHouse watcher = direct();
    bool seen = false;
    // Cancelling an id that is not running yet also returns true, as the test above shows, and
    // would leave the query going. So the test polls first, up to 1000 times with 10 ms pauses,
    // about 10 s plus the time of the requests.
    for (int i = 0; i < 1000 && !seen; ++i) {
        seen =
            watcher.run("SELECT count() FROM system.processes WHERE query_id = " + watcher.dialect().quote_literal(id))
                .to_values().at(0)
                .at(0) == 1;
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(seen);
    EXPECT_TRUE(via_peer().cancel_request(id));  // another connector, as a Cancel request builds its own
    // The wait has a limit so that a query which was not stopped is reported here, before get()
    // would block on it.
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    // error_of() caught the exception inside the thread, so get() returns its text and does not
    // rethrow.
    const std::string error = running.get();
    EXPECT_NE(error.find("Code: 394"), std::string::npos)
        << error;  // "Query was cancelled", raised, not data
}

} // namespace
} // namespace qv
