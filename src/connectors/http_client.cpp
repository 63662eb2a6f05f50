/*
 * Performs HTTP requests over libcurl and supplies the retry and URL helpers around them. Each
 * request gets its own easy handle, attached for its duration to the client's one multi handle,
 * which keeps connections open for reuse. request() drives the transfer in a loop while the
 * callbacks fill a Transfer on its stack, and it watches the idle limit and the cancel flag
 * between steps. cancel() may come from another thread and wakes both that loop and pause();
 * requests on one client must not overlap, because a multi handle serves one thread at a time.
 * Retrier decides whether and when a caller tries again, and waits through the client's pause() so
 * that a cancel ends the wait too.
 */
#include "connectors/http_client.h"

#include "common/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <random>

namespace qv {

namespace {

using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
using CurlHeaders = CHandle<curl_slist, curl_slist_free_all>;

// libcurl's process-wide set-up, done once before the first handle. The requests run with CURLOPT_NOSIGNAL
// (libcurl's own signal juggling is not thread-safe), so a peer that closes its socket under a write would
// raise SIGPIPE and end the process: the process ignores it, as every server process should.
struct CurlGlobal {
    CurlGlobal() {
        std::signal(SIGPIPE, SIG_IGN);
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw HttpTransportError("libcurl could not be initialised");
    }
};
// The local static runs the set-up on the first call while other threads wait for it. If the
// constructor throws, the next call tries again.
void ensure_curl_global() {
    static CurlGlobal global;
}

// What the callbacks write during one request. last_activity starts at creation, so the time spent
// connecting counts as idle.
struct Transfer {
    HttpReply response;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

// Must return the full byte count: libcurl takes any other number as a write error and ends the
// transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->response.body.append(data, size * count);
    t->last_activity = std::chrono::steady_clock::now();
    return size * count;
}

// libcurl hands over one complete header line per call, line end included. "Retry-After: 5" is
// stored as name "Retry-After" and value "5".
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = std::chrono::steady_clock::now();
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {  // a new response (after 100 Continue): forget the previous headers
        t->response.headers.clear();
        return size * count;
    }
    const size_t colon = line.find(':');
    // The blank line that closes the headers has no colon and ends here.
    if (colon == std::string_view::npos) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
}

// The transfer failures that may pass: the server was not there yet, dropped the connection, or cut the
// reply short.
bool connection_lost(CURLcode rc) {
    switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    // Comes from the connect timeout; the idle limit in request() throws HttpConnectionLost by
    // itself.
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    // Failures such as an unknown host name or a rejected certificate land here and become a plain
    // HttpTransportError.
    default: return false;
    }
}

void check(CURLcode rc, const char* what) {
    if (rc != CURLE_OK) throw HttpTransportError(fmt::format("libcurl {}: {}", what, curl_easy_strerror(rc)));
}

// Keeps the easy handle attached to the multi handle for one transfer.
class Attached {
public:
    // When adding fails the constructor throws and the destructor does not run, so only a handle
    // that was really added is removed.
    Attached(CURLM* multi, CURL* easy)
        : multi_(multi)
        , easy_(easy) {
        const CURLMcode rc = curl_multi_add_handle(multi, easy);
        if (rc != CURLM_OK) throw HttpTransportError(fmt::format("libcurl: {}", curl_multi_strerror(rc)));
    }
    ~Attached() { curl_multi_remove_handle(multi_, easy_); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

} // namespace

// Makes "Content-Type" and "content-type" the same key, as HTTP header names ignore case. The cast
// is needed because std::tolower is undefined for negative char values.
bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

// A missing header and one with an empty value both give an empty string.
std::string HttpReply::header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

HttpClient::HttpClient(HttpOptions options)
    : options_(std::move(options)) {
    ensure_curl_global();
    multi_.reset(curl_multi_init());
    if (!multi_) throw HttpTransportError("libcurl: cannot create a transfer handle");
}

HttpClient::~HttpClient() = default;

// Returns the reply for any HTTP status, error statuses included; exceptions stand for
// cancellation, a lost or idle connection, and other libcurl failures.
HttpReply HttpClient::request(std::string_view method, const std::string& url,
                                 const std::vector<std::string>& headers, std::string_view body) {
    if (cancelled_) throw HttpCancelled("request cancelled");
    CurlEasy easy(curl_easy_init());
    if (!easy) throw HttpTransportError("libcurl: cannot create a request handle");
    CURL* h = easy.get();

    // libcurl keeps the addresses of `transfer` and `error_text`, so both must stay in place until
    // the transfer is over.
    Transfer transfer;
    char error_text[CURL_ERROR_SIZE] = {};
    check(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), "URL");
    // A URL with another scheme, such as file, fails instead of being opened.
    check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
    check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "signals");
    check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text), "error buffer");
    check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body), "body callback");
    check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer), "body callback");
    check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header), "header callback");
    check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer), "header callback");
    check(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""), "encodings");
    // No callback reports progress while connecting, so this phase gets the same limit as a silent
    // server.
    check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.idle_timeout.count())),
          "connect timeout");
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options_.verify ? 1L : 0L), "TLS check");
    // The value 2 demands that the certificate matches the host name; the peer check alone only
    // tests the chain of trust.
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options_.verify ? 2L : 0L), "TLS check");
    if (!options_.ca_file.empty())
        check(curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str()), "CA file");
    if (options_.basic_user) {
        check(curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)), "authentication");
        check(curl_easy_setopt(h, CURLOPT_USERNAME, options_.basic_user->c_str()), "authentication");
        check(curl_easy_setopt(h, CURLOPT_PASSWORD, options_.basic_password.c_str()), "authentication");
    }

    if (method == "GET") {
        check(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L), "method");
    } else if (method == "POST") {
        check(curl_easy_setopt(h, CURLOPT_POST, 1L), "method");
        // The explicit size is needed because `body` need not end in a zero byte and may contain
        // some. POSTFIELDS stores only the pointer, so the caller's bytes must live until
        // request() returns.
        check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())), "body");
        check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()), "body");
    } else {
        const std::string m(method);
        // CUSTOMREQUEST only replaces the method word. A PUT with a body is therefore set up below
        // like a POST and sent under the name PUT, while a DELETE without one runs like a GET.
        // libcurl copies the word, so `m` may end with this block.
        check(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str()), "method");
        if (!body.empty()) {
            check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
                  "body");
            check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()), "body");
        }
    }

    CurlHeaders header_list;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (!next) throw HttpTransportError("libcurl: out of memory for headers");
        // curl_slist_append returns the head of the whole list, so ownership is given up first: a
        // plain reset would free the list that `next` points to. After a failed append the old
        // list is still owned and gets freed.
        header_list.release();
        header_list.reset(next);
    };
    for (const auto& line : headers) add_header(line);
    add_header("Expect:");  // no 100-continue round trip before a body
    // The list is not copied and must live as long as the transfer.
    check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()), "headers");

    // Declared after the easy handle and the header list, so it is destroyed first: an easy handle
    // has to leave the multi handle before it is cleaned up.
    Attached attached(multi_.get(), h);
    CURLcode result = CURLE_OK;
    // Each round does the work that is ready, looks for the end of the transfer, checks the idle
    // limit, then sleeps until there is socket activity, a wake-up or the end of the wait.
    for (;;) {
        if (cancelled_) throw HttpCancelled("request cancelled");
        int running = 0;
        const CURLMcode mrc = curl_multi_perform(multi_.get(), &running);
        if (mrc != CURLM_OK) throw HttpTransportError(fmt::format("libcurl: {}", curl_multi_strerror(mrc)));
        int queued = 0;
        bool done = false;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                // Copied at once, because the message is no longer valid after the handle is
                // removed.
                result = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        // Counts from the last header or body data received, so a long download may exceed the
        // limit in total as long as data keeps coming. Sending a body does not reset it.
        const auto idle = std::chrono::steady_clock::now() - transfer.last_activity;
        if (idle >= options_.idle_timeout)
            throw HttpConnectionLost(
                fmt::format("Timed out: no reply from the server for {} s",
                            std::chrono::duration_cast<std::chrono::seconds>(options_.idle_timeout).count()));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options_.idle_timeout - idle);
        // With 17.7 s left the wait is 1000 ms, so the cancel flag and the idle time are looked at
        // about once a second even without a wake-up. With under 1 ms left it is 1, not 0, which
        // would make the loop spin.
        const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 1, 1000));
        const CURLMcode prc = curl_multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr);
        if (prc != CURLM_OK) throw HttpTransportError(fmt::format("libcurl: {}", curl_multi_strerror(prc)));
    }
    if (result != CURLE_OK) {
        if (cancelled_) throw HttpCancelled("request cancelled");
        // The error buffer is more specific than the general text for the code, but libcurl may
        // leave it empty.
        std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(result));
        if (connection_lost(result)) throw HttpConnectionLost(std::move(text));
        throw HttpTransportError(std::move(text));
    }
    check(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status), "status");
    return std::move(transfer.response);
}

// Returns normally only after the full time. A cancel that came before the call throws without
// waiting.
void HttpClient::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(pause_mutex_);
    if (pause_cv_.wait_for(lock, d, [this] { return cancelled_.load(); }))
        throw HttpCancelled("request cancelled");
}

void HttpClient::cancel() {
    {
        // Setting the flag under the mutex closes the gap between the check in pause() and its
        // sleep; a notification in that gap would be lost and the pause would run to its end.
        std::lock_guard lock(pause_mutex_);
        cancelled_ = true;
    }
    pause_cv_.notify_all();
    // One of the few multi calls allowed from another thread. If no poll is running, the next one
    // returns at once.
    curl_multi_wakeup(multi_.get());
}

bool transient_status(long status) {
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The clock starts here, so the policy's deadline includes the first attempt when the Retrier is
// created before it.
Retrier::Retrier(HttpClient& client, const RetryPolicy& policy, std::string_view engine)
    : client_(client)
    , policy_(policy)
    , engine_(engine)
    , start_(std::chrono::steady_clock::now()) {}

// `retry` counts from 1. With a base of 500 ms and a cap of 8000 ms, retry 3 doubles twice to 2000
// and gives 1000 to 2000 ms; from retry 5 on it is 4000 to 8000 ms. Doubling stops at the cap, so
// a high retry number does not keep growing the value. Negative settings count as 0.
std::chrono::milliseconds Retrier::backoff(const RetryPolicy& policy, int retry) {
    // One generator per thread needs no lock, and separate seeds keep the threads' waits from
    // running in step.
    static thread_local std::minstd_rand jitter(std::random_device{}());
    const long long base = std::max<long long>(policy.base_delay.count(), 0);
    const long long cap = std::max<long long>(policy.max_delay.count(), 0);
    long long full = base;
    for (int i = 1; i < retry && full < cap; ++i) full *= 2;
    full = std::min(full, cap);
    // Full spread over the upper half: retries of many clients fall apart, and none comes back at once.
    const long long half = full / 2;
    return std::chrono::milliseconds(half + (full - half > 0 ? static_cast<long long>(jitter() % (full - half + 1)) : 0));
}

bool Retrier::again(std::string_view reason) {
    if (client_.cancelled()) throw HttpCancelled("request cancelled");
    // max_attempts includes the first try: with 5, the fourth retry is still granted and the fifth
    // call returns false.
    if (retries_ + 1 >= policy_.max_attempts) return false;
    const auto wait = backoff(policy_, retries_ + 1);
    // Gives up without sleeping if the wait would end past the deadline: 58 s gone plus a wait of
    // 3 s exceeds 60 s. An attempt already running is not cut short by this.
    if (std::chrono::steady_clock::now() + wait - start_ > policy_.deadline) return false;
    ++retries_;
    logger().info("{}: retry {} of {} in {} ms after: {}", engine_, retries_, policy_.max_attempts - 1, wait.count(),
                  log_escape(reason));
    client_.pause(wait);
    return true;
}

// Null keeps the options as they are. A text is taken as a file name whatever it says and leaves
// options.verify unchanged; other values switch the check on or off by their truth.
void apply_verify_setting(const Value& verify, HttpOptions& options) {
    if (verify.is_null()) return;
    if (verify.is_string())
        options.ca_file = verify.get<std::string>();
    else
        options.verify = truthy(verify);
}

std::string url_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Works byte by byte, unsigned so that the shift below gives an index from 0 to 15: "é" in
    // UTF-8 is C3 A9 and becomes "%C3%A9". A space becomes "%20", not "+".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string base_url(std::string_view scheme, std::string_view host, std::string_view port) {
    // A colon marks an IPv6 address, which needs brackets to keep it apart from the port: "::1"
    // and 8080 give "[::1]:8080". A host already in brackets stays as it is, and `host` must not
    // carry a port of its own.
    const bool ipv6 = host.find(':') != std::string_view::npos && !host.starts_with("[");
    return fmt::format("{}://{}{}{}:{}", scheme, ipv6 ? "[" : "", host, ipv6 ? "]" : "", port);
}

} // namespace qv
