// Face masks: the float-plane helpers, the occluder's mask over the crop's own rows and
// columns, and the parser's region mask with its class count, ties and broken outputs.
#include <algorithm>
#include <cstring>
#include <random>

#include "internal.h"
#include "test_util.h"

namespace {

// ---- float-plane helpers -------------------------------------------------------------------

TEST(MaskResize, SameSizeCopiesAndHalvingAveragesPairs) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> src(8 * 6);
    for (float &v : src) v = unit(rng);

    std::vector<float> same(src.size(), -1.0f);
    kx_mask_resize_bilinear(src.data(), 8, 6, same.data(), 8, 6);
    EXPECT_EQ(memcmp(same.data(), src.data(), src.size() * sizeof(float)), 0);

    struct Case {
        int dw, dh;
    };
    for (const Case c : {Case{4, 3}, Case{4, 6}, Case{8, 3}}) {
        SCOPED_TRACE(testing::Message() << c.dw << "x" << c.dh);
        const int sx = 8 / c.dw, sy = 6 / c.dh;  // 2 where the axis is halved, else 1
        std::vector<float> dst((size_t)c.dw * c.dh);
        kx_mask_resize_bilinear(src.data(), 8, 6, dst.data(), c.dw, c.dh);
        for (int y = 0; y < c.dh; ++y)
            for (int x = 0; x < c.dw; ++x) {
                float sum = 0;
                for (int j = 0; j < sy; ++j)
                    for (int i = 0; i < sx; ++i) sum += src[(size_t)(y * sy + j) * 8 + x * sx + i];
                EXPECT_NEAR(dst[(size_t)y * c.dw + x], sum / (sx * sy), 1e-6f) << x << "," << y;
            }
    }
}

TEST(MaskBlurRemap, ClampsSoftensAndShrinksInward) {
    constexpr int kW = 64, kH = 48;
    struct Case {
        float in, out;
    };
    // Exactly one half after the blur becomes 0; values outside 0..1 are clamped first.
    for (const Case c : {Case{1.0f, 1.0f}, Case{0.0f, 0.0f}, Case{0.5f, 0.0f}, Case{3.0f, 1.0f}, Case{-2.0f, 0.0f}}) {
        SCOPED_TRACE(c.in);
        std::vector<float> plane((size_t)kW * kH, c.in);
        kx_mask_blur_remap(plane.data(), kW, kH);
        for (float v : plane) ASSERT_NEAR(v, c.out, 1e-5f);
    }
    // A hard left half with a notch: blurred with sigma 5 (31 taps), then every value v becomes
    // (min(max(v, 0.5), 1) - 0.5) x 2. The rim between the two shows any other sigma.
    std::vector<float> plane((size_t)kW * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            plane[(size_t)y * kW + x] = (x < kW / 2 && !(y > 20 && y < 28 && x > 20)) ? 1.0f : 0.0f;
    std::vector<float> want = plane;
    kx_gaussian_blur_f32(want.data(), kW, kH, 5.0f);
    for (float &v : want) v = (std::min(std::max(v, 0.5f), 1.0f) - 0.5f) * 2.0f;
    kx_mask_blur_remap(plane.data(), kW, kH);
    EXPECT_EQ(memcmp(plane.data(), want.data(), plane.size() * sizeof(float)), 0);
    // The softened edge lies a little inside the old one: about 0.5 blurred there, so 0 after.
    const float *row = plane.data() + 5 * kW;
    EXPECT_NEAR(row[5], 1.0f, 1e-4f);
    EXPECT_GT(row[kW / 2 - 3], 0.0f);
    EXPECT_LT(row[kW / 2 - 3], 1.0f);
    EXPECT_EQ(row[kW / 2], 0.0f);
}

// ---- model masks ---------------------------------------------------------------------------

struct Quadrants {
    uint8_t tl[3], tr[3], bl[3], br[3];
};

kxt::Image quadrant_crop(int w, int h, const Quadrants &q) {
    return kxt::make_image(w, h, [&](int x, int y, int c) {
        const bool left = x < w / 2, top = y < h / 2;
        return top ? (left ? q.tl[c] : q.tr[c]) : (left ? q.bl[c] : q.br[c]);
    });
}

// Mask value at the centre of each quadrant: tl, tr, bl, br.
std::vector<float> quadrant_centres(const std::vector<float> &mask, int w, int h) {
    std::vector<float> out;
    for (int qy : {h / 4, 3 * h / 4})
        for (int qx : {w / 4, 3 * w / 4}) out.push_back(mask[(size_t)qy * w + qx]);
    return out;
}

class ModelMask : public ::testing::Test {
protected:
    void SetUp() override { unload(); }
    void TearDown() override { unload(); }
    static void unload() {
        kx_occluder_shutdown();
        kx_parser_shutdown();
    }
    static void load(int (*init)(const char *, const OrtApi *), const std::string &fixture) {
        kxt::capture_stderr([&] { ASSERT_EQ(init(kxt::model(fixture).c_str(), kxt::ort()), 0); });
    }
};

// The fixture sees the face where red / 255 > 0.5. Red 150 passes only with the /255 scale, red
// 100 fails only with it; blue, the other end of an interleaved pixel, is the opposite, so a
// planar or channel-swapped input shows too. Crop not square, model not square.
TEST_F(ModelMask, OcclusionFollowsTheCropsRowsAndColumns) {
    load(kx_occluder_init, "occluder_red_visible.onnx");
    ASSERT_EQ(kx_occluder_available(), 1);
    constexpr int kW = 200, kH = 120;
    const Quadrants q{{150, 0, 20}, {100, 0, 240}, {150, 0, 20}, {100, 0, 240}};
    kxt::Image crop = quadrant_crop(kW, kH, q);
    std::vector<float> mask((size_t)kW * kH, -1.0f);
    std::string err = kxt::capture_stderr([&] { ASSERT_EQ(kx_create_occlusion_mask(crop.get(), mask.data()), 0); });
    EXPECT_EQ(err, "");
    const std::vector<float> v = quadrant_centres(mask, kW, kH);
    EXPECT_NEAR(v[0], 1.0f, 1e-4f);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_NEAR(v[2], 1.0f, 1e-4f);
    EXPECT_EQ(v[3], 0.0f);
    for (float m : mask) ASSERT_TRUE(m >= 0.0f && m <= 1.0f);
}

TEST_F(ModelMask, OccluderOutsideTheContractIsNotRead) {
    kxt::Image crop = kxt::make_image(32, 32, [](int, int, int) { return 200; });
    std::vector<float> mask(32 * 32);
    struct Case {
        const char *fixture, *line;
    };
    const Case cases[] = {
        {"occluder_dynamic_size.onnx", ""},  // no declared size: nothing to feed, no run
        {"occluder_short_output.onnx", "[face_occluder] Output 0 has 1536 values, expected at least 3072\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        load(kx_occluder_init, c.fixture);
        const std::string err =
            kxt::capture_stderr([&] { EXPECT_EQ(kx_create_occlusion_mask(crop.get(), mask.data()), -1); });
        EXPECT_EQ(err, c.line);
        kx_occluder_shutdown();
    }
}

// Fixture classes: red 1, green 7, blue 10, anything dark 0; of these only 1 and 10 are face
// regions. Dim red (160) is class 1 only when scaled by 1/255 instead of 1/127.5 - 1. The four
// quadrants tell a mirrored or transposed class map apart.
TEST_F(ModelMask, RegionMaskLiesOverTheCropUnmirrored) {
    const Quadrants q{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {160, 0, 0}};
    constexpr int kW = 240, kH = 180;
    kxt::Image crop = quadrant_crop(kW, kH, q);
    std::vector<float> four((size_t)kW * kH, -1.0f), flat((size_t)kW * kH, -1.0f);

    load(kx_parser_init, "parser_red_blue_regions.onnx");
    ASSERT_EQ(kx_parser_available(), 1);
    std::string err = kxt::capture_stderr([&] { ASSERT_EQ(kx_create_region_mask(crop.get(), four.data()), 0); });
    EXPECT_EQ(err, "");
    const std::vector<float> v = quadrant_centres(four, kW, kH);
    EXPECT_NEAR(v[0], 1.0f, 1e-4f);  // red: class 1
    EXPECT_EQ(v[1], 0.0f);           // green: class 7, not a region
    EXPECT_NEAR(v[2], 1.0f, 1e-4f);  // blue: class 10
    EXPECT_EQ(v[3], 0.0f);           // dim red: class 0

    // The same scores as one flat vector: 19 classes by default, the same mask.
    kx_parser_shutdown();
    load(kx_parser_init, "parser_flat_scores.onnx");
    err = kxt::capture_stderr([&] { ASSERT_EQ(kx_create_region_mask(crop.get(), flat.data()), 0); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(memcmp(flat.data(), four.data(), four.size() * sizeof(float)), 0);
}

TEST_F(ModelMask, RegionTiesGoToTheLowerClass) {
    // Two classes (from the output shape): class 0 scores 1, class 1 the red value, so pure red
    // ties and must stay class 0.
    load(kx_parser_init, "parser_tie_on_red.onnx");
    kxt::Image crop = kxt::make_image(64, 64, [](int, int, int c) { return c == 0 ? 255 : 0; });
    std::vector<float> mask(64 * 64, -1.0f);
    ASSERT_EQ(kx_create_region_mask(crop.get(), mask.data()), 0);
    for (float m : mask) ASSERT_EQ(m, 0.0f);
}

TEST_F(ModelMask, RefusedWithoutModelArgumentsOrFullOutput) {
    kxt::Image crop = kxt::make_image(32, 32, [](int, int, int) { return 200; });
    std::vector<float> mask(32 * 32);
    EXPECT_EQ(kx_create_occlusion_mask(crop.get(), mask.data()), -1);
    EXPECT_EQ(kx_create_region_mask(crop.get(), mask.data()), -1);

    load(kx_occluder_init, "occluder_red_visible.onnx");
    load(kx_parser_init, "parser_short_output.onnx");
    std::string err = kxt::capture_stderr([&] {
        EXPECT_EQ(kx_create_occlusion_mask(nullptr, mask.data()), -1);
        EXPECT_EQ(kx_create_occlusion_mask(crop.get(), nullptr), -1);
        EXPECT_EQ(kx_create_region_mask(nullptr, mask.data()), -1);
        EXPECT_EQ(kx_create_region_mask(crop.get(), nullptr), -1);
    });
    EXPECT_EQ(err, "");
    err = kxt::capture_stderr([&] { EXPECT_EQ(kx_create_region_mask(crop.get(), mask.data()), -1); });
    EXPECT_EQ(err, "[face_parser] Output 0 has 2490368 values, expected at least 4980736\n");
}

// The ladder fixture parses a red byte of 12 k + 6 as class k. One stripe per class, 26 columns
// wide (the last one 44): exactly the ten face classes 1-6 and 10-13 make the mask. The crop is
// the parser's own size, so no resampling blurs the stripes; the remap's blur rounds their edges
// but not their centres.
TEST_F(ModelMask, RegionMaskTakesExactlyTheTenFaceClasses) {
    load(kx_parser_init, "parser_class_ladder.onnx");
    constexpr int kSide = 512, kStripe = 26, kClasses = 19;
    auto stripe = [](int x) { return std::min(x / kStripe, kClasses - 1); };
    kxt::Image crop = kxt::make_image(kSide, kSide, [&](int x, int, int c) { return c == 0 ? 12 * stripe(x) + 6 : 90; });
    std::vector<float> mask((size_t)kSide * kSide, -1.0f);
    ASSERT_EQ(kx_create_region_mask(crop.get(), mask.data()), 0);
    const std::vector<int> face = {1, 2, 3, 4, 5, 6, 10, 11, 12, 13};
    for (int k = 0; k < kClasses; ++k) {
        const bool in = std::find(face.begin(), face.end(), k) != face.end();
        const int x = k * kStripe + kStripe / 2;
        for (int y : {kSide / 4, kSide / 2}) {
            const float v = mask[(size_t)y * kSide + x];
            if (in)
                EXPECT_GT(v, 0.95f) << "class " << k;
            else
                EXPECT_LT(v, 0.05f) << "class " << k;
        }
    }
}

}  // namespace
