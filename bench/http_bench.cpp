// Excel's connect and field-list exchange against the demo cube on PostgreSQL, over one keep-alive
// connection as Excel sends it, compared in the same run with a trivial static HTTP server that sends the
// same reply bytes; requests per second with 1 and 8 clients; one client's time while eight other
// connections sit idle.
//
// Needs the demo cube in a PostgreSQL that the QV_TEST_PG_* variables name: scripts/run-bench.sh starts one.
#include "cache/cache.h"
#include "demo_settings.h"
#include "e2e/excel_flow.h"
#include "host/server.h"
#include "xmla/olap.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using qv::Value;
using Clock = std::chrono::steady_clock;
using qv::excel::Client;
using qv::excel::read_message;

//! The floor: reads each request and writes the reply recorded for its body, head and body in one write,
//! one thread per connection.
class StaticServer {
public:
    explicit StaticServer(std::map<std::string, std::string> replies)
        : replies_(std::move(replies)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("static server: bind");
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] {
            while (true) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                std::lock_guard lock(mu_);
                fds_.push_back(fd);
                workers_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~StaticServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard lock(mu_);
        for (const int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
        for (auto& t : workers_)
            t.join();
        for (const int fd : fds_)
            ::close(fd);
    }
    int port() const { return port_; }

private:
    void serve(int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string pending;
        try {
            while (true) {
                const auto [head, body] = read_message(fd, pending);
                const std::string& reply = replies_.at(body);
                const std::string out =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                    std::to_string(reply.size()) + "\r\n\r\n" + reply;
                if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
                    return;
            }
        } catch (const std::exception&) {
        }
    }

    std::map<std::string, std::string> replies_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

//! The whole exchange on one connection; milliseconds.
double replay(int port, const std::vector<std::string>& requests) {
    Client client(port);
    const auto start = Clock::now();
    for (const auto& r : requests)
        client.ask(r);
    return ms_since(start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double median_replay(int port, const std::vector<std::string>& requests, int rounds) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i)
        t.push_back(replay(port, requests));
    return median(t);
}

//! Requests per second of `clients` clients, each replaying the exchange on its own connection.
double requests_per_second(int port, const std::vector<std::string>& requests, int clients,
                           std::chrono::milliseconds duration) {
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    const auto end = Clock::now() + duration;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            try {
                Client client(port);
                while (Clock::now() < end)
                    for (const auto& r : requests) {
                        client.ask(r);
                        ++done;
                    }
            } catch (const std::exception&) {
                failed = true;
            }
        });
    for (auto& t : threads)
        t.join();
    if (failed) throw std::runtime_error("a client failed");
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}


} // namespace

int main() {
    try {
        const std::filesystem::path program_dir =
            std::filesystem::temp_directory_path() / ("qv-http-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(program_dir);
        ::setenv("QV_PROGRAM_DIR", program_dir.c_str(), 1);

        const Value settings = qv::bench::demo_settings();
        qv::HostServer server(settings,
                              [](const std::string& id, const Value& config, std::string_view body) {
                                  return qv::olap_request(id, config, body);
                              });
        const int port = server.bind("127.0.0.1", 0);
        std::thread serving([&] { server.listen(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

        const std::vector<std::string> bodies = qv::excel::connect_requests();
        std::vector<std::string> requests;
        for (const auto& body : bodies)
            requests.push_back(qv::excel::http_post(body, "demo", "demo"));

        // Cold: an empty session cache, so the catalog, cube and field lists come from the engine.
        std::vector<double> cold;
        for (int i = 0; i < 5; ++i) {
            qv::clear_all_cache();
            cold.push_back(replay(port, requests));
        }
        // The reply bytes, for the static server.
        std::map<std::string, std::string> replies;
        {
            Client client(port);
            for (size_t i = 0; i < requests.size(); ++i)
                replies[bodies[i]] = client.ask(requests[i]);
        }
        StaticServer floor(replies);

        // The same host (routing, Basic login against the session store, workers, event loop) with a front
        // end that answers from the recorded replies: the HTTP layer's own share.
        qv::HostServer recorded(settings,
                                [&replies](const std::string&, const Value&, std::string_view body) {
                                    return std::optional<std::string>(replies.at(std::string(body)));
                                });
        const int recorded_port = recorded.bind("127.0.0.1", 0);
        std::thread recorded_serving([&] { recorded.listen(); });
        while (!recorded.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

        const double warm = median_replay(port, requests, 21);
        const double static_total = median_replay(floor.port(), requests, 21);
        const double host_only = median_replay(recorded_port, requests, 21);
        recorded.stop();
        recorded_serving.join();
        size_t reply_bytes = 0;
        for (const auto& [request, reply] : replies)
            reply_bytes += reply.size();

        fmt::print(
            "Excel connect + field list: {} Discover requests, {} reply bytes, one keep-alive connection\n",
            requests.size(), reply_bytes);
        fmt::print("  cold (empty session cache), median of 5:  {:8.2f} ms\n", median(cold));
        fmt::print("  warm, median of 21:                       {:8.2f} ms   (target <= 10 ms)\n", warm);
        fmt::print("  static server, same bytes, median of 21:  {:8.2f} ms\n", static_total);
        fmt::print("  warm / static:                            {:8.2f} x    (target <= 3 x)\n",
                   warm / static_total);
        fmt::print("  host alone (replies recorded), median:    {:8.2f} ms   ({:.2f} x static)\n", host_only,
                   host_only / static_total);

        const auto duration = std::chrono::milliseconds(3000);
        const double rps1 = requests_per_second(port, requests, 1, duration);
        const double rps8 = requests_per_second(port, requests, 8, duration);
        fmt::print("Throughput, warm exchange replayed for {} s ({} cores)\n", duration.count() / 1000,
                   std::thread::hardware_concurrency());
        fmt::print("  1 client:   {:8.1f} requests/s\n", rps1);
        fmt::print("  8 clients:  {:8.1f} requests/s   ({:.2f} x one client)\n", rps8, rps8 / rps1);

        const double alone = median_replay(port, requests, 21);
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < 8; ++i) {
            idle.push_back(std::make_unique<Client>(port));
            idle.back()->ask(requests.front());
        }
        const double beside_idle = median_replay(port, requests, 21);
        fmt::print("One client's warm exchange, median of 21\n");
        fmt::print("  no other connection:               {:8.2f} ms\n", alone);
        fmt::print("  eight idle keep-alive connections: {:8.2f} ms   ({:.2f} x)\n", beside_idle,
                   beside_idle / alone);
        idle.clear();

        server.stop();
        serving.join();
        std::filesystem::remove_all(program_dir);
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "http_bench: {}\n", e.what());
        return 1;
    }
}
