#pragma once
// What a route handler sees of one HTTP request: the request itself, the settings and the Windows user name
// that a trusted hosting layer vouched for.
#include "common/value.h"

#include "host/http_message.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

//! The XMLA front end's entry (`olap_request`); replaceable in tests.
using OlapEntry =
    std::function<std::optional<std::string>(const std::string&, const Value&, std::string_view)>;

struct HostRequest {
    const HttpRequest& http;
    const Value& app_config;
    //! `REMOTE_USER`: the Windows user name, set only when the request came through a trusted proxy;
    //! empty means not set.
    std::string remote_user;
    const OlapEntry& olap;
};

inline constexpr std::string_view kHtmlUtf8 = "text/html; charset=utf-8";

} // namespace qv
