// Face enhancer: one restoration model over the face's 512 x 512 FFHQ crop, pasted back under
// the box mask and mixed with the unrestored crop by the blend. Reads its model from the engine
// it is given; keeps no state of its own.
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/engine.h"
#include "internal.h"
#include "core/kx_util.h"
#include "runtime/ort_session.h"

namespace {

// The enhancer's input and output range is -1..1.
const float ENH_MEAN[3] = {0.5f, 0.5f, 0.5f};
const float ENH_STD[3] = {0.5f, 0.5f, 0.5f};

constexpr int kChannels = 3;
constexpr int kEnhSide = 512;  // enhancer crop, FFHQ template

using image_ptr = kx_image_ptr;
using chw_ptr = kx_floats_ptr;

// Clamps that send NaN to the lower bound, so no NaN reaches a byte conversion.
inline float clamp_f(float v, float lo, float hi) {
    v = v > lo ? v : lo;
    return v < hi ? v : hi;
}

inline uint8_t to_byte(float v) { return (uint8_t)clamp_f(v, 0.0f, 255.0f); }

// Restored crop: planar -1..1 floats to interleaved bytes.
void decode_signed_planes(const float *planes, kx_image *crop) {
    const int64_t plane = (int64_t)crop->width * crop->height;
    for (int c = 0; c < kChannels; ++c) {
        const float *src = planes + c * plane;
        for (int64_t i = 0; i < plane; ++i) {
            const float v = clamp_f(src[i], -1.0f, 1.0f);
            crop->data[i * kChannels + c] = to_byte((v + 1.0f) * 0.5f * 255.0f + 0.5f);
        }
    }
}

}  // namespace

// ---- face enhancer ---------------------------------------------------------------------------

int kx_face_enhancer_load(kx_engine &engine, const char *path, bool optional) {
    const kx_runtime *rt = kx_engine_runtime(engine);
    if (!rt || !path || kx_model_load(*rt, KX_MOD_FACE_ENHANCE, path, optional, &engine.face_enhancer) != 0)
        return -1;
    kx_log(KESTRIX_LOG_INFO, KX_MODULE_LINES[KX_MOD_FACE_ENHANCE].loaded, path);
    return 0;
}

kx_image *kx_face_enhance_run(const kx_engine &engine, const kx_face *face, const kx_image *frame,
                              const kx_mask_padding *padding, float blend, float mask_blur) {
    image_ptr out(kx_image_clone(frame));
    if (!out || kx_face_enhance_run_into(engine, face, out.get(), padding, blend, mask_blur) != 0) return nullptr;
    return out.release();
}

int kx_face_enhance_run_into(const kx_engine &engine, const kx_face *face, kx_image *frame,
                             const kx_mask_padding *padding, float blend, float mask_blur) {
    if (!kx_model_loaded(engine.face_enhancer) || !face || !frame) return -1;
    if (frame->channels != kChannels) return -1;  // the model tensor is three planes
    constexpr size_t plane = (size_t)kEnhSide * kEnhSide;

    float m[6];
    image_ptr crop(kx_warp_face_by_landmarks(frame, face->kps5, WARP_TEMPLATE_FFHQ_512, kEnhSide, kEnhSide, m));
    if (!crop) return -1;
    std::unique_ptr<float[]> mask = kx_alloc_array<float>(plane);
    if (!mask) return -1;
    kx_create_box_mask(kEnhSide, kEnhSide, padding, mask.get(), mask_blur);

    chw_ptr input(kx_image_to_chw(crop.get(), 1, ENH_MEAN, ENH_STD));
    if (!input) return -1;
    const int64_t shape[4] = {1, kChannels, kEnhSide, kEnhSide};
    const int64_t count = (int64_t)kChannels * (int64_t)plane;
    const kx_input in{nullptr, input.get(), count, shape, 4};
    kx_run_result run = kx_model_run(*engine.rt, KX_MOD_FACE_ENHANCE, engine.face_enhancer, &in, 1, 1, &count);
    if (!run.ok) return -1;

    image_ptr restored(kx_image_create(kEnhSide, kEnhSide, kChannels));
    if (!restored) return -1;
    decode_signed_planes(run.outputs[0].data, restored.get());

    if (blend < 1.0f) {
        image_ptr unrestored(
            kx_warp_face_by_landmarks(frame, face->kps5, WARP_TEMPLATE_FFHQ_512, kEnhSide, kEnhSide, nullptr));
        if (unrestored)
            kx_mix_bytes(restored->data, unrestored->data,
                         (size_t)restored->width * restored->height * kChannels, blend);
    }
    return kx_paste_back_into(frame, restored.get(), mask.get(), m);
}

// ---- the exported building blocks, on the default engine -------------------------------------

KX_API int kx_enhance_init(const char *model_path, const OrtApi *api) {
    return kx_default_load(api, [&](kx_engine &e) { return kx_face_enhancer_load(e, model_path, false); });
}

KX_API kx_image *kx_enhance_face(const kx_face *face, const kx_image *frame,
                                 const kx_mask_padding *padding, float blend, float mask_blur) {
    return kx_default_job([&](kx_engine &engine) {
        return kx_face_enhance_run(engine, face, frame, padding, blend, mask_blur);
    });
}

KX_API void kx_enhance_shutdown(void) { kx_default_release(&kx_engine::face_enhancer); }
