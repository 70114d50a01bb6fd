// Output shapes that a module defines exactly. The runtime's check (an output holds at least
// the values a module reads) lets a larger output through; where the module knows the whole
// shape, a different one is a model of another kind (a face enhancer or an upscaler under the
// colorizer's file name) whose values would be read as if they were its own.
#ifndef KESTRIX_MODEL_CONTRACT_H
#define KESTRIX_MODEL_CONTRACT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <vector>

// True when `shape` is `want` once the leading 1s of both are dropped ([1, 2, 512, 512] and
// [2, 512, 512] are one shape).
inline bool kx_shape_is(const std::vector<int64_t> &shape, std::initializer_list<int64_t> want) {
    size_t a = 0;
    while (a < shape.size() && shape[a] == 1) ++a;
    const int64_t *b = want.begin();
    while (b != want.end() && *b == 1) ++b;
    if (shape.size() - a != (size_t)(want.end() - b)) return false;
    for (; a < shape.size(); ++a, ++b)
        if (shape[a] != *b) return false;
    return true;
}

// "[1, 3, 512, 512]" in `buf` (cut to its size); returns buf.
inline const char *kx_shape_text(const std::vector<int64_t> &shape, char *buf, size_t size) {
    size_t at = 0;
    buf[0] = '\0';
    for (size_t i = 0; i <= shape.size() && at < size; ++i) {
        const int n = i == shape.size() ? snprintf(buf + at, size - at, "]")
                                        : snprintf(buf + at, size - at, "%s%lld", i ? ", " : "[", (long long)shape[i]);
        if (n < 0) break;
        at += (size_t)n;
    }
    if (shape.empty()) snprintf(buf, size, "[]");
    return buf;
}

#endif
