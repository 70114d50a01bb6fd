// Face processing: the swapper (four model families), the occluder and face parser that narrow
// the blend mask, and the float-plane helpers those masks share. Reads its models from the
// engine it is given.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "runtime/engine.h"
#include "internal.h"
#include "core/kx_util.h"
#include "runtime/ort_session.h"

// Parser classes that count as face region.
const int32_t KX_REGION_IDS[10] = {1, 2, 3, 4, 5, 6, 10, 11, 12, 13};

namespace {

constexpr int kChannels = 3;
constexpr double kMinSpread = 0.5;  // Lab levels: below this a swapped face's channel counts as flat
constexpr int kEmbeddingSize = 512;
constexpr int kParserSide = 512;           // parser input and class planes
constexpr int64_t kParserPlane = (int64_t)kParserSide * kParserSide;
constexpr int kParserDefaultClasses = 19;  // class count when the output shape does not say
constexpr float kParserScale = 127.5f;     // parser input: byte / 127.5 - 1
constexpr float kRemapSigma = 5.0f;        // softening blur of a model mask (31 taps)
constexpr float kRemapFloor = 0.5f;        // blurred values below this leave the mask
constexpr size_t kRegionFlags = 32;        // class ids below this can be region ids

const char INPUT_SOURCE[] = "source";
const char INPUT_TARGET[] = "target";

// One swapper family: the target crop it takes and what it wants as source.
struct swap_family {
    const char *type;
    swap_params params;
    const float *source_template;  // aligned source crop on this template; null: an embedding
    int32_t source_side;
    bool raw_embedding;            // embedding families: `embedding` rather than `normed_embedding`
};

// Looked up by exact type name; any other name gets the last row.
const swap_family SWAP_FAMILIES[] = {
    {"uniface", {WARP_TEMPLATE_FFHQ_512, 256, 256, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}},
     WARP_TEMPLATE_FFHQ_512, 256, false},
    {"inswapper", {WARP_TEMPLATE_ARCFACE_128_V2, 128, 128, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}},
     nullptr, 0, true},
    {"blendswap", {WARP_TEMPLATE_FFHQ_512, 256, 256, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}},
     WARP_TEMPLATE_ARCFACE_112_V2, 112, false},
    {"simswap", {WARP_TEMPLATE_ARCFACE_112_V2, 256, 256, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}},
     nullptr, 0, false},
};
constexpr size_t kFamilyCount = sizeof SWAP_FAMILIES / sizeof SWAP_FAMILIES[0];

const swap_family &family_of(const char *type) {
    for (size_t i = 0; i < kFamilyCount; ++i)
        if (strcmp(type, SWAP_FAMILIES[i].type) == 0) return SWAP_FAMILIES[i];
    return SWAP_FAMILIES[kFamilyCount - 1];
}

using image_ptr = kx_image_ptr;

using chw_ptr = kx_floats_ptr;

// Clamps that send NaN to the lower bound, so no NaN reaches a byte conversion.
inline float clamp_f(float v, float lo, float hi) {
    v = v > lo ? v : lo;
    return v < hi ? v : hi;
}

inline uint8_t to_byte(float v) { return (uint8_t)clamp_f(v, 0.0f, 255.0f); }

// mask = min(mask, other) over n values.
void mask_min(float *mask, const float *other, size_t n) {
    for (size_t i = 0; i < n; ++i) mask[i] = other[i] < mask[i] ? other[i] : mask[i];
}

void mask_clamp(float *mask, size_t n) {
    for (size_t i = 0; i < n; ++i) mask[i] = clamp_f(mask[i], 0.0f, 1.0f);
}

// Source pixels and weight of target index i along one axis, pixel centres at half-integers.
void resize_tap(int src, int dst, int i, int *i0, int *i1, float *frac) {
    const float s = (float)src * ((float)i + 0.5f) / (float)dst - 0.5f;
    int a = (int)floorf(s);
    float f = s - (float)a;
    int b = a + 1;
    if (a < 0) {
        a = b = 0;
        f = 0.0f;
    }
    if (b >= src) {
        b = src - 1;
        if (a >= src) a = src - 1;
    }
    *i0 = a;
    *i1 = b;
    *frac = f;
}

struct resize_col {
    int x0, x1;
    float fx;
};

// The source buffer of a swap: an aligned crop of the source image, or a copy of an embedding.
struct swap_source {
    chw_ptr data;
    int64_t shape[4];
    size_t rank;
    int64_t count;
};

bool build_swap_source(const swap_family &family, const kx_face *source_face,
                       const kx_image *source_image, swap_source *out) {
    if (family.source_template) {
        const int side = family.source_side;
        image_ptr crop(kx_warp_face_by_landmarks(source_image, source_face->kps5,
                                                 family.source_template, side, side, nullptr));
        if (!crop) return false;
        out->data.reset(kx_image_to_chw(crop.get(), 1, nullptr, nullptr));
        const int64_t shape[4] = {1, kChannels, side, side};
        memcpy(out->shape, shape, sizeof shape);
        out->rank = 4;
        out->count = (int64_t)kChannels * side * side;
    } else {
        // The embedding goes in exactly as recognition stored it.
        out->data.reset(static_cast<float *>(malloc(kEmbeddingSize * sizeof(float))));
        if (out->data)
            memcpy(out->data.get(), family.raw_embedding ? source_face->embedding : source_face->normed_embedding,
                   kEmbeddingSize * sizeof(float));
        const int64_t shape[2] = {1, kEmbeddingSize};
        memcpy(out->shape, shape, sizeof shape);
        out->rank = 2;
        out->count = kEmbeddingSize;
    }
    return out->data != nullptr;
}

// Swapped crop: planar 0..1 floats to interleaved bytes.
void decode_unit_planes(const float *planes, kx_image *crop) {
    const int64_t plane = (int64_t)crop->width * crop->height;
    for (int c = 0; c < kChannels; ++c) {
        const float *src = planes + c * plane;
        for (int64_t i = 0; i < plane; ++i) crop->data[i * kChannels + c] = to_byte(src[i] * 255.0f + 0.5f);
    }
}

// One block of a class plane against the best scores so far: where it scores strictly higher
// it becomes the best and the label takes its flag. Branch-free over separate buffers of a
// fixed length, so it vectorises.
constexpr int64_t kArgmaxBlock = 2048;  // best and labels of a block stay in the L1 cache
static_assert(kParserPlane % kArgmaxBlock == 0, "whole blocks");

void argmax_step(const float *__restrict plane, float *__restrict best, float *__restrict labels, float flag) {
    for (int64_t i = 0; i < kArgmaxBlock; ++i) {
        const float p = plane[i], b = best[i], label = labels[i];
        const float wins = p > b ? 1.0f : 0.0f;
        best[i] = p > b ? p : b;
        labels[i] = label + wins * (flag - label);  // labels and flags are 0 or 1: exact
    }
}

// Class map of the parser's score planes: 1 where the best class is a face region, else 0.
// Ties keep the lower class. Block by block, so every score is read once from memory.
void region_labels(const float *scores, int64_t classes, float *labels) {
    bool region[kRegionFlags] = {};
    for (int32_t id : KX_REGION_IDS) region[id] = true;
    float flags[kRegionFlags];
    for (size_t k = 0; k < kRegionFlags; ++k) flags[k] = region[k] ? 1.0f : 0.0f;
    float best[kArgmaxBlock];
    for (int64_t start = 0; start < kParserPlane; start += kArgmaxBlock) {
        float *block_labels = labels + start;
        memcpy(best, scores + start, sizeof best);
        for (int64_t i = 0; i < kArgmaxBlock; ++i) block_labels[i] = flags[0];
        for (int64_t k = 1; k < classes; ++k)
            argmax_step(scores + k * kParserPlane + start, best, block_labels,
                        (size_t)k < kRegionFlags ? flags[k] : 0.0f);
    }
}

// Turns a model's plane (mw x mh) into the crop's mask: clamp, resize, soften.
bool model_plane_to_mask(const float *plane, int mw, int mh, float *mask, int w, int h) {
    const size_t n = (size_t)mw * mh;
    std::unique_ptr<float[]> tmp = kx_alloc_array<float>(n);
    if (!tmp) return false;
    for (size_t i = 0; i < n; ++i) tmp[i] = clamp_f(plane[i], 0.0f, 1.0f);
    kx_mask_resize_bilinear(tmp.get(), mw, mh, mask, w, h);
    kx_mask_blur_remap(mask, w, h);
    return true;
}

// Model input value of every byte, computed once with the true division the models expect.
struct byte_tables {
    float unit[256];    // byte / 255 (occluder)
    float signed_[256]; // byte / 127.5 - 1 (parser)
};

const byte_tables &tables() {
    static const byte_tables t = [] {
        byte_tables b{};
        for (int v = 0; v < 256; ++v) {
            b.unit[v] = (float)v / 255.0f;
            b.signed_[v] = (float)v / kParserScale - 1.0f;
        }
        return b;
    }();
    return t;
}

bool crop_ok(const kx_image *crop) {
    return crop && crop->data && crop->channels == kChannels && crop->width > 0 && crop->height > 0;
}

}  // namespace

// ---- float-plane helpers -----------------------------------------------------------------

void kx_mask_resize_bilinear(const float *src, int src_w, int src_h, float *dst, int dst_w, int dst_h) {
    if (!src || !dst || src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0) return;
    // Column taps are the same on every row: worked out once when there is room for them.
    std::unique_ptr<resize_col[]> cols = kx_alloc_array<resize_col>((size_t)dst_w);
    if (cols)
        for (int x = 0; x < dst_w; ++x) resize_tap(src_w, dst_w, x, &cols[x].x0, &cols[x].x1, &cols[x].fx);
    for (int y = 0; y < dst_h; ++y) {
        int y0, y1;
        float fy;
        resize_tap(src_h, dst_h, y, &y0, &y1, &fy);
        const float *r0 = src + (size_t)y0 * src_w, *r1 = src + (size_t)y1 * src_w;
        float *out = dst + (size_t)y * dst_w;
        for (int x = 0; x < dst_w; ++x) {
            resize_col c;
            if (cols)
                c = cols[x];
            else
                resize_tap(src_w, dst_w, x, &c.x0, &c.x1, &c.fx);
            const float fx = c.fx;
            out[x] = r0[c.x0] * (1 - fy) * (1 - fx) + r0[c.x1] * (1 - fy) * fx + r1[c.x0] * fy * (1 - fx) +
                     r1[c.x1] * fy * fx;
        }
    }
}

void kx_mask_blur_remap(float *mask, int width, int height) {
    if (!mask || width <= 0 || height <= 0) return;
    const size_t n = (size_t)width * height;
    mask_clamp(mask, n);
    kx_gaussian_blur_f32(mask, width, height, kRemapSigma);
    for (size_t i = 0; i < n; ++i) mask[i] = (clamp_f(mask[i], kRemapFloor, 1.0f) - kRemapFloor) * 2.0f;
}

// ---- swapper ---------------------------------------------------------------------------------

swap_params get_swap_params(void) { return family_of(kx_default_engine().swap_type).params; }

const char *kx_swap_type(void) { return kx_default_engine().swap_type; }

int kx_swap_load(kx_engine &engine, const char *path, const char *type) {
    if (type) {
        strncpy(engine.swap_type, type, sizeof engine.swap_type - 1);
        engine.swap_type[sizeof engine.swap_type - 1] = '\0';
    }
    const kx_runtime *rt = kx_engine_runtime(engine);
    if (!rt || !path || kx_model_load(*rt, KX_MOD_SWAP, path, false, &engine.swapper) != 0) return -1;
    kx_log(KESTRIX_LOG_INFO, KX_MODULE_LINES[KX_MOD_SWAP].loaded, path, engine.swap_type);
    return 0;
}

int kx_color_match(kx_image *crop, const kx_image *target, const float *mask) {
    if (!crop || !target || !mask || crop->width != target->width || crop->height != target->height ||
        crop->channels != kChannels || target->channels != kChannels)
        return -1;
    const int n = crop->width * crop->height;
    std::unique_ptr<uint8_t[]> lab = kx_alloc_array<uint8_t>((size_t)n * 6);
    if (!lab) return -1;
    uint8_t *const planes[6] = {lab.get(), lab.get() + n, lab.get() + 2 * n,
                                lab.get() + 3 * n, lab.get() + 4 * n, lab.get() + 5 * n};
    kx_rgb_to_lab_u8(crop->data, n, planes[0], planes[1], planes[2]);
    kx_rgb_to_lab_u8(target->data, n, planes[3], planes[4], planes[5]);
    // Mask-weighted mean and spread of each channel, the swapped face's then the target's.
    double w = 0.0, sum[6] = {}, sq[6] = {};
    for (int i = 0; i < n; ++i) {
        const double m = mask[i];
        if (!(m > 0.0)) continue;
        w += m;
        for (int c = 0; c < 6; ++c) {
            const double v = planes[c][i];
            sum[c] += m * v;
            sq[c] += m * v * v;
        }
    }
    if (!(w > 0.0)) return 0;  // an empty mask pastes nothing: nothing to match
    float scale[3], shift[3];
    for (int c = 0; c < 3; ++c) {
        const double ms = sum[c] / w, mt = sum[c + 3] / w;
        const double ss = std::sqrt(std::max(sq[c] / w - ms * ms, 0.0));
        const double st = std::sqrt(std::max(sq[c + 3] / w - mt * mt, 0.0));
        // A flat swapped channel has no spread to stretch: it only moves to the target's mean.
        scale[c] = ss > kMinSpread ? (float)(st / ss) : 1.0f;
        shift[c] = (float)(mt - ms * scale[c]);
    }
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < n; ++i) planes[c][i] = to_byte(planes[c][i] * scale[c] + shift[c] + 0.5f);
    kx_lab_to_rgb_u8(planes[0], planes[1], planes[2], n, crop->data);
    return 0;
}

kx_image *kx_swap_run(const kx_engine &engine, const kx_face *source_face, const kx_face *target_face,
                      const kx_image *target_frame, const kx_image *source_image,
                      const kx_mask_padding *padding, float mask_blur, bool color_match) {
    image_ptr out(kx_image_clone(target_frame));
    if (!out || kx_swap_run_into(engine, source_face, target_face, out.get(), source_image, padding, mask_blur,
                                 color_match) != 0)
        return nullptr;
    return out.release();
}

int kx_swap_run_into(const kx_engine &engine, const kx_face *source_face, const kx_face *target_face,
                     kx_image *target_frame, const kx_image *source_image, const kx_mask_padding *padding,
                     float mask_blur, bool color_match) {
    if (!kx_model_loaded(engine.swapper) || !target_frame || !target_face || !source_face) return -1;
    const swap_family &family = family_of(engine.swap_type);
    // The model tensors are three planes: other channel counts would be read past their end.
    if (target_frame->channels != kChannels) return -1;
    if (family.source_template && (!source_image || source_image->channels != kChannels)) return -1;
    const swap_params &p = family.params;
    const int cw = p.crop_width, ch = p.crop_height;
    const size_t plane = (size_t)cw * ch;

    float m[6];
    image_ptr crop(kx_warp_face_by_landmarks(target_frame, target_face->kps5, p.template_points, cw, ch, m));
    if (!crop) return -1;

    std::unique_ptr<float[]> mask = kx_alloc_array<float>(plane);
    if (!mask) return -1;
    kx_create_box_mask(cw, ch, padding, mask.get(), mask_blur);

    // The occluder looks at the face before the swap: what covers the target stays in front.
    kx_engine_wait_loads(engine, &engine.occluder);
    if (kx_model_loaded(engine.occluder)) {
        std::unique_ptr<float[]> occ = kx_alloc_array<float>(plane);
        if (occ && kx_occlusion_run(engine, crop.get(), occ.get()) == 0) mask_min(mask.get(), occ.get(), plane);
    }

    chw_ptr target(kx_image_to_chw(crop.get(), 1, p.mean, p.std));
    if (!target) return -1;
    swap_source source{};
    if (!build_swap_source(family, source_face, source_image, &source)) return -1;

    const int64_t target_shape[4] = {1, kChannels, ch, cw};
    const kx_input inputs[2] = {
        {INPUT_SOURCE, source.data.get(), source.count, source.shape, source.rank},
        {INPUT_TARGET, target.get(), (int64_t)kChannels * (int64_t)plane, target_shape, 4},
    };
    const int64_t need = (int64_t)kChannels * (int64_t)plane;  // a shorter output is never read
    kx_run_result run = kx_model_run(*engine.rt, KX_MOD_SWAP, engine.swapper, inputs, 2, 1, &need);
    if (!run.ok) return -1;

    image_ptr swapped(kx_image_create(cw, ch, kChannels));
    if (!swapped) return -1;
    decode_unit_planes(run.outputs[0].data, swapped.get());

    // The parser looks at the swapped face: the region is the new face's.
    kx_engine_wait_loads(engine, &engine.parser);
    if (kx_model_loaded(engine.parser)) {
        std::unique_ptr<float[]> region = kx_alloc_array<float>(plane);
        if (region && kx_region_run(engine, swapped.get(), region.get()) == 0)
            mask_min(mask.get(), region.get(), plane);
    }
    mask_clamp(mask.get(), plane);
    if (color_match && kx_color_match(swapped.get(), crop.get(), mask.get()) != 0) return -1;
    return kx_paste_back_into(target_frame, swapped.get(), mask.get(), m);
}

// ---- occluder and face parser ----------------------------------------------------------------

int kx_occluder_load(kx_engine &engine, const char *path, bool optional) {
    const kx_runtime *rt = kx_engine_runtime(engine);
    if (!rt || !path || kx_model_load(*rt, KX_MOD_OCCLUDER, path, optional, &engine.occluder) != 0) return -1;
    kx_log(KESTRIX_LOG_INFO, KX_MODULE_LINES[KX_MOD_OCCLUDER].loaded, path);
    return 0;
}

int kx_occlusion_run(const kx_engine &engine, const kx_image *crop, float *mask) {
    kx_engine_wait_loads(engine, &engine.occluder);
    const kx_model &model = engine.occluder;
    if (!kx_model_loaded(model) || !crop_ok(crop) || !mask) return -1;
    // Input 1 x H x W x 3 at the size the model declares.
    static const std::vector<int64_t> kNoShape;
    const std::vector<int64_t> &dims = model.input_shapes.empty() ? kNoShape : model.input_shapes[0];
    if (dims.size() < 3 || dims[1] <= 0 || dims[2] <= 0 || !kx_image_size_ok(dims[2], dims[1], kChannels))
        return -1;
    if (dims[1] > KX_MAX_INPUT_SIDE || dims[2] > KX_MAX_INPUT_SIDE) {
        kx_diag(KX_MOD_OCCLUDER, KX_LINE_INPUT_TOO_LARGE, 0, (long long)dims[1], (long long)dims[2],
                KX_MAX_INPUT_SIDE);
        return -1;
    }
    const int h = (int)dims[1], w = (int)dims[2];
    const int64_t count = (int64_t)h * w * kChannels;

    std::unique_ptr<float[]> input;
    {
        image_ptr resized(kx_image_resize(crop, w, h));
        if (!resized) return -1;
        input = kx_alloc_array<float>((size_t)count);
        if (!input) return -1;
        const float *unit = tables().unit;
        for (int64_t i = 0; i < count; ++i) input[i] = unit[resized->data[i]];
    }

    const int64_t shape[4] = {1, h, w, kChannels};
    const kx_input in{nullptr, input.get(), count, shape, 4};
    const int64_t need = (int64_t)h * w;
    kx_run_result run = kx_model_run(*engine.rt, KX_MOD_OCCLUDER, model, &in, 1, 1, &need);
    if (!run.ok) return -1;
    return model_plane_to_mask(run.outputs[0].data, w, h, mask, crop->width, crop->height) ? 0 : -1;
}

int kx_parser_load(kx_engine &engine, const char *path, bool optional) {
    const kx_runtime *rt = kx_engine_runtime(engine);
    if (!rt || !path || kx_model_load(*rt, KX_MOD_PARSER, path, optional, &engine.parser) != 0) return -1;
    kx_log(KESTRIX_LOG_INFO, KX_MODULE_LINES[KX_MOD_PARSER].loaded, path);
    return 0;
}

int kx_region_run(const kx_engine &engine, const kx_image *crop, float *mask) {
    kx_engine_wait_loads(engine, &engine.parser);
    if (!kx_model_loaded(engine.parser) || !crop_ok(crop) || !mask) return -1;
    // Planar input, rows and columns as in the crop, so the class map lies over the crop.
    std::unique_ptr<float[]> input = kx_alloc_array<float>((size_t)kParserPlane * kChannels);
    if (!input) return -1;
    {
        image_ptr resized(kx_image_resize(crop, kParserSide, kParserSide));
        if (!resized) return -1;
        const float *value = tables().signed_;
        const uint8_t *px = resized->data;
        float *r = input.get(), *g = r + kParserPlane, *b = g + kParserPlane;
        for (int64_t i = 0; i < kParserPlane; ++i, px += kChannels) {
            r[i] = value[px[0]];
            g[i] = value[px[1]];
            b[i] = value[px[2]];
        }
    }

    const int64_t shape[4] = {1, kChannels, kParserSide, kParserSide};
    const kx_input in{nullptr, input.get(), kParserPlane * kChannels, shape, 4};
    const int64_t one_plane = kParserPlane;  // the class count is known only from the output
    kx_run_result run = kx_model_run(*engine.rt, KX_MOD_PARSER, engine.parser, &in, 1, 1, &one_plane);
    if (!run.ok) return -1;
    const kx_output &out = run.outputs[0];
    const int64_t classes = out.shape.size() >= 2 ? out.shape[1] : kParserDefaultClasses;
    // Every class plane the argmax reads must be there.
    if (classes < 1 || classes > out.count / kParserPlane) {
        kx_diag(KX_MOD_PARSER, KX_LINE_OUTPUT_SHORT, 0, (long long)out.count,
                (long long)(classes < 1 ? kParserPlane : classes * kParserPlane));
        return -1;
    }
    std::unique_ptr<float[]> labels = kx_alloc_array<float>(kParserPlane);
    if (!labels) return -1;
    region_labels(out.data, classes, labels.get());
    kx_mask_resize_bilinear(labels.get(), kParserSide, kParserSide, mask, crop->width, crop->height);
    kx_mask_blur_remap(mask, crop->width, crop->height);
    return 0;
}

// ---- the exported building blocks, on the default engine -------------------------------------

KX_API int kx_swap_init(const char *model_path, const char *type, const OrtApi *api) {
    return kx_default_load(api, [&](kx_engine &e) { return kx_swap_load(e, model_path, type); });
}

KX_API kx_image *kx_swap_face(const kx_face *source_face, const kx_face *target_face,
                              const kx_image *target_frame, const kx_image *source_image,
                              const kx_mask_padding *padding, float mask_blur) {
    return kx_default_job([&](kx_engine &engine) {
        return kx_swap_run(engine, source_face, target_face, target_frame, source_image, padding, mask_blur);
    });
}

KX_API void kx_swap_shutdown(void) { kx_default_release(&kx_engine::swapper); }

KX_API int kx_occluder_init(const char *model_path, const OrtApi *api) {
    return kx_default_load(api, [&](kx_engine &e) { return kx_occluder_load(e, model_path, false); });
}

KX_API int kx_occluder_available(void) { return kx_default_has(&kx_engine::occluder) ? 1 : 0; }

KX_API int kx_create_occlusion_mask(const kx_image *crop, float *mask) {
    return kx_default_job([&](kx_engine &engine) { return kx_occlusion_run(engine, crop, mask); });
}

KX_API void kx_occluder_shutdown(void) { kx_default_release(&kx_engine::occluder); }

KX_API int kx_parser_init(const char *model_path, const OrtApi *api) {
    return kx_default_load(api, [&](kx_engine &e) { return kx_parser_load(e, model_path, false); });
}

KX_API int kx_parser_available(void) { return kx_default_has(&kx_engine::parser) ? 1 : 0; }

KX_API int kx_create_region_mask(const kx_image *crop, float *mask) {
    return kx_default_job([&](kx_engine &engine) { return kx_region_run(engine, crop, mask); });
}

KX_API void kx_parser_shutdown(void) { kx_default_release(&kx_engine::parser); }
