#pragma once
// The admin page, its Clear Cache action and the logo.
#include "host/request.h"

namespace qv {

void admin_logo(const HostRequest& request, httplib::Response& res);
void admin(const HostRequest& request, httplib::Response& res);
void admin_clear_cache(const HostRequest& request, httplib::Response& res);

} // namespace qv
