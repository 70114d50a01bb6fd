// The dispatched per-pixel kernels: every path (scalar, baseline vectors, AVX2 where the CPU has
// it) gives the same bytes, on sizes that leave partial vectors at every edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "internal.h"

namespace {

struct ImageDeleter {
    void operator()(kx_image *im) const { kx_image_free(im); }
};
using image_ptr = std::unique_ptr<kx_image, ImageDeleter>;

// Restores the best path when a test ends, whatever it forced.
struct PathGuard {
    ~PathGuard() { kx_set_kernel_path(KX_KERNELS_BEST); }
};

const int kPaths[] = {KX_KERNELS_SCALAR, KX_KERNELS_BASELINE, KX_KERNELS_BEST};

image_ptr noise_image(int w, int h, int c, unsigned seed) {
    image_ptr im(kx_image_create(w, h, c));
    std::mt19937 rng(seed);
    for (size_t i = 0; i < (size_t)w * h * c; ++i) im->data[i] = (uint8_t)(rng() >> 24);
    return im;
}

std::vector<float> noise_plane(int w, int h, unsigned seed, float lo, float hi) {
    std::vector<float> p((size_t)w * h);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    for (float &v : p) v = u(rng);
    return p;
}

// The separable blur in double precision, edges repeated: the paths must agree with each
// other and, to float rounding, with this.
std::vector<double> reference_blur(const std::vector<float> &in, int w, int h, float sigma) {
    const int size = kx_gaussian_kernel_size(sigma), half = size / 2;
    std::vector<float> k(size);
    gaussian_kernel_1d(k.data(), size, sigma);
    auto clampi = [](int v, int n) { return v < 0 ? 0 : (v > n - 1 ? n - 1 : v); };
    std::vector<double> tmp((size_t)w * h), out((size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int j = 0; j < size; ++j) s += k[j] * (double)in[(size_t)y * w + clampi(x + j - half, w)];
            tmp[(size_t)y * w + x] = s;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int j = 0; j < size; ++j) s += k[j] * tmp[(size_t)clampi(y + j - half, h) * w + x];
            out[(size_t)y * w + x] = s;
        }
    return out;
}

TEST(Kernels, GaussianBlurPathsAgreeBitForBit) {
    PathGuard guard;
    struct Case {
        int w, h;
        float sigma;
    };
    // 1 x 1, single rows and columns, widths below, at and past one block of every vector
    // width, a kernel wider than the plane, and the cap of 255 taps.
    const Case cases[] = {{1, 1, 2.0f},   {1, 9, 3.0f},    {13, 1, 0.4f},  {7, 5, 1.0f},
                          {37, 29, 19.0f}, {131, 67, 5.5f}, {33, 71, 50.0f}, {64, 3, 2.5f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " sigma " << c.sigma);
        const std::vector<float> in = noise_plane(c.w, c.h, (unsigned)(c.w * 31 + c.h), -0.5f, 1.5f);
        std::vector<std::vector<float>> outs;
        for (int path : kPaths) {
            kx_set_kernel_path(path);
            std::vector<float> p = in;
            kx_gaussian_blur_f32(p.data(), c.w, c.h, c.sigma);
            outs.push_back(p);
        }
        for (size_t i = 1; i < outs.size(); ++i)
            ASSERT_EQ(0, std::memcmp(outs[0].data(), outs[i].data(), in.size() * sizeof(float))) << "path " << kPaths[i];
        const std::vector<double> ref = reference_blur(in, c.w, c.h, c.sigma);
        for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(outs[0][i], ref[i], 1e-5) << "at " << i;
    }
}

// The box mask's shortcut (one row profile, rows summed over it) under every path, against the
// full blur of the rectangle on the scalar path; odd sides leave partial vectors.
TEST(Kernels, BoxMaskPathsMatchTheScalarBlurOfTheRectangle) {
    PathGuard guard;
    struct Case {
        int w, h;
        kx_mask_padding pad;
        float blur;
    };
    const Case cases[] = {{257, 131, {0, 0, 0, 0}, 0.3f}, {37, 61, {10, 20, 5, 0}, 0.5f}, {9, 5, {0, 0, 0, 0}, 1.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " blur " << c.blur);
        const size_t n = (size_t)c.w * c.h;
        std::vector<float> sharp(n);
        kx_create_box_mask(c.w, c.h, &c.pad, sharp.data(), 0.0f);
        // The border the blur amount gives (at least the padding's share).
        const int amount = (int)((float)c.w * 0.5f * c.blur), area = amount / 2 > 0 ? amount / 2 : 1;
        const int top = std::max(area, c.pad.top * c.h / 100), bottom = std::max(area, c.pad.bottom * c.h / 100);
        const int left = std::max(area, c.pad.left * c.w / 100), right = std::max(area, c.pad.right * c.w / 100);
        std::vector<float> want(n, 0.0f);
        for (int y = top; y < c.h - bottom; ++y)
            for (int x = left; x < c.w - right; ++x) want[(size_t)y * c.w + x] = 1.0f;
        kx_set_kernel_path(KX_KERNELS_SCALAR);
        kx_gaussian_blur_f32(want.data(), c.w, c.h, amount * 0.25f);
        for (int path : kPaths) {
            kx_set_kernel_path(path);
            std::vector<float> mask(n);
            kx_create_box_mask(c.w, c.h, &c.pad, mask.data(), c.blur);
            ASSERT_EQ(0, std::memcmp(mask.data(), want.data(), n * sizeof(float))) << "path " << path;
        }
    }
}

// Similarity matrices from a frame into a crop: scaled, rotated, shifted so that parts of the
// crop sample outside the source (the clamp) and parts inside.
void crop_matrix(float angle_deg, float scale, float tx, float ty, float *m) {
    const double a = angle_deg * M_PI / 180.0;
    m[0] = (float)(std::cos(a) * scale);
    m[1] = (float)(-std::sin(a) * scale);
    m[2] = tx;
    m[3] = (float)(std::sin(a) * scale);
    m[4] = (float)(std::cos(a) * scale);
    m[5] = ty;
}

TEST(Kernels, WarpAffinePathsAgreeBitForBit) {
    PathGuard guard;
    struct Case {
        int src_w, src_h, out_w, out_h;
        float angle, scale, tx, ty;
    };
    const Case cases[] = {{61, 47, 1, 1, 0, 1, 0, 0},          {61, 47, 9, 7, 10, 1.5f, -3, 2},
                          {61, 47, 131, 67, -17, 2.2f, -20, -9}, {2, 2, 17, 19, 30, 8, 0, 0},
                          {200, 150, 103, 97, 12, 0.7f, 5, -40}, {5, 3, 40, 8, 0, 6, 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.src_w << "x" << c.src_h << " -> " << c.out_w << "x" << c.out_h);
        image_ptr src = noise_image(c.src_w, c.src_h, 3, (unsigned)c.out_w);
        float m[6];
        crop_matrix(c.angle, c.scale, c.tx, c.ty, m);
        std::vector<image_ptr> outs;
        for (int path : kPaths) {
            kx_set_kernel_path(path);
            outs.emplace_back(kx_warp_affine(src.get(), m, c.out_w, c.out_h));
            ASSERT_TRUE(outs.back());
        }
        const size_t n = (size_t)c.out_w * c.out_h * 3;
        for (size_t i = 1; i < outs.size(); ++i)
            ASSERT_EQ(0, std::memcmp(outs[0]->data, outs[i]->data, n)) << "path " << kPaths[i];
    }
}

TEST(Kernels, PasteBackPathsAgreeBitForBit) {
    PathGuard guard;
    struct Case {
        int frame_w, frame_h, crop_w, crop_h;
        float angle, scale, tx, ty;
    };
    // Crops fully inside the frame, cut by its edges, and one frame narrower than a vector.
    const Case cases[] = {{97, 53, 37, 41, 8, 1.3f, -20, -5},   {97, 53, 37, 41, -25, 0.6f, 10, 12},
                          {7, 9, 5, 5, 3, 1.0f, 0, 0},            {301, 123, 64, 64, 40, 0.5f, -30, 20},
                          {131, 131, 2, 2, 0, 0.01f, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame_w << "x" << c.frame_h << " crop " << c.crop_w << "x" << c.crop_h);
        image_ptr frame = noise_image(c.frame_w, c.frame_h, 3, 3);
        image_ptr crop = noise_image(c.crop_w, c.crop_h, 3, 4);
        // Weights below 0 and above 1 (both clamped) and, in the larger crops, a NaN (keeps
        // the frame around it).
        std::vector<float> mask = noise_plane(c.crop_w, c.crop_h, 5, -0.3f, 1.3f);
        if (c.crop_w > 4) mask[mask.size() / 2] = NAN;
        float m[6];
        crop_matrix(c.angle, c.scale, c.tx, c.ty, m);
        std::vector<image_ptr> outs;
        const size_t n = (size_t)c.frame_w * c.frame_h * 3;
        for (int path : kPaths) {
            kx_set_kernel_path(path);
            outs.emplace_back(kx_paste_back(frame.get(), crop.get(), mask.data(), m));
            ASSERT_TRUE(outs.back());
            // The face pass pastes into its working frame itself: the same bytes as the copy.
            image_ptr in_place(kx_image_clone(frame.get()));
            ASSERT_EQ(kx_paste_back_into(in_place.get(), crop.get(), mask.data(), m), 0);
            ASSERT_EQ(0, std::memcmp(outs.back()->data, in_place->data, n)) << "in place, path " << path;
        }
        EXPECT_NE(0, std::memcmp(frame->data, outs[0]->data, n)) << "the crop must land in the frame";
        for (size_t i = 1; i < outs.size(); ++i)
            ASSERT_EQ(0, std::memcmp(outs[0]->data, outs[i]->data, n)) << "path " << kPaths[i];
    }
}

}  // namespace

namespace {

// The resampler against the one it replaces (kx_image_resize runs stbir's linear-space
// resize): at most one level apart anywhere, and the same bytes on almost every value.
TEST(Kernels, ResizeMatchesFormerResampler) {
    PathGuard guard;
    struct Case {
        int src_w, src_h, dst_w, dst_h, channels;
    };
    const Case cases[] = {
        {1920, 1080, 640, 360, 3},  // the detector's letterbox input
        {1920, 1080, 640, 640, 3},  // its square input: both axes shrink by different ratios
        {333, 211, 200, 150, 3},    // non-integer ratios
        {37, 23, 101, 77, 3},       // up-scale
        {64, 48, 64, 48, 3},        // same size
        {1, 1, 5, 7, 3},  {9, 1, 3, 1, 3}, {1, 1, 1, 1, 3}, {5, 4, 1, 1, 3},
        {100, 80, 31, 97, 1},       // one axis shrinks, the other grows
        {70, 50, 33, 90, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.src_w << "x" << c.src_h << " -> " << c.dst_w << "x" << c.dst_h
                                        << " channels " << c.channels);
        // Smooth gradients with noise on top: flat areas where rounding ties show, edges
        // where the filter's overshoot must clamp.
        image_ptr src(kx_image_create(c.src_w, c.src_h, c.channels));
        std::mt19937 rng(11);
        for (int y = 0; y < c.src_h; ++y)
            for (int x = 0; x < c.src_w; ++x)
                for (int k = 0; k < c.channels; ++k) {
                    int v = (x * 255 / c.src_w + y * 97 / c.src_h + k * 40) % 256;
                    if ((x / 7 + y / 5) % 3 == 0) v = (int)(rng() >> 24);
                    src->data[((size_t)y * c.src_w + x) * c.channels + k] = (uint8_t)v;
                }
        image_ptr expected(kx_image_resize(src.get(), c.dst_w, c.dst_h));
        ASSERT_TRUE(expected);
        const size_t n = (size_t)c.dst_w * c.dst_h * c.channels;
        std::vector<std::vector<uint8_t>> outs;
        for (int path : kPaths) {
            kx_set_kernel_path(path);
            std::vector<uint8_t> out(n, 0xAB);
            ASSERT_EQ(0, kx_resize_u8_linear(src->data, c.src_w, c.src_h, c.src_w * c.channels, out.data(),
                                             c.dst_w, c.dst_h, c.dst_w * c.channels, c.channels));
            outs.push_back(out);
        }
        for (size_t i = 1; i < outs.size(); ++i) ASSERT_EQ(outs[0], outs[i]) << "path " << kPaths[i];
        size_t differ = 0;
        for (size_t i = 0; i < n; ++i) {
            const int d = (int)outs[0][i] - (int)expected->data[i];
            ASSERT_LE(std::abs(d), 1) << "at " << i;
            differ += d != 0;
        }
        EXPECT_LE(differ, n / 100 + 1) << differ << " of " << n << " values differ";
    }
}

// Four channels are four independent planes (no alpha weighting, unlike stbir's RGBA): every
// channel equals the same plane resized alone.
TEST(Kernels, ResizeTreatsFourChannelsAsPlanes) {
    PathGuard guard;
    const int sw = 71, sh = 53, dw = 45, dh = 29;
    image_ptr src = noise_image(sw, sh, 4, 8);
    std::vector<uint8_t> out((size_t)dw * dh * 4);
    for (int path : kPaths) {
        kx_set_kernel_path(path);
        ASSERT_EQ(0, kx_resize_u8_linear(src->data, sw, sh, sw * 4, out.data(), dw, dh, dw * 4, 4));
        for (int k = 0; k < 4; ++k) {
            std::vector<uint8_t> plane((size_t)sw * sh), small((size_t)dw * dh);
            for (size_t i = 0; i < plane.size(); ++i) plane[i] = src->data[i * 4 + k];
            ASSERT_EQ(0, kx_resize_u8_linear(plane.data(), sw, sh, sw, small.data(), dw, dh, dw, 1));
            for (size_t i = 0; i < small.size(); ++i) ASSERT_EQ(small[i], out[i * 4 + k]) << "channel " << k << " at " << i;
        }
    }
}

TEST(Kernels, ResizeHonoursStridesAndRejectsBadArguments) {
    // Rows with padding on both sides: only each row's pixels are read and written.
    const int sw = 13, sh = 9, dw = 6, dh = 4, c = 3, ss = sw * c + 5, ds = dw * c + 7;
    std::vector<uint8_t> src((size_t)ss * sh, 0), dst((size_t)ds * dh, 0xCD);
    std::vector<uint8_t> packed((size_t)sw * sh * c);
    std::mt19937 rng(2);
    for (int y = 0; y < sh; ++y)
        for (int i = 0; i < sw * c; ++i) packed[(size_t)y * sw * c + i] = src[(size_t)y * ss + i] = (uint8_t)(rng() >> 24);
    for (int y = 0; y < sh; ++y)
        for (int i = sw * c; i < ss; ++i) src[(size_t)y * ss + i] = 255;  // padding that must not leak in
    std::vector<uint8_t> tight((size_t)dw * dh * c);
    ASSERT_EQ(0, kx_resize_u8_linear(packed.data(), sw, sh, sw * c, tight.data(), dw, dh, dw * c, c));
    ASSERT_EQ(0, kx_resize_u8_linear(src.data(), sw, sh, ss, dst.data(), dw, dh, ds, c));
    for (int y = 0; y < dh; ++y) {
        EXPECT_EQ(0, std::memcmp(&dst[(size_t)y * ds], &tight[(size_t)y * dw * c], (size_t)dw * c)) << "row " << y;
        for (int i = dw * c; i < ds; ++i) EXPECT_EQ(0xCD, dst[(size_t)y * ds + i]) << "row " << y << " padding";
    }
    uint8_t px[4] = {};
    EXPECT_EQ(-1, kx_resize_u8_linear(nullptr, 1, 1, 3, px, 1, 1, 3, 3));
    EXPECT_EQ(-1, kx_resize_u8_linear(px, 1, 1, 3, nullptr, 1, 1, 3, 3));
    EXPECT_EQ(-1, kx_resize_u8_linear(px, 0, 1, 3, px, 1, 1, 3, 3));
    EXPECT_EQ(-1, kx_resize_u8_linear(px, 1, 1, 3, px, 1, -1, 3, 3));
    EXPECT_EQ(-1, kx_resize_u8_linear(px, 1, 1, 3, px, 1, 1, 3, 5));
    EXPECT_EQ(-1, kx_resize_u8_linear(px, 2, 1, 3, px, 1, 1, 3, 3));  // stride shorter than a row
}

}  // namespace

namespace {

// Every pixel's channels 0 to 2 land in their planes at their index, each with its own
// subtraction and division, on every path, for counts around the vector step; nothing past the
// count is written.
TEST(Kernels, BytesToPlanesPickEachChannelAtItsPixel) {
    PathGuard guard;
    const float kSentinel = -7.0f;
    const kx_plane_scale kScales[] = {{1.0f, {0, 0, 0}, {1, 1, 1}},                          // raw bytes
                                      {1.0f, {127.5f, 127.5f, 127.5f}, {128, 128, 128}},     // centred
                                      {255.0f, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}}};
    for (int channels : {3, 4})
        for (size_t n : {1, 7, 8, 11, 12, 13, 16, 37})
            for (const kx_plane_scale &sc : kScales) {
                SCOPED_TRACE(testing::Message() << channels << " channels, " << n << " pixels, pre " << sc.pre
                                                << " sub " << sc.sub[0]);
                image_ptr src = noise_image((int)n, 1, channels, (unsigned)(n * channels));
                for (int path : kPaths) {
                    kx_set_kernel_path(path);
                    std::vector<float> planes[3];
                    for (auto &p : planes) p.assign(n + 8, kSentinel);
                    float *const dst[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
                    kx_u8_to_planes(src->data, n, channels, &sc, dst);
                    for (int c = 0; c < 3; ++c) {
                        for (size_t i = 0; i < n; ++i)
                            ASSERT_EQ(((float)src->data[i * channels + c] / sc.pre - sc.sub[c]) / sc.div[c], planes[c][i])
                                << "path " << path << " channel " << c << " pixel " << i;
                        for (size_t i = n; i < n + 8; ++i) ASSERT_EQ(kSentinel, planes[c][i]) << "written past the end";
                    }
                }
            }
}

}  // namespace

// The blend of a processed image with an unprocessed one: the vector paths give the scalar
// path's bytes exactly, and those are the rounded, clamped sum to within float rounding, for
// weights inside 0..1, past both ends (clamped) and NaN (0), on lengths that leave partial vectors.
TEST(Kernels, MixBytesPathsAgreeBitForBit) {
    PathGuard guard;
    const float weights[] = {0.0f, 1.0f, 0.5f, 0.8f, 0.333f, 0.999f, -1.0f, 2.5f, NAN};
    const size_t lengths[] = {1, 15, 16, 17, 31, 33, 100, 1027};
    for (size_t n : lengths) {
        const image_ptr a = noise_image((int)n, 1, 1, (unsigned)n), b = noise_image((int)n, 1, 1, (unsigned)n + 7);
        for (float t : weights) {
            SCOPED_TRACE(testing::Message() << "n " << n << " t " << t);
            std::vector<std::vector<uint8_t>> outs;
            for (int path : kPaths) {
                kx_set_kernel_path(path);
                outs.emplace_back(a->data, a->data + n);
                kx_mix_bytes(outs.back().data(), b->data, n, t);
            }
            for (size_t k = 1; k < outs.size(); ++k) ASSERT_EQ(outs[0], outs[k]) << "path " << kPaths[k];
            for (size_t i = 0; i < n; ++i) {
                const double v = (double)a->data[i] * t + (double)b->data[i] * (1.0 - t) + 0.5;
                const int want = std::isnan(v) ? 0 : (int)std::min(std::max(std::floor(v), 0.0), 255.0);
                ASSERT_LE(std::abs(outs[0][i] - want), 1) << "at " << i;
            }
        }
    }
}
