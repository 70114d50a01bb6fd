// Face enhancer: an identity model gives the face back, a negating one shows the blend with its
// clamp, and a model with a short output is refused.
#include <cmath>
#include <cstring>

#include "internal.h"
#include "test_util.h"

namespace {

constexpr int kFrame = 400;

// Five points of the FFHQ template laid `size` pixels wide around the frame's centre.
kx_face centred_face(float size) {
    kx_face face{};
    for (int i = 0; i < 5; ++i) {
        face.kps5[2 * i] = kFrame / 2.0f + (WARP_TEMPLATE_FFHQ_512[2 * i] - 0.5f) * size;
        face.kps5[2 * i + 1] = kFrame / 2.0f + (WARP_TEMPLATE_FFHQ_512[2 * i + 1] - 0.5f) * size;
    }
    return face;
}

// Smooth in every channel, so two bilinear resamplings cost at most a step or two.
kxt::Image smooth_frame() {
    return kxt::make_image(kFrame, kFrame, [](int x, int y, int c) {
        return c == 0 ? x * 255 / kFrame : c == 1 ? y * 255 / kFrame : (x + y) * 255 / (2 * kFrame);
    });
}

// Largest difference over the frame pixels that lie inside the face crop's box mask (here: a
// centred square well inside the crop), and over everything else.
struct Diffs {
    int inside = 0, outside = 0;
};

Diffs compare(const kx_image *a, const kx_image *b, int half) {
    Diffs d;
    for (int y = 0; y < kFrame; ++y)
        for (int x = 0; x < kFrame; ++x) {
            const bool in = std::abs(x - kFrame / 2) < half && std::abs(y - kFrame / 2) < half;
            for (int c = 0; c < 3; ++c) {
                const size_t i = ((size_t)y * kFrame + x) * 3 + c;
                const int diff = std::abs((int)a->data[i] - (int)b->data[i]);
                int &slot = in ? d.inside : d.outside;
                slot = std::max(slot, diff);
            }
        }
    return d;
}

class FaceEnhancer : public ::testing::Test {
protected:
    void SetUp() override { kx_enhance_shutdown(); }
    void TearDown() override { kx_enhance_shutdown(); }
    static void load(const std::string &fixture) {
        kxt::capture_stderr([&] { ASSERT_EQ(kx_enhance_init(kxt::model(fixture).c_str(), kxt::ort()), 0); });
    }
};

constexpr float kFaceSize = 160.0f;  // the 512 crop spans about 1.6 times this around the centre
constexpr int kInnerHalf = 60;       // frame pixels this close to the centre lie under mask 1

TEST_F(FaceEnhancer, IdentityModelGivesTheFaceBack) {
    load("enhancer_identity.onnx");
    kxt::Image frame = smooth_frame();
    const kx_face face = centred_face(kFaceSize);
    const kx_mask_padding pad{0, 0, 0, 0};
    kxt::Image got(kx_enhance_face(&face, frame.get(), &pad, 1.0f, 0.0f));
    ASSERT_NE(got, nullptr);
    const Diffs d = compare(got.get(), frame.get(), kInnerHalf);
    EXPECT_LE(d.inside, 2);
    EXPECT_LE(d.outside, 2);
}

// The negating fixture restores byte u as about 255 - u; the mix with the unrestored crop is
// clamped to the byte range, never wrapped. A uniform frame makes both resamplings exact.
TEST_F(FaceEnhancer, BlendMixesRestoredAndUnrestoredAndClamps) {
    load("enhancer_negate.onnx");
    const kx_face face = centred_face(kFaceSize);
    const kx_mask_padding pad{0, 0, 0, 0};
    struct Case {
        uint8_t frame;
        float blend;
        uint8_t face;
    };
    const Case cases[] = {
        {10, 1.0f, 245}, {10, 1.5f, 245}, {245, 1.5f, 10},  // 1 and above: restored alone
        {10, 0.8f, 198},                                    // 0.8 x 245 + 0.2 x 10
        {10, 0.0f, 10},  {245, 0.0f, 245},                  // the unrestored crop
        {10, -0.5f, 0},  {245, -0.5f, 255},                 // -107.5 and 362.5 before the clamp
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "frame " << (int)c.frame << " blend " << c.blend);
        kxt::Image frame = kxt::make_image(kFrame, kFrame, [&](int, int, int) { return c.frame; });
        kxt::Image got(kx_enhance_face(&face, frame.get(), &pad, c.blend, 0.0f));
        ASSERT_NE(got, nullptr);
        size_t wrong = 0;
        for (int y = kFrame / 2 - kInnerHalf; y < kFrame / 2 + kInnerHalf; ++y)
            for (int x = kFrame / 2 - kInnerHalf; x < kFrame / 2 + kInnerHalf; ++x)
                for (int ch = 0; ch < 3; ++ch) wrong += got->data[((size_t)y * kFrame + x) * 3 + ch] != c.face;
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(got->data[0], c.frame);  // outside the crop
    }
}

TEST_F(FaceEnhancer, BlendZeroGivesTheFrameBackUpToResampling) {
    load("enhancer_negate.onnx");
    kxt::Image frame = smooth_frame();
    const kx_face face = centred_face(kFaceSize);
    const kx_mask_padding pad{0, 0, 0, 0};
    kxt::Image got(kx_enhance_face(&face, frame.get(), &pad, 0.0f, 0.3f));
    ASSERT_NE(got, nullptr);
    const Diffs d = compare(got.get(), frame.get(), kInnerHalf);
    EXPECT_LE(d.inside, 2);
    EXPECT_LE(d.outside, 2);
}

TEST_F(FaceEnhancer, RefusedWithoutModelArgumentsOrFullOutput) {
    kxt::Image frame = smooth_frame();
    const kx_face face = centred_face(kFaceSize);
    const kx_mask_padding pad{0, 0, 0, 0};
    EXPECT_EQ(kx_enhance_face(&face, frame.get(), &pad, 0.8f, 0.3f), nullptr);
    load("enhancer_short_output.onnx");
    std::string err = kxt::capture_stderr([&] {
        EXPECT_EQ(kx_enhance_face(nullptr, frame.get(), &pad, 0.8f, 0.3f), nullptr);
        EXPECT_EQ(kx_enhance_face(&face, nullptr, &pad, 0.8f, 0.3f), nullptr);
    });
    EXPECT_EQ(err, "");
    for (int round = 0; round < 2; ++round) {
        err = kxt::capture_stderr([&] { EXPECT_EQ(kx_enhance_face(&face, frame.get(), &pad, 0.8f, 0.3f), nullptr); });
        EXPECT_EQ(err, "[face_enhance] Output 0 has 393216 values, expected at least 786432\n");
    }
}

// The channel fixture restores red as it came, green as 0 and blue as 255 - blue. A uniform
// frame keeps both warps exact, so the face must read (R, 0, 255 - B); red and blue swapped on
// the way in give (B, 0, 255 - R), swapped on the way out (255 - B, 0, R).
TEST_F(FaceEnhancer, EachChannelKeepsItsOwnPlane) {
    load("enhancer_red_kept_green_black_blue_negated.onnx");
    const kx_face face = centred_face(kFaceSize);
    const kx_mask_padding pad{0, 0, 0, 0};
    const uint8_t colour[3] = {200, 120, 40}, want[3] = {200, 0, 215};
    kxt::Image frame = kxt::make_image(kFrame, kFrame, [&](int, int, int c) { return colour[c]; });
    kxt::Image got(kx_enhance_face(&face, frame.get(), &pad, 1.0f, 0.0f));
    ASSERT_NE(got, nullptr);
    for (int y = kFrame / 2 - kInnerHalf; y < kFrame / 2 + kInnerHalf; ++y)
        for (int x = kFrame / 2 - kInnerHalf; x < kFrame / 2 + kInnerHalf; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(got->data[((size_t)y * kFrame + x) * 3 + c], want[c]) << x << "," << y << " channel " << c;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(got->data[c], colour[c]);  // outside the crop
}

}  // namespace
