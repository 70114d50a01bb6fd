// Tiled upscaling with the real x4 network (Real-ESRGAN compact, any input size): frame_upscale's
// tiles against one whole-frame run of the same network, timed side by side in each iteration,
// and the peak memory of a 1920 x 1080 frame measured in a child process of its own.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "runtime/ort_session.h"

#include "bench_util.h"

namespace {

constexpr int kScale = 4;

const OrtApi *api() { return OrtGetApiBase()->GetApi(22); }
std::string real_model() { return std::string(KX_BENCH_DATA_DIR) + "/models/real_esrgan_compact_x4.onnx"; }
bool have_model() { return access(real_model().c_str(), R_OK) == 0; }

// A photo scaled to the frame size, so the network sees real content.
kx_image *photo_frame(int w, int h) {
    kx_image *photo = kx_image_load((std::string(KX_BENCH_DATA_DIR) + "/sample_03.jpg").c_str());
    kx_image *frame = photo ? kx_image_resize(photo, w, h) : nullptr;
    kx_image_free(photo);
    if (frame) return frame;
    frame = kx_image_create(w, h, 3);
    std::mt19937 rng(42);
    for (size_t i = 0; i < (size_t)w * h * 3; ++i) frame->data[i] = (uint8_t)(rng() >> 24);
    return frame;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

long max_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Peak resident memory of x4 on a 1920 x 1080 frame, in a forked child that has run nothing
// else (the benchmarks after this one hold whole-frame runs of a gigabyte and more). Registered
// first, so the child is forked before this process starts any runtime thread.
void BM_PeakMemoryX4_1920x1080(benchmark::State &state) {
    if (!have_model()) {
        state.SkipWithError("real x4 upscaler absent");
        return;
    }
    long result[3] = {0, 0, 0};  // rss before the model, before the frame, peak after it
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            kxb::mute_log();
            long out[3] = {max_rss_kb(), 0, 0};
            kx_image *frame = photo_frame(1920, 1080);
            if (kx_frame_enhancer_init(real_model().c_str(), kScale, api()) == 0) {
                out[1] = max_rss_kb();
                kx_image *big = kx_enhance_frame(frame, 100);
                out[2] = big ? max_rss_kb() : -1;
                kx_image_free(big);
            }
            kx_frame_enhancer_shutdown();
            kx_image_free(frame);
            kxb::unmute_log();
            if (write(fds[1], out, sizeof out) != (ssize_t)sizeof out) _exit(1);
            _exit(0);
        }
        close(fds[1]);
        const bool got = read(fds[0], result, sizeof result) == (ssize_t)sizeof result;
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!got || result[2] <= 0) {
            state.SkipWithError("the child's upscale failed");
            return;
        }
    }
    state.counters["start_MB"] = (double)result[0] / 1024.0;
    state.counters["loaded_MB"] = (double)result[1] / 1024.0;
    state.counters["peak_MB"] = (double)result[2] / 1024.0;
    state.counters["result_MB"] = 1920.0 * kScale * 1080 * kScale * 3 / (1024.0 * 1024.0);
}
BENCHMARK(BM_PeakMemoryX4_1920x1080)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each iteration runs the whole frame once (the model alone, on the frame as it is) and then
// the tiled kx_enhance_frame (conversions, margins, every tile), so both meet the same load.
void BM_TiledVsWholeX4(benchmark::State &state) {
    if (!have_model()) {
        state.SkipWithError("real x4 upscaler absent");
        return;
    }
    const int w = (int)state.range(0), h = (int)state.range(1);
    kx_image *frame = photo_frame(w, h);
    kxb::mute_log();
    kxb::bare_model whole(KX_MOD_FRAME_ENHANCE, real_model().c_str());
    const bool ready = whole.ok() && kx_frame_enhancer_init(real_model().c_str(), kScale, api()) == 0;
    const size_t plane = (size_t)w * h;
    std::vector<float> input(plane * 3);
    for (size_t i = 0; i < plane; ++i)
        for (int c = 0; c < 3; ++c) input[c * plane + i] = frame->data[i * 3 + c] / 255.0f;
    const int64_t shape[4] = {1, 3, h, w};
    const kx_input in{nullptr, input.data(), (int64_t)input.size(), shape, 4};
    double whole_ms = 0, tiled_ms = 0;
    bool ok = ready;
    if (ok) {  // warm-up: the first run of each shape sets up the runtime's buffers
        ok = whole.run(KX_MOD_FRAME_ENHANCE, &in, 1, 1).ok;
        kx_image_free(kx_enhance_frame(frame, 100));
    }
    for (auto _ : state) {
        if (!ok) break;
        auto t0 = std::chrono::steady_clock::now();
        ok = whole.run(KX_MOD_FRAME_ENHANCE, &in, 1, 1).ok;
        whole_ms += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        kx_image *big = kx_enhance_frame(frame, 100);
        const double ms = ms_since(t0);
        tiled_ms += ms;
        ok = ok && big;
        kx_image_free(big);
        state.SetIterationTime(ms / 1000.0);
    }
    kxb::unmute_log();
    if (!ok) state.SkipWithError("a run failed");
    kx_frame_enhancer_shutdown();
    kx_image_free(frame);
    const double n = (double)state.iterations();
    state.counters["whole_ms"] = whole_ms / n;
    state.counters["tiled_ms"] = tiled_ms / n;
    state.counters["ratio"] = whole_ms > 0 ? tiled_ms / whole_ms : 0;
}
BENCHMARK(BM_TiledVsWholeX4)
    ->Args({640, 360})
    ->Args({1280, 720})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
