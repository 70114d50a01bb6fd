// libFuzzer target: arbitrary output tensors through every model decoder. Each module is
// loaded with a stand-in model (any loadable graph); the session seam then replaces its runs
// with tensors whose shapes and values come from the fuzz input, so every decoder sees outputs
// that are too small, of the wrong rank, empty, NaN or huge.
#include <onnxruntime_c_api.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "runtime/ort_session.h"

namespace {

// What a run of each decoder reads when its model keeps its contract (element counts).
enum target_id {
    T_SCRFD, T_YOLOFACE, T_YUNET, T_LANDMARKS, T_RECOGNIZER, T_SWAP_UNIFACE, T_SWAP_INSWAPPER,
    T_SWAP_BLENDSWAP, T_SWAP_SIMSWAP, T_ENHANCER, T_OCCLUDER, T_PARSER, T_COLORIZER, T_UPSCALER,
    T_COUNT
};

constexpr int kSide = 640;
constexpr size_t kMaxOutputs = 16;

// The fuzz input, read front to back; past its end every read gives zero.
struct reader {
    const uint8_t *data;
    size_t size, pos;
};

uint8_t byte(reader &r) { return r.pos < r.size ? r.data[r.pos++] : 0; }
float number(reader &r) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= (uint32_t)byte(r) << (8 * i);
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

reader g_in;
std::vector<std::vector<float>> g_buffers;
std::vector<std::vector<int64_t>> g_contract;  // the shapes the current target expects
const OrtApi *g_api = nullptr;
bool g_ready = false;

// Supplies outputs shaped by the fuzz input: the contract shape, one value short of it, or a
// small random shape; values are fuzz floats repeated to fill the tensor.
int fuzz_outputs(kx_module_id, size_t n_requested, std::vector<kx_output> *outputs) {
    size_t n = n_requested ? n_requested : (size_t)(byte(g_in) % kMaxOutputs);
    if (byte(g_in) % 16 == 0) return -1;  // the run fails
    g_buffers.assign(n, {});
    std::vector<float> pattern;
    for (int i = 0, k = 1 + byte(g_in) % 32; i < k; ++i) pattern.push_back(number(g_in));
    for (size_t i = 0; i < n; ++i) {
        kx_output out{nullptr, 0, {}};
        const uint8_t mode = byte(g_in) % 3;
        if (i < g_contract.size() && mode < 2) {
            out.shape = g_contract[i];
            if (mode == 1 && !out.shape.empty() && out.shape.back() > 0) out.shape.back() -= 1;
        } else {
            for (int d = 0, rank = byte(g_in) % 5; d < rank; ++d) out.shape.push_back(byte(g_in) % 70);
        }
        int64_t count = 1;
        for (int64_t d : out.shape) count *= d;
        out.count = count;
        g_buffers[i].resize((size_t)count);
        for (int64_t k = 0; k < count; ++k) g_buffers[i][(size_t)k] = pattern[(size_t)k % pattern.size()];
        out.data = g_buffers[i].data();
        outputs->push_back(std::move(out));
    }
    return 0;
}

std::string g_model;  // a loadable stand-in model
std::string g_dir;

std::string model_as(const char *name) {
    std::string path = g_dir + "/" + name;
    std::string cmd = "cp '" + g_model + "' '" + path + "'";
    if (system(cmd.c_str()) != 0) abort();
    return path;
}

std::vector<int64_t> per_stride(int stride, int per_cell, int values) {
    return {1, (int64_t)(kSide / stride) * (kSide / stride) * per_cell, values};
}

void load_detector(const char *file) {
    kx_landmark68_shutdown();
    kx_recognize_shutdown();
    kx_detect_shutdown();
    if (kx_detect_init(model_as(file).c_str(), g_api) != 0) abort();
    if (kx_landmark68_init(model_as("lm.onnx").c_str(), g_api) != 0) abort();
    if (kx_recognize_init(model_as("rec.onnx").c_str(), g_api) != 0) abort();
}

kx_face fuzz_face(reader &r, const kx_image *im) {
    kx_face face{};
    const float cx = im->width / 2.0f, cy = im->height / 2.0f;
    const float base[10] = {cx - 6, cy - 4, cx + 6, cy - 4, cx, cy, cx - 5, cy + 6, cx + 5, cy + 6};
    const bool wild = byte(r) % 4 == 0;  // sometimes raw fuzz floats (NaN, huge) as key points
    for (int i = 0; i < 10; ++i) face.kps5[i] = face.kps[i] = wild ? number(r) : base[i] + (float)(int8_t)byte(r) / 8;
    const float box[4] = {cx - 10, cy - 10, cx + 10, cy + 10};
    for (int i = 0; i < 4; ++i) face.box[i] = wild ? number(r) : box[i];
    for (int i = 0; i < 512; ++i) face.embedding[i] = face.normed_embedding[i] = (float)(i % 7) / 7;
    return face;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *model = getenv("KX_FUZZ_MODEL");
    g_model = model ? model : "build-fuzz/models/plumbing_double.onnx";
    char tmpl[] = "/tmp/kx-fuzz-models-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_dir = tmpl;
    g_api = OrtGetApiBase()->GetApi(22);
    kx_set_output_source(fuzz_outputs);
    if (kx_enhance_init(model_as("enh.onnx").c_str(), g_api) || kx_occluder_init(model_as("occ.onnx").c_str(), g_api) ||
        kx_parser_init(model_as("parse.onnx").c_str(), g_api) ||
        kx_colorizer_init(model_as("col.onnx").c_str(), g_api) ||
        kx_frame_enhancer_init(model_as("up.onnx").c_str(), 2, g_api))
        abort();
    g_ready = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_ready || size < 2) return 0;
    g_in = reader{data, size, 0};
    const int target = byte(g_in) % T_COUNT;
    const int w = 8 + byte(g_in) % 40, h = 8 + byte(g_in) % 40;
    kx_image *im = kx_image_create(w, h, 3);
    for (int i = 0; i < w * h * 3; ++i) im->data[i] = (uint8_t)(i * 31 + data[i % size]);
    kx_face face = fuzz_face(g_in, im);
    kx_mask_padding pad{0, 0, 0, 0};
    kx_image *out = nullptr;
    static const char *const SWAP_TYPES[] = {"uniface", "inswapper", "blendswap", "simswap"};

    g_contract.clear();
    switch (target) {
    case T_SCRFD: case T_YOLOFACE: case T_YUNET: {
        static int loaded = -1;
        static const char *const FILES[] = {"scrfd_2.5g.onnx", "yoloface_8n.onnx", "yunet_2023mar.onnx"};
        if (loaded != target) { load_detector(FILES[target]); loaded = target; }
        if (target == T_SCRFD) {
            for (int v : {1, 4, 10})
                for (int s : {8, 16, 32}) g_contract.push_back(per_stride(s, 2, v));
        } else if (target == T_YOLOFACE) {
            g_contract.push_back({1, 20, 8400});
        } else {
            for (int v : {1, 1, 4, 10})
                for (int s : {8, 16, 32}) g_contract.push_back(per_stride(s, 1, v));
        }
        kx_face_list *list = (kx_face_list *)malloc(sizeof(kx_face_list));
        const int n = kx_detect_faces(im, kSide, list, number(g_in));
        if (n > KX_MAX_FACES || n < -1) abort();
        free(list);
        break;
    }
    case T_LANDMARKS:
        g_contract = {{1, 68, 3}, {1, 68, 64, 64}};
        kx_detect_landmark68(im, &face);
        break;
    case T_RECOGNIZER:
        g_contract = {{1, 512}};
        kx_recognize_face(im, &face);
        break;
    case T_SWAP_UNIFACE: case T_SWAP_INSWAPPER: case T_SWAP_BLENDSWAP: case T_SWAP_SIMSWAP: {
        const char *type = SWAP_TYPES[target - T_SWAP_UNIFACE];
        static int loaded = -1;
        if (loaded != target) {
            loaded = target;
            kx_swap_shutdown();
            if (kx_swap_init(model_as("swap.onnx").c_str(), type, g_api) != 0) abort();
        }
        const int side = target == T_SWAP_INSWAPPER ? 128 : 256;
        g_contract = {{1, 3, side, side}};
        out = kx_swap_face(&face, &face, im, im, &pad, 0.3f);
        break;
    }
    case T_ENHANCER:
        g_contract = {{1, 3, 512, 512}};
        out = kx_enhance_face(&face, im, &pad, number(g_in), 0.3f);
        break;
    case T_OCCLUDER: {
        g_contract = {{1, 3, 4, 1}};
        std::vector<float> mask((size_t)w * h);
        kx_create_occlusion_mask(im, mask.data());
        break;
    }
    case T_PARSER: {
        g_contract = {{1, 1 + byte(g_in) % 20, 512, 512}};
        std::vector<float> mask((size_t)w * h);
        kx_create_region_mask(im, mask.data());
        break;
    }
    case T_COLORIZER:
        g_contract = {{1, 2, 512, 512}};
        out = kx_colorize_frame(im, number(g_in));
        break;
    case T_UPSCALER:
        g_contract = {{1, 3, 256, 256}};
        out = kx_enhance_frame(im, number(g_in));
        break;
    }
    if (out && (out->channels != 3 || out->width <= 0)) abort();
    kx_image_free(out);
    kx_image_free(im);
    g_buffers.clear();
    return 0;
}
