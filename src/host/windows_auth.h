#pragma once
// The Windows login of the XMLA endpoint: a user that a hosting web server authenticated, admitted by a
// known session, a fresh login record or the user's directory groups.
#include "host/request.h"

#include <string>
#include <string_view>
#include <vector>

namespace qv {

//! The header a trusted reverse proxy sets to the authenticated Windows user name (`REMOTE_USER`).
inline constexpr std::string_view kRemoteUserHeader = "X-Remote-User";

//! `REMOTE_USER` of a request. A reverse proxy that authenticated the Windows user passes the name in the
//! header X-Remote-User; it is believed only from a peer address listed in the setting `TRUSTED_PROXIES`
//! (none by default, which turns the Windows login off). Empty means not set. A trusted peer that sends the
//! header more than once, or a list of names in it, gets HttpError 400: the request is refused rather than
//! read by one of its values.
std::string remote_user_of(const HttpRequest& req, const Value& app_config);

//! The Windows user name: the part of `REMOTE_USER` after its last backslash, case kept.
std::string windows_user_name(std::string_view remote_user);

//! Whether two group lists share a name (exact, case counting).
bool share_group(const Value& a, const std::vector<std::string>& b);

//! `login_kind` of a Windows user's records.
inline constexpr std::string_view kWindowsLogin = "windows";

//! Key of a Windows user's login record. A Basic user's login record is keyed by the bare user name, which
//! never holds ":" (Basic credentials split there): the prefix keeps a Windows user and a Basic user of
//! the same name apart.
std::string windows_login_key(const std::string& user);

//! Key of the record that keeps when the directory last admitted `user`.
std::string directory_check_key(const std::string& user);

//! The Windows login; answers the request.
void _ad_auth_flow(const HostRequest& request, HttpResponse& res);

} // namespace qv
