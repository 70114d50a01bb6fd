// libFuzzer targets: arbitrary output tensors through the model decoders. Every module is
// loaded once, at start, on engines of this harness (a stand-in model, any loadable graph);
// the session seam then replaces each run with tensors whose shapes and values come from the
// fuzz input, so every decoder sees outputs that are too small, too large, of the wrong rank,
// empty, NaN or huge. Built once per detector family (the detector at a 32-pixel input: the
// small layouts of the same decoding, so a run takes microseconds), once for the face modules
// and once for the frame modules (whose crops have fixed sizes). At exit each build prints its
// runs per decoder.
#include <onnxruntime_c_api.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal.h"
#include "runtime/engine.h"
#include "runtime/ort_session.h"

namespace {

enum target_id {
    T_SCRFD, T_YOLOFACE, T_YUNET, T_LANDMARKS, T_RECOGNIZER, T_SWAP_UNIFACE, T_SWAP_INSWAPPER,
    T_SWAP_BLENDSWAP, T_SWAP_SIMSWAP, T_ENHANCER, T_OCCLUDER, T_PARSER, T_COLORIZER, T_UPSCALER,
    T_COUNT
};
const char *const TARGET_NAMES[T_COUNT] = {"scrfd",     "yoloface", "yunet",    "landmarks", "recognizer",
                                           "uniface",   "inswapper", "blendswap", "simswap",  "enhancer",
                                           "occluder",  "parser",    "colorizer", "upscaler"};

// The decoders of this build (KX_FUZZ_FIRST..KX_FUZZ_LAST): one detector family, the face
// modules, or the frame modules, so the slow fixed crops of one group cost the others nothing.
constexpr int kFirst = KX_FUZZ_FIRST, kLast = KX_FUZZ_LAST;
static_assert(kFirst <= kLast && kLast < T_COUNT, "a range of targets");

// The detector's input side: every stride keeps whole cells (32 / 32 = 1), and the layouts
// (42 scrfd anchors, 21 yunet cells) are the 640-pixel ones in small; the frame's resize to it
// is most of a run.
constexpr int kDetectSide = 32;
constexpr size_t kMaxOutputs = 16;
constexpr int64_t kMaxFreeValues = 1 << 14;  // a random shape's values: enough for every layout mistake
constexpr int kMargin = 24;  // the upscaler's tile margin (frame_enhancer.cpp)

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
std::vector<float> g_buffers[kMaxOutputs];     // kept between runs: no allocation once grown
std::vector<std::vector<int64_t>> g_contract;  // the shapes the current decoder expects
uint64_t g_runs[T_COUNT];

// `n` values repeating the first `k` of `buf`, by doubling copies (a loop per value would cost
// more than the decoders under the fuzzer's instrumentation).
void repeat_fill(float *buf, int64_t k, int64_t n) {
    for (int64_t have = k; have < n; have *= 2) memcpy(buf + have, buf, (size_t)(have < n - have ? have : n - have) * sizeof(float));
}

// Supplies outputs shaped by the fuzz input: the contract shape, one value short of it, or a
// small random shape; values are fuzz floats repeated to fill the tensor.
int fuzz_outputs(kx_module_id, size_t n_requested, std::vector<kx_output> *outputs) {
    const size_t n = n_requested ? n_requested : (size_t)(byte(g_in) % kMaxOutputs);
    if (n > kMaxOutputs || byte(g_in) % 16 == 0) return -1;  // the run fails
    float pattern[32];
    const int k = 1 + byte(g_in) % 32;
    for (int i = 0; i < k; ++i) pattern[i] = number(g_in);
    for (size_t i = 0; i < n; ++i) {
        kx_output out{nullptr, 0, {}};
        const uint8_t mode = byte(g_in) % 3;
        if (i < g_contract.size() && mode < 2) {
            out.shape = g_contract[i];
            if (mode == 1 && !out.shape.empty() && out.shape.back() > 0) out.shape.back() -= 1;
        } else {
            int64_t values = 1;
            for (int d = 0, rank = byte(g_in) % 5; d < rank; ++d) {
                int64_t side = byte(g_in) % 70;
                if (values * side > kMaxFreeValues) side = kMaxFreeValues / values;
                out.shape.push_back(side);
                values *= side > 0 ? side : 1;
            }
        }
        int64_t count = 1;
        for (int64_t d : out.shape) count *= d;
        out.count = count;
        std::vector<float> &buf = g_buffers[i];
        if (buf.size() < (size_t)count + 32) buf.resize((size_t)count + 32);
        memcpy(buf.data(), pattern, sizeof pattern);
        repeat_fill(buf.data(), k, count);
        out.data = buf.data();
        outputs->push_back(std::move(out));
    }
    return 0;
}

std::string g_model;  // a loadable stand-in model
std::string g_dir;
kx_engine g_detect[3];  // one per detector family
kx_engine g_faces;      // every other module

// The stand-in under `name` (the detector's family comes from the file name).
std::string model_as(const char *name) {
    const std::string path = g_dir + "/" + name;
    std::error_code ec;
    std::filesystem::copy_file(g_model, path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) abort();
    return path;
}

std::vector<int64_t> per_stride(int stride, int per_cell, int values) {
    return {1, (int64_t)(kDetectSide / stride) * (kDetectSide / stride) * per_cell, values};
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

void print_runs() {
    fprintf(stderr, "[fuzz_decoders] runs per decoder:");
    for (int t = kFirst; t <= kLast; ++t) fprintf(stderr, " %s=%llu", TARGET_NAMES[t], (unsigned long long)g_runs[t]);
    fprintf(stderr, "\n");
}

// Every session and the runtime released before the process's static objects go: the sessions'
// worker threads must have ended by then (one still running read freed runtime data at exit).
void release_engines() {
    for (kx_engine *e : {&g_detect[0], &g_detect[1], &g_detect[2], &g_faces}) {
        if (!e->rt) continue;
        for (kx_model *m : {&e->detector, &e->landmarker, &e->recognizer, &e->swapper, &e->face_enhancer,
                            &e->occluder, &e->parser, &e->colorizer, &e->upscaler})
            kx_model_release(e->rt->ort, m);
        kx_runtime_release();
        e->rt = nullptr;
    }
}

void must(int rc) {
    if (rc != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *model = getenv("KX_FUZZ_MODEL");
    g_model = model ? model : "build-fuzz/models/plumbing_double.onnx";
    char tmpl[] = "/tmp/kx-fuzz-models-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_dir = tmpl;
    kestrix_set_log_callback([](int, const char *, void *) {}, nullptr);  // the decoders' lines by the million
    static const char *const DETECTORS[3] = {"scrfd_2.5g.onnx", "yoloface_8n.onnx", "yunet_2023mar.onnx"};
    for (int f = 0; f < 3; ++f)
        if (f >= kFirst && f <= kLast) must(kx_detect_load(g_detect[f], model_as(DETECTORS[f]).c_str()));
    if (kLast >= T_LANDMARKS) {
        kx_engine &e = g_faces;
        must(kx_detect_load(e, model_as(DETECTORS[0]).c_str()));  // the landmarker and recognizer need one
        must(kx_landmark68_load(e, model_as("lm.onnx").c_str(), false));
        must(kx_recognize_load(e, model_as("rec.onnx").c_str()));
        must(kx_swap_load(e, model_as("swap.onnx").c_str(), "uniface"));
        must(kx_face_enhancer_load(e, model_as("enh.onnx").c_str(), false));
        must(kx_occluder_load(e, model_as("occ.onnx").c_str(), false));
        must(kx_parser_load(e, model_as("parse.onnx").c_str(), false));
        must(kx_colorizer_load(e, model_as("col.onnx").c_str(), false));
        must(kx_upscaler_load(e, e.upscaler, model_as("up.onnx").c_str(), 2));
        // Free tiles, one per small frame: the stand-in's own 4 x 4 input leaves no room.
        e.upscaler.input_shapes = {{1, 3, -1, -1}};
    }
    kx_set_output_source(fuzz_outputs);
    atexit(print_runs);
    atexit(release_engines);  // runs first
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    g_in = reader{data, size, 0};
    const int target = kFirst + byte(g_in) % (kLast - kFirst + 1);
    ++g_runs[target];
    // Detector frames mostly with the longer side at the input's (the letterbox is then a copy,
    // and the decoders get the time), else of any size about it; the other modules take any.
    const uint8_t ws = byte(g_in), hs = byte(g_in);
    int w = 8 + ws % 40, h = 8 + hs % 40;
    if (target <= T_YUNET && (ws & 0xF0)) (ws & 1 ? w : h) = kDetectSide;
    if (target <= T_YUNET && (ws & 0xF0) && (w > kDetectSide || h > kDetectSide)) w = h = kDetectSide;
    kx_image *im = kx_image_create(w, h, 3);
    if (!im) abort();
    // The frame repeats the input's bytes (copies: a loop per byte costs more than a decoder).
    const size_t frame = (size_t)w * h * 3;
    for (size_t at = 0; at < frame; at += size) memcpy(im->data + at, data, frame - at < size ? frame - at : size);
    kx_face face{};
    if (target > T_YUNET) face = fuzz_face(g_in, im);
    kx_mask_padding pad{0, 0, 0, 0};
    kx_image *out = nullptr;
    static const char *const SWAP_TYPES[] = {"uniface", "inswapper", "blendswap", "simswap"};
    kx_engine &e = g_faces;

    g_contract.clear();
    switch (target) {
    case T_SCRFD: case T_YOLOFACE: case T_YUNET: {
        if (target == T_SCRFD) {
            for (int v : {1, 4, 10})
                for (int s : {8, 16, 32}) g_contract.push_back(per_stride(s, 2, v));
        } else if (target == T_YOLOFACE) {
            g_contract.push_back({1, 20, per_stride(8, 1, 1)[1] + per_stride(16, 1, 1)[1] + per_stride(32, 1, 1)[1]});
        } else {
            for (int v : {1, 1, 4, 10})
                for (int s : {8, 16, 32}) g_contract.push_back(per_stride(s, 1, v));
        }
        static kx_face_list list;  // 300 KB: once
        const int n = kx_detect_run(g_detect[target], im, kDetectSide, &list, number(g_in));
        if (n > KX_MAX_FACES || n < -1 || (n >= 0 && list.count != n)) abort();
        for (int i = 1; i < n; ++i)  // best first
            if (list.faces[i].score > list.faces[i - 1].score) abort();
        break;
    }
    case T_LANDMARKS:
        g_contract = {{1, 68, 3}, {1, 68, 64, 64}};
        kx_landmark68_run(e, im, &face);
        break;
    case T_RECOGNIZER:
        g_contract = {{1, 512}};
        kx_recognize_run(e, im, &face);
        break;
    case T_SWAP_UNIFACE: case T_SWAP_INSWAPPER: case T_SWAP_BLENDSWAP: case T_SWAP_SIMSWAP: {
        snprintf(e.swap_type, sizeof e.swap_type, "%s", SWAP_TYPES[target - T_SWAP_UNIFACE]);
        const int side = target == T_SWAP_INSWAPPER ? 128 : 256;
        g_contract = {{1, 3, side, side}};
        out = kx_swap_run(e, &face, &face, im, im, &pad, 0.3f);
        break;
    }
    case T_ENHANCER:
        g_contract = {{1, 3, 512, 512}};
        out = kx_face_enhance_run(e, &face, im, &pad, number(g_in), 0.3f);
        break;
    case T_OCCLUDER: {
        g_contract = {{1, 3, 4, 1}};
        std::vector<float> mask((size_t)w * h);
        kx_occlusion_run(e, im, mask.data());
        break;
    }
    case T_PARSER: {
        g_contract = {{1, 1 + byte(g_in) % 20, 512, 512}};
        std::vector<float> mask((size_t)w * h);
        kx_region_run(e, im, mask.data());
        break;
    }
    case T_COLORIZER:
        g_contract = {{1, 2, 512, 512}};
        out = kx_colorize_run(e, im, number(g_in));
        break;
    case T_UPSCALER:
        g_contract = {{1, 3, 2 * (h + 2 * kMargin), 2 * (w + 2 * kMargin)}};
        out = kx_upscale_run(e, e.upscaler, im, number(g_in));
        break;
    }
    if (out && (out->channels != 3 || out->width <= 0)) abort();
    kx_image_free(out);
    kx_image_free(im);
    return 0;
}
