#pragma once
// One HTTP request and its response, as the route handlers see them.
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

//! Header names compare without regard to ASCII case.
struct HeaderNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
using HttpHeaders = std::multimap<std::string, std::string, HeaderNameLess>;
using HttpParams = std::multimap<std::string, std::string, std::less<>>;

//! Largest request body accepted, as received and once its Content-Encoding is undone.
inline constexpr size_t kMaxRequestBody = 64 * 1024 * 1024;

//! A failure that the HTTP layer answers with `status` (its standard reason as the body).
struct HttpError : std::runtime_error {
    HttpError(int status, const std::string& what)
        : std::runtime_error(what)
        , status(status) {}
    int status;
};

struct HttpRequest {
    std::string method;
    std::string target; //!< as sent
    std::string path;   //!< the target's path, percent-decoded
    HttpParams params;  //!< the query's parameters, and the fields of a form body
    HttpHeaders headers;
    std::string body;        //!< as received: its Content-Encoding is not undone
    std::string remote_addr; //!< the peer's address
    int remote_port = 0;

    bool has_header(std::string_view name) const;
    //! The `id`-th value of header `name`, or the empty text.
    std::string get_header_value(std::string_view name, size_t id = 0) const;
    size_t get_header_value_count(std::string_view name) const;
    bool has_param(std::string_view key) const;
    std::string get_param_value(std::string_view key, size_t id = 0) const;

    //! The body with its Content-Encoding (gzip, deflate or br) undone. A body is inflated only when a
    //! handler first asks for it, and never beyond kMaxRequestBody bytes. Throws HttpError: 413 when the
    //! inflated body would be larger, 415 for another coding, 400 for a body that does not inflate.
    const std::string& decoded_body() const;
    //! The first `max_size` bytes of decoded_body(), inflating no more of the body than that: what a handler
    //! reads before a login, so that a request without credentials costs no more than this. Throws HttpError
    //! 415 or 400 as decoded_body() does.
    std::string decoded_prefix(size_t max_size) const;

private:
    mutable std::optional<std::string> decoded_;
};

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;

    bool has_header(std::string_view name) const;
    std::string get_header_value(std::string_view name) const;
    //! Sets header `name` to `value`, replacing earlier values. A name or value holding a line break is
    //! ignored, so no value from a request can add a header of its own.
    void set_header(std::string_view name, std::string_view value);
    //! Takes `body` (moved in, not copied, when the caller passes an rvalue) and sets Content-Type.
    void set_content(std::string body, std::string_view content_type);
};

//! The standard reason phrase of `status` ("Payload Too Large"); "Unknown" for a status without one.
std::string_view status_reason(int status);

//! `text` with %XX escapes decoded; with `plus_is_space`, "+" becomes a blank (query and form fields).
std::string url_decode(std::string_view text, bool plus_is_space);
//! Adds the fields of a query or form text ("a=1&b=%20x") to `params`.
void parse_query_text(std::string_view text, HttpParams& params);

} // namespace qv
