// The Windows login and the admin check against a real OpenLDAP server on loopback (scripts/servers/slapd.sh),
// with the reverse proxy's user header sent from a trusted address.
#include "host/ldap_client.h"
#include "host/windows_auth.h"
#include "host_fixture.h"

#include <cstdlib>

namespace qv {
namespace {

using testing::HostServerTest;
using testing::required_env;

Value directory_settings() {
    const std::string uri = required_env("QV_TEST_LDAP_URI");
    Value s = Value::parse(R"({"SERVER_DB": "ClickHouse", "USERS": {}, "USER_GROUPS": {},
        "ADMIN_GROUPS": ["Admins"], "LDAP_CACHE_TIMEOUT": 3600, "TRUSTED_PROXIES": ["127.0.0.1"]})");
    s["CREDENTIAL_ACTIVE_DIRECTORY"] = {
        {"server_address", uri.substr(uri.find("://") + 3)},  // no scheme: "ldap://" is assumed
        {"username", required_env("QV_TEST_LDAP_USER")},
        {"domain_full", required_env("QV_TEST_LDAP_DOMAIN")},
        {"password", required_env("QV_TEST_LDAP_PASSWORD")},
        {"access_groups", Value::array({"Analysts", "Finance"})}};
    return s;
}

// The name goes into the header as given, so each test chooses whether it carries a domain prefix.
httplib::Headers as_windows(const std::string& remote_user) { return {{"X-Remote-User", remote_user}}; }

// Changes the directory as its administrator.
void ldap_modify(const std::string& ldif) {
    // The temp directory has to outlive the command below, which reads the LDIF file from it; it
    // lasts until this function returns.
    testing::TempDir dir;
    testing::write_file(dir.path() / "change.ldif", ldif);
    const std::string cmd = "ldapmodify -x -H '" + required_env("QV_TEST_LDAP_URI") + "' -D '" +
                            required_env("QV_TEST_LDAP_ROOT_DN") + "' -w '" + required_env("QV_TEST_LDAP_ROOT_PW") +
                            "' -f '" + (dir.path() / "change.ldif").string() + "' > /dev/null";
    // A failed ASSERT leaves only this helper, not the calling test, which goes on with the
    // directory unchanged. ldapmodify's error output stays visible because only its standard
    // output is discarded.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Puts a session into the cache directly, with no request to the server. It carries the user's
// name, by which the server finds the sessions to end, but no groups and no login_kind.
void begin_session(const std::string& id, const std::string& user) {
    CacheApp rec(id);
    rec.set_cache("credentials_db", true);
    rec.set_cache("user_name", user);
    rec.mark_xmla_session();
}

// The id is inserted without XML escaping, so it must hold no quotes, "&" or "<"; ids such as
// "S-JDOE" are fine.
std::string session_envelope(const std::string& id) {
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header>"
           "<Session xmlns=\"urn:schemas-microsoft-com:xml-analysis\" SessionId=\"" + id +
           "\"/></soap:Header><soap:Body/></soap:Envelope>";
}

// Counts matches that do not overlap, since the search resumes after the whole needle: "aa" occurs
// twice in "aaaa". The needle must not be empty, or the position would not advance and the loop
// would not end.
size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

// Calls the lookup directly, without a server. Names holding filter characters must match as plain
// text or fail, so that a user cannot widen the search by the name sent.
TEST(Directory, GroupsOfAUserAreLookedUpLiterally) {
    const Value s = directory_settings();
    struct Case {
        std::string user;
        // An empty list and none are different results: "lonely" exists and has no groups, whereas
        // "nobody" makes the lookup throw.
        std::optional<std::vector<std::string>> groups;  // none: the lookup fails
    };
    using V = std::vector<std::string>;
    const std::vector<Case> cases = {
        {"jdoe", V{"Analysts", "Admins"}},
        {"JDOE", V{"Analysts", "Admins"}},           // the directory compares logon names without case
        {"asmith", V{"Analysts", "Finance"}},        // parentheses in the user's DN
        {"st*r", V{"Analysts"}},                     // "*" is no wildcard: stxr is not found
        {"lonely", V{}},
        {"*", std::nullopt},
        {"jdoe)(sAMAccountName=*", std::nullopt},
        {"nobody", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        // Comparing vectors also compares the order, so the expected groups are listed as the
        // lookup returns them.
        if (c.groups)
            EXPECT_EQ(_get_ad_groups(s, c.user), *c.groups);
        else
            EXPECT_THROW(_get_ad_groups(s, c.user), std::exception);
    }
    // Each variant from here on starts from the working settings and changes one entry, so a
    // failure points to that entry.
    Value wrong = s;
    wrong["CREDENTIAL_ACTIVE_DIRECTORY"]["password"] = "nope";
    EXPECT_THROW(_get_ad_groups(wrong, "jdoe"), DirectoryError);
    // The address is also accepted with its scheme. An empty list is enough to prove the
    // connection worked, because a failed lookup throws.
    Value with_scheme = s;
    with_scheme["CREDENTIAL_ACTIVE_DIRECTORY"]["server_address"] = required_env("QV_TEST_LDAP_URI");
    EXPECT_EQ(_get_ad_groups(with_scheme, "lonely"), std::vector<std::string>{});
    // A missing setting may surface as any standard exception, while the refused password above
    // must be a DirectoryError.
    Value missing = s;
    missing["CREDENTIAL_ACTIVE_DIRECTORY"].erase("domain_full");
    EXPECT_THROW(_get_ad_groups(missing, "jdoe"), std::exception);
}

TEST_F(HostServerTest, WindowsLoginWritesTheIdentityThenStaysFresh) {
    testing::LogCapture log;
    start(directory_settings());
    auto res = post("/", "<x/>", as_windows("CORP\\jdoe"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The record lies under a key made from the bare name: "CORP\jdoe" is stored as jdoe, without
    // the domain.
    CacheApp login(windows_login_key("jdoe"));
    EXPECT_EQ(login.get_cache("credentials_db"), true);
    EXPECT_EQ(login.get_cache("user_name"), "jdoe");
    EXPECT_EQ(login.get_cache("user_groups"), Value::array({"Analysts", "Admins"}));

    // Only the part after the last backslash names the user, so this reaches the same record as
    // the request before.
    res = post("/", "<x/>", as_windows("A\\B\\jdoe"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The server is stopped first so that its listening thread has ended before the log is
    // examined.
    stop();
    EXPECT_EQ(log.text().find("info groups for jdoe: ['Analysts', 'Admins']\n") != std::string::npos, true)
        << log.text();
    EXPECT_EQ(count(log.text(), "groups for jdoe"), 1u);  // the second request used the fresh record
    EXPECT_NE(log.text().find("info Request received jdoe\n"), std::string::npos);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0].session_id, windows_login_key("jdoe"));
    EXPECT_EQ(calls()[1].session_id, windows_login_key("jdoe"));
}

// The time of the last lookup is kept in a record of its own, under directory_check_key, apart
// from the login record. The number of "groups for jdoe" lines in the log tells how many lookups
// were made.
TEST_F(HostServerTest, FreshnessCountsFromTheLastDirectoryLookup) {
    testing::LogCapture log;
    start(directory_settings());
    ASSERT_EQ(post("/", "<x/>", as_windows("jdoe"))->status, 200);
    CacheApp login(windows_login_key("jdoe"));
    const Value written_at = login.get_cache("cache_create_time");

    // Emptying the record (BeginSession, REFRESH CUBE) renews cache_create_time, not the admission.
    const auto stale = make_datetime(LocalClock::now() - std::chrono::seconds(3601));
    // An age of 3601 s is one second past the timeout of 3600, so the next request must ask the
    // directory again.
    CacheApp(directory_check_key("jdoe")).set_cache("checked_at", stale);
    login.del_cache();
    ASSERT_EQ(post("/", "<x/>", as_windows("jdoe"))->status, 200);
    EXPECT_EQ(count(log.text(), "groups for jdoe"), 2u);
    // Same groups: the record is not rewritten, but the lookup admits for another LDAP_CACHE_TIMEOUT.
    EXPECT_NE(login.get_cache("cache_create_time"), written_at);  // the del_cache above
    const Value after_lookup = login.get_cache("cache_create_time");
    // The lookup just made counts as fresh although it did not rewrite the login record: the count
    // stays at 2 and the creation time stays the same.
    ASSERT_EQ(post("/", "<x/>", as_windows("jdoe"))->status, 200);
    EXPECT_EQ(count(log.text(), "groups for jdoe"), 2u);
    EXPECT_EQ(login.get_cache("cache_create_time"), after_lookup);
    stop();

    // A timeout of 0 is never fresh: an age of exactly the timeout is stale.
    Value s = directory_settings();
    // The cache is emptied in SetUp, not by stop(), so the restarted server still finds the recent
    // lookup; only the new timeout makes it stale and brings the count to 3.
    s["LDAP_CACHE_TIMEOUT"] = 0;
    start(s);
    ASSERT_EQ(post("/", "<x/>", as_windows("jdoe"))->status, 200);
    stop();
    EXPECT_EQ(count(log.text(), "groups for jdoe"), 3u);
}

// Starts from a login record whose groups differ from the directory's, with no lookup time stored,
// so the first request asks the directory and finds the change.
TEST_F(HostServerTest, ChangedGroupsRewriteTheRecordAndDropSessions) {
    start(directory_settings());
    CacheApp login(windows_login_key("asmith"));
    login.set_cache("credentials_db", true);
    login.set_cache("user_name", "asmith");
    login.set_cache("user_groups", Value::array({"Old"}));
    // A value unrelated to the groups, there to show that the whole record is replaced: it must be
    // gone after the login.
    login.set_cache("catalogs", Value::array({"sales"}));
    begin_session("S-ASMITH", "asmith");

    auto res = post("/", "<x/>", as_windows("CORP\\asmith"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(login.get_cache("user_groups"), Value::array({"Analysts", "Finance"}));
    EXPECT_TRUE(login.get_cache("catalogs").is_null());
    EXPECT_FALSE(is_known_xmla_session("S-ASMITH"));
}

// Two kinds of refusal, both answered with 500. stxr is found but belongs to no access group; for
// "nobody" and "*" the lookup itself fails.
TEST_F(HostServerTest, RefusedAndUnknownWindowsUsers) {
    testing::LogCapture log;
    start(directory_settings());
    begin_session("S-STXR", "stxr");

    auto res = post("/", "<x/>", as_windows("CORP\\stxr"));  // groups: Other only
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_TRUE(CacheApp(windows_login_key("stxr")).get_cache("credentials_db").is_null());
    EXPECT_FALSE(is_known_xmla_session("S-STXR"));  // the refused user's sessions end

    for (const char* user : {"nobody", "*"}) {
        res = post("/", "<x/>", as_windows(std::string("CORP\\") + user));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500);
        // A failed lookup leaves an empty list in the record, which differs from the null that a
        // missing entry would give.
        EXPECT_EQ(CacheApp(windows_login_key(user)).get_cache("user_groups"), Value::array());
    }
    stop();
    const std::string text = log.text();
    EXPECT_NE(text.find("info groups for stxr: ['Other']\n"), std::string::npos) << text;
    // This message belongs to failed lookups; stxr's succeeded and returned Other.
    EXPECT_EQ(text.find("No groups for user stxr"), std::string::npos);
    EXPECT_NE(text.find("error No groups for user nobody\n"), std::string::npos);
    EXPECT_NE(text.find("error No groups for user *\n"), std::string::npos);
    // None of the three requests got as far as the XMLA entry.
    EXPECT_TRUE(calls().empty());
}

TEST_F(HostServerTest, ASessionServesItsOwnWindowsUserWhileTheDirectoryIsFresh) {
    testing::LogCapture log;
    start(directory_settings());
    ASSERT_EQ(post("/", "<x/>", as_windows("CORP\\jdoe"))->status, 200);
    // BeginSession on jdoe's login record.
    CacheApp login(windows_login_key("jdoe"));
    // Copies the login record's entries into a session, login_kind included, because the server
    // compares the kind as well as the name before it serves a Windows user from the session.
    CacheApp session("S-JDOE");
    for (const char* key : {"credentials_db", "user_name", "user_groups", "cache_create_time", "login_kind"})
        session.set_cache(key, login.get_cache(key));
    session.mark_xmla_session();

    // Another Windows user naming the session is not served from it: the directory decides for that user.
    auto res = post("/", session_envelope("S-JDOE"), as_windows("CORP\\lonely"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    // Its own user is, without a lookup while the last one is fresh.
    res = post("/", session_envelope("S-JDOE"), as_windows("CORP\\jdoe"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(count(log.text(), "groups for jdoe"), 1u);
    // Once the last lookup is older than LDAP_CACHE_TIMEOUT, the directory is asked before the session serves.
    CacheApp(directory_check_key("jdoe"))
        .set_cache("checked_at", make_datetime(LocalClock::now() - std::chrono::seconds(3601)));
    res = post("/", session_envelope("S-JDOE"), as_windows("CORP\\jdoe"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(count(log.text(), "groups for jdoe"), 2u);
    // A session of a Basic login, or one named without the proxy, serves no Windows user.
    session.set_cache("login_kind", "basic");
    res = post("/", session_envelope("S-JDOE"), as_windows("CORP\\jdoe"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    stop();
    EXPECT_NE(log.text().find("info groups for lonely: []\n"), std::string::npos) << log.text();
    // Four calls for five requests: lonely's was refused before the XMLA entry. The two in the
    // middle ran on the session, the first and last on the login record.
    const std::vector<std::string> keys = {windows_login_key("jdoe"), "S-JDOE", "S-JDOE", windows_login_key("jdoe")};
    ASSERT_EQ(calls().size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(calls()[i].session_id, keys[i]);
}

// A Basic login is stored under the plain user name and a Windows login under windows_login_key,
// so equal names do not share groups, sessions or login times.
TEST_F(HostServerTest, BasicAndWindowsUsersOfOneNameStayApart) {
    Value s = directory_settings();
    s["USERS"] = {{"jdoe", "basic-pw"}};
    s["USER_GROUPS"] = {{"jdoe", Value::array({"BasicGroup"})}};
    start(s);
    const auto basic_jdoe = testing::basic("jdoe", "basic-pw");
    ASSERT_EQ(post("/", "<x/>", basic_jdoe)->status, 200);
    CacheApp basic_login("jdoe");
    // Kept to show later that the Windows login did not rewrite this record.
    const Value basic_written_at = basic_login.get_cache("cache_create_time");
    CacheApp basic_session("S-BASIC");
    for (const char* key : {"credentials_db", "user_name", "user_groups", "login_kind"})
        basic_session.set_cache(key, basic_login.get_cache(key));
    basic_session.mark_xmla_session();

    // A Windows user of the same name, from any domain: a record of its own; Basic jdoe keeps hers.
    ASSERT_EQ(post("/", "<x/>", as_windows("OTHERDOMAIN\\jdoe"))->status, 200);
    CacheApp windows_login(windows_login_key("jdoe"));
    EXPECT_EQ(windows_login.get_cache("user_groups"), Value::array({"Analysts", "Admins"}));
    EXPECT_EQ(windows_login.get_cache("user_name"), "jdoe");
    EXPECT_EQ(basic_login.get_cache("user_groups"), Value::array({"BasicGroup"}));
    EXPECT_EQ(basic_login.get_cache("cache_create_time"), basic_written_at);
    EXPECT_TRUE(is_known_xmla_session("S-BASIC"));
    // Both sessions carry the user name jdoe and differ in login_kind, which must decide whose
    // sessions end below.
    CacheApp windows_session("S-WINDOWS");
    for (const char* key : {"credentials_db", "user_name", "user_groups", "login_kind"})
        windows_session.set_cache(key, windows_login.get_cache(key));
    windows_session.mark_xmla_session();

    // Basic jdoe logs in anew (the cache was emptied): the Windows user's records stay, and the fresh
    // Windows login runs on its own groups, not on Basic jdoe's.
    basic_login.remove();
    ASSERT_EQ(post("/", "<x/>", basic_jdoe)->status, 200);
    EXPECT_TRUE(is_known_xmla_session("S-WINDOWS"));
    EXPECT_FALSE(is_known_xmla_session("S-BASIC"));
    ASSERT_EQ(post("/", "<x/>", as_windows("CORP\\jdoe"))->status, 200);
    EXPECT_EQ(windows_login.get_cache("user_groups"), Value::array({"Analysts", "Admins"}));
    const std::vector<std::string> keys = {"jdoe", windows_login_key("jdoe"), "jdoe", windows_login_key("jdoe")};
    ASSERT_EQ(calls().size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(calls()[i].session_id, keys[i]);
}

// The admin check does not use the cached lookup: with a timeout of 3600 s, a change of membership
// still takes effect at the next request.
TEST_F(HostServerTest, AdminByDirectoryGroupsAskedEveryTime) {
    testing::LogCapture log;
    start(directory_settings());
    struct Case {
        std::string remote_user;
        int status;
    };
    // jdoe is in Admins; asmith has access groups but not that one; nobody is unknown to the
    // directory; "CORP\" leaves an empty user name.
    for (const auto& c : std::vector<Case>{{"CORP\\jdoe", 200}, {"X\\Y\\jdoe", 200}, {"asmith", 403},
                                           {"CORP\\nobody", 403}, {"CORP\\", 403}}) {
        SCOPED_TRACE(c.remote_user);
        auto res = get("/admin", as_windows(c.remote_user));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // The refusal carries no challenge, so a browser does not prompt for a Basic password.
        EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "");
        if (c.status == 403) {
            EXPECT_EQ(res->body, "Access denied");
        }
    }
    // Removed from the admin group in the directory: refused at the next request.
    ldap_modify("dn: cn=Admins,ou=Groups,dc=corp,dc=example\nchangetype: modify\nadd: member\n"
                "member: cn=Lonely,ou=Users,dc=corp,dc=example\n-\n"
                "delete: member\nmember: cn=John Doe,ou=Users,dc=corp,dc=example\n");
    auto res = get("/admin", as_windows("CORP\\jdoe"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    // Undoes the change, since the directory outlives this test and others expect jdoe in Admins.
    // The status check above is an EXPECT, so a wrong status there does not keep the test from
    // getting here.
    ldap_modify("dn: cn=Admins,ou=Groups,dc=corp,dc=example\nchangetype: modify\nadd: member\n"
                "member: cn=John Doe,ou=Users,dc=corp,dc=example\n-\n"
                "delete: member\nmember: cn=Lonely,ou=Users,dc=corp,dc=example\n");
    res = get("/admin", as_windows("CORP\\jdoe"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    stop();
    EXPECT_NE(log.text().find("error Admin AD check failed for nobody\n"), std::string::npos) << log.text();
    // The name is empty here, from "CORP\", so the message ends right after "for ".
    EXPECT_NE(log.text().find("error Admin AD check failed for \n"), std::string::npos) << log.text();
}

} // namespace
} // namespace qv
