#pragma once
// The XMLA front end's entry for one admitted request.
#include "common/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv {

class SqliteCacheBase;

//! Answers one admitted XMLA request. `session_id` is the cache key (a user name or a known XMLA session id),
//! `body` the raw HTTP request body. Returns the reply text, or none when the request is not recognised
//! (the HTTP layer then answers 500). Failures that no XMLA error reply answers are thrown.
std::optional<std::string> olap_request(const std::string& session_id, const Value& app_config,
                                        std::string_view body);

//! The same on the session store `store` (tests use their own store on a temporary file).
std::optional<std::string> olap_request(const std::string& session_id, const Value& app_config,
                                        std::string_view body, SqliteCacheBase& store);

} // namespace qv
