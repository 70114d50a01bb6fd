// The benchmarks' moving-face frames: a drifting pattern with a face pasted at (x, y). Uses the
// public header only, so a benchmark built on it also builds against an older library.
#ifndef KESTRIX_BENCH_FRAMES_H
#define KESTRIX_BENCH_FRAMES_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrix.h"

namespace kxb {

// Frame `i` of w x h with `face` (3 channels) pasted with its top-left corner at (x, y), inside
// the frame; null when out of memory. The caller frees it.
inline kx_image *face_frame(const kx_image *face, int w, int h, int i, int x0, int y0) {
    kx_image *f = kx_image_create(w, h, 3);
    if (!f) return nullptr;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) f->data[((size_t)y * w + x) * 3 + c] = (uint8_t)((x / 7 + y / 5 + c * 60 + i) & 255);
    for (int y = 0; y < face->height; ++y)
        memcpy(f->data + ((size_t)(y0 + y) * w + x0) * 3, face->data + (size_t)y * face->width * 3,
               (size_t)face->width * 3);
    return f;
}

// Writes frames "f000.jpg" .. of w x h into `dir` (made when missing): `photo` resized to
// side x side pasted at (x_at(i), 300) into frame i; their names go to `names` when given.
// False when the photo or a frame cannot be read or written.
inline bool write_face_frames(const std::string &dir, const std::string &photo, int side, int count, int w, int h,
                              int (*x_at)(int), std::vector<std::string> *names = nullptr) {
    std::filesystem::create_directories(dir);
    kx_image *loaded = kx_image_load(photo.c_str());
    kx_image *face = loaded ? kx_image_resize(loaded, side, side) : nullptr;
    kx_image_free(loaded);
    bool ok = face != nullptr;
    for (int i = 0; ok && i < count; ++i) {
        kx_image *f = face_frame(face, w, h, i, x_at(i), 300);
        char name[32];
        snprintf(name, sizeof name, "f%03d.jpg", i);
        if (names) names->push_back(name);
        ok = f && kx_image_save(f, (dir + "/" + name).c_str()) == 0;
        kx_image_free(f);
    }
    kx_image_free(face);
    return ok;
}

// A model directory `dir` (made when missing) of the real YuNet and recognizer from `data_dir`
// and the swapper stand-in `swapper`, under the file names init looks for.
inline void put_swap_models(const std::string &dir, const std::string &data_dir, const std::string &swapper) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    const auto opts = fs::copy_options::overwrite_existing;
    fs::copy_file(data_dir + "/face_detection_yunet_2023mar_640.onnx", dir + "/yunet_2023mar.onnx", opts);
    fs::copy_file(data_dir + "/models/recognizer_mobilefacenet_512.onnx", dir + "/arcface_w600k_r50.onnx", opts);
    fs::copy_file(swapper, dir + "/uniface_256.onnx", opts);
}

}  // namespace kxb

#endif
