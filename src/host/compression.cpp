#include "host/compression.h"

#include "common/inflate.h"
#include "common/large_buffer.h"
#include "common/text.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <memory>
#include <cstdlib>
#include <stdexcept>

namespace qv {

namespace {

constexpr std::array<std::string_view, 4> kCodings = {"zstd", "br", "gzip", "deflate"};

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The quality of one Accept-Encoding item ("gzip;q=0.5"); a malformed value counts as 1.
double item_quality(std::string_view params) {
    for (const auto& p : split(params, ";")) {
        const auto t = strip(p);
        if (t.size() > 2 && (t[0] == 'q' || t[0] == 'Q') && t[1] == '=') {
            return read_double(strip(t.substr(2))).value_or(1.0);
        }
    }
    return 1.0;
}

std::string zlib_compress(std::string_view body, int level, int window_bits) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib: deflateInit2 failed");
    std::string out = large_text(deflateBound(&zs, static_cast<uLong>(body.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const size_t produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate failed");
    out.resize(produced);
    return out;
}

// Appends `n` inflated bytes to `out`, refusing to go beyond `max_size`; with `prefix_only`, keeps what fits
// and returns true once `out` is full.
bool append_capped(std::string& out, const void* data, size_t n, size_t max_size, bool prefix_only) {
    if (n > max_size - out.size()) {
        if (!prefix_only) throw std::length_error("inflated body larger than " + std::to_string(max_size));
        out.append(static_cast<const char*>(data), max_size - out.size());
        return true;
    }
    out.append(static_cast<const char*>(data), n);
    return prefix_only && out.size() == max_size;
}

std::string decompress(std::string_view body, std::string_view coding, size_t max_size, bool prefix_only) {
    if (coding == "gzip") return zlib_inflate(body, 15 + 16, max_size, prefix_only);
    if (coding == "deflate") return zlib_inflate(body, 15, max_size, prefix_only);
    std::string out;
    std::array<uint8_t, 16384> chunk{};
    if (coding == "br") {
        std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
            BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
        if (!st) throw std::runtime_error("brotli: no decoder");
        size_t avail_in = body.size();
        const uint8_t* next_in = reinterpret_cast<const uint8_t*>(body.data());
        BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            size_t avail_out = chunk.size();
            uint8_t* next_out = chunk.data();
            r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
            if (append_capped(out, chunk.data(), chunk.size() - avail_out, max_size, prefix_only)) return out;
        }
        if (r != BROTLI_DECODER_RESULT_SUCCESS) throw std::runtime_error("brotli: bad stream");
        return out;
    }
    if (coding == "zstd") {
        std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> st(ZSTD_createDStream(), ZSTD_freeDStream);
        if (!st) throw std::runtime_error("zstd: no decoder");
        ZSTD_inBuffer in{body.data(), body.size(), 0};
        size_t rc = 1;
        while (rc != 0) {
            ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
            rc = ZSTD_decompressStream(st.get(), &o, &in);
            if (ZSTD_isError(rc)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(rc));
            if (append_capped(out, chunk.data(), o.pos, max_size, prefix_only)) return out;
            if (rc != 0 && in.pos == in.size && o.pos < o.size) throw std::runtime_error("zstd: truncated frame");
        }
        return out;
    }
    throw std::invalid_argument("unknown content coding " + std::string(coding));
}

} // namespace

std::optional<std::string> negotiate_encoding(std::string_view accept_encoding) {
    std::optional<std::string> best;
    double best_q = 0.0;
    size_t best_rank = kCodings.size();
    for (const auto& item : split(accept_encoding, ",")) {
        const auto semi = item.find(';');
        const std::string name = lower_ascii(strip(std::string_view(item).substr(0, semi)));
        size_t rank = 0;
        while (rank < kCodings.size() && kCodings[rank] != name) ++rank;
        if (rank == kCodings.size()) continue;
        const double q = semi == std::string::npos ? 1.0 : item_quality(std::string_view(item).substr(semi + 1));
        if (!(q > 0.0)) continue;  // q=0 means "not acceptable"
        if (!best || q > best_q || (q == best_q && rank < best_rank)) {
            best = std::string(kCodings[rank]);
            best_q = q;
            best_rank = rank;
        }
    }
    return best;
}

bool compressible_type(std::string_view content_type) {
    const std::string mime = lower_ascii(strip(content_type.substr(0, content_type.find(';'))));
    static constexpr std::array<std::string_view, 8> types = {
        "text/html",       "text/plain",       "text/xml",        "text/css",
        "text/javascript", "application/json", "application/xml", "application/javascript"};
    for (const auto t : types)
        if (mime == t) return true;
    return false;
}

std::string compress_body(std::string_view body, std::string_view coding) {
    if (coding == "gzip") return zlib_compress(body, 6, 15 + 16);
    if (coding == "deflate") return zlib_compress(body, Z_DEFAULT_COMPRESSION, 15);
    if (coding == "br") {
        size_t size = BrotliEncoderMaxCompressedSize(body.size());
        if (size == 0) size = body.size() + 1024;
        std::string out = large_text(size);
        if (!BrotliEncoderCompress(4, 22, BROTLI_MODE_GENERIC, body.size(),
                                   reinterpret_cast<const uint8_t*>(body.data()), &size,
                                   reinterpret_cast<uint8_t*>(out.data())))
            throw std::runtime_error("brotli: compression failed");
        out.resize(size);
        return out;
    }
    if (coding == "zstd") {
        std::string out = large_text(ZSTD_compressBound(body.size()));
        const size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 3);
        if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
        out.resize(n);
        return out;
    }
    throw std::invalid_argument("unknown content coding " + std::string(coding));
}

std::string decompress_body(std::string_view body, std::string_view coding, size_t max_size) {
    return decompress(body, coding, max_size, false);
}

std::string decompress_prefix(std::string_view body, std::string_view coding, size_t max_size) {
    return decompress(body, coding, max_size, true);
}

} // namespace qv
