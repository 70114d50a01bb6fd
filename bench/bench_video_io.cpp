// Video file layer overhead: an identity transcode of a 1080p H.264 clip with sound (decode,
// YUV to RGB, RGB to YUV, H.264 at CRF 18, audio copied) against the ffmpeg program's own
// `ffmpeg -i in.mp4 -c:v libx264 -crf 18 out.mp4` on the same clip, run alternately in one
// process so both see the same machine load. Reports frames per second of each and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "video/video_io.h"

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 4;
constexpr int kRate = 25;
constexpr int kFrames = kSeconds * kRate;

using kxb::run_quiet;
using kxb::seconds_of;

void BM_IdentityTranscodeVsFfmpeg(benchmark::State &state) {
    static kxb::test_clip clip(kSeconds, kRate);
    if (!clip.ok) {
        state.SkipWithError("could not make the 1080p clip with ffmpeg");
        return;
    }
    const std::string ours = (clip.root / "ours.mp4").string();
    const std::string theirs = (clip.root / "theirs.mp4").string();
    double ours_s = 0, theirs_s = 0;
    bool ok = true;
    int runs = 0;
    for (auto _ : state) {
        auto kestrix = [&] {
            kxb::mute_log();
            const int rc = kx_video_transcode(clip.input.c_str(), ours.c_str(), 1, nullptr, nullptr, {}, nullptr);
            kxb::unmute_log();
            return rc == 0;
        };
        auto program = [&] {
            return run_quiet("ffmpeg -nostdin -y -i " + clip.input + " -c:v libx264 -crf 18 " + theirs);
        };
        // Alternate which goes first, so a load change between the two halves evens out.
        if (runs % 2 == 0) {
            ours_s += seconds_of(kestrix, &ok);
            theirs_s += seconds_of(program, &ok);
        } else {
            theirs_s += seconds_of(program, &ok);
            ours_s += seconds_of(kestrix, &ok);
        }
        ++runs;
    }
    if (!ok) {
        state.SkipWithError("a transcode failed");
        return;
    }
    state.counters["kestrix_fps"] = kFrames * runs / ours_s;
    state.counters["ffmpeg_fps"] = kFrames * runs / theirs_s;
    state.counters["time_ratio"] = ours_s / theirs_s;  // goal: at most 1.3
}
BENCHMARK(BM_IdentityTranscodeVsFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
