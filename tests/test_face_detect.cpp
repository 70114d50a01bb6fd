// Face analysis through real ONNX Runtime sessions: detector decoding of the three families,
// the landmarker's crop and confidence, the recognizer's input, and their failure lines.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "test_util.h"

namespace {

// ---- fixture contract (kept in step with tests/models/gen_face_detect.py) --------------------
enum Family { SCRFD, YOLOFACE, YUNET };
const float SCRFD_DIST[4] = {0.5f, 1.0f, 1.5f, 1.5f};  // vertical neighbours overlap 13/29
const float KPS_OFF[10] = {-0.3f, -0.2f, 0.3f, -0.2f, 0.0f, 0.1f, -0.25f, 0.35f, 0.25f, 0.35f};
const float YUNET_BOX[4] = {0.5f, 0.25f, 0.6931472f, 0.0f};
const float YOLO_W = 2.0f, YOLO_H = 1.5f;
const uint32_t LCG_SEED = 12345;

struct FamilyCase {
    const char *name;
    Family family;
    const char *fixture;
};
const FamilyCase FAMILIES[] = {
    {"scrfd", SCRFD, "detector_blue8_green16_red32_scrfd.onnx"},
    {"yoloface", YOLOFACE, "detector_blue8_green16_red32_yoloface.onnx"},
    {"yunet", YUNET, "detector_blue8_green16_red32_yunet.onnx"},
};

// Releases every module at the end of a test, in the engine's order.
struct Modules {
    ~Modules() {
        kx_recognize_shutdown();
        kx_landmark68_shutdown();
        kx_detect_shutdown();
    }
};

int quiet_init(int (*init)(const char *, const OrtApi *), const std::string &path) {
    int rc = -1;
    kxt::capture_stderr([&] { rc = init(path.c_str(), kxt::ort()); });
    return rc;
}

struct Rect {
    int x, y, w, h;
    uint8_t r, g, b;
};

kxt::Image image_with(int w, int h, std::initializer_list<Rect> rects) {
    kxt::Image im = kxt::make_image(w, h, [](int, int, int) { return 0; });
    for (const Rect &q : rects)
        for (int y = q.y; y < q.y + q.h; ++y)
            for (int x = q.x; x < q.x + q.w; ++x) {
                uint8_t *p = im->data + ((size_t)y * w + x) * 3;
                p[0] = q.r;
                p[1] = q.g;
                p[2] = q.b;
            }
    return im;
}

struct Expected {
    float box[4];
    float kps[10];
};

// Where the fixture of `family` puts the face of the cell (row, col) of `stride`.
Expected expected_face(Family family, int stride, int row, int col, float sx, float sy) {
    Expected e{};
    const float s = (float)stride;
    float cx, cy, w, h;
    if (family == SCRFD) {
        const float ax = col * s, ay = row * s;
        e.box[0] = (ax - SCRFD_DIST[0] * s) * sx;
        e.box[1] = (ay - SCRFD_DIST[1] * s) * sy;
        e.box[2] = (ax + SCRFD_DIST[2] * s) * sx;
        e.box[3] = (ay + SCRFD_DIST[3] * s) * sy;
        for (int k = 0; k < 5; ++k) {
            e.kps[2 * k] = (ax + KPS_OFF[2 * k] * s) * sx;
            e.kps[2 * k + 1] = (ay + KPS_OFF[2 * k + 1] * s) * sy;
        }
        return e;
    }
    if (family == YUNET) {
        cx = s * (col + YUNET_BOX[0]);
        cy = s * (row + YUNET_BOX[1]);
        w = s * std::exp(YUNET_BOX[2]);
        h = s * std::exp(YUNET_BOX[3]);
        for (int k = 0; k < 5; ++k) {
            e.kps[2 * k] = s * (0.5f + KPS_OFF[2 * k] + col) * sx;
            e.kps[2 * k + 1] = s * (0.5f + KPS_OFF[2 * k + 1] + row) * sy;
        }
    } else {
        cx = s * (col + 0.5f);
        cy = s * (row + 0.5f);
        w = YOLO_W * s;
        h = YOLO_H * s;
        for (int k = 0; k < 5; ++k) {
            e.kps[2 * k] = (cx + s * KPS_OFF[2 * k]) * sx;
            e.kps[2 * k + 1] = (cy + s * KPS_OFF[2 * k + 1]) * sy;
        }
    }
    e.box[0] = (cx - w * 0.5f) * sx;
    e.box[1] = (cy - h * 0.5f) * sy;
    e.box[2] = (cx + w * 0.5f) * sx;
    e.box[3] = (cy + h * 0.5f) * sy;
    return e;
}

// Score of a cell whose pooled plane holds the byte value v everywhere.
float expected_score(Family family, float v) {
    if (family == YUNET) return std::sqrt(std::fmin(v / 255.0f, 1.0f));  // objectness 1.5 -> 1
    return ((v - 127.5f) / 128.0f + 1.0f) * 0.5f;
}

void expect_face_at(const kx_face &f, const Expected &e, const std::string &what, float tol = 1e-3f) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(f.box[i], e.box[i], tol) << what << " box " << i;
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(f.kps[i], e.kps[i], tol) << what << " kps " << i;
}

std::unique_ptr<kx_face_list> filled_list(uint8_t byte) {
    auto list = std::make_unique<kx_face_list>();
    memset(list.get(), byte, sizeof *list);
    return list;
}

bool bytes_are(const void *p, size_t n, uint8_t byte) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != byte) return false;
    return true;
}

// ---- detector --------------------------------------------------------------------------------

TEST(Detector, FindsABluePatchWhereItWasPlantedAndNotARedOne) {
    for (const FamilyCase &fc : FAMILIES) {
        Modules m;
        ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(fc.fixture)), 0) << fc.name;
        // Blue 8x8 patch on the stride-8 cell (0, 33): its box reaches past the top edge.
        kxt::Image im = image_with(640, 640, {{33 * 8, 0, 8, 8, 0, 0, 200}, {60 * 8, 40 * 8, 8, 8, 200, 0, 0}});
        auto list = filled_list(0x5A);
        ASSERT_EQ(kx_detect_faces(im.get(), 640, list.get(), 0.5f), 1) << fc.name;
        ASSERT_EQ(list->count, 1);
        const kx_face &f = list->faces[0];
        expect_face_at(f, expected_face(fc.family, 8, 0, 33, 1.0f, 1.0f), fc.name);
        EXPECT_LT(f.box[1], 0.0f) << fc.name << ": boxes are not clamped";
        EXPECT_NEAR(f.score, expected_score(fc.family, 200.0f), 1e-5f) << fc.name;
        EXPECT_EQ(memcmp(f.kps5, f.kps, sizeof f.kps), 0);
        EXPECT_TRUE(bytes_are(f.landmarks68, sizeof f.landmarks68, 0));
        EXPECT_TRUE(bytes_are(f.embedding, sizeof f.embedding, 0));
        EXPECT_TRUE(bytes_are(f.normed_embedding, sizeof f.normed_embedding, 0));
        EXPECT_EQ(f.reserved0, -1);
        EXPECT_EQ(f.reserved1, -1);
        // Records past the count keep whatever they held.
        EXPECT_TRUE(bytes_are(&list->faces[1], sizeof(kx_face) * (KX_MAX_FACES - 1), 0x5A)) << fc.name;
    }
}

TEST(Detector, EachStrideReadsItsOwnPlaneAndEqualScoresKeepDecodingOrder) {
    // Same value 200 in three planes: blue 8x8 (stride 8), green 16x16 (stride 16), red 32x32
    // (stride 32). Equal scores come out in decoding order, stride by stride, whatever their
    // position in the image.
    for (const FamilyCase &fc : FAMILIES) {
        Modules m;
        ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(fc.fixture)), 0) << fc.name;
        kxt::Image im = image_with(640, 640, {{3 * 8, 70 * 8, 8, 8, 0, 0, 200},
                                              {7 * 16, 20 * 16, 16, 16, 0, 200, 0},
                                              {2 * 32, 2 * 32, 32, 32, 200, 0, 0},
                                              {40 * 8, 10 * 8, 8, 8, 0, 0, 200}});
        auto list = filled_list(0);
        ASSERT_EQ(kx_detect_faces(im.get(), 640, list.get(), 0.5f), 4) << fc.name;
        expect_face_at(list->faces[0], expected_face(fc.family, 8, 10, 40, 1, 1), fc.name + std::string(" #0"));
        expect_face_at(list->faces[1], expected_face(fc.family, 8, 70, 3, 1, 1), fc.name + std::string(" #1"));
        expect_face_at(list->faces[2], expected_face(fc.family, 16, 20, 7, 1, 1), fc.name + std::string(" #2"));
        expect_face_at(list->faces[3], expected_face(fc.family, 32, 2, 2, 1, 1), fc.name + std::string(" #3"));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(list->faces[i].score, list->faces[0].score) << fc.name;
    }
}

TEST(Detector, SuppressesOverlapsAboveFourTenths) {
    // scrfd fixture boxes: vertical neighbours overlap 13/29 (0.448), horizontal ones 0.36.
    Modules m;
    ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(FAMILIES[0].fixture)), 0);
    kxt::Image im = image_with(640, 640, {{30 * 8, 20 * 8, 8, 8, 0, 0, 200},
                                          {30 * 8, 21 * 8, 8, 8, 0, 0, 180},
                                          {31 * 8, 20 * 8, 8, 8, 0, 0, 160}});
    auto list = filled_list(0);
    ASSERT_EQ(kx_detect_faces(im.get(), 640, list.get(), 0.3f), 2);
    expect_face_at(list->faces[0], expected_face(SCRFD, 8, 20, 30, 1, 1), "strongest");
    expect_face_at(list->faces[1], expected_face(SCRFD, 8, 20, 31, 1, 1), "beside it");
    EXPECT_NEAR(list->faces[1].score, expected_score(SCRFD, 160.0f), 1e-5f);
}

// `e` from input pixels to the frame: (v - left) x inv and (v - top) x inv.
Expected to_frame(Expected e, float inv, float left, float top) {
    for (int i = 0; i < 4; ++i) e.box[i] = (e.box[i] - (i % 2 ? top : left)) * inv;
    for (int i = 0; i < 10; ++i) e.kps[i] = (e.kps[i] - (i % 2 ? top : left)) * inv;
    return e;
}

TEST(Detector, LetterboxesNonSquareFramesAndMapsBackWithOneScale) {
    // The longer side becomes 640 (scale 1/2) and the frame is centred: 1280 x 960 lies at rows
    // 80..559, 960 x 1280 at columns 80..559. A 16 x 16 patch at (160, 160) fills one stride-8
    // cell; a stretch would give a 16 x 12 or 12 x 16 cell and other coordinates.
    struct Case {
        int w, h;
        int row, col;      // the patch's stride-8 cell in the model input
        float left, top;   // where the frame starts in the input
    } cases[] = {{1280, 960, 20, 10, 0, 80}, {960, 1280, 10, 20, 80, 0}};
    for (const FamilyCase &fc : FAMILIES)
        for (const Case &c : cases) {
            const std::string what = std::string(fc.name) + " " + std::to_string(c.w) + "x" + std::to_string(c.h);
            Modules m;
            ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(fc.fixture)), 0) << what;
            kxt::Image im = image_with(c.w, c.h, {{160, 160, 16, 16, 0, 0, 255}});
            auto list = filled_list(0);
            ASSERT_EQ(kx_detect_faces(im.get(), 640, list.get(), 0.6f), 1) << what;
            expect_face_at(list->faces[0],
                           to_frame(expected_face(fc.family, 8, c.row, c.col, 1, 1), 2.0f, c.left, c.top), what);
            EXPECT_GT(list->faces[0].score, 0.9f) << what;  // the resampler softens the patch's rim
        }
}

TEST(Detector, ThePaddingIsBlack) {
    // A black frame, wide: its cells and the padding's cells above it score alike only when the
    // padding is black too ((-0.99609375 + 1) / 2 for scrfd and yoloface, 0 for yunet); a gray
    // pad would score 0.5 and come first. Equal scores keep decoding order: row 0 first.
    const float black_score[] = {0.001953125f, 0.001953125f, 0.0f};
    for (const FamilyCase &fc : FAMILIES) {
        Modules m;
        ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(fc.fixture)), 0) << fc.name;
        kxt::Image im = kxt::make_image(640, 320, [](int, int, int) { return 0; });
        auto list = filled_list(0);
        ASSERT_GT(kx_detect_faces(im.get(), 640, list.get(), 0.0f), 0) << fc.name;
        EXPECT_EQ(list->faces[0].score, black_score[fc.family]) << fc.name;
        // That first cell is row 0, 160 input rows above the frame.
        expect_face_at(list->faces[0], to_frame(expected_face(fc.family, 8, 0, 0, 1, 1), 1.0f, 0, 160), fc.name);
    }
}

TEST(Detector, AScoreEqualToTheThresholdPasses) {
    // On black, scrfd and yoloface cells score exactly (-0.99609375 + 1) / 2, yunet cells 0.
    const float black_score[] = {0.001953125f, 0.001953125f, 0.0f};
    for (const FamilyCase &fc : FAMILIES) {
        Modules m;
        ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(fc.fixture)), 0) << fc.name;
        kxt::Image im = image_with(640, 640, {});
        auto list = filled_list(0);
        const float s = black_score[fc.family];
        EXPECT_GT(kx_detect_faces(im.get(), 640, list.get(), s), 0) << fc.name;
        EXPECT_EQ(list->faces[0].score, s) << fc.name;
        EXPECT_EQ(kx_detect_faces(im.get(), 640, list.get(), std::nextafter(s, 1.0f)), 0) << fc.name;
        EXPECT_EQ(list->count, 0);
    }
}

TEST(Detector, KeepsTheBest64FacesWhereverTheyLie) {
    // 70 blue patches on stride-8 cells two or more cells apart (no overlap near 0.4), values
    // 186..255 rising in decoding order: every one passes 0.5, and the list holds the 64
    // brightest, best first, though the six dimmest are decoded first.
    constexpr int kPatches = 70;
    struct Patch {
        int row, col, value;
    };
    std::vector<Patch> patches;
    for (int k = 0; k < kPatches; ++k) patches.push_back({20 + 3 * (k / 10), 4 + 7 * (k % 10), 186 + k});
    kxt::Image im = image_with(640, 640, {});
    for (const Patch &p : patches)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) im->data[((size_t)(p.row * 8 + y) * 640 + p.col * 8 + x) * 3 + 2] = (uint8_t)p.value;
    for (const FamilyCase &fc : FAMILIES) {
        Modules m;
        ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(fc.fixture)), 0) << fc.name;
        auto list = filled_list(0);
        ASSERT_EQ(kx_detect_faces(im.get(), 640, list.get(), 0.5f), KX_MAX_FACES) << fc.name;
        for (int k = 0; k < KX_MAX_FACES; ++k) {
            const Patch &p = patches[kPatches - 1 - k];
            const std::string what = std::string(fc.name) + " #" + std::to_string(k);
            expect_face_at(list->faces[k], expected_face(fc.family, 8, p.row, p.col, 1, 1), what);
            EXPECT_NEAR(list->faces[k].score, expected_score(fc.family, (float)p.value), 1e-5f) << what;
        }
    }
}

TEST(Detector, AFrameWhereEveryAnchorScoresTheSameGivesTheFirst64Survivors) {
    // White: every anchor of every stride scores 0.998 (yunet 1), 16800 candidates for scrfd.
    // All of them go through suppression; equal scores keep decoding order, so the list is the
    // first row of stride 8, one face per cell (scrfd's two anchors of a cell share a box), and
    // no two faces overlap above 0.4.
    for (const FamilyCase &fc : FAMILIES) {
        Modules m;
        ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(fc.fixture)), 0) << fc.name;
        kxt::Image im = kxt::make_image(640, 640, [](int, int, int) { return 255; });
        auto list = filled_list(0);
        ASSERT_EQ(kx_detect_faces(im.get(), 640, list.get(), 0.0f), KX_MAX_FACES) << fc.name;
        for (int k = 0; k < KX_MAX_FACES; ++k) {
            expect_face_at(list->faces[k], expected_face(fc.family, 8, 0, k, 1, 1),
                           std::string(fc.name) + " #" + std::to_string(k));
            EXPECT_NEAR(list->faces[k].score, expected_score(fc.family, 255.0f), 1e-5f) << fc.name;
        }
    }
}

TEST(Detector, FamilyComesFromTheFileNameAlone) {
    // A directory named after a family says nothing about the file inside it.
    struct Case {
        const char *dir, *file, *fixture;
        Family behaves_as;
    } cases[] = {
        {"yunet_models", "scrfd_2.5g.onnx", "detector_blue8_green16_red32_scrfd.onnx", SCRFD},
        {"yunet", "yoloface_8n.onnx", "detector_blue8_green16_red32_yoloface.onnx", YOLOFACE},
        {"yoloface", "yunet_2023mar.onnx", "detector_blue8_green16_red32_yunet.onnx", YUNET},
        {"models", "face.onnx", "detector_blue8_green16_red32_scrfd.onnx", SCRFD},
    };
    for (const Case &c : cases) {
        kxt::TempDir tmp;
        kxt::fs::create_directories(tmp.path / c.dir);
        const std::string path = (tmp.path / c.dir / c.file).string();
        kxt::fs::copy_file(kxt::model(c.fixture), path);
        Modules m;
        ASSERT_EQ(quiet_init(kx_detect_init, path), 0) << path;
        kxt::Image im = image_with(640, 640, {{5 * 8, 9 * 8, 8, 8, 0, 0, 200}});
        auto list = filled_list(0);
        ASSERT_EQ(kx_detect_faces(im.get(), 640, list.get(), 0.5f), 1) << path;
        expect_face_at(list->faces[0], expected_face(c.behaves_as, 8, 9, 5, 1, 1), path);
        EXPECT_NEAR(list->faces[0].score, expected_score(c.behaves_as, 200.0f), 1e-5f) << path;
    }
}

TEST(Detector, OutputsSmallerThanTheLayoutGiveNoFaces) {
    // Every score of these models is 1, so an unchecked decoder would read past the short output.
    struct Case {
        const char *fixture, *line;
    } cases[] = {
        {"detector_short_boxes_scrfd.onnx", "[face_detect] Output 3 has 40 values, expected at least 51200"},
        {"detector_short_kps_yunet.onnx", "[face_detect] Output 9 has 100 values, expected at least 64000"},
        {"detector_short_rows_yoloface.onnx", "[face_detect] Output 0 has 159600 values, expected at least 168000"},
        {"detector_eleven_outputs_yunet.onnx", nullptr},  // fewer than 12 outputs: silently none
    };
    kxt::Image im = image_with(640, 640, {});
    for (const Case &c : cases) {
        Modules m;
        ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(c.fixture)), 0) << c.fixture;
        auto list = filled_list(0x33);
        int n = -2;
        const std::string err = kxt::capture_stderr([&] { n = kx_detect_faces(im.get(), 640, list.get(), 0.5f); });
        EXPECT_EQ(n, 0) << c.fixture;
        EXPECT_EQ(list->count, 0);
        EXPECT_TRUE(bytes_are(list->faces, sizeof list->faces, 0x33)) << c.fixture;
        if (c.line) EXPECT_EQ(kxt::lines(err), std::vector<std::string>{c.line}) << c.fixture;
        else EXPECT_EQ(err, "") << c.fixture;
    }
}

TEST(Detector, RefusesMissingArgumentsAndAnUnloadedModel) {
    kxt::Image im = image_with(64, 64, {});
    auto list = filled_list(0x11);
    EXPECT_EQ(kx_detect_faces(im.get(), 640, list.get(), 0.5f), -1);  // nothing loaded
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_STATE);
    EXPECT_STREQ(kestrix_get_error(), "No face detector loaded");
    EXPECT_TRUE(bytes_are(list.get(), sizeof *list, 0x11));

    Modules m;
    ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(FAMILIES[0].fixture)), 0);
    kx_image grey{im->data, 64, 64, 1};  // one channel cannot give three planes
    const struct {
        const kx_image *image;
        kx_face_list *list;
        int side;
    } bad[] = {{nullptr, list.get(), 640}, {im.get(), nullptr, 640}, {&grey, list.get(), 640}, {im.get(), list.get(), 0}};
    for (const auto &b : bad) {
        kx_fail(KESTRIX_E_MEMORY, "stale");
        EXPECT_EQ(kx_detect_faces(b.image, b.side, b.list, 0.5f), -1);
        EXPECT_EQ(kestrix_error_code(), KESTRIX_E_ARGUMENT);
        EXPECT_STREQ(kestrix_get_error(),
                     "Face detection needs an image of 3 or more channels, a face list and an input size above 0");
    }
    EXPECT_TRUE(bytes_are(list.get(), sizeof *list, 0x11));
}

TEST(Detector, AFailedRunIsAFailureWithItsLine) {
    Modules m;
    ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(FAMILIES[0].fixture)), 0);
    kxt::Image im = image_with(320, 320, {});
    auto list = filled_list(0);
    list->count = 5;
    for (int round = 0; round < 3; ++round) {  // repeated failures leave nothing behind
        int n = -2;
        const std::string err = kxt::capture_stderr([&] { n = kx_detect_faces(im.get(), 320, list.get(), 0.5f); });
        EXPECT_EQ(n, -1);  // the model takes 640 x 640 only: nothing was looked at
        EXPECT_EQ(list->count, 0);
        EXPECT_EQ(kestrix_error_code(), KESTRIX_E_MODEL);  // with the line's text as its cause
        EXPECT_EQ(std::string(kestrix_get_error()).rfind("Face detector could not run: [face_detect] Run failed: ", 0), 0u)
            << kestrix_get_error();
        // One line with the runtime's message (which itself may span several lines).
        const std::string prefix = "[face_detect] Run failed: ";
        EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
        EXPECT_EQ(err.find("[face_detect]", 1), std::string::npos) << err;
        EXPECT_GT(err.size(), prefix.size() + 1);
        EXPECT_EQ(err.back(), '\n');
    }
}

TEST(Detector, InitLinesAndTheNextCandidateAfterAFailure) {
    kxt::TempDir tmp;
    const std::string missing = tmp / "scrfd_2.5g.onnx";
    const std::string good = kxt::model(FAMILIES[2].fixture);
    Modules m;
    int rc = 0;
    std::string err = kxt::capture_stderr([&] { rc = kx_detect_init(missing.c_str(), kxt::ort()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "[face_detect] Load model failed: " + kxt::load_error(missing) + "\n");
    kxt::Image im = image_with(640, 640, {});
    auto list = filled_list(0x22);
    EXPECT_EQ(kx_detect_faces(im.get(), 640, list.get(), 0.5f), -1);
    EXPECT_TRUE(bytes_are(list.get(), sizeof *list, 0x22));

    // The engine tries the next file without a shutdown in between.
    err = kxt::capture_stderr([&] { rc = kx_detect_init(good.c_str(), kxt::ort()); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "[face_detect] Detector loaded: " + good + "\n");
    EXPECT_EQ(kx_detect_faces(im.get(), 640, list.get(), 0.5f), 0);

    kx_detect_shutdown();
    kx_detect_shutdown();  // twice is safe
    EXPECT_EQ(kx_detect_faces(im.get(), 640, list.get(), 0.5f), -1);
}

TEST(Detector, ANewDetectorIsRefusedWithAReasonWhileItsSessionsStillLive) {
    // The landmarker and recognizer run in the detector's environment: it cannot be replaced
    // under them, and the call says why.
    const std::string det = kxt::model(FAMILIES[0].fixture);
    const struct {
        const char *fixture;
        int (*init)(const char *, const OrtApi *);
    } users[] = {{"landmarker_fixed_points_red_confidence.onnx", kx_landmark68_init},
                 {"recognizer_pooled_projection.onnx", kx_recognize_init}};
    for (const auto &u : users) {
        Modules m;
        ASSERT_EQ(quiet_init(kx_detect_init, det), 0) << u.fixture;
        ASSERT_EQ(quiet_init(u.init, kxt::model(u.fixture)), 0) << u.fixture;
        int rc = 0;
        const std::string err = kxt::capture_stderr([&] { rc = kx_detect_init(det.c_str(), kxt::ort()); });
        EXPECT_EQ(rc, -1) << u.fixture;
        EXPECT_EQ(err, "[face_detect] Landmarker or recognizer still loaded: shut them down before a new detector\n")
            << u.fixture;
        kxt::Image im = image_with(640, 640, {{5 * 8, 9 * 8, 8, 8, 0, 0, 200}});
        auto list = filled_list(0);
        EXPECT_EQ(kx_detect_faces(im.get(), 640, list.get(), 0.5f), 1) << u.fixture;  // the old one runs on
    }
}

// ---- landmarker ------------------------------------------------------------------------------

const float LM_S = 1.95f, LM_TX = -457.0f, LM_TY = -262.0f;  // box 100 x 50 centred at (300, 200)

// Heatmap-grid point i of the landmarker fixture.
void lm_fixture_point(int i, float &hx, float &hy) {
    hx = 4.0f + (i % 12) * 5.0f;
    hy = 3.0f + (i / 12) * 9.5f;
    if (i == 30) hx = hy = 32.0f;
}

kx_face face_with_box(float x1, float y1, float x2, float y2) {
    kx_face f{};
    f.box[0] = x1;
    f.box[1] = y1;
    f.box[2] = x2;
    f.box[3] = y2;
    for (int i = 0; i < 10; ++i) f.kps[i] = f.kps5[i] = 100.0f + i;
    return f;
}

struct LandmarkerTest : ::testing::Test {
    Modules m;
    void load(const char *fixture) {
        ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(FAMILIES[0].fixture)), 0);
        ASSERT_EQ(quiet_init(kx_landmark68_init, kxt::model(fixture)), 0);
    }
};

TEST_F(LandmarkerTest, MapsPointsBackThroughTheBoxCropAndReadsRedConfidence) {
    load("landmarker_fixed_points_red_confidence.onnx");
    kxt::Image im = kxt::make_image(640, 480, [](int, int, int c) { return c == 0 ? 200 : c == 1 ? 50 : 10; });
    kx_face f = face_with_box(250, 175, 350, 225);
    const float conf = kx_detect_landmark68(im.get(), &f);
    EXPECT_NEAR(conf, 200.0f / 255.0f, 1e-4f);  // the mean of the red plane, scaled by 1/255
    for (int i = 0; i < 68; ++i) {
        float hx, hy;
        lm_fixture_point(i, hx, hy);
        EXPECT_NEAR(f.landmarks68[2 * i], (hx / 64.0f * 256.0f - LM_TX) / LM_S, 2e-3f) << i;
        EXPECT_NEAR(f.landmarks68[2 * i + 1], (hy / 64.0f * 256.0f - LM_TY) / LM_S, 2e-3f) << i;
    }
    EXPECT_NEAR(f.landmarks68[60], 300.0f, 1e-3f);  // point 30 at the grid centre: the box centre
    EXPECT_NEAR(f.landmarks68[61], 200.0f, 1e-3f);
    EXPECT_EQ(f.kps5[4], f.landmarks68[60]);
    EXPECT_EQ(f.kps5[5], f.landmarks68[61]);
    float eye[5][2];
    kx_landmark68_to_5(f.landmarks68, &eye[0][0]);
    EXPECT_EQ(memcmp(eye, f.kps5, sizeof eye), 0);
}

TEST_F(LandmarkerTest, DarkCropsAreEqualisedBeforeTheModel) {
    load("landmarker_fixed_points_red_confidence.onnx");
    kxt::Image black = kxt::make_image(640, 480, [](int, int, int) { return 0; });
    kx_face f = face_with_box(250, 175, 350, 225);
    // An all-black crop reaches the model as RGB (4, 4, 4).
    EXPECT_NEAR(kx_detect_landmark68(black.get(), &f), 4.0f / 255.0f, 1e-6f);
}

TEST(Landmarks, FivePointsFromSixtyEight) {
    float lm[136];
    for (int i = 0; i < 68; ++i) {
        lm[2 * i] = (float)i;
        lm[2 * i + 1] = (float)(1000 - 2 * i);
    }
    float k[10];
    kx_landmark68_to_5(lm, k);
    const float want[10] = {38.5f, 1000 - 77.0f, 44.5f, 1000 - 89.0f, 30, 940, 48, 904, 54, 892};
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(k[i], want[i]) << i;
}

TEST_F(LandmarkerTest, NegativeHeatmapsGiveZeroConfidenceButPointsStillReplaceKps5) {
    load("landmarker_negative_heatmaps.onnx");
    kxt::Image im = kxt::make_image(640, 480, [](int, int, int) { return 90; });
    kx_face f = face_with_box(250, 175, 350, 225);
    EXPECT_EQ(kx_detect_landmark68(im.get(), &f), 0.0f);
    EXPECT_NEAR(f.kps5[4], 300.0f, 1e-3f);
    EXPECT_NEAR(f.kps5[5], 200.0f, 1e-3f);
}

TEST_F(LandmarkerTest, ShortOutputsFailAndLeaveTheFace) {
    struct Case {
        const char *fixture, *line;
    } cases[] = {
        {"landmarker_short_points.onnx", "[landmark68] Output 0 has 201 values, expected at least 204"},
        {"landmarker_empty_heatmaps.onnx", "[landmark68] Output 1 has 0 values, expected at least 1"},
    };
    ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(FAMILIES[0].fixture)), 0);
    kxt::Image im = kxt::make_image(640, 480, [](int, int, int) { return 90; });
    for (const Case &c : cases) {
        ASSERT_EQ(quiet_init(kx_landmark68_init, kxt::model(c.fixture)), 0) << c.fixture;
        kx_face f = face_with_box(250, 175, 350, 225);
        const kx_face before = f;
        float conf = -1;
        const std::string err = kxt::capture_stderr([&] { conf = kx_detect_landmark68(im.get(), &f); });
        EXPECT_EQ(conf, 0.0f) << c.fixture;
        EXPECT_EQ(memcmp(&f, &before, sizeof f), 0) << c.fixture;
        EXPECT_EQ(kxt::lines(err), std::vector<std::string>{c.line});
        kx_landmark68_shutdown();
    }
}

TEST_F(LandmarkerTest, BoxesWithoutExtentAreRefusedBeforeAnyWarp) {
    load("landmarker_fixed_points_red_confidence.onnx");
    kxt::Image im = kxt::make_image(640, 480, [](int, int, int) { return 90; });
    const float nan = std::nanf(""), inf = INFINITY;
    const float boxes[][4] = {
        {300, 200, 300, 200},  // a point
        {350, 225, 250, 175},  // inverted
        {nan, 175, 350, 225},
        {250, 175, inf, 225},
        {-inf, 175, inf, 225},
    };
    for (const auto &b : boxes) {
        kx_face f = face_with_box(b[0], b[1], b[2], b[3]);
        const kx_face before = f;
        EXPECT_EQ(kx_detect_landmark68(im.get(), &f), 0.0f) << b[0] << "," << b[1] << "," << b[2] << "," << b[3];
        EXPECT_EQ(memcmp(&f, &before, sizeof f), 0);
    }
    // A box of zero width but some height still has an extent.
    kx_face thin = face_with_box(300, 175, 300, 225);
    EXPECT_GT(kx_detect_landmark68(im.get(), &thin), 0.0f);
}

TEST(Landmarker, UnloadedOrWithoutDetectorChangesNothing) {
    Modules m;
    int rc = 0;
    std::string err = kxt::capture_stderr([&] {
        rc = kx_landmark68_init(kxt::model("landmarker_fixed_points_red_confidence.onnx").c_str(), kxt::ort());
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "[landmark68] Detector must be initialized first\n");
    kxt::Image im = kxt::make_image(64, 64, [](int, int, int) { return 90; });
    kx_face f = face_with_box(10, 10, 50, 50);
    const kx_face before = f;
    EXPECT_EQ(kx_detect_landmark68(im.get(), &f), 0.0f);
    EXPECT_EQ(memcmp(&f, &before, sizeof f), 0);
    kx_landmark68_shutdown();
    kx_landmark68_shutdown();
}

// ---- recognizer ------------------------------------------------------------------------------

// The fixture's 588 x 512 projection: uniform [-1, 1) values of a 32-bit LCG, row-major.
std::vector<float> lcg_matrix(int rows, int cols) {
    std::vector<float> m((size_t)rows * cols);
    uint32_t state = LCG_SEED;
    for (float &v : m) {
        state = state * 1664525u + 1013904223u;
        v = (float)((double)(state >> 8) / 16777216.0 * 2.0 - 1.0);
    }
    return m;
}

// What the fixture should produce for `face`: planes B, G, R of the aligned crop, v / 127.5 - 1,
// 8x8 block means, times the projection.
std::vector<float> expected_embedding(const kx_image *image, const kx_face &face) {
    kxt::Image crop(kx_warp_face_by_landmarks(image, face.kps5, WARP_TEMPLATE_ARCFACE_112_V2, 112, 112, nullptr));
    EXPECT_TRUE(crop);
    std::vector<double> pooled(588, 0.0);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < 112; ++y)
            for (int x = 0; x < 112; ++x) {
                const uint8_t v = crop->data[((size_t)y * 112 + x) * 3 + (2 - p)];
                pooled[p * 196 + (y / 8) * 14 + x / 8] += (v / 127.5 - 1.0) / 64.0;
            }
    const std::vector<float> w = lcg_matrix(588, 512);
    std::vector<float> e(512, 0.0f);
    for (int j = 0; j < 512; ++j) {
        double s = 0;
        for (int k = 0; k < 588; ++k) s += pooled[k] * w[(size_t)k * 512 + j];
        e[j] = (float)s;
    }
    return e;
}

kxt::Image recognizer_scene() {
    return kxt::make_image(400, 300, [](int x, int y, int c) {
        return c == 0 ? (x * 7 + y) % 256 : c == 1 ? (y * 3) % 256 : (x + y * 5) % 200;
    });
}

kx_face face_at(float ox, float oy, float side) {
    kx_face f{};
    for (int k = 0; k < 5; ++k) {
        f.kps5[2 * k] = ox + WARP_TEMPLATE_ARCFACE_112_V2[2 * k] * side;
        f.kps5[2 * k + 1] = oy + WARP_TEMPLATE_ARCFACE_112_V2[2 * k + 1] * side;
    }
    return f;
}

struct RecognizerTest : ::testing::Test {
    Modules m;
    void load(const char *fixture) {
        ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(FAMILIES[0].fixture)), 0);
        ASSERT_EQ(quiet_init(kx_recognize_init, kxt::model(fixture)), 0);
    }
};

TEST_F(RecognizerTest, EmbedsTheAlignedCropInBgrPlanesScaledToPlusMinusOne) {
    load("recognizer_pooled_projection.onnx");
    kxt::Image im = recognizer_scene();
    kx_face f = face_at(120, 60, 150);
    ASSERT_EQ(kx_recognize_face(im.get(), &f), 0);
    const std::vector<float> want = expected_embedding(im.get(), f);
    double norm = 0;
    for (float v : want) norm += (double)v * v;
    norm = std::sqrt(norm);
    ASSERT_GT(norm, 1.0);
    for (int j = 0; j < 512; ++j) {
        EXPECT_NEAR(f.embedding[j], want[j], 2e-3f) << j;
        EXPECT_NEAR(f.normed_embedding[j], want[j] / norm, 1e-4f) << j;
    }
    EXPECT_NEAR(kx_vec_norm(f.normed_embedding, 512), 1.0f, 1e-5f);

    // The same face again gives the same vectors; another crop gives another vector.
    kx_face again = face_at(120, 60, 150);
    ASSERT_EQ(kx_recognize_face(im.get(), &again), 0);
    EXPECT_EQ(memcmp(again.embedding, f.embedding, sizeof f.embedding), 0);
    EXPECT_EQ(memcmp(again.normed_embedding, f.normed_embedding, sizeof f.embedding), 0);
    kx_face other = face_at(180, 90, 120);
    ASSERT_EQ(kx_recognize_face(im.get(), &other), 0);
    EXPECT_LT(kx_vec_dot(other.normed_embedding, f.normed_embedding, 512), 0.999f);
}

TEST_F(RecognizerTest, AShortEmbeddingFailsAndLeavesTheFace) {
    load("recognizer_short_embedding.onnx");
    kxt::Image im = recognizer_scene();
    kx_face f = face_at(120, 60, 150);
    const kx_face before = f;
    int rc = 0;
    const std::string err = kxt::capture_stderr([&] { rc = kx_recognize_face(im.get(), &f); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(memcmp(&f, &before, sizeof f), 0);
    EXPECT_EQ(err, "[recognize] Output 0 has 511 values, expected at least 512\n");
}

TEST(Recognizer, InitLinesAndUnloadedRuns) {
    Modules m;
    const std::string good = kxt::model("recognizer_pooled_projection.onnx");
    int rc = 0;
    std::string err = kxt::capture_stderr([&] { rc = kx_recognize_init(good.c_str(), kxt::ort()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "[recognize] Detector must be initialized first\n");
    kxt::Image im = recognizer_scene();
    kx_face f = face_at(120, 60, 150);
    EXPECT_EQ(kx_recognize_face(im.get(), &f), -1);

    ASSERT_EQ(quiet_init(kx_detect_init, kxt::model(FAMILIES[0].fixture)), 0);
    kxt::TempDir tmp;
    const std::string missing = tmp / "arcface_w600k_r50.onnx";
    err = kxt::capture_stderr([&] { rc = kx_recognize_init(missing.c_str(), kxt::ort()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "[recognize] Load model failed: " + kxt::load_error(missing) + "\n");
    EXPECT_EQ(kx_recognize_face(im.get(), &f), -1);

    const std::string lm_missing = tmp / "2dfan4.onnx";
    err = kxt::capture_stderr([&] { rc = kx_landmark68_init(lm_missing.c_str(), kxt::ort()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "[landmark68] Load model failed: " + kxt::load_error(lm_missing) + "\n");

    const std::string lm = kxt::model("landmarker_fixed_points_red_confidence.onnx");
    err = kxt::capture_stderr([&] {
        EXPECT_EQ(kx_landmark68_init(lm.c_str(), kxt::ort()), 0);
        EXPECT_EQ(kx_recognize_init(good.c_str(), kxt::ort()), 0);
    });
    EXPECT_EQ(kxt::lines(err), (std::vector<std::string>{"[landmark68] Landmarker loaded: " + lm,
                                                         "[recognize] Recognizer loaded: " + good}));
    kx_recognize_shutdown();
    kx_recognize_shutdown();
    EXPECT_EQ(kx_recognize_face(im.get(), &f), -1);
}

// ---- real YuNet model ------------------------------------------------------------------------

TEST(RealYunet, FindsTheFaceOfEverySamplePhoto) {
    KXT_REQUIRE_DATA();
    kxt::TempDir tmp;
    const std::string path = tmp / "yunet_2023mar.onnx";
    kxt::fs::copy_file(kxt::data("face_detection_yunet_2023mar_640.onnx"), path);
    Modules m;
    ASSERT_EQ(quiet_init(kx_detect_init, path), 0);
    for (const char *name : {"sample_01.jpg", "sample_02.jpg", "sample_03.jpg"}) {
        kxt::Image im(kx_image_load(kxt::data(name).c_str()));
        ASSERT_TRUE(im) << name;
        auto list = filled_list(0);
        ASSERT_GE(kx_detect_faces(im.get(), 640, list.get(), 0.5f), 1) << name;
        const kx_face &f = list->faces[0];
        EXPECT_GT(f.score, 0.8f) << name;
        const float tol = 0.04f * im->width;
        for (int i = 0; i < 10; ++i)
            EXPECT_NEAR(f.kps[i], WARP_TEMPLATE_FFHQ_512[i] * 1024.0f, tol) << name << " kps " << i;
        EXPECT_LT(f.box[0], f.kps[0]) << name;
        EXPECT_GT(f.box[2], f.kps[2]) << name;
    }
}

// ---- landmarker crop -------------------------------------------------------------------------

// The fixture's confidence is the largest red / 255 x (y x 256 + x + 1) / 65536 over its crop,
// a value that names the crop's pixels and their places; its points move right by 16 x the
// crop's mean red (grid units). The crop must be the documented one: the box's longer side
// spans 195 pixels, its centre lands on (128, 128). Bright noise, so no low-light step runs.
TEST_F(LandmarkerTest, CropIsCutAroundTheBoxAtTheDocumentedScale) {
    load("landmarker_red_shift_weighted_confidence.onnx");
    std::mt19937 rng(11);
    kxt::Image im = kxt::make_image(640, 480, [&](int, int, int) { return 90 + (int)(rng() % 166); });
    struct Case {
        float x1, y1, x2, y2;
    };
    for (const Case c : {Case{250, 175, 350, 225}, Case{101.5f, 60.25f, 161.5f, 200.75f}}) {
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1);
        kx_face f = face_with_box(c.x1, c.y1, c.x2, c.y2);
        const float s = 195.0f / std::max(c.x2 - c.x1, c.y2 - c.y1);
        const float m[6] = {s, 0, 0.5f * (256 - (c.x1 + c.x2) * s), 0, s, 0.5f * (256 - (c.y1 + c.y2) * s)};
        kxt::Image crop(kx_warp_affine(im.get(), m, 256, 256));
        float best = 0;
        double red = 0;
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) {
                const float r = crop->data[((size_t)y * 256 + x) * 3] / 255.0f;
                best = std::max(best, r * ((float)(y * 256 + x + 1) / 65536.0f));
                red += r;
            }
        EXPECT_FLOAT_EQ(kx_detect_landmark68(im.get(), &f), best);
        // Point 30 (the nose, kps5 point 2) of the layout, moved by the crop's mean red.
        const float hx = (30.5f + 0.5012386f * 195.0f) / 4.0f + 16.0f * (float)(red / 65536.0);
        const float hy = (30.5f + 0.61331904f * 195.0f) / 4.0f;
        EXPECT_NEAR(f.kps5[4], (hx * 4.0f - m[2]) / s, 1e-2f);
        EXPECT_NEAR(f.kps5[5], (hy * 4.0f - m[5]) / s, 1e-2f);
    }
}

}  // namespace
