// face_swap on a 1920 x 1080 target: three sample photos pasted into the frame, found by the
// real YuNet detector, swapped by the 256 uniface fixture. Reports the whole job, what its model
// runs cost (timed apart on sessions of the same files with the same input shapes), the time
// outside the models per face, and the pieces of that time: decode and encode of the files, the
// detector's resize, and per face the crop, the box mask with its blur, and the paste back.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"
#include "runtime/ort_session.h"

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrameW = 1920, kFrameH = 1080;
constexpr int kPhotoSide = 600;        // each photo in the frame; faces of about 300 pixels
constexpr int kPhotoTop = 240;
constexpr int kPhotoStep = 640;        // three photos across the frame
constexpr int kDetectSide = 640;
constexpr int kRecognizeSide = 112;
constexpr int kSwapSide = 256;         // uniface crop and source crop
constexpr float kMaskBlur = 0.3f;      // the engine's default
constexpr int kRepeats = 20;           // timing loops of the pieces

const OrtApi *api() { return OrtGetApiBase()->GetApi(22); }
std::string fixture(const char *name) { return std::string(KX_TEST_MODEL_DIR) + "/" + name; }
std::string data(const char *name) { return std::string(KX_BENCH_DATA_DIR) + "/" + name; }

struct image_deleter {
    void operator()(kx_image *im) const { kx_image_free(im); }
};
using image_ptr = std::unique_ptr<kx_image, image_deleter>;

using clock_type = std::chrono::steady_clock;
double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Mean milliseconds of `fn` over kRepeats calls.
template <class F>
double mean_ms(F &&fn) {
    const auto t0 = clock_type::now();
    for (int i = 0; i < kRepeats; ++i) fn();
    return ms_since(t0) / kRepeats;
}


// Canned swapper output for the seam: the job's own work around the swapper without its run.
std::vector<float> g_swap_out((size_t)3 * kSwapSide * kSwapSide, 0.5f);

int swap_output(kx_module_id id, size_t, std::vector<kx_output> *outputs) {
    if (id != KX_MOD_SWAP) return -1;
    outputs->push_back({g_swap_out.data(), (int64_t)g_swap_out.size(), {1, 3, kSwapSide, kSwapSide}});
    return 0;
}

// Engine, files and the timings of every piece, measured once.
struct JobSetup {
    fs::path root;
    std::string source, target, output;
    std::string why_not;  // empty when ready
    int faces = 0;
    double detect_run = 0, recognize_run = 0, swap_run = 0;
    double decode = 0, encode = 0, detect_target = 0, detect_source = 0;
    double crop = 0, mask = 0, paste = 0, swap_outside = 0;

    JobSetup() {
        if (!fs::exists(data("face_detection_yunet_2023mar_640.onnx"))) {
            why_not = "shared data folder absent";
            return;
        }
        char tmpl[] = "/tmp/kxbench-jobs-XXXXXX";
        if (!mkdtemp(tmpl)) {
            why_not = "no scratch directory";
            return;
        }
        root = tmpl;
        const fs::path models = root / "models";
        fs::create_directories(models);
        std::error_code ec;
        fs::copy_file(data("face_detection_yunet_2023mar_640.onnx"), models / "yunet_2023mar.onnx", ec);
        if (!ec) fs::copy_file(fixture("recognizer_pooled_projection.onnx"), models / "arcface_w600k_r50.onnx", ec);
        if (!ec) fs::copy_file(fixture("swapper_tint_uniface.onnx"), models / "uniface_256.onnx", ec);
        if (ec) {
            why_not = "fixture models missing";
            return;
        }
        source = data("sample_01.jpg");
        target = (root / "target_1080p.jpg").string();
        output = (root / "out.jpg").string();
        if (!write_target()) return;

        kestrix_set_detector("yunet");
        kxb::mute_log();
        const int rc = kestrix_init(models.c_str());
        const int warm = rc == 0 ? face_swap(source.c_str(), target.c_str(), output.c_str()) : -1;
        kxb::unmute_log();
        if (rc != 0 || warm != 0) {
            why_not = kestrix_get_error();
            return;
        }
        measure_pieces();
        detect_run = kxb::model_run_ms((models / "yunet_2023mar.onnx").c_str(), KX_MOD_DETECT,
                            {{nullptr, {1, 3, kDetectSide, kDetectSide}}}, kRepeats);
        recognize_run = kxb::model_run_ms((models / "arcface_w600k_r50.onnx").c_str(), KX_MOD_DETECT,
                               {{nullptr, {1, 3, kRecognizeSide, kRecognizeSide}}}, kRepeats);
        swap_run = kxb::model_run_ms((models / "uniface_256.onnx").c_str(), KX_MOD_SWAP,
                          {{"target", {1, 3, kSwapSide, kSwapSide}}, {"source", {1, 3, kSwapSide, kSwapSide}}}, kRepeats);
        if (faces < 1 || detect_run < 0 || recognize_run < 0 || swap_run < 0) why_not = "pieces could not be timed";
    }

    ~JobSetup() {
        kestrix_shutdown();
        kestrix_set_detector("scrfd");
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }

    // Three photos side by side on a dark gradient, saved as the job's JPEG target.
    bool write_target() {
        image_ptr frame(kx_image_create(kFrameW, kFrameH, 3));
        for (int y = 0; y < kFrameH; ++y)
            for (int x = 0; x < kFrameW; ++x) {
                uint8_t *p = frame->data + ((size_t)y * kFrameW + x) * 3;
                p[0] = (uint8_t)(20 + x * 40 / kFrameW);
                p[1] = (uint8_t)(20 + y * 40 / kFrameH);
                p[2] = 40;
            }
        const char *photos[] = {"sample_01.jpg", "sample_02.jpg", "sample_03.jpg"};
        for (int k = 0; k < 3; ++k) {
            image_ptr full(kx_image_load(data(photos[k]).c_str()));
            image_ptr small(full ? kx_image_resize(full.get(), kPhotoSide, kPhotoSide) : nullptr);
            if (!small) {
                why_not = "sample photos missing";
                return false;
            }
            const int left = (kPhotoStep - kPhotoSide) / 2 + k * kPhotoStep;
            for (int y = 0; y < kPhotoSide; ++y)
                memcpy(frame->data + ((size_t)(kPhotoTop + y) * kFrameW + left) * 3,
                       small->data + (size_t)y * kPhotoSide * 3, (size_t)kPhotoSide * 3);
        }
        if (kx_image_save(frame.get(), target.c_str()) != 0) {
            why_not = "target could not be written";
            return false;
        }
        return true;
    }

    // Each step of the job on its own, over the same images and faces.
    void measure_pieces() {
        image_ptr src(kx_image_load(source.c_str())), tgt(kx_image_load(target.c_str()));
        decode = mean_ms([&] {
            kx_image_free(kx_image_load(source.c_str()));
            kx_image_free(kx_image_load(target.c_str()));
        });
        encode = mean_ms([&] { kx_image_save(tgt.get(), output.c_str()); });
        std::unique_ptr<kx_face_list> list(new kx_face_list), src_list(new kx_face_list);
        detect_target = mean_ms([&] { faces = kx_detect_faces(tgt.get(), kDetectSide, list.get(), kx_get_detector_score()); });
        detect_source = mean_ms([&] { kx_detect_faces(src.get(), kDetectSide, src_list.get(), kx_get_detector_score()); });
        if (faces < 1 || src_list->count < 1) return;
        kx_recognize_face(src.get(), &src_list->faces[0]);

        const kx_mask_padding pad{0, 0, 0, 0};
        std::vector<float> plane((size_t)kSwapSide * kSwapSide);
        kx_set_output_source(swap_output);
        for (int i = 0; i < faces; ++i) {
            const kx_face &face = list->faces[i];
            float m[6];
            image_ptr face_crop(kx_warp_face_by_landmarks(tgt.get(), face.kps5, WARP_TEMPLATE_FFHQ_512, kSwapSide,
                                                          kSwapSide, m));
            crop += mean_ms([&] {
                kx_image_free(kx_warp_face_by_landmarks(tgt.get(), face.kps5, WARP_TEMPLATE_FFHQ_512, kSwapSide,
                                                        kSwapSide, nullptr));
            });
            mask += mean_ms([&] { kx_create_box_mask(kSwapSide, kSwapSide, &pad, plane.data(), kMaskBlur); });
            paste += mean_ms([&] { kx_image_free(kx_paste_back(tgt.get(), face_crop.get(), plane.data(), m)); });
            swap_outside += mean_ms([&] {
                kx_image_free(kx_swap_face(&src_list->faces[0], &face, tgt.get(), src.get(), &pad, kMaskBlur));
            });
        }
        kx_set_output_source(nullptr);
        crop /= faces;
        mask /= faces;
        paste /= faces;
        swap_outside /= faces;
    }
};

JobSetup &setup() {
    static JobSetup s;
    return s;
}

void BM_FaceSwapJob1080p(benchmark::State &state) {
    JobSetup &s = setup();
    if (!s.why_not.empty()) {
        state.SkipWithError(s.why_not.c_str());
        return;
    }
    double total = 0;
    for (auto _ : state) {
        kxb::mute_log();
        const auto t0 = clock_type::now();
        const int rc = face_swap(s.source.c_str(), s.target.c_str(), s.output.c_str());
        total += ms_since(t0);
        kxb::unmute_log();
        if (rc != 0) {
            state.SkipWithError(kestrix_get_error());
            return;
        }
    }
    const double job = total / (double)state.iterations();
    const double model = 2 * s.detect_run + s.recognize_run + s.faces * s.swap_run;
    const double outside_per_face = (job - model) / s.faces;
    state.counters["faces"] = s.faces;
    state.counters["job_ms"] = job;
    state.counters["model_ms"] = model;
    state.counters["outside_ms_per_face"] = outside_per_face;
    // Job-level pieces, once per job.
    state.counters["decode_ms"] = s.decode;
    state.counters["encode_ms"] = s.encode;
    state.counters["detect_outside_ms"] = s.detect_target + s.detect_source - 2 * s.detect_run;
    // Per-face pieces: the swap step without its run, and inside it crop, box mask, paste back.
    state.counters["swap_outside_ms"] = s.swap_outside;
    state.counters["crop_ms"] = s.crop;
    state.counters["mask_blur_ms"] = s.mask;
    state.counters["paste_ms"] = s.paste;
    state.counters["paste_share"] = s.paste / outside_per_face;
    state.counters["mask_blur_share"] = s.mask / outside_per_face;
}
BENCHMARK(BM_FaceSwapJob1080p)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
