// Cancel against the test ClickHouse server (through the forwarding peer, which lets the old server run the
// parameterised KILL QUERY): a slow statement runs on one engine object while a Cancel request for the same
// session record arrives on another, as two HTTP requests of one client do.
#include "common/crypto.h"
#include "common/test_servers.h"
#include "common/test_support.h"
#include "connectors/connector_clickhouse.h"
#include "peers/clickhouse_peer.h"
#include "xmla/request_xml.h"
#include "xmla/ssas2008.h"
#include "xmla/xml_templates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

Value credentials(int port = 0) {
    return testing::ch_credentials(port, {{"query_timeout", 120}});
}

const std::string kCubeScript = "--olap_source Facts\\nSELECT\\n--olap_measures\\n  sum(f.amount) AS facts_amount "
                                "--translation=`Amount`\\n--olap_dimensions\\n, f.city AS facts_city "
                                "--translation=`City`\\nFROM {catalog}.facts f\\n";

class ClickHouseCancel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        catalog_ = "qv_exec_ch_" + hex_encode(random_bytes(4));
        ClickHouse admin(credentials());
        std::string script = kCubeScript;
        script.replace(script.find("{catalog}"), 9, catalog_);
        for (const std::string& sql : {
                 "CREATE DATABASE " + catalog_,
                 "CREATE TABLE " + catalog_ + ".olap_definition (id String, definition String) ENGINE = Memory",
                 "INSERT INTO " + catalog_ + ".olap_definition VALUES ('Facts', '" + script + "')",
                 "CREATE TABLE " + catalog_ + ".facts (city String, amount Float64) ENGINE = Memory",
                 "INSERT INTO " + catalog_ + ".facts VALUES ('Berlin', 1.5)",
             })
            admin.run(sql);
        peer_ = std::make_unique<peers::ClickHousePeer>(testing::required_env("QV_TEST_CH_HOST"), testing::ch_port());
    }
    static void TearDownTestSuite() {
        peer_.reset();
        ClickHouse(credentials()).run("DROP DATABASE IF EXISTS " + catalog_);
    }

    static std::unique_ptr<SSAS2008> engine(SqliteCacheBase& store) {
        const Value settings = {{"WRITE_LOG", false}, {"MAX_ROWS", 1000}};
        return std::make_unique<SSAS2008>(std::make_unique<ClickHouse>(credentials(peer_->port())),
                                          CacheApp("cancel-record", store), "alice", Value::array(), settings,
                                          &store);
    }

    static inline std::string catalog_;
    static inline std::unique_ptr<peers::ClickHousePeer> peer_;
};

TEST_F(ClickHouseCancel, ASlowStatementIsEndedByACancelFromAnotherRequest) {
    const testing::DumpDirectory dumps;
    SqliteCacheBase store(dumps.log().parent_path() / "cache.db");
    const std::string cancel = pretty_print_request(
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header/><soap:Body>"
        "<Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><Command><Cancel/></Command></Execute>"
        "</soap:Body></soap:Envelope>");

    // Nothing runs yet: the Cancel is answered and calls nothing.
    const size_t sent_before = peer_->queries().size();
    EXPECT_EQ(engine(store)->get_response(cancel), xml_template(35));
    EXPECT_EQ(peer_->queries().size(), sent_before);

    AxesFields axes;
    axes.columns_measures = {"F000_Amount"};
    axes.columns = {"Measures"};
    axes.measures = axes.columns_measures;
    auto running = std::async(std::launch::async, [&] {
        auto e = engine(store);
        e->load_cube_definition(catalog_, "Facts");
        return e->statement_reply("slow", catalog_,
                                  "SELECT count() AS F000_FACTS_AMOUNT FROM numbers(100000000000000) "
                                  "WHERE sipHash64(number) = 0",
                                  axes, Value::object());
    });
    // Wait until the statement's query id is in the record and the server runs the query under it.
    ClickHouse watcher(credentials());
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
        const Value id = CacheApp("cancel-record", store).get_cache("running_query_id");
        seen = id.is_string() &&
               watcher.run("SELECT count() FROM system.processes WHERE query_id = " +
                           watcher.dialect().quote_literal(id.get<std::string>()))
                       .to_values().at(0).at(0) == 1;
        if (!seen)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(engine(store)->get_response(cancel), xml_template(35));
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    const std::string reply = running.get();
    EXPECT_NE(reply.find("Code: 394"), std::string::npos) << reply; // the engine's "Query was cancelled"
    EXPECT_NE(reply.find("<Error "), std::string::npos) << reply;
    EXPECT_TRUE(CacheApp("cancel-record", store).get_cache("running_query_id").is_null());
}

} // namespace
} // namespace qv
