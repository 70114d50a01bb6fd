// Image record: life cycle, reading and writing image files (decoders and encoders in
// image_codecs.cpp), resizing, and the planar float layout that every model takes as input.
// State: the output quality and the decode pixel budget, and each thread's last file-error cause.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/file_replace.h"
#include "core/image_codecs.h"
#include "core/kx_util.h"
#include "internal.h"
#include "stb_image_resize2.h"

namespace {

constexpr int kFileChannels = 3;                          // every decoded file becomes R, G, B
// Files are read whole; stb takes sizes as int, and no image within the budget needs more.
constexpr off_t kMaxFileBytes = INT32_MAX;
constexpr size_t kCauseSize = 512;

// The cause of this thread's last failed load or save ("" after a null path).
thread_local char g_cause[kCauseSize] = "";
thread_local int g_cause_code = KESTRIX_OK;  // the KESTRIX_E_* code of that cause

// Causes of this unit; they follow the path in a job's error text.
const char WHY_NOT_FOUND[] = "not found";
const char WHY_DENIED[] = "permission denied";
const char WHY_DIRECTORY[] = "is a directory";
const char WHY_NOT_REGULAR[] = "not a regular file";
const char WHY_EMPTY[] = "empty file";
const char WHY_FILE_TOO_LARGE[] = "too large: %lld bytes";
const char WHY_READ[] = "read failed: %s";
const char WHY_OPEN[] = "cannot open: %s";
const char WHY_NO_MEMORY[] = "out of memory";
const char WHY_BAD_IMAGE[] = "not a valid image record";
const char WHY_WRITE[] = "write failed: %s";
// Error texts of the image records.
const char ERR_BAD_SIZE[] = "Invalid image size: %d x %d x %d (each above 0, at most 2^31 - 1 bytes in all)";
const char ERR_NO_MEMORY[] = "Out of memory for a %d x %d x %d image";
const char ERR_NO_IMAGE[] = "No image given (null or without pixels)";
// Standard-error line of this unit.
const char LINE_UNKNOWN_EXTENSION[] = "[kestrix] Warning: unknown image extension %s, writing PNG to %s\n";

void set_cause(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_cause(int code, const char *fmt, ...) {
    g_cause_code = code;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_cause, sizeof g_cause, fmt, ap);
    va_end(ap);
}

// A decoder's refusal: beyond the pixel budget, out of memory, or a file it cannot read.
int decode_code(const std::string &why) {
    if (why.compare(0, 9, "too large") == 0) return KESTRIX_E_LIMIT;
    if (why == WHY_NO_MEMORY) return KESTRIX_E_MEMORY;
    return KESTRIX_E_FORMAT;
}

// The open errors a user can act on get a plain name; the rest the system's text.
void set_open_cause(int err) {
    if (err == ENOENT || err == ENOTDIR) set_cause(KESTRIX_E_NOT_FOUND, "%s", WHY_NOT_FOUND);
    else if (err == EACCES || err == EPERM) set_cause(KESTRIX_E_IO, "%s", WHY_DENIED);
    else set_cause(KESTRIX_E_IO, WHY_OPEN, strerror(err));
}

// The extension runs from the last '.' to the end (which may lie in a directory name); a path
// without one is PNG, and so is every extension no encoder is named by, with a warning.
kx_codec codec_for_path(const char *path) {
    const char *dot = strrchr(path, '.');
    if (!dot) return KX_CODEC_PNG;
    if (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0) return KX_CODEC_JPEG;
    if (strcasecmp(dot, ".bmp") == 0) return KX_CODEC_BMP;
    if (strcasecmp(dot, ".webp") == 0) return KX_CODEC_WEBP;
    if (strcasecmp(dot, ".png") != 0) fprintf(stderr, LINE_UNKNOWN_EXTENSION, dot, path);
    return KX_CODEC_PNG;
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

// The whole of a regular file, from the standard heap. Never blocks on a FIFO or device:
// the open does not wait for a writer, and anything but a regular file is refused.
uint8_t *read_whole_file(const char *path, size_t *size) {
    fd_closer f{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0) {
        set_open_cause(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(f.fd, &st) != 0) {
        set_cause(KESTRIX_E_IO, WHY_READ, strerror(errno));
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        set_cause(KESTRIX_E_IO, "%s", WHY_DIRECTORY);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        set_cause(KESTRIX_E_IO, "%s", WHY_NOT_REGULAR);
        return nullptr;
    }
    if (st.st_size == 0) {
        set_cause(KESTRIX_E_FORMAT, "%s", WHY_EMPTY);
        return nullptr;
    }
    if (st.st_size > kMaxFileBytes) {
        set_cause(KESTRIX_E_LIMIT, WHY_FILE_TOO_LARGE, (long long)st.st_size);
        return nullptr;
    }
    const size_t want = (size_t)st.st_size;
    auto *buf = static_cast<uint8_t *>(malloc(want));
    if (!buf) {
        set_cause(KESTRIX_E_MEMORY, "%s", WHY_NO_MEMORY);
        return nullptr;
    }
    size_t got = 0;
    while (got < want) {  // a file that shrinks meanwhile is read as far as it goes
        const ssize_t n = read(f.fd, buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            set_cause(KESTRIX_E_IO, WHY_READ, strerror(errno));
            free(buf);
            return nullptr;
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    if (got == 0) {
        set_cause(KESTRIX_E_FORMAT, "%s", WHY_EMPTY);
        free(buf);
        return nullptr;
    }
    *size = got;
    return buf;
}

// Every byte to `fd`; false with errno set.
bool write_all(int fd, const uint8_t *bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes += n;
        size -= (size_t)n;
    }
    return true;
}

// A new file at `path`, one replacing a regular file or a link there, or an existing FIFO or
// device written in place (kx_output_file's scheme). On any failure the old file stays as it was
// and the temporary file is removed. There is no fsync: the rename keeps a crash of this process
// from leaving a cut file, not a power loss.
int write_file(const char *path, const uint8_t *bytes, size_t size) {
    kx_output_file out;
    if (kx_output_open(out, path) != 0) {
        set_cause(out.code, "%s", out.why);
        return -1;
    }
    if (!write_all(out.fd, bytes, size)) {
        set_cause(KESTRIX_E_IO, WHY_WRITE, strerror(errno));
        return -1;  // the destructor removes the temporary file
    }
    if (kx_output_commit(out) != 0) {
        set_cause(out.code, "%s", out.why);
        return -1;
    }
    return 0;
}

}  // namespace

const char *kx_image_error(void) { return g_cause; }
int kx_image_error_code(void) { return g_cause[0] ? g_cause_code : KESTRIX_E_ARGUMENT; }

void kx_append_image_cause(void) {
    if (g_cause[0]) kx_fail(g_cause_code, "%s: %s", kestrix_get_error(), g_cause);
    else kx_set_error_code(KESTRIX_E_ARGUMENT);  // a null path or record
}

bool kx_image_size_ok(int64_t width, int64_t height, int64_t channels) {
    if (width <= 0 || height <= 0 || channels <= 0) return false;
    if (width > INT32_MAX || height > INT32_MAX || channels > INT32_MAX) return false;
    return width * height <= INT32_MAX / channels;
}

kx_image *kx_image_decode(const uint8_t *bytes, size_t size, int64_t max_pixels) {
    kx_decoded decoded;
    std::string why;
    if (!kx_decode_file(bytes, size, max_pixels, &decoded, &why)) {
        set_cause(decode_code(why), "%s", why.c_str());
        return nullptr;
    }
    auto *image = static_cast<kx_image *>(malloc(sizeof(kx_image)));
    if (!image) {
        free(decoded.pixels);
        set_cause(KESTRIX_E_MEMORY, "%s", WHY_NO_MEMORY);
        return nullptr;
    }
    image->data = decoded.pixels;
    image->width = decoded.width;
    image->height = decoded.height;
    image->channels = kFileChannels;
    return image;
}

uint8_t *kx_file_read(const char *path, size_t *size) {
    g_cause[0] = '\0';
    return path ? read_whole_file(path, size) : nullptr;
}

kx_image *kx_image_read(const char *path, int64_t max_pixels) {
    size_t size = 0;
    kx_bytes_ptr bytes(kx_file_read(path, &size));
    if (!bytes) return nullptr;
    if (kx_image *ahead = kx_read_ahead_take(path, bytes.get(), size, max_pixels)) return ahead;
    return kx_image_decode(bytes.get(), size, max_pixels);
}

namespace {

// Frame-size pixel buffers given back by kx_image_free wait here for the next image of their
// size: a video job makes and frees a frame-size image per frame, and fresh pages cost it a
// page fault and their zeroing each (1.5 GB of them for 300 frames of 1080p, a tenth of the
// job's CPU). A few buffers, a bounded total, emptied when a video job ends; small ones stay
// with malloc. They are malloc's memory, as every image's pixels are. Off under
// AddressSanitizer, which checks each free.
class pixel_pool {
public:
    static constexpr size_t kMinBytes = size_t(1) << 20;
    static constexpr size_t kMaxBytes = size_t(48) << 20;
    static constexpr int kMaxBuffers = 8;
    // A buffer of exactly `bytes`, or null.
    void *take(size_t bytes) {
        if (!kEnabled || bytes < kMinBytes) return nullptr;
        std::lock_guard<std::mutex> guard(lock_);
        for (int i = 0; i < count_; ++i)
            if (held_[i].bytes == bytes) {
                void *p = held_[i].data;
                total_ -= bytes;
                held_[i] = held_[--count_];
                return p;
            }
        return nullptr;
    }
    // True when the pool keeps `data` (then the caller must not free it).
    bool give(void *data, size_t bytes) {
        if (!kEnabled || !data || bytes < kMinBytes || bytes > kMaxBytes) return false;
        std::lock_guard<std::mutex> guard(lock_);
        // The oldest buffers make room: the sizes in use now are the ones worth keeping.
        while (count_ > 0 && (count_ == kMaxBuffers || total_ + bytes > kMaxBytes)) {
            free(held_[0].data);
            total_ -= held_[0].bytes;
            for (int i = 1; i < count_; ++i) held_[i - 1] = held_[i];
            --count_;
        }
        held_[count_++] = {data, bytes};
        total_ += bytes;
        return true;
    }
    void trim() {
        std::lock_guard<std::mutex> guard(lock_);
        for (int i = 0; i < count_; ++i) free(held_[i].data);
        count_ = 0;
        total_ = 0;
    }
private:
#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool kEnabled = false;
#else
    static constexpr bool kEnabled = true;
#endif
    struct buffer {
        void *data;
        size_t bytes;
    };
    std::mutex lock_;
    buffer held_[kMaxBuffers] = {};
    int count_ = 0;
    size_t total_ = 0;
};

// Never destroyed: an image may be freed after static destructors ran (a host's own, at exit).
pixel_pool &pool() {
    static pixel_pool *p = new pixel_pool;
    return *p;
}

// A new record; `zeroed` false leaves the pixels for the caller to fill (clone copies them).
kx_image *alloc_image(int width, int height, int channels, bool zeroed) {
    if (!kx_image_size_ok(width, height, channels)) return nullptr;
    auto *image = static_cast<kx_image *>(malloc(sizeof(kx_image)));
    if (!image) return nullptr;
    // stbi_image_free is free() here, so loaded and created pixels share one allocator.
    const size_t bytes = (size_t)width * height * channels;
    image->data = static_cast<uint8_t *>(pool().take(bytes));
    if (image->data && zeroed) memset(image->data, 0, bytes);
    if (!image->data) image->data = static_cast<uint8_t *>(zeroed ? calloc(bytes, 1) : malloc(bytes));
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
    kx_image *image = alloc_image(width, height, channels, true);
    if (!image && !kx_image_size_ok(width, height, channels))
        kx_fail(KESTRIX_E_ARGUMENT, ERR_BAD_SIZE, width, height, channels);
    else if (!image)
        kx_fail(KESTRIX_E_MEMORY, ERR_NO_MEMORY, width, height, channels);
    return image;
}

kx_image *kx_image_clone(const kx_image *image) {
    if (!image || !image->data) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_NO_IMAGE);
        return nullptr;
    }
    kx_image *copy = alloc_image(image->width, image->height, image->channels, false);
    if (!copy) {
        kx_fail(KESTRIX_E_MEMORY, ERR_NO_MEMORY, image->width, image->height, image->channels);
        return nullptr;
    }
    memcpy(copy->data, image->data, (size_t)image->width * image->height * image->channels);
    return copy;
}

int kx_image_write(const kx_image *image, const char *path, int quality) {
    g_cause[0] = '\0';
    if (!image || !path) return -1;
    if (!image->data || !kx_image_size_ok(image->width, image->height, image->channels)) {
        set_cause(KESTRIX_E_ARGUMENT, "%s", WHY_BAD_IMAGE);
        return -1;
    }
    // Encoded whole in memory first: an encoder failure leaves the file system untouched.
    kx_encoded encoded;
    std::string why;
    if (!kx_encode_image(image, codec_for_path(path), quality, &encoded, &why)) {
        set_cause(decode_code(why), "%s", why.c_str());
        return -1;
    }
    return write_file(path, encoded.data, encoded.size);
}

void kx_image_pool_trim(void) { pool().trim(); }

void kx_image_free(kx_image *image) {
    if (!image) return;
    // Decoders and kx_image_create all allocate with the standard heap.
    const bool sized = image->data && kx_image_size_ok(image->width, image->height, image->channels);
    if (!sized || !pool().give(image->data, (size_t)image->width * image->height * image->channels))
        free(image->data);
    free(image);
}

kx_image *kx_image_resize(const kx_image *image, int width, int height) {
    if (!image || !image->data) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_NO_IMAGE);
        return nullptr;
    }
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
    if (!image || !image->data) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_NO_IMAGE);
        return nullptr;
    }
    const int w = image->width, h = image->height, c = image->channels;
    if (!kx_image_size_ok(w, h, c)) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_BAD_SIZE, w, h, c);
        return nullptr;
    }
    const size_t plane = (size_t)w * h;
    auto *out = static_cast<float *>(malloc(plane * c * sizeof(float)));
    if (!out) {
        kx_fail(KESTRIX_E_MEMORY, ERR_NO_MEMORY, w, h, c);
        return nullptr;
    }
    if (c == 3) {  // the common case, in one vector pass with the same divisions
        kx_plane_scale s{scale ? 255.0f : 1.0f, {}, {}};
        for (int k = 0; k < 3; ++k) {
            s.sub[k] = mean ? mean[k] : 0.0f;
            s.div[k] = std ? std[k] : 1.0f;
        }
        float *const planes[3] = {out, out + plane, out + 2 * plane};
        kx_u8_to_planes(image->data, plane, 3, &s, planes);
        return out;
    }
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

