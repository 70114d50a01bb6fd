// Helpers shared by the benchmarks.
#ifndef KESTRIX_BENCH_UTIL_H
#define KESTRIX_BENCH_UTIL_H

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "kestrix.h"
#include "runtime/ort_session.h"

namespace kxb {

// Silences the library's lines (its per-call lines would flood the report) until unmute_log.
inline void ignore_line(int, const char *, void *) {}
inline void mute_log() { kestrix_set_log_callback(ignore_line, nullptr); }
inline void unmute_log() { kestrix_set_log_callback(nullptr, nullptr); }

// A model of its own on the process's runtime, to time bare runs beside the library's jobs.
struct bare_model {
    const kx_runtime *rt = kx_runtime_acquire(0);
    kx_model model;
    bare_model(kx_module_id id, const char *path) {
        if (rt) kx_model_load(*rt, id, path, false, &model);
    }
    ~bare_model() {
        if (!rt) return;
        kx_model_release(rt->ort, &model);
        kx_runtime_release();
    }
    bare_model(const bare_model &) = delete;
    bare_model &operator=(const bare_model &) = delete;
    bool ok() const { return kx_model_loaded(model); }
    kx_run_result run(kx_module_id id, const kx_input *in, size_t n, int outputs) const {
        return kx_model_run(*rt, id, model, in, n, outputs, nullptr);
    }
};

// One model input of zeros: its name (null binds by position) and shape.
struct zero_input {
    const char *name;
    std::vector<int64_t> shape;
};

// Mean milliseconds of one run of `path` on zero inputs, on a model of its own, so a benchmark
// can subtract what the model itself costs from a job's time. -1 when it does not load.
inline double model_run_ms(const char *path, kx_module_id id, const std::vector<zero_input> &shapes, int runs) {
    mute_log();
    bare_model m(id, path);
    double ms = -1;
    if (m.ok()) {
        std::vector<std::vector<float>> buffers;
        std::vector<kx_input> inputs;
        for (const zero_input &s : shapes) {
            int64_t count = 1;
            for (int64_t d : s.shape) count *= d;
            buffers.emplace_back((size_t)count, 0.0f);
        }
        for (size_t i = 0; i < shapes.size(); ++i)
            inputs.push_back({shapes[i].name, buffers[i].data(), (int64_t)buffers[i].size(),
                              shapes[i].shape.data(), shapes[i].shape.size()});
        m.run(id, inputs.data(), inputs.size(), -1);  // warm-up
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) m.run(id, inputs.data(), inputs.size(), -1);
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / runs;
    }
    unmute_log();
    return ms;
}

// Seconds per call of `fn`: the fastest of `bursts` bursts of `calls` calls, so that a busy
// machine slows neither side of a ratio more than the other.
template <class F>
double best_burst_seconds(F &&fn, int bursts, int calls) {
    double best = 1e30;
    for (int b = 0; b < bursts; ++b) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) fn();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best / calls;
}

// Runs a shell command with its output discarded; true when it succeeded.
inline bool run_quiet(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Seconds `fn` takes; `ok` stays true only while every call succeeds.
inline double seconds_of(const std::function<bool()> &fn, bool *ok) {
    const auto t0 = std::chrono::steady_clock::now();
    *ok = fn() && *ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A 1920 x 1080 H.264 clip with a sine tone in a scratch folder, removed with it: a moving test
// pattern, so the encoder has motion and detail to spend bits on.
struct test_clip {
    std::filesystem::path root;
    std::string input;
    bool ok = false;
    test_clip(int seconds, int rate) {
        char tmpl[] = "/tmp/kxbench-clip-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root = tmpl;
        input = (root / "in.mp4").string();
        const std::string d = std::to_string(seconds);
        ok = run_quiet("ffmpeg -nostdin -y -f lavfi -i testsrc2=s=1920x1080:r=" + std::to_string(rate) + ":d=" + d +
                       " -f lavfi -i sine=f=440:d=" + d +
                       " -c:v libx264 -preset fast -crf 18 -pix_fmt yuv420p -c:a aac -shortest " + input);
    }
    ~test_clip() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    test_clip(const test_clip &) = delete;
    test_clip &operator=(const test_clip &) = delete;
};

}  // namespace kxb

#endif
