// The recorder on its own: recording directory and metadata, the proxy's captures, the bundles, their
// numbering under concurrent requests, and failures of the disk, over a connector whose answers the test
// writes.
#include "common/test_support.h"
#include "connectors/log_capture.h"
#include "qvtest/recorder.h"
#include "qvtest/recording_db.h"
#include "qvtest/recording_files.h"
#include "xmla/fake_connector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::json_lines;

//! The fake catalog connector, with SQL answered by a function of the test.
class SqlFake : public testing::FakeConnector {
public:
    using Answer = std::function<void(ResultSink&, const std::string& sql)>;
    SqlFake(testing::FakeCatalog& catalog, Answer answer)
        : FakeConnector(catalog)
        , answer_(std::move(answer)) {}
    void sql_request_into(ResultSink& sink, const std::string& sql, const std::string&, const std::string& user,
                          const std::optional<std::string>& query_id) override {
        seen.push_back({sql, user, query_id});
        answer_(sink, sql);
    }
    bool supports_cancel() const override { return true; }
    bool cancel_request(const std::optional<std::string>& query_id) override {
        cancelled.push_back(query_id.value_or(""));
        return true;
    }
    struct Seen {
        std::string sql, user;
        std::optional<std::string> query_id;
    };
    std::vector<Seen> seen;
    std::vector<std::string> cancelled;

private:
    Answer answer_;
};

//! Answers every statement with the columns (n Integer, label Text) and `rows` rows (i, "row i").
SqlFake::Answer numbered_rows(int rows) {
    return [rows](ResultSink& sink, const std::string&) {
        sink.begin({{"n", ColumnType::Integer}, {"label", ColumnType::Text}});
        for (int i = 1; i <= rows; ++i) {
            const std::string label = "row " + std::to_string(i);
            const Cell row[] = {Cell::integer(i), Cell::text(label)};
            if (!sink.append_row(row)) return;
        }
    };
}

Value settings() {
    return Value::parse(R"({"SERVER_DB": "Greenplum", "CONVERT_FIELDS_TO_STRING": true, "MAX_ROWS": 1000,
        "WRITE_LOG": false, "CREDENTIAL_DB": {"host": "127.0.0.1", "user": "olap", "password": "pg-secret-9"},
        "USERS": {"demo": "user-secret-7"}, "CREDENTIAL_ACTIVE_DIRECTORY": {"password": "ad-secret-5"}})");
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class RecorderTest : public ::testing::Test {
protected:
    testing::TempDir temp;
    fs::path root = temp.path() / "qvtest_data";
    RecordingDirectories directories{root};
    testing::FakeCatalog catalog;

    Recorder make(const std::string& name = "rec", const std::string& user = "demo",
                  const Value& groups = Value::array({"sales"})) {
        return Recorder(name, "Greenplum", settings(), user, groups, directories);
    }
};

TEST(RecorderNames, SafeName) {
    const struct {
        std::string name, safe;
    } cases[] = {
        {"Sales Q1/2024", "Sales_Q1_2024"},
        {"plain-Name_1.2", "plain-Name_1.2"},
        {"\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb4\xd0\xb0", "_____"},  // five Cyrillic letters
        {"", "session"},
        {"a\\b:c*", "a_b_c_"},
        {"..", ".."},
        {"x\xff", "x_"},  // a byte that is no character of its own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_safe_name(c.name), c.safe);
    }
}

TEST(RecorderNames, Classify) {
    const struct {
        std::string text, kind;
    } cases[] = {
        {"<Execute><Command><Statement>SELECT</Statement></Command></Execute>", "execute"},
        {"<Statement>only</Statement>", "execute"},
        {"<Execute><Command><Statement/></Command></Execute><BeginSession/>", "execute"},
        {"<Discover><RequestType>MDSCHEMA_CUBES</RequestType></Discover>", "discover"},
        {"<BeginSession/><Discover/>", "discover"},
        {"<Execute><Command><Cancel/></Command></Execute>", "other"},
        {"<EndSession/>", "session"},
        {"<BeginGetSessionToken/>", "session"},
        {"<discover/>", "other"},
        {"", "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(_classify(c.text), c.kind);
    }
}

TEST_F(RecorderTest, FirstUseClearsOnceAndMetadataKeepsOnlySafeSettings) {
    fs::create_directories(root / "rec" / "req_0001");
    write_file(root / "rec" / "stale.txt", "old");
    write_file(root / "rec" / "_meta.pkl", encode_value(Value{{"tables_lists", {{"old", {"x"}}}}}));
    write_file(root / "other.txt", "beside the recording");
    {
        Recorder rec = make("rec", "demo", Value());
        EXPECT_EQ(entries(rec.dir()), std::vector<std::string>{"_meta.pkl"});
        rec.put_meta("tables_lists", "demo", Value::array({"Sales"}));
    }
    const Value first = decode_value(read_file(root / "rec" / "_meta.pkl"));
    EXPECT_EQ(first.dump(), R"({"cube_definitions":{},"field_lists":{},"tables_lists":{"demo":["Sales"]},)"
                            R"("database_list":null,"server_db":"Greenplum","user":"demo","user_groups":[],)"
                            R"("app_config":{"SERVER_DB":"Greenplum","CONVERT_FIELDS_TO_STRING":true,)"
                            R"("MAX_ROWS":1000,"WRITE_LOG":false}})");
    EXPECT_TRUE(fs::exists(root / "other.txt"));

    // A second request of the process clears nothing; the identity describes it.
    write_file(root / "rec" / "req_0001", "a bundle of this process");
    {
        Recorder rec = make("rec", "guest", Value::array({"guests", "all"}));
    }
    const Value second = decode_value(read_file(root / "rec" / "_meta.pkl"));
    EXPECT_EQ(second["tables_lists"], first["tables_lists"]);
    EXPECT_EQ(second["user"], "guest");
    EXPECT_EQ(second["user_groups"], Value::array({"guests", "all"}));
    EXPECT_TRUE(fs::exists(root / "rec" / "req_0001"));

    // Removed while the process runs: made again, from an empty record, without a reset.
    fs::remove_all(root / "rec");
    {
        Recorder rec = make();
    }
    EXPECT_EQ(decode_value(read_file(root / "rec" / "_meta.pkl"))["tables_lists"], Value::object());

    // A name that differs only in characters outside the safe set shares the directory, already cleared.
    Recorder a = make("r\xc3\xa9" "c");
    write_file(root / "r_c" / "keep.txt", "x");
    Recorder b = make("r c");
    EXPECT_EQ(a.dir(), root / "r_c");
    EXPECT_TRUE(fs::exists(root / "r_c" / "keep.txt")) << "the second name must not clear again";
}

TEST_F(RecorderTest, NamesThatLeaveTheRootAreRefused) {
    fs::create_directories(root / "inside");
    write_file(root / "inside" / "keep.txt", "x");
    write_file(temp.path() / "program.bin", "the program");
    for (const std::string name : {".", ".."}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(make(name), std::invalid_argument);
    }
    // A recording directory that is a link to elsewhere is neither cleared nor written through.
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(elsewhere / "precious.txt", "x");
    fs::create_directory_symlink(elsewhere, root / "linked");
    EXPECT_THROW(make("linked"), std::runtime_error);
    EXPECT_EQ(entries(elsewhere), std::vector<std::string>{"precious.txt"});
    EXPECT_TRUE(fs::exists(root / "inside" / "keep.txt"));
    EXPECT_TRUE(fs::exists(temp.path() / "program.bin"));
}

TEST_F(RecorderTest, ProxyRecordsCatalogAnswersAndForwardsTheRest) {
    catalog.databases = {"demo", "other"};
    catalog.cubes["demo"] = {"Sales", "Stock"};
    catalog.field_lists["demo/Sales"] = Value{{"dimension", Value::array()}};
    catalog.definitions["demo/Sales"] = Value{{"cube_objects", {{"a", 1}}}};
    Recorder rec = make();
    auto real = std::make_unique<SqlFake>(catalog, numbered_rows(0));
    SqlFake& fake = *real;
    std::unique_ptr<DbConnector> db = rec.wrap(std::move(real));

    EXPECT_EQ(db->get_database_list(), catalog.databases);
    catalog.databases = {"demo"};
    db->get_database_list();  // the latest list replaces the first
    EXPECT_EQ(db->get_tables_list("demo"), catalog.cubes["demo"]);
    EXPECT_EQ(db->get_field_list("demo", "Sales", "demo", Value::array()), catalog.field_lists["demo/Sales"]);
    EXPECT_EQ(catalog.calls["definition"], 0) << "a field list records the field list alone";
    EXPECT_EQ(db->get_cube_definition("demo", "Sales", "demo", Value::array()), catalog.definitions["demo/Sales"]);
    catalog.failures["cubes"] = [] { throw std::runtime_error("no such catalog"); };
    EXPECT_THROW(db->get_tables_list("gone"), std::runtime_error);

    const Value meta = rec._load_meta();
    EXPECT_EQ(meta["database_list"], Value::array({"demo"}));
    EXPECT_EQ(meta["tables_lists"].dump(), R"({"demo":["Sales","Stock"]})");
    EXPECT_EQ(meta["field_lists"].dump(), R"({"[\"demo\",\"Sales\"]":{"dimension":[]}})");
    EXPECT_EQ(meta["cube_definitions"].dump(), R"({"[\"demo\",\"Sales\"]":{"cube_objects":{"a":1}}})");

    // Forwarded unrecorded: the engine's name, its dialect, the cancel hook.
    EXPECT_EQ(db->name(), "Fake");
    EXPECT_EQ(&db->dialect(), &fake.dialect());
    EXPECT_TRUE(db->supports_cancel());
    EXPECT_TRUE(db->cancel_request("q-1"));
    EXPECT_EQ(fake.cancelled, std::vector<std::string>{"q-1"});
    EXPECT_EQ(rec.dump("<Execute><Command><Cancel/></Command></Execute>", ""), root / "rec" / "req_0001");
    EXPECT_FALSE(fs::exists(root / "rec" / "req_0001" / "calls.pkl"));
}

TEST_F(RecorderTest, SqlCallsBecomeABundleWithTheTablesAsTheyStreamed) {
    int statement = 0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Recorder rec = make();
    auto db = rec.wrap(std::make_unique<SqlFake>(catalog, [&](ResultSink& sink, const std::string& sql) {
        ++statement;
        if (sql == "FAIL") {
            sink.begin({{"n", ColumnType::Integer}});
            const Cell row[] = {Cell::integer(1)};
            sink.append_row(row);
            throw std::runtime_error("engine says no");
        }
        if (sql == "TWO RESULTS") {  // the last result of a text of several statements is the answer
            sink.begin({{"first", ColumnType::Text}});
            const Cell row[] = {Cell::text("dropped")};
            sink.append_row(row);
        }
        if (sql == "NO RESULT SET") return;
        sink.begin({{"n", ColumnType::Integer}, {"x", ColumnType::Real}, {"s", ColumnType::Text}});
        const std::string text = "é\n\"q\"";
        const Cell rows[][3] = {{Cell::integer(1), Cell::real(1.5), Cell::text(text)},
                                {Cell::null(), Cell::real(nan), Cell::null()},
                                {Cell::integer(3), Cell::real(-INFINITY), Cell::text("")}};
        for (const auto& row : rows)
            if (!sink.append_row(row)) return;
    }));

    ResultTable first = db->sql_request("SELECT 1", "demo", "demo", "q1");
    first.column(0).rename("[Level].[Key]");  // the front end renames; the recording keeps the engine's names
    EXPECT_THROW(db->sql_request("FAIL", "demo"), std::runtime_error);
    ResultTable limited(2);
    db->sql_request_into(limited, "TWO RESULTS", "demo");
    EXPECT_EQ(limited.row_count(), 2u);
    db->sql_request("NO RESULT SET", "demo");
    EXPECT_EQ(statement, 4);

    const auto d = rec.dump("<Execute><Command><Statement>SELECT</Statement></Command></Execute>", "reply\r\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(entries(*d), (std::vector<std::string>{"calls.pkl", "info.json", "request.xml", "response.xml",
                                                     "sql.txt"}));
    EXPECT_EQ(read_file(*d / "info.json"), "{\n  \"kind\": \"execute\",\n  \"n_sql\": 3\n}");
    EXPECT_EQ(read_file(*d / "response.xml"), "reply\r\n");
    EXPECT_EQ(read_file(*d / "sql.txt"), "SELECT 1\n\n/* ---- next query ---- */\n\nTWO RESULTS"
                                         "\n\n/* ---- next query ---- */\n\nNO RESULT SET");
    const std::vector<Value> lines = json_lines(read_file(*d / "calls.pkl"));
    const std::string header =
        R"({"sql":"SELECT 1","columns":[{"name":"n","type":"Integer"},{"name":"x","type":"Real"},)"
        R"({"name":"s","type":"Text"}]})";
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0].dump(), header);
    EXPECT_EQ(lines[1].dump(), R"([1,1.5,"é\n\"q\""])");
    EXPECT_EQ(lines[2].dump(), R"([null,{"$real":"nan"},null])");
    EXPECT_EQ(lines[3].dump(), R"([3,{"$real":"-inf"},""])");
    // The limited table kept two rows of the later result; the copy holds the same two.
    EXPECT_EQ(lines[4]["sql"], "TWO RESULTS");
    EXPECT_EQ(lines[4]["columns"].size(), 3u);
    EXPECT_EQ(lines[5].dump(), R"([1,1.5,"é\n\"q\""])");
    EXPECT_EQ(lines[6].dump(), R"([null,{"$real":"nan"},null])");
    EXPECT_EQ(lines[7].dump(), R"({"sql":"NO RESULT SET","columns":[]})");
    EXPECT_EQ(entries(rec.dir()), (std::vector<std::string>{"_meta.pkl", "req_0001"})) << "no spool is left";
}

TEST_F(RecorderTest, BundlesAndTheirNumbers) {
    Recorder rec = make();
    const std::string discover = "<Discover><RequestType>DISCOVER_PROPERTIES</RequestType></Discover>\r\n";
    // An Execute that ran no SQL (reply cache, refresh, an error before any table) leaves nothing.
    EXPECT_FALSE(rec.dump("<Execute><Command><Statement>x</Statement></Command></Execute>", "r"));
    EXPECT_EQ(entries(rec.dir()), std::vector<std::string>{"_meta.pkl"});

    const auto d = rec.dump(discover, std::nullopt);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->filename(), "req_0001");
    EXPECT_EQ(entries(*d), (std::vector<std::string>{"info.json", "request.xml", "response.xml"}));
    EXPECT_EQ(read_file(*d / "request.xml"), discover);
    EXPECT_EQ(read_file(*d / "response.xml"), "None");
    EXPECT_EQ(read_file(*d / "info.json"), "{\n  \"kind\": \"discover\",\n  \"n_sql\": 0\n}");

    for (int i = 2; i <= 9; ++i) fs::create_directory(rec.dir() / fmt::format("req_{:04d}", i));
    EXPECT_EQ(rec.dump("<BeginSession/>", "r")->filename(), "req_0010");
    write_file(rec.dir() / "req_notes.txt", "a file counts too");
    EXPECT_EQ(rec.dump("<BeginSession/>", "r")->filename(), "req_0012");
    // A gap left by hand: the counted number is taken, so the next free one is used, never a bundle twice.
    fs::remove_all(rec.dir() / "req_0005");
    EXPECT_EQ(rec.dump("<BeginSession/>", "r")->filename(), "req_0013");
    EXPECT_EQ(read_file(rec.dir() / "req_0012" / "request.xml"), "<BeginSession/>");

    fs::remove_all(rec.dir());
    fs::create_directories(rec.dir());
    for (int i = 1; i <= 9999; ++i) write_file(rec.dir() / ("req_" + std::to_string(i)), "");
    EXPECT_EQ(rec.dump("<EndSession/>", "r")->filename(), "req_10000");
}

TEST_F(RecorderTest, ConcurrentRequestsGetTheirOwnBundlesAndLoseNoMetadata) {
    { Recorder first = make(); }  // the process's first use, as the server's first request would do
    constexpr int kThreads = 8, kRequests = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRequests; ++r) {
                testing::FakeCatalog own;
                own.cubes["c" + std::to_string(t) + "_" + std::to_string(r)] = {"Cube"};
                Recorder rec = make("rec", "user" + std::to_string(t));
                auto db = rec.wrap(std::make_unique<SqlFake>(own, numbered_rows(t + r)));
                db->get_tables_list("c" + std::to_string(t) + "_" + std::to_string(r));
                db->sql_request("SELECT " + std::to_string(t) + "," + std::to_string(r), "demo");
                rec.dump("<Statement>" + std::to_string(t) + "," + std::to_string(r) + "</Statement>", "ok");
            }
        });
    for (auto& th : threads) th.join();

    std::set<std::string> seen;
    for (const auto& e : fs::directory_iterator(root / "rec")) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with("req_")) continue;
        const std::string request = read_file(e.path() / "request.xml");
        EXPECT_TRUE(seen.insert(request).second) << request << " written twice";
        const std::string pair = request.substr(11, request.size() - 23);
        EXPECT_EQ(read_file(e.path() / "sql.txt"), "SELECT " + pair);
        const auto comma = pair.find(',');
        const int rows = std::stoi(pair.substr(0, comma)) + std::stoi(pair.substr(comma + 1));
        EXPECT_EQ(json_lines(read_file(e.path() / "calls.pkl")).size(), rows + 1u) << pair;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRequests));
    const Value meta = decode_value(read_file(root / "rec" / "_meta.pkl"));
    EXPECT_EQ(meta["tables_lists"].size(), static_cast<size_t>(kThreads * kRequests)) << "an update was lost";
}

TEST_F(RecorderTest, AFailingDiskNeverChangesAnAnswer) {
    catalog.cubes["demo"] = {"Sales"};
    Recorder rec = make();
    auto db = rec.wrap(std::make_unique<SqlFake>(catalog, numbered_rows(3)));
    // The directory is gone and a file stands in its place: nothing can be written any more.
    fs::remove_all(rec.dir());
    write_file(rec.dir(), "not a directory");

    testing::LogCapture log;
    EXPECT_EQ(db->get_tables_list("demo"), catalog.cubes["demo"]);
    ResultTable table = db->sql_request("SELECT 1", "demo");
    EXPECT_EQ(table.row_count(), 3u);
    EXPECT_EQ(table.value(2, 1), "row 3");
    db->sql_request("SELECT 2", "demo");
    const auto errors = log.errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].message.starts_with("QUORVAN_RECORD capture failed: ")) << errors[0].message;
    EXPECT_TRUE(errors[1].message.starts_with("QUORVAN_RECORD capture failed: ")) << errors[1].message;
    EXPECT_THROW(rec.dump("<Statement>x</Statement>", "ok"), std::exception);

    // Setting up on such a name fails as a whole, for the front end to log.
    EXPECT_THROW(make(), std::exception);
    // A metadata file that cannot be decoded fails the set-up too.
    fs::remove(rec.dir());
    fs::create_directories(rec.dir());
    write_file(rec.dir() / "_meta.pkl", "not json {");
    EXPECT_THROW(make(), std::exception);
}

TEST_F(RecorderTest, NoCredentialReachesTheRecording) {
    catalog.databases = {"demo"};
    Recorder rec = make();
    auto db = rec.wrap(std::make_unique<SqlFake>(catalog, numbered_rows(2)));
    db->get_database_list();
    db->sql_request("SELECT 1", "demo");
    rec.dump("<Discover/>", "reply");
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const std::string text = read_file(e.path());
        for (const char* secret : {"pg-secret-9", "user-secret-7", "ad-secret-5", "CREDENTIAL", "USERS"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << e.path();
    }
}

} // namespace
} // namespace qv
