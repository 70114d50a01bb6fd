// Model discovery: the file each module loads, and the one-line description of a model's
// declared inputs and outputs, with its buffer contract.
#include <cstring>

#include "test_util.h"

namespace {

// Checks two calls: kestrix_model_file, which turns a module and an optional name into a file name
// or null, and kestrix_model_info, which writes one line about a model file into the caller's
// buffer. The first two tests compare the file names with a fixed table and with what
// kestrix_init_lite reports loading; the others cover the text, its cutting and the errors. The
// chosen detector outlives a shutdown here, so the second test sets it on every pass and ends on
// "scrfd".
TEST(ModelInfo, FileOfEveryModuleIsTheOneInitLoads) {
    struct Case { const char *module, *name, *file; };
    const Case cases[] = {
        {"detector", "scrfd", "scrfd_2.5g.onnx"},
        {"detector", "yoloface", "yoloface_8n.onnx"},
        {"detector", "yunet", "yunet_2023mar.onnx"},
        {"detector", nullptr, "scrfd_2.5g.onnx"},            // no name: the default's file
        {"detector", "retinaface", "scrfd_2.5g.onnx"},       // unknown names fall back, as init does
        {"swapper", "inswapper_128_fp16", "inswapper_128_fp16.onnx"},
        {"swapper", "simswap_256", "simswap_256.onnx"},
        {"swapper", "inswapper", "uniface_256.onnx"},
        {"enhancer", "restoreformer_plus_plus", "restoreformer_plus_plus.onnx"},
        {"enhancer", nullptr, "gfpgan_1.4.onnx"},
        {"landmarker", nullptr, "2dfan4.onnx"},
        {"recognizer", "anything", "arcface_w600k_r50.onnx"},
        {"occluder", nullptr, "face_occluder.onnx"},
        {"parser", nullptr, "face_parser.onnx"},
        {"colorizer", nullptr, "ddcolor.onnx"},
        {"upscaler", "2", "real_esrgan_x2.onnx"},
        {"upscaler", "4", "real_esrgan_x4.onnx"},
        {"upscaler", "3", nullptr},
        {"upscaler", nullptr, nullptr},
        {"segmenter", nullptr, nullptr},
        {nullptr, "scrfd", nullptr},
    };
    for (const Case &c : cases) {
        const char *file = kestrix_model_file(c.module, c.name);
        SCOPED_TRACE(std::string(c.module ? c.module : "(null)") + " " + (c.name ? c.name : "(null)"));
        // A null answer is the expected one for an unknown module, a null module, or an upscaler
        // name other than "2" and "4". An unknown detector name still yields a file.
        if (!c.file) EXPECT_EQ(file, nullptr);
        else ASSERT_NE(file, nullptr) << c.file;
        if (c.file && file) EXPECT_STREQ(file, c.file);
    }
}

// The file named for a detector is the one init loads for that name.
TEST(ModelInfo, DetectorFileMatchesInit) {
    for (const char *name : {"scrfd", "yoloface", "yunet"}) {
        kxt::TempDir dir;
        const std::string file = kestrix_model_file("detector", name);
        // The fixture is stored under the name kestrix_model_file returned, so init reports it
        // loaded only if it looks for that same name.
        dir.put_model(std::string("detector_blue8_green16_red32_") + name + ".onnx", file);
        kestrix_set_detector(name);
        std::string err = kxt::capture_stderr([&] { EXPECT_EQ(kestrix_init_lite(dir.path.c_str(), 0), 0) << name; });
        EXPECT_NE(err.find("[kestrix] detector loaded: " + file), std::string::npos) << err;
        // Shut down inside the pass, while the directory still exists, so the next detector name
        // meets a fresh init.
        kestrix_shutdown();
    }
    kestrix_set_detector("scrfd");
}

// The rows cover symbolic sizes printed by name (h, w), an element type other than float, and two
// inputs kept in declared order.
TEST(ModelInfo, DescribesDeclaredInputsAndOutputs) {
    struct Case { const char *fixture, *line; };
    const Case cases[] = {
        {"occluder_dynamic_size.onnx", "inputs: x float[1,h,w,3]; outputs: visible float[1,h,w,1]"},
        {"hard_colorizer_int64_output.onnx", "inputs: x float[1,3,512,512]; outputs: y int64[1,2,512,512]"},
        {"plumbing_named.onnx", "inputs: target float[1,4], source float[1,4]; outputs: y float[1,4]"},
    };
    for (const Case &c : cases) {
        char buf[512];
        const int n = kestrix_model_info(kxt::model(c.fixture).c_str(), buf, sizeof buf);
        EXPECT_EQ(n, (int)strlen(c.line)) << c.fixture;
        EXPECT_STREQ(buf, c.line);
    }
}

// Like snprintf: the whole length is returned, the text is cut to fit and always ended.
TEST(ModelInfo, CutsToTheBufferAndReportsTheWholeLength) {
    const std::string path = kxt::model("plumbing_double.onnx");
    const std::string line = "inputs: x float[1,3,4,4]; outputs: y float[1,3,4,4]";
    // A null buffer with size 0 only asks for the length, 51 here, without the ending zero.
    EXPECT_EQ(kestrix_model_info(path.c_str(), nullptr, 0), (int)line.size());
    // Room for 10 characters and the ending zero, so "inputs: x " is what remains of the 51.
    char buf[11];
    // No byte is zero beforehand, so a missing terminator would show in the comparison below.
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(kestrix_model_info(path.c_str(), buf, sizeof buf), (int)line.size());
    EXPECT_STREQ(buf, line.substr(0, 10).c_str());
}

TEST(ModelInfo, FailuresSetTheError) {
    char buf[64] = "untouched";
    const std::string bad = kxt::model("not_a_model.onnx");
    EXPECT_EQ(kestrix_model_info(bad.c_str(), buf, sizeof buf), -1);
    // rfind from position 0 is a prefix test: the reason after the path is not compared. Each
    // message is read right after its call, because the next failure replaces it.
    EXPECT_EQ(std::string(kestrix_get_error()).rfind("Cannot read model " + bad + ": ", 0), 0u) << kestrix_get_error();
    // A failed call leaves the caller's text as it was.
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(kestrix_model_info("/nonexistent/m.onnx", buf, sizeof buf), -1);
    EXPECT_EQ(std::string(kestrix_get_error()).rfind("Cannot read model /nonexistent/m.onnx: ", 0), 0u);
    EXPECT_EQ(kestrix_model_info(nullptr, buf, sizeof buf), -1);
    EXPECT_STREQ(kestrix_get_error(), "kestrix_model_info: path and buf must not be NULL");
    EXPECT_EQ(kestrix_model_info(bad.c_str(), nullptr, 8), -1);
}

}  // namespace
