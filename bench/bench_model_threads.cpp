// Threads per model run against runs in flight, per model size: the throughput of `cores`
// runs at a time on one-thread sessions, against a few runs at a time spread over the shared pool
// (the old frame jobs: five frames in flight) and against runs of a few threads each, with the
// resident memory each way. The choice of the frame jobs' sessions rests on these figures.
//   one_thread     every core runs its own run, each on one thread (the frame-job session)
//   pool_5         five runs at a time on the process's pool of every core
//   threads_T      cores / T runs at a time, each session with a pool of its own of T threads
// Counters: runs_per_s of each, and the peak resident megabytes of a process doing only that.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ort_session.h"

namespace {

constexpr int kRunsPerCore = 6;  // runs of each measurement, per core

int cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

struct model_case {
    const char *file;   // under the shared data folder or the test models
    bool shared_data;
    std::vector<int64_t> shape;  // of every input
};

std::string path_of(const model_case &m) {
    return (m.shared_data ? std::string(KX_BENCH_DATA_DIR) + "/" : std::string(KX_TEST_MODEL_DIR) + "/") + m.file;
}

// `threads` 0: the session runs on the process's pool; else a session pool of that many.
OrtSession *open_session(const kx_runtime &rt, const std::string &path, int threads) {
    const OrtApi *ort = rt.ort;
    OrtSessionOptions *opts = nullptr;
    OrtSession *s = nullptr;
    auto ok = [ort](OrtStatus *st) {
        if (st) ort->ReleaseStatus(st);
        return st == nullptr;
    };
    if (!ok(ort->CreateSessionOptions(&opts))) return nullptr;
    const bool set = threads == 0 ? ok(ort->DisablePerSessionThreads(opts))
                                  : ok(ort->SetIntraOpNumThreads(opts, threads)) &&
                                        ok(ort->AddSessionConfigEntry(opts, "session.intra_op.allow_spinning", "0"));
    if (set && ok(ort->SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_ALL)))
        ok(ort->CreateSession(rt.env, path.c_str(), opts, &s));
    ort->ReleaseSessionOptions(opts);
    return s;
}

// Runs per second of `total` runs of `session`, `in_flight` at a time.
double runs_per_second(const kx_runtime &rt, OrtSession *session, const model_case &m, int in_flight, int total) {
    const OrtApi *ort = rt.ort;
    int64_t count = 1;
    for (int64_t d : m.shape) count *= d;
    auto ok = [ort](OrtStatus *st) {
        if (st) ort->ReleaseStatus(st);
        return st == nullptr;
    };
    std::vector<std::string> in_names, out_names;
    OrtAllocator *alloc = nullptr;
    size_t n_in = 0, n_out = 0;
    if (!ok(ort->GetAllocatorWithDefaultOptions(&alloc)) || !ok(ort->SessionGetInputCount(session, &n_in)) ||
        !ok(ort->SessionGetOutputCount(session, &n_out)))
        return -1;
    for (size_t i = 0; i < n_in + n_out; ++i) {
        char *n = nullptr;
        if (!ok(i < n_in ? ort->SessionGetInputName(session, i, alloc, &n)
                         : ort->SessionGetOutputName(session, i - n_in, alloc, &n)))
            return -1;
        (i < n_in ? in_names : out_names).emplace_back(n);
        alloc->Free(alloc, n);
    }
    std::atomic<int> next{0};
    auto worker = [&] {
        std::vector<float> buf((size_t)count, 0.5f);
        std::vector<OrtValue *> ins(n_in, nullptr);
        for (size_t i = 0; i < n_in; ++i)
            ok(ort->CreateTensorWithDataAsOrtValue(rt.mem, buf.data(), buf.size() * sizeof(float), m.shape.data(),
                                                   m.shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &ins[i]));
        std::vector<const char *> in_c, out_c;
        for (auto &s : in_names) in_c.push_back(s.c_str());
        for (auto &s : out_names) out_c.push_back(s.c_str());
        while (next.fetch_add(1) < total) {
            std::vector<OrtValue *> outs(n_out, nullptr);
            ok(ort->Run(session, nullptr, in_c.data(), ins.data(), n_in, out_c.data(), n_out, outs.data()));
            for (OrtValue *v : outs)
                if (v) ort->ReleaseValue(v);
        }
        for (OrtValue *v : ins) ort->ReleaseValue(v);
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < in_flight; ++i) threads.emplace_back(worker);
    for (auto &t : threads) t.join();
    return total / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct way {
    const char *name;
    int session_threads, in_flight;
};

// Runs per second and peak resident megabytes of one way, in a child of its own that starts
// the runtime itself, so no way inherits another's heap. False when the child failed.
bool measure_way(const std::string &path, const model_case &m, const way &w, double *runs, double *peak_mb) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        double out[2] = {-1, -1};
        const kx_runtime *rt = kx_runtime_acquire(0);
        OrtSession *s = rt ? open_session(*rt, path, w.session_threads) : nullptr;
        if (s) {
            const int total = kRunsPerCore * cores();
            runs_per_second(*rt, s, m, w.in_flight, w.in_flight);  // warm-up: every run's buffers
            out[0] = runs_per_second(*rt, s, m, w.in_flight, total);
            rusage ru{};
            getrusage(RUSAGE_SELF, &ru);
            out[1] = ru.ru_maxrss / 1024.0;
        }
        if (write(fds[1], out, sizeof out) != (ssize_t)sizeof out) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    double in[2] = {-1, -1};
    const bool got = pid > 0 && read(fds[0], in, sizeof in) == (ssize_t)sizeof in;
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    *runs = in[0];
    *peak_mb = in[1];
    return got && in[0] > 0;
}

void measure(benchmark::State &state, const model_case &m) {
    const std::string path = path_of(m);
    if (access(path.c_str(), R_OK) != 0) {
        state.SkipWithError("model absent");
        return;
    }
    const int n = cores();
    const way ways[] = {{"one_thread", 1, n}, {"pool_5", 0, 5}, {"threads_2", 2, n / 2}, {"threads_3", 3, n / 3}};
    for (auto _ : state) {
        for (const way &w : ways) {
            double runs = 0, peak = 0;
            if (!measure_way(path, m, w, &runs, &peak)) {
                state.SkipWithError("a run failed");
                return;
            }
            state.counters[std::string(w.name) + "_runs_per_s"] = runs;
            state.counters[std::string(w.name) + "_peak_mb"] = peak;
        }
    }
}

void BM_DetectorYuNet640(benchmark::State &s) {
    measure(s, {"face_detection_yunet_2023mar_640.onnx", true, {1, 3, 640, 640}});
}
void BM_DetectorScrfd640(benchmark::State &s) { measure(s, {"models/scrfd_2.5g.onnx", true, {1, 3, 640, 640}}); }
void BM_Recognizer112(benchmark::State &s) {
    measure(s, {"models/recognizer_mobilefacenet_512.onnx", true, {1, 3, 112, 112}});
}
void BM_SwapperConvStack256(benchmark::State &s) {
    measure(s, {"bench_swapper_conv_stack_uniface.onnx", false, {1, 3, 256, 256}});
}
void BM_UpscalerX4Tile176(benchmark::State &s) {
    measure(s, {"models/real_esrgan_compact_x4.onnx", true, {1, 3, 176, 176}});
}
BENCHMARK(BM_DetectorYuNet640)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectorScrfd640)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recognizer112)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwapperConvStack256)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpscalerX4Tile176)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
