#pragma once
// A request as a user feels it: the server in a process of its own (this program run again with
// `--serve DIR`, the settings of demo_settings() on the test PostgreSQL), asked over HTTP on loopback, and
// measured from outside: the wall time until the last reply byte has arrived, the server process's processor
// time (every thread: HTTP, the engine client, the session store) and how far its resident set rose above
// where it stood before the request. The benchmarks put this beside the figure of their own step.
#include "demo_settings.h"
#include "e2e/excel_flow.h"
#include "host/server.h"
#include "xmla/olap.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace qv::bench {

//! What one request cost, seen from outside the server.
struct RequestFigure {
    double wall_ms = 0;
    double cpu_ms = 0;       //!< the server process's user and system time
    double peak_mb = 0;      //!< the server's resident set at its highest, above where it stood before
    std::size_t reply_bytes = 0;
};

//! When argv is `--serve DIR`: serves the demo settings (MAX_ROWS raised to `max_rows`) with DIR as the
//! program directory, prints the port and never returns; otherwise returns false.
inline bool serve_if_asked(int argc, char** argv, long max_rows) {
    if (argc != 3 || std::string_view(argv[1]) != "--serve") return false;
    ::setenv("QV_PROGRAM_DIR", argv[2], 1);
    Value settings = demo_settings();
    settings["MAX_ROWS"] = max_rows;
    HostServer server(settings, [](const std::string& id, const Value& config, std::string_view body) {
        return olap_request(id, config, body);
    });
    const int port = server.bind("127.0.0.1", 0);
    std::printf("%d\n", port);
    std::fflush(stdout);
    // The reader of the port goes away; the server's console log must not write into its closed pipe.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    server.listen();
    std::_Exit(0);
}

//! The server process: started in the constructor, killed in the destructor.
class ServedProcess {
public:
    explicit ServedProcess(const std::filesystem::path& program_dir) : dir_(program_dir) {
        std::filesystem::create_directories(dir_);
        int pipefd[2];
        if (pipe(pipefd) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipefd[1], STDOUT_FILENO);
            close(pipefd[0]);
            close(pipefd[1]);
            const std::string dir = dir_.string();
            char* argv[] = {const_cast<char*>("bench"), const_cast<char*>("--serve"), const_cast<char*>(dir.c_str()),
                            nullptr};
            execv("/proc/self/exe", argv);
            _exit(127);
        }
        close(pipefd[1]);
        char buffer[32] = {};
        const ssize_t n = read(pipefd[0], buffer, sizeof buffer - 1);
        close(pipefd[0]);
        if (n <= 0) throw std::runtime_error("the served process did not start");
        port_ = std::atoi(buffer);
    }
    ~ServedProcess() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ServedProcess(const ServedProcess&) = delete;
    ServedProcess& operator=(const ServedProcess&) = delete;

    int port() const { return port_; }
    //! The session store of the server (for dropping a kept reply between runs).
    std::filesystem::path store_path() const { return dir_ / "cache.db"; }

    //! Sends `body` as user demo on a new connection and measures it; `reply`, when given, gets the body.
    RequestFigure ask(const std::string& body, std::string* reply = nullptr) const {
        const std::string request = excel::http_post(body, "demo", "demo");
        excel::Client client(port_);
        const long rss_before = status_kb("VmRSS:");
        reset_peak();
        const double cpu_before = cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        std::string got = client.ask(request);
        const auto t1 = std::chrono::steady_clock::now();
        RequestFigure f;
        f.wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        f.cpu_ms = cpu_ms() - cpu_before;
        f.peak_mb = static_cast<double>(status_kb("VmHWM:") - rss_before) / 1024.0;
        f.reply_bytes = got.size();
        if (reply) *reply = std::move(got);
        return f;
    }

private:
    std::string proc(const char* name) const {
        std::ifstream in(fmt::format("/proc/{}/{}", pid_, name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    long status_kb(std::string_view field) const {
        const std::string text = proc("status");
        const std::size_t at = text.find(field);
        return at == std::string::npos ? 0 : std::atol(text.c_str() + at + field.size());
    }
    //! The kernel's high-water mark of the resident set starts again from the present resident set.
    void reset_peak() const {
        std::ofstream(fmt::format("/proc/{}/clear_refs", pid_)) << "5";
    }
    double cpu_ms() const {
        // Fields 14 and 15 of stat (utime, stime), counted after the command name's closing parenthesis.
        const std::string text = proc("stat");
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::atol(field.c_str());
            if (i == 15) stime = std::atol(field.c_str());
        }
        return 1e3 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace qv::bench
