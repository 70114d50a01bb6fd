// libFuzzer target: arbitrary bytes as an image file through kx_image_load (JPEG, PNG, WebP and
// the stb formats, EXIF orientation included), then through the calls every job makes on a
// loaded image (clone, resize, planar conversion). At exit it prints how many inputs each
// decoder family received, so a run shows its coverage per family.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/image_codecs.h"
#include "kestrix.h"

namespace {

// Decoded images are capped at 262144 pixels (512 x 512): larger claims are refused from the header in
// microseconds, instead of decoding gigabytes of zeros at a few inputs per second.
constexpr int64_t kMaxFuzzPixels = int64_t(1) << 18;
// Above this size the resize and planar conversion are skipped: they test nothing new there.
constexpr int64_t kMaxConvertPixels = int64_t(1) << 16;

char g_path[64];
std::atomic<uint64_t> g_runs[KX_CODEC_OTHER + 1];
const char *const FAMILY_NAMES[] = {"jpeg", "png", "webp", "bmp", "stb"};

void print_family_counts() {
    fprintf(stderr, "[fuzz_image_load] inputs per decoder family:");
    for (int i = 0; i <= KX_CODEC_OTHER; ++i)
        fprintf(stderr, " %s=%llu", FAMILY_NAMES[i], (unsigned long long)g_runs[i].load());
    fprintf(stderr, "\n");
}

// PNG chunks carry a CRC that almost every mutation breaks, so that the decoder would see
// little but its CRC check: the harness writes each chunk's correct CRC into a copy first.
uint32_t crc32_of(const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

void fix_png_crcs(std::vector<uint8_t> &png) {
    constexpr size_t kSignature = 8;
    for (size_t pos = kSignature; pos + 12 <= png.size();) {
        const uint32_t len = (uint32_t)png[pos] << 24 | (uint32_t)png[pos + 1] << 16 |
                             (uint32_t)png[pos + 2] << 8 | png[pos + 3];
        if (len > png.size() - pos - 12) return;
        const uint32_t crc = crc32_of(&png[pos + 4], len + 4);  // type and data
        for (int i = 0; i < 4; ++i) png[pos + 8 + len + i] = (uint8_t)(crc >> (24 - 8 * i));
        pos += 12 + len;
    }
}

// KX_FUZZ_FAMILY=jpeg|png|webp|stb keeps one run on one decoder: inputs of the other families
// return at once and add no coverage, so the corpus (seeded with that family) stays on it.
int g_family = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    snprintf(g_path, sizeof g_path, "/dev/shm/kx-fuzz-image-%d", (int)getpid());
    if (const char *family = getenv("KX_FUZZ_FAMILY"))
        for (int i = 0; i <= KX_CODEC_OTHER; ++i)
            if (strcmp(family, FAMILY_NAMES[i]) == 0) g_family = i;
    kestrix_set_max_image_pixels(kMaxFuzzPixels);
    atexit(print_family_counts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::atomic<uint64_t> total{0};
    const int family = kx_sniff_codec(data, size);
    if (g_family >= 0 && family != g_family) return 0;
    g_runs[family].fetch_add(1, std::memory_order_relaxed);
    if (++total % (1u << 20) == 0) print_family_counts();
    std::vector<uint8_t> fixed;
    if (family == KX_CODEC_PNG) {
        fixed.assign(data, data + size);
        fix_png_crcs(fixed);
        data = fixed.data();
    }
    FILE *f = fopen(g_path, "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    kx_image *im = kx_image_load(g_path);
    if (im) {
        if (im->channels != 3 || im->width <= 0 || im->height <= 0 ||
            (int64_t)im->width * im->height > kMaxFuzzPixels)
            abort();
        kx_image *copy = kx_image_clone(im);
        if (!copy) abort();
        if ((int64_t)im->width * im->height <= kMaxConvertPixels) {
            kx_image *small = kx_image_resize(im, 7, 5);
            float *chw = kx_image_to_chw(small, 1, nullptr, nullptr);
            free(chw);
            kx_image_free(small);
        }
        kx_image_free(copy);
        kx_image_free(im);
    }
    return 0;
}
