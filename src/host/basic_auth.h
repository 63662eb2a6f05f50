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

//! How much of a body is read (and inflated) to find its session header before the request is admitted.
inline constexpr size_t kSessionHeaderBytes = 64 * 1024;

//! The `SessionId` of the body's SOAP header (soap:Envelope / soap:Header / Session, names as written) when
//! it names a known XMLA session; none otherwise. `body` may be the body's first bytes only: the envelope is
//! read up to the end of its header. Never throws, creates nothing; entities are not expanded and document
//! types are ignored.
std::optional<std::string> _known_session_id(std::string_view body);

//! The known XMLA session that the request's SOAP header names, when it may serve this request. A session
//! stays tied to the login that opened it: its `login_kind` must be `kind` and its user `user` (an empty
//! `user` names nobody and matches any). It must have been used within SESSION_IDLE_TIMEOUT seconds (else it
//! is dropped; this use renews it), and a Basic session's user must still be in `USERS` with the groups that
//! `USER_GROUPS` gives now: a user gone from `USERS` loses every record, one whose groups changed loses the
//! sessions. Reads at most kSessionHeaderBytes of the body.
std::optional<std::string> usable_named_session(const HostRequest& request, std::string_view kind,
                                                const std::string& user);

//! The Basic password check: the cache key of an admitted request, or none. A matching user name and
//! password (both non-empty) gets its login record written when needed; incomplete credentials fall back to
//! the body's session header (usable_named_session). A refused request that named a user is logged.
std::optional<std::string> verify_password(const HostRequest& request, const std::string& username,
                                           const std::string& password);

//! Logs a refused Basic login of `user` (escaped; the password never) from the request's peer.
void log_refused_login(std::string_view what, std::string_view user, const HttpRequest& request);

//! Ends at start-up what must not outlive a restart: sessions idle past SESSION_IDLE_TIMEOUT, and every
//! record of a Basic user who is no longer in `USERS`.
void end_stale_sessions(const Value& app_config);

//! Route "/": the Windows login when `REMOTE_USER` is set, else HTTP Basic.
void unified_auth(const HostRequest& request, HttpResponse& res);

//! Sends the front end's reply as HTML text, or the server error when it gave none.
void send_olap_reply(HttpResponse& res, std::optional<std::string> reply);
//! The HTTP layer's server error (status 500).
void send_server_error(HttpResponse& res);

} // namespace qv
