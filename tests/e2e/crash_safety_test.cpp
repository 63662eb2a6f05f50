// The server killed with SIGKILL while clients keep it writing to its session store (BeginSession, the
// session's catalog, cube and field-list caches, the cached replies of its statements), then started again
// on the same store: the store passes SQLite's integrity check, the server serves again, and a session
// cached before the kills gets exactly the replies it got then (nothing half-written is served from the
// store).
#include "e2e/excel_flow.h"
#include "xmla/demo_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

//! The service in its own process, run in `dir` (settings, log, session store); killed when it goes.
class ServerProcess {
public:
    ServerProcess(const fs::path& dir, int port)
        : port_(port) {
        auto env = testing::killed_child_environment(dir, {"QV_PROGRAM_DIR=" + dir.string()});
        const std::string port_text = std::to_string(port);
        const std::string out = (dir / "server.out").string();
        const char* args[] = {QV_SERVE_ON, port_text.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&pid_, QV_SERVE_ON, &actions, nullptr, const_cast<char**>(args), env.get());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + std::string(QV_SERVE_ON));
    }
    ~ServerProcess() { kill(); }

    //! Waits until the server answers a BeginSession; false when it does not within 60 seconds.
    bool wait_serving() const {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            try {
                excel::Client client(port_);
                if (!excel::session_id_of(client.ask(excel::http_post(excel::begin_session(), "demo", "demo-pw")))
                         .empty())
                    return true;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    //! SIGKILL, and the exit collected.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    int port_;
    pid_t pid_ = 0;
};

std::string integrity_check(const fs::path& db) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return "cannot open";
    }
    std::string result;
    sqlite3_exec(
        h, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "NULL";
            return 0;
        },
        &result, nullptr);
    sqlite3_close(h);
    return result;
}

//! Excel's requests on session `id`: connecting, the field list, a PivotTable built.
std::vector<std::string> session_requests(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& body : excel::connect_requests("demo", "Sales", excel::session_header(id)))
        out.push_back(excel::http_post(body, "demo", "demo-pw"));
    for (const auto& body : excel::pivot_requests("demo", excel::session_header(id)))
        out.push_back(excel::http_post(body, "demo", "demo-pw"));
    return out;
}

//! Excel's flow on a new session, over and over on one connection, until `stop` or a failure.
void keep_writing(int port, const std::atomic<bool>& stop, std::atomic<int>& sessions) {
    try {
        excel::Client client(port);
        while (!stop) {
            const std::string id =
                excel::session_id_of(client.ask(excel::http_post(excel::begin_session(), "demo", "demo-pw")));
            for (const auto& request : session_requests(id)) client.ask(request);
            ++sessions;
        }
    } catch (const std::exception&) {
        // the server was killed under us
    }
}

// The demo catalog's database and settings; the server is a process of its own here.
class CrashSafety : public testing::DemoCube {};

TEST_F(CrashSafety, KilledWhileWritingSessionsRestartsOnAWholeStore) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "setting");
    testing::write_file(dir.path() / "setting" / "settings.json", settings().dump());
    const fs::path db = dir.path() / "cache.db";

    // A session whose metadata the store holds before any kill, and the replies it got.
    const int first_port = free_port();
    auto server = std::make_unique<ServerProcess>(dir.path(), first_port);
    ASSERT_TRUE(server->wait_serving()) << testing::read_file(dir.path() / "server.out");
    std::string kept_session;
    std::vector<std::string> kept_requests, kept_replies;  // the connect flow, then the statements
    {
        excel::Client client(first_port);
        kept_session = excel::session_id_of(client.ask(excel::http_post(excel::begin_session(), "demo", "demo-pw")));
        ASSERT_FALSE(kept_session.empty());
        kept_requests = session_requests(kept_session);
        for (const auto& request : kept_requests) {
            kept_replies.push_back(client.ask(request));
            ASSERT_EQ(kept_replies.back().find("<Error"), std::string::npos) << kept_replies.back();
        }
    }

    std::mt19937 random(std::random_device{}());
    int port = first_port;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> stop{false};
        std::atomic<int> sessions{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) writers.emplace_back([&] { keep_writing(port, stop, sessions); });
        // Kill only once sessions are being written, at a moment no one chose.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (sessions == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GT(sessions, 0) << "no session was written before the kill";
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        server->kill();
        stop = true;
        for (auto& t : writers) t.join();

        EXPECT_EQ(integrity_check(db), "ok");

        port = free_port();
        server = std::make_unique<ServerProcess>(dir.path(), port);
        ASSERT_TRUE(server->wait_serving()) << testing::read_file(dir.path() / "server.out");
        excel::Client client(port);
        for (size_t i = 0; i < kept_requests.size(); ++i)
            EXPECT_EQ(client.ask(kept_requests[i]), kept_replies[i]) << "request " << i;
    }
    server->kill();
    EXPECT_EQ(integrity_check(db), "ok");
}

} // namespace
} // namespace qv
