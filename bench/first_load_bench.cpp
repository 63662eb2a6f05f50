// The first request of a fresh server on a large cube: a server process is started, and its first request is
// Excel's MDSCHEMA_LEVELS of a cube of 5,000 or 25,000 generated fields (cube_scripts.h) read from
// PostgreSQL, which loads the cube script into its definition, with the cube script checker and its SQL
// parser (the python3-sqlglot helper), and writes the levels rowset. Timed three ways, each in a fresh
// process, in one run:
// - parser off (QUORVAN_SQL_PARSER=off): the floor, everything but the parse;
// - first start: the parser on, nothing kept yet, every source block parsed;
// - restart: the parser on, a fresh process on the session cache the first start left, its records cleared
//   (a new session's first request loads the cube again) and the parser's answers kept; the target is
//   under 1 s at 25,000 fields.
// Each figure is the median of 3 runs. Needs the test PostgreSQL (scripts/run-bench.sh).
#include "cache/cache.h"
#include "cube_scripts.h"
#include "demo_settings.h"
#include "e2e/excel_flow.h"
#include "host/server.h"
#include "pg_bench.h"
#include "xmla/olap.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::Value;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRuns = 3;
const std::string g_schema = fmt::format("qv_first_load_{}", getpid());

std::string cube_name(int fields) { return fmt::format("Cube{}", fields); }

//! The child: a server on `program_dir`, its first request, the milliseconds it took on stdout.
int serve_first_request(const std::string& schema, const std::string& cube, const std::string& program_dir) {
    ::setenv("QV_PROGRAM_DIR", program_dir.c_str(), 1);
    Value settings = qv::bench::demo_settings();
    qv::HostServer server(settings, [](const std::string& id, const Value& config, std::string_view body) {
        return qv::olap_request(id, config, body);
    });
    const int port = server.bind("127.0.0.1", 0);
    std::thread serving([&] { server.listen(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string named = "<CATALOG_NAME>" + schema + "</CATALOG_NAME><CUBE_NAME>" + cube + "</CUBE_NAME>";
    const std::string levels = qv::excel::discover(
        "MDSCHEMA_LEVELS", named,
        "<Catalog>" + schema + "</Catalog><LocaleIdentifier>1033</LocaleIdentifier><Format>Tabular</Format>");
    std::string reply;
    double ms = 0;
    {
        qv::excel::Client client(port);
        const auto t0 = Clock::now();
        reply = client.ask(qv::excel::http_post(levels, "demo", "demo"));
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    server.stop();
    serving.join();
    if (reply.find("<Error") != std::string::npos || reply.find("LEVEL_NAME") == std::string::npos) {
        std::fprintf(stderr, "not a levels rowset: %.600s\n", reply.c_str());
        return 1;
    }
    std::printf("%.3f\n", ms);
    return 0;
}

//! One fresh server process: the milliseconds of its first request; exits on failure.
double first_request_ms(int fields, const fs::path& program_dir, bool parser) {
    int pipefd[2];
    if (pipe(pipefd) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], STDOUT_FILENO);
        close(pipefd[0]);
        close(pipefd[1]);
        if (parser)
            ::unsetenv("QUORVAN_SQL_PARSER");
        else
            ::setenv("QUORVAN_SQL_PARSER", "off", 1);
        const std::string cube = cube_name(fields), dir = program_dir.string();
        execl("/proc/self/exe", "first_load_bench", "--child", g_schema.c_str(), cube.c_str(), dir.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) {
        std::fprintf(stderr, "the server's first request failed (%d fields)\n", fields);
        std::exit(1);
    }
    return std::stod(out);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--child") return serve_first_request(argv[2], argv[3], argv[4]);
    const qv::PgConn conn = qv::bench::connect_libpq();
    qv::bench::exec(conn.get(), "CREATE SCHEMA " + g_schema);
    qv::bench::exec(conn.get(), fmt::format("CREATE TABLE {}.olap_definition (id text PRIMARY KEY, definition "
                                            "text NOT NULL)",
                                            g_schema));
    const std::vector<int> sizes = {5'000, 25'000};
    for (int fields : sizes) {
        const std::string script = qv::bench::make_script(fields), cube = cube_name(fields);
        const char* values[] = {cube.c_str(), script.c_str()};
        const qv::PgResult res(PQexecParams(
            conn.get(), fmt::format("INSERT INTO {}.olap_definition VALUES ($1, $2)", g_schema).c_str(), 2,
            nullptr, values, nullptr, nullptr, 0));
        if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
            std::fprintf(stderr, "%s\n", PQresultErrorMessage(res.get()));
            return 1;
        }
    }
    const fs::path root = fs::temp_directory_path() / g_schema;
    std::printf("First request of a fresh server (MDSCHEMA_LEVELS, which loads the cube), medians of %d runs:\n",
                kRuns);
    for (int fields : sizes) {
        std::vector<double> off, first, restart;
        for (int run = 0; run < kRuns; ++run) {
            const fs::path dir = root / fmt::format("{}_{}", fields, run);
            fs::create_directories(dir / "off");
            fs::create_directories(dir / "on");
            off.push_back(first_request_ms(fields, dir / "off", false));
            first.push_back(first_request_ms(fields, dir / "on", true));
            // The restart's first request comes from a new session, as Excel's does: the records go, the
            // kept parses stay.
            qv::SqliteCacheBase(dir / "on" / "cache.db").clear_all();
            restart.push_back(first_request_ms(fields, dir / "on", true));
        }
        const double floor = median(off), cold = median(first), warm = median(restart);
        std::printf("  %6d fields: parser off %7.0f ms (floor), first start %7.0f ms (%.2fx the floor), restart "
                    "%7.0f ms (%.2fx the floor; target < 1000 ms at 25,000)\n",
                    fields, floor, cold, cold / floor, warm, warm / floor);
    }
    fs::remove_all(root);
    qv::bench::exec(conn.get(), "DROP SCHEMA " + g_schema + " CASCADE");
    return 0;
}
