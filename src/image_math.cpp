// Numeric building blocks without model state: non-maximum suppression, anchor centres and
// box/point decoding for the detector; the separable Gaussian blur and the box mask for the
// face masks; the detector's cubic resampler; small vector functions for embeddings. All single
// precision, summed in index order; the hot loops pick AVX2 at run time with identical results.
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

// Overlap of two boxes with the inclusive-pixel convention (1 added to every extent).
float iou(const float *a, const float *b) {
    const float ix1 = std::fmax(a[0], b[0]);
    const float iy1 = std::fmax(a[1], b[1]);
    const float ix2 = std::fmin(a[2], b[2]);
    const float iy2 = std::fmin(a[3], b[3]);
    const float iw = std::fmax(0.0f, ix2 - ix1 + 1);
    const float ih = std::fmax(0.0f, iy2 - iy1 + 1);
    const float inter = iw * ih;
    const float area_a = (a[3] - a[1] + 1) * (a[2] - a[0] + 1);
    const float area_b = (b[3] - b[1] + 1) * (b[2] - b[0] + 1);
    return inter / (area_a + area_b - inter);
}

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

int kx_nms(const float *boxes, const float *scores, int n, int *keep, float threshold) {
    if (n <= 0 || !boxes || !scores || !keep) return 0;
    std::unique_ptr<int[]> order(new (std::nothrow) int[n]);
    std::unique_ptr<uint8_t[]> suppressed(new (std::nothrow) uint8_t[n]());
    if (!order || !suppressed) return 0;
    for (int i = 0; i < n; ++i) order[i] = i;
    // Insertion sort that moves an entry forward only past strictly lower scores, so equal
    // scores keep their decoding order.
    for (int i = 1; i < n; ++i) {
        const int key = order[i];
        int j = i - 1;
        while (j >= 0 && scores[key] > scores[order[j]]) {
            order[j + 1] = order[j];
            --j;
        }
        order[j + 1] = key;
    }
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        const int a = order[i];
        if (suppressed[a]) continue;
        keep[kept++] = a;
        for (int j = i + 1; j < n; ++j) {
            const int b = order[j];
            if (!suppressed[b] && iou(boxes + (size_t)a * kBoxFloats, boxes + (size_t)b * kBoxFloats) > threshold)
                suppressed[b] = 1;
        }
    }
    return kept;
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

void kx_mix_bytes(uint8_t *out, const uint8_t *other, size_t n, float t) {
    const float u = 1.0f - t;
    for (size_t i = 0; i < n; ++i) {
        float v = (float)out[i] * t + (float)other[i] * u + 0.5f;
        v = v > 0.0f ? v : 0.0f;  // also sends NaN to 0
        v = v < 255.0f ? v : 255.0f;
        out[i] = (uint8_t)v;
    }
}

// ---- resampler ------------------------------------------------------------------------------

namespace {

constexpr float kScaleEps = 1.0f / (1 << 20);  // "the same size" for the filter choice
constexpr int kCubicSupport = 2;                 // both cubics reach two pixels either side
constexpr int kMaxChannels = 4;
constexpr size_t kRowPad = 4;                    // floats after a row: one 4-lane load past its end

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

// Rounds the four lanes of `acc` to the pixel's channels.
typedef int32_t vec4i __attribute__((vector_size(16)));

KX_ALWAYS_INLINE void store_pixel(vec4f acc, int channels, uint8_t *dst) {
    const vec4f zero = {}, top = zero + 255.0f;
    vec4f v = acc + 0.5f;
    v = v > zero ? v : zero;
    v = v < top ? v : top;
    const vec4i q = __builtin_convertvector(v, vec4i);
    for (int c = 0; c < channels; ++c) dst[c] = (uint8_t)q[c];
}

KX_ALWAYS_INLINE void add_pixel_tap(vec4f *acc, float w, const float *p) {
    vec4f v;
    std::memcpy(&v, p, sizeof(v));
    *acc += (vec4f{} + w) * v;
}

// Output pixels of one row: each channel sums weight * value over the taps, in tap order.
// Four lanes hold up to four channels (lanes past them read the row's padding and are
// dropped); four pixels at a time keep four independent sums in flight.
void resize_row_h(const float *row, const resize_axis &ax, int from, int out_w, int channels, uint8_t *dst) {
    const int taps = ax.taps;
    const size_t step = (size_t)channels;
    int i = from;
    for (; i + 4 <= out_w; i += 4) {
        const float *w = ax.weight.get() + (size_t)i * taps;
        const float *p0 = row + (size_t)ax.first[i] * step, *p1 = row + (size_t)ax.first[i + 1] * step;
        const float *p2 = row + (size_t)ax.first[i + 2] * step, *p3 = row + (size_t)ax.first[i + 3] * step;
        vec4f a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (int t = 0; t < taps; ++t) {
            add_pixel_tap(&a0, w[t], p0 + t * step);
            add_pixel_tap(&a1, w[taps + t], p1 + t * step);
            add_pixel_tap(&a2, w[2 * taps + t], p2 + t * step);
            add_pixel_tap(&a3, w[3 * taps + t], p3 + t * step);
        }
        store_pixel(a0, channels, dst + (size_t)i * step);
        store_pixel(a1, channels, dst + (size_t)(i + 1) * step);
        store_pixel(a2, channels, dst + (size_t)(i + 2) * step);
        store_pixel(a3, channels, dst + (size_t)(i + 3) * step);
    }
    for (; i < out_w; ++i) {
        const float *w = ax.weight.get() + (size_t)i * taps;
        const float *p = row + (size_t)ax.first[i] * step;
        vec4f acc = {};
        for (int t = 0; t < taps; ++t) add_pixel_tap(&acc, w[t], p + t * step);
        store_pixel(acc, channels, dst + (size_t)i * step);
    }
}

// Exact conversions, so every path gives the same floats.
#if KX_HAVE_AVX2
// resize_row_h with two pixels per vector (one per 128-bit half), the same operations per lane.
// `wide` holds, per pair of pixels and tap, the two weights each repeated four times.
KX_TARGET_AVX2 void resize_row_h_avx2(const float *row, const resize_axis &ax, const float *wide, int out_w,
                                      int channels, uint8_t *dst) {
    const int taps = ax.taps;
    const size_t step = (size_t)channels;
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f), half = _mm256_set1_ps(0.5f);
    int i = 0;
    for (; i + 4 <= out_w; i += 4) {
        const float *w01 = wide + (size_t)(i / 2) * taps * 8, *w23 = w01 + (size_t)taps * 8;
        const float *p0 = row + (size_t)ax.first[i] * step, *p1 = row + (size_t)ax.first[i + 1] * step;
        const float *p2 = row + (size_t)ax.first[i + 2] * step, *p3 = row + (size_t)ax.first[i + 3] * step;
        __m256 a01 = zero, a23 = zero;
        for (int t = 0; t < taps; ++t) {
            const __m256 v01 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p0 + t * step)),
                                                    _mm_loadu_ps(p1 + t * step), 1);
            const __m256 v23 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p2 + t * step)),
                                                    _mm_loadu_ps(p3 + t * step), 1);
            a01 = _mm256_add_ps(a01, _mm256_mul_ps(_mm256_loadu_ps(w01 + 8 * t), v01));
            a23 = _mm256_add_ps(a23, _mm256_mul_ps(_mm256_loadu_ps(w23 + 8 * t), v23));
        }
        alignas(32) int32_t q[16];
        a01 = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(a01, half), zero), top);
        a23 = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(a23, half), zero), top);
        _mm256_store_si256(reinterpret_cast<__m256i *>(q), _mm256_cvttps_epi32(a01));
        _mm256_store_si256(reinterpret_cast<__m256i *>(q + 8), _mm256_cvttps_epi32(a23));
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < channels; ++c) dst[(size_t)(i + k) * step + c] = (uint8_t)q[4 * k + c];
    }
    if (i < out_w) resize_row_h(row, ax, i, out_w, channels, dst);
}
#endif

void bytes_to_floats_base(const uint8_t *src, float *dst, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
        _mm_storeu_ps(dst + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
        _mm_storeu_ps(dst + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
        _mm_storeu_ps(dst + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
        _mm_storeu_ps(dst + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
    }
#endif
    for (; i < n; ++i) dst[i] = (float)src[i];
}

#if KX_HAVE_AVX2
KX_TARGET_AVX2 void bytes_to_floats_avx2(const uint8_t *src, float *dst, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)));
    }
    for (; i < n; ++i) dst[i] = (float)src[i];
}
#endif

void bytes_to_floats(const uint8_t *src, float *dst, size_t n) {
#if KX_HAVE_AVX2
    if (kx_cpu_avx2()) return bytes_to_floats_avx2(src, dst, n);
#endif
    bytes_to_floats_base(src, dst, n);
}

}  // namespace

int kx_resize_u8_linear(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                        int dst_w, int dst_h, int dst_stride, int channels) {
    if (!src || !dst || src_w < 1 || src_h < 1 || dst_w < 1 || dst_h < 1) return -1;
    if (channels < 1 || channels > kMaxChannels) return -1;
    if ((int64_t)src_stride < (int64_t)src_w * channels || (int64_t)dst_stride < (int64_t)dst_w * channels)
        return -1;
    resize_axis ax, ay;
    if (!build_axis(src_w, dst_w, &ax) || !build_axis(src_h, dst_h, &ay)) return -1;
    // Vertical pass first, over the input rows as floats: the taps of one output row share
    // their weight along the row, which is the blur's loop; then the horizontal pass per pixel.
    const size_t in_row = (size_t)src_w * channels;
    const int ring = ay.taps;
    std::unique_ptr<float[]> rows(new (std::nothrow) float[(size_t)ring * in_row]);
    std::unique_ptr<int[]> held(new (std::nothrow) int[ring]);
    std::unique_ptr<float[]> mixed(new (std::nothrow) float[in_row + kRowPad]());
    std::unique_ptr<const float *[]> taps(new (std::nothrow) const float *[ring]);
    if (!rows || !held || !mixed || !taps) return -1;
    for (int k = 0; k < ring; ++k) held[k] = -1;
    const sum_taps_fn sum_taps = pick_sum_taps();
    std::unique_ptr<float[]> wide;
#if KX_HAVE_AVX2
    if (kx_cpu_avx2()) {
        const size_t pairs = (size_t)(dst_w / 2), taps = (size_t)ax.taps;
        wide.reset(new (std::nothrow) float[pairs * taps * 8 + 1]);
        if (!wide) return -1;
        for (size_t p = 0; p < pairs; ++p)
            for (size_t t = 0; t < taps; ++t)
                for (int lane = 0; lane < 8; ++lane)
                    wide[(p * taps + t) * 8 + lane] = ax.weight[(2 * p + lane / 4) * taps + t];
    }
#endif
    for (int y = 0; y < dst_h; ++y) {
        const int first = ay.first[y];
        for (int t = 0; t < ring; ++t) {
            const int r = first + t, slot = r % ring;
            float *row = rows.get() + (size_t)slot * in_row;
            if (held[slot] != r) {
                bytes_to_floats(src + (size_t)r * (size_t)src_stride, row, in_row);
                held[slot] = r;
            }
            taps[t] = row;
        }
        sum_taps(mixed.get(), taps.get(), ay.weight.get() + (size_t)y * ring, ring, in_row);
        uint8_t *out = dst + (size_t)y * (size_t)dst_stride;
#if KX_HAVE_AVX2
        if (wide) {
            resize_row_h_avx2(mixed.get(), ax, wide.get(), dst_w, channels, out);
            continue;
        }
#endif
        resize_row_h(mixed.get(), ax, 0, dst_w, channels, out);
    }
    return 0;
}
