// Video swap session: engine checks, source caching and replacement, frame calls, the reference
// filter and its threshold, cleanup; the swap directory job with progress and cancellation from a
// second thread; and an end-to-end run over the real photos with the real YuNet detector.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using kxt::TempDir;

// Fixture faces: the scrfd fixture finds a blue 8x8 patch at its stride-8 cell and puts the
// face centre on the cell's top-left corner; a faint red or green tint around it (value 60,
// too dim for the other strides) tells the recognizer fixture which person it is.
const char kDetector[] = "detector_blue8_green16_red32_scrfd.onnx";
const char kRecognizer[] = "video_recognizer_red_minus_green.onnx";
const char kSwapper[] = "video_swapper_paints_source_inswapper.onnx";
const char kEnhancer[] = "video_enhancer_paints_white.onnx";
constexpr int kSide = 640;
constexpr int kTint = 60;
constexpr int kTintHalf = 24;  // tinted square of 48 pixels around the face centre

struct Face {
    int x, y;   // face centre: a multiple of 8
    char tint;  // 'r' or 'g'
};
const Face kRed = {80, 80, 'r'};
const Face kGreen = {400, 400, 'g'};
const Face kRed2 = {240, 480, 'r'};

kxt::Image scene(const std::vector<Face> &faces, int w = kSide, int h = kSide) {
    kxt::Image im = kxt::make_image(w, h, [](int, int, int) { return 0; });
    for (const Face &f : faces)
        for (int y = f.y - kTintHalf; y < f.y + kTintHalf; ++y)
            for (int x = f.x - kTintHalf; x < f.x + kTintHalf; ++x) {
                uint8_t *p = im->data + ((size_t)y * w + x) * 3;
                p[f.tint == 'r' ? 0 : 1] = kTint;
                if (x >= f.x && x < f.x + 8 && y >= f.y && y < f.y + 8) p[2] = 255;
            }
    return im;
}

void save_scene(const std::string &path, const std::vector<Face> &faces) {
    kxt::Image im = scene(faces);
    ASSERT_EQ(kx_image_save(im.get(), path.c_str()), 0);
}

kxt::Image load(const std::string &path) { return kxt::Image(kx_image_load(path.c_str())); }

const uint8_t *px(const kxt::Image &im, int x, int y) {
    return im->data + ((size_t)y * im->width + x) * 3;
}

// True when the tinted square of `f` is byte-identical in both images.
bool face_unchanged(const kxt::Image &a, const kxt::Image &b, const Face &f) {
    for (int y = f.y - kTintHalf; y < f.y + kTintHalf; ++y)
        if (!std::equal(px(a, f.x - kTintHalf, y), px(a, f.x + kTintHalf, y), px(b, f.x - kTintHalf, y)))
            return false;
    return true;
}

// The swapper fixture paints the face with (e0, e1, 0.5) of the source's raw embedding: blue
// 128 marks a swap, and red or green tells which source was cached.
char painted_by(const kxt::Image &im, const Face &f) {
    const uint8_t *p = px(im, f.x + 1, f.y + 1);
    if (std::abs(p[2] - 128) > 3) return '-';
    if (p[0] > p[1] + 50) return 'r';
    if (p[1] > p[0] + 50) return 'g';
    return '?';
}

std::vector<std::string> distance_lines(const std::string &err) {
    std::vector<std::string> out;
    for (const std::string &l : kxt::lines(err))
        if (l.rfind("[kestrix] ref distance", 0) == 0) out.push_back(l);
    return out;
}

class VideoSession : public ::testing::Test {
protected:
    TempDir models, work;

    void SetUp() override {
        models.put_model(kDetector, "scrfd_2.5g.onnx");
        models.put_model(kRecognizer, "arcface_w600k_r50.onnx");
        models.put_model(kSwapper, "inswapper_128.onnx");
        models.put_model(kEnhancer, "gfpgan_1.4.onnx");
        kestrix_set_swapper("inswapper_128");
        init_engine(1);
        save_scene(work / "red.png", {kRed});
        save_scene(work / "green.png", {kGreen});
        save_scene(work / "pair.png", {kRed, kGreen});
        save_scene(work / "none.png", {});
    }
    void TearDown() override {
        kxt::capture_stderr([] { face_swap_video_cleanup(); });
        face_swap_video_clear_reference();
        face_swap_video_set_reference_distance(0.3f);
        kestrix_shutdown();
        kestrix_set_threads(0);
        kestrix_set_swapper("uniface_256");
    }
    void init_engine(int want_swap) {
        kestrix_shutdown();
        kxt::capture_stderr([&] { ASSERT_EQ(kestrix_init_lite(models.path.c_str(), want_swap), 0); });
    }
    template <class F>
    int call(F &&fn, std::string *err = nullptr) {
        int rc = 0;
        std::string e = kxt::capture_stderr([&] { rc = fn(); });
        if (err) *err = e;
        return rc;
    }
    int video_init(const std::string &src, std::string *err = nullptr) {
        return call([&] { return face_swap_video_init(src.c_str()); }, err);
    }
    int frame(const std::string &in, const std::string &out, std::string *err = nullptr) {
        return call([&] { return face_swap_video_frame(in.c_str(), out.c_str()); }, err);
    }
    int reference(const std::string &img, int pos, std::string *err = nullptr) {
        return call([&] { return face_swap_video_set_reference(img.c_str(), pos); }, err);
    }
    std::string err_text() const { return kestrix_get_error(); }
};

TEST(RefFaceDistance, CraftedEmbeddings) {
    std::vector<float> a(512, 0.0f), b(512, 0.0f);
    a[3] = 1.0f;
    b[3] = 1.0f;
    EXPECT_EQ(ref_face_distance(a.data(), b.data()), 0.0f);
    b[3] = 0.0f;
    b[511] = 1.0f;  // orthogonal
    EXPECT_EQ(ref_face_distance(a.data(), b.data()), 0.5f);
    b[511] = 0.0f;
    b[3] = -1.0f;  // opposite
    EXPECT_EQ(ref_face_distance(a.data(), b.data()), 1.0f);
    std::fill(a.begin(), a.end(), 0.0f);
    std::fill(b.begin(), b.end(), 0.0f);
    a[0] = 0.6f, a[1] = 0.8f, b[0] = 0.8f, b[1] = 0.6f;  // cosine 0.96
    EXPECT_NEAR(ref_face_distance(a.data(), b.data()), 0.02f, 1e-6f);
}

TEST_F(VideoSession, EngineChecksLeaveTheSessionAlone) {
    kestrix_shutdown();
    ASSERT_EQ(kx_is_initialized(), 0);
    EXPECT_EQ(video_init(work / "red.png"), -1);
    EXPECT_STREQ(kestrix_get_error(), KX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(reference(work / "red.png", 0), -1);
    EXPECT_STREQ(kestrix_get_error(), KX_ERR_NOT_INITIALIZED);

    init_engine(1);
    ASSERT_EQ(video_init(work / "red.png"), 0);
    init_engine(0);  // lite: no recognizer, no swapper
    EXPECT_EQ(video_init(work / "green.png"), -1);
    EXPECT_STREQ(kestrix_get_error(), KX_ERR_SWAP_UNAVAILABLE);
    EXPECT_EQ(reference(work / "red.png", 0), -1);
    EXPECT_STREQ(kestrix_get_error(), KX_ERR_SWAP_UNAVAILABLE);
    EXPECT_EQ(kx_video_reference_active(), 0);
    // The cached source survived both refusals, but a frame cannot be swapped without a swapper.
    EXPECT_EQ(frame(work / "pair.png", work / "out.png"), -1);
    EXPECT_STREQ(kestrix_get_error(), KX_ERR_SWAP_UNAVAILABLE);
    EXPECT_FALSE(kxt::fs::exists(work / "out.png"));
    init_engine(1);
    EXPECT_EQ(frame(work / "pair.png", work / "out.png"), 0);
}

TEST_F(VideoSession, AFailedRecognitionOfTheSourceOrTheReferenceFailsTheCall) {
    // A recognizer that cannot run would give a zero identity: swapped in as the source, or as
    // a reference that no face ever comes close to.
    models.put_model("hard_declares_input_1x3x64x64.onnx", "arcface_w600k_r50.onnx");
    init_engine(1);
    const std::string prefix_source = "Face recognition failed on the source face: [recognize] Run failed: ";
    const std::string prefix_reference = "Face recognition failed on the reference face: [recognize] Run failed: ";
    EXPECT_EQ(video_init(work / "red.png"), -1);
    EXPECT_EQ(err_text().rfind(prefix_source, 0), 0u) << err_text();
    EXPECT_EQ(frame(work / "pair.png", work / "out.png"), -1);  // no session was cached
    EXPECT_EQ(reference(work / "red.png", 0), -1);
    EXPECT_EQ(err_text().rfind(prefix_reference, 0), 0u) << err_text();
    EXPECT_EQ(kx_video_reference_active(), 0);
}

TEST_F(VideoSession, AFrameWhoseSwapsAllFailIsAFailureAndAFrameWithoutFacesACopy) {
    models.put_model("swapper_short_output_uniface.onnx", "uniface_256.onnx");
    kestrix_set_swapper("uniface_256");
    init_engine(1);
    ASSERT_EQ(video_init(work / "red.png"), 0);
    std::string err;
    EXPECT_EQ(frame(work / "pair.png", work / "out.png", &err), -1);
    const std::string short_line = "[face_swap] Output 0 has 98304 values, expected at least 196608";
    EXPECT_EQ(err_text(), "Face swapper failed on every face (2 of 2): " + short_line);
    EXPECT_EQ(kxt::lines(err), (std::vector<std::string>{short_line, short_line}));
    EXPECT_FALSE(fs::exists(work / "out.png"));
    // No face is not a failure of the swapper: the frame is copied as it is.
    ASSERT_EQ(frame(work / "none.png", work / "out.png"), 0);
    EXPECT_TRUE(face_unchanged(load(work / "none.png"), load(work / "out.png"), kRed));
}

TEST_F(VideoSession, EveryFaceIsSwappedWithTheCachedSource) {
    std::string err;
    ASSERT_EQ(video_init(work / "red.png", &err), 0);
    EXPECT_EQ(kxt::lines(err).back(), "[kestrix] video_init: source face cached from " + (work / "red.png"));
    ASSERT_EQ(frame(work / "pair.png", work / "out.png", &err), 0);
    EXPECT_TRUE(distance_lines(err).empty());  // no reference: no recognition of frame faces
    kxt::Image out = load(work / "out.png");
    EXPECT_EQ(painted_by(out, kRed), 'r');
    EXPECT_EQ(painted_by(out, kGreen), 'r');

    // A second init replaces the source.
    ASSERT_EQ(video_init(work / "green.png"), 0);
    ASSERT_EQ(frame(work / "pair.png", work / "out.png"), 0);
    out = load(work / "out.png");
    EXPECT_EQ(painted_by(out, kRed), 'g');
    EXPECT_EQ(painted_by(out, kGreen), 'g');
}

TEST_F(VideoSession, FailedInitLeavesNoSession) {
    const std::string no_session =
        "Video swap not initialized \xE2\x80\x94 call face_swap_video_init() first";
    const struct {
        std::string source;
        std::string error;
    } cases[] = {
        {work / "missing.png", "Failed to load source image: " + (work / "missing.png") + ": not found"},
        {work / "none.png", "No face detected in source image"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(video_init(work / "red.png"), 0);
        ASSERT_EQ(reference(work / "red.png", 0), 0);
        EXPECT_EQ(video_init(c.source), -1);
        EXPECT_EQ(err_text(), c.error);
        EXPECT_EQ(kx_video_reference_active(), 0);  // dropped by the failed init too
        EXPECT_EQ(frame(work / "pair.png", work / "out.png"), -1);
        EXPECT_EQ(err_text(), no_session);
        EXPECT_EQ(call([&] { return face_swap_video_dir(work.path.c_str(), work.path.c_str(), 0); }), -1);
        EXPECT_EQ(err_text(), no_session);
    }
}

TEST_F(VideoSession, FrameFailuresAndFramesWithoutFaces) {
    EXPECT_EQ(frame(work / "pair.png", work / "out.png"), -1);
    EXPECT_EQ(err_text(), "Video swap not initialized \xE2\x80\x94 call face_swap_video_init() first");
    ASSERT_EQ(video_init(work / "red.png"), 0);

    EXPECT_EQ(frame(work / "missing.png", work / "out.png"), -1);
    EXPECT_EQ(err_text(), "Failed to load frame: " + (work / "missing.png") + ": not found");
    EXPECT_FALSE(fs::exists(work / "out.png"));

    EXPECT_EQ(frame(work / "pair.png", work / "absent/out.png"), -1);
    EXPECT_EQ(err_text(), "Failed to save frame: " + (work / "absent/out.png") + ": cannot create a file in its directory: No such file or directory");

    kxt::write_file(work / "out.png", "");
    ASSERT_EQ(frame(work / "none.png", work / "out.png"), 0);  // written as an unchanged copy
    kxt::Image in = load(work / "none.png"), out = load(work / "out.png");
    ASSERT_TRUE(out);
    EXPECT_TRUE(std::equal(in->data, in->data + kSide * kSide * 3, out->data));
}

TEST_F(VideoSession, ReferenceFilterSwapsOnlyFacesStrictlyBelowTheThreshold) {
    ASSERT_EQ(video_init(work / "red.png"), 0);
    std::string err;
    ASSERT_EQ(reference(work / "red.png", 0, &err), 0);
    EXPECT_EQ(kxt::lines(err).back(), "[kestrix] video reference face set (position 0)");
    // The red face lies at distance 0 from the reference, the green one at exactly 0.5.
    const struct {
        float threshold;
        char green_painted;
        const char *shown;
    } cases[] = {
        {0.3f, '-', "0.30"},
        {0.5f, '-', "0.50"},  // equal to the threshold: left alone
        {std::nextafter(0.5f, 1.0f), 'r', "0.50"},
    };
    for (const auto &c : cases) {
        face_swap_video_set_reference_distance(c.threshold);
        ASSERT_EQ(frame(work / "pair.png", work / "out.png", &err), 0);
        kxt::Image out = load(work / "out.png");
        EXPECT_EQ(painted_by(out, kRed), 'r') << c.threshold;
        EXPECT_EQ(painted_by(out, kGreen), c.green_painted) << c.threshold;
        if (c.green_painted == '-') EXPECT_TRUE(face_unchanged(load(work / "pair.png"), out, kGreen));
        EXPECT_EQ(distance_lines(err),
                  (std::vector<std::string>{
                      std::string("[kestrix] ref distance face 0: 0.0000 (threshold ") + c.shown + ")",
                      std::string("[kestrix] ref distance face 1: 0.5000 (threshold ") + c.shown + ")"}));
    }
    // Every face too far: the frame is written unchanged and the call succeeds.
    face_swap_video_set_reference_distance(0.3f);
    ASSERT_EQ(frame(work / "green.png", work / "out.png"), 0);
    EXPECT_TRUE(face_unchanged(load(work / "green.png"), load(work / "out.png"), kGreen));

    face_swap_video_clear_reference();
    ASSERT_EQ(frame(work / "pair.png", work / "out.png", &err), 0);
    EXPECT_TRUE(distance_lines(err).empty());
    EXPECT_EQ(painted_by(load(work / "out.png"), kGreen), 'r');
}

TEST_F(VideoSession, ThresholdSetterKeepsOnlyValuesInZeroToOne) {
    ASSERT_EQ(video_init(work / "red.png"), 0);
    ASSERT_EQ(reference(work / "red.png", 0), 0);
    auto shown = [&] {
        std::string err;
        EXPECT_EQ(frame(work / "red.png", work / "out.png", &err), 0);
        std::vector<std::string> l = distance_lines(err);
        return l.size() == 1 ? l[0].substr(l[0].find("(threshold ")) : std::string("no line");
    };
    EXPECT_EQ(shown(), "(threshold 0.30)");
    face_swap_video_set_reference_distance(1.0f);
    EXPECT_EQ(shown(), "(threshold 1.00)");
    for (float ignored : {0.0f, 1.5f, -0.2f, std::numeric_limits<float>::quiet_NaN()}) {
        face_swap_video_set_reference_distance(ignored);
        EXPECT_EQ(shown(), "(threshold 1.00)") << ignored;
    }
    // The threshold survives clearing, cleanup and the next init.
    face_swap_video_set_reference_distance(0.45f);
    face_swap_video_clear_reference();
    kxt::capture_stderr([] { face_swap_video_cleanup(); });
    ASSERT_EQ(video_init(work / "red.png"), 0);
    ASSERT_EQ(reference(work / "red.png", 0), 0);
    EXPECT_EQ(shown(), "(threshold 0.45)");
}

TEST_F(VideoSession, ReferencePositionsAndFailuresKeepThePreviousReference) {
    ASSERT_EQ(video_init(work / "red.png"), 0);
    // Position 1 of the pair is the green face (equal scores keep the detector's row order).
    ASSERT_EQ(reference(work / "pair.png", 1), 0);
    ASSERT_EQ(frame(work / "pair.png", work / "out.png"), 0);
    kxt::Image out = load(work / "out.png");
    EXPECT_EQ(painted_by(out, kRed), '-');
    EXPECT_EQ(painted_by(out, kGreen), 'r');

    const struct {
        std::string image;
        int position;
        std::string error;
    } cases[] = {
        {work / "pair.png", 2, "No face at position 2 in reference image (2 found)"},
        {work / "pair.png", -1, "No face at position -1 in reference image (2 found)"},
        {work / "none.png", 0, "No face at position 0 in reference image (0 found)"},
        {work / "missing.png", 0, "Failed to load reference image: " + (work / "missing.png") + ": not found"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(reference(c.image, c.position), -1);
        EXPECT_EQ(err_text(), c.error);
    }
    ASSERT_EQ(frame(work / "pair.png", work / "out.png"), 0);  // still the green reference
    out = load(work / "out.png");
    EXPECT_EQ(painted_by(out, kRed), '-');
    EXPECT_EQ(painted_by(out, kGreen), 'r');
}

TEST_F(VideoSession, CleanupEndsTheSessionButKeepsTheReference) {
    ASSERT_EQ(video_init(work / "green.png"), 0);
    ASSERT_EQ(reference(work / "red.png", 0), 0);
    std::string err = kxt::capture_stderr([] { face_swap_video_cleanup(); });
    EXPECT_EQ(err, "[kestrix] video_cleanup done\n");
    EXPECT_EQ(kx_video_reference_active(), 1);
    EXPECT_EQ(frame(work / "pair.png", work / "out.png"), -1);
    EXPECT_EQ(err_text(), "Video swap not initialized \xE2\x80\x94 call face_swap_video_init() first");
    // The next init drops the reference: every face is swapped again, without distance lines.
    ASSERT_EQ(video_init(work / "green.png"), 0);
    EXPECT_EQ(kx_video_reference_active(), 0);
    ASSERT_EQ(frame(work / "pair.png", work / "out.png", &err), 0);
    EXPECT_TRUE(distance_lines(err).empty());
    EXPECT_EQ(painted_by(load(work / "out.png"), kRed), 'g');
}

// ---- swap directory job ------------------------------------------------------------------

class VideoDir : public VideoSession {
protected:
    TempDir frames, out;
    int dir(int enhance, std::string *err = nullptr, const std::string &out_dir = "") {
        const std::string o = out_dir.empty() ? out.path.string() : out_dir;
        return call([&] { return face_swap_video_dir(frames.path.c_str(), o.c_str(), enhance); }, err);
    }
};

TEST_F(VideoDir, WritesEveryFrameInByteOrderAndCountsUnreadableOnes) {
    ASSERT_EQ(video_init(work / "red.png"), 0);
    ASSERT_EQ(reference(work / "red.png", 0), 0);
    save_scene(frames / "f1.png", {kRed, kGreen});
    save_scene(frames / "f10.png", {});
    kxt::write_file(frames / "f2.png", "not an image");
    save_scene(frames / "f3.png", {kRed2});
    kxt::write_file(frames / "notes.txt", "ignored");
    std::string err;
    EXPECT_EQ(dir(0, &err), -1);
    EXPECT_EQ(err_text(), "1 frames failed to process: f2.png (first: Failed to load frame: " + std::string(frames / "f2.png") +
                              ": unsupported format)");
    std::vector<std::string> lines = kxt::lines(err);
    // Distance lines come from the first frame only, while the progress counter is 0.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[kestrix] video_dir: 4 frames, enhance=0",
                         "[kestrix] ref distance face 0: 0.0000 (threshold 0.30)",
                         "[kestrix] ref distance face 1: 0.5000 (threshold 0.30)",
                     }));  // f2.png cannot be copied through either: it only counts as failed
    std::set<std::string> written;
    for (const auto &e : fs::directory_iterator(out.path)) written.insert(e.path().filename().string());
    EXPECT_EQ(written, (std::set<std::string>{"f1.png", "f10.png", "f2.png", "f3.png"}));  // f2 copied as it is
    kxt::Image f1 = load(out / "f1.png");
    EXPECT_EQ(painted_by(f1, kRed), 'r');
    EXPECT_EQ(painted_by(f1, kGreen), '-');
    EXPECT_EQ(painted_by(load(out / "f3.png"), kRed2), 'r');
    EXPECT_TRUE(face_unchanged(load(frames / "f10.png"), load(out / "f10.png"), kRed));
    EXPECT_EQ(face_swap_video_total(), 4);
    EXPECT_EQ(face_swap_video_progress(), 4);

    // Cleanup ends the counters with the session.
    kxt::capture_stderr([] { face_swap_video_cleanup(); });
    EXPECT_EQ(face_swap_video_total(), 0);
    EXPECT_EQ(face_swap_video_progress(), 0);
}

TEST_F(VideoDir, ListingFailuresKeepTheLastRunsCounters) {
    ASSERT_EQ(video_init(work / "red.png"), 0);
    save_scene(frames / "a.png", {kRed});
    face_swap_video_cancel();  // wiped by the start of the job
    ASSERT_EQ(dir(0), 0);
    const std::string missing = frames / "missing";
    EXPECT_EQ(call([&] { return face_swap_video_dir(missing.c_str(), out.path.c_str(), 0); }), -1);
    EXPECT_EQ(err_text(), "Cannot list frames dir: " + missing);
    TempDir empty;
    EXPECT_EQ(call([&] { return face_swap_video_dir(empty.path.c_str(), out.path.c_str(), 0); }), -1);
    EXPECT_EQ(err_text(), "No frames found in: " + empty.path.string());
    EXPECT_EQ(face_swap_video_total(), 1);
    EXPECT_EQ(face_swap_video_progress(), 1);
}

TEST_F(VideoDir, EnhancesEachWrittenFrame) {
    ASSERT_EQ(video_init(work / "red.png"), 0);
    save_scene(frames / "a.png", {kRed});
    save_scene(frames / "b.png", {});
    std::string err;
    ASSERT_EQ(dir(1, &err), 0);
    EXPECT_EQ(kxt::lines(err)[0], "[kestrix] video_dir: 2 frames, enhance=1");
    // Swapped to blue 128, then restored towards white at the default blend of 0.8.
    kxt::Image a = load(out / "a.png");
    const uint8_t *p = px(a, kRed.x + 1, kRed.y + 1);
    for (int c = 0; c < 3; ++c) EXPECT_GE(p[c], 200) << c;
    // No face: the enhancement fails and leaves the copy as it was.
    kxt::Image b_in = load(frames / "b.png"), b_out = load(out / "b.png");
    EXPECT_TRUE(std::equal(b_in->data, b_in->data + kSide * kSide * 3, b_out->data));
}

TEST_F(VideoDir, MissingOutputDirectoryIsAFailure) {
    ASSERT_EQ(video_init(work / "red.png"), 0);
    save_scene(frames / "a.png", {kRed});
    save_scene(frames / "b.png", {});
    EXPECT_EQ(dir(0, nullptr, out / "absent"), -1);
    EXPECT_EQ(err_text().rfind("2 frames failed to process: a.png, b.png (first: Failed to save frame: ", 0), 0u) << err_text();
    EXPECT_FALSE(fs::exists(out / "absent"));
}

constexpr int kBigW = 1280, kBigH = 720;

void write_big_frames(const TempDir &frames, int n) {
    for (int i = 0; i < n; ++i) {
        kxt::Image im = kxt::make_image(kBigW, kBigH, [&](int x, int y, int c) {
            return c == 2 ? 0 : (x + y * (c + 2) + i * 31) & 0x3F;  // no blue: no face
        });
        ASSERT_EQ(kx_image_save(im.get(), (frames / ("f" + std::to_string(i) + ".png")).c_str()), 0);
    }
}

TEST_F(VideoDir, ProgressAndTotalPolledFromAnotherThread) {
    ASSERT_EQ(video_init(work / "red.png"), 0);
    kestrix_set_threads(2);  // two frames in flight: the poller sees the counter between its ends
    const int n = 6;
    write_big_frames(frames, n);
    std::atomic<bool> finished{false};
    std::vector<int64_t> seen;
    int64_t total_seen = -1;
    std::thread poller([&] {
        while (!finished.load()) {
            const int64_t v = face_swap_video_progress();
            if (v > 0) total_seen = face_swap_video_total();
            seen.push_back(v);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        seen.push_back(face_swap_video_progress());
    });
    const int rc = dir(0);
    finished = true;
    poller.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), n);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](int64_t v) { return v > 0 && v < n; }));
    EXPECT_EQ(total_seen, n);
    kestrix_set_threads(0);
}

// Both directory jobs, with one frame in flight and with several: a cancel from another thread
// stops the taking of frames, the frames started finish whole, and the written frames are the
// first ones in name order (one worker stops after the frame it is on).
TEST_F(VideoDir, CancelFromAnotherThreadLeavesAPrefixOfWholeFrames) {
    struct family {
        const char *name;
        int (*job)(const char *frames, const char *out);
        int64_t (*progress)();
        int64_t (*total)();
        void (*cancel)();
        const char *cancelled;
    };
    const family families[] = {
        {"swap", [](const char *f, const char *o) { return face_swap_video_dir(f, o, 0); }, face_swap_video_progress,
         face_swap_video_total, face_swap_video_cancel, "[kestrix] video_dir: cancelled at frame "},
        {"colorize", [](const char *f, const char *o) { return frame_process_video_dir(f, o, 1, 2, 100); },
         frame_process_video_progress, frame_process_video_total, frame_process_video_cancel,
         "[kestrix] frames_dir: cancelled at frame "},
    };
    models.put_model("colorizer_chroma_red_column.onnx", "ddcolor.onnx");  // a frame job that takes a while
    const int n = 40;
    auto name = [](int i) { return "f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".png"; };
    for (int i = 0; i < n; ++i) {  // zero-padded names: name order is index order
        kxt::Image im = kxt::make_image(kBigW, kBigH, [&](int x, int y, int c) {
            return c == 2 ? 0 : (x + y * (c + 2) + i * 31) & 0x3F;  // no blue: no face
        });
        ASSERT_EQ(kx_image_save(im.get(), (frames / name(i)).c_str()), 0);
    }
    for (const family &fam : families) {
        for (int workers : {1, 4}) {
            SCOPED_TRACE(testing::Message() << fam.name << ", " << workers << " in flight");
            kestrix_set_threads(workers);
            init_engine(1);
            ASSERT_EQ(video_init(work / "red.png"), 0);
            // The counters hold the last run's until the job starts: bring them below the
            // poller's mark first (one frame's run), so its cancel is meant for this job.
            TempDir one, one_out;
            ASSERT_EQ(kx_image_save(load(frames / name(0)).get(), (one / name(0)).c_str()), 0);
            kxt::capture_stderr([&] { fam.job(one.path.c_str(), one_out.path.c_str()); });
            ASSERT_EQ(fam.progress(), 1);
            fs::remove_all(out.path);
            fs::create_directory(out.path);
            std::atomic<bool> finished{false};
            std::thread poller([&] {
                while (!finished.load() && fam.progress() < 2) std::this_thread::yield();
                fam.cancel();
            });
            int rc = 0;
            const std::string err = kxt::capture_stderr([&] { rc = fam.job(frames.path.c_str(), out.path.c_str()); });
            finished = true;
            poller.join();
            EXPECT_EQ(rc, 1);
            const int64_t done = fam.progress();
            ASSERT_GE(done, 2);
            ASSERT_LT(done, n);
            if (workers == 1) EXPECT_LE(done, 3);  // the frame it was on, at most
            for (int i = 0; i < n; ++i) {
                const fs::path f = out / name(i);
                ASSERT_EQ(fs::exists(f), i < done) << "frame " << i;
                if (i < done) EXPECT_TRUE(load(f)) << "whole frame " << i;
            }
            EXPECT_NE(err.find(fam.cancelled + std::to_string(done) + "/" + std::to_string(n) + "\n"), std::string::npos)
                << err;
            EXPECT_EQ(fam.total(), n);
        }
    }
}

// ---- end to end over the real photos -------------------------------------------------------

TEST(VideoEndToEnd, RealPhotosThroughYunetAreSwappedInsideTheFace) {
    KXT_REQUIRE_DATA();
    TempDir models, frames, out;
    fs::copy_file(kxt::data("face_detection_yunet_2023mar_640.onnx"), models.path / "yunet_2023mar.onnx");
    // The face-processing fixtures: a projection recognizer, a uniface swapper that tints the
    // face by the source crop, and an enhancer that negates the face it restores.
    models.put_model("recognizer_pooled_projection.onnx", "arcface_w600k_r50.onnx");
    models.put_model("swapper_tint_uniface.onnx", "uniface_256.onnx");
    models.put_model("enhancer_negate.onnx", "gfpgan_1.4.onnx");
    kestrix_set_detector("yunet");
    kxt::capture_stderr([&] { ASSERT_EQ(kestrix_init(models.path.c_str()), 0); });

    // Half-size copies keep the run short; the detector sees 640 x 640 either way.
    const char *photos[] = {"sample_01.jpg", "sample_02.jpg", "sample_03.jpg"};
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        kxt::Image full = load(kxt::data(photos[i]));
        ASSERT_TRUE(full);
        kxt::Image half(kx_image_resize(full.get(), full->width / 2, full->height / 2));
        names.push_back("frame_" + std::to_string(i) + ".png");
        ASSERT_EQ(kx_image_save(half.get(), (frames / names.back()).c_str()), 0);
    }
    int rc = 0;
    kxt::capture_stderr([&] { rc = face_swap_video_init((frames / names[0]).c_str()); });
    ASSERT_EQ(rc, 0) << kestrix_get_error();
    kxt::capture_stderr([&] { rc = face_swap_video_dir(frames.path.c_str(), out.path.c_str(), 1); });
    EXPECT_EQ(rc, 0) << kestrix_get_error();

    std::unique_ptr<kx_face_list> faces(new kx_face_list);
    for (const std::string &n : names) {
        kxt::Image in = load(frames / n), res = load(out / n);
        ASSERT_TRUE(res) << n;
        ASSERT_EQ(res->width, in->width);
        ASSERT_GT(kx_detect_faces(in.get(), 640, faces.get(), kx_get_detector_score()), 0) << n;
        const float *b = faces->faces[0].box;
        const int cx = (int)((b[0] + b[2]) / 2), cy = (int)((b[1] + b[3]) / 2);
        long inside = 0;
        for (int y = cy - 4; y <= cy + 4; ++y)
            for (int x = cx - 4; x <= cx + 4; ++x)
                for (int c = 0; c < 3; ++c) inside += std::abs(px(in, x, y)[c] - px(res, x, y)[c]);
        EXPECT_GT(inside, 9 * 9 * 3 * 20) << n;  // the face centre was swapped and restored
    }
    kxt::capture_stderr([] { face_swap_video_cleanup(); });
    kestrix_shutdown();
    kestrix_set_detector("scrfd");
}

// ---- settings, landmarks and cancellation reach the frames -----------------------------------

bool same_image(const kxt::Image &a, const kxt::Image &b) {
    return a && b && a->width == b->width && a->height == b->height &&
           std::equal(a->data, a->data + (size_t)a->width * a->height * 3, b->data);
}

// The source face as the session analyses it: the best face, its landmarks, its embedding.
kx_face analysed_face(const kxt::Image &im, int position = 0) {
    std::unique_ptr<kx_face_list> faces(new kx_face_list);
    EXPECT_GT(kx_detect_faces(im.get(), kSide, faces.get(), kx_get_detector_score()), position);
    kx_face face = faces->faces[position];
    kx_detect_landmark68(im.get(), &face);
    EXPECT_EQ(kx_recognize_face(im.get(), &face), 0);
    return face;
}

// A frame as the session should swap it: landmarks (and, with a reference, the recognition
// that decides the swap) taken on the loaded frame, or on the working one to show the fault.
kxt::Image swap_frame(const kxt::Image &frame, const kx_face &source, const kxt::Image &source_image,
                      const kx_mask_padding &pad, float blur, const float *reference, bool on_working = false) {
    std::unique_ptr<kx_face_list> faces(new kx_face_list);
    const int count = kx_detect_faces(frame.get(), kSide, faces.get(), kx_get_detector_score());
    kxt::Image work(kx_image_clone(frame.get()));
    for (int i = 0; i < count; ++i) {
        kx_face *face = &faces->faces[i];
        const kx_image *seen = on_working ? work.get() : frame.get();
        kx_detect_landmark68(seen, face);
        if (reference) {
            kx_recognize_face(seen, face);
            if (!(ref_face_distance(face->normed_embedding, reference) < 0.3f)) continue;
        }
        kx_image *next = kx_swap_face(&source, face, work.get(), source_image.get(), &pad, blur);
        if (next) work.reset(next);
    }
    return work;
}

struct MaskSettingsRestored {
    ~MaskSettingsRestored() {
        kestrix_set_mask_padding(0, 0, 0, 0);
        kestrix_set_mask_blur(0.3f);
    }
};

TEST_F(VideoSession, FramesUseTheMaskPaddingAndBlurSettings) {
    MaskSettingsRestored restore;
    ASSERT_EQ(video_init(work / "red.png"), 0);
    ASSERT_EQ(frame(work / "pair.png", work / "default.png"), 0);
    const kxt::Image source = load(work / "red.png"), pair = load(work / "pair.png");
    const kx_face source_face = analysed_face(source);
    const kxt::Image by_default = load(work / "default.png");
    const struct {
        kx_mask_padding pad;
        float blur;
    } cases[] = {{{20, 0, 10, 30}, 0.3f}, {{0, 25, 0, 0}, 0.3f}, {{0, 0, 0, 0}, 0.7f}, {{0, 0, 0, 0}, 0.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "blur " << c.blur << " pad " << c.pad.top << "," << c.pad.right);
        kestrix_set_mask_padding(c.pad.top, c.pad.right, c.pad.bottom, c.pad.left);
        kestrix_set_mask_blur(c.blur);
        ASSERT_EQ(frame(work / "pair.png", work / "out.png"), 0);
        const kxt::Image out = load(work / "out.png");
        EXPECT_TRUE(same_image(out, swap_frame(pair, source_face, source, c.pad, c.blur, nullptr)));
        EXPECT_FALSE(same_image(out, by_default));
    }
}

// Two red faces whose crops overlap, a green source and a red reference. The landmarker fixture
// moves its points with the crop's mean red, and the first face's green paint turns the
// second face's crop green: landmarks or recognition taken on the working image show.
TEST_F(VideoSession, LandmarksAndRecognitionComeFromTheLoadedFrame) {
    models.put_model("landmarker_red_shift_weighted_confidence.onnx", "2dfan4.onnx");
    init_engine(1);
    const Face near_a = {304, 320, 'r'}, near_b = {312, 320, 'r'};
    save_scene(work / "overlap.png", {near_a, near_b});
    const kxt::Image source = load(work / "green.png"), reference_image = load(work / "red.png");
    const kxt::Image overlap = load(work / "overlap.png");
    const kx_face source_face = analysed_face(source);
    const kx_face reference_face = analysed_face(reference_image);
    const kx_mask_padding none{0, 0, 0, 0};
    const float blur = kx_get_mask_blur();

    ASSERT_EQ(video_init(work / "green.png"), 0);
    ASSERT_EQ(frame(work / "overlap.png", work / "plain.png"), 0);
    const kxt::Image plain = load(work / "plain.png");
    EXPECT_TRUE(same_image(plain, swap_frame(overlap, source_face, source, none, blur, nullptr)));
    EXPECT_FALSE(same_image(plain, swap_frame(overlap, source_face, source, none, blur, nullptr, true)));

    ASSERT_EQ(reference(work / "red.png", 0), 0);
    std::string err;
    ASSERT_EQ(frame(work / "overlap.png", work / "filtered.png", &err), 0);
    // Both faces are the reference's person, as the loaded frame shows them.
    EXPECT_EQ(distance_lines(err), (std::vector<std::string>{
                                       "[kestrix] ref distance face 0: 0.0000 (threshold 0.30)",
                                       "[kestrix] ref distance face 1: 0.0000 (threshold 0.30)"}));
    const kxt::Image filtered = load(work / "filtered.png");
    const float *ref = reference_face.normed_embedding;
    EXPECT_TRUE(same_image(filtered, swap_frame(overlap, source_face, source, none, blur, ref)));
    EXPECT_FALSE(same_image(filtered, swap_frame(overlap, source_face, source, none, blur, ref, true)));
}

// A cancel that arrives while a frame is being swapped stops the job after that frame, and the
// frame is not enhanced any more. The frame's output path is a named pipe: the job's save
// blocks until this test reads it, so the cancel lands exactly between the save and the
// enhancement; an enhancement would have to open the pipe again to read the frame back.
TEST_F(VideoDir, ACancelDuringASwapSkipsThatFramesEnhancement) {
    kestrix_set_threads(1);  // one frame in flight: frame c is never started
    init_engine(1);
    ASSERT_EQ(video_init(work / "red.png"), 0);
    save_scene(frames / "a.png", {kRed});
    {
        // Faint noise around the face: the file (about 600 KB) cannot fit the pipe's 64 KB, so
        // the save cannot finish before this test has read it, after the cancel.
        kxt::Image b = scene({kRed});
        std::mt19937 rng(5);
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x)
                if (std::abs(x - kRed.x) > kTintHalf || std::abs(y - kRed.y) > kTintHalf)
                    for (int c = 0; c < 3; ++c) b->data[((size_t)y * kSide + x) * 3 + c] = (uint8_t)(rng() & 15);
        ASSERT_EQ(kx_image_save(b.get(), (frames / "b.png").c_str()), 0);
        ASSERT_GT(fs::file_size(frames / "b.png"), 256u * 1024);
    }
    save_scene(frames / "c.png", {kRed});
    const std::string pipe = out / "b.png";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    signal(SIGPIPE, SIG_IGN);

    std::atomic<bool> job_done{false}, saved{false}, reopened{false};
    std::string bytes;
    std::thread reader([&] {
        const int fd = open(pipe.c_str(), O_RDONLY);  // returns once the job opens it to save
        if (fd < 0) return;
        saved = !job_done.load();
        face_swap_video_cancel();
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, (size_t)n);
        close(fd);
        while (!job_done.load()) {  // anyone opening the pipe to read now is an enhancement
            const int w = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) {
                reopened = true;
                (void)!write(w, "x", 1);  // not an image: that read fails at once
                close(w);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::string err;
    const int rc = dir(1, &err);
    job_done = true;
    if (!saved) {  // the job never saved the frame: release the reader
        const int w = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) close(w);
    }
    reader.join();
    ASSERT_TRUE(saved);
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(reopened) << "the cancelled frame was read back for an enhancement";
    EXPECT_EQ(face_swap_video_progress(), 2);
    EXPECT_FALSE(fs::exists(out / "c.png"));
    EXPECT_NE(err.find("[kestrix] video_dir: cancelled at frame 2/3\n"), std::string::npos) << err;

    // Frame a was swapped and enhanced (white); frame b swapped only (painted, blue 128).
    const kxt::Image a = load(out / "a.png");
    ASSERT_TRUE(a);
    const uint8_t *p = px(a, kRed.x + 1, kRed.y + 1);
    for (int c = 0; c < 3; ++c) EXPECT_GE(p[c], 200) << c;
    kxt::write_file(work / "b_saved.png", bytes);
    const kxt::Image b = load(work / "b_saved.png");
    ASSERT_TRUE(b);
    EXPECT_EQ(painted_by(b, kRed), 'r');
}

}  // namespace
