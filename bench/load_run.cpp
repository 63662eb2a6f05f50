// A bounded load run: 8 clients replay Excel's flow (BeginSession, then on that session the connect and
// field-list Discover requests and the statements of a PivotTable being built, over one keep-alive
// connection each) against the demo cube on
// PostgreSQL for LOAD_SECONDS (default 180), while 16 more keep-alive connections sit idle (one request
// each every 20 seconds, inside the server's idle limit). Every reply must
// be a 200 without an XMLA error; memory and open files, sampled every second after a warm-up of a fifth of
// the run, must not grow. The session cache's write-ahead log, sampled every second, must stay under
// kMaxLogBytes, and the clean stop must leave the store as the one file cache.db. Prints the figures; exits 1
// on a failed reply, growth, a large log or files left beside the store.
//
// Needs the demo cube in a PostgreSQL that the QV_TEST_PG_* variables name: scripts/run-bench.sh starts one.
#include "cache/cache.h"
#include "demo_settings.h"
#include "e2e/excel_flow.h"
#include "host/server.h"
#include "xmla/olap.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::Value;
using Clock = std::chrono::steady_clock;


//! Resident memory of this process in KiB (VmRSS).
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

long open_files() {
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

struct Sample {
    double at_s;
    long rss_kib, fds;
};

// The session cache's log is emptied once it passes 1,024 pages of 64 KiB; this leaves room for the writes
// that come in while that runs.
constexpr std::uintmax_t kMaxLogBytes = 128u << 20;

std::uintmax_t size_or_zero(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

} // namespace

int main() {
    try {
        const char* seconds_text = std::getenv("LOAD_SECONDS");
        const int seconds = seconds_text && *seconds_text ? std::stoi(seconds_text) : 180;
        if (seconds < 15) throw std::runtime_error("LOAD_SECONDS must be 15 or more");
        constexpr int kClients = 8, kIdle = 16;

        const std::filesystem::path program_dir =
            std::filesystem::temp_directory_path() / ("qv-load-run-" + std::to_string(::getpid()));
        std::filesystem::create_directories(program_dir);
        ::setenv("QV_PROGRAM_DIR", program_dir.c_str(), 1);
        const Value settings = qv::bench::demo_settings();
        qv::HostServer server(settings, [](const std::string& id, const Value& config, std::string_view body) {
            return qv::olap_request(id, config, body);
        });
        const int port = server.bind("127.0.0.1", 0);
        std::thread serving([&] { server.listen(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        std::vector<std::unique_ptr<qv::excel::Client>> idle;
        for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<qv::excel::Client>(port));

        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(seconds);
        std::atomic<long> replies{0}, failures{0}, sessions{0};
        std::mutex mu;
        std::vector<double> latencies_ms;
        std::string first_failure;
        auto fail = [&](const std::string& what) {
            std::lock_guard lock(mu);
            if (failures++ == 0) first_failure = what;
        };
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&] {
                std::vector<double> mine;
                try {
                    qv::excel::Client client(port);
                    auto ask = [&](const std::string& body) {
                        const auto t0 = Clock::now();
                        std::string reply = client.ask(qv::excel::http_post(body, "demo", "demo"));
                        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                        ++replies;
                        if (reply.find("<Error") != std::string::npos) fail("an error reply: " + reply.substr(0, 400));
                        return reply;
                    };
                    while (Clock::now() < end) {
                        const std::string id = qv::excel::session_id_of(ask(qv::excel::begin_session()));
                        if (id.empty()) fail("BeginSession gave no session");
                        const std::string header = qv::excel::session_header(id);
                        for (const auto& body : qv::excel::connect_requests("demo", "Sales", header)) ask(body);
                        for (const auto& body : qv::excel::pivot_requests("demo", header)) ask(body);
                        ++sessions;
                    }
                } catch (const std::exception& e) {
                    fail(std::string("a client failed: ") + e.what());
                }
                std::lock_guard lock(mu);
                latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
            });

        const std::string ping = qv::excel::http_post(qv::excel::connect_requests().front(), "demo", "demo");
        long idle_answered = 0;
        auto wake_idle = [&] {
            idle_answered = 0;
            for (auto& connection : idle) {
                try {
                    connection->ask(ping);
                    ++idle_answered;
                } catch (const std::exception& e) {
                    fail(std::string("an idle connection failed: ") + e.what());
                }
            }
        };
        std::vector<Sample> samples;
        std::uintmax_t log_max = 0;
        const auto warm = start + std::chrono::seconds(seconds) / 5;
        auto next_wake = start + std::chrono::seconds(20);
        while (Clock::now() < end) {
            if (Clock::now() >= next_wake) {
                wake_idle();
                next_wake += std::chrono::seconds(20);
            }
            log_max = std::max(log_max, size_or_zero(program_dir / "cache.db-wal"));
            if (Clock::now() >= warm)
                samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(), resident_kib(),
                                   open_files()});
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        for (auto& t : clients) t.join();
        wake_idle();  // still there to be used
        idle.clear();
        server.stop();
        serving.join();
        std::string left_beside;
        for (const auto& e : std::filesystem::directory_iterator(program_dir))
            if (e.path().filename() != "cache.db") left_beside += " " + e.path().filename().string();
        const std::uintmax_t store_bytes = size_or_zero(program_dir / "cache.db");
        std::filesystem::remove_all(program_dir);

        std::sort(latencies_ms.begin(), latencies_ms.end());
        auto pct = [&](double p) {
            return latencies_ms.empty() ? 0.0 : latencies_ms[static_cast<size_t>(p * (latencies_ms.size() - 1))];
        };
        const Sample first = samples.front(), last = samples.back();
        const long rss_max = std::max_element(samples.begin(), samples.end(), [](auto& a, auto& b) {
                                 return a.rss_kib < b.rss_kib;
                             })->rss_kib;
        // Growth is measured between the first and last thirds of the samples (medians), so one busy moment
        // neither hides nor fakes it.
        auto median_rss = [&](size_t from, size_t to) {
            std::vector<long> v;
            for (size_t i = from; i < to; ++i) v.push_back(samples[i].rss_kib);
            std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
            return v[v.size() / 2];
        };
        const size_t third = std::max<size_t>(1, samples.size() / 3);
        const long rss_early = median_rss(0, third), rss_late = median_rss(samples.size() - third, samples.size());
        const double run_s = std::chrono::duration<double>(Clock::now() - start).count();

        fmt::print("Load run: {} clients replaying Excel's connect and PivotTable flow, {} idle keep-alive "
                   "connections, {} s\n",
                   kClients, kIdle, seconds);
        fmt::print("  replies:             {} ({:.1f}/s), {} sessions begun\n", replies.load(),
                   static_cast<double>(replies) / run_s, sessions.load());
        fmt::print("  failed replies:      {}{}\n", failures.load(),
                   first_failure.empty() ? "" : "   first: " + first_failure);
        fmt::print("  latency:             p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", pct(0.5), pct(0.99),
                   latencies_ms.empty() ? 0.0 : latencies_ms.back());
        fmt::print("  resident memory:     {} KiB after warm-up, {} KiB at the end, {} KiB at most\n",
                   first.rss_kib, last.rss_kib, rss_max);
        fmt::print("                       median {} KiB in the first third, {} KiB in the last ({:+.1f} %)\n",
                   rss_early, rss_late, 100.0 * static_cast<double>(rss_late - rss_early) / rss_early);
        fmt::print("  open files:          {} after warm-up, {} at the end\n", first.fds, last.fds);
        fmt::print("  idle connections:    {} of {} answered at the end (one request each every 20 s)\n",
                   idle_answered, kIdle);
        fmt::print("  session cache:       log at most {:.1f} MB while serving (limit {} MB); after the stop "
                   "cache.db {:.1f} MB, beside it:{}\n",
                   static_cast<double>(log_max) / (1 << 20), kMaxLogBytes >> 20,
                   static_cast<double>(store_bytes) / (1 << 20), left_beside.empty() ? " nothing" : left_beside);

        const bool grew = rss_late > rss_early + rss_early / 20 + 8192 || last.fds > first.fds;
        if (failures > 0 || grew || idle_answered != kIdle || log_max > kMaxLogBytes || !left_beside.empty()) {
            fmt::print("load_run: FAILED\n");
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "load_run: {}\n", e.what());
        return 1;
    }
}
