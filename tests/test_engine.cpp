// Engine: init order and fallback, every init text, settings, shutdown, and the job guards.
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "test_util.h"

namespace {

using kxt::TempDir;

// Any loadable graph stands in for a model at init: init only creates sessions.
const char kLoadable[] = "plumbing_double.onnx";

// Runs kestrix_init_lite with stderr captured and returns one vector for both results: element 0
// is the return code as "rc=0" or "rc=-1", and the captured stderr lines follow in order. Tests
// therefore index log lines from 1, so an extra line printed early in init shifts every fixed
// index below.
std::vector<std::string> init_lines(const std::string &dir, int want_swap) {
    int rc = 0;
    std::string err = kxt::capture_stderr([&] { rc = kestrix_init_lite(dir.c_str(), want_swap); });
    std::vector<std::string> out = kxt::lines(err);
    out.insert(out.begin(), "rc=" + std::to_string(rc));
    return out;
}

// Settings live in the process, not in the engine, and a shutdown does not reset them. The fixture
// puts them back after each test, including one that a failed ASSERT ended early, so tests that
// set nothing can rely on these values in whatever order they run.
class Engine : public ::testing::Test {
protected:
    void TearDown() override {
        // Many tests have already shut the engine down at this point, so this call also relies on
        // a repeated shutdown being harmless.
        kestrix_shutdown();
        kestrix_set_detector("scrfd");
        kestrix_set_swapper("uniface_256");
        kestrix_set_enhancer("gfpgan_1.4");
        kestrix_set_mask_blur(0.3f);
        kestrix_set_detector_score(0.3f);
        kestrix_set_enhancer_blend(0.8f);
        kestrix_set_mask_padding(0, 0, 0, 0);
    }
};

// Walks the directory checks from the argument itself to the file system: null or empty, too long,
// unusable, absent, and present but not a directory. The length limit is tested on both sides,
// with 1024 characters refused for length and 1023 getting past that check to a file system error.
TEST_F(Engine, RefusesNullEmptyAndOverlongDirectories) {
    EXPECT_EQ(kestrix_init(nullptr), -1);
    EXPECT_STREQ(kestrix_get_error(), "model_dir is NULL or empty");
    EXPECT_EQ(kestrix_init(""), -1);
    EXPECT_STREQ(kestrix_get_error(), "model_dir is NULL or empty");
    // A directory that does not fit the engine's buffer is refused, never cut and loaded.
    std::string longdir(1024, 'd');
    EXPECT_EQ(kestrix_init(longdir.c_str()), -1);
    EXPECT_STREQ(kestrix_get_error(), "model_dir is too long (1024 characters, at most 1023)");
    std::string fits(1023, 'd');
    EXPECT_EQ(kestrix_init(fits.c_str()), -1);
    // The prefix "models directory " takes 17 characters, so with a 1023-character name the
    // message would pass the 1023-character limit before it reached the reason. Only its start can
    // be compared, and the error code below has to tell the reason.
    EXPECT_EQ(std::string(kestrix_get_error()).rfind("models directory ddd", 0), 0u);  // the text is cut at 1023
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_IO);
    EXPECT_EQ(kestrix_init("/nonexistent/kestrix-models"), -1);
    EXPECT_STREQ(kestrix_get_error(), "models directory /nonexistent/kestrix-models does not exist");
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_NOT_FOUND);
    // None of the refusals above may leave the engine marked as ready.
    EXPECT_EQ(kx_is_initialized(), 0);
    TempDir dir;
    const std::string file = dir / "models.txt";
    kxt::write_file(file, "x");
    EXPECT_EQ(kestrix_init(file.c_str()), -1);
    EXPECT_EQ(std::string(kestrix_get_error()), "models directory " + file + " is not a directory");
}

// An empty directory makes all three candidates fail. The error lists them in the order tried,
// which is the table order here because the preferred detector is scrfd, the first entry.
TEST_F(Engine, NoDetectorNamesTheDirectory) {
    TempDir dir;
    std::vector<std::string> out = init_lines(dir.path.string(), 1);
    EXPECT_EQ(out[0], "rc=-1");
    EXPECT_EQ(std::string(kestrix_get_error()),
              "No face detector model found in " + dir.path.string() +
                  " (tried scrfd_2.5g.onnx, yoloface_8n.onnx, yunet_2023mar.onnx)");
    // The return code plus three failure lines make 4, which also shows that init stops here and
    // goes on to no other model.
    ASSERT_EQ(out.size(), 4u);  // one load failure per candidate file
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(out[i].rfind("[face_detect] Load model failed: ", 0), 0u);
}

// With only the last candidate present, two failures come before the success, so the loaded lines
// sit at indexes 3 and 4. A swap engine then requires the recognizer, and its absence fails the
// whole init although a detector was loaded.
TEST_F(Engine, FallsBackToYunetThenNeedsTheRecognizer) {
    TempDir dir;
    dir.put_model(kLoadable, "yunet_2023mar.onnx");
    std::vector<std::string> out = init_lines(dir.path.string(), 1);
    // A lower bound, because output from the recognizer's failed load may follow the five lines
    // checked here.
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out[0], "rc=-1");
    EXPECT_EQ(out[1].rfind("[face_detect] Load model failed: ", 0), 0u);  // scrfd
    EXPECT_EQ(out[2].rfind("[face_detect] Load model failed: ", 0), 0u);  // yoloface
    EXPECT_EQ(out[3], "[face_detect] Detector loaded: " + (dir / "yunet_2023mar.onnx"));
    EXPECT_EQ(out[4], "[kestrix] detector loaded: yunet_2023mar.onnx");
    EXPECT_EQ(std::string(kestrix_get_error()),
              "Failed to load face recognizer: " + (dir / "arcface_w600k_r50.onnx"));
    EXPECT_EQ(kx_is_initialized(), 0);
}

// All three files are present, so the one that loads is the one tried first. The last two cases
// show that names are matched with their case and that an unmatched name selects scrfd.
TEST_F(Engine, PreferredDetectorIsTriedFirst) {
    TempDir dir;
    for (const char *f : {"scrfd_2.5g.onnx", "yoloface_8n.onnx", "yunet_2023mar.onnx"}) dir.put_model(kLoadable, f);
    const struct { const char *setting, *loaded; } cases[] = {
        {"scrfd", "scrfd_2.5g.onnx"}, {"yoloface", "yoloface_8n.onnx"},
        {"yunet", "yunet_2023mar.onnx"}, {"YUNET", "scrfd_2.5g.onnx"}, {"other", "scrfd_2.5g.onnx"}};
    for (const auto &c : cases) {
        kestrix_set_detector(c.setting);
        std::vector<std::string> out = init_lines(dir.path.string(), 0);
        EXPECT_EQ(out[0], "rc=0") << c.setting;
        // Nothing fails before the preferred file loads, so index 1 is the detector module's own
        // line and index 2 the engine's.
        EXPECT_EQ(out[2], std::string("[kestrix] detector loaded: ") + c.loaded) << c.setting;
        kestrix_shutdown();
    }
}

// A lite engine needs only its detector: each other model it looks for is missing, and init still
// returns 0. Comparing the whole list fixes the order of the steps as well as the wording.
TEST_F(Engine, LiteInitWarnsForEveryOptionalModel) {
    TempDir dir;
    dir.put_model(kLoadable, "scrfd_2.5g.onnx");
    std::vector<std::string> out = init_lines(dir.path.string(), 0);
    ASSERT_EQ(out[0], "rc=0");
    std::vector<std::string> engine;
    // Keeps the engine's own lines and drops those of the model modules, such as the [face_detect]
    // ones.
    for (const std::string &l : out)
        if (l.rfind("[kestrix]", 0) == 0) engine.push_back(l);
    const std::vector<std::string> expected = {
        "[kestrix] detector loaded: scrfd_2.5g.onnx",
        "[kestrix] Warning: 68-point landmarker not loaded (optional)",
        "[kestrix] lite init: recognizer + swapper skipped",
        "[kestrix] Warning: enhancer not loaded (optional)",
        "[kestrix] Warning: occluder not loaded (optional)",
        "[kestrix] Warning: face_parser not loaded (optional)",
        "[kestrix] Warning: DDColor colorizer not loaded (optional)",
        "[kestrix] Initialized with model_dir: " + dir.path.string() + " (swap=0)"};
    EXPECT_EQ(engine, expected);
    EXPECT_EQ(kx_is_initialized(), 1);
    EXPECT_EQ(kx_is_swap_available(), 0);
    // The swap jobs refuse a lite engine.
    const char *swap_text =
        "Face swap is not available \xE2\x80\x94 engine was initialized with "
        "kestrix_init_lite(want_swap=0); no recognizer/swapper loaded";
    // The same a.png gives a load error on a swap engine, so this text shows that the availability
    // check comes before the images are read.
    EXPECT_EQ(face_swap("a.png", "b.png", "c.png"), -1);
    EXPECT_STREQ(kestrix_get_error(), swap_text);
    EXPECT_EQ(face_blend("a.png", "b.png", "c.png"), -1);
    EXPECT_STREQ(kestrix_get_error(), swap_text);
    kestrix_shutdown();
    EXPECT_EQ(kx_is_initialized(), 0);
    EXPECT_EQ(kx_is_swap_available(), 0);
}

// Checks that the swapper's file and its type are chosen together. The name my_simswap contains a
// known family name but is no table key, so it must give uniface for both: a uniface file run as
// simswap would be treated as the wrong kind of model.
TEST_F(Engine, FullInitLoadsSwapperByNameAndType) {
    TempDir dir;
    for (const char *f : {"scrfd_2.5g.onnx", "arcface_w600k_r50.onnx", "uniface_256.onnx",
                          "inswapper_128_fp16.onnx", "2dfan4.onnx"})
        dir.put_model(kLoadable, f);
    const struct { const char *setting, *line; } cases[] = {
        {"foo", "uniface_256.onnx (type=uniface)"},
        {"inswapper_128_fp16", "inswapper_128_fp16.onnx (type=inswapper)"},
        {"my_simswap", "uniface_256.onnx (type=uniface)"}};  // an unknown name: the default's file and family together
    for (const auto &c : cases) {
        kestrix_set_swapper(c.setting);
        std::vector<std::string> out = init_lines(dir.path.string(), 7);  // any non-zero is 1
        EXPECT_EQ(out[0], "rc=0") << c.setting;
        // Each case's line holds the file name and the type text, so joining it to the directory
        // gives the full end of the log line. It is searched for rather than indexed, since other
        // models log around it.
        EXPECT_NE(std::find(out.begin(), out.end(),
                            "[face_swap] Swapper loaded: " + (dir / c.line)),
                  out.end())
            << c.setting;
        EXPECT_EQ(out.back(), "[kestrix] Initialized with model_dir: " + dir.path.string() + " (swap=1)");
        EXPECT_EQ(kx_is_swap_available(), 1);
        kestrix_shutdown();
    }
}

// The swapper setting is left at uniface_256, which is why that file is named in the error. The
// detector and recognizer are present, so init gets as far as the swapper before it fails.
TEST_F(Engine, MissingSwapperFailsWithItsPathAndKeepsEarlierModels) {
    TempDir dir;
    for (const char *f : {"scrfd_2.5g.onnx", "arcface_w600k_r50.onnx"}) dir.put_model(kLoadable, f);
    EXPECT_EQ(init_lines(dir.path.string(), 1)[0], "rc=-1");
    EXPECT_EQ(std::string(kestrix_get_error()), "Failed to load face swapper: " + (dir / "uniface_256.onnx"));
    EXPECT_EQ(kx_is_initialized(), 0);
    kestrix_shutdown();  // releases the detector and recognizer that stayed loaded
}

// Two directories differ only in the swapper file. The second init fails late, after a working
// engine existed, and must clear both the ready state and the swap state instead of leaving the
// first engine usable.
TEST_F(Engine, AFailedReinitLeavesNoEngineAndAGoodOneWorksAgain) {
    TempDir good, bad;
    for (const char *f : {"scrfd_2.5g.onnx", "arcface_w600k_r50.onnx", "uniface_256.onnx"}) good.put_model(kLoadable, f);
    for (const char *f : {"scrfd_2.5g.onnx", "arcface_w600k_r50.onnx"}) bad.put_model(kLoadable, f);
    ASSERT_EQ(init_lines(good.path.string(), 1)[0], "rc=0");
    ASSERT_EQ(kx_is_swap_available(), 1);
    ASSERT_EQ(init_lines(bad.path.string(), 1)[0], "rc=-1");
    EXPECT_EQ(std::string(kestrix_get_error()), "Failed to load face swapper: " + (bad / "uniface_256.onnx"));
    EXPECT_EQ(kx_is_initialized(), 0);
    EXPECT_EQ(kx_is_swap_available(), 0);
    // Every job refuses: none may run on what the good init left behind.
    const std::string out = good / "out.png";
    const int results[] = {face_swap("a.png", "b.png", out.c_str()), face_blend("a.png", "b.png", out.c_str()),
                           face_enhance("a.png", out.c_str()), frame_colorize("a.png", out.c_str(), 100.0f),
                           frame_upscale("a.png", out.c_str(), 2, 100.0f), face_swap_video_init("a.png")};
    for (int r : results) EXPECT_EQ(r, -1);
    // Only the latest error is kept, so this reads the text of the last call,
    // face_swap_video_init; the earlier jobs are covered by their return codes.
    EXPECT_STREQ(kestrix_get_error(), KX_ERR_NOT_INITIALIZED);
    EXPECT_FALSE(kxt::fs::exists(out));

    // A good init after the failure gives a working engine again: the jobs get past its checks.
    ASSERT_EQ(init_lines(good.path.string(), 1)[0], "rc=0");
    EXPECT_EQ(kx_is_swap_available(), 1);
    // A complaint about the missing source image proves that the job passed the initialised and
    // swap checks, without needing real models or pictures.
    EXPECT_EQ(face_swap("a.png", "b.png", out.c_str()), -1);
    EXPECT_STREQ(kestrix_get_error(), "Failed to load source image: a.png: not found");
}

// The preferred file goes first and is skipped when the table order scrfd, yoloface, yunet is then
// followed. With yunet preferred and only yoloface present, the attempts are yunet, scrfd,
// yoloface, which gives two failure lines and then success.
TEST_F(Engine, DetectorFallbackTriesThePreferredFileThenTheOthersInTableOrder) {
    // Each case holds one detector file only: the lines show every file tried, in order.
    const struct {
        const char *setting, *present;
        std::vector<std::string> tried;  // files that failed before `present` loaded
    } cases[] = {
        {"yunet", "yoloface_8n.onnx", {"yunet_2023mar.onnx", "scrfd_2.5g.onnx"}},
        {"yunet", "scrfd_2.5g.onnx", {"yunet_2023mar.onnx"}},
        {"yoloface", "yunet_2023mar.onnx", {"yoloface_8n.onnx", "scrfd_2.5g.onnx"}},
        {"yoloface", "scrfd_2.5g.onnx", {"yoloface_8n.onnx"}},
        {"scrfd", "yunet_2023mar.onnx", {"scrfd_2.5g.onnx", "yoloface_8n.onnx"}},
    };
    for (const auto &c : cases) {
        TempDir dir;
        dir.put_model(kLoadable, c.present);
        kestrix_set_detector(c.setting);
        std::string text;
        // Starts at a value that differs from both the success and the failure code, so the check
        // below also shows that the call was made and its result stored.
        int rc = -2;
        text = kxt::capture_stderr([&] { rc = kestrix_init_lite(dir.path.string().c_str(), 0); });
        EXPECT_EQ(rc, 0) << c.setting << " " << c.present;
        std::string expected;
        for (const std::string &f : c.tried)
            expected += "[face_detect] Load model failed: " + kxt::load_error(dir / f) + "\n";
        expected += "[face_detect] Detector loaded: " + (dir / c.present) + "\n";
        expected += std::string("[kestrix] detector loaded: ") + c.present + "\n";
        // Only the start of the output is compared, because the warnings about optional models
        // follow the detector lines.
        EXPECT_EQ(text.substr(0, expected.size()), expected) << c.setting << " " << c.present;
        kestrix_shutdown();
    }
}

TEST_F(Engine, NameSettingsAreReadOnlyAtInit) {
    TempDir dir;
    for (const char *f : {"scrfd_2.5g.onnx", "gfpgan_1.4.onnx"}) dir.put_model(kLoadable, f);
    // A 100-character name keeps its first 63 characters, matches no table key, maps to the default.
    kestrix_set_enhancer(std::string(100, 'x').c_str());
    std::vector<std::string> out = init_lines(dir.path.string(), 0);
    // The directory holds no other enhancer, so this line shows that the unmatched name was mapped
    // to the default file and not used as a file name.
    EXPECT_NE(std::find(out.begin(), out.end(), "[face_enhance] Enhancer loaded: " + (dir / "gfpgan_1.4.onnx")),
              out.end());
    EXPECT_STREQ(kx_enhancer_filename(std::string(63, 'x').c_str()), "gfpgan_1.4.onnx");
}

// Lookups need the whole key: simswap and gfpgan are only the beginnings of real names and get the
// defaults. For an unknown swapper the file and type tables must fall back to the same family,
// here uniface_256.onnx and uniface.
TEST_F(Engine, NameTables) {
    const struct { const char *(*fn)(const char *); const char *in, *out; } cases[] = {
        {kx_detector_filename, "scrfd", "scrfd_2.5g.onnx"},
        {kx_detector_filename, "yoloface", "yoloface_8n.onnx"},
        {kx_detector_filename, "yunet", "yunet_2023mar.onnx"},
        {kx_detector_filename, "Yunet", "scrfd_2.5g.onnx"},
        {kx_swapper_filename, "inswapper_128", "inswapper_128.onnx"},
        {kx_swapper_filename, "blendswap_256", "blendswap_256.onnx"},
        {kx_swapper_filename, "simswap_256", "simswap_256.onnx"},
        {kx_swapper_filename, "simswap", "uniface_256.onnx"},
        {kx_swapper_type, "simswap_256", "simswap"},
        {kx_swapper_type, "blendswap_256", "blendswap"},
        {kx_swapper_type, "inswapper_128_fp16", "inswapper"},
        {kx_swapper_type, "x_inswapper_simswap", "uniface"},  // unknown: the default file's own family
        {kx_swapper_type, "nothing", "uniface"},
        {kx_enhancer_filename, "gfpgan_1.2", "gfpgan_1.2.onnx"},
        {kx_enhancer_filename, "restoreformer_plus_plus", "restoreformer_plus_plus.onnx"},
        {kx_enhancer_filename, "gfpgan", "gfpgan_1.4.onnx"}};
    for (const auto &c : cases) EXPECT_STREQ(c.fn(c.in), c.out) << c.in;
}

// The first three checks read the values that TearDown restores, so a changed default has to be
// changed in the fixture as well.
TEST_F(Engine, SettingsRoundTrip) {
    EXPECT_FLOAT_EQ(kx_get_detector_score(), 0.3f);
    EXPECT_FLOAT_EQ(kx_get_mask_blur(), 0.3f);
    EXPECT_FLOAT_EQ(kx_get_enhancer_blend(), 0.8f);
    kestrix_set_detector_score(0.55f);
    kestrix_set_mask_blur(-2.0f);  // no range is enforced
    kestrix_set_enhancer_blend(1.5f);
    EXPECT_FLOAT_EQ(kx_get_detector_score(), 0.55f);
    EXPECT_FLOAT_EQ(kx_get_mask_blur(), -2.0f);
    EXPECT_FLOAT_EQ(kx_get_enhancer_blend(), 1.5f);
    // Fetched before the padding is set, so reading the new values through this pointer proves
    // that it refers to the live record. The arguments run top, right, bottom, left.
    kx_mask_padding *pad = kx_get_mask_padding();
    kestrix_set_mask_padding(10, 0, 5, 0);
    EXPECT_EQ(pad, kx_get_mask_padding());  // the live record, not a copy
    EXPECT_EQ(pad->top, 10);
    EXPECT_EQ(pad->right, 0);
    EXPECT_EQ(pad->bottom, 5);
    EXPECT_EQ(pad->left, 0);
}

TEST_F(Engine, ErrorTextAndServerBeforeInit) {
    EXPECT_EQ(face_start_server(8080), -1);  // nothing to serve yet
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_STATE);
    EXPECT_STREQ(kestrix_get_error(), "Not initialized \xE2\x80\x94 call kestrix_init() first");
    // Stopping when no server was started must be harmless.
    face_stop_server();
    kx_set_error("code %d: %s", 7, "seven");
    EXPECT_STREQ(kestrix_get_error(), "code 7: seven");
    // A 3000-character message is cut to 1023 characters instead of overrunning the buffer.
    kx_set_error("%s", std::string(3000, 'e').c_str());
    EXPECT_EQ(strlen(kestrix_get_error()), 1023u);
    std::string before = kestrix_get_error();
    // A shorter message after a long one must replace it completely: ten letters and the
    // exclamation mark, with nothing left of the earlier 1023.
    kx_set_error("%s!", before.substr(0, 10).c_str());
    EXPECT_EQ(std::string(kestrix_get_error()), std::string(10, 'e') + "!");
}

// Covers shutdown with nothing loaded, after a real init, and once more straight after that. The
// job at the end shows that the ready state was really cleared.
TEST_F(Engine, ShutdownIsSafeBeforeInitAndTwice) {
    kestrix_shutdown();
    TempDir dir;
    dir.put_model(kLoadable, "scrfd_2.5g.onnx");
    ASSERT_EQ(init_lines(dir.path.string(), 0)[0], "rc=0");
    ASSERT_EQ(kx_is_initialized(), 1);
    kestrix_shutdown();
    kestrix_shutdown();
    EXPECT_EQ(kx_is_initialized(), 0);  // the engine that ran is gone: jobs refuse again
    EXPECT_EQ(face_enhance("a.png", (dir / "o.png").c_str()), -1);
    EXPECT_STREQ(kestrix_get_error(), KX_ERR_NOT_INITIALIZED);
}

TEST_F(Engine, JobsRefuseBeforeInitAndTouchNoFile) {
    TempDir dir;
    const std::string out = dir / "out.png";
    // Spelled out here rather than taken from KX_ERR_NOT_INITIALIZED, so that a change to the
    // wording seen by callers fails a test.
    const char *text = "Not initialized \xE2\x80\x94 call kestrix_init() first";
    const int results[] = {
        face_swap("a.png", "b.png", out.c_str()), face_blend("a.png", "b.png", out.c_str()),
        face_enhance("a.png", out.c_str()), frame_colorize("a.png", out.c_str(), 100.0f),
        frame_upscale("a.png", out.c_str(), 2, 100.0f)};
    for (int r : results) EXPECT_EQ(r, -1);
    EXPECT_STREQ(kestrix_get_error(), text);
    EXPECT_FALSE(kxt::fs::exists(out));
}

// No engine is loaded, so the job is refused. The blur is a process-wide setting, and a failed
// face_blend must leave it at the caller's 0.3.
TEST_F(Engine, FaceBlendRestoresTheBlurWhenTheJobFails) {
    kestrix_set_mask_blur(0.3f);
    EXPECT_EQ(face_blend("a.png", "b.png", "c.png"), -1);
    EXPECT_FLOAT_EQ(kx_get_mask_blur(), 0.3f);
}

TEST_F(Engine, UpscaleRefusesOtherScalesBeforeLoading) {
    TempDir dir;
    dir.put_model(kLoadable, "scrfd_2.5g.onnx");
    // The engine has to be up, otherwise the job would be refused as not initialised and the scale
    // would never be looked at.
    ASSERT_EQ(init_lines(dir.path.string(), 0)[0], "rc=0");
    for (int scale : {0, 1, 3, 8, -2}) {
        // Capturing starts after init, so any text here comes from the upscale call alone. An
        // unsupported scale must be refused before a model load is attempted, which would log a
        // line.
        std::string err = kxt::capture_stderr([&] {
            EXPECT_EQ(frame_upscale("in.png", (dir / "o.png").c_str(), scale, 100.0f), -1);
        });
        EXPECT_EQ(std::string(kestrix_get_error()),
                  "Unsupported scale: " + std::to_string(scale) + " (use 2 or 4)");
        EXPECT_EQ(err, "");  // nothing was loaded
    }
    // Scale 4 is accepted, so the call goes on to the model file, which this directory lacks. The
    // error names the model and not in.png, so the model is loaded before the input is read.
    std::string err = kxt::capture_stderr([&] { EXPECT_EQ(frame_upscale("in.png", "o.png", 4, 100.0f), -1); });
    EXPECT_EQ(std::string(kestrix_get_error()),
              "Failed to load frame enhancer: " + (dir / "real_esrgan_x4.onnx"));
}

// The path is built from the directory given at init, so an engine is started first. The file name
// alone has 21 characters and cannot fit in 16 bytes whatever the directory is; the result must be
// -1, not a shortened path that could name another file.
TEST_F(Engine, BuildModelPathRefusesWhatDoesNotFit) {
    TempDir dir;
    dir.put_model(kLoadable, "scrfd_2.5g.onnx");
    ASSERT_EQ(init_lines(dir.path.string(), 0)[0], "rc=0");
    char small[16];
    EXPECT_EQ(kx_build_model_path(small, sizeof small, "a_long_file_name.onnx"), -1);
    char big[2048];
    EXPECT_EQ(kx_build_model_path(big, sizeof big, "x.onnx"), 0);
    EXPECT_EQ(std::string(big), dir / "x.onnx");
}

}  // namespace
