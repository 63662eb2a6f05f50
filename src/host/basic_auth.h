#pragma once
// The XMLA endpoint "/" and its HTTP Basic login: which identity a request runs under and which cache key
// it hands to the XMLA front end.
#include "host/request.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv {

//! `login_kind` of a Basic user's records; the login record is keyed by the bare user name.
inline constexpr std::string_view kBasicLogin = "basic";

struct BasicCredentials {
    std::string user;
    std::string password;
};

//! Reads an `Authorization` header of the Basic scheme: lenient standard Base64 (characters outside the
//! alphabet skipped, padding required), strict UTF-8, split at the first ":". `exact_scheme` demands the
//! prefix "Basic " as written; otherwise the scheme name's case does not count. None when unreadable.
std::optional<BasicCredentials> decode_basic_credentials(std::string_view authorization, bool exact_scheme);

//! Compares two secrets in time that does not depend on where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

//! The `SessionId` of the body's SOAP header (soap:Envelope / soap:Header / Session, names as written) when
//! it names a known XMLA session; none otherwise. Never throws, creates nothing; entities are not expanded
//! and document types are ignored.
std::optional<std::string> _known_session_id(std::string_view body);

//! The Basic password check: the cache key of an admitted request, or none. A matching user name and
//! password (both non-empty) gets its login record written when needed; incomplete credentials fall back to
//! the body's session header (the only case that reads, and so inflates, the body before a login).
std::optional<std::string> verify_password(const Value& app_config, const std::string& username,
                                           const std::string& password, const HttpRequest& request);

//! Route "/": the Windows login when `REMOTE_USER` is set, else HTTP Basic.
void unified_auth(const HostRequest& request, HttpResponse& res);

//! Sends the front end's reply as HTML text, or the server error when it gave none.
void send_olap_reply(HttpResponse& res, std::optional<std::string> reply);
//! The HTTP layer's server error (status 500).
void send_server_error(HttpResponse& res);

} // namespace qv
