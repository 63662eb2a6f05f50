#pragma once
// The Windows login of the XMLA endpoint: a user that a hosting web server authenticated, admitted by a
// known session, a fresh login record or the user's directory groups.
#include "host/request.h"

#include <string>

namespace qv {

//! `REMOTE_USER` of a request: the value of the proxy's user header when the peer address is one of the
//! settings' `TRUSTED_PROXIES`; empty (not set) otherwise.
std::string remote_user_of(const httplib::Request& req, const Value& app_config);

//! The Windows login; answers the request.
void _ad_auth_flow(const HostRequest& request, httplib::Response& res);

} // namespace qv
