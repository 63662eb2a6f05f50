// Large statements against the server: a statement whose subselect names 100,000 members (about 3 MB, as a
// client may send it to hold a worker), from the most restricted user of the demo cube, sent over HTTP to a
// server with its 8 workers. Prints the time of one such statement alone (target: under a second, answered or
// refused) and the time of a one-cell query of another user alone and while eight clients send such statements
// without pause (target: at most 3 times its time alone, medians). Exits 1 when a target is missed.
//
// Needs the demo cube in a PostgreSQL that the QV_TEST_PG_* variables name: scripts/run-bench.sh starts one.
#include "demo_settings.h"
#include "e2e/excel_flow.h"
#include "host/server.h"
#include "xmla/olap.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using qv::Value;
using Clock = std::chrono::steady_clock;

constexpr int kMembers = 100'000, kHostileClients = 8, kRuns = 21;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

//! The statement of many members; `variant` blanks at its end keep every copy out of the reply cache.
std::string large_statement(int variant) {
    static const std::string base = [] {
    std::string members;
    members.reserve(kMembers * 36);
    for (int i = 0; i < kMembers; ++i)
        members += fmt::format("{}[dimension].[Country].&[Country {:06}]", i ? "," : "", i);
    return "SELECT {[Measures].[Amount]} DIMENSION PROPERTIES PARENT_UNIQUE_NAME ON COLUMNS , NON EMPTY "
           "Hierarchize({DrilldownLevel({[dimension].[Country].[All]},,,INCLUDE_CALC_MEMBERS)}) DIMENSION "
           "PROPERTIES PARENT_UNIQUE_NAME ON ROWS  FROM (SELECT ({" +
           members + "}) ON COLUMNS  FROM [Sales]) CELL PROPERTIES VALUE";
    }();
    return base + std::string(variant % 1000, ' ');
}

//! The one-cell query, told apart per run the same way.
std::string one_cell(int variant) {
    return "SELECT  FROM [Sales] WHERE ([Measures].[Amount]) CELL PROPERTIES VALUE" + std::string(variant, ' ');
}

std::string outcome(const std::string& reply) {
    const size_t at = reply.find("Description=\"");
    if (at == std::string::npos) return "answered";
    return "refused: " + reply.substr(at + 13, reply.find('"', at + 13) - at - 13);
}

} // namespace

int main() {
    try {
        const std::filesystem::path program_dir =
            std::filesystem::temp_directory_path() / ("qv-statement-reading-" + std::to_string(::getpid()));
        std::filesystem::create_directories(program_dir);
        ::setenv("QV_PROGRAM_DIR", program_dir.c_str(), 1);
        Value settings = qv::bench::demo_settings();
        settings["USERS"]["guest"] = "guest";
        settings["USER_GROUPS"]["guest"] = Value::array({"guests"});
        qv::HostServer server(settings, [](const std::string& id, const Value& config, std::string_view body) {
            return qv::olap_request(id, config, body);
        });
        const int port = server.bind("127.0.0.1", 0);
        std::thread serving([&] { server.listen(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        int variant = 0;
        qv::excel::Client guest(port), demo(port);
        // Warm the records: the cube is loaded once per login record.
        guest.ask(qv::excel::http_post(qv::excel::execute(one_cell(variant++)), "guest", "guest"));
        demo.ask(qv::excel::http_post(qv::excel::execute(one_cell(variant++)), "demo", "demo"));

        std::vector<double> large_alone;
        std::string large_outcome;
        for (int i = 0; i < 5; ++i) {
            const std::string request = qv::excel::http_post(qv::excel::execute(large_statement(variant++)), "guest", "guest");
            const auto t0 = Clock::now();
            large_outcome = outcome(guest.ask(request));
            large_alone.push_back(ms_since(t0));
        }
        const size_t statement_bytes = large_statement(0).size();

        auto cell_times = [&](int runs) {
            std::vector<double> out;
            for (int i = 0; i < runs; ++i) {
                const std::string request =
                    qv::excel::http_post(qv::excel::execute(one_cell(variant++ % 1000)), "demo", "demo");
                const auto t0 = Clock::now();
                const std::string reply = demo.ask(request);
                out.push_back(ms_since(t0));
                if (outcome(reply) != "answered") throw std::runtime_error("the one-cell query failed: " + reply);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return out;
        };
        const double alone = median(cell_times(kRuns));

        std::atomic<bool> stop{false};
        std::atomic<long> sent{0};
        std::vector<std::thread> hostile;
        for (int c = 0; c < kHostileClients; ++c)
            hostile.emplace_back([&, c] {
                qv::excel::Client client(port);
                for (int i = 0; !stop; ++i) {
                    client.ask(qv::excel::http_post(qv::excel::execute(large_statement(100 + 100 * c + i % 100)),
                                                    "guest", "guest"));
                    ++sent;
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double beside = median(cell_times(kRuns));
        stop = true;
        for (auto& t : hostile) t.join();
        server.stop();
        serving.join();
        std::filesystem::remove_all(program_dir);

        const double large = median(large_alone);
        fmt::print("a statement of {} members ({:.1f} MB) alone: median {:.1f} ms of 5, {}\n", kMembers,
                   statement_bytes / 1e6, large, large_outcome);
        fmt::print("one-cell query: {:.2f} ms alone, {:.2f} ms beside {} clients sending such statements ({} sent), "
                   "{:.2f}x (target <= 3x)\n",
                   alone, beside, kHostileClients, sent.load(), beside / alone);
        if (large >= 1000.0 || beside > 3 * alone) {
            fmt::print("statement_reading_bench: FAILED\n");
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "statement_reading_bench: {}\n", e.what());
        return 1;
    }
}
