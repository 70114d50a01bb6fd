// Video swap directory job: 25 and 100 frames of 1280 x 720 with one planted face each, swapped
// with the fixture detector and swapper. Reports frames per second, the cost per frame (which
// must not grow with the frame count), what the two model runs cost per frame and the share of
// the job spent outside them, with the file decode and encode of a frame shown on its own.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "runtime/ort_session.h"

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrameW = 1280, kFrameH = 720;
constexpr int kDetectSide = 640;
constexpr int kSwapSide = 128;   // inswapper crop
constexpr int kEmbedding = 512;
// The planted face: a blue block covering one stride-8 cell of the detector's 640 x 640 input
// (x scaled by 2, y by 1.125), centred in the frame.
constexpr int kPatchX = 640, kPatchY = 360, kPatchW = 16, kPatchH = 9;
constexpr int kModelRuns = 30;

const OrtApi *api() { return OrtGetApiBase()->GetApi(22); }
std::string model(const char *name) { return std::string(KX_TEST_MODEL_DIR) + "/" + name; }


// A frame with camera-like texture in red and green, no blue except the planted face.
kx_image *make_frame(int index) {
    kx_image *im = kx_image_create(kFrameW, kFrameH, 3);
    std::mt19937 rng(1000 + index);
    for (int y = 0; y < kFrameH; ++y)
        for (int x = 0; x < kFrameW; ++x) {
            uint8_t *p = im->data + ((size_t)y * kFrameW + x) * 3;
            // Kept below the fixture detector's score in every plane: no face but the planted one.
            p[0] = (uint8_t)(((x + index) >> 3) % 40 + (rng() & 15));
            p[1] = (uint8_t)((y >> 2) % 40 + (rng() & 15));
            p[2] = (uint8_t)(rng() & 15);
        }
    for (int y = kPatchY; y < kPatchY + kPatchH; ++y)
        for (int x = kPatchX; x < kPatchX + kPatchW; ++x) im->data[((size_t)y * kFrameW + x) * 3 + 2] = 255;
    return im;
}

// Engine with the fixture models, a cached source face and directories of 25 and 100 frames.
struct VideoSetup {
    fs::path root;
    bool ok = false;
    int faces_per_frame = 0;
    double detect_run_ms = 0, swap_run_ms = 0, io_ms = 0;

    std::string frames_dir(int n) const { return (root / ("frames_" + std::to_string(n))).string(); }
    std::string out_dir(int n) const { return (root / ("out_" + std::to_string(n))).string(); }

    VideoSetup() {
        char tmpl[] = "/tmp/kxbench-video-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root = tmpl;
        const fs::path models = root / "models";
        fs::create_directories(models);
        std::error_code ec;
        fs::copy_file(model("detector_blue8_green16_red32_scrfd.onnx"), models / "scrfd_2.5g.onnx", ec);
        fs::copy_file(model("video_recognizer_red_minus_green.onnx"), models / "arcface_w600k_r50.onnx", ec);
        fs::copy_file(model("video_swapper_paints_source_inswapper.onnx"), models / "inswapper_128.onnx", ec);
        if (ec) return;
        kestrix_set_swapper("inswapper_128");
        kxb::mute_log();
        int rc = kestrix_init(models.c_str());
        kx_image *first = make_frame(0);
        const std::string source = (root / "source.png").string();
        if (rc == 0) rc = kx_image_save(first, source.c_str());
        if (rc == 0) rc = face_swap_video_init(source.c_str());
        kxb::unmute_log();
        if (rc != 0) {
            kx_image_free(first);
            return;
        }
        kx_face_list *faces = new kx_face_list;
        faces_per_frame = kx_detect_faces(first, kDetectSide, faces, kx_get_detector_score());
        delete faces;

        for (int n : {25, 100}) {
            fs::create_directories(frames_dir(n));
            fs::create_directories(out_dir(n));
            for (int i = 0; i < n; ++i) {
                char name[32];
                snprintf(name, sizeof name, "/frame_%05d.jpg", i);
                kx_image *im = make_frame(i);
                kx_image_save(im, (frames_dir(n) + name).c_str());
                kx_image_free(im);
            }
        }
        const std::string sample = frames_dir(25) + "/frame_00000.jpg";
        kxb::mute_log();  // first runs of both sessions, outside the timing
        face_swap_video_frame(sample.c_str(), (root / "warm.jpg").c_str());
        kxb::unmute_log();
        const std::string copy = (root / "io.jpg").string();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kModelRuns; ++i) {
            kx_image *im = kx_image_load(sample.c_str());
            kx_image_save(im, copy.c_str());
            kx_image_free(im);
        }
        io_ms = ms_since(t0) / kModelRuns;
        kx_image_free(first);
        detect_run_ms = kxb::model_run_ms(model("detector_blue8_green16_red32_scrfd.onnx").c_str(), KX_MOD_DETECT,
                                          {{nullptr, {1, 3, kDetectSide, kDetectSide}}}, kModelRuns);
        swap_run_ms = kxb::model_run_ms(model("video_swapper_paints_source_inswapper.onnx").c_str(), KX_MOD_SWAP,
                                        {{"target", {1, 3, kSwapSide, kSwapSide}}, {"source", {1, kEmbedding}}},
                                        kModelRuns);
        ok = faces_per_frame > 0 && detect_run_ms >= 0 && swap_run_ms >= 0;
    }

    ~VideoSetup() {
        kxb::mute_log();
        face_swap_video_cleanup();
        kestrix_shutdown();
        kxb::unmute_log();
        kestrix_set_swapper("uniface_256");
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }

    static double ms_since(std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }

};

VideoSetup &setup() {
    static VideoSetup s;
    return s;
}

void BM_SwapVideoDir1280x720(benchmark::State &state) {
    VideoSetup &s = setup();
    if (!s.ok) {
        state.SkipWithError("fixture models or frames could not be prepared");
        return;
    }
    const int n = (int)state.range(0);
    const std::string frames = s.frames_dir(n), out = s.out_dir(n);
    double total_ms = 0;
    for (auto _ : state) {
        kxb::mute_log();
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = face_swap_video_dir(frames.c_str(), out.c_str(), 0);
        total_ms += VideoSetup::ms_since(t0);
        kxb::unmute_log();
        if (rc != 0 || face_swap_video_progress() != n) {
            state.SkipWithError(kestrix_get_error());
            return;
        }
    }
    const double frame_ms = total_ms / (double)state.iterations() / n;
    const double model_ms = s.detect_run_ms + s.swap_run_ms * s.faces_per_frame;
    state.SetItemsProcessed(state.iterations() * n);  // items/s = frames per second
    state.counters["ms_per_frame"] = frame_ms;
    state.counters["faces_per_frame"] = s.faces_per_frame;
    state.counters["model_ms_per_frame"] = model_ms;
    state.counters["outside_model_share"] = (frame_ms - model_ms) / frame_ms;
    state.counters["file_io_ms_per_frame"] = s.io_ms;
}
BENCHMARK(BM_SwapVideoDir1280x720)->Arg(25)->Arg(100)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
