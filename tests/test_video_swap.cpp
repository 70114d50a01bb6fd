// Video swap session: engine checks, source caching and replacement, frame calls, the reference
// filter and its threshold, cleanup; the swap directory job with progress and cancellation from a
// second thread; and an end-to-end run over the real photos with the real YuNet detector.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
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
    // The cached source survived both refusals: frames still run (unswapped without a swapper).
    EXPECT_EQ(frame(work / "pair.png", work / "out.png"), 0);
    EXPECT_TRUE(face_unchanged(load(work / "pair.png"), load(work / "out.png"), kRed));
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
    EXPECT_EQ(err_text(), "1 frames failed to process");
    std::vector<std::string> lines = kxt::lines(err);
    // Distance lines come from the first frame only, while the progress counter is 0.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[kestrix] video_dir: 4 frames, enhance=0",
                         "[kestrix] ref distance face 0: 0.0000 (threshold 0.30)",
                         "[kestrix] ref distance face 1: 0.5000 (threshold 0.30)",
                         "[kestrix] video_dir: frame f2.png failed, passing through",
                     }));
    std::set<std::string> written;
    for (const auto &e : fs::directory_iterator(out.path)) written.insert(e.path().filename().string());
    EXPECT_EQ(written, (std::set<std::string>{"f1.png", "f10.png", "f3.png"}));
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
    EXPECT_EQ(err_text(), "2 frames failed to process");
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
}

TEST_F(VideoDir, CancelFromAnotherThreadKeepsTheFramesDoneSoFar) {
    ASSERT_EQ(video_init(work / "red.png"), 0);
    const int n = 6;
    write_big_frames(frames, n);
    std::atomic<bool> finished{false};
    std::thread poller([&] {
        while (!finished.load() && face_swap_video_progress() < 2)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        face_swap_video_cancel();
    });
    std::string err;
    const int rc = dir(1, &err);
    finished = true;
    poller.join();
    EXPECT_EQ(rc, 1);
    const int64_t done = face_swap_video_progress();
    ASSERT_GE(done, 2);
    ASSERT_LT(done, n);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(fs::exists(out / ("f" + std::to_string(i) + ".png")), i < done) << i;
    EXPECT_NE(err.find("[kestrix] video_dir: cancelled at frame " + std::to_string(done) + "/6\n"),
              std::string::npos);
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

}  // namespace
