#include "host/basic_auth.h"

#include "cache/cache.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/text.h"
#include "host/windows_auth.h"

#include <openssl/crypto.h>
#include <pugixml.hpp>

namespace qv {

namespace {

// The one child of `node` named `name` as written; none when there is no such child or more than one.
pugi::xml_node only_child(const pugi::xml_node& node, const char* name) {
    pugi::xml_node found;
    for (const auto& child : node.children(name)) {
        if (child.type() != pugi::node_element) continue;
        if (found) return {};
        found = child;
    }
    return found;
}

void send_challenge(HttpResponse& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"Authentication Required\"");
    res.set_content("Unauthorized Access", std::string(kHtmlUtf8));
}

// The groups a Basic user's records hold: the user's entry of USER_GROUPS, else none.
Value basic_user_groups(const Value& app_config, const std::string& user) {
    const Value& user_groups = get_or_none(app_config, "USER_GROUPS");
    return user_groups.is_object() && user_groups.contains(user) ? user_groups.at(user) : Value::array();
}

bool in_users(const Value& app_config, const std::string& user) {
    return get_or_none(get_or_none(app_config, "USERS"), user).is_string();
}

// The envelope up to the end of its SOAP header, closed again, so that a body's first bytes parse; the text
// as it is when it has no header end.
std::string_view through_header(std::string_view body, std::string& closed) {
    const size_t end_tag = body.find("</soap:Header");
    if (end_tag == std::string_view::npos) return body;
    const size_t end = body.find('>', end_tag);
    if (end == std::string_view::npos) return body;
    closed.assign(body.substr(0, end + 1));
    closed += "</soap:Envelope>";
    return closed;
}

// Writes the Basic user's identity into the login record, unless the record already holds it with the
// groups the settings give now. Changed groups rewrite it, so a role change takes effect at the next login.
void write_basic_identity(const Value& app_config, const std::string& user) {
    CacheApp record(user);
    const Value expected = basic_user_groups(app_config, user);
    const std::string kind(kBasicLogin);
    if (!record.get_cache("credentials_db").is_null() && record.get_cache("user_groups") == expected &&
        record.get_cache("login_kind") == kind)
        return;

    record.set_cache("credentials_db", true);
    record.set_cache("login_kind", kind);
    record.set_cache("user_name", user);
    record.set_cache("cache_create_time", now_datetime());
    purge_user_sessions(user, kind, user);
    try {
        record.set_cache("user_groups", app_config.at("USER_GROUPS").at(user));
    } catch (const std::exception&) {
        record.set_cache("user_groups", Value::array());
        logger().error("No gropus for user {}", log_escape(user));
    }
}

} // namespace

std::optional<BasicCredentials> decode_basic_credentials(std::string_view authorization, bool exact_scheme) {
    constexpr std::string_view scheme = "Basic ";
    if (authorization.size() < scheme.size()) return std::nullopt;
    const auto head = authorization.substr(0, scheme.size());
    if (exact_scheme ? head != scheme : !equals_ci(head, scheme)) return std::nullopt;
    const auto raw = base64_decode(authorization.substr(scheme.size()));
    if (!raw || !utf8_valid(*raw)) return std::nullopt;
    const auto colon = raw->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return BasicCredentials{raw->substr(0, colon), raw->substr(colon + 1)};
}

bool secrets_equal(std::string_view a, std::string_view b) {
    // Digests of equal length, compared without an early exit.
    const std::string da = sha256(a), db = sha256(b);
    return a.size() == b.size() && CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::optional<std::string> _known_session_id(std::string_view whole) {
    try {
        std::string closed;
        const std::string_view body = through_header(whole, closed);
        if (body.empty() || !utf8_valid(body)) return std::nullopt;
        pugi::xml_document doc;
        // Only the predefined and numeric references are resolved: no entity of a document type is expanded.
        if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8))
            return std::nullopt;
        pugi::xml_node envelope;
        for (const auto& child : doc.children()) {
            if (child.type() != pugi::node_element) continue;
            if (envelope) return std::nullopt;
            envelope = child;
        }
        if (!envelope || std::string_view(envelope.name()) != "soap:Envelope") return std::nullopt;
        const auto header = only_child(envelope, "soap:Header");
        if (!header) return std::nullopt;
        const auto session = only_child(header, "Session");
        if (!session) return std::nullopt;
        const auto id = session.attribute("SessionId");
        if (!id) return std::nullopt;
        std::string session_id = id.value();
        if (!is_known_xmla_session(session_id)) return std::nullopt;
        return session_id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> usable_named_session(const HostRequest& request, std::string_view kind,
                                                const std::string& user) {
    const auto id = _known_session_id(request.http.decoded_prefix(kSessionHeaderBytes));
    if (!id) return std::nullopt;
    try {
        SqliteCacheBase& store = _get_backend();
        const Value session_user = store.get_base(*id, "user_name");
        if (store.get_base(*id, "login_kind") != Value(std::string(kind)) || !session_user.is_string())
            return std::nullopt;
        const std::string& owner = session_user.get_ref<const std::string&>();
        if (!user.empty() && user != owner) return std::nullopt;
        if (!store.use_xmla_session(*id, session_idle_limit(request.app_config))) return std::nullopt;
        if (kind == kBasicLogin) {
            if (!in_users(request.app_config, owner)) {
                purge_user_sessions(owner, std::string(kBasicLogin));
                return std::nullopt;
            }
            if (store.get_base(*id, "user_groups") != basic_user_groups(request.app_config, owner)) {
                purge_user_sessions(owner, std::string(kBasicLogin), owner);
                return std::nullopt;
            }
        }
        return id;
    } catch (const std::exception&) {
        return std::nullopt;  // a store that fails here fails the request's own reads next; here it admits none
    }
}

void log_refused_login(std::string_view what, std::string_view user, const HttpRequest& request) {
    logger().info("Refused {} of {} from {}", what, log_escape(user), request.remote_addr);
}

std::optional<std::string> verify_password(const HostRequest& request, const std::string& username,
                                           const std::string& password) {
    std::optional<std::string> key;
    if (username.empty() || password.empty()) {
        key = usable_named_session(request, kBasicLogin, username);
    } else {
        const Value& stored = get_or_none(request.app_config.at("USERS"), username);
        if (stored.is_string() && secrets_equal(stored.get_ref<const std::string&>(), password)) {
            write_basic_identity(request.app_config, username);
            key = username;
        }
    }
    if (!key && !username.empty()) log_refused_login("Basic login", username, request.http);
    return key;
}

void end_stale_sessions(const Value& app_config) {
    SqliteCacheBase& store = _get_backend();
    store.drop_idle_sessions(session_idle_limit(app_config));
    // Settings without USERS admit no Basic user at all; their records are left for settings that do.
    if (!get_or_none(app_config, "USERS").is_object()) return;
    for (const auto& user : store.record_users())
        if (!in_users(app_config, user)) purge_user_sessions(user, std::string(kBasicLogin));
}

void send_olap_reply(HttpResponse& res, std::optional<std::string> reply) {
    if (!reply) return send_server_error(res);
    res.status = 200;
    res.set_content(std::move(*reply), kHtmlUtf8);
}

void send_server_error(HttpResponse& res) {
    res.status = 500;
    res.headers.clear();
    res.set_content("Internal Server Error", std::string(kHtmlUtf8));
}

void unified_auth(const HostRequest& request, HttpResponse& res) {
    if (!request.remote_user.empty()) return _ad_auth_flow(request, res);
    BasicCredentials creds;
    if (request.http.has_header("Authorization")) {
        if (auto decoded = decode_basic_credentials(request.http.get_header_value("Authorization"), false))
            creds = std::move(*decoded);
    }
    const auto key = verify_password(request, creds.user, creds.password);
    if (!key) return send_challenge(res);
    send_olap_reply(res, request.olap(*key, request.app_config, request.http.decoded_body()));
}

} // namespace qv
