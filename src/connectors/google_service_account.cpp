/*
 * Turns a service-account key file into OAuth access tokens. ServiceAccountKey::load parses and
 * checks the file, signed_assertion builds and signs the JSON Web Token through OpenSSL, and
 * fetch_access_token posts it to the key's token_uri and reads the reply. AccessTokenCache::token
 * stands in front of that path: it answers from its map while an entry is fresh and otherwise runs
 * one login and stores the result. The map is the only state shared between threads, and each
 * access to it here holds mutex_. A caller whose token is turned down calls forget, so that the
 * next token call logs in again.
 */
#include "connectors/google_service_account.h"

#include "common/c_handles.h"
#include "common/crypto.h"
#include "common/text.h"
#include "common/value.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

namespace qv {

namespace {

using namespace std::chrono_literals;

using Bio = CHandle<BIO, BIO_free>;
using PrivateKey = CHandle<EVP_PKEY, EVP_PKEY_free>;
using DigestContext = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;

// Tokens are given up this long before Google says they expire, so that none runs out inside a request.
constexpr auto kExpiryMargin = 60s;

// The memory BIO reads `pem` in place without copying it, so the text must outlive the BIO. The
// key type is checked because RS256 needs a plain RSA key: an elliptic-curve key parses just as
// well but could not give such a signature.
PrivateKey read_private_key(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw std::runtime_error("OpenSSL: cannot read the private key");
    PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        throw std::invalid_argument("the service-account key's private_key is no RSA key in PEM form");
    return key;
}

// Signs in two passes: the call with a null buffer only reports the largest possible size, the
// second writes the signature. A 2048-bit key gives 256 bytes.
std::string rs256_signature(const std::string& pem, std::string_view data) {
    const PrivateKey key = read_private_key(pem);
    DigestContext ctx(EVP_MD_CTX_new());
    size_t size = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1)
        throw std::runtime_error("OpenSSL: cannot sign the service-account assertion");
    std::string signature(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw std::runtime_error("OpenSSL: cannot sign the service-account assertion");
    // The second call sets `size` to the bytes really written, which may be fewer than first
    // reported.
    signature.resize(size);
    return signature;
}

// The line breaks keep neighbouring fields apart, so that "ab" with "c" and "a" with "bc" give
// different keys. With private_key_id in it, a replaced key of the same account does not pick up
// the old key's token.
std::string cache_key(const ServiceAccountKey& key, std::string_view scope) {
    return key.token_uri + '\n' + key.client_email + '\n' + key.private_key_id + '\n' + std::string(scope);
}

} // namespace

ServiceAccountKey ServiceAccountKey::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("Cannot read the service-account key file {}", py_repr(path)));
    std::ostringstream text;
    text << in.rdbuf();
    Value doc;
    try {
        doc = Value::parse(text.str());
    } catch (const std::exception&) {
        throw std::invalid_argument(fmt::format("The key file {} is not JSON", py_repr(path)));
    }
    if (!doc.is_object() || doc.value("type", std::string()) != "service_account")
        throw std::invalid_argument(fmt::format("The key file {} is no service-account key", py_repr(path)));
    ServiceAccountKey key;
    // Pairs each member with its JSON name, so one loop both checks and copies. A field that is
    // absent, empty or not a string is refused by name; its content is never put into the error
    // text.
    for (auto [field, name] : {std::pair{&key.project_id, "project_id"},
                               std::pair{&key.private_key_id, "private_key_id"},
                               std::pair{&key.private_key, "private_key"},
                               std::pair{&key.client_email, "client_email"}, std::pair{&key.token_uri, "token_uri"}}) {
        const Value& v = get_or_none(doc, name);
        if (!v.is_string() || v.get_ref<const std::string&>().empty())
            throw std::invalid_argument(
                fmt::format("The service-account key file {} has no {}", py_repr(path), name));
        *field = v.get<std::string>();
    }
    read_private_key(key.private_key);  // refused now rather than at the first login
    return key;
}

// A 256-byte signature encodes to 344 characters ending in "==", which leaves 342.
std::string base64url(std::string_view data) {
    std::string s = base64_urlsafe_encode(data);
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

std::string signed_assertion(const ServiceAccountKey& key, std::string_view scope, std::int64_t issued_at) {
    Value header = Value::object();
    header["alg"] = "RS256";
    header["typ"] = "JWT";
    header["kid"] = key.private_key_id;
    Value claims = Value::object();
    claims["iss"] = key.client_email;
    claims["scope"] = scope;
    // The audience is the same address that fetch_access_token posts to; the two must stay equal.
    claims["aud"] = key.token_uri;
    claims["iat"] = issued_at;
    claims["exp"] = issued_at + 3600;
    // The signature covers this exact text, dot included, so the same string is both signed and
    // sent. Dumping the JSON a second time for sending would risk a mismatch.
    const std::string signed_part = base64url(header.dump()) + "." + base64url(claims.dump());
    return signed_part + "." + base64url(rs256_signature(key.private_key, signed_part));
}

AccessToken fetch_access_token(HttpClient& client, const ServiceAccountKey& key, std::string_view scope) {
    // The wall clock serves here because the server compares iat and exp with its own time. The
    // reuse limit below uses the steady clock, which does not jump when the system time is set.
    const auto now = std::chrono::system_clock::now();
    const std::int64_t issued_at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The grant type needs encoding for its colons. The assertion does not: Base64url characters
    // and dots stand unescaped in a form body.
    const std::string body = "grant_type=" + url_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                             "&assertion=" + signed_assertion(key, scope, issued_at);
    const HttpReply reply =
        client.post(key.token_uri, body,
                    {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"});
    // The body is parsed before the status is looked at, because a refusal also carries its reason
    // as JSON.
    Value doc;
    try {
        doc = Value::parse(reply.body);
    } catch (const std::exception&) {
        throw GoogleAuthError(
            fmt::format("The service-account login at {} answered HTTP {} without JSON", key.token_uri, reply.status));
    }
    if (reply.status != 200 || !doc.is_object()) {
        const std::string error = doc.is_object() ? doc.value("error", std::string()) : std::string();
        const std::string description =
            doc.is_object() ? doc.value("error_description", std::string()) : std::string();
        throw GoogleAuthError(fmt::format("Google refused the service-account login of {} (HTTP {}): {}{}{}",
                                          key.client_email, reply.status, error,
                                          description.empty() ? "" : ": ", description));
    }
    const Value& token = get_or_none(doc, "access_token");
    if (!token.is_string() || token.get_ref<const std::string&>().empty())
        throw GoogleAuthError("The service-account login answered without an access token");
    // Without a numeric expires_in the lifetime is 0 and reuse_until lies 60 s in the past: this
    // caller still gets the token, but the next one logs in again. With 3600 the token is reused
    // for 3540 s.
    const Value& expires_in = get_or_none(doc, "expires_in");
    const auto lifetime = std::chrono::seconds(expires_in.is_number() ? expires_in.get<std::int64_t>() : 0);
    return {token.get<std::string>(), std::chrono::steady_clock::now() + lifetime - kExpiryMargin};
}

// Two threads that miss the same entry at once both log in. Each returns its own token, and the
// later store replaces the earlier one.
std::string AccessTokenCache::token(HttpClient& client, const ServiceAccountKey& key, std::string_view scope) {
    const std::string id = cache_key(key, scope);
    {
        std::lock_guard lock(mutex_);
        const auto it = tokens_.find(id);
        if (it != tokens_.end() && std::chrono::steady_clock::now() < it->second.reuse_until)
            return it->second.value;
    }
    // Fetched outside the lock: a slow login holds up no other key.
    AccessToken fresh = fetch_access_token(client, key, scope);
    // Copied before `fresh` is moved into the map, and returned by value, since another thread may
    // replace or erase the entry once the lock is gone.
    std::string value = fresh.value;
    std::lock_guard lock(mutex_);
    tokens_[id] = std::move(fresh);
    return value;
}

// Comparing the token matters when several threads were refused with the same one: the first to
// return may already have stored a new token, which a late call must not throw away.
void AccessTokenCache::forget(const ServiceAccountKey& key, std::string_view scope, const std::string& token) {
    std::lock_guard lock(mutex_);
    const auto it = tokens_.find(cache_key(key, scope));
    if (it != tokens_.end() && it->second.value == token) tokens_.erase(it);
}

AccessTokenCache& AccessTokenCache::process() {
    // The language makes this initialisation happen once, even when several threads arrive
    // together.
    static AccessTokenCache cache;
    return cache;
}

} // namespace qv
