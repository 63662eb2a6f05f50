#include "host/windows_auth.h"

#include "host/basic_auth.h"

namespace qv {

std::string remote_user_of(const httplib::Request&, const Value&) { return {}; }

void _ad_auth_flow(const HostRequest&, httplib::Response& res) { send_server_error(res); }

} // namespace qv
