// Member keys that careless SQL would break or widen (quotes, backslashes, a line break, "%" and "_", text
// that reads as SQL) go from an Excel statement through the request reader, statement translation, filter
// conditions, SQL assembly and the real connector to the engine, and select exactly the rows of their key:
// on PostgreSQL (the Greenplum connector), MariaDB (the StarRocks connector) and ClickHouse (through the
// forwarding peer, which lets the old server take the connector's query parameters). The rows and
// the cube script are put into each engine as hex, so no quoting of ours is trusted by the set-up.
#include "common/crypto.h"
#include "common/test_servers.h"
#include "connectors/connector_clickhouse.h"
#include "e2e/excel_flow.h"
#include "peers/clickhouse_peer.h"
#include "render/dataset_reader.h"
#include "xmla/request_xml.h"
#include "xmla/ssas2008.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace qv {
namespace {

//! Each key's amount is a power of two of its own, so a sum names exactly the rows it took.
const std::vector<std::string> kKeys = {
    "it's",       "''",     "back\\slash", "ends in a backslash\\", "\\'",  "two\nlines", "100%", "1000",
    "a_b",        "axb",    "%",           "_",                     "x' OR '1'='1", "--", "/* c */", "tab\there",
    "Grüße, 東京", "plain",
};

double amount_of(size_t i) { return static_cast<double>(1u << i); }

std::string member(const std::string& key) { return "[dimension].[Label].[Label].&[" + key + "]"; }

std::string cube_script(const std::string& catalog) {
    return "--olap_source Facts\nSELECT\n--olap_measures\n  sum(f.amount) AS facts_amount --translation=`Amount`\n"
           "FROM " + catalog + ".facts f\nLEFT JOIN " + catalog + ".labels l ON l.id = f.label_id\n\n"
           "--olap_source Labels\nSELECT\n--olap_dimensions\n  l.label AS labels_label --translation=`Label`\n"
           "FROM " + catalog + ".labels l\n";
}

//! An engine the tests run for real: how to reach it, and how to run set-up SQL on it.
struct Engine {
    std::string server_db;
    Value credentials;
    std::string catalog;
    std::function<void(const std::string&)> exec;
    //! A text literal of `text` spelled without quoting: the engine decodes it from hex.
    std::function<std::string(const std::string&)> from_hex;
    //! The engine's column types for a text, an id and an amount, and what follows a table's columns.
    std::string text_type, id_type, number_type, table_options = "";
    //! CONVERT_FIELDS_TO_STRING: off where the test server lacks the engine's text cast (MariaDB has no
    //! CAST(... AS STRING), which StarRocks has).
    bool convert_fields_to_string = true;
};

void load_facts(const Engine& e) {
    const auto table = [&](const std::string& name, const std::string& columns) {
        e.exec("CREATE TABLE " + e.catalog + "." + name + " (" + columns + ")" + e.table_options);
    };
    table("olap_definition", "id " + e.text_type + ", definition " + e.text_type);
    e.exec("INSERT INTO " + e.catalog + ".olap_definition VALUES ('Facts', " + e.from_hex(cube_script(e.catalog)) +
           ")");
    table("labels", "id " + e.id_type + ", label " + e.text_type);
    table("facts", "label_id " + e.id_type + ", amount " + e.number_type);
    std::string labels, facts;
    for (size_t i = 0; i < kKeys.size(); ++i) {
        const std::string id = std::to_string(i), sep = i ? ", " : "";
        labels += sep + "(" + id + ", " + e.from_hex(kKeys[i]) + ")";
        facts += sep + "(" + id + ", " + std::to_string(amount_of(i)) + ")";
    }
    e.exec("INSERT INTO " + e.catalog + ".labels VALUES " + labels);
    e.exec("INSERT INTO " + e.catalog + ".facts VALUES " + facts);
}

class HostileKeys : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        const std::string suffix = hex_encode(random_bytes(4));
        ch_peer_ =
            std::make_unique<peers::ClickHousePeer>(testing::required_env("QV_TEST_CH_HOST"), testing::ch_port());
        engines_["Greenplum"] = Engine{
            "Greenplum", testing::pg_credentials(), "qv_hostile_pg_" + suffix,
            [](const std::string& sql) { testing::pg_exec(sql); },
            [](const std::string& text) { return "convert_from(decode('" + hex_encode(text) + "', 'hex'), 'UTF8')"; },
            "text", "integer", "double precision"};
        engines_["StarRocks"] = Engine{
            "StarRocks", testing::my_credentials(), "qv_hostile_my_" + suffix,
            [](const std::string& sql) { testing::my_exec(sql); },
            [](const std::string& text) { return "CONVERT(UNHEX('" + hex_encode(text) + "') USING utf8mb4)"; },
            "TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin", "INT", "DOUBLE", "", false};
        engines_["ClickHouse"] = Engine{
            "ClickHouse", testing::ch_credentials(ch_peer_->port()), "qv_hostile_ch_" + suffix,
            [](const std::string& sql) { ClickHouse(testing::ch_credentials()).run(sql); },
            [](const std::string& text) { return "unhex('" + hex_encode(text) + "')"; },
            "String", "Int32", "Float64", " ENGINE = Memory"};
        testing::pg_exec("CREATE SCHEMA " + engines_["Greenplum"].catalog);
        testing::my_exec("CREATE DATABASE " + engines_["StarRocks"].catalog);
        ClickHouse(testing::ch_credentials()).run("CREATE DATABASE " + engines_["ClickHouse"].catalog);
        for (const auto& [name, engine] : engines_) load_facts(engine);
    }
    static void TearDownTestSuite() {
        testing::pg_exec("DROP SCHEMA IF EXISTS " + engines_["Greenplum"].catalog + " CASCADE");
        testing::my_exec("DROP DATABASE IF EXISTS " + engines_["StarRocks"].catalog);
        ClickHouse(testing::ch_credentials()).run("DROP DATABASE IF EXISTS " + engines_["ClickHouse"].catalog);
        ch_peer_.reset();
    }

    //! The reply to `statement` on the engine's catalog, as Excel sends it (an Execute envelope).
    std::string ask(const std::string& statement) {
        const Engine& e = engines_.at(GetParam());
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
    static inline std::map<std::string, Engine> engines_;
    static inline std::unique_ptr<peers::ClickHousePeer> ch_peer_;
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
    // Pairs a wildcard or a lost escape would merge with their neighbours.
    const std::vector<std::vector<size_t>> lists = {{6, 7}, {8}, {10}, {11, 9}, {0, 1, 4}, {2, 3}, {12}};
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

INSTANTIATE_TEST_SUITE_P(Engines, HostileKeys, ::testing::Values("Greenplum", "StarRocks", "ClickHouse"),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace qv
