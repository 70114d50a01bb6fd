// Face swapper on a 1920 x 1080 frame with the 256 uniface fixture: the whole call, the call
// with the model run taken out (outputs handed in through the session seam), and the pieces of
// the module's own work (crops, box mask with its 57-tap blur, paste back, model masks).
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "internal.h"
#include "runtime/ort_session.h"

namespace {

constexpr int kFrameW = 1920, kFrameH = 1080;
constexpr int kCrop = 256;
constexpr int kParserSide = 512, kParserClasses = 19;

const OrtApi *api() { return OrtGetApiBase()->GetApi(22); }
std::string model(const char *name) { return std::string(KX_TEST_MODEL_DIR) + "/" + name; }

struct image_deleter {
    void operator()(kx_image *im) const { kx_image_free(im); }
};
using image_ptr = std::unique_ptr<kx_image, image_deleter>;

image_ptr pattern(int w, int h) {
    image_ptr im(kx_image_create(w, h, 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *p = im->data + ((size_t)y * w + x) * 3;
            p[0] = (uint8_t)(x * 255 / w);
            p[1] = (uint8_t)(y * 255 / h);
            p[2] = (uint8_t)((x ^ y) & 0xff);
        }
    return im;
}

// A face about 400 pixels wide, slightly turned, off the frame's centre.
kx_face bench_face(float cx, float cy) {
    kx_face face{};
    const float size = 400.0f, c = std::cos(0.1f), s = std::sin(0.1f);
    for (int i = 0; i < 5; ++i) {
        const float dx = (WARP_TEMPLATE_FFHQ_512[2 * i] - 0.5f) * size;
        const float dy = (WARP_TEMPLATE_FFHQ_512[2 * i + 1] - 0.5f) * size;
        face.kps5[2 * i] = cx + c * dx - s * dy;
        face.kps5[2 * i + 1] = cy + s * dx + c * dy;
    }
    return face;
}

// Runs `fn` with standard error sent to /dev/null (the loaded lines of the inits).
template <class F>
void quietly(F &&fn) {
    fflush(stderr);
    const int saved = dup(2), null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 2);
    fn();
    fflush(stderr);
    if (saved >= 0) dup2(saved, 2);
    if (saved >= 0) close(saved);
    if (null_fd >= 0) close(null_fd);
}

struct Scene {
    image_ptr frame = pattern(kFrameW, kFrameH);
    image_ptr source = pattern(640, 640);
    kx_face target = bench_face(1100.0f, 500.0f);
    kx_face source_face = bench_face(320.0f, 320.0f);
    kx_mask_padding pad{0, 0, 0, 0};
};

// Model outputs for the seam: a mid-gray swapped crop, a half-visible occlusion plane and
// parser scores where class 1 (a face region) wins on the left half.
std::vector<float> g_swap_out((size_t)3 * kCrop * kCrop, 0.5f);
std::vector<float> g_occ_out;
std::vector<float> g_parser_out;

int seam_outputs(kx_module_id id, size_t, std::vector<kx_output> *outputs) {
    switch (id) {
    case KX_MOD_SWAP:
        outputs->push_back({g_swap_out.data(), (int64_t)g_swap_out.size(), {1, 3, kCrop, kCrop}});
        return 0;
    case KX_MOD_OCCLUDER:
        outputs->push_back({g_occ_out.data(), (int64_t)g_occ_out.size(), {(int64_t)g_occ_out.size()}});
        return 0;
    case KX_MOD_PARSER:
        outputs->push_back({g_parser_out.data(), (int64_t)g_parser_out.size(),
                            {1, kParserClasses, kParserSide, kParserSide}});
        return 0;
    default:
        return -1;
    }
}

void fill_mask_outputs() {
    if (!g_parser_out.empty()) return;
    g_occ_out.assign((size_t)48 * 64, 0.0f);  // occluder_red_visible: 48 x 64
    for (size_t i = 0; i < g_occ_out.size(); ++i) g_occ_out[i] = (i % 64) < 32 ? 1.0f : 0.0f;
    const size_t plane = (size_t)kParserSide * kParserSide;
    g_parser_out.assign(plane * kParserClasses, -1.0f);
    for (size_t i = 0; i < plane; ++i) {
        g_parser_out[i] = 0.0f;                                           // class 0
        g_parser_out[plane + i] = (i % kParserSide) < 256 ? 1.0f : -1.0f;  // class 1
    }
}

void load_swapper() {
    quietly([] { kx_swap_init(model("swapper_tint_uniface.onnx").c_str(), "uniface", api()); });
}

void BM_SwapFace(benchmark::State &state) {
    Scene s;
    load_swapper();
    for (auto _ : state) {
        kx_image *out = kx_swap_face(&s.source_face, &s.target, s.frame.get(), s.source.get(), &s.pad, 0.3f);
        benchmark::DoNotOptimize(out);
        kx_image_free(out);
    }
    kx_swap_shutdown();
}
BENCHMARK(BM_SwapFace)->Unit(benchmark::kMillisecond);

// Everything but the model: crops, tensors, box mask, decode, paste back.
void BM_SwapFaceOutsideModel(benchmark::State &state) {
    Scene s;
    load_swapper();
    const bool masks = state.range(0) != 0;
    if (masks) {
        fill_mask_outputs();
        quietly([] {
            kx_occluder_init(model("occluder_red_visible.onnx").c_str(), api());
            kx_parser_init(model("parser_red_blue_regions.onnx").c_str(), api());
        });
    }
    kx_set_output_source(seam_outputs);
    for (auto _ : state) {
        kx_image *out = kx_swap_face(&s.source_face, &s.target, s.frame.get(), s.source.get(), &s.pad, 0.3f);
        benchmark::DoNotOptimize(out);
        kx_image_free(out);
    }
    kx_set_output_source(nullptr);
    kx_occluder_shutdown();
    kx_parser_shutdown();
    kx_swap_shutdown();
    state.SetLabel(masks ? "with occluder and parser" : "box mask only");
}
BENCHMARK(BM_SwapFaceOutsideModel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- pieces ----------------------------------------------------------------------------------

void BM_TargetCrop256(benchmark::State &state) {
    Scene s;
    float m[6];
    for (auto _ : state) {
        kx_image *crop = kx_warp_face_by_landmarks(s.frame.get(), s.target.kps5, WARP_TEMPLATE_FFHQ_512, kCrop,
                                                   kCrop, m);
        benchmark::DoNotOptimize(crop);
        kx_image_free(crop);
    }
}
BENCHMARK(BM_TargetCrop256)->Unit(benchmark::kMicrosecond);

// Blur 0.3 on 256: a 19-pixel border and a 57-tap separable Gaussian.
void BM_BoxMask256(benchmark::State &state) {
    std::vector<float> mask((size_t)kCrop * kCrop);
    const kx_mask_padding pad{0, 0, 0, 0};
    for (auto _ : state) {
        kx_create_box_mask(kCrop, kCrop, &pad, mask.data(), 0.3f);
        benchmark::DoNotOptimize(mask.data());
    }
}
BENCHMARK(BM_BoxMask256)->Unit(benchmark::kMicrosecond);

void BM_PasteBack1080p(benchmark::State &state) {
    Scene s;
    float m[6];
    image_ptr crop(kx_warp_face_by_landmarks(s.frame.get(), s.target.kps5, WARP_TEMPLATE_FFHQ_512, kCrop, kCrop, m));
    std::vector<float> mask((size_t)kCrop * kCrop);
    kx_create_box_mask(kCrop, kCrop, &s.pad, mask.data(), 0.3f);
    for (auto _ : state) {
        kx_image *out = kx_paste_back(s.frame.get(), crop.get(), mask.data(), m);
        benchmark::DoNotOptimize(out);
        kx_image_free(out);
    }
}
BENCHMARK(BM_PasteBack1080p)->Unit(benchmark::kMicrosecond);

// The frame copy every paste back starts from, for scale.
void BM_FrameClone1080p(benchmark::State &state) {
    Scene s;
    for (auto _ : state) {
        kx_image *out = kx_image_clone(s.frame.get());
        benchmark::DoNotOptimize(out);
        kx_image_free(out);
    }
}
BENCHMARK(BM_FrameClone1080p)->Unit(benchmark::kMicrosecond);

// Softening of a model mask at crop size: clamp, 31-tap blur, remap.
void BM_MaskBlurRemap256(benchmark::State &state) {
    std::vector<float> mask((size_t)kCrop * kCrop);
    for (auto _ : state) {
        for (size_t i = 0; i < mask.size(); ++i) mask[i] = (i % kCrop) < kCrop / 2 ? 1.0f : 0.0f;
        kx_mask_blur_remap(mask.data(), kCrop, kCrop);
        benchmark::DoNotOptimize(mask.data());
    }
}
BENCHMARK(BM_MaskBlurRemap256)->Unit(benchmark::kMicrosecond);

}  // namespace
