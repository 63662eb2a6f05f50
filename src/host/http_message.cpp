#include "host/http_message.h"

#include "host/compression.h"

#include <algorithm>

namespace qv {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

template <class Map> std::string value_at(const Map& map, std::string_view key, size_t id) {
    auto [it, end] = map.equal_range(key);
    for (; it != end && id > 0; ++it, --id) {
    }
    return it == end ? std::string() : it->second;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

bool HttpRequest::has_header(std::string_view name) const {
    return headers.find(name) != headers.end();
}

std::string HttpRequest::get_header_value(std::string_view name, size_t id) const {
    return value_at(headers, name, id);
}

size_t HttpRequest::get_header_value_count(std::string_view name) const {
    auto [it, end] = headers.equal_range(name);
    return static_cast<size_t>(std::distance(it, end));
}

bool HttpRequest::has_param(std::string_view key) const {
    return params.find(key) != params.end();
}

std::string HttpRequest::get_param_value(std::string_view key, size_t id) const {
    return value_at(params, key, id);
}

namespace {

// The request's Content-Encoding in lower case; empty for none or identity. Throws HttpError 415 for a
// coding that no request body may use.
std::string request_coding(const HttpRequest& req) {
    std::string coding = req.get_header_value("Content-Encoding");
    std::transform(coding.begin(), coding.end(), coding.begin(), lower);
    if (coding == "identity") return {};
    if (!coding.empty() && coding != "gzip" && coding != "deflate" && coding != "br")
        throw HttpError(415, "request body in an unsupported Content-Encoding: " + coding);
    return coding;
}

} // namespace

const std::string& HttpRequest::decoded_body() const {
    if (decoded_) return *decoded_;
    const std::string coding = request_coding(*this);
    if (coding.empty()) return body;
    try {
        decoded_ = decompress_body(body, coding, kMaxRequestBody);
    } catch (const std::length_error&) {
        throw HttpError(413, "request body larger than the limit once inflated");
    } catch (const std::exception& e) {
        throw HttpError(400, std::string("request body does not inflate: ") + e.what());
    }
    return *decoded_;
}

std::string HttpRequest::decoded_prefix(size_t max_size) const {
    if (decoded_) return decoded_->substr(0, max_size);
    const std::string coding = request_coding(*this);
    if (coding.empty()) return body.substr(0, max_size);
    try {
        return decompress_prefix(body, coding, max_size);
    } catch (const std::exception& e) {
        throw HttpError(400, std::string("request body does not inflate: ") + e.what());
    }
}

bool HttpResponse::has_header(std::string_view name) const {
    return headers.find(name) != headers.end();
}

std::string HttpResponse::get_header_value(std::string_view name) const {
    return value_at(headers, name, 0);
}

void HttpResponse::set_header(std::string_view name, std::string_view value) {
    if (name.empty() || has_line_break(name) || has_line_break(value)) return;
    headers.erase(std::string(name));
    headers.emplace(name, value);
}

void HttpResponse::set_content(std::string content, std::string_view content_type) {
    body = std::move(content);
    set_header("Content-Type", content_type);
}

std::string_view status_reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

std::string url_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += plus_is_space && c == '+' ? ' ' : c;
    }
    return out;
}

void parse_query_text(std::string_view text, HttpParams& params) {
    size_t start = 0;
    while (start <= text.size()) {
        const size_t amp = std::min(text.find('&', start), text.size());
        const std::string_view field = text.substr(start, amp - start);
        if (!field.empty()) {
            const size_t eq = field.find('=');
            params.emplace(url_decode(field.substr(0, eq), true),
                           eq == std::string_view::npos ? std::string()
                                                        : url_decode(field.substr(eq + 1), true));
        }
        start = amp + 1;
    }
}

} // namespace qv
