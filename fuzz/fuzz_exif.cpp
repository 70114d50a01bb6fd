// libFuzzer target: the EXIF orientation of JPEG files. The first byte picks what the rest is:
// a whole file's marker segments as they are, or the TIFF block of an EXIF segment that the
// harness wraps in a start-of-image marker and an APP1 header (so mutations reach the TIFF
// entries instead of breaking the markers). The orientation found must be 1..8, and turning
// a small image upright by it must move every pixel once, exchanging the sides for 5..8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/image_codecs.h"

namespace {

constexpr size_t kMaxSegment = 65533 - 8;  // an APP1 length field holds 65535, its own two bytes included
constexpr int kMaxSide = 16;

uint64_t g_found[9];

void print_counts() {
    fprintf(stderr, "[fuzz_exif] inputs per orientation:");
    for (int o = 1; o <= 8; ++o) fprintf(stderr, " %d=%llu", o, (unsigned long long)g_found[o]);
    fprintf(stderr, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    atexit(print_counts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint8_t mode = data[0];
    const int w = 1 + data[1] % kMaxSide, h = 1 + data[2] % kMaxSide;
    data += 3;
    size -= 3;
    std::vector<uint8_t> file;
    if (mode & 1) {
        const size_t body = size < kMaxSegment ? size : kMaxSegment;
        const size_t len = 2 + 6 + body;
        const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE1, (uint8_t)(len >> 8), (uint8_t)len, 'E', 'x', 'i', 'f', 0, 0};
        file.assign(head, head + sizeof head);
        file.insert(file.end(), data, data + body);
    } else {
        file.assign(data, data + size);
    }
    const int orientation = kx_jpeg_orientation(file.data(), file.size());
    if (orientation < 1 || orientation > 8) abort();
    ++g_found[orientation];

    // Pixel i holds its own index, so the upright copy must hold every index once.
    std::vector<uint8_t> pixels((size_t)w * h * 3);
    for (int i = 0; i < w * h; ++i) {
        pixels[(size_t)i * 3] = (uint8_t)i;
        pixels[(size_t)i * 3 + 1] = (uint8_t)(i >> 8);
        pixels[(size_t)i * 3 + 2] = 0x5A;
    }
    int ow = w, oh = h;
    uint8_t *up = kx_apply_orientation(pixels.data(), &ow, &oh, orientation);
    if (!up) return 0;
    const bool swapped = orientation >= 5;
    if (ow != (swapped ? h : w) || oh != (swapped ? w : h)) abort();
    std::vector<uint8_t> seen((size_t)w * h, 0);
    for (int i = 0; i < w * h; ++i) {
        const uint8_t *p = up + (size_t)i * 3;
        const int index = p[0] | p[1] << 8;
        if (p[2] != 0x5A || index >= w * h || seen[(size_t)index]++) abort();
    }
    if (orientation == 1 && memcmp(up, pixels.data(), pixels.size()) != 0) abort();
    free(up);
    return 0;
}
