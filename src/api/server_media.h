// The HTTP server's own parts below its routes: what an upload is (probed from its bytes), its
// frames and thumbnails as pictures, and the random ids that name uploads and jobs. The routes,
// the store and the job queue live in src/api/server/; nothing here knows HTTP.
#ifndef KESTRIX_API_SERVER_MEDIA_H
#define KESTRIX_API_SERVER_MEDIA_H

#include <cstdint>
#include <string>

#include "core/kx_util.h"
#include "kestrix.h"

// A random 128-bit id as 32 lower-case hex digits (never a path: routes accept nothing else).
std::string kx_server_new_id(void);
// True for exactly what kx_server_new_id makes.
bool kx_server_is_id(const std::string &text);

enum kx_media_kind { KX_MEDIA_NONE, KX_MEDIA_IMAGE, KX_MEDIA_VIDEO };

// An upload as its bytes describe it.
struct kx_media_info {
    kx_media_kind kind = KX_MEDIA_NONE;
    int width = 0;
    int height = 0;
    int64_t frames = 1;       // images: 1
    double duration = 0;      // seconds; images: 0
    double fps = 0;           // video frame rate, 0 when unknown
    bool jpeg = false;        // an image stored as JPEG (its results are JPEG too)
};

// Decides from the file's bytes what `path` holds: an image that decodes within `max_pixels`,
// or a video whose frames are within it. 0, or -1 with the code and text set (not an image or
// a video: KESTRIX_E_FORMAT; too many pixels: KESTRIX_E_LIMIT).
int kx_media_probe(const char *path, int64_t max_pixels, kx_media_info *info);

// The picture of `path` at `t` seconds (images: the image; videos: the frame shown at t, the
// last one past the end). Null with the code and text set.
kx_image_ptr kx_media_frame(const char *path, const kx_media_info &info, double t);

// `image` encoded as JPEG of `quality` into `out`. False with the code and text set.
bool kx_media_jpeg(const kx_image *image, int quality, std::string *out);

// A square `side` x `side` picture of the face in `box` (x1, y1, x2, y2) with some margin
// around it; null when out of memory.
kx_image_ptr kx_media_thumbnail(const kx_image *image, const float box[4], int side);

#endif
