// Frame colorizer: one DDColor session that predicts Lab chroma for a whole frame from a
// neutral-gray 512x512 copy of it. The chroma is stretched back to the frame's size and joined
// with the lightness of the frame's own pixels. Reads its model from the engine it is given.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/colour_math.h"
#include "runtime/engine.h"
#include "internal.h"
#include "core/kx_util.h"
#include "runtime/model_contract.h"
#include "runtime/ort_session.h"

namespace {

constexpr int kSide = 512;                         // square model input and output
constexpr int64_t kPlane = (int64_t)kSide * kSide;
constexpr int kChannels = 3;
constexpr int kChromaPlanes = 2;                   // Lab a, then Lab b
constexpr float kBlendFull = 100.0f;               // blend percentage that keeps the colorized frame

// The texts of a failed colorization (the thread's error text).
const char ERR_COLORIZE[] = "Colorization failed";
const char ERR_NOT_A_COLORIZER[] =
    "Colorization failed: the colorizer model's output is %s; a colorizer gives [1, 2, 512, 512] (Lab a and b)";
const char LINE_NOT_A_COLORIZER[] = "Output 0 is %s, not [1, 2, 512, 512]\n";

constexpr float LUMA[3] = {0.299f, 0.587f, 0.114f};

// The full-resolution pass works on batches of this many pixels with fixed trip counts, so
// the compiler turns the colour arithmetic into vector code.
constexpr int kBatch = 64;
// Steps of the neutral-gray table over gray 0..1; the curve is within 1e-6 of a straight line
// between steps, far below what reaches the model.
constexpr int kNeutralSteps = 4096;

using image_ptr = kx_image_ptr;

// ---- tables ---------------------------------------------------------------------------------

struct colour_tables {
    float luma[3][256];                         // LUMA[c] * (k / 255), the gray pass terms
    float neutral[3][kNeutralSteps + 1];        // gray g -> float Lab (L of (g, g, g), 0, 0)
};

colour_tables g_col_tables;  // filled once, on first use

void fill_tables(colour_tables *c) {
    for (int k = 0; k < 256; ++k) {
        const float v = (float)k / 255.0f;
        for (int ch = 0; ch < 3; ++ch) c->luma[ch][k] = LUMA[ch] * v;
    }
    for (int k = 0; k <= kNeutralSteps; ++k) {
        const float g = (float)k / kNeutralSteps;
        float l, a, b, rgb[3];
        kx_labf_from_rgb(g, g, g, &l, &a, &b);
        kx_labf_to_rgb(l, 0.0f, 0.0f, &rgb[0], &rgb[1], &rgb[2]);
        for (int ch = 0; ch < 3; ++ch) c->neutral[ch][k] = rgb[ch];
    }
}

const colour_tables &tables() {
    static const bool filled = (fill_tables(&g_col_tables), true);
    (void)filled;
    return g_col_tables;
}

// Neutral-gray value of one frame pixel, three channels.
inline void neutral_pixel(const colour_tables &t, const uint8_t *p, float *out) {
    float g = t.luma[0][p[0]] + t.luma[1][p[1]] + t.luma[2][p[2]];
    g = g > 0.0f ? (g < 1.0f ? g : 1.0f) : 0.0f;
    const float pos = g * kNeutralSteps;
    int i = (int)pos;
    if (i >= kNeutralSteps) i = kNeutralSteps - 1;
    const float f = pos - (float)i;
    for (int ch = 0; ch < 3; ++ch) {
        const float *n = t.neutral[ch];
        out[ch] = n[i] + (n[i + 1] - n[i]) * f;
    }
}

// ---- resampling -----------------------------------------------------------------------------

// Corner-aligned bilinear taps along one axis: destination index d samples the source at
// src * d / dst, between i0 and i1 with weight w on i1.
struct taps {
    std::unique_ptr<int[]> i0, i1;
    std::unique_ptr<float[]> w;
};

bool make_taps(int src, int dst, taps *t) {
    t->i0 = kx_alloc_array<int>(dst);
    t->i1 = kx_alloc_array<int>(dst);
    t->w = kx_alloc_array<float>(dst);
    if (!t->i0 || !t->i1 || !t->w) return false;
    for (int d = 0; d < dst; ++d) {
        const float s = (float)src * (float)d / (float)dst;
        int i0 = (int)s;
        if (i0 > src - 1) i0 = src - 1;
        t->i0[d] = i0;
        t->i1[d] = i0 + 1 < src ? i0 + 1 : i0;
        t->w[d] = s - (float)i0;
    }
    return true;
}

// The model input: the frame's neutral-gray version resampled to 512 x 512, planar R, G, B.
// Only the frame pixels that the resampling reads are converted.
bool build_input(const kx_image *image, float *input) {
    const int w = image->width, h = image->height;
    taps tx, ty;
    if (!make_taps(w, kSide, &tx) || !make_taps(h, kSide, &ty)) return false;
    const colour_tables &t = tables();
    const size_t stride = (size_t)w * kChannels;
    for (int y = 0; y < kSide; ++y) {
        const uint8_t *row0 = image->data + (size_t)ty.i0[y] * stride;
        const uint8_t *row1 = image->data + (size_t)ty.i1[y] * stride;
        const float fy = ty.w[y];
        for (int x = 0; x < kSide; ++x) {
            const float fx = tx.w[x];
            const size_t x0 = (size_t)tx.i0[x] * kChannels, x1 = (size_t)tx.i1[x] * kChannels;
            float v00[3], v10[3], v01[3], v11[3];
            neutral_pixel(t, row0 + x0, v00);
            neutral_pixel(t, row0 + x1, v10);
            neutral_pixel(t, row1 + x0, v01);
            neutral_pixel(t, row1 + x1, v11);
            for (int c = 0; c < kChannels; ++c) {
                input[c * kPlane + (int64_t)y * kSide + x] =
                    v00[c] * (1 - fx) * (1 - fy) + v10[c] * fx * (1 - fy) +
                    v01[c] * (1 - fx) * fy + v11[c] * fx * fy;
            }
        }
    }
    return true;
}

// ---- full-resolution recombination ----------------------------------------------------------

KX_ALWAYS_INLINE float lab_f_inv_fast(float u) {
    const float cube = u * u * u, line = (u - KX_LAB_OFFSET) * (1.0f / KX_LAB_SLOPE);
    return kx_select(u > KX_LAB_INV_KNEE, cube, line);
}

// One batch of pixels: lightness Y (linear, from the frame) and chroma a, b in; linear R, G,
// B clamped to 0..1 out.
KX_ALWAYS_INLINE void recombine_batch(const float *lum, const float *ca, const float *cb, float (*rgb)[kBatch]) {
    for (int k = 0; k < kBatch; ++k) {
        const float yl = lum[k];
        const float p = kx_select(yl > KX_LAB_LIMIT, yl, KX_LAB_LIMIT);
        const float root = kx_cbrt_fast(p), line = KX_LAB_SLOPE * yl + KX_LAB_OFFSET;
        const float fy = kx_select(yl > KX_LAB_LIMIT, root, line);
        const float fx = ca[k] * (1.0f / KX_LAB_A_SCALE) + fy;
        const float fz = fy - cb[k] * (1.0f / KX_LAB_B_SCALE);
        const float x = lab_f_inv_fast(fx) * KX_LABF_WHITE_X;
        const float y = yl;  // f inverse of f(Y) is Y
        const float z = lab_f_inv_fast(fz) * KX_LABF_WHITE_Z;
        const float *m = KX_LABF_XYZ_TO_RGB;
        rgb[0][k] = kx_clamp01(m[0] * x + m[1] * y + m[2] * z);
        rgb[1][k] = kx_clamp01(m[3] * x + m[4] * y + m[5] * z);
        rgb[2][k] = kx_clamp01(m[6] * x + m[7] * y + m[8] * z);
    }
}

// Chroma rows stretched to the frame's width, one model row at a time. Output rows move down
// the model rows monotonically, so two cached rows serve every output row in turn.
struct chroma_rows {
    const float *planes;               // the model's a plane, then its b plane
    const taps *tx;
    int width;                         // frame width
    size_t stride;                     // floats per cached row (width rounded up to a batch)
    std::unique_ptr<float[]> a, b;     // two cached rows each
    int row[2] = {-1, -1};             // model row held by each slot
};

bool init_chroma_rows(chroma_rows *c, const float *planes, const taps *tx, int width) {
    c->planes = planes;
    c->tx = tx;
    c->width = width;
    c->stride = ((size_t)width + kBatch - 1) / kBatch * kBatch;
    c->a = kx_alloc_array<float>(2 * c->stride);
    c->b = kx_alloc_array<float>(2 * c->stride);
    if (!c->a || !c->b) return false;
    std::fill(c->a.get(), c->a.get() + 2 * c->stride, 0.0f);  // tails past the width stay 0
    std::fill(c->b.get(), c->b.get() + 2 * c->stride, 0.0f);
    return true;
}

// The slot holding model row `r`, stretched first if needed, never evicting slot `keep`.
int chroma_row(chroma_rows *c, int r, int keep) {
    for (int s = 0; s < 2; ++s)
        if (c->row[s] == r) return s;
    const int slot = keep == 0 ? 1 : 0;
    const float *pa = c->planes + (int64_t)r * kSide, *pb = pa + kPlane;
    float *da = c->a.get() + slot * c->stride, *db = c->b.get() + slot * c->stride;
    for (int x = 0; x < c->width; ++x) {
        const int i0 = c->tx->i0[x], i1 = c->tx->i1[x];
        const float fx = c->tx->w[x];
        da[x] = pa[i0] * (1 - fx) + pa[i1] * fx;
        db[x] = pb[i0] * (1 - fx) + pb[i1] * fx;
    }
    c->row[slot] = r;
    return slot;
}

// Lightness Y of a batch's n pixels (zero past them).
KX_ALWAYS_INLINE void lum_batch(const kx_srgb_tables &t, const uint8_t *src, int n, float *lum) {
    for (int k = 0; k < n; ++k) {
        const uint8_t *p = src + (size_t)k * kChannels;
        const float *m = KX_LABF_RGB_TO_XYZ;
        lum[k] = m[3] * t.decode[p[0]] + m[4] * t.decode[p[1]] + m[5] * t.decode[p[2]];
    }
    for (int k = n; k < kBatch; ++k) lum[k] = 0.0f;
}

// The bytes of a batch's n pixels from their linear values.
KX_ALWAYS_INLINE void encode_batch(const kx_srgb_tables &t, const float (*rgb)[kBatch], int n, uint8_t *dst) {
    for (int k = 0; k < n; ++k)
        for (int c = 0; c < 3; ++c) dst[(size_t)k * kChannels + c] = kx_srgb_encode(t, rgb[c][k]);
}

// One frame row: the lightness of its own pixels joined with the chroma row between a and b
// rows 0 and 1 at fy. Built once for the baseline and once for AVX2 (eight lanes where the
// baseline has four); the same operations per value, so the same bytes. The table lookups stay
// one value at a time: gathers measured slower on this work.
KX_ALWAYS_INLINE void recombine_row_body(const kx_srgb_tables &t, const uint8_t *src, const float *a0,
                                         const float *a1, const float *b0, const float *b1, float fy, int w,
                                         uint8_t *dst) {
    float lum[kBatch], ca[kBatch], cb[kBatch], rgb[3][kBatch];
    for (int x0 = 0; x0 < w; x0 += kBatch) {
        const int n = w - x0 < kBatch ? w - x0 : kBatch;
        lum_batch(t, src + (size_t)x0 * kChannels, n, lum);
        for (int k = 0; k < kBatch; ++k) {
            ca[k] = a0[x0 + k] * (1 - fy) + a1[x0 + k] * fy;
            cb[k] = b0[x0 + k] * (1 - fy) + b1[x0 + k] * fy;
        }
        recombine_batch(lum, ca, cb, rgb);
        encode_batch(t, rgb, n, dst + (size_t)x0 * kChannels);
    }
}

using recombine_row_fn = void (*)(const kx_srgb_tables &, const uint8_t *, const float *, const float *,
                                  const float *, const float *, float, int, uint8_t *);

void recombine_row_base(const kx_srgb_tables &t, const uint8_t *src, const float *a0, const float *a1,
                        const float *b0, const float *b1, float fy, int w, uint8_t *dst) {
    recombine_row_body(t, src, a0, a1, b0, b1, fy, w, dst);
}

#if KX_HAVE_AVX2
KX_TARGET_AVX2 void recombine_row_avx2(const kx_srgb_tables &t, const uint8_t *src, const float *a0,
                                       const float *a1, const float *b0, const float *b1, float fy, int w,
                                       uint8_t *dst) {
    recombine_row_body(t, src, a0, a1, b0, b1, fy, w, dst);
}
#endif

// Joins the model's chroma (two 512 x 512 planes) with the frame's lightness into `result`.
bool recombine(const kx_image *image, const float *chroma, kx_image *result) {
    const int w = image->width, h = image->height;
    taps tx, ty;
    chroma_rows rows;
    if (!make_taps(kSide, w, &tx) || !make_taps(kSide, h, &ty) ||
        !init_chroma_rows(&rows, chroma, &tx, w))
        return false;
    const kx_srgb_tables &t = kx_srgb();
    recombine_row_fn row = recombine_row_base;
#if KX_HAVE_AVX2
    if (kx_cpu_avx2()) row = recombine_row_avx2;
#endif
    for (int y = 0; y < h; ++y) {
        const int s0 = chroma_row(&rows, ty.i0[y], -1);
        const int s1 = chroma_row(&rows, ty.i1[y], s0);
        const float *a0 = rows.a.get() + s0 * rows.stride, *a1 = rows.a.get() + s1 * rows.stride;
        const float *b0 = rows.b.get() + s0 * rows.stride, *b1 = rows.b.get() + s1 * rows.stride;
        row(t, image->data + (size_t)y * w * kChannels, a0, a1, b0, b1, ty.w[y], w,
            result->data + (size_t)y * w * kChannels);
    }
    return true;
}

// The colorization of one frame; null on failure, with `said` set when the text is written.
kx_image *colorize(const kx_engine &engine, const kx_image *image, float blend, bool *said) {
    if (!kx_model_loaded(engine.colorizer) || !image || !image->data || image->channels != kChannels)
        return nullptr;
    if (!kx_image_size_ok(image->width, image->height, kChannels)) return nullptr;
    // None of the colorized frame would reach the result: it is the input as it is.
    if (blend == 0.0f) return kx_image_clone(image);

    std::unique_ptr<float[]> input = kx_alloc_array<float>((size_t)kPlane * kChannels);
    if (!input || !build_input(image, input.get())) return nullptr;

    const int64_t shape[4] = {1, kChannels, kSide, kSide};
    const kx_input in{nullptr, input.get(), kPlane * kChannels, shape, 4};
    const int64_t need = kChromaPlanes * kPlane;  // a shorter output is never read
    kx_run_result run = kx_model_run(*engine.rt, KX_MOD_COLORIZER, engine.colorizer, &in, 1, 1, &need);
    if (!run.ok) return nullptr;
    // Two 512 x 512 planes exactly: a face enhancer's three planes or an upscaler's larger ones
    // hold enough values, and would be read as chroma.
    const std::vector<int64_t> &got = run.outputs[0].shape;
    if (!kx_shape_is(got, {kChromaPlanes, kSide, kSide})) {
        char text[96];
        kx_shape_text(got, text, sizeof text);
        kx_diag(KX_MOD_COLORIZER, LINE_NOT_A_COLORIZER, text);
        kx_fail(KESTRIX_E_MODEL, ERR_NOT_A_COLORIZER, text);
        *said = true;
        return nullptr;
    }

    image_ptr result(kx_image_create(image->width, image->height, kChannels));
    if (!result || !recombine(image, run.outputs[0].data, result.get())) return nullptr;
    if (blend < kBlendFull)
        kx_mix_bytes(result->data, image->data, (size_t)image->width * image->height * kChannels,
                     blend / 100.0f);
    return result.release();
}

}  // namespace

int kx_colorizer_load(kx_engine &engine, const char *path, bool optional) {
    const kx_runtime *rt = kx_engine_runtime(engine);
    if (!rt || !path || kx_model_load(*rt, KX_MOD_COLORIZER, path, optional, &engine.colorizer) != 0) return -1;
    kx_log(KESTRIX_LOG_INFO, KX_MODULE_LINES[KX_MOD_COLORIZER].loaded, path);
    return 0;
}

kx_image *kx_colorize_run(const kx_engine &engine, const kx_image *image, float blend) {
    bool said = false;  // the failure has its own text already
    image_ptr result(colorize(engine, image, blend, &said));
    if (!result && !said) kx_fail(KESTRIX_E_MODEL, "%s", ERR_COLORIZE);
    return result.release();
}

KX_API int kx_colorizer_init(const char *model_path, const OrtApi *api) {
    return kx_default_load(api, [&](kx_engine &e) { return kx_colorizer_load(e, model_path, false); });
}

KX_API kx_image *kx_colorize_frame(const kx_image *image, float blend) {
    return kx_default_job([&](kx_engine &engine) { return kx_colorize_run(engine, image, blend); });
}

KX_API void kx_colorizer_shutdown(void) { kx_default_release(&kx_engine::colorizer); }
