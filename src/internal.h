// Functions shared between the library's units but not exported. Tests reach them through the
// internal static library.
#ifndef KESTRIX_INTERNAL_H
#define KESTRIX_INTERNAL_H

#include "kestrix.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- engine (kestrix.cpp) -------------------------------------------------------------------
const struct OrtApi *kx_engine_api(void);       // the API table of the last init, or null
const char *kx_engine_model_dir(void);
// "%s/%s" of the model directory and `file` into `buf`; -1 when it does not fit (never cut).
int kx_build_model_path(char *buf, size_t size, const char *file);
const char *kx_detector_filename(const char *setting);
const char *kx_swapper_filename(const char *setting);
const char *kx_swapper_type(const char *setting);
const char *kx_enhancer_filename(const char *setting);

// Engine texts shared by the jobs of several units.
extern const char KX_ERR_NOT_INITIALIZED[];
extern const char KX_ERR_SWAP_UNAVAILABLE[];
extern const char KX_ERR_LOAD_SOURCE[];     // "%s": source path
extern const char KX_ERR_NO_FACE_SOURCE[];
extern const char KX_ERR_OUT_OF_MEMORY[];

// ---- image core (image_io.cpp, image_warp.cpp) ---------------------------------------------
// True when width * height * channels is positive and fits a signed 32-bit integer.
bool kx_image_size_ok(int64_t width, int64_t height, int64_t channels);
// Why this thread's last kx_image_load or kx_image_save failed ("" for a null path).
const char *kx_image_error(void);
// Appends ": <that cause>" to the engine's error text, for the jobs' load and save messages.
void kx_append_image_cause(void);
uint8_t *kx_pixel(const kx_image *image, int x, int y);
void sample_bilinear(const kx_image *image, float x, float y, uint8_t *out);

// ---- low-light preprocessing (face_detect.cpp) ---------------------------------------------
float kx_srgb_to_linear(float v);
float kx_linear_to_srgb(float v);
float kx_lab_f(float t);
float kx_lab_finv(float t);
void kx_rgb_to_lab_u8(const uint8_t *rgb, int n, uint8_t *lb, uint8_t *ab, uint8_t *bb);
void kx_lab_to_rgb_u8(const uint8_t *lb, const uint8_t *ab, const uint8_t *bb, int n, uint8_t *rgb);
void kx_clahe_u8(uint8_t *plane, int width, int height);
void kx_lm68_dark_preprocess(kx_image *image);
// The detector's environment and memory info, borrowed by the landmarker and recognizer.
int kx_detect_env_ready(void);

// out = out x t + other x (1 - t) per byte, rounded and clamped to 0..255 (t outside 0..1 would
// leave the byte range). Every blend of a processed image with an unprocessed one.
void kx_mix_bytes(uint8_t *out, const uint8_t *other, size_t n, float t);

// ---- masks (image_math.cpp, face_swap.cpp) ---------------------------------------------------
void gaussian_kernel_1d(float *kernel, int size, float sigma);
int kx_gaussian_kernel_size(float sigma);
void kx_mask_resize_bilinear(const float *src, int src_w, int src_h, float *dst, int dst_w, int dst_h);
void kx_mask_blur_remap(float *mask, int width, int height);
extern const int32_t KX_REGION_IDS[10];

// ---- swapper (face_swap.cpp) ----------------------------------------------------------------
struct swap_params {
    const float *template_points;   // five-point template, fractions of the crop size
    int32_t crop_width;
    int32_t crop_height;
    float mean[3];
    float std[3];
};
swap_params get_swap_params(void);
const char *kx_swap_type(void);

// ---- frame enhancer (frame_enhancer.cpp) ----------------------------------------------------
int kx_frame_enhancer_scale(void);

// ---- video and directory jobs (video_swap.cpp, video_frames.cpp) ----------------------------
// Reference distance of two unit embeddings of 512 values: 0.5 * (1 - dot), 0 same direction.
float ref_face_distance(const float *a, const float *b);
// 1 while the reference filter is switched on and holds an embedding.
int kx_video_reference_active(void);

// The accepted frame files of a directory (".png", ".jpg", ".jpeg", ".bmp" in any case).
struct kx_frame_list {
    char **names;      // owned copies
    int64_t count;
    int64_t capacity;  // 0, then 256, then doubling
};
// True when `name` ends, from its last ".", in an accepted extension.
bool kx_frame_name_accepted(const char *name);
// Lists `dir` into `list` sorted with `cmp` (qsort over char *); 0, or -1 with the error text
// set and `list` empty.
int kx_frame_list_load(kx_frame_list *list, const char *dir, int (*cmp)(const void *, const void *));
void kx_frame_list_free(kx_frame_list *list);

// One directory job over a loaded list: per frame, `process` (0 when it wrote the output), a
// pass-through copy when it failed, then `after` (may be null). Advances `done`, stops when
// `cancel` is set. Returns 0, 1 when cancelled, -1 with "%d frames failed to process".
struct kx_frame_dir_lines {
    const char *cancelled;      // "%ld/%ld": position and count
    const char *failed;         // "%s": frame name, passed through
    const char *path_too_long;  // "%s": frame name, skipped
};
struct kx_frame_dir_job {
    const char *frames_dir;
    const char *output_dir;
    const kx_frame_list *frames;
    std::atomic<int64_t> *done;
    const std::atomic<int> *cancel;
    const kx_frame_dir_lines *lines;
    int (*process)(const char *input_path, const char *output_path, void *ctx);
    void (*after)(const char *output_path, void *ctx);
    void *ctx;
};
int kx_frame_dir_run(const kx_frame_dir_job &job);

#endif
