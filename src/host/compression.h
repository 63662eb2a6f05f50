#pragma once
// Response compression negotiated from Accept-Encoding: zstd, Brotli, gzip or deflate for text, XML and JSON
// bodies of 500 bytes or more.
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr size_t kCompressMinBytes = 500;

//! The coding to use for a request's Accept-Encoding: the named coding of the highest quality among "zstd",
//! "br", "gzip" and "deflate", ties broken in that order; none when the header names none of them (or only
//! with quality 0).
std::optional<std::string> negotiate_encoding(std::string_view accept_encoding);

//! Whether a response of this Content-Type is text-like enough to compress (image/png is not).
bool compressible_type(std::string_view content_type);

//! Compresses `body` with `coding` ("zstd" level 3, "br" quality 4 window 22, "gzip" level 6, "deflate" the
//! zlib format at its default level). Throws on a library failure or an unknown coding.
std::string compress_body(std::string_view body, std::string_view coding);

//! The reverse of compress_body. Throws std::length_error as soon as the result would pass `max_size`
//! bytes (nothing beyond it is ever held), std::invalid_argument for an unknown coding and another
//! exception for a damaged body.
std::string decompress_body(std::string_view body, std::string_view coding,
                            size_t max_size = std::numeric_limits<size_t>::max());

//! The first `max_size` bytes of decompress_body(body, coding): inflates no further, and a body shorter than
//! that comes back whole. Throws as decompress_body does, std::length_error aside.
std::string decompress_prefix(std::string_view body, std::string_view coding, size_t max_size);

} // namespace qv
