// Frame enhancer: one Real-ESRGAN session that enlarges a frame by its factor in 128 x 128
// tiles over an edge-replicated border; overlapping tile margins are dropped, not blended.
// Reads its model, and the model's factor, from the engine it is given.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine.h"
#include "internal.h"
#include "ort_session.h"

namespace {

constexpr int kPad = 8;                      // edge-replicated border on every side of the frame
constexpr int kOverlap = 2;                  // tile margin that is computed and thrown away
constexpr int kTile = 128;                   // side of the square model input
constexpr int kStep = kTile - 2 * kOverlap;  // distance between tiles, side of the kept centre
constexpr int kLead = kPad + kOverlap;       // canvas pixels before the frame's first column
constexpr int kChannels = 3;
constexpr float kBlendFull = 100.0f;         // blend percentage that keeps the enhanced frame
constexpr int kBatch = 64;                   // output values converted per vectorised batch

// Lines of this module beyond its session lines (written after the module's tag).
const char LINE_GRID[] = "Processing %d tiles (%dx%d grid)...\n";
const char LINE_TILE_FAILED[] = "Tile %d/%d failed\n";
const char LINE_DONE[] = "Done: %dx%d \xE2\x86\x92 %dx%d (%dx)\n";

struct image_deleter {
    void operator()(kx_image *im) const { kx_image_free(im); }
};
using image_ptr = std::unique_ptr<kx_image, image_deleter>;

template <class T>
std::unique_ptr<T[]> alloc_array(size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

inline int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Canvas side for a padded side: the padded frame after a 2-pixel lead, extended so that the
// tiles (every 124 pixels, 128 wide) end exactly on it: 124 x ceil(padded / 124) + 4.
int64_t canvas_side(int64_t padded) {
    int64_t extra = (kOverlap + kStep) - (padded + kOverlap) % kStep;
    if (extra >= kStep) extra -= kStep;
    extra += kOverlap;
    return kOverlap + padded + extra;
}

// A model value in 0..1 as a byte: 255 v clamped to 0..255 and rounded. Rounding before the
// clamp gives the same bytes and lets the compiler vectorise the batch loop.
inline int32_t to_byte(float v) {
    float b = 255.0f * v + 0.5f;
    b = b > 0.0f ? b : 0.0f;  // NaN lands on 0
    b = b < 255.0f ? b : 255.0f;
    return (int32_t)b;
}

// Enlarges one w x h tile of interleaved RGB bytes into `out`, (w s) x (h s) x 3 bytes.
int process_tile(const kx_engine &engine, const kx_model &model, const uint8_t *pixels, int w, int h,
                 uint8_t *out) {
    const int scale = model.variant;
    const int64_t plane = (int64_t)w * h;
    std::unique_ptr<float[]> input = alloc_array<float>((size_t)plane * kChannels);
    if (!input) return -1;
    for (int ch = 0; ch < kChannels; ++ch) {
        float *dst = input.get() + ch * plane;
        for (int64_t i = 0; i < plane; ++i) dst[i] = (float)pixels[i * kChannels + ch] / 255.0f;
    }
    const int64_t shape[4] = {1, kChannels, h, w};
    const kx_input in{nullptr, input.get(), plane * kChannels, shape, 4};
    const int64_t out_plane = (int64_t)w * scale * h * scale;
    const int64_t need = out_plane * kChannels;  // a shorter output is never read
    kx_run_result run = kx_model_run(*engine.rt, KX_MOD_FRAME_ENHANCE, model, &in, 1, 1, &need);
    if (!run.ok) return -1;
    const float *data = run.outputs[0].data;
    for (int64_t i0 = 0; i0 < out_plane; i0 += kBatch) {
        const int n = out_plane - i0 < kBatch ? (int)(out_plane - i0) : kBatch;
        int32_t bytes[kChannels][kBatch];
        for (int ch = 0; ch < kChannels; ++ch) {
            const float *src = data + ch * out_plane + i0;
            if (n == kBatch) {
                for (int k = 0; k < kBatch; ++k) bytes[ch][k] = to_byte(src[k]);  // vectorises
            } else {
                for (int k = 0; k < n; ++k) bytes[ch][k] = to_byte(src[k]);
            }
        }
        uint8_t *dst = out + i0 * kChannels;
        for (int k = 0; k < n; ++k)
            for (int ch = 0; ch < kChannels; ++ch) dst[k * kChannels + ch] = (uint8_t)bytes[ch][k];
    }
    return 0;
}

}  // namespace

int kx_upscaler_load(kx_engine &engine, kx_model &slot, const char *path, int scale) {
    const kx_runtime *rt = kx_engine_runtime(engine);
    if (!rt || !path || kx_model_load(*rt, KX_MOD_FRAME_ENHANCE, path, false, &slot) != 0) return -1;
    slot.variant = scale;
    kx_log(KESTRIX_LOG_INFO, KX_MODULE_LINES[KX_MOD_FRAME_ENHANCE].loaded, path, scale);
    return 0;
}

kx_image *kx_upscale_run(const kx_engine &engine, const kx_model &model, const kx_image *image, float blend) {
    if (!kx_model_loaded(model) || !image || !image->data || image->channels != kChannels) return nullptr;
    const int s = model.variant, w = image->width, h = image->height;
    if (!kx_image_size_ok(w, h, kChannels)) return nullptr;

    // Geometry. The frame sits at (10, 10) of the canvas; every canvas pixel repeats the
    // nearest frame pixel, which is the padded frame copied to (2, 2) and extended.
    const int64_t canvas_w = canvas_side((int64_t)w + 2 * kPad);
    const int64_t canvas_h = canvas_side((int64_t)h + 2 * kPad);
    const int64_t out_w = (int64_t)w * s, out_h = (int64_t)h * s;
    const int64_t tile_out = (int64_t)kTile * s;
    // The enlarged canvas, the result and one enlarged tile must each fit an int32 image.
    if (!kx_image_size_ok(canvas_w * s, canvas_h * s, kChannels) ||
        !kx_image_size_ok(out_w, out_h, kChannels) || !kx_image_size_ok(tile_out, tile_out, kChannels))
        return nullptr;
    const int tiles_x = (int)((canvas_w - 2 * kOverlap) / kStep);
    const int tiles_y = (int)((canvas_h - 2 * kOverlap) / kStep);
    const int total = tiles_x * tiles_y;
    kx_diag_at(KESTRIX_LOG_INFO, KX_MOD_FRAME_ENHANCE, LINE_GRID, total, tiles_x, tiles_y);

    // Tile centres go straight into the result: result pixel (x, y) is enlarged-canvas pixel
    // (10 s + x, 10 s + y), so no enlarged canvas is kept.
    image_ptr result(kx_image_create((int)out_w, (int)out_h, kChannels));
    std::unique_ptr<uint8_t[]> tile = alloc_array<uint8_t>((size_t)kTile * kTile * kChannels);
    std::unique_ptr<uint8_t[]> enlarged = alloc_array<uint8_t>((size_t)tile_out * tile_out * kChannels);
    if (!result || !tile || !enlarged) return nullptr;

    const int step_out = kStep * s, margin_out = kOverlap * s, lead_out = (kLead - kOverlap) * s;
    const size_t tile_out_row = (size_t)tile_out * kChannels;
    int n = 0;
    for (int ty = 0; ty < tiles_y; ++ty) {
        for (int tx = 0; tx < tiles_x; ++tx) {
            ++n;
            // Tile columns i with frame column tx 124 + i - 10 inside the frame form one run;
            // the columns before and after it repeat the frame's edge pixels.
            const int i_lo = clamp_int(kLead - tx * kStep, 0, kTile);
            const int i_hi = clamp_int(w + kLead - tx * kStep, i_lo, kTile);
            for (int j = 0; j < kTile; ++j) {
                const int sy = clamp_int(ty * kStep + j - kLead, 0, h - 1);
                const uint8_t *src_row = image->data + (size_t)sy * w * kChannels;
                uint8_t *dst = tile.get() + (size_t)j * kTile * kChannels;
                for (int i = 0; i < i_lo; ++i) memcpy(dst + (size_t)i * kChannels, src_row, kChannels);
                if (i_hi > i_lo)
                    memcpy(dst + (size_t)i_lo * kChannels,
                           src_row + (size_t)(tx * kStep + i_lo - kLead) * kChannels,
                           (size_t)(i_hi - i_lo) * kChannels);
                const uint8_t *last = src_row + (size_t)(w - 1) * kChannels;
                for (int i = i_hi; i < kTile; ++i) memcpy(dst + (size_t)i * kChannels, last, kChannels);
            }
            if (process_tile(engine, model, tile.get(), kTile, kTile, enlarged.get()) != 0) {
                kx_diag(KX_MOD_FRAME_ENHANCE, LINE_TILE_FAILED, n, total);
                memset(enlarged.get(), 0, (size_t)tile_out * tile_out_row);  // a black tile
            }
            // Centre pixel (l, k) of this tile lands on result (tx 124 s + l - 8 s, ty 124 s + k - 8 s).
            const int64_t x_base = (int64_t)tx * step_out - lead_out;
            const int64_t y_base = (int64_t)ty * step_out - lead_out;
            const int64_t l0 = x_base < 0 ? -x_base : 0;
            const int64_t l1 = out_w - x_base < step_out ? out_w - x_base : step_out;
            if (l1 <= l0) continue;
            for (int64_t k = 0; k < step_out; ++k) {
                const int64_t ry = y_base + k;
                if (ry < 0) continue;
                if (ry >= out_h) break;
                memcpy(result->data + ((size_t)ry * out_w + (size_t)(x_base + l0)) * kChannels,
                       enlarged.get() + (size_t)(margin_out + k) * tile_out_row +
                           (size_t)(margin_out + l0) * kChannels,
                       (size_t)(l1 - l0) * kChannels);
            }
        }
    }
    tile.reset();
    enlarged.reset();

    if (blend < kBlendFull) {
        image_ptr resized(kx_image_resize(image, (int)out_w, (int)out_h));
        if (resized)
            kx_mix_bytes(result->data, resized->data, (size_t)out_w * out_h * kChannels, blend / 100.0f);
    }
    kx_diag_at(KESTRIX_LOG_INFO, KX_MOD_FRAME_ENHANCE, LINE_DONE, w, h, (int)out_w, (int)out_h, s);
    return result.release();
}

int kx_frame_enhancer_scale(void) { return kx_default_engine().upscaler_scale; }

// The building block keeps one model of the factor it was given, apart from the x4 slot the
// jobs load on first use.
KX_API int kx_frame_enhancer_init(const char *model_path, int scale, const OrtApi *api) {
    return kx_default_load(api, [&](kx_engine &e) {
        e.upscaler_scale = scale;
        return kx_upscaler_load(e, e.upscaler, model_path, scale);
    });
}

KX_API kx_image *kx_enhance_frame(const kx_image *image, float blend) {
    kx_engine &engine = kx_default_engine();
    kx_job_guard hold(engine);
    return kx_upscale_run(engine, engine.upscaler, image, blend);
}

KX_API void kx_frame_enhancer_shutdown(void) { kx_default_release(&kx_engine::upscaler); }
