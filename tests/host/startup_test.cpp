// Start-up of the server binary in a temp working directory. The server binds 0.0.0.0:5000 as it must, so
// each run gets a private network namespace (unshare -n): nothing leaves the namespace and parallel runs do
// not meet on the port.
#include "cache/cache.h"
#include "common/regex.h"
#include "common/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

struct StartRun {
    int exit_status = -1;
    std::string log;     // the day's log file, empty when absent
    std::string out;     // the console copy (standard output redirected to a file)
    std::string err;
    std::string http;    // status code that curl saw on "/" while serving
    bool log_dir = false;
};

std::string read_if(const fs::path& p) { return fs::exists(p) ? testing::read_file(p) : std::string(); }

// Runs the binary in `dir`. `serve` waits for the listening line, asks "/" once, runs `while_serving` and
// stops it with SIGTERM; `prelude` runs first inside the namespace. The program directory is `program_dir`,
// else `dir`.
StartRun run_quorvan(const fs::path& dir, bool serve, const std::string& prelude = "",
                     const std::string& while_serving = "", const fs::path& program_dir = {}) {
    const std::string bin = QUORVAN_BIN;
    std::string script = "set -u; cd '" + dir.string() + "'; ip link set lo up; " + prelude +
                         "n0=$(cat log/*_app.txt 2>/dev/null | grep -c 'Serving on'); QV_PROGRAM_DIR='" +
                         (program_dir.empty() ? dir : program_dir).string() + "' timeout -s TERM 60 '" + bin + "' > out.txt 2> err.txt & p=$!; ";
    if (serve)
        // Wait for this run's listening line: an earlier run of the same day left its own in the file.
        script += "for i in $(seq 400); do "
                  "[ $(cat log/*_app.txt 2>/dev/null | grep -c 'Serving on') -gt $n0 ] && break; "
                  "kill -0 $p 2>/dev/null || break; sleep 0.025; done; "
                  "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:5000/ > http.txt; " +
                  while_serving + " kill -TERM $p; ";
    script += "wait $p; echo $? > rc.txt\n";
    testing::write_file(dir / "run.sh", script);
    const std::string cmd = "unshare -n bash '" + (dir / "run.sh").string() + "'";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << "could not run " << cmd;
    StartRun r;
    r.exit_status = std::stoi("0" + read_if(dir / "rc.txt"));
    r.out = read_if(dir / "out.txt");
    r.err = read_if(dir / "err.txt");
    r.http = read_if(dir / "http.txt");
    r.log_dir = fs::is_directory(dir / "log");
    if (r.log_dir)
        for (const auto& e : fs::directory_iterator(dir / "log"))
            if (e.path().filename().string().ends_with("_app.txt")) r.log = testing::read_file(e.path());
    return r;
}

// The log without time stamps: "LEVEL message" per line.
std::string strip_times(const std::string& log) {
    static const Regex stamp(R"((?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
    return stamp.replace(log, "");
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    testing::write_file(p, text);
}

TEST(Startup, DevelopmentSettingsWinAndMissingKeysAreLogged) {
    testing::TempDir dir;
    write(dir.path() / "setting_test/settings2.json",
          R"({"SERVER_DB": "ClickHouse", "CREDENTIAL_DB": {}, "MAX_ROWS": 10, "CONVERT_FIELDS_TO_STRING": true,
              "USERS": {}, "USER_GROUPS": {}, "ADMIN_GROUPS": [], "CREDENTIAL_ACTIVE_DIRECTORY": {},
              "LDAP_CACHE_TIMEOUT": 60})");
    write(dir.path() / "setting/settings.json", "not read at all");
    const StartRun r = run_quorvan(dir.path(), true);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.http, "401");
    EXPECT_EQ(strip_times(r.log), "ERROR Missing required settings key: WRITE_LOG\n"
                                  "INFO Quorvan v2.0.14\n"
                                  "INFO Serving on http://0.0.0.0:5000\n");
    static const Regex line(R"(\A(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} [A-Z]+ [^\n]*\n)+\z)");
    EXPECT_TRUE(line.contains(r.log)) << r.log;
    EXPECT_EQ(r.out, r.log);  // the console copy, redirected: no colour sequences
    // The file is named after the local date.
    EXPECT_TRUE(fs::exists(dir.path() / "log" / (r.log.substr(0, 10) + "_app.txt")));
}

TEST(Startup, EveryMissingKeyInOrderAndTwoStartsAppend) {
    testing::TempDir dir;
    write(dir.path() / "setting/settings.json", "{}");
    run_quorvan(dir.path(), true);
    const StartRun r = run_quorvan(dir.path(), true);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::string one;
    for (const char* key : {"SERVER_DB", "CREDENTIAL_DB", "WRITE_LOG", "MAX_ROWS", "CONVERT_FIELDS_TO_STRING", "USERS",
                            "USER_GROUPS", "ADMIN_GROUPS", "CREDENTIAL_ACTIVE_DIRECTORY", "LDAP_CACHE_TIMEOUT"})
        one += std::string("ERROR Missing required settings key: ") + key + "\n";
    one += "INFO Quorvan v2.0.14\nINFO Serving on http://0.0.0.0:5000\n";
    EXPECT_EQ(strip_times(r.log), one + one);
}

TEST(Startup, BadSettingsStopStartUp) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        bool log_dir;
    };
    const std::vector<Case> cases = {
        {"no settings file", [](const fs::path&) {}, false},
        {"development path is a directory",
         [](const fs::path& d) {
             fs::create_directories(d / "setting_test/settings2.json");
             write(d / "setting/settings.json", "{}");
         },
         false},
        {"byte-order mark", [](const fs::path& d) { write(d / "setting/settings.json", "\xEF\xBB\xBF{}"); }, false},
        {"not UTF-8", [](const fs::path& d) { write(d / "setting/settings.json", "{\"A\": \"\xff\"}"); }, false},
        {"not JSON", [](const fs::path& d) { write(d / "setting/settings.json", "{"); }, false},
        {"a JSON array", [](const fs::path& d) { write(d / "setting/settings.json", "[]"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        c.prepare(dir.path());
        const StartRun r = run_quorvan(dir.path(), false);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.log_dir, c.log_dir);
        EXPECT_EQ(r.log, "");
        EXPECT_FALSE(r.err.empty());
    }
    testing::TempDir dir;
    write(dir.path() / "setting/settings.json", "{}");
    write(dir.path() / "log", "a plain file where the log directory belongs");
    EXPECT_EQ(run_quorvan(dir.path(), false).exit_status, 1);
}

TEST(Startup, BusyPortStopsAfterTheBanner) {
    testing::TempDir dir;
    write(dir.path() / "setting/settings.json", "{}");
    // The holder says when it listens; only then does the server try the port.
    const std::string hold =
        "python3 -c 'import socket,time; s=socket.socket(); s.bind((\"0.0.0.0\", 5000)); s.listen(); "
        "open(\"held\", \"w\").close(); time.sleep(60)' & h=$!; trap \"kill $h\" EXIT; "
        "for i in $(seq 800); do [ -e held ] && break; sleep 0.025; done; ";
    const StartRun r = run_quorvan(dir.path(), false, hold);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(strip_times(r.log).find("INFO Quorvan v2.0.14\n"), std::string::npos);
    EXPECT_EQ(strip_times(r.log).find("Serving on"), std::string::npos);
    EXPECT_NE(r.err.find("5000"), std::string::npos) << r.err;
}

TEST(Startup, CleanStopLeavesTheSessionStoreAsOneFile) {
    testing::TempDir dir;
    const fs::path program = dir.path() / "program";
    fs::create_directories(program);
    // No engine answers inside the namespace: each request still writes the login record and its working
    // entries into the session cache before its connection error reply.
    write(dir.path() / "setting/settings.json",
          R"({"SERVER_DB": "ClickHouse", "CREDENTIAL_DB": {"host": "127.0.0.1", "port": 9}, "WRITE_LOG": false,
              "MAX_ROWS": 10, "CONVERT_FIELDS_TO_STRING": true, "USERS": {"u": "p"}, "USER_GROUPS": {"u": []},
              "ADMIN_GROUPS": [], "CREDENTIAL_ACTIVE_DIRECTORY": {}, "LDAP_CACHE_TIMEOUT": 60})");
    write(dir.path() / "discover.xml",
          R"(<Envelope xmlns="http://schemas.xmlsoap.org/soap/envelope/"><Body>)"
          R"(<Discover xmlns="urn:schemas-microsoft-com:xml-analysis"><RequestType>DBSCHEMA_CATALOGS</RequestType>)"
          R"(<Restrictions/><Properties/></Discover></Body></Envelope>)");
    const std::string asks = "for i in $(seq 20); do curl -s -o /dev/null -u u:p -H 'Content-Type: text/xml' "
                             "--data-binary @discover.xml http://127.0.0.1:5000/; done; "
                             "ls program > while_serving.txt; ";
    const StartRun r = run_quorvan(dir.path(), true, "", asks, program);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // While serving, the log and its index lie beside the file; a clean stop copies the log back and
    // removes both.
    EXPECT_EQ(testing::read_file(dir.path() / "while_serving.txt"), "cache.db\ncache.db-shm\ncache.db-wal\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(program)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"cache.db"});
    // The store is whole: the login record is there.
    SqliteCacheBase store(program / "cache.db");
    EXPECT_EQ(store.get_base("u", "user_name"), Value("u"));
}

} // namespace
} // namespace qv
