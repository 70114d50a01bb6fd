// Functions shared between the library's units but not exported. Tests reach them through the
// internal static library.
#ifndef KESTRIX_INTERNAL_H
#define KESTRIX_INTERNAL_H

#include "kestrix.h"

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

// ---- image core (image_io.cpp, image_warp.cpp) ---------------------------------------------
// True when width * height * channels is positive and fits a signed 32-bit integer.
bool kx_image_size_ok(int64_t width, int64_t height, int64_t channels);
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

#endif
