#pragma once
// Small blocks of memory kept for reuse by the thread that freed them.
//
// A render makes and drops many small blocks of a few sizes: long texts, lists, the room for their items.
// The heap keeps only a handful of freed blocks of each size per thread for quick reuse; a render that drops
// forty texts at once sends most of them down its slow path, and the next render fetches them from there
// again. This pool keeps more: per thread, up to `bytes_per_size` bytes of freed blocks of each size up to
// `max_block`, handed out again last in, first out. Every block comes from the heap and goes back to it
// (when its size class is full, or when the thread ends), so a block may be freed on another thread than
// the one that made it: it joins that thread's blocks.
//
// Under AddressSanitizer the pool hands every request to the heap, so that a block used after it was freed
// is still found.
#include <cstddef>
#include <cstdint>
#include <new>

namespace qv::jinja::block_pool {

inline constexpr std::size_t granule = 16;          //!< sizes are rounded up to a multiple of this
inline constexpr std::size_t max_block = 256;       //!< larger blocks go to the heap directly
inline constexpr std::size_t bytes_per_size = 8192; //!< freed bytes kept per size class and thread

//! The size a request of `size` bytes gets (at most max_block): room a block may use beyond what was asked.
constexpr std::size_t rounded(std::size_t size) { return (size + granule - 1) / granule * granule; }

namespace detail {

struct FreeBlock {
    FreeBlock* next;
};
inline constexpr std::size_t classes = max_block / granule;

//! One thread's free blocks. Constant-initialised and trivially destructible, so that reaching it costs no
//! guard; the blocks are given back to the heap at thread end by a separate keeper (see keep()).
struct Lists {
    FreeBlock* head[classes];
    std::uint16_t count[classes];
    bool kept;   // the keeper that empties the lists at thread end is in place
    bool closed; // the thread is ending: freed blocks go to the heap
};
inline thread_local constinit Lists lists{};

//! Puts the keeper in place, or closes the lists when the thread is ending; false when closed.
bool keep() noexcept;

constexpr std::size_t class_of(std::size_t size) { return (size - 1) / granule; }

} // namespace detail

//! A block of at least `size` bytes (rounded(size) when pooled), aligned for any scalar.
inline void* allocate(std::size_t size) {
#ifndef __SANITIZE_ADDRESS__
    if (size - 1 < max_block) {
        const std::size_t c = detail::class_of(size);
        if (detail::FreeBlock* b = detail::lists.head[c]) {
            detail::lists.head[c] = b->next;
            --detail::lists.count[c];
            return b;
        }
        return ::operator new(rounded(size));
    }
#endif
    return ::operator new(size);
}

//! Frees a block that allocate(size) gave, `size` the same.
inline void deallocate(void* p, std::size_t size) noexcept {
#ifndef __SANITIZE_ADDRESS__
    if (size - 1 < max_block) {
        const std::size_t c = detail::class_of(size);
        auto& l = detail::lists;
        if (l.count[c] < bytes_per_size / rounded(size) && (l.kept || detail::keep())) {
            auto* b = static_cast<detail::FreeBlock*>(p);
            b->next = l.head[c];
            l.head[c] = b;
            ++l.count[c];
            return;
        }
    }
#endif
    ::operator delete(p);
}

//! A standard allocator over the pool, for the item lists of values.
template <class T> struct Allocator {
    using value_type = T;
    Allocator() = default;
    template <class U> Allocator(const Allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(block_pool::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { block_pool::deallocate(p, n * sizeof(T)); }
    template <class U> bool operator==(const Allocator<U>&) const noexcept { return true; }
};

} // namespace qv::jinja::block_pool
