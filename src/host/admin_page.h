#pragma once
// The admin page, its Clear Cache action and the logo, behind the admin access check.
#include "host/request.h"

#include <string>
#include <string_view>

namespace qv {

//! Whether the request may use the admin routes: a Windows user of `ADMIN_GROUPS` (when `REMOTE_USER` is
//! set, it alone decides), a Basic owner of `OWNERS`, or a Basic user of `USERS` in `ADMIN_GROUPS`. Answers
//! the refusal itself (403 on the Windows path, the Basic challenge of realm "Admin" otherwise) and returns
//! false.
bool admin_required(const HostRequest& request, HttpResponse& res);

//! The page: status card, Clear Cache, resources. Every inserted value is HTML-escaped.
std::string render(std::string_view server_db, bool cleared = false);

//! Text with "&", "<", ">", '"' and "'" as character references.
std::string html_escape(std::string_view text);

void admin_logo(const HostRequest& request, HttpResponse& res);
//! GET /admin (guarded).
void admin(const HostRequest& request, HttpResponse& res);
//! POST /admin/clear-cache (guarded): refused unless it comes from the admin page's own origin.
void admin_clear_cache(const HostRequest& request, HttpResponse& res);

} // namespace qv
