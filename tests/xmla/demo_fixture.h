#pragma once
// The demo catalog (tests/fixtures/demo) in a PostgreSQL database of its own, served by an in-process server
// on a loopback port with the real XMLA entry and the Greenplum connector, and the requests Excel sends.
#include "common/clock.h"
#include "common/test_servers.h"
#include "host/host_fixture.h"
#include "xmla/olap.h"

namespace qv::testing {

inline const std::string kXmla = "urn:schemas-microsoft-com:xml-analysis";

inline std::string envelope(const std::string& header, const std::string& body) {
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header>" + header +
           "</soap:Header><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

inline std::string discover(const std::string& type, const std::string& restrictions = "",
                     const std::string& catalog = "demo") {
    const std::string properties = catalog.empty() ? "" : "<Catalog>" + catalog + "</Catalog>";
    return envelope("", "<Discover xmlns=\"" + kXmla + "\"><RequestType>" + type +
                            "</RequestType><Restrictions><RestrictionList>" + restrictions +
                            "</RestrictionList></Restrictions><Properties><PropertyList>" + properties +
                            "<Format>Tabular</Format></PropertyList></Properties></Discover>");
}

inline std::string description(const std::string& reply) {
    const size_t start = reply.find("Description=\"");
    if (start == std::string::npos)
        return "(no error)";
    return reply.substr(start + 13, reply.find('"', start + 13) - start - 13);
}

//! The reply with today's date replaced, so golden files stay valid on any day.
inline std::string without_date(std::string reply) {
    const std::string today = format_local_now("%Y-%m-%d");
    for (size_t pos = reply.find(today); pos != std::string::npos; pos = reply.find(today, pos))
        reply.replace(pos, today.size(), "YYYY-MM-DD");
    return reply;
}

class DemoCube : public testing::HostServerTest {
protected:
    //! One database per test binary, holding the demo catalog; dropped at the end.
    static void SetUpTestSuite() {
        database_ = testing::unique_name("qv_xmla_demo");
        testing::pg_exec("CREATE DATABASE " + database_);
        testing::pg_exec(testing::read_file(std::filesystem::path(QV_FIXTURE_DIR) / "demo" / "demo.sql"),
                         database_);
    }
    static void TearDownTestSuite() {
        testing::pg_exec("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    }

    static Value settings(const std::string& server_db = "Greenplum") {
        Value s = Value::parse(R"({"WRITE_LOG": false, "MAX_ROWS": 100000, "CONVERT_FIELDS_TO_STRING": true,
            "USERS": {"demo": "demo-pw", "guest": "guest-pw"},
            "USER_GROUPS": {"demo": ["sales"], "guest": ["guests"]}, "ADMIN_GROUPS": [],
            "CREDENTIAL_ACTIVE_DIRECTORY": {}, "LDAP_CACHE_TIMEOUT": 600})");
        s["SERVER_DB"] = server_db;
        s["CREDENTIAL_DB"] = testing::pg_credentials(database_);
        return s;
    }

    void start_real(Value s = settings()) {
        start(std::move(s), [](const std::string& id, const Value& config, std::string_view body) {
            return olap_request(id, config, body);
        });
    }

    std::string ask(const std::string& request, const std::string& user = "demo") {
        auto res = post("/", request, basic(user, user + "-pw"));
        EXPECT_TRUE(res);
        if (!res)
            return "";
        EXPECT_EQ(res->status, 200) << res->body;
        return res->body;
    }

    static inline std::string database_;
};

} // namespace qv::testing
