#pragma once
// Owners of C library handles: one wrapper, one place. Wrap the pointer as soon as the C call returns,
// then check the return code: several libraries hand back a handle that needs releasing even on failure.
#include <memory>

namespace qv {

template <auto Release>
struct CRelease {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p) Release(p);
    }
};
template <class T, auto Release>
using CHandle = std::unique_ptr<T, CRelease<Release>>;

} // namespace qv
