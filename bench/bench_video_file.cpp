// Video-file jobs against the directory jobs: a 1080p H.264 clip with sound, colorized and
// face-swapped (demo stand-in models) straight from the file, against the same frames already
// extracted as JPEG through the directory jobs; and the colorize job at blend 0, which leaves
// every frame as it was, against `ffmpeg -i in.mp4 -c:v libx264 -crf 18 out.mp4`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "bench_util.h"
#include "kestrix.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 4, kRate = 25, kFrames = kSeconds * kRate;

using kxb::run_quiet;
using kxb::seconds_of;

// The clip, and its frames extracted as JPEG for the directory jobs.
struct Clip : kxb::test_clip {
    Clip() : kxb::test_clip(kSeconds, kRate) {
        std::filesystem::create_directories(root / "frames");
        ok = ok && run_quiet("ffmpeg -nostdin -y -i " + input + " -q:v 2 " + (root / "frames" / "f%04d.jpg").string());
    }
};

Clip &clip() {
    static Clip c;
    return c;
}

// mode 1 colorize, -1 swap: the file job against the directory job on the extracted frames.
void file_against_dir(benchmark::State &state, int mode) {
    Clip &c = clip();
    kxb::mute_log();
    bool ok = c.ok && kestrix_init(KX_DEMO_MODEL_DIR) == 0;
    if (ok && mode < 0) ok = face_swap_video_init((c.root / "frames" / "f0001.jpg").c_str()) == 0;
    const std::string out = (c.root / "out.mp4").string(), out_dir = (c.root / "out").string();
    fs::create_directories(out_dir);
    double file_s = 0, dir_s = 0;
    for (auto _ : state) {
        if (!ok) break;
        file_s = seconds_of([&] {
            return (mode < 0 ? face_swap_video_file(c.input.c_str(), out.c_str(), 0)
                             : frame_process_video_file(c.input.c_str(), out.c_str(), 1, 2, 100)) == 0;
        }, &ok);
        dir_s = seconds_of([&] {
            const std::string frames = (c.root / "frames").string();
            return (mode < 0 ? face_swap_video_dir(frames.c_str(), out_dir.c_str(), 0)
                             : frame_process_video_dir(frames.c_str(), out_dir.c_str(), 1, 2, 100)) == 0;
        }, &ok);
        state.SetIterationTime(file_s);
    }
    face_swap_video_cleanup();
    kestrix_shutdown();
    kxb::unmute_log();
    if (!ok) {
        state.SkipWithError("a job failed");
        return;
    }
    state.counters["file_fps"] = kFrames / file_s;
    state.counters["dir_fps"] = kFrames / dir_s;
    state.counters["file_vs_dir"] = dir_s / file_s;
}

void BM_ColorizeFileVsDir(benchmark::State &s) { file_against_dir(s, 1); }
void BM_SwapFileVsDir(benchmark::State &s) { file_against_dir(s, -1); }
BENCHMARK(BM_ColorizeFileVsDir)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SwapFileVsDir)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The job's own decoding and encoding: colorize at blend 0 gives every frame back unchanged.
void BM_BlendZeroVsFfmpeg(benchmark::State &state) {
    Clip &c = clip();
    kxb::mute_log();
    bool ok = c.ok && kestrix_init_models(KX_DEMO_MODEL_DIR, KESTRIX_LOAD_COLORIZER) == 0;
    const std::string ours = (c.root / "ours.mp4").string(), theirs = (c.root / "theirs.mp4").string();
    double ours_s = 0, theirs_s = 0;
    for (auto _ : state) {
        if (!ok) break;
        ours_s = seconds_of([&] { return frame_process_video_file(c.input.c_str(), ours.c_str(), 1, 2, 0) == 0; }, &ok);
        theirs_s = seconds_of([&] {
            return run_quiet("ffmpeg -nostdin -y -i " + c.input + " -c:v libx264 -crf 18 " + theirs);
        }, &ok);
        state.SetIterationTime(ours_s);
    }
    kestrix_shutdown();
    kxb::unmute_log();
    if (!ok) {
        state.SkipWithError("a job failed");
        return;
    }
    state.counters["ours_fps"] = kFrames / ours_s;
    state.counters["ffmpeg_fps"] = kFrames / theirs_s;
    state.counters["ratio"] = ours_s / theirs_s;
}
BENCHMARK(BM_BlendZeroVsFfmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
