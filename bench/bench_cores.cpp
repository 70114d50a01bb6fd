// Every core on useful work: each job of the throughput table against its floor, the CPU time
// of the same work on one thread divided by the cores, both measured in the same run. A job runs
// once on an engine of one thread (its CPU seconds give the floor), then on the default engine
// of every core; the outputs of both are compared byte for byte.
//   swap-dir      100 frames of 1920 x 1080 JPEG with one face (real YuNet and recognizer, a
//                 stand-in swapper as costly as a real one)
//   colorize-dir  the same frames through the frame-directory job (stand-in colorizer)
//   swap-video    300 frames of 1080p H.264 with that face, against x264 veryfast alone
//   upscale       one 640 x 360 photo through the real x4 network, in memory
//   swap          one 1080p JPEG face into another, the file job
// Counters: wall_s (the fastest of a few runs), floor_s, distance (wall / floor), cpu_ratio (CPU
// of the parallel run over the one-thread run's: what spreading the work costs), identical.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_frames.h"
#include "bench_util.h"
#include "kestrix.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 100;
constexpr int kVideoLoops = 3;  // the video plays the frames three times: 300 frames
constexpr int kFrameW = 1920, kFrameH = 1080, kFaceSide = 420;
constexpr int kUpW = 640, kUpH = 360;

std::string data(const char *name) { return std::string(KX_BENCH_DATA_DIR) + "/" + name; }
std::string fixture(const char *name) { return std::string(KX_TEST_MODEL_DIR) + "/" + name; }

int cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Frames, the clip made of them, the model directory and the scratch folder of every job.
struct Workspace {
    fs::path root;
    std::string models;
    bool ok = false;
    Workspace() {
        char tmpl[] = "/tmp/kxbench-cores-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root = tmpl;
        if (!fs::exists(data("models/recognizer_mobilefacenet_512.onnx"))) return;
        ok = kxb::write_face_frames((root / "frames").string(), data("sample_01.jpg"), kFaceSide, kFrames, kFrameW,
                                    kFrameH, [](int i) { return 300 + (i % 40) * 30; });
        const fs::path m = root / "models";
        kxb::put_swap_models(m.string(), KX_BENCH_DATA_DIR, fixture("bench_swapper_conv_stack_uniface.onnx"));
        auto put = [&](const std::string &from, const char *as) {
            fs::copy_file(from, m / as, fs::copy_options::overwrite_existing);
        };
        put(fixture("colorizer_chroma_red_column.onnx"), "ddcolor.onnx");
        put(data("models/real_esrgan_compact_x4.onnx"), "real_esrgan_x4.onnx");
        models = m.string();
        ok = ok && kxb::run_quiet("ffmpeg -nostdin -y -stream_loop " + std::to_string(kVideoLoops - 1) +
                                  " -framerate 25 -i " + (root / "frames" / "f%03d.jpg").string() +
                                  " -c:v libx264 -preset fast -crf 18 -pix_fmt yuv420p " +
                                  (root / "clip.mp4").string());
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string path(const std::string &name) const { return (root / name).string(); }
};

Workspace &ws() {
    static Workspace w;
    return w;
}

bool same_bytes(const fs::path &a, const fs::path &b) {
    std::error_code ec;
    if (fs::is_directory(a)) {
        for (const auto &e : fs::directory_iterator(a))
            if (!same_bytes(e.path(), b / e.path().filename())) return false;
        return true;
    }
    std::FILE *fa = std::fopen(a.c_str(), "rb"), *fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb;
    while (same) {
        static char x[1 << 16], y[1 << 16];
        const size_t nx = std::fread(x, 1, sizeof x, fa), ny = std::fread(y, 1, sizeof y, fb);
        same = nx == ny && std::memcmp(x, y, nx) == 0;
        if (nx == 0) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

// One job: `run(out)` writes its output `out`, a directory made for it when `ext` is empty, else
// a file of that extension; true on success.
struct job {
    bool swap_source;   // needs the video session's source face
    const char *ext;
    std::function<bool(const std::string &out)> run;
    int rounds = 3;     // runs on every core; the fastest counts, so a busy moment moves it less
};

// Runs the job on one thread, then on every core, and reports it against its floor.
void against_floor(benchmark::State &state, const job &j) {
    Workspace &w = ws();
    if (!w.ok) {
        state.SkipWithError("shared data folder or ffmpeg absent");
        return;
    }
    kxb::mute_log();
    kestrix_set_detector("yunet");
    double wall[2] = {0, 0}, cpu[2] = {0, 0};
    bool ok = true;
    const std::string outs[2] = {w.path(std::string("one-thread") + j.ext), w.path(std::string("every-core") + j.ext)};
    for (auto _ : state) {
        for (int pass = 0; pass < 2 && ok; ++pass) {
            kestrix_set_threads(pass == 0 ? 1 : 0);
            ok = kestrix_init(w.models.c_str()) == 0;
            if (ok && j.swap_source) ok = face_swap_video_init(data("sample_03.jpg").c_str()) == 0;
            for (int round = 0; ok && round < (pass == 0 ? 1 : j.rounds); ++round) {
                std::error_code ec;
                fs::remove_all(outs[pass], ec);
                if (!*j.ext) fs::create_directories(outs[pass]);
                const double c0 = cpu_seconds();
                const auto t0 = std::chrono::steady_clock::now();
                ok = j.run(outs[pass]);
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (round == 0 || s < wall[pass]) wall[pass] = s;
                if (round == 0 || cpu_seconds() - c0 < cpu[pass]) cpu[pass] = cpu_seconds() - c0;
            }
            face_swap_video_cleanup();
            kestrix_shutdown();
        }
        state.SetIterationTime(wall[1]);
    }
    kestrix_set_threads(0);
    const std::string why = kestrix_get_error();
    kxb::unmute_log();
    if (!ok) {
        state.SkipWithError(("the job failed: " + why).c_str());
        return;
    }
    const double floor_s = cpu[0] / cores();
    state.counters["wall_s"] = wall[1];
    state.counters["floor_s"] = floor_s;
    state.counters["distance"] = wall[1] / floor_s;
    state.counters["cpu_ratio"] = cpu[1] / cpu[0];
    state.counters["one_thread_s"] = wall[0];
    state.counters["identical"] = same_bytes(outs[0], outs[1]) ? 1 : 0;
    state.counters["cores"] = cores();
}

void BM_SwapDir(benchmark::State &s) {
    against_floor(s, {true, "", [](const std::string &out) {
                          return face_swap_video_dir(ws().path("frames").c_str(), out.c_str(), 0) == 0;
                      }});
}

void BM_ColorizeDir(benchmark::State &s) {
    against_floor(s, {false, "", [](const std::string &out) {
                          return frame_process_video_dir(ws().path("frames").c_str(), out.c_str(), 1, 2, 100) == 0;
                      }});
}

void BM_SwapVideo(benchmark::State &s) {
    against_floor(s, {true, ".mp4", [](const std::string &out) {
                          return face_swap_video_file(ws().path("clip.mp4").c_str(), out.c_str(), 0) == 0;
                      }, 2});
    if (s.error_occurred()) return;
    // The yardstick: decoding the clip and encoding it with x264 veryfast, nothing else.
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = kxb::run_quiet("ffmpeg -nostdin -y -i " + ws().path("clip.mp4") +
                                   " -c:v libx264 -preset veryfast -crf 18 " + ws().path("x264.mp4"));
    const double x264_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (ok) s.counters["x264_veryfast_s"] = x264_s;
    if (ok) s.counters["vs_x264"] = x264_s / s.counters["wall_s"];
}

void BM_UpscaleX4(benchmark::State &s) {
    kx_image *photo = kx_image_load(data("sample_03.jpg").c_str());
    kx_image *frame = photo ? kx_image_resize(photo, kUpW, kUpH) : nullptr;
    kx_image_free(photo);
    if (!frame) {
        s.SkipWithError("sample photo absent");
        return;
    }
    // In memory: the job is the network, not the codec; the result is saved after the clock.
    kx_image *results[2] = {nullptr, nullptr};
    int pass = 0;
    against_floor(s, {false, ".bmp", [frame, &results, &pass](const std::string &) {
                          kx_image *up = kestrix_upscale(nullptr, frame, 4, 100);
                          kx_image_free(results[pass]);
                          results[pass] = up;
                          pass = 1;
                          return up != nullptr;
                      }, 5});
    if (results[0] && results[1])
        s.counters["identical"] = results[0]->width == results[1]->width &&
                                  memcmp(results[0]->data, results[1]->data,
                                         (size_t)results[0]->width * results[0]->height * 3) == 0;
    kx_image_free(results[0]);
    kx_image_free(results[1]);
    kx_image_free(frame);
}

void BM_SwapImage(benchmark::State &s) {
    const std::string source = data("sample_03.jpg"), target = ws().path("frames/f000.jpg");
    against_floor(s, {false, ".jpg", [source, target](const std::string &out) {
                          return face_swap(source.c_str(), target.c_str(), out.c_str()) == 0;
                      }, 5});
}

BENCHMARK(BM_SwapDir)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ColorizeDir)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SwapVideo)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UpscaleX4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SwapImage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
