// Execute end to end on the test PostgreSQL through the Greenplum connector: the commands a client sends
// over HTTP (Cancel, REFRESH CUBE, DRILLTHROUGH, refusals), and the query run of a translated statement on
// the engine object: its cells against hand-written SQL, the row limit, a failing query, and the reply cache
// shown by counting the queries the engine runs.
#include "checker/syntax_checker.h"
#include "common/utils.h"
#include "render/dataset_reader.h"
#include "xmla/demo_fixture.h"
#include "xmla/request_xml.h"
#include "xmla/rowset_reader.h"
#include "xmla/ssas2008.h"
#include "xmla/xml_templates.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>

namespace qv {
namespace {

using namespace testing;

std::string execute(const std::string& statement, const std::string& catalog = "demo",
                    const std::string& command_extra = "") {
    const std::string properties = catalog.empty() ? "" : "<Catalog>" + catalog + "</Catalog>";
    return envelope("", "<Execute xmlns=\"" + kXmla + "\"><Command>" + command_extra + "<Statement>" + statement +
                            "</Statement></Command><Properties><PropertyList>" + properties +
                            "</PropertyList></Properties></Execute>");
}

std::string cancel() {
    return envelope("", "<Execute xmlns=\"" + kXmla + "\"><Command><Cancel/></Command><Properties/></Execute>");
}

//! Amount and Units by country, and their totals under "All", from SQL written by hand.
std::map<std::string, double> sales_by_country(const std::string& database, const std::string& where = "") {
    std::map<std::string, double> out;
    const auto rows = pg_rows("SELECT COALESCE(r.country, 'All'), sum(s.amount), sum(s.units) FROM demo.sales s "
                              "JOIN demo.regions r ON r.region_id = s.region_id " + where +
                                  " GROUP BY ROLLUP (r.country)",
                              database);
    for (const auto& row : rows) {
        out[*row[0] + "|Amount"] = std::stod(*row[1]);
        out[*row[0] + "|Units"] = std::stod(*row[2]);
    }
    return out;
}

// The statement "Amount and Units on columns, Country on rows" as translation describes it, and SQL of the
// form translation gives for it (rolled-up levels read "[All]", measures named F<nnn>_<alias>).
AxesFields country_by_measures() {
    AxesFields axes;
    axes.columns_measures = {"F000_Amount", "F001_Units"};
    axes.columns = {"Measures"};
    axes.rows_dimension = {"Country"};
    axes.rows = {"Country"};
    axes.measures = axes.columns_measures;
    return axes;
}

const std::string kCountryStatement =
    "SELECT {[Measures].[Amount],[Measures].[Units]} DIMENSION PROPERTIES PARENT_UNIQUE_NAME ON COLUMNS, "
    "NON EMPTY Hierarchize({DrilldownLevel({[dimension].[Country].[All]})}) ON ROWS FROM [Sales]";

std::string country_sql(const std::string& source = "demo.sales") {
    return "SELECT CASE WHEN GROUPING(r.country) = 1 THEN '[All]' ELSE r.country END AS \"REGIONS_COUNTRY\", "
           "sum(s.amount) AS \"F000_SALES_SUM_AMOUNT\", sum(s.units) AS \"F001_SALES_SUM_UNITS\" FROM " +
           source + " s JOIN demo.regions r ON r.region_id = s.region_id GROUP BY ROLLUP (r.country)";
}

class Execute : public DemoCube {
protected:
    static void SetUpTestSuite() {
        DemoCube::SetUpTestSuite();
        // Every query over demo.sales_counted leaves one row per transaction in demo.engine_runs.
        pg_exec(R"(
            CREATE TABLE demo.engine_runs (tx bigint PRIMARY KEY);
            CREATE FUNCTION demo.count_run() RETURNS boolean LANGUAGE plpgsql VOLATILE AS $$
            BEGIN
                INSERT INTO demo.engine_runs VALUES (txid_current()) ON CONFLICT DO NOTHING;
                RETURN true;
            END $$;
            CREATE VIEW demo.sales_counted AS SELECT * FROM demo.sales WHERE demo.count_run();)",
                database_);
    }

    static int engine_runs() { return std::stoi(*pg_rows("SELECT count(*) FROM demo.engine_runs", database_)[0][0]); }

    //! An engine object on the record `record`, with the demo cube loaded for `user`.
    std::unique_ptr<SSAS2008> engine(Value s = settings(), const std::string& record = "execute-record",
                                     const std::string& user = "demo") {
        const Value groups = s["USER_GROUPS"][user];
        auto e = std::make_unique<SSAS2008>(make_connector("Greenplum", s["CREDENTIAL_DB"], false), CacheApp(record),
                                            user, groups, s);
        e->load_cube_definition("demo", "Sales");
        return e;
    }
};

TEST_F(Execute, CellsOfATranslatedStatementAgreeWithHandWrittenSql) {
    const std::string reply =
        engine()->statement_reply(kCountryStatement, "demo", country_sql(), country_by_measures(), Value::object());
    ASSERT_EQ(description(reply), "(no error)") << reply;
    const DataSetReader r(reply);
    EXPECT_EQ(r.info("Axis0"), (std::vector<std::string>{"[Measures]"}));
    EXPECT_EQ(r.info("Axis1"), (std::vector<std::string>{"[dimension].[Country]"}));
    EXPECT_EQ(r.members("Axis1", "Caption"),
              (std::vector<std::vector<std::string>>{{"All", "France", "Germany", "Россия"}}));
    EXPECT_EQ(pivot(reply), sales_by_country(database_));
    // Each cell carries its measure's format.
    for (const auto& cell : r.cells())
        EXPECT_NE(cell.find('|'), std::string::npos) << cell;
}

TEST_F(Execute, ResultsReachingTheRowLimitAreRefused) {
    Value s = settings();
    s["MAX_ROWS"] = 3;
    AxesFields axes = country_by_measures();
    struct Case {
        int rows;
        bool refused;
    };
    for (const Case c : {Case{2, false}, Case{3, true}, Case{100000, true}}) {
        SCOPED_TRACE(c.rows);
        const std::string sql = "SELECT 'c' || n AS \"REGIONS_COUNTRY\", n AS \"F000_SALES_SUM_AMOUNT\", "
                                "n AS \"F001_SALES_SUM_UNITS\" FROM generate_series(1, " +
                                std::to_string(c.rows) + ") AS n";
        auto e = engine(s);
        const std::string reply = e->statement_reply("rows " + std::to_string(c.rows), "demo", sql, axes,
                                                     Value::object());
        EXPECT_EQ(description(reply), c.refused ? "The table cannot be built, there are too many rows of data, it "
                                                  "is recommended to apply filters."
                                                : "(no error)");
        // A refused reply is never cached.
        EXPECT_EQ(e->cache_app.get_cache(SSAS2008::reply_cache_key("demo", "rows " + std::to_string(c.rows)))
                      .is_null(),
                  c.refused);
    }
}

TEST_F(Execute, AFailingQueryIsAnsweredWithTheEnginesTextAndDumped) {
    LogCapture log;
    const DumpDirectory dumps;
    auto e = engine();
    const std::string marker = unique_name("failing");
    const std::string sql = "SELECT no_such_column AS " + marker + " FROM demo.sales";
    const std::string reply = e->statement_reply("failing", "demo", sql, country_by_measures(), Value::object());
    EXPECT_NE(description(reply).find("no_such_column"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("--SQL--"), std::string::npos);
    EXPECT_TRUE(e->cache_app.get_cache("running_query_id").is_null());
    EXPECT_TRUE(e->cache_app.get_cache(SSAS2008::reply_cache_key("demo", "failing")).is_null());
    EXPECT_NE(log.text().find("error "), std::string::npos) << log.text();
    // The dump holds the engine's text and the SQL, whatever WRITE_LOG says.
    bool dumped = false;
    for (const auto& f : std::filesystem::directory_iterator(dumps.log())) {
        const std::string text = read_file(f.path());
        if (f.path().filename().string().ends_with("_error_sql_demo.txt") && text.find(marker) != std::string::npos) {
            EXPECT_NE(text.find("no_such_column"), std::string::npos);
            EXPECT_NE(text.find("\n\n\n--SQL--\n\n" + sql), std::string::npos) << text;
            dumped = true;
        }
    }
    EXPECT_TRUE(dumped);
}

TEST_F(Execute, RepliesAreCachedPerCatalogAndStatement) {
    auto e = engine();
    const int before = engine_runs();
    const std::string first = e->statement_reply(kCountryStatement, "demo", country_sql("demo.sales_counted"),
                                                 country_by_measures(), Value::object());
    ASSERT_EQ(description(first), "(no error)") << first;
    EXPECT_EQ(engine_runs(), before + 1);
    EXPECT_TRUE(e->cache_app.get_cache("running_query_id").is_null());

    // The same statement on the same record and catalog is answered from the record: no engine query.
    EXPECT_EQ(e->get_response(pretty_print_request(execute(kCountryStatement))), first);
    EXPECT_EQ(engine_runs(), before + 1);
    // On another catalog it is not; nor on another record.
    EXPECT_TRUE(e->cache_app.get_cache(SSAS2008::reply_cache_key("other", kCountryStatement)).is_null());
    EXPECT_TRUE(engine(settings(), "another-record")
                    ->cache_app.get_cache(SSAS2008::reply_cache_key("demo", kCountryStatement))
                    .is_null());
    // REFRESH CUBE empties the record, replies included.
    EXPECT_EQ(e->get_response(pretty_print_request(execute("REFRESH CUBE [Sales]"))), xml_template(71));
    EXPECT_TRUE(e->cache_app.get_cache(SSAS2008::reply_cache_key("demo", kCountryStatement)).is_null());
}

TEST_F(Execute, CommandsOverHttp) {
    start_real();
    struct Case {
        std::string name, request, reply_or_message;
    };
    const std::vector<Case> cases = {
        {"cancel with nothing running", cancel(), xml_template(35)},
        {"cancel wins over a statement", execute("SELECT FROM [Nowhere]", "demo", "<Cancel/>"), xml_template(35)},
        {"refresh", execute("REFRESH CUBE [Sales]"), xml_template(71)},
        {"refresh in lower case names no cube", execute("refresh cube [Sales]"),
         "The statement names no cube"},
        {"drill-through before refresh", execute("  drillthrough SELECT FROM [Sales] REFRESH CUBE"),
         "Drill through requires a measure in the query."},
        {"unknown cube", execute("SELECT FROM [Nowhere]"), "(error)"},
        {"no catalog", execute("SELECT FROM [Sales]", ""), "&apos;Catalog&apos;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = ask(c.request);
        if (c.reply_or_message.starts_with("<"))
            EXPECT_EQ(reply, c.reply_or_message);
        else if (c.reply_or_message == "(error)")
            EXPECT_NE(description(reply), "(no error)") << reply;
        else
            EXPECT_EQ(description(reply), c.reply_or_message) << reply;
    }
    // An Execute with neither a Cancel nor a Statement gets no reply.
    auto res = post("/", envelope("", "<Execute xmlns=\"" + kXmla + "\"><Command/></Execute>"),
                    basic("demo", "demo-pw"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
}

// --- statements as Excel sends them, over HTTP -------------------------------------------------------------

const std::string kProperties = " DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME";
const std::string kCellProperties =
    " CELL PROPERTIES VALUE, FORMAT_STRING, LANGUAGE, BACK_COLOR, FORE_COLOR, FONT_FLAGS";

std::string rows_of(const std::string& hierarchy) {
    return "NON EMPTY Hierarchize({DrilldownLevel({[dimension].[" + hierarchy + "].[All]},,,INCLUDE_CALC_MEMBERS)})" +
           kProperties;
}

const std::string kMeasuresByCountry = "SELECT {[Measures].[Amount],[Measures].[Units]}" + kProperties +
                                       " ON COLUMNS , " + rows_of("Country") + " ON ROWS  FROM [Sales]" +
                                       kCellProperties;

//! The values of `sql` (label, value rows) keyed "label|measure".
std::map<std::string, double> keyed(const std::string& sql, const std::string& database, const std::string& measure) {
    std::map<std::string, double> out;
    for (const auto& row : pg_rows(sql, database))
        out[*row[0] + "|" + measure] = std::stod(*row[1]);
    return out;
}

TEST_F(Execute, ExcelGesturesShowTheEnginesSums) {
    start_real();
    const std::string join = " FROM demo.sales s JOIN demo.regions r ON r.region_id = s.region_id "
                             "JOIN demo.calendar c ON c.day = s.sale_date ";
    // Years on columns, countries on rows, Amount in the slicer: "country|year" with "All" totals.
    std::map<std::string, double> by_country_and_year;
    for (const auto& row : pg_rows("SELECT COALESCE(r.country, 'All'), COALESCE(c.year_number::text, 'All'), "
                                   "sum(s.amount)" + join + "GROUP BY CUBE (r.country, c.year_number)",
                                   database_))
        by_country_and_year[*row[0] + "|" + *row[1]] = std::stod(*row[2]);
    // The year 2024 expanded to its months; the measure on columns.
    auto expanded = keyed("SELECT COALESCE(c.year_number::text, 'All'), sum(s.amount)" + join +
                              "GROUP BY ROLLUP (c.year_number)",
                          database_, "Amount");
    expanded.merge(keyed("SELECT c.month_name, sum(s.amount)" + join + "WHERE c.year_number = 2024 GROUP BY 1",
                         database_, "Amount"));

    struct Case {
        std::string name, statement;
        std::map<std::string, double> want;
    };
    const std::vector<Case> cases = {
        {"measures on columns, a hierarchy on rows", kMeasuresByCountry, sales_by_country(database_)},
        {"two axes and a measure in the slicer",
         "SELECT " + rows_of("Date") + " ON COLUMNS , " + rows_of("Country") +
             " ON ROWS  FROM [Sales] WHERE ([Measures].[Amount])" + kCellProperties,
         by_country_and_year},
        {"a member expanded",
         "SELECT {[Measures].[Amount]}" + kProperties +
             " ON COLUMNS , NON EMPTY Hierarchize(DrilldownMember({{DrilldownLevel({[dimension].[Date].[All]},,,"
             "INCLUDE_CALC_MEMBERS)}}, {[dimension].[Date].[Year].&[2024]},,,INCLUDE_CALC_MEMBERS))" +
             kProperties + " ON ROWS  FROM [Sales]" + kCellProperties,
         expanded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = ask(execute(c.statement));
        ASSERT_EQ(description(reply), "(no error)") << reply;
        EXPECT_EQ(pivot(reply), c.want) << reply;
    }

    // The default cell: no axes, one cell, the total.
    const std::string reply =
        ask(execute("SELECT  FROM [Sales] WHERE ([Measures].[Amount])" + kCellProperties));
    const DataSetReader r(reply);
    EXPECT_EQ(r.cells(), (std::vector<std::string>{
                             "0=" + *pg_rows("SELECT to_char(sum(amount), 'FM99999990.0') FROM demo.sales",
                                             database_)[0][0] + "|#,##0.00"}))
        << reply;
}

TEST_F(Execute, ARestrictedUsersTotalsAreTheRestrictedTotals) {
    start_real();
    const std::string reply = ask(execute("SELECT {[Measures].[Amount]}" + kProperties + " ON COLUMNS , " +
                                          rows_of("Country") + " ON ROWS  FROM [Sales]" + kCellProperties),
                                  "guest");
    ASSERT_EQ(description(reply), "(no error)") << reply;
    std::map<std::string, double> want;
    for (const auto& [key, value] : sales_by_country(database_, "WHERE r.country = 'Germany'"))
        if (key.ends_with("|Amount"))
            want[key] = value;
    EXPECT_EQ(pivot(reply), want);
}

// Statements as Excel shapes them: each is answered wholly, with the engine's numbers, or refused with the
// "not supported" reply; never answered as if a filter, an order or an axis it holds were not there.
TEST_F(Execute, ExcelShapedStatementsAreAnsweredWhollyOrRefused) {
    start_real();
    const std::string facts = " FROM demo.sales s JOIN demo.regions r ON r.region_id = s.region_id "
                              "JOIN demo.products p ON p.product_id = s.product_id ";
    const std::string amount = "SELECT {[Measures].[Amount]}" + kProperties;
    const std::string by_category = amount + " ON COLUMNS , " + rows_of("Category") + " ON ROWS  FROM ";
    const std::string by_country = amount + " ON COLUMNS , " + rows_of("Country") + " ON ROWS  FROM ";
    const auto subselect = [](const std::string& set) {
        return "(SELECT (" + set + ") ON COLUMNS  FROM [Sales])" + kCellProperties;
    };
    const std::string category_drilled =
        "Hierarchize({DrilldownLevel({[dimension].[Category].[All]},,,INCLUDE_CALC_MEMBERS)})";
    const std::string country_drilled =
        "Hierarchize({DrilldownLevel({[dimension].[Country].[All]},,,INCLUDE_CALC_MEMBERS)})";
    // Category nested under Country, Germany collapsed: Excel's form with AllMembers sets.
    std::map<std::string, double> collapsed;
    for (const auto& [key, value] :
         keyed("SELECT COALESCE(r.country, 'All') || '/' || COALESCE(p.category, 'All'), sum(s.amount)" + facts +
                   "GROUP BY ROLLUP (r.country, p.category)",
               database_, "Amount"))
        if (!key.starts_with("Germany/") || key.starts_with("Germany/All|")) collapsed[key] = value;

    struct Case {
        std::string name, statement;
        std::optional<std::map<std::string, double>> want; // none: refused
    };
    const std::vector<Case> cases = {
        {"measures on columns, a hierarchy on rows", by_category + "[Sales]" + kCellProperties,
         keyed("SELECT COALESCE(p.category, 'All'), sum(s.amount)" + facts + "GROUP BY ROLLUP (p.category)",
               database_, "Amount")},
        {"a report filter of one member in a subselect", by_country + subselect("{[dimension].[Category].&[Bikes]}"),
         keyed("SELECT COALESCE(r.country, 'All'), sum(s.amount)" + facts +
                   "WHERE p.category = 'Bikes' GROUP BY ROLLUP (r.country)",
               database_, "Amount")},
        {"a member collapsed inside a CrossJoin of AllMembers sets",
         amount + " ON COLUMNS , NON EMPTY Hierarchize({{-{[dimension].[Country].&[Germany]}}, CrossJoin("
                  "{[dimension].[Country].[Country].AllMembers}, {([dimension].[Category].[Category].AllMembers)})})" +
             kProperties + " ON ROWS  FROM [Sales]" + kCellProperties,
         collapsed},
        {"a value filter", by_category + subselect("Filter([dimension].[Category].[Category].AllMembers, "
                                                   "([Measures].[Amount] > 1000))"),
         std::nullopt},
        {"a Top-N filter", by_country + subselect("TopCount([dimension].[Country].[Country].AllMembers, 2, "
                                                  "[Measures].[Amount])"),
         std::nullopt},
        {"a label filter", by_category + subselect("Filter([dimension].[Category].[Category].AllMembers, "
                                                   "(Left([dimension].[Category].currentmember.member_caption, 1) "
                                                   "= \"B\"))"),
         std::nullopt},
        {"the top two of an axis by a measure",
         amount + " ON COLUMNS , NON EMPTY TopCount(" + category_drilled + ", 2, [Measures].[Amount])" + kProperties +
             " ON ROWS  FROM [Sales]" + kCellProperties,
         std::nullopt},
        {"an axis ordered by a measure",
         amount + " ON COLUMNS , NON EMPTY Order(" + country_drilled + ", [Measures].[Amount], BDESC)" + kProperties +
             " ON ROWS  FROM [Sales]" + kCellProperties,
         std::nullopt},
        {"axes by number", "SELECT {[Measures].[Amount]} ON 0, NON EMPTY " + country_drilled + " ON 1 FROM [Sales]",
         std::nullopt},
        {"axes by AXIS()",
         "SELECT {[Measures].[Amount]} ON AXIS(0), NON EMPTY " + country_drilled + " ON AXIS(1) FROM [Sales]",
         std::nullopt},
        {"no blank before the comma after ON COLUMNS",
         amount + " ON COLUMNS, " + rows_of("Country") + " ON ROWS  FROM [Sales]" + kCellProperties, std::nullopt},
        {"rows named before columns",
         "SELECT " + rows_of("Country") + " ON ROWS , {[Measures].[Amount]} ON COLUMNS  FROM [Sales]", std::nullopt},
        {"axes in lower case",
         "SELECT {[Measures].[Amount]} on columns , " + rows_of("Country") + " on rows  FROM [Sales]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = ask(execute(c.statement));
        if (!c.want) {
            EXPECT_EQ(description(reply), "Sorry, functionality is not supported, but will be available soon.")
                << reply;
            continue;
        }
        ASSERT_EQ(description(reply), "(no error)") << reply;
        EXPECT_EQ(pivot(reply), *c.want) << reply;
    }
}

TEST_F(Execute, RepliesComeFromTheRecordOfTheirCatalog) {
    // A second catalog with the same cube over other data.
    std::string script = read_file(std::filesystem::path(QV_FIXTURE_DIR) / "demo" / "demo.sql");
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"EXISTS demo ", "EXISTS demo2 "}, {"SCHEMA demo;", "SCHEMA demo2;"}, {"demo.", "demo2."}}) {
        for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size()))
            script.replace(at, from.size(), to);
    }
    pg_exec(script, database_);
    pg_exec("UPDATE demo2.sales SET amount = amount * 10", database_);
    // Every query over the demo catalog's facts is counted.
    pg_exec("UPDATE demo.olap_definition SET definition = replace(definition, 'FROM demo.sales s', "
            "'FROM demo.sales_counted s')",
            database_);
    start_real();

    const int before = engine_runs();
    const std::string first = ask(execute(kMeasuresByCountry));
    ASSERT_EQ(description(first), "(no error)") << first;
    EXPECT_EQ(engine_runs(), before + 1);
    EXPECT_EQ(ask(execute(kMeasuresByCountry)), first); // from the login record: no engine query
    EXPECT_EQ(engine_runs(), before + 1);

    // The same statement on the other catalog is its own.
    const std::string other = ask(execute(kMeasuresByCountry, "demo2"));
    auto want = sales_by_country(database_);
    for (auto& [key, value] : want)
        if (key.ends_with("|Amount"))
            value *= 10;
    EXPECT_EQ(pivot(other), want) << other;

    // After REFRESH CUBE the statement runs again.
    EXPECT_EQ(ask(execute("REFRESH CUBE [Sales]")), xml_template(71));
    EXPECT_EQ(ask(execute(kMeasuresByCountry)), first);
    EXPECT_EQ(engine_runs(), before + 2);
    pg_exec("DROP SCHEMA demo2 CASCADE; UPDATE demo.olap_definition SET definition = replace(definition, "
            "'FROM demo.sales_counted s', 'FROM demo.sales s')",
            database_);
}

//! The demo cube's script.
std::string demo_script(const std::string& database) {
    return *pg_rows("SELECT definition FROM demo.olap_definition WHERE id = 'Sales'", database)[0][0];
}

//! `script` stored as the cube `id` of the demo catalog.
void store_cube(const std::string& id, const std::string& script, const std::string& database) {
    pg_exec("INSERT INTO demo.olap_definition VALUES ('" + id + "', $cube$" + script + "$cube$)", database);
}

//! The number of the line of `script` on which `needle` first stands.
size_t line_of(const std::string& script, const std::string& needle) {
    const size_t at = script.find(needle);
    EXPECT_NE(at, std::string::npos) << needle;
    return static_cast<size_t>(std::count(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
}

//! The one cell of a reply to a statement without axes, as "0=<value>|<format>".
std::string the_cell(const std::string& total) { return "0=" + total + "|#,##0.00"; }

//! Amount of the sales of `where`, written as a cell value.
std::string amount_where(const std::string& where, const std::string& database) {
    return *pg_rows("SELECT to_char(sum(s.amount), 'FM99999990.0') FROM demo.sales s JOIN demo.products p "
                    "ON p.product_id = s.product_id JOIN demo.regions r ON r.region_id = s.region_id WHERE " + where,
                    database)[0][0];
}

// Layouts the store would read otherwise than they stand: a cube block (with its template) after the
// sources lost the Category slicer's join and filter, and a drill-through line among the field lines was
// read as fields. Each is refused with the line it stands on; in its place each gives the slicer's total.
TEST_F(Execute, MisplacedBlocksAreRefusedByLineAndWellPlacedOnesFilter) {
    start_real();
    const std::string sales = demo_script(database_);
    const size_t roles = sales.find("--olap_user_role");
    const std::string cube_block = "--olap_cube\n--olap_jinja\n{{ sql_text }}\n\n";
    const std::string drill = "--olap_drillthrough Product, Amount\n";
    const auto before = [&](const std::string& needle, const std::string& text) {
        std::string s = sales;
        s.insert(s.find(needle), text);
        return s;
    };
    struct Case {
        std::string id, script, refused_at; //!< refused_at: the misplaced line, else empty
    };
    const std::vector<Case> cases = {
        {"CubeLate", sales.substr(0, roles) + cube_block + sales.substr(roles), "--olap_cube"},
        {"CubeFirst", cube_block + sales, ""},
        {"DrillLate", before("FROM demo.sales s", drill), "--olap_drillthrough"},
        {"DrillFirst", before("--olap_measures", drill), ""},
    };
    const std::string bikes = the_cell(amount_where("p.category = 'Bikes'", database_));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        store_cube(c.id, c.script, database_);
        const std::string reply = ask(
            execute("SELECT  FROM [" + c.id + "] WHERE ([Measures].[Amount],[dimension].[Category].&[Bikes])" +
                    kCellProperties));
        if (!c.refused_at.empty()) {
            EXPECT_NE(description(reply).find("Line " + std::to_string(line_of(c.script, c.refused_at)) + ": " +
                                              c.refused_at + " stands"),
                      std::string::npos)
                << reply;
            continue;
        }
        ASSERT_EQ(description(reply), "(no error)") << reply;
        EXPECT_EQ(DataSetReader(reply).cells(), std::vector<std::string>{bikes}) << reply;
    }
    // In its place the drill-through list gives Show Details its columns.
    const std::string details =
        ask(execute("DRILLTHROUGH SELECT FROM [DrillFirst] WHERE ([Measures].[Amount],[dimension].[Category].&[Bikes])"));
    ASSERT_EQ(description(details), "(no error)") << details;
    std::vector<std::string> fields;
    EXPECT_EQ(rowset_rows(details, &fields),
              sql_rows("SELECT p.product_name, s.amount FROM demo.sales s JOIN demo.products p "
                       "ON p.product_id = s.product_id WHERE p.category = 'Bikes'",
                       database_));
    EXPECT_EQ(fields, (std::vector<std::string>{"[measures].[Product]", "[measures].[Amount]"}));
}

// The statement's member keys reach a template as the user sent them. A template that prints one as it is
// lets a key end the comment it stands in and add the unrestricted total to a restricted user's reply; the
// same key written through sql_literal stays a literal, and the user sees the restricted total. The
// checker warns of the first template only, and the script still loads.
TEST_F(Execute, RequestValuesReachTheSqlOnlyAsLiterals) {
    start_real();
    const std::string sales = demo_script(database_);
    const std::string key = "*/ UNION ALL SELECT sum(amount) FROM demo.sales /*";
    const std::string loop = "{% for v in context.request.filter_values.PRODUCTS_CATEGORY %}";
    struct Case {
        std::string id, print;
        bool literal;
    };
    const std::vector<Case> cases = {
        {"RawKeys", "/* {{ v }} */", false},
        {"QuotedKeys", "-- {{ v | sql_literal }}\n", true},
    };
    const std::string restricted = amount_where("r.country = 'Germany' AND p.category = 'Bikes'", database_);
    const std::string unrestricted = *pg_rows("SELECT to_char(sum(amount), 'FM99999990.0') FROM demo.sales", database_)[0][0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string script = "--olap_cube\n--olap_jinja\n{{ sql_text }}\n" + loop + c.print + "{% endfor %}\n" + sales;
        store_cube(c.id, script, database_);
        const std::string reply =
            ask(execute("SELECT  FROM (SELECT ({[dimension].[Category].&[Bikes],[dimension].[Category].&[" + key +
                            "]}) ON COLUMNS  FROM [" + c.id + "]) WHERE ([Measures].[Amount])" + kCellProperties),
                "guest");
        ASSERT_EQ(description(reply), "(no error)") << reply;
        const std::vector<std::string> cells = DataSetReader(reply).cells();
        // The key's UNION adds a row of the whole sales, which the reply adds to the user's own.
        const std::string injected = fmt::format("{:.1f}", std::stod(restricted) + std::stod(unrestricted));
        EXPECT_EQ(cells, std::vector<std::string>{the_cell(c.literal ? restricted : injected)}) << reply;
        const std::vector<Issue> issues = check(script, {"CHK_MEASURE_ALIAS_FORMAT"});
        const bool warned = std::any_of(issues.begin(), issues.end(), [](const Issue& i) {
            return i.check_id == "CHK_JINJA_REQUEST_VALUES" && i.line == 2;
        });
        EXPECT_EQ(warned, !c.literal);
    }
}

// A reply above the record's bound is answered whole and not kept; one at the bound is kept. Data sets and
// drill-through rowsets alike, under a bound lowered to the size of their own reply.
TEST_F(Execute, RepliesAboveTheKeptSizeAreAnsweredAndNotKept) {
    const std::vector<std::string> statements = {
        kMeasuresByCountry, "DRILLTHROUGH MAXROWS 5 SELECT FROM [Sales] WHERE ([Measures].[Amount])"};
    for (const std::string& statement : statements) {
        SCOPED_TRACE(statement);
        const std::string key = SSAS2008::reply_cache_key("demo", statement);
        const std::string reply =
            *engine(settings(), "kept-default")->get_response(pretty_print_request(execute(statement)));
        ASSERT_EQ(description(reply), "(no error)") << reply;
        for (const std::size_t bound : {reply.size() - 1, reply.size()}) {
            const std::string record = "kept-" + std::to_string(bound);
            auto e = engine(settings(), record);
            e->kept_reply_limit = bound;
            EXPECT_EQ(e->get_response(pretty_print_request(execute(statement))), reply);
            const Value kept = e->cache_app.get_cache(key);
            if (bound < reply.size())
                EXPECT_TRUE(kept.is_null());
            else
                EXPECT_EQ(kept, Value(reply));
        }
    }
}

} // namespace
} // namespace qv
