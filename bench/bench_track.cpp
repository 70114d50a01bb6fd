// Tracking's cost. The tracker's update per frame at 1, 3 and 8 faces (synthetic jittered
// faces, smoothing on), and the ordered step's share of a tracked swap: prepare (detect,
// landmarks), order (tracks, smoothing, decisions) and swap timed apart, frame after frame, over
// 30 frames of 1280 x 720 with one face (a sample photo), with the real YuNet and recognizer and
// the tint stand-in swapper (cheap, so the share shown is an upper bound of a real swap's).
// And the pipeline's shape alone: 120 frames whose work is a sleep (a 3 ms detection and a 12 ms
// swap, jittered), so a loaded machine does not blur it, run as today's one-step frames and as
// the tracked jobs' prepare, ordered step and swap (staged 1: every face found, no frame held;
// staged 2: every frame held for the two after it), at 1 to 5 workers.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "face/face_track.h"
#include "video/frame_pipeline.h"
#include "internal.h"
#include "jobs/swap_tracks.h"

namespace {

namespace fs = std::filesystem;

std::string data(const char *name) { return std::string(KX_BENCH_DATA_DIR) + "/" + name; }
std::string fixture(const char *name) { return std::string(KX_TEST_MODEL_DIR) + "/" + name; }

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_TrackUpdate(benchmark::State &state) {
    const int faces = (int)state.range(0);
    std::mt19937 rng(1);
    std::normal_distribution<float> jitter(0.0f, 0.7f);
    std::vector<kx_track_face> frame((size_t)faces);
    kx_tracker tracker;
    kx_track_params params;
    std::vector<kx_track_fill> fills;
    int64_t seq = 0;
    for (auto _ : state) {
        for (int i = 0; i < faces; ++i) {
            const float x = 60.0f + 150.0f * i + 0.5f * (float)(seq % 100), y = 200.0f;
            kx_track_face &f = frame[(size_t)i];
            const float box[4] = {x, y, x + 120.0f, y + 150.0f};
            for (int k = 0; k < 4; ++k) f.box[k] = box[k] + jitter(rng);
            for (int k = 0; k < 10; ++k) f.kps[k] = box[k % 2] + 30.0f + 10.0f * k + jitter(rng);
        }
        fills.clear();
        kx_track_update(&tracker, frame.data(), faces, seq++, params, &fills);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackUpdate)->Arg(1)->Arg(3)->Arg(8);

void BM_TrackedSwapSteps(benchmark::State &state) {
    if (!fs::exists(data("face_detection_yunet_2023mar_640.onnx")) ||
        !fs::exists(data("models/recognizer_mobilefacenet_512.onnx"))) {
        state.SkipWithError("shared data folder absent");
        return;
    }
    const fs::path models = fs::temp_directory_path() / ("kx-bench-track-" + std::to_string(getpid()));
    fs::create_directories(models);
    fs::copy_file(data("face_detection_yunet_2023mar_640.onnx"), models / "yunet_2023mar.onnx",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(data("models/recognizer_mobilefacenet_512.onnx"), models / "arcface_w600k_r50.onnx",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(fixture("swapper_tint_uniface.onnx"), models / "uniface_256.onnx", fs::copy_options::overwrite_existing);
    kxb::mute_log();
    kestrix_params p;
    kestrix_params_init(&p);
    p.detector = "yunet";
    kestrix_engine *handle = kestrix_engine_new(models.c_str(), &p);
    kx_image *photo = kx_image_load(data("sample_01.jpg").c_str());
    kx_image *face = photo ? kx_image_resize(photo, 360, 360) : nullptr;
    std::vector<kx_image *> frames;
    for (int i = 0; face && i < 30; ++i) {
        kx_image *f = kx_image_create(1280, 720, 3);
        memset(f->data, 110, (size_t)1280 * 720 * 3);
        for (int y = 0; y < 360; ++y)
            memcpy(f->data + ((size_t)(180 + y) * 1280 + 200 + 4 * i) * 3, face->data + (size_t)y * 360 * 3, 360 * 3);
        frames.push_back(f);
    }
    double prepare_ms = 0, order_ms = 0, swap_ms = 0;
    bool ok = handle && face;
    if (ok) {
        kx_engine &engine = kx_engine_of(handle);
        const kx_settings set = kx_engine_settings(engine);
        kx_swap_source source;
        ok = kx_source_load(engine, set, data("sample_03.jpg").c_str(), source) == 0;
        for (auto _ : state) {
            if (!ok) break;
            kx_track_swap_ptr job = kx_track_swap_new(engine, set, source, 30.0f);
            prepare_ms = order_ms = swap_ms = 0;
            for (size_t i = 0; i < frames.size(); ++i) {
                auto t0 = std::chrono::steady_clock::now();
                kx_track_swap_prepare(*job, (int64_t)i, frames[i]);
                prepare_ms += ms_since(t0);
                t0 = std::chrono::steady_clock::now();
                kx_track_swap_order(*job, (int64_t)i);
                order_ms += ms_since(t0);
                t0 = std::chrono::steady_clock::now();
                kx_image_ptr out = kx_track_swap_frame(*job, (int64_t)i, frames[i], "bench");
                swap_ms += ms_since(t0);
                ok = ok && out != nullptr;
            }
            state.SetIterationTime((prepare_ms + order_ms + swap_ms) / 1000.0);
        }
    }
    for (kx_image *f : frames) kx_image_free(f);
    kx_image_free(face);
    kx_image_free(photo);
    kestrix_engine_free(handle);
    kxb::unmute_log();
    std::error_code ec;
    fs::remove_all(models, ec);
    if (!ok) {
        state.SkipWithError("the tracked swap failed");
        return;
    }
    const double n = (double)frames.size();
    state.counters["prepare_ms"] = prepare_ms / n;
    state.counters["order_us"] = 1000.0 * order_ms / n;
    state.counters["swap_ms"] = swap_ms / n;
    state.counters["order_share_pct"] = 100.0 * order_ms / (prepare_ms + order_ms + swap_ms);
}
BENCHMARK(BM_TrackedSwapSteps)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void sleep_us(int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// Frame seq's work in microseconds: detection and swap, jittered by frame.
int64_t detect_us(int64_t seq) { return 3000 + (seq * 7919) % 1000; }
int64_t swap_us(int64_t seq) { return 12000 + (seq * 104729) % 4000; }

void BM_PipelineShape(benchmark::State &state) {
    const bool staged = state.range(0) != 0;
    const int hold = state.range(0) == 2 ? 2 : 0;  // 2: every frame waits for two more (a face missed)
    const int workers = (int)state.range(1);
    constexpr int kFrames = 120;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        kx_pipeline_stream_job job;
        job.workers = workers;
        job.lookahead = staged ? 2 : 0;
        job.source = [](int, int64_t seq) { return seq < kFrames ? 1 : 0; };
        if (staged) {
            job.prepare = [](int, int64_t seq, int) {
                sleep_us(detect_us(seq));
                return 0;
            };
            job.order = [hold](int, int64_t, bool) { return hold; };
            job.process = [](int, int64_t seq, int) {
                sleep_us(swap_us(seq));
                return 0;
            };
        } else {
            job.process = [](int, int64_t seq, int) {
                sleep_us(detect_us(seq) + swap_us(seq));
                return 0;
            };
        }
        job.sink = [](int, int64_t, bool) { return 0; };
        kx_pipeline_run_stream(job);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
    }
    state.counters["fps"] = kFrames / seconds;
}
BENCHMARK(BM_PipelineShape)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 5}})
    ->ArgNames({"staged", "workers"})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
