// Recording end to end: the in-process server with the real XMLA entry, the Greenplum connector on the test
// PostgreSQL holding the demo cube, and QUORVAN_RECORD set as an operator would set it.
#include "host/host_fixture.h"
#include "xmla/demo_fixture.h"
#include "qvtest/recording_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

namespace qv {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string execute(const std::string& statement) {
    return envelope("", "<Execute xmlns=\"" + kXmla + "\"><Command><Statement>" + statement +
                            "</Statement></Command><Properties><PropertyList><Catalog>demo</Catalog>"
                            "</PropertyList></Properties></Execute>");
}

const std::string kMeasuresByCountry =
    "SELECT {[Measures].[Amount],[Measures].[Units]} DIMENSION PROPERTIES PARENT_UNIQUE_NAME ON COLUMNS , "
    "NON EMPTY Hierarchize({DrilldownLevel({[dimension].[Country].[All]})}) DIMENSION PROPERTIES "
    "PARENT_UNIQUE_NAME ON ROWS FROM [Sales]";

std::vector<fs::path> bundles(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("req_")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

//! While it lives, QUORVAN_RECORD names `name` (set between requests, never while one runs).
class Recording {
public:
    explicit Recording(const std::string& name) { ::setenv("QUORVAN_RECORD", name.c_str(), 1); }
    ~Recording() { ::unsetenv("QUORVAN_RECORD"); }
    static fs::path root() { return program_dir_for_tests() / "qvtest_data"; }
};

class Recorded : public DemoCube {};

TEST_F(Recorded, DiscoverAndPivotLeaveTheirBundlesAndRepliesStayTheSame) {
    start_real();
    const std::vector<std::string> requests = {
        discover("DBSCHEMA_CATALOGS", "", ""),
        discover("MDSCHEMA_CUBES"),
        discover("MDSCHEMA_MEASURES", "<CUBE_NAME>Sales</CUBE_NAME>"),
        execute(kMeasuresByCountry),
    };
    std::vector<std::string> unrecorded;
    for (const auto& r : requests) unrecorded.push_back(ask(r));
    clear_all_cache();

    const Recording recording("pivot run/1");
    const fs::path dir = Recording::root() / "pivot_run_1";
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ask(requests[i]), unrecorded[i]) << "recording changed a reply";
    }
    // Answered from the reply cache: no SQL ran, so no bundle.
    EXPECT_EQ(ask(requests.back()), unrecorded.back());

    const auto made = bundles(dir);
    ASSERT_EQ(made.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(made[i]);
        EXPECT_EQ(read_file(made[i] / "info.json"), "{\n  \"kind\": \"discover\",\n  \"n_sql\": 0\n}");
        EXPECT_EQ(read_file(made[i] / "response.xml"), unrecorded[i]);
        EXPECT_NE(read_file(made[i] / "request.xml").find("\t\t<RequestType>"), std::string::npos)
            << "the request as the server read it, pretty-printed";
        EXPECT_FALSE(fs::exists(made[i] / "calls.pkl"));
    }

    const Value meta = decode_value(read_file(dir / "_meta.pkl"));
    EXPECT_NE(std::find(meta["database_list"].begin(), meta["database_list"].end(), "demo"),
              meta["database_list"].end());
    EXPECT_EQ(meta["tables_lists"]["demo"], Value::array({"Sales"}));
    EXPECT_TRUE(meta["field_lists"].contains(R"(["demo","Sales"])")) << meta["field_lists"].dump();
    EXPECT_TRUE(meta["cube_definitions"].contains(R"(["demo","Sales"])"));
    EXPECT_EQ(meta["user"], "demo");
    EXPECT_EQ(meta["user_groups"], Value::array({"sales"}));
    EXPECT_EQ(meta["app_config"].dump(),
              R"({"SERVER_DB":"Greenplum","CONVERT_FIELDS_TO_STRING":true,"MAX_ROWS":100000,"WRITE_LOG":false})");

    // The pivot: the SQL that ran and its table as the engine returned it, before the columns were renamed.
    const fs::path pivot = made[3];
    EXPECT_EQ(read_file(pivot / "info.json"), "{\n  \"kind\": \"execute\",\n  \"n_sql\": 1\n}");
    EXPECT_EQ(read_file(pivot / "response.xml"), unrecorded[3]);
    const std::string sql = read_file(pivot / "sql.txt");
    const std::vector<Value> lines = json_lines(read_file(pivot / "calls.pkl"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["sql"], sql);
    const PgRows expected = pg_rows(sql, database_);
    ASSERT_EQ(lines.size(), expected.size() + 1);
    std::multiset<std::string> recorded_rows, engine_rows;
    for (size_t r = 1; r < lines.size(); ++r) {
        std::string row;
        for (const auto& cell : lines[r])
            row += (cell.is_string() ? cell.get<std::string>() : cell.is_null() ? "NULL" : cell.dump()) + "|";
        recorded_rows.insert(row);
    }
    for (const auto& r : expected) {
        std::string row;
        for (const auto& cell : r) {
            // pg_rows gives texts; the connector's numbers print the same for these sums and counts.
            row += cell ? *cell : "NULL";
            row += "|";
        }
        engine_rows.insert(row);
    }
    EXPECT_EQ(recorded_rows, engine_rows);
    for (const auto& column : lines[0]["columns"])
        EXPECT_EQ(column["name"].get<std::string>().find('['), std::string::npos) << "renamed: " << column;

    // No credential of the settings reaches any file of the recording.
    const Value s = settings();
    const std::string pg_password = s["CREDENTIAL_DB"].value("password", std::string("\x01"));
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string text = read_file(e.path());
        for (const std::string& secret : {pg_password, std::string("demo-pw"), std::string("guest-pw")})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << e.path();
    }
}

TEST_F(Recorded, ConcurrentRequestsEachGetTheirOwnBundle) {
    start_real();
    const Recording recording("concurrent");
    constexpr int kClients = 8, kRequests = 6;
    std::vector<std::thread> clients;
    std::atomic<int> answered = 0;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int r = 0; r < kRequests; ++r) {
                // Each request names itself in a restriction the reply ignores.
                const std::string marker = "<MEMBER_NAME>c" + std::to_string(c) + "r" + std::to_string(r) +
                                           "</MEMBER_NAME>";
                auto res = post("/", discover("MDSCHEMA_CUBES", marker), basic("demo", "demo-pw"));
                if (res && res->status == 200) ++answered;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered, kClients * kRequests);

    std::set<std::string> markers;
    const auto made = bundles(Recording::root() / "concurrent");
    for (const auto& b : made) {
        const std::string request = read_file(b / "request.xml");
        const size_t at = request.find("<MEMBER_NAME>");
        ASSERT_NE(at, std::string::npos) << b;
        EXPECT_TRUE(markers.insert(request.substr(at, request.find('<', at + 1) - at)).second)
            << "two requests in one bundle: " << b;
    }
    EXPECT_EQ(made.size(), static_cast<size_t>(kClients * kRequests));
    EXPECT_EQ(markers.size(), static_cast<size_t>(kClients * kRequests));
}

TEST_F(Recorded, ARecordingThatCannotBeWrittenLeavesRepliesAlone) {
    start_real();
    const std::string request = discover("MDSCHEMA_CUBES");
    const std::string unrecorded = ask(request);
    clear_all_cache();

    // A recording directory that cannot be made (a file stands in its place), and names that would
    // leave the recording root: the reply is the same, the log says why, and nothing outside is touched.
    fs::create_directories(Recording::root());
    write_file(Recording::root() / "blocked", "not a directory");
    write_file(program_dir_for_tests() / "keep.txt", "the program directory");
    for (const std::string name : {"blocked", "..", "."}) {
        SCOPED_TRACE(name);
        LogCapture log;
        {
            const Recording recording(name);
            EXPECT_EQ(ask(request), unrecorded);
        }
        EXPECT_NE(log.text().find("error QUORVAN_RECORD setup failed: "), std::string::npos) << log.text();
    }
    EXPECT_EQ(read_file(Recording::root() / "blocked"), "not a directory");
    EXPECT_TRUE(fs::exists(program_dir_for_tests() / "keep.txt"));
    EXPECT_TRUE(fs::exists(Recording::root()));

    // Set to an empty text, nothing is recorded.
    {
        const Recording recording("");
        EXPECT_EQ(ask(request), unrecorded);
    }
    EXPECT_FALSE(fs::exists(Recording::root() / "session"));
}

} // namespace
} // namespace qv
