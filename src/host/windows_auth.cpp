#include "host/windows_auth.h"

#include "cache/cache.h"
#include "common/log.h"
#include "host/basic_auth.h"
#include "host/ldap_client.h"

#include <algorithm>
#include <chrono>

namespace qv {

namespace {

// "['a', 'b']": how the groups of a lookup are logged, each escaped for the log.
std::string group_list_text(const std::vector<std::string>& groups) {
    std::string out = "[";
    for (size_t i = 0; i < groups.size(); ++i) {
        if (i) out += ", ";
        out += "'" + log_escape(groups[i]) + "'";
    }
    return out + "]";
}

bool same_groups(const Value& stored, const std::vector<std::string>& groups) {
    if (!stored.is_array() || stored.size() != groups.size()) return false;
    std::vector<std::string> a;
    for (const auto& g : stored) {
        if (!g.is_string()) return false;
        a.push_back(g.get<std::string>());
    }
    std::vector<std::string> b = groups;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// The login record is fresh while it holds an identity and the directory admitted the user less than
// `LDAP_CACHE_TIMEOUT` seconds ago. The time of that admission is kept apart from `cache_create_time`,
// which every emptying of the record renews: BeginSession or REFRESH CUBE must not keep a user admitted
// whom the directory no longer lists.
bool login_is_fresh(const Value& app_config, const std::string& user) {
    try {
        CacheApp record(windows_login_key(user));
        if (record.get_cache("credentials_db").is_null()) return false;
        const auto checked_at = datetime_point(_get_backend().get_base(directory_check_key(user), "checked_at"));
        const Value& timeout = app_config.at("LDAP_CACHE_TIMEOUT");
        if (!checked_at || !timeout.is_number()) return false;
        const double age = std::chrono::duration<double>(LocalClock::now() - *checked_at).count();
        return age < timeout.get<double>();
    } catch (const std::exception&) {
        return false;  // any failure only means the directory is asked
    }
}

} // namespace

std::string remote_user_of(const HttpRequest& req, const Value& app_config) {
    const Value& proxies = get_or_none(app_config, "TRUSTED_PROXIES");
    if (!proxies.is_array()) return {};
    const bool trusted = std::any_of(proxies.begin(), proxies.end(), [&](const Value& p) {
        return p.is_string() && p.get_ref<const std::string&>() == req.remote_addr;
    });
    if (!trusted) return {};
    if (req.get_header_value_count(kRemoteUserHeader) > 1)
        throw HttpError(400, std::string(kRemoteUserHeader) + " sent more than once");
    std::string remote_user = req.get_header_value(kRemoteUserHeader);
    // A list ("CORP\a, CORP\b", as a proxy joins repeated headers) is refused like a repeated header: read
    // by its last name it would admit someone the proxy did not vouch for alone. No Windows account or
    // domain name holds a comma.
    if (remote_user.find(',') != std::string::npos)
        throw HttpError(400, std::string(kRemoteUserHeader) + " holds a list of names");
    return remote_user;
}

std::string windows_user_name(std::string_view remote_user) {
    const auto slash = remote_user.rfind('\\');
    return std::string(slash == std::string_view::npos ? remote_user : remote_user.substr(slash + 1));
}

bool share_group(const Value& a, const std::vector<std::string>& b) {
    if (!a.is_array()) return false;
    for (const auto& g : a)
        if (g.is_string() && std::find(b.begin(), b.end(), g.get_ref<const std::string&>()) != b.end()) return true;
    return false;
}

std::string windows_login_key(const std::string& user) { return "windows:" + user; }

std::string directory_check_key(const std::string& user) { return "directory-check:" + user; }

void _ad_auth_flow(const HostRequest& request, HttpResponse& res) {
    const Value& config = request.app_config;
    const std::string user = windows_user_name(request.remote_user);
    const std::string key = windows_login_key(user);
    const std::string kind(kWindowsLogin);
    // A session serves only the Windows user who opened it, and only while the directory's word on the
    // user is as fresh as LDAP_CACHE_TIMEOUT allows; otherwise the directory is asked first, as for a login.
    const auto session_id = user.empty() ? std::nullopt : usable_named_session(request, kind, user);
    if (login_is_fresh(config, user)) {
        if (session_id) return send_olap_reply(res, request.olap(*session_id, config, request.http.decoded_body()));
        logger().info("Request received {}", log_escape(user));
        return send_olap_reply(res, request.olap(key, config, request.http.decoded_body()));
    }
    if (user.empty()) return send_server_error(res);

    try {
        const Value& access_groups = config.at("CREDENTIAL_ACTIVE_DIRECTORY").at("access_groups");
        const std::vector<std::string> groups = _get_ad_groups(config, user);
        logger().info("groups for {}: {}", log_escape(user), group_list_text(groups));
        if (!share_group(access_groups, groups)) {
            // Refused: sessions the user opened while admitted end too.
            purge_user_sessions(user, kind, key);
            return send_server_error(res);
        }
        CacheApp record(key);
        if (!same_groups(record.get_cache("user_groups"), groups)) {
            Value group_list = Value::array();
            for (const auto& g : groups) group_list.push_back(g);
            record.set_cache("credentials_db", true);
            record.set_cache("login_kind", kind);
            record.set_cache("user_name", user);
            record.set_cache("user_groups", group_list);
            record.set_cache("cache_create_time", now_datetime());
            record.del_cache();
            purge_user_sessions(user, kind, key);
        }
        CacheApp(directory_check_key(user)).set_cache("checked_at", now_datetime());
    } catch (const std::exception&) {
        CacheApp(key).set_cache("user_groups", Value::array());
        logger().error("No groups for user {}", log_escape(user));
        return send_server_error(res);
    }
    // Changed groups ended the user's sessions: the request then runs on the login record.
    const bool session_lives = session_id && is_known_xmla_session(*session_id);
    send_olap_reply(res, request.olap(session_lives ? *session_id : key, config, request.http.decoded_body()));
}

} // namespace qv
