#pragma once
// The settings of a server on the demo cube in the PostgreSQL that the QV_TEST_PG_* variables name
// (scripts/run-bench.sh starts one), with the user "demo" (password "demo") in the group "sales".
#include "common/value.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qv::bench {

inline std::string required_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set: run scripts/run-bench.sh");
    return v;
}

inline Value demo_settings() {
    return {{"SERVER_DB", "Greenplum"},
            {"CREDENTIAL_DB",
             {{"host", required_env("QV_TEST_PG_HOST")},
              {"port", std::stoi(required_env("QV_TEST_PG_PORT"))},
              {"dbname", required_env("QV_TEST_PG_DB")},
              {"user", required_env("QV_TEST_PG_USER")},
              {"password", required_env("QV_TEST_PG_PASSWORD")}}},
            {"WRITE_LOG", false},
            {"MAX_ROWS", 100000},
            {"CONVERT_FIELDS_TO_STRING", true},
            {"USERS", {{"demo", "demo"}}},
            {"USER_GROUPS", {{"demo", {"sales"}}}},
            {"ADMIN_GROUPS", Value::array()},
            {"CREDENTIAL_ACTIVE_DIRECTORY", Value::object()},
            {"LDAP_CACHE_TIMEOUT", 600}};
}

} // namespace qv::bench
