// Member keys that careless SQL would break or widen (quotes, backslashes, a line break, "%" and "_", text
// that reads as SQL) or that a careless reader of member names would cut short (brackets: Excel writes a key's
// "]" doubled) go from an Excel statement through the request reader, statement translation, filter
// conditions, SQL assembly and the real connector to the engine, and select exactly the rows of their key:
// on PostgreSQL (the Greenplum connector), MariaDB (the StarRocks connector), ClickHouse (through the
// forwarding peer, which lets the old server take the connector's query parameters), and through the Trino,
// BigQuery and Snowflake connectors to their protocol peers, which run the SQL on the test PostgreSQL. The
// rows and the cube script are put into each engine as hex, so no quoting of ours is trusted by the set-up.
//
// No key holds a NUL: XML 1.0 has no way to write U+0000 (not even as a character reference), so no Excel
// request can name such a member on any engine.
#include "common/crypto.h"
#include "common/mdx_names.h"
#include "common/test_servers.h"
#include "connectors/connector_clickhouse.h"
#include "e2e/excel_flow.h"
#include "peers/bigquery_peer.h"
#include "peers/clickhouse_peer.h"
#include "peers/snowflake_peer.h"
#include "peers/trino_peer.h"
#include "render/dataset_reader.h"
#include "xmla/request_xml.h"
#include "xmla/ssas2008.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace qv {
namespace {

//! Each key's amount is a power of two of its own, so a sum names exactly the rows it took.
const std::vector<std::string> kKeys = {
    "it's",       "''",     "back\\slash", "ends in a backslash\\", "\\'",  "two\nlines", "100%", "1000",
    "a_b",        "axb",    "%",           "_",                     "x' OR '1'='1", "--", "/* c */", "tab\there",
    "Grüße, 東京", "plain",  "a]b",         "]",                     "a]]b", "x]",       "[x]",  "a[b",
    "a,[b",       "x].&[y", "(x",          "x)",
    // Line and paragraph separators other than the line feed: characters of the literal, no line ends.
    "next\u0085line", "line\u2028sep", "say \"hi\"",
};

double amount_of(size_t i) { return static_cast<double>(1u << i); }

//! The member of `key` as Excel names it: with its level part, the key's "]" doubled.
std::string member(const std::string& key) { return "[dimension].[Label].[Label].&[" + bracket_quoted(key) + "]"; }

std::string cube_script(const std::string& schema) {
    return "--olap_source Facts\nSELECT\n--olap_measures\n  sum(f.amount) AS facts_amount --translation=`Amount`\n"
           "FROM " + schema + ".facts f\nLEFT JOIN " + schema + ".labels l ON l.id = f.label_id\n\n"
           "--olap_source Labels\nSELECT\n--olap_dimensions\n  l.label AS labels_label --translation=`Label`\n"
           "FROM " + schema + ".labels l\n";
}

//! An engine the tests run for real: how to reach it, and how to run set-up SQL on it.
struct Engine {
    std::string server_db;
    Value credentials;
    std::string catalog;  //!< as Excel names it in its requests
    std::string schema;   //!< where the tables stand, as SQL names it
    std::function<void(const std::string&)> exec;
    //! A text literal of `text` spelled without quoting: the engine decodes it from hex.
    std::function<std::string(const std::string&)> from_hex;
    //! The engine's column types for a text, an id and an amount, and what follows a table's columns.
    std::string text_type, id_type, number_type, table_options = "";
    //! CONVERT_FIELDS_TO_STRING: off where the test server lacks the engine's text cast (MariaDB has no
    //! CAST(... AS STRING), which StarRocks has).
    bool convert_fields_to_string = true;
    //! Whether the test server runs a statement with a field on an axis: MariaDB lacks GROUPING(), which
    //! StarRocks has.
    bool lists_members = true;
};

void load_facts(const Engine& e) {
    const auto table = [&](const std::string& name, const std::string& columns) {
        e.exec("CREATE TABLE " + e.schema + "." + name + " (" + columns + ")" + e.table_options);
    };
    table("olap_definition", "id " + e.text_type + ", definition " + e.text_type);
    e.exec("INSERT INTO " + e.schema + ".olap_definition VALUES ('Facts', " + e.from_hex(cube_script(e.schema)) +
           ")");
    table("labels", "id " + e.id_type + ", label " + e.text_type);
    table("facts", "label_id " + e.id_type + ", amount " + e.number_type);
    std::string labels, facts;
    for (size_t i = 0; i < kKeys.size(); ++i) {
        const std::string id = std::to_string(i), sep = i ? ", " : "";
        labels += sep + "(" + id + ", " + e.from_hex(kKeys[i]) + ")";
        facts += sep + "(" + id + ", " + std::to_string(amount_of(i)) + ")";
    }
    e.exec("INSERT INTO " + e.schema + ".labels VALUES " + labels);
    e.exec("INSERT INTO " + e.schema + ".facts VALUES " + facts);
}

std::string pg_from_hex(const std::string& text) {
    return "convert_from(decode('" + hex_encode(text) + "', 'hex'), 'UTF8')";
}

//! An engine reached through a protocol peer: its tables in schema `schema` of the peers' PostgreSQL
//! database `db`.
Engine peer_engine(std::string server_db, Value credentials, std::string catalog, std::string schema,
                   const std::string& db) {
    return Engine{std::move(server_db),
                  std::move(credentials),
                  std::move(catalog),
                  std::move(schema),
                  [db](const std::string& sql) { testing::pg_exec(sql, db); },
                  pg_from_hex,
                  "text",
                  "integer",
                  "double precision"};
}

class HostileKeys : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { suffix_ = hex_encode(random_bytes(4)); }

    //! Engine `name` with its tables loaded, made on first use: ctest runs each engine's tests in a process
    //! of its own, side by side.
    static const Engine& engine(const std::string& name) {
        if (const auto it = engines_.find(name); it != engines_.end()) return it->second;
        const Engine& e = engines_.emplace(name, make_engine(name)).first->second;
        load_facts(e);
        return e;
    }

    static Engine make_engine(const std::string& name) {
        if (name == "Greenplum") {
            const std::string schema = "qv_hostile_pg_" + suffix_;
            testing::pg_exec("CREATE SCHEMA " + schema);
            return Engine{"Greenplum",       testing::pg_credentials(),
                          schema,            schema,
                          [](const std::string& sql) { testing::pg_exec(sql); },
                          pg_from_hex,       "text",
                          "integer",         "double precision"};
        }
        if (name == "StarRocks") {
            const std::string db = "qv_hostile_my_" + suffix_;
            testing::my_exec("CREATE DATABASE " + db);
            return Engine{
                "StarRocks", testing::my_credentials(), db, db,
                [](const std::string& sql) { testing::my_exec(sql); },
                [](const std::string& text) { return "CONVERT(UNHEX('" + hex_encode(text) + "') USING utf8mb4)"; },
                "TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin", "INT", "DOUBLE", "", false, false};
        }
        if (name == "ClickHouse") {
            const std::string db = "qv_hostile_ch_" + suffix_;
            ClickHouse(testing::ch_credentials()).run("CREATE DATABASE " + db);
            ch_peer_ = std::make_unique<peers::ClickHousePeer>(testing::required_env("QV_TEST_CH_HOST"),
                                                               testing::ch_port());
            return Engine{"ClickHouse", testing::ch_credentials(ch_peer_->port()), db, db,
                          [](const std::string& sql) { ClickHouse(testing::ch_credentials()).run(sql); },
                          [](const std::string& text) { return "unhex('" + hex_encode(text) + "')"; },
                          "String", "Int32", "Float64", " ENGINE = Memory"};
        }
        return peer_engine_of(name);
    }

    // Trino, BigQuery and Snowflake through their peers, on one PostgreSQL database of this binary, a schema each.
    static Engine peer_engine_of(const std::string& name) {
        if (peers_db_.empty()) {
            peers_db_ = testing::unique_name("qv_hostile_peers");
            testing::pg_exec("CREATE DATABASE " + peers_db_);
            cert_dir_ = std::make_unique<testing::TempDir>();
            cert_ = peers::make_test_cert(cert_dir_->path());
        }
        const std::string conninfo = testing::required_env("QV_TEST_PG_DSN") + " dbname=" + peers_db_;
        const std::string schema = to_lower(name) + "_keys";
        testing::pg_exec("CREATE SCHEMA " + schema, peers_db_);
        if (name == "Trino") {
            peers::TrinoPeerOptions trino;
            trino.catalogs = {{"keys", conninfo}};
            trino.user = "ann";
            trino.password = kPassword;
            trino.cert = cert_;
            trino.page_rows = 100;
            trino_peer_ = std::make_unique<peers::TrinoPeer>(trino);
            return peer_engine("Trino",
                               {{"host", "127.0.0.1"},
                                {"port", trino_peer_->port()},
                                {"user", "ann"},
                                {"password", kPassword},
                                {"catalog", "keys"},
                                {"http_scheme", "https"},
                                {"verify", cert_.cert_file}},
                               schema, schema, peers_db_);
        }
        if (name == "BigQuery") {
            const peers::TestKeyPair key = peers::make_test_key_pair();
            const std::string email = "quorvan@qv-keys.iam.gserviceaccount.com";
            peers::BigQueryPeerOptions bigquery;
            bigquery.projects = {{"qv-keys", conninfo}};
            bigquery.client_email = email;
            bigquery.public_key_pem = key.public_pem;
            bigquery.cert = cert_;
            bigquery.page_rows = 100;
            bigquery_peer_ = std::make_unique<peers::BigQueryPeer>(bigquery);
            const auto key_path = cert_dir_->path() / "key.json";
            testing::write_file(key_path, Value({{"type", "service_account"},
                                                 {"project_id", "qv-keys"},
                                                 {"private_key_id", "kid-1"},
                                                 {"private_key", key.private_pem},
                                                 {"client_email", email},
                                                 {"client_id", "1"},
                                                 {"token_uri", bigquery_peer_->token_uri()}})
                                              .dump());
            return peer_engine(
                "BigQuery",
                {{"key_path", key_path.string()}, {"api_root", bigquery_peer_->api_root()}, {"verify", cert_.cert_file}},
                schema, schema, peers_db_);
        }
        if (name != "Snowflake") throw std::invalid_argument("no engine " + name);
        peers::SnowflakePeerOptions snowflake;
        snowflake.password = kPassword;
        snowflake.databases = {{"QVKEYS", conninfo}};
        snowflake.warehouses = {"WH"};
        snowflake.cert = cert_;
        snowflake.inline_rows = 100;
        snowflake_peer_ = std::make_unique<peers::SnowflakePeer>(snowflake);
        // Excel names a Snowflake catalog "DATABASE SCHEMA".
        return peer_engine("Snowflake",
                           {{"user", "ann"},
                            {"password", kPassword},
                            {"account", "qvtest.eu-central-1"},
                            {"warehouse", "WH"},
                            {"schema", "QVKEYS." + to_upper(schema)},
                            {"host", "127.0.0.1"},
                            {"port", snowflake_peer_->port()},
                            {"protocol", "https"},
                            {"verify", cert_.cert_file}},
                           "QVKEYS " + to_upper(schema), schema, peers_db_);
    }

    static void TearDownTestSuite() {
        trino_peer_.reset();
        bigquery_peer_.reset();
        snowflake_peer_.reset();
        ch_peer_.reset();
        cert_dir_.reset();
        if (!peers_db_.empty()) testing::pg_exec("DROP DATABASE IF EXISTS " + peers_db_ + " WITH (FORCE)");
        if (engines_.count("Greenplum"))
            testing::pg_exec("DROP SCHEMA IF EXISTS " + engines_.at("Greenplum").schema + " CASCADE");
        if (engines_.count("StarRocks")) testing::my_exec("DROP DATABASE IF EXISTS " + engines_.at("StarRocks").schema);
        if (engines_.count("ClickHouse"))
            ClickHouse(testing::ch_credentials()).run("DROP DATABASE IF EXISTS " + engines_.at("ClickHouse").schema);
    }

    //! The reply to `statement` on the catalog of engine `on` (the test's own by default), as Excel sends it (an
    //! Execute envelope).
    std::string ask(const std::string& statement, const std::string& on = "") {
        const Engine& e = engine(on.empty() ? GetParam() : on);
        const Value settings = {{"WRITE_LOG", false}, {"MAX_ROWS", 1000},
                                {"CONVERT_FIELDS_TO_STRING", e.convert_fields_to_string}};
        SSAS2008 engine(make_connector(e.server_db, e.credentials, false), CacheApp("hostile", store_), "alice",
                        Value::array(), settings, &store_);
        const auto reply = engine.get_response(pretty_print_request(excel::execute(statement, e.catalog)));
        return reply.value_or("(no reply)");
    }

    //! The one cell of a reply, as a number; fails the test on an error reply.
    static double only_cell(const std::string& reply) {
        EXPECT_EQ(reply.find("<Error"), std::string::npos) << reply;
        const auto cells = testing::DataSetReader(reply).cells();
        if (cells.size() != 1) {
            ADD_FAILURE() << "not one cell: " << reply;
            return -1;
        }
        const std::string& cell = cells[0];
        const size_t eq = cell.find('='), bar = cell.find('|');
        return std::stod(cell.substr(eq + 1, bar - eq - 1));
    }

    const testing::DumpDirectory dumps_;  // a failing query's dump lands in a temp log folder
    SqliteCacheBase store_{dumps_.log().parent_path() / "cache.db"};
    static inline const std::string kPassword = "pw-" + hex_encode(random_bytes(6));
    static inline std::string suffix_;
    static inline std::map<std::string, Engine> engines_;
    static inline std::unique_ptr<peers::ClickHousePeer> ch_peer_;
    static inline std::string peers_db_;
    static inline std::unique_ptr<testing::TempDir> cert_dir_;
    static inline peers::TestCert cert_;
    static inline std::unique_ptr<peers::TrinoPeer> trino_peer_;
    static inline std::unique_ptr<peers::BigQueryPeer> bigquery_peer_;
    static inline std::unique_ptr<peers::SnowflakePeer> snowflake_peer_;
};

TEST_P(HostileKeys, EachKeyInTheSlicerSelectsExactlyItsRows) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
        SCOPED_TRACE("key " + std::to_string(i) + ": " + kKeys[i]);
        EXPECT_EQ(only_cell(ask("SELECT  FROM [Facts] WHERE (" + member(kKeys[i]) + ",[Measures].[Amount])" +
                                excel::kCellProperties)),
                  amount_of(i));
    }
}

TEST_P(HostileKeys, AFilterListOfLookAlikeKeysSelectsExactlyThoseRows) {
    // Pairs a wildcard, a lost escape or a key cut at its first "]" would merge with their neighbours.
    const std::vector<std::vector<size_t>> lists = {{6, 7},   {8},         {10},        {11, 9},    {0, 1, 4}, {2, 3},
                                                    {12},     {18, 20},    {19, 21, 22}, {23, 24, 25},
                                                    {26, 27}};
    for (const auto& list : lists) {
        std::string members;
        double want = 0;
        for (const size_t i : list) {
            members += (members.empty() ? "" : ",") + member(kKeys[i]);
            want += amount_of(i);
        }
        SCOPED_TRACE(members);
        EXPECT_EQ(only_cell(ask("SELECT  FROM (SELECT ({" + members + "}) ON COLUMNS  FROM [Facts]) WHERE "
                                "([Measures].[Amount])" +
                                excel::kCellProperties)),
                  want);
    }
}

// Excel names a member by the unique name a reply gave it: the members the rows list go back as a filter
// list, and the rows show each of them with exactly the rows of its key. The names are the same on every
// engine; where the test server cannot list them (MariaDB), they come from the PostgreSQL reply.
TEST_P(HostileKeys, TheMemberNamesOfAReplySelectExactlyTheirRows) {
    const std::string rows = excel::drilled_level("Label") + " ON ROWS  FROM ";
    const std::string columns = "SELECT {[Measures].[Amount]}" + excel::kDimensionProperties + " ON COLUMNS , ";
    const auto listed = [&](const testing::DataSetReader& reply) {
        std::map<std::string, std::string> names;  // caption -> unique name
        const auto unames = reply.members("Axis1"), captions = reply.members("Axis1", "Caption");
        if (unames.size() != 1 || captions.size() != 1) {
            ADD_FAILURE() << "not one hierarchy on rows";
            return names;
        }
        for (size_t m = 0; m < unames[0].size(); ++m)
            if (unames[0][m] != "[dimension].[Label].[All]") names[captions[0][m]] = unames[0][m];
        return names;
    };
    const testing::DataSetReader all(ask(columns + rows + "[Facts]" + excel::kCellProperties,
                                         engine(GetParam()).lists_members ? GetParam() : "Greenplum"));
    const auto names = listed(all);
    ASSERT_EQ(names.size(), kKeys.size());
    std::string chosen;
    for (const auto& [caption, name] : names) chosen += (chosen.empty() ? "" : ",") + name;
    if (!engine(GetParam()).lists_members) {
        // The names in a slicer instead: its sum is the sum of all the keys' rows.
        EXPECT_EQ(only_cell(ask("SELECT  FROM (SELECT ({" + chosen + "}) ON COLUMNS  FROM [Facts]) WHERE "
                                "([Measures].[Amount])" + excel::kCellProperties)),
                  amount_of(kKeys.size()) - 1);
        return;
    }
    const testing::DataSetReader filtered(
        ask(columns + rows + "(SELECT ({" + chosen + "}) ON COLUMNS  FROM [Facts])" + excel::kCellProperties));
    ASSERT_EQ(listed(filtered), names);
    // One cell a row: the row's member is the key whose rows it sums.
    const auto captions = filtered.members("Axis1", "Caption")[0];
    const auto tuples = filtered.tuples("Axis1");
    std::map<size_t, double> cell;
    for (const std::string& c : filtered.cells()) {
        const size_t eq = c.find('='), bar = c.find('|');
        cell[std::stoul(c.substr(0, eq))] = std::stod(c.substr(eq + 1, bar - eq - 1));
    }
    size_t checked = 0;
    for (size_t r = 0; r < tuples.size(); ++r) {
        const std::string& caption = captions.at(static_cast<size_t>(tuples[r].at(0)));
        const auto key = std::find(kKeys.begin(), kKeys.end(), caption);
        if (key == kKeys.end()) continue;  // the All member's total
        SCOPED_TRACE(caption);
        EXPECT_EQ(cell[r], amount_of(static_cast<size_t>(key - kKeys.begin())));
        ++checked;
    }
    EXPECT_EQ(checked, kKeys.size());
}

// Excel's named-set query asks for the unique name of each member it names in an MDX string (quotes doubled as
// in the search box); the reply gives the name Excel sends back, which selects exactly the member's rows.
TEST_P(HostileKeys, TheNamedSetGivesNamesThatSelectTheirRows) {
    std::string members, on_columns;
    for (size_t i = 0; i < kKeys.size(); ++i) {
        const std::string mdx_string = replace_all(replace_all(member(kKeys[i]), "\"", "\"\""), "'", "''");
        members += "MEMBER [Measures].[XL_PT" + std::to_string(i) + "] AS 'strtomember(\"" + mdx_string +
                   "\").UniqueName' ";
        on_columns += (i ? "," : "") + std::string("[Measures].[XL_PT") + std::to_string(i) + "]";
    }
    const std::string reply =
        ask("WITH " + members + "SELECT {" + on_columns + "} ON 0 FROM [Facts] CELL PROPERTIES VALUE");
    ASSERT_EQ(reply.find("<Error"), std::string::npos) << reply;
    const testing::DataSetReader r(reply);
    const auto tuples = r.tuples("Axis0");
    const auto captions = r.members("Axis0", "Caption");
    ASSERT_EQ(captions.size(), 1u) << reply;
    std::map<std::string, std::string> got, want;  // calculated member -> the unique name it stands for
    for (const std::string& cell : r.cells()) {
        const size_t eq = cell.find('=');
        const size_t ordinal = std::stoul(cell.substr(0, eq));
        got[captions[0].at(static_cast<size_t>(tuples.at(ordinal).at(0)))] = cell.substr(eq + 1);
    }
    for (size_t i = 0; i < kKeys.size(); ++i) want[fmt::format("XL_PT{:05}", i)] = member(kKeys[i]);
    EXPECT_EQ(got, want);
    for (size_t i = 0; i < kKeys.size(); ++i) {
        SCOPED_TRACE("key " + std::to_string(i) + ": " + kKeys[i]);
        const auto name = got.find(fmt::format("XL_PT{:05}", i));
        if (name == got.end()) continue;
        EXPECT_EQ(only_cell(ask("SELECT  FROM [Facts] WHERE (" + name->second + ",[Measures].[Amount])" +
                                excel::kCellProperties)),
                  amount_of(i));
    }
}

// The search box of a filter: Excel writes the typed text as an MDX string inside the quoted set expression,
// each double quote doubled, then each single quote. The members found are exactly the keys holding the typed
// text, whatever it holds.
TEST_P(HostileKeys, TheSearchBoxFindsTheKeysThatHoldTheTypedText) {
    if (!engine(GetParam()).lists_members) return;  // MariaDB runs no statement with a field on an axis
    const auto mdx_string = [](const std::string& typed) {
        return replace_all(replace_all(typed, "\"", "\"\""), "'", "''");
    };
    for (const std::string typed : {"'", "''", "]", "\"]", "[x", "\\'", "%", "_", "\u2028", "\u0085", "x' OR '1'='1"}) {
        SCOPED_TRACE(typed);
        const std::string reply = ask(
            "WITH SET FilteredMembers As 'Head(Filter({AddCalculatedMembers([dimension].[Label].[Label].Members)}, "
            "InStr(1, [dimension].[Label].currentmember.member_caption, \"" + mdx_string(typed) +
            "\")>0),10001)' MEMBER [Measures].cChildren AS 'AddCalculatedMembers([dimension].[Label].currentmember."
            "Children).Count' SELECT {[Measures].cChildren} ON COLUMNS , Generate(FilteredMembers, Ascendants("
            "[dimension].[Label].currentmember))" + excel::kDimensionProperties + " ON ROWS  FROM [Facts]");
        ASSERT_EQ(reply.find("<Error"), std::string::npos) << reply;
        std::vector<std::string> found, want;
        const testing::DataSetReader r(reply);
        const auto unames = r.members("Axis0"), captions = r.members("Axis0", "Caption");
        for (size_t m = 0; !captions.empty() && m < captions[0].size(); ++m)
            if (unames[0][m] != "[dimension].[Label].[All]") found.push_back(captions[0][m]);
        for (const auto& key : kKeys)
            if (key.find(typed) != std::string::npos) want.push_back(key);
        std::sort(found.begin(), found.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(found, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, HostileKeys,
                         ::testing::Values("Greenplum", "StarRocks", "ClickHouse", "Trino", "BigQuery", "Snowflake"),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace qv
