#include "common/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace qv {

void reserve_large(std::string& s, size_t n) {
    s.clear();
    s.reserve(n);
    if (n < kLargeBufferBytes) return;
    constexpr uintptr_t huge = uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<uintptr_t>(s.data());
    const uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const uintptr_t last = (begin + s.capacity()) & ~(huge - 1);
    // Advice only: a kernel without transparent huge pages leaves the buffer as it is.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::string large_text(size_t n) {
    std::string s;
    reserve_large(s, n);
    s.resize(n);
    return s;
}

} // namespace qv
