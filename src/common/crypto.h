#pragma once
// Digests, Base64 and random ids (OpenSSL).
#include <optional>
#include <string>
#include <string_view>

namespace qv {

//! Raw SHA-1 digest (20 bytes) of `data`.
std::string sha1(std::string_view data);
//! Raw SHA-256 digest (32 bytes) of `data`.
std::string sha256(std::string_view data);
//! Raw HMAC-SHA-256 (32 bytes) of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);
//! Standard Base64 with padding.
std::string base64_encode(std::string_view data);
//! URL-safe Base64 ("-" and "_") with padding.
std::string base64_urlsafe_encode(std::string_view data);
//! Lenient standard Base64 decoding: characters outside the alphabet are skipped, decoding stops at the
//! padding that completes a quantum; leftover bits that make no byte give no value.
std::optional<std::string> base64_decode(std::string_view text);
//! Lower-case hexadecimal form of `data`.
std::string hex_encode(std::string_view data);
//! `n` cryptographically random bytes.
std::string random_bytes(size_t n);
//! A random UUID (version 4), lower case, 36 characters.
std::string uuid4();
//! An XMLA session id: groups of 8-4-4-4-12 characters drawn from digits and upper-case letters by a
//! cryptographically secure generator, joined by "-".
std::string new_session_id();

} // namespace qv
