// Sessions end: the real front end opens them (BeginSession), the server is restarted with a user removed
// from USERS, and the session store's files are the service user's alone.
#include "common/paths.h"
#include "e2e/excel_flow.h"
#include "host_fixture.h"
#include "xmla/olap.h"

#include <sys/stat.h>

namespace qv {
namespace {

using testing::basic;
using testing::HostServerTest;

Value front_end_settings() {
    return Value::parse(R"({
        "SERVER_DB": "ClickHouse", "WRITE_LOG": false, "MAX_ROWS": 1000, "CONVERT_FIELDS_TO_STRING": true,
        "CREDENTIAL_DB": {"host": "127.0.0.1", "port": 1, "user": "u", "password": "p", "secure": false},
        "USERS": {"demo": "demo-pw", "guest": "guest-pw"},
        "USER_GROUPS": {"demo": ["Analysts"], "guest": ["Guests"]}, "ADMIN_GROUPS": [],
        "CREDENTIAL_ACTIVE_DIRECTORY": {}, "LDAP_CACHE_TIMEOUT": 60})");
}

OlapEntry front_end() {
    return [](const std::string& key, const Value& config, std::string_view body) {
        return olap_request(key, config, body);
    };
}

// Excel's request for a property, on session `id`.
std::string property_request(const std::string& id) {
    return excel::discover("DISCOVER_PROPERTIES", "<PropertyName>ProviderVersion</PropertyName>",
                           "<LocaleIdentifier>1033</LocaleIdentifier>", excel::session_header(id));
}

TEST_F(HostServerTest, ASessionEndsWithTheUserRemovedFromUsers) {
    Value settings = front_end_settings();
    start(settings, front_end());
    auto res = post("/", excel::begin_session(), basic("demo", "demo-pw"));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string id = excel::session_id_of(res->body);
    ASSERT_EQ(id.size(), 36u);

    // The session serves a request that names it without a password, for its own user only.
    res = post("/", property_request(id));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("ProviderVersion"), std::string::npos);
    res = post("/", property_request(id), basic("guest", ""));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);

    // The administrator removes demo and restarts: demo's session and login record are gone, and naming the
    // session gets the Basic challenge, with or without a user name.
    stop();
    settings["USERS"].erase("demo");
    start(settings, front_end());
    EXPECT_TRUE(_get_backend().get_base(id, "user_name").is_null());
    EXPECT_TRUE(_get_backend().get_base("demo", "user_name").is_null());
    for (const auto& headers : {httplib::Headers{}, basic("guest", ""), basic("demo", "")}) {
        res = post("/", property_request(id), headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"Authentication Required\"");
        EXPECT_EQ(res->body, "Unauthorized Access");
    }
    // The remaining user's login goes on.
    res = post("/", property_request(id), basic("guest", "guest-pw"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(HostServerTest, TheSessionStoreIsTheServiceUsersAlone) {
    start(front_end_settings(), front_end());
    auto res = post("/", excel::begin_session(), basic("demo", "demo-pw"));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    for (const char* name : {"cache.db", "cache.db-wal", "cache.db-shm"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::stat((program_dir() / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // A store that an earlier version left open to others is closed to them when opened.
    const testing::TempDir dir;
    const auto db = dir.path() / "cache.db";
    {
        SqliteCacheBase store(db);
        CacheApp("x", store).set_cache("user_name", "x");
    }
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((db.string() + suffix).c_str(), 0644);
    SqliteCacheBase reopened(db);
    EXPECT_EQ(reopened.get_base("x", "user_name"), "x");
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        struct stat st {};
        if (::stat((db.string() + suffix).c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
}

} // namespace
} // namespace qv
