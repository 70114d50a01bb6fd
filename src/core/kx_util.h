// Small owning handles that every unit uses, so an early return can never leak a buffer.
#ifndef KESTRIX_KX_UTIL_H
#define KESTRIX_KX_UTIL_H

#include <cstdlib>
#include <memory>
#include <new>

#include "kestrix.h"

struct kx_image_deleter {
    void operator()(kx_image *im) const { kx_image_free(im); }
};
using kx_image_ptr = std::unique_ptr<kx_image, kx_image_deleter>;

// Buffers on the C heap: planar floats from kx_image_to_chw, malloc'd scratch.
struct kx_free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using kx_floats_ptr = std::unique_ptr<float, kx_free_deleter>;
using kx_bytes_ptr = std::unique_ptr<uint8_t, kx_free_deleter>;

// An array of `n` values, or null when memory runs out (never a throw across the C API).
template <class T>
std::unique_ptr<T[]> kx_alloc_array(size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

#endif
