// Low-light step of the landmarker: Lab conversions, 8-bit CLAHE and the dark-crop decision.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.h"
#include "test_util.h"

namespace {

struct Lab {
    uint8_t l, a, b;
};

Lab lab_of(uint8_t r, uint8_t g, uint8_t b) {
    const uint8_t rgb[3] = {r, g, b};
    Lab out{};
    kx_rgb_to_lab_u8(rgb, 1, &out.l, &out.a, &out.b);
    return out;
}

// The grey level whose lightness byte is `lb`, or -1.
int grey_with_lightness(int lb) {
    for (int v = 0; v < 256; ++v)
        if (lab_of((uint8_t)v, (uint8_t)v, (uint8_t)v).l == lb) return v;
    return -1;
}

std::vector<uint8_t> bytes_of(const kx_image *im) {
    return std::vector<uint8_t>(im->data, im->data + (size_t)im->width * im->height * im->channels);
}

// The conversions one value at a time with libm's powf and cbrtf, as the library first wrote
// them: the batch code must give lab_to_rgb's bytes exactly (its sRGB encoding is a table of
// the same formula's thresholds) and rgb_to_lab's within one level (its cube root is its own).
uint8_t plain_byte(float v) {
    const float r = v + 0.5f;
    if (!(r > 0.0f)) return 0;
    if (r >= 255.0f) return 255;
    return (uint8_t)(int)r;
}

Lab plain_lab(const uint8_t *p) {
    const float r = kx_srgb_to_linear(p[0] / 255.0f), g = kx_srgb_to_linear(p[1] / 255.0f),
                b = kx_srgb_to_linear(p[2] / 255.0f);
    const float x = (0.412453f * r + 0.35758f * g + 0.180423f * b) / 0.950456f;
    const float y = 0.212671f * r + 0.71516f * g + 0.072169f * b;
    const float z = (0.019334f * r + 0.119193f * g + 0.950227f * b) / 1.088754f;
    const float lf = y > 0.008856f ? 116.0f * cbrtf(y) - 16.0f : 903.3f * y;
    return {plain_byte(255.0f * lf / 100.0f), plain_byte(128.0f + 500.0f * (kx_lab_f(x) - kx_lab_f(y))),
            plain_byte(128.0f + 200.0f * (kx_lab_f(y) - kx_lab_f(z)))};
}

void plain_rgb(uint8_t l, uint8_t a, uint8_t b, uint8_t *rgb) {
    const float lf = 100.0f * l / 255.0f, fy = (lf + 16.0f) / 116.0f;
    const float fx = fy + (a - 128.0f) / 500.0f, fz = fy - (b - 128.0f) / 200.0f;
    const float y = lf > 8.0f ? fy * fy * fy : lf / 903.3f;
    const float x = kx_lab_finv(fx) * 0.950456f, z = kx_lab_finv(fz) * 1.088754f;
    const float lin[3] = {3.240479f * x - 1.53715f * y - 0.498535f * z, -0.969256f * x + 1.875992f * y + 0.041556f * z,
                          0.055648f * x - 0.204043f * y + 1.057311f * z};
    for (int c = 0; c < 3; ++c)
        rgb[c] = (uint8_t)(int)(kx_linear_to_srgb(fminf(fmaxf(lin[c], 0.0f), 1.0f)) * 255.0f + 0.5f);
}

TEST(LowLight, BatchConversionsMatchTheFormulasOnEveryPath) {
    // Every third value of each byte: 86^3 triples, in one call (batches and a partial one).
    std::vector<uint8_t> in;
    for (int i = 0; i < 256; i += 3)
        for (int j = 0; j < 256; j += 3)
            for (int k = 0; k < 256; k += 3) in.insert(in.end(), {(uint8_t)i, (uint8_t)j, (uint8_t)k});
    const int n = (int)(in.size() / 3);
    std::vector<uint8_t> l0(n), a0(n), b0(n), first_rgb;
    for (int path : {KX_KERNELS_SCALAR, KX_KERNELS_BASELINE, KX_KERNELS_BEST}) {
        SCOPED_TRACE(testing::Message() << "path " << path);
        kx_set_kernel_path(path);
        std::vector<uint8_t> l(n), a(n), b(n), rgb(in.size());
        kx_rgb_to_lab_u8(in.data(), n, l.data(), a.data(), b.data());
        // Lab bytes back to RGB: the grid read as (L, a, b) triples.
        std::vector<uint8_t> li(n), ai(n), bi(n);
        for (int i = 0; i < n; ++i) li[i] = in[3 * i], ai[i] = in[3 * i + 1], bi[i] = in[3 * i + 2];
        kx_lab_to_rgb_u8(li.data(), ai.data(), bi.data(), n, rgb.data());
        kx_set_kernel_path(KX_KERNELS_BEST);
        if (first_rgb.empty()) {
            l0 = l, a0 = a, b0 = b, first_rgb = rgb;
            size_t off = 0;
            for (int i = 0; i < n; ++i) {
                const Lab want = plain_lab(&in[3 * i]);
                const int d[3] = {l[i] - want.l, a[i] - want.a, b[i] - want.b};
                for (int c = 0; c < 3; ++c) {
                    ASSERT_LE(std::abs(d[c]), 1) << "rgb " << (int)in[3 * i] << "," << (int)in[3 * i + 1] << ","
                                                 << (int)in[3 * i + 2];
                    off += d[c] != 0;
                }
                uint8_t back[3];
                plain_rgb(li[i], ai[i], bi[i], back);
                ASSERT_EQ(0, memcmp(back, &rgb[3 * i], 3)) << "lab " << (int)li[i] << "," << (int)ai[i] << "," << (int)bi[i];
            }
            EXPECT_LE(off, (size_t)n * 3 / 10000) << off << " of " << n * 3 << " Lab bytes differ";
        } else {
            EXPECT_EQ(l, l0);
            EXPECT_EQ(a, a0);
            EXPECT_EQ(b, b0);
            EXPECT_EQ(rgb, first_rgb);
        }
    }
}

TEST(LowLight, ConvertsReferenceColoursToLabBytes) {
    struct Case {
        uint8_t r, g, b, l, a, bb;
    } cases[] = {
        {0, 0, 0, 0, 128, 128},
        {255, 255, 255, 255, 128, 128},
        {128, 128, 128, 137, 128, 128},
        {255, 0, 0, 136, 208, 195},
    };
    for (const Case &c : cases) {
        const Lab lab = lab_of(c.r, c.g, c.b);
        EXPECT_EQ(lab.l, c.l) << (int)c.r << "," << (int)c.g << "," << (int)c.b;
        EXPECT_EQ(lab.a, c.a) << (int)c.r << "," << (int)c.g << "," << (int)c.b;
        EXPECT_EQ(lab.b, c.bb) << (int)c.r << "," << (int)c.g << "," << (int)c.b;
    }
}

TEST(LowLight, ConvertsLabBytesBackToRgb) {
    // Reference values from the same formulas in single precision (numpy float32).
    struct Case {
        uint8_t l, a, b, r, g, bb;
    } cases[] = {
        {136, 208, 195, 255, 2, 1},  // pure red's Lab bytes; red comes out at 254.99998 before rounding
        {20, 140, 110, 25, 19, 47},
        {60, 100, 160, 21, 65, 0},   // blue below 0 is limited to 0
        {10, 128, 128, 14, 14, 14},
        {5, 150, 128, 38, 0, 8},     // lightness below 8: the linear segment
    };
    for (const Case &c : cases) {
        uint8_t rgb[3];
        kx_lab_to_rgb_u8(&c.l, &c.a, &c.b, 1, rgb);
        EXPECT_EQ(rgb[0], c.r) << (int)c.l << "," << (int)c.a << "," << (int)c.b;
        EXPECT_EQ(rgb[1], c.g) << (int)c.l << "," << (int)c.a << "," << (int)c.b;
        EXPECT_EQ(rgb[2], c.bb) << (int)c.l << "," << (int)c.a << "," << (int)c.b;
    }
}

TEST(LowLight, TransferFunctionsMeetAtTheirSegmentLimits) {
    // Both sRGB segments agree at the limit, and the two directions invert each other.
    EXPECT_NEAR(kx_srgb_to_linear(0.04045f), 0.04045f / 12.92f, 1e-7f);
    EXPECT_NEAR(kx_linear_to_srgb(0.0031308f), 12.92f * 0.0031308f, 1e-6f);
    for (float v : {0.0f, 0.02f, 0.2f, 0.5f, 0.9f, 1.0f}) {
        EXPECT_NEAR(kx_linear_to_srgb(kx_srgb_to_linear(v)), v, 2e-6f) << v;
        EXPECT_NEAR(kx_lab_finv(kx_lab_f(v)), v, 2e-6f) << v;
    }
    EXPECT_NEAR(kx_lab_f(0.008f), 7.787f * 0.008f + 0.13793103f, 1e-7f);  // linear segment
    EXPECT_NEAR(kx_lab_f(0.125f), 0.5f, 1e-7f);                             // cube root
}

TEST(LowLight, LabRoundTripOfGreysIsExactEnough) {
    for (int v = 0; v < 256; v += 5) {
        const Lab lab = lab_of((uint8_t)v, (uint8_t)v, (uint8_t)v);
        uint8_t rgb[3];
        kx_lab_to_rgb_u8(&lab.l, &lab.a, &lab.b, 1, rgb);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[c], v, 2) << v;
    }
}

TEST(LowLight, ClaheOfSinglePixelTilesInterpolatesNeighbourTables) {
    // 8x8 plane: every tile is one pixel, so a table maps v to 255 when v reaches the tile's
    // own value and to 0 below it; values come from weighting the neighbouring tiles.
    uint8_t plane[64];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) plane[y * 8 + x] = ((x + y) % 2) ? 200 : 0;
    kx_clahe_u8(plane, 8, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool bright = (x + y) % 2;
            // A 0 pixel sees its own table (255) and half-weighted dark neighbours (0), except
            // at (0, 0), which takes its own tile alone.
            const int want = bright || (x == 0 && y == 0) ? 255 : 128;
            EXPECT_EQ(plane[y * 8 + x], want) << x << "," << y;
        }
}

TEST(LowLight, ClaheOfAPlaneSmallerThanTheGridStaysInBounds) {
    // 5x3: tiles of one pixel, the last tiles lie wholly outside the plane.
    uint8_t plane[15];
    for (int i = 0; i < 15; ++i) plane[i] = (uint8_t)(i * 17);
    kx_clahe_u8(plane, 5, 3);
    // Each pixel is the only one in its tile: its own table maps it to 255 at full weight.
    EXPECT_EQ(plane[0], 255);
    uint8_t untouched[4] = {1, 2, 3, 4};
    kx_clahe_u8(untouched, 0, 4);  // no plane at all: nothing to do
    EXPECT_EQ(untouched[0], 1);
}

TEST(LowLight, ClaheSpreadsTheClippedExcessOverTheLowBinsFirst) {
    // A uniform 256 x 256 plane: every tile's single bin is cut from 1024 to 8; the excess of
    // 1016 adds 3 to every bin and 1 more to bins 0..247, so the running sum decides the value.
    struct Case {
        uint8_t in, out;
    } cases[] = {{0, 3}, {200, 202}, {250, 251}};
    for (const Case &c : cases) {
        std::vector<uint8_t> plane(256 * 256, c.in);
        kx_clahe_u8(plane.data(), 256, 256);
        for (uint8_t v : plane) ASSERT_EQ(v, c.out) << (int)c.in;
    }
}

TEST(LowLight, AllBlackCropBecomesLevelFourEverywhere) {
    kxt::Image crop = kxt::make_image(256, 256, [](int, int, int) { return 0; });
    kx_lm68_dark_preprocess(crop.get());
    for (size_t i = 0; i < (size_t)256 * 256 * 3; ++i) ASSERT_EQ(crop->data[i], 4) << i;
}

TEST(LowLight, BrightCropsAreLeftByteForByte) {
    kxt::Image grey = kxt::make_image(256, 256, [](int, int, int) { return 128; });
    kxt::Image colour = kxt::make_image(256, 256, [](int x, int y, int c) { return (x * 3 + y * 5 + c * 70) % 256; });
    for (kx_image *im : {grey.get(), colour.get()}) {
        const std::vector<uint8_t> before = bytes_of(im);
        kx_lm68_dark_preprocess(im);
        EXPECT_EQ(bytes_of(im), before);
    }
}

TEST(LowLight, OnlyAMeanStrictlyBelowThirtyIsEqualised) {
    const int g30 = grey_with_lightness(30), g29 = grey_with_lightness(29);
    ASSERT_GE(g30, 0);
    ASSERT_GE(g29, 0);
    struct Case {
        int darker;     // pixels of lightness 29 among 100 of lightness 30 (per 10 x 10 block)
        bool changes;
    } cases[] = {{0, false}, {10, true}};  // mean 30.0, mean 29.9
    for (const Case &c : cases) {
        kxt::Image im = kxt::make_image(100, 100, [&](int x, int y, int) {
            return ((y % 10) * 10 + x % 10) < c.darker ? g29 : g30;
        });
        const std::vector<uint8_t> before = bytes_of(im.get());
        kx_lm68_dark_preprocess(im.get());
        EXPECT_EQ(bytes_of(im.get()) != before, c.changes) << "darker " << c.darker;
    }
}

TEST(LowLight, EqualisationCarriesTheColourPlanesThrough) {
    // A dark, coloured crop: the result is the equalised lightness with the original Ab and Bb.
    kxt::Image im = kxt::make_image(64, 48, [](int x, int y, int c) {
        return c == 0 ? 10 + x % 20 : c == 1 ? 5 + y % 7 : 30 - (x + y) % 25;
    });
    const int n = 64 * 48;
    std::vector<uint8_t> l(n), a(n), b(n), want(n * 3);
    kx_rgb_to_lab_u8(im->data, n, l.data(), a.data(), b.data());
    const std::vector<uint8_t> a0 = a, b0 = b;
    kx_clahe_u8(l.data(), 64, 48);
    EXPECT_EQ(a, a0);
    EXPECT_EQ(b, b0);
    kx_lab_to_rgb_u8(l.data(), a0.data(), b0.data(), n, want.data());

    kx_lm68_dark_preprocess(im.get());
    EXPECT_EQ(bytes_of(im.get()), want);
}

}  // namespace
