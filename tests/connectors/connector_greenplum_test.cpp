// The Greenplum connector against the test PostgreSQL (same protocol and catalog layout).
#include "common/errors.h"
#include "common/test_servers.h"
#include "common/text.h"
#include "connectors/connector_greenplum.h"
#include "connectors/cube_scripts.h"
#include "connectors/log_capture.h"
#include "connectors/typed_round_trip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace qv {
namespace {

using qv::testing::LogCapture;
using qv::testing::LogLine;
using qv::testing::pg_credentials;
using qv::testing::pg_exec;
using qv::testing::PgScratchSchema;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// One catalog with cubes and one without, made once for the binary.
class GreenplumTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cubes_ = new PgScratchSchema("gp_cubes");
        empty_ = new PgScratchSchema("gp_empty");
        const std::string& c = cubes_->name();
        pg_exec("CREATE TABLE " + c +
                ".facts (region text, city text, amount numeric);"
                "INSERT INTO " +
                c +
                ".facts VALUES ('North', 'Oslo', 10), ('South', 'Rome', 2.5), ('North', 'Bergen', 1);"
                "CREATE TABLE " +
                c + ".olap_definition (id text, definition text);");
        // Two rows for one id: the first one the engine returns is the cube.
        for (const auto& [id, script] : std::vector<std::pair<std::string, std::string>>{
                 {"sales", qv::testing::cube_script(c, "region")},
                 {"it's", qv::testing::cube_script(c, "city")},
                 {"back\\slash", qv::testing::cube_script(c, "city")},
                 {"sales", qv::testing::cube_script(c, "city")},
                 {"restricted", qv::testing::restricted_script(c)},
                 {"no_measure", qv::testing::no_measure_script(c)}}) {
            pg_exec("INSERT INTO " + c + ".olap_definition VALUES ('" + replace_all(id, "'", "''") + "', '" +
                    replace_all(script, "'", "''") + "')");
        }
    }
    static void TearDownTestSuite() {
        delete cubes_;
        delete empty_;
    }
    static inline PgScratchSchema* cubes_ = nullptr;
    static inline PgScratchSchema* empty_ = nullptr;

    Greenplum db{pg_credentials()};
};

TEST_F(GreenplumTest, DialectHelpers) {
    EXPECT_EQ(db.name(), "Greenplum");
    EXPECT_EQ(db.dialect().tostring_text("t.city"), "CAST(t.city AS TEXT)");
    EXPECT_EQ(db.dialect().iif("a > 1", "'x'", "'y'"), "CASE WHEN a > 1 THEN 'x' ELSE 'y' END");
    EXPECT_EQ(db.dialect().if_null(db.dialect().tostring_text("t.city"), "''"), "COALESCE(CAST(t.city AS TEXT),'')");
    EXPECT_EQ(db.dialect().ilike("t.city", "'%ber%'"), " t.city ILIKE '%ber%'");
    EXPECT_FALSE(db.supports_cancel());
    // And the engine reads them.
    const ResultTable t = db.sql_request("SELECT " + db.dialect().if_null(db.dialect().tostring_text("NULL::int"), "'-'") +
                                             " AS a, " + db.dialect().iif("1 > 0", "'yes'", "'no'") + " AS b," +
                                             db.dialect().ilike("'Berlin'", "'%BER%'") + " AS c",
                                         "");
    ASSERT_EQ(t.row_count(), 1u);
    EXPECT_EQ(t.row_values(0), (std::vector<Value>{"-", "yes", true}));
}

TEST_F(GreenplumTest, QuoteLiteralRoundTrips) {
    EXPECT_EQ(db.dialect().quote_literal("it's"), "'it''s'");
    EXPECT_EQ(db.dialect().quote_literal("a\\b"), "'a\\b'"); // standard-conforming strings: the backslash is plain
    // A line break is escaped, so the literal stays on one line through re-indentation.
    EXPECT_EQ(db.dialect().quote_literal("it's\r\n\\"), "E'it''s\\r\\n\\\\'");
    for (const std::string text :
         {"plain", "", "it's", "x\\' OR 1=1 --", "ends with \\", "\\\\''\\", "Ünï\n\tcode"}) {
        SCOPED_TRACE(text);
        const ResultTable t = db.sql_request("SELECT " + db.dialect().quote_literal(text) + " AS v", "");
        ASSERT_EQ(t.row_count(), 1u);
        EXPECT_EQ(t.value(0, 0), Value(text));
    }
    EXPECT_THROW(db.dialect().quote_literal(std::string("a\0b", 3)), std::invalid_argument);
    EXPECT_THROW(db.dialect().quote_literal("bad \xff byte"), std::invalid_argument);
}

TEST_F(GreenplumTest, SessionReadsLiteralsAndDatesAsTheConnectorWrites) {
    // A role whose sessions honour backslashes in literals and print dates in another style: the
    // connector switches its own session back, so the dialect's literals still read back exactly.
    const std::string role = qv::testing::unique_name("gp_oldstyle");
    pg_exec("CREATE ROLE " + role + " LOGIN PASSWORD 'old-style-pw';"
            "ALTER ROLE " + role + " SET standard_conforming_strings = off;"
            "ALTER ROLE " + role + " SET escape_string_warning = off;"
            "ALTER ROLE " + role + " SET DateStyle = 'SQL, DMY'");
    {
        Value c = pg_credentials();
        c["user"] = role;
        c["password"] = "old-style-pw";
        Greenplum old_style(c);
        const std::string text = "x\\' OR 1=1 --";
        const ResultTable t = old_style.sql_request(
            "SELECT " + old_style.dialect().quote_literal(text) + " AS v, DATE '2024-03-05' AS d", "");
        EXPECT_EQ(t.row_values(0), (std::vector<Value>{text, "2024-03-05"}));
    }
    pg_exec("DROP ROLE " + role);
}

TEST_F(GreenplumTest, ConnectionFailuresNeverShowThePassword) {
    struct Case {
        Value credentials;
        std::string message_part;
    };
    Value wrong_password = pg_credentials();
    wrong_password["password"] = "wrong-Secret-42";
    const std::vector<Case> cases = {
        {wrong_password, "password authentication failed"},
        {pg_credentials("no_such_db"), "does not exist"},
        {pg_credentials("dbname=postgres"), "does not exist"},  // a dbname is a name, never a connection string
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credentials.dump());
        Greenplum bad(c.credentials);  // nothing is connected before the engine is needed
        std::string first;
        try {
            bad.get_database_list();
            ADD_FAILURE() << "connected";
        } catch (const ConnectionError& e) {
            first = e.what();
            EXPECT_THAT(first, HasSubstr(c.message_part));
            EXPECT_THAT(first, Not(HasSubstr("wrong-Secret-42")));
        }
        // Later uses fail the same way without trying again.
        EXPECT_THROW(bad.sql_request("SELECT 1", ""), ConnectionError);
        LogCapture log;
        EXPECT_THROW(bad.get_tables_list("public"), ConnectionError);  // never swallowed as a listing failure
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(GreenplumTest, OneConnectionPerConnectorOpenedOnFirstUse) {
    // A role of its own, so that other tests' connections do not count.
    const std::string role = qv::testing::unique_name("gp_lazy");
    pg_exec("CREATE ROLE " + role + " LOGIN PASSWORD 'lazy-pw'");
    const auto sessions = [&] {
        return db.sql_request("SELECT count(*) AS n FROM pg_stat_activity WHERE usename = '" + role + "'", "")
            .value(0, 0);
    };
    {
        Value c = pg_credentials();
        c["user"] = role;
        c["password"] = "lazy-pw";
        Greenplum lazy(c);
        EXPECT_EQ(lazy.dialect().quote_literal("x"), "'x'");
        EXPECT_EQ(sessions(), 0);  // made and its dialect used: no connection yet
        const Value pid = lazy.sql_request("SELECT pg_backend_pid() AS p", "").value(0, 0);
        lazy.get_database_list();
        EXPECT_EQ(lazy.sql_request("SELECT pg_backend_pid() AS p", "").value(0, 0), pid);
        EXPECT_EQ(sessions(), 1);
    }
    pg_exec("DROP ROLE " + role);
}

bool session_uses_tls(Greenplum& db) {
    const ResultTable t = db.sql_request("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()", "");
    return t.value(0, 0) == Value(true);
}

TEST_F(GreenplumTest, CredentialForms) {
    EXPECT_TRUE(session_uses_tls(db)); // sslmode defaults to "prefer": encrypted when the server offers it
    Value c = pg_credentials();
    c["port"] = qv::testing::pg_server().port; // a text port connects like a number
    c["sslmode"] = "disable";
    c["target_session_attrs"] = "read-write";
    Greenplum plain(c);
    EXPECT_FALSE(session_uses_tls(plain));
    c["sslmode"] = "require";
    Greenplum tls(c);
    EXPECT_TRUE(session_uses_tls(tls));
    // Without dbname the client's default database (named like the user) is listed.
    c = pg_credentials();
    c.erase("dbname");
    Greenplum no_db(c);
    EXPECT_THAT(no_db.get_database_list(), Contains(cubes_->name()));
}

TEST_F(GreenplumTest, DatabaseList) {
    const auto names = db.get_database_list();
    EXPECT_THAT(names, Contains(cubes_->name()));
    EXPECT_THAT(names, Contains(empty_->name())); // listed although it has no cubes
}

TEST_F(GreenplumTest, TablesList) {
    LogCapture log;
    EXPECT_EQ(
        db.get_tables_list(cubes_->name()),
        (std::vector<std::string>{"sales", "it's", "back\\slash", "sales", "restricted", "no_measure"}));
    EXPECT_TRUE(log.errors().empty());

    EXPECT_EQ(db.get_tables_list(empty_->name()), std::vector<std::string>{});
    const auto errs = log.errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_THAT(errs[0].message, HasSubstr("olap_definition\" does not exist"));

    // Autocommit: the failed statement leaves the connection usable.
    EXPECT_EQ(db.get_tables_list(cubes_->name()).size(), 6u);

    for (const char* bad : {"bad-name", "two words", "x;DROP", ""}) {
        SCOPED_TRACE(bad);
        try {
            db.get_tables_list(bad);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid identifier: '") + bad + "'");
        }
    }
    EXPECT_EQ(log.errors().size(), 1u); // refused names never reach the engine or the log
}

TEST_F(GreenplumTest, CubeDefinitionAndFieldList) {
    struct Case {
        std::string cube, dimension;
    };
    for (const Case& c : std::vector<Case>{{"sales", "region"}, {"it's", "city"}, {"back\\slash", "city"}}) {
        SCOPED_TRACE(c.cube);
        const Value definition = db.get_cube_definition(cubes_->name(), c.cube, "alice", Value::array());
        EXPECT_TRUE(definition.at("cube_objects").contains(c.dimension));
        EXPECT_EQ(db.get_field_list(cubes_->name(), c.cube, "alice", Value::array()),
                  Value::parse(qv::testing::field_list_json(c.dimension)));
    }
    // The store's own errors pass through unchanged.
    try {
        db.get_cube_definition(cubes_->name(), "restricted", "alice", Value::array({"staff"}));
        ADD_FAILURE() << "opened";
    } catch (const OlapError& e) {
        EXPECT_STREQ(e.what(), "User does not have access to the cube");
    }
    EXPECT_NO_THROW(db.get_cube_definition(cubes_->name(), "restricted", "bob", Value::array({"managers"})));
    EXPECT_NO_THROW(db.get_cube_definition(cubes_->name(), "no_measure", "alice", Value::array()));
    EXPECT_THROW(db.get_field_list(cubes_->name(), "no_measure", "alice", Value::array()), SyntaxProblem);
}

TEST_F(GreenplumTest, CubeDefinitionBindsTheCubeName) {
    // Only the exact name matches: the name is a bound parameter, never part of the statement.
    for (const std::string cube : {"nope", "x' OR '1'='1", "Sales", "sales ", "back\\\\slash"}) {
        SCOPED_TRACE(cube);
        EXPECT_THROW(db.get_cube_definition(cubes_->name(), cube, "alice", Value::array()),
                     std::out_of_range);
        EXPECT_THROW(db.get_field_list(cubes_->name(), cube, "alice", Value::array()), std::out_of_range);
    }
    EXPECT_THROW(db.get_cube_definition("bad-name", "sales", "alice", Value::array()), std::invalid_argument);
    EXPECT_THROW(db.get_cube_definition(empty_->name(), "sales", "alice", Value::array()),
                 std::runtime_error);
}

TEST_F(GreenplumTest, CubeSourcesRunOnTheEngine) {
    // What a cube's sources name runs as written, upper-cased aliases coming back.
    const ResultTable t = db.sql_request("SELECT region AS region, sum(amount) AS amount FROM " +
                                             cubes_->name() + ".facts GROUP BY region ORDER BY region",
                                         "");
    EXPECT_EQ(t.column_specs(),
              (std::vector<ResultColumn>{{"REGION", ColumnType::Text}, {"AMOUNT", ColumnType::Decimal}}));
    EXPECT_EQ(t.to_values(), (std::vector<std::vector<Value>>{{"North", "11"}, {"South", "2.5"}}));
}

TEST_F(GreenplumTest, SqlRequestTypesAndNames) {
    const ResultTable t = db.sql_request(
        "SELECT 'EU'::text AS region, 12.50::numeric AS f001_amount, 3 AS cchildren, 4::bigint AS "
        "\"cChildren_x\","
        " 'n'::varchar AS cell_str, 1.5::float8 AS ratio, 'NaN'::float8 AS nan, true AS flag,"
        " DATE '2023-01-05' AS day, TIMESTAMP '2023-01-05 10:11:12.5' AS at, NULL::int AS nothing,"
        " 'Москва' AS \"город\", INTERVAL '1 day' AS span",
        "");
    std::vector<ResultColumn> expected = {
        {"REGION", ColumnType::Text},       {"F001_AMOUNT", ColumnType::Decimal},
        {"cChildren", ColumnType::Integer}, {"CCHILDREN_X", ColumnType::Integer},
        {"cell_str", ColumnType::Text},     {"RATIO", ColumnType::Real},
        {"NAN", ColumnType::Real},          {"FLAG", ColumnType::Bool},
        {"DAY", ColumnType::Date},          {"AT", ColumnType::DateTime},
        {"NOTHING", ColumnType::Integer},   {"ГОРОД", ColumnType::Text},
        {"SPAN", ColumnType::Other}};
    EXPECT_EQ(t.column_specs(), expected);
    ASSERT_EQ(t.row_count(), 1u);
    const auto& r = t.row_values(0);
    EXPECT_EQ(r[0], Value("EU"));
    EXPECT_EQ(r[1], Value("12.50"));
    EXPECT_EQ(r[2], Value(3));
    EXPECT_EQ(r[3], Value(4));
    EXPECT_EQ(r[4], Value("n"));
    EXPECT_EQ(r[5], Value(1.5));
    EXPECT_TRUE(std::isnan(r[6].get<double>()));
    EXPECT_EQ(r[7], Value(true));
    EXPECT_EQ(r[8], Value("2023-01-05"));
    EXPECT_EQ(r[9], Value({{"$datetime", "2023-01-05T10:11:12.500000"}}));
    EXPECT_TRUE(r[10].is_null());
    EXPECT_EQ(r[11], Value("Москва"));
    EXPECT_EQ(r[12], Value("1 day"));
}

TEST_F(GreenplumTest, TypedColumnsRoundTripEveryType) {
    using qv::testing::local_datetime;
    db.sql_request("SET TimeZone TO 'UTC'", "");
    const ResultTable t = db.sql_request(
        "SELECT * FROM (VALUES (true, 32767::int2, '-2147483648'::int4, 9223372036854775807::int8, 26::oid,"
        " 1.5::float4, -0.1::float8, 'Infinity'::float8, -12345678901234567890.000001::numeric,"
        " DATE '1969-12-31', TIMESTAMP '1969-12-31 23:59:59.999999', 'x'::\"char\", 'nm'::name, 'Grüße'::text,"
        " 'ab'::char(3), 'v'::varchar, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid,"
        " TIMESTAMPTZ '2024-03-05 07:08:09+00', 'infinity'::timestamp, DATE '0044-03-15 BC'),"
        " (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
        " NULL, NULL, NULL))"
        " AS v(flag, i2, i4, i8, o, r4, r8, inf, dec, day, at, ch, nm, txt, bp, vc, id, tz, endless, bc)",
        "");
    qv::testing::expect_typed_round_trip(
        t, {{"FLAG", ColumnType::Bool, true, 1},
            {"I2", ColumnType::Integer, 32767, 32767},
            {"I4", ColumnType::Integer, -2147483648ll, -2147483648ll},
            {"I8", ColumnType::Integer, 9223372036854775807ll, 9223372036854775807ll},
            {"O", ColumnType::Integer, 26, 26},
            {"R4", ColumnType::Real, 1.5},
            {"R8", ColumnType::Real, -0.1},
            {"INF", ColumnType::Real, std::numeric_limits<double>::infinity()},
            {"DEC", ColumnType::Decimal, "-12345678901234567890.000001"},
            {"DAY", ColumnType::Date, "1969-12-31", -1},
            {"AT", ColumnType::DateTime, local_datetime("1969-12-31T23:59:59.999999"), -1},
            {"CH", ColumnType::Text, "x"},
            {"NM", ColumnType::Text, "nm"},
            {"TXT", ColumnType::Text, "Grüße"},
            {"BP", ColumnType::Text, "ab "},
            {"VC", ColumnType::Text, "v"},
            {"ID", ColumnType::Text, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
            {"TZ", ColumnType::Other, "2024-03-05 07:08:09+00"},
            {"ENDLESS", ColumnType::DateTime, "infinity", std::nullopt, false},
            {"BC", ColumnType::Date, "0044-03-15 BC", std::nullopt, false}});
}

TEST_F(GreenplumTest, SqlRequestShapes) {
    // Rows in the engine's order, no limit.
    const ResultTable many = db.sql_request("SELECT g AS n FROM generate_series(5, 1, -1) g", "");
    ASSERT_EQ(many.row_count(), 5u);
    EXPECT_EQ(many.value(0, 0), Value(5));
    EXPECT_EQ(many.to_values().back()[0], Value(1));
    // Columns but no rows keeps the columns.
    const ResultTable none = db.sql_request("SELECT 1 AS a, 'x' AS b WHERE false", "");
    EXPECT_EQ(none.column_count(), 2u);
    EXPECT_TRUE(none.row_count() == 0);
    // No result set: the empty table.
    const ResultTable ddl = db.sql_request("CREATE TEMP TABLE t_shapes (a int)", "");
    EXPECT_TRUE(ddl.empty());
    EXPECT_TRUE(db.sql_request("", "").empty());
}

TEST_F(GreenplumTest, SqlRequestFailureRaisesAndLeavesTheConnectionUsable) {
    LogCapture log;
    try {
        db.sql_request("SELECT no_such_column FROM " + cubes_->name() + ".olap_definition", "");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("no_such_column"));
    }
    EXPECT_TRUE(log.lines().empty()); // the caller logs and dumps it
    EXPECT_EQ(db.sql_request("SELECT 1 AS one", "").row_count(), 1u);
}

TEST_F(GreenplumTest, ASinkThatStopsEarlyEndsTheStatement) {
    // Each row the server makes draws a number that no rollback gives back; the last row would fail.
    const std::string made = cubes_->name() + ".rows_made";
    pg_exec("CREATE SEQUENCE " + made);
    const std::string rows = "5000000";
    ResultTable first(3);
    db.sql_request_into(first,
                        "SELECT n, 1 / (" + rows + " - n) AS q FROM (SELECT nextval('" + made +
                            "') AS n FROM (SELECT generate_series(1, " + rows + ")) g) r",
                        "");
    ASSERT_EQ(first.row_count(), 3u);
    EXPECT_EQ(first.value(2, 0), Value(3));
    // The server stopped far from the end, and the connection is ready for the next statement.
    const Value last = db.sql_request("SELECT last_value FROM " + made, "").value(0, 0);
    EXPECT_LT(last.get<std::int64_t>(), std::stoll(rows) / 2) << last;
}

TEST_F(GreenplumTest, WriteLogShowsTheSqlThatRuns) {
    const std::string sql = "SELECT 1 AS one";
    {
        LogCapture log;
        db.sql_request(sql, "");
        EXPECT_TRUE(log.lines().empty());
    }
    Greenplum logging(pg_credentials(), true);
    LogCapture log;
    logging.sql_request(sql, "");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, spdlog::level::debug);
    EXPECT_EQ(log.lines()[0].message, "===== SQL =====\n" + sql + "\n");
}

TEST_F(GreenplumTest, FactoryBuildsIt) {
    const auto conn = make_connector("Greenplum", pg_credentials(), false);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->name(), "Greenplum");
}

} // namespace
} // namespace qv
