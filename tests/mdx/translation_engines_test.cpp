// The SQL that statement translation writes itself, run on real engines: the member search's condition and
// Excel's named-set query on the test PostgreSQL (Greenplum dialect) and the test MariaDB (StarRocks dialect,
// whose literals honour backslashes). Each reads back exactly what the statement named.
#include "common/test_servers.h"
#include "connectors/connector_greenplum.h"
#include "connectors/connector_starrocks.h"
#include "definitions/cube_model.h"
#include "definitions/db_methods.h"
#include "mdx/statement_translation.h"

#include <gtest/gtest.h>

#include <memory>

namespace qv::mdx {
namespace {

using qv::testing::my_credentials;
using qv::testing::my_exec;
using qv::testing::pg_credentials;
using qv::testing::pg_exec;

const CubeModel& sales_cube() {
    static const CubeModel cube(DB_METHODS().get_cube_definition(
        qv::testing::read_file(std::string(QV_FIXTURE_DIR) + "/mdx/sales_cube.sql"), "ann",
        Value::array({"analysts"})));
    return cube;
}

// Store names a search can confuse: wildcards, quotes and backslashes typed as text.
const std::vector<std::string> kRegions = {"50%_o'k\\ north", "500_o'k\\", "50%xo'k\\", "50%_o'k",
                                           "X50%_O'K\\Y",     "O'Neil\\",  "North"};

std::string rows_sql(std::string_view table) {
    std::string sql = "CREATE TABLE " + std::string(table) +
                      " (store_id integer, region varchar(40), city varchar(40), store_name varchar(40), "
                      "closed_at date)";
    return sql;
}

// One engine with the sample cube's "stores" table, reached through its connector.
struct Engine {
    std::string name;
    std::unique_ptr<DbConnector> db;
    bool convert_fields_to_string = true;

    std::vector<std::string> column(const std::string& sql) {
        const ResultTable t = db->sql_request(sql, "");
        std::vector<std::string> out;
        for (size_t r = 0; r < t.row_count(); ++r)
            out.push_back(t.value(r, 0).get<std::string>());
        return out;
    }

    Translation translate(std::string_view mdx, std::vector<QueryParts>& calls) const {
        return translate_statement(mdx, "shop", sales_cube(), db->dialect(),
                                   {.convert_fields_to_string = convert_fields_to_string},
                                   [&calls](QueryParts& parts) {
                                       calls.push_back(parts);
                                       return std::string("SELECT 1");
                                   });
    }
};

class TranslationEngines : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        schema_ = std::make_unique<qv::testing::PgScratchSchema>("tr");
        database_ = qv::testing::unique_name("tr");
        pg_exec(rows_sql(schema_->name() + ".stores"));
        my_exec("CREATE DATABASE " + database_ + "; " + rows_sql(database_ + ".stores"));
        for (const auto& region : kRegions) {
            pg_exec("INSERT INTO " + schema_->name() + ".stores (region) VALUES (" +
                    GreenplumDialect().quote_literal(region) + ")");
            my_exec("INSERT INTO " + database_ + ".stores (region) VALUES (" +
                    StarRocksDialect().quote_literal(region) + ")");
        }
    }
    static void TearDownTestSuite() {
        my_exec("DROP DATABASE " + database_);
        schema_.reset();
    }

    // Both engines, each with the sample cube's tables in its search path.
    std::vector<Engine> engines() {
        std::vector<Engine> out;
        out.push_back({"Greenplum", std::make_unique<Greenplum>(pg_credentials())});
        out.back().column("SET search_path TO " + schema_->name());
        // MariaDB lacks CAST(x AS STRING): the levels are compared as written.
        out.push_back({"StarRocks", std::make_unique<StarRocks>(my_credentials()), false});
        out.back().column("USE " + database_);
        return out;
    }

    static inline std::unique_ptr<qv::testing::PgScratchSchema> schema_;
    static inline std::string database_;
};

// What the user types is searched as text: "%" and "_" match themselves, quotes and backslashes too.
TEST_F(TranslationEngines, MemberSearchMatchesTheTypedText) {
    const std::string mdx =
        "WITH SET FilteredMembers As "
        "'Head(Filter({AddCalculatedMembers([dimension].[Store].[Region].Members)}, "
        "InStr(1, [dimension].[Store].currentmember.member_caption, \"50%_o'k\\\")>0),10001)' MEMBER "
        "[Measures].cChildren AS 'AddCalculatedMembers([dimension].[Store].currentmember.Children).Count' "
        "SELECT {[Measures].cChildren} ON COLUMNS , Generate(FilteredMembers, Ascendants([dimension].[Store]."
        "currentmember)) ON ROWS  FROM [Sales]";
    for (Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        std::vector<QueryParts> calls;
        e.translate(mdx, calls);
        ASSERT_EQ(calls.size(), 1u);
        const std::string condition = calls[0].sql_text_where.at("Region");
        EXPECT_EQ(e.column("SELECT st.region FROM stores st WHERE" + condition + " ORDER BY st.region"),
                  (std::vector<std::string>{"50%_o'k\\ north", "X50%_O'K\\Y"}))
            << condition;
    }
}

// Excel's named-set query is complete SQL: the cube's common table expressions and one literal row per
// calculated member, the member's name as the statement's MDX string stands for it (quotes written doubled read
// once).
TEST_F(TranslationEngines, NamedSetQueryReadsBackTheMemberNames) {
    const std::string mdx =
        "WITH MEMBER [Measures].[XL_PT0] AS "
        "'strtomember(\"[dimension].[Store].[Region].&[North]\").UniqueName' "
        "MEMBER [Measures].[XL_PT1] AS "
        "'strtomember(\"[dimension].[Store].[Region].&[O'Neil\\]\").UniqueName' "
        "MEMBER [Measures].[XL_PT2] AS "
        "'strtomember(\"[dimension].[Store].[Region].&[P''s \"\"q\"\"]\").UniqueName' "
        "SELECT {[Measures].[XL_PT0],[Measures].[XL_PT1],[Measures].[XL_PT2]} ON 0 FROM [Sales] CELL PROPERTIES VALUE";
    for (Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        std::vector<QueryParts> calls;
        const Translation t = e.translate(mdx, calls);
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(e.column(t.text + " ORDER BY 1"),
                  (std::vector<std::string>{"[dimension].[Store].[Region].&[North]",
                                            "[dimension].[Store].[Region].&[O'Neil\\]",
                                            "[dimension].[Store].[Region].&[P's \"q\"]"}))
            << t.text;
    }
}

} // namespace
} // namespace qv::mdx
