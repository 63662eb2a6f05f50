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
//! (none by default, which turns the Windows login off). Empty means not set.
std::string remote_user_of(const HttpRequest& req, const Value& app_config);

//! The Windows user name: the part of `REMOTE_USER` after its last backslash, case kept.
std::string windows_user_name(std::string_view remote_user);

//! Whether two group lists share a name (exact, case counting).
bool share_group(const Value& a, const std::vector<std::string>& b);

//! Key of the record that keeps when the directory last admitted `user`. Login records are keyed by user
//! names, which never hold ":" (no Windows logon name can).
std::string directory_check_key(const std::string& user);

//! The Windows login; answers the request.
void _ad_auth_flow(const HostRequest& request, HttpResponse& res);

} // namespace qv
