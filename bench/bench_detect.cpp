// Detection on the real YuNet model at 1920 x 1080: the whole kx_detect_faces call, a bare Run
// of the same model on a prepared input, and kx_detect_faces with the model run replaced by
// recorded outputs, so the time spent outside the model (resize, planar conversion, decoding,
// suppression) shows as a share of a detection, and the resize's own share. Target: the resize
// a small share (it was 8 of the 9.5 ms outside a 6 ms model run).
// Then the two costs of finding every face: the second look at close-ups (real scrfd and YuNet:
// a frame found at once against a close-up and an empty frame, side by side; target: at most
// twice the first for a close-up, the same for an empty frame), and a score map where every anchor passes (the fixture
// detector on white: 16800 candidates through suppression against one; target: well under a
// model run more).
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "internal.h"
#include "bench_util.h"
#include "runtime/ort_session.h"

namespace {

namespace fs = std::filesystem;
constexpr int kSide = 640;
constexpr int kFrameW = 1920, kFrameH = 1080;
constexpr int kLetterboxH = kSide * kFrameH / kFrameW;
constexpr float kThreshold = 0.5f;

const OrtApi *api() { return OrtGetApiBase()->GetApi(22); }

struct image_deleter {
    void operator()(kx_image *im) const { kx_image_free(im); }
};
using image_ptr = std::unique_ptr<kx_image, image_deleter>;

// The YuNet file under the name the detector's family rule needs, in a scratch directory.
struct Setup {
    std::string dir, model;
    image_ptr frame;
    bool ok = false;
    Setup() {
        const std::string src = std::string(KX_BENCH_DATA_DIR) + "/face_detection_yunet_2023mar_640.onnx";
        if (!fs::exists(src)) return;
        dir = (fs::temp_directory_path() / ("kxbench-" + std::to_string(getpid()))).string();
        fs::create_directories(dir);
        model = dir + "/yunet_2023mar.onnx";
        fs::copy_file(src, model, fs::copy_options::overwrite_existing);
        image_ptr photo(kx_image_load((std::string(KX_BENCH_DATA_DIR) + "/sample_01.jpg").c_str()));
        if (!photo) return;
        frame.reset(kx_image_resize(photo.get(), kFrameW, kFrameH));
        ok = frame != nullptr;
    }
    ~Setup() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// A second model on the same file with the same options, and a prepared input.
struct BareRun {
    kxb::bare_model m;
    std::vector<float> input;

    explicit BareRun(const std::string &path) : m(KX_MOD_DETECT, path.c_str()) {
        // A prepared input: the frame stretched to 640 x 640 as planes B, G, R.
        image_ptr small(kx_image_resize(setup().frame.get(), kSide, kSide));
        input.assign((size_t)3 * kSide * kSide, 0.0f);
        for (int p = 0; p < 3; ++p)
            for (int i = 0; i < kSide * kSide; ++i) input[(size_t)p * kSide * kSide + i] = small->data[i * 3 + 2 - p];
    }
    kx_run_result run() {
        const int64_t shape[4] = {1, 3, kSide, kSide};
        const kx_input in{nullptr, input.data(), (int64_t)input.size(), shape, 4};
        return m.run(KX_MOD_DETECT, &in, 1, -1);
    }
};

void BM_DetectFaces1080p(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("shared data folder absent");
        return;
    }
    kx_detect_init(s.model.c_str(), api());
    auto list = std::make_unique<kx_face_list>();
    int faces = 0;
    for (auto _ : state) faces = kx_detect_faces(s.frame.get(), kSide, list.get(), kThreshold);
    state.counters["faces"] = faces;
    kx_detect_shutdown();
}
BENCHMARK(BM_DetectFaces1080p)->Unit(benchmark::kMillisecond);

void BM_YunetBareRun(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("shared data folder absent");
        return;
    }
    BareRun bare(s.model);
    for (auto _ : state)
        if (!bare.run().ok) state.SkipWithError("run failed");
}
BENCHMARK(BM_YunetBareRun)->Unit(benchmark::kMillisecond);

// The outputs of one real run, replayed through the session seam so that kx_detect_faces does
// all of its own work (resize, planes, decoding, suppression) without the model.
struct Recorded {
    std::vector<std::vector<float>> data;
    std::vector<std::vector<int64_t>> shapes;
};
Recorded g_recorded;

int replay(kx_module_id, size_t, std::vector<kx_output> *outputs) {
    for (size_t i = 0; i < g_recorded.data.size(); ++i)
        outputs->push_back({g_recorded.data[i].data(), (int64_t)g_recorded.data[i].size(), g_recorded.shapes[i]});
    return 0;
}

bool record(BareRun &bare) {
    kx_run_result run = bare.run();
    if (!run.ok) return false;
    g_recorded = {};
    for (const kx_output &o : run.outputs) {
        g_recorded.data.emplace_back(o.data, o.data + o.count);
        g_recorded.shapes.push_back(o.shape);
    }
    return true;
}

void BM_DetectOutsideModel(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("shared data folder absent");
        return;
    }
    kx_detect_init(s.model.c_str(), api());
    BareRun bare(s.model);
    if (!record(bare)) state.SkipWithError("run failed");
    auto list = std::make_unique<kx_face_list>();
    kx_set_output_source(replay);
    int faces = 0;
    for (auto _ : state) faces = kx_detect_faces(s.frame.get(), kSide, list.get(), kThreshold);
    kx_set_output_source(nullptr);
    state.counters["faces"] = faces;
    kx_detect_shutdown();
}
BENCHMARK(BM_DetectOutsideModel)->Unit(benchmark::kMillisecond);

// Outside-model work and the bare model run alternately in one loop, so load changes hit both
// alike; reports the share of a detection spent outside the model, and the resize's part of it.
void BM_DetectOutsideModelShare(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("shared data folder absent");
        return;
    }
    kx_detect_init(s.model.c_str(), api());
    BareRun bare(s.model);
    if (!record(bare)) state.SkipWithError("run failed");
    auto list = std::make_unique<kx_face_list>();
    using clock = std::chrono::steady_clock;
    double outside = 0, model = 0, resize = 0;
    std::vector<uint8_t> letterbox((size_t)kSide * kLetterboxH * 3);
    for (auto _ : state) {
        kx_set_output_source(replay);
        auto t0 = clock::now();
        benchmark::DoNotOptimize(kx_detect_faces(s.frame.get(), kSide, list.get(), kThreshold));
        auto t1 = clock::now();
        kx_set_output_source(nullptr);
        // The first step alone: the frame to the letterbox's 640 x 360.
        kx_resize_u8_linear(s.frame->data, kFrameW, kFrameH, kFrameW * 3, letterbox.data(), kSide, kLetterboxH,
                            kSide * 3, 3);
        auto t2 = clock::now();
        bare.run();
        auto t3 = clock::now();
        outside += std::chrono::duration<double, std::milli>(t1 - t0).count();
        resize += std::chrono::duration<double, std::milli>(t2 - t1).count();
        model += std::chrono::duration<double, std::milli>(t3 - t2).count();
    }
    kx_set_output_source(nullptr);
    const double n = (double)state.iterations();
    state.counters["outside_ms"] = outside / n;
    state.counters["resize_ms"] = resize / n;
    state.counters["bare_run_ms"] = model / n;
    state.counters["outside_share"] = outside / (outside + model);
    state.counters["resize_share"] = resize / (outside + model);
    kx_detect_shutdown();
}
BENCHMARK(BM_DetectOutsideModelShare)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A frame of one photo at `side` pixels pasted at (x, y) on a `w` x `h` canvas of `fill`.
image_ptr canvas_with(int w, int h, uint8_t fill, const kx_image *photo, int side, int x, int y) {
    image_ptr c(kx_image_create(w, h, 3));
    if (!c) return c;
    memset(c->data, fill, (size_t)w * h * 3);
    if (!photo) return c;
    image_ptr p(kx_image_resize(photo, side, side));
    for (int r = 0; r < side; ++r) memcpy(c->data + ((size_t)(y + r) * w + x) * 3, p->data + (size_t)r * side * 3, (size_t)side * 3);
    return c;
}

// Milliseconds per detection of a frame whose face one look finds (the photo at 400 of 1280),
// of the close-up (the photo alone at 1024) and of an empty gray frame, in alternating bursts.
void BM_DetectSecondLook(benchmark::State &state) {
    const std::string file = state.range(0) == 0 ? std::string(KX_BENCH_DATA_DIR) + "/models/scrfd_2.5g.onnx"
                                                 : setup().model;
    image_ptr photo(kx_image_load((std::string(KX_BENCH_DATA_DIR) + "/sample_01.jpg").c_str()));
    if (!photo || !fs::exists(file)) {
        state.SkipWithError("shared data folder absent");
        return;
    }
    kxb::mute_log();
    kx_detect_init(file.c_str(), api());
    kxb::unmute_log();
    image_ptr group = canvas_with(1280, 1280, 110, photo.get(), 400, 440, 440);
    image_ptr empty = canvas_with(1280, 1280, 110, nullptr, 0, 0, 0);
    auto list = std::make_unique<kx_face_list>();
    double once = 0, close = 0, none = 0;
    int faces[3] = {};
    for (auto _ : state) {
        once += kxb::best_burst_seconds([&] { faces[0] = kx_detect_faces(group.get(), kSide, list.get(), kThreshold); }, 3, 5);
        close += kxb::best_burst_seconds([&] { faces[1] = kx_detect_faces(photo.get(), kSide, list.get(), kThreshold); }, 3, 5);
        none += kxb::best_burst_seconds([&] { faces[2] = kx_detect_faces(empty.get(), kSide, list.get(), kThreshold); }, 3, 5);
    }
    const double n = (double)state.iterations();
    state.counters["found_once_ms"] = 1e3 * once / n;
    state.counters["closeup_ms"] = 1e3 * close / n;
    state.counters["empty_ms"] = 1e3 * none / n;
    state.counters["closeup_ratio"] = close / once;
    state.counters["empty_ratio"] = none / once;
    state.counters["faces"] = faces[0] * 100 + faces[1] * 10 + faces[2];  // 110: one, one, none
    kx_detect_shutdown();
}
BENCHMARK(BM_DetectSecondLook)->Arg(0)->Arg(1)->ArgName("yunet")->Iterations(3)->Unit(benchmark::kMillisecond);

// The fixture detector (cheap) on white at threshold 0, where all 16800 anchors pass, against a
// black frame with one blue patch at 0.5 (one candidate); one look each.
void BM_DetectEveryAnchorPasses(benchmark::State &state) {
    const std::string file = std::string(KX_TEST_MODEL_DIR) + "/detector_blue8_green16_red32_scrfd.onnx";
    if (!fs::exists(file)) {
        state.SkipWithError("test models not built");
        return;
    }
    kxb::mute_log();
    kx_detect_init(file.c_str(), api());
    kxb::unmute_log();
    image_ptr white = canvas_with(kSide, kSide, 255, nullptr, 0, 0, 0);
    image_ptr patch = canvas_with(kSide, kSide, 0, nullptr, 0, 0, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) patch->data[((size_t)(160 + y) * kSide + 160 + x) * 3 + 2] = 255;
    auto list = std::make_unique<kx_face_list>();
    double all = 0, one = 0;
    int faces[2] = {};
    for (auto _ : state) {
        all += kxb::best_burst_seconds([&] { faces[0] = kx_detect_faces(white.get(), kSide, list.get(), 0.0f); }, 3, 10);
        one += kxb::best_burst_seconds([&] { faces[1] = kx_detect_faces(patch.get(), kSide, list.get(), kThreshold); }, 3, 10);
    }
    const double n = (double)state.iterations();
    state.counters["all_pass_ms"] = 1e3 * all / n;
    state.counters["one_passes_ms"] = 1e3 * one / n;
    state.counters["extra_ms"] = 1e3 * (all - one) / n;
    state.counters["faces"] = faces[0] * 100 + faces[1];  // 6401: 64, then 1
    kx_detect_shutdown();
}
BENCHMARK(BM_DetectEveryAnchorPasses)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

