// SQL assembly against PostgreSQL: every query these tests build runs on the server, and its rows equal
// the rows of SQL written by hand for the same question (subtotals, the All rows, two measure sources,
// the join forms, roles with access filters).
#include "common/test_servers.h"
#include "connectors/connector_greenplum.h"
#include "definitions/db_methods.h"
#include "sql/assembly_fixture.h"
#include "sql/sql_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace qv {
namespace {

using testing::PartsBuilder;
using testing::PgRows;

// The parts builder and the assembly request both take this dialect, so that the fragments and the
// query around them are written in the same SQL.
const GreenplumDialect kDialect;

// The suite shares one schema with the fixture tables, while cubes are built anew by each call of
// cube(), so a test can add calculated fields or roles without touching the others.
class AssemblyPg : public ::testing::Test {
protected:
    // Runs once for the suite. The schema comes before the tables, since fixture_tables writes the
    // name from x() into its statements.
    static void SetUpTestSuite() {
        // The 0 leaves a value that is already set in the environment as it is.
        setenv("QUORVAN_SQL_PARSER", "off", 0);
        schema_ = std::make_unique<testing::PgScratchSchema>("asm");
        testing::pg_exec(testing::fixture_tables(x()));
    }
    static void TearDownTestSuite() { schema_.reset(); }
    // Reads the name from the schema object, so it can be called only between the suite's setup
    // and its teardown.
    static const std::string& x() { return schema_->name(); }

    // The extra text and the roles are script sections put into the fixture script, and user and
    // groups decide which role applies. With the defaults the cube has no roles and alice is in no
    // group.
    static CubeModel cube(const std::string& extra = "", const std::string& roles = "", const std::string& user = "alice",
                          const Value& groups = Value::array()) {
        return CubeModel(DB_METHODS().get_cube_definition(testing::fixture_script(x(), extra, roles), user, groups));
    }
    // Takes the parts by value because the assembly works on them and adds to them, for example
    // the measures a calculated field reads. The copy leaves the caller's case table as it was.
    static std::string assemble(const CubeModel& cube, QueryParts parts, AssemblySettings settings = {.max_rows = 1000}) {
        // The request names alice even when the cube was built for another user. What a role lets
        // through is decided by the cube and the filters in the parts, not by this name.
        AssemblyRequest r{cube, kDialect};
        r.cube_name = "Sales";
        r.user_name = "alice";
        r.settings = settings;
        return sql_from_parts(r, parts);
    }
    //! `hand` with every "@" replaced by the schema name.
    static std::string in_schema(const std::string& hand) {
        // The at sign is reserved as the placeholder for the schema name and is replaced wherever
        // it stands, inside quoted text as well.
        std::string out;
        for (const char c : hand) out += c == '@' ? x() : std::string(1, c);
        return out;
    }
    // Brings both results into one order, as the queries have no ORDER BY of their own to compare
    // by. Duplicate rows survive and still count as a difference.
    static PgRows sorted(PgRows rows) {
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    static void expect_same_rows(const std::string& generated, const std::string& hand) {
        // No search path is set here: the cube script was written with the schema name, so the
        // generated query names its tables in full.
        const PgRows got = sorted(testing::pg_rows(generated));
        const PgRows want = sorted(testing::pg_rows(in_schema(hand)));
        // Guards against a comparison of nothing with nothing, which would pass whatever the
        // generated query does wrong.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(got, want) << "generated:\n" << generated;
        // The variable only has to exist; even an empty value turns the printing on. It comes
        // after EXPECT_EQ, which does not return, so the query is printed for a failing case too.
        if (std::getenv("QV_SHOW_SQL")) std::cerr << generated << "\n" << ::testing::PrintToString(got) << "\n";
    }

private:
    // Held by a pointer so that the schema is created in the setup and released in the teardown,
    // not with the program's static objects.
    static inline std::unique_ptr<testing::PgScratchSchema> schema_;
};

TEST_F(AssemblyPg, JoinFormsGiveTheRowsOfHandWrittenSql) {
    const CubeModel c = cube();
    // The parts are built when the table is filled, all from the one cube c that later assembles
    // them; parts from another cube could name sources this one does not have.
    struct Case {
        std::string name;
        QueryParts parts;
        std::string hand;
    };
    // Returns a fresh builder on each call, so no level, measure or filter of one case reaches the
    // next.
    const auto parts = [&] { return PartsBuilder(c, kDialect); };
    // Hand-written answers turn a missing level value into '' as the generated query does, which
    // keeps it apart from the '[All]' of a subtotal. Behind the bridge a sale repeats once for
    // each distinct pair of account and customer: a sale of 100 whose account has the customers 1,
    // 1 and 2 counts 200, not 300. With two measure sources the FULL JOIN keeps a region found in
    // only one of them and leaves the other measure null. Levels on both axes give four groupings,
    // one for each choice of shown or rolled-up level.
    const std::vector<Case> cases = {
        {"regular join: subtotals and the All row", parts().level("Region").level("City").measure("Amount").build(),
         R"(SELECT COALESCE(st.region, ''), COALESCE(st.city, ''), sum(s.amount)
              FROM @.sales s LEFT JOIN @.stores st ON st.store_id = s.store_id GROUP BY 1, 2
            UNION ALL SELECT COALESCE(st.region, ''), '[All]', sum(s.amount)
              FROM @.sales s LEFT JOIN @.stores st ON st.store_id = s.store_id GROUP BY 1
            UNION ALL SELECT '[All]', '[All]', sum(amount) FROM @.sales)"},
        // The calendar holds every day twice; joined constantly, a sale still counts once.
        {"constantly join", parts().level("Month").measure("Amount").measure("Qty").build(),
         R"(SELECT to_char(day, 'YYYY-MM'), sum(amount), sum(qty) FROM @.sales GROUP BY 1
            UNION ALL SELECT '[All]', sum(amount), sum(qty) FROM @.sales)"},
        {"constantly join with a condition", parts().level("Month").measure("Amount").filter("Month", {"2024-02"}).build(),
         R"(SELECT '2024-02', sum(amount) FROM @.sales WHERE to_char(day, 'YYYY-MM') = '2024-02'
            UNION ALL SELECT '[All]', sum(amount) FROM @.sales WHERE to_char(day, 'YYYY-MM') = '2024-02')"},
        // A level of the bridge: a sale counts once for each of its accounts' distinct values.
        {"many-to-many, level of the bridge", parts().level("Account").measure("Amount").filter("Account", {"10", "30"}).build(),
         R"(SELECT CAST(account_id AS TEXT), sum(amount) FROM @.sales WHERE account_id IN (10, 30) GROUP BY 1
            UNION ALL SELECT '[All]', sum(amount) FROM @.sales WHERE account_id IN (10, 30))"},
        // A level behind the bridge: a sale counts once for each distinct bridge row it meets, the All
        // row too (the bridge's duplicate row does not count twice).
        {"many-to-many, level behind the bridge", parts().level("Segment").measure("Amount").build(),
         R"(WITH j AS (SELECT s.amount, c.segment FROM @.sales s
                       JOIN (SELECT DISTINCT account_id, customer_id FROM @.bridge) b ON b.account_id = s.account_id
                       LEFT JOIN @.customers c ON c.id = b.customer_id)
            SELECT COALESCE(segment, ''), sum(amount) FROM j GROUP BY 1
            UNION ALL SELECT '[All]', sum(amount) FROM j)"},
        // Measures of two sources side by side; the budget of a store without a row has no region.
        {"two measure sources", parts().level("Region").measure("Amount").measure("Plan").build(),
         R"(WITH a AS (SELECT COALESCE(st.region, '') r, sum(s.amount) v FROM @.sales s
                       LEFT JOIN @.stores st ON st.store_id = s.store_id GROUP BY 1
                       UNION ALL SELECT '[All]', sum(amount) FROM @.sales),
                 b AS (SELECT COALESCE(st.region, '') r, sum(bu.plan) v FROM @.budget bu
                       LEFT JOIN @.stores st ON st.store_id = bu.store_id GROUP BY 1
                       UNION ALL SELECT '[All]', sum(plan) FROM @.budget)
            SELECT COALESCE(a.r, b.r), a.v, b.v FROM a FULL JOIN b ON a.r = b.r)"},
        {"levels on both axes", parts().level("Month", false).level("Region").measure("Amount").build(),
         R"(WITH j AS (SELECT to_char(s.day, 'YYYY-MM') m, st.region r, s.amount FROM @.sales s
                       LEFT JOIN @.stores st ON st.store_id = s.store_id)
            SELECT m, r, sum(amount) FROM j GROUP BY 1, 2
            UNION ALL SELECT m, '[All]', sum(amount) FROM j GROUP BY 1
            UNION ALL SELECT '[All]', r, sum(amount) FROM j GROUP BY 2
            UNION ALL SELECT '[All]', '[All]', sum(amount) FROM j)"},
        {"count(*) alone", parts().measure("Sales count").build(), "SELECT count(*) FROM @.sales"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // The const case is copied on the way in, so the parts in the table stay as they were
        // built.
        expect_same_rows(assemble(c, t.parts), t.hand);
    }
}

TEST_F(AssemblyPg, CalculatedFieldsAndMemberSearch) {
    // The first field names its measures plainly and the second mixes a quoted name in a template
    // with a plain one, so both ways of reading a measure are run on the server. NULLIF turns a
    // zero quantity into a null price instead of a division error.
    const CubeModel c = cube("--olap_cube\n--olap_calculated_fields Ratios\n"
                             "  amount / NULLIF(qty, 0) AS avg_price --translation=`Average price`\n"
                             ", {{ 'plan' }} - amount AS gap --translation=`Gap`\n");
    // Only the calculated field: the two measures it reads are carried but not shown.
    expect_same_rows(assemble(c, PartsBuilder(c, kDialect).level("Region").measure("Average price").build()),
                     R"(SELECT COALESCE(st.region, ''), sum(s.amount) / NULLIF(sum(s.qty), 0)
                          FROM @.sales s LEFT JOIN @.stores st ON st.store_id = s.store_id GROUP BY 1
                        UNION ALL SELECT '[All]', sum(amount) / NULLIF(sum(qty), 0) FROM @.sales)");
    // A calculated field over measures of two sources.
    expect_same_rows(assemble(c, PartsBuilder(c, kDialect).measure("Amount").measure("Gap").build()),
                     "SELECT (SELECT sum(amount) FROM @.sales), (SELECT sum(plan) FROM @.budget) - "
                     "(SELECT sum(amount) FROM @.sales)");
    // Excel's member search over two grouped queries.
    QueryParts search = PartsBuilder(c, kDialect).level("Region").measure("Amount").measure("Plan").build();
    // A search reports a child count for each member. Here it reads min_on, which the grouped
    // queries select as min(1), so the last column of the expected rows is 1.
    search.sql_text_select.set("cChildren", "   min_on as cChildren");
    // The condition matches without regard to case. Of the regions only North contains "or", and a
    // store without a region is compared as '' and drops out.
    search.sql_text_where.set("Region", kDialect.ilike("COALESCE(CAST(st.region AS TEXT),'')", "'%or%'"));
    // The condition works on the rows before grouping and in both grouped queries, so the '[All]'
    // row also holds the sums of North alone, for the sales and for the budget.
    expect_same_rows(assemble(c, search), R"(
        SELECT 'North', (SELECT sum(s.amount) FROM @.sales s JOIN @.stores st USING (store_id) WHERE st.region = 'North'),
               (SELECT sum(bu.plan) FROM @.budget bu JOIN @.stores st USING (store_id) WHERE st.region = 'North'), 1
        UNION ALL
        SELECT '[All]', (SELECT sum(s.amount) FROM @.sales s JOIN @.stores st USING (store_id) WHERE st.region = 'North'),
               (SELECT sum(bu.plan) FROM @.budget bu JOIN @.stores st USING (store_id) WHERE st.region = 'North'), 1)");
}

TEST_F(AssemblyPg, AccessFiltersRestrictEveryMeasureSource) {
    const std::string roles = R"(
--olap_user_role Managers
--olap_user_groups managers
--olap_calculated_fields_visible all
--olap_measures_visible all
--olap_dimensions_visible all
--olap_access_filters
region in ('North')
)";
    // The group name has to equal the one in the role's --olap_user_groups line, or the role would
    // not be the one that applies to mia.
    const CubeModel c = cube("", roles, "mia", Value::array({"managers"}));
    // The role's filter reaches the statement as a filter of the region (statement translation adds it).
    const QueryParts parts = PartsBuilder(c, kDialect).level("City").measure("Amount").measure("Plan")
                                 .filter("Region", {"North"}).build();
    // Cities are shown but the filter stands on the region, so the condition has to work on a
    // column the result does not contain. The hand-written query can use plain joins: a row
    // without a store has no region and could not meet the condition anyway.
    expect_same_rows(assemble(c, parts), R"(
        WITH a AS (SELECT st.city r, sum(s.amount) v FROM @.sales s JOIN @.stores st USING (store_id)
                   WHERE st.region = 'North' GROUP BY 1
                   UNION ALL SELECT '[All]', sum(s.amount) FROM @.sales s JOIN @.stores st USING (store_id)
                   WHERE st.region = 'North'),
             b AS (SELECT st.city r, sum(bu.plan) v FROM @.budget bu JOIN @.stores st USING (store_id)
                   WHERE st.region = 'North' GROUP BY 1
                   UNION ALL SELECT '[All]', sum(bu.plan) FROM @.budget bu JOIN @.stores st USING (store_id)
                   WHERE st.region = 'North')
        SELECT COALESCE(a.r, b.r), a.v, b.v FROM a FULL JOIN b ON a.r = b.r)");
}

TEST_F(AssemblyPg, SqlThatWouldNotRunNowRuns) {
    // A level of numbers with CONVERT_FIELDS_TO_STRING off: the rolled-up label needs the level as text.
    const CubeModel c = cube();
    // The builder's last argument and convert_fields_to_string are switched off together, so that
    // parts and assembly agree on levels keeping their own type. The account is a number and
    // '[All]' is not, and PostgreSQL refuses a CASE that returns both unless the level is cast to
    // text.
    expect_same_rows(assemble(c, PartsBuilder(c, kDialect, false).level("Account").measure("Qty").build(),
                              {.convert_fields_to_string = false, .max_rows = 1000}),
                     R"(SELECT CAST(account_id AS TEXT), sum(qty) FROM @.sales GROUP BY 1
                        UNION ALL SELECT '[All]', sum(qty) FROM @.sales)");

    // A measure source written schema-qualified without alias, and a second one whose alias would give
    // the same grouped-query alias; a many-to-many join on two comparisons.
    const std::string same_alias = x() + "_sales";
    // The script has two placeholders: the at sign for the schema name and the hash sign for the
    // alias that is meant to clash. The sales table has no alias, so its columns are written with
    // the bare table name or with none.
    std::string script = R"(
--olap_source Sales
SELECT
--olap_measures
  sum(sales.amount) AS amount
, sum(qty) AS qty
FROM @.sales
LEFT JOIN @.bridge b ON sales.account_id = b.account_id AND sales.day >= b.since --relationship=`many-to-many`

--olap_source Budget
SELECT
--olap_measures
  sum(#.plan) AS plan
FROM @.budget #

--olap_source Bridge
SELECT
--olap_dimensions
  b.account_id AS account
FROM @.bridge b
LEFT JOIN @.customers c ON b.customer_id = c.id

--olap_source Customers
SELECT
--olap_dimensions
  c.segment AS segment
FROM @.customers c
)";
    std::string expanded;
    for (const char ch : script) expanded += ch == '@' ? x() : ch == '#' ? same_alias : std::string(1, ch);
    // Built directly from this script, because cube() would put the fixture script in its place.
    // The measures have no translation, so the parts name them as the script does, in lower case.
    const CubeModel odd(DB_METHODS().get_cube_definition(expanded, "alice", Value::array()));
    // Nothing is asked of the bridge, so its join must not repeat sales: both sums have to equal
    // those over the sales table alone. Without a level the whole answer is one row.
    expect_same_rows(assemble(odd, PartsBuilder(odd, kDialect).measure("amount").measure("qty").measure("plan").build()),
                     "SELECT (SELECT sum(amount) FROM @.sales), (SELECT sum(qty) FROM @.sales), "
                     "(SELECT sum(plan) FROM @.budget)");
    // The join condition also reads since, so that column has to be part of the distinct rows. Two
    // bridge rows for the same account and customer with different since values stay apart, and a
    // sale counts once for each of them whose since is not after its day.
    expect_same_rows(assemble(odd, PartsBuilder(odd, kDialect).level("segment").measure("amount").build()),
                     R"(WITH j AS (SELECT s.amount, c.segment FROM @.sales s
                           JOIN (SELECT DISTINCT account_id, since, customer_id FROM @.bridge) b
                             ON b.account_id = s.account_id AND s.day >= b.since
                           LEFT JOIN @.customers c ON c.id = b.customer_id)
                        SELECT COALESCE(segment, ''), sum(amount) FROM j GROUP BY 1
                        UNION ALL SELECT '[All]', sum(amount) FROM j)");
}

} // namespace
} // namespace qv
