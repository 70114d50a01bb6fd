// Face alignment geometry: five-point similarity estimate, affine inversion, bilinear sampling,
// warping a frame into a crop and pasting a processed crop back through a soft mask.
// Keeps no state; all per-pixel arithmetic is single precision in a fixed order, so every
// path (scalar or vector) gives the same bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "internal.h"

// Five-point templates as fractions of the crop's width (x) and height (y).
extern "C" {
const float WARP_TEMPLATE_ARCFACE_112_V2[10] = {
    0.34191608f, 0.4615741f, 0.65653396f, 0.45983392f, 0.500225f,
    0.6405054f,  0.37097588f, 0.82469195f, 0.63151693f, 0.8232509f,
};
const float WARP_TEMPLATE_ARCFACE_128_V2[10] = {
    0.36167657f, 0.40387735f, 0.6369672f, 0.4023547f,  0.5001969f,
    0.5604422f,  0.38710392f, 0.7216055f, 0.6150773f, 0.72034454f,
};
const float WARP_TEMPLATE_FFHQ_512[10] = {
    0.37691677f, 0.46864665f, 0.622857f,  0.46912813f, 0.5012386f,
    0.61331904f, 0.39308822f, 0.725411f,  0.61150205f, 0.72490466f,
};
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KX_HAVE_AVX2_PATHS 1
#define KX_AVX2 __attribute__((target("avx2")))
// Helpers of the vector loops: inlined, so their constants and values stay in registers.
#define KX_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#else
#define KX_HAVE_AVX2_PATHS 0
#endif

namespace {

// Below this the point spread (estimate) or the determinant (inversion) counts as zero.
constexpr double kSingularEps = 1e-10;
// The sampler keeps its point this far left of / above the last pixel centre.
constexpr float kEdgeInset = 1.001f;
constexpr int kFivePoints = 5;
constexpr int kRgb = 3;
// Vector paths index pixels as floats and bytes as int32: sides up to 2^24 convert exactly.
constexpr int kMaxVectorSide = 1 << 24;
// Paste back visits only the frame pixels that can map into the crop. Each crop coordinate
// is a few single-precision roundings (2^-24 each) away from its exact value; this relative
// bound on them, and a margin of whole pixels around every computed span, keep the
// visited set a superset of the pixels that the exact per-pixel test accepts.
constexpr double kRoundingSlack = 1e-6;
constexpr int kFootprintMargin = 2;
// Below this relative determinant the inverse is not trusted to bound the rows: all rows.
constexpr double kConditionEps = 1e-9;

const float kIdentity[6] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};

void write_identity(float *out) { std::memcpy(out, kIdentity, sizeof(kIdentity)); }

// ---- warp ----------------------------------------------------------------------------------

// Output row y from column x_from on, one sample at a time.
void warp_row(const kx_image *image, const float *inv, int y, int x_from, kx_image *out) {
    const size_t channels = (size_t)image->channels;
    uint8_t *row = out->data + (size_t)y * (size_t)out->width * channels;
    const float ry = inv[1] * y;
    const float ryy = inv[4] * y;
    for (int x = x_from; x < out->width; ++x) {
        const float sx = inv[2] + (inv[0] * x + ry);
        const float sy = inv[5] + (inv[3] * x + ryy);
        sample_bilinear(image, sx, sy, row + (size_t)x * channels);
    }
}

// True when the vector warp applies: RGB, at least 2 x 2, and the clamp keeps every upper-left
// corner off the last column and row, so the right and lower neighbours are x0 + 1 and y0 + 1.
bool rgb_vector_source(const kx_image *image) {
    const int w = image->width, h = image->height;
    return image->channels == kRgb && w >= 2 && h >= 2 && w <= kMaxVectorSide &&
           h <= kMaxVectorSide && (int)(w - kEdgeInset) <= w - 2 && (int)(h - kEdgeInset) <= h - 2;
}

// ---- paste back ----------------------------------------------------------------------------

// One frame pixel whose crop coordinate passed the inside test; the crop sample and the mask
// weight share corners and fractions.
void paste_pixel(uint8_t *px, const kx_image *crop, const float *mask, float cx, float cy) {
    const int cw = crop->width, ch = crop->height, channels = crop->channels;
    const int x0 = (int)cx, y0 = (int)cy;
    // The neighbours are lowered as in the sampler; that only matters for sides past 2^24,
    // where cw - 1 as a float can round up and let x0 reach the last column.
    const int x1 = x0 + 1 < cw ? x0 + 1 : cw - 1;
    const int y1 = y0 + 1 < ch ? y0 + 1 : ch - 1;
    const float fx = cx - x0, fy = cy - y0;
    const float *mr0 = mask + (size_t)y0 * (size_t)cw;
    const float *mr1 = mask + (size_t)y1 * (size_t)cw;
    float wgt = mr0[x0] * (1 - fx) * (1 - fy) + mr0[x1] * fx * (1 - fy) + mr1[x0] * (1 - fx) * fy +
                mr1[x1] * fx * fy;
    if (!(wgt >= 0.0f)) wgt = 0.0f;  // NaN keeps the frame
    if (wgt > 1.0f) wgt = 1.0f;
    const uint8_t *p00 = kx_pixel(crop, x0, y0);
    const uint8_t *p10 = kx_pixel(crop, x1, y0);
    const uint8_t *p01 = kx_pixel(crop, x0, y1);
    const uint8_t *p11 = kx_pixel(crop, x1, y1);
    for (int k = 0; k < channels; ++k) {
        const float v = p00[k] * (1 - fx) * (1 - fy) + p10[k] * fx * (1 - fy) +
                        p01[k] * (1 - fx) * fy + p11[k] * fx * fy;
        const uint8_t sk = (uint8_t)(v + 0.5f);
        px[k] = (uint8_t)(sk * wgt + px[k] * (1 - wgt) + 0.5f);
    }
}

// Frame row y, columns [x_begin, x_end), each with the exact inside test.
void paste_span(kx_image *out, const kx_image *crop, const float *mask, const float *m, int y,
                int x_begin, int x_end) {
    const float xmax = (float)(crop->width - 1), ymax = (float)(crop->height - 1);
    const size_t channels = (size_t)out->channels;
    uint8_t *row = out->data + (size_t)y * (size_t)out->width * channels;
    const float ry = m[1] * y;
    const float ryy = m[4] * y;
    for (int x = x_begin; x < x_end; ++x) {
        const float cx = m[2] + (m[0] * x + ry);
        const float cy = m[5] + (m[3] * x + ryy);
        if (cx >= 0.0f && cx < xmax && cy >= 0.0f && cy < ymax)
            paste_pixel(row + (size_t)x * channels, crop, mask, cx, cy);
    }
}

// The part of the frame that can map inside the crop, in double precision.
struct footprint {
    double m[6];
    double lo_x, hi_x, lo_y, hi_y;  // the crop's inside range, widened by the rounding bound
    int frame_w;
    int y_begin, y_end;
};

int clamp_index(double v, int limit) {
    if (!(v > 0.0)) return 0;
    if (v >= limit) return limit;
    return (int)v;
}

footprint paste_footprint(const float *mf, int fw, int fh, int cw, int ch) {
    footprint fp;
    for (int k = 0; k < 6; ++k) fp.m[k] = mf[k];
    const double *m = fp.m;
    const double slack_x = kRoundingSlack * (1.0 + std::fabs(m[0]) * fw + std::fabs(m[1]) * fh + std::fabs(m[2]));
    const double slack_y = kRoundingSlack * (1.0 + std::fabs(m[3]) * fw + std::fabs(m[4]) * fh + std::fabs(m[5]));
    fp.lo_x = -slack_x;
    fp.hi_x = (cw - 1) + slack_x;
    fp.lo_y = -slack_y;
    fp.hi_y = (ch - 1) + slack_y;
    fp.frame_w = fw;
    fp.y_begin = 0;
    fp.y_end = fh;
    // Rows: the y extent of the widened crop rectangle mapped back into the frame.
    const double det = m[0] * m[4] - m[1] * m[3];
    if (std::fabs(det) > kConditionEps * (std::fabs(m[0] * m[4]) + std::fabs(m[1] * m[3]))) {
        double y_lo = INFINITY, y_hi = -INFINITY;
        for (double u : {fp.lo_x, fp.hi_x})
            for (double v : {fp.lo_y, fp.hi_y}) {
                const double y = (m[0] * (v - m[5]) - m[3] * (u - m[2])) / det;
                y_lo = std::fmin(y_lo, y);
                y_hi = std::fmax(y_hi, y);
            }
        fp.y_begin = clamp_index(std::floor(y_lo) - kFootprintMargin, fh);
        fp.y_end = clamp_index(std::floor(y_hi) + kFootprintMargin + 1, fh);
    }
    return fp;
}

// Narrows [*lo, *hi] to the x with lo_c <= a x + b <= hi_c; false when no x qualifies.
bool narrow(double a, double b, double lo_c, double hi_c, double *lo, double *hi) {
    if (a == 0.0) return b >= lo_c && b <= hi_c;
    double t1 = (lo_c - b) / a, t2 = (hi_c - b) / a;
    if (t1 > t2) std::swap(t1, t2);
    *lo = std::fmax(*lo, t1);
    *hi = std::fmin(*hi, t2);
    return true;
}

// Columns of frame row y that can map inside the crop; false when none.
bool footprint_row(const footprint &fp, int y, int *x_begin, int *x_end) {
    const double *m = fp.m;
    double lo = 0.0, hi = fp.frame_w - 1.0;
    if (!narrow(m[0], m[1] * y + m[2], fp.lo_x, fp.hi_x, &lo, &hi)) return false;
    if (!narrow(m[3], m[4] * y + m[5], fp.lo_y, fp.hi_y, &lo, &hi)) return false;
    if (lo > hi + 2 * kFootprintMargin) return false;
    *x_begin = clamp_index(std::floor(lo) - kFootprintMargin, fp.frame_w);
    *x_end = clamp_index(std::floor(hi) + kFootprintMargin + 1, fp.frame_w);
    return *x_begin < *x_end;
}

// ---- AVX2 versions of the RGB loops: eight pixels per step, the same single-precision
// operations in the same order as the scalar code, so the bytes are identical. ----------------
#if KX_HAVE_AVX2_PATHS

bool cpu_has_avx2() { return kx_cpu_avx2(); }

// p00 (1 - fx)(1 - fy) + p10 fx (1 - fy) + p01 (1 - fx) fy + p11 fx fy, left to right.
KX_AVX2_INLINE __m256 lerp4(__m256 p00, __m256 p10, __m256 p01, __m256 p11, __m256 fx, __m256 fy,
                            __m256 gx, __m256 gy) {
    const __m256 a = _mm256_mul_ps(_mm256_mul_ps(p00, gx), gy);
    const __m256 b = _mm256_mul_ps(_mm256_mul_ps(p10, fx), gy);
    const __m256 c = _mm256_mul_ps(_mm256_mul_ps(p01, gx), fy);
    const __m256 d = _mm256_mul_ps(_mm256_mul_ps(p11, fx), fy);
    return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a, b), c), d);
}

// Byte kShift / 8 of every lane, as a float.
template <int kShift>
KX_AVX2_INLINE __m256 channel(__m256i packed) {
    return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(packed, kShift), _mm256_set1_epi32(0xFF)));
}

// Eight bytes at base + kCellBytes * cell[n] for the lanes n = i, j (low half), k, l (high half).
template <size_t kCellBytes>
KX_AVX2_INLINE __m256i load_quads(const uint8_t *base, const int *cell, int i, int j, int k, int l) {
    uint64_t q[4];
    std::memcpy(&q[0], base + kCellBytes * (size_t)cell[i], 8);
    std::memcpy(&q[1], base + kCellBytes * (size_t)cell[j], 8);
    std::memcpy(&q[2], base + kCellBytes * (size_t)cell[k], 8);
    std::memcpy(&q[3], base + kCellBytes * (size_t)cell[l], 8);
    const __m128i lo = _mm_set_epi64x((long long)q[1], (long long)q[0]);
    const __m128i hi = _mm_set_epi64x((long long)q[3], (long long)q[2]);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// The eight-byte loads of one row for pixels 0-7: pixels 0, 1, 4, 5 in `a` and 2, 3, 6, 7 in
// `b`, so that 64-bit unpacks of the two give lanes in pixel order.
struct row_quads {
    __m256i a, b;
};

template <size_t kCellBytes>
KX_AVX2_INLINE row_quads load_row(const uint8_t *base, const int *cell) {
    return {load_quads<kCellBytes>(base, cell, 0, 1, 4, 5), load_quads<kCellBytes>(base, cell, 2, 3, 6, 7)};
}

// Byte kLeft and byte kRight of every pixel's eight bytes, as floats in pixel order.
template <int kLeft, int kRight>
KX_AVX2_INLINE void split_bytes(row_quads q, __m256 *lv, __m256 *rv) {
    constexpr char l = kLeft, r = kRight, l8 = kLeft + 8, r8 = kRight + 8, z = -1;
    const __m256i pick = _mm256_setr_epi8(l, z, z, z, l8, z, z, z, r, z, z, z, r8, z, z, z,
                                          l, z, z, z, l8, z, z, z, r, z, z, z, r8, z, z, z);
    const __m256i sa = _mm256_shuffle_epi8(q.a, pick), sb = _mm256_shuffle_epi8(q.b, pick);
    *lv = _mm256_cvtepi32_ps(_mm256_unpacklo_epi64(sa, sb));
    *rv = _mm256_cvtepi32_ps(_mm256_unpackhi_epi64(sa, sb));
}

// The lower row is read from two bytes before its corner (see sample8).
constexpr int kLowerShift = 2;

// Channel kChannel of the eight samples, rounded as the sampler rounds.
template <int kChannel>
KX_AVX2_INLINE __m256i sample_channel(row_quads upper, row_quads lower, __m256 fx, __m256 fy,
                                      __m256 gx, __m256 gy) {
    __m256 p00, p10, p01, p11;
    split_bytes<kChannel, kRgb + kChannel>(upper, &p00, &p10);
    split_bytes<kLowerShift + kChannel, kLowerShift + kRgb + kChannel>(lower, &p01, &p11);
    return _mm256_cvttps_epi32(_mm256_add_ps(lerp4(p00, p10, p01, p11, fx, fy, gx, gy), _mm256_set1_ps(0.5f)));
}

// The corner bytes and fractions of eight bilinear samples.
struct taps8 {
    row_quads upper, lower;
    __m256 fx, fy;
};

// Loads the corners of eight points whose upper-left corners are the pixels `cell` (index
// y0 * width + x0) of the RGB image `data`, with the right neighbour next to them and the lower
// row `row_bytes` further on. Every load stays inside the image: the upper row reads eight
// bytes from the corner (a row below it follows), the lower row from two bytes before its
// corner, so both corners of a row sit at bytes 2-7.
KX_AVX2_INLINE taps8 fetch8(const uint8_t *data, int row_bytes, const int *cell, __m256 fx, __m256 fy) {
    return {load_row<kRgb>(data, cell), load_row<kRgb>(data + row_bytes - kLowerShift, cell), fx, fy};
}

// Rounded RGB samples (v + 0.5 truncated), one vector per channel.
KX_AVX2_INLINE void sample8(const taps8 &t, __m256i out[kRgb]) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 gx = _mm256_sub_ps(one, t.fx), gy = _mm256_sub_ps(one, t.fy);
    out[0] = sample_channel<0>(t.upper, t.lower, t.fx, t.fy, gx, gy);
    out[1] = sample_channel<1>(t.upper, t.lower, t.fx, t.fy, gx, gy);
    out[2] = sample_channel<2>(t.upper, t.lower, t.fx, t.fy, gx, gy);
}

// The first and the second float of every pixel's eight bytes, in pixel order.
KX_AVX2_INLINE __m256 left_floats(row_quads q) {
    return _mm256_shuffle_ps(_mm256_castsi256_ps(q.a), _mm256_castsi256_ps(q.b), _MM_SHUFFLE(2, 0, 2, 0));
}
KX_AVX2_INLINE __m256 right_floats(row_quads q) {
    return _mm256_shuffle_ps(_mm256_castsi256_ps(q.a), _mm256_castsi256_ps(q.b), _MM_SHUFFLE(3, 1, 3, 1));
}

KX_AVX2_INLINE __m256i pack_rgb(const __m256i c[kRgb]) {
    return _mm256_or_si256(c[0], _mm256_or_si256(_mm256_slli_epi32(c[1], 8), _mm256_slli_epi32(c[2], 16)));
}

// Eight packed pixels (R | G << 8 | B << 16 per lane) as 24 bytes at the front of a vector.
KX_AVX2_INLINE __m256i squeeze_rgb(__m256i packed) {
    const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                             0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, squeeze), join);
}

// The first 24 bytes of `raw` as eight packed pixels.
KX_AVX2_INLINE __m256i spread_rgb(__m256i raw) {
    const __m256i split = _mm256_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5);
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                            0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    return _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(raw, split), spread);
}

// 32 bytes from p where the buffer (ending at `end`) holds them, else the 24 of eight pixels.
KX_AVX2_INLINE __m256i load_rgb8(const uint8_t *p, const uint8_t *end) {
    if (end - p >= 32) return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    alignas(32) uint8_t tmp[32] = {};
    std::memcpy(tmp, p, 24);
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(tmp));
}

// Writes the first 24 bytes of v at p (16 + 8, never more: a wider store would overlap the
// next step's load and stall it).
KX_AVX2_INLINE void store_rgb8(uint8_t *p, __m256i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(v));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 16), _mm256_extracti128_si256(v, 1));
}

// What the vector warp needs for one output row.
struct warp_row_setup {
    const uint8_t *data;
    int row_len;                     // source bytes per row
    __m256 x_last, y_last, x_edge, y_edge;
    __m256i width;
    __m256 i0, i2, i3, i5, ry, ryy;  // inverse entries; i1 y and i4 y of this row
};

// Source positions of output pixels x..x+7, clamped as the sampler clamps, and their corners.
KX_AVX2_INLINE taps8 warp_taps(const warp_row_setup &g, int x) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 xv = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    __m256 sx = _mm256_add_ps(g.i2, _mm256_add_ps(_mm256_mul_ps(g.i0, xv), g.ry));
    __m256 sy = _mm256_add_ps(g.i5, _mm256_add_ps(_mm256_mul_ps(g.i3, xv), g.ryy));
    sx = _mm256_andnot_ps(_mm256_cmp_ps(sx, zero, _CMP_NGE_UQ), sx);
    sy = _mm256_andnot_ps(_mm256_cmp_ps(sy, zero, _CMP_NGE_UQ), sy);
    sx = _mm256_blendv_ps(sx, g.x_edge, _mm256_cmp_ps(sx, g.x_last, _CMP_GE_OQ));
    sy = _mm256_blendv_ps(sy, g.y_edge, _mm256_cmp_ps(sy, g.y_last, _CMP_GE_OQ));
    const __m256i x0 = _mm256_cvttps_epi32(sx), y0 = _mm256_cvttps_epi32(sy);
    const __m256 fx = _mm256_sub_ps(sx, _mm256_cvtepi32_ps(x0));
    const __m256 fy = _mm256_sub_ps(sy, _mm256_cvtepi32_ps(y0));
    alignas(32) int cell[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(cell), _mm256_add_epi32(_mm256_mullo_epi32(y0, g.width), x0));
    return fetch8(g.data, g.row_len, cell, fx, fy);
}

KX_AVX2 void warp_rgb_avx2(const kx_image *image, const float *inv, kx_image *out) {
    const int w = image->width, h = image->height, ow = out->width, oh = out->height;
    warp_row_setup g;
    g.data = image->data;
    g.row_len = w * kRgb;
    g.x_last = _mm256_set1_ps((float)(w - 1));
    g.y_last = _mm256_set1_ps((float)(h - 1));
    g.x_edge = _mm256_set1_ps(w - kEdgeInset);
    g.y_edge = _mm256_set1_ps(h - kEdgeInset);
    g.width = _mm256_set1_epi32(w);
    g.i0 = _mm256_set1_ps(inv[0]);
    g.i2 = _mm256_set1_ps(inv[2]);
    g.i3 = _mm256_set1_ps(inv[3]);
    g.i5 = _mm256_set1_ps(inv[5]);
    const int steps = ow / 8;
    for (int y = 0; y < oh; ++y) {
        uint8_t *row = out->data + (size_t)y * (size_t)ow * kRgb;
        g.ry = _mm256_set1_ps(inv[1] * y);
        g.ryy = _mm256_set1_ps(inv[4] * y);
        // The loads of the next eight pixels are issued before this step's arithmetic.
        taps8 next = steps > 0 ? warp_taps(g, 0) : taps8{};
        for (int i = 0; i < steps; ++i) {
            const taps8 cur = next;
            if (i + 1 < steps) next = warp_taps(g, 8 * (i + 1));
            __m256i c[kRgb];
            sample8(cur, c);
            store_rgb8(row + (size_t)i * 8 * kRgb, squeeze_rgb(pack_rgb(c)));
        }
        if (8 * steps < ow) warp_row(image, inv, y, 8 * steps, out);
    }
}

// What the vector paste back needs for one frame row.
struct paste_row_setup {
    const uint8_t *crop;
    int crop_row;                    // crop bytes per row
    const uint8_t *mask;             // the mask plane's bytes
    size_t mask_row;                 // mask bytes per row
    __m256 xmax, ymax;               // cw - 1, ch - 1
    __m256i cells_per_row;
    __m256 m0, m2, m3, m5, ry, ryy;  // matrix entries; m1 y and m4 y of this row
};

// Crop positions of frame pixels x..x+7, which of them lie inside, and the corners they read.
struct paste_taps {
    taps8 crop;
    row_quads mask_upper, mask_lower;
    __m256 inside;
    bool any;
};

KX_AVX2_INLINE paste_taps paste_fetch(const paste_row_setup &g, int x) {
    const __m256 zero = _mm256_setzero_ps();
    paste_taps p{};
    const __m256 xv = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    __m256 cx = _mm256_add_ps(g.m2, _mm256_add_ps(_mm256_mul_ps(g.m0, xv), g.ry));
    __m256 cy = _mm256_add_ps(g.m5, _mm256_add_ps(_mm256_mul_ps(g.m3, xv), g.ryy));
    p.inside = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(cx, zero, _CMP_GE_OQ), _mm256_cmp_ps(cx, g.xmax, _CMP_LT_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(cy, zero, _CMP_GE_OQ), _mm256_cmp_ps(cy, g.ymax, _CMP_LT_OQ)));
    p.any = _mm256_movemask_ps(p.inside) != 0;
    if (!p.any) return p;
    // Outside lanes read the crop's first cell; their result is discarded by paste_apply.
    cx = _mm256_and_ps(p.inside, cx);
    cy = _mm256_and_ps(p.inside, cy);
    const __m256i x0 = _mm256_cvttps_epi32(cx), y0 = _mm256_cvttps_epi32(cy);
    const __m256 fx = _mm256_sub_ps(cx, _mm256_cvtepi32_ps(x0));
    const __m256 fy = _mm256_sub_ps(cy, _mm256_cvtepi32_ps(y0));
    // One cell index serves the crop (3 bytes a cell) and the mask (one float a cell).
    alignas(32) int cell[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(cell), _mm256_add_epi32(_mm256_mullo_epi32(y0, g.cells_per_row), x0));
    p.crop = fetch8(g.crop, g.crop_row, cell, fx, fy);
    p.mask_upper = load_row<sizeof(float)>(g.mask, cell);
    p.mask_lower = load_row<sizeof(float)>(g.mask + g.mask_row, cell);
    return p;
}

// Blends the eight samples into the frame bytes at px, as paste_pixel does per pixel.
KX_AVX2_INLINE void paste_apply(const paste_taps &p, uint8_t *px, const uint8_t *end) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
    __m256i s[kRgb];
    sample8(p.crop, s);
    const __m256 fx = p.crop.fx, fy = p.crop.fy;
    const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
    __m256 wgt = lerp4(left_floats(p.mask_upper), right_floats(p.mask_upper), left_floats(p.mask_lower),
                       right_floats(p.mask_lower), fx, fy, gx, gy);
    wgt = _mm256_andnot_ps(_mm256_cmp_ps(wgt, zero, _CMP_NGE_UQ), wgt);
    wgt = _mm256_blendv_ps(wgt, one, _mm256_cmp_ps(wgt, one, _CMP_GT_OQ));
    const __m256 keep = _mm256_sub_ps(one, wgt);
    const __m256i old = spread_rgb(load_rgb8(px, end));
    const __m256 old_c[kRgb] = {channel<0>(old), channel<8>(old), channel<16>(old)};
    __m256i mixed[kRgb];
    for (int k = 0; k < kRgb; ++k)
        mixed[k] = _mm256_cvttps_epi32(_mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s[k]), wgt), _mm256_mul_ps(old_c[k], keep)), half));
    store_rgb8(px, squeeze_rgb(_mm256_blendv_epi8(old, pack_rgb(mixed), _mm256_castps_si256(p.inside))));
}

// paste_span for RGB, eight frame pixels per step; steps with no pixel inside are skipped and
// pixels outside keep the frame's bytes.
KX_AVX2 void paste_span_rgb_avx2(kx_image *out, const kx_image *crop, const float *mask,
                                 const float *m, int y, int x_begin, int x_end) {
    const int cw = crop->width;
    paste_row_setup g;
    g.crop = crop->data;
    g.crop_row = cw * kRgb;
    g.mask = reinterpret_cast<const uint8_t *>(mask);
    g.mask_row = (size_t)cw * sizeof(float);
    g.xmax = _mm256_set1_ps((float)(cw - 1));
    g.ymax = _mm256_set1_ps((float)(crop->height - 1));
    g.cells_per_row = _mm256_set1_epi32(cw);
    g.m0 = _mm256_set1_ps(m[0]);
    g.m2 = _mm256_set1_ps(m[2]);
    g.m3 = _mm256_set1_ps(m[3]);
    g.m5 = _mm256_set1_ps(m[5]);
    g.ry = _mm256_set1_ps(m[1] * y);
    g.ryy = _mm256_set1_ps(m[4] * y);
    uint8_t *row = out->data + (size_t)y * (size_t)out->width * kRgb;
    const uint8_t *end = out->data + (size_t)out->width * (size_t)out->height * kRgb;
    const int steps = (x_end - x_begin) / 8;
    // The loads of the next eight pixels are issued before this step's arithmetic.
    paste_taps next = steps > 0 ? paste_fetch(g, x_begin) : paste_taps{};
    for (int i = 0; i < steps; ++i) {
        const paste_taps cur = next;
        if (i + 1 < steps) next = paste_fetch(g, x_begin + 8 * (i + 1));
        if (cur.any) paste_apply(cur, row + (size_t)(x_begin + 8 * i) * kRgb, end);
    }
    if (x_begin + 8 * steps < x_end) paste_span(out, crop, mask, m, y, x_begin + 8 * steps, x_end);
}

#endif  // KX_HAVE_AVX2_PATHS

}  // namespace

uint8_t *kx_pixel(const kx_image *image, int x, int y) {
    return image->data + ((size_t)y * (size_t)image->width + (size_t)x) * (size_t)image->channels;
}

void sample_bilinear(const kx_image *image, float x, float y, uint8_t *out) {
    const int w = image->width;
    const int h = image->height;
    // Written as "not >= 0" so a NaN coordinate lands on the first pixel instead of
    // reaching the integer conversion; for every number this is the plain x < 0 test.
    if (!(x >= 0.0f)) x = 0.0f;
    if (!(y >= 0.0f)) y = 0.0f;
    if (x >= w - 1) x = w - kEdgeInset;
    if (y >= h - 1) y = h - kEdgeInset;
    const int x0 = (int)x;
    const int y0 = (int)y;
    int x1 = x0 + 1;
    int y1 = y0 + 1;
    if (x1 >= w) x1 = w - 1;
    if (y1 >= h) y1 = h - 1;
    const float fx = x - x0;
    const float fy = y - y0;
    const uint8_t *p00 = kx_pixel(image, x0, y0);
    const uint8_t *p10 = kx_pixel(image, x1, y0);
    const uint8_t *p01 = kx_pixel(image, x0, y1);
    const uint8_t *p11 = kx_pixel(image, x1, y1);
    for (int k = 0; k < image->channels; ++k) {
        const float v = p00[k] * (1 - fx) * (1 - fy) + p10[k] * fx * (1 - fy) +
                        p01[k] * (1 - fx) * fy + p11[k] * fx * fy;
        out[k] = (uint8_t)(v + 0.5f);
    }
}

void kx_estimate_affine(const float *src, const float *dst, int n, float *out) {
    if (!out) return;
    if (!src || !dst || n < 1) {  // no points: nothing to fit, and N = 0 would divide by zero
        write_identity(out);
        return;
    }
    double ssx = 0, ssy = 0, sdx = 0, sdy = 0, ssxx = 0, ssyy = 0, a = 0, b = 0;
    for (int i = 0; i < n; ++i) {
        const float sx = src[2 * i], sy = src[2 * i + 1];
        const float dx = dst[2 * i], dy = dst[2 * i + 1];
        ssx += sx;
        ssy += sy;
        sdx += dx;
        sdy += dy;
        ssxx += sx * sx;
        ssyy += sy * sy;
        a += sx * dx + sy * dy;
        b += sx * dy - sy * dx;
    }
    const double count = n;
    const double den = (ssxx + ssyy) - (ssx * ssx + ssy * ssy) / count;
    if (std::fabs(den) < kSingularEps) {
        write_identity(out);
        return;
    }
    const double p = (a - (ssx * sdx + ssy * sdy) / count) / den;
    const double q = (b - (ssx * sdy - ssy * sdx) / count) / den;
    const double tx = (sdx - p * ssx + q * ssy) / count;
    const double ty = (sdy - q * ssx - p * ssy) / count;
    const float qf = (float)q;
    out[0] = (float)p;
    out[1] = -qf;
    out[2] = (float)tx;
    out[3] = qf;
    out[4] = (float)p;
    out[5] = (float)ty;
}

void kx_invert_affine(const float *m, float *out) {
    if (!out) return;
    if (!m) {
        write_identity(out);
        return;
    }
    const float m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5];
    const float det = m0 * m4 - m1 * m3;
    if (std::fabs((double)det) < kSingularEps) {
        write_identity(out);
        return;
    }
    const float r = 1.0f / det;
    out[0] = m4 * r;
    out[1] = -m1 * r;
    out[2] = (m1 * m5 - m4 * m2) * r;
    out[3] = -m3 * r;
    out[4] = m0 * r;
    out[5] = (m3 * m2 - m0 * m5) * r;
}

namespace {
// Texts of the geometry building blocks' refusals.
const char ERR_WARP_ARGS[] = "kx_warp_affine: needs an image with pixels and a matrix";
const char ERR_PASTE_ARGS[] = "kx_paste_back: needs a frame, a crop (both with pixels), a mask and a matrix";
const char ERR_PASTE_CHANNELS[] = "kx_paste_back: the crop has %d channels, the frame %d";
const char ERR_WARP_FACE_ARGS[] = "kx_warp_face_by_landmarks: needs an image, five points and a template";
}  // namespace

kx_image *kx_warp_affine(const kx_image *image, const float *m, int width, int height) {
    if (!image || !image->data || !m || image->width < 1 || image->height < 1) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_WARP_ARGS);
        return nullptr;
    }
    kx_image *out = kx_image_create(width, height, image->channels);
    if (!out) return nullptr;
    float inv[6];
    kx_invert_affine(m, inv);
#if KX_HAVE_AVX2_PATHS
    if (rgb_vector_source(image) && cpu_has_avx2()) {
        warp_rgb_avx2(image, inv, out);
        return out;
    }
#endif
    for (int y = 0; y < height; ++y) warp_row(image, inv, y, 0, out);
    return out;
}

int kx_paste_back_into(kx_image *out, const kx_image *crop, const float *mask, const float *m) {
    if (!out || !crop || !mask || !m || !out->data || !crop->data) return -1;
    // The blend reads as many crop channels as the frame has.
    if (crop->channels != out->channels) return -1;
    const kx_image *frame = out;
    // No pixel can change unless the crop has an interior cell and the matrix is finite
    // (a non-finite entry makes that coordinate non-finite for every pixel).
    if (crop->width < 2 || crop->height < 2) return 0;
    for (int k = 0; k < 6; ++k)
        if (!std::isfinite(m[k])) return 0;
    const footprint fp = paste_footprint(m, frame->width, frame->height, crop->width, crop->height);
#if KX_HAVE_AVX2_PATHS
    const bool vector = frame->channels == kRgb && crop->width <= kMaxVectorSide &&
                        crop->height <= kMaxVectorSide && cpu_has_avx2();
#endif
    for (int y = fp.y_begin; y < fp.y_end; ++y) {
        int x_begin, x_end;
        if (!footprint_row(fp, y, &x_begin, &x_end)) continue;
#if KX_HAVE_AVX2_PATHS
        if (vector) {
            paste_span_rgb_avx2(out, crop, mask, m, y, x_begin, x_end);
            continue;
        }
#endif
        paste_span(out, crop, mask, m, y, x_begin, x_end);
    }
    return 0;
}

kx_image *kx_paste_back(const kx_image *frame, const kx_image *crop, const float *mask,
                        const float *m) {
    if (!frame || !crop || !mask || !m || !frame->data || !crop->data) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_PASTE_ARGS);
        return nullptr;
    }
    if (crop->channels != frame->channels) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_PASTE_CHANNELS, crop->channels, frame->channels);
        return nullptr;
    }
    kx_image *out = kx_image_clone(frame);
    if (out && kx_paste_back_into(out, crop, mask, m) != 0) {
        kx_image_free(out);
        return nullptr;
    }
    return out;
}

kx_image *kx_warp_face_by_landmarks(const kx_image *image, const float *points,
                                    const float *tmpl, int width, int height, float *m_out) {
    if (!image || !points || !tmpl) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_WARP_FACE_ARGS);
        return nullptr;
    }
    float dst[2 * kFivePoints];
    for (int i = 0; i < kFivePoints; ++i) {
        dst[2 * i] = tmpl[2 * i] * width;
        dst[2 * i + 1] = tmpl[2 * i + 1] * height;
    }
    float m[6];
    kx_estimate_affine(points, dst, kFivePoints, m);
    if (m_out) std::memcpy(m_out, m, sizeof(m));
    return kx_warp_affine(image, m, width, height);
}
