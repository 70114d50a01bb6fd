// Uploads as pictures for the server: what a file holds (from its bytes, never its name), the
// frame of a video at a time, JPEG bytes and face thumbnails. Keeps no state.
#include <sys/random.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/server_media.h"
#include "core/image_codecs.h"
#include "internal.h"
#include "video/av_loader.h"
#include "video/video_io.h"
#include "video/video_segments.h"

namespace {

constexpr size_t kIdBytes = 16;      // 128 random bits
constexpr double kThumbMargin = 0.25;  // share of the box's larger side added on each side

const char ERR_READ[] = "Cannot read the upload: %s";
const char ERR_NOT_MEDIA[] = "Not an image or a video this server can read (%s)";
const char ERR_TOO_MANY_PIXELS[] = "The %s is %d x %d pixels, more than this server takes (%lld)";
const char ERR_TOO_LARGE[] = "The image is too large:%s, more than this server takes (%lld)";
const char WHY_TOO_LARGE_PREFIX[] = "too large:";  // the decoders' cause for a refused size
const char ERR_NO_FRAME[] = "The video has no frame to show";
const char ERR_ENCODE[] = "Cannot encode the picture: %s";

// The whole file, or false with the reason.
bool read_bytes(const char *path, std::vector<uint8_t> *out, std::string *why) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "rb"), fclose);
    if (!f) {
        *why = strerror(errno);
        return false;
    }
    uint8_t chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f.get())) > 0;) out->insert(out->end(), chunk, chunk + n);
    if (ferror(f.get())) {
        *why = "read error";
        return false;
    }
    return true;
}

int probe_video(const char *path, int64_t max_pixels, kx_media_info *info, const std::string &image_why) {
    if (kx_av_load() != 0) return -1;  // a machine without FFmpeg says so, not "not a video"
    kx_video_reader_ptr reader(kx_video_reader_open(path));
    if (!reader) {
        kx_fail(KESTRIX_E_FORMAT, ERR_NOT_MEDIA, image_why.c_str());
        return -1;
    }
    const kx_video_info *v = kx_video_reader_info(reader.get());
    if ((int64_t)v->width * v->height > max_pixels) {
        kx_fail(KESTRIX_E_LIMIT, ERR_TOO_MANY_PIXELS, "video", v->width, v->height, (long long)max_pixels);
        return -1;
    }
    info->kind = KX_MEDIA_VIDEO;
    info->width = v->width;
    info->height = v->height;
    info->frames = v->frame_count;
    info->fps = v->rate_den > 0 ? (double)v->rate_num / v->rate_den : 0;
    info->duration = info->fps > 0 ? (double)v->frame_count / info->fps : 0;
    // A quarter turn of the display matrix shows the frame on its side: report what people see.
    if (std::abs(v->rotation) == 90) std::swap(info->width, info->height);
    return 0;
}

}  // namespace

std::string kx_server_new_id(void) {
    uint8_t bytes[kIdBytes];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += (size_t)n;
    }
    static const char HEX[] = "0123456789abcdef";
    std::string id;
    for (uint8_t b : bytes) {
        id += HEX[b >> 4];
        id += HEX[b & 15];
    }
    return id;
}

bool kx_server_is_id(const std::string &text) {
    if (text.size() != 2 * kIdBytes) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

int kx_media_probe(const char *path, int64_t max_pixels, kx_media_info *info) {
    *info = kx_media_info();
    std::vector<uint8_t> bytes;
    std::string why;
    if (!read_bytes(path, &bytes, &why)) {
        kx_fail(KESTRIX_E_IO, ERR_READ, why.c_str());
        return -1;
    }
    kx_decoded decoded;
    if (kx_decode_file(bytes.data(), bytes.size(), max_pixels, &decoded, &why)) {
        info->kind = KX_MEDIA_IMAGE;
        info->width = decoded.width;
        info->height = decoded.height;
        info->jpeg = kx_sniff_codec(bytes.data(), bytes.size()) == KX_CODEC_JPEG;
        const int orientation = info->jpeg ? kx_jpeg_orientation(bytes.data(), bytes.size()) : 1;
        if (orientation >= 5) std::swap(info->width, info->height);  // the turned EXIF cases
        free(decoded.pixels);
        return 0;
    }
    // Refused for its size (a pixel bomb), or a picture format that does not decode: no video.
    const kx_codec codec = kx_sniff_codec(bytes.data(), bytes.size());
    bytes = std::vector<uint8_t>();
    if (why.rfind(WHY_TOO_LARGE_PREFIX, 0) == 0) {
        why = why.substr(0, why.find(" (limit"));
        kx_fail(KESTRIX_E_LIMIT, ERR_TOO_LARGE, why.c_str() + strlen(WHY_TOO_LARGE_PREFIX),
                (long long)max_pixels);
        return -1;
    }
    if (codec != KX_CODEC_OTHER) {
        kx_fail(KESTRIX_E_FORMAT, ERR_NOT_MEDIA, why.c_str());
        return -1;
    }
    return probe_video(path, max_pixels, info, why);
}

kx_image_ptr kx_media_frame(const char *path, const kx_media_info &info, double t) {
    if (info.kind == KX_MEDIA_IMAGE) {
        kx_image_ptr image(kx_image_load(path));
        if (!image) kx_fail(KESTRIX_E_FORMAT, ERR_READ, kx_image_error());
        return image;
    }
    {
        // Far into a long video the decoder starts at the keyframe before t, not at the top.
        kx_image *frame = nullptr;
        const int rc = kx_video_frame_at(path, t, &frame);
        if (rc == 1) return kx_image_ptr(frame);
        kx_image_free(frame);
        if (rc < 0) return nullptr;
    }
    // Past the end: the last frame.
    kx_video_reader_ptr reader(kx_video_reader_open(path));
    if (!reader) return nullptr;
    const kx_video_info *v = kx_video_reader_info(reader.get());
    const double tb = v->time_base_den > 0 ? (double)v->time_base_num / v->time_base_den : 0;
    const double half_frame = info.fps > 0 ? 0.5 / info.fps : 0;
    kx_image_ptr last;
    int64_t first_pts = INT64_MIN;
    for (;;) {
        kx_image *frame = nullptr;  // a new picture each time: the last one is kept
        int64_t pts = 0;
        const int rc = kx_video_reader_read(reader.get(), &frame, &pts);
        if (rc <= 0) {
            kx_image_free(frame);
            if (rc < 0 && !last) return nullptr;
            break;
        }
        last.reset(frame);
        if (first_pts == INT64_MIN) first_pts = pts;
        if ((double)(pts - first_pts) * tb + half_frame >= t) break;
    }
    if (!last) kx_fail(KESTRIX_E_FORMAT, "%s", ERR_NO_FRAME);
    return last;
}

bool kx_media_jpeg(const kx_image *image, int quality, std::string *out) {
    kx_encoded encoded;
    std::string why;
    if (!kx_encode_image(image, KX_CODEC_JPEG, quality, &encoded, &why)) {
        kx_fail(KESTRIX_E_INTERNAL, ERR_ENCODE, why.c_str());
        return false;
    }
    out->assign(reinterpret_cast<const char *>(encoded.data), encoded.size);
    return true;
}

kx_image_ptr kx_media_thumbnail(const kx_image *image, const float box[4], int side) {
    const double w = box[2] - box[0], h = box[3] - box[1];
    const double half = 0.5 * std::max(w, h) * (1 + 2 * kThumbMargin);
    const double cx = 0.5 * (box[0] + box[2]), cy = 0.5 * (box[1] + box[3]);
    // The square around the face, kept inside the picture.
    int size = (int)std::lround(std::min<double>(2 * half, std::min(image->width, image->height)));
    size = std::max(size, 1);
    int x0 = (int)std::lround(cx - size / 2.0), y0 = (int)std::lround(cy - size / 2.0);
    x0 = std::max(0, std::min(x0, image->width - size));
    y0 = std::max(0, std::min(y0, image->height - size));
    kx_image_ptr crop(kx_image_create(size, size, image->channels));
    if (!crop) return nullptr;
    const size_t row = (size_t)size * image->channels;
    for (int y = 0; y < size; ++y)
        memcpy(crop->data + (size_t)y * row,
               image->data + ((size_t)(y0 + y) * image->width + x0) * image->channels, row);
    return kx_image_ptr(kx_image_resize(crop.get(), side, side));
}
