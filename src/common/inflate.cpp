#include "common/inflate.h"

#include <zlib.h>

#include <array>
#include <stdexcept>

namespace qv {

std::string zlib_inflate(std::string_view body, int window_bits, size_t max_size, bool prefix_only) {
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) throw std::runtime_error("zlib: inflateInit2 failed");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    std::string out;
    std::array<char, 16384> chunk{};
    int rc = Z_OK;
    try {
        while (rc != Z_STREAM_END) {
            zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
            zs.avail_out = static_cast<uInt>(chunk.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("zlib: inflate failed");
            const size_t n = chunk.size() - zs.avail_out;
            if (n > max_size - out.size()) {
                if (!prefix_only) throw std::length_error("inflated body larger than " + std::to_string(max_size));
                out.append(chunk.data(), max_size - out.size());
                break;
            }
            out.append(chunk.data(), n);
        }
    } catch (...) {
        inflateEnd(&zs);
        throw;
    }
    inflateEnd(&zs);
    return out;
}

} // namespace qv
