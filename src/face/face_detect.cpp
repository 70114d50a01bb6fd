// Face analysis: the detector (scrfd, yoloface, yunet), the 68-point landmarker with its
// low-light step, and the recognizer. Reads its models from the engine it is given.
#include "runtime/engine.h"
#include "internal.h"
#include "core/kx_util.h"
#include "runtime/ort_session.h"

#include <climits>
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
constexpr int kMaxFaces = KX_MAX_FACES;
constexpr int kFirstCapacity = 256;      // candidates held before the store first grows
constexpr float kNmsOverlap = 0.4f;
// Close-ups: a face whose box spans this share of the input's side is at the top of the
// detectors' scale range (the real scrfd scores 0.85 at 250 px of 640, 0.5 and below at 340 px,
// 0.14 at 360 px), so a second pass looks at the frame shrunk to kSecondPassScale of the input
// inside black, where such faces span 150-220 px. It runs when the first pass sees only large
// faces, counting weak ones down to kHintScore, and none of them at kSureScore: frames with
// smaller faces, a sure face or no trace of one take one pass.
constexpr float kLargeFaceShare = 0.4f;
constexpr float kSecondPassScale = 0.6f;
constexpr float kHintScore = 0.1f;
constexpr float kSureScore = 0.8f;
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

// The texts of a failed detection (the thread's error text).
const char ERR_DETECT_ARGS[] = "Face detection needs an image of 3 or more channels, a face list and an input size above 0";
const char ERR_NO_DETECTOR[] = "No face detector loaded";
const char ERR_DETECT_RUN[] = "Face detector could not run: %s";

const char LINE_LM68_NO_DETECTOR[] = "[landmark68] Detector must be initialized first\n";
const char LINE_REC_NO_DETECTOR[] = "[recognize] Detector must be initialized first\n";
const char LINE_DET_IN_USE[] =
    "[face_detect] Landmarker or recognizer still loaded: shut them down before a new detector\n";

using image_ptr = kx_image_ptr;

using floats_ptr = kx_floats_ptr;
using bytes_ptr = kx_bytes_ptr;

// Every candidate of a call above the threshold, in decoding order, in source-image pixels:
// boxes and scores apart, as the suppression reads them. Grows by doubling; when memory runs
// out it keeps what it holds (`full`), and the call goes on with those.
struct candidate_store {
    std::unique_ptr<float[]> boxes, kps, scores;
    int count = 0;
    int capacity = 0;
    bool full = false;

    // Room for one more; false when there is none.
    bool room() {
        if (count < capacity) return true;
        if (full || capacity > INT_MAX / 2) return (full = true, false);
        const int grown = capacity ? 2 * capacity : kFirstCapacity;
        std::unique_ptr<float[]> b = kx_alloc_array<float>((size_t)grown * kBoxValues);
        std::unique_ptr<float[]> k = kx_alloc_array<float>((size_t)grown * kPointValues);
        std::unique_ptr<float[]> sc = kx_alloc_array<float>((size_t)grown);
        if (!b || !k || !sc) return (full = true, false);
        if (count) {
            memcpy(b.get(), boxes.get(), (size_t)count * kBoxValues * sizeof(float));
            memcpy(k.get(), kps.get(), (size_t)count * kPointValues * sizeof(float));
            memcpy(sc.get(), scores.get(), (size_t)count * sizeof(float));
        }
        boxes = std::move(b);
        kps = std::move(k);
        scores = std::move(sc);
        capacity = grown;
        return true;
    }
    // The next candidate's box and points, to be filled; null when there is no room.
    struct slot {
        float *box;
        float *kps;
    };
    slot add(float score) {
        if (!room()) return {nullptr, nullptr};
        scores[count] = score;
        const slot s{boxes.get() + (size_t)count * kBoxValues, kps.get() + (size_t)count * kPointValues};
        ++count;
        return s;
    }
};

// Where the frame lies in the square model input: scaled by `scale` (longer side to `span`,
// the input size or less), then centred at (`left`, `top`); the rest is padding.
struct letterbox {
    float scale;
    float inv;    // input pixels back to frame pixels: longer side / span
    int left;
    int top;
    int width;    // scaled frame inside the input
    int height;
};

letterbox fit_letterbox(int width, int height, int size, int span) {
    letterbox lb{};
    const int longer = width > height ? width : height;
    lb.scale = (float)span / (float)longer;
    lb.inv = (float)longer / (float)span;
    lb.width = width == longer ? span : (int)lroundf((float)width * lb.scale);
    lb.height = height == longer ? span : (int)lroundf((float)height * lb.scale);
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

// Each decoder adds the candidates at or above the threshold; false when the outputs lack its
// family's layout (nothing is read then).
bool decode_yoloface(const decode_args &a, candidate_store &store) {
    const kx_run_result &run = *a.run;
    if (run.outputs.empty()) return false;
    const kx_output &out = run.outputs[0];
    if (out.shape.size() < 3 || out.shape[2] < 0 || out.shape[2] > INT64_MAX / kYoloRows) return false;
    const int64_t n = out.shape[2];
    if (!output_holds(run, 0, kYoloRows * n)) return false;
    const float *row = out.data;
    for (int64_t i = 0; i < n && !store.full; ++i) {
        const float score = row[kYoloScoreRow * n + i];
        if (!(score >= a.threshold)) continue;
        const float cx = row[i], cy = row[n + i], w = row[2 * n + i], h = row[3 * n + i];
        const candidate_store::slot c = store.add(score);
        if (!c.box) return true;
        c.box[0] = a.x(cx - w * 0.5f);
        c.box[1] = a.y(cy - h * 0.5f);
        c.box[2] = a.x(cx + w * 0.5f);
        c.box[3] = a.y(cy + h * 0.5f);
        for (int k = 0; k < kPointValues / 2; ++k) {
            c.kps[2 * k] = a.x(row[(kYoloFirstPointRow + 3 * k) * n + i]);
            c.kps[2 * k + 1] = a.y(row[(kYoloFirstPointRow + 3 * k + 1) * n + i]);
        }
    }
    return true;
}

bool decode_yunet(const decode_args &a, candidate_store &store) {
    const kx_run_result &run = *a.run;
    if (run.outputs.size() < (size_t)kYunetOutputs) return false;
    // The whole layout is checked before anything is read: a short output means no faces.
    for (int s = 0; s < 3; ++s) {
        const int64_t cells = cells_of(a.size, kStrides[s]);
        if (!output_holds(run, s, cells) || !output_holds(run, s + 3, cells) ||
            !output_holds(run, s + 6, kBoxValues * cells) ||
            !output_holds(run, s + 9, kPointValues * cells))
            return false;
    }
    for (int s = 0; s < 3 && !store.full; ++s) {
        const int stride = kStrides[s];
        const float fs = (float)stride;
        const int cols = a.size / stride;
        const int64_t cells = cells_of(a.size, stride);
        const float *cls = run.outputs[s].data;
        const float *obj = run.outputs[s + 3].data;
        const float *bbox = run.outputs[s + 6].data;
        const float *kps = run.outputs[s + 9].data;
        for (int64_t i = 0; i < cells && !store.full; ++i) {
            const float cl = fminf(fmaxf(cls[i], 0.0f), 1.0f);
            const float ob = fminf(fmaxf(obj[i], 0.0f), 1.0f);
            const float score = sqrtf(cl * ob);
            if (!(score >= a.threshold)) continue;
            const float row = (float)(i / cols), col = (float)(i % cols);
            const float *b = bbox + i * kBoxValues;
            const float cx = fs * (col + b[0]), cy = fs * (row + b[1]);
            const float w = fs * expf(b[2]), h = fs * expf(b[3]);
            const candidate_store::slot c = store.add(score);
            if (!c.box) return true;
            c.box[0] = a.x(cx - w * 0.5f);
            c.box[1] = a.y(cy - h * 0.5f);
            c.box[2] = a.x(cx + w * 0.5f);
            c.box[3] = a.y(cy + h * 0.5f);
            const float *p = kps + i * kPointValues;
            for (int k = 0; k < kPointValues / 2; ++k) {
                c.kps[2 * k] = a.x(fs * (p[2 * k] + col));
                c.kps[2 * k + 1] = a.y(fs * (p[2 * k + 1] + row));
            }
        }
    }
    return true;
}

bool decode_scrfd(const decode_args &a, candidate_store &store) {
    const kx_run_result &run = *a.run;
    if (run.outputs.size() < (size_t)kScrfdOutputs) return false;
    for (int s = 0; s < 3; ++s) {
        const int64_t anchors = cells_of(a.size, kStrides[s]) * kScrfdAnchorsPerCell;
        if (!output_holds(run, s, anchors) || !output_holds(run, s + 3, kBoxValues * anchors) ||
            !output_holds(run, s + 6, kPointValues * anchors))
            return false;
    }
    for (int s = 0; s < 3 && !store.full; ++s) {
        const int stride = kStrides[s];
        const float fs = (float)stride;
        const int side = a.size / stride;
        const int64_t anchors = cells_of(a.size, stride) * kScrfdAnchorsPerCell;
        // Anchor centres for this stride only; released before the next stride.
        floats_ptr centres(static_cast<float *>(malloc((size_t)anchors * 2 * sizeof(float))));
        if (!centres) return true;  // keep what the earlier strides found
        kx_create_anchors(stride, kScrfdAnchorsPerCell, side, side, centres.get());
        const float *scores = run.outputs[s].data;
        const float *dist = run.outputs[s + 3].data;
        const float *offs = run.outputs[s + 6].data;
        for (int64_t i = 0; i < anchors && !store.full; ++i) {
            const float score = scores[i];
            if (!(score >= a.threshold)) continue;
            const float ax = centres.get()[2 * i], ay = centres.get()[2 * i + 1];
            const float *d = dist + i * kBoxValues;
            const candidate_store::slot c = store.add(score);
            if (!c.box) return true;
            c.box[0] = a.x(ax - d[0] * fs);
            c.box[1] = a.y(ay - d[1] * fs);
            c.box[2] = a.x(ax + d[2] * fs);
            c.box[3] = a.y(ay + d[3] * fs);
            const float *o = offs + i * kPointValues;
            for (int k = 0; k < kPointValues / 2; ++k) {
                c.kps[2 * k] = a.x(ax + o[2 * k] * fs);
                c.kps[2 * k + 1] = a.y(ay + o[2 * k + 1] * fs);
            }
        }
    }
    return true;
}

// One look at the frame: `scaled` (the frame at the letterbox's size) placed in the black input
// (`size` squared, three planes, reused by every pass), one run, its candidates added to the
// store. 0; 1 when the outputs do not have the family's layout (its line is written, and
// another pass would only repeat it); -1 when the model could not run (it has not looked for
// faces).
int detect_pass(const kx_engine &engine, const kx_image *scaled, const letterbox &lb, int input_size,
                float threshold, float *planes, candidate_store &store) {
    const kx_model &model = engine.detector;
    const size_t plane = (size_t)input_size * input_size;
    const bool raw = model.variant == kFamilyYunet;
    // The padding is black, as a frame's own dark border would be: nothing a detector takes
    // for a face, where a flat mid-gray scores like a face on some models.
    const float pad = raw ? 0.0f : (0.0f - kPixelCentre) / kPixelScale;
    const float sub = raw ? 0.0f : kPixelCentre, div = raw ? 1.0f : kPixelScale;
    const kx_plane_scale scale{1.0f, {sub, sub, sub}, {div, div, div}};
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
        const uint8_t *row = scaled->data + (size_t)y * lb.width * scaled->channels;
        float *const dst[3] = {planes + 2 * plane + at + left, planes + plane + at + left, planes + at + left};
        kx_u8_to_planes(row, (size_t)lb.width, scaled->channels, &scale, dst);
    }

    const int64_t shape[4] = {1, 3, input_size, input_size};
    const kx_input in{nullptr, planes, (int64_t)(3 * plane), shape, 4};
    const kx_run_result run = kx_model_run(*engine.rt, KX_MOD_DETECT, model, &in, 1, -1, nullptr);
    if (!run.ok) {
        kx_fail(KESTRIX_E_MODEL, ERR_DETECT_RUN, kx_last_model_line());  // the line the run wrote
        return -1;
    }

    const decode_args args{&run, input_size, lb.inv, (float)lb.left, (float)lb.top, threshold};
    const bool read = model.variant == kFamilyYoloface ? decode_yoloface(args, store)
                      : model.variant == kFamilyYunet  ? decode_yunet(args, store)
                                                       : decode_scrfd(args, store);
    return read ? 0 : 1;
}

// The candidates that survive suppression, best first, at most kMaxFaces: indices into the
// store in `keep`; returns their count.
int survivors(const candidate_store &store, int *keep) {
    return kx_nms_best(store.boxes.get(), store.scores.get(), store.count, keep, kNmsOverlap, kMaxFaces);
}

// Writes the survivors `keep` of the store as the list's faces; returns their count.
int write_faces(const candidate_store &store, const int *keep, int kept, kx_face_list *list) {
    for (int k = 0; k < kept; ++k) {
        const int i = keep[k];
        kx_face &f = list->faces[k];
        memcpy(f.box, store.boxes.get() + (size_t)i * kBoxValues, sizeof f.box);
        memcpy(f.kps, store.kps.get() + (size_t)i * kPointValues, sizeof f.kps);
        f.score = store.scores[i];
        memset(f.landmarks68, 0, sizeof f.landmarks68);
        memcpy(f.kps5, f.kps, sizeof f.kps5);
        memset(f.embedding, 0, sizeof f.embedding);
        memset(f.normed_embedding, 0, sizeof f.normed_embedding);
        f.reserved0 = -1;
        f.reserved1 = -1;
    }
    list->count = kept;
    return kept;
}

}  // namespace

// ---- low-light step of the landmarker ----------------------------------------------------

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
    // The planes read channels 0 to 2.
    if (!image || !image->data || !list || image->channels < 3 || input_size <= 0 || image->width <= 0 ||
        image->height <= 0) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_DETECT_ARGS);
        return -1;
    }
    if (!kx_model_loaded(model)) {
        kx_fail(KESTRIX_E_STATE, "%s", ERR_NO_DETECTOR);
        return -1;
    }
    list->count = 0;

    // Letterbox: the frame keeps its aspect ratio; a stretch would squeeze the faces.
    const letterbox lb = fit_letterbox(image->width, image->height, input_size, input_size);
    image_ptr resized(letterbox_resize(image, lb.width, lb.height));
    floats_ptr input(static_cast<float *>(malloc(3 * (size_t)input_size * input_size * sizeof(float))));
    if (!resized || !input) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // The first pass keeps weak candidates down to the hint score as well: they only count
    // towards the second look, and never outrank a face at the threshold.
    const float hint = threshold < kHintScore ? threshold : kHintScore;
    candidate_store store;
    const int first = detect_pass(engine, resized.get(), lb, input_size, hint, input.get(), store);
    if (first < 0) return -1;
    int keep[kMaxFaces];
    int kept = survivors(store, keep);

    // Close-ups: only faces near the top of the scale range and none of them sure, then the
    // frame once more at a smaller scale; both passes' candidates are suppressed together.
    // The smaller copy comes from the smaller of the frame and its first copy.
    bool look_again = first == 0 && kept > 0;
    const float large = kLargeFaceShare * (float)input_size * lb.inv;  // in frame pixels
    for (int k = 0; k < kept && look_again; ++k) {
        const float *box = store.boxes.get() + (size_t)keep[k] * kBoxValues;
        const float extent = fmaxf(box[2] - box[0], box[3] - box[1]);
        if (!(extent >= large) || store.scores[keep[k]] >= kSureScore) look_again = false;
    }
    const int span = (int)lroundf(kSecondPassScale * (float)input_size);
    if (look_again && span >= 1) {
        const letterbox small = fit_letterbox(image->width, image->height, input_size, span);
        const kx_image *from = resized->width < image->width ? resized.get() : image;
        image_ptr shrunk(letterbox_resize(from, small.width, small.height));
        // A second pass that cannot run leaves the first one's faces.
        if (shrunk && detect_pass(engine, shrunk.get(), small, input_size, threshold, input.get(), store) == 0)
            kept = survivors(store, keep);
    }
    // Survivors come best first: the hints below the threshold are the tail.
    while (kept > 0 && !(store.scores[keep[kept - 1]] >= threshold)) --kept;
    return write_faces(store, keep, kept, list);
}

// ---- 68-point landmarker ---------------------------------------------------------------------

int kx_landmark68_load(kx_engine &engine, const char *path, bool optional) {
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

// The landmarker only ever refines a detector's faces, and the recognizer names them: each is
// loaded after one. (Init loads them beside the detector, and ends when it has none.)
KX_API int kx_landmark68_init(const char *model_path, const OrtApi *api) {
    return kx_default_load(api, [&](kx_engine &e) {
        if (kx_model_loaded(e.detector)) return kx_landmark68_load(e, model_path, false);
        kx_log(KESTRIX_LOG_WARNING, "%s", LINE_LM68_NO_DETECTOR);
        return -1;
    });
}

KX_API float kx_detect_landmark68(const kx_image *image, kx_face *face) {
    return kx_default_job([&](kx_engine &engine) { return kx_landmark68_run(engine, image, face); });
}

KX_API void kx_landmark68_shutdown(void) { kx_default_release(&kx_engine::landmarker); }

KX_API int kx_recognize_init(const char *model_path, const OrtApi *api) {
    return kx_default_load(api, [&](kx_engine &e) {
        if (kx_model_loaded(e.detector)) return kx_recognize_load(e, model_path);
        kx_log(KESTRIX_LOG_WARNING, "%s", LINE_REC_NO_DETECTOR);
        return -1;
    });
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
