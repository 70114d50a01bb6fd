// Face analysis: the detector (scrfd, yoloface, yunet), the 68-point landmarker with its
// low-light step, and the recognizer. Reads its models from the engine it is given.
#include "core/colour_math.h"
#include "runtime/engine.h"
#include "internal.h"
#include "core/kx_util.h"
#include "runtime/ort_session.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace {

// ---- detector constants ----------------------------------------------------------------------
constexpr int kFamilyScrfd = 0;
constexpr int kFamilyYoloface = 1;
constexpr int kFamilyYunet = 2;
constexpr int kMaxCandidates = KX_MAX_FACES;
constexpr float kNmsOverlap = 0.4f;
constexpr float kPixelCentre = 127.5f;   // scrfd / yoloface input: (v - 127.5) / 128
constexpr float kPixelScale = 128.0f;
constexpr int kStrides[3] = {8, 16, 32};
constexpr int kScrfdAnchorsPerCell = 2;
constexpr int kScrfdOutputs = 9;         // scores, distances, key points per stride
constexpr int kYunetOutputs = 12;        // class, objectness, box, key points per stride
constexpr int kYoloRows = 20;            // cx, cy, w, h, score, then five (x, y, visibility)
constexpr int kYoloScoreRow = 4;
constexpr int kYoloFirstPointRow = 5;
constexpr int kBoxValues = 4;
constexpr int kPointValues = 10;         // five (x, y) key points

// ---- landmarker constants --------------------------------------------------------------------
constexpr int kLmCrop = 256;
constexpr float kLmBoxSpan = 195.0f;     // the box's longer side spans this many crop pixels
constexpr float kLmHeatmapGrid = 64.0f;  // model points are in the heatmap grid
constexpr int kLmPoints = 68;
constexpr int kLmTriple = 3;             // x, y, unused third value per point

// ---- recognizer constants --------------------------------------------------------------------
constexpr int kRecCrop = 112;
constexpr int kEmbedding = 512;
constexpr float kRecHalfRange = 127.5f;  // v / 127.5 - 1 maps bytes into [-1, 1]

// ---- low-light constants ---------------------------------------------------------------------
constexpr float kDarkMeanLb = 30.0f;     // mean lightness byte strictly below: equalise
constexpr int kClaheGrid = 8;
constexpr float kClaheClip = 2.0f;
constexpr int kBins = 256;
constexpr float kSrgbLinearLimit = 0.04045f;
constexpr float kLinearSrgbLimit = 0.0031308f;
constexpr float kSrgbSlope = 12.92f;
constexpr float kSrgbOffset = 0.055f;
constexpr float kSrgbScale = 1.055f;
constexpr float kSrgbGamma = 2.4f;
constexpr float kSrgbInvGamma = 0.41666666f;
constexpr float kLabLimit = 0.008856f;
constexpr float kLabSlope = 7.787f;
constexpr float kLabOffset = 0.13793103f;  // 16 / 116
constexpr float kLabKappa = 903.3f;        // lightness per unit Y below the limit
constexpr float kWhiteX = 0.950456f;       // D65 reference white
constexpr float kWhiteZ = 1.088754f;

const char LINE_LM68_NO_DETECTOR[] = "[landmark68] Detector must be initialized first\n";
const char LINE_REC_NO_DETECTOR[] = "[recognize] Detector must be initialized first\n";
const char LINE_DET_IN_USE[] =
    "[face_detect] Landmarker or recognizer still loaded: shut them down before a new detector\n";

using image_ptr = kx_image_ptr;

using floats_ptr = kx_floats_ptr;
using bytes_ptr = kx_bytes_ptr;

// One decoded detection in source-image pixels.
struct candidate {
    float box[kBoxValues];
    float kps[kPointValues];
    float score;
};

// Per-call store, filled in decoding order and cut at kMaxCandidates.
struct candidate_store {
    candidate items[kMaxCandidates];
    int count = 0;
    bool full() const { return count >= kMaxCandidates; }
};

// Where the frame lies in the square model input: scaled by `scale` (longer side to the input
// size), then placed at (`left`, `top`); the rest is padding.
struct letterbox {
    float scale;
    float inv;    // input pixels back to frame pixels: longer side / input size
    int left;
    int top;
    int width;    // scaled frame inside the input
    int height;
};

letterbox fit_letterbox(int width, int height, int size) {
    letterbox lb{};
    const int longer = width > height ? width : height;
    lb.scale = (float)size / (float)longer;
    lb.inv = (float)longer / (float)size;
    lb.width = width == longer ? size : (int)lroundf((float)width * lb.scale);
    lb.height = height == longer ? size : (int)lroundf((float)height * lb.scale);
    if (lb.width < 1) lb.width = 1;
    if (lb.height < 1) lb.height = 1;
    lb.left = (size - lb.width) / 2;
    lb.top = (size - lb.height) / 2;
    return lb;
}

// n copies of v, four at a time (a plain fill loop stays scalar at this optimisation level).
void fill_floats(float *dst, size_t n, float v) {
    typedef float vec4 __attribute__((vector_size(16)));
    const vec4 four = {v, v, v, v};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) memcpy(dst + i, &four, sizeof four);
    for (; i < n; ++i) dst[i] = v;
}

// The scaled frame of the letterbox: the one place detection resizes a frame.
kx_image *letterbox_resize(const kx_image *image, int width, int height) {
    kx_image *out = kx_image_create(width, height, image->channels);
    if (out && kx_resize_u8_linear(image->data, image->width, image->height, image->width * image->channels,
                                   out->data, width, height, width * image->channels, image->channels) != 0) {
        kx_image_free(out);
        return nullptr;
    }
    return out;
}

// Shared inputs of the three decoders. Model coordinates map back to the frame as
// (v - left) * inv and (v - top) * inv.
struct decode_args {
    const kx_run_result *run;
    int size;
    float inv;
    float left;
    float top;
    float threshold;
    float x(float v) const { return (v - left) * inv; }
    float y(float v) const { return (v - top) * inv; }
};

// The family comes from the file's own name: a directory called "yunet_models" says nothing
// about the file inside it.
int family_from_path(const char *path) {
    const char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    if (strstr(name, "yoloface")) return kFamilyYoloface;
    if (strstr(name, "yunet")) return kFamilyYunet;
    return kFamilyScrfd;
}

// True when output `index` holds at least `need` values; writes the output line otherwise.
bool output_holds(const kx_run_result &run, size_t index, int64_t need) {
    const int64_t have = run.outputs[index].count;
    if (have >= need) return true;
    kx_diag(KX_MOD_DETECT, KX_LINE_OUTPUT_SHORT, (int)index, (long long)have, (long long)need);
    return false;
}

int64_t cells_of(int size, int stride) {
    const int64_t side = size / stride;
    return side * side;
}

void decode_yoloface(const decode_args &a, candidate_store &store) {
    const kx_run_result &run = *a.run;
    if (run.outputs.empty()) return;
    const kx_output &out = run.outputs[0];
    if (out.shape.size() < 3 || out.shape[2] < 0 || out.shape[2] > INT64_MAX / kYoloRows) return;
    const int64_t n = out.shape[2];
    if (!output_holds(run, 0, kYoloRows * n)) return;
    const float *row = out.data;
    for (int64_t i = 0; i < n && !store.full(); ++i) {
        const float score = row[kYoloScoreRow * n + i];
        if (!(score >= a.threshold)) continue;
        const float cx = row[i], cy = row[n + i], w = row[2 * n + i], h = row[3 * n + i];
        candidate &c = store.items[store.count++];
        c.box[0] = a.x(cx - w * 0.5f);
        c.box[1] = a.y(cy - h * 0.5f);
        c.box[2] = a.x(cx + w * 0.5f);
        c.box[3] = a.y(cy + h * 0.5f);
        for (int k = 0; k < kPointValues / 2; ++k) {
            c.kps[2 * k] = a.x(row[(kYoloFirstPointRow + 3 * k) * n + i]);
            c.kps[2 * k + 1] = a.y(row[(kYoloFirstPointRow + 3 * k + 1) * n + i]);
        }
        c.score = score;
    }
}

void decode_yunet(const decode_args &a, candidate_store &store) {
    const kx_run_result &run = *a.run;
    if (run.outputs.size() < (size_t)kYunetOutputs) return;
    // The whole layout is checked before anything is read: a short output means no faces.
    for (int s = 0; s < 3; ++s) {
        const int64_t cells = cells_of(a.size, kStrides[s]);
        if (!output_holds(run, s, cells) || !output_holds(run, s + 3, cells) ||
            !output_holds(run, s + 6, kBoxValues * cells) ||
            !output_holds(run, s + 9, kPointValues * cells))
            return;
    }
    for (int s = 0; s < 3 && !store.full(); ++s) {
        const int stride = kStrides[s];
        const float fs = (float)stride;
        const int cols = a.size / stride;
        const int64_t cells = cells_of(a.size, stride);
        const float *cls = run.outputs[s].data;
        const float *obj = run.outputs[s + 3].data;
        const float *bbox = run.outputs[s + 6].data;
        const float *kps = run.outputs[s + 9].data;
        for (int64_t i = 0; i < cells && !store.full(); ++i) {
            const float cl = fminf(fmaxf(cls[i], 0.0f), 1.0f);
            const float ob = fminf(fmaxf(obj[i], 0.0f), 1.0f);
            const float score = sqrtf(cl * ob);
            if (!(score >= a.threshold)) continue;
            const float row = (float)(i / cols), col = (float)(i % cols);
            const float *b = bbox + i * kBoxValues;
            const float cx = fs * (col + b[0]), cy = fs * (row + b[1]);
            const float w = fs * expf(b[2]), h = fs * expf(b[3]);
            candidate &c = store.items[store.count++];
            c.box[0] = a.x(cx - w * 0.5f);
            c.box[1] = a.y(cy - h * 0.5f);
            c.box[2] = a.x(cx + w * 0.5f);
            c.box[3] = a.y(cy + h * 0.5f);
            const float *p = kps + i * kPointValues;
            for (int k = 0; k < kPointValues / 2; ++k) {
                c.kps[2 * k] = a.x(fs * (p[2 * k] + col));
                c.kps[2 * k + 1] = a.y(fs * (p[2 * k + 1] + row));
            }
            c.score = score;
        }
    }
}

void decode_scrfd(const decode_args &a, candidate_store &store) {
    const kx_run_result &run = *a.run;
    if (run.outputs.size() < (size_t)kScrfdOutputs) return;
    for (int s = 0; s < 3; ++s) {
        const int64_t anchors = cells_of(a.size, kStrides[s]) * kScrfdAnchorsPerCell;
        if (!output_holds(run, s, anchors) || !output_holds(run, s + 3, kBoxValues * anchors) ||
            !output_holds(run, s + 6, kPointValues * anchors))
            return;
    }
    for (int s = 0; s < 3 && !store.full(); ++s) {
        const int stride = kStrides[s];
        const float fs = (float)stride;
        const int side = a.size / stride;
        const int64_t anchors = cells_of(a.size, stride) * kScrfdAnchorsPerCell;
        // Anchor centres for this stride only; released before the next stride.
        floats_ptr centres(static_cast<float *>(malloc((size_t)anchors * 2 * sizeof(float))));
        if (!centres) return;  // keep what the earlier strides found
        kx_create_anchors(stride, kScrfdAnchorsPerCell, side, side, centres.get());
        const float *scores = run.outputs[s].data;
        const float *dist = run.outputs[s + 3].data;
        const float *offs = run.outputs[s + 6].data;
        for (int64_t i = 0; i < anchors && !store.full(); ++i) {
            const float score = scores[i];
            if (!(score >= a.threshold)) continue;
            const float ax = centres.get()[2 * i], ay = centres.get()[2 * i + 1];
            const float *d = dist + i * kBoxValues;
            candidate &c = store.items[store.count++];
            c.box[0] = a.x(ax - d[0] * fs);
            c.box[1] = a.y(ay - d[1] * fs);
            c.box[2] = a.x(ax + d[2] * fs);
            c.box[3] = a.y(ay + d[3] * fs);
            const float *o = offs + i * kPointValues;
            for (int k = 0; k < kPointValues / 2; ++k) {
                c.kps[2 * k] = a.x(ax + o[2 * k] * fs);
                c.kps[2 * k + 1] = a.y(ay + o[2 * k + 1] * fs);
            }
            c.score = score;
        }
    }
}

// Suppresses overlaps among the candidates and writes the survivors; returns their count.
int write_faces(const candidate_store &store, kx_face_list *list) {
    float boxes[kMaxCandidates * kBoxValues];
    float scores[kMaxCandidates];
    int keep[kMaxCandidates];
    for (int i = 0; i < store.count; ++i) {
        memcpy(boxes + i * kBoxValues, store.items[i].box, sizeof store.items[i].box);
        scores[i] = store.items[i].score;
    }
    int kept = kx_nms(boxes, scores, store.count, keep, kNmsOverlap);
    if (kept > kMaxCandidates) kept = kMaxCandidates;
    if (kept < 0) kept = 0;
    for (int k = 0; k < kept; ++k) {
        const candidate &c = store.items[keep[k]];
        kx_face &f = list->faces[k];
        memcpy(f.box, c.box, sizeof f.box);
        memcpy(f.kps, c.kps, sizeof f.kps);
        f.score = c.score;
        memset(f.landmarks68, 0, sizeof f.landmarks68);
        memcpy(f.kps5, c.kps, sizeof f.kps5);
        memset(f.embedding, 0, sizeof f.embedding);
        memset(f.normed_embedding, 0, sizeof f.normed_embedding);
        f.reserved0 = -1;
        f.reserved1 = -1;
    }
    list->count = kept;
    return kept;
}

}  // namespace

// ---- low-light preprocessing -----------------------------------------------------------------

float kx_srgb_to_linear(float v) {
    if (v <= kSrgbLinearLimit) return v / kSrgbSlope;
    return powf((v + kSrgbOffset) / kSrgbScale, kSrgbGamma);
}

float kx_linear_to_srgb(float v) {
    if (v <= kLinearSrgbLimit) return kSrgbSlope * v;
    return kSrgbScale * powf(v, kSrgbInvGamma) - kSrgbOffset;
}

float kx_lab_f(float t) {
    if (t > kLabLimit) return cbrtf(t);
    return kLabSlope * t + kLabOffset;
}

float kx_lab_finv(float t) {
    const float t3 = t * t * t;
    if (t3 > kLabLimit) return t3;
    return (t - kLabOffset) / kLabSlope;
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

namespace {

constexpr int kLabBatch = 64;  // pixels per batch: fixed trip counts, so the arithmetic vectorises

// The companding f of a batch, branch-free: the cube root of values above the limit (clamped
// up to it first, so the root always sees a normal float), the line below.
KX_ALWAYS_INLINE float lab_f_batch(float t) {
    return kx_select(t > kLabLimit, kx_cbrt_fast(kx_select(t > kLabLimit, t, kLabLimit)), kLabSlope * t + kLabOffset);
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
        const float x = (0.412453f * r + 0.35758f * g + 0.180423f * bl) / kWhiteX;
        const float y = 0.212671f * r + 0.71516f * g + 0.072169f * bl;
        const float z = (0.019334f * r + 0.119193f * g + 0.950227f * bl) / kWhiteZ;
        const float root = kx_cbrt_fast(kx_select(y > kLabLimit, y, kLabLimit));
        const float lf = kx_select(y > kLabLimit, 116.0f * root - 16.0f, kLabKappa * y);
        const float fy = kx_select(y > kLabLimit, root, kLabSlope * y + kLabOffset);
        l[k] = to_byte_batch(255.0f * lf / 100.0f);
        a[k] = to_byte_batch(128.0f + 500.0f * (lab_f_batch(x) - fy));
        b[k] = to_byte_batch(128.0f + 200.0f * (fy - lab_f_batch(z)));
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
        const float lf = 100.0f * k / 255.0f;
        const float fy = (lf + 16.0f) / 116.0f;
        t->fy[k] = fy;
        t->y[k] = lf > 8.0f ? fy * fy * fy : lf / kLabKappa;
        t->da[k] = (k - 128.0f) / 500.0f;
        t->db[k] = (k - 128.0f) / 200.0f;
    }
}

const lab_byte_tables &lab_bytes() {
    static const bool filled = (fill_lab_bytes(&g_lab_bytes), true);
    (void)filled;
    return g_lab_bytes;
}

KX_ALWAYS_INLINE float lab_finv_batch(float t) {
    const float t3 = t * t * t;
    return kx_select(t3 > kLabLimit, t3, (t - kLabOffset) / kLabSlope);
}

// kx_lab_to_rgb_u8's matrix and clamp over a batch: fx, fz and y per pixel in, linear values
// 0..1 out.
KX_ALWAYS_INLINE void lab_to_rgb_batch(const float *fx, const float *fz, const float *yv, float (*lin)[kLabBatch]) {
    for (int k = 0; k < kLabBatch; ++k) {
        const float x = lab_finv_batch(fx[k]) * kWhiteX, y = yv[k], z = lab_finv_batch(fz[k]) * kWhiteZ;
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

void kx_lm68_dark_preprocess(kx_image *image) {
    if (!image || !image->data || image->channels != 3) return;
    if (!kx_image_size_ok(image->width, image->height, 3)) return;
    const int n = image->width * image->height;
    bytes_ptr lb(static_cast<uint8_t *>(malloc(n)));
    bytes_ptr ab(static_cast<uint8_t *>(malloc(n)));
    bytes_ptr bb(static_cast<uint8_t *>(malloc(n)));
    if (!lb || !ab || !bb) return;
    kx_rgb_to_lab_u8(image->data, n, lb.get(), ab.get(), bb.get());
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += lb.get()[i];
    const float mean = (float)sum / (float)n;
    if (!(mean < kDarkMeanLb)) return;
    kx_clahe_u8(lb.get(), image->width, image->height);
    kx_lab_to_rgb_u8(lb.get(), ab.get(), bb.get(), n, image->data);
}

// ---- detector --------------------------------------------------------------------------------

int kx_detect_load(kx_engine &engine, const char *path) {
    const kx_runtime *rt = kx_engine_runtime(engine);
    if (!rt || !path) return -1;
    if (kx_model_load(*rt, KX_MOD_DETECT, path, false, &engine.detector) != 0) return -1;
    engine.detector.variant = family_from_path(path);
    kx_log(KESTRIX_LOG_INFO, KX_MODULE_LINES[KX_MOD_DETECT].loaded, path);
    return 0;
}

int kx_detect_run(const kx_engine &engine, const kx_image *image, int input_size, kx_face_list *list,
                  float threshold) {
    const kx_model &model = engine.detector;
    if (!image || !image->data || !list || !kx_model_loaded(model)) return -1;
    if (image->channels < 3) return -1;  // the planes read channels 0 to 2
    if (input_size <= 0 || image->width <= 0 || image->height <= 0) return -1;
    list->count = 0;

    // Letterbox: the frame keeps its aspect ratio; a stretch would squeeze the faces.
    const letterbox lb = fit_letterbox(image->width, image->height, input_size);
    image_ptr resized(letterbox_resize(image, lb.width, lb.height));
    if (!resized) return -1;

    const size_t plane = (size_t)input_size * input_size;
    floats_ptr input(static_cast<float *>(malloc(3 * plane * sizeof(float))));
    if (!input) return -1;
    const bool raw = model.variant == kFamilyYunet;
    // The padding is black, as a frame's own dark border would be: nothing a detector takes
    // for a face, where a flat mid-gray scores like a face on some models.
    const float pad = raw ? 0.0f : (0.0f - kPixelCentre) / kPixelScale;
    const float sub = raw ? 0.0f : kPixelCentre, div = raw ? 1.0f : kPixelScale;
    const kx_plane_scale scale{1.0f, {sub, sub, sub}, {div, div, div}};
    float *const planes = input.get();
    const size_t side = (size_t)input_size, left = (size_t)lb.left, right = left + (size_t)lb.width;
    for (int p = 0; p < 3; ++p) {
        float *plane_start = planes + p * plane;
        fill_floats(plane_start, (size_t)lb.top * side, pad);
        fill_floats(plane_start + (size_t)(lb.top + lb.height) * side, plane - (size_t)(lb.top + lb.height) * side, pad);
    }
    for (int y = 0; y < lb.height; ++y) {
        const size_t at = (size_t)(lb.top + y) * side;
        for (int p = 0; p < 3; ++p) {
            fill_floats(planes + p * plane + at, left, pad);
            fill_floats(planes + p * plane + at + right, side - right, pad);
        }
        // Planes blue, green, red: channel 0 (red) goes to the last plane.
        const uint8_t *row = resized->data + (size_t)y * lb.width * resized->channels;
        float *const dst[3] = {planes + 2 * plane + at + left, planes + plane + at + left, planes + at + left};
        kx_u8_to_planes(row, (size_t)lb.width, resized->channels, &scale, dst);
    }
    resized.reset();

    const int64_t shape[4] = {1, 3, input_size, input_size};
    const kx_input in{nullptr, input.get(), (int64_t)(3 * plane), shape, 4};
    const kx_run_result run = kx_model_run(*engine.rt, KX_MOD_DETECT, model, &in, 1, -1, nullptr);
    if (!run.ok) return -1;  // a detector that could not run has not looked for faces

    candidate_store store;
    const decode_args args{&run, input_size, lb.inv, (float)lb.left, (float)lb.top, threshold};
    if (model.variant == kFamilyYoloface) decode_yoloface(args, store);
    else if (model.variant == kFamilyYunet) decode_yunet(args, store);
    else decode_scrfd(args, store);
    return write_faces(store, list);
}

// ---- 68-point landmarker ---------------------------------------------------------------------

int kx_landmark68_load(kx_engine &engine, const char *path, bool optional) {
    // The landmarker only ever refines a detector's faces.
    if (!kx_model_loaded(engine.detector)) {
        kx_log(KESTRIX_LOG_WARNING, "%s", LINE_LM68_NO_DETECTOR);
        return -1;
    }
    if (!path || kx_model_load(*engine.rt, KX_MOD_LM68, path, optional, &engine.landmarker) != 0) return -1;
    kx_log(KESTRIX_LOG_INFO, KX_MODULE_LINES[KX_MOD_LM68].loaded, path);
    return 0;
}

float kx_landmark68_run(const kx_engine &engine, const kx_image *image, kx_face *face) {
    const kx_model &model = engine.landmarker;
    if (!kx_model_loaded(model) || !image || !image->data || !face) return 0.0f;
    if (image->channels < 3) return 0.0f;  // the model reads three planes
    const float x1 = face->box[0], y1 = face->box[1], x2 = face->box[2], y2 = face->box[3];
    const float extent = fmaxf(x2 - x1, y2 - y1);
    // A box without extent would give an unbounded crop scale: nothing to sample.
    if (!(extent > 0.0f) || !std::isfinite(extent)) return 0.0f;
    const float s = kLmBoxSpan / extent;
    const float m[6] = {s, 0.0f, 0.5f * (kLmCrop - (x1 + x2) * s),
                        0.0f, s, 0.5f * (kLmCrop - (y1 + y2) * s)};
    if (!std::isfinite(s) || !std::isfinite(m[2]) || !std::isfinite(m[5])) return 0.0f;

    image_ptr crop(kx_warp_affine(image, m, kLmCrop, kLmCrop));
    if (!crop) return 0.0f;
    kx_lm68_dark_preprocess(crop.get());
    floats_ptr input(kx_image_to_chw(crop.get(), 1, nullptr, nullptr));
    crop.reset();
    if (!input) return 0.0f;

    const int64_t shape[4] = {1, 3, kLmCrop, kLmCrop};
    const kx_input in{nullptr, input.get(), (int64_t)3 * kLmCrop * kLmCrop, shape, 4};
    const int64_t need[2] = {kLmPoints * kLmTriple, 1};
    const kx_run_result run = kx_model_run(*engine.rt, KX_MOD_LM68, model, &in, 1, 2, need);
    if (!run.ok) return 0.0f;

    float inv[6];
    kx_invert_affine(m, inv);
    const float *pts = run.outputs[0].data;
    float lm[kLmPoints * 2];
    for (int i = 0; i < kLmPoints; ++i) {
        const float cx = pts[i * kLmTriple] / kLmHeatmapGrid * kLmCrop;
        const float cy = pts[i * kLmTriple + 1] / kLmHeatmapGrid * kLmCrop;
        lm[2 * i] = inv[0] * cx + inv[1] * cy + inv[2];
        lm[2 * i + 1] = inv[3] * cx + inv[4] * cy + inv[5];
    }
    memcpy(face->landmarks68, lm, sizeof lm);
    kx_landmark68_to_5(face->landmarks68, face->kps5);

    float confidence = 0.0f;
    const kx_output &heat = run.outputs[1];
    for (int64_t i = 0; i < heat.count; ++i)
        if (heat.data[i] > confidence) confidence = heat.data[i];
    return confidence;
}

// ---- recognizer ------------------------------------------------------------------------------

int kx_recognize_load(kx_engine &engine, const char *path) {
    if (!kx_model_loaded(engine.detector)) {  // recognition works on detected faces only
        kx_log(KESTRIX_LOG_WARNING, "%s", LINE_REC_NO_DETECTOR);
        return -1;
    }
    if (!path || kx_model_load(*engine.rt, KX_MOD_RECOGNIZE, path, false, &engine.recognizer) != 0) return -1;
    kx_log(KESTRIX_LOG_INFO, KX_MODULE_LINES[KX_MOD_RECOGNIZE].loaded, path);
    return 0;
}

int kx_recognize_run(const kx_engine &engine, const kx_image *image, kx_face *face) {
    const kx_model &model = engine.recognizer;
    if (!kx_model_loaded(model) || !image || !image->data || !face) return -1;
    if (image->channels < 3) return -1;  // the model reads three planes
    image_ptr crop(kx_warp_face_by_landmarks(image, face->kps5, WARP_TEMPLATE_ARCFACE_112_V2,
                                             kRecCrop, kRecCrop, nullptr));
    if (!crop) return -1;
    kx_image_swap_rb(crop.get());  // the model reads planes blue, green, red

    const size_t plane = (size_t)kRecCrop * kRecCrop;
    floats_ptr input(static_cast<float *>(malloc(3 * plane * sizeof(float))));
    if (!input) return -1;
    const int ch = crop->channels;
    for (int p = 0; p < 3; ++p) {
        const uint8_t *src = crop->data + p;
        float *dst = input.get() + p * plane;
        for (size_t i = 0; i < plane; ++i) dst[i] = (float)src[i * ch] / kRecHalfRange - 1.0f;
    }
    crop.reset();

    const int64_t shape[4] = {1, 3, kRecCrop, kRecCrop};
    const kx_input in{nullptr, input.get(), (int64_t)(3 * plane), shape, 4};
    const int64_t need[1] = {kEmbedding};
    const kx_run_result run = kx_model_run(*engine.rt, KX_MOD_RECOGNIZE, model, &in, 1, 1, need);
    if (!run.ok) return -1;
    memcpy(face->embedding, run.outputs[0].data, sizeof face->embedding);
    memcpy(face->normed_embedding, run.outputs[0].data, sizeof face->normed_embedding);
    kx_vec_normalize(face->normed_embedding, kEmbedding);
    return 0;
}

// ---- the exported building blocks, on the default engine -------------------------------------

KX_API int kx_detect_init(const char *model_path, const OrtApi *api) {
    kx_engine &engine = kx_default_engine();
    if (!api || !model_path) return -1;
    std::unique_lock<kx_lifecycle> hold(engine.lifecycle);
    // Replacing the detector under the landmarker or recognizer would orphan them.
    if (kx_model_loaded(engine.landmarker) || kx_model_loaded(engine.recognizer)) {
        kx_log(KESTRIX_LOG_ERROR, "%s", LINE_DET_IN_USE);
        return -1;
    }
    return kx_detect_load(engine, model_path);
}

KX_API int kx_detect_faces(const kx_image *image, int input_size, kx_face_list *list,
                           float threshold) {
    return kx_default_job([&](kx_engine &engine) {
        return kx_detect_run(engine, image, input_size, list, threshold);
    });
}

KX_API void kx_detect_shutdown(void) { kx_default_release(&kx_engine::detector); }

KX_API int kx_landmark68_init(const char *model_path, const OrtApi *api) {
    return kx_default_load(api, [&](kx_engine &e) { return kx_landmark68_load(e, model_path, false); });
}

KX_API float kx_detect_landmark68(const kx_image *image, kx_face *face) {
    return kx_default_job([&](kx_engine &engine) { return kx_landmark68_run(engine, image, face); });
}

KX_API void kx_landmark68_shutdown(void) { kx_default_release(&kx_engine::landmarker); }

KX_API int kx_recognize_init(const char *model_path, const OrtApi *api) {
    return kx_default_load(api, [&](kx_engine &e) { return kx_recognize_load(e, model_path); });
}

KX_API int kx_recognize_face(const kx_image *image, kx_face *face) {
    return kx_default_job([&](kx_engine &engine) { return kx_recognize_run(engine, image, face); });
}

KX_API void kx_recognize_shutdown(void) { kx_default_release(&kx_engine::recognizer); }
KX_API void kx_landmark68_to_5(const float *landmarks68, float *kps5) {
    if (!landmarks68 || !kps5) return;
    constexpr int kLeftEye = 36, kRightEye = 42, kEyePoints = 6;
    constexpr int kNose = 30, kMouthLeft = 48, kMouthRight = 54;
    for (int e = 0; e < 2; ++e) {
        const int first = e == 0 ? kLeftEye : kRightEye;
        float sx = 0.0f, sy = 0.0f;
        for (int i = first; i < first + kEyePoints; ++i) {
            sx += landmarks68[2 * i];
            sy += landmarks68[2 * i + 1];
        }
        kps5[2 * e] = sx / kEyePoints;
        kps5[2 * e + 1] = sy / kEyePoints;
    }
    const int singles[3] = {kNose, kMouthLeft, kMouthRight};
    for (int k = 0; k < 3; ++k) {
        kps5[4 + 2 * k] = landmarks68[2 * singles[k]];
        kps5[4 + 2 * k + 1] = landmarks68[2 * singles[k] + 1];
    }
}
