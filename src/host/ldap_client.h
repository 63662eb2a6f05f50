#pragma once
// The directory lookup of the Windows login: the Active Directory groups that list a user as a direct
// member, over LDAP version 3.
#include "common/value.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

//! A failed directory lookup (unreachable server, refused bind, failing search, unknown user).
struct DirectoryError : std::runtime_error {
    using runtime_error::runtime_error;
};

//! A filter assertion value escaped as RFC 4515 requires ("*", "(", ")", "\" and NUL as \XX; the library
//! also escapes bytes outside ASCII, which the server reads back as the same value).
std::string ldap_filter_value(std::string_view value);

//! "dc=a,dc=b,dc=c" for the domain "a.b.c".
std::string ldap_search_base(std::string_view domain_full);

//! The LDAP URL for `server_address`: used as it is when it names a scheme ("ldap://", "ldaps://"), else
//! "ldap://" is put before it.
std::string ldap_url(std::string_view server_address);

//! The `cn` of every group whose `member` is the user with this `sAMAccountName`, in the server's order.
//! Binds with the service account of `CREDENTIAL_ACTIVE_DIRECTORY` on a connection of its own. Throws on
//! every failure, a missing setting included.
std::vector<std::string> _get_ad_groups(const Value& app_config, const std::string& username);

} // namespace qv
