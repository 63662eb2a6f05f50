#include "common/test_support.h"
#include "connectors/http_client.h"
#include "peers/log_capture.h"
#include "peers/test_cert.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

// A small server on 127.0.0.1 whose /slow route holds its reply until released.
class LocalServer {
public:
    explicit LocalServer(const peers::TestCert* cert = nullptr) {
        if (cert)
            server_ = std::make_unique<httplib::SSLServer>(cert->cert_file.c_str(), cert->key_file.c_str());
        else
            server_ = std::make_unique<httplib::Server>();
        server_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Echo-Auth", req.get_header_value("Authorization"));
            res.set_header("X-Echo-Test", req.get_header_value("X-Test"));
            res.set_content(req.method + " " + req.body, "text/plain");
        });
        server_->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such thing", "text/plain");
        });
        server_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            arrived_ = true;
            cv_.notify_all();
            cv_.wait_for(lock, 30s, [this] { return released_; });
            res.set_content("late", "text/plain");
        });
        server_->Get("/stall", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(1500ms);
            res.set_content("stalled", "text/plain");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }
    ~LocalServer() {
        release();
        server_->stop();
        thread_.join();
    }
    std::string url(const std::string& scheme = "http") const {
        return base_url(scheme, "127.0.0.1", std::to_string(port_));
    }
    void wait_arrived() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 30s, [this] { return arrived_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool arrived_ = false, released_ = false;
};

// A port nothing listens on: bound once, then closed.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(HttpClient, SendsBodyHeadersAndBasicCredentialsAndReturnsAnyStatus) {
    LocalServer server;
    HttpOptions options;
    options.basic_user = "ann";
    options.basic_password = "s3cret";
    HttpClient client(options);
    const HttpReply r = client.post(server.url() + "/echo", "SELECT 1", {"X-Test: yes"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "POST SELECT 1");
    EXPECT_EQ(r.header("x-echo-test"), "yes");  // header names compare without case
    EXPECT_EQ(r.header("X-Echo-Auth"), "Basic YW5uOnMzY3JldA==");

    const HttpReply missing = client.get(server.url() + "/missing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "no such thing");
}

TEST(HttpClient, UnreachableServerIsAnErrorWithoutCredentials) {
    HttpOptions options;
    options.basic_user = "ann";
    options.basic_password = "s3cret";
    HttpClient client(options);
    // A port that was free a moment ago: nothing listens there.
    const int port = free_port();
    try {
        client.get(base_url("http", "127.0.0.1", std::to_string(port)) + "/");
        FAIL() << "no error";
    } catch (const HttpConnectionLost& e) {  // a server that is not up yet may be there on a retry
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("onnect"), std::string::npos) << e.what();
    }
}

TEST(HttpClient, CancelFromAnotherThreadStopsAWaitingRequestAtOnce) {
    LocalServer server;
    HttpClient client(HttpOptions{});
    auto running = std::async(std::launch::async, [&] { return client.get(server.url() + "/slow"); });
    server.wait_arrived();
    client.cancel();
    // The server still holds its reply (up to 30 s): only the cancel can end the request this early.
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(running.get(), HttpCancelled);
    EXPECT_TRUE(client.cancelled());
    EXPECT_THROW(client.get(server.url() + "/missing"), HttpCancelled);  // stays cancelled
    EXPECT_THROW(client.pause(20s), HttpCancelled);
}

TEST(HttpClient, PauseEndsEarlyOnCancel) {
    HttpClient client(HttpOptions{});
    client.pause(1ms);
    auto waiting = std::async(std::launch::async, [&] { client.pause(30s); });
    std::this_thread::sleep_for(20ms);
    client.cancel();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(waiting.get(), HttpCancelled);
}

TEST(HttpClient, IdleTimeoutStopsAServerThatSendsNothing) {
    LocalServer server;
    HttpOptions options;
    options.idle_timeout = 200ms;
    HttpClient client(options);
    try {
        client.get(server.url() + "/stall");
        FAIL() << "no timeout";
    } catch (const HttpConnectionLost& e) {
        EXPECT_NE(std::string(e.what()).find("Timed out"), std::string::npos) << e.what();
    }
}

TEST(HttpClient, TlsChecksTheCertificateUnlessSwitchedOff) {
    testing::TempDir dir;
    const peers::TestCert cert = peers::make_test_cert(dir.path());
    LocalServer server(&cert);
    const std::string url = server.url("https") + "/echo";

    HttpClient checked(HttpOptions{});  // default: checked against the system's trusted certificates
    try {
        checked.post(url, "x");
        ADD_FAILURE() << "no error";
    } catch (const HttpConnectionLost& e) {
        ADD_FAILURE() << "a refused certificate does not pass by itself: " << e.what();
    } catch (const HttpTransportError&) {
    }

    HttpOptions with_ca;
    with_ca.ca_file = cert.cert_file;
    EXPECT_EQ(HttpClient(with_ca).post(url, "x").body, "POST x");

    HttpOptions unchecked;
    unchecked.verify = false;
    EXPECT_EQ(HttpClient(unchecked).post(url, "x").body, "POST x");
}

TEST(Retrier, BackoffDoublesWithJitterUpToItsCap) {
    const RetryPolicy policy{.max_attempts = 10, .base_delay = 100ms, .max_delay = 1000ms, .deadline = 60s};
    const std::pair<int, std::chrono::milliseconds> expected[] = {{1, 100ms}, {2, 200ms}, {3, 400ms},
                                                                  {4, 800ms}, {5, 1000ms}, {9, 1000ms}};
    for (const auto& [retry, full] : expected) {
        SCOPED_TRACE(retry);
        for (int i = 0; i < 50; ++i) {
            const auto wait = Retrier::backoff(policy, retry);
            EXPECT_GE(wait, full / 2);
            EXPECT_LE(wait, full);
        }
    }
    for (const long status : {429L, 500L, 502L, 503L, 504L}) EXPECT_TRUE(transient_status(status)) << status;
    for (const long status : {200L, 400L, 401L, 403L, 404L, 409L, 501L}) EXPECT_FALSE(transient_status(status)) << status;
}

// The process logger writes here from the first use on (it must outlive every later log line).
peers::LogCapture& captured_logs() {
    static peers::LogCapture capture;
    return capture;
}

TEST(Retrier, BoundedByAttemptsAndByTimeAndLogsEachRetry) {
    peers::LogCapture& logs = captured_logs();
    logs.clear();
    HttpClient client(HttpOptions{});
    Retrier by_count(client, {.max_attempts = 3, .base_delay = 1ms, .max_delay = 2ms, .deadline = 60s}, "Engine");
    EXPECT_TRUE(by_count.again("HTTP 503"));
    EXPECT_TRUE(by_count.again("Connection reset by peer"));
    EXPECT_FALSE(by_count.again("HTTP 503"));  // the third attempt was the last
    EXPECT_EQ(by_count.retries(), 2);
    EXPECT_EQ(logs.count("info"), 2u) << logs.text();
    EXPECT_NE(logs.text().find("info Engine: retry 2 of 2 in "), std::string::npos) << logs.text();
    EXPECT_NE(logs.text().find("ms after: Connection reset by peer\n"), std::string::npos) << logs.text();

    // A wait that would end past the deadline is not begun.
    Retrier by_time(client, {.max_attempts = 100, .base_delay = 40ms, .max_delay = 40ms, .deadline = 100ms}, "Engine");
    int retries = 0;
    while (by_time.again("HTTP 429")) ++retries;
    EXPECT_GE(retries, 1);
    EXPECT_LE(retries, 5);
}

TEST(Retrier, CancelStopsTheWaitAtOnce) {
    HttpClient client(HttpOptions{});
    Retrier retry(client, {.max_attempts = 5, .base_delay = 30s, .max_delay = 30s, .deadline = 10min}, "Engine");
    auto waiting = std::async(std::launch::async, [&] { return retry.again("HTTP 503"); });
    std::this_thread::sleep_for(20ms);
    client.cancel();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(waiting.get(), HttpCancelled);
    EXPECT_THROW(retry.again("HTTP 503"), HttpCancelled);  // a cancelled client begins no retry
}

TEST(HttpClient, UrlParts) {
    EXPECT_EQ(url_encode("a b&c=d/é~_-."), "a%20b%26c%3Dd%2F%C3%A9~_-.");
    EXPECT_EQ(base_url("https", "db.example", "8443"), "https://db.example:8443");
    EXPECT_EQ(base_url("http", "::1", "8123"), "http://[::1]:8123");
}

} // namespace
} // namespace qv
