/*
 * Looks up the groups of one Active Directory user in one LDAP session that lasts for a single
 * call. The session binds with the configured account, finds the user's entry by logon name, and
 * then searches for the groups whose member attribute holds that entry's distinguished name. The
 * second search is built from the first one's result, so the order is fixed. Connections, results
 * and value arrays are held by owning handles, which lets a failed step throw without separate
 * clean-up code.
 */
#include "host/ldap_client.h"

#include "common/c_handles.h"
#include "common/text.h"

#include <lber.h>
#include <ldap.h>

#include <optional>

namespace qv {

namespace {

inline void ldap_release(LDAP* ld) { ldap_unbind_ext_s(ld, nullptr, nullptr); }
inline void ldap_msg_release(LDAPMessage* m) { ldap_msgfree(m); }
inline void ber_values_release(berval** v) { ber_bvecfree(v); }
using LdapConn = CHandle<LDAP, ldap_release>;
using LdapMessage = CHandle<LDAPMessage, ldap_msg_release>;
using LdapValues = CHandle<berval*, ber_values_release>;

// The reference points into the settings, so it holds only as long as ad does.
const std::string& text_setting(const Value& ad, const char* key) {
    const Value& v = ad.at(key);
    if (!v.is_string()) throw DirectoryError(std::string("CREDENTIAL_ACTIVE_DIRECTORY.") + key + " is not a text");
    return v.get_ref<const std::string&>();
}

LdapConn connect_and_bind(const Value& ad) {
    const std::string url = ldap_url(text_setting(ad, "server_address"));
    LDAP* raw = nullptr;
    // This only parses the address and allocates the handle; an unreachable server shows up at the
    // bind below.
    int rc = ldap_initialize(&raw, url.c_str());
    LdapConn ld(raw);
    if (rc != LDAP_SUCCESS) throw DirectoryError("cannot use the directory address: " + std::string(ldap_err2string(rc)));
    const int version = LDAP_VERSION3;
    // Must precede the bind: ldap_sasl_bind_s refuses a handle set to version 2.
    ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    // Active Directory answers a search from the domain root with referrals to other partitions;
    // the library would otherwise follow them with anonymous connections.
    ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);

    const std::string who = text_setting(ad, "username") + "@" + text_setting(ad, "domain_full");
    const std::string& password = text_setting(ad, "password");
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    rc = ldap_sasl_bind_s(ld.get(), who.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) throw DirectoryError("directory bind refused: " + std::string(ldap_err2string(rc)));
    return ld;
}

LdapMessage search(LDAP* ld, const std::string& base, const std::string& filter, const char* attribute) {
    char* attrs[] = {const_cast<char*>(attribute), nullptr};
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr,
                                     nullptr, nullptr, 0, &raw);
    // A failed search can still deliver a partial result, so it is owned before the check and
    // freed by the throw.
    LdapMessage res(raw);
    if (rc != LDAP_SUCCESS) throw DirectoryError("directory search failed: " + std::string(ldap_err2string(rc)));
    return res;
}

// The first value of `attribute` of `entry`, or none.
std::optional<std::string> first_value(LDAP* ld, LDAPMessage* entry, const char* attribute) {
    LdapValues values(ldap_get_values_len(ld, entry, attribute));
    if (!values || !values.get()[0]) return std::nullopt;
    const berval* v = values.get()[0];
    // Copied by length, as a value may hold NUL bytes, and before the handle frees the array.
    return std::string(v->bv_val, v->bv_len);
}

} // namespace

std::string ldap_filter_value(std::string_view value) {
    berval in{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
    berval out{0, nullptr};
    if (ldap_bv2escaped_filter_value(&in, &out) != 0) throw DirectoryError("cannot escape a filter value");
    std::string escaped(out.bv_val, out.bv_len);
    // For "a*b" the library allocates "a\2ab", which is copied above and has to be freed here.
    ber_memfree(out.bv_val);
    return escaped;
}

std::string ldap_search_base(std::string_view domain_full) {
    std::string base;
    for (const auto& part : split(domain_full, ".")) {
        if (!base.empty()) base += ",";
        base += "dc=" + part;
    }
    return base;
}

std::string ldap_url(std::string_view server_address) {
    if (server_address.find("://") != std::string_view::npos) return std::string(server_address);
    return "ldap://" + std::string(server_address);
}

std::vector<std::string> _get_ad_groups(const Value& app_config, const std::string& username) {
    const Value& ad = app_config.at("CREDENTIAL_ACTIVE_DIRECTORY");
    LdapConn ld = connect_and_bind(ad);
    const std::string base = ldap_search_base(text_setting(ad, "domain_full"));

    const LdapMessage users = search(
        ld.get(), base, "(&(objectClass=user)(sAMAccountName=" + ldap_filter_value(username) + "))",
        "distinguishedName");
    LDAPMessage* user = ldap_first_entry(ld.get(), users.get());
    if (!user) throw DirectoryError("no directory user with this logon name");
    const auto dn = first_value(ld.get(), user, "distinguishedName");
    if (!dn) throw DirectoryError("the directory user has no distinguishedName");

    // A name such as "CN=Doe\, Ann" holds a backslash, which must reach the filter as "\5c". No
    // matching group gives an empty list, not an error.
    const LdapMessage groups = search(ld.get(), base, "(member=" + ldap_filter_value(*dn) + ")", "cn");
    std::vector<std::string> names;
    for (LDAPMessage* e = ldap_first_entry(ld.get(), groups.get()); e; e = ldap_next_entry(ld.get(), e))
        if (auto cn = first_value(ld.get(), e, "cn")) names.push_back(std::move(*cn));
    return names;
}

} // namespace qv
