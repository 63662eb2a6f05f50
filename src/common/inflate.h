#pragma once
// zlib inflation of gzip and deflate bodies, bounded in size.
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

//! Inflates `body` with zlib's `window_bits` (15 + 32: gzip or zlib, told apart by the header; 15: zlib).
//! Throws std::length_error as soon as the result would pass `max_size` bytes (nothing beyond it is ever
//! held), std::runtime_error for a damaged body. With `prefix_only`, returns the first `max_size` bytes
//! instead of throwing, inflating no further.
std::string zlib_inflate(std::string_view body, int window_bits, size_t max_size, bool prefix_only = false);

//! Whether `body` begins with the gzip magic bytes.
inline bool looks_gzipped(std::string_view body) {
    return body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
           static_cast<unsigned char>(body[1]) == 0x8b;
}

} // namespace qv
