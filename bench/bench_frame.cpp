// Frame modules: colorization of a 3840 x 2160 frame and x2 upscaling of a 1920 x 1080 frame
// with the fixture models, each split into model time and the module's own work around it.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "runtime/ort_session.h"

#include "bench_util.h"

namespace {

const OrtApi *api() { return OrtGetApiBase()->GetApi(22); }
std::string model(const char *name) { return std::string(KX_TEST_MODEL_DIR) + "/" + name; }

kx_image *noise_image(int w, int h) {
    kx_image *im = kx_image_create(w, h, 3);
    std::mt19937 rng(42);
    for (size_t i = 0; i < (size_t)w * h * 3; ++i) im->data[i] = (uint8_t)(rng() >> 24);
    return im;
}


double per_iteration_ms(const benchmark::State &state, std::chrono::steady_clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() / (double)state.iterations();
}

void BM_ColorizeFrame4K(benchmark::State &state) {
    const std::string path = model("colorizer_chroma_red_column.onnx");
    if (kx_colorizer_init(path.c_str(), api()) != 0) {
        state.SkipWithError("fixture colorizer missing");
        return;
    }
    kx_image *im = noise_image(3840, 2160);
    const double model_ms = kxb::model_run_ms(path.c_str(), KX_MOD_COLORIZER, {{nullptr, {1, 3, 512, 512}}}, 20);
    // Each iteration also runs the frame on the baseline vector path, so the two builds of the
    // colour pass compare under the same load.
    std::chrono::steady_clock::duration total{}, baseline{};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        kx_image *out = kx_colorize_frame(im, 100);
        total += std::chrono::steady_clock::now() - t0;
        benchmark::DoNotOptimize(out);
        kx_image_free(out);
        kx_set_kernel_path(KX_KERNELS_BASELINE);
        t0 = std::chrono::steady_clock::now();
        out = kx_colorize_frame(im, 100);
        baseline += std::chrono::steady_clock::now() - t0;
        kx_set_kernel_path(KX_KERNELS_BEST);
        kx_image_free(out);
    }
    const double frame_ms = per_iteration_ms(state, total);
    state.counters["model_ms"] = model_ms;
    state.counters["colour_work_ms"] = frame_ms - model_ms;
    state.counters["baseline_colour_work_ms"] = per_iteration_ms(state, baseline) - model_ms;
    kx_image_free(im);
    kx_colorizer_shutdown();
}
BENCHMARK(BM_ColorizeFrame4K)->Unit(benchmark::kMillisecond)->UseRealTime();

// The full-resolution colour work written plainly (libm powf and cbrtf per value), for
// comparison with the colorizer's own pass: lightness from each pixel, chroma joined back.
void BM_ColourPassPlainFormulas4K(benchmark::State &state) {
    kx_image *im = noise_image(3840, 2160);
    std::vector<uint8_t> out((size_t)3840 * 2160 * 3);
    auto dec = [](float x) { return x > 0.04045f ? powf((x + 0.055f) / 1.055f, 2.4f) : x / 12.92f; };
    auto enc = [](float x) { return x > 0.0031308f ? 1.055f * powf(x, 0.41666666f) - 0.055f : 12.92f * x; };
    auto f = [](float t) { return t > 0.008856f ? cbrtf(t) : 7.787f * t + 0.13793103f; };
    auto finv = [](float u) { return u > 0.206893f ? u * u * u : (u - 0.13793103f) / 7.787f; };
    for (auto _ : state) {
        for (size_t i = 0; i < (size_t)3840 * 2160; ++i) {
            const uint8_t *p = im->data + i * 3;
            const float r = dec(p[0] / 255.0f), g = dec(p[1] / 255.0f), b = dec(p[2] / 255.0f);
            const float fy = f(0.2126729f * r + 0.7151522f * g + 0.072175f * b);
            const float a = 20.0f, bb = -10.0f;  // any chroma: the cost does not depend on it
            const float x = finv(a / 500.0f + fy) * 0.95047f, y = finv(fy), z = finv(fy - bb / 200.0f) * 1.08883f;
            const float lin[3] = {3.2404542f * x - 1.5371385f * y - 0.4985314f * z,
                                  -0.969266f * x + 1.8760108f * y + 0.041556f * z,
                                  0.0556434f * x - 0.2040259f * y + 1.0572252f * z};
            for (int c = 0; c < 3; ++c)
                out[i * 3 + c] = (uint8_t)(enc(fminf(fmaxf(lin[c], 0.0f), 1.0f)) * 255.0f + 0.5f);
        }
        benchmark::DoNotOptimize(out.data());
    }
    kx_image_free(im);
}
BENCHMARK(BM_ColourPassPlainFormulas4K)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnhanceFrame1080p(benchmark::State &state) {
    const std::string path = model("upscaler_nearest_x2.onnx");
    if (kx_frame_enhancer_init(path.c_str(), 2, api()) != 0) {
        state.SkipWithError("fixture upscaler missing");
        return;
    }
    kx_image *im = noise_image(1920, 1080);
    // 1936 x 1096 padded: 16 x 9 tiles.
    constexpr int kTiles = 16 * 9;
    const double tile_ms = kxb::model_run_ms(path.c_str(), KX_MOD_FRAME_ENHANCE, {{nullptr, {1, 3, 128, 128}}}, 50);
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        kxb::mute_log();  // the module's progress lines are not the point here
        const auto t0 = std::chrono::steady_clock::now();
        kx_image *out = kx_enhance_frame(im, 100);
        total += std::chrono::steady_clock::now() - t0;
        kxb::unmute_log();
        benchmark::DoNotOptimize(out);
        kx_image_free(out);
    }
    const double frame_ms = per_iteration_ms(state, total);
    state.counters["model_ms"] = tile_ms * kTiles;
    state.counters["outside_model_ms"] = frame_ms - tile_ms * kTiles;
    kx_image_free(im);
    kx_frame_enhancer_shutdown();
}
BENCHMARK(BM_EnhanceFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
