// Session plumbing: loading, binding by index and by name, output checks, failure lines.
#include <string>
#include <vector>

#include "ort_session.h"
#include "test_util.h"

namespace {

struct Session {
    OrtEnv *env = nullptr;
    OrtMemoryInfo *mem = nullptr;
    OrtSessionOptions *opts = nullptr;
    OrtSession *session = nullptr;
    ~Session() { kx_session_close(kxt::ort(), &env, &mem, &opts, &session); }
    int open(kx_module_id id, const std::string &path) {
        return kx_session_open(kxt::ort(), id, path.c_str(), &env, &mem, &opts, &session);
    }
};

TEST(OrtSession, RunsAModelOverCallerBuffers) {
    Session s;
    ASSERT_EQ(s.open(KX_MOD_COLORIZER, kxt::model("plumbing_double.onnx")), 0);
    std::vector<float> in(48);
    for (size_t i = 0; i < in.size(); ++i) in[i] = (float)i - 5.0f;
    const int64_t shape[] = {1, 3, 4, 4};
    kx_input input{nullptr, in.data(), (int64_t)in.size(), shape, 4};
    const int64_t need[] = {48};
    kx_run_result r = kx_session_run(kxt::ort(), KX_MOD_COLORIZER, s.session, s.mem, &input, 1, 1, need);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_EQ(r.outputs[0].count, 48);
    EXPECT_EQ(r.outputs[0].shape, (std::vector<int64_t>{1, 3, 4, 4}));
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(r.outputs[0].data[i], 2.0f * in[i]);
}

TEST(OrtSession, BindsInputsByNameInAnyDeclaredOrder) {
    Session s;
    ASSERT_EQ(s.open(KX_MOD_SWAP, kxt::model("plumbing_named.onnx")), 0);  // declares target, source
    float source[4] = {1, 2, 3, 4}, target[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    const int64_t shape[] = {1, 4};
    const kx_input inputs[] = {{"source", source, 4, shape, 2}, {"target", target, 4, shape, 2}};
    kx_run_result r = kx_session_run(kxt::ort(), KX_MOD_SWAP, s.session, s.mem, inputs, 2, 1, nullptr);
    ASSERT_TRUE(r.ok);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(r.outputs[0].data[i], target[i] + 10.0f * source[i]);
}

TEST(OrtSession, AnInputWithoutATensorFailsWithALine) {
    Session s;
    ASSERT_EQ(s.open(KX_MOD_SWAP, kxt::model("plumbing_named.onnx")), 0);
    float source[4] = {};
    const int64_t shape[] = {1, 4};
    const kx_input inputs[] = {{"source", source, 4, shape, 2}};
    kx_run_result r;
    std::string err = kxt::capture_stderr([&] {
        r = kx_session_run(kxt::ort(), KX_MOD_SWAP, s.session, s.mem, inputs, 1, 1, nullptr);
    });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(err, "[face_swap] Model input \"target\" is not one this module provides\n");
}

TEST(OrtSession, AnOutputSmallerThanTheDecoderReadsFails) {
    Session s;
    ASSERT_EQ(s.open(KX_MOD_FACE_ENHANCE, kxt::model("plumbing_short.onnx")), 0);
    float in[4] = {1, 2, 3, 4};
    const int64_t shape[] = {1, 4};
    kx_input input{nullptr, in, 4, shape, 2};
    const int64_t need[] = {4};
    kx_run_result r;
    std::string err = kxt::capture_stderr([&] {
        r = kx_session_run(kxt::ort(), KX_MOD_FACE_ENHANCE, s.session, s.mem, &input, 1, 1, need);
    });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(err, "[face_enhance] Output 0 has 2 values, expected at least 4\n");
    const int64_t enough[] = {2};
    r = kx_session_run(kxt::ort(), KX_MOD_FACE_ENHANCE, s.session, s.mem, &input, 1, 1, enough);
    EXPECT_TRUE(r.ok);
}

TEST(OrtSession, RunFailureWritesTheModuleLine) {
    Session s;
    ASSERT_EQ(s.open(KX_MOD_FRAME_ENHANCE, kxt::model("plumbing_double.onnx")), 0);
    float in[4] = {};
    const int64_t wrong[] = {1, 4};  // the model wants [1, 3, 4, 4]
    kx_input input{nullptr, in, 4, wrong, 2};
    kx_run_result r;
    std::string err = kxt::capture_stderr([&] {
        r = kx_session_run(kxt::ort(), KX_MOD_FRAME_ENHANCE, s.session, s.mem, &input, 1, 1, nullptr);
    });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(err.rfind("[frame_enhancer] Run failed: ", 0), 0u) << err;
}

TEST(OrtSession, LoadFailuresWriteTheirLinesAndKeepHandlesForClose) {
    const struct { kx_module_id id; const char *prefix; } cases[] = {
        {KX_MOD_DETECT, "[face_detect] Load model failed: "},
        {KX_MOD_SWAP, "[face_swap] Load model failed: "},
        {KX_MOD_OCCLUDER, "[face_occluder] Load model failed: "},
        {KX_MOD_COLORIZER, "[colorizer] Load model failed: "}};
    for (const auto &c : cases) {
        for (const char *file : {"missing.onnx", "not_a_model.onnx"}) {
            Session s;
            int rc = 0;
            std::string err = kxt::capture_stderr([&] { rc = s.open(c.id, kxt::model(file)); });
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(s.session, nullptr);
            EXPECT_NE(s.env, nullptr);   // left for close, which releases it
            EXPECT_NE(s.opts, nullptr);
            EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
        }
    }
}

TEST(OrtSession, CloseIsSafeOnAbsentHandles) {
    OrtSession *session = nullptr;
    OrtSessionOptions *opts = nullptr;
    kx_session_close(kxt::ort(), nullptr, nullptr, &opts, &session);
    kx_session_close(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(session, nullptr);
}

TEST(OrtSession, DeclaredInputShape) {
    Session s;
    ASSERT_EQ(s.open(KX_MOD_OCCLUDER, kxt::model("plumbing_double.onnx")), 0);
    EXPECT_EQ(kx_session_input_shape(kxt::ort(), s.session, 0), (std::vector<int64_t>{1, 3, 4, 4}));
    EXPECT_TRUE(kx_session_input_shape(kxt::ort(), s.session, 5).empty());
}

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
        Session s;
        ASSERT_EQ(s.open(KX_MOD_SWAP, kxt::model(c.fixture)), 0) << c.fixture;
        float in[4] = {1, 2, 3, 4};
        const int64_t shape[] = {1, 4};
        const kx_input input{nullptr, in, 4, shape, 2};
        kx_run_result r;
        const std::string err = kxt::capture_stderr([&] {
            r = kx_session_run(kxt::ort(), KX_MOD_SWAP, s.session, s.mem, &input, 1, 1, nullptr);
        });
        EXPECT_FALSE(r.ok) << c.fixture;
        EXPECT_EQ(err, c.line);
        EXPECT_EQ(std::string(kx_last_model_line()) + "\n", c.line);  // the reason a job quotes
    }
}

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
        kxt::capture_stderr([&] { ASSERT_EQ(kx_occluder_init(kxt::model(c.fixture).c_str(), kxt::ort()), 0); });
        std::vector<float> mask(32 * 32, -1.0f);
        int rc = 1;
        const std::string err = kxt::capture_stderr([&] { rc = kx_create_occlusion_mask(crop.get(), mask.data()); });
        EXPECT_EQ(rc, c.rc) << c.fixture;
        EXPECT_EQ(err, c.line) << c.fixture;
        if (c.rc != 0) EXPECT_EQ(mask[0], -1.0f) << c.fixture;  // the mask is left alone
        kx_occluder_shutdown();
    }
}

}  // namespace
