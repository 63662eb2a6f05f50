#pragma once
// Logging in to Google APIs with a service-account key file: the key's signed assertion (an RS256 JSON Web
// Token) is exchanged for an access token at the key's token_uri (the OAuth 2.0 JWT bearer grant).
//
// Access tokens live in memory only, in one cache for the process, per key and scope, and are reused until
// a minute before they expire: a request opens no new login while its user's token is fresh. Neither the
// private key, the assertion nor a token appears in an error text or a log line.
#include "connectors/http_client.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

//! Google refused the login (the text is Google's error and its description), or answered outside the
//! protocol.
struct GoogleAuthError : std::runtime_error {
    using runtime_error::runtime_error;
};

//! A service-account key file in Google's published JSON form.
struct ServiceAccountKey {
    std::string project_id;
    std::string private_key_id;
    std::string private_key;  //!< PEM, PKCS#8
    std::string client_email;
    std::string token_uri;

    //! Reads the key file at `path`. Throws std::runtime_error when it cannot be read and
    //! std::invalid_argument when it is no service-account key (type "service_account" with the five
    //! fields above, and a private key OpenSSL can read).
    static ServiceAccountKey load(const std::string& path);
};

//! The key's signed assertion for `scope`, issued at `issued_at` (seconds since the epoch) and valid for an
//! hour: header {"alg":"RS256","typ":"JWT","kid":private_key_id}, claims iss = client_email, scope,
//! aud = token_uri, iat and exp.
std::string signed_assertion(const ServiceAccountKey& key, std::string_view scope, std::int64_t issued_at);

//! `data` in Base64url without padding, as JSON Web Tokens write their parts.
std::string base64url(std::string_view data);

struct AccessToken {
    std::string value;
    std::chrono::steady_clock::time_point reuse_until;
};

//! One exchange of a fresh assertion for an access token, over `client`.
AccessToken fetch_access_token(HttpClient& client, const ServiceAccountKey& key, std::string_view scope);

//! The process's access tokens, one per key and scope; safe for every worker thread.
class AccessTokenCache {
public:
    //! The token of `key` for `scope`: the kept one while it may still be used, otherwise a fresh one
    //! fetched over `client` (and kept).
    std::string token(HttpClient& client, const ServiceAccountKey& key, std::string_view scope);
    //! Forgets the token of `key` for `scope` if it is still `token` (Google no longer accepts it).
    void forget(const ServiceAccountKey& key, std::string_view scope, const std::string& token);

    //! The one cache of the process.
    static AccessTokenCache& process();

private:
    std::mutex mutex_;
    std::map<std::string, AccessToken> tokens_;
};

} // namespace qv
