// Directory jobs at machine speed: 36 frames of 1920 x 1080 JPEG with one face each (a sample
// photo), swapped with the real YuNet and recognizer and a stand-in swapper (the cheap tint or a
// convolution stack as costly as a real swapper), and colorized with a stand-in colorizer. Each
// job runs through the directory pipeline and, on the same frames, through the single-frame job
// one call at a time; the outputs are compared byte for byte (the swap's directory job with its
// smoothing off, which the single-frame job has not). Reports frames per second of both,
// the speed-up, and the most threads the process held above its count before init.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_frames.h"
#include "bench_util.h"
#include "kestrix.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 36;
constexpr int kFrameW = 1920, kFrameH = 1080, kFaceSide = 420;

int thread_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}
const int g_threads_before = thread_count();

std::string data(const char *name) { return std::string(KX_BENCH_DATA_DIR) + "/" + name; }
std::string fixture(const char *name) { return std::string(KX_TEST_MODEL_DIR) + "/" + name; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Frames {
    fs::path root;
    std::vector<std::string> names;
    bool ok = false;
    Frames() {
        root = fs::temp_directory_path() / ("kx-bench-dir-" + std::to_string(getpid()));
        ok = kxb::write_face_frames((root / "frames").string(), data("sample_01.jpg"), kFaceSide, kFrames, kFrameW,
                                    kFrameH, [](int i) { return 300 + i * 30; }, &names);
    }
    ~Frames() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Frames &frames() {
    static Frames f;
    return f;
}

// A model directory of the real detector and recognizer and the given stand-ins.
std::string model_dir(const char *swapper) {
    const fs::path dir = frames().root / (std::string("models-") + swapper);
    kxb::put_swap_models(dir.string(), KX_BENCH_DATA_DIR, fixture(swapper));
    fs::copy_file(fixture("colorizer_chroma_red_column.onnx"), dir / "ddcolor.onnx", fs::copy_options::overwrite_existing);
    return dir.string();
}

bool same_files(const fs::path &a, const fs::path &b) {
    for (const std::string &n : frames().names) {
        std::FILE *fa = std::fopen((a / n).c_str(), "rb"), *fb = std::fopen((b / n).c_str(), "rb");
        bool same = fa && fb;
        while (same) {
            char x[65536], y[65536];
            const size_t nx = std::fread(x, 1, sizeof x, fa), ny = std::fread(y, 1, sizeof y, fb);
            same = nx == ny && std::memcmp(x, y, nx) == 0;
            if (nx == 0) break;
        }
        if (fa) std::fclose(fa);
        if (fb) std::fclose(fb);
        if (!same) return false;
    }
    return true;
}

// Runs `job` while a second thread samples the process's thread count; the most seen.
template <class Job>
int peak_threads_during(Job &&job) {
    std::atomic<bool> done{false};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
        while (!done) {
            const int n = thread_count();
            if (n > peak) peak = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    job();
    done = true;
    sampler.join();
    return peak - 1;  // less the sampler itself
}

// mode -1: swap directory job against face_swap_video_frame; 1: colorize against frame_colorize.
void run_dir_job(benchmark::State &state, const char *swapper, int mode) {
    Frames &f = frames();
    if (!f.ok || !fs::exists(data("models/recognizer_mobilefacenet_512.onnx"))) {
        state.SkipWithError("shared data folder absent");
        return;
    }
    const std::string models = model_dir(swapper);
    const fs::path serial = f.root / "serial", piped = f.root / "piped";
    kxb::mute_log();
    kestrix_set_detector("yunet");
    bool ok = kestrix_init(models.c_str()) == 0;
    if (ok && mode < 0) ok = face_swap_video_init(data("sample_03.jpg").c_str()) == 0;
    double serial_s = 0, piped_s = 0;
    int peak = 0;
    bool identical = false;
    for (auto _ : state) {
        if (!ok) break;
        fs::remove_all(serial);
        fs::remove_all(piped);
        fs::create_directories(serial);
        fs::create_directories(piped);
        auto t0 = std::chrono::steady_clock::now();
        for (const std::string &n : f.names) {
            const std::string in = (f.root / "frames" / n).string(), out = (serial / n).string();
            ok = ok && (mode < 0 ? face_swap_video_frame(in.c_str(), out.c_str())
                                 : frame_colorize(in.c_str(), out.c_str(), 100)) == 0;
        }
        serial_s = seconds_since(t0);
        // The directory job follows faces through the frames and smooths their points; without
        // the smoothing each frame's face is the single-frame job's, so the bytes must match.
        if (mode < 0) ok = ok && kestrix_engine_set_option(nullptr, "smoothing", "off") == 0;
        t0 = std::chrono::steady_clock::now();
        peak = peak_threads_during([&] {
            const std::string in = (f.root / "frames").string();
            const int rc = mode < 0 ? face_swap_video_dir(in.c_str(), piped.c_str(), 0)
                                    : frame_process_video_dir(in.c_str(), piped.c_str(), mode, 2, 100);
            ok = ok && rc == 0;
        });
        piped_s = seconds_since(t0);
        if (mode < 0) kestrix_engine_set_option(nullptr, "smoothing", "on");
        identical = same_files(serial, piped);
        state.SetIterationTime(piped_s);
    }
    const std::string why = kestrix_get_error();
    face_swap_video_cleanup();
    kestrix_shutdown();
    kxb::unmute_log();
    if (!ok) {
        state.SkipWithError(("a job failed: " + why).c_str());
        return;
    }
    state.counters["serial_fps"] = kFrames / serial_s;
    state.counters["pipeline_fps"] = kFrames / piped_s;
    state.counters["speedup"] = serial_s / piped_s;
    state.counters["identical"] = identical ? 1 : 0;
    state.counters["threads_above_start"] = peak - g_threads_before;
    state.counters["cores"] = (double)std::thread::hardware_concurrency();
}

// Resident memory of the process in kB, from /proc.
long resident_kb() {
    std::FILE *f = std::fopen("/proc/self/status", "r");
    long kb = -1;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld", &kb) == 1) break;
    if (f) std::fclose(f);
    return kb;
}

// 300 frames of 1280 x 720 through the swap directory job: resident memory once the first 30
// frames are done and at its peak over the rest, which must not grow with the frame count.
void BM_SwapDirMemoryOver300Frames(benchmark::State &state) {
    constexpr int kMany = 300;
    Frames &f = frames();
    if (!f.ok || !fs::exists(data("models/recognizer_mobilefacenet_512.onnx"))) {
        state.SkipWithError("shared data folder absent");
        return;
    }
    const fs::path many = f.root / "many", out = f.root / "many-out";
    fs::create_directories(many);
    fs::create_directories(out);
    kx_image *first = kx_image_load((f.root / "frames" / f.names[0]).c_str());
    kx_image *small = first ? kx_image_resize(first, 1280, 720) : nullptr;
    bool ok = small != nullptr;
    for (int i = 0; ok && i < kMany; ++i) {
        char name[32];
        snprintf(name, sizeof name, "m%04d.jpg", i);
        small->data[i % 1000] ^= 1;  // frames differ a little
        ok = kx_image_save(small, (many / name).c_str()) == 0;
    }
    kx_image_free(small);
    kx_image_free(first);
    kxb::mute_log();
    kestrix_set_detector("yunet");
    ok = ok && kestrix_init(model_dir("swapper_tint_uniface.onnx").c_str()) == 0 &&
         face_swap_video_init(data("sample_03.jpg").c_str()) == 0;
    long after_30 = 0, peak_after = 0;
    for (auto _ : state) {
        if (!ok) break;
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done) {
                const long kb = resident_kb();
                if (face_swap_video_progress() < 30) after_30 = kb;
                else if (kb > peak_after) peak_after = kb;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        ok = face_swap_video_dir(many.c_str(), out.c_str(), 0) == 0;
        done = true;
        sampler.join();
        state.SetIterationTime(seconds_since(t0));
    }
    face_swap_video_cleanup();
    kestrix_shutdown();
    kxb::unmute_log();
    if (!ok) {
        state.SkipWithError("the job failed");
        return;
    }
    state.counters["rss_mb_first_30"] = after_30 / 1024.0;
    state.counters["rss_mb_peak_after"] = peak_after / 1024.0;
}
BENCHMARK(BM_SwapDirMemoryOver300Frames)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_SwapDirTintSwapper(benchmark::State &s) { run_dir_job(s, "swapper_tint_uniface.onnx", -1); }
void BM_SwapDirHeavySwapper(benchmark::State &s) { run_dir_job(s, "bench_swapper_conv_stack_uniface.onnx", -1); }
void BM_ColorizeDir(benchmark::State &s) { run_dir_job(s, "swapper_tint_uniface.onnx", 1); }
BENCHMARK(BM_SwapDirTintSwapper)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SwapDirHeavySwapper)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ColorizeDir)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
