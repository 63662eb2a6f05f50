#include "host/http_server.h"

#include "common/log.h"

// Boost 1.74's Asio uses std::exchange without including <utility> itself (g++ 12, C++20).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// After a reply that ends the connection, what the client still sends is read and dropped for this long,
// so that closing does not reset the connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kReadChunk = 16 * 1024;

// The workers: each runs one job at a time, in the order posted.
class WorkerPool {
public:
    void start(int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] { run(); });
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }
    //! Drops the jobs not started and waits for the running ones.
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            jobs_.clear();
        }
        cv_.notify_all();
        for (auto& t : threads_)
            t.join();
        threads_.clear();
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        while (true) {
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

std::string_view view(beast::string_view s) {
    return {s.data(), s.size()};
}

// Errors that mean the peer went away, took too long, or the connection was closed here: nothing to
// answer. The others are the parser's: a malformed request.
bool connection_gone(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec.category() != http::make_error_code(http::error::end_of_stream).category();
}

HttpRequest to_request(http::request<http::string_body>&& msg, const tcp::endpoint& peer) {
    HttpRequest req;
    req.method = std::string(view(msg.method_string()));
    req.target = std::string(view(msg.target()));
    const auto query = req.target.find('?');
    req.path = url_decode(std::string_view(req.target).substr(0, query), false);
    if (query != std::string::npos)
        parse_query_text(std::string_view(req.target).substr(query + 1), req.params);
    for (const auto& field : msg)
        req.headers.emplace(view(field.name_string()), view(field.value()));
    req.body = std::move(msg.body());
    req.remote_addr = peer.address().to_string();
    req.remote_port = peer.port();
    const std::string type = req.get_header_value("Content-Type");
    if (!req.has_header("Content-Encoding") && type.rfind("application/x-www-form-urlencoded", 0) == 0)
        parse_query_text(req.body, req.params);
    return req;
}

} // namespace

// One client connection. Lives on the event thread; a worker only runs the handler on a request the
// connection has read completely, and hands the response back through the event loop.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Impl& server, tcp::socket socket, tcp::endpoint peer)
        : server_(server)
        , stream_(std::move(socket))
        , peer_(std::move(peer)) {}

    void start() {
        beast::error_code ec;
        stream_.socket().set_option(tcp::no_delay(true), ec); // a reply leaves at once, not after an ACK
        wait_for_request();
    }

    //! Closes at once; pending operations end with an error and do nothing more.
    void close();

private:
    // An open connection costs no worker while it waits: only the idle time limits it.
    void wait_for_request() {
        if (buffer_.size() > 0) return read_head(); // the next request is already here
        stream_.expires_after(limits().idle_timeout);
        stream_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->read_head();
                                });
    }

    // From its first byte on, the request (head and body) must arrive within one deadline, however the
    // client spreads it out.
    void read_head() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits().max_header_bytes));
        parser_->body_limit(limits().max_body_bytes);
        stream_.expires_after(limits().request_timeout);
        http::async_read_header(
            stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
                if (ec) return self->refuse(ec);
                const auto& head = self->parser_->get();
                if (beast::iequals(head[http::field::expect], "100-continue") && !self->parser_->is_done())
                    return self->continue_body();
                self->read_body();
            });
    }

    void continue_body() {
        static const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(stream_, net::buffer(interim),
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->close();
                             self->read_body();
                         });
    }

    void read_body() {
        if (parser_->is_done()) return hand_over();
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->refuse(ec);
                             self->hand_over();
                         });
    }

    // The request is complete: a worker answers it.
    void hand_over();

    // A request that could not be read: answered when the client is still there to read the answer.
    void refuse(const beast::error_code& ec) {
        if (ec == http::error::body_limit) return reply_and_close(413);
        if (ec == http::error::header_limit) return reply_and_close(431);
        if (connection_gone(ec)) return close();
        reply_and_close(400);
    }

    void reply_and_close(int status) {
        HttpResponse res;
        res.status = status;
        res.set_content(std::string(status_reason(status)), "text/plain; charset=utf-8");
        keep_alive_ = false;
        head_only_ = false;
        respond(std::move(res));
    }

    //! Writes the response of the current request.
    void respond(HttpResponse res);

    void write_some() {
        stream_.expires_after(limits().write_timeout);
        auto done = [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            if (!self->serializer_->is_done() && !(self->head_only_ && self->serializer_->is_header_done()))
                return self->write_some();
            self->written();
        };
        if (head_only_)
            http::async_write_header(stream_, *serializer_, std::move(done));
        else
            http::async_write_some(stream_, *serializer_, std::move(done));
    }

    void written() {
        serializer_.reset();
        response_.reset();
        if (keep_alive_) return wait_for_request();
        linger();
    }

    // Ends the connection after its last reply: our side is shut, and what the client still sends is read
    // and dropped until it closes too or the linger time ends.
    void linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close();
        buffer_.clear();
        stream_.expires_after(kLingerTime);
        drain();
    }

    void drain() {
        stream_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = shared_from_this()](beast::error_code ec, size_t) {
                                    if (ec) return self->close();
                                    self->buffer_.clear();
                                    self->drain();
                                });
    }

    const HttpLimits& limits() const;

    HttpServer::Impl& server_;
    beast::tcp_stream stream_;
    tcp::endpoint peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::unique_ptr<http::response<http::string_body>> response_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
    bool keep_alive_ = false;
    bool head_only_ = false;
    bool closed_ = false;
};

struct HttpServer::Impl {
    Impl(Handler h, HttpLimits l)
        : handler(std::move(h))
        , limits(std::move(l)) {
        unlimited.insert(limits.unlimited_peers.begin(), limits.unlimited_peers.end());
        // Every connection holds a descriptor: stay clear of the process's limit.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            limits.max_connections = std::min<size_t>(
                limits.max_connections, files.rlim_cur > 128 ? files.rlim_cur - 64 : files.rlim_cur / 2);
    }

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (!acceptor.is_open()) return;
            if (!ec) admit(std::move(socket));
            accept();
        });
    }

    // Counts the connection against its peer's and the total limit; over a limit it is closed at once.
    void admit(tcp::socket socket) {
        beast::error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec) return;
        const std::string address = peer.address().to_string();
        Peer& p = peers[address];
        const bool limited = !unlimited.count(address);
        if (open >= limits.max_connections || (limited && p.open >= limits.max_connections_per_peer)) {
            if (!p.refusing)
                logger().info(
                    "Connection limit reached: refusing further connections from {} ({} open, {} in all)",
                    address, p.open, open);
            p.refusing = true;
            if (p.open == 0) peers.erase(address);
            socket.close(ec);
            return;
        }
        ++p.open;
        ++open;
        auto connection = std::make_shared<Connection>(*this, std::move(socket), peer);
        connections.insert(connection.get());
        connection->start();
    }

    void release(Connection* connection, const std::string& address) {
        connections.erase(connection);
        --open;
        auto it = peers.find(address);
        if (it == peers.end()) return;
        if (--it->second.open == 0)
            peers.erase(it);
        else if (it->second.open < limits.max_connections_per_peer)
            it->second.refusing = false;
    }

    // Runs the handler on a worker; a failure that escapes it is answered 500.
    void run_handler(const HttpRequest& req, HttpResponse& res) const {
        try {
            handler(req, res);
        } catch (const std::exception& e) {
            logger().error("Exception on {} [{}]: {}", log_escape(req.path), log_escape(req.method),
                           log_escape(e.what()));
            res = HttpResponse();
            res.status = 500;
            res.set_content(std::string(status_reason(500)), "text/plain; charset=utf-8");
        }
    }

    struct Peer {
        size_t open = 0;
        bool refusing = false; // logged once until the peer is below its limit again
    };

    Handler handler;
    HttpLimits limits;
    std::unordered_set<std::string> unlimited;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    WorkerPool workers;
    // Event thread only.
    std::unordered_map<std::string, Peer> peers;
    std::unordered_set<Connection*> connections;
    size_t open = 0;
    std::atomic<bool> running{false};
    std::atomic<bool> stopped{false};
};

const HttpLimits& Connection::limits() const {
    return server_.limits;
}

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    server_.release(this, peer_.address().to_string());
}

void Connection::hand_over() {
    stream_.expires_never();
    auto msg = parser_->release();
    parser_.reset();
    keep_alive_ = msg.keep_alive();
    head_only_ = msg.method() == http::verb::head;
    HttpRequest request = to_request(std::move(msg), peer_);
    // The worker's copy of the connection goes back with the response, so the connection is only ever
    // released on the event thread.
    server_.workers.post([self = shared_from_this(), request = std::move(request)]() mutable {
        HttpResponse res;
        self->server_.run_handler(request, res);
        auto& ioc = self->server_.ioc;
        net::post(
            ioc, [self = std::move(self), res = std::move(res)]() mutable { self->respond(std::move(res)); });
    });
}

void Connection::respond(HttpResponse res) {
    if (closed_) return;
    response_ = std::make_unique<http::response<http::string_body>>();
    response_->result(static_cast<unsigned>(res.status));
    const std::string_view reason = status_reason(res.status);
    response_->reason({reason.data(), reason.size()});
    for (const auto& [name, value] : res.headers)
        response_->insert(name, value);
    response_->body() = std::move(res.body); // the reply is moved, never copied, on its way to the socket
    response_->keep_alive(keep_alive_ && !server_.stopped);
    keep_alive_ = response_->keep_alive();
    response_->prepare_payload();
    serializer_.emplace(*response_);
    if (head_only_) serializer_->split(true);
    write_some();
}

HttpServer::HttpServer(Handler handler, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(limits))) {}

HttpServer::~HttpServer() {
    stop();
}

int HttpServer::bind(const std::string& host, int port) {
    beast::error_code ec;
    tcp::resolver resolver(impl_->ioc);
    const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || results.empty()) throw std::runtime_error("cannot resolve " + host + ": " + ec.message());
    const tcp::endpoint endpoint = *results.begin();
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(1024, ec); // a burst of Excel connections must not lose SYNs
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
        throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port) + " (" + ec.message() +
                                 ")");
    }
    return acceptor.local_endpoint().port();
}

bool HttpServer::listen() {
    if (!impl_->acceptor.is_open() || impl_->stopped) return false;
    impl_->workers.start(impl_->limits.workers);
    impl_->accept();
    impl_->running = true;
    impl_->ioc.run();
    impl_->running = false;
    impl_->workers.stop();
    return true;
}

void HttpServer::stop() {
    if (impl_->stopped.exchange(true)) return;
    net::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        const std::vector<Connection*> open(impl->connections.begin(), impl->connections.end());
        for (auto* c : open)
            c->close();
        impl->ioc.stop();
    });
}

bool HttpServer::is_running() const {
    return impl_->running;
}

} // namespace qv
