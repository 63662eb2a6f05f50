// The BigQuery connector against the BigQuery peer, which checks the service-account login and runs the SQL
// on the test PostgreSQL: project "qv-project" is a database of this binary whose schemas are its datasets,
// project "qv-empty" one without datasets.
#include "common/test_servers.h"
#include "common/crypto.h"
#include "common/text.h"
#include "connectors/connector_bigquery.h"
#include "connectors/cube_scripts.h"
#include "connectors/typed_round_trip.h"
#include "peers/bigquery_peer.h"
#include "peers/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

using namespace std::chrono_literals;

const std::string kEmail = "quorvan@qv-project.iam.gserviceaccount.com";

class BigQueryEnv : public ::testing::Environment {
public:
    void SetUp() override {
        admin_ = testing::required_env("QV_TEST_PG_DSN");
        for (const char* part : {"project", "empty"}) {
            dbs_.push_back(testing::unique_name(std::string("qv_bq_") + part));
            testing::pg_exec("CREATE DATABASE " + dbs_.back());
        }
        testing::pg_exec(R"(
            CREATE SCHEMA sales;
            CREATE SCHEMA shared;
            CREATE SCHEMA zeta;
            CREATE TABLE sales.olap_definition (id text, definition text);
            INSERT INTO sales.olap_definition VALUES ('sales', '--olap_cube sales'), ('it''s a \ cube', 'odd one');
            CREATE TABLE sales.facts (region text, amount numeric(18,2), n bigint, i integer, f double precision,
                                      d date, t timestamp, tz timestamptz, ok boolean);
            INSERT INTO sales.facts VALUES
                ('Berlin', 12.50, 9007199254740993, -7, 0.25, '2024-03-05', '2024-03-05 07:08:09', '2024-03-05 07:08:09.25+00', true),
                (NULL, 0.10, 1, 2, 'NaN', '1999-12-31', '2000-01-01 00:00:00.5', NULL, false),
                ('Köln', 1.00, 2, 3, 1e300, '2000-01-01', '2000-01-01 00:00:00', '1969-12-31 23:59:59+00', NULL);
        )" + std::string("INSERT INTO sales.olap_definition VALUES ('full', $$") + testing::cube_script("sales", "region") + "$$);",
                         dbs_[0]);
        testing::pg_exec("DROP SCHEMA public CASCADE", dbs_[1]);

        cert_dir_ = std::make_unique<testing::TempDir>();
        cert_ = peers::make_test_cert(cert_dir_->path());
        keys_ = peers::make_test_key_pair();
        peers::BigQueryPeerOptions options;
        options.projects = {{"qv-project", admin_ + " dbname=" + dbs_[0]}, {"qv-empty", admin_ + " dbname=" + dbs_[1]}};
        options.client_email = kEmail;
        options.public_key_pem = keys_.public_pem;
        options.cert = cert_;
        options.locations = {{"qv-empty", "EU"}};
        peer_ = std::make_unique<peers::BigQueryPeer>(options);
    }
    void TearDown() override {
        peer_.reset();
        for (const auto& db : dbs_) testing::pg_exec("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
    }

    static peers::BigQueryPeer& peer() { return *peer_; }
    static const peers::TestCert& cert() { return cert_; }
    static const peers::TestKeyPair& keys() { return keys_; }

    //! A key file in the temp dir; `fields` replace or (as null) drop the key's fields.
    static std::string key_file(const std::string& name, Value fields = Value::object()) {
        Value key = {{"type", "service_account"},
                     {"project_id", "qv-project"},
                     {"private_key_id", "kid-1"},
                     {"private_key", keys_.private_pem},
                     {"client_email", kEmail},
                     {"client_id", "1"},
                     {"token_uri", peer_->token_uri()}};
        for (auto& [k, v] : fields.items()) {
            if (v.is_null()) key.erase(k);
            else key[k] = v;
        }
        const auto path = cert_dir_->path() / name;
        testing::write_file(path, key.dump(2));
        return path.string();
    }

private:
    std::string admin_;
    std::vector<std::string> dbs_;
    static inline std::unique_ptr<testing::TempDir> cert_dir_;
    static inline peers::TestCert cert_;
    static inline peers::TestKeyPair keys_;
    static inline std::unique_ptr<peers::BigQueryPeer> peer_;
};

const ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new BigQueryEnv);

peers::LogCapture& logs() {
    static peers::LogCapture capture;
    return capture;
}

Value credentials(const std::string& key_path, Value extra = Value::object()) {
    Value c = {{"key_path", key_path}, {"api_root", BigQueryEnv::peer().api_root()}, {"verify", BigQueryEnv::cert().cert_file}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
}

BigQuery connect(bool write_log = false) {
    return BigQuery(credentials(BigQueryEnv::key_file("key.json")), write_log);
}

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

size_t api_requests() { return BigQueryEnv::peer().requests().size(); }

//! The body of the last query sent (jobs.query).
Value last_query() {
    const auto seen = BigQueryEnv::peer().requests();
    const auto it = std::find_if(seen.rbegin(), seen.rend(), [](const auto& r) { return r.method == "POST"; });
    return it == seen.rend() ? Value() : Value::parse(it->body);
}

//! The requests since `before` that carried a valid token.
std::vector<peers::BigQueryPeerRequest> authorized_since(size_t before) {
    const auto seen = BigQueryEnv::peer().requests();
    std::vector<peers::BigQueryPeerRequest> out;
    for (size_t i = before; i < seen.size(); ++i)
        if (seen[i].authorized) out.push_back(seen[i]);
    return out;
}

TEST(BigQueryDialect, HelpersAsSqlAndLiterals) {
    BigQuery b = connect();
    EXPECT_EQ(b.name(), "BigQuery");
    EXPECT_FALSE(b.supports_cancel());
    const SqlDialect& d = b.dialect();
    EXPECT_EQ(d.if_null(d.tostring_text("t.city"), "''"), "IFNULL(CAST(t.city AS STRING),'')");
    EXPECT_EQ(d.iif("a > 1", "'x'", "'y'"), "IF(a > 1, 'x', 'y')");
    EXPECT_EQ(d.ilike("t.city", "'%ber%'"), " LOWER(t.city) LIKE LOWER('%ber%')");
    EXPECT_EQ(d.quote_literal("it's a \\ cube\nnext"), R"('it\'s a \\ cube\nnext')");
    // Literals read back as GoogleSQL reads them.
    for (const std::string key : {"x\\' OR 1=1 --", "ends in \\", "''", "Grüße", "two\r\nlines\\"}) {
        SCOPED_TRACE(key);
        const ResultTable r = b.sql_request("SELECT " + d.quote_literal(key) + " AS k", "");
        ASSERT_EQ(r.row_count(), 1u);
        EXPECT_EQ(r.value(0, 0), key);
    }
    // The helpers' texts run as SQL (the peer gives PostgreSQL the functions GoogleSQL has).
    const ResultTable r = b.sql_request("SELECT " + d.iif("n > 1", "'big'", "'small'") + " AS size, " +
                                            d.if_null(d.tostring_text("region"), "''") +
                                            " AS region FROM `qv-project.sales.facts` WHERE" +
                                            d.ilike("region", "'%ER%'") + " OR region IS NULL ORDER BY n",
                                        "");
    EXPECT_EQ(r.to_values(), (std::vector<std::vector<Value>>{{"small", ""}, {"big", "Berlin"}}));
}

TEST(BigQueryConnect, SettingsAndKeyFile) {
    struct Case {
        std::string name;
        Value credentials;
        std::string error;
    };
    const std::string good = BigQueryEnv::key_file("good.json");
    const std::vector<Case> cases = {
        {"no key_path", Value::object(), "Missing CREDENTIAL_DB key: 'key_path'"},
        {"no file", credentials("/nonexistent/key.json"), "Cannot read the service-account key file '/nonexistent/key.json'"},
        {"not a service account", credentials(BigQueryEnv::key_file("user.json", {{"type", "authorized_user"}})),
         "no service-account key"},
        {"no token_uri", credentials(BigQueryEnv::key_file("no-uri.json", {{"token_uri", nullptr}})), "has no token_uri"},
        {"bad private key", credentials(BigQueryEnv::key_file("bad-pem.json", {{"private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n"}})),
         "private_key is no RSA key"},
        {"plain http api", credentials(good, {{"api_root", "http://127.0.0.1:1"}}), "must be an https URL"},
        {"plain http token", credentials(BigQueryEnv::key_file("http.json", {{"token_uri", "http://127.0.0.1:1/token"}})),
         "token_uri must be an https URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = error_of([&] { BigQuery{c.credentials}; });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find("PRIVATE KEY"), std::string::npos) << "the key never shows in an error";
    }
    EXPECT_EQ(make_connector("BigQuery", credentials(good), false)->name(), "BigQuery");
    EXPECT_EQ(make_connector("bigquery", credentials(good), false), nullptr);

    // Nothing is sent before the first operation; the default API root is Google's own.
    const size_t before = api_requests();
    const BigQuery lazy(Value({{"key_path", good}}));
    EXPECT_EQ(api_requests(), before);
    EXPECT_TRUE(lazy.http_options().verify);
    EXPECT_EQ(lazy.key().project_id, "qv-project");

    // The certificate is checked by default: the self-signed peer is refused, as a connection error (at the
    // login, which a key whose token is not kept yet needs).
    try {
        BigQuery(credentials(BigQueryEnv::key_file("tls.json", {{"private_key_id", "kid-tls"}}), {{"verify", true}}))
            .get_database_list();
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
}

TEST(BigQueryConnect, AssertionNamesTheKeyAndLastsAnHour) {
    const ServiceAccountKey key = ServiceAccountKey::load(BigQueryEnv::key_file("claims.json"));
    const std::string jwt = signed_assertion(key, BigQuery::scope, 1'700'000'000);
    const auto part = [&](size_t n) {
        std::string text = split(jwt, ".").at(n);
        std::replace(text.begin(), text.end(), '-', '+');
        std::replace(text.begin(), text.end(), '_', '/');
        EXPECT_EQ(text.find('='), std::string::npos) << "JWT parts carry no padding";
        return base64_decode(text + std::string((4 - text.size() % 4) % 4, '=')).value_or("");
    };
    EXPECT_EQ(Value::parse(part(0)), Value::parse(R"({"alg": "RS256", "typ": "JWT", "kid": "kid-1"})"));
    EXPECT_EQ(Value::parse(part(1)), Value({{"iss", kEmail},
                                            {"scope", "https://www.googleapis.com/auth/bigquery"},
                                            {"aud", BigQueryEnv::peer().token_uri()},
                                            {"iat", 1'700'000'000},
                                            {"exp", 1'700'003'600}}));
    EXPECT_EQ(part(2).size(), 256u) << "an RS256 signature of a 2048-bit key";
}

TEST(BigQueryConnect, LoginTokensAreSignedReusedAndRenewed) {
    auto& peer = BigQueryEnv::peer();
    // A key the peer does not know signs a bad assertion: Google's refusal becomes a connection error.
    const std::string stranger =
        BigQueryEnv::key_file("stranger.json", {{"private_key", peers::make_test_key_pair().private_pem}, {"private_key_id", "kid-2"}});
    BigQuery refused(credentials(stranger));
    const int issued = peer.tokens_issued();
    try {
        refused.get_database_list();
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Google refused the service-account login of " + kEmail + " (HTTP 400): invalid_grant: Invalid JWT Signature.");
    }
    EXPECT_EQ(error_of([&] { refused.get_tables_list("qv-project sales"); }),
              "Google refused the service-account login of " + kEmail + " (HTTP 400): invalid_grant: Invalid JWT Signature.");
    EXPECT_EQ(peer.tokens_issued(), issued);

    // A good key logs in once; later connectors of the process reuse its token.
    const std::string key = BigQueryEnv::key_file("reused.json", {{"private_key_id", "kid-reused"}});
    EXPECT_FALSE(BigQuery(credentials(key)).get_database_list().empty());
    EXPECT_FALSE(BigQuery(credentials(key)).get_database_list().empty());
    EXPECT_EQ(peer.tokens_issued(), issued + 1);
    const auto seen = peer.requests();
    EXPECT_TRUE(seen.back().authorized);

    // A token Google stops accepting is replaced once, and the operation goes through.
    peer.revoke_tokens();
    EXPECT_FALSE(BigQuery(credentials(key)).get_database_list().empty());
    EXPECT_EQ(peer.tokens_issued(), issued + 2);
}

TEST(BigQueryCatalogs, DatasetsPageByPage) {
    const size_t before = api_requests();
    EXPECT_EQ(connect().get_database_list(),
              (std::vector<std::string>{"qv-project sales", "qv-project shared", "qv-project zeta"}));
    const auto seen = authorized_since(before);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/bigquery/v2/projects/qv-project/datasets");
    EXPECT_EQ(seen[1].target, "/bigquery/v2/projects/qv-project/datasets?pageToken=2");

    const std::string empty = BigQueryEnv::key_file("empty.json", {{"project_id", "qv-empty"}});
    EXPECT_TRUE(BigQuery(credentials(empty)).get_database_list().empty());
    const std::string missing = BigQueryEnv::key_file("missing.json", {{"project_id", "qv-nowhere"}});
    EXPECT_EQ(error_of([&] { BigQuery(credentials(missing)).get_database_list(); }), "Not found: Project qv-nowhere");
}

TEST(BigQueryCatalogs, CubeListsAndScripts) {
    BigQuery b = connect();
    logs().clear();
    EXPECT_EQ(b.get_tables_list("qv-project sales"), (std::vector<std::string>{"sales", "it's a \\ cube", "full"}));
    EXPECT_EQ(b.get_tables_list("sales"), (std::vector<std::string>{"sales", "it's a \\ cube", "full"}));
    EXPECT_EQ(logs().count("error"), 0u) << logs().text();
    Value query = last_query();
    EXPECT_EQ(query["query"], "SELECT id FROM `sales.olap_definition`");
    EXPECT_EQ(query["useLegacySql"], false);

    // A dataset without olap_definition: BigQuery's 404, logged, and no names.
    EXPECT_TRUE(b.get_tables_list("qv-project shared").empty());
    EXPECT_EQ(logs().count("error"), 1u) << logs().text();
    EXPECT_NE(logs().text().find("error Not found: "), std::string::npos) << logs().text();

    // Refused names never reach BigQuery; the message shows the dotted form.
    const size_t before = api_requests();
    for (const auto& [name, dotted] : std::vector<std::pair<std::string, std::string>>{
             {"qv-project x;y", "'qv-project.x;y'"}, {"a`b", "'a`b'"}, {"it's", "\"it's\""}, {"", "''"},
             {"sales\n", "'sales\\n'"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of([&] { b.get_tables_list(name); }), "Invalid dataset identifier: " + dotted);
        EXPECT_EQ(error_of([&] { b.cube_script(name, "sales"); }), "Invalid dataset identifier: " + dotted);
    }
    EXPECT_EQ(api_requests(), before);

    // The cube name travels as the named STRING parameter @id.
    EXPECT_EQ(b.cube_script("qv-project sales", "it's a \\ cube"), "odd one");
    query = last_query();
    EXPECT_EQ(query["query"], "SELECT definition FROM `qv-project.sales.olap_definition` WHERE id = @id");
    EXPECT_EQ(query["parameterMode"], "NAMED");
    EXPECT_EQ(query["queryParameters"],
              Value::parse(R"([{"name": "id", "parameterType": {"type": "STRING"}, "parameterValue": {"value": "it's a \\ cube"}}])"));
    EXPECT_THROW(b.cube_script("qv-project sales", "nope' OR '1'='1"), std::out_of_range);
    EXPECT_EQ(error_of([&] { b.cube_script("qv-project shared", "sales"); }).substr(0, 11), "Not found: ");

    const Value fields = b.get_field_list("qv-project sales", "full", "alice", Value::array());
    EXPECT_EQ(fields, Value::parse(testing::field_list_json("region")));
}

TEST(BigQuerySql, PagesAnIncompleteJobTypesAndLog) {
    BigQuery b = connect(/*write_log=*/true);
    auto& peer = BigQueryEnv::peer();
    logs().clear();
    const size_t before = api_requests();
    peer.delay_next_queries(1);
    const std::string sql = "SELECT region, amount, n, i, f, d, t, tz, ok FROM `qv-project.sales.facts` ORDER BY n";
    const ResultTable r = b.sql_request(sql, "ignored catalog", "alice", std::string("id-ignored"));
    EXPECT_EQ(logs().text(), "debug ===== SQL =====\n" + sql + "\n\n");

    // The query (still running), its state (done, first page), the second page.
    const auto seen = authorized_since(before);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/bigquery/v2/projects/qv-project/queries");
    EXPECT_EQ(seen[1].target.find("pageToken"), std::string::npos) << seen[1].target;
    EXPECT_NE(seen[1].target.find("location=US"), std::string::npos) << seen[1].target;
    EXPECT_NE(seen[2].target.find("pageToken=page-1"), std::string::npos) << seen[2].target;

    const std::vector<ResultColumn> columns = {
        {"region", ColumnType::Text}, {"amount", ColumnType::Decimal}, {"n", ColumnType::Integer},
        {"i", ColumnType::Integer},   {"f", ColumnType::Real},         {"d", ColumnType::Date},
        {"t", ColumnType::DateTime},  {"tz", ColumnType::Other},       {"ok", ColumnType::Bool}};
    EXPECT_EQ(r.column_specs(), columns);
    ASSERT_EQ(r.row_count(), 3u);
    EXPECT_TRUE(r.value(0, 0).is_null());
    EXPECT_TRUE(std::isnan(r.value(0, 4).get<double>()));
    EXPECT_EQ(r.value(0, 6), Value::object({{"$datetime", "2000-01-01T00:00:00.500000"}}));
    EXPECT_TRUE(r.value(0, 7).is_null());
    EXPECT_EQ(r.value(1, 7), "1969-12-31T23:59:59.000000+00:00");
    EXPECT_TRUE(r.value(1, 8).is_null());
    EXPECT_EQ(r.row_values(2), (std::vector<Value>{"Berlin", "12.50", 9007199254740993ll, -7, 0.25, "2024-03-05",
                                                   Value::object({{"$datetime", "2024-03-05T07:08:09.000000"}}),
                                                   "2024-03-05T07:08:09.250000+00:00", true}));

    // One page, no rows, and no result set.
    EXPECT_EQ(b.sql_request("SELECT 7 AS seven", "").to_values(), (std::vector<std::vector<Value>>{{7}}));
    const ResultTable none = b.sql_request("SELECT region FROM `sales.facts` WHERE false", "");
    EXPECT_EQ(none.column_count(), 1u);
    EXPECT_EQ(none.row_count(), 0u);
    EXPECT_TRUE(b.sql_request("SET TIME ZONE 'UTC'", "").empty());
}

TEST(BigQuerySql, TypedColumnsRoundTripEveryType) {
    using qv::testing::local_datetime;
    const ResultTable r = connect().sql_request(
        "SELECT * FROM (VALUES (true, 32767::int2, 9007199254740993::int8, 1.5::float8, 'Infinity'::float8,"
        " 12.50::numeric(10,2), DATE '1969-12-31', TIMESTAMP '2000-01-01 00:00:00.5', 'Grüße'::text)"
        ", (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)) AS v(flag, i2, i8, r, inf, dec, day, at, txt)",
        "");
    qv::testing::expect_typed_round_trip(
        r, {{"flag", ColumnType::Bool, true, 1},
            {"i2", ColumnType::Integer, 32767, 32767},
            {"i8", ColumnType::Integer, 9007199254740993ll, 9007199254740993ll},
            {"r", ColumnType::Real, 1.5},
            {"inf", ColumnType::Real, std::numeric_limits<double>::infinity()},
            {"dec", ColumnType::Decimal, "12.50"},
            {"day", ColumnType::Date, "1969-12-31", -1},
            {"at", ColumnType::DateTime, local_datetime("2000-01-01T00:00:00.500000"), 946684800500000},
            {"txt", ColumnType::Text, "Grüße"}});
}

TEST(BigQuerySql, FailuresCarryBigQuerysMessage) {
    BigQuery b = connect();
    // 400: the query is refused.
    const std::string invalid = error_of([&] { b.sql_request("SELECT nonsense(", ""); });
    EXPECT_NE(invalid.find("syntax error"), std::string::npos) << invalid;
    // 404: a table that is not there.
    EXPECT_EQ(error_of([&] { b.sql_request("SELECT * FROM `qv-project.sales.nowhere`", ""); }),
              "Not found: relation \"sales.nowhere\" does not exist");
    EXPECT_THROW(b.sql_request("SELECT * FROM `sales.nowhere`", ""), BigQueryError);
}

// Short waits, so that a test of a bad day at the service takes milliseconds.
BigQuery::Timing quick_timing() {
    BigQuery::Timing t;
    t.retry = {.max_attempts = 4, .base_delay = 2ms, .max_delay = 8ms, .deadline = 10s};
    t.job_timeout = 10s;
    t.first_poll = 1ms;
    t.max_poll = 4ms;
    return t;
}


size_t count_method(size_t before, const std::string& method) {
    const auto seen = authorized_since(before);
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [&](const auto& r) { return r.method == method; }));
}

TEST(BigQueryRetry, PassingFailuresAreRetriedOthersAreNot) {
    using peers::bigquery_fault;
    auto& peer = BigQueryEnv::peer();
    const peers::PeerFault rate = bigquery_fault(403, "rateLimitExceeded", "Exceeded rate limits: too many api requests per user");
    const peers::PeerFault busy = bigquery_fault(503, "backendError", "Error encountered during execution. Retrying may solve the problem.");
    const peers::PeerFault reset{};  // the connection breaks midway through the reply
    struct Case {
        std::string name, route;
        std::vector<peers::PeerFault> faults;
        size_t posts, gets;  //!< requests sent for a query of three rows in two pages
        size_t retries;
        std::string error;  //!< empty: the query succeeds
    };
    const std::vector<Case> cases = {
        {"429 then success", "query", {bigquery_fault(429, "", "Too many requests")}, 2, 1, 1, ""},
        {"rate limit in a 403", "query", {rate}, 2, 1, 1, ""},
        {"503 twice", "query", {busy, busy}, 3, 1, 2, ""},
        {"500, 502 and 504", "query",
         {bigquery_fault(500, "internalError", "x"), bigquery_fault(502, "badGateway", "y"), bigquery_fault(504, "", "z")}, 4, 1, 3, ""},
        {"reset before the query", "query", {reset}, 2, 1, 1, ""},
        {"reset mid-result", "results", {reset}, 1, 2, 1, ""},
        {"invalid query is not retried", "query", {bigquery_fault(400, "invalidQuery", "Syntax error: Unexpected end of script")},
         1, 0, 0, "Syntax error: Unexpected end of script"},
        {"quota is not retried", "query", {bigquery_fault(403, "quotaExceeded", "Quota exceeded: Your project exceeded quota")},
         1, 0, 0, "Quota exceeded: Your project exceeded quota"},
        {"a service that never recovers", "query", std::vector<peers::PeerFault>(6, busy), 4, 0, 3,
         "Error encountered during execution. Retrying may solve the problem."},
        {"results that never recover", "results", std::vector<peers::PeerFault>(6, reset), 1, 4, 3, "transfer closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BigQuery b(credentials(BigQueryEnv::key_file("key.json")));
        b.set_timing(quick_timing());
        b.get_database_list();  // logged in before the count
        peer.faults().clear();
        peer.faults().add(c.route, c.faults);
        logs().clear();
        const size_t before = api_requests();
        const int runs = peer.queries_run();
        const std::string error = error_of([&] {
            EXPECT_EQ(b.sql_request("SELECT n FROM `sales.facts` ORDER BY n", "").row_count(), 3u);
        });
        if (c.error.empty()) {
            EXPECT_EQ(error, "(no error)");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        EXPECT_EQ(count_method(before, "POST"), c.posts);
        EXPECT_EQ(count_method(before, "GET"), c.gets);
        EXPECT_EQ(logs().count("info"), c.retries) << logs().text();
        EXPECT_LE(peer.queries_run() - runs, 1) << "the query ran at most once";
    }
    peer.faults().clear();
}

TEST(BigQueryRetry, AQueryLostOnTheWayBackRunsOnce) {
    auto& peer = BigQueryEnv::peer();
    BigQuery b(credentials(BigQueryEnv::key_file("key.json")));
    b.set_timing(quick_timing());
    b.get_database_list();
    peer.faults().add("query", {peers::PeerFault{.after = true}});
    logs().clear();
    const size_t before = api_requests();
    const int runs = peer.queries_run();
    EXPECT_EQ(b.sql_request("SELECT 1 AS one", "").to_values(), (std::vector<std::vector<Value>>{{1}}));
    EXPECT_EQ(peer.queries_run(), runs + 1);
    const auto seen = authorized_since(before);
    ASSERT_EQ(seen.size(), 2u);
    const Value first = Value::parse(seen[0].body), second = Value::parse(seen[1].body);
    EXPECT_EQ(first["requestId"], second["requestId"]) << "the retry repeats the request id";
    EXPECT_EQ(first["requestId"].get<std::string>().size(), 36u);
    EXPECT_EQ(logs().count("info"), 1u);
    EXPECT_NE(logs().text().find("info BigQuery: retry 1 of 3 in "), std::string::npos) << logs().text();
}

TEST(BigQueryJobs, SlowJobsFailedJobsAndLocations) {
    auto& peer = BigQueryEnv::peer();
    BigQuery b(credentials(BigQueryEnv::key_file("key.json")));
    b.set_timing(quick_timing());
    // A slow job is polled until it ends; its timeout goes with the query.
    size_t before = api_requests();
    peer.delay_next_queries(1, 5);
    EXPECT_EQ(b.sql_request("SELECT 5 AS five", "").to_values(), (std::vector<std::vector<Value>>{{5}}));
    EXPECT_EQ(count_method(before, "GET"), 6u);
    EXPECT_EQ(last_query()["jobTimeoutMs"], "10000");

    // A job that never ends is waited for no longer than its timeout.
    BigQuery::Timing t = quick_timing();
    t.job_timeout = 300ms;
    b.set_timing(t);
    peer.delay_next_queries(1, -1);
    const std::string slow = error_of([&] { b.sql_request("SELECT 6 AS six", ""); });
    EXPECT_NE(slow.find("did not finish within its timeout of 0.3 s"), std::string::npos) << slow;
    EXPECT_EQ(slow.substr(0, 21), "BigQuery job job_peer") << slow;
    EXPECT_EQ(last_query()["jobTimeoutMs"], "300");
    b.set_timing(quick_timing());

    // A job that ends with an error gives BigQuery's message, and is not polled again.
    peer.fail_next_job("invalidQuery", "Query error: division by zero: 1 / 0 at [1:8]");
    before = api_requests();
    EXPECT_EQ(error_of([&] { b.sql_request("SELECT 8 AS x", ""); }), "Query error: division by zero: 1 / 0 at [1:8]");
    EXPECT_EQ(count_method(before, "GET"), 1u);

    // A job in the EU is polled in the EU.
    BigQuery eu(credentials(BigQueryEnv::key_file("eu.json", {{"project_id", "qv-empty"}})));
    eu.set_timing(quick_timing());
    before = api_requests();
    peer.delay_next_queries(1);
    EXPECT_EQ(eu.sql_request("SELECT 7 AS seven", "").to_values(), (std::vector<std::vector<Value>>{{7}}));
    const auto seen = authorized_since(before);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].target.find("location=EU"), std::string::npos) << seen[1].target;
}

} // namespace
} // namespace qv
