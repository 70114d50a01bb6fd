// Colour (colour.cpp): the CIE Lab constants, the colorizer's float Lab, and the per-value
// helpers shared by the colorizer's frame pass and the landmarker's low-light step: branch-free
// selection and cube root (so batch loops vectorise, and give the same floats in every build of
// them), and the sRGB curve as byte tables. The 8-bit Lab planes and the CLAHE are declared in
// internal.h.
#pragma once

#include <cstdint>
#include <cstring>

#include "internal.h"

// `yes` where c holds, else `no`, through bit masks: a plain conditional lets the compiler
// move either side into a branch, and a branch keeps the batch loops from vectorising.
KX_ALWAYS_INLINE float kx_select(bool c, float yes, float no) {
    const uint32_t mask = 0u - (uint32_t)c;
    uint32_t a, b;
    memcpy(&a, &yes, sizeof a);
    memcpy(&b, &no, sizeof b);
    const uint32_t r = (a & mask) | (b & ~mask);
    float out;
    memcpy(&out, &r, sizeof out);
    return out;
}

// One Halley step towards y^3 = x.
KX_ALWAYS_INLINE float kx_halley_cbrt_step(float y, float x) {
    const float y3 = y * y * y;
    return y * (y3 + 2.0f * x) / (2.0f * y3 + x);
}

// Cube root of a positive normal x, to float precision: a guess from the exponent bits
// ((127 - 127/3 - 0.0331) x 2^23 is the bias), then two Halley steps (each triples the
// correct digits).
KX_ALWAYS_INLINE float kx_cbrt_fast(float x) {
    constexpr float kCbrtBias = 709958130.0f;
    int32_t bits;
    memcpy(&bits, &x, sizeof bits);
    bits = (int32_t)((float)bits * (1.0f / 3.0f) + kCbrtBias);
    float y;
    memcpy(&y, &bits, sizeof y);
    return kx_halley_cbrt_step(kx_halley_cbrt_step(y, x), x);
}

// v limited to 0..1; NaN lands on 0.
KX_ALWAYS_INLINE float kx_clamp01(float v) {
    v = kx_select(v > 0.0f, v, 0.0f);
    return kx_select(v < 1.0f, v, 1.0f);
}

// The sRGB curve on bytes, built once from kx_srgb_to_linear and kx_linear_to_srgb:
// decode[k] is the linear value of byte k; a linear v in 0..1 encodes to
// encode_first[v x kx_srgb_encode_steps], plus one when v reaches encode_threshold[that + 1],
// the least v whose byte is one more. Steps are narrower than the closest two thresholds
// (1 / (255 x 12.92) apart, at the dark end), so a step holds at most one of them.
constexpr int kx_srgb_encode_steps = 4096;
struct kx_srgb_tables {
    float decode[256];
    uint8_t encode_first[kx_srgb_encode_steps + 1];
    float encode_threshold[257];
};
const kx_srgb_tables &kx_srgb(void);

// (int)(kx_linear_to_srgb(v) x 255 + 0.5) for v in 0..1, without the power function.
KX_ALWAYS_INLINE uint8_t kx_srgb_encode(const kx_srgb_tables &t, float v) {
    const int b = t.encode_first[(int)(v * kx_srgb_encode_steps)];
    return (uint8_t)(b + (v >= t.encode_threshold[b + 1]));
}

// ---- CIE Lab ---------------------------------------------------------------------------------
// The companding and the L, a, b scales, the same in both forms.
constexpr float KX_LAB_LIMIT = 0.008856f;     // f is the cube root above this
constexpr float KX_LAB_SLOPE = 7.787f;        // and the line slope x t + offset below it
constexpr float KX_LAB_OFFSET = 0.13793103f;  // 16 / 116
constexpr float KX_LAB_INV_KNEE = 0.206893f;  // f(KX_LAB_LIMIT)
constexpr float KX_LAB_L_SCALE = 116.0f;
constexpr float KX_LAB_L_OFFSET = 16.0f;
constexpr float KX_LAB_A_SCALE = 500.0f;
constexpr float KX_LAB_B_SCALE = 200.0f;

// The two forms keep their own white point and matrices, which differ in the fifth decimal:
// the landmarker's 8-bit planes (colour.cpp) use the rounded D65 values of 8-bit imaging
// (0.950456, 1.088754, lightness 903.3 Y in the dark, inverse by t^3 against the limit), the
// colorizer's floats the full-precision sRGB ones (0.95047, 1.08883, inverse by the knee) in
// which its model's chroma is expressed; sharing either would change every result.
constexpr float KX_LABF_WHITE_X = 0.95047f;
constexpr float KX_LABF_WHITE_Z = 1.08883f;
// Linear sRGB <-> XYZ of the float form, row-major.
constexpr float KX_LABF_RGB_TO_XYZ[9] = {0.4124564f, 0.3575761f, 0.1804375f,
                                         0.2126729f, 0.7151522f, 0.072175f,
                                         0.0193339f, 0.119192f,  0.9503041f};
constexpr float KX_LABF_XYZ_TO_RGB[9] = {3.2404542f,  -1.5371385f, -0.4985314f,
                                         -0.969266f,  1.8760108f,  0.041556f,
                                         0.0556434f,  -0.2040259f, 1.0572252f};

// The float form one value at a time: f inverse, and sRGB values in 0..1 to L, a, b and back
// (the way back clamps the linear values to 0..1).
float kx_labf_finv(float u);
void kx_labf_from_rgb(float r, float g, float b, float *l_out, float *a_out, float *b_out);
void kx_labf_to_rgb(float l, float a, float b, float *r_out, float *g_out, float *b_out);
