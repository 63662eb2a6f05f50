// The admin routes without a directory: the Basic access check, the page, Clear Cache and the logo; and the
// trusted-proxy rule for `REMOTE_USER`.
#include "common/paths.h"
#include "host/admin_page.h"
#include "host/ldap_client.h"
#include "host/windows_auth.h"
#include "common/crypto.h"
#include "host_fixture.h"

#include <map>

namespace qv {
namespace {

using testing::basic;
using testing::HostServerTest;

Value admin_settings() {
    return Value::parse(R"({
        "SERVER_DB": "<Click&House>", "OWNERS": {"root": "r00t", "nopw": ""},
        "USERS": {"alice": "pw", "bob": "pw", "root": "other"},
        "USER_GROUPS": {"alice": ["admins"], "bob": ["staff"]}, "ADMIN_GROUPS": ["admins"],
        "CREDENTIAL_ACTIVE_DIRECTORY": {"server_address": "127.0.0.1:1", "username": "svc",
            "domain_full": "corp.example", "password": "x", "access_groups": ["admins"]},
        "LDAP_CACHE_TIMEOUT": 60})");
}

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

TEST_F(HostServerTest, AdminBasicAccessCheck) {
    start(admin_settings());
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"owner", basic("root", "r00t"), 200},
        {"owner whose USERS password differs", basic("root", "other"), 401},
        {"owner with an empty password", basic("nopw", ""), 200},
        {"user of an admin group", basic("alice", "pw"), 200},
        {"user outside the admin groups", basic("bob", "pw"), 401},
        {"wrong password", basic("alice", "PW"), 401},
        {"no credentials", {}, 401},
        {"lower-case scheme", {{"Authorization", "basic " + base64_encode("root:r00t")}}, 401},
        {"no colon", {{"Authorization", "Basic " + base64_encode("root")}}, 401},
        {"not Base64", {{"Authorization", "Basic ***"}}, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = get("/admin", c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"Admin\"");
            EXPECT_EQ(res->body, "Authentication required");
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
        }
    }
}

TEST_F(HostServerTest, AdminPageShowsStatusEscaped) {
    start(admin_settings());
    auto res = get("/admin", basic("root", "r00t"));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string& page = res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.find("<title>Quorvan — Admin</title>"), std::string::npos);
    EXPECT_NE(page.find("alt=\"Quorvan logo\""), std::string::npos);
    EXPECT_EQ(count(page, "Quorvan"), 3u);
    EXPECT_EQ(count(page, "2.0.14"), 2u);
    EXPECT_EQ(count(page, "support@quorvan.example"), 2u);
    EXPECT_NE(page.find("<b>DB Backend</b>&nbsp;&nbsp;&lt;Click&amp;House&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<Click"), std::string::npos);
    EXPECT_NE(page.find("Server is running"), std::string::npos);
    EXPECT_NE(page.find("class=\"btn-danger\""), std::string::npos);
    EXPECT_EQ(page.find("alert-success\">"), std::string::npos);
    EXPECT_EQ(page.find("history.replaceState"), std::string::npos);

    for (const std::string arg : {"true", "yes", "01"}) {
        res = get("/admin?cleared=" + arg, basic("root", "r00t"));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body.find("Cache cleared successfully"), std::string::npos) << arg;
    }
    res = get("/admin?cleared=1&cleared=0", basic("root", "r00t"));
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("<span class=\"alert-success\">&#10003; Cache cleared successfully</span>"),
              std::string::npos);
    const auto footer = res->body.find("</footer>");
    EXPECT_GT(res->body.find("<script>history.replaceState(null,'','/admin')</script>"), footer);

    // Missing SERVER_DB shows an em dash.
    EXPECT_NE(render("—").find("&nbsp;&nbsp;—</div>"), std::string::npos);
}

//! The Clear Cache token in the page that `headers` get, as a browser would post it back.
std::string page_token(const httplib::Result& page) {
    const std::string marker = "name=\"token\" value=\"";
    const size_t at = page->body.find(marker);
    if (at == std::string::npos) return "";
    return page->body.substr(at + marker.size(), page->body.find('"', at + marker.size()) - at - marker.size());
}

TEST_F(HostServerTest, ClearCacheNeedsPostAdminTheSameOriginAndTheToken) {
    start(admin_settings());
    const auto seed = [] {
        CacheApp("someone").set_cache("credentials_db", true);
    };
    seed();
    const std::string token = page_token(get("/admin", basic("root", "r00t")));
    ASSERT_EQ(token.size(), 64u);
    const std::string form = "token=" + token;
    auto res = get("/admin/clear-cache", basic("root", "r00t"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    res = post("/admin/clear-cache", form, basic("bob", "pw"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    const std::string self = "http://127.0.0.1:" + std::to_string(port_);
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"Origin", "https://evil.example"}, {"Origin", "null"}, {"Referer", "https://evil.example/admin"}}) {
        SCOPED_TRACE(value);
        auto h = basic("root", "r00t");
        h.emplace(name, value);
        res = post("/admin/clear-cache", form, h);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        EXPECT_EQ(CacheApp("someone").get_cache("credentials_db"), true);  // nothing cleared
    }
    // The page's own origin alone is not enough: a framed page or a forged form lacks the admin's token.
    const std::string alice_token = page_token(get("/admin", basic("alice", "pw")));
    ASSERT_EQ(alice_token.size(), 64u);
    EXPECT_NE(alice_token, token);
    for (const std::string& body : {std::string(""), std::string("token="), "token=" + alice_token,
                                    "token=" + std::string(64, '0'), "other=" + token}) {
        SCOPED_TRACE(body);
        auto h = basic("root", "r00t");
        h.emplace("Origin", self);
        res = client().Post("/admin/clear-cache", h, body, "application/x-www-form-urlencoded");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        EXPECT_EQ(CacheApp("someone").get_cache("credentials_db"), true);
    }
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"Origin", self}, {"Referer", self + "/admin?cleared=1"}, {"X-None", ""}}) {
        SCOPED_TRACE(name);
        seed();
        auto h = basic("root", "r00t");
        h.emplace(name, value);
        res = client().Post("/admin/clear-cache", h, "x=1&" + form, "application/x-www-form-urlencoded");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 302);
        EXPECT_EQ(res->get_header_value("Location"), "/admin?cleared=1");
        EXPECT_TRUE(_get_backend().get_base("someone", "credentials_db").is_null());
    }
}

TEST_F(HostServerTest, AdminPagesCannotBeFramed) {
    start(admin_settings());
    for (const auto& res : {get("/admin", basic("root", "r00t")), get("/admin"),
                            post("/admin/clear-cache", "", basic("root", "r00t"))}) {
        ASSERT_TRUE(res);
        SCOPED_TRACE(res->status);
        EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
        EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
    }
}

TEST_F(HostServerTest, LogoNeedsNoCredentials) {
    start(admin_settings());
    const auto logo = program_dir() / "static" / "qvlogo_icon.png";
    std::filesystem::remove(logo);
    auto res = get("/admin/logo");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    std::filesystem::create_directories(logo.parent_path());
    const std::string png = testing::read_file(std::filesystem::path(QV_SOURCE_DIR) / "static" / "qvlogo_icon.png");
    testing::write_file(logo, png);
    res = get("/admin/logo", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(res->body, png);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(HostServerTest, RemoteUserOnlyFromATrustedProxy) {
    testing::LogCapture log;
    Value s = admin_settings();
    start(s);
    // Without TRUSTED_PROXIES the header is any client's claim: ignored, so Basic decides.
    auto res = post("/", "<x/>", {{"X-Remote-User", "CORP\\alice"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    res = get("/admin", {{"X-Remote-User", "CORP\\alice"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    stop();

    s["TRUSTED_PROXIES"] = Value::array({"127.0.0.1"});
    start(s);
    // An empty Windows name: server error, no lookup, nothing logged.
    const std::string before = log.text();
    res = post("/", "<x/>", {{"X-Remote-User", "CORP\\"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(log.text(), before);
    // An empty header counts as not set.
    res = post("/", "<x/>", {{"X-Remote-User", ""}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    // On the admin routes the Windows path decides alone: the owner's credentials do not help when the
    // directory cannot be reached.
    auto h = basic("root", "r00t");
    h.emplace("X-Remote-User", "CORP\\alice");
    res = get("/admin", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body, "Access denied");
    EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "");
    // The directory is unreachable for "/" too: the groups are reset and the user refused.
    res = post("/", "<x/>", {{"X-Remote-User", "CORP\\alice"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    stop();
    EXPECT_NE(log.text().find("error Admin AD check failed for alice\n"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("error No groups for user alice\n"), std::string::npos) << log.text();
    EXPECT_EQ(CacheApp(windows_login_key("alice")).get_cache("user_groups"), Value::array());
    EXPECT_TRUE(calls().empty());
}

TEST_F(HostServerTest, RemoteUserSentTwiceIsRefused) {
    testing::LogCapture log;
    Value s = admin_settings();
    s["TRUSTED_PROXIES"] = Value::array({"127.0.0.1"});
    start(s);
    const httplib::Headers twice = {{"X-Remote-User", "CORP\\alice"}, {"X-Remote-User", "CORP\\root"}};
    for (const auto& res : {post("/", "<x/>", twice), get("/admin", twice)}) {
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
    }
    stop();
    EXPECT_NE(log.text().find("info Refused / [POST] from 127.0.0.1: X-Remote-User sent more than once\n"),
              std::string::npos) << log.text();
    EXPECT_NE(log.text().find("info Refused /admin [GET] from 127.0.0.1: X-Remote-User sent more than once\n"),
              std::string::npos);
    EXPECT_TRUE(calls().empty());
}

TEST_F(HostServerTest, RemoteUserNamingAListIsRefused) {
    testing::LogCapture log;
    Value s = admin_settings();
    s["TRUSTED_PROXIES"] = Value::array({"127.0.0.1"});
    start(s);
    for (const std::string list : {"CORP\\lonely, CORP\\jdoe", "CORP\\lonely,CORP\\jdoe", "jdoe,"}) {
        SCOPED_TRACE(list);
        for (const auto& res : {post("/", "<x/>", {{"X-Remote-User", list}}), get("/admin", {{"X-Remote-User", list}})}) {
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 400);
        }
    }
    stop();
    EXPECT_NE(log.text().find("info Refused / [POST] from 127.0.0.1: X-Remote-User holds a list of names\n"),
              std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("groups for"), std::string::npos);  // no directory lookup for anyone
    EXPECT_TRUE(calls().empty());
}

//! The request headers that the TLS proxy example of the administrator's guide sends for a browser's
//! request to https://<server_name>/: nginx's own Host (the proxied address) unless the example sets one.
httplib::Headers tls_proxy_headers(const std::string& port) {
    const std::string guide = testing::read_file(std::filesystem::path(QV_SOURCE_DIR) / "docs" / "administrator.md");
    const size_t block = guide.find("    server {\n        listen 443 ssl;");
    EXPECT_NE(block, std::string::npos) << "the guide's nginx example is gone";
    const std::string example = guide.substr(block, guide.find("\n    }\n", block) - block);
    const std::string server_name = "olap.example.com";
    EXPECT_NE(example.find("server_name " + server_name + ";"), std::string::npos);
    EXPECT_NE(example.find("proxy_pass http://127.0.0.1:5000;"), std::string::npos);
    // What the browser sent, and what nginx variables make of it.
    const std::map<std::string, std::string> vars = {
        {"$http_host", server_name}, {"$host", server_name}, {"$scheme", "https"},
        {"$remote_addr", "203.0.113.7"}, {"$proxy_add_x_forwarded_for", "203.0.113.7"},
        {"$proxy_host", "127.0.0.1:" + port}};
    httplib::Headers headers = {{"Host", "127.0.0.1:" + port}};
    const std::string directive = "proxy_set_header ";
    for (size_t at = example.find(directive); at != std::string::npos; at = example.find(directive, at + 1)) {
        const size_t end = example.find(';', at);
        const std::string rest = example.substr(at + directive.size(), end - at - directive.size());
        const std::string name = rest.substr(0, rest.find(' '));
        const std::string value = rest.substr(rest.find_last_of(' ') + 1);
        EXPECT_TRUE(vars.count(value)) << "an nginx variable this test does not know: " << value;
        headers.erase(name);
        if (vars.count(value) && !vars.at(value).empty()) headers.emplace(name, vars.at(value));
    }
    return headers;
}

TEST_F(HostServerTest, ClearCacheBehindTheGuidesTlsProxy) {
    start(admin_settings());
    CacheApp("someone").set_cache("credentials_db", true);
    // The guide's proxy listens on 127.0.0.1:5000; here the server's port stands for 5000.
    httplib::Headers headers = tls_proxy_headers(std::to_string(port_));
    headers.emplace(httplib::make_basic_authentication_header("root", "r00t"));
    const std::string token = page_token(get("/admin", headers));
    ASSERT_EQ(token.size(), 64u);
    // The browser's Clear Cache form on https://olap.example.com/admin.
    headers.emplace("Origin", "https://olap.example.com");
    auto res = client().Post("/admin/clear-cache", headers, "token=" + token, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302) << res->body;
    EXPECT_TRUE(_get_backend().get_base("someone", "credentials_db").is_null());

    // A proxy that keeps its own Host is believed with X-Forwarded-Host only when it is a trusted proxy.
    stop();
    Value s = admin_settings();
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted);
        if (trusted) s["TRUSTED_PROXIES"] = Value::array({"127.0.0.1"});
        start(s);
        CacheApp("someone").set_cache("credentials_db", true);
        httplib::Headers forwarded = {{"Host", "127.0.0.1:" + std::to_string(port_)},
                                      {"X-Forwarded-Host", "olap.example.com"},
                                      {"Origin", "https://olap.example.com"}};
        forwarded.emplace(httplib::make_basic_authentication_header("root", "r00t"));
        res = client().Post("/admin/clear-cache", forwarded, "token=" + token, "application/x-www-form-urlencoded");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, trusted ? 302 : 403);
        stop();
    }
}

} // namespace
} // namespace qv

namespace qv {
namespace {

TEST(DirectoryText, NamesBasesAndUrls) {
    EXPECT_EQ(windows_user_name("DOMAIN\\alice"), "alice");
    EXPECT_EQ(windows_user_name("alice"), "alice");
    EXPECT_EQ(windows_user_name("A\\B\\Carol"), "Carol");
    EXPECT_EQ(windows_user_name("DOMAIN\\"), "");
    EXPECT_EQ(ldap_search_base("corp.example.com"), "dc=corp,dc=example,dc=com");
    EXPECT_EQ(ldap_url("dc1.corp:389"), "ldap://dc1.corp:389");
    EXPECT_EQ(ldap_url("ldaps://dc1.corp"), "ldaps://dc1.corp");
    EXPECT_EQ(ldap_filter_value("a*b(c)\\d"), "a\\2Ab\\28c\\29\\5Cd");
    EXPECT_EQ(ldap_filter_value(std::string("x\0y", 3)), "x\\00y");
    EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;");
}

} // namespace
} // namespace qv
