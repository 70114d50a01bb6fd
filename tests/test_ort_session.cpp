// Runtime plumbing: loading, binding by index and by name, output checks, failure lines, the
// shared runtime and the log hook.
#include <string>
#include <thread>
#include <vector>

#include "runtime/ort_session.h"
#include "test_util.h"

namespace {

// A model loaded on the process's runtime, released with it.
struct Model {
    const kx_runtime *rt = kx_runtime_acquire(0);
    kx_model model;
    ~Model() {
        // The model goes first, because its release still calls through rt->ort; the runtime is
        // given back only after that.
        kx_model_release(rt->ort, &model);
        kx_runtime_release();
    }
    // Returns 0 on success and -1 on failure. In the tests below, optional changes the log level
    // of an absent file, not the result.
    int load(kx_module_id id, const std::string &path, bool optional = false) {
        return kx_model_load(*rt, id, path.c_str(), optional, &model);
    }
    // need gives the smallest acceptable value count for output 0; null asks for no minimum.
    kx_run_result run(kx_module_id id, const kx_input *in, size_t n, const int64_t *need) {
        return kx_model_run(*rt, id, model, in, n, 1, need);
    }
};

TEST(OrtSession, RunsAModelOverCallerBuffers) {
    Model s;
    ASSERT_EQ(s.load(KX_MOD_COLORIZER, kxt::model("plumbing_double.onnx")), 0);
    std::vector<float> in(48);
    // Distinct values from -5 to 42, so a shifted or reordered output fails the comparison as
    // surely as a wrong factor.
    for (size_t i = 0; i < in.size(); ++i) in[i] = (float)i - 5.0f;
    const int64_t shape[] = {1, 3, 4, 4};
    // A null name binds the input by position. The struct holds pointers to the values and the
    // shape, so both must stay alive until the run is over.
    kx_input input{nullptr, in.data(), (int64_t)in.size(), shape, 4};
    const int64_t need[] = {48};
    kx_run_result r = s.run(KX_MOD_COLORIZER, &input, 1, need);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_EQ(r.outputs[0].count, 48);
    EXPECT_EQ(r.outputs[0].shape, (std::vector<int64_t>{1, 3, 4, 4}));
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(r.outputs[0].data[i], 2.0f * in[i]);
}

TEST(OrtSession, BindsInputsByNameInAnyDeclaredOrder) {
    Model s;
    ASSERT_EQ(s.load(KX_MOD_SWAP, kxt::model("plumbing_named.onnx")), 0);  // declares target, source
    EXPECT_EQ(s.model.input_names, (std::vector<std::string>{"target", "source"}));
    float source[4] = {1, 2, 3, 4}, target[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    const int64_t shape[] = {1, 4};
    // Passed in the opposite order to the declaration. The sum tells the two apart: the first
    // value is 0.5 + 10 x 1 = 10.5, while binding by position would give 1 + 10 x 0.5 = 6.
    const kx_input inputs[] = {{"source", source, 4, shape, 2}, {"target", target, 4, shape, 2}};
    kx_run_result r = s.run(KX_MOD_SWAP, inputs, 2, nullptr);
    ASSERT_TRUE(r.ok);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(r.outputs[0].data[i], target[i] + 10.0f * source[i]);
}

TEST(OrtSession, AnInputWithoutATensorFailsWithALine) {
    Model s;
    ASSERT_EQ(s.load(KX_MOD_SWAP, kxt::model("plumbing_named.onnx")), 0);
    float source[4] = {};
    const int64_t shape[] = {1, 4};
    // Only one of the two declared inputs is given; the failure names the one left without a
    // tensor.
    const kx_input inputs[] = {{"source", source, 4, shape, 2}};
    kx_run_result r;
    std::string err = kxt::capture_stderr([&] { r = s.run(KX_MOD_SWAP, inputs, 1, nullptr); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(err, "[face_swap] Model input \"target\" is not one this module provides\n");
}

TEST(OrtSession, AnOutputSmallerThanTheDecoderReadsFails) {
    Model s;
    ASSERT_EQ(s.load(KX_MOD_FACE_ENHANCE, kxt::model("plumbing_short.onnx")), 0);
    float in[4] = {1, 2, 3, 4};
    const int64_t shape[] = {1, 4};
    kx_input input{nullptr, in, 4, shape, 2};
    const int64_t need[] = {4};
    kx_run_result r;
    std::string err = kxt::capture_stderr([&] { r = s.run(KX_MOD_FACE_ENHANCE, &input, 1, need); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(err, "[face_enhance] Output 0 has 2 values, expected at least 4\n");
    // The same model and input pass once the minimum equals the 2 values produced: the limit is
    // inclusive, and a refused run leaves the model usable.
    const int64_t enough[] = {2};
    r = s.run(KX_MOD_FACE_ENHANCE, &input, 1, enough);
    EXPECT_TRUE(r.ok);
}

TEST(OrtSession, RunFailureWritesTheModuleLine) {
    Model s;
    ASSERT_EQ(s.load(KX_MOD_FRAME_ENHANCE, kxt::model("plumbing_double.onnx")), 0);
    float in[4] = {};
    // Four values do fill a 1 x 4 shape, so the tensor itself is consistent and the mismatch lies
    // only with the model's declared input.
    const int64_t wrong[] = {1, 4};  // the model wants [1, 3, 4, 4]
    kx_input input{nullptr, in, 4, wrong, 2};
    kx_run_result r;
    std::string err = kxt::capture_stderr([&] { r = s.run(KX_MOD_FRAME_ENHANCE, &input, 1, nullptr); });
    EXPECT_FALSE(r.ok);
    // Only the prefix is fixed; the text after it is the runtime's own message.
    EXPECT_EQ(err.rfind("[frame_enhancer] Run failed: ", 0), 0u) << err;
}

// Log lines seen through the hook, with their levels.
struct Captured {
    std::vector<std::pair<int, std::string>> lines;
    // Static, so it can serve as a plain function pointer; user carries the Captured object back
    // in. The line is copied into a string, so the record does not depend on the caller's buffer.
    static void take(int level, const char *line, void *user) {
        static_cast<Captured *>(user)->lines.emplace_back(level, line);
    }
};

// Runs every module with every file, 12 loads, each of which must give exactly one line at the
// expected level.
TEST(OrtSession, LoadFailuresWriteTheirLinesAndLeaveNothingLoaded) {
    const struct { kx_module_id id; const char *prefix; } cases[] = {
        {KX_MOD_DETECT, "[face_detect] Load model failed: "},
        {KX_MOD_SWAP, "[face_swap] Load model failed: "},
        {KX_MOD_OCCLUDER, "[face_occluder] Load model failed: "},
        {KX_MOD_COLORIZER, "[colorizer] Load model failed: "}};
    // A file that is there but broken is a warning; an optional file that is absent, news only.
    const struct { const char *file; bool optional; int level; } files[] = {
        {"missing.onnx", false, KESTRIX_LOG_WARNING}, {"missing.onnx", true, KESTRIX_LOG_INFO},
        {"not_a_model.onnx", true, KESTRIX_LOG_WARNING}};
    for (const auto &c : cases) {
        for (const auto &f : files) {
            Model s;
            Captured seen;
            kestrix_set_log_callback(Captured::take, &seen);
            const int rc = s.load(c.id, kxt::model(f.file), f.optional);
            // The hook comes off before the checks: it points at seen, a local of this pass, and a
            // failing ASSERT would otherwise leave the function with it still set.
            kestrix_set_log_callback(nullptr, nullptr);
            EXPECT_EQ(rc, -1);
            EXPECT_FALSE(kx_model_loaded(s.model));
            // ASSERT rather than EXPECT, since the lines below read element 0.
            ASSERT_EQ(seen.lines.size(), 1u) << f.file;
            EXPECT_EQ(seen.lines[0].first, f.level) << f.file;
            EXPECT_EQ(seen.lines[0].second.rfind(c.prefix, 0), 0u) << seen.lines[0].second;
        }
    }
}

TEST(OrtSession, DeclaredShapesAreReadAtLoad) {
    Model s;
    ASSERT_EQ(s.load(KX_MOD_OCCLUDER, kxt::model("plumbing_double.onnx")), 0);
    ASSERT_EQ(s.model.input_shapes.size(), 1u);
    EXPECT_EQ(s.model.input_shapes[0], (std::vector<int64_t>{1, 3, 4, 4}));
    // Releasing by hand also empties the names, which marks the model as not loaded. The
    // destructor will release it once more at the end of the test.
    kx_model_release(s.rt->ort, &s.model);
    EXPECT_FALSE(kx_model_loaded(s.model));
    EXPECT_TRUE(s.model.input_names.empty());
    kx_model_release(s.rt->ort, &s.model);  // twice is harmless
}

TEST(OrtSession, PoolSizeFollowsTheSettingOrTheAffinity) {
    EXPECT_EQ(kx_pool_threads(3), 3);
    // A positive setting is taken as it is; zero or a negative one means the CPUs this process may
    // run on. Limited to 2 CPUs of 8, the pool gets 2 threads.
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(kx_pool_threads(0), CPU_COUNT(&set));
    EXPECT_EQ(kx_pool_threads(-2), CPU_COUNT(&set));
}

TEST(OrtSession, LogHookTakesWholeLinesWithoutTheirNewline) {
    Captured seen;
    kestrix_set_log_callback(Captured::take, &seen);
    // While the hook is set, nothing may reach stderr as well. kx_diag adds the module's tag and
    // logs at error level, whereas kx_log passes its own level and text.
    std::string err = kxt::capture_stderr([] {
        kx_log(KESTRIX_LOG_INFO, "[kestrix] one %d\n", 1);
        kx_diag(KX_MOD_PARSER, "two\n");
    });
    kestrix_set_log_callback(nullptr, nullptr);
    EXPECT_EQ(err, "");
    ASSERT_EQ(seen.lines.size(), 2u);
    EXPECT_EQ(seen.lines[0], std::make_pair((int)KESTRIX_LOG_INFO, std::string("[kestrix] one 1")));
    EXPECT_EQ(seen.lines[1], std::make_pair((int)KESTRIX_LOG_ERROR, std::string("[face_parser] two")));
    // With the hook removed, lines go to stderr again, this time with their newline.
    err = kxt::capture_stderr([] { kx_log(KESTRIX_LOG_INFO, "back\n"); });
    EXPECT_EQ(err, "back\n");
}

// The numbers are ONNX's own element types: 7 is int64 and 10 is float16. No minimum count is
// asked for, so the type alone must cause the refusal.
TEST(OrtSession, AnOutputThatIsNotFloatNamesItsElementType) {
    // A float16 swapper or an int64 colorizer output holds values, just not float ones.
    const struct {
        const char *fixture;
        const char *line;
    } cases[] = {
        {"plumbing_int64_output.onnx", "[face_swap] Output 0 has element type 7, not float\n"},
        {"plumbing_float16_output.onnx", "[face_swap] Output 0 has element type 10, not float\n"},
    };
    for (const auto &c : cases) {
        Model s;
        ASSERT_EQ(s.load(KX_MOD_SWAP, kxt::model(c.fixture)), 0) << c.fixture;
        float in[4] = {1, 2, 3, 4};
        const int64_t shape[] = {1, 4};
        const kx_input input{nullptr, in, 4, shape, 2};
        kx_run_result r;
        const std::string err = kxt::capture_stderr([&] {
            r = s.run(KX_MOD_SWAP, &input, 1, nullptr);
        });
        EXPECT_FALSE(r.ok) << c.fixture;
        EXPECT_EQ(err, c.line);
        // The stored line has no newline, so one is added to match the printed form.
        EXPECT_EQ(std::string(kx_last_model_line()) + "\n", c.line);  // the reason a job quotes
    }
}

// The limit is inclusive and holds for each side by itself: 4096 x 64 runs, while 4097 fails as
// either height or width. Loading succeeds in all three cases; the refusal comes when a mask is
// requested.
TEST(OrtSession, AnOccluderDeclaringMoreThanTheSideLimitIsRefusedBeforeAnyBuffer) {
    const struct {
        const char *fixture;
        int rc;
        const char *line;
    } cases[] = {
        {"occluder_declares_4096x64.onnx", 0, ""},
        {"occluder_declares_4097x64.onnx", -1,
         "[face_occluder] Model input 0 declares 4097 x 64, larger than 4096 on a side\n"},
        {"occluder_declares_64x4097.onnx", -1,
         "[face_occluder] Model input 0 declares 64 x 4097, larger than 4096 on a side\n"},
    };
    kxt::Image crop = kxt::make_image(32, 32, [](int x, int y, int c) { return (x * 7 + y * 3 + c) & 255; });
    for (const auto &c : cases) {
        // An ASSERT inside a lambda leaves only the lambda, so after a failed init the pass still
        // goes on to the calls below.
        kxt::capture_stderr([&] { ASSERT_EQ(kx_occluder_init(kxt::model(c.fixture).c_str(), kxt::ort()), 0); });
        std::vector<float> mask(32 * 32, -1.0f);
        // Starts at a value that neither outcome, 0 or -1, can be confused with.
        int rc = 1;
        const std::string err = kxt::capture_stderr([&] { rc = kx_create_occlusion_mask(crop.get(), mask.data()); });
        EXPECT_EQ(rc, c.rc) << c.fixture;
        EXPECT_EQ(err, c.line) << c.fixture;
        if (c.rc != 0) EXPECT_EQ(mask[0], -1.0f) << c.fixture;  // the mask is left alone
        // The occluder is shared by the whole process, so it is unloaded before the next fixture
        // and the next test.
        kx_occluder_shutdown();
    }
}

}  // namespace
