#pragma once
// The admin page, its Clear Cache action and the logo, behind the admin access check.
#include "host/request.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv {

//! Whether the request may use the admin routes: a Windows user of `ADMIN_GROUPS` (when `REMOTE_USER` is
//! set, it alone decides), a Basic owner of `OWNERS`, or a Basic user of `USERS` in `ADMIN_GROUPS`. Returns
//! the admitted login (its kind, user name and, for Basic, password, as one text: what the Clear Cache
//! token is made from); otherwise answers the refusal itself (403 on the Windows path, the Basic challenge
//! of realm "Admin" otherwise) and returns none.
std::optional<std::string> admin_required(const HostRequest& request, HttpResponse& res);

//! The Clear Cache token of an admitted login: a keyed digest under a key made at start, so it cannot be
//! guessed, changes with the login and ends with the process.
std::string clear_cache_token(std::string_view login);

//! The page: status card, Clear Cache (its form carries `token`), resources. Every inserted value is
//! HTML-escaped.
std::string render(std::string_view server_db, bool cleared = false, std::string_view token = "");

//! Text with "&", "<", ">", '"' and "'" as character references.
std::string html_escape(std::string_view text);

void admin_logo(const HostRequest& request, HttpResponse& res);
//! GET /admin (guarded).
void admin(const HostRequest& request, HttpResponse& res);
//! POST /admin/clear-cache (guarded): refused unless it comes from the admin page's own origin and carries
//! the admin's Clear Cache token in the form field "token".
void admin_clear_cache(const HostRequest& request, HttpResponse& res);

} // namespace qv
