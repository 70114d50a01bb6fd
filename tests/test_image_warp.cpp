// Alignment geometry: similarity estimate, inversion, bilinear sampling, warp and paste back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "test_util.h"

namespace {

using kxt::Image;

// Row-major 2 x 3 affine map: x' = m[0] x + m[1] y + m[2] and y' = m[3] x + m[4] y + m[5]. The
// struct lets the case tables hold the six floats by value.
struct Matrix {
    float m[6];
};

// The point comes in by value, so writing the new x cannot disturb the y computed after it. The
// terms are summed left to right, unlike the grouped sums in the reference loops below, so use
// this where a tolerance applies and not for byte comparisons.
void apply(const float *m, float x, float y, float *ox, float *oy) {
    *ox = m[0] * x + m[1] * y + m[2];
    *oy = m[3] * x + m[4] * y + m[5];
}

// A frame of pseudo-random bytes, so any misplaced sample changes the result.
Image noise_image(int w, int h, uint32_t seed, int channels = 3) {
    // The standard fixes the sequence of std::mt19937, so a given seed yields the same bytes on
    // every platform and a failure can be repeated.
    std::mt19937 rng(seed);
    Image im(kx_image_create(w, h, channels));
    for (size_t i = 0; i < (size_t)w * h * channels; ++i) im->data[i] = (uint8_t)(rng() & 0xFF);
    return im;
}

bool same_pixels(const kx_image *a, const kx_image *b) {
    // Sizes are compared first and && stops at a mismatch, so memcmp runs only on buffers of equal
    // length. Both pointers must be non-null.
    return a->width == b->width && a->height == b->height && a->channels == b->channels &&
           std::memcmp(a->data, b->data, (size_t)a->width * a->height * a->channels) == 0;
}

// Similarity (rotation by `deg`, scale `s`) followed by a translation.
Matrix similarity(float deg, float s, float tx, float ty) {
    // The angle is worked in double and narrowed at the end. At 90 degrees the cosine is about
    // 6e-17 rather than 0, and a float still holds it, which gives the quarter turn case of the
    // paste tests its tiny coefficient.
    const double r = deg * M_PI / 180.0;
    const float c = (float)(std::cos(r) * s), n = (float)(std::sin(r) * s);
    return {{c, -n, tx, n, c, ty}};
}

// ---- similarity estimate and inversion ------------------------------------------------------

TEST(EstimateAffine, RecoversKnownSimilarities) {
    // The template holds fractions of the crop side, so they are scaled to pixels here: the first
    // x becomes 0.34191608 * 112, about 38.29.
    const float size = 112.0f;
    float tmpl[10];
    for (int i = 0; i < 10; ++i) tmpl[i] = WARP_TEMPLATE_ARCFACE_112_V2[i] * size;

    struct Case {
        const char *name;
        Matrix truth;  // maps the source points onto the template points
    };
    // In the second case the source point (10, 20) lands on the template's origin: 0.5 * 10 - 5 =
    // 0 and 0.5 * 20 - 10 = 0.
    const Case cases[] = {
        {"template onto itself", {{1, 0, 0, 0, 1, 0}}},
        {"scaled by 2 and moved by (10, 20), mapped back", {{0.5f, 0, -5, 0, 0.5f, -10}}},
        {"rotated by 30 degrees and scaled by 1.5", similarity(30, 1.5f, 7, -3)},
        {"rotated by -100 degrees", similarity(-100, 0.8f, 40, 60)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Source points: the template mapped through the inverse of the truth.
        float inv[6], src[10], m[6];
        // Deriving the source points from the truth means an exact similarity exists between the
        // two sets, so the estimate can be held against the truth itself instead of a least-error
        // fit.
        kx_invert_affine(c.truth.m, inv);
        for (int i = 0; i < 5; ++i) apply(inv, tmpl[2 * i], tmpl[2 * i + 1], &src[2 * i], &src[2 * i + 1]);
        kx_estimate_affine(src, tmpl, 5, m);
        // The tolerance grows with the coefficient: 2e-4 around 0, but about 0.012 around an
        // offset of 60, where float rounding is coarser.
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(m[k], c.truth.m[k], 2e-4f * (1 + std::fabs(c.truth.m[k]))) << k;
        EXPECT_EQ(m[0], m[4]);   // p on the diagonal
        // Float comparison treats 0 and -0 as equal, so the cases without rotation pass here too.
        EXPECT_EQ(m[1], -m[3]);  // -q and q: no shear, no reflection
        for (int i = 0; i < 5; ++i) {
            float x, y;
            apply(m, src[2 * i], src[2 * i + 1], &x, &y);
            EXPECT_NEAR(x, tmpl[2 * i], 1e-3f);
            EXPECT_NEAR(y, tmpl[2 * i + 1], 1e-3f);
        }
    }
}

TEST(EstimateAffine, DegenerateInputGivesIdentity) {
    const float equal[10] = {3, 4, 3, 4, 3, 4, 3, 4, 3, 4};
    const float dst[10] = {1, 2, 30, 4, 5, 60, 7, 8, 90, 10};
    const float identity[6] = {1, 0, 0, 0, 1, 0};
    float m[6];
    kx_estimate_affine(equal, dst, 5, m);  // no spread: every product exact, den exactly 0
    // memcmp compares bits, so the zeros must be positive: a -0 would fail here though it equals
    // 0.
    EXPECT_EQ(0, std::memcmp(m, identity, sizeof(m)));
    // Overwrites the identity left by the first call, so the second check passes only if the
    // function writes the result itself when the count is 0.
    std::fill(m, m + 6, 9.0f);
    kx_estimate_affine(equal, dst, 0, m);  // no pairs at all
    EXPECT_EQ(0, std::memcmp(m, identity, sizeof(m)));
}

TEST(InvertAffine, KnownInverseAndSingular) {
    struct Case {
        Matrix in, want;
    };
    // Undoing a scale of 2 halves the offsets and flips their sign: 4 becomes -2 and 6 becomes -3.
    // The singular inputs must give the plain identity, with their offsets dropped too. The second
    // has determinant 1 * 4 - 2 * 2 = 0.
    const Case cases[] = {
        {{{2, 0, 4, 0, 2, 6}}, {{0.5f, 0, -2, 0, 0.5f, -3}}},
        {{{1, 2, 3, 2, 4, 6}}, {{1, 0, 0, 0, 1, 0}}},  // determinant 0
        {{{0, 0, 5, 0, 0, 7}}, {{1, 0, 0, 0, 1, 0}}},
    };
    for (const Case &c : cases) {
        float out[6];
        kx_invert_affine(c.in.m, out);
        // EXPECT_FLOAT_EQ allows a few units in the last place and accepts -0 for 0, which
        // negating a zero coefficient can produce.
        for (int k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(out[k], c.want.m[k]) << k;
    }
    // A rotation composed with its inverse maps points back.
    const Matrix r = similarity(37, 1.7f, -12, 33);
    float inv[6], x, y, bx, by;
    kx_invert_affine(r.m, inv);
    apply(r.m, 10, -4, &x, &y);
    apply(inv, x, y, &bx, &by);
    EXPECT_NEAR(bx, 10, 1e-4);
    EXPECT_NEAR(by, -4, 1e-4);
}

// ---- bilinear sampling ----------------------------------------------------------------------

TEST(SampleBilinear, WeightsAndBorderClamping) {
    // 2 x 2, one channel value per pixel replicated on three channels.
    static const int kValues[2][2] = {{0, 100}, {200, 40}};
    // The table is indexed row first, so the 100 is the right neighbour of the 0 and the 200 lies
    // below it.
    Image im = kxt::make_image(2, 2, [](int x, int y, int) { return kValues[y][x]; });
    uint8_t px[3];
    sample_bilinear(im.get(), 0.5f, 0.5f, px);
    EXPECT_EQ(px[0], 85);  // (0 + 100 + 200 + 40) / 4
    sample_bilinear(im.get(), 0.25f, 0.0f, px);
    EXPECT_EQ(px[0], 25);  // a quarter of the way to the right neighbour
    sample_bilinear(im.get(), 0.0f, 0.75f, px);
    EXPECT_EQ(px[0], 150);  // three quarters of the way down

    Image big = noise_image(7, 5, 3);
    sample_bilinear(big.get(), -5, -5, px);
    EXPECT_EQ(0, std::memcmp(px, kx_pixel(big.get(), 0, 0), 3));
    uint8_t far[3], edge[3];
    // Points far outside must behave like the clamp position 1.001 short of the size. Here that is
    // (5.999, 3.999), whose right and lower neighbours, column 6 and row 4, are still inside the 7
    // x 5 image.
    sample_bilinear(big.get(), 7 + 10, 5 + 10, far);
    sample_bilinear(big.get(), 7 - 1.001f, 5 - 1.001f, edge);
    EXPECT_EQ(0, std::memcmp(far, edge, 3));
    const uint8_t *br = kx_pixel(big.get(), 6, 4);
    // The bottom-right pixel weighs 0.999 * 0.999, about 0.998. The other three share about 0.002,
    // which shifts a byte by roughly 0.5 at most, hence the tolerance of 1.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(far[k], br[k], 1) << "dominated by the bottom-right pixel";
    // A NaN coordinate samples the first pixel rather than converting NaN to an index.
    sample_bilinear(big.get(), NAN, NAN, px);
    EXPECT_EQ(0, std::memcmp(px, kx_pixel(big.get(), 0, 0), 3));
}

TEST(SampleBilinear, ThinImagesStayInsideTheirBuffer) {
    // Exact-size buffers, so a read past the end shows under valgrind or ASan.
    struct Case {
        int w, h;
    };
    const Case cases[] = {{1, 1}, {1, 6}, {6, 1}};
    const float points[][2] = {{-3, -3}, {0, 0}, {0.5f, 0.5f}, {2.5f, 3.25f}, {5.9f, 5.9f}, {100, 100}};
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes((size_t)c.w * c.h * 3);
        // Pixel p holds 10 + 40 p on its three channels. Six pixels end at 210, so the ramp stays
        // within a byte and is linear along the long side.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (uint8_t)(40 * (i / 3) + 10);
        // The image borrows the vector's memory and must not be freed as an image; the vector has
        // to outlive it.
        kx_image im = {bytes.data(), c.w, c.h, 3};
        for (const auto &p : points) {
            uint8_t px[3];
            sample_bilinear(&im, p[0], p[1], px);
            // Along the long side the value interpolates the clamped position.
            const float pos = c.w > 1 ? p[0] : p[1];
            const int n = c.w > 1 ? c.w : c.h;
            float at = pos < 0 ? 0 : pos;
            // With six pixels, 5.9 becomes 4.999 and the expected value 209.96. With one pixel
            // this line would give -0.001, so the next line sets the position back to 0.
            if (at >= n - 1) at = n - 1.001f;
            if (n == 1) at = 0;
            const float want = 10 + 40 * at;
            EXPECT_NEAR(px[0], want, 0.6f) << c.w << "x" << c.h << " at " << p[0] << "," << p[1];
        }
    }
}

// ---- warp -----------------------------------------------------------------------------------

// Every output pixel sampled one at a time, the plain way.
Image reference_warp(const kx_image *image, const float *m, int w, int h) {
    Image out(kx_image_create(w, h, image->channels));
    float inv[6];
    // The matrix maps input to output, so it is inverted to find where an output pixel reads from.
    // A singular matrix inverts to the identity, and the loop then samples at the output
    // coordinates themselves.
    kx_invert_affine(m, inv);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Float addition depends on grouping, and the results are compared byte for byte. Keep
            // the offset added last to the bracketed sum; regrouping can move a sample across a
            // rounding step.
            const float sx = inv[2] + (inv[0] * x + inv[1] * y);
            const float sy = inv[5] + (inv[3] * x + inv[4] * y);
            sample_bilinear(image, sx, sy, kx_pixel(out.get(), x, y));
        }
    return out;
}

TEST(WarpAffine, IdentityAndTranslationMoveWholePixels) {
    Image im = noise_image(37, 23, 1);
    const float identity[6] = {1, 0, 0, 0, 1, 0};
    Image same(kx_warp_affine(im.get(), identity, 37, 23));
    ASSERT_TRUE(same);
    EXPECT_TRUE(same_pixels(same.get(), im.get()));

    // The window ends at column 19 + 3 = 22 and row 14 + 2 = 16, well inside the 37 x 23 input, so
    // border clamping plays no part and pixels must match exactly.
    const float shift[6] = {1, 0, -3, 0, 1, -2};  // output (x, y) reads input (x + 3, y + 2)
    Image moved(kx_warp_affine(im.get(), shift, 20, 15));
    ASSERT_TRUE(moved);
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(0, std::memcmp(kx_pixel(moved.get(), x, y), kx_pixel(im.get(), x + 3, y + 2), 3))
                << x << "," << y;

    EXPECT_EQ(kx_warp_affine(nullptr, identity, 4, 4), nullptr);
    EXPECT_EQ(kx_warp_affine(im.get(), identity, 0, 4), nullptr);
}

TEST(WarpAffine, EqualsPerPixelSampling) {
    struct Case {
        const char *name;
        int src_w, src_h, out_w, out_h;
        Matrix m;
    };
    // Output sizes such as 61 x 45 and 133 x 97 are odd, which leaves a remainder for any even
    // block width. The singular case reads a 64 x 48 source at identity positions up to (69, 49),
    // so it also runs into the border clamp.
    const Case cases[] = {
        {"rotated face crop", 320, 240, 256, 256, similarity(23, 1.9f, -180, 40)},
        {"downscale, odd width", 300, 200, 61, 45, similarity(-8, 0.21f, 3.5f, -1.25f)},
        {"upscale past every edge", 40, 30, 133, 97, similarity(140, 4.3f, 200, 150)},
        {"entirely outside", 50, 50, 33, 17, similarity(0, 1, 900, -700)},
        {"singular matrix samples at the identity", 64, 48, 70, 50, {{0, 0, 1, 0, 0, 2}}},
        {"two-pixel source", 2, 2, 19, 9, similarity(45, 3, 1, 2)},
        {"one-pixel-wide source", 1, 9, 12, 12, similarity(10, 1.2f, 0, 0)},
        {"one-pixel-high source", 9, 1, 12, 12, similarity(-10, 1.2f, 0, 0)},
    };
    for (const Case &c : cases) {
        for (int channels : {3, 1, 4}) {  // RGB has its own vector path
            SCOPED_TRACE(std::string(c.name) + ", channels " + std::to_string(channels));
            Image im = noise_image(c.src_w, c.src_h, 7, channels);
            Image got(kx_warp_affine(im.get(), c.m.m, c.out_w, c.out_h));
            ASSERT_TRUE(got);
            Image want = reference_warp(im.get(), c.m.m, c.out_w, c.out_h);
            EXPECT_TRUE(same_pixels(got.get(), want.get()));
        }
    }
}

TEST(WarpFaceByLandmarks, CropMatchesWarpWithReportedMatrix) {
    Image im = noise_image(200, 180, 11);
    const float pts[10] = {70, 80, 120, 78, 95, 105, 75, 130, 118, 128};
    float m[6];
    Image crop(kx_warp_face_by_landmarks(im.get(), pts, WARP_TEMPLATE_FFHQ_512, 128, 96, m));
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->width, 128);
    EXPECT_EQ(crop->height, 96);
    // The reported matrix puts the left eye on the template's left eye.
    float ex, ey;
    apply(m, pts[0], pts[1], &ex, &ey);
    // Template fractions scale by width for x and by height for y: about (48.2, 45.0) in this 128
    // x 96 crop. A similarity has four free values and cannot fit five arbitrary landmarks
    // exactly, so the eye may miss by up to 6 pixels.
    EXPECT_NEAR(ex, WARP_TEMPLATE_FFHQ_512[0] * 128, 6);
    EXPECT_NEAR(ey, WARP_TEMPLATE_FFHQ_512[1] * 96, 6);
    Image again(kx_warp_affine(im.get(), m, 128, 96));
    EXPECT_TRUE(same_pixels(crop.get(), again.get()));

    // The matrix output is optional: passing null must still give the same crop.
    Image no_matrix(kx_warp_face_by_landmarks(im.get(), pts, WARP_TEMPLATE_FFHQ_512, 128, 96, nullptr));
    ASSERT_TRUE(no_matrix);
    EXPECT_TRUE(same_pixels(crop.get(), no_matrix.get()));
    EXPECT_EQ(kx_warp_face_by_landmarks(im.get(), nullptr, WARP_TEMPLATE_FFHQ_512, 8, 8, m), nullptr);
}

// ---- paste back -----------------------------------------------------------------------------

// The paste back the plain way: every frame pixel transformed and tested.
Image reference_paste(const kx_image *frame, const kx_image *crop, const float *mask, const float *m) {
    // Starting from a clone leaves pixels outside the crop as they were. A pixel is visited once,
    // so the value blended below is still the frame's own.
    Image out(kx_image_clone(frame));
    const int cw = crop->width, ch = crop->height, c = frame->channels;
    for (int y = 0; y < frame->height; ++y)
        for (int x = 0; x < frame->width; ++x) {
            // The matrix maps frame to crop, so it is used directly here, without the inversion
            // the warp needs. The grouping of the sum matters for the same reason as there.
            const float cx = m[2] + (m[0] * x + m[1] * y);
            const float cy = m[5] + (m[3] * x + m[4] * y);
            // Written as a negated range test so that a NaN coordinate, which fails every
            // comparison, is skipped. The upper bounds keep the neighbours in range: in a 64-wide
            // crop cx stays below 63, so x0 + 1 is at most 63.
            if (!(0 <= cx && cx < cw - 1 && 0 <= cy && cy < ch - 1)) continue;
            uint8_t s[4];
            sample_bilinear(crop, cx, cy, s);
            // Truncation equals floor because negative coordinates were skipped above.
            const int x0 = (int)cx, y0 = (int)cy;
            const float fx = cx - x0, fy = cy - y0;
            float w = mask[y0 * cw + x0] * (1 - fx) * (1 - fy) + mask[y0 * cw + x0 + 1] * fx * (1 - fy) +
                      mask[(y0 + 1) * cw + x0] * (1 - fx) * fy + mask[(y0 + 1) * cw + x0 + 1] * fx * fy;
            // Without the clamp a weight of 1.3 on a crop value of 200 over a frame value of 0
            // would give 260, beyond a byte.
            w = w < 0 ? 0 : (w > 1 ? 1 : w);
            uint8_t *px = kx_pixel(out.get(), x, y);
            // Adding 0.5 before truncating rounds to nearest: 200 at weight 0.25 over 100 gives 50
            // + 75 + 0.5, stored as 125.
            for (int k = 0; k < c; ++k) px[k] = (uint8_t)(s[k] * w + px[k] * (1 - w) + 0.5f);
        }
    return out;
}

std::vector<float> constant_mask(int w, int h, float v) { return std::vector<float>((size_t)w * h, v); }

TEST(PasteBack, MaskExtremes) {
    Image frame = noise_image(90, 70, 21);
    Image crop = noise_image(64, 48, 22);
    const Matrix m = similarity(12, 0.8f, -10, 6);

    // Weight 0 must return the frame exactly: the blend reduces to the old value plus 0.5, which
    // truncates back to it.
    const std::vector<float> zero = constant_mask(64, 48, 0.0f);
    Image copy(kx_paste_back(frame.get(), crop.get(), zero.data(), m.m));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(same_pixels(copy.get(), frame.get()));

    const std::vector<float> one = constant_mask(64, 48, 1.0f);
    Image taken(kx_paste_back(frame.get(), crop.get(), one.data(), m.m));
    ASSERT_TRUE(taken);
    int inside = 0;
    for (int y = 0; y < 70; ++y)
        for (int x = 0; x < 90; ++x) {
            const float cx = m.m[2] + (m.m[0] * x + m.m[1] * y);
            const float cy = m.m[5] + (m.m[3] * x + m.m[4] * y);
            const uint8_t *got = kx_pixel(taken.get(), x, y);
            // 63 and 47 are the crop's 64 x 48 size less one, the same bounds as in
            // reference_paste.
            if (0 <= cx && cx < 63 && 0 <= cy && cy < 47) {
                uint8_t s[3];
                sample_bilinear(crop.get(), cx, cy, s);
                ASSERT_EQ(0, std::memcmp(got, s, 3)) << x << "," << y;
                ++inside;
            } else {
                ASSERT_EQ(0, std::memcmp(got, kx_pixel(frame.get(), x, y), 3)) << x << "," << y;
            }
        }
    // Keeps the loop from passing on an empty overlap. At scale 0.8 the crop covers about 63 * 47
    // / 0.64, or 4600, frame pixels before the frame's edges cut it.
    EXPECT_GT(inside, 1000);
}

TEST(PasteBack, LastCropRowAndColumnKeepTheFrame) {
    Image frame = kxt::make_image(12, 10, [](int, int, int) { return 7; });
    Image crop = kxt::make_image(8, 6, [](int, int, int) { return 200; });
    const std::vector<float> one = constant_mask(8, 6, 1.0f);
    const float identity[6] = {1, 0, 0, 0, 1, 0};
    Image out(kx_paste_back(frame.get(), crop.get(), one.data(), identity));
    ASSERT_TRUE(out);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x)
            EXPECT_EQ(kx_pixel(out.get(), x, y)[0], (x < 7 && y < 5) ? 200 : 7) << x << "," << y;
}

TEST(PasteBack, RefusesMissingOrMismatchedInputs) {
    Image frame = noise_image(8, 8, 1);
    Image crop = noise_image(4, 4, 2);
    // A one-channel view over the crop's bytes; it owns nothing, so the crop must stay alive while
    // it is used.
    kx_image grey = {crop->data, 4, 4, 1};
    const std::vector<float> mask = constant_mask(4, 4, 1.0f);
    const float m[6] = {1, 0, 0, 0, 1, 0};
    EXPECT_EQ(kx_paste_back(nullptr, crop.get(), mask.data(), m), nullptr);
    EXPECT_EQ(kx_paste_back(frame.get(), nullptr, mask.data(), m), nullptr);
    EXPECT_EQ(kx_paste_back(frame.get(), crop.get(), nullptr, m), nullptr);
    EXPECT_EQ(kx_paste_back(frame.get(), &grey, mask.data(), m), nullptr);  // fewer crop channels
}

TEST(PasteBack, VisitingOnlyTheFootprintChangesNothing) {
    const int fw = 211, fh = 157, cw = 64, ch = 56;
    // A soft mask that also strays outside 0..1, so the clamp is exercised.
    std::vector<float> mask((size_t)cw * ch);
    std::mt19937 rng(33);
    // The distribution's exact output may differ between standard libraries, but both sides of the
    // comparison read this one mask, so the test does not depend on it.
    for (float &v : mask) v = std::uniform_real_distribution<float>(-0.3f, 1.3f)(rng);

    struct Case {
        const char *name;
        Matrix m;
    };
    const float big = 1e4f;
    // The one-point singular case puts the whole frame inside the crop at (10.5, 20.25). The
    // one-row case enters the crop at x = 17, where 0.3 * 17 - 5 = 0.1. The NaN and infinite cases
    // match no pixel, so the expected result is the untouched frame.
    const Case cases[] = {
        {"identity", {{1, 0, 0, 0, 1, 0}}},
        {"face-sized, rotated", similarity(17, 0.6f, -20, -35)},
        {"quarter turn (cosine rounds to a tiny value)", similarity(90, 0.9f, 150, -20)},
        {"half turn", similarity(180, 1.1f, 200, 140)},
        {"strong upscale: crop pixels cover many frame pixels", similarity(33, 0.08f, 5, 2)},
        {"downscale: crop denser than the frame", similarity(-61, 3.7f, -300, 120)},
        {"partly off the left and top", similarity(5, 0.9f, 30, 40)},
        {"partly off the right and bottom", similarity(-5, 0.9f, -170, -120)},
        {"fully outside", similarity(0, 1, 5000, 5000)},
        {"large offsets that cancel", {{1.0001f, 0.0002f, -big, -0.0002f, 1.0001f, -big + 100}}},
        {"reflection", {{-0.7f, 0, 70, 0, 0.7f, 5}}},
        {"shear", {{0.5f, 0.4f, -10, 0.05f, 0.45f, 0}}},
        {"singular, every pixel maps to one crop point", {{0, 0, 10.5f, 0, 0, 20.25f}}},
        {"singular, one row of the crop", {{0.3f, 0, -5, 0, 0, 7.5f}}},
        {"not a number", {{NAN, 0, 0, 0, 1, 0}}},
        {"infinite", {{1, 0, INFINITY, 0, 1, 0}}},
    };
    for (int channels : {3, 1}) {  // RGB has its own vector path
        Image frame = noise_image(fw, fh, 31, channels);
        Image crop = noise_image(cw, ch, 32, channels);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", channels " + std::to_string(channels));
            Image got(kx_paste_back(frame.get(), crop.get(), mask.data(), c.m.m));
            // A crop that touches no frame pixel is not an error: the call must still return an
            // image.
            ASSERT_TRUE(got);
            Image want = reference_paste(frame.get(), crop.get(), mask.data(), c.m.m);
            EXPECT_TRUE(same_pixels(got.get(), want.get()));
        }
    }
}

// ---- templates ------------------------------------------------------------------------------

// The five points of each template as the models were trained with them (fractions of the crop
// side, the shortest decimals of the stored floats): one digit off moves every aligned crop.
TEST(Templates, HoldTheDocumentedPoints) {
    struct Case {
        const char *name;
        const float *got;
        float want[10];
    };
    const Case cases[] = {
        {"arcface 112", WARP_TEMPLATE_ARCFACE_112_V2,
         {0.34191608f, 0.4615741f, 0.65653396f, 0.45983392f, 0.500225f, 0.6405054f, 0.37097588f, 0.82469195f,
          0.63151693f, 0.8232509f}},
        {"arcface 128", WARP_TEMPLATE_ARCFACE_128_V2,
         {0.36167657f, 0.40387735f, 0.6369672f, 0.4023547f, 0.5001969f, 0.5604422f, 0.38710392f, 0.7216055f,
          0.6150773f, 0.72034454f}},
        {"ffhq 512", WARP_TEMPLATE_FFHQ_512,
         {0.37691677f, 0.46864665f, 0.622857f, 0.46912813f, 0.5012386f, 0.61331904f, 0.39308822f, 0.725411f,
          0.61150205f, 0.72490466f}},
    };
    // The comparison is exact, with no tolerance, and the ten values alternate x and y, so value 3
    // is the second point's y.
    for (const Case &c : cases)
        for (int i = 0; i < 10; ++i) EXPECT_EQ(c.got[i], c.want[i]) << c.name << " value " << i;
}

}  // namespace
