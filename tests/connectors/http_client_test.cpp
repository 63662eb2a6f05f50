#include "common/test_support.h"
#include "connectors/http_client.h"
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
    } catch (const HttpTransportError& e) {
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
    } catch (const HttpTransportError& e) {
        EXPECT_NE(std::string(e.what()).find("Timed out"), std::string::npos) << e.what();
    }
}

TEST(HttpClient, TlsChecksTheCertificateUnlessSwitchedOff) {
    testing::TempDir dir;
    const peers::TestCert cert = peers::make_test_cert(dir.path());
    LocalServer server(&cert);
    const std::string url = server.url("https") + "/echo";

    HttpClient checked(HttpOptions{});  // default: checked against the system's trusted certificates
    EXPECT_THROW(checked.post(url, "x"), HttpTransportError);

    HttpOptions with_ca;
    with_ca.ca_file = cert.cert_file;
    EXPECT_EQ(HttpClient(with_ca).post(url, "x").body, "POST x");

    HttpOptions unchecked;
    unchecked.verify = false;
    EXPECT_EQ(HttpClient(unchecked).post(url, "x").body, "POST x");
}

TEST(HttpClient, UrlParts) {
    EXPECT_EQ(url_encode("a b&c=d/é~_-."), "a%20b%26c%3Dd%2F%C3%A9~_-.");
    EXPECT_EQ(base_url("https", "db.example", "8443"), "https://db.example:8443");
    EXPECT_EQ(base_url("http", "::1", "8123"), "http://[::1]:8123");
}

} // namespace
} // namespace qv
