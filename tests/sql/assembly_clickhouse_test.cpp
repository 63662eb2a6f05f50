// SQL assembly on the test ClickHouse server. That server is old: it knows no GROUPING SETS, so the
// queries go through the forwarding peer, which runs each grouped query as a UNION ALL of one GROUP BY per
// grouping set; and it joins one table per SELECT, so the cube here keeps one join per source.
#include "common/crypto.h"
#include "common/test_support.h"
#include "connectors/connector_clickhouse.h"
#include "definitions/cube_model.h"
#include "definitions/db_methods.h"
#include "peers/clickhouse_peer.h"
#include "sql/sql_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace qv {
namespace {

Value credentials(int port) {
    return {{"host", testing::required_env("QV_TEST_CH_HOST")},
            {"port", port},
            {"user", testing::required_env("QV_TEST_CH_USER")},
            {"password", testing::required_env("QV_TEST_CH_PASSWORD")},
            {"secure", false}};
}

class AssemblyClickHouse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("QUORVAN_SQL_PARSER", "off", 0);
        port_ = std::stoi(testing::required_env("QV_TEST_CH_PORT"));
        db_ = "qv_asm_" + hex_encode(random_bytes(4));
        ClickHouse admin(credentials(port_));
        for (const std::string& sql : {
                 "CREATE DATABASE " + db_,
                 "CREATE TABLE " + db_ + ".stores (store_id Int32, region String) ENGINE = Memory",
                 "INSERT INTO " + db_ + ".stores VALUES (1, 'North'), (2, 'North'), (3, 'South')",
                 "CREATE TABLE " + db_ + ".sales (store_id Int32, amount Decimal(10, 2), qty Int32) ENGINE = Memory",
                 "INSERT INTO " + db_ + ".sales VALUES (1, 100.00, 1), (2, 250.50, 2), (3, 75.25, 3), (1, 10.00, 4)",
                 "CREATE TABLE " + db_ + ".budget (store_id Int32, plan Decimal(10, 2)) ENGINE = Memory",
                 "INSERT INTO " + db_ + ".budget VALUES (1, 1000.00), (4, 4000.00)",
             })
            admin.run(sql);
        peer_ = std::make_unique<peers::ClickHousePeer>(testing::required_env("QV_TEST_CH_HOST"), port_);
    }
    static void TearDownTestSuite() {
        peer_.reset();
        ClickHouse(credentials(port_)).run("DROP DATABASE IF EXISTS " + db_);
    }

    //! The rows of the assembled query, each cell in its text form, sorted.
    static std::vector<std::vector<std::string>> run(QueryParts parts) {
        ClickHouse ch(credentials(peer_->port()));
        const CubeModel cube(DB_METHODS().get_cube_definition(script(), "alice", Value::array()));
        AssemblyRequest r{cube, ch.dialect()};
        r.cube_name = "Sales";
        r.settings.max_rows = 1000;
        const std::string sql = sql_from_parts(r, parts);
        const ResultTable table = ch.sql_request(sql, db_);
        std::vector<std::vector<std::string>> rows;
        for (std::size_t i = 0; i < table.row_count(); ++i) {
            auto& row = rows.emplace_back();
            for (std::size_t c = 0; c < table.columns().size(); ++c) {
                const Value v = table.value(i, c);
                row.push_back(v.is_string() ? v.get<std::string>() : v.dump());
            }
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    static std::string script() {
        return "--olap_source Sales\nSELECT\n--olap_measures\n  sum(s.amount) AS amount\n, sum(s.qty) AS qty\n"
               "FROM " + db_ + ".sales s\nLEFT JOIN " + db_ + ".stores st ON st.store_id = s.store_id\n\n"
               "--olap_source Budget\nSELECT\n--olap_measures\n  sum(bu.plan) AS plan\n"
               "FROM " + db_ + ".budget bu\nLEFT JOIN " + db_ + ".stores st ON st.store_id = bu.store_id\n\n"
               "--olap_source Counts\nSELECT\n--olap_measures\n  count(*) AS count\nFROM " + db_ + ".sales\n\n"
               "--olap_source Stores\nSELECT\n--olap_dimensions\n  st.region AS region\nFROM " + db_ + ".stores st\n";
    }
    static QueryParts parts(const SqlDialect& d, bool with_plan) {
        QueryParts p;
        p.sql_text_select.set("region", d.if_null(d.tostring_text("st.region"), "''") + " as REGION_GR");
        p.sql_text_select.set("amount", "   sum(s.amount) as F000_AMOUNT");
        if (with_plan) p.sql_text_select.set("plan", "   sum(bu.plan) as F001_PLAN");
        p.sql_text_group.set("region", "REGION_GR");
        p.dimension_0 = {"region"};
        return p;
    }

    static inline int port_ = 0;
    static inline std::string db_;
    static inline std::unique_ptr<peers::ClickHousePeer> peer_;
};

TEST_F(AssemblyClickHouse, OneSourceWithSubtotals) {
    const ClickHouseDialect d;
    EXPECT_EQ(run(parts(d, false)), (std::vector<std::vector<std::string>>{
                                        {"North", "360.50"}, {"South", "75.25"}, {"[All]", "435.75"}}));
}

TEST_F(AssemblyClickHouse, MemberSearchAndCountWithoutColumns) {
    const ClickHouseDialect d;
    QueryParts search = parts(d, false);
    search.sql_text_select.set("cChildren", "   min_on as cChildren");
    search.sql_text_where.set("region", d.ilike(d.if_null(d.tostring_text("st.region"), "''"), "'%ort%'"));
    EXPECT_EQ(run(search), (std::vector<std::vector<std::string>>{{"North", "360.50", "1"}, {"[All]", "360.50", "1"}}));

    QueryParts count;
    count.sql_text_select.set("count", "   count(*) as F000_COUNT");
    count.dimension_0 = {};
    EXPECT_EQ(run(count), (std::vector<std::vector<std::string>>{{"4"}}));
}

// Not here: two grouped queries side by side. This server merges the equally named columns of the two
// sides of a FULL JOIN into one, so the combined select list cannot name them by side; the servers that
// know GROUPING SETS join them as written (the PostgreSQL tests run that form).

} // namespace
} // namespace qv
