// Helpers shared by the benchmarks.
#ifndef KESTRIX_BENCH_UTIL_H
#define KESTRIX_BENCH_UTIL_H

#include <chrono>
#include <cstdint>
#include <vector>

#include "kestrix.h"
#include "ort_session.h"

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

}  // namespace kxb

#endif
