// Live jobs at their real pace: test-pattern clips of rising size and rate, read at their own
// rate (as a camera delivers them), swapped with the demo stand-in models or colorized, written
// as H.264 to a file. Per size: frames received, processed and dropped, the output rate, and the
// latency from a frame's arrival to its output (p50 / p95 / max) beside one frame's processing.
// "sustained" is 1 when no frame was dropped. Side by side, one run: check `uptime` first.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "kestrix.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 5;

int keep_last(const kestrix_live_stats *s, void *user) {
    *static_cast<kestrix_live_stats *>(user) = *s;
    return 0;
}

// mode -1 swap, else a frame job; the clip is width x height at `rate` frames a second.
void live_at(benchmark::State &state, int mode) {
    const int width = (int)state.range(0), height = (int)state.range(1), rate = (int)state.range(2);
    char tmpl[] = "/tmp/kxbench-live-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const fs::path root = tmpl;
    const std::string in = (root / "in.mkv").string(), out = (root / "out.mkv").string();
    const std::string source = (root / "source.png").string();
    char pattern[160];
    snprintf(pattern, sizeof pattern, "testsrc2=s=%dx%d:r=%d:d=%d", width, height, rate, kSeconds);
    bool ok = kxb::run_quiet(std::string("ffmpeg -nostdin -y -f lavfi -i ") + pattern +
                             " -c:v libx264 -preset ultrafast -crf 18 " + in) &&
              kxb::run_quiet("ffmpeg -nostdin -y -i " + in + " -frames:v 1 " + source);
    kxb::mute_log();
    kestrix_engine *e = ok ? kestrix_engine_new(KX_DEMO_MODEL_DIR, nullptr) : nullptr;
    kestrix_live_stats s = {};
    for (auto _ : state) {
        if (!e) break;
        kestrix_job_params job;
        kestrix_job_params_init(&job);
        job.stats = keep_last;
        job.user = &s;
        const int rc = mode < 0 ? kestrix_swap_live(e, source.c_str(), in.c_str(), out.c_str(), &job)
                                : kestrix_process_live(e, in.c_str(), out.c_str(), mode, 2, 100, &job);
        ok = rc == 0;
        state.SetIterationTime(s.elapsed);
    }
    kestrix_engine_free(e);
    kxb::unmute_log();
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!ok || !e) {
        state.SkipWithError("the live job failed");
        return;
    }
    state.counters["received"] = (double)s.received;
    state.counters["processed"] = (double)s.processed;
    state.counters["dropped"] = (double)s.dropped;
    state.counters["out_fps"] = s.elapsed > 0 ? s.processed / s.elapsed : 0;
    state.counters["lat_p50_ms"] = s.latency_p50_ms;
    state.counters["lat_p95_ms"] = s.latency_p95_ms;
    state.counters["lat_max_ms"] = s.latency_max_ms;
    state.counters["proc_p50_ms"] = s.process_p50_ms;
    state.counters["sustained"] = s.dropped == 0 ? 1 : 0;
}

void sizes(benchmark::internal::Benchmark *b) {
    b->Args({640, 360, 30})->Args({1280, 720, 30})->Args({1280, 720, 60})->Args({1920, 1080, 30})
        ->Args({2560, 1440, 30});
}

void BM_SwapLive(benchmark::State &s) { live_at(s, -1); }
void BM_ColorizeLive(benchmark::State &s) { live_at(s, KESTRIX_MODE_COLORIZE); }
BENCHMARK(BM_SwapLive)->Apply(sizes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ColorizeLive)->Apply(sizes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
