// Numeric building blocks without model state: non-maximum suppression, anchor centres and
// box/point decoding for the detector; the separable Gaussian blur and the box mask for the
// face masks; the detector's cubic resampler (in fixed point) and its planar input; small vector
// functions for embeddings. Floats are single precision, summed in index order; the hot loops
// pick AVX2 at run time with identical results.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "internal.h"

#if defined(__SSE2__)
#define KX_HAVE_SSE2 1
#else
#define KX_HAVE_SSE2 0
#endif

namespace {

constexpr int kBoxFloats = 4;       // x1, y1, x2, y2
constexpr int kPointFloats = 10;    // five (x, y) pairs
constexpr int kPoints = 5;
constexpr int kMinTaps = 3;
constexpr int kMaxTaps = 255;       // caps the blur cost for large sigmas
constexpr float kTapsPerSigma = 6.0f;
constexpr float kSigmaPerBlur = 0.25f;  // box-mask blur amount to Gaussian sigma
constexpr int64_t kPercent = 100;
constexpr float kNormEps = 1e-10f;  // shorter vectors are left as they are

// std::fmax and std::fmin without the library call (a NaN operand yields the other one), so
// loops over them vectorise.
inline float max_f(float a, float b) { return b != b ? a : (a > b ? a : b); }
inline float min_f(float a, float b) { return b != b ? a : (a < b ? a : b); }

// Truncates toward zero, saturating at the int range; NaN gives 0.
int trunc_to_int(float v) {
    if (!(v == v)) return 0;
    if (v >= (float)INT_MAX) return INT_MAX;
    if (v <= (float)INT_MIN) return INT_MIN;
    return (int)v;
}

int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

using sum_taps_fn = void (*)(float *dst, const float *const *src, const float *kernel, int size, size_t n);
sum_taps_fn pick_sum_taps();

// kx_gaussian_blur_f32 of a mask holding 1 on [left, right_end) x [top, bottom_end) and 0
// elsewhere, bit for bit, without its two full passes: every rectangle row is the same, so the
// horizontal pass runs once; each output row sums, in ascending order, the taps that land on
// rectangle rows over that one profile (the taps on zero rows would add exact zeros); rows
// with the same taps are copies. Leaves the mask as it is when memory is short.
void blur_box_mask(float *mask, int width, int height, int64_t top, int64_t bottom_end,
                   int64_t left, int64_t right_end, float sigma) {
    const int size = kx_gaussian_kernel_size(sigma);
    const int half = size / 2;
    const size_t w = (size_t)width;
    std::unique_ptr<float[]> kernel(new (std::nothrow) float[size]);
    std::unique_ptr<float[]> profile(new (std::nothrow) float[w]());
    std::unique_ptr<float[]> padded(new (std::nothrow) float[w + 2 * (size_t)half]);
    std::unique_ptr<const float *[]> taps(new (std::nothrow) const float *[size]);
    if (!kernel || !profile || !padded || !taps) return;
    if (top >= bottom_end || left >= right_end) return;  // all zero, which the blur keeps
    gaussian_kernel_1d(kernel.get(), size, sigma);
    const sum_taps_fn sum_taps = pick_sum_taps();
    for (size_t i = 0; i < w + 2 * (size_t)half; ++i) {
        int64_t x = (int64_t)i - half;
        if (x < 0) x = 0;
        if (x > (int64_t)w - 1) x = (int64_t)w - 1;
        padded[i] = (x >= left && x < right_end) ? 1.0f : 0.0f;
    }
    for (int j = 0; j < size; ++j) taps[j] = padded.get() + j;
    sum_taps(profile.get(), taps.get(), kernel.get(), size, w);
    for (int j = 0; j < size; ++j) taps[j] = profile.get();

    const float *prev = nullptr;
    int prev_first = -1, prev_last = -1;
    for (int y = 0; y < height; ++y) {
        // Rows clamp monotonically, so the taps on rectangle rows form one run first..last.
        int first = -1, last = -1;
        for (int j = 0; j < size; ++j) {
            int64_t r = (int64_t)y + j - half;
            if (r < 0) r = 0;
            if (r > height - 1) r = height - 1;
            if (r >= top && r < bottom_end) {
                if (first < 0) first = j;
                last = j;
            }
        }
        float *dst = mask + (size_t)y * w;
        if (prev && first == prev_first && last == prev_last) {
            std::memcpy(dst, prev, w * sizeof(float));
        } else if (first < 0) {
            for (size_t x = 0; x < w; ++x) dst[x] = 0.0f;
        } else {
            sum_taps(dst, taps.get(), kernel.get() + first, last - first + 1, w);
        }
        prev = dst;
        prev_first = first;
        prev_last = last;
    }
}

// ---- blur taps, dispatched for the CPU ------------------------------------------------------
// dst[x] = sum over j of kernel[j] * src[j][x], summed from 0.0f in ascending j, for x < n.
// Every path performs exactly these single-precision operations in this order per value
// (no fused multiply-add: the unit is built without contraction), so they agree bit for bit.

// Outputs [from, n): the scalar path and the vector paths' last partial vector.
void sum_taps_tail(float *dst, const float *const *src, const float *kernel, int size, size_t from, size_t n) {
    for (size_t x = from; x < n; ++x) {
        float acc = 0.0f;
        for (int j = 0; j < size; ++j) acc += kernel[j] * src[j][x];
        dst[x] = acc;
    }
}

void sum_taps_scalar(float *dst, const float *const *src, const float *kernel, int size, size_t n) {
    sum_taps_tail(dst, src, kernel, size, 0, n);
}

typedef float vec4f __attribute__((vector_size(16)));
typedef float vec8f __attribute__((vector_size(32)));

// tap * p[0 .. lanes) added to *acc (by pointer: no wide vector is passed by value).
template <class V>
KX_ALWAYS_INLINE void add_tap(V *acc, float tap, const float *p) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    *acc += (V{} + tap) * v;
}

// The loop body of every vector path, inlined into a caller built for the target ISA: four
// vectors of outputs per block keep four independent sums in registers across all taps.
template <class V>
KX_ALWAYS_INLINE void sum_taps_vec(float *dst, const float *const *src, const float *kernel, int size, size_t n) {
    constexpr size_t kLanes = sizeof(V) / sizeof(float);
    constexpr size_t kBlock = 4 * kLanes;
    size_t x = 0;
    for (; x + kBlock <= n; x += kBlock) {
        V a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (int j = 0; j < size; ++j) {
            const float *s = src[j] + x;
            const float t = kernel[j];
            add_tap(&a0, t, s);
            add_tap(&a1, t, s + kLanes);
            add_tap(&a2, t, s + 2 * kLanes);
            add_tap(&a3, t, s + 3 * kLanes);
        }
        std::memcpy(dst + x, &a0, sizeof(V));
        std::memcpy(dst + x + kLanes, &a1, sizeof(V));
        std::memcpy(dst + x + 2 * kLanes, &a2, sizeof(V));
        std::memcpy(dst + x + 3 * kLanes, &a3, sizeof(V));
    }
    for (; x + kLanes <= n; x += kLanes) {
        V a = {};
        for (int j = 0; j < size; ++j) add_tap(&a, kernel[j], src[j] + x);
        std::memcpy(dst + x, &a, sizeof(V));
    }
    sum_taps_tail(dst, src, kernel, size, x, n);
}

// The build's baseline vectors (SSE2 on x86-64).
void sum_taps_base(float *dst, const float *const *src, const float *kernel, int size, size_t n) {
    sum_taps_vec<vec4f>(dst, src, kernel, size, n);
}

#if KX_HAVE_AVX2
KX_TARGET_AVX2 void sum_taps_avx2(float *dst, const float *const *src, const float *kernel, int size, size_t n) {
    sum_taps_vec<vec8f>(dst, src, kernel, size, n);
}
#endif

sum_taps_fn pick_sum_taps() {
    if (kx_kernels_scalar()) return sum_taps_scalar;
#if KX_HAVE_AVX2
    if (kx_cpu_avx2()) return sum_taps_avx2;
#endif
    return sum_taps_base;
}

std::atomic<int> g_kernel_path{KX_KERNELS_BEST};

}  // namespace

// ---- kernel dispatch ----------------------------------------------------------------------

void kx_set_kernel_path(int path) { g_kernel_path.store(path, std::memory_order_relaxed); }

bool kx_kernels_scalar(void) { return g_kernel_path.load(std::memory_order_relaxed) == KX_KERNELS_SCALAR; }

bool kx_cpu_avx2(void) {
#if KX_HAVE_AVX2
    static const bool has = __builtin_cpu_supports("avx2");
    return has && g_kernel_path.load(std::memory_order_relaxed) == KX_KERNELS_BEST;
#else
    return false;
#endif
}

// ---- detector helpers ---------------------------------------------------------------------

int kx_nms_best(const float *boxes, const float *scores, int n, int *keep, float threshold, int max_keep) {
    if (n <= 0 || max_keep <= 0 || !boxes || !scores || !keep) return 0;
    std::unique_ptr<int[]> order(new (std::nothrow) int[n]);
    std::unique_ptr<uint8_t[]> suppressed(new (std::nothrow) uint8_t[n]());
    if (!order || !suppressed) return 0;
    for (int i = 0; i < n; ++i) order[i] = i;
    // Best first; equal scores keep their given order, NaN scores go last. A total order, so
    // the sort is O(n log n) and gives the same result on every library.
    auto key = [scores](int i) { return scores[i] == scores[i] ? scores[i] : -INFINITY; };
    std::sort(order.get(), order.get() + n, [&](int a, int b) {
        const float ka = key(a), kb = key(b);
        return ka > kb || (ka == kb && a < b);
    });
    // The boxes in that order, one array per value, with their areas: the sweep below reads
    // them in sequence and the compiler turns it into vector code.
    std::unique_ptr<float[]> sorted(new (std::nothrow) float[(size_t)n * 5]);
    if (!sorted) return 0;
    float *x1 = sorted.get(), *y1 = x1 + n, *x2 = y1 + n, *y2 = x2 + n, *area = y2 + n;
    for (int i = 0; i < n; ++i) {
        const float *b = boxes + (size_t)order[i] * kBoxFloats;
        x1[i] = b[0];
        y1[i] = b[1];
        x2[i] = b[2];
        y2[i] = b[3];
        area[i] = (b[3] - b[1] + 1) * (b[2] - b[0] + 1);
    }
    // Greedy: each survivor suppresses the later boxes it overlaps by more than `threshold`
    // (intersection over union, with 1 added to every extent: the inclusive-pixel convention). The survivors come out in score order, so the first max_keep of them are known
    // once max_keep are found: at most max_keep sweeps over the boxes, whatever the scores.
    int kept = 0;
    for (int i = 0; i < n && kept < max_keep; ++i) {
        if (suppressed[i]) continue;
        keep[kept++] = order[i];
        if (kept == max_keep) break;
        const float ax1 = x1[i], ay1 = y1[i], ax2 = x2[i], ay2 = y2[i], aa = area[i];
        uint8_t *gone = suppressed.get();
        for (int j = i + 1; j < n; ++j) {
            const float iw = max_f(0.0f, min_f(ax2, x2[j]) - max_f(ax1, x1[j]) + 1);
            const float ih = max_f(0.0f, min_f(ay2, y2[j]) - max_f(ay1, y1[j]) + 1);
            const float inter = iw * ih;
            gone[j] |= (uint8_t)(inter / (aa + area[j] - inter) > threshold);
        }
    }
    return kept;
}

int kx_nms(const float *boxes, const float *scores, int n, int *keep, float threshold) {
    return kx_nms_best(boxes, scores, n, keep, threshold, n);
}

int kx_create_anchors(int stride, int per_cell, int rows, int cols, float *out) {
    if (!out || per_cell <= 0 || rows <= 0 || cols <= 0) return 0;
    size_t k = 0;
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            for (int a = 0; a < per_cell; ++a) {
                out[2 * k] = (float)(col * stride);
                out[2 * k + 1] = (float)(row * stride);
                ++k;
            }
        }
    }
    return rows * cols * per_cell;
}

void kx_decode_boxes(const float *anchors, const float *distances, int n, float *boxes) {
    if (!anchors || !distances || !boxes) return;
    for (int i = 0; i < n; ++i) {
        const float ax = anchors[2 * i], ay = anchors[2 * i + 1];
        const float *d = distances + (size_t)i * kBoxFloats;
        float *b = boxes + (size_t)i * kBoxFloats;
        b[0] = ax - d[0];
        b[1] = ay - d[1];
        b[2] = ax + d[2];
        b[3] = ay + d[3];
    }
}

void kx_decode_landmarks(const float *anchors, const float *offsets, int n, float *points) {
    if (!anchors || !offsets || !points) return;
    for (int i = 0; i < n; ++i) {
        const float ax = anchors[2 * i], ay = anchors[2 * i + 1];
        const float *o = offsets + (size_t)i * kPointFloats;
        float *p = points + (size_t)i * kPointFloats;
        for (int k = 0; k < kPoints; ++k) {
            p[2 * k] = ax + o[2 * k];
            p[2 * k + 1] = ay + o[2 * k + 1];
        }
    }
}

// ---- Gaussian blur and box mask -----------------------------------------------------------

void gaussian_kernel_1d(float *kernel, int size, float sigma) {
    if (!kernel || size <= 0) return;
    const int half = size / 2;
    float sum = 0.0f;
    for (int i = 0; i < size; ++i) {
        const float d = (float)(i - half);
        kernel[i] = std::exp(-d * d / ((sigma + sigma) * sigma));
        sum += kernel[i];
    }
    for (int i = 0; i < size; ++i) kernel[i] /= sum;
}

int kx_gaussian_kernel_size(float sigma) {
    const float span = kTapsPerSigma * sigma;
    // Anything from 255 up (and NaN) is the cap; checking first keeps the int conversion defined.
    if (!(span < (float)kMaxTaps)) return kMaxTaps;
    int size = trunc_to_int(span) | 1;
    if (size < kMinTaps) size = kMinTaps;
    return size;
}

void kx_gaussian_blur_f32(float *plane, int width, int height, float sigma) {
    if (!(sigma > 0.0f) || !plane || width <= 0 || height <= 0) return;  // NaN sigma: no blur
    const int size = kx_gaussian_kernel_size(sigma);
    const int half = size / 2;
    const size_t w = (size_t)width, h = (size_t)height;
    std::unique_ptr<float[]> kernel(new (std::nothrow) float[size]);
    std::unique_ptr<float[]> tmp(new (std::nothrow) float[w * h]);
    // One row with its edge values repeated half a kernel to each side.
    std::unique_ptr<float[]> padded(new (std::nothrow) float[w + 2 * (size_t)half]);
    std::unique_ptr<const float *[]> taps(new (std::nothrow) const float *[size]);
    if (!kernel || !tmp || !padded || !taps) return;
    gaussian_kernel_1d(kernel.get(), size, sigma);
    const sum_taps_fn sum_taps = pick_sum_taps();

    // Horizontal: tap j of output x reads padded[x + j].
    for (int j = 0; j < size; ++j) taps[j] = padded.get() + j;
    for (size_t y = 0; y < h; ++y) {
        const float *src = plane + y * w;
        for (int j = 0; j < half; ++j) {
            padded[j] = src[0];
            padded[half + w + j] = src[w - 1];
        }
        std::memcpy(padded.get() + half, src, w * sizeof(float));
        sum_taps(tmp.get() + y * w, taps.get(), kernel.get(), size, w);
    }
    // Vertical: tap j of output row y reads row y + j - half, clamped to the plane.
    for (size_t y = 0; y < h; ++y) {
        for (int j = 0; j < size; ++j) {
            int64_t sy = (int64_t)y + j - half;
            if (sy < 0) sy = 0;
            if (sy > (int64_t)h - 1) sy = (int64_t)h - 1;
            taps[j] = tmp.get() + (size_t)sy * w;
        }
        sum_taps(plane + y * w, taps.get(), kernel.get(), size, w);
    }
}

void kx_create_box_mask(int width, int height, const kx_mask_padding *padding, float *mask,
                        float blur) {
    if (!mask || width <= 0 || height <= 0) return;
    const kx_mask_padding none = {0, 0, 0, 0};
    const kx_mask_padding *pad = padding ? padding : &none;
    const int blur_amount = trunc_to_int((float)width * 0.5f * blur);
    int blur_area = blur_amount / 2;
    if (blur_area <= 0) blur_area = 1;
    // 64-bit products: a percentage times a side can pass the int range.
    const int64_t top = max64(blur_area, (int64_t)pad->top * height / kPercent);
    const int64_t right = max64(blur_area, (int64_t)pad->right * width / kPercent);
    const int64_t bottom = max64(blur_area, (int64_t)pad->bottom * height / kPercent);
    const int64_t left = max64(blur_area, (int64_t)pad->left * width / kPercent);
    for (int64_t y = 0; y < height; ++y) {
        float *row = mask + (size_t)y * (size_t)width;
        const bool row_in = y >= top && y < height - bottom;
        for (int64_t x = 0; x < width; ++x)
            row[x] = (row_in && x >= left && x < width - right) ? 1.0f : 0.0f;
    }
    if (blur_amount > 0)
        blur_box_mask(mask, width, height, top, height - bottom, left, width - right, blur_amount * kSigmaPerBlur);
}

// ---- vector functions ---------------------------------------------------------------------

float kx_vec_norm(const float *v, int n) {
    if (!v) return 0.0f;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += v[i] * v[i];
    return std::sqrt(sum);
}

void kx_vec_normalize(float *v, int n) {
    if (!v) return;
    const float norm = kx_vec_norm(v, n);
    if (!(norm > kNormEps)) return;
    for (int i = 0; i < n; ++i) v[i] /= norm;
}

float kx_vec_dot(const float *a, const float *b, int n) {
    if (!a || !b) return 0.0f;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

void kx_mat_vec_mul(const float *matrix, const float *vector, float *out, int rows, int cols) {
    if (!matrix || !vector || !out) return;
    for (int i = 0; i < rows; ++i) {
        const float *row = matrix + (size_t)i * (size_t)cols;
        float sum = 0.0f;
        for (int j = 0; j < cols; ++j) sum += row[j] * vector[j];
        out[i] = sum;
    }
}

namespace {

// The mix of bytes [from, n), one at a time: the definition every vector path matches.
void mix_tail(uint8_t *out, const uint8_t *other, size_t from, size_t n, float t, float u) {
    for (size_t i = from; i < n; ++i) {
        float v = (float)out[i] * t + (float)other[i] * u + 0.5f;
        v = v > 0.0f ? v : 0.0f;  // also sends NaN to 0
        v = v < 255.0f ? v : 255.0f;
        out[i] = (uint8_t)v;
    }
}

#if KX_HAVE_SSE2
// Four lanes of the mix: the same products and sums in the same order; max and min take their
// second operand for NaN, as the scalar comparisons do.
inline __m128i mix4(__m128i o, __m128i p, __m128 t, __m128 u, __m128 half, __m128 top) {
    __m128 v = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(o), t), _mm_mul_ps(_mm_cvtepi32_ps(p), u)), half);
    v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), top);
    return _mm_cvttps_epi32(v);
}

// Sixteen bytes per step; returns how many were mixed.
size_t mix_sse2(uint8_t *out, const uint8_t *other, size_t n, float t, float u) {
    const __m128 vt = _mm_set1_ps(t), vu = _mm_set1_ps(u), half = _mm_set1_ps(0.5f), top = _mm_set1_ps(255.0f);
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out + i));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(other + i));
        const __m128i o_lo = _mm_unpacklo_epi8(o, zero), o_hi = _mm_unpackhi_epi8(o, zero);
        const __m128i p_lo = _mm_unpacklo_epi8(p, zero), p_hi = _mm_unpackhi_epi8(p, zero);
        const __m128i r0 = mix4(_mm_unpacklo_epi16(o_lo, zero), _mm_unpacklo_epi16(p_lo, zero), vt, vu, half, top);
        const __m128i r1 = mix4(_mm_unpackhi_epi16(o_lo, zero), _mm_unpackhi_epi16(p_lo, zero), vt, vu, half, top);
        const __m128i r2 = mix4(_mm_unpacklo_epi16(o_hi, zero), _mm_unpacklo_epi16(p_hi, zero), vt, vu, half, top);
        const __m128i r3 = mix4(_mm_unpackhi_epi16(o_hi, zero), _mm_unpackhi_epi16(p_hi, zero), vt, vu, half, top);
        // Every value is 0..255, so the saturating packs keep it.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                         _mm_packus_epi16(_mm_packs_epi32(r0, r1), _mm_packs_epi32(r2, r3)));
    }
    return i;
}
#endif

#if KX_HAVE_AVX2
// Eight lanes at a time, the same operations.
KX_TARGET_AVX2 size_t mix_avx2(uint8_t *out, const uint8_t *other, size_t n, float t, float u) {
    const __m256 vt = _mm256_set1_ps(t), vu = _mm256_set1_ps(u), half = _mm256_set1_ps(0.5f),
                 top = _mm256_set1_ps(255.0f), zero = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i r[2];
        for (int k = 0; k < 2; ++k) {
            const __m128i o = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(out + i + 8 * k));
            const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(other + i + 8 * k));
            __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(o)), vt),
                                                   _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(p)), vu)),
                                     half);
            v = _mm256_min_ps(_mm256_max_ps(v, zero), top);
            r[k] = _mm256_cvttps_epi32(v);
        }
        // packs work within 128-bit halves: lanes come out as 0-3 8-11 4-7 12-15, put back in order.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(r[0], r[1]), 0xD8);
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), bytes);
    }
    return i;
}
#endif

}  // namespace

void kx_mix_bytes(uint8_t *out, const uint8_t *other, size_t n, float t) {
    const float u = 1.0f - t;
    size_t done = 0;
    if (!kx_kernels_scalar()) {
#if KX_HAVE_AVX2
        if (kx_cpu_avx2()) done = mix_avx2(out, other, n, t, u);
#endif
#if KX_HAVE_SSE2
        if (done == 0) done = mix_sse2(out, other, n, t, u);
#endif
    }
    mix_tail(out, other, done, n, t, u);
}

// ---- resampler ------------------------------------------------------------------------------

namespace {

constexpr float kScaleEps = 1.0f / (1 << 20);  // "the same size" for the filter choice
constexpr int kCubicSupport = 2;                 // both cubics reach two pixels either side
constexpr int kMaxChannels = 4;

double mitchell(double x) {
    x = std::fabs(x);
    if (x < 1.0) return (16.0 + x * x * (21.0 * x - 36.0)) / 18.0;
    if (x < 2.0) return (32.0 + x * (-60.0 + x * (36.0 - 7.0 * x))) / 18.0;
    return 0.0;
}

double catmull_rom(double x) {
    x = std::fabs(x);
    if (x < 1.0) return 1.0 - x * x * (2.5 - 1.5 * x);
    if (x < 2.0) return 2.0 - x * (4.0 + x * (0.5 * x - 2.5));
    return 0.0;
}

// One axis of the resize: output i sums weight[i * taps + t] * input[first[i] + t]; every
// index lies inside the input (contributions past the edges are folded onto the edge pixels).
struct resize_axis {
    int taps = 0;
    std::unique_ptr<int[]> first;
    std::unique_ptr<float[]> weight;
};

bool build_axis(int in, int out, resize_axis *axis) {
    const double scale = (double)out / in;
    const bool shrink = (float)scale < 1.0f - kScaleEps;
    // Input-space radius of the filter; every input within it of an output's centre counts.
    const double radius = shrink ? kCubicSupport / scale : kCubicSupport;
    const int reach = (int)std::ceil(radius) + 1;
    const int span = 2 * reach + 1;
    // Per output: its weights over the clamped inputs base[i] .. base[i] + span - 1, and the
    // part of them that is not zero.
    std::unique_ptr<double[]> w(new (std::nothrow) double[(size_t)out * span]());
    std::unique_ptr<int[]> base(new (std::nothrow) int[out]), lo(new (std::nothrow) int[out]),
        hi(new (std::nothrow) int[out]);
    if (!w || !base || !lo || !hi) return false;
    int taps = 1;
    for (int i = 0; i < out; ++i) {
        const double centre = (i + 0.5) / scale;
        const int k0 = (int)std::floor(centre) - reach;
        base[i] = k0 < 0 ? 0 : (k0 > in - 1 ? in - 1 : k0);
        double *wi = w.get() + (size_t)i * span;
        double sum = 0.0;
        int a = INT_MAX, b = -1;
        for (int k = k0; k < k0 + span; ++k) {
            const double d = centre - (k + 0.5);
            const double v = shrink ? mitchell(d * scale) : catmull_rom(d);
            if (v == 0.0) continue;
            const int idx = k < 0 ? 0 : (k > in - 1 ? in - 1 : k);  // edges repeated
            wi[idx - base[i]] += v;
            sum += v;
            if (idx < a) a = idx;
            if (idx > b) b = idx;
        }
        if (b < 0 || sum == 0.0) {  // cannot happen for these filters; keep the nearest pixel
            const int k = (int)std::floor(centre);
            a = b = k < 0 ? 0 : (k > in - 1 ? in - 1 : k);
            for (int t = 0; t < span; ++t) wi[t] = 0.0;
            wi[a - base[i]] = 1.0;
            sum = 1.0;
        }
        for (int t = 0; t < span; ++t) wi[t] /= sum;
        lo[i] = a;
        hi[i] = b;
        if (b - a + 1 > taps) taps = b - a + 1;
    }
    axis->taps = taps;
    axis->first.reset(new (std::nothrow) int[out]);
    axis->weight.reset(new (std::nothrow) float[(size_t)out * taps]());
    if (!axis->first || !axis->weight) return false;
    for (int i = 0; i < out; ++i) {
        // Every tap lies inside the input: near the end the taps start earlier, with zeros first.
        int start = lo[i];
        if (start + taps > in) start = in - taps;
        axis->first[i] = start;
        float *dst = axis->weight.get() + (size_t)i * taps;
        const double *wi = w.get() + (size_t)i * span;
        for (int k = lo[i]; k <= hi[i]; ++k) dst[k - start] = (float)wi[k - base[i]];
    }
    return true;
}

// ---- fixed point ------------------------------------------------------------------------------
// The two passes run in integers, so every path gives the same bytes by construction and the
// AVX2 path multiplies sixteen 16-bit values per instruction: the vertical pass turns the
// input bytes into 16-bit (value - 128) x 128, centred so that the filters' overshoot fits;
// the horizontal pass sums those and rounds once to bytes. Weights are the float ones in 16 bits at the
// finest power of two that keeps every sum inside 32 bits; their sum is exactly that power.
constexpr int kMidShift = 7;           // the intermediate holds (value - 128) x 2^7
constexpr int32_t kMidBias = 128 << kMidShift;
constexpr int kMaxVerticalShift = 22;
constexpr int kMaxHorizontalShift = 15;
constexpr int64_t kSumLimit = INT32_MAX / 2;  // room for the rounding term as well
constexpr int kVerticalInputMax = 255;
constexpr int kHorizontalInputMax = 32768;    // any 16-bit intermediate

struct fixed_axis {
    int taps = 0;   // even: a zero weight pads an odd count, so taps pair up
    int shift = 0;  // weight = round(float weight x 2^shift)
    std::unique_ptr<int[]> first;
    std::unique_ptr<int16_t[]> weight;  // out x taps
};

// One output's weights at `shift` (tmp: taps scratch values); false when a weight or the
// sum would not fit.
bool quantize_weights(const float *w, int taps, int shift, int input_max, int64_t *tmp, int16_t *q) {
    const double one = std::ldexp(1.0, shift);
    int64_t sum = 0, mass = 0;
    int biggest = 0;
    for (int t = 0; t < taps; ++t) {
        const double v = (double)w[t] * one;
        tmp[t] = (int64_t)(v < 0 ? v - 0.5 : v + 0.5);  // to nearest, halves away from zero
        sum += tmp[t];
        if (std::fabs(w[t]) > std::fabs(w[biggest])) biggest = t;
    }
    tmp[biggest] += ((int64_t)1 << shift) - sum;  // the weights sum to exactly 1
    for (int t = 0; t < taps; ++t) {
        if (tmp[t] > INT16_MAX || tmp[t] < INT16_MIN) return false;
        mass += tmp[t] < 0 ? -tmp[t] : tmp[t];
        q[t] = (int16_t)tmp[t];
    }
    return mass * input_max <= kSumLimit;
}

bool build_fixed_axis(int in, int out, int max_shift, int input_max, fixed_axis *fx) {
    resize_axis ax;
    if (!build_axis(in, out, &ax)) return false;
    fx->taps = ax.taps + (ax.taps & 1);
    fx->first = std::move(ax.first);
    fx->weight.reset(new (std::nothrow) int16_t[(size_t)out * fx->taps]());
    std::unique_ptr<int64_t[]> tmp(new (std::nothrow) int64_t[ax.taps]);
    if (!fx->weight || !tmp) return false;
    for (int shift = max_shift; shift > kMidShift; --shift) {
        bool fits = true;
        for (int i = 0; i < out && fits; ++i)
            fits = quantize_weights(ax.weight.get() + (size_t)i * ax.taps, ax.taps, shift, input_max, tmp.get(),
                                    fx->weight.get() + (size_t)i * fx->taps);
        if (fits) {
            fx->shift = shift;
            return true;
        }
    }
    return false;
}

int16_t clamp16(int32_t v) { return (int16_t)(v < INT16_MIN ? INT16_MIN : (v > INT16_MAX ? INT16_MAX : v)); }
uint8_t clamp8(int32_t v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The rounding terms, with the bias folded in: removing kMidBias x 2^(shift - kMidShift) before
// the shift removes kMidBias after it, and as the weights sum to 2^shift, the horizontal sum
// carries -kMidBias x 2^shift, which its term adds back.
int32_t vpass_round(int shift) { return (1 << (shift - kMidShift - 1)) - (kMidBias << (shift - kMidShift)); }
int32_t hpass_round(int shift) { return (1 << (shift + kMidShift - 1)) + (kMidBias << shift); }

// Vertical pass of one output row over values [from, n): rows[t] are the tap rows.
void vpass_tail(const uint8_t *const *rows, const int16_t *w, int taps, int shift, size_t from, size_t n,
                int16_t *mid) {
    const int32_t round = vpass_round(shift);
    for (size_t x = from; x < n; ++x) {
        int32_t acc = round;
        for (int t = 0; t < taps; ++t) acc += (int32_t)w[t] * rows[t][x];
        mid[x] = clamp16(acc >> (shift - kMidShift));
    }
}

// Horizontal pass of one row, output pixels [from, out_w).
void hpass_tail(const int16_t *mid, const fixed_axis &ax, int from, int out_w, int channels, uint8_t *dst) {
    const int shift = ax.shift + kMidShift;
    const int32_t round = hpass_round(ax.shift);
    for (int i = from; i < out_w; ++i) {
        const int16_t *w = ax.weight.get() + (size_t)i * ax.taps;
        const int16_t *p = mid + (size_t)ax.first[i] * channels;
        for (int c = 0; c < channels; ++c) {
            int32_t acc = round;
            for (int t = 0; t < ax.taps; ++t) acc += (int32_t)w[t] * p[t * channels + c];
            dst[(size_t)i * channels + c] = clamp8(acc >> shift);
        }
    }
}

// Every path of the two passes with one signature: the scalar ones read the weights as they are.
using vpass_fn = void (*)(const uint8_t *const *rows, const int16_t *w, const int32_t *pairs, int taps, int shift,
                          size_t n, int16_t *mid);
using hpass_fn = void (*)(const int16_t *mid, const fixed_axis &ax, const int32_t *weights, int out_w,
                          int channels, uint8_t *dst);

void vpass_scalar(const uint8_t *const *rows, const int16_t *w, const int32_t *, int taps, int shift, size_t n,
                  int16_t *mid) {
    vpass_tail(rows, w, taps, shift, 0, n, mid);
}

void hpass_scalar(const int16_t *mid, const fixed_axis &ax, const int32_t *, int out_w, int channels,
                  uint8_t *dst) {
    hpass_tail(mid, ax, 0, out_w, channels, dst);
}

#if KX_HAVE_SSE2
// The baseline vectors: the AVX2 scheme at half the width. Without a byte shuffle, a tap pair's
// values come from two loads one pixel apart, interleaved: lane c pairs channel c of both
// pixels (lanes past the channels hold sums nobody reads).
void vpass_sse2(const uint8_t *const *rows, const int16_t *w, const int32_t *pairs, int taps, int shift,
                size_t n, int16_t *mid) {
    const __m128i round = _mm_set1_epi32(vpass_round(shift)), zero = _mm_setzero_si128();
    const __m128i count = _mm_cvtsi32_si128(shift - kMidShift);
    size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        __m128i a0 = round, a1 = round, a2 = round, a3 = round;
        for (int t = 0; t < taps; t += 2) {
            const __m128i wp = _mm_set1_epi32(pairs[t / 2]);
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[t] + x));
            const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[t + 1] + x));
            const __m128i plo = _mm_unpacklo_epi8(p, zero), phi = _mm_unpackhi_epi8(p, zero);
            const __m128i qlo = _mm_unpacklo_epi8(q, zero), qhi = _mm_unpackhi_epi8(q, zero);
            a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi16(plo, qlo), wp));
            a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi16(plo, qlo), wp));
            a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi16(phi, qhi), wp));
            a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi16(phi, qhi), wp));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(mid + x),
                         _mm_packs_epi32(_mm_sra_epi32(a0, count), _mm_sra_epi32(a1, count)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(mid + x + 8),
                         _mm_packs_epi32(_mm_sra_epi32(a2, count), _mm_sra_epi32(a3, count)));
    }
    vpass_tail(rows, w, taps, shift, x, n, mid);
}

// One output pixel per vector; `wpairs` holds each pixel's weight pairs as 32-bit values.
void hpass_sse2(const int16_t *mid, const fixed_axis &ax, const int32_t *wpairs, int out_w, int channels,
                uint8_t *dst) {
    const int taps = ax.taps, shift = ax.shift + kMidShift;
    const size_t step = (size_t)channels;
    const __m128i round = _mm_set1_epi32(hpass_round(ax.shift)), count = _mm_cvtsi32_si128(shift);
    for (int i = 0; i < out_w; ++i) {
        const int16_t *p = mid + (size_t)ax.first[i] * step;
        const int32_t *wp = wpairs + (size_t)i * (taps / 2);
        __m128i acc = round;
        for (int t = 0; t < taps; t += 2) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + (size_t)t * step));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + (size_t)(t + 1) * step));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), _mm_set1_epi32(wp[t / 2])));
        }
        const __m128i words = _mm_packs_epi32(_mm_sra_epi32(acc, count), acc);
        const uint32_t px = (uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(words, words));
        std::memcpy(dst + (size_t)i * step, &px, step);  // little-endian: channel 0 first
    }
}
#endif

#if KX_HAVE_AVX2
// Sixteen values per block: both rows of a tap pair widened to 16 bits and interleaved, so one
// multiply-add applies the pair's two weights; the packs undo the lanes' interleaving.
KX_TARGET_AVX2 void vpass_avx2(const uint8_t *const *rows, const int16_t *w, const int32_t *pairs, int taps,
                               int shift, size_t n, int16_t *mid) {
    const __m256i round = _mm256_set1_epi32(vpass_round(shift));
    const __m128i count = _mm_cvtsi32_si128(shift - kMidShift);
    size_t x = 0;
    for (; x + 32 <= n; x += 32) {
        __m256i a0 = round, a1 = round, a2 = round, a3 = round;
        for (int t = 0; t < taps; t += 2) {
            const __m256i wp = _mm256_set1_epi32(pairs[t / 2]);
            const uint8_t *r0 = rows[t] + x, *r1 = rows[t + 1] + x;
            const __m256i p0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r0)));
            const __m256i q0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r1)));
            const __m256i p1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r0 + 16)));
            const __m256i q1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r1 + 16)));
            a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_unpacklo_epi16(p0, q0), wp));
            a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_unpackhi_epi16(p0, q0), wp));
            a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_unpacklo_epi16(p1, q1), wp));
            a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_unpackhi_epi16(p1, q1), wp));
        }
        const __m256i lo = _mm256_packs_epi32(_mm256_sra_epi32(a0, count), _mm256_sra_epi32(a1, count));
        const __m256i hi = _mm256_packs_epi32(_mm256_sra_epi32(a2, count), _mm256_sra_epi32(a3, count));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(mid + x), lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(mid + x + 16), hi);
    }
    vpass_tail(rows, w, taps, shift, x, n, mid);
}

// Four output pixels per block, one per 128-bit half and accumulator: a tap pair's two pixels
// are one 8-value load, shuffled so that each channel's two values meet one multiply-add.
KX_TARGET_AVX2 void hpass_avx2(const int16_t *mid, const fixed_axis &ax, const int32_t *wide, int out_w,
                               int channels, uint8_t *dst) {
    static const int8_t kPairs[kMaxChannels][16] = {
        {0, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
        {0, 1, 4, 5, 2, 3, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1},
        {0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1},
        {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15},
    };
    static const int8_t kCompact[kMaxChannels][16] = {
        {0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
        {0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1},
        {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1},
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    };
    const int taps = ax.taps, shift = ax.shift + kMidShift;
    const size_t step = (size_t)channels, row_bytes = (size_t)out_w * step;
    const __m256i pick = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(kPairs[channels - 1])));
    const __m128i compact = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kCompact[channels - 1]));
    const __m256i round = _mm256_set1_epi32(hpass_round(ax.shift)), order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m128i count = _mm_cvtsi32_si128(shift);
    int i = 0;
    for (; i + 4 <= out_w; i += 4) {
        const __m256i *w01 = reinterpret_cast<const __m256i *>(wide) + (size_t)(i / 2) * (taps / 2);
        const __m256i *w23 = w01 + taps / 2;
        const int16_t *p0 = mid + (size_t)ax.first[i] * step, *p1 = mid + (size_t)ax.first[i + 1] * step;
        const int16_t *p2 = mid + (size_t)ax.first[i + 2] * step, *p3 = mid + (size_t)ax.first[i + 3] * step;
        __m256i a01 = round, a23 = round;
        for (int t = 0; t < taps; t += 2) {
            const size_t at = (size_t)t * step;
            const __m256i v01 = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p0 + at))),
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(p1 + at)), 1);
            const __m256i v23 = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p2 + at))),
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(p3 + at)), 1);
            a01 = _mm256_add_epi32(a01, _mm256_madd_epi16(_mm256_shuffle_epi8(v01, pick), _mm256_loadu_si256(w01 + t / 2)));
            a23 = _mm256_add_epi32(a23, _mm256_madd_epi16(_mm256_shuffle_epi8(v23, pick), _mm256_loadu_si256(w23 + t / 2)));
        }
        // Lanes: [i, i+2 | i+1, i+3] after the packs; the permute puts the pixels in order.
        const __m256i words = _mm256_packs_epi32(_mm256_sra_epi32(a01, count), _mm256_sra_epi32(a23, count));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
        const __m128i px = _mm_shuffle_epi8(_mm256_castsi256_si128(bytes), compact);
        uint8_t *out = dst + (size_t)i * step;
        if ((size_t)i * step + 16 <= row_bytes) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), px);  // the spare bytes are written again next
        } else {
            alignas(16) uint8_t tmp[16];
            _mm_store_si128(reinterpret_cast<__m128i *>(tmp), px);
            std::memcpy(out, tmp, 4 * step);
        }
    }
    hpass_tail(mid, ax, i, out_w, channels, dst);
}
#endif

}  // namespace

int kx_resize_u8_linear(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                        int dst_w, int dst_h, int dst_stride, int channels) {
    if (!src || !dst || src_w < 1 || src_h < 1 || dst_w < 1 || dst_h < 1) return -1;
    if (channels < 1 || channels > kMaxChannels) return -1;
    if ((int64_t)src_stride < (int64_t)src_w * channels || (int64_t)dst_stride < (int64_t)dst_w * channels)
        return -1;
    // The same size is a copy: both filters weigh each pixel alone at its own centre, so the
    // passes would give its bytes back (the detector's letterbox of a frame at the input size).
    if (src_w == dst_w && src_h == dst_h) {
        for (int y = 0; y < src_h; ++y)
            memcpy(dst + (size_t)y * dst_stride, src + (size_t)y * src_stride, (size_t)src_w * channels);
        return 0;
    }
    fixed_axis ax, ay;
    if (!build_fixed_axis(src_w, dst_w, kMaxHorizontalShift, kHorizontalInputMax, &ax) ||
        !build_fixed_axis(src_h, dst_h, kMaxVerticalShift, kVerticalInputMax, &ay))
        return -1;
    // Vertical pass first, straight from the input bytes: the taps of one output row share
    // their weight along the row; then the horizontal pass per pixel. The intermediate row has
    // room for the padding tap and for the last 8-value load.
    const size_t in_row = (size_t)src_w * channels;
    const int taps = ay.taps;
    std::unique_ptr<int16_t[]> mid(new (std::nothrow) int16_t[in_row + 2 * (size_t)channels + 16]());
    std::unique_ptr<const uint8_t *[]> rows(new (std::nothrow) const uint8_t *[taps]);
    std::unique_ptr<int32_t[]> pairs(new (std::nothrow) int32_t[taps / 2]);
    if (!mid || !rows || !pairs) return -1;
    auto pair = [](const int16_t *w) { return (int32_t)((uint32_t)(uint16_t)w[0] | ((uint32_t)(uint16_t)w[1] << 16)); };
    // The passes of the path, and the horizontal weights their vector forms read: per pair of
    // output pixels and tap pair, the first pixel's weight pair four times, then the second's
    // (the AVX2 pass's two 128-bit halves); or per pixel its weight pairs (the baseline pass).
    vpass_fn vpass = vpass_scalar;
    hpass_fn hpass = hpass_scalar;
    const size_t tp = (size_t)ax.taps / 2;
    std::unique_ptr<int32_t[]> wide;
#if KX_HAVE_AVX2
    if (kx_cpu_avx2()) {
        const size_t blocks = (size_t)(dst_w / 2);
        wide.reset(new (std::nothrow) int32_t[blocks * tp * 8 + 8]);
        if (!wide) return -1;
        for (size_t b = 0; b < blocks; ++b)
            for (size_t k = 0; k < tp; ++k)
                for (int lane = 0; lane < 8; ++lane)
                    wide[(b * tp + k) * 8 + lane] = pair(ax.weight.get() + (2 * b + lane / 4) * ax.taps + 2 * k);
        vpass = vpass_avx2;
        hpass = hpass_avx2;
    }
#endif
#if KX_HAVE_SSE2
    if (!wide && !kx_kernels_scalar()) {
        wide.reset(new (std::nothrow) int32_t[(size_t)dst_w * tp + 1]);
        if (!wide) return -1;
        for (size_t i = 0; i < (size_t)dst_w; ++i)
            for (size_t k = 0; k < tp; ++k) wide[i * tp + k] = pair(ax.weight.get() + i * ax.taps + 2 * k);
        vpass = vpass_sse2;
        hpass = hpass_sse2;
    }
#endif
    for (int y = 0; y < dst_h; ++y) {
        const int16_t *w = ay.weight.get() + (size_t)y * taps;
        for (int t = 0; t < taps; ++t) {
            const int r = ay.first[y] + t < src_h ? ay.first[y] + t : src_h - 1;  // the padding tap's weight is 0
            rows[t] = src + (size_t)r * (size_t)src_stride;
        }
        for (int k = 0; k < taps / 2; ++k) pairs[k] = pair(w + 2 * k);
        vpass(rows.get(), w, pairs.get(), taps, ay.shift, in_row, mid.get());
        hpass(mid.get(), ax, wide.get(), dst_w, channels, dst + (size_t)y * (size_t)dst_stride);
    }
    return 0;
}

// ---- interleaved bytes to planes -------------------------------------------------------------

namespace {

// One value: the first division only when it changes something (x / 1 is x).
KX_ALWAYS_INLINE float plane_value(uint8_t b, float pre, float sub, float div) {
    const float v = pre == 1.0f ? (float)b : (float)b / pre;
    return (v - sub) / div;
}

void planes_tail(const uint8_t *px, size_t from, size_t n, int channels, const kx_plane_scale &s,
                 float *const *planes) {
    for (int c = 0; c < 3; ++c)
        for (size_t i = from; i < n; ++i) planes[c][i] = plane_value(px[i * channels + c], s.pre, s.sub[c], s.div[c]);
}

#if KX_HAVE_AVX2
// Eight pixels per step for three or four channels: one shuffle per four pixels gathers each
// channel's four bytes, and the same divisions and subtraction run eight lanes at a time.
KX_TARGET_AVX2 size_t planes_avx2(const uint8_t *px, size_t n, int channels, const kx_plane_scale &sc,
                                  float *const *planes) {
    static const int8_t kPick[2][16] = {
        {0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11, -1, -1, -1, -1},
        {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, -1, -1, -1, -1},
    };
    const __m128i pick = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kPick[channels - 3]));
    const bool pre = sc.pre != 1.0f;
    const __m256 p = _mm256_set1_ps(sc.pre);
    __m256 s[3], d[3];
    for (int c = 0; c < 3; ++c) {
        s[c] = _mm256_set1_ps(sc.sub[c]);
        d[c] = _mm256_set1_ps(sc.div[c]);
    }
    const size_t step = (size_t)channels;
    size_t i = 0;
    for (; (i + 4) * step + 16 <= n * step; i += 8) {  // the second load stays inside the pixels
        const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(px + i * step)), pick);
        const __m128i b =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(px + (i + 4) * step)), pick);
        const __m128i first = _mm_unpacklo_epi32(a, b);  // channel 0 of pixels 0-7, then channel 1
        const __m128i bytes[3] = {first, _mm_srli_si128(first, 8), _mm_unpackhi_epi32(a, b)};
        for (int c = 0; c < 3; ++c) {
            __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes[c]));
            if (pre) v = _mm256_div_ps(v, p);
            _mm256_storeu_ps(planes[c] + i, _mm256_div_ps(_mm256_sub_ps(v, s[c]), d[c]));
        }
    }
    return i;
}
#endif

}  // namespace

void kx_u8_to_planes(const uint8_t *px, size_t n, int channels, const kx_plane_scale *scale, float *const *planes) {
    size_t done = 0;
#if KX_HAVE_AVX2
    if ((channels == 3 || channels == 4) && kx_cpu_avx2()) done = planes_avx2(px, n, channels, *scale, planes);
#endif
    planes_tail(px, done, n, channels, *scale, planes);
}
