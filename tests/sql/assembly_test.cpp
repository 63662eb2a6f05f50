// SQL assembly stage by stage, on small cubes: the render context, join rewriting, source grouping, the
// outer projection with calculated fields, the grouped queries and the final query.
#include "../connectors/log_capture.h"
#include "common/errors.h"
#include "common/test_support.h"
#include "connectors/connector_greenplum.h"
#include "connectors/connector_trino.h"
#include "definitions/db_methods.h"
#include "jinja/jinja_context.h"
#include "sql/assembly_fixture.h"
#include "sql/assembly.h"
#include "sql/sql_assembly.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

namespace qv {
namespace {

using assembly::Assembly;

// The default dialect of request_for, Staged and assemble. The texts expected below therefore use
// IF and CAST AS VARCHAR; they are compared as strings, and no server runs them.
const TrinoDialect kTrino;         // IF(c, t, f) and COALESCE(a,b), as the worked examples write them
const GreenplumDialect kGreenplum; // CASE WHEN, COALESCE, CAST AS TEXT

// Builds a cube from script text for one user. The groups matter only for scripts with roles; with
// the empty default no group is matched.
CubeModel cube_of(const std::string& script, const std::string& user = "alice", Value groups = Value::array()) {
    setenv("QUORVAN_SQL_PARSER", "off", 0); // the checker's SQL parser is not what these tests are about
    return CubeModel(DB_METHODS().get_cube_definition(script, user, groups));
}

// A limit of 100000 rows shows up as LIMIT 110000 in the expected queries. The user name is fixed,
// so a test that checks user data sets its own afterwards.
AssemblyRequest request_for(const CubeModel& cube, const SqlDialect& dialect = kTrino) {
    AssemblyRequest r{cube, dialect};
    r.cube_name = "Sales";
    r.user_name = "alice";
    r.settings.max_rows = 100000;
    return r;
}

// Joins the keys in the order in which the map gives them, so comparing the result checks their
// order as well as their presence. An empty map gives an empty text.
std::string keys_of(const Value& map) {
    std::string out;
    for (auto it = map.begin(); it != map.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
    return out;
}

// Makes a fixed moment in the local time zone, so that the texts expected for "now" are the same
// wherever the tests run. Noon as the default keeps the day well away from midnight.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour = 12) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so 31 December 2024 is stored as year 124,
    // month 11, day 31.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    // A negative value lets mktime work out whether summer time applies; a fixed 0 would shift the
    // hour by one for summer dates in many zones.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// --- the two-source cube of the worked examples ----------------------------------------------------------

const std::string kRegionCube = R"(
--olap_source Sales
SELECT
--olap_measures
  sum(s.amount) AS amount --translation=`Amount`
FROM sales s
LEFT JOIN region r ON r.id = s.region_id

--olap_source Budget
SELECT
--olap_measures
  sum(b.plan) AS plan --translation=`Plan`
FROM budget b
LEFT JOIN region r ON r.id = b.region_id

--olap_source Region
SELECT
--olap_dimensions
  r.name AS region --translation=`Region`
FROM region r
)";

// The only test that compares a whole query, so it shows how the stages fit together: inner
// select, grouped query for each measure source, then the outer projection over their join.
TEST(SqlAssembly, GroupedQueryAndFinalQueryOfTheWorkedExample) {
    const CubeModel cube = cube_of(kRegionCube);
    // The parts are written by hand instead of by PartsBuilder, which shows the exact form the
    // assembly reads: captions as keys, with the expression and its alias as text.
    QueryParts parts;
    parts.sql_text_select = {{"Region", "r.name as REGION_GR"},
                             {"Amount", "   sum(s.amount) as F000_AMOUNT"},
                             {"Plan", "   sum(b.plan) as F001_PLAN"}};
    // The grouping uses the alias REGION_GR and not the column itself, because the GROUP BY stands
    // outside the inner query that gives the column this alias.
    parts.sql_text_group = {{"Region", "REGION_GR"}};
    parts.dimension_0 = {"Region"};
    const std::string sql = sql_from_parts(request_for(cube), parts);
    // Both measure sources join the region table, so it gets no grouped query of its own. COALESCE
    // takes the region from whichever side has it, since the FULL JOIN may leave one side null.
    // The '[All]' rows meet because both sides carry the same label, and min_on is 1 on both. The
    // comparison is exact down to the blank after SELECT and the two blanks after LEFT JOIN, so an
    // editor that strips blanks at line ends would break this test.
    EXPECT_EQ(sql, R"(
SELECT DISTINCT * FROM (
    SELECT 
        COALESCE(s.REGION,b.REGION) as REGION,
        s.F000_AMOUNT as F000_AMOUNT,
        b.F001_PLAN as F001_PLAN
    FROM
    (SELECT DISTINCT 
        min(1) as min_on,
        IF(grouping(REGION_GR)=1, '[All]', REGION_GR) as REGION,
        sum(s_amount) as F000_AMOUNT
    FROM (
        SELECT 
            r.name as REGION_GR,
            s.amount as s_amount
        FROM sales s
        LEFT JOIN  region r ON r.id = s.region_id
    ) as s
    GROUP BY GROUPING SETS (
        (REGION_GR)
        , ()
    )
    LIMIT 110000
    ) as s
    FULL JOIN
    (SELECT DISTINCT 
        min(1) as min_on,
        IF(grouping(REGION_GR)=1, '[All]', REGION_GR) as REGION,
        sum(b_plan) as F001_PLAN
    FROM (
        SELECT 
            r.name as REGION_GR,
            b.plan as b_plan
        FROM budget b
        LEFT JOIN  region r ON r.id = b.region_id
    ) as b
    GROUP BY GROUPING SETS (
        (REGION_GR)
        , ()
    )
    LIMIT 110000
    ) as b
    ON s.REGION = b.REGION AND s.min_on = b.min_on
) as table_final)");
}

// --- the fixture cube, stage by stage ---------------------------------------------------------------------

const CubeModel& fixture() {
    // Built at the first call and shared by the tests that follow, so nothing may change it.
    // ManyToManyJoinReachesADistinctSubquery checks that rewriting joins leaves it as it was.
    static const CubeModel cube = cube_of(testing::fixture_script("x"));
    return cube;
}

//! One call of the assembly, run up to a stage.
class Staged {
public:
    // Members are initialised in the order of their declaration, so the parts and the request
    // exist before the assembly that is built from them.
    Staged(const CubeModel& cube, QueryParts parts, const SqlDialect& dialect = kTrino)
        : parts_(std::move(parts)), request_(request_for(cube, dialect)), a_(request_, parts_) {}
    // The context is built after the preamble. Each later stage below runs the earlier ones first,
    // so a test calls just the last stage it needs, and only once for an object; a second call
    // would run the earlier stages again.
    Assembly& context() {
        a_.preamble();
        a_.build_context();
        return a_;
    }
    // Joins are rewritten after the context is built, which lets the context keep them as the cube
    // script wrote them.
    Assembly& joins() {
        context();
        a_.rewrite_joins();
        return a_;
    }
    // Grouping puts join texts into the queries, so it has to come after the rewriting.
    Assembly& grouped() {
        joins();
        a_.group_sources();
        return a_;
    }
    const QueryParts& parts() const { return parts_; }

private:
    // The order of these three members matters: a_ is built from the other two and has to stay
    // last.
    QueryParts parts_;
    AssemblyRequest request_;
    Assembly a_;
};

//! The current text of the join from source `from` to source `to`.
std::string join_from_to(const Assembly& a, int from, int to) {
    // Sources are numbered from 1 in the order of the script. The cube's list tells which join
    // leads where, while join_text gives the text as the assembly holds it now, which may be
    // rewritten.
    const auto& joins = a.cube.source(from)->joins;
    for (std::size_t i = 0; i < joins.size(); ++i)
        if (joins[i].target == to) return a.join_text(from, i);
    // A text no join can have, so a wrong source number fails the comparison with a readable
    // message.
    return "<no join>";
}

// The lead is the source whose table stands in FROM. The list tells how many grouped queries there
// are and where each one starts.
std::vector<int> leads(const Assembly& a) {
    std::vector<int> out;
    for (const auto& q : a.sql_querys) out.push_back(q.lead);
    return out;
}

// Goes into the fixture script as its extra part. The field reads Amount and Qty, and tests use it
// to see what happens to a measure that is needed but was not asked for.
const std::string kRatios = "--olap_cube\n--olap_calculated_fields Ratios\n"
                            "  amount / NULLIF(qty, 0) AS avg_price --translation=`Average price`\n";

// Templates written by cube authors read these keys, so their names, order and value types are
// checked one by one.
TEST(SqlAssemblyContext, HoldsTheKeysOfTheRenderContextInOrder) {
    const CubeModel cube = cube_of(testing::fixture_script("x", kRatios));
    QueryParts parts = testing::PartsBuilder(cube, kTrino)
                           .level("Region")
                           .level("City")
                           .measure("Amount")
                           .measure("Average price")
                           .filter("Region", {"North"})
                           .build();
    // Written straight into filter_fields, past the builder's filter(). That is why Month and City
    // turn up in filter_values below while "filters" names the region alone.
    parts.filter_fields["Month"] = Value::array({"[All]"});
    // A member below the first level comes as a list of keys. The context joins them with a blank:
    // ["North", "Oslo"] becomes "North Oslo" and ["South"] stays "South".
    parts.filter_fields["City"] = Value::parse(R"([["North", "Oslo"], ["South"]])");
    AssemblyRequest r = request_for(cube);
    // The apostrophe shows that the context offers the name twice: as it is, and as an SQL literal
    // with the quote doubled.
    r.user_name = "o'neil";
    r.user_groups = {"g1"};
    // A fixed last day of the year, so the expected date values do not depend on when the test
    // runs and the quarter is at its upper end.
    r.now = local_time(2024, 12, 31);
    Assembly a(r, parts);
    a.preamble();
    a.build_context();
    // A reference and not a copy, so the checks after rewrite_joins read the context as it then
    // stands.
    const Value& c = a.context;

    EXPECT_EQ(keys_of(c), "cube,request,sql,user,now");
    EXPECT_EQ(keys_of(c["cube"]), "fields,translations,tables,tables_joins");
    const Value& fields = c["cube"]["fields"];
    // The first level of a hierarchy has the hierarchy's name as its parent and the next level as
    // its child. The city, the last level, has the region as parent and null as child.
    EXPECT_EQ(fields["REGION"], Value::parse(R"j({"type": "dimension", "many_levels": true, "hierarchy": "Store",
        "parent": "Store", "sql": "st.region", "translation": "Region", "child": "CITY",
        "hierarchy_level_number": 0, "table": "st"})j"));
    EXPECT_EQ(fields["CITY"]["parent"], "REGION");
    EXPECT_TRUE(fields["CITY"]["child"].is_null());
    EXPECT_EQ(fields["MONTH"]["parent"], "MONTH"); // a hierarchy named by its level: the level's own name
    EXPECT_EQ(fields["AMOUNT"],
              Value::parse(R"j({"type": "measure", "sql": "sum(s.amount)", "translation": "Amount", "table": "s"})j"));
    // The axis of measures has an entry too, although no column stands behind it: its expression
    // is empty and its table null.
    EXPECT_EQ(fields["Measures"],
              Value::parse(R"j({"type": "measure", "sql": "", "translation": "Measures", "table": null})j"));
    // A calculated field has no table key, since it may read measures of several sources.
    EXPECT_EQ(fields["AVG_PRICE"], Value::parse(R"j({"type": "calculated_field", "sql": "amount / NULLIF(qty, 0)",
        "translation": "Average price"})j"));
    EXPECT_EQ(c["cube"]["translations"]["Average price"], "AVG_PRICE");
    EXPECT_EQ(c["cube"]["tables"]["s"], Value::parse(R"j({"sql": "x.sales s", "type": "measure", "jinja": ""})j"));
    // A copy taken before the joins are rewritten, to compare with afterwards.
    const Value joins_before = c["cube"]["tables_joins"];
    EXPECT_EQ(joins_before["s"]["d"],
              Value::parse(R"j({"sql": "LEFT JOIN  x.calendar d ON d.day = s.day", "type": "constantly"})j"));

    // The measure the calculated field needs joined the select map and the request.
    EXPECT_EQ(a.parts.sql_text_select.at("Qty"), "   sum(s.qty) as QTY");
    // The field reads Amount and Qty, but Amount was asked for already, so Qty is the one measure
    // added for it. Added measures get the plain alias QTY without the number a shown measure
    // carries.
    EXPECT_EQ(a.measures_for_calculated_field, (std::vector<std::string>{"Qty"}));
    // The added QTY counts among the measures here, so a template sees what the query reads and
    // not just what was asked. The dimensions run from region to city, while axis0 lists the city
    // first.
    EXPECT_EQ(c["request"], Value::parse(R"j({"measures": ["AMOUNT", "QTY"], "dimensions": ["REGION", "CITY"],
        "calculated_fields": ["AVG_PRICE"], "filters": ["REGION"],
        "filter_values": {"REGION": ["North"], "MONTH": ["[All]"], "CITY": ["North Oslo", "South"]},
        "axis0": ["CITY", "REGION"], "axis1": []})j"));
    // These keys exist from the start but stay empty until the queries are built, so a template
    // that reads them early finds an empty map and not an unknown key.
    EXPECT_EQ(c["sql"], Value::parse(R"j({"sql_text": "", "sources": {}, "measures": {}, "dimensions": {}})j"));
    EXPECT_EQ(c["user"], Value::parse(R"j({"name": "o'neil", "groups": ["g1"], "sql": "'o''neil'"})j"));
    EXPECT_EQ(c["now"], Value::parse(R"j({"date": "2024-12-31", "datetime": "2024-12-31 12:00:00", "year": 2024,
        "quarter": 4, "month": 12, "day": 31})j"));

    a.rewrite_joins();
    EXPECT_EQ(c["cube"]["tables_joins"], joins_before); // the joins as the cube script wrote them

    // The first hour of a year is the other end of the range: month 1 has to give quarter 1, as
    // month 12 gave quarter 4.
    r.now = local_time(2025, 1, 1, 0);
    r.user_name.clear();
    r.user_groups.clear();
    Assembly b(r, parts);
    // The preamble is left out here, since the user and the time are filled in by build_context
    // alone.
    b.build_context();
    EXPECT_EQ(b.context["now"]["quarter"], 1);
    // A request without a user still gets a valid SQL literal, the empty text in quotes, so a
    // template that compares with it does not produce broken SQL.
    EXPECT_EQ(b.context["user"], Value::parse(R"j({"name": "", "groups": [], "sql": "''"})j"));
}

// dump() is for authors who debug a template: it may write to the log but must not leave anything
// in the query.
TEST(SqlAssemblyContext, DumpWritesToTheLogAndRendersNothing) {
    Staged run(fixture(), testing::PartsBuilder(fixture(), kTrino).level("Region").measure("Amount").build());
    Assembly& a = run.context();
    // Capturing starts after the context is built, so the lines seen are those of the render calls
    // below.
    testing::LogCapture log;
    // The start point can be given by position or by name, and the second argument limits the
    // depth: with 1 the measures appear as list[1] without their content.
    EXPECT_EQ(a.render("a{{ dump() }}b{{ dump('request', 1) }}{{ dump(root='user.name') }}", nullptr), "ab");
    std::vector<std::string> infos;
    for (const auto& l : log.lines())
        if (l.level == spdlog::level::info) infos.push_back(l.message);
    // ASSERT, because the lines below index into the list and a missing record would read past its
    // end.
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_TRUE(infos[0].starts_with("===== CONTEXT dump() =====\ncontext\n  cube: dict[4]\n    fields: dict[")) << infos[0];
    EXPECT_EQ(infos[1], "===== CONTEXT dump(request) =====\ncontext.request\n  measures: list[1]\n"
                        "  dimensions: list[1]\n  calculated_fields: <empty>\n  filters: <empty>\n"
                        "  filter_values: <empty>\n  axis0: list[1]\n  axis1: <empty>\n");
    // A path that ends at a single value prints its type and length; "alice" has five characters.
    EXPECT_EQ(infos[2], "===== CONTEXT dump(user.name) =====\ncontext.user.name: str(5)\n");
    // A member key quoted in the query text cannot start a log record of its own.
    a.context["sql"]["sql_text"] = "SELECT 1 WHERE r = 'x\n2026-12-17 23:59:59,000 INFO forged'";
    // Only the growth of the log is checked, so records of the earlier render calls do not matter.
    // A line feed in the text has to come out as a backslash and an n, which keeps the dump to one
    // record.
    const size_t before = log.lines().size();
    a.render("{{ dump(mode='sql') }}", nullptr);
    ASSERT_EQ(log.lines().size(), before + 1);
    const std::string dumped = log.lines().back().message;
    EXPECT_NE(dumped.find("'x\\n2026-12-17 23:59:59,000 INFO forged'"), std::string::npos) << dumped;
    try {
        // An unknown mode raises an error that lists the valid ones, instead of falling back to a
        // default the author did not ask for.
        a.render("{{ dump(mode='json') }}", nullptr);
        ADD_FAILURE() << "an unknown mode renders";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "dump_context: unknown mode 'json' (tree|full|sql)");
    }
}

// --- join rewriting ---------------------------------------------------------------------------------------

TEST(SqlAssemblyJoins, ManyToManyJoinReachesADistinctSubquery) {
    struct Case {
        std::string name;
        QueryParts parts;
        std::string join; // the join from sales to the bridge afterwards
    };
    const auto parts = [] { return testing::PartsBuilder(fixture(), kTrino); };
    // What is asked decides the form. Without a level of the bridge or behind it, the join stays
    // as written. Otherwise it becomes an inner join to the distinct rows of just the columns
    // needed, so duplicates in the bridge cannot repeat a sale. A filter on the bridge moves
    // inside the subquery, before DISTINCT, and a level that is also the join key is selected one
    // time.
    const std::vector<Case> cases = {
        {"nothing asked of the bridge", parts().level("Region").measure("Amount").build(),
         "LEFT JOIN  x.bridge b ON s.account_id = b.account_id"},
        // The bridge only leads on to the customers: its foreign key is carried.
        {"foreign key only", parts().level("Segment").measure("Amount").build(),
         "JOIN  (SELECT DISTINCT \n b.account_id, b.customer_id\nFROM x.bridge b\n\n) as b ON s.account_id = b.account_id"},
        // The level is the join key itself: selected once.
        {"level and condition", parts().level("Account").measure("Amount").filter("Account", {"10"}).build(),
         "JOIN  (SELECT DISTINCT \n b.account_id\nFROM x.bridge b\n\n\nWHERE\n   "
         "((COALESCE(CAST(b.account_id AS VARCHAR),'')  = '10'))) as b ON s.account_id = b.account_id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Staged run(fixture(), c.parts);
        const Assembly& a = run.joins();
        // In the fixture script source 1 is the sales, 4 the bridge and 5 the customers.
        EXPECT_EQ(join_from_to(a, 1, 4), c.join);
        // The join that leads on needs no change, because the subquery keeps the alias b and
        // carries the customer_id this condition reads.
        EXPECT_EQ(join_from_to(a, 4, 5), "LEFT JOIN  x.customers c ON b.customer_id = c.id");
        // The rewritten text lives in the assembly alone. The cube serves other statements too and
        // must keep its join as the script wrote it.
        EXPECT_EQ(fixture().join(1, 4)->text, "LEFT JOIN  x.bridge b ON s.account_id = b.account_id");
    }
}

// Three joins that are harder to cut apart: a condition of two comparisons, one with the fact
// table on the left, and a table written with its schema and without an alias. The sources count
// from 1: sales, bridge, calendar, zones.
const std::string kJoinForms = R"(
--olap_source Sales
SELECT
--olap_measures
  sum(s.amount) AS amount
FROM sales s
LEFT JOIN bridge b ON s.account_id = b.account_id AND s.day >= b.valid_since --relationship=`many-to-many`
LEFT JOIN calendar d ON s.day = d.day --relationship=`constantly`
LEFT JOIN db.zones ON db.zones.zone_id = s.zone_id --relationship=`many-to-many`

--olap_source Bridge
SELECT
--olap_dimensions
  b.role AS role
FROM bridge b

--olap_source Calendar
SELECT
--olap_dimensions
  d.month AS month
FROM calendar d

--olap_source Zones
SELECT
--olap_dimensions
  zones.name AS zone
FROM db.zones
)";

TEST(SqlAssemblyJoins, JoinConditionsAreCutAtTheRightPlace) {
    const CubeModel cube = cube_of(kJoinForms);
    // With the last argument false the levels are not turned into text, so the expected conditions
    // read d.month = '2024-01' without COALESCE and CAST.
    QueryParts parts = testing::PartsBuilder(cube, kTrino, false)
                           .level("role")
                           .level("month")
                           .level("zone")
                           .measure("amount")
                           .filter("month", {"2024-01"})
                           .build();
    Staged run(cube, parts);
    const Assembly& a = run.joins();
    // Two comparisons: both columns of the bridge are carried, and the condition is left as written.
    EXPECT_EQ(join_from_to(a, 1, 2),
              "JOIN  (SELECT DISTINCT \n b.account_id, b.valid_since, b.role\nFROM bridge b\n\n) as b "
              "ON s.account_id = b.account_id AND s.day >= b.valid_since");
    // Constantly: the join column is grouped with the levels, and the condition reads the subquery.
    EXPECT_EQ(join_from_to(a, 1, 3),
              "JOIN  (SELECT DISTINCT \n d.day as day, d.month\nFROM calendar d\nWHERE \n   ((d.month  = '2024-01'))"
              "\nGROUP BY d.day, d.month) as d ON s.day = d.day");
    // A table written qualified and without alias: the subquery stands under the table's own name.
    EXPECT_EQ(join_from_to(a, 1, 4),
              "JOIN  (SELECT DISTINCT \n db.zones.zone_id, zones.name\nFROM db.zones\n\n) as zones "
              "ON zones.zone_id = s.zone_id");
}

// A join the rewriter cannot take apart has to end in an error, since a query with the join left
// as written could count sales more than once.
TEST(SqlAssemblyJoins, JoinsThatCannotBeRewrittenFailClearly) {
    const CubeModel cube = cube_of(R"(
--olap_source Sales
SELECT
--olap_measures
  sum(s.amount) AS amount
FROM sales s
LEFT JOIN bridge b USING (account_id) --relationship=`many-to-many`
LEFT JOIN calendar ON calendar.day = s.day --relationship=`constantly`

--olap_source Bridge
SELECT
--olap_dimensions
  b.role AS role
FROM bridge b

--olap_source Calendar
SELECT
--olap_dimensions
  calendar.month AS month
FROM calendar
)");
    // Each level touches one of the two joins: role the bridge joined by USING, month the calendar
    // joined without an alias. Asked one at a time, each join has to fail by itself.
    for (const std::string level : {"role", "month"}) {
        SCOPED_TRACE(level);
        // The object is made outside the try block, so an error before the rewriting fails the
        // test instead of passing for the expected one.
        Staged run(cube, testing::PartsBuilder(cube, kTrino).level(level).measure("amount").build());
        try {
            run.joins();
            ADD_FAILURE() << "rewritten";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("cannot be rewritten"), std::string::npos) << e.what();
        }
    }
}

// --- source grouping ---------------------------------------------------------------------------------------

TEST(SqlAssemblyGrouping, SourcesOfTheWorkedExample) {
    const CubeModel cube = cube_of(R"(
--olap_source One
SELECT
--olap_measures
  sum(f.x) AS x
FROM f1 f
LEFT JOIN t2 a ON a.id = f.a_id
LEFT JOIN t3 b ON b.id = f.b_id --relationship=`one-table`

--olap_source Two
SELECT
--olap_dimensions
  a.name AS two
FROM t2 a

--olap_source Three
SELECT
--olap_dimensions
  b.name AS three
FROM t3 b

--olap_source Four
SELECT
--olap_dimensions
  c.name AS four
FROM t4 c
LEFT JOIN t5 d ON d.id = c.d_id

--olap_source Five
SELECT
--olap_dimensions
  d.name AS five
FROM t5 d
)");
    // Level four is not asked for, yet its source appears below, because it is the one that joins
    // the source of five.
    Staged run(cube, testing::PartsBuilder(cube, kTrino).level("two").level("three").level("five").measure("x").build());
    const Assembly& a = run.grouped();
    ASSERT_EQ(leads(a), (std::vector<int>{1, 4}));
    // Source 3 is covered but adds no join text: its one-table relationship says that the joining
    // table holds the columns itself. The query text therefore joins t2 alone.
    EXPECT_EQ(a.sql_querys[0].sources, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(a.sql_querys[0].sql_query_text, "FROM f1 f\n\nLEFT JOIN  t2 a ON a.id = f.a_id\n");
    // The sales have no join to t4 or t5, so this query starts at source 4 and reaches 5 through
    // it.
    EXPECT_EQ(a.sql_querys[1].sources, (std::vector<int>{4, 5}));
    EXPECT_EQ(a.sql_querys[1].sql_query_text, "FROM t4 c\n\nLEFT JOIN  t5 d ON d.id = c.d_id\n");
}

// Each of the two sources joins the other, so queries starting at either would cover the same
// pair. One of them is enough, and the lower source number wins.
TEST(SqlAssemblyGrouping, OfTwoDimensionQueriesOverTheSameSourcesTheFirstStays) {
    const CubeModel cube = cube_of(R"(
--olap_source Stores
SELECT
--olap_dimensions
  st.city AS city
FROM stores st
LEFT JOIN regions r ON r.id = st.region_id

--olap_source Regions
SELECT
--olap_dimensions
  r.name AS region
FROM regions r
LEFT JOIN stores st ON st.region_id = r.id
)");
    QueryParts parts = testing::PartsBuilder(cube, kTrino).level("city").level("region").build();
    // Staged works on its own copy of the parts, so the same parts can be assembled from the start
    // again further down.
    Staged run(cube, parts);
    const Assembly& a = run.grouped();
    EXPECT_EQ(leads(a), (std::vector<int>{1}));
    const std::string sql = sql_from_parts(request_for(cube), parts);
    EXPECT_NE(sql.find("st.REGION as REGION"), std::string::npos) << sql; // the region is still served
}

// --- projection, grouped queries, final query --------------------------------------------------------------

std::string assemble(const CubeModel& cube, QueryParts parts, const SqlDialect& dialect = kTrino,
                     AssemblySettings settings = {.max_rows = 100000}) {
    // The settings replace those of request_for as a whole, including its row limit. A caller that
    // passes its own settings has to set max_rows too if the query has levels.
    AssemblyRequest r = request_for(cube, dialect);
    r.settings = settings;
    return sql_from_parts(r, parts);
}

// Columns are dropped from or added to select lists in these cases, which is where a stray comma
// or an empty list could arise.
TEST(SqlAssemblyProjection, SelectListsStayValid) {
    const CubeModel cube = cube_of(testing::fixture_script("x", kRatios));
    const auto parts = [&] { return testing::PartsBuilder(cube, kTrino); };
    struct Case {
        std::string name;
        QueryParts parts;
        std::vector<std::string> pieces; // texts the query holds
    };
    QueryParts search = parts().level("Region").measure("Amount").measure("Plan").build();
    // This column would be ambiguous over two grouped queries, as both have a min_on. The expected
    // text therefore reads it through COALESCE from either side.
    search.sql_text_select.set("cChildren", "   min_on as cChildren");
    // In the first case Amount and Qty are computed in the grouped query but left out of the outer
    // list, and the ratio gets the number F000 because it is the first column shown. In the
    // second, the constant 1 as any_row gives the inner query a column to select; its value is not
    // read by count(*), which counts rows.
    const std::vector<Case> cases = {
        // Two measures that only feed a calculated field, in a row: no separator is left behind.
        {"feeders only", parts().measure("Average price").build(),
         {"SELECT \n        AMOUNT / NULLIF(QTY, 0) as F000_AVG_PRICE\n    FROM\n",
          "sum(s_amount) as AMOUNT,\n        sum(s_qty) as QTY\n"}},
        // count(*) reads no column: the inner query still selects one.
        {"count only", parts().measure("Sales count").build(),
         {"count(*) as F000_SALES_COUNT\n    FROM (\n        SELECT \n            1 as any_row\n        FROM x.sales s",
          "\n    LIMIT 1\n    ) as s\n"}},
        // Excel's member search over two grouped queries reads the min_on that is there.
        {"member search", search,
         {"COALESCE(s.min_on,bu.min_on) as cChildren", "ON s.REGION = bu.REGION AND s.min_on = bu.min_on"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sql = assemble(cube, c.parts);
        for (const auto& piece : c.pieces) EXPECT_NE(sql.find(piece), std::string::npos) << piece << "\n--\n" << sql;
    }
}

// The label '[All]' is text, so the level beside it in the IF must be text as well. When the parts
// are already converted the cast would be superfluous, and the second half checks that it is left
// out.
TEST(SqlAssemblyProjection, RolledUpLabelIsTextWhereLevelsAreNotConverted) {
    const QueryParts parts = testing::PartsBuilder(fixture(), kTrino, false).level("Region").measure("Amount").build();
    AssemblySettings settings{.convert_fields_to_string = false, .max_rows = 10};
    EXPECT_NE(assemble(fixture(), parts, kTrino, settings)
                  .find("IF(grouping(REGION_GR)=1, '[All]', CAST(REGION_GR AS VARCHAR)) as REGION"),
              std::string::npos);
    settings.convert_fields_to_string = true;
    EXPECT_NE(assemble(fixture(), parts, kTrino, settings).find("IF(grouping(REGION_GR)=1, '[All]', REGION_GR) as REGION"),
              std::string::npos);
}

// The limit is the row maximum plus ten percent, and halves go to the even neighbour: 15 gives
// 16.5 and so 16, 25 gives 27.5 and so 28, 5 gives 5.5 and so 6. A member search is limited to
// 1000 whatever the maximum. Without levels there is one row, so LIMIT 1 needs no maximum; with
// levels and no maximum the assembly raises an error that names MAX_ROWS.
TEST(SqlAssemblyProjection, RowLimits) {
    struct Case {
        std::optional<double> max_rows;
        bool search;
        bool grouped;
        std::string limit; // or the error
    };
    for (const Case& c : std::vector<Case>{{100000, false, true, "LIMIT 110000"},
                                           {15, false, true, "LIMIT 16"},
                                           {25, false, true, "LIMIT 28"},
                                           {5, false, true, "LIMIT 6"},
                                           {100000, true, true, "LIMIT 1000"},
                                           {std::nullopt, false, false, "LIMIT 1"},
                                           {std::nullopt, false, true, "MAX_ROWS"}}) {
        SCOPED_TRACE(c.limit);
        testing::PartsBuilder b(fixture(), kTrino);
        if (c.grouped) b.level("Region");
        QueryParts parts = b.measure("Amount").build();
        // There is no flag for a search: the ilike condition on a level is what makes the parts
        // one.
        if (c.search) parts.sql_text_where.set("Region", kTrino.ilike("st.region", "'%No%'"));
        try {
            const std::string sql = assemble(fixture(), parts, kTrino, {.max_rows = c.max_rows});
            // The text around the limit is part of the search, otherwise "LIMIT 1" would also be
            // found in "LIMIT 16" or "LIMIT 1000".
            EXPECT_NE(sql.find("\n    " + c.limit + "\n    ) as s"), std::string::npos) << sql;
        } catch (const std::runtime_error& e) {
            // The expected error is checked by the same field. An unexpected error in a case that
            // should give a limit fails here, as its message does not hold that LIMIT text.
            EXPECT_NE(std::string(e.what()).find(c.limit), std::string::npos) << e.what();
        }
    }
}

// Each axis rolls up from its lowest level, independently of the other. Two levels on each give
// three steps an axis, with both, the first or none, and so 3 x 3 = 9 grouping sets.
TEST(SqlAssemblyProjection, GroupingSetsRollUpBothAxes) {
    // The false given to level() puts month and account on the other axis; the false given to the
    // builder turns text conversion off.
    const QueryParts parts = testing::PartsBuilder(fixture(), kTrino, false)
                                 .level("Month", false)
                                 .level("Account", false)
                                 .level("Region")
                                 .level("City")
                                 .measure("Amount")
                                 .build();
    const std::string sql = assemble(fixture(), parts);
    // For each step of region and city the set runs through the steps of month and account. No set
    // holds a city without its region or an account without its month, as such a subtotal has no
    // place in the pivot table.
    EXPECT_NE(sql.find("GROUP BY GROUPING SETS (\n"
                       "        (MONTH_GR, ACCOUNT_GR, REGION_GR, CITY_GR)\n"
                       "        , (MONTH_GR, REGION_GR, CITY_GR)\n"
                       "        , (REGION_GR, CITY_GR)\n"
                       "        , (MONTH_GR, ACCOUNT_GR, REGION_GR)\n"
                       "        , (MONTH_GR, REGION_GR)\n"
                       "        , (REGION_GR)\n"
                       "        , (MONTH_GR, ACCOUNT_GR)\n"
                       "        , (MONTH_GR)\n"
                       "        , ()\n"
                       "    )"),
              std::string::npos)
        << sql;
}

// The inner query has to pass on each column a measure reads, whether or not the script names its
// table.
TEST(SqlAssemblyProjection, MeasureColumnsWithoutTableReachTheInnerQuery) {
    const CubeModel cube = cube_of(R"(
--olap_source Sales
SELECT
--olap_measures
  sum(amount) AS amount
, sum(s.qty * price) AS revenue
FROM sales s
)");
    // The column s.qty is renamed to s_qty because the alias s means the grouped subquery one
    // level further out. Names without a table, amount and price, pass through unchanged.
    const std::string sql = assemble(cube, testing::PartsBuilder(cube, kTrino).measure("amount").measure("revenue").build());
    EXPECT_NE(sql.find("        SELECT \n            amount,\n            s.qty as s_qty,\n            price\n"),
              std::string::npos)
        << sql;
    // The measure's expression is rewritten to match the inner aliases: s.qty * price becomes
    // s_qty * price.
    EXPECT_NE(sql.find("sum(amount) as F000_AMOUNT,\n        sum(s_qty * price) as F001_REVENUE"), std::string::npos);
}

TEST(SqlAssemblyProjection, CollapseThatNoSourceQueryCanServeIsRefused) {
    QueryParts parts = testing::PartsBuilder(fixture(), kTrino).level("Month").measure("Amount").build();
    // The number 6 names a source that no grouped query can serve together with the month here, so
    // the assembly has to refuse; the 3 set further down can be served.
    parts.collaps_dependencies.set("Month", 6);
    // The same cube but with a template that cannot be parsed. If the assembly went on to render
    // it, an error would come instead of the text expected below, so this proves that the refusal
    // comes first.
    const CubeModel with_broken_template = cube_of(testing::fixture_script("x", "--olap_cube\n--olap_jinja\n{{ nope( }}\n"));
    // The refusal is a returned text and not an exception: a fixed marker, a bar and the level's
    // field name.
    EXPECT_EQ(assemble(with_broken_template, parts), "collaps_not_support|MONTH");
    parts.collaps_dependencies.set("Month", 3);
    EXPECT_NE(assemble(fixture(), parts).find("SELECT DISTINCT"), std::string::npos);
}

// --- calculated fields ---------------------------------------------------------------------------------

TEST(SqlAssemblyCalculatedFields, TemplatesAndPlainExpressions) {
    // The two fields mention the same measures in two ways. With template marks, names are
    // replaced as whole words, so amountnet stays untouched. A plain expression is put in upper
    // case and measure names are replaced even inside longer words, which also changes the quoted
    // 'North'.
    const CubeModel cube = cube_of(testing::fixture_script("x", R"(--olap_cube
--olap_calculated_fields Ratios
  {{ 'Amount' }} / NULLIF(qty, 0) + AMOUNT + amountnet AS by_template --translation=`By template`
, amount / qty + amountnet + 'North' AS plain --translation=`Plain`
)"));
    struct Case {
        std::string field, ref;
        std::string warning; // a part of the WARNING the log gets, or empty
    };
    // Amount is shown and so reads as F000_AMOUNT, whereas Qty is merely carried along and reads
    // as QTY. The plain form gives a warning for each of its two side effects, and the template
    // form must log none.
    for (const Case& c : std::vector<Case>{
             {"By template", "F000_AMOUNT / NULLIF(QTY, 0) + F000_AMOUNT + amountnet", ""},
             {"Plain", "F000_AMOUNT / QTY + F000_AMOUNTNET + 'NORTH'",
              "here the quoted text 'North' became 'NORTH'; the measure name AMOUNT was replaced inside the word "
              "AMOUNTNET"}}) {
        SCOPED_TRACE(c.field);
        QueryParts parts = testing::PartsBuilder(cube, kTrino).measure("Amount").measure(c.field).build();
        Staged run(cube, parts);
        Assembly& a = run.grouped();
        // Capturing starts after the earlier stages, so the warnings collected are those of
        // project().
        testing::LogCapture log;
        ASSERT_FALSE(a.project());
        // Two columns, although three measures or fields are in play: the carried Qty is not
        // shown. The check also protects the access to the second element below.
        ASSERT_EQ(a.outer_proj.size(), 2u);
        EXPECT_EQ(a.outer_proj[1].ref, c.ref);
        // A calculated field is computed over the joined queries and so belongs to none of them,
        // in contrast to Amount, whose source is s.
        EXPECT_FALSE(a.outer_proj[1].source);
        std::string warnings;
        for (const auto& l : log.lines())
            if (l.level == spdlog::level::warn) warnings += l.message;
        if (c.warning.empty()) EXPECT_EQ(warnings, "");
        else EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
        // Published by level name, with the measure it reads.
        EXPECT_EQ(a.context["sql"]["measures"][c.field == "Plain" ? "PLAIN" : "BY_TEMPLATE"]["ref"], c.ref);
        EXPECT_EQ(a.context["sql"]["measures"]["AMOUNT"]["source"], "s");
    }
}

// If names were replaced one after another, f would become F000_F and the next step would find the
// underscore inside that key and break it. The names have to be replaced in a way that leaves
// inserted keys alone.
TEST(SqlAssemblyCalculatedFields, MeasureNamesLikeTheKeyPrefixNeverCorruptKeys) {
    const CubeModel cube = cube_of(R"(--olap_cube
--olap_calculated_fields Odd
  f + _ AS odd
--olap_source Sales
SELECT
--olap_measures
  sum(s.x) AS f
, sum(s.y) AS _
FROM sales s
)");
    // The measures come before the field, so they get the numbers F000 and F001, and the field is
    // the third entry of the projection.
    QueryParts parts = testing::PartsBuilder(cube, kTrino).measure("f").measure("_").measure("odd").build();
    Staged run(cube, parts);
    Assembly& a = run.grouped();
    ASSERT_FALSE(a.project());
    EXPECT_EQ(a.outer_proj[2].ref, "F000_F + F001__");
}

TEST(SqlAssemblyCalculatedFields, TemplateErrorsNameTheField) {
    // The template asks for "measure" where the context has "measures". The error lists the valid
    // keys of that part of the context, so the author can spot the slip.
    const CubeModel cube = cube_of(testing::fixture_script("x", R"(--olap_cube
--olap_calculated_fields Ratios
  {{ context.request.measure }} AS broken --translation=`Broken`
)"));
    try {
        assemble(cube, testing::PartsBuilder(cube, kTrino).measure("Broken").build());
        ADD_FAILURE() << "rendered";
    } catch (const OlapError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Jinja template error for calculated field 'Broken': unknown context key 'context.request.measure'; "
                  "available: measures, dimensions, calculated_fields, filters, filter_values, axis0, axis1");
    }
}

// --- templates and the context dump ----------------------------------------------------------------------

TEST(SqlAssemblyTemplates, SourceAndCubeTemplatesSeeWhatIsBuiltBeforeThem) {
    // The filters "list" and "join" print the keys of the published queries, which makes visible
    // what exists at the moment a template runs.
    std::string script = testing::fixture_script(
        "x", "--olap_cube\n--olap_jinja\n-- {{ context.sql.sources | list | join(',') }}{{ sql_text }}\n");
    // The budget source reports the grouped queries published before its own.
    const std::string budget_from = "FROM x.budget bu\nLEFT JOIN x.stores st ON st.store_id = bu.store_id\n";
    // The searched lines have to match the fixture script to the letter; otherwise find gives npos
    // and replace throws.
    script.replace(script.find(budget_from), budget_from.size(),
                   budget_from + "--olap_jinja\n/* {{ context.sql.sources | list | join(',') }} "
                                 "{{ context.sql.measures.PLAN.source }} */ {{ sql_text }}\n");
    // The source template runs after its own measures are published but before its own query is,
    // so it can already ask where PLAN comes from.
    const CubeModel cube = cube_of(script);
    const QueryParts parts = testing::PartsBuilder(cube, kTrino).measure("Amount").measure("Plan").build();
    const std::string sql = assemble(cube, parts);
        // (the stored templates begin with the line feed after their directive)
    EXPECT_TRUE(sql.starts_with("\n-- s,bu\nSELECT DISTINCT * FROM (")) << sql;
    // The budget's template sees just "s" among the queries, yet already "bu" as the source of its
    // measure. The cube template runs last and sees both.
    EXPECT_NE(sql.find("FULL JOIN\n\n    /* s bu */ (SELECT"), std::string::npos) << sql;

    struct Case {
        std::string cube_template, source_template, error;
    };
    // The message begins with the place of the failing template, the cube or the source's alias.
    // What follows for the syntax error comes from the template engine, so only the beginning is
    // compared.
    for (const Case& c : std::vector<Case>{
             {"{{ context.nope }}", "", "Jinja template error for cube: unknown context key 'context.nope'; "
                                        "available: cube, request, sql, user, now"},
             {"", "{{ sql_text", "Jinja template error for source bu: "}}) {
        std::string s = testing::fixture_script("x", c.cube_template.empty() ? "" : "--olap_cube\n--olap_jinja\n" + c.cube_template + "\n");
        if (!c.source_template.empty())
            s.replace(s.find(budget_from), budget_from.size(), budget_from + "--olap_jinja\n" + c.source_template + "\n");
        // Built outside the try block: loading a cube with a faulty template has to work, and the
        // error comes when a statement renders it.
        const CubeModel broken = cube_of(s);
        try {
            assemble(broken, parts);
            ADD_FAILURE() << "rendered";
        } catch (const OlapError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
        }
    }
}

TEST(SqlAssemblyTemplates, WriteLogDumpsTheContextAndLogsTemplateChanges) {
    testing::TempDir dir;
    // The context dump goes to a "log" folder under the working directory, so the test moves into
    // a temporary one and has to find its way back.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directory("log"); // the server makes it at start-up
    const CubeModel cube = cube_of(testing::fixture_script("x", "--olap_cube\n--olap_jinja\n-- cube\n{{ sql_text }}\n"));
    testing::LogCapture log;
    const std::string sql = assemble(cube, testing::PartsBuilder(cube, kTrino).measure("Amount").build(), kTrino,
                                     {.max_rows = 10, .write_log = true});
    // Restored before the first check, because an ASSERT that fails returns at once and would
    // leave the later tests in a folder that is about to vanish.
    std::filesystem::current_path(cwd);
    std::vector<std::filesystem::path> dumps;
    // Looked up through the temporary folder's own path, since the working directory has changed
    // back by now.
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "log")) dumps.push_back(e.path());
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(dumps[0].filename().string().ends_with("_context_alice.txt"));
    // The dump is JSON although the file ends in .txt, so it can be read back and compared key by
    // key.
    const Value dumped = Value::parse(testing::read_file(dumps[0]));
    // The dump shows the query before the cube template rewrote it.
    const std::string before = dumped["sql"]["sql_text"].get<std::string>();
    EXPECT_TRUE(before.starts_with("\nSELECT DISTINCT * FROM (")) << before;
    // The answer is the dumped query put in the place of sql_text in the cube template. The line
    // feed at the front is the one after the template's directive.
    EXPECT_EQ(sql, "\n-- cube\n" + before + "\n");
    std::string debug;
    for (const auto& l : log.lines())
        if (l.level == spdlog::level::debug) debug += l.message + "\n";
    // The summary counts one measure, no levels and one query built from one source, and the
    // second line tells where the full dump lies.
    EXPECT_NE(debug.find("===== CONTEXT =====\n<Context cube=Sales measures=1 dims=0 sql_sources=1/1>\n"
                         "full context dump: " + std::filesystem::absolute(dumps[0]).string()),
              std::string::npos)
        << debug;
    EXPECT_NE(debug.find("===== JINJA [cube] =====\n--- template ---\n-- cube\n{{ sql_text }}\n--- diff ---"),
              std::string::npos)
        << debug;
}

// With nothing selected the assembly returns before it renders the cube template; the unfinished
// expression in this one would otherwise raise an error.
TEST(SqlAssemblyTemplates, NothingSelectedGivesTheEmptyText) {
    const CubeModel cube = cube_of(testing::fixture_script("x", "--olap_cube\n--olap_jinja\n{{ nope( }}\n"));
    EXPECT_EQ(assemble(cube, QueryParts{}), "");
}

// --- access filters ----------------------------------------------------------------------------------------

const std::string kRoles = R"(
--olap_user_role Managers
--olap_user_groups managers
--olap_calculated_fields_visible all
--olap_measures_visible all
--olap_dimensions_visible all
--olap_access_filters
region in ('North')

--olap_user_role Segments
--olap_user_groups segments
--olap_calculated_fields_visible all
--olap_measures_visible all
--olap_dimensions_visible all
--olap_access_filters
segment in ('Retail')
)";

TEST(SqlAssemblyAccess, EveryMeasureQueryIsRestrictedOrTheStatementRefused) {
    // The script holds both roles, and the group given here picks the one that applies.
    const CubeModel managers = cube_of(testing::fixture_script("x", "", kRoles), "mia", Value::array({"managers"}));
    // The region is filtered but not shown, and Month and both measures come from elsewhere, so
    // the condition has to reach each grouped query through its own join to the stores.
    const QueryParts both = testing::PartsBuilder(managers, kTrino)
                                .level("Month")
                                .measure("Amount")
                                .measure("Plan")
                                .filter("Region", {"North"})
                                .build();
    const std::string sql = assemble(managers, both);
    const std::string condition = "(COALESCE(CAST(st.region AS VARCHAR),'')  = 'North')";
    EXPECT_NE(sql.find(condition), std::string::npos);
    // Searches again from one character after the first match. A second match is needed because
    // there are two grouped queries, and a budget left unrestricted would show numbers of other
    // regions beside the filtered sales.
    EXPECT_NE(sql.find(condition, sql.find(condition) + 1), std::string::npos) << sql; // in both queries

    // Customers are reached from the sales through the bridge, never from the budget.
    const CubeModel segments = cube_of(testing::fixture_script("x", "", kRoles), "sam", Value::array({"segments"}));
    struct Case {
        std::string name;
        QueryParts parts;
        std::string error; // empty: answered
    };
    const auto parts = [&] { return testing::PartsBuilder(segments, kTrino); };
    // The third case leaves out the filter that translation normally adds. The assembly does not
    // rely on it being there: it compares the role's filters with what each measure query really
    // applies and refuses when one is missing.
    for (const Case& c : std::vector<Case>{
             {"sales only", parts().measure("Amount").filter("Segment", {"Retail"}).build(), ""},
             {"budget too", parts().measure("Amount").measure("Plan").filter("Segment", {"Retail"}).build(),
              "the measures of 'bu' cannot be restricted by your access filter on 'SEGMENT'"},
             {"filter left out", parts().measure("Amount").build(),
              "the measures of 's' cannot be restricted by your access filter on 'SEGMENT'"}}) {
        SCOPED_TRACE(c.name);
        try {
            const std::string answered = assemble(segments, c.parts);
            // Reached when a query came back, so a case that should have been refused fails here
            // and shows the SQL that got through.
            EXPECT_EQ(c.error, "") << answered;
        } catch (const OlapError& e) {
            // The counterpart for the refusal: a case meant to be answered has an empty error text
            // and fails on this line.
            EXPECT_NE(c.error, "");
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace qv
