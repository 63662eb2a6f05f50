#pragma once
// Buffers for texts of many megabytes (replies, cached replies, compressed bodies).
#include <cstddef>
#include <string>

namespace qv {

//! Texts from this size on are large: their buffers are backed by huge pages where the kernel allows it.
inline constexpr size_t kLargeBufferBytes = size_t{4} << 20;

//! Makes `s` empty with room for `n` bytes. From kLargeBufferBytes on the fresh buffer is backed by huge
//! pages when the kernel offers them on request, so filling it costs a few page faults rather than one per
//! 4 KiB (on virtual machines each fault costs microseconds: 50 MB of small pages take longer to touch than
//! to copy).
void reserve_large(std::string& s, size_t n);

//! A text of `n` bytes (zeros) in a buffer from reserve_large, ready to be written over in place.
std::string large_text(size_t n);

} // namespace qv
