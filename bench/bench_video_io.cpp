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

#include "video_io.h"

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 4;
constexpr int kRate = 25;
constexpr int kFrames = kSeconds * kRate;

bool run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

struct Clip {
    fs::path root;
    std::string input;
    bool ok = false;
    Clip() {
        char tmpl[] = "/tmp/kxbench-videoio-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root = tmpl;
        input = (root / "in.mp4").string();
        // A moving test pattern, so the encoder has motion and detail to spend bits on.
        ok = run("ffmpeg -nostdin -y -f lavfi -i testsrc2=s=1920x1080:r=" + std::to_string(kRate) +
                 ":d=" + std::to_string(kSeconds) + " -f lavfi -i sine=f=440:d=" + std::to_string(kSeconds) +
                 " -c:v libx264 -preset fast -crf 18 -pix_fmt yuv420p -c:a aac -shortest " + input);
    }
    ~Clip() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

double seconds_of(const std::function<bool()> &fn, bool *ok) {
    const auto t0 = std::chrono::steady_clock::now();
    *ok = fn() && *ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_IdentityTranscodeVsFfmpeg(benchmark::State &state) {
    static Clip clip;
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
            const int rc = kx_video_transcode(clip.input.c_str(), ours.c_str(), 1, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
            kxb::unmute_log();
            return rc == 0;
        };
        auto program = [&] {
            return run("ffmpeg -nostdin -y -i " + clip.input + " -c:v libx264 -crf 18 " + theirs);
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
