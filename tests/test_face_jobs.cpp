// Single-image face jobs: face_swap over the real photos and over planted faces (order, best
// source face, same file twice, output formats, every error text, swaps that all fail),
// face_blend's softer mask, and face_enhance with identity, negating, failing and absent
// enhancers.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "test_util.h"

namespace {

// The causes the image loader and saver put after a job's path.
const std::string kNotFound = ": not found";
const std::string kUnsupported = ": unsupported format";
const std::string kNoDir = ": cannot create a file in its directory: No such file or directory";

namespace fs = std::filesystem;
using kxt::TempDir;

// Planted faces: the scrfd fixture finds a blue 8x8 patch at its stride-8 cell with score
// (blue + 0.5) / 256 and puts the face centre on the cell's top-left corner. A faint red or
// green tint around it (60, too dim for the other strides) tells the video recognizer which
// person it is.
const char kDetector[] = "detector_blue8_green16_red32_scrfd.onnx";
constexpr int kSide = 640;
constexpr int kTint = 60;
constexpr int kTintHalf = 24;
constexpr int kPatch = 8;

struct Planted {
    int x, y;   // the cell's top-left corner: multiples of 8
    int blue;   // patch brightness, which sets the score
    char tint;  // 'r', 'g' or 0
};

// A textured background that stays far below every stride's score.
uint8_t background(int x, int y, int c) {
    return c == 2 ? (uint8_t)((x * 5 + y * 3) & 15) : (uint8_t)((x ^ y) & 31);
}

kxt::Image scene(const std::vector<Planted> &faces) {
    kxt::Image im = kxt::make_image(kSide, kSide, background);
    for (const Planted &f : faces) {
        if (f.tint)
            for (int y = f.y - kTintHalf; y < f.y + kTintHalf; ++y)
                for (int x = f.x - kTintHalf; x < f.x + kTintHalf; ++x)
                    im->data[((size_t)y * kSide + x) * 3 + (f.tint == 'r' ? 0 : 1)] = kTint;
        for (int y = f.y; y < f.y + kPatch; ++y)
            for (int x = f.x; x < f.x + kPatch; ++x) im->data[((size_t)y * kSide + x) * 3 + 2] = (uint8_t)f.blue;
    }
    return im;
}

void save(const kxt::Image &im, const std::string &path) { ASSERT_EQ(kx_image_save(im.get(), path.c_str()), 0) << path; }
kxt::Image load(const std::string &path) { return kxt::Image(kx_image_load(path.c_str())); }

const uint8_t *px(const kxt::Image &im, int x, int y) { return im->data + ((size_t)y * im->width + x) * 3; }

bool same(const kxt::Image &a, const kxt::Image &b) {
    return a && b && a->width == b->width && a->height == b->height &&
           std::equal(a->data, a->data + (size_t)a->width * a->height * 3, b->data);
}

struct Rect {
    int x0, y0, x1, y1;  // inclusive
    bool has(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

// Pixels that differ anywhere outside `regions`, and the summed difference inside region r.
long changed_outside(const kxt::Image &a, const kxt::Image &b, const std::vector<Rect> &regions) {
    long n = 0;
    for (int y = 0; y < a->height; ++y)
        for (int x = 0; x < a->width; ++x) {
            if (std::any_of(regions.begin(), regions.end(), [&](const Rect &r) { return r.has(x, y); })) continue;
            if (!std::equal(px(a, x, y), px(a, x, y) + 3, px(b, x, y))) ++n;
        }
    return n;
}

long diff_inside(const kxt::Image &a, const kxt::Image &b, const Rect &r) {
    long sum = 0;
    for (int y = std::max(r.y0, 0); y <= std::min(r.y1, a->height - 1); ++y)
        for (int x = std::max(r.x0, 0); x <= std::min(r.x1, a->width - 1); ++x)
            for (int c = 0; c < 3; ++c) sum += std::abs(px(a, x, y)[c] - px(b, x, y)[c]);
    return sum;
}

// Where a crop of `side` aligned on `tmpl` by the face's points lies in the frame, plus a pixel
// for the bilinear neighbours.
Rect footprint(const kxt::Image &frame, const kx_face &face, const float *tmpl, int side) {
    float m[6], inv[6];
    kxt::Image crop(kx_warp_face_by_landmarks(frame.get(), face.kps5, tmpl, side, side, m));
    kx_invert_affine(m, inv);
    float lo[2] = {1e9f, 1e9f}, hi[2] = {-1e9f, -1e9f};
    for (float u : {0.0f, (float)side})
        for (float v : {0.0f, (float)side}) {
            const float p[2] = {inv[0] * u + inv[1] * v + inv[2], inv[3] * u + inv[4] * v + inv[5]};
            for (int k = 0; k < 2; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
        }
    return {(int)std::floor(lo[0]) - 1, (int)std::floor(lo[1]) - 1, (int)std::ceil(hi[0]) + 1,
            (int)std::ceil(hi[1]) + 1};
}

// The face of a planted patch: its cell's top-left corner is the face centre.
Rect around(const Planted &f, int half) { return {f.x - half, f.y - half, f.x + half, f.y + half}; }

std::unique_ptr<kx_face_list> detect(const kxt::Image &im) {
    std::unique_ptr<kx_face_list> list(new kx_face_list);
    list->count = kx_detect_faces(im.get(), kSide, list.get(), kx_get_detector_score());
    return list;
}

std::string swap_line(const std::string &s, const std::string &t, const std::string &o, int n) {
    return "[kestrix] face_swap: " + s + " + " + t + " \xE2\x86\x92 " + o + " (" + std::to_string(n) + " faces)";
}

std::string enhance_line(const std::string &in, const std::string &out, int n) {
    return "[kestrix] face_enhance: " + in + " \xE2\x86\x92 " + out + " (" + std::to_string(n) + " faces)";
}

using ModelSet = std::vector<std::pair<std::string, std::string>>;  // fixture, file name

// The default swap engine: planted-face detector, projection recognizer and a uniface swapper
// that tints the face halfway towards the mean colour of the source crop. No landmarker, so
// the alignment points are the detector's.
const ModelSet kTintSwap = {{kDetector, "scrfd_2.5g.onnx"},
                            {"recognizer_pooled_projection.onnx", "arcface_w600k_r50.onnx"},
                            {"swapper_tint_uniface.onnx", "uniface_256.onnx"}};

class FaceJobs : public ::testing::Test {
protected:
    std::unique_ptr<TempDir> models;
    TempDir work;

    void TearDown() override {
        kestrix_shutdown();
        kestrix_set_detector("scrfd");
        kestrix_set_swapper("uniface_256");
        kestrix_set_mask_blur(0.3f);
        kestrix_set_enhancer_blend(0.8f);
        kestrix_set_detector_score(0.3f);
        kestrix_set_mask_padding(0, 0, 0, 0);
    }
    // A fresh model directory holding `set`, and the engine started over it.
    void start(const ModelSet &set, int want_swap = 1) {
        kestrix_shutdown();
        models.reset(new TempDir);
        for (const auto &m : set) models->put_model(m.first, m.second);
        int rc = -1;
        kxt::capture_stderr([&] { rc = kestrix_init_lite(models->path.c_str(), want_swap); });
        ASSERT_EQ(rc, 0) << kestrix_get_error();
    }
    template <class F>
    int call(F &&fn, std::string *err = nullptr) {
        int rc = 0;
        std::string e = kxt::capture_stderr([&] { rc = fn(); });
        if (err) *err = e;
        return rc;
    }
    int swap(const std::string &s, const std::string &t, const std::string &o, std::string *err = nullptr) {
        return call([&] { return face_swap(s.c_str(), t.c_str(), o.c_str()); }, err);
    }
    int blend(const std::string &s, const std::string &t, const std::string &o, std::string *err = nullptr) {
        return call([&] { return face_blend(s.c_str(), t.c_str(), o.c_str()); }, err);
    }
    int enhance(const std::string &in, const std::string &out, std::string *err = nullptr) {
        return call([&] { return face_enhance(in.c_str(), out.c_str()); }, err);
    }
    std::string error() const { return kestrix_get_error(); }
};

// ---- face_swap ---------------------------------------------------------------------------------

TEST_F(FaceJobs, RealPhotosChangeEveryFaceAndNothingOutsideIt) {
    KXT_REQUIRE_DATA();
    models.reset(new TempDir);
    fs::copy_file(kxt::data("face_detection_yunet_2023mar_640.onnx"), models->path / "yunet_2023mar.onnx");
    for (const auto &m : kTintSwap)
        if (m.second != "scrfd_2.5g.onnx") models->put_model(m.first, m.second);
    kestrix_set_detector("yunet");
    int rc = -1;
    kxt::capture_stderr([&] { rc = kestrix_init(models->path.c_str()); });
    ASSERT_EQ(rc, 0) << kestrix_get_error();

    // Two photos shrunk to 384 x 384 on a grey canvas: a target with two faces and room around them.
    kxt::Image target = kxt::make_image(1024, 1024, [](int, int, int) { return 128; });
    const char *photos[] = {"sample_02.jpg", "sample_03.jpg"};
    const int at[][2] = {{64, 96}, {576, 544}};
    for (int k = 0; k < 2; ++k) {
        kxt::Image full = load(kxt::data(photos[k]));
        ASSERT_TRUE(full);
        kxt::Image small(kx_image_resize(full.get(), 384, 384));
        for (int y = 0; y < 384; ++y)
            std::copy(px(small, 0, y), px(small, 0, y) + 384 * 3,
                      target->data + ((size_t)(y + at[k][1]) * 1024 + at[k][0]) * 3);
    }
    save(target, work / "target.png");
    std::string err;
    ASSERT_EQ(swap(kxt::data("sample_01.jpg"), work / "target.png", work / "out.png", &err), 0) << error();

    std::unique_ptr<kx_face_list> faces = detect(target);
    ASSERT_EQ(faces->count, 2);
    EXPECT_EQ(kxt::lines(err).back(), swap_line(kxt::data("sample_01.jpg"), work / "target.png", work / "out.png", 2));
    kxt::Image out = load(work / "out.png");
    ASSERT_TRUE(out);
    std::vector<Rect> grown;
    for (int i = 0; i < faces->count; ++i) {
        const float *bx = faces->faces[i].box;
        const float w = bx[2] - bx[0], h = bx[3] - bx[1];
        // The blended part of the aligned crop (inside the mask's zero border) reaches less than
        // half a face size beyond the detector's box.
        const Rect face{(int)bx[0], (int)bx[1], (int)bx[2], (int)bx[3]};
        grown.push_back({(int)(bx[0] - w / 2), (int)(bx[1] - h / 2), (int)(bx[2] + w / 2), (int)(bx[3] + h / 2)});
        EXPECT_GT(diff_inside(target, out, face), (long)(5 * 3 * w * h)) << "face " << i;  // 5 levels a byte
    }
    EXPECT_EQ(changed_outside(target, out, grown), 0);
}

// Three faces in a row whose crops overlap, scored middle > right > left: the job must swap
// them in score order, each on the result of the one before.
TEST_F(FaceJobs, ThreeFacesAreSwappedHighestScoreFirst) {
    start(kTintSwap);
    const std::vector<Planted> row = {{296, 320, 150, 0}, {304, 320, 255, 0}, {312, 320, 200, 0}};
    const std::vector<Planted> single = {{320, 320, 255, 'r'}};
    save(scene(single), work / "source.png");
    save(scene(row), work / "target.png");
    std::string err;
    ASSERT_EQ(swap(work / "source.png", work / "target.png", work / "out.png", &err), 0) << error();
    EXPECT_EQ(err, swap_line(work / "source.png", work / "target.png", work / "out.png", 3) + "\n");

    kxt::Image source = load(work / "source.png"), target = load(work / "target.png");
    std::unique_ptr<kx_face_list> src = detect(source), tgt = detect(target);
    ASSERT_EQ(src->count, 1);
    ASSERT_EQ(tgt->count, 3);
    const int by_score[] = {304, 312, 296};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(tgt->faces[i].kps5[4], by_score[i], 0.01f) << i;  // nose x
    ASSERT_EQ(kx_recognize_face(source.get(), &src->faces[0]), 0);
    auto swapped_in = [&](std::vector<int> order) {
        kxt::Image work_image(kx_image_clone(target.get()));
        for (int i : order)
            work_image.reset(kx_swap_face(&src->faces[0], &tgt->faces[i], work_image.get(), source.get(),
                                          kx_get_mask_padding(), 0.3f));
        return work_image;
    };
    kxt::Image out = load(work / "out.png"), expected = swapped_in({0, 1, 2});
    ASSERT_TRUE(expected);
    EXPECT_TRUE(same(out, expected));
    EXPECT_FALSE(same(out, swapped_in({2, 1, 0})));  // the order shows in the overlaps
    for (const Planted &f : row) EXPECT_GT(diff_inside(target, out, around(f, 2)), 25 * 3 * 5) << f.x;
}

// The painting swapper fills the face with (e0, e1, 0.5) of the source's raw embedding, and the
// recognizer gives a red-tinted face e0, a green-tinted one e1: the painted colour names the
// source face that was used.
char painted_by(const kxt::Image &im, const Planted &f) {
    const uint8_t *p = px(im, f.x + 1, f.y + 1);
    if (std::abs(p[2] - 128) > 3) return '-';
    if (p[0] > p[1] + 50) return 'r';
    if (p[1] > p[0] + 50) return 'g';
    return '?';
}

TEST_F(FaceJobs, OnlyTheBestSourceFaceIsUsedAlsoWhenSourceIsTarget) {
    kestrix_set_swapper("inswapper_128");
    start({{kDetector, "scrfd_2.5g.onnx"},
           {"video_recognizer_red_minus_green.onnx", "arcface_w600k_r50.onnx"},
           {"video_swapper_paints_source_inswapper.onnx", "inswapper_128.onnx"}});
    // Red first in row order either way; the blue brightness decides which face is best.
    const Planted red_best = {80, 80, 255, 'r'}, green_next = {400, 400, 160, 'g'};
    const Planted red_next = {80, 80, 160, 'r'}, green_best = {400, 400, 255, 'g'};
    const Planted plain = {240, 480, 255, 0};
    save(scene({red_best, green_next}), work / "red_best.png");
    save(scene({red_next, green_best}), work / "green_best.png");
    save(scene({plain}), work / "plain.png");
    const struct {
        std::string source, target;
        std::vector<Planted> faces;
        char painted;
    } cases[] = {
        {work / "red_best.png", work / "plain.png", {plain}, 'r'},
        {work / "green_best.png", work / "plain.png", {plain}, 'g'},
        {work / "red_best.png", work / "red_best.png", {red_best, green_next}, 'r'},
        {work / "green_best.png", work / "green_best.png", {red_next, green_best}, 'g'},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(swap(c.source, c.target, work / "out.png"), 0) << error();
        kxt::Image out = load(work / "out.png");
        for (const Planted &f : c.faces) EXPECT_EQ(painted_by(out, f), c.painted) << c.source << " face " << f.x;
    }
}

TEST_F(FaceJobs, OutputFormatFollowsTheExtension) {
    start(kTintSwap);
    save(scene({{320, 320, 255, 'r'}}), work / "face.png");
    const struct {
        std::string name;
        std::string magic;
    } cases[] = {
        {"out.jpg", "\xFF\xD8\xFF"},
        {"out.jpeg", "\xFF\xD8\xFF"},
        {"out", std::string("\x89PNG\r\n\x1A\n", 8)},
        {"out.png", std::string("\x89PNG\r\n\x1A\n", 8)},
        {"out.bmp", "BM"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(swap(work / "face.png", work / "face.png", work / c.name), 0) << c.name;
        EXPECT_EQ(kxt::read_file(work / c.name).substr(0, c.magic.size()), c.magic) << c.name;
        kxt::Image back = load(work / c.name);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(back->width, kSide);
    }
    // A missing directory fails the save, after the summary line was written.
    const std::string missing = work / "absent/out.png";
    std::string err;
    EXPECT_EQ(swap(work / "face.png", work / "face.png", missing, &err), -1);
    EXPECT_EQ(error(), "Failed to save output: " + missing + kNoDir);
    EXPECT_EQ(err, swap_line(work / "face.png", work / "face.png", missing, 1) + "\n");
    EXPECT_FALSE(fs::exists(work / "absent"));
}

TEST_F(FaceJobs, EveryErrorTextNamesTheFirstFailingStep) {
    save(scene({{320, 320, 255, 'r'}}), work / "face.png");
    save(scene({}), work / "empty.png");
    kxt::write_file(work / "broken.png", "not an image");
    const std::string face = work / "face.png", empty = work / "empty.png", broken = work / "broken.png";
    const std::string missing = work / "missing.png", out = work / "out.png";
    enum Engine { kNone, kLite, kFull };
    const struct {
        Engine engine;
        std::string source, target, error;
    } cases[] = {
        {kNone, face, face, KX_ERR_NOT_INITIALIZED},
        {kLite, face, face, KX_ERR_SWAP_UNAVAILABLE},
        {kFull, missing, face, "Failed to load source image: " + missing + kNotFound},
        {kFull, broken, face, "Failed to load source image: " + broken + kUnsupported},
        {kFull, missing, missing, "Failed to load source image: " + missing + kNotFound},
        {kFull, face, missing, "Failed to load target image: " + missing + kNotFound},
        {kFull, empty, broken, "Failed to load target image: " + broken + kUnsupported},  // both loads come first
        {kFull, empty, face, "No face detected in source image"},
        {kFull, empty, empty, "No face detected in source image"},
        {kFull, face, empty, "No face detected in target image"},
    };
    Engine running = kNone;
    kestrix_shutdown();
    for (const auto &c : cases) {
        if (c.engine != running) start(kTintSwap, c.engine == kFull ? 1 : 0);
        running = c.engine;
        std::string err;
        EXPECT_EQ(swap(c.source, c.target, out, &err), -1) << c.error;
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(err, "") << c.error;  // no summary line before the end of the job
        EXPECT_FALSE(fs::exists(out)) << c.error;
        if (c.engine == kFull) {  // a later success leaves the text alone
            ASSERT_EQ(swap(face, face, work / "ok.png"), 0);
            EXPECT_EQ(error(), c.error);
        }
    }
}

TEST_F(FaceJobs, SwapsThatAllFailFailTheJobWithTheSwappersReason) {
    ModelSet set = kTintSwap;
    set[2].first = "swapper_short_output_uniface.onnx";
    start(set);
    save(scene({{320, 320, 255, 'r'}}), work / "source.png");
    save(scene({{160, 160, 255, 0}, {480, 480, 200, 0}}), work / "target.png");
    const std::string short_line = "[face_swap] Output 0 has 98304 values, expected at least 196608";
    for (auto job : {face_swap, face_blend}) {
        std::string err;
        int rc = 0;
        err = kxt::capture_stderr([&] {
            rc = job((work / "source.png").c_str(), (work / "target.png").c_str(), (work / "out.png").c_str());
        });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(error(), "Face swapper failed on every face (2 of 2): " + short_line);
        EXPECT_EQ(kxt::lines(err), (std::vector<std::string>{short_line, short_line}));
        EXPECT_FALSE(fs::exists(work / "out.png"));  // no unchanged copy passed off as a result
    }
}

TEST_F(FaceJobs, AFailedRecognitionOfTheSourceFailsTheSwap) {
    // An inswapper would otherwise take a zero identity for the source.
    ModelSet set = kTintSwap;
    set[1].first = "hard_declares_input_1x3x64x64.onnx";
    start(set);
    save(scene({{320, 320, 255, 'r'}}), work / "source.png");
    save(scene({{160, 160, 255, 0}}), work / "target.png");
    EXPECT_EQ(swap(work / "source.png", work / "target.png", work / "out.png"), -1);
    const std::string prefix = "Face recognition failed on the source face: [recognize] Run failed: ";
    EXPECT_EQ(error().rfind(prefix, 0), 0u) << error();
    EXPECT_FALSE(fs::exists(work / "out.png"));
}

// The model tensors are three planes: a frame (or a uniface or blendswap source) of one or two
// channels is refused rather than read past its end.
TEST_F(FaceJobs, SwapAndEnhanceRefuseFramesOfOtherThanThreeChannels) {
    ModelSet set = kTintSwap;
    set.push_back({"enhancer_negate.onnx", "gfpgan_1.4.onnx"});
    start(set);
    const kxt::Image rgb = scene({{320, 320, 255, 0}});
    auto faces = detect(rgb);
    ASSERT_EQ(faces->count, 1);
    const kx_face &face = faces->faces[0];
    const kx_mask_padding pad = {0, 0, 0, 0};
    kxt::Image ok(kx_swap_face(&face, &face, rgb.get(), rgb.get(), &pad, 0.3f));
    ASSERT_TRUE(ok);  // the same call on three channels works
    for (int channels : {1, 2, 4}) {
        kxt::Image frame(kx_image_create(kSide, kSide, channels));
        ASSERT_TRUE(frame);
        for (size_t i = 0; i < (size_t)kSide * kSide * channels; ++i) frame->data[i] = (uint8_t)(i * 7);
        EXPECT_FALSE(kxt::Image(kx_swap_face(&face, &face, frame.get(), rgb.get(), &pad, 0.3f))) << channels;
        EXPECT_FALSE(kxt::Image(kx_swap_face(&face, &face, rgb.get(), frame.get(), &pad, 0.3f))) << channels;
        EXPECT_FALSE(kxt::Image(kx_enhance_face(&face, frame.get(), &pad, 0.8f, 0.3f))) << channels;
    }
}

TEST_F(FaceJobs, FaceBlendSwapsWithBlurHalfAndRestoresTheSetting) {
    start(kTintSwap);
    save(scene({{320, 320, 255, 'r'}}), work / "source.png");
    save(scene({{160, 160, 255, 0}, {480, 320, 200, 0}}), work / "target.png");
    save(scene({}), work / "empty.png");
    const std::string s = work / "source.png", t = work / "target.png";

    kestrix_set_mask_blur(0.3f);
    ASSERT_EQ(swap(s, t, work / "swap_03.png"), 0);
    std::string err;
    ASSERT_EQ(blend(s, t, work / "blend.png", &err), 0);
    EXPECT_EQ(err, swap_line(s, t, work / "blend.png", 2) + "\n");  // it is face_swap's job
    EXPECT_EQ(kx_get_mask_blur(), 0.3f);
    kestrix_set_mask_blur(0.5f);
    ASSERT_EQ(swap(s, t, work / "swap_05.png"), 0);

    kxt::Image blended = load(work / "blend.png");
    EXPECT_TRUE(same(blended, load(work / "swap_05.png")));
    EXPECT_FALSE(same(blended, load(work / "swap_03.png")));

    // Whatever the host set comes back, also when the job fails.
    for (float host : {0.3f, 0.7f}) {
        kestrix_set_mask_blur(host);
        EXPECT_EQ(blend(s, work / "empty.png", work / "none.png"), -1);
        EXPECT_EQ(error(), "No face detected in target image");
        EXPECT_EQ(kx_get_mask_blur(), host);
        ASSERT_EQ(blend(s, t, work / "blend2.png"), 0);
        EXPECT_EQ(kx_get_mask_blur(), host);
        EXPECT_TRUE(same(load(work / "blend2.png"), blended));
    }
}

// ---- face_enhance ------------------------------------------------------------------------------

ModelSet enhance_set(const char *enhancer) {
    ModelSet set = {{kDetector, "scrfd_2.5g.onnx"}};
    if (enhancer) set.push_back({enhancer, "gfpgan_1.4.onnx"});
    return set;
}

const std::vector<Planted> kEnhanceFaces = {{160, 160, 255, 'r'}, {480, 400, 200, 'g'}};

TEST_F(FaceJobs, EnhanceOnALiteEngineChangesOnlyTheFaces) {
    const struct {
        const char *enhancer;
        int max_face_diff;   // largest byte difference inside a face's crop
        long min_centre, max_centre;  // summed difference over the 5 x 5 around each face centre
                                      // (max -1: no upper bound)
    } cases[] = {
        {"enhancer_identity.onnx", 8, 0, 25 * 3},  // only the two warps' resampling: about 1 a byte
        {"enhancer_negate.onnx", 255, 25 * 3 * 100, -1},
    };
    save(scene(kEnhanceFaces), work / "in.png");
    kxt::Image in = load(work / "in.png");
    for (const auto &c : cases) {
        start(enhance_set(c.enhancer), 0);
        std::string err;
        ASSERT_EQ(enhance(work / "in.png", work / "out.png", &err), 0) << error();
        EXPECT_EQ(err, enhance_line(work / "in.png", work / "out.png", 2) + "\n");
        kxt::Image out = load(work / "out.png");
        std::unique_ptr<kx_face_list> faces = detect(in);
        ASSERT_EQ(faces->count, 2);
        std::vector<Rect> crops;
        for (int i = 0; i < 2; ++i) crops.push_back(footprint(in, faces->faces[i], WARP_TEMPLATE_FFHQ_512, 512));
        EXPECT_EQ(changed_outside(in, out, crops), 0) << c.enhancer;
        int max_diff = 0;
        for (const Rect &r : crops)
            for (int y = r.y0; y <= r.y1; ++y)
                for (int x = r.x0; x <= r.x1; ++x)
                    for (int ch = 0; ch < 3; ++ch) max_diff = std::max(max_diff, std::abs(px(in, x, y)[ch] - px(out, x, y)[ch]));
        EXPECT_LE(max_diff, c.max_face_diff) << c.enhancer;
        for (const Planted &f : kEnhanceFaces) {
            const long centre = diff_inside(in, out, around(f, 2));
            if (c.min_centre > 0) EXPECT_GE(centre, c.min_centre) << c.enhancer;
            if (c.max_centre >= 0) EXPECT_LE(centre, c.max_centre) << c.enhancer;
        }
    }
}

TEST_F(FaceJobs, EnhanceErrorsWriteNothing) {
    save(scene({}), work / "empty.png");
    kxt::write_file(work / "broken.png", "not an image");
    const std::string out = work / "out.png";
    const struct {
        bool started;
        std::string input, error;
    } cases[] = {
        {false, work / "empty.png", KX_ERR_NOT_INITIALIZED},
        {true, work / "missing.png", "Failed to load image: " + (work / "missing.png") + kNotFound},
        {true, work / "broken.png", "Failed to load image: " + (work / "broken.png") + kUnsupported},
        {true, work / "empty.png", "No face detected in image"},
    };
    kestrix_shutdown();
    for (const auto &c : cases) {
        if (c.started && !kx_is_initialized()) start(enhance_set("enhancer_negate.onnx"), 0);
        std::string err;
        EXPECT_EQ(enhance(c.input, out, &err), -1) << c.error;
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(err, "") << c.error;
        EXPECT_FALSE(fs::exists(out)) << c.error;
    }
    const std::string missing = work / "absent/out.png";
    save(scene(kEnhanceFaces), work / "in.png");
    std::string err;
    EXPECT_EQ(enhance(work / "in.png", missing, &err), -1);
    EXPECT_EQ(error(), "Failed to save output: " + missing + kNoDir);
    EXPECT_EQ(err, enhance_line(work / "in.png", missing, 2) + "\n");
}

TEST_F(FaceJobs, EnhanceInPlaceReadsTheFileBeforeOverwritingIt) {
    start(enhance_set("enhancer_negate.onnx"), 0);
    save(scene(kEnhanceFaces), work / "in.png");
    save(scene(kEnhanceFaces), work / "copy.png");
    ASSERT_EQ(enhance(work / "copy.png", work / "expected.png"), 0);
    ASSERT_EQ(enhance(work / "in.png", work / "in.png"), 0) << error();
    kxt::Image result = load(work / "in.png");
    EXPECT_TRUE(same(result, load(work / "expected.png")));
    EXPECT_FALSE(same(result, load(work / "copy.png")));
}

// An enhancer that fails on every face, or none loaded, fails the job and writes nothing.
TEST_F(FaceJobs, EnhanceFailsWhenTheEnhancerFailsOnEveryFaceOrIsMissing) {
    const std::string short_line = "[face_enhance] Output 0 has 393216 values, expected at least 786432";
    const std::vector<Planted> three = {{160, 160, 255, 0}, {480, 160, 200, 0}, {320, 480, 180, 0}};
    const struct {
        const char *enhancer;
        std::vector<std::string> lines;
        std::string error;
    } cases[] = {
        {"enhancer_short_output.onnx", {short_line, short_line, short_line},
         "Face enhancer failed on every face (3 of 3): " + short_line},
        {nullptr, {}, "Face enhancer is not available \xE2\x80\x94 no enhancer model was loaded (gfpgan_1.4.onnx)"},
    };
    save(scene(three), work / "in.png");
    for (const auto &c : cases) {
        start(enhance_set(c.enhancer), 0);
        std::string err;
        EXPECT_EQ(enhance(work / "in.png", work / "out.png", &err), -1);
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(kxt::lines(err), c.lines);
        EXPECT_FALSE(fs::exists(work / "out.png"));
    }
}

// ---- settings and landmarks reach the jobs ------------------------------------------------------

// Every face of `in` processed in detection order by `step`, each on the result of the one
// before, with the landmarks taken on `landmarks_on` (the loaded image, or the working one).
enum class LandmarksOn { kLoaded, kWorking, kNone };

template <class Step>
kxt::Image each_face(const kxt::Image &in, LandmarksOn on, Step &&step) {
    std::unique_ptr<kx_face_list> faces = detect(in);
    kxt::Image work(kx_image_clone(in.get()));
    for (int i = 0; i < faces->count && work; ++i) {
        kx_face *face = &faces->faces[i];
        if (on != LandmarksOn::kNone) kx_detect_landmark68(on == LandmarksOn::kLoaded ? in.get() : work.get(), face);
        kx_image *next = step(face, work.get());
        if (next) work.reset(next);
    }
    return work;
}

TEST_F(FaceJobs, EnhanceUsesTheBlendPaddingAndBlurSettings) {
    start(enhance_set("enhancer_negate.onnx"), 0);
    save(scene(kEnhanceFaces), work / "in.png");
    ASSERT_EQ(enhance(work / "in.png", work / "default.png"), 0) << error();
    kxt::Image in = load(work / "in.png"), by_default = load(work / "default.png");
    const struct {
        float blend;
        kx_mask_padding pad;
        float blur;
    } cases[] = {
        {0.5f, {0, 0, 0, 0}, 0.3f},
        {0.8f, {10, 20, 30, 5}, 0.3f},
        {0.8f, {0, 0, 0, 0}, 0.6f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "blend " << c.blend << " blur " << c.blur << " pad top " << c.pad.top);
        kestrix_set_enhancer_blend(c.blend);
        kestrix_set_mask_padding(c.pad.top, c.pad.right, c.pad.bottom, c.pad.left);
        kestrix_set_mask_blur(c.blur);
        ASSERT_EQ(enhance(work / "in.png", work / "out.png"), 0) << error();
        kxt::Image out = load(work / "out.png");
        const kx_mask_padding pad = c.pad;
        kxt::Image want = each_face(in, LandmarksOn::kNone, [&](const kx_face *f, const kx_image *im) {
            return kx_enhance_face(f, im, &pad, c.blend, c.blur);
        });
        EXPECT_TRUE(same(out, want));
        EXPECT_FALSE(same(out, by_default));
    }
}

// The landmarker fixture moves its points right by 16 x the crop's mean red (heatmap grid), so
// the 68 points set the alignment; the faces overlap, so a face swapped or restored before the
// next one changes that one's landmarks when they are (wrongly) taken on the working image.
TEST_F(FaceJobs, LandmarksOfTheLoadedImageSetTheAlignment) {
    ModelSet set = kTintSwap;
    set.push_back({"landmarker_red_shift_weighted_confidence.onnx", "2dfan4.onnx"});
    set.push_back({"enhancer_negate.onnx", "gfpgan_1.4.onnx"});
    start(set);
    const std::vector<Planted> row = {{296, 320, 150, 0}, {304, 320, 255, 0}, {312, 320, 200, 0}};
    save(scene({{320, 320, 255, 'r'}}), work / "source.png");
    save(scene(row), work / "target.png");
    kxt::Image source = load(work / "source.png"), target = load(work / "target.png");

    std::unique_ptr<kx_face_list> src = detect(source);
    ASSERT_EQ(src->count, 1);
    kx_face source_face = src->faces[0];
    kx_detect_landmark68(source.get(), &source_face);
    ASSERT_EQ(kx_recognize_face(source.get(), &source_face), 0);
    float moved = 0;
    for (int k = 0; k < 10; ++k) moved = std::max(moved, std::abs(source_face.kps5[k] - source_face.kps[k]));
    EXPECT_GT(moved, 1.0f);  // the 68 points replaced the detector's five

    const float blur = kx_get_mask_blur(), blend = kx_get_enhancer_blend();
    const kx_mask_padding *pad = kx_get_mask_padding();
    auto swap_step = [&](const kx_face *f, const kx_image *im) {
        return kx_swap_face(&source_face, f, im, source.get(), pad, blur);
    };
    auto enhance_step = [&](const kx_face *f, const kx_image *im) { return kx_enhance_face(f, im, pad, blend, blur); };

    ASSERT_EQ(swap(work / "source.png", work / "target.png", work / "swapped.png"), 0) << error();
    kxt::Image swapped = load(work / "swapped.png");
    EXPECT_TRUE(same(swapped, each_face(target, LandmarksOn::kLoaded, swap_step)));
    EXPECT_FALSE(same(swapped, each_face(target, LandmarksOn::kWorking, swap_step)));
    EXPECT_FALSE(same(swapped, each_face(target, LandmarksOn::kNone, swap_step)));

    ASSERT_EQ(enhance(work / "target.png", work / "enhanced.png"), 0) << error();
    kxt::Image enhanced = load(work / "enhanced.png");
    EXPECT_TRUE(same(enhanced, each_face(target, LandmarksOn::kLoaded, enhance_step)));
    EXPECT_FALSE(same(enhanced, each_face(target, LandmarksOn::kWorking, enhance_step)));
    EXPECT_FALSE(same(enhanced, each_face(target, LandmarksOn::kNone, enhance_step)));
}

// Some faces restored, some failed: the job succeeds with the restored faces and says how many
// failed. The fixture restores only a crop holding the 255 patch.
TEST_F(FaceJobs, EnhanceThatFailsOnSomeFacesWarnsAndKeepsTheOthers) {
    const std::string short_line = "[face_enhance] Output 0 has 10 values, expected at least 786432";
    const std::vector<Planted> three = {{160, 160, 200, 0}, {480, 160, 255, 0}, {320, 480, 180, 0}};
    save(scene(three), work / "in.png");
    start(enhance_set("enhancer_fails_below_bright.onnx"), 0);
    std::string err;
    ASSERT_EQ(enhance(work / "in.png", work / "out.png", &err), 0) << error();
    EXPECT_EQ(kxt::lines(err), (std::vector<std::string>{
                                   short_line, short_line,
                                   "[kestrix] Warning: Face enhancer failed on 2 of 3 faces",
                                   enhance_line(work / "in.png", work / "out.png", 3)}));
}

}  // namespace
