#pragma once
// The HTTP client of the engines reached over HTTP (ClickHouse, Trino, BigQuery, Snowflake), on libcurl.
//
// One HttpClient serves one connector, so one thread at a time; only cancel() may be called from another
// thread. TLS checks the server's certificate unless switched off. Every request runs through libcurl's multi
// interface, so cancel() wakes the waiting request at once instead of at the next progress tick.
// Credentials travel in headers or libcurl's auth options, never in a URL, so no error text can carry them.
#include "common/c_handles.h"
#include "common/value.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

//! A transport failure: no connection, TLS refused, timed out, cancelled. An HTTP status is no failure here.
struct HttpTransportError : std::runtime_error {
    using runtime_error::runtime_error;
};
//! The request was cancelled through HttpClient::cancel().
struct HttpCancelled : HttpTransportError {
    using HttpTransportError::HttpTransportError;
};
//! The connection failed in a way that may pass: refused, reset, cut off midway, or silent too long (a
//! refused certificate or an unknown host is no such failure).
struct HttpConnectionLost : HttpTransportError {
    using HttpTransportError::HttpTransportError;
};

struct HttpOptions {
    //! Check the server's certificate and host name (TLS).
    bool verify = true;
    //! A CA bundle file that replaces the system's trusted certificates; empty keeps the system's.
    std::string ca_file;
    //! Longest wait for the connection and for each piece of the reply while nothing arrives.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(300)};
    //! HTTP Basic credentials; sent only when `basic_user` is set.
    std::optional<std::string> basic_user;
    std::string basic_password;
};

//! Case-insensitive header names.
struct HeaderLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HttpHeaders = std::multimap<std::string, std::string, HeaderLess>;

struct HttpReply {
    long status = 0;
    HttpHeaders headers;
    std::string body;
    //! The first value of header `name`, or "".
    std::string header(const std::string& name) const;
};

using CurlMulti = CHandle<CURLM, curl_multi_cleanup>;

class HttpClient {
public:
    explicit HttpClient(HttpOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    //! Sends one request and waits for the whole reply. `headers` are "Name: value" lines. Throws HttpTransportError
    //! when no reply arrives (HttpConnectionLost when that may pass), HttpCancelled when cancel() stopped it.
    HttpReply request(std::string_view method, const std::string& url,
                         const std::vector<std::string>& headers, std::string_view body = {});
    HttpReply get(const std::string& url, const std::vector<std::string>& headers = {}) {
        return request("GET", url, headers);
    }
    HttpReply post(const std::string& url, std::string_view body,
                      const std::vector<std::string>& headers = {}) {
        return request("POST", url, headers, body);
    }

    //! Waits `d` (between retries), returning early with HttpCancelled when cancel() is called.
    void pause(std::chrono::milliseconds d);

    //! Stops the running request or pause of this client, from any thread, and every later one: the client
    //! stays cancelled.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

    const HttpOptions& options() const { return options_; }

private:
    HttpOptions options_;
    CurlMulti multi_;
    std::atomic<bool> cancelled_{false};
    std::mutex pause_mutex_;
    std::condition_variable pause_cv_;
};

//! How a connector repeats a request that a cloud service failed for a passing reason (a rate limit, an
//! overloaded or restarting backend, a dropped connection): exponential backoff with jitter, a bounded number
//! of attempts and a bounded total time. Only requests that may run twice without harm are repeated.
struct RetryPolicy {
    //! Attempts in all, the first one included.
    int max_attempts = 6;
    //! The wait before the first retry; each later wait doubles, up to `max_delay`.
    std::chrono::milliseconds base_delay{std::chrono::seconds(1)};
    std::chrono::milliseconds max_delay{std::chrono::seconds(32)};
    //! No retry begins once this much time has passed since the first attempt, nor one whose wait would
    //! end past it.
    std::chrono::milliseconds deadline{std::chrono::minutes(2)};
};

//! The HTTP statuses the services document as passing: 429 (too many requests), 500, 502, 503 and 504.
bool transient_status(long status);

//! The retries of one operation under a RetryPolicy, over the client whose cancel() stops them.
class Retrier {
public:
    //! `engine` names the service in the log lines.
    Retrier(HttpClient& client, const RetryPolicy& policy, std::string_view engine);

    //! After a failure that may pass (`reason` says which): logs the retry at INFO level and waits its
    //! backoff, then returns true; returns false at once when the attempts or the time are used up. Throws
    //! HttpCancelled when the client is cancelled, before or during the wait.
    bool again(std::string_view reason);
    //! Retries made so far.
    int retries() const { return retries_; }

    //! The wait before retry `retry` (from 1): a random time between half and all of
    //! min(max_delay, base_delay * 2^(retry-1)).
    static std::chrono::milliseconds backoff(const RetryPolicy& policy, int retry);

private:
    HttpClient& client_;
    RetryPolicy policy_;
    std::string engine_;
    std::chrono::steady_clock::time_point start_;
    int retries_ = 0;
};

//! Reads the TLS check of an engine's settings into `options`: none (or JSON null) keeps the default check
//! against the system's trusted certificates, a text names a CA bundle file to check against, anything else
//! switches the check on or off by its truth value.
void apply_verify_setting(const Value& verify, HttpOptions& options);

//! `text` percent-encoded for a URL query value or path part (RFC 3986 unreserved characters stay).
std::string url_encode(std::string_view text);
//! "https" or "http" + "://" + host (bracketed when it is an IPv6 address) + ":" + port.
std::string base_url(std::string_view scheme, std::string_view host, std::string_view port);

} // namespace qv
