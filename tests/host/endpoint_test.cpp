// The XMLA endpoint "/": Basic login, login records, session-header admission, 401/404/405/500, compression
// and the worker pool, against a real server on a loopback port.
#include "host/compression.h"
#include "host_fixture.h"

#include <condition_variable>

namespace qv {
namespace {

using testing::basic;
using testing::HostServerTest;

std::string envelope(const std::string& header, const std::string& prefix = "soap") {
    return "<" + prefix + ":Envelope xmlns:" + prefix + "=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
           "<" + prefix + ":Header>" + header + "</" + prefix + ":Header>" + "<" + prefix +
           ":Body><Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\"/></" + prefix + ":Body></" +
           prefix + ":Envelope>";
}
std::string session_header(const std::string& id) {
    return "<Session xmlns=\"urn:schemas-microsoft-com:xml-analysis\" SessionId=\"" + id + "\"/>";
}

Value settings() {
    return Value::parse(R"({
        "SERVER_DB": "ClickHouse", "USERS": {"alice": "pw:1", "bob": "secret", "carol": "c"},
        "USER_GROUPS": {"alice": ["g1", "g2"], "carol": ["c1"]}, "ADMIN_GROUPS": ["g2"]})");
}

// A record that BeginSession made for `user`.
void begin_session(const std::string& id, const std::string& user) {
    CacheApp rec(id);
    rec.set_cache("credentials_db", true);
    rec.set_cache("user_name", user);
    rec.set_cache("user_groups", Value::array({"g1"}));
    rec.set_cache("cache_create_time", now_datetime());
    rec.mark_xmla_session();
}

TEST_F(HostServerTest, RefusalsGetTheBasicChallenge) {
    start(settings());
    begin_session("S-KNOWN", "alice");
    struct Case {
        const char* name;
        httplib::Headers headers;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"no credentials, empty body", {}, ""},
        {"wrong password", basic("alice", "nope"), ""},
        {"unknown user", basic("mallory", "pw:1"), ""},
        {"wrong password even with a known session", basic("alice", "nope"), envelope(session_header("S-KNOWN"))},
        {"user name without password", basic("alice", ""), ""},
        {"password without user name", basic("", "pw:1"), ""},
        {"password case counts", basic("alice", "PW:1"), ""},
        {"unreadable header", {{"Authorization", "Basic !!!"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = post("/", c.body, c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"Authentication Required\"");
        EXPECT_EQ(res->body, "Unauthorized Access");
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    }
    auto res = get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_TRUE(calls().empty());
}

TEST_F(HostServerTest, BasicLoginWritesTheRecordOnceAndPurgesOtherSessions) {
    start(settings());
    begin_session("S-OLD", "alice");
    begin_session("S-BOB", "bob");

    auto res = post("/", "<x/>", basic("alice", "pw:1"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "<reply><x/>");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].session_id, "alice");

    CacheApp login("alice");
    EXPECT_EQ(login.get_cache("credentials_db"), true);
    EXPECT_EQ(login.get_cache("user_name"), "alice");
    EXPECT_EQ(login.get_cache("user_groups"), Value::array({"g1", "g2"}));
    const Value written_at = login.get_cache("cache_create_time");
    EXPECT_TRUE(is_datetime(written_at));
    EXPECT_FALSE(is_known_xmla_session("S-OLD"));  // the user's session was dropped
    EXPECT_TRUE(is_known_xmla_session("S-BOB"));   // other users' were not

    // Later requests read the record and write nothing: a new session survives.
    begin_session("S-NEW", "alice");
    res = post("/", envelope(session_header("S-NEW")), basic("alice", "pw:1"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(calls().back().session_id, "alice");  // credentials win over the session header
    EXPECT_TRUE(is_known_xmla_session("S-NEW"));
    EXPECT_EQ(login.get_cache("cache_create_time"), written_at);
}

TEST_F(HostServerTest, ChangedRoleGroupsRewriteTheIdentity) {
    start(settings());
    CacheApp login("alice");
    login.set_cache("credentials_db", true);
    login.set_cache("user_name", "alice");
    login.set_cache("user_groups", Value::array({"old"}));
    begin_session("S-ALICE", "alice");

    auto res = post("/", "<x/>", basic("alice", "pw:1"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(login.get_cache("user_groups"), Value::array({"g1", "g2"}));
    EXPECT_FALSE(is_known_xmla_session("S-ALICE"));
}

TEST_F(HostServerTest, UserWithoutGroupsGetsAnEmptyListAndOneErrorLine) {
    testing::LogCapture log;
    start(settings());
    for (int i = 0; i < 2; ++i) {
        auto res = post("/", "<x/>", basic("bob", "secret"));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    EXPECT_EQ(CacheApp("bob").get_cache("user_groups"), Value::array());
    stop();
    const std::string text = log.text();
    EXPECT_NE(text.find("error No gropus for user bob\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("No gropus"), text.rfind("No gropus")) << text;  // once, at the identity write
}

TEST_F(HostServerTest, AKnownSessionAdmitsWithoutCredentials) {
    start(settings());
    begin_session("S-1", "alice");
    CacheApp("carol").set_cache("credentials_db", true);  // a login record, never a session
    CacheApp("carol").set_cache("user_name", "carol");

    auto res = post("/", envelope(session_header("S-1")));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].session_id, "S-1");
    res = post("/", envelope(session_header("S-1")), basic("alice", ""));  // empty password: same path
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    const std::string xxe = "<!DOCTYPE soap:Envelope [<!ENTITY id \"S-1\">]>" + envelope(session_header("&id;"));
    struct Case {
        const char* name;
        std::string body;
    };
    const std::vector<Case> refused = {
        {"unknown id", envelope(session_header("S-UNKNOWN"))},
        {"a login record's key", envelope(session_header("carol"))},
        {"another prefix", envelope(session_header("S-1"), "s")},
        {"two Session elements", envelope(session_header("S-1") + session_header("S-1"))},
        {"Session not a direct child", envelope("<Wrap>" + session_header("S-1") + "</Wrap>")},
        {"no SessionId", envelope("<Session/>")},
        {"entity from a document type", xxe},
        {"not XML", "S-1"},
        {"not UTF-8", envelope(session_header("S-1\xff"))},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        res = post("/", c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
    }
    EXPECT_EQ(calls().size(), 2u);
    // Checking an id created no record.
    EXPECT_TRUE(_get_backend().get_base("S-UNKNOWN", "session_id").is_null());
}

TEST_F(HostServerTest, NoReplyOrAFailingFrontEndGives500) {
    start(settings(), [](const std::string& id, const Value&, std::string_view) -> std::optional<std::string> {
        if (id == "alice") return std::nullopt;
        throw std::runtime_error("body is not XML");
    });
    auto res = post("/", "<x/>", basic("alice", "pw:1"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    res = post("/", "<x/>", basic("carol", "c"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body.find("not XML"), std::string::npos);  // no internals to the client
}

TEST_F(HostServerTest, SettingsWithoutUsersFailTheBasicPath) {
    start(Value::object());
    auto res = post("/", "<x/>", basic("alice", "pw:1"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
}

TEST_F(HostServerTest, UnknownPathsAndMethods) {
    start(settings());
    auto res = get("/nowhere");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    res = client().Put("/", "<x/>", "text/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    res = get("/admin/clear-cache");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    res = client().Delete("/admin");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
}

TEST_F(HostServerTest, CompressionFollowsAcceptEncodingAndSize) {
    start(settings(), [](const std::string&, const Value&, std::string_view body) -> std::optional<std::string> {
        return std::string(std::stoul(std::string(body)), 'x');
    });
    struct Case {
        size_t size;
        std::string accept;
        std::string coding;  // "" = sent as is
    };
    const std::vector<Case> cases = {
        {499, "gzip", ""},
        {500, "gzip", "gzip"},
        {500, "deflate", "deflate"},
        {4000, "gzip, deflate, br, zstd", "zstd"},
        {4000, "gzip, br", "br"},
        {4000, "gzip;q=1.0, zstd;q=0.5", "gzip"},
        {4000, "deflate, gzip;q=0", "deflate"},
        {4000, "identity", ""},
        {4000, "*", ""},
        {4000, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + c.accept);
        httplib::Headers h = basic("alice", "pw:1");
        if (!c.accept.empty()) h.emplace("Accept-Encoding", c.accept);
        auto res = post("/", std::to_string(c.size), h);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Encoding"), c.coding);
        const std::string plain = c.coding.empty() ? res->body : decompress_body(res->body, c.coding);
        EXPECT_EQ(plain, std::string(c.size, 'x'));
        if (!c.coding.empty()) {
            EXPECT_LT(res->body.size(), c.size);
        }
    }
}

TEST_F(HostServerTest, EightClientsAreServedAtOnce) {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    start(settings(), [&](const std::string&, const Value&, std::string_view) -> std::optional<std::string> {
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        // Each request waits until all eight are inside: only eight workers at once can get there.
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= 8; })) return std::nullopt;
        return "ok";
    });
    std::vector<std::thread> clients;
    std::vector<int> status(8, 0);
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&, i] {
            auto res = post("/", "<x/>", basic("alice", "pw:1"));
            status[i] = res ? res->status : -1;
        });
    for (auto& t : clients) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(status[i], 200) << "client " << i;
}

} // namespace
} // namespace qv
