// Image file codecs: whole files held in memory decode to R, G, B pixels, and images encode to
// file bytes. JPEG through TurboJPEG, PNG through libspng, WebP through libwebp, the rest (read)
// and BMP (write) through stb. Keeps no state; every failure comes back with a readable cause.
#ifndef KESTRIX_IMAGE_CODECS_H
#define KESTRIX_IMAGE_CODECS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrix.h"

enum kx_codec { KX_CODEC_JPEG, KX_CODEC_PNG, KX_CODEC_WEBP, KX_CODEC_BMP, KX_CODEC_OTHER };

// The codec a file's first bytes name (JPEG, PNG and WebP by signature; everything else is
// left to stb, which knows its own formats).
kx_codec kx_sniff_codec(const uint8_t *data, size_t size);

// A decoded file: `pixels` from malloc (released with free), width x height x 3 bytes.
struct kx_decoded {
    uint8_t *pixels = nullptr;
    int width = 0;
    int height = 0;
};

// Decodes `data` to R, G, B. A file declaring more than `max_pixels` pixels is refused from its
// header, before the pixel buffer exists. False with the cause in `why`.
bool kx_decode_file(const uint8_t *data, size_t size, int64_t max_pixels, kx_decoded *out,
                    std::string *why);

// The EXIF orientation (1..8) of a JPEG file, 1 when it has none or it cannot be read.
int kx_jpeg_orientation(const uint8_t *data, size_t size);

// Returns a copy of `pixels` (width x height x 3) turned upright for EXIF `orientation`;
// the new size goes to width/height. Null when out of memory.
uint8_t *kx_apply_orientation(const uint8_t *pixels, int *width, int *height, int orientation);

// Encoded file bytes, released by the destructor with the codec's own allocator.
struct kx_encoded {
    uint8_t *data = nullptr;
    size_t size = 0;
    void (*release)(void *) = nullptr;
    kx_encoded() = default;
    kx_encoded(const kx_encoded &) = delete;
    kx_encoded &operator=(const kx_encoded &) = delete;
    ~kx_encoded() {
        if (data && release) release(data);
    }
};

// Encodes `image` (1..4 channels) as `codec` (not KX_CODEC_OTHER); `quality` 1..100 for JPEG
// and WebP. False with the cause in `why`.
bool kx_encode_image(const kx_image *image, kx_codec codec, int quality, kx_encoded *out,
                     std::string *why);

#endif
