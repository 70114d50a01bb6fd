// Functions shared between the library's units but not exported. Tests reach them through the
// internal static library.
#ifndef KESTRIX_INTERNAL_H
#define KESTRIX_INTERNAL_H

#include "kestrix.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct kx_engine;

// ---- errors (core/error.cpp) ------------------------------------------------------------------
// Sets the calling thread's error code (KESTRIX_E_*) and text together.
void kx_fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kx_vfail(int code, const char *fmt, va_list ap);
void kx_set_error_code(int code);  // the code alone, for a text set elsewhere
// How many failures this thread has set so far: a call that failed without setting one of its
// own is seen by the count not moving.
uint64_t kx_failure_count(void);
void kx_clear_error(void);

// ---- the server's HTTP library (api/server/http_loader.cpp) ------------------------------------
// Opens cpp-httplib for the server's calls into it, once: the shared library maps it only when a
// server starts. 0, or -1 with the reason set.
int kx_http_load(void);

// ---- engine (kestrix.cpp) -------------------------------------------------------------------
// "%s/%s" of the engine's model directory and `file` into `buf`; -1 with the error text set
// when it does not fit (never cut).
int kx_build_model_path(const kx_engine &engine, char *buf, size_t size, const char *file);
int kx_build_model_path(char *buf, size_t size, const char *file);  // the default engine's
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

// ---- model modules on an engine ---------------------------------------------------------------
// Each module loads its model into the engine it is given (`optional`: a missing file is no
// failure worth a warning) and runs it reading nothing but that engine and its arguments.
int kx_detect_load(kx_engine &engine, const char *path);
int kx_detect_run(const kx_engine &engine, const kx_image *image, int input_size, kx_face_list *list,
                  float threshold);
int kx_landmark68_load(kx_engine &engine, const char *path, bool optional);
float kx_landmark68_run(const kx_engine &engine, const kx_image *image, kx_face *face);
int kx_recognize_load(kx_engine &engine, const char *path);
int kx_recognize_run(const kx_engine &engine, const kx_image *image, kx_face *face);
int kx_swap_load(kx_engine &engine, const char *path, const char *type);
kx_image *kx_swap_run(const kx_engine &engine, const kx_face *source_face, const kx_face *target_face,
                      const kx_image *target_frame, const kx_image *source_image,
                      const kx_mask_padding *padding, float mask_blur, bool color_match = false);
// kx_swap_run pasting into `frame` itself instead of a copy of it: 0, or -1 with `frame` untouched.
// `color_match`: the swapped face takes the target face's Lab statistics in the mask first.
int kx_swap_run_into(const kx_engine &engine, const kx_face *source_face, const kx_face *target_face,
                     kx_image *frame, const kx_image *source_image, const kx_mask_padding *padding,
                     float mask_blur, bool color_match = false);
// Moves the Lab mean and spread of `crop` inside `mask` (weights, crop-sized) to those of
// `target` (the same size) in place. 0, or -1 for mismatched images or no memory.
int kx_color_match(kx_image *crop, const kx_image *target, const float *mask);
int kx_occluder_load(kx_engine &engine, const char *path, bool optional);
int kx_occlusion_run(const kx_engine &engine, const kx_image *crop, float *mask);
int kx_parser_load(kx_engine &engine, const char *path, bool optional);
int kx_region_run(const kx_engine &engine, const kx_image *crop, float *mask);
int kx_face_enhancer_load(kx_engine &engine, const char *path, bool optional);
kx_image *kx_face_enhance_run(const kx_engine &engine, const kx_face *face, const kx_image *frame,
                              const kx_mask_padding *padding, float blend, float mask_blur);
// kx_face_enhance_run pasting into `frame` itself: 0, or -1 with `frame` untouched.
int kx_face_enhance_run_into(const kx_engine &engine, const kx_face *face, kx_image *frame,
                             const kx_mask_padding *padding, float blend, float mask_blur);
int kx_colorizer_load(kx_engine &engine, const char *path, bool optional);
kx_image *kx_colorize_run(const kx_engine &engine, const kx_image *image, float blend);
struct kx_model;
int kx_upscaler_load(kx_engine &engine, kx_model &slot, const char *path, int scale);
kx_image *kx_upscale_run(const kx_engine &engine, const kx_model &model, const kx_image *image, float blend);

// ---- image core (image_io.cpp, image_warp.cpp) ---------------------------------------------
// True when width * height * channels is positive and fits a signed 32-bit integer.
bool kx_image_size_ok(int64_t width, int64_t height, int64_t channels);
// Image files with explicit settings (the engine's): a decode refused above `max_pixels`
// pixels; JPEG and WebP written at `quality`. As kx_image_load / kx_image_save otherwise, with
// the cause kept apart (kx_image_error) and the thread's error text untouched.
kx_image *kx_image_read(const char *path, int64_t max_pixels);
// The two halves of kx_image_read: a file's bytes (malloc'd, *size set; null with the cause
// set), and their decode.
uint8_t *kx_file_read(const char *path, size_t *size);
kx_image *kx_image_decode(const uint8_t *bytes, size_t size, int64_t max_pixels);
// Image reads started ahead of the job that reads the file (read_ahead.cpp): `start` decodes
// `path` on a thread of its own (-1: not started); kx_image_read then takes that image when
// the bytes it read are the ones decoded and the image is within its budget (null: it
// decodes them itself). `clear` drops every read not taken.
int kx_read_ahead_start(const char *path, int64_t max_pixels);
kx_image *kx_read_ahead_take(const char *path, const uint8_t *bytes, size_t size, int64_t max_pixels);
void kx_read_ahead_clear(void);
int kx_image_write(const kx_image *image, const char *path, int quality);
// Why this thread's last image read or write failed ("" for a null path), and its KESTRIX_E_* code.
const char *kx_image_error(void);
int kx_image_error_code(void);
// Appends ": <that cause>" to the engine's error text, for the jobs' load and save messages.
void kx_append_image_cause(void);
uint8_t *kx_pixel(const kx_image *image, int x, int y);
// Frees the frame-size pixel buffers freed images left for the next image of their size: a
// video job calls it at its end, so a process keeps no frames of a finished job.
void kx_image_pool_trim(void);
// kx_paste_back into `frame` itself (the face pass pastes every face into its one output frame):
// 0, or -1 for bad arguments with `frame` untouched.
int kx_paste_back_into(kx_image *frame, const kx_image *crop, const float *mask, const float *m);
void sample_bilinear(const kx_image *image, float x, float y, uint8_t *out);

// ---- detection helpers (image_math.cpp) -------------------------------------------------------
// kx_nms that stops at `max_keep` survivors: the best `max_keep` boxes after suppression, in
// descending score order (equal scores in their given order, NaN last), in O(n log n +
// max_keep x n) whatever the scores. Writes at most max_keep indices to `keep`.
int kx_nms_best(const float *boxes, const float *scores, int n, int *keep, float threshold, int max_keep);

// ---- kernel dispatch (image_math.cpp) ------------------------------------------------------
// The blur, warp, paste back and resize pick their code for the CPU at run time; every path
// gives the same bytes. Tests force a path to compare them; a change affects calls that start
// afterwards.
enum kx_kernel_path {
    KX_KERNELS_BEST = 0,      // AVX2 where the CPU has it, else the baseline vectors
    KX_KERNELS_SCALAR = 1,    // one value at a time
    KX_KERNELS_BASELINE = 2,  // the build's baseline vectors (SSE2 on x86-64)
};
void kx_set_kernel_path(int path);
bool kx_kernels_scalar(void);  // the scalar path is forced
bool kx_cpu_avx2(void);        // AVX2 code may run: the CPU has it and no other path is forced
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KX_HAVE_AVX2 1
#define KX_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define KX_HAVE_AVX2 0
#define KX_TARGET_AVX2
#endif
#define KX_ALWAYS_INLINE __attribute__((always_inline)) inline

// Resizes interleaved 8-bit pixels (1 to 4 channels) with the separable cubic filters of the
// library's former resampler: Mitchell along an axis that shrinks, Catmull-Rom along one that
// grows or keeps its size, edges repeated, pixel centres at i + 0.5; integer sums with 16-bit
// weights (the same bytes on every path). Within one level of stbir_resize_uint8_linear for 1 to 3 channels (four
// are four independent channels here: no alpha weighting). Strides in bytes.
// 0, or -1 for bad arguments or no memory (dst untouched).
int kx_resize_u8_linear(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                        int dst_w, int dst_h, int dst_stride, int channels);

// Channels 0, 1 and 2 of n interleaved pixels (`channels` bytes each, at least 3) to three
// float planes as ((float)byte / pre - sub[c]) / div[c] (pre 1: no first division): a model's
// planar input from a frame's rows.
struct kx_plane_scale {
    float pre;
    float sub[3];
    float div[3];
};
void kx_u8_to_planes(const uint8_t *px, size_t n, int channels, const kx_plane_scale *scale, float *const *planes);

// ---- colour (core/colour.cpp) and the landmarker's low-light step (face_detect.cpp) --------
float kx_srgb_to_linear(float v);
float kx_linear_to_srgb(float v);
float kx_lab_f(float t);
float kx_lab_finv(float t);
void kx_rgb_to_lab_u8(const uint8_t *rgb, int n, uint8_t *lb, uint8_t *ab, uint8_t *bb);
void kx_lab_to_rgb_u8(const uint8_t *lb, const uint8_t *ab, const uint8_t *bb, int n, uint8_t *rgb);
void kx_clahe_u8(uint8_t *plane, int width, int height);
void kx_lm68_dark_preprocess(kx_image *image);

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
// byte-for-byte copy of the input when it failed, then `after` (may be null). Advances
// `progress`, stops taking frames when its cancel flag is set (started frames finish, so the written frames are a
// prefix of the list). Returns 0, 1 when cancelled, -1 with "%d frames failed to process".
// `workers` above 1 runs frames in parallel: only for thread-safe `process` and `after`.
struct kx_frame_dir_lines {
    const char *cancelled;      // "%ld/%ld": position and count
    const char *failed;         // "%s": frame name, passed through
    const char *path_too_long;  // "%s": frame name, skipped
};
struct kx_frame_dir_job {
    const char *frames_dir;
    const char *output_dir;
    const kx_frame_list *frames;
    struct kx_progress *progress;  // +1 per finished frame; its cancel flag stops the taking
    const kx_frame_dir_lines *lines;
    int (*process)(const char *input_path, const char *output_path, void *ctx);
    void (*after)(const char *output_path, void *ctx);
    void *ctx;
    int workers = 1;
    int64_t max_pixels = int64_t(1) << 28;  // the job's decode budget, for the pass-through check
    // Optional, all three or none: a prepare step on each frame concurrently, an ordered step
    // in name order returning the frame's hold, and `process_at` (the frame's index beside its
    // paths) in place of `process`, which runs once the ordered step is that many frames
    // further, at most `lookahead` (the stream pipeline's).
    int (*prepare)(int64_t index, const char *input_path, void *ctx) = nullptr;
    int (*order)(int64_t index, void *ctx) = nullptr;
    int (*process_at)(int64_t index, const char *input_path, const char *output_path, void *ctx) = nullptr;
    int lookahead = 0;
};
int kx_frame_dir_run(const kx_frame_dir_job &job);

#endif
