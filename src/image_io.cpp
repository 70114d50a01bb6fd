// Image record: life cycle, file decoding and encoding (stb), resizing, and the planar float
// layout that every model takes as input. Keeps no state.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "internal.h"
#include "stb_image.h"
#include "stb_image_resize2.h"
#include "stb_image_write.h"

namespace {

constexpr int kJpegQuality = 95;
constexpr int kFileChannels = 3;  // every decoded file becomes R, G, B

enum image_format { FORMAT_PNG, FORMAT_JPEG, FORMAT_BMP };

// The extension runs from the last '.' to the end (which may lie in a directory name).
image_format format_for_path(const char *path) {
    const char *dot = strrchr(path, '.');
    if (!dot) return FORMAT_PNG;
    if (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0) return FORMAT_JPEG;
    if (strcasecmp(dot, ".bmp") == 0) return FORMAT_BMP;
    return FORMAT_PNG;
}

}  // namespace

bool kx_image_size_ok(int64_t width, int64_t height, int64_t channels) {
    if (width <= 0 || height <= 0 || channels <= 0) return false;
    if (width > INT32_MAX || height > INT32_MAX || channels > INT32_MAX) return false;
    return width * height <= INT32_MAX / channels;
}

kx_image *kx_image_load(const char *path) {
    if (!path) return nullptr;
    // Refuse oversized files from their header, before the decoder allocates anything.
    int w = 0, h = 0, file_channels = 0;
    // A top-down BMP states its height as a negative number: the size is its magnitude.
    if (!stbi_info(path, &w, &h, &file_channels) ||
        !kx_image_size_ok(llabs(w), llabs(h), kFileChannels))
        return nullptr;
    uint8_t *pixels = stbi_load(path, &w, &h, &file_channels, kFileChannels);
    if (!pixels) return nullptr;
    if (!kx_image_size_ok(w, h, kFileChannels)) {
        stbi_image_free(pixels);
        return nullptr;
    }
    auto *image = static_cast<kx_image *>(malloc(sizeof(kx_image)));
    if (!image) {
        stbi_image_free(pixels);
        return nullptr;
    }
    image->data = pixels;
    image->width = w;
    image->height = h;
    image->channels = kFileChannels;
    return image;
}

namespace {

// A new record; `zeroed` false leaves the pixels for the caller to fill (clone copies them).
kx_image *alloc_image(int width, int height, int channels, bool zeroed) {
    if (!kx_image_size_ok(width, height, channels)) return nullptr;
    auto *image = static_cast<kx_image *>(malloc(sizeof(kx_image)));
    if (!image) return nullptr;
    // stbi_image_free is free() here, so loaded and created pixels share one allocator.
    const size_t bytes = (size_t)width * height * channels;
    image->data = static_cast<uint8_t *>(zeroed ? calloc(bytes, 1) : malloc(bytes));
    if (!image->data) {
        free(image);
        return nullptr;
    }
    image->width = width;
    image->height = height;
    image->channels = channels;
    return image;
}

}  // namespace

kx_image *kx_image_create(int width, int height, int channels) {
    return alloc_image(width, height, channels, true);
}

kx_image *kx_image_clone(const kx_image *image) {
    if (!image || !image->data) return nullptr;
    kx_image *copy = alloc_image(image->width, image->height, image->channels, false);
    if (!copy) return nullptr;
    memcpy(copy->data, image->data, (size_t)image->width * image->height * image->channels);
    return copy;
}

int kx_image_save(const kx_image *image, const char *path) {
    if (!image || !image->data || !path) return -1;
    int ok = 0;
    switch (format_for_path(path)) {
    case FORMAT_JPEG:
        ok = stbi_write_jpg(path, image->width, image->height, image->channels, image->data,
                            kJpegQuality);
        break;
    case FORMAT_BMP:
        ok = stbi_write_bmp(path, image->width, image->height, image->channels, image->data);
        break;
    case FORMAT_PNG:
        ok = stbi_write_png(path, image->width, image->height, image->channels, image->data,
                            image->width * image->channels);
        break;
    }
    return ok ? 0 : -1;
}

void kx_image_free(kx_image *image) {
    if (!image) return;
    if (image->data) stbi_image_free(image->data);
    free(image);
}

kx_image *kx_image_resize(const kx_image *image, int width, int height) {
    if (!image || !image->data) return nullptr;
    kx_image *out = kx_image_create(width, height, image->channels);
    if (!out) return nullptr;
    // Layout values 1..4 are one channel, two channels, RGB and RGBA; others stay zero-filled.
    if (image->channels >= 1 && image->channels <= 4) {
        stbir_resize_uint8_linear(image->data, image->width, image->height,
                                  image->width * image->channels, out->data, width, height,
                                  width * image->channels, (stbir_pixel_layout)image->channels);
    }
    return out;
}

float *kx_image_to_chw(const kx_image *image, int scale, const float *mean, const float *std) {
    if (!image || !image->data) return nullptr;
    const int w = image->width, h = image->height, c = image->channels;
    if (!kx_image_size_ok(w, h, c)) return nullptr;
    const size_t plane = (size_t)w * h;
    auto *out = static_cast<float *>(malloc(plane * c * sizeof(float)));
    if (!out) return nullptr;
    for (int k = 0; k < c; ++k) {
        const float m = mean ? mean[k] : 0.0f;
        const float s = std ? std[k] : 1.0f;
        // Each byte value converts the same way wherever it stands: one table of 256 results,
        // computed with the true divisions, replaces two divisions per pixel.
        float table[256];
        for (int v = 0; v < 256; ++v)
            table[v] = scale ? ((float)v / 255.0f - m) / s : ((float)v - m) / s;
        const uint8_t *src = image->data + k;
        float *dst = out + k * plane;
        for (size_t i = 0; i < plane; ++i) dst[i] = table[src[i * c]];
    }
    return out;
}

void kx_image_swap_rb(kx_image *image) {
    if (!image || !image->data || image->channels <= 2) return;
    const size_t n = (size_t)image->width * image->height;
    const int c = image->channels;
    for (size_t i = 0; i < n; ++i) {
        uint8_t *p = image->data + i * c;
        const uint8_t t = p[0];
        p[0] = p[2];
        p[2] = t;
    }
}
