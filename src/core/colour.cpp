// Colour: the sRGB curve, CIE Lab in its two forms (the landmarker's 8-bit planes and the
// colorizer's floats), and the 8-bit CLAHE of the low-light step. Keeps two tables, each filled
// once on first use: the sRGB byte curve and the 8-bit Lab per-byte terms.
#include "core/colour_math.h"
#include "core/kx_util.h"
#include "internal.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// ---- the sRGB curve (IEC 61966-2-1) ----------------------------------------------------------
constexpr float kSrgbLinearLimit = 0.04045f;
constexpr float kLinearSrgbLimit = 0.0031308f;
constexpr float kSrgbSlope = 12.92f;
constexpr float kSrgbOffset = 0.055f;
constexpr float kSrgbScale = 1.055f;
constexpr float kSrgbGamma = 2.4f;
constexpr float kSrgbInvGamma = 0.41666666f;

// ---- the 8-bit Lab planes: their own white point, matrices and lightness slope ---------------
constexpr float kLab8WhiteX = 0.950456f;  // D65 reference white
constexpr float kLab8WhiteZ = 1.088754f;
constexpr float kLab8Kappa = 903.3f;      // lightness per unit Y below the limit
constexpr float kLab8KappaKnee = 8.0f;    // lightness below which Y = lightness / kappa
constexpr float kLab8LScale = 255.0f;     // lightness byte = 255 x lightness / 100
constexpr float kLab8LRange = 100.0f;
constexpr float kLab8Chroma0 = 128.0f;    // chroma byte of a neutral colour

// ---- CLAHE -----------------------------------------------------------------------------------
constexpr int kClaheGrid = 8;
constexpr float kClaheClip = 2.0f;
constexpr int kBins = 256;

using bytes_ptr = kx_bytes_ptr;

}  // namespace

// ---- the sRGB curve and the Lab companding, one value at a time -------------------------------

float kx_srgb_to_linear(float v) {
    if (v <= kSrgbLinearLimit) return v / kSrgbSlope;
    return powf((v + kSrgbOffset) / kSrgbScale, kSrgbGamma);
}

float kx_linear_to_srgb(float v) {
    if (v <= kLinearSrgbLimit) return kSrgbSlope * v;
    return kSrgbScale * powf(v, kSrgbInvGamma) - kSrgbOffset;
}

float kx_lab_f(float t) {
    if (t > KX_LAB_LIMIT) return cbrtf(t);
    return KX_LAB_SLOPE * t + KX_LAB_OFFSET;
}

float kx_lab_finv(float t) {
    const float t3 = t * t * t;
    if (t3 > KX_LAB_LIMIT) return t3;
    return (t - KX_LAB_OFFSET) / KX_LAB_SLOPE;
}

namespace {

// The byte that a linear value in 0..1 becomes: linear_to_srgb, x 255, rounded.
int srgb_encode_exact(float v) { return (int)(kx_linear_to_srgb(v) * 255.0f + 0.5f); }

// Least float v in 0..1 with srgb_encode_exact(v) >= k, by bisection over the ordered float bits.
float srgb_encode_threshold(int k) {
    uint32_t lo = 0, hi = 0x3f800000u;  // bits of 0.0f and 1.0f
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        float v;
        memcpy(&v, &mid, sizeof v);
        if (srgb_encode_exact(v) >= k) hi = mid; else lo = mid + 1;
    }
    float v;
    memcpy(&v, &lo, sizeof v);
    return v;
}

kx_srgb_tables g_srgb;  // filled once, on first use

void fill_srgb(kx_srgb_tables *t) {
    for (int k = 0; k < 256; ++k) t->decode[k] = kx_srgb_to_linear((float)k / 255.0f);
    t->encode_threshold[0] = 0.0f;
    for (int k = 1; k <= 255; ++k) t->encode_threshold[k] = srgb_encode_threshold(k);
    t->encode_threshold[256] = 2.0f;  // above every clamped value
    for (int i = 0; i <= kx_srgb_encode_steps; ++i)
        t->encode_first[i] = (uint8_t)srgb_encode_exact((float)i / kx_srgb_encode_steps);
}

}  // namespace

const kx_srgb_tables &kx_srgb(void) {
    static const bool filled = (fill_srgb(&g_srgb), true);
    (void)filled;
    return g_srgb;
}

// ---- float Lab (the colorizer's) -------------------------------------------------------------

float kx_labf_finv(float u) {
    return u > KX_LAB_INV_KNEE ? u * u * u : (u - KX_LAB_OFFSET) / KX_LAB_SLOPE;
}

void kx_labf_from_rgb(float r, float g, float b, float *l_out, float *a_out, float *b_out) {
    const float lr = kx_srgb_to_linear(r), lg = kx_srgb_to_linear(g), lb = kx_srgb_to_linear(b);
    const float *m = KX_LABF_RGB_TO_XYZ;
    const float x = (m[0] * lr + m[1] * lg + m[2] * lb) / KX_LABF_WHITE_X;
    const float y = m[3] * lr + m[4] * lg + m[5] * lb;
    const float z = (m[6] * lr + m[7] * lg + m[8] * lb) / KX_LABF_WHITE_Z;
    const float fx = kx_lab_f(x), fy = kx_lab_f(y), fz = kx_lab_f(z);
    *l_out = KX_LAB_L_SCALE * fy - KX_LAB_L_OFFSET;
    *a_out = KX_LAB_A_SCALE * (fx - fy);
    *b_out = KX_LAB_B_SCALE * (fy - fz);
}

void kx_labf_to_rgb(float l, float a, float b, float *r_out, float *g_out, float *b_out) {
    const float fy = (l + KX_LAB_L_OFFSET) / KX_LAB_L_SCALE;
    const float fx = a / KX_LAB_A_SCALE + fy;
    const float fz = fy - b / KX_LAB_B_SCALE;
    const float x = kx_labf_finv(fx) * KX_LABF_WHITE_X, y = kx_labf_finv(fy), z = kx_labf_finv(fz) * KX_LABF_WHITE_Z;
    const float *m = KX_LABF_XYZ_TO_RGB;
    float rgb[3];
    for (int c = 0; c < 3; ++c) {
        float v = m[3 * c] * x + m[3 * c + 1] * y + m[3 * c + 2] * z;
        v = fmaxf(v, 0.0f);
        v = fminf(v, 1.0f);
        rgb[c] = kx_linear_to_srgb(v);
    }
    *r_out = rgb[0];
    *g_out = rgb[1];
    *b_out = rgb[2];
}

// ---- 8-bit Lab planes (the low-light step's) -------------------------------------------------

namespace {

constexpr int kLabBatch = 64;  // pixels per batch: fixed trip counts, so the arithmetic vectorises

// The companding f of a batch, branch-free: the cube root of values above the limit (clamped
// up to it first, so the root always sees a normal float), the line below.
KX_ALWAYS_INLINE float lab_f_batch(float t) {
    return kx_select(t > KX_LAB_LIMIT, kx_cbrt_fast(kx_select(t > KX_LAB_LIMIT, t, KX_LAB_LIMIT)),
                     KX_LAB_SLOPE * t + KX_LAB_OFFSET);
}

// (v + 0.5) truncated, limited to 0..255, branch-free; NaN gives 0.
KX_ALWAYS_INLINE int to_byte_batch(float v) {
    float r = v + 0.5f;
    r = kx_select(r > 0.0f, r, 0.0f);
    r = kx_select(r < 255.0f, r, 255.0f);
    return (int)r;
}

// The matrices and companding of kx_rgb_to_lab_u8 over n <= kLabBatch pixels whose linear
// values are in lin; one byte triple per pixel out.
KX_ALWAYS_INLINE void rgb_to_lab_batch(const float (*lin)[kLabBatch], int n, uint8_t *lb, uint8_t *ab, uint8_t *bb) {
    int l[kLabBatch], a[kLabBatch], b[kLabBatch];
    for (int k = 0; k < kLabBatch; ++k) {
        const float r = lin[0][k], g = lin[1][k], bl = lin[2][k];
        const float x = (0.412453f * r + 0.35758f * g + 0.180423f * bl) / kLab8WhiteX;
        const float y = 0.212671f * r + 0.71516f * g + 0.072169f * bl;
        const float z = (0.019334f * r + 0.119193f * g + 0.950227f * bl) / kLab8WhiteZ;
        const float root = kx_cbrt_fast(kx_select(y > KX_LAB_LIMIT, y, KX_LAB_LIMIT));
        const float lf = kx_select(y > KX_LAB_LIMIT, KX_LAB_L_SCALE * root - KX_LAB_L_OFFSET, kLab8Kappa * y);
        const float fy = kx_select(y > KX_LAB_LIMIT, root, KX_LAB_SLOPE * y + KX_LAB_OFFSET);
        l[k] = to_byte_batch(kLab8LScale * lf / kLab8LRange);
        a[k] = to_byte_batch(kLab8Chroma0 + KX_LAB_A_SCALE * (lab_f_batch(x) - fy));
        b[k] = to_byte_batch(kLab8Chroma0 + KX_LAB_B_SCALE * (fy - lab_f_batch(z)));
    }
    for (int k = 0; k < n; ++k) {
        lb[k] = (uint8_t)l[k];
        ab[k] = (uint8_t)a[k];
        bb[k] = (uint8_t)b[k];
    }
}

// Per byte value, the parts of kx_lab_to_rgb_u8 that depend on one byte alone.
struct lab_byte_tables {
    float fy[256];  // (100 lb / 255 + 16) / 116
    float y[256];   // fy^3 above lightness 8, lightness / kappa below
    float da[256];  // (ab - 128) / 500
    float db[256];  // (bb - 128) / 200
};

lab_byte_tables g_lab_bytes;  // filled once, on first use

void fill_lab_bytes(lab_byte_tables *t) {
    for (int k = 0; k < 256; ++k) {
        const float lf = kLab8LRange * k / kLab8LScale;
        const float fy = (lf + KX_LAB_L_OFFSET) / KX_LAB_L_SCALE;
        t->fy[k] = fy;
        t->y[k] = lf > kLab8KappaKnee ? fy * fy * fy : lf / kLab8Kappa;
        t->da[k] = (k - kLab8Chroma0) / KX_LAB_A_SCALE;
        t->db[k] = (k - kLab8Chroma0) / KX_LAB_B_SCALE;
    }
}

const lab_byte_tables &lab_bytes() {
    static const bool filled = (fill_lab_bytes(&g_lab_bytes), true);
    (void)filled;
    return g_lab_bytes;
}

KX_ALWAYS_INLINE float lab_finv_batch(float t) {
    const float t3 = t * t * t;
    return kx_select(t3 > KX_LAB_LIMIT, t3, (t - KX_LAB_OFFSET) / KX_LAB_SLOPE);
}

// kx_lab_to_rgb_u8's matrix and clamp over a batch: fx, fz and y per pixel in, linear values
// 0..1 out.
KX_ALWAYS_INLINE void lab_to_rgb_batch(const float *fx, const float *fz, const float *yv, float (*lin)[kLabBatch]) {
    for (int k = 0; k < kLabBatch; ++k) {
        const float x = lab_finv_batch(fx[k]) * kLab8WhiteX, y = yv[k], z = lab_finv_batch(fz[k]) * kLab8WhiteZ;
        lin[0][k] = kx_clamp01(3.240479f * x - 1.53715f * y - 0.498535f * z);
        lin[1][k] = kx_clamp01(-0.969256f * x + 1.875992f * y + 0.041556f * z);
        lin[2][k] = kx_clamp01(0.055648f * x - 0.204043f * y + 1.057311f * z);
    }
}

// Both directions over all pixels, one batch at a time: the table lookups one value at a
// time, the arithmetic in vectors. Built for the baseline and for AVX2 with the same
// operations per value, so the same bytes.
KX_ALWAYS_INLINE void rgb_to_lab_body(const uint8_t *rgb, int n, uint8_t *lb, uint8_t *ab, uint8_t *bb) {
    const kx_srgb_tables &t = kx_srgb();
    float lin[3][kLabBatch] = {};
    for (int i0 = 0; i0 < n; i0 += kLabBatch) {
        const int m = n - i0 < kLabBatch ? n - i0 : kLabBatch;
        for (int k = 0; k < m; ++k)
            for (int c = 0; c < 3; ++c) lin[c][k] = t.decode[rgb[(size_t)(i0 + k) * 3 + c]];
        rgb_to_lab_batch(lin, m, lb + i0, ab + i0, bb + i0);
    }
}

KX_ALWAYS_INLINE void lab_to_rgb_body(const uint8_t *lb, const uint8_t *ab, const uint8_t *bb, int n, uint8_t *rgb) {
    const kx_srgb_tables &t = kx_srgb();
    const lab_byte_tables &tb = lab_bytes();
    float fx[kLabBatch] = {}, fz[kLabBatch] = {}, y[kLabBatch] = {}, lin[3][kLabBatch];
    for (int i0 = 0; i0 < n; i0 += kLabBatch) {
        const int m = n - i0 < kLabBatch ? n - i0 : kLabBatch;
        for (int k = 0; k < m; ++k) {
            const int l = lb[i0 + k];
            fx[k] = tb.fy[l] + tb.da[ab[i0 + k]];
            fz[k] = tb.fy[l] - tb.db[bb[i0 + k]];
            y[k] = tb.y[l];
        }
        lab_to_rgb_batch(fx, fz, y, lin);
        for (int k = 0; k < m; ++k)
            for (int c = 0; c < 3; ++c) rgb[(size_t)(i0 + k) * 3 + c] = kx_srgb_encode(t, lin[c][k]);
    }
}

void rgb_to_lab_base(const uint8_t *rgb, int n, uint8_t *lb, uint8_t *ab, uint8_t *bb) {
    rgb_to_lab_body(rgb, n, lb, ab, bb);
}
void lab_to_rgb_base(const uint8_t *lb, const uint8_t *ab, const uint8_t *bb, int n, uint8_t *rgb) {
    lab_to_rgb_body(lb, ab, bb, n, rgb);
}
#if KX_HAVE_AVX2
KX_TARGET_AVX2 void rgb_to_lab_avx2(const uint8_t *rgb, int n, uint8_t *lb, uint8_t *ab, uint8_t *bb) {
    rgb_to_lab_body(rgb, n, lb, ab, bb);
}
KX_TARGET_AVX2 void lab_to_rgb_avx2(const uint8_t *lb, const uint8_t *ab, const uint8_t *bb, int n, uint8_t *rgb) {
    lab_to_rgb_body(lb, ab, bb, n, rgb);
}
#endif

}  // namespace

void kx_rgb_to_lab_u8(const uint8_t *rgb, int n, uint8_t *lb, uint8_t *ab, uint8_t *bb) {
#if KX_HAVE_AVX2
    if (kx_cpu_avx2()) return rgb_to_lab_avx2(rgb, n, lb, ab, bb);
#endif
    rgb_to_lab_base(rgb, n, lb, ab, bb);
}

void kx_lab_to_rgb_u8(const uint8_t *lb, const uint8_t *ab, const uint8_t *bb, int n, uint8_t *rgb) {
#if KX_HAVE_AVX2
    if (kx_cpu_avx2()) return lab_to_rgb_avx2(lb, ab, bb, n, rgb);
#endif
    lab_to_rgb_base(lb, ab, bb, n, rgb);
}

// ---- 8-bit CLAHE -----------------------------------------------------------------------------

void kx_clahe_u8(uint8_t *plane, int width, int height) {
    if (!plane || width <= 0 || height <= 0) return;  // no tiles to build
    const int tw = (width + kClaheGrid - 1) / kClaheGrid;
    const int th = (height + kClaheGrid - 1) / kClaheGrid;
    const int area = tw * th;
    int base_clip = (int)((float)area * kClaheClip / kBins);
    if (base_clip <= 0) base_clip = 1;

    bytes_ptr tables(static_cast<uint8_t *>(malloc(kClaheGrid * kClaheGrid * kBins)));
    if (!tables) return;
    int32_t hist[kBins];
    for (int ty = 0; ty < kClaheGrid; ++ty) {
        for (int tx = 0; tx < kClaheGrid; ++tx) {
            const int x0 = tx * tw, x1 = x0 + tw < width ? x0 + tw : width;
            const int y0 = ty * th, y1 = y0 + th < height ? y0 + th : height;
            memset(hist, 0, sizeof hist);
            int n = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    ++hist[plane[(size_t)y * width + x]];
                    ++n;
                }
            if (n == 0) n = 1;
            int64_t limit = (int64_t)base_clip * n / area;
            if (limit <= 0) limit = 1;
            int64_t excess = 0;
            for (int v = 0; v < kBins; ++v)
                if (hist[v] > limit) {
                    excess += hist[v] - limit;
                    hist[v] = (int32_t)limit;
                }
            const int32_t spread = (int32_t)(excess / kBins);
            const int rest = (int)(excess % kBins);
            for (int v = 0; v < kBins; ++v) hist[v] += spread + (v < rest ? 1 : 0);
            uint8_t *table = tables.get() + (ty * kClaheGrid + tx) * kBins;
            const float scale = 255.0f / n;
            int64_t sum = 0;
            for (int v = 0; v < kBins; ++v) {
                sum += hist[v];
                const int e = (int)((float)sum * scale + 0.5f);
                table[v] = (uint8_t)(e > 255 ? 255 : e);
            }
        }
    }

    bytes_ptr out(static_cast<uint8_t *>(malloc((size_t)width * height)));
    if (!out) return;
    // Neighbouring tile pair and weight along one axis for a pixel coordinate.
    auto grid = [](int p, int tile, int &g0, int &g1, float &w) {
        const float g = (float)p / tile - 0.5f;
        g0 = (int)floorf(g);
        w = g - g0;
        g1 = g0 + 1;
        if (g0 < 0) { g0 = 0; g1 = 0; w = 0.0f; }
        if (g1 >= kClaheGrid) {
            g1 = kClaheGrid - 1;
            if (g0 >= kClaheGrid) g0 = kClaheGrid - 1;
        }
    };
    const uint8_t *t = tables.get();
    for (int y = 0; y < height; ++y) {
        int ya, yb;
        float wy;
        grid(y, th, ya, yb, wy);
        for (int x = 0; x < width; ++x) {
            int xa, xb;
            float wx;
            grid(x, tw, xa, xb, wx);
            const int v = plane[(size_t)y * width + x];
            const float value = t[(ya * kClaheGrid + xa) * kBins + v] * (1.0f - wy) * (1.0f - wx) +
                                t[(ya * kClaheGrid + xb) * kBins + v] * (1.0f - wy) * wx +
                                t[(yb * kClaheGrid + xa) * kBins + v] * wy * (1.0f - wx) +
                                t[(yb * kClaheGrid + xb) * kBins + v] * wy * wx;
            out.get()[(size_t)y * width + x] = (uint8_t)(int)(value + 0.5f);
        }
    }
    memcpy(plane, out.get(), (size_t)width * height);
}
