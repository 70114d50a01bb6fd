// The benchmarks' moving-face frames: a drifting pattern with a face pasted at (x, y). Uses the
// public header only, so a benchmark built on it also builds against an older library.
#ifndef KESTRIX_BENCH_FRAMES_H
#define KESTRIX_BENCH_FRAMES_H

#include <cstdint>
#include <cstring>

#include "kestrix.h"

namespace kxb {

// Frame `i` of w x h with `face` (3 channels) pasted with its top-left corner at (x, y), inside
// the frame; null when out of memory. The caller frees it.
inline kx_image *face_frame(const kx_image *face, int w, int h, int i, int x0, int y0) {
    kx_image *f = kx_image_create(w, h, 3);
    if (!f) return nullptr;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) f->data[((size_t)y * w + x) * 3 + c] = (uint8_t)((x / 7 + y / 5 + c * 60 + i) & 255);
    for (int y = 0; y < face->height; ++y)
        memcpy(f->data + ((size_t)(y0 + y) * w + x0) * 3, face->data + (size_t)y * face->width * 3,
               (size_t)face->width * 3);
    return f;
}

}  // namespace kxb

#endif
