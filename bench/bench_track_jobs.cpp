// The tracked swap jobs as a host runs them: a directory of 96 frames of 1920 x 1080 JPEG and the
// same frames as an H.264 file, one face moving 12 pixels a frame, swapped on an engine with the
// real YuNet and recognizer and a stand-in swapper (the cheap tint, or a convolution stack as
// costly as a real swapper), with smoothing on (arg 1) or off (arg 0). Reports frames per second
// of the whole job. Only the public header is used, so the same file built against an older
// library gives the figures to pair with.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_frames.h"
#include "kestrix.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 96, kRate = 25;
constexpr int kFrameW = 1920, kFrameH = 1080, kFaceSide = 420, kStep = 12;

std::string data(const char *name) { return std::string(KX_BENCH_DATA_DIR) + "/" + name; }
std::string fixture(const char *name) { return std::string(KX_TEST_MODEL_DIR) + "/" + name; }

void quiet(int, const char *, void *) {}

struct Material {
    fs::path root;
    bool ok = false;
    Material() {
        root = fs::temp_directory_path() / ("kx-bench-track-jobs-" + std::to_string(getpid()));
        ok = kxb::write_face_frames((root / "frames").string(), data("sample_01.jpg"), kFaceSide, kFrames, kFrameW,
                                    kFrameH, [](int i) { return 300 + i * kStep; });
        const std::string cmd = "ffmpeg -nostdin -y -framerate " + std::to_string(kRate) + " -i " +
                                (root / "frames" / "f%03d.jpg").string() +
                                " -c:v libx264 -preset fast -crf 18 -pix_fmt yuv420p " + (root / "in.mp4").string() +
                                " >/dev/null 2>&1";
        ok = ok && std::system(cmd.c_str()) == 0;
    }
    ~Material() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // A model directory of the real detector and recognizer and the given stand-in swapper.
    std::string models(const char *swapper) {
        const std::string dir = (root / (std::string("models-") + swapper)).string();
        kxb::put_swap_models(dir, KX_BENCH_DATA_DIR, fixture(swapper));
        return dir;
    }
};

Material &material() {
    static Material m;
    return m;
}

// kind 0: the directory job, 1: the video-file job; state.range(0): smoothing on or off.
void run_job(benchmark::State &state, const char *swapper, int kind) {
    Material &m = material();
    if (!m.ok || !fs::exists(data("models/recognizer_mobilefacenet_512.onnx"))) {
        state.SkipWithError("shared data folder absent");
        return;
    }
    kestrix_set_log_callback(quiet, nullptr);
    kestrix_params p;
    kestrix_params_init(&p);
    p.detector = "yunet";
    kestrix_engine *engine = kestrix_engine_new(m.models(swapper).c_str(), &p);
    // An older library without the option runs its only way.
    if (engine) kestrix_engine_set_option(engine, "smoothing", state.range(0) ? "on" : "off");
    const std::string source = data("sample_03.jpg"), frames = (m.root / "frames").string();
    const std::string out_dir = (m.root / "out").string(), out = (m.root / "out.mp4").string();
    const std::string input = (m.root / "in.mp4").string();
    auto job = [&] {
        fs::remove_all(out_dir);
        fs::create_directories(out_dir);
        return (kind == 0 ? kestrix_swap_dir(engine, source.c_str(), frames.c_str(), out_dir.c_str(), nullptr)
                          : kestrix_swap_video(engine, source.c_str(), input.c_str(), out.c_str(), nullptr)) == 0;
    };
    bool ok = engine && job();  // the first job loads each worker's sessions: not timed
    double seconds = 0, total = 0;
    int runs = 0;
    for (auto _ : state) {
        if (!ok) break;
        const auto t0 = std::chrono::steady_clock::now();
        ok = job();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        total += seconds;
        ++runs;
    }
    const std::string why = kestrix_get_error();
    kestrix_engine_free(engine);
    kestrix_set_log_callback(nullptr, nullptr);
    if (!ok) {
        state.SkipWithError(("the job failed: " + why).c_str());
        return;
    }
    state.counters["fps"] = runs * kFrames / total;
}

void BM_TrackJobDirTint(benchmark::State &s) { run_job(s, "swapper_tint_uniface.onnx", 0); }
void BM_TrackJobDirHeavy(benchmark::State &s) { run_job(s, "bench_swapper_conv_stack_uniface.onnx", 0); }
void BM_TrackJobVideoTint(benchmark::State &s) { run_job(s, "swapper_tint_uniface.onnx", 1); }
void BM_TrackJobVideoHeavy(benchmark::State &s) { run_job(s, "bench_swapper_conv_stack_uniface.onnx", 1); }
BENCHMARK(BM_TrackJobDirTint)->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TrackJobDirHeavy)->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TrackJobVideoTint)->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TrackJobVideoHeavy)->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
