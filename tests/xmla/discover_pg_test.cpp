// End to end: an in-process server on a loopback port with the real XMLA entry, the Greenplum connector on
// the test PostgreSQL holding the demo cube (tests/fixtures/demo), driven over HTTP with Basic credentials
// the way Excel connects and opens a PivotTable.
#include "xmla/demo_fixture.h"
#include "xmla/xml_templates.h"

#include <algorithm>

namespace qv {
namespace {

using namespace testing;

TEST_F(DemoCube, ExcelConnectsAndOpensAPivotTable) {
    start_real();
    const std::string props =
        envelope("", "<Discover xmlns=\"" + kXmla +
                         "\"><RequestType>DISCOVER_PROPERTIES"
                         "</RequestType><Restrictions><RestrictionList><PropertyName>"
                         "ProviderVersion</PropertyName></RestrictionList></Restrictions>"
                         "<Properties><PropertyList><Catalog>demo</Catalog></PropertyList>"
                         "</Properties></Discover>");
    EXPECT_EQ(ask(props), xml_template(81));

    const std::string catalogs = ask(discover("DBSCHEMA_CATALOGS", "", ""));
    EXPECT_NE(catalogs.find("<CATALOG_NAME>demo</CATALOG_NAME>"), std::string::npos) << catalogs;

    const std::string cube = "<CUBE_NAME>Sales</CUBE_NAME>";
    struct Case {
        std::string name, request;
    };
    const std::vector<Case> cases = {
        {"cubes", discover("MDSCHEMA_CUBES")},
        {"dimensions", discover("MDSCHEMA_DIMENSIONS", cube)},
        {"hierarchies", discover("MDSCHEMA_HIERARCHIES", cube)},
        {"levels", discover("MDSCHEMA_LEVELS", cube)},
        {"measures", discover("MDSCHEMA_MEASURES", cube)},
        {"tables", discover("DBSCHEMA_TABLES")},
        {"member_all", discover("MDSCHEMA_MEMBERS", cube + "<MEMBER_UNIQUE_NAME>[dimension].[Date].[All]"
                                                           "</MEMBER_UNIQUE_NAME>")},
        {"member_month", discover("MDSCHEMA_MEMBERS", cube + "<MEMBER_UNIQUE_NAME>[dimension].[Date].&amp;[2024]"
                                                             ".&amp;[R&amp;D &lt;Jan&gt;]</MEMBER_UNIQUE_NAME>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expect_golden("xmla/demo/" + c.name + ".xml", without_date(ask(c.request)));
    }
    EXPECT_EQ(ask(discover("MDSCHEMA_MEASUREGROUPS", cube)),
              fill_template(xml_template(31), {{"{Database}", "demo"}, {"{Olap}", "Sales"}}));
    EXPECT_EQ(ask(discover("MDSCHEMA_SETS", cube)), xml_template(25));
    EXPECT_EQ(ask(discover("MDSCHEMA_KPIS", cube)), xml_template(26));
    EXPECT_EQ(ask(discover("MDSCHEMA_PROPERTIES", cube)), xml_template(17));
    EXPECT_EQ(ask(discover("DISCOVER_SCHEMA_ROWSETS", "<SchemaName>MDSCHEMA_HIERARCHIES</SchemaName>")),
              xml_template(74));
}

TEST_F(DemoCube, MetadataIsFetchedOncePerSessionRecord) {
    start_real();
    const std::string request = discover("MDSCHEMA_HIERARCHIES");
    const std::string first = ask(request);
    ASSERT_EQ(description(first), "(no error)");
    // With the cube table out of reach the record still answers in full; a fresh record finds no cube (a
    // failing cube listing is logged and lists nothing).
    testing::pg_exec("ALTER TABLE demo.olap_definition RENAME TO olap_definition_away", database_);
    const std::string again = ask(request);
    const std::string other = ask(request, "guest");
    testing::pg_exec("ALTER TABLE demo.olap_definition_away RENAME TO olap_definition", database_);
    EXPECT_EQ(again, first);
    EXPECT_EQ(other.find("<row>"), std::string::npos) << other;
}

TEST_F(DemoCube, ARoleSeesOnlyItsFields) {
    start_real();
    const std::string hierarchies =
        ask(discover("MDSCHEMA_HIERARCHIES", "<CUBE_NAME>Sales</CUBE_NAME>"), "guest");
    EXPECT_NE(hierarchies.find("<HIERARCHY_NAME>Country</HIERARCHY_NAME>"), std::string::npos);
    EXPECT_EQ(hierarchies.find("<HIERARCHY_NAME>Product</HIERARCHY_NAME>"), std::string::npos);
    EXPECT_EQ(hierarchies.find("<HIERARCHY_NAME>Supplier</HIERARCHY_NAME>"), std::string::npos);
    const std::string measures = ask(discover("MDSCHEMA_MEASURES", "<CUBE_NAME>Sales</CUBE_NAME>"), "guest");
    EXPECT_NE(measures.find("<MEASURE_NAME>Amount</MEASURE_NAME>"), std::string::npos);
    EXPECT_EQ(measures.find("<MEASURE_NAME>Units</MEASURE_NAME>"), std::string::npos);
}

TEST_F(DemoCube, NamesAreEscaped) {
    start_real();
    testing::pg_exec(
        "INSERT INTO demo.olap_definition SELECT 'R&D <Sales>', definition FROM demo.olap_definition "
        "WHERE id = 'Sales'",
        database_);
    const std::string cubes = ask(discover("MDSCHEMA_CUBES"));
    const std::string dimensions =
        ask(discover("MDSCHEMA_DIMENSIONS", "<CUBE_NAME>R&amp;D &lt;Sales&gt;</CUBE_NAME>"));
    testing::pg_exec("DELETE FROM demo.olap_definition WHERE id <> 'Sales'", database_);
    EXPECT_NE(cubes.find("<CUBE_NAME>R&amp;D &lt;Sales&gt;</CUBE_NAME>"), std::string::npos) << cubes;
    EXPECT_NE(cubes.find("<CUBE_CAPTION>R&amp;D &lt;Sales&gt;</CUBE_CAPTION>"), std::string::npos);
    EXPECT_NE(dimensions.find("<CUBE_NAME>R&amp;D &lt;Sales&gt;</CUBE_NAME>"), std::string::npos)
        << dimensions;
}

TEST_F(DemoCube, SessionsOverHttp) {
    start_real();
    const std::string begin = ask(envelope("<BeginSession xmlns=\"" + kXmla + "\"/>", ""));
    const size_t at = begin.find("SessionId=\"");
    ASSERT_NE(at, std::string::npos) << begin;
    const std::string id = begin.substr(at + 11, 36);
    EXPECT_TRUE(is_known_xmla_session(id));

    // A request that names the session is admitted by it, without credentials.
    auto res =
        post("/", envelope("<Session xmlns=\"" + kXmla + "\" SessionId=\"" + id + "\"/>",
                           "<Discover xmlns=\"" + kXmla +
                               "\"><RequestType>MDSCHEMA_CUBES</RequestType>"
                               "<Properties><PropertyList><Catalog>demo</Catalog></PropertyList></Properties>"
                               "</Discover>"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<CUBE_NAME>Sales</CUBE_NAME>"), std::string::npos);

    res = post("/", envelope("<Session xmlns=\"" + kXmla + "\" SessionId=\"" + id +
                                 "\"/><EndSession xmlns=\"" + kXmla + "\"/>",
                             ""));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, xml_template(35));
    EXPECT_FALSE(is_known_xmla_session(id));
}

TEST_F(DemoCube, AnOverDeepBodyIsRefusedAndTheServerGoesOn) {
    start_real();
    std::string deep;
    for (int i = 0; i < 30'000; ++i)
        deep += "<e>";
    for (int i = 0; i < 30'000; ++i)
        deep += "</e>";
    const std::string request = envelope("", deep);
    auto res = post("/", request, basic("demo", "demo-pw"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    res = post("/", request);  // read for a session header before any login
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(description(ask(discover("MDSCHEMA_CUBES"))), "(no error)");
}

TEST_F(DemoCube, AForgedLineInAMemberNameStaysInItsRecord) {
    testing::LogCapture log;
    start_real();
    const std::string forged = "&#10;2026-12-17 23:59:59,000 INFO forged";
    ask(discover("MDSCHEMA_MEMBERS", "<CUBE_NAME>Sales</CUBE_NAME><MEMBER_UNIQUE_NAME>[dimension].[Nope" + forged +
                                         "].&amp;[1]</MEMBER_UNIQUE_NAME>"));
    stop();
    EXPECT_NE(log.text().find("\\n2026-12-17 23:59:59,000 INFO forged"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("\n2026-12-17"), std::string::npos) << log.text();
}

TEST_F(DemoCube, EngineFailuresAreErrorReplies) {
    testing::LogCapture log;
    start_real(settings("clickhouse"));
    EXPECT_EQ(description(ask(discover("MDSCHEMA_CUBES"))), "Unsupported SERVER_DB: clickhouse");
    stop();

    // The engine connection opens when a request first needs it. With the engine out of reach, what the
    // session record or a fixed reply answers still works; what needs the engine gets the connection error.
    const std::string cube = "<CUBE_NAME>Sales</CUBE_NAME>";
    start_real();
    EXPECT_NE(ask(discover("MDSCHEMA_CUBES")).find(cube), std::string::npos);  // now in demo's login record
    stop();
    Value s = settings();
    s["CREDENTIAL_DB"]["port"] = 1;  // nothing listens there
    start_real(s);
    EXPECT_NE(ask(discover("MDSCHEMA_CUBES")).find(cube), std::string::npos);
    const std::string session = ask(envelope("<BeginSession xmlns=\"" + kXmla + "\"/>", ""));
    EXPECT_NE(session.find("SessionId="), std::string::npos) << session;
    EXPECT_EQ(ask(envelope("", "<Discover xmlns=\"" + kXmla +
                                   "\"><RequestType>DISCOVER_PROPERTIES</RequestType><Restrictions><RestrictionList>"
                                   "<PropertyName>ProviderVersion</PropertyName></RestrictionList></Restrictions>"
                                   "<Properties><PropertyList/></Properties></Discover>")),
              xml_template(81));
    EXPECT_EQ(log.text().find("error "), std::string::npos) << log.text();
    // BeginSession emptied the login record: the cube list needs the engine now.
    const std::string unreachable = ask(discover("MDSCHEMA_CUBES"));
    EXPECT_EQ(description(unreachable).rfind("Error connecting to Greenplum: ", 0), 0u) << unreachable;
    EXPECT_NE(log.text().find("error "), std::string::npos);
    stop();

    s = settings();
    s["CREDENTIAL_DB"]["password"] = "Wr0ng-Secret";
    start_real(s);
    const std::string refused = ask(discover("MDSCHEMA_CUBES", "", "refused_catalog"));
    EXPECT_EQ(description(refused).rfind("Error connecting to Greenplum: ", 0), 0u) << refused;
    EXPECT_NE(refused.find("password authentication failed"), std::string::npos);
    EXPECT_EQ(refused.find("Wr0ng-Secret"), std::string::npos);
    EXPECT_EQ(log.text().find("Wr0ng-Secret"), std::string::npos);
    stop();

    // Unusable settings fail every request, as before: the connector cannot even be made.
    s = settings();
    s["CREDENTIAL_DB"].erase("host");
    start_real(s);
    EXPECT_EQ(description(ask(envelope("<BeginSession xmlns=\"" + kXmla + "\"/>", "")))
                  .rfind("Error connecting to Greenplum: Missing CREDENTIAL_DB key: ", 0),
              0u);
}

//! The working directory moved to a fresh temporary directory for a while (dump files go to its log/).
class InTempDir {
public:
    InTempDir()
        : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir_.path());
        std::filesystem::create_directory("log"); // made at start-up by the service
    }
    ~InTempDir() { std::filesystem::current_path(old_); }
    std::vector<std::string> dumps() const {
        std::vector<std::string> names;
        if (!std::filesystem::exists(dir_.path() / "log"))
            return names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "log"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    testing::TempDir dir_;
    std::filesystem::path old_;
};

TEST_F(DemoCube, RequestEntryDumpsAndSettings) {
    testing::TempDir cache_dir;
    SqliteCacheBase store(cache_dir.path() / "cache.db");
    CacheApp("demo", store).set_cache("user_name", "demo");
    const std::string body = discover("MDSCHEMA_CUBES");
    {
        InTempDir cwd;
        Value s = settings();
        s["WRITE_LOG"] = true;
        const auto reply = olap_request("demo", s, body, store);
        ASSERT_TRUE(reply.has_value());
        const auto names = cwd.dumps();
        ASSERT_EQ(names.size(), 2u);
        EXPECT_NE(names[0].find("_req_demo.txt"), std::string::npos) << names[0];
        EXPECT_NE(names[1].find("_res_demo.txt"), std::string::npos) << names[1];
        // An error reply about the connector is not dumped.
        s["SERVER_DB"] = "Nope";
        EXPECT_EQ(description(*olap_request("demo", s, body, store)), "Unsupported SERVER_DB: Nope");
        EXPECT_EQ(cwd.dumps().size(), 2u);
    }
    {
        InTempDir cwd;
        EXPECT_TRUE(olap_request("demo", settings(), body, store).has_value());
        EXPECT_TRUE(cwd.dumps().empty());
    }
    Value s = settings();
    s.erase("WRITE_LOG");
    EXPECT_THROW(olap_request("demo", s, body, store), std::exception);
    s = settings();
    s.erase("SERVER_DB");
    EXPECT_THROW(olap_request("demo", s, body, store), std::exception);
    EXPECT_THROW(olap_request("demo", settings(), "\xff\xfe<a/>", store), std::exception);
}

TEST_F(DemoCube, UnreadableRequestsGetNoReply) {
    start_real();
    for (const std::string& body : {std::string("not xml"), discover("MDSCHEMA_UNKNOWN")}) {
        auto res = post("/", body, basic("demo", "demo-pw"));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500) << body;
    }
}

} // namespace
} // namespace qv
