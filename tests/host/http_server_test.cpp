// The HTTP layer under clients that hold connections: idle keep-alive connections, clients that trickle a
// request, too many connections from one address, compressed bodies; spoken over raw sockets where a
// client library would hide what the server does.
#include "common/crypto.h"
#include "host/compression.h"
#include "host_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::basic;
using testing::HostServerTest;

struct RawResponse {
    int status = 0;
    std::string head;
    std::string body;
};

//! One client connection on a raw socket.
class RawClient {
public:
    explicit RawClient(int port)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    //! False once the server has closed the connection.
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    //! The next response; none when the connection ends or nothing complete arrives in time. A response
    //! to HEAD has no body whatever its Content-Length says.
    std::optional<RawResponse> read_response(bool head_request = false,
                                             std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline)) return std::nullopt;
        RawResponse res;
        res.head = buffer_.substr(0, end + 4);
        res.status = std::stoi(res.head.substr(9, 3));
        size_t length = 0;
        if (!head_request) {
            const std::string lower = lowercase(res.head);
            const size_t at = lower.find("\r\ncontent-length:");
            if (at != std::string::npos) length = std::stoul(res.head.substr(at + 17));
        }
        while (buffer_.size() < end + 4 + length)
            if (!fill(deadline)) return std::nullopt;
        res.body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return res;
    }

    //! Whether the server closes the connection within `timeout` (anything it sends first is dropped).
    bool closed_within(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline))
            buffer_.clear();
        return eof_;
    }

private:
    // Reads what arrives before `deadline`; false at the end of the stream or the deadline.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    static std::string lowercase(std::string s) {
        for (auto& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    int fd_;
    bool connected_ = false;
    bool eof_ = false;
    std::string buffer_;
};

std::string authorization(const std::string& user, const std::string& password) {
    return "Authorization: Basic " + base64_encode(user + ":" + password) + "\r\n";
}

//! A POST of `body` to "/" as alice, with `extra` header lines.
std::string post_request(const std::string& body, const std::string& extra = "") {
    return "POST / HTTP/1.1\r\nHost: test\r\n" + authorization("alice", "pw:1") + extra +
           "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

//! `size` zero bytes in gzip, compressed a mebibyte at a time.
std::string gzip_of_zeros(size_t size) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char chunk[65536];
    for (size_t left = size; left > 0 || zs.avail_in > 0;) {
        if (zs.avail_in == 0) {
            const size_t n = std::min(left, zeros.size());
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            zs.avail_in = static_cast<uInt>(n);
            left -= n;
        }
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - zs.avail_out);
    }
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = deflate(&zs, Z_FINISH);
        out.append(chunk, sizeof chunk - zs.avail_out);
    }
    deflateEnd(&zs);
    return out;
}

Value settings() {
    return Value::parse(
        R"({"SERVER_DB": "ClickHouse", "USERS": {"alice": "pw:1"}, "USER_GROUPS": {"alice": []}})");
}

TEST_F(HostServerTest, TricklingClientsAreDroppedWhileOthersAreServed) {
    HttpLimits limits;
    limits.request_timeout = 1s;
    start(settings(), {}, limits);
    // Eight clients, as many as there are workers: four trickle the head of a request, four a body.
    const std::string request = post_request(std::string(40, 'x'));
    const size_t head_end = request.find("\r\n\r\n") + 4;
    std::atomic<int> dropped_in_time{0};
    std::vector<std::thread> tricklers;
    for (int i = 0; i < 8; ++i)
        tricklers.emplace_back([&, i] {
            RawClient client(port_);
            const size_t from = i < 4 ? 0 : head_end;
            if (!client.send(request.substr(0, from))) return;
            // One byte every 150 ms: the request would take more than 6 s, far beyond its deadline.
            const auto started = std::chrono::steady_clock::now();
            for (size_t at = from; at < request.size(); ++at) {
                if (!client.send(request.substr(at, 1)) || client.closed_within(150ms)) {
                    if (std::chrono::steady_clock::now() - started < 5s) ++dropped_in_time;
                    return;
                }
            }
        });
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 3; ++i) {
        auto res = post("/", "<served/>", basic("alice", "pw:1"));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    for (auto& t : tricklers)
        t.join();
    EXPECT_EQ(dropped_in_time, 8);
}

TEST_F(HostServerTest, AClientThatStopsReadingItsReplyIsDropped) {
    HttpLimits limits;
    limits.write_timeout = 300ms;
    start(
        settings(),
        [](const std::string&, const Value&, std::string_view body) -> std::optional<std::string> {
            if (body == "<big/>")
                return std::string(size_t{64} << 20, 'x'); // far more than socket buffers hold
            return "<small/>";
        },
        limits);
    RawClient stalled(port_);
    ASSERT_TRUE(stalled.send(post_request("<big/>")));
    std::this_thread::sleep_for(1500ms); // reads nothing meanwhile
    auto res = post("/", "<other/>", basic("alice", "pw:1"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // What the server wrote before it gave up arrives, then the end: never the whole reply.
    EXPECT_FALSE(stalled.read_response(false, 10s));
}

TEST_F(HostServerTest, ANinthClientIsServedWhileEightKeepAliveConnectionsSitIdle) {
    start(settings());
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(idle.back()->send(post_request("<first/>")));
        const auto res = idle.back()->read_response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    // Eight users opened a workbook and stopped; a ninth is answered at once.
    httplib::Client ninth = client();
    ninth.set_read_timeout(5s);
    auto res = ninth.Post("/", basic("alice", "pw:1"), "<ninth/>", "text/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The idle connections were kept open and serve their users' next requests.
    for (auto& c : idle) {
        ASSERT_TRUE(c->send(post_request("<second/>")));
        const auto again = c->read_response();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->body, "<reply><second/>");
    }
}

TEST_F(HostServerTest, KeepAliveServesRequestAfterRequestOnOneConnection) {
    start(settings());
    RawClient c(port_);
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(c.send(post_request("<n>" + std::to_string(i) + "</n>")));
        const auto res = c.read_response();
        ASSERT_TRUE(res) << "request " << i;
        EXPECT_EQ(res->body, "<reply><n>" + std::to_string(i) + "</n>");
        EXPECT_EQ(res->head.find("onnection: close"), std::string::npos);
    }
    // Two requests in one write are answered in order.
    ASSERT_TRUE(c.send(post_request("<a/>") + post_request("<b/>")));
    EXPECT_EQ(c.read_response()->body, "<reply><a/>");
    EXPECT_EQ(c.read_response()->body, "<reply><b/>");
    // A client that says it closes gets its answer, then the end of the connection.
    ASSERT_TRUE(c.send(post_request("<last/>", "Connection: close\r\n")));
    const auto last = c.read_response();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "<reply><last/>");
    EXPECT_TRUE(c.closed_within(5s));
}

TEST_F(HostServerTest, IdleConnectionsEndAfterTheIdleTime) {
    HttpLimits limits;
    limits.idle_timeout = 300ms;
    start(settings(), {}, limits);
    RawClient silent(port_);
    RawClient served(port_);
    ASSERT_TRUE(served.send(post_request("<x/>")));
    ASSERT_TRUE(served.read_response());
    EXPECT_TRUE(silent.closed_within(5s));
    EXPECT_TRUE(served.closed_within(5s));
}

TEST_F(HostServerTest, ConnectionsPerAddressAreBoundedExceptForTrustedProxies) {
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted proxy" : "plain client");
        Value s = settings();
        if (trusted) s["TRUSTED_PROXIES"] = Value::array({"127.0.0.1"});
        HttpLimits limits;
        limits.max_connections_per_peer = 3;
        start(s, {}, limits);
        std::vector<std::unique_ptr<RawClient>> open;
        for (int i = 0; i < 3; ++i) {
            open.push_back(std::make_unique<RawClient>(port_));
            ASSERT_TRUE(open.back()->send(post_request("<x/>")));
            ASSERT_TRUE(open.back()->read_response());
        }
        RawClient fourth(port_);
        ASSERT_TRUE(fourth.connected());
        fourth.send(post_request("<fourth/>"));
        const auto res = fourth.read_response(false, 5s);
        if (trusted) {
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200);
        } else {
            EXPECT_FALSE(res);
            // A connection that ends frees its place.
            open.pop_back();
            std::optional<RawResponse> later;
            for (int attempt = 0; attempt < 50 && !later; ++attempt) {
                RawClient next(port_);
                next.send(post_request("<later/>"));
                later = next.read_response(false, 1s);
            }
            ASSERT_TRUE(later);
            EXPECT_EQ(later->status, 200);
        }
        stop();
    }
}

TEST_F(HostServerTest, MalformedAndOversizedRequestsAreRefused) {
    start(settings());
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"not HTTP", "HELLO\r\n\r\n", 400},
        {"a body longer than the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 70000000\r\n\r\n",
         413},
        {"a head larger than the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n",
         431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        client.send(c.request);
        const auto res = client.read_response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_TRUE(client.closed_within(5s));
    }
    // A client that waits for 100 Continue gets it, then its answer; HEAD gets the head alone.
    RawClient waiting(port_);
    const std::string request = post_request("<continued/>", "Expect: 100-continue\r\n");
    const size_t head_end = request.find("\r\n\r\n") + 4;
    ASSERT_TRUE(waiting.send(request.substr(0, head_end)));
    const auto interim = waiting.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(waiting.send(request.substr(head_end)));
    const auto res = waiting.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "<reply><continued/>");
    ASSERT_TRUE(waiting.send("HEAD / HTTP/1.1\r\nHost: t\r\n" + authorization("alice", "pw:1") + "\r\n"));
    const auto head = waiting.read_response(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_NE(head->head.find("Content-Length: 7\r\n"), std::string::npos) << head->head; // "<reply>"
    ASSERT_TRUE(waiting.send(post_request("<after-head/>")));
    EXPECT_EQ(waiting.read_response()->body, "<reply><after-head/>");
}

TEST_F(HostServerTest, CompressedBodiesInflateCappedAndOnlyForAdmittedRequests) {
    start(settings());
    const std::string plain = "<Envelope>" + std::string(2000, ' ') + "</Envelope>";
    // 65 MiB of zeros: 64 KiB on the wire, one mebibyte beyond the limit once inflated.
    const std::string bomb = gzip_of_zeros(kMaxRequestBody + (1 << 20));
    const std::string damaged = compress_body(plain, "gzip").substr(0, 40) + "not gzip";
    const auto alice = basic("alice", "pw:1");
    const auto wrong = basic("alice", "wrong");
    struct Case {
        const char* name;
        std::string body;
        std::string coding;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"gzip, admitted", compress_body(plain, "gzip"), "gzip", alice, 200},
        {"deflate, admitted", compress_body(plain, "deflate"), "deflate", alice, 200},
        {"br, admitted", compress_body(plain, "br"), "br", alice, 200},
        {"inflates beyond the limit", bomb, "gzip", alice, 413},
        // Without credentials only the first bytes are inflated, for a session header: none there, refused.
        {"inflates beyond the limit, read for its session header", bomb, "gzip", {}, 401},
        {"damaged, admitted", damaged, "gzip", alice, 400},
        // Refused before the body is read: a damaged body is never inflated.
        {"damaged, wrong password", damaged, "gzip", wrong, 401},
        {"bomb, wrong password", bomb, "gzip", wrong, 401},
        {"unknown coding", plain, "compress", alice, 415},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t calls_before = calls().size();
        httplib::Headers headers = c.headers;
        headers.emplace("Content-Encoding", c.coding);
        auto res = post("/", c.body, headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 200) {
            ASSERT_EQ(calls().size(), calls_before + 1);
            EXPECT_EQ(calls().back().body, plain);
        } else {
            EXPECT_EQ(calls().size(), calls_before);
        }
    }
    // The coding's name is the client's: its line breaks (a NEL here, the one a header may carry) are
    // escaped in the refusal's log line, so it cannot forge a record.
    testing::LogCapture log;
    RawClient client(port_);
    client.send(post_request("<x/>", "Content-Encoding: x\xC2\x85" "2026-12-17 23:59:59,000 info forged\r\n"));
    const auto res = client.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 415);
    stop();
    EXPECT_NE(log.text().find("info Refused / [POST] from 127.0.0.1: request body in an unsupported "
                              "Content-Encoding: x\\u00852026-12-17 23:59:59,000 info forged\n"),
              std::string::npos)
        << log.text();
}

} // namespace
} // namespace qv
