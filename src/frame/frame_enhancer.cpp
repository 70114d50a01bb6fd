// Frame enhancer: one Real-ESRGAN session that enlarges a frame by its factor in tiles, each run
// with a context margin wide enough that its kept centre equals a whole-frame run; the margins
// are dropped, never blended. Reads its model, the model's factor and the input size it declares
// from the engine it is given.
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/engine.h"
#include "internal.h"
#include "core/kx_util.h"
#include "runtime/model_contract.h"
#include "runtime/ort_session.h"

namespace {

// Context on every side of a tile's kept centre, computed and thrown away. The real x4
// compact network (eighteen 3x3 convolutions) sees 18 pixels to each side: on photos, tiled and
// whole-frame runs differ by up to 14 levels with a 14-pixel margin, 2 with 16 and none from 18;
// 24 leaves room for deeper networks of the same family.
constexpr int kMargin = 24;
constexpr int kDefaultTile = 128;  // side of the model input when the model does not say
// Input pixels of one tile for models of any input size. Measured with the real x4 network on
// a shared machine: 640 x 360 costs 1.2-1.4 whole-frame runs with this bound, 1280 x 720 (six
// tiles) 1.6-1.9, and a 1920 x 1080 frame peaks near 500 MB (95 MB of it the result); 768 x 768
// tiles bring 1280 x 720 to 1.3 but peak near 750 MB, the whole frame at once at 1.7 GB.
constexpr int64_t kMaxTilePixels = 512 * 512;
// Tile pixels of the runs of one frame under way at once. A run of the real x4 network holds
// about 760 bytes per tile pixel, so this keeps a single image's runs near 800 MB: a 1920 x 1080
// frame ran its ten tiles at once and peaked at 2.0-2.3 GB; four at a time peak at 1.2-1.4 GB
// and took 5-10% longer on a loaded machine.
constexpr int64_t kLanePixels = 4 * kMaxTilePixels;
constexpr int kChannels = 3;
constexpr float kBlendFull = 100.0f;  // blend percentage that keeps the enhanced frame
constexpr int kBatch = 64;            // output values converted per vectorised batch

// Lines of this module beyond its session lines (written after the module's tag).
const char LINE_GRID[] = "Processing %d tiles (%dx%d grid)...\n";
const char LINE_TILE_FAILED[] = "Tile %d/%d failed\n";
const char LINE_INPUT_TOO_SMALL[] = "Model input %lldx%lld leaves no room inside a %d-pixel margin\n";
const char LINE_DONE[] = "Done: %dx%d \xE2\x86\x92 %dx%d (%dx)\n";
const char LINE_NOT_AN_UPSCALER[] = "Output 0 is %s for a %lldx%lld tile, not [1, 3, %lld, %lld]\n";

// The texts of a failed enlargement (the thread's error text).
const char ERR_UPSCALE[] = "Frame enhancement failed";
const char ERR_TOO_LARGE[] = "Upscaled image would be %lld x %lld, beyond the largest image of %lld pixels";
const char ERR_NOT_AN_UPSCALER[] =
    "Frame enhancement failed: the upscaler model's output for a %lld x %lld tile is %s; an x%d upscaler gives "
    "[1, 3, %lld, %lld]";
constexpr int64_t kLargestImage = INT32_MAX / kChannels;  // pixels of the largest kx_image

using image_ptr = kx_image_ptr;

inline int clamp_int(int64_t v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : (int)v); }
inline int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Tiles along one axis: `count` kept centres of `centre` pixels cover the frame (the last one
// may reach past it), each run as a model input of `side` = centre + 2 margins.
struct tile_axis {
    int64_t count, centre, side;
};

// `count` tiles of balanced centres over `length` pixels of an axis of any size.
tile_axis free_axis(int64_t length, int64_t count) {
    const int64_t centre = ceil_div(length, count);
    return {ceil_div(length, centre), centre, centre + 2 * kMargin};
}

// A declared side fixes the tile; otherwise the fewest, largest tiles within kMaxTilePixels
// that cost the fewest input pixels in all. False when a declared side holds no centre.
// The model input a tile gets: the declared width and height (0 for a free one); a model that
// cannot say how large its input is gets the classic 128 x 128 tiles.
struct tile_input {
    int64_t w, h;
};
tile_input declared_input(const kx_model &model) {
    if (model.input_shapes.empty() || model.input_shapes[0].size() != 4) return {kDefaultTile, kDefaultTile};
    const std::vector<int64_t> &d = model.input_shapes[0];
    return {d[3] > 0 ? d[3] : 0, d[2] > 0 ? d[2] : 0};
}

bool plan_tiles(int64_t w, int64_t h, const tile_input &in, tile_axis *ax, tile_axis *ay) {
    if ((in.w > 0 && in.w <= 2 * kMargin) || (in.h > 0 && in.h <= 2 * kMargin)) {
        kx_diag(KX_MOD_FRAME_ENHANCE, LINE_INPUT_TOO_SMALL, (long long)in.w, (long long)in.h,
                kMargin);
        return false;
    }
    auto fixed_axis = [](int64_t length, int64_t side) {
        return tile_axis{ceil_div(length, side - 2 * kMargin), side - 2 * kMargin, side};
    };
    if (in.w > 0 && in.h > 0) {
        *ax = fixed_axis(w, in.w);
        *ay = fixed_axis(h, in.h);
        return true;
    }
    // Rows of a given tile width: the fewest that keep a tile within the pixel bound.
    auto rows_for = [&](int64_t side_x) {
        if (in.h > 0) return fixed_axis(h, in.h);
        const int64_t centre = kMaxTilePixels / side_x - 2 * kMargin;
        return free_axis(h, centre >= 1 ? ceil_div(h, centre) : h);
    };
    *ax = in.w > 0 ? fixed_axis(w, in.w) : free_axis(w, w);
    *ay = rows_for(ax->side);
    bool found = false;
    int64_t best_cost = 0;
    for (int64_t nx = 1; nx <= w; ++nx) {
        const tile_axis x = in.w > 0 ? fixed_axis(w, in.w) : free_axis(w, nx);
        if (in.w <= 0 && x.count < nx) continue;  // same centres as a smaller count
        const tile_axis y = rows_for(x.side);
        // One-pixel centres always fit, so some count of columns does.
        const bool fits = in.w > 0 || x.side * y.side <= kMaxTilePixels;
        const int64_t cost = x.count * x.side * y.count * y.side;
        if (fits && (!found || cost < best_cost)) {
            *ax = x;
            *ay = y;
            best_cost = cost;
            found = true;
        }
        // Past one row (or fixed rows) more columns only add margins.
        if (in.w > 0 || (found && (y.count == 1 || in.h > 0))) break;
    }
    return true;
}

// How one frame's tiles run: `lanes` threads take them in turn; with `own_threads` each run
// stays on its lane's thread (the model's one-thread session), else the lanes share the pool.
struct tile_plan {
    tile_axis x, y;
    int lanes = 1;
    bool own_threads = false;
};

// The tiles of a frame and their lanes on `threads` cores (1 inside a frame job, where the other
// cores hold other frames). The layout never follows the cores, so every thread count writes
// the same bytes. Tiles run at once up to the cores and kLanePixels; once every core has a lane
// of its own, a run spread over the pool would only wait for its threads, so each stays on its
// lane. False when a declared side holds no centre.
bool plan_frame(int64_t w, int64_t h, const tile_input &in, int threads, tile_plan *plan) {
    if (!plan_tiles(w, h, in, &plan->x, &plan->y)) return false;
    const int64_t tiles = plan->x.count * plan->y.count, at_once = kLanePixels / (plan->x.side * plan->y.side);
    int64_t lanes = threads > 1 ? threads : 1;
    if (tiles < lanes) lanes = tiles;
    if (at_once < lanes) lanes = at_once > 1 ? at_once : 1;
    plan->lanes = (int)lanes;
    plan->own_threads = threads > 1 && lanes == threads;
    return true;
}

// Whether the tiles of a frame in a frame job take shares of the pool instead of their worker's
// thread: with a frame per core (`cores` of them), a tile each would hold more than kLanePixels
// of runs at once (a 640 x 360 frame's tile about 110 MB, fifteen of them 1.7 GB). Shares run a
// few at a time, as a large model's runs do; the tiles, and so the bytes, stay the same.
bool frame_job_shares_pool(const tile_plan &plan, int cores) {
    return plan.x.side * plan.y.side * std::max(cores, 1) > kLanePixels;
}

// A model value in 0..1 as a byte: 255 v clamped to 0..255 and rounded. Rounding before the
// clamp gives the same bytes and lets the compiler vectorise the batch loop.
inline int32_t to_byte(float v) {
    float b = 255.0f * v + 0.5f;
    b = b > 0.0f ? b : 0.0f;  // NaN lands on 0
    b = b < 255.0f ? b : 255.0f;
    return (int32_t)b;
}

// `n` pixels of three output planes (row starts r, g, b) as interleaved bytes at `dst`.
void planes_to_bytes(const float *const src[kChannels], int64_t n, uint8_t *dst) {
    for (int64_t i0 = 0; i0 < n; i0 += kBatch) {
        const int m = n - i0 < kBatch ? (int)(n - i0) : kBatch;
        int32_t bytes[kChannels][kBatch];
        for (int ch = 0; ch < kChannels; ++ch) {
            const float *p = src[ch] + i0;
            if (m == kBatch) {
                for (int k = 0; k < kBatch; ++k) bytes[ch][k] = to_byte(p[k]);  // vectorises
            } else {
                for (int k = 0; k < m; ++k) bytes[ch][k] = to_byte(p[k]);
            }
        }
        uint8_t *d = dst + i0 * kChannels;
        for (int k = 0; k < m; ++k)
            for (int ch = 0; ch < kChannels; ++ch) d[k * kChannels + ch] = (uint8_t)bytes[ch][k];
    }
}

// One tile: the model input of `tw` x `th` pixels whose top-left is frame pixel (x0, y0), every
// pixel outside the frame repeating the nearest edge pixel.
struct tile_job {
    int64_t x0, y0, tw, th;
    int64_t keep_w, keep_h;  // kept centre in frame pixels, from (x0 + margin, y0 + margin)
};

// Enlarges one tile and writes its kept centre into `result`. `input` holds tw x th x 3 floats.
// 0; -1 when the run failed; -2 when the output is not an upscaler's (the text is written).
int process_tile(const kx_engine &engine, const kx_model &model, const kx_image *image, const tile_job &t,
                 float *input, kx_image *result) {
    const int s = model.variant, w = image->width, h = image->height;
    const int64_t plane = t.tw * t.th;
    // Tile columns [i_lo, i_hi) read one run of frame columns; the others repeat an edge pixel.
    const int64_t i_lo = t.x0 < 0 ? (-t.x0 < t.tw ? -t.x0 : t.tw) : 0;
    const int64_t i_hi = w - t.x0 < t.tw ? (w - t.x0 > i_lo ? w - t.x0 : i_lo) : t.tw;
    for (int64_t j = 0; j < t.th; ++j) {
        const uint8_t *row = image->data + (size_t)clamp_int(t.y0 + j, 0, h - 1) * w * kChannels;
        const uint8_t *first = row, *last = row + (size_t)(w - 1) * kChannels;
        for (int ch = 0; ch < kChannels; ++ch) {
            float *dst = input + ch * plane + j * t.tw;
            const float lead = (float)first[ch] / 255.0f, tail = (float)last[ch] / 255.0f;
            for (int64_t i = 0; i < i_lo; ++i) dst[i] = lead;
            const uint8_t *src = row + (size_t)(t.x0 + i_lo) * kChannels + ch;
            for (int64_t i = i_lo; i < i_hi; ++i) dst[i] = (float)src[(i - i_lo) * kChannels] / 255.0f;
            for (int64_t i = i_hi; i < t.tw; ++i) dst[i] = tail;
        }
    }
    const int64_t shape[4] = {1, kChannels, t.th, t.tw};
    const kx_input in{nullptr, input, plane * kChannels, shape, 4};
    const int64_t out_w = t.tw * s, out_plane = out_w * t.th * s;
    const int64_t need = out_plane * kChannels;  // a shorter output is never read
    kx_run_result run = kx_model_run(*engine.rt, KX_MOD_FRAME_ENHANCE, model, &in, 1, 1, &need);
    if (!run.ok) return -1;
    // Exactly the enlarged tile: an output of another factor has enough values, in other places.
    const std::vector<int64_t> &got = run.outputs[0].shape;
    if (!kx_shape_is(got, {kChannels, t.th * s, t.tw * s})) {
        char text[96];
        kx_shape_text(got, text, sizeof text);
        kx_diag(KX_MOD_FRAME_ENHANCE, LINE_NOT_AN_UPSCALER, text, (long long)t.tw, (long long)t.th,
                (long long)(t.th * s), (long long)(t.tw * s));
        kx_fail(KESTRIX_E_MODEL, ERR_NOT_AN_UPSCALER, (long long)t.tw, (long long)t.th, text, s,
                (long long)(t.th * s), (long long)(t.tw * s));
        return -2;
    }
    const float *data = run.outputs[0].data;
    // Kept centre row k of this tile is result row (y0 + margin) s + k.
    const int64_t margin_out = (int64_t)kMargin * s;
    for (int64_t k = 0; k < t.keep_h * s; ++k) {
        const int64_t offset = (margin_out + k) * out_w + margin_out;
        const float *const src[kChannels] = {data + offset, data + out_plane + offset,
                                             data + 2 * out_plane + offset};
        uint8_t *dst = result->data + ((size_t)((t.y0 + kMargin) * s + k) * result->width +
                                       (size_t)(t.x0 + kMargin) * s) * kChannels;
        planes_to_bytes(src, t.keep_w * s, dst);
    }
    return 0;
}

// The enlargement of one frame; null on failure, with `said` set when the text is written.
kx_image *upscale(const kx_engine &engine, const kx_model &model, const kx_image *image, float blend, bool *said) {
    if (!kx_model_loaded(model) || !image || !image->data || image->channels != kChannels) return nullptr;
    const int s = model.variant, w = image->width, h = image->height;
    if (!kx_image_size_ok(w, h, kChannels)) return nullptr;
    // Inside a frame job the other cores hold other frames: one lane there.
    const bool frame_job = kx_frame_runs_active();
    tile_plan plan;
    if (!plan_frame(w, h, declared_input(model), frame_job ? 1 : engine.rt->threads, &plan))
        return nullptr;
    std::optional<kx_frame_runs_scope> share;  // for this frame's runs, on this thread
    if (frame_job && frame_job_shares_pool(plan, engine.rt->threads)) share.emplace(KX_RUNS_POOL_SHARE);
    const tile_axis &ax = plan.x, &ay = plan.y;

    // Positions on the enlarged canvas (the frame, its margins and what the last tiles reach
    // past it) and one enlarged tile must fit an int32 image, as must the result.
    const int64_t out_w = (int64_t)w * s, out_h = (int64_t)h * s;
    if (!kx_image_size_ok((ax.count * ax.centre + 2 * kMargin) * s,
                          (ay.count * ay.centre + 2 * kMargin) * s, kChannels) ||
        !kx_image_size_ok(out_w, out_h, kChannels) ||
        !kx_image_size_ok(ax.side * s, ay.side * s, kChannels)) {
        kx_fail(KESTRIX_E_LIMIT, ERR_TOO_LARGE, (long long)out_w, (long long)out_h, (long long)kLargestImage);
        *said = true;
        return nullptr;
    }
    // None of the enlarged frame would reach the result: it is the resized input alone.
    if (blend == 0.0f) return kx_image_resize(image, (int)out_w, (int)out_h);
    const int tiles_x = (int)ax.count, tiles_y = (int)ay.count, total = tiles_x * tiles_y;
    kx_diag_at(KESTRIX_LOG_INFO, KX_MOD_FRAME_ENHANCE, LINE_GRID, total, tiles_x, tiles_y);

    // Tile centres go straight into disjoint parts of the result, so no enlarged canvas is kept
    // and tiles may run at once; every tile has the same shape, and each lane reuses one input
    // buffer.
    image_ptr result(kx_image_create((int)out_w, (int)out_h, kChannels));
    if (!result) return nullptr;
    const int lanes = plan.lanes;
    const size_t input_size = (size_t)(ax.side * ay.side * kChannels);
    std::atomic<int> next{0};
    std::atomic<int> first_failed{0};  // the lowest tile (1-based) that failed, 0: none
    std::mutex failure_lock;
    int failed_rc = 0, failed_code = KESTRIX_OK;  // that tile's result: -2 when it wrote its own text
    std::string failed_text;
    auto lane = [&]() {
        std::optional<kx_frame_runs_scope> own_thread;  // this lane's runs stay on its thread
        if (plan.own_threads) own_thread.emplace();
        std::unique_ptr<float[]> input = kx_alloc_array<float>(input_size);
        for (int n; (n = next.fetch_add(1)) < total && first_failed.load() == 0;) {
            const int64_t ty = n / tiles_x, tx = n % tiles_x;
            tile_job t;
            t.x0 = tx * ax.centre - kMargin;
            t.y0 = ty * ay.centre - kMargin;
            t.tw = ax.side;
            t.th = ay.side;
            t.keep_w = w - tx * ax.centre < ax.centre ? w - tx * ax.centre : ax.centre;
            t.keep_h = h - ty * ay.centre < ay.centre ? h - ty * ay.centre : ay.centre;
            // A tile that fails would leave a hole in the picture: the frame fails with it.
            const int rc = input ? process_tile(engine, model, image, t, input.get(), result.get()) : -1;
            if (rc != 0) {
                // Every tile before this one was taken before it and finishes: the lowest failed
                // tile is the one a serial run would name, with the text its thread wrote.
                std::lock_guard<std::mutex> guard(failure_lock);
                if (first_failed.load() == 0 || first_failed.load() > n + 1) {
                    first_failed.store(n + 1);
                    failed_rc = rc;
                    failed_code = kestrix_error_code();
                    failed_text = kestrix_get_error();
                }
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 1; i < lanes; ++i) {
        try {
            threads.emplace_back(lane);
        } catch (const std::system_error &) {
            break;  // the lanes running share the tiles
        }
    }
    lane();
    for (std::thread &t : threads) t.join();
    if (first_failed.load() != 0) {
        kx_diag(KX_MOD_FRAME_ENHANCE, LINE_TILE_FAILED, first_failed.load(), total);
        if (failed_rc == -2) {  // the model's own contract text, carried over from its lane
            kx_fail(failed_code, "%s", failed_text.c_str());
            *said = true;
        }
        return nullptr;
    }

    if (blend < kBlendFull) {
        image_ptr resized(kx_image_resize(image, (int)out_w, (int)out_h));
        if (resized)
            kx_mix_bytes(result->data, resized->data, (size_t)out_w * out_h * kChannels, blend / 100.0f);
    }
    kx_diag_at(KESTRIX_LOG_INFO, KX_MOD_FRAME_ENHANCE, LINE_DONE, w, h, (int)out_w, (int)out_h, s);
    return result.release();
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
    bool said = false;  // the failure has its own text already
    image_ptr result(upscale(engine, model, image, blend, &said));
    if (!result && !said) kx_fail(KESTRIX_E_MODEL, "%s", ERR_UPSCALE);
    return result.release();
}

int kx_frame_enhancer_scale(void) { return kx_default_engine().upscaler_scale; }

// The building block keeps one model of the factor it was given, apart from the slots the jobs
// load on first use.
KX_API int kx_frame_enhancer_init(const char *model_path, int scale, const OrtApi *api) {
    return kx_default_load(api, [&](kx_engine &e) {
        e.upscaler_scale = scale;
        return kx_upscaler_load(e, e.upscaler, model_path, scale);
    });
}

KX_API kx_image *kx_enhance_frame(const kx_image *image, float blend) {
    return kx_default_job([&](kx_engine &engine) {
        return kx_upscale_run(engine, engine.upscaler, image, blend);
    });
}

KX_API void kx_frame_enhancer_shutdown(void) { kx_default_release(&kx_engine::upscaler); }
