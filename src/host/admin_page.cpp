#include "host/admin_page.h"

#include "cache/cache.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/paths.h"
#include "host/basic_auth.h"
#include "host/config.h"
#include "host/ldap_client.h"
#include "host/windows_auth.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace qv {

namespace {

constexpr std::string_view kStyle = R"(*,*::before,*::after{box-sizing:border-box;margin:0;padding:0}
body{font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,sans-serif;background:#f0f2f5;color:#1a1a2e;min-height:100vh}
header{height:64px;background:#1a1a2e;color:#fff;padding:0 2rem;display:flex;align-items:center;justify-content:space-between}
.header-left{display:flex;align-items:center;gap:.85rem}
.header-left img{width:36px;height:36px;object-fit:contain}
h1{font-size:1.2rem;font-weight:600;letter-spacing:.03em}
.version{font-size:.78rem;background:#2d2d4e;padding:.25rem .65rem;border-radius:20px;color:#a0a8c0}
main{max-width:860px;margin:2.5rem auto;padding:0 1.5rem;display:grid;gap:1.25rem}
.card{background:#fff;border-radius:10px;padding:1.5rem 1.75rem;box-shadow:0 1px 4px rgba(0,0,0,.08)}
.card h2{font-size:.7rem;text-transform:uppercase;letter-spacing:.1em;color:#8890a4;margin-bottom:1rem}
.status-row{display:flex;align-items:center;gap:.75rem}
.dot{width:12px;height:12px;border-radius:50%;background:#22c55e;box-shadow:0 0 0 3px rgba(34,197,94,.2);flex-shrink:0}
.status-label{font-size:1rem;font-weight:500;color:#166534}
.meta{margin-top:.85rem;display:grid;grid-template-columns:repeat(auto-fill,minmax(200px,1fr));gap:.5rem .75rem}
.meta-item{font-size:.82rem;color:#5a6275}
.meta-item b{color:#1a1a2e;font-weight:500}
.links{display:flex;flex-wrap:wrap;gap:1rem}
.link-btn{display:inline-flex;align-items:center;gap:.45rem;padding:.6rem 1.1rem;border-radius:7px;text-decoration:none;font-size:.88rem;font-weight:500;transition:background .15s}
.link-btn svg{flex-shrink:0}
.link-btn.primary{background:#1a1a2e;color:#fff}
.link-btn.primary:hover{background:#2d2d4e}
.link-btn.secondary{background:#f0f2f5;color:#1a1a2e;border:1px solid #dde1ea}
.link-btn.secondary:hover{background:#e4e7ee}
.btn-danger{display:inline-flex;align-items:center;gap:.45rem;padding:.6rem 1.1rem;border-radius:7px;border:none;font-size:.88rem;font-weight:500;transition:background .15s;cursor:pointer;background:#fee2e2;color:#991b1b}
.btn-danger svg{flex-shrink:0}
.btn-danger:hover{background:#fecaca}
.alert-success{display:flex;align-items:center;gap:.5rem;font-size:.85rem;color:#166534;background:#dcfce7;border-radius:6px;padding:.5rem .9rem}
footer{text-align:center;font-size:.75rem;color:#9aa0b0;padding:2rem 0 1.5rem})";

constexpr std::string_view kSvgOpen =
    R"(<svg width="15" height="15" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" )"
    R"(stroke-linecap="round" stroke-linejoin="round">)";
constexpr std::string_view kTrashIcon =
    R"(<polyline points="3 6 5 6 21 6"/><path d="M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6"/>)"
    R"(<path d="M10 11v6"/><path d="M14 11v6"/><path d="M9 6V4a1 1 0 0 1 1-1h4a1 1 0 0 1 1 1v2"/></svg>)";
constexpr std::string_view kBookIcon =
    R"(<path d="M2 4h6a4 4 0 0 1 4 4v13a3 3 0 0 0-3-3H2z"/><path d="M22 4h-6a4 4 0 0 0-4 4v13a3 3 0 0 1 3-3h7z"/></svg>)";
constexpr std::string_view kMailIcon =
    R"(<rect x="2" y="4" width="20" height="16" rx="2"/><polyline points="22 6 12 13 2 6"/></svg>)";

// No other site may show the admin pages in a frame, where a click on its own page would press our buttons.
void forbid_framing(HttpResponse& res) {
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
}

// The key of the Clear Cache tokens: random, made once per process.
const std::string& token_key() {
    static const std::string key = random_bytes(32);
    return key;
}

void refuse_windows(HttpResponse& res) {
    res.status = 403;
    res.set_content("Access denied", std::string(kHtmlUtf8));
}

void refuse_basic(HttpResponse& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"Admin\"");
    res.set_content("Authentication required", std::string(kHtmlUtf8));
}

bool secret_matches(const Value& map, const std::string& user, const std::string& password) {
    const Value& stored = get_or_none(map, user);
    return stored.is_string() && secrets_equal(stored.get_ref<const std::string&>(), password);
}

std::vector<std::string> text_list(const Value& v) {
    std::vector<std::string> out;
    if (v.is_array())
        for (const auto& g : v)
            if (g.is_string()) out.push_back(g.get<std::string>());
    return out;
}

// "scheme://host[:port]" of an Origin or Referer value; empty when it has none.
std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const auto host_end = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, host_end));
}

// The page posts to its own server: a browser names the page's origin in Origin (or Referer) and it must
// be this server, as the Host header (or, behind a trusted proxy, X-Forwarded-Host) names it. Requests
// without either header do not come from another site's page.
bool same_origin(const HostRequest& request) {
    const auto& http = request.http;
    std::string origin = http.get_header_value("Origin");
    if (origin.empty() && http.has_header("Referer")) {
        origin = origin_of(http.get_header_value("Referer"));
        if (origin.empty()) return false;
    }
    if (origin.empty()) return !http.has_header("Origin");
    std::vector<std::string> hosts = {http.get_header_value("Host")};
    const Value& proxies = get_or_none(request.app_config, "TRUSTED_PROXIES");
    if (proxies.is_array())
        for (const auto& p : proxies)
            if (p.is_string() && p.get_ref<const std::string&>() == http.remote_addr)
                hosts.push_back(http.get_header_value("X-Forwarded-Host"));
    for (const auto& host : hosts)
        if (!host.empty() && (origin == "http://" + host || origin == "https://" + host)) return true;
    return false;
}

} // namespace

std::optional<std::string> admin_required(const HostRequest& request, HttpResponse& res) {
    const Value& config = request.app_config;
    const Value& admin_groups = get_or_none(config, "ADMIN_GROUPS");
    if (!request.remote_user.empty()) {
        const std::string user = windows_user_name(request.remote_user);
        std::vector<std::string> groups;
        try {
            groups = _get_ad_groups(config, user);
        } catch (const std::exception&) {
            logger().error("Admin AD check failed for {}", log_escape(user));
            refuse_windows(res);
            return std::nullopt;
        }
        if (share_group(admin_groups, groups)) return std::string(kWindowsLogin) + "\n" + user;
        refuse_windows(res);
        return std::nullopt;
    }
    const auto creds = decode_basic_credentials(request.http.get_header_value("Authorization"), true);
    if (!creds) {
        refuse_basic(res);
        return std::nullopt;
    }
    const std::string login = std::string(kBasicLogin) + "\n" + creds->user + "\n" + creds->password;
    if (secret_matches(get_or_none(config, "OWNERS"), creds->user, creds->password)) return login;
    if (secret_matches(get_or_none(config, "USERS"), creds->user, creds->password) &&
        share_group(admin_groups, text_list(get_or_none(get_or_none(config, "USER_GROUPS"), creds->user))))
        return login;
    log_refused_login("admin login", creds->user, request.http);
    refuse_basic(res);
    return std::nullopt;
}

std::string clear_cache_token(std::string_view login) { return hex_encode(hmac_sha256(token_key(), login)); }

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string render(std::string_view server_db, bool cleared, std::string_view token) {
    const std::string checked_at = format_local_now("%Y-%m-%d %H:%M:%S");
    const std::string app = html_escape(APP_NAME), version = html_escape(VERSION),
                      email = html_escape(SUPPORT_EMAIL);
    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += fmt::format("<title>{} — Admin</title>\n<style>\n{}\n</style>\n</head>\n<body>\n", app, kStyle);
    page += fmt::format("<header>\n<div class=\"header-left\"><img src=\"/admin/logo\" alt=\"{} logo\"><h1>{}</h1></div>\n"
                        "<span class=\"version\">v{}</span>\n</header>\n<main>\n",
                        app, app, version);
    page += "<section class=\"card\">\n<h2>Service Status</h2>\n";
    page += "<div class=\"status-row\"><span class=\"dot\"></span><span class=\"status-label\">Server is running</span></div>\n";
    page += "<div class=\"meta\">\n";
    page += fmt::format("<div class=\"meta-item\"><b>Version</b>&nbsp;&nbsp;{}</div>\n", version);
    page += fmt::format("<div class=\"meta-item\"><b>DB Backend</b>&nbsp;&nbsp;{}</div>\n", html_escape(server_db));
    page += fmt::format("<div class=\"meta-item\"><b>Checked at</b>&nbsp;&nbsp;{}</div>\n", html_escape(checked_at));
    page += "</div>\n</section>\n";
    page += "<section class=\"card\">\n<h2>Actions</h2>\n<div class=\"links\">\n";
    page += fmt::format("<form method=\"post\" action=\"/admin/clear-cache\"><input type=\"hidden\" name=\"token\" "
                        "value=\"{}\"><button type=\"submit\" class=\"btn-danger\">{}{}Clear Cache</button></form>\n",
                        html_escape(token), kSvgOpen, kTrashIcon);
    if (cleared) page += "<span class=\"alert-success\">&#10003; Cache cleared successfully</span>\n";
    page += "</div>\n</section>\n";
    page += "<section class=\"card\">\n<h2>Resources</h2>\n<div class=\"links\">\n";
    page += fmt::format("<a class=\"link-btn primary\" href=\"{}\" target=\"_blank\">{}{}Documentation</a>\n",
                        html_escape(DOCS_URL), kSvgOpen, kBookIcon);
    page += fmt::format("<a class=\"link-btn secondary\" href=\"mailto:{}\">{}{}{}</a>\n", email, kSvgOpen,
                        kMailIcon, email);
    page += "</div>\n</section>\n</main>\n";
    page += fmt::format("<footer>{}</footer>\n", html_escape(VENDOR));
    if (cleared) page += "<script>history.replaceState(null,'','/admin')</script>\n";
    page += "</body>\n</html>\n";
    return page;
}

void admin_logo(const HostRequest&, HttpResponse& res) {
    const auto path = program_dir() / "static" / "qvlogo_icon.png";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    res.status = 200;
    res.set_content(bytes.str(), "image/png");
}

void admin(const HostRequest& request, HttpResponse& res) {
    forbid_framing(res);
    const auto login = admin_required(request, res);
    if (!login) return;
    const bool cleared = request.http.has_param("cleared") && request.http.get_param_value("cleared") == "1";
    const Value& server_db = get_or_none(request.app_config, "SERVER_DB");
    const std::string db = request.app_config.contains("SERVER_DB")
                               ? (server_db.is_string() ? server_db.get<std::string>()
                                  : server_db.is_null() ? "None" : server_db.dump())
                               : "—";
    res.status = 200;
    res.set_content(render(db, cleared, clear_cache_token(*login)), std::string(kHtmlUtf8));
}

void admin_clear_cache(const HostRequest& request, HttpResponse& res) {
    forbid_framing(res);
    const auto login = admin_required(request, res);
    if (!login) return;
    const bool token_matches = request.http.has_param("token") &&
                               secrets_equal(request.http.get_param_value("token"), clear_cache_token(*login));
    if (!same_origin(request) || !token_matches) {
        res.status = 403;
        res.set_content("Cross-site request refused", std::string(kHtmlUtf8));
        return;
    }
    clear_all_cache();
    res.status = 302;
    res.set_header("Location", "/admin?cleared=1");
}

} // namespace qv
