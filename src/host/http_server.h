#pragma once
// The HTTP/1.1 server: one event thread accepts, reads and writes every connection, and a pool of workers
// runs the handler on complete requests. An idle keep-alive connection or a slow client costs a socket and
// a few kilobytes, never a worker.
#include "host/http_message.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv {

struct HttpLimits {
    //! Requests handled at once.
    int workers = 8;
    //! Open connections in all, and from one peer address (addresses in `unlimited_peers` excepted).
    size_t max_connections = 4096;
    size_t max_connections_per_peer = 64;
    //! How long an open connection may wait for its next request (or for its first one).
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    //! A request's head and body must arrive within this time of its first byte.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    //! How long a client may take before it reads more of a reply.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
    size_t max_header_bytes = 64 * 1024;
    size_t max_body_bytes = kMaxRequestBody;
    //! Peers that may open any number of connections: a hosting proxy sends every user's requests.
    std::vector<std::string> unlimited_peers;
};

class HttpServer {
public:
    //! Runs on a worker thread for each complete request. Whatever it throws is answered with 500.
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

    HttpServer(Handler handler, HttpLimits limits);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    //! Binds `host`:`port` (0 picks a free port) and starts listening; returns the port. Throws when the
    //! address cannot be bound.
    int bind(const std::string& host, int port);
    //! Serves on the calling thread, which becomes the event thread, until stop(). Returns false when
    //! nothing was bound.
    bool listen();
    //! Ends serving: no new connections, open ones closed, requests in the workers finish unanswered.
    //! Callable from any thread, also before listen().
    void stop();
    bool is_running() const;

    struct Impl; //!< the event loop, the workers and the connections (opaque)

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace qv
