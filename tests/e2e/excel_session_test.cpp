// One Excel session on the demo cube, gesture after gesture as a user makes them, over HTTP to the real
// server and the Greenplum connector on the test PostgreSQL: the connect handshake and field list, the first
// value, fields on rows and columns, expand and collapse, nested rows, a slicer filter and a multi-item
// filter, the filter's member list with its search box, child counts, Show Details, REFRESH CUBE and a Cancel
// sent on another connection while a statement runs. Every number is checked against SQL written by hand,
// for a user who sees everything and for one whose role shows fewer fields and only Germany.
#include "common/test_servers.h"
#include "e2e/excel_flow.h"
#include "render/dataset_reader.h"
#include "xmla/demo_fixture.h"
#include "xmla/rowset_reader.h"
#include "xmla/xml_templates.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pugixml.hpp>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace qv {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Sums = std::map<std::string, double>;

struct Viewer {
    std::string user;
    //! What the user's role lets the user see, as a condition on the hand-written SQL below.
    std::string rows_seen;
    std::set<std::string> measures, hierarchies;
};

const Viewer kFullAccess{"demo", "true", {"Amount", "Units"}, {"Measures", "Date", "Country", "City", "Category", "Product", "Supplier"}};
const Viewer kRestricted{"guest", "r.country = 'Germany'", {"Amount"}, {"Measures", "Date", "Country", "City", "Category"}};

const std::string kFacts = " FROM demo.sales s JOIN demo.regions r ON r.region_id = s.region_id "
                           "JOIN demo.products p ON p.product_id = s.product_id "
                           "JOIN demo.calendar c ON c.day = s.sale_date ";

// The cube reads its facts through a gate: a query waits at it while the test holds the advisory lock, so a
// statement can be kept running for as long as the test needs.
constexpr int kGateLock = 25;

//! The test's own connection to the test database, holding the gate's lock while closed.
class Gate {
public:
    explicit Gate(const std::string& database) {
        const Value c = pg_credentials(database);
        const std::string port = std::to_string(c["port"].get<int>());
        const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
        const char* values[] = {c["host"].get_ref<const std::string&>().c_str(), port.c_str(),
                                c["dbname"].get_ref<const std::string&>().c_str(),
                                c["user"].get_ref<const std::string&>().c_str(),
                                c["password"].get_ref<const std::string&>().c_str(), nullptr};
        conn_ = PQconnectdbParams(keys, values, 0);
        if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    }
    ~Gate() { PQfinish(conn_); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void close() { run("SELECT pg_advisory_lock(" + std::to_string(kGateLock) + ")"); }
    void open() { run("SELECT pg_advisory_unlock(" + std::to_string(kGateLock) + ")"); }

private:
    void run(const std::string& sql) {
        PGresult* res = PQexec(conn_, sql.c_str());
        const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
        PQclear(res);
        if (!ok) throw std::runtime_error(PQerrorMessage(conn_));
    }
    PGconn* conn_;
};

//! One workbook connection as Excel holds it: a keep-alive HTTP connection, Basic credentials, one XMLA
//! session opened by BeginSession.
class Workbook {
public:
    Workbook(int port, std::string user)
        : port_(port)
        , user_(std::move(user))
        , client_(port) {
        session_ = excel::session_id_of(post(excel::begin_session()));
        EXPECT_FALSE(session_.empty());
    }
    const std::string& session() const { return session_; }
    std::string header() const { return excel::session_header(session_); }
    std::string post(const std::string& body) { return client_.ask(excel::http_post(body, user_, user_ + "-pw")); }
    std::string execute(const std::string& statement) { return post(excel::execute(statement, "demo", header())); }
    //! The same request on a connection of its own, as Excel sends a Cancel while a statement runs.
    std::string post_apart(const std::string& body) const {
        excel::Client other(port_);
        return other.ask(excel::http_post(body, user_, user_ + "-pw"));
    }

private:
    int port_;
    std::string user_;
    excel::Client client_;
    std::string session_;
};

//! The texts of element `name` in each row of a rowset reply, in order.
std::vector<std::string> column(const std::string& reply, const std::string& name) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(reply.c_str())) << reply;
    std::vector<std::string> out;
    for (const auto& n : doc.select_nodes(("//*[local-name()='row']/*[local-name()='" + name + "']").c_str()))
        out.push_back(n.node().child_value());
    return out;
}

//! The captions of the members of an axis's tuples, other than the All members.
std::set<std::string> member_captions(const std::string& reply, const std::string& axis) {
    std::set<std::string> out;
    for (const auto& members : DataSetReader(reply).members(axis, "Caption"))
        for (const auto& caption : members)
            if (caption != "All") out.insert(caption);
    return out;
}

std::set<std::string> texts(const std::string& sql, const std::string& database) {
    std::set<std::string> out;
    for (const auto& row : pg_rows(sql, database)) out.insert(*row[0]);
    return out;
}

std::string ok(const std::string& reply) {
    EXPECT_EQ(description(reply), "(no error)") << reply;
    return reply;
}

const std::string kProperties = excel::kDimensionProperties;
const std::string kCells = excel::kCellProperties;

std::string on_axis(const std::string& hierarchy) { return excel::drilled_level(hierarchy); }

std::string measures_of(const Viewer& v) {
    std::string out;
    for (const char* m : {"Amount", "Units"})
        if (v.measures.contains(m)) out += (out.empty() ? "" : ",") + std::string("[Measures].[") + m + "]";
    return "{" + out + "}";
}

//! The member search Excel sends from a filter's search box: the members of `level` whose caption holds
//! `text`, with their ancestors and whether they have children.
std::string member_search(const std::string& hierarchy, const std::string& level, const std::string& text) {
    return "WITH SET FilteredMembers As 'Head(Filter({AddCalculatedMembers([dimension].[" + hierarchy + "].[" + level +
           "].Members)}, InStr(1, [dimension].[" + hierarchy + "].currentmember.member_caption, \"" + text +
           "\")>0),10001)' MEMBER [Measures].cChildren AS 'AddCalculatedMembers([dimension].[" + hierarchy +
           "].currentmember.Children).Count' SELECT {[Measures].cChildren} ON COLUMNS , Generate(FilteredMembers, "
           "Ascendants([dimension].[" + hierarchy + "].currentmember))" + kProperties + " ON ROWS  FROM [Sales]";
}

class ExcelSession : public DemoCube, public ::testing::WithParamInterface<Viewer> {
protected:
    static void SetUpTestSuite() {
        DemoCube::SetUpTestSuite();
        pg_exec("CREATE VIEW demo.sales_gated AS SELECT s.* FROM demo.sales s "
                "CROSS JOIN (SELECT pg_advisory_xact_lock_shared(" + std::to_string(kGateLock) + ")) AS gate;"
                "UPDATE demo.olap_definition SET definition = replace(definition, 'FROM demo.sales s', "
                "'FROM demo.sales_gated s');",
                database_);
    }

    //! Hand-written sums of `measure` keyed "<row key>|<column key>": `keys` is the SQL of the key text,
    //! grouped by `group`, over the facts the viewer sees and `where`.
    Sums sums(const std::string& keys, const std::string& group, const std::string& where = "true",
              const std::string& measure = "s.amount") const {
        Sums out;
        for (const auto& row : pg_rows("SELECT " + keys + ", sum(" + measure + ")" + kFacts + "WHERE (" +
                                           GetParam().rows_seen + ") AND (" + where + ") GROUP BY " + group,
                                       database_))
            out[*row[0]] = std::stod(*row[1]);
        return out;
    }
    //! Amount (and Units where the viewer sees them) by country, with the "All" total.
    Sums by_country(const std::string& where = "true") const {
        Sums out = sums("COALESCE(r.country, 'All') || '|Amount'", "ROLLUP (r.country)", where);
        if (GetParam().measures.contains("Units"))
            out.merge(sums("COALESCE(r.country, 'All') || '|Units'", "ROLLUP (r.country)", where, "s.units"));
        return out;
    }
    //! The countries that hold sales the viewer sees, and `where`.
    std::set<std::string> countries(const std::string& where = "true") const {
        return texts("SELECT DISTINCT r.country" + kFacts + "WHERE (" + GetParam().rows_seen + ") AND (" + where + ")",
                     database_);
    }

    //! The detail rows behind a cell, from hand-written SQL.
    Rows details(const std::string& where) const {
        return sql_rows("SELECT s.amount" + kFacts + "WHERE (" + GetParam().rows_seen + ") AND (" + where + ")",
                        database_);
    }
};

TEST_P(ExcelSession, EveryGestureOfOneSessionShowsTheEnginesNumbers) {
    const Viewer& viewer = GetParam();
    start_real();
    Workbook book(port_, viewer.user);

    // Connecting and opening the field list: every request answered, the fields the role shows.
    std::map<std::string, std::string> rowsets;
    for (const std::string& request : excel::connect_requests("demo", "Sales", book.header())) {
        const std::string reply = ok(book.post(request));
        const size_t type = request.find("<RequestType>") + 13;
        rowsets[request.substr(type, request.find('<', type) - type)] = reply;
    }
    EXPECT_EQ(column(rowsets["MDSCHEMA_CUBES"], "CUBE_NAME"), std::vector<std::string>{"Sales"});
    const auto measures = column(rowsets["MDSCHEMA_MEASURES"], "MEASURE_NAME");
    EXPECT_EQ(std::set<std::string>(measures.begin(), measures.end()), viewer.measures);
    const auto hierarchies = column(rowsets["MDSCHEMA_HIERARCHIES"], "HIERARCHY_NAME");
    EXPECT_EQ(std::set<std::string>(hierarchies.begin(), hierarchies.end()), viewer.hierarchies);

    // What the role hides is refused, never answered with numbers: its measures, its fields (on an axis, in
    // the slicer, in Show Details), and a slicer on a member outside its rows.
    std::vector<std::string> refused;
    for (const std::string& measure : kFullAccess.measures)
        if (!viewer.measures.contains(measure))
            refused.push_back("SELECT  FROM [Sales] WHERE ([Measures].[" + measure + "])" + kCells);
    for (const std::string& hierarchy : kFullAccess.hierarchies)
        if (!viewer.hierarchies.contains(hierarchy)) {
            refused.push_back("SELECT {[Measures].[Amount]}" + kProperties + " ON COLUMNS , " + on_axis(hierarchy) +
                              " ON ROWS  FROM [Sales]" + kCells);
            refused.push_back("DRILLTHROUGH MAXROWS 1000 SELECT FROM [Sales] WHERE ([Measures].[Amount],[dimension].[" +
                              hierarchy + "].&[Acme])");
        }
    if (countries("r.country = 'France'").empty())
        refused.push_back("SELECT  FROM [Sales] WHERE ([dimension].[Country].&[France],[Measures].[Amount])" + kCells);
    EXPECT_EQ(refused.size(), viewer.user == "guest" ? 6u : 0u);
    for (const std::string& statement : refused) {
        SCOPED_TRACE(statement);
        EXPECT_NE(description(book.execute(statement)), "(no error)");
    }

    // The first value: Amount ticked, no field on an axis.
    EXPECT_EQ(pivot(ok(book.execute("SELECT  FROM [Sales] WHERE ([Measures].[Amount])" + kCells))),
              (Sums{{"|", sums("'All'", "1").at("All")}}));

    // Country on rows, the measures on columns.
    const std::string by_country_statement = "SELECT " + measures_of(viewer) + kProperties + " ON COLUMNS , " +
                                             on_axis("Country") + " ON ROWS  FROM [Sales]" + kCells;
    const std::string first_by_country = ok(book.execute(by_country_statement));
    EXPECT_EQ(pivot(first_by_country), by_country());

    // Years on columns, Amount moved to the slicer.
    const std::string years_on_columns = "SELECT " + on_axis("Date") + " ON COLUMNS , " + on_axis("Country") +
                                         " ON ROWS  FROM [Sales] WHERE ([Measures].[Amount])" + kCells;
    const Sums by_year = sums("COALESCE(r.country, 'All') || '|' || COALESCE(c.year_number::text, 'All')",
                              "CUBE (r.country, c.year_number)");
    EXPECT_EQ(pivot(ok(book.execute(years_on_columns))), by_year);

    // 2024 expanded to its months, then collapsed again (Excel sends the earlier statement once more).
    Sums expanded = by_year;
    expanded.merge(sums("COALESCE(r.country, 'All') || '|' || c.month_name", "ROLLUP (r.country), c.month_name",
                        "c.year_number = 2024"));
    EXPECT_EQ(pivot(ok(book.execute(
                  "SELECT NON EMPTY Hierarchize(DrilldownMember({{DrilldownLevel({[dimension].[Date].[All]},,,"
                  "INCLUDE_CALC_MEMBERS)}}, {[dimension].[Date].[Year].&[2024]},,,INCLUDE_CALC_MEMBERS))" +
                  kProperties + " ON COLUMNS , " + on_axis("Country") + " ON ROWS  FROM [Sales] WHERE ([Measures].[Amount])" +
                  kCells))),
              expanded);
    EXPECT_EQ(pivot(ok(book.execute(years_on_columns))), by_year);

    // Category nested under Country on rows.
    const Sums nested = sums("COALESCE(r.country, 'All') || '/' || COALESCE(p.category, 'All') || '|Amount'",
                             "ROLLUP (r.country, p.category)");
    EXPECT_EQ(pivot(ok(book.execute("SELECT {[Measures].[Amount]}" + kProperties + " ON COLUMNS , NON EMPTY CrossJoin(" +
                                    excel::drilldown("Country") + ", " + excel::drilldown("Category") + ")" +
                                    kProperties + " ON ROWS  FROM [Sales]" + kCells))),
              nested);
    // Germany collapsed: its categories roll up under it.
    Sums collapsed;
    for (const auto& [key, value] : nested)
        if (!key.starts_with("Germany/") || key.starts_with("Germany/All|")) collapsed[key] = value;
    EXPECT_EQ(pivot(ok(book.execute(
                  "SELECT {[Measures].[Amount]}" + kProperties +
                  " ON COLUMNS , NON EMPTY Hierarchize({{-{[dimension].[Country].&[Germany]}}, CrossJoin("
                  "{[dimension].[Country].[Country].AllMembers}, {([dimension].[Category].[Category].AllMembers)})})" +
                  kProperties + " ON ROWS  FROM [Sales]" + kCells))),
              collapsed);

    // Category as a report filter with one item: the item goes to the slicer.
    EXPECT_EQ(pivot(ok(book.execute("SELECT " + measures_of(viewer) + kProperties + " ON COLUMNS , " +
                                    on_axis("Country") + " ON ROWS  FROM [Sales] WHERE ([dimension].[Category].&[Bikes])" +
                                    kCells))),
              by_country("p.category = 'Bikes'"));
    // Country filtered to two items: a subselect; the role still decides what is seen.
    EXPECT_EQ(pivot(ok(book.execute("SELECT " + on_axis("Date") + " ON COLUMNS  FROM (SELECT ({[dimension].[Country]."
                                    "&[France],[dimension].[Country].&[Germany]}) ON COLUMNS  FROM [Sales]) WHERE "
                                    "([Measures].[Amount])" + kCells))),
              sums("'|' || COALESCE(c.year_number::text, 'All')", "ROLLUP (c.year_number)",
                   "r.country IN ('France', 'Germany')"));

    // The filter's member list: the All member, then its children; a year's months.
    EXPECT_EQ(DataSetReader(ok(book.execute("SELECT {AddCalculatedMembers([dimension].[Country].[(All)].Members)}" +
                                            kProperties + " ON COLUMNS  FROM [Sales] CELL PROPERTIES VALUE")))
                  .members("Axis0", "Caption"),
              (std::vector<std::vector<std::string>>{{"All"}}));
    EXPECT_EQ(member_captions(ok(book.execute("SELECT {AddCalculatedMembers({[dimension].[Country].[All].Children})}" +
                                              kProperties + " ON COLUMNS  FROM [Sales] CELL PROPERTIES VALUE")),
                              "Axis0"),
              countries());
    EXPECT_EQ(member_captions(ok(book.execute("SELECT {AddCalculatedMembers({[dimension].[Date].[Year].&[2024]."
                                              "Children})}" + kProperties + " ON COLUMNS  FROM [Sales] CELL "
                                              "PROPERTIES VALUE")),
                              "Axis0"),
              texts("SELECT '2024' UNION SELECT month_name FROM demo.calendar WHERE year_number = 2024", database_));

    // The search box of the filter: the members whose caption holds the text, and their ancestors.
    for (const std::string text : {"man", "e", "RM", "zz", "%", "_"}) {
        SCOPED_TRACE(text);
        const std::string reply = ok(book.execute(member_search("Country", "Country", text)));
        EXPECT_EQ(member_captions(reply, "Axis0"), countries("strpos(lower(r.country), lower('" + text + "')) > 0"));
    }

    // Child counts: whether the members Excel shows have children, by statement and by Discover.
    const std::string counted = ok(book.execute(
        "WITH MEMBER [Measures].cChildren AS 'AddCalculatedMembers([dimension].[Date].currentmember.Children).Count' "
        "SET FilteredMembers As '{[dimension].[Date].[Year].&[2024].&[01 Jan]}' SELECT {[Measures].cChildren} ON "
        "COLUMNS , Generate(FilteredMembers, Ascendants([dimension].[Date].currentmember))" + kProperties +
        " ON ROWS  FROM [Sales]"));
    EXPECT_EQ(member_captions(counted, "Axis0"), (std::set<std::string>{"2024", "01 Jan"}));
    for (const auto& [value, at] : pivot(counted)) EXPECT_EQ(at, 1.0) << value;
    struct Cardinality {
        std::string member, children;
    };
    for (const Cardinality& c : {Cardinality{"[dimension].[Date].[All]", "17"},
                                 Cardinality{"[dimension].[Date].[Year].&amp;[2024]", "2"},
                                 Cardinality{"[dimension].[Country].&amp;[Germany]", "0"}}) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(column(ok(book.post(excel::discover(
                             "MDSCHEMA_MEMBERS",
                             "<CATALOG_NAME>demo</CATALOG_NAME><CUBE_NAME>Sales</CUBE_NAME><MEMBER_UNIQUE_NAME>" +
                                 c.member + "</MEMBER_UNIQUE_NAME>",
                             "<Catalog>demo</Catalog><Format>Tabular</Format>", book.header()))),
                         "CHILDREN_CARDINALITY"),
                  std::vector<std::string>{c.children});
    }

    // Show Details on a cell: the rows behind it.
    struct Cell {
        std::string members, where;
    };
    for (const Cell& cell : {Cell{"", "true"},
                             Cell{",[dimension].[Date].[Year].&[2024],[dimension].[Category].&[Bikes]",
                                  "c.year_number = 2024 AND p.category = 'Bikes'"},
                             Cell{",[dimension].[Country].&[France]", "r.country = 'France'"}}) {
        SCOPED_TRACE(cell.members);
        EXPECT_EQ(rowset_rows(ok(book.execute("DRILLTHROUGH MAXROWS 1000 SELECT FROM [Sales] WHERE ([Measures].[Amount]" +
                                              cell.members + ")"))),
                  details(cell.where));
    }

    // New data: the kept reply stays until REFRESH CUBE; the statement then runs again, held at the gate,
    // while a Cancel arrives on another connection. The Cancel is answered at once; on this engine it stops
    // nothing, and the statement ends with the new numbers.
    pg_exec("INSERT INTO demo.sales VALUES (100, '2025-06-01', 1, 1, 1, 1000.00)", database_);
    struct Cleanup {
        std::string database;
        ~Cleanup() { pg_exec("DELETE FROM demo.sales WHERE sale_id = 100", database); }
    } cleanup{database_};
    EXPECT_EQ(book.execute(by_country_statement), first_by_country);
    EXPECT_EQ(book.execute("REFRESH CUBE [Sales]"), xml_template(71));

    Gate gate(database_);
    gate.close();
    auto running = std::async(std::launch::async, [&] { return book.execute(by_country_statement); });
    const auto waiting = [&] {
        return *pg_rows("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                        "wait_event = 'advisory' AND query LIKE '%sales_gated%'",
                        database_)[0][0];
    };
    for (int i = 0; i < 2000 && waiting() != "1"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(waiting(), "1");
    EXPECT_EQ(book.post_apart(excel::envelope(
                  "<Execute xmlns=\"" + excel::kXmla + "\"><Command><Cancel xmlns=\"http://schemas.microsoft.com/"
                  "analysisservices/2003/engine\"/></Command><Properties><PropertyList><Catalog>demo</Catalog>"
                  "</PropertyList></Properties></Execute>",
                  book.header())),
              xml_template(35));
    EXPECT_EQ(waiting(), "1");
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
    gate.open();
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    const Sums refreshed = by_country();
    EXPECT_EQ(pivot(ok(running.get())), refreshed);
    EXPECT_NE(refreshed, pivot(first_by_country));

    // Closing the workbook ends the session.
    EXPECT_EQ(book.post(excel::envelope("<Execute xmlns=\"" + excel::kXmla + "\"><Command><Statement/></Command>"
                                        "<Properties/></Execute>",
                                        "<EndSession xmlns=\"" + excel::kXmla + "\" SessionId=\"" + book.session() +
                                            "\"/>")),
              xml_template(35));
}

INSTANTIATE_TEST_SUITE_P(Viewers, ExcelSession, ::testing::Values(kFullAccess, kRestricted),
                         [](const auto& info) { return info.param.user; });

} // namespace
} // namespace qv
