// The StarRocks connector against the test MariaDB, which speaks the same MySQL protocol. MariaDB lacks
// StarRocks' CAST(x AS STRING) and GROUPING SETS, so these tests stop at the connector's own operations.
#include "common/errors.h"
#include "common/test_servers.h"
#include "common/text.h"
#include "connectors/connector_starrocks.h"
#include "connectors/cube_scripts.h"
#include "connectors/log_capture.h"
#include "connectors/typed_round_trip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace qv {
namespace {

using qv::testing::LogCapture;
using qv::testing::LogLine;
using qv::testing::my_credentials;
using qv::testing::my_exec;
using qv::testing::unique_name;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// One catalog with cubes and one without, made once for the binary.
class StarRocksTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cubes_ = unique_name("sr_cubes");
        empty_ = unique_name("sr_empty");
        const std::string& c = cubes_;
        my_exec("CREATE DATABASE " + c + "; CREATE DATABASE " + empty_ +
                ";"
                "CREATE TABLE " +
                c +
                ".facts (region VARCHAR(20), city VARCHAR(20), amount DECIMAL(10,1));"
                "INSERT INTO " +
                c +
                ".facts VALUES ('North', 'Oslo', 10), ('South', 'Rome', 2.5), ('North', 'Bergen', 1);"
                "CREATE TABLE " +
                c + ".olap_definition (id VARCHAR(200), definition TEXT);");
        // Two rows for one id: the first one the engine returns is the cube.
        auto lit = [](const std::string& s) {
            return "'" + replace_all(replace_all(s, "\\", "\\\\"), "'", "''") + "'";
        };
        for (const auto& [id, script] : std::vector<std::pair<std::string, std::string>>{
                 {"sales", qv::testing::cube_script(c, "region")},
                 {"it's", qv::testing::cube_script(c, "city")},
                 {"back\\slash", qv::testing::cube_script(c, "city")},
                 {"x\\", qv::testing::cube_script(c, "city")},
                 {"sales", qv::testing::cube_script(c, "city")},
                 {"restricted", qv::testing::restricted_script(c)},
                 {"no_measure", qv::testing::no_measure_script(c)}})
            my_exec("INSERT INTO " + c + ".olap_definition VALUES (" + lit(id) + ", " + lit(script) + ")");
    }
    static void TearDownTestSuite() { my_exec("DROP DATABASE " + cubes_ + "; DROP DATABASE " + empty_); }
    static inline std::string cubes_, empty_;

    StarRocks db{my_credentials()};
};

TEST_F(StarRocksTest, DialectHelpers) {
    EXPECT_EQ(db.name(), "StarRocks");
    EXPECT_EQ(db.dialect().tostring_text("t.city"), "CAST(t.city AS STRING)");
    EXPECT_EQ(db.dialect().iif("a > 1", "'x'", "'y'"), "IF(a > 1, 'x', 'y')");
    EXPECT_EQ(db.dialect().if_null("t.city", "''"), "IFNULL(t.city,'')");
    EXPECT_EQ(db.dialect().ilike("t.city", "'%ber%'"), " LOWER(t.city) LIKE LOWER('%ber%')");
    EXPECT_FALSE(db.supports_cancel());
    const ResultTable t =
        db.sql_request("SELECT " + db.dialect().if_null("NULL", "'-'") + " AS a, " + db.dialect().iif("1 > 0", "'yes'", "'no'") +
                           " AS b," + db.dialect().ilike("'Berlin'", "'%BER%'") + " AS c",
                       "");
    ASSERT_EQ(t.row_count(), 1u);
    EXPECT_EQ(t.row_values(0), (std::vector<Value>{"-", "yes", 1}));
}

const std::vector<std::string> kLiteralTexts = {"plain",
                                                "",
                                                "it's",
                                                "x\\' OR 1=1 -- ",
                                                "ends with \\",
                                                "\\\\''\\",
                                                "Ünï\n\tcode\r\x1a",
                                                std::string("nul\0byte", 8),
                                                "say \"hi\""};

void expect_literals_read_back(StarRocks& db) {
    for (const std::string& text : kLiteralTexts) {
        SCOPED_TRACE(text);
        const ResultTable t = db.sql_request("SELECT " + db.dialect().quote_literal(text) + " AS v", "");
        ASSERT_EQ(t.row_count(), 1u);
        EXPECT_EQ(t.value(0, 0), Value(text));
    }
}

TEST_F(StarRocksTest, QuoteLiteralEscapesBackslashes) {
    EXPECT_EQ(db.dialect().quote_literal("it's"), "'it''s'");
    EXPECT_EQ(db.dialect().quote_literal("x\\' OR 1=1 --"), "'x\\\\'' OR 1=1 --'");
    expect_literals_read_back(db);
    // Even a session that stopped honouring backslashes reads every literal as one text: it may double a
    // backslash, but no text ends the literal early.
    db.sql_request("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'", "");
    for (const std::string& text : kLiteralTexts) {
        SCOPED_TRACE(text);
        const ResultTable t = db.sql_request("SELECT " + db.dialect().quote_literal(text) + " AS v", "");
        ASSERT_EQ(t.row_count(), 1u);
        ASSERT_EQ(t.column_count(), 1u);
        // Backslashes, NUL and line breaks go in as escapes, which only such a session reads differently.
        if (text.find_first_of(std::string("\\\0\n\r", 4)) == std::string::npos) {
            EXPECT_EQ(t.value(0, 0), Value(text));
        }
    }
}

TEST_F(StarRocksTest, SessionHonoursBackslashesWhateverTheServerDefault) {
    // init_connect runs for users without SUPER only: a user of its own sees a server whose sessions start
    // without backslash escapes; the connector turns them back on for its session.
    const std::string user = qv::testing::unique_name("sr_nbe");
    my_exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'nbe-pw';"
            "SET GLOBAL init_connect = 'SET SESSION sql_mode = CONCAT(@@sql_mode, \\',NO_BACKSLASH_ESCAPES\\')'");
    {
        Value c = my_credentials();
        c["user"] = user;
        c["password"] = "nbe-pw";
        StarRocks nbe(c);
        expect_literals_read_back(nbe);
    }
    my_exec("SET GLOBAL init_connect = ''; DROP USER '" + user + "'@'127.0.0.1'");
}

TEST_F(StarRocksTest, ConnectionFailuresComeOnFirstUse) {
    Value c = my_credentials();
    c["password"] = "wrong-Secret-42";
    StarRocks bad(c);
    try {
        bad.get_database_list();  // even the listing that logs its failures lets this one through
        ADD_FAILURE() << "connected";
    } catch (const ConnectionError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Access denied"));
        EXPECT_THAT(e.what(), Not(HasSubstr("wrong-Secret-42")));
    }
}

std::string session_cipher(StarRocks& db) {
    const ResultTable t = db.sql_request("SHOW SESSION STATUS LIKE 'Ssl_cipher'", "");
    return t.value(0, 1).get<std::string>();
}

TEST_F(StarRocksTest, TlsChecksTheServerWithTheGivenCa) {
    Value c = my_credentials();
    EXPECT_EQ(session_cipher(db), ""); // ssl_disabled true: plain
    c["ssl_disabled"] = false;
    c["ssl_ca"] = qv::testing::required_env("QV_TEST_MY_SSL_CA");
    for (const char* host : {"127.0.0.1", "localhost"}) { // both named in the certificate
        SCOPED_TRACE(host);
        c["host"] = host;
        StarRocks tls(c);
        EXPECT_NE(session_cipher(tls), "");
    }
    // A server certificate that the CA did not sign, or no CA (the system's CAs), is refused: no fallback
    // to an unchecked or plain connection.
    for (const Value& ca :
         {Value(qv::testing::required_env("QV_TEST_PG_SSL_CA")), Value(nullptr), Value("")}) {
        SCOPED_TRACE(ca.dump());
        c["ssl_ca"] = ca;
        try {
            StarRocks(c).sql_request("SELECT 1", "");
            ADD_FAILURE() << "connected";
        } catch (const ConnectionError& e) {
            EXPECT_THAT(e.what(), HasSubstr("certificate"));
        }
    }
}

TEST_F(StarRocksTest, PortAsTextAndConnectionState) {
    Value c = my_credentials();
    c["port"] = qv::testing::my_server().port;
    c["host"] = "localhost"; // over TCP too, never the client library's default local socket
    StarRocks text_port(c);
    const ResultTable t = text_port.sql_request(
        "SELECT DATABASE() AS db, @@autocommit AS ac, @@character_set_client AS cs", "");
    ASSERT_EQ(t.row_count(), 1u);
    EXPECT_TRUE(t.value(0, 0).is_null()); // no default database
    EXPECT_EQ(t.value(0, 1), Value(1));
    EXPECT_EQ(t.value(0, 2), Value("utf8mb4"));
}

TEST_F(StarRocksTest, DatabaseList) {
    const auto names = db.get_database_list();
    EXPECT_THAT(names, Contains(cubes_));
    EXPECT_THAT(names, Contains(empty_));
    EXPECT_THAT(names, Contains("information_schema")); // nothing is filtered out
}

TEST_F(StarRocksTest, BrokenConnectionIsLoggedByTheListings) {
    const ResultTable id = db.sql_request("SELECT CONNECTION_ID() AS id", "");
    my_exec("KILL " + id.value(0, 0).dump());
    LogCapture log;
    EXPECT_EQ(db.get_database_list(), std::vector<std::string>{});
    EXPECT_EQ(db.get_tables_list(cubes_), std::vector<std::string>{});
    EXPECT_EQ(log.errors().size(), 2u);
    EXPECT_THROW(db.get_cube_definition(cubes_, "sales", "alice", Value::array()), std::runtime_error);
    EXPECT_THROW(db.sql_request("SELECT 1", ""), std::runtime_error);
}

TEST_F(StarRocksTest, TablesList) {
    LogCapture log;
    EXPECT_EQ(db.get_tables_list(cubes_), (std::vector<std::string>{"sales", "it's", "back\\slash", "x\\",
                                                                    "sales", "restricted", "no_measure"}));
    EXPECT_TRUE(log.errors().empty());
    EXPECT_EQ(db.get_tables_list(empty_), std::vector<std::string>{});
    const auto errs = log.errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_THAT(errs[0].message, HasSubstr("olap_definition' doesn't exist"));
    for (const char* bad : {"bad-name", "two words", "x`y", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(db.get_tables_list(bad), std::invalid_argument);
    }
    EXPECT_EQ(log.errors().size(), 1u);
}

TEST_F(StarRocksTest, CubeDefinitionAndFieldList) {
    struct Case {
        std::string cube, dimension;
    };
    for (const Case& c :
         std::vector<Case>{{"sales", "region"}, {"it's", "city"}, {"back\\slash", "city"}, {"x\\", "city"}}) {
        SCOPED_TRACE(c.cube);
        const Value definition = db.get_cube_definition(cubes_, c.cube, "alice", Value::array());
        EXPECT_TRUE(definition.at("cube_objects").contains(c.dimension));
        EXPECT_EQ(db.get_field_list(cubes_, c.cube, "alice", Value::array()),
                  Value::parse(qv::testing::field_list_json(c.dimension)));
    }
    // The store's own errors pass through unchanged.
    try {
        db.get_cube_definition(cubes_, "restricted", "alice", Value::array({"staff"}));
        ADD_FAILURE() << "opened";
    } catch (const OlapError& e) {
        EXPECT_STREQ(e.what(), "User does not have access to the cube");
    }
    EXPECT_NO_THROW(db.get_cube_definition(cubes_, "restricted", "bob", Value::array({"managers"})));
    EXPECT_THROW(db.get_field_list(cubes_, "no_measure", "alice", Value::array()), SyntaxProblem);
}

TEST_F(StarRocksTest, CubeDefinitionBindsTheCubeName) {
    // Names that would break out of a literal whose quotes were merely doubled find nothing here.
    for (const std::string cube : {"nope", "x\\' OR 1=1 -- ", "x\\' OR '1'='1", "Sales", "back\\\\slash"}) {
        SCOPED_TRACE(cube);
        EXPECT_THROW(db.get_cube_definition(cubes_, cube, "alice", Value::array()), std::out_of_range);
        EXPECT_THROW(db.get_field_list(cubes_, cube, "alice", Value::array()), std::out_of_range);
    }
    EXPECT_THROW(db.get_cube_definition("bad-name", "sales", "alice", Value::array()), std::invalid_argument);
    EXPECT_THROW(db.get_cube_definition(empty_, "sales", "alice", Value::array()), std::runtime_error);
}

TEST_F(StarRocksTest, CubeSourcesRunOnTheEngine) {
    const ResultTable t = db.sql_request("SELECT region AS region, sum(amount) AS amount FROM " + cubes_ +
                                             ".facts GROUP BY region ORDER BY region",
                                         "");
    EXPECT_EQ(t.column_specs(),
              (std::vector<ResultColumn>{{"region", ColumnType::Text}, {"amount", ColumnType::Decimal}}));
    EXPECT_EQ(t.to_values(), (std::vector<std::vector<Value>>{{"North", "11.0"}, {"South", "2.5"}}));
}

TEST_F(StarRocksTest, SqlRequestTypesAndNames) {
    const ResultTable t = db.sql_request(
        "SELECT 'EU' AS Region, CAST(12.50 AS DECIMAL(10,2)) AS f001_amount, 3 AS cChildren,"
        " CAST(18446744073709551615 AS UNSIGNED) AS big, CAST(1.5 AS DOUBLE) AS ratio,"
        " DATE '2023-01-05' AS day, CAST('2023-01-05 10:11:12.5' AS DATETIME(6)) AS at, NULL AS nothing,"
        " 'Москва' AS `город`, TIME '10:11:12' AS t",
        "");
    std::vector<ResultColumn> expected = {
        {"Region", ColumnType::Text},       {"f001_amount", ColumnType::Decimal},
        {"cChildren", ColumnType::Integer}, {"big", ColumnType::Integer},
        {"ratio", ColumnType::Real},        {"day", ColumnType::Date},
        {"at", ColumnType::DateTime},       {"nothing", ColumnType::Other},
        {"город", ColumnType::Text},        {"t", ColumnType::Other}};
    EXPECT_EQ(t.column_specs(), expected);
    ASSERT_EQ(t.row_count(), 1u);
    const auto& r = t.row_values(0);
    EXPECT_EQ(r[0], Value("EU"));
    EXPECT_EQ(r[1], Value("12.50"));
    EXPECT_EQ(r[2], Value(3));
    EXPECT_EQ(r[3], Value(18446744073709551615ull));
    EXPECT_EQ(r[4], Value(1.5));
    EXPECT_EQ(r[5], Value("2023-01-05"));
    EXPECT_EQ(r[6], Value({{"$datetime", "2023-01-05T10:11:12.500000"}}));
    EXPECT_TRUE(r[7].is_null());
    EXPECT_EQ(r[8], Value("Москва"));
    EXPECT_EQ(r[9], Value("10:11:12"));
}

TEST_F(StarRocksTest, TypedColumnsRoundTripEveryType) {
    using qv::testing::local_datetime;
    const std::string table = cubes_ + ".types";
    my_exec("CREATE TABLE " + table +
            " (ti TINYINT, si SMALLINT, mi MEDIUMINT, i INT, bi BIGINT, ub BIGINT UNSIGNED, y YEAR, f FLOAT,"
            " d DOUBLE, dec_ DECIMAL(30,6), day DATE, zero_day DATE, at DATETIME(6), zero_at DATETIME,"
            " ts TIMESTAMP(6) NULL, vc VARCHAR(10), c CHAR(3), tx TEXT, e ENUM('a','b'), tm TIME);"
            "INSERT INTO " + table +
            " VALUES (-128, 32767, -8388608, 2147483647, -9223372036854775808, 18446744073709551615, 2024, 1.5,"
            " -0.1, -123456789012345678901234.000001, '1969-12-31', '0000-00-00', '1969-12-31 23:59:59.999999',"
            " '0000-00-00 00:00:00', '2024-03-05 07:08:09.5', 'v', 'ab', 'Grüße', 'b', '10:11:12'),"
            " (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
            " NULL, NULL, NULL)");
    const ResultTable t = db.sql_request("SELECT * FROM " + table + " ORDER BY ti IS NULL", "");
    my_exec("DROP TABLE " + table);
    qv::testing::expect_typed_round_trip(
        t, {{"ti", ColumnType::Integer, -128, -128},
            {"si", ColumnType::Integer, 32767, 32767},
            {"mi", ColumnType::Integer, -8388608, -8388608},
            {"i", ColumnType::Integer, 2147483647, 2147483647},
            {"bi", ColumnType::Integer, std::numeric_limits<std::int64_t>::min(),
             std::numeric_limits<std::int64_t>::min()},
            {"ub", ColumnType::Integer, 18446744073709551615ull, std::nullopt, false},  // above the signed range
            {"y", ColumnType::Integer, 2024, 2024},
            {"f", ColumnType::Real, 1.5},
            {"d", ColumnType::Real, -0.1},
            {"dec_", ColumnType::Decimal, "-123456789012345678901234.000001"},
            {"day", ColumnType::Date, "1969-12-31", -1},
            {"zero_day", ColumnType::Date, Value()},  // MySQL's zero date reads as no value
            {"at", ColumnType::DateTime, local_datetime("1969-12-31T23:59:59.999999"), -1},
            {"zero_at", ColumnType::DateTime, Value()},
            {"ts", ColumnType::DateTime, local_datetime("2024-03-05T07:08:09.500000"), 1709622489500000},
            {"vc", ColumnType::Text, "v"},
            {"c", ColumnType::Text, "ab"},
            {"tx", ColumnType::Text, "Grüße"},
            {"e", ColumnType::Text, "b"},
            {"tm", ColumnType::Other, "10:11:12"}});
}

TEST_F(StarRocksTest, SqlRequestShapes) {
    LogCapture log;
    StarRocks logging(my_credentials(), true);
    // An empty text touches nothing and logs nothing, even with write_log.
    EXPECT_TRUE(logging.sql_request("", "").empty());
    EXPECT_TRUE(log.lines().empty());
    const ResultTable none = db.sql_request("SELECT 1 AS a, 'x' AS b FROM DUAL WHERE 1 = 0", "");
    EXPECT_EQ(none.column_count(), 2u);
    EXPECT_TRUE(none.row_count() == 0);
    EXPECT_TRUE(db.sql_request("DO 1", "").empty()); // no result set
    const ResultTable many = db.sql_request("SELECT 3 AS n UNION ALL SELECT 1 UNION ALL SELECT 2", "");
    ASSERT_EQ(many.row_count(), 3u);
    EXPECT_EQ(many.value(0, 0), Value(3));
    EXPECT_EQ(many.value(2, 0), Value(2));
}

TEST_F(StarRocksTest, SqlRequestFailureRaises) {
    LogCapture log;
    StarRocks logging(my_credentials(), true);
    const std::string sql = "SELECT no_such_column FROM " + cubes_ + ".olap_definition";
    try {
        logging.sql_request(sql, "");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("no_such_column"));
    }
    // Only the SQL banner: the caller logs the failure and dumps the SQL.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, spdlog::level::debug);
    EXPECT_EQ(log.lines()[0].message, "===== SQL =====\n" + sql + "\n");
    EXPECT_EQ(logging.sql_request("SELECT 1 AS one", "").row_count(), 1u);
}

TEST_F(StarRocksTest, ASinkThatStopsEarlyLeavesTheConnectionReady) {
    ResultTable first(3);
    db.sql_request_into(first,
                        "WITH RECURSIVE s (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 100000) "
                        "SELECT n FROM s",
                        "");
    ASSERT_EQ(first.row_count(), 3u);
    EXPECT_EQ(first.value(2, 0), Value(3));
    EXPECT_EQ(db.sql_request("SELECT 7 AS n", "").value(0, 0), Value(7));
}

TEST_F(StarRocksTest, FactoryBuildsIt) {
    const auto conn = make_connector("StarRocks", my_credentials(), false);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->name(), "StarRocks");
}

} // namespace
} // namespace qv
