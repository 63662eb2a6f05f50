// The example settings files of docs/examples: each one loads, names every key start-up expects, and serves
// requests; with its engine out of reach (its address moved to a closed loopback port) a request that needs
// the engine gets the "Error connecting to" reply and nothing else goes wrong.
#include "common/test_support.h"
#include "common/text.h"
#include "host/host_fixture.h"
#include "host/settings.h"
#include "peers/test_cert.h"
#include "xmla/olap.h"

#include <algorithm>
#include <filesystem>

namespace qv {
namespace {

using testing::basic;

const std::string kXmla = "urn:schemas-microsoft-com:xml-analysis";

const std::string kCubes =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header/><soap:Body>"
    "<Discover xmlns=\"" + kXmla + "\"><RequestType>MDSCHEMA_CUBES</RequestType><Restrictions><RestrictionList/>"
    "</Restrictions><Properties><PropertyList><Catalog>demo</Catalog></PropertyList></Properties></Discover>"
    "</soap:Body></soap:Envelope>";

std::vector<std::filesystem::path> example_files() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(QV_SOURCE_DIR) / "docs" / "examples"))
        if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

//! Points the engine of `credentials` at a closed loopback port and returns the engine secret that must never
//! show in a reply or the log. BigQuery logs in with a service-account key file (a fresh key in `dir`, with its
//! token address moved too); every other engine is reached at host and port (defaulted for Snowflake, so
//! they are set whether or not the example names them).
std::string move_out_of_reach(const std::string& engine, Value& credentials, const std::filesystem::path& dir) {
    constexpr const char* closed = "https://127.0.0.1:1";
    if (engine == "BigQuery") {
        EXPECT_TRUE(credentials.contains("key_path"));
        const std::string pem = testing::read_file(peers::make_test_cert(dir).key_file);
        const Value key = {{"type", "service_account"},   {"project_id", "qv-example"},
                           {"private_key_id", "kid-1"},     {"private_key", pem},
                           {"client_email", "quorvan@qv-example.iam.gserviceaccount.com"},
                           {"token_uri", std::string(closed) + "/token"}};
        testing::write_file(dir / "key.json", key.dump());
        credentials["key_path"] = (dir / "key.json").string();
        credentials["api_root"] = closed;
        return split(pem, "\n").at(2);  // a line from the middle of the private key
    }
    credentials["host"] = "127.0.0.1";
    credentials["port"] = 1;  // nothing listens there
    return credentials.at("password").get<std::string>();
}

class ExampleSettings : public testing::HostServerTest {};

TEST_F(ExampleSettings, EveryEngineHasAnExampleThatLoadsAndServes) {
    const auto files = example_files();
    std::vector<std::string> engines;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        Value settings = read_settings(file);
        ASSERT_TRUE(settings.is_object());
        EXPECT_EQ(missing_required_keys(settings), std::vector<std::string>{});
        const std::string engine = settings.at("SERVER_DB").get<std::string>();
        engines.push_back(engine);

        Value& credentials = settings["CREDENTIAL_DB"];
        ASSERT_TRUE(credentials.is_object());
        testing::TempDir dir;
        const std::string secret = move_out_of_reach(engine, credentials, dir.path());
        ASSERT_FALSE(secret.empty());

        testing::LogCapture log;
        start(settings, [](const std::string& id, const Value& config, std::string_view body) {
            return olap_request(id, config, body);
        });
        const auto first_user = settings.at("USERS").begin();
        const std::string password = first_user.value().get<std::string>();
        auto res = post("/", kCubes, basic(first_user.key(), password));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // The settings were usable: the failure is the engine's address, tried and refused.
        const size_t error = res->body.find("Description=\"Error connecting to " + engine + ": ");
        ASSERT_NE(error, std::string::npos) << res->body;
        EXPECT_NE(res->body.find("127.0.0.1", error), std::string::npos) << res->body;
        EXPECT_EQ(res->body.find(password), std::string::npos);
        EXPECT_EQ(res->body.find(secret), std::string::npos);
        EXPECT_EQ(log.text().find(secret), std::string::npos);
        stop();
    }
    std::sort(engines.begin(), engines.end());
    EXPECT_EQ(engines,
              (std::vector<std::string>{"BigQuery", "ClickHouse", "Greenplum", "Snowflake", "StarRocks", "Trino"}));
}

// A browser opening the address with valid credentials sends GET / without a body: the status stays 500,
// and the log says in one line why.
TEST_F(ExampleSettings, EmptyBodyGetsOneLogLineSayingWhy) {
    Value settings = read_settings(example_files().front());
    testing::LogCapture log;
    start(settings, [](const std::string& id, const Value& config, std::string_view body) {
        return olap_request(id, config, body);
    });
    const auto first_user = settings.at("USERS").begin();
    for (const bool as_get : {true, false}) {
        SCOPED_TRACE(as_get ? "GET" : "POST");
        const auto before = log.text().size();
        auto res = as_get ? get("/", basic(first_user.key(), first_user.value().get<std::string>()))
                          : post("/", " \r\n", basic(first_user.key(), first_user.value().get<std::string>()));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500);
        const std::string lines = log.text().substr(before);
        EXPECT_NE(lines.find("Empty request body from " + first_user.key() + ": this address answers XMLA"),
                  std::string::npos)
            << lines;
        EXPECT_EQ(lines.find("Exception"), std::string::npos) << lines;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;  // this line alone
    }
}

} // namespace
} // namespace qv
