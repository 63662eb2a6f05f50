// The XMLA endpoint "/": Basic login, login records, session-header admission, 401/404/405/500, compression
// and the worker pool, against a real server on a loopback port.
#include "common/paths.h"
#include "host/compression.h"
#include "host_fixture.h"

#include <sqlite3.h>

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

// A record that BeginSession made for `user` of login kind `kind`, with the groups that settings() give the
// user unless `groups` says otherwise.
void begin_session(const std::string& id, const std::string& user, const Value& groups = Value(),
                   const Value& kind = "basic") {
    CacheApp rec(id);
    rec.set_cache("credentials_db", true);
    rec.set_cache("user_name", user);
    rec.set_cache("user_groups", !groups.is_null() ? groups : settings()["USER_GROUPS"].value(user, Value::array()));
    rec.set_cache("cache_create_time", now_datetime());
    if (!kind.is_null()) rec.set_cache("login_kind", kind);
    rec.mark_xmla_session();
}

// Makes session `id` look unused for `seconds` more than it has been.
void age_session(const std::string& id, double seconds) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((program_dir() / "cache.db").c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE cache SET updated = updated - " + std::to_string(seconds) + " WHERE session = '" +
                            id + "' AND key = 'session_id'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

bool record_exists(const std::string& key) {
    return !_get_backend().get_base(key, "session_id").is_null();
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

TEST_F(HostServerTest, ANamedSessionServesOnlyTheLoginThatOpenedIt) {
    start(settings());
    begin_session("S-ALICE", "alice");
    begin_session("S-WINDOWS", "alice", Value(), "windows");
    begin_session("S-NO-KIND", "alice", Value(), Value());
    begin_session("S-STALE", "carol", Value::array({"old"}));
    begin_session("S-CAROL", "carol");
    begin_session("S-DAVE", "dave", Value::array());
    CacheApp("dave").set_cache("user_name", "dave");  // the login record of a user no longer in USERS
    struct Case {
        const char* name;
        std::string session;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"no credentials", "S-ALICE", {}, 200},
        {"its user with an empty password", "S-ALICE", basic("alice", ""), 200},
        {"another user with an empty password", "S-ALICE", basic("carol", ""), 401},
        {"a Windows session without the proxy", "S-WINDOWS", {}, 401},
        {"a session of no known login", "S-NO-KIND", {}, 401},
        {"groups that USER_GROUPS no longer gives", "S-STALE", {}, 401},
        {"a user gone from USERS", "S-DAVE", {}, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = post("/", envelope(session_header(c.session)), c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"Authentication Required\"");
        }
    }
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].session_id, "S-ALICE");
    // Refusing a stranger ends nothing; a changed role ends the user's sessions, a removed user everything.
    EXPECT_TRUE(is_known_xmla_session("S-ALICE"));
    EXPECT_TRUE(is_known_xmla_session("S-WINDOWS"));
    EXPECT_FALSE(record_exists("S-STALE"));
    EXPECT_FALSE(record_exists("S-CAROL"));
    EXPECT_FALSE(record_exists("S-DAVE"));
    EXPECT_FALSE(record_exists("dave"));
}

TEST_F(HostServerTest, ASessionUnusedForTheIdleTimeoutEnds) {
    Value s = settings();
    s["SESSION_IDLE_TIMEOUT"] = 100;
    start(s);
    begin_session("S-IDLE", "alice");
    const auto ask = [&] {
        auto res = post("/", envelope(session_header("S-IDLE")));
        return res ? res->status : -1;
    };
    age_session("S-IDLE", 95);
    EXPECT_EQ(ask(), 200);
    age_session("S-IDLE", 95);  // the use before renewed it
    EXPECT_EQ(ask(), 200);
    age_session("S-IDLE", 100);
    EXPECT_EQ(ask(), 401);
    EXPECT_FALSE(record_exists("S-IDLE"));
    EXPECT_EQ(calls().size(), 2u);

    // Sessions idle too long end at start as well; a live one stays.
    begin_session("S-OLD", "alice");
    begin_session("S-LIVE", "alice");
    age_session("S-OLD", 100);
    stop();
    start(s);
    EXPECT_FALSE(record_exists("S-OLD"));
    EXPECT_TRUE(is_known_xmla_session("S-LIVE"));
}

TEST_F(HostServerTest, RefusedBasicLoginsAreLoggedWithoutThePassword) {
    testing::LogCapture log;
    start(settings());
    for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
             {"alice", "wrong-secret"}, {"mallory\nINFO forged", "pw:1"}, {"carol", ""}})
        ASSERT_TRUE(post("/", "<x/>", basic(user, password)));
    ASSERT_TRUE(post("/", "<x/>"));  // no credentials: the challenge of every first request, not a login
    stop();
    const std::string text = log.text();
    EXPECT_NE(text.find("info Refused Basic login of alice from 127.0.0.1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("info Refused Basic login of mallory\\nINFO forged from 127.0.0.1\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("info Refused Basic login of carol from 127.0.0.1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-secret"), std::string::npos);
    EXPECT_EQ(text.find("\nINFO forged"), std::string::npos);
    size_t lines = 0;
    for (size_t at = text.find("Refused Basic login"); at != std::string::npos;
         at = text.find("Refused Basic login", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u);
}

TEST_F(HostServerTest, WithoutCredentialsOnlyTheSessionHeaderIsInflated) {
    start(settings());
    begin_session("S-BOMB", "alice");
    // Bodies that inflate past the request limit: without credentials only their first bytes are read.
    const std::string filler(kMaxRequestBody + 1, ' ');
    for (const std::string coding : {"gzip", "br"}) {
        SCOPED_TRACE(coding);
        const std::string unknown = compress_body(envelope(session_header("S-NONE")) + filler, coding);
        auto res = post("/", unknown, {{"Content-Encoding", coding}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        // A known session admits the request, whose whole body then meets the limit.
        const std::string known = compress_body(envelope(session_header("S-BOMB")) + filler, coding);
        res = post("/", known, {{"Content-Encoding", coding}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 413);
    }
    // A small compressed body that names the session is admitted and read whole.
    const std::string body = envelope(session_header("S-BOMB"));
    auto res = post("/", compress_body(body, "gzip"), {{"Content-Encoding", "gzip"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "<reply>" + body);
    EXPECT_TRUE(calls().size() == 1u);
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
