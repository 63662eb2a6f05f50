#include "host/admin_page.h"

#include "host/basic_auth.h"

namespace qv {

void admin_logo(const HostRequest&, httplib::Response& res) { send_server_error(res); }
void admin(const HostRequest&, httplib::Response& res) { send_server_error(res); }
void admin_clear_cache(const HostRequest&, httplib::Response& res) { send_server_error(res); }

} // namespace qv
