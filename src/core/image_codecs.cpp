// Image file codecs: decoders from memory to R, G, B and encoders to memory, one per format,
// plus the EXIF orientation of camera JPEGs. Keeps no state.
#include "core/image_codecs.h"

#include <spng.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "internal.h"
#include "stb_image.h"
#include "stb_image_write.h"

namespace {

// Bytes per pixel of every decoded image: each decoder delivers this layout, so the size checks,
// the buffers and the orientation step all count in it.
constexpr int kRgb = 3;
// libspng refuses chunks (text, ICC profiles) above this size: no file of ours needs more, and
// a forged length must not make it buffer gigabytes.
constexpr size_t kPngChunkLimit = 64u << 20;
constexpr int kPngLevel = 1;          // zlib's fastest level, as OpenCV writes by default
constexpr int kPngStrategyRle = 3;    // zlib's Z_RLE, OpenCV's default PNG strategy
constexpr int kWebpMaxSide = 16383;   // the WebP format's own limit per side

// Causes of this unit (they follow the path in a job's error text).
const char WHY_TOO_LARGE[] = "too large: %lld x %lld pixels (limit %lld; see kestrix_set_max_image_pixels)";
const char WHY_NO_MEMORY[] = "out of memory";
const char WHY_UNSUPPORTED[] = "unsupported format";
const char WHY_JPEG_HEADER[] = "corrupt JPEG header (%s)";
const char WHY_JPEG_DATA[] = "truncated or corrupt JPEG data (%s)";
const char WHY_PNG[] = "truncated or corrupt PNG data (%s)";
const char WHY_WEBP_HEADER[] = "corrupt WebP header";
const char WHY_WEBP_ANIMATED[] = "unsupported format (animated WebP)";
const char WHY_WEBP_DATA[] = "truncated or corrupt WebP data";
const char WHY_STB[] = "truncated or corrupt data (%s)";
const char WHY_ENCODE_JPEG[] = "JPEG encoding failed (%s)";
const char WHY_ENCODE_PNG[] = "PNG encoding failed (%s)";
const char WHY_ENCODE_WEBP_SIZE[] = "WebP holds at most 16383 x 16383 pixels";
const char WHY_ENCODE_WEBP[] = "WebP encoding failed";
const char WHY_ENCODE_BMP[] = "BMP encoding failed";
const char WHY_CHANNELS[] = "cannot encode %d channels";

// The one libjpeg warning that leaves every pixel intact: stray bytes between two segments,
// which some cameras write. Every other warning means missing or damaged pixel data.
const char JPEG_BENIGN_WARNING[] = "extraneous bytes before marker";

// The attribute has the compiler check the arguments against the format. A text longer than 511
// characters is cut, not refused.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// True when a width x height file may be decoded: within the budget and within what a
// three-channel kx_image can hold.
bool size_allowed(int64_t width, int64_t height, int64_t max_pixels, std::string *why) {
    // The order matters: with both sides known to be positive and at most INT32_MAX, the product
    // stays below 2^62 and cannot overflow int64_t. Passing also means the decoders may cast the
    // sides to int.
    if (width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX &&
        width * height <= max_pixels && kx_image_size_ok(width, height, kRgb))
        return true;
    // The text names whichever limit is smaller: the caller's budget or INT32_MAX / 3 = 715827882
    // pixels, the most whose bytes still fit a 32-bit signed count.
    const int64_t limit = max_pixels < INT32_MAX / kRgb ? max_pixels : INT32_MAX / kRgb;
    *why = format(WHY_TOO_LARGE, (long long)width, (long long)height, (long long)limit);
    return false;
}

// The cast comes first so the whole product is computed in size_t, not int. The memory comes from
// malloc because the pixels end up with a caller who frees them on the standard heap; null when
// there is none.
uint8_t *alloc_rgb(int width, int height) {
    return static_cast<uint8_t *>(malloc((size_t)width * height * kRgb));
}

// These closers let every early return below release its library handle or buffer; a null pointer
// is never passed to them.
struct tj_closer {
    void operator()(void *h) const { tjDestroy(h); }
};
using tj_ptr = std::unique_ptr<void, tj_closer>;
struct spng_closer {
    void operator()(spng_ctx *c) const { spng_ctx_free(c); }
};
using spng_ptr = std::unique_ptr<spng_ctx, spng_closer>;
struct free_closer {
    void operator()(void *p) const { free(p); }
};
using bytes_ptr = std::unique_ptr<uint8_t, free_closer>;

uint16_t rd16(const uint8_t *p, bool big) { return big ? (uint16_t)(p[0] << 8 | p[1]) : (uint16_t)(p[1] << 8 | p[0]); }
// Each byte is widened before its shift: a plain int would overflow for a top byte of 0x80 or more
// shifted by 24. As with rd16, the caller checks that the bytes exist.
uint32_t rd32(const uint8_t *p, bool big) {
    return big ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]
               : (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

// The orientation entry of a TIFF block (the body of an EXIF segment), or 1.
int tiff_orientation(const uint8_t *t, size_t n) {
    constexpr uint16_t kOrientationTag = 0x0112, kShort = 3;
    constexpr size_t kEntry = 12;
    // The header is 8 bytes: byte order, the number 42, the offset of the first directory. This
    // test also keeps n - 2 below from wrapping round.
    if (n < 8) return 1;
    bool big;
    if (t[0] == 'M' && t[1] == 'M') big = true;
    else if (t[0] == 'I' && t[1] == 'I') big = false;
    else return 1;
    if (rd16(t + 2, big) != 42) return 1;
    const uint32_t ifd = rd32(t + 4, big);
    // The offset counts from the start of the block. It must lie past the header and leave room
    // for the two-byte entry count.
    if (ifd > n - 2 || ifd < 8) return 1;
    const size_t count = rd16(t + ifd, big);
    const uint8_t *entry = t + ifd + 2;
    for (size_t i = 0; i < count; ++i, entry += kEntry) {
        // The count comes from the file and may promise more entries than the block holds, so each
        // entry is checked to fit before it is read.
        if ((size_t)(entry - t) + kEntry > n) return 1;
        if (rd16(entry, big) != kOrientationTag) continue;
        // Only a single 16-bit value is accepted; an orientation stored in another shape counts as
        // upright.
        if (rd16(entry + 2, big) != kShort || rd32(entry + 4, big) != 1) return 1;
        const int v = rd16(entry + 8, big);  // a single short sits in the first half of the value
        // The result is always 1 to 8, which kx_apply_orientation relies on.
        return v >= 1 && v <= 8 ? v : 1;
    }
    return 1;
}

// CMYK as Adobe applications store it (inverted) to R, G, B: each channel times black.
void cmyk_to_rgb(const uint8_t *cmyk, uint8_t *rgb, size_t n) {
    // The stored values are inverted, so 255 means no ink and a product gives the light left over.
    // Adding 127 rounds to nearest: 200 with black 128 gives (25600 + 127) / 255 = 100. The
    // largest case, 255 x 255, gives 255 and still fits a byte.
    for (size_t i = 0; i < n; ++i, cmyk += 4, rgb += 3) {
        const unsigned k = cmyk[3];
        for (int c = 0; c < 3; ++c) rgb[c] = (uint8_t)((cmyk[c] * k + 127) / 255);
    }
}

// The header is read first so the size is judged before any pixel memory is allocated. Then come
// the pixels, the CMYK conversion and the orientation, in that order, since the last two work on
// whole buffers. `out` is written only once everything has succeeded.
bool decode_jpeg(const uint8_t *data, size_t size, int64_t max_pixels, kx_decoded *out,
                 std::string *why) {
    tj_ptr tj(tjInitDecompress());
    if (!tj) {
        *why = WHY_NO_MEMORY;
        return false;
    }
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), data, (unsigned long)size, &w, &h, &subsamp, &colorspace) != 0) {
        *why = format(WHY_JPEG_HEADER, tjGetErrorStr2(tj.get()));
        return false;
    }
    if (!size_allowed(w, h, max_pixels, why)) return false;
    // TurboJPEG turns YCCK into CMYK but neither of them into RGB, so both are decoded to four
    // channels and converted here.
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    const int pixel_format = cmyk ? TJPF_CMYK : TJPF_RGB;
    const int bpp = tjPixelSize[pixel_format];
    // Four bytes per pixel for CMYK, three otherwise; the row pitch passed to the decoder uses the
    // same bpp.
    bytes_ptr buf(static_cast<uint8_t *>(malloc((size_t)w * h * bpp)));
    if (!buf) {
        *why = WHY_NO_MEMORY;
        return false;
    }
    // Scan limit: a progressive file of thousands of tiny scans takes minutes to decode.
    if (tjDecompress2(tj.get(), data, (unsigned long)size, buf.get(), w, w * bpp, h, pixel_format,
                      TJFLAG_LIMITSCANS) != 0) {
        const char *msg = tjGetErrorStr2(tj.get());
        // The call also reports failure for a mere warning, although the pixels have been written.
        // The file is kept only if the error is of warning level and its text is the harmless one.
        if (tjGetErrorCode(tj.get()) != TJERR_WARNING || !strstr(msg, JPEG_BENIGN_WARNING)) {
            *why = format(WHY_JPEG_DATA, msg);
            return false;
        }
    }
    if (cmyk) {
        bytes_ptr rgb(alloc_rgb(w, h));
        if (!rgb) {
            *why = WHY_NO_MEMORY;
            return false;
        }
        cmyk_to_rgb(buf.get(), rgb.get(), (size_t)w * h);
        // The move frees the four-channel buffer; from here on buf holds R, G, B in either case,
        // as the orientation step expects.
        buf = std::move(rgb);
    }
    // The orientation is read from the file's own bytes, as the decoder does not apply it.
    const int orientation = kx_jpeg_orientation(data, size);
    if (orientation != 1) {
        // This exchanges w and h for orientations 5 to 8, so they may be copied to `out` only
        // afterwards.
        bytes_ptr upright(kx_apply_orientation(buf.get(), &w, &h, orientation));
        if (!upright) {
            *why = WHY_NO_MEMORY;
            return false;
        }
        buf = std::move(upright);
    }
    // release() hands the buffer to the caller; without it bytes_ptr would free the pixels on
    // return.
    out->pixels = buf.release();
    out->width = w;
    out->height = h;
    return true;
}

// The limits and the input buffer are set on the context before the header is read. The size is
// then checked before the pixel buffer exists, and the pixels are decoded before the trailing
// chunks.
bool decode_png(const uint8_t *data, size_t size, int64_t max_pixels, kx_decoded *out,
                std::string *why) {
    spng_ptr ctx(spng_ctx_new(0));
    if (!ctx) {
        *why = WHY_NO_MEMORY;
        return false;
    }
    spng_set_chunk_limits(ctx.get(), kPngChunkLimit, kPngChunkLimit);
    spng_set_png_buffer(ctx.get(), data, size);
    spng_ihdr ihdr;
    int rc = spng_get_ihdr(ctx.get(), &ihdr);
    if (rc != 0) {
        *why = format(WHY_PNG, spng_strerror(rc));
        return false;
    }
    if (!size_allowed(ihdr.width, ihdr.height, max_pixels, why)) return false;
    size_t bytes = 0;
    rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &bytes);
    // The library's own byte count must match what alloc_rgb reserves, because it is passed on as
    // the length of that buffer.
    if (rc != 0 || bytes != (size_t)ihdr.width * ihdr.height * kRgb) {
        *why = format(WHY_PNG, spng_strerror(rc));
        return false;
    }
    bytes_ptr buf(alloc_rgb((int)ihdr.width, (int)ihdr.height));
    if (!buf) {
        *why = WHY_NO_MEMORY;
        return false;
    }
    // No flags: alpha is dropped and no gamma applied, the colours stay as stored.
    rc = spng_decode_image(ctx.get(), buf.get(), bytes, SPNG_FMT_RGB8, 0);
    // The chunks after the pixels, through IEND: a cut file fails here even when its
    // compressed pixels happened to end before the cut.
    if (rc == 0) rc = spng_decode_chunks(ctx.get());
    // rc holds the first failure of the two calls above; the partly filled buffer goes with buf.
    if (rc != 0) {
        *why = format(WHY_PNG, spng_strerror(rc));
        return false;
    }
    out->pixels = buf.release();
    out->width = (int)ihdr.width;
    out->height = (int)ihdr.height;
    return true;
}

bool decode_webp(const uint8_t *data, size_t size, int64_t max_pixels, kx_decoded *out,
                 std::string *why) {
    WebPBitstreamFeatures features;
    // This reads only the header, which is enough to check the size before allocating.
    if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) {
        *why = WHY_WEBP_HEADER;
        return false;
    }
    // The simple decoding call below handles still images only, so an animation is named here
    // instead of being reported as corrupt data.
    if (features.has_animation) {
        *why = WHY_WEBP_ANIMATED;
        return false;
    }
    const int w = features.width, h = features.height;
    if (!size_allowed(w, h, max_pixels, why)) return false;
    bytes_ptr buf(alloc_rgb(w, h));
    if (!buf) {
        *why = WHY_NO_MEMORY;
        return false;
    }
    // The caller's buffer is filled directly, with tightly packed rows; null means failure. Alpha,
    // if the file has any, is dropped.
    if (!WebPDecodeRGBInto(data, size, buf.get(), (size_t)w * h * kRgb, w * kRgb)) {
        *why = WHY_WEBP_DATA;
        return false;
    }
    out->pixels = buf.release();
    out->width = w;
    out->height = h;
    return true;
}

// Takes whatever the signature check did not recognise, BMP among it. The size is checked twice:
// on the header before the load allocates, and on the sides the load itself reports.
bool decode_stb(const uint8_t *data, size_t size, int64_t max_pixels, kx_decoded *out,
                std::string *why) {
    // stb takes the length as an int, so a longer file would be cut or turn negative in the casts
    // below.
    if (size > INT_MAX) {
        *why = WHY_UNSUPPORTED;
        return false;
    }
    int w = 0, h = 0, file_channels = 0;
    if (!stbi_info_from_memory(data, (int)size, &w, &h, &file_channels)) {
        *why = WHY_UNSUPPORTED;
        return false;
    }
    // A top-down BMP states its height as a negative number: the size is its magnitude.
    if (!size_allowed(llabs(w), llabs(h), max_pixels, why)) return false;
    // Asking for three channels makes stb convert grey and drop alpha; file_channels still
    // receives the file's own count. w and h are written anew.
    uint8_t *pixels = stbi_load_from_memory(data, (int)size, &w, &h, &file_channels, kRgb);
    if (!pixels) {
        *why = format(WHY_STB, stbi_failure_reason());
        return false;
    }
    if (!size_allowed(w, h, max_pixels, why)) {
        // This pointer has no bytes_ptr around it, so the early return must free it by hand.
        stbi_image_free(pixels);
        return false;
    }
    out->pixels = pixels;  // stb allocates with the standard heap, as kx_image_free expects
    out->width = w;
    out->height = h;
    return true;
}

// `image` as tightly packed R, G, B (a copy for 1, 2 or 4 channels, else its own pixels).
const uint8_t *as_rgb(const kx_image *image, std::vector<uint8_t> *copy) {
    // The result points either into the image or into *copy, so both must outlive its use and the
    // caller must not free it. Rows are taken to be packed without padding. Alpha is dropped, not
    // blended.
    if (image->channels == kRgb) return image->data;
    const size_t n = (size_t)image->width * image->height;
    const int c = image->channels;
    copy->resize(n * kRgb);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *p = image->data + i * c;
        uint8_t *q = copy->data() + i * kRgb;
        if (c <= 2) q[0] = q[1] = q[2] = p[0];  // grey (and grey with alpha)
        else memcpy(q, p, kRgb);
    }
    return copy->data();
}

// Grey is encoded as a single channel; grey with alpha, RGB and RGBA all go through as_rgb, so no
// alpha reaches the file.
bool encode_jpeg(const kx_image *im, int quality, kx_encoded *out, std::string *why) {
    tj_ptr tj(tjInitCompress());
    if (!tj) {
        *why = WHY_NO_MEMORY;
        return false;
    }
    std::vector<uint8_t> copy;
    const bool grey = im->channels == 1;
    const uint8_t *pixels = grey ? im->data : as_rgb(im, &copy);
    // 4:2:0, libjpeg's own default at every quality (and OpenCV's).
    const int subsamp = grey ? TJSAMP_GRAY : TJSAMP_420;
    const int pixel_format = grey ? TJPF_GRAY : TJPF_RGB;
    // A null buffer tells TurboJPEG to allocate the output itself, which is why it must be freed
    // with tjFree.
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    // The pitch of 0 stands for tightly packed rows.
    if (tjCompress2(tj.get(), pixels, im->width, 0, im->height, pixel_format, &buf, &size, subsamp,
                    quality, 0) != 0) {
        *why = format(WHY_ENCODE_JPEG, tjGetErrorStr2(tj.get()));
        tjFree(buf);
        return false;
    }
    out->data = buf;
    out->size = size;
    // Each encoder stores the function that matches its library's allocator; the owner must free
    // the data through it, not by a fixed call.
    out->release = [](void *p) { tjFree(static_cast<unsigned char *>(p)); };
    return true;
}

bool encode_png(const kx_image *im, kx_encoded *out, std::string *why) {
    // Indexed by the channel count, with slot 0 as filler; kx_encode_image admits only 1 to 4.
    static const uint8_t kColourType[5] = {0, SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                           SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
    spng_ptr ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) {
        *why = WHY_NO_MEMORY;
        return false;
    }
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, kPngLevel);
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, kPngStrategyRle);
    // Sub stores each byte as its difference from the pixel to the left, so flat areas become runs
    // of zeros, which the run-length strategy packs well.
    spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
    spng_ihdr ihdr = {};
    ihdr.width = (uint32_t)im->width;
    ihdr.height = (uint32_t)im->height;
    ihdr.bit_depth = 8;
    ihdr.color_type = kColourType[im->channels];
    int rc = spng_set_ihdr(ctx.get(), &ihdr);
    const size_t bytes = (size_t)im->width * im->height * im->channels;
    // SPNG_FMT_PNG says the pixels already have the layout set in the header, so nothing is
    // converted; FINALIZE also writes the closing chunk.
    if (rc == 0) rc = spng_encode_image(ctx.get(), im->data, bytes, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t size = 0;
    // The buffer is fetched only after a successful encode. Otherwise png stays null and rc keeps
    // the cause for the text below.
    void *png = rc == 0 ? spng_get_png_buffer(ctx.get(), &size, &rc) : nullptr;
    if (!png) {
        *why = format(WHY_ENCODE_PNG, spng_strerror(rc));
        return false;
    }
    out->data = static_cast<uint8_t *>(png);  // the caller's now, from the standard heap
    out->size = size;
    out->release = free;
    return true;
}

bool encode_webp(const kx_image *im, int quality, kx_encoded *out, std::string *why) {
    // Checked before encoding so the user reads the actual limit instead of a general failure.
    if (im->width > kWebpMaxSide || im->height > kWebpMaxSide) {
        *why = WHY_ENCODE_WEBP_SIZE;
        return false;
    }
    std::vector<uint8_t> copy;
    uint8_t *buf = nullptr;
    // Only four channels keep their alpha; the others go through as_rgb. `copy` is declared
    // outside the expression so its pixels live until the encoder returns.
    const size_t size =
        im->channels == 4
            ? WebPEncodeRGBA(im->data, im->width, im->height, im->width * 4, (float)quality, &buf)
            : WebPEncodeRGB(as_rgb(im, &copy), im->width, im->height, im->width * kRgb, (float)quality, &buf);
    if (size == 0) {
        WebPFree(buf);
        *why = WHY_ENCODE_WEBP;
        return false;
    }
    out->data = buf;
    out->size = size;
    out->release = WebPFree;
    return true;
}

// stb hands over the file in pieces, in order; ctx is the vector that gathers them.
void append_bytes(void *ctx, void *data, int size) {
    auto *v = static_cast<std::vector<uint8_t> *>(ctx);
    v->insert(v->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

bool encode_bmp(const kx_image *im, kx_encoded *out, std::string *why) {
    std::vector<uint8_t> bytes;
    if (!stbi_write_bmp_to_func(append_bytes, &bytes, im->width, im->height, im->channels, im->data) ||
        bytes.empty()) {
        *why = WHY_ENCODE_BMP;
        return false;
    }
    // The vector frees its bytes on return, so they are copied to a block the caller can own. It
    // is never empty here, so a null can only mean lack of memory.
    out->data = static_cast<uint8_t *>(malloc(bytes.size()));
    if (!out->data) {
        *why = WHY_NO_MEMORY;
        return false;
    }
    memcpy(out->data, bytes.data(), bytes.size());
    out->size = bytes.size();
    out->release = free;
    return true;
}

}  // namespace

// Goes by content, not by file name. Each length test precedes its comparison, so empty or very
// short data is never read past its end. A BMP gives KX_CODEC_OTHER; KX_CODEC_BMP is for encoding
// only.
kx_codec kx_sniff_codec(const uint8_t *data, size_t size) {
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return KX_CODEC_JPEG;
    if (size >= 8 && memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) return KX_CODEC_PNG;
    // Bytes 4 to 7 hold the RIFF length, which varies from file to file and is left out of the
    // comparison.
    if (size >= 12 && memcmp(data, "RIFF", 4) == 0 && memcmp(data + 8, "WEBP", 4) == 0)
        return KX_CODEC_WEBP;
    return KX_CODEC_OTHER;
}

// True with `out` filled, its pixels then the caller's to free; or false with the cause in *why.
bool kx_decode_file(const uint8_t *data, size_t size, int64_t max_pixels, kx_decoded *out,
                    std::string *why) {
    switch (kx_sniff_codec(data, size)) {
    case KX_CODEC_JPEG: return decode_jpeg(data, size, max_pixels, out, why);
    case KX_CODEC_PNG: return decode_png(data, size, max_pixels, out, why);
    case KX_CODEC_WEBP: return decode_webp(data, size, max_pixels, out, why);
    default: return decode_stb(data, size, max_pixels, out, why);
    }
}

// Walks the segments from one length to the next until the first EXIF block, which decides.
// Anything missing or malformed gives 1, so bad metadata never makes the decode fail.
int kx_jpeg_orientation(const uint8_t *data, size_t size) {
    constexpr uint8_t kApp1 = 0xE1, kSos = 0xDA, kEoi = 0xD9;
    constexpr size_t kExifHeader = 6;  // "Exif\0\0"
    size_t pos = 2;                    // past the start-of-image marker
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF) return 1;
        const uint8_t marker = data[pos + 1];
        if (marker == 0xFF) {  // fill byte before a marker
            ++pos;
            continue;
        }
        if (marker == kSos || marker == kEoi) return 1;  // the metadata segments are over
        // The length is big-endian and counts its own two bytes but not the marker. For 00 10 it
        // is 16: the body has 14 bytes and the next marker lies at pos + 18.
        const size_t len = (size_t)data[pos + 2] << 8 | data[pos + 3];
        // A length below 2 would make body_len wrap round, and one past the end would let the EXIF
        // reader leave the data.
        if (len < 2 || pos + 2 + len > size) return 1;
        const uint8_t *body = data + pos + 4;
        const size_t body_len = len - 2;
        // Other data can share this marker, so the header text is compared too; a segment without
        // it is skipped.
        if (marker == kApp1 && body_len > kExifHeader && memcmp(body, "Exif\0\0", kExifHeader) == 0)
            return tiff_orientation(body + kExifHeader, body_len - kExifHeader);
        pos += 2 + len;
    }
    return 1;
}

// Fills a new buffer by finding, for each output pixel, the source pixel that belongs there. The
// input is not freed, and the sides change only on success; null when memory runs out.
uint8_t *kx_apply_orientation(const uint8_t *pixels, int *width, int *height, int orientation) {
    const int w = *width, h = *height;
    const bool swap = orientation >= 5;  // the four orientations that exchange the sides
    const int ow = swap ? h : w, oh = swap ? w : h;
    // Turning only exchanges the sides, so the byte count is the same in both shapes.
    auto *out = static_cast<uint8_t *>(malloc((size_t)w * h * kRgb));
    if (!out) return nullptr;
    for (int oy = 0; oy < oh; ++oy) {
        uint8_t *dst = out + (size_t)oy * ow * kRgb;
        for (int ox = 0; ox < ow; ++ox, dst += kRgb) {
            int sx = ox, sy = oy;
            // For example, a 3 x 2 image with orientation 6 becomes 2 x 3: output (0, 0) reads sx
            // = 0, sy = 2 - 1 - 0 = 1, so the bottom left pixel moves to the top left. Orientation
            // 1 leaves sx and sy alone and gives a plain copy.
            switch (orientation) {
            case 2: sx = w - 1 - ox; break;                      // mirrored
            case 3: sx = w - 1 - ox; sy = h - 1 - oy; break;     // upside down
            case 4: sy = h - 1 - oy; break;                      // mirrored upside down
            case 5: sx = oy; sy = ox; break;                     // transposed
            case 6: sx = oy; sy = h - 1 - ox; break;             // turned 90 degrees clockwise
            case 7: sx = w - 1 - oy; sy = h - 1 - ox; break;     // transversed
            case 8: sx = w - 1 - oy; sy = ox; break;             // turned 90 degrees anticlockwise
            default: break;
            }
            memcpy(dst, pixels + ((size_t)sy * w + sx) * kRgb, kRgb);
        }
    }
    *width = ow;
    *height = oh;
    return out;
}

bool kx_encode_image(const kx_image *image, kx_codec codec, int quality, kx_encoded *out,
                     std::string *why) {
    // Must come before the switch: encode_png uses the channel count as a table index.
    if (image->channels < 1 || image->channels > 4) {
        *why = format(WHY_CHANNELS, image->channels);
        return false;
    }
    // Quality matters to JPEG and WebP only. Any codec without a case of its own is written as
    // PNG.
    switch (codec) {
    case KX_CODEC_JPEG: return encode_jpeg(image, quality, out, why);
    case KX_CODEC_WEBP: return encode_webp(image, quality, out, why);
    case KX_CODEC_BMP: return encode_bmp(image, out, why);
    default: return encode_png(image, out, why);
    }
}
