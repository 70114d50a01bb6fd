// libFuzzer target: arbitrary bytes as an image file through kx_image_load, then through the
// calls every job makes on a loaded image (clone, resize, planar conversion).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kestrix.h"

namespace {
char g_path[64];
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    snprintf(g_path, sizeof g_path, "/dev/shm/kx-fuzz-image-%d", (int)getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fopen(g_path, "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    kx_image *im = kx_image_load(g_path);
    if (im) {
        if (im->channels != 3 || im->width <= 0 || im->height <= 0) abort();
        kx_image *copy = kx_image_clone(im);
        kx_image *small = kx_image_resize(im, 7, 5);
        float *chw = kx_image_to_chw(small, 1, nullptr, nullptr);
        free(chw);
        kx_image_free(small);
        kx_image_free(copy);
        kx_image_free(im);
    }
    return 0;
}
