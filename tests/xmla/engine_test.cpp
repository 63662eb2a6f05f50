// The engine object on a fake connector and a session store in a temporary directory: the envelope, the
// session commands, the failure handling, escaping, session-cached metadata and the Discover rowsets.
#include "common/crypto.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/test_support.h"
#include "xmla/fake_connector.h"
#include "xmla/request_xml.h"
#include "xmla/ssas2008.h"
#include "xmla/xml_templates.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cctype>
#include <set>
#include <sstream>

namespace qv {
namespace {

using testing::FakeCatalog;
using testing::FakeConnector;

Value entry(std::string name, int ordinal, std::string folder, bool many, std::vector<std::string> levels) {
    Value l = Value::array();
    for (auto& x : levels)
        l.push_back(x);
    return Value::array({name, "", ordinal, folder, many, l});
}

//! Two cubes: "Sales & Co" (measures first, so dimension ordinals start at 2) and "Stock".
FakeCatalog demo_catalog() {
    FakeCatalog c;
    c.databases = {"demo", "archive"};
    c.cubes["demo"] = {"Sales & Co", "Stock"};
    c.cubes["archive"] = {};
    c.field_lists["demo/Sales & Co"] =
        Value{{"calculated_field", Value::array({entry("Margin", 5, "", false, {"Margin"})})},
              {"measure", Value::array({entry("Amount", 0, "Money", false, {"Amount"}),
                                        entry("Units", 1, "", false, {"Units"}),
                                        entry("Margin", 6, "", false, {"Margin"})})},
              {"dimension", Value::array({entry("Region <EU>", 2, "Geo", false, {"Region <EU>"}),
                                          entry("Date", 3, "", true, {"Year", "Quarter", "Month"}),
                                          entry("Product", 4, "Goods", false, {"Product"})})}};
    c.field_lists["demo/Stock"] =
        Value{{"calculated_field", Value::array()},
              {"measure", Value::array({entry("Qty", 1, "Stock", false, {"Qty"})})},
              {"dimension", Value::array({entry("Store", 0, "", false, {"Store"})})}};
    c.definitions["demo/Sales & Co"] =
        Value{{"cube_objects", Value::object()}, {"syntax_problem_list", Value::array()}};
    c.definitions["demo/Stock"] =
        Value{{"cube_objects", Value::object()},
              {"syntax_problem_list",
               issues_to_value({Issue{"ERROR", "CHK_X", "Unknown alias", 12, std::nullopt}})}};
    return c;
}

std::string envelope(const std::string& header, const std::string& body) {
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">" + header +
           "<soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

const std::string kSessionHeader = "<soap:Header><Session xmlns=\"urn:schemas-microsoft-com:xml-analysis\" "
                                   "SessionId=\"ABC\"/></soap:Header>";

std::string discover_body(const std::string& type, const std::string& restrictions = "",
                          const std::string& properties = "") {
    return "<Discover xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><RequestType>" + type +
           "</RequestType><Restrictions><RestrictionList>" + restrictions +
           "</RestrictionList></Restrictions><Properties><PropertyList>" + properties +
           "</PropertyList></Properties></Discover>";
}

std::string discover(const std::string& type, const std::string& restrictions = "",
                     const std::string& properties = "") {
    return envelope(kSessionHeader, discover_body(type, restrictions, properties));
}

//! The raw (escaped) Description of an error reply, or "" when the reply is none.
std::string description(const std::optional<std::string>& reply) {
    if (!reply)
        return "(no reply)";
    const size_t start = reply->find("Description=\"");
    if (start == std::string::npos)
        return "(no error)";
    const size_t from = start + 13;
    return reply->substr(from, reply->find('"', from) - from);
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        CacheApp record("alice", store);
        record.set_cache("credentials_db", true);
        record.set_cache("user_name", "alice");
        record.set_cache("user_groups", Value::array({"sales"}));
        record.set_cache("cache_create_time", "2026-01-02 03:04:05");
    }

    std::unique_ptr<SSAS2008> make(const std::string& session = "alice", Value settings = Value::object()) {
        auto e = std::make_unique<SSAS2008>(std::make_unique<FakeConnector>(cat), CacheApp(session, store),
                                            "alice", Value::array({"sales"}), std::move(settings), &store);
        e->today = [] { return std::string("2026-03-07"); };
        e->make_session_id = [] { return std::string("ABCDEFGH-IJKL-MNOP-QRST-UVWXYZ012345"); };
        return e;
    }
    std::optional<std::string> ask(const std::string& request, const std::string& session = "alice") {
        return make(session)->get_response(pretty_print_request(request));
    }

    testing::TempDir dir;
    SqliteCacheBase store{dir.path() / "cache.db"};
    FakeCatalog cat = demo_catalog();
};

// --- envelope and session commands ------------------------------------------------------------------------

TEST_F(Engine, HeaderCommandsInTheirOrder) {
    const std::string body = discover_body("DISCOVER_LITERALS");
    struct Case {
        std::string header;
        int template_number;
    };
    const std::vector<Case> cases = {
        {"<soap:Header><BeginGetSessionToken xmlns=\"urn:x\"/></soap:Header>", 1},
        {"<soap:Header><BeginGetSessionToken xmlns=\"urn:x\"/><BeginSession xmlns=\"urn:x\"/></soap:Header>",
         1},
        {"<soap:Header/>", 34},                             // an empty header leads on to the body
        {kSessionHeader, 34},                               // so does a header that only names a session
        {"<soap:Header><BeginSession/></soap:Header>", 34}, // an empty command element is no command
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(ask(envelope(c.header, body)), xml_template(c.template_number));
    }
}

TEST_F(Engine, BeginSessionCopiesTheIdentityAndEmptiesTheRecord) {
    CacheApp("alice", store).set_cache("cubes:demo", Value::array({"x"}));
    const auto reply =
        ask(envelope("<soap:Header><BeginSession xmlns=\"urn:x\"/><EndSession xmlns=\"urn:x\"/>"
                     "</soap:Header>",
                     discover_body("DISCOVER_LITERALS")));
    const std::string id = "ABCDEFGH-IJKL-MNOP-QRST-UVWXYZ012345";
    EXPECT_EQ(reply, fill_template(xml_template(2), {{"{SessionID}", id}}));

    CacheApp session(id, store);
    EXPECT_EQ(session.get_cache("user_name"), "alice");
    EXPECT_EQ(session.get_cache("user_groups"), Value::array({"sales"}));
    EXPECT_EQ(session.get_cache("credentials_db"), true);
    EXPECT_EQ(session.get_cache("cache_create_time"), "2026-01-02 03:04:05");
    EXPECT_TRUE(store.is_xmla_session(id));

    CacheApp login("alice", store);
    EXPECT_TRUE(login.get_cache("cubes:demo").is_null());
    EXPECT_EQ(login.get_cache("user_name"), "alice");
    EXPECT_FALSE(store.is_xmla_session("alice"));
}

TEST_F(Engine, SessionIdsAreFreshAndWellFormed) {
    std::set<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto e = make();
        e->make_session_id = [] { return new_session_id(); };
        const auto reply = e->get_response(
            pretty_print_request(envelope("<soap:Header><BeginSession xmlns=\"urn:x\"/></soap:Header>", "")));
        ASSERT_TRUE(reply.has_value());
        const size_t at = reply->find("SessionId=\"") + 11;
        const std::string id = reply->substr(at, 36);
        ASSERT_EQ(reply->at(at + 36), '"');
        for (size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(id[k], '-');
            else
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(id[k])) || (id[k] >= 'A' && id[k] <= 'Z'))
                    << id;
        }
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 2u);
}

TEST_F(Engine, EndSessionDropsTheRecord) {
    const auto reply = ask(envelope("<soap:Header><EndSession xmlns=\"urn:x\"/></soap:Header>", ""));
    EXPECT_EQ(reply, xml_template(35));
    EXPECT_TRUE(store.get_base("alice", "user_name").is_null());
}

TEST_F(Engine, MissingEnvelopeElementsAreErrorReplies) {
    struct Case {
        std::string request, message;
    };
    const std::vector<Case> cases = {
        {"<soap:Envelope xmlns:soap=\"urn:s\"><soap:Body><x/></soap:Body></soap:Envelope>",
         "&apos;soap:Header&apos;"},
        {"<soap:Envelope xmlns:soap=\"urn:s\"/>", "&apos;soap:Body&apos;"}, // the body is looked up first
        {"<Other/>", "&apos;soap:Envelope&apos;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(description(ask(c.request)), c.message);
    }
}

// --- failure handling --------------------------------------------------------------------------------------

TEST_F(Engine, SyntaxProblemsListTheIssues) {
    cat.failures["fields"] = [] {
        throw SyntaxProblem({Issue{"ERROR", "CHK_A", "Bad <alias>", 7, std::nullopt},
                             Issue{"WARNING", "CHK_B", "No cube block", std::nullopt, std::nullopt}});
    };
    const auto reply =
        ask(discover("MDSCHEMA_DIMENSIONS", "<CUBE_NAME>Stock</CUBE_NAME>", "<Catalog>demo</Catalog>"));
    EXPECT_EQ(
        description(reply),
        "There are syntax problems in the cube definition.\nLine 7: Bad &lt;alias&gt;.\nNo cube block.\n");
    EXPECT_EQ(make()->_definition_syntax_error({}),
              SSAS2008::error_reply("There are syntax problems in the cube definition.\n"));
}

TEST_F(Engine, OlapErrorsCarryTheirText) {
    cat.failures["fields"] = [] { throw OlapError("User does not have access to the cube"); };
    EXPECT_EQ(description(ask(
                  discover("MDSCHEMA_LEVELS", "<CUBE_NAME>Stock</CUBE_NAME>", "<Catalog>demo</Catalog>"))),
              "User does not have access to the cube");
}

//! What the process logger writes while it lives, as lines "level message".
class LogCapture {
public:
    LogCapture() {
        auto logger =
            std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
        logger->set_pattern("%l %v");
        set_logger(logger);
    }
    ~LogCapture() {
        set_logger(
            std::make_shared<spdlog::logger>("quorvan", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    }
    std::string take() {
        std::string text = out_.str();
        out_.str("");
        return text;
    }

private:
    std::ostringstream out_;
};

TEST_F(Engine, OtherFailuresTakeTheGenericPath) {
    LogCapture log;
    // No cube named yet: the bare text, nothing logged.
    cat.failures["databases"] = [] { throw std::runtime_error("engine is down"); };
    EXPECT_EQ(description(ask(discover("DBSCHEMA_CATALOGS"))), "engine is down");
    EXPECT_EQ(log.take(), "");
    cat.failures.clear();

    // The cube's script has issues: the issues, whatever the failure was; the failure itself is logged.
    cat.failures["fields"] = [] { throw std::runtime_error("boom"); };
    EXPECT_EQ(description(ask(
                  discover("MDSCHEMA_LEVELS", "<CUBE_NAME>Stock</CUBE_NAME>", "<Catalog>demo</Catalog>"))),
              "There are syntax problems in the cube definition.\nLine 12: Unknown alias.\n");
    EXPECT_EQ(log.take(), "error error:  boom\n");

    // A cube without issues: the prefixed text, logged.
    EXPECT_EQ(description(ask(discover("MDSCHEMA_LEVELS", "<CUBE_NAME>Sales &amp; Co</CUBE_NAME>",
                                       "<Catalog>demo</Catalog>"))),
              "error:  boom");
    EXPECT_EQ(log.take(), "error error:  boom\n");

    // The definition cannot be loaded either: the first failure's text.
    cat.failures["definition"] = [] { throw std::runtime_error("no script"); };
    EXPECT_EQ(description(
                  ask(discover("MDSCHEMA_LEVELS", "<CUBE_NAME>Nope</CUBE_NAME>", "<Catalog>demo</Catalog>"))),
              "boom");
}

TEST_F(Engine, RequestsWithoutAnAnswerGetNoReplyAndAWarning) {
    LogCapture log;
    struct Case {
        std::string request, warning;
    };
    const std::vector<Case> cases = {
        {envelope("<soap:Header/>", ""), "the SOAP Body is empty"},
        {envelope(kSessionHeader, "<Discover xmlns=\"urn:x\"><Foo/></Discover>"), "Discover without RequestType"},
        {discover("mdschema_cubes"), "no answer to Discover request type mdschema_cubes"},
        {discover("DISCOVER_UNKNOWN&#10;2026-12-17 23:59:59,000 INFO forged"),
         "no answer to Discover request type DISCOVER_UNKNOWN\\n2026-12-17 23:59:59,000 INFO forged"},
        {discover("DISCOVER_PROPERTIES", "", "<Catalog>demo</Catalog>"),
         "no answer to Discover request type DISCOVER_PROPERTIES"},
        {envelope(kSessionHeader, "<Execute><Command><Other/></Command></Execute>"),
         "Execute without Cancel or Statement"},
        {envelope(kSessionHeader, "<Other/>"), "the SOAP Body holds neither Discover nor Execute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(ask(c.request), std::nullopt);
        EXPECT_EQ(log.take(), "warning Request answered with no reply: " + c.warning + "\n");
    }
    // An empty Discover element cannot name a request type.
    EXPECT_EQ(description(ask(envelope(kSessionHeader, "<Discover/>"))), "&apos;RequestType&apos;");
}

TEST_F(Engine, WarningsAloneDoNotHideTheRealError) {
    LogCapture log;
    cat.definitions["demo/Stock"]["syntax_problem_list"] = issues_to_value({Issue{
        "WARNING", "CHK_ROLE_GROUPS", "--olap_user_role has no --olap_user_groups", 30, std::nullopt}});
    cat.failures["fields"] = [] { throw std::runtime_error("Unknown hierarchy: 'Nowhere'"); };
    EXPECT_EQ(description(ask(
                  discover("MDSCHEMA_LEVELS", "<CUBE_NAME>Stock</CUBE_NAME>", "<Catalog>demo</Catalog>"))),
              "error:  Unknown hierarchy: &apos;Nowhere&apos;");
    EXPECT_EQ(log.take(), "error error:  Unknown hierarchy: 'Nowhere'\n");
}

// --- MDSCHEMA_MEMBERS ------------------------------------------------------------------------------------

//! The Stock cube with one single-level hierarchy, Store.
Value store_cube() {
    return Value::parse(R"j({
        "cube_objects": {"Store": {"object_folder": "", "object_type": "dimension", "source_number": 1,
            "table_name": "s", "many_levels": false, "child": "Store", "hierarchy_levels": ["Store"],
            "object_hide": false, "Store": {"level_sql": "s.store", "level_name": "STORE", "child": null,
            "parent": "Store", "hierarchy_level_number": 0, "format_string": "", "calculated_field_measures": null}}},
        "levels": {"Store": {"hierarchy": "Store", "parent": "Store", "child": null}},
        "syntax_problem_list": []})j");
}

std::string members(const std::string& member) {
    return discover("MDSCHEMA_MEMBERS",
                    "<CUBE_NAME>Stock</CUBE_NAME>" +
                        (member.empty() ? "" : "<MEMBER_UNIQUE_NAME>" + member + "</MEMBER_UNIQUE_NAME>"),
                    "<Catalog>demo</Catalog>");
}

TEST_F(Engine, MembersOfTheCubeAndNamesThatAreNone) {
    cat.definitions["demo/Stock"] = store_cube();
    const auto rows = [](const std::optional<std::string>& reply) {
        pugi::xml_document doc;
        EXPECT_TRUE(reply && doc.load_string(reply->c_str())) << reply.value_or("(no reply)");
        return doc.select_nodes("//*[local-name()='row']").size();
    };
    const auto member = ask(members("[dimension].[Store].&amp;[Oslo]"));
    EXPECT_EQ(rows(member), 1u);
    EXPECT_NE(member->find("<MEMBER_NAME>Oslo</MEMBER_NAME>"), std::string::npos);
    // A hierarchy, a level, a measure: no member has such a name, and the rowset says so with no row.
    for (const std::string name :
         {"[dimension].[Store]", "[dimension].[Store].[Store]", "[Measures].[Qty]"}) {
        SCOPED_TRACE(name);
        const auto reply = ask(members(name));
        EXPECT_EQ(description(reply), "(no error)");
        EXPECT_EQ(rows(reply), 0u);
        EXPECT_EQ(reply->find("PARENT_LEVEL>-"), std::string::npos);
    }
}

TEST_F(Engine, MembersRestrictionIsReadBeforeTheCubeLoads) {
    // The missing restriction is the failure, also where the cube cannot be loaded for this user.
    cat.failures["definition"] = [] { throw OlapError("User does not have access to the cube"); };
    EXPECT_EQ(description(ask(members(""))), "&apos;MEMBER_UNIQUE_NAME&apos;");
    cat.failures.clear();
    cat.definitions["demo/Stock"] = store_cube();
    EXPECT_EQ(description(ask(members(""))), "error:  &apos;MEMBER_UNIQUE_NAME&apos;");
}

TEST_F(Engine, MissingRestrictionsAreErrorReplies) {
    EXPECT_EQ(description(ask(discover("MDSCHEMA_DIMENSIONS", "", "<Catalog>demo</Catalog>"))),
              "&apos;CUBE_NAME&apos;");
    EXPECT_EQ(description(ask(discover("MDSCHEMA_CUBES"))), "&apos;Catalog&apos;");
    // An empty CUBE_NAME element is no cube name.
    const auto reply = ask(discover("MDSCHEMA_CUBES", "<CUBE_NAME/>", "<Catalog>demo</Catalog>"));
    EXPECT_NE(description(reply).find("cube name"), std::string::npos);
}

// --- escaping ----------------------------------------------------------------------------------------------

TEST(EscapingXml, EscapesOnceAndDropsForbiddenCharacters) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"a&b", "a&amp;b"},
        {"a&amp;b", "a&amp;amp;b"}, // a text that holds "&amp;" is read back as that text
        {"&lt;", "&amp;lt;"},
        {"<\"'>", "&lt;&quot;&apos;&gt;"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {std::string("nul\0bell\x07", 9), "nulbell"},
        {"Продажи €", "Продажи €"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(SSAS2008::_escaping_xml(c.in), c.out);
    }
}

TEST(TranslationRefusal, SpecialTextsBecomeErrorReplies) {
    struct Case {
        std::string sql_text, message; // "" for a text that is no refusal
    };
    const std::string unconnected = ": the element belongs to a table that is not connected to the rest of the query.";
    const std::string this_element =
        "Cannot collapse this element: it belongs to a table that is not connected to the rest of the query.";
    const std::vector<Case> cases = {
        {"not support", "Sorry, functionality is not supported, but will be available soon."},
        {"collaps_not_support|[Date].[Year]", "Cannot collapse [Date].[Year]" + unconnected},
        {"collaps_not_support|R&D|x", "Cannot collapse R&D|x" + unconnected},
        {"collaps_not_support", this_element},
        {"collaps_not_support|", this_element},
        {"not supported", ""},
        {"SELECT 'not support'", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql_text);
        const auto reply = SSAS2008::translation_refusal(c.sql_text);
        if (c.message.empty())
            EXPECT_EQ(reply, std::nullopt);
        else
            EXPECT_EQ(reply, SSAS2008::error_reply(c.message));
    }
}

TEST_F(Engine, EscapingSqlUsesTheEngineLiteral) {
    auto e = make();
    EXPECT_EQ(e->escaping_sql("O'Brien"), "O''Brien");
    EXPECT_EQ(e->escaping_sql("''"), "''''");
    EXPECT_EQ(e->escaping_sql("x\\' OR 1=1 --"), "x\\\\'' OR 1=1 --");
}

TEST_F(Engine, ConstructorState) {
    auto e = make();
    EXPECT_FALSE(e->cube_definition.has_value());
    EXPECT_FALSE(e->cube_name.has_value());
    EXPECT_TRUE(e->convert_fields_to_string);
    EXPECT_FALSE(make("alice", Value{{"CONVERT_FIELDS_TO_STRING", false}})->convert_fields_to_string);
    EXPECT_EQ(SSAS2008::_IND, "    ");
}

// --- session-cached metadata -------------------------------------------------------------------------------

TEST_F(Engine, MetadataIsFetchedOncePerRecord) {
    const std::string request =
        discover("MDSCHEMA_HIERARCHIES", "", "<Catalog>demo</Catalog>"); // every cube, both field lists
    const auto first = ask(request);
    const auto calls = cat.calls;
    EXPECT_EQ(calls.at("cubes"), 1);
    EXPECT_EQ(calls.at("fields"), 2);
    EXPECT_EQ(ask(request), first);
    EXPECT_EQ(cat.calls, calls);
    // Another record asks again.
    CacheApp("bob", store).set_cache("user_name", "bob");
    ask(request, "bob");
    EXPECT_EQ(cat.calls.at("cubes"), 2);
}

TEST_F(Engine, MetadataOperations) {
    auto e = make();
    EXPECT_EQ(e->get_tables_list("demo", "Ghost"), Value::array({"Ghost"})); // unchecked, nothing asked
    EXPECT_EQ(cat.calls.count("cubes"), 0u);
    EXPECT_THROW(e->get_tables_list("demo", Value()), std::exception);

    EXPECT_EQ(e->get_tables_list("archive"), Value::array()); // an empty list is a result: cached
    EXPECT_EQ(e->get_tables_list("archive"), Value::array());
    EXPECT_EQ(cat.calls.at("cubes"), 1);

    // Catalogs named like identity or working keys do not touch them.
    cat.cubes["user_groups"] = {"c1"};
    cat.cubes["database_list"] = {"c2"};
    e->get_tables_list("user_groups");
    e->get_tables_list("database_list");
    EXPECT_EQ(CacheApp("alice", store).get_cache("user_groups"), Value::array({"sales"}));
    EXPECT_EQ(e->get_database_list(), Value::array({"demo", "archive"}));

    Value copy = e->get_cube_definition("demo", "Sales & Co");
    EXPECT_EQ(e->cube_name, "Sales & Co");
    copy["cube_objects"]["changed"] = true;
    auto other = make();
    EXPECT_FALSE(other->get_cube_definition("demo", "Sales & Co")["cube_objects"].contains("changed"));
    EXPECT_EQ(other->cube_name, "Sales & Co"); // set on a hit too
    EXPECT_EQ(cat.calls.at("definition"), 1);
    EXPECT_EQ(other->load_cube_definition("demo", "Sales & Co").definition(), other->get_cube_definition("demo", "Sales & Co"));
    EXPECT_TRUE(other->cube_definition.has_value());
    EXPECT_EQ(cat.calls.at("definition"), 1);

    cat.failures["fields"] = [] { throw std::runtime_error("down"); };
    EXPECT_THROW(e->get_field_list("demo", "Stock", "measure"), std::runtime_error);
    cat.failures.clear();
    EXPECT_EQ(e->get_field_list("demo", "Stock", "measure").size(), 1u); // the failure stored nothing
    EXPECT_EQ(cat.calls.at("fields"), 2);
}

// --- Discover ----------------------------------------------------------------------------------------------

TEST_F(Engine, DiscoverPropertiesByRequestText) {
    auto props = [](std::vector<std::string> names, std::vector<std::string> values = {}) {
        std::string restrictions;
        for (const auto& n : names)
            restrictions += "<PropertyName>" + n + "</PropertyName>";
        std::string properties;
        for (const auto& v : values)
            properties += "<Value>" + v + "</Value>";
        return envelope(kSessionHeader,
                        "<Discover xmlns=\"urn:x\"><RequestType>DISCOVER_PROPERTIES</RequestType>"
                        "<Restrictions><RestrictionList>" +
                            restrictions + "</RestrictionList></Restrictions><Properties>" + properties +
                            "</Properties></Discover>");
    };
    struct Case {
        std::string request;
        int number;
    };
    const std::vector<Case> cases = {
        {props({"ServerName"}, {"DbpropMsmdSubqueries", "ServerName"}), 0},
        {props({"ServerName"}, {"ServerName"}), 4},
        {props({"DbpropMsmdSubqueries"}), 77},
        {props({"DbpropMsmdOptimizeResponse"}), 78},
        {props({"DbpropMsmdActivityID"}), 79},
        {props({"ServerName"}), 80},
        {props({"ProviderVersion"}), 81},
        {props({"MdpropMdxDdlExtensions"}), 82},
        {props({"MdpropMdxSubqueries"}), 83},
        {props({"MdpropMdxDrillFunctions"}), 84},
        {props({"MdpropMdxNamedSets"}), 85},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(ask(c.request), xml_template(c.number));
    }
    EXPECT_EQ(ask(props({"Unknown"})), std::nullopt);
    // Catalog: the property, else the first catalog.
    EXPECT_EQ(ask(discover("DISCOVER_PROPERTIES", "<PropertyName>Catalog</PropertyName>",
                           "<Catalog>R&amp;D</Catalog>")),
              fill_template(xml_template(3), {{"{Database}", "R&amp;D"}}));
    EXPECT_EQ(ask(envelope(kSessionHeader,
                           "<Discover xmlns=\"urn:x\"><RequestType>DISCOVER_PROPERTIES</RequestType>"
                           "<Restrictions><RestrictionList><PropertyName>Catalog</PropertyName>"
                           "</RestrictionList></Restrictions></Discover>")),
              fill_template(xml_template(3), {{"{Database}", "demo"}}));
}

TEST_F(Engine, DiscoverSchemaRowsetsAndFixedReplies) {
    EXPECT_EQ(ask(discover("DISCOVER_SCHEMA_ROWSETS", "<SchemaName>MDSCHEMA_HIERARCHIES</SchemaName>")),
              xml_template(74));
    EXPECT_EQ(ask(discover("DISCOVER_SCHEMA_ROWSETS", "<SchemaName>MDSCHEMA_MEASURES</SchemaName>")),
              xml_template(75));
    EXPECT_EQ(ask(discover("DISCOVER_SCHEMA_ROWSETS", "<SchemaName>MDSCHEMA_MEASUREGROUPS</SchemaName>")),
              xml_template(5));
    EXPECT_EQ(ask(discover("MDSCHEMA_SETS")), xml_template(25));
    EXPECT_EQ(ask(discover("MDSCHEMA_KPIS")), xml_template(26));
    EXPECT_EQ(ask(discover("MDSCHEMA_PROPERTIES")), xml_template(17));
    EXPECT_EQ(ask(discover("DISCOVER_LITERALS")), xml_template(34));
}

// The rowsets Excel asks for when it connects and opens a PivotTable, byte for byte.
TEST_F(Engine, RowsetRepliesMatchGoldenFiles) {
    const std::string catalog = "<Catalog>demo</Catalog>";
    const std::string sales = "<CUBE_NAME>Sales &amp; Co</CUBE_NAME>";
    struct Case {
        std::string name, request;
    };
    const std::vector<Case> cases = {
        {"catalogs", discover("DBSCHEMA_CATALOGS")},
        {"cubes", discover("MDSCHEMA_CUBES", "", catalog)},
        {"cubes_restricted", discover("MDSCHEMA_CUBES", "<CUBE_NAME>Ghost</CUBE_NAME>", catalog)},
        {"cubes_empty_catalog", discover("MDSCHEMA_CUBES", "", "<Catalog>archive</Catalog>")},
        {"dimensions", discover("MDSCHEMA_DIMENSIONS", sales, catalog)},
        {"hierarchies", discover("MDSCHEMA_HIERARCHIES", sales, catalog)},
        {"hierarchies_all_cubes", discover("MDSCHEMA_HIERARCHIES", "", catalog)},
        {"levels", discover("MDSCHEMA_LEVELS",
                            sales + "<HIERARCHY_UNIQUE_NAME>[dimension].[Date]"
                                    "</HIERARCHY_UNIQUE_NAME>",
                            catalog)},
        {"measures", discover("MDSCHEMA_MEASURES", "", catalog)},
        {"measure_groups", discover("MDSCHEMA_MEASUREGROUPS", sales, catalog)},
        {"measure_group_dimensions", discover("MDSCHEMA_MEASUREGROUP_DIMENSIONS", sales, catalog)},
        {"tables", discover("DBSCHEMA_TABLES", "", catalog)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = ask(c.request);
        ASSERT_TRUE(reply.has_value());
        testing::expect_golden("xmla/discover/" + c.name + ".xml", *reply);
    }
}

TEST_F(Engine, RowsetValues) {
    const auto hierarchies = *ask(
        discover("MDSCHEMA_HIERARCHIES", "<CUBE_NAME>Sales &amp; Co</CUBE_NAME>", "<Catalog>demo</Catalog>"));
    EXPECT_NE(
        hierarchies.find("<HIERARCHY_UNIQUE_NAME>[dimension].[Region &lt;EU&gt;]</HIERARCHY_UNIQUE_NAME>"),
        std::string::npos);
    EXPECT_NE(hierarchies.find("<HIERARCHY_ORDINAL>2</HIERARCHY_ORDINAL>"), std::string::npos);
    EXPECT_NE(hierarchies.find("<DEFAULT_MEMBER>[Measures].[Amount]</DEFAULT_MEMBER>"), std::string::npos);
    EXPECT_NE(hierarchies.find("<CUBE_NAME>Sales &amp; Co</CUBE_NAME>"), std::string::npos);

    const auto levels =
        *ask(discover("MDSCHEMA_LEVELS", "<CUBE_NAME>Sales &amp; Co</CUBE_NAME>", "<Catalog>demo</Catalog>"));
    EXPECT_NE(levels.find("<LEVEL_NAME_SQL_COLUMN_NAME>NAME( [$Sales &amp; Co].[Month] )"
                          "</LEVEL_NAME_SQL_COLUMN_NAME>"),
              std::string::npos);
    EXPECT_NE(levels.find("<LEVEL_NUMBER>3</LEVEL_NUMBER>"), std::string::npos);

    // A cube name holding a placeholder cannot rewrite the reply.
    cat.cubes["demo"] = {"{Dimension_list}"};
    cat.field_lists["demo/{Dimension_list}"] = cat.field_lists["demo/Stock"];
    const auto measures = *ask(discover("MDSCHEMA_MEASURES", "", "<Catalog>demo</Catalog>"));
    EXPECT_NE(measures.find("<CUBE_NAME>{Dimension_list}</CUBE_NAME>"), std::string::npos);
}

} // namespace
} // namespace qv
