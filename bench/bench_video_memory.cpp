// Memory of video jobs over their length, on the default engine of every core, with a sampler
// reading the resident memory every 10 ms while the job runs:
//   swap      a 1080p swap video of N frames (1920 x 1080 H.264, a test pattern with a photo's
//             face moving across it; the real YuNet and recognizer and a stand-in swapper as
//             costly as a real one)
//   upscale   60 frames of 640 x 360 enlarged x4 by the real Real-ESRGAN compact network, whose
//             tiles hold about 110 MB each: the frame job's runs stay within their bound
// Counters: rss_peak_mb (the process's high-water mark over the job, reset before it), rss_mb_at_P
// (resident memory when P percent of the frames were written), flatness (the highest sample of
// the second half of the job over the highest of its first half: 1 when nothing grows with the
// frame count), fps. The second argument is the `video-frames` setting (0: a frame per core);
// the runs with fewer frames go first, so no earlier run's retained memory lifts their peak.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_frames.h"
#include "bench_util.h"
#include "kestrix.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFaceSide = 420;
constexpr int kMarks[] = {10, 25, 50, 75, 95};  // percent of the frames written

std::string data(const char *name) { return std::string(KX_BENCH_DATA_DIR) + "/" + name; }
std::string fixture(const char *name) { return std::string(KX_TEST_MODEL_DIR) + "/" + name; }

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), -1 when absent.
long status_kb(const char *field) {
    std::FILE *f = std::fopen("/proc/self/status", "r");
    long kb = -1;
    char line[256];
    const size_t n = strlen(field);
    while (f && std::fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            std::sscanf(line + n + 1, "%ld", &kb);
            break;
        }
    if (f) std::fclose(f);
    return kb;
}

// Starts the high-water mark again from the current resident memory.
void reset_peak() {
    if (std::FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

struct Workspace {
    fs::path root;
    std::string models;
    bool ok = false;
    Workspace() {
        char tmpl[] = "/tmp/kxbench-vmem-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root = tmpl;
        if (!fs::exists(data("models/recognizer_mobilefacenet_512.onnx")) || !fs::exists(data("sample_01.jpg")))
            return;
        models = (root / "models").string();
        kxb::put_swap_models(models, KX_BENCH_DATA_DIR, fixture("bench_swapper_conv_stack_uniface.onnx"));
        ok = true;
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The clip of `frames` frames, made on first use.
    std::string clip(int frames) {
        const std::string path = (root / ("clip" + std::to_string(frames) + ".mp4")).string();
        if (fs::exists(path)) return path;
        const std::string face = "[1:v]scale=" + std::to_string(kFaceSide) + ":" + std::to_string(kFaceSide) + "[f];";
        const bool made = kxb::run_quiet(
            "ffmpeg -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -loop 1 -i " + data("sample_01.jpg") +
            " -filter_complex \"" + face + "[0:v][f]overlay=x='300+mod(n\\,40)*30':y=300\" -frames:v " +
            std::to_string(frames) + " -c:v libx264 -preset fast -crf 18 -pix_fmt yuv420p " + path);
        return made ? path : std::string();
    }
};

Workspace &ws() {
    static Workspace w;
    return w;
}

// Runs `job` over `frames` frames (its progress read by `written`) with the sampler beside it,
// ends the engine the benchmark made, and reports the counters; `ok` false skips them.
void run_sampled(benchmark::State &state, int frames, bool ok, const std::function<int64_t()> &written,
                 const std::function<bool()> &job) {
    long at_mark[sizeof kMarks / sizeof kMarks[0]] = {};
    long first_half = 0, second_half = 0, peak = 0;
    double seconds = 0;
    for (auto _ : state) {
        if (!ok) break;
        reset_peak();
        // The counter holds the last job's count until this one starts and sets it back to 0.
        const int64_t stale = written();
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            size_t next = 0;
            bool fresh = stale == 0;
            while (!done) {
                const long kb = status_kb("VmRSS");
                const int64_t n = written();
                fresh = fresh || n < stale;
                if (!fresh) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                long &half = n < frames / 2 ? first_half : second_half;
                if (kb > half) half = kb;
                while (next < sizeof kMarks / sizeof kMarks[0] && n * 100 >= (int64_t)kMarks[next] * frames)
                    at_mark[next++] = kb;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        ok = job();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        done = true;
        sampler.join();
        peak = status_kb("VmHWM");
        state.SetIterationTime(seconds);
    }
    const std::string why = kestrix_get_error();
    kestrix_engine_set_option(nullptr, "video-frames", "0");
    face_swap_video_cleanup();
    kestrix_shutdown();
    kxb::unmute_log();
    if (!ok) {
        state.SkipWithError(("the job failed: " + why).c_str());
        return;
    }
    state.counters["rss_peak_mb"] = peak / 1024.0;
    for (size_t i = 0; i < sizeof kMarks / sizeof kMarks[0]; ++i)
        state.counters["rss_mb_at_" + std::to_string(kMarks[i])] = at_mark[i] / 1024.0;
    state.counters["flatness"] = first_half > 0 ? (double)second_half / first_half : 0;
    state.counters["fps"] = frames / seconds;
}

void BM_SwapVideo1080pMemory(benchmark::State &state) {
    const int frames = (int)state.range(0);
    const std::string in_flight = std::to_string(state.range(1));
    Workspace &w = ws();
    const std::string clip = w.ok ? w.clip(frames) : std::string();
    if (clip.empty()) {
        state.SkipWithError("shared data folder or ffmpeg absent");
        return;
    }
    kxb::mute_log();
    kestrix_set_detector("yunet");
    const bool ok = kestrix_init(w.models.c_str()) == 0 && face_swap_video_init(data("sample_03.jpg").c_str()) == 0 &&
                    kestrix_engine_set_option(nullptr, "video-frames", in_flight.c_str()) == 0;
    const std::string out = (w.root / "out.mp4").string();
    run_sampled(state, frames, ok, face_swap_video_progress,
                [&] { return face_swap_video_file(clip.c_str(), out.c_str(), 0) == 0; });
}
BENCHMARK(BM_SwapVideo1080pMemory)
    ->Args({300, 4})
    ->Args({1000, 4})
    ->Args({300, 0})
    ->Args({1000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_UpscaleVideoX4Memory(benchmark::State &state) {
    constexpr int kFrames = 60;
    const std::string in_flight = std::to_string(state.range(0));
    Workspace &w = ws();
    const std::string upscaler = data("models/real_esrgan_compact_x4.onnx");
    const std::string clip = (w.root / "clip360.mp4").string();
    if (!w.ok || !fs::exists(upscaler) ||
        (!fs::exists(clip) &&
         !kxb::run_quiet("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=640x360:rate=25 -frames:v " +
                         std::to_string(kFrames) + " -c:v libx264 -preset fast -crf 18 -pix_fmt yuv420p " + clip))) {
        state.SkipWithError("the real x4 upscaler or ffmpeg absent");
        return;
    }
    fs::copy_file(upscaler, fs::path(w.models) / "real_esrgan_x4.onnx", fs::copy_options::overwrite_existing);
    kxb::mute_log();
    kestrix_set_detector("yunet");
    const bool ok = kestrix_init(w.models.c_str()) == 0 &&
                    kestrix_engine_set_option(nullptr, "video-frames", in_flight.c_str()) == 0;
    const std::string out = (w.root / "up.mp4").string();
    run_sampled(state, kFrames, ok, frame_process_video_progress,
                [&] { return frame_process_video_file(clip.c_str(), out.c_str(), 2, 4, 100) == 0; });
}
BENCHMARK(BM_UpscaleVideoX4Memory)->Arg(4)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
