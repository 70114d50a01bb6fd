// Numeric building blocks: suppression, anchors and decoding, Gaussian blur, box mask, vectors.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "internal.h"

namespace {

// ---- non-maximum suppression ----------------------------------------------------------------

TEST(Nms, OrderTiesAndOverlapThreshold) {
    struct Case {
        const char *name;
        std::vector<float> boxes;  // x1, y1, x2, y2 per box
        std::vector<float> scores;
        std::vector<int> want;
    };
    const Case cases[] = {
        {"separate boxes come out by descending score, ties in input order",
         {0, 0, 9, 9, 20, 0, 29, 9, 40, 0, 49, 9, 60, 0, 69, 9},
         {0.5f, 0.9f, 0.5f, 0.9f},
         {1, 3, 0, 2}},
        // Inclusive pixels: 10 x 10 and 4 x 10 inside it overlap 40 / 100 = 0.4 exactly.
        {"overlap of exactly 0.4 keeps both", {0, 0, 9, 9, 0, 0, 3, 9}, {0.9f, 0.8f}, {0, 1}},
        {"overlap above 0.4 removes the lower score", {0, 0, 9, 9, 0, 0, 4, 9}, {0.8f, 0.9f}, {1}},
        // B overlaps A and C, C does not overlap A: once B is gone it suppresses nothing.
        {"a suppressed box suppresses nothing",
         {0, 0, 9, 9, 3, 0, 12, 9, 7, 0, 16, 9},
         {0.9f, 0.8f, 0.7f},
         {0, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = (int)c.scores.size();
        std::vector<int> keep(n, -7);
        const int kept = kx_nms(c.boxes.data(), c.scores.data(), n, keep.data(), 0.4f);
        ASSERT_EQ(kept, (int)c.want.size());
        EXPECT_EQ(std::vector<int>(keep.begin(), keep.begin() + kept), c.want);
    }
    int untouched = -7;
    const float box[4] = {0, 0, 1, 1}, score = 1;
    EXPECT_EQ(kx_nms(box, &score, 0, &untouched, 0.4f), 0);
    EXPECT_EQ(untouched, -7);
}

// ---- anchors and decoding -------------------------------------------------------------------

TEST(Anchors, CellOrderWithoutHalfCellOffset) {
    float out[16];
    ASSERT_EQ(kx_create_anchors(8, 2, 2, 2, out), 8);
    const float want[16] = {0, 0, 0, 0, 8, 0, 8, 0, 0, 8, 0, 8, 8, 8, 8, 8};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], want[i]) << i;
    float wide[12];
    ASSERT_EQ(kx_create_anchors(16, 1, 2, 3, wide), 6);  // rows 2, columns 3: x runs fastest
    const float want_wide[12] = {0, 0, 16, 0, 32, 0, 0, 16, 16, 16, 32, 16};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(wide[i], want_wide[i]) << i;
}

TEST(Decode, BoxesAndPointsAroundAnchors) {
    const float anchors[4] = {8, 16, 100, 50};
    const float dist[8] = {1, 2, 3, 4, 0.5f, 0.25f, 10, 20};
    float boxes[8];
    kx_decode_boxes(anchors, dist, 2, boxes);
    const float want_boxes[8] = {7, 14, 11, 20, 99.5f, 49.75f, 110, 70};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(boxes[i], want_boxes[i]) << i;

    float offsets[20], points[20];
    for (int i = 0; i < 20; ++i) offsets[i] = (float)(i - 10);
    kx_decode_landmarks(anchors, offsets, 2, points);
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(points[i * 10 + 2 * k], anchors[2 * i] + offsets[i * 10 + 2 * k]);
            EXPECT_EQ(points[i * 10 + 2 * k + 1], anchors[2 * i + 1] + offsets[i * 10 + 2 * k + 1]);
        }
}

// ---- Gaussian blur --------------------------------------------------------------------------

// Tap i of the kernel as its formula states it, in single precision: exp(-d^2 / (2 sigma^2))
// with d = i - size / 2, each divided by the sum of all taps taken in index order.
std::vector<float> formula_kernel(int size, float sigma) {
    std::vector<float> k(size);
    float sum = 0;
    for (int i = 0; i < size; ++i) {
        const float d = (float)(i - size / 2);
        k[i] = std::exp(-d * d / ((sigma + sigma) * sigma));
        sum += k[i];
    }
    for (float &v : k) v /= sum;
    return k;
}

TEST(GaussianKernel, SizeRuleAndTapValues) {
    struct Case {
        float sigma;
        int taps;
    };
    const Case cases[] = {{0.2f, 3}, {0.5f, 3}, {1.0f, 7}, {5.0f, 31}, {9.5f, 57},
                          {19.0f, 115}, {42.4f, 255}, {42.5f, 255}, {50.0f, 255}, {1e30f, 255}};
    for (const Case &c : cases) EXPECT_EQ(kx_gaussian_kernel_size(c.sigma), c.taps) << c.sigma;

    // Worked by hand for sigma 1 (7 taps): exp(-d^2 / 2) is 1, 0.60653066, 0.13533528, 0.011108997
    // for d = 0..3, the sum 2.50594988, so the centre tap is 0.39905 and the outermost 0.0044330.
    std::vector<float> k(7);
    gaussian_kernel_1d(k.data(), 7, 1.0f);
    const double centre = 1.0 / 2.50594988, outer = 0.011108997 / 2.50594988;
    EXPECT_NEAR(k[3], centre, 1e-6);
    EXPECT_NEAR(k[0], outer, 1e-7);
    EXPECT_NEAR(k[6], outer, 1e-7);
    EXPECT_NEAR(k[2], 0.60653066 / 2.50594988, 1e-6);

    // Every tap of a few kernels, against the formula in single and in double precision.
    for (float sigma : {0.2f, 2.3f, 9.5f, 50.0f}) {
        SCOPED_TRACE(sigma);
        const int size = kx_gaussian_kernel_size(sigma);
        std::vector<float> got(size);
        gaussian_kernel_1d(got.data(), size, sigma);
        EXPECT_EQ(got, formula_kernel(size, sigma));
        double sum = 0;
        for (int i = 0; i < size; ++i) sum += std::exp(-(double)(i - size / 2) * (i - size / 2) / (2.0 * sigma * sigma));
        for (int i = 0; i < size; ++i) {
            const double d = i - size / 2;
            EXPECT_NEAR(got[i], std::exp(-d * d / (2.0 * sigma * sigma)) / sum, 1e-6) << i;
        }
    }
}

// The blur the plain way: every output value summed over the formula's taps, edges clamped.
std::vector<float> reference_blur(std::vector<float> plane, int w, int h, float sigma) {
    const int size = kx_gaussian_kernel_size(sigma), half = size / 2;
    const std::vector<float> k = formula_kernel(size, sigma);
    std::vector<float> tmp(plane.size());
    auto clamp = [](int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float s = 0;
            for (int j = -half; j <= half; ++j) s += k[half + j] * plane[y * w + clamp(x + j, w - 1)];
            tmp[y * w + x] = s;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float s = 0;
            for (int j = -half; j <= half; ++j) s += k[half + j] * tmp[clamp(y + j, h - 1) * w + x];
            plane[y * w + x] = s;
        }
    return plane;
}

TEST(GaussianBlur, MatchesPlainSummationExactly) {
    struct Case {
        int w, h;
        float sigma;
    };
    const Case cases[] = {{37, 23, 2.3f}, {64, 64, 9.5f}, {20, 10, 50.0f}, {1, 17, 1.5f}, {17, 1, 1.5f}, {1, 1, 3}};
    std::mt19937 rng(9);
    for (const Case &c : cases) {
        std::vector<float> plane((size_t)c.w * c.h);
        for (float &v : plane) v = std::uniform_real_distribution<float>(-1, 2)(rng);
        const std::vector<float> want = reference_blur(plane, c.w, c.h, c.sigma);
        kx_gaussian_blur_f32(plane.data(), c.w, c.h, c.sigma);
        EXPECT_EQ(0, std::memcmp(plane.data(), want.data(), plane.size() * sizeof(float)))
            << c.w << "x" << c.h << " sigma " << c.sigma;
    }
}

TEST(GaussianBlur, NoSigmaIsANoOpAndConstantsStay) {
    std::vector<float> plane(12 * 9);
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = (float)(i % 7);
    const std::vector<float> before = plane;
    for (float sigma : {0.0f, -1.0f, NAN}) {
        kx_gaussian_blur_f32(plane.data(), 12, 9, sigma);
        EXPECT_EQ(plane, before) << sigma;
    }
    for (float sigma : {0.2f, 5.0f, 50.0f}) {
        std::vector<float> flat(30 * 20, 0.75f);
        kx_gaussian_blur_f32(flat.data(), 30, 20, sigma);
        for (float v : flat) ASSERT_NEAR(v, 0.75f, 1e-5f) << sigma;
    }
}

// ---- box mask -------------------------------------------------------------------------------

// A w x h plane of 1 inside [left, w - right) x [top, h - bottom), 0 elsewhere.
std::vector<float> rectangle(int w, int h, int top, int right, int bottom, int left) {
    std::vector<float> m((size_t)w * h, 0.0f);
    for (int y = top; y < h - bottom; ++y)
        for (int x = left; x < w - right; ++x) m[(size_t)y * w + x] = 1.0f;
    return m;
}

TEST(BoxMask, BordersFromPaddingAndBlur) {
    struct Case {
        const char *name;
        int w, h;
        kx_mask_padding pad;
        std::vector<float> want;  // blur 0
    };
    const Case cases[] = {
        {"no padding: one-pixel border", 8, 6, {0, 0, 0, 0}, rectangle(8, 6, 1, 1, 1, 1)},
        {"percentages of height (top, bottom) and width (right, left)", 40, 20, {10, 25, 50, 5},
         rectangle(40, 20, 2, 10, 10, 2)},
        {"padding 100 clears everything", 16, 16, {100, 0, 0, 0}, std::vector<float>(256, 0.0f)},
        {"negative padding counts as the blur area", 8, 6, {-50, -3, -100, -1}, rectangle(8, 6, 1, 1, 1, 1)},
        {"padding past the int range of the product", 64, 64, {INT_MAX, 0, 0, INT_MAX},
         std::vector<float>(64 * 64, 0.0f)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> mask((size_t)c.w * c.h, -1.0f);
        kx_create_box_mask(c.w, c.h, &c.pad, mask.data(), 0.0f);
        EXPECT_EQ(mask, c.want);
    }
}

TEST(BoxMask, BlurredMaskIsTheBlurredRectangle) {
    struct Case {
        const char *name;
        int w, h;
        kx_mask_padding pad;
        float blur;
        int top, right, bottom, left;  // the zero border before the blur
        float sigma;
        int taps;
    };
    const Case cases[] = {
        // Blur 0.3 on 256: amount (int)(256 * 0.5 * 0.3) = 38, area 19, sigma 9.5.
        {"swapper crop, default blur", 256, 256, {0, 0, 0, 0}, 0.3f, 19, 19, 19, 19, 9.5f, 57},
        {"128 crop, default blur", 128, 128, {0, 0, 0, 0}, 0.3f, 9, 9, 9, 9, 4.75f, 29},
        {"enhancer crop, default blur", 512, 512, {0, 0, 0, 0}, 0.3f, 38, 38, 38, 38, 19.0f, 115},
        // Amount 50, area 25: padding wins where its share is larger.
        {"padding and blur together", 200, 100, {10, 20, 30, 0}, 0.5f, 25, 40, 30, 25, 12.5f, 75},
        // Amount 60, area 30: 91 taps over an 80-row plane.
        {"kernel taller than the plane", 120, 80, {0, 0, 0, 0}, 1.0f, 30, 30, 30, 30, 15.0f, 91},
        {"blur that clears the plane", 10, 10, {0, 0, 0, 0}, 2.0f, 5, 5, 5, 5, 2.5f, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kx_gaussian_kernel_size(c.sigma), c.taps);
        std::vector<float> mask((size_t)c.w * c.h);
        kx_create_box_mask(c.w, c.h, &c.pad, mask.data(), c.blur);
        std::vector<float> want = rectangle(c.w, c.h, c.top, c.right, c.bottom, c.left);
        want = reference_blur(want, c.w, c.h, c.sigma);
        EXPECT_EQ(0, std::memcmp(mask.data(), want.data(), mask.size() * sizeof(float)));
    }
    // The centre of a wide rectangle is fully taken, the corner nearly not at all.
    std::vector<float> mask(256 * 256);
    const kx_mask_padding none = {0, 0, 0, 0};
    kx_create_box_mask(256, 256, &none, mask.data(), 0.3f);
    EXPECT_NEAR(mask[128 * 256 + 128], 1.0f, 1e-5f);
    EXPECT_LT(mask[0], 0.01f);

    // An absurd blur clears the mask instead of overflowing the integer blur amount.
    std::vector<float> huge(32 * 32, -1.0f);
    kx_create_box_mask(32, 32, &none, huge.data(), 1e30f);
    for (float v : huge) ASSERT_EQ(v, 0.0f);
}

// ---- vectors --------------------------------------------------------------------------------

TEST(Vectors, NormNormalizeDotAndMatrixProduct) {
    float v[2] = {3, 4};
    EXPECT_FLOAT_EQ(kx_vec_norm(v, 2), 5.0f);
    kx_vec_normalize(v, 2);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[1], 0.8f);
    EXPECT_NEAR(kx_vec_dot(v, v, 2), 1.0f, 1e-6f);

    float zero[3] = {0, 0, 0};
    kx_vec_normalize(zero, 3);
    EXPECT_EQ(zero[0], 0.0f);
    EXPECT_EQ(zero[1], 0.0f);
    EXPECT_EQ(zero[2], 0.0f);
    float tiny[2] = {1e-12f, 0};  // shorter than 1e-10: left as it is
    kx_vec_normalize(tiny, 2);
    EXPECT_EQ(tiny[0], 1e-12f);

    const float matrix[6] = {1, 2, 3, 4, 5, 6}, vec[3] = {1, 0, -1};
    float out[2];
    kx_mat_vec_mul(matrix, vec, out, 2, 3);
    EXPECT_EQ(out[0], -2.0f);
    EXPECT_EQ(out[1], -2.0f);
}

}  // namespace
