// Frame enhancer: tiling geometry through a nearest-neighbour upscaler, failed tiles, blend,
// refused sizes and outputs, and the frame_upscale job.
#include <random>

#include "internal.h"
#include "test_util.h"

namespace {

kxt::Image noise_image(int w, int h, unsigned seed, int top = 255) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, top);
    return kxt::make_image(w, h, [&](int, int, int) { return byte(rng); });
}

// Every result byte equals the frame byte it was enlarged from.
size_t nearest_mismatches(const kx_image *src, const kx_image *out, int s) {
    size_t bad = 0;
    for (int y = 0; y < out->height; ++y)
        for (int x = 0; x < out->width; ++x)
            for (int c = 0; c < 3; ++c)
                bad += out->data[((size_t)y * out->width + x) * 3 + c] !=
                       src->data[((size_t)(y / s) * src->width + x / s) * 3 + c];
    return bad;
}

std::string grid_line(int tx, int ty) {
    return "[frame_enhancer] Processing " + std::to_string(tx * ty) + " tiles (" + std::to_string(tx) + "x" +
           std::to_string(ty) + " grid)...";
}

std::string done_line(int w, int h, int s) {
    return "[frame_enhancer] Done: " + std::to_string(w) + "x" + std::to_string(h) + " \xE2\x86\x92 " +
           std::to_string(w * s) + "x" + std::to_string(h * s) + " (" + std::to_string(s) + "x)";
}

class FrameEnhancer : public ::testing::Test {
protected:
    void SetUp() override { unload(); }
    void TearDown() override { unload(); }
    static void unload() {
        kestrix_shutdown();
        kx_frame_enhancer_shutdown();
    }
    static void load(const std::string &fixture, int scale) {
        std::string err = kxt::capture_stderr([&] {
            ASSERT_EQ(kx_frame_enhancer_init(kxt::model(fixture).c_str(), scale, kxt::ort()), 0);
        });
        EXPECT_EQ(err, "[frame_enhancer] Loaded: " + kxt::model(fixture) + " (scale=" + std::to_string(scale) + ")\n");
    }
};

TEST_F(FrameEnhancer, RefusesWhileUnloadedAndKeepsTheScaleOfAFailedLoad) {
    kxt::Image im = noise_image(4, 4, 1);
    EXPECT_EQ(kx_enhance_frame(im.get(), 100), nullptr);
    const std::string missing = kxt::model("no_such_upscaler.onnx");
    std::string err = kxt::capture_stderr([&] { EXPECT_EQ(kx_frame_enhancer_init(missing.c_str(), 4, kxt::ort()), -1); });
    auto lines = kxt::lines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_EQ(lines[0].rfind("[frame_enhancer] Load model failed: ", 0), 0u) << err;
    EXPECT_EQ(kx_frame_enhancer_scale(), 4);
    EXPECT_EQ(kx_enhance_frame(im.get(), 100), nullptr);
    kx_frame_enhancer_shutdown();
    kx_frame_enhancer_shutdown();
    EXPECT_EQ(kx_frame_enhancer_scale(), 4);  // shutdown leaves the factor alone
}

// 108 pixels pad to 124 (one tile), 109 to 125 (two), 232 to 248 (two), 233 to 249 (three).
// With a nearest-neighbour model any slip of the padding, tile origin, kept centre or final
// crop shows as a wrong byte.
TEST_F(FrameEnhancer, TilingReproducesTheNearestEnlargementExactly) {
    const struct { int w, h, s, tiles_x, tiles_y; } cases[] = {
        {108, 108, 2, 1, 1}, {109, 108, 2, 2, 1}, {232, 109, 2, 2, 2}, {233, 232, 2, 3, 2},
        {108, 233, 2, 1, 3}, {1, 1, 2, 1, 1},     {109, 233, 4, 2, 3}, {1, 1, 4, 1, 1},
    };
    int loaded = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " x" + std::to_string(c.s));
        if (c.s != loaded) {
            kx_frame_enhancer_shutdown();
            load("upscaler_nearest_x" + std::to_string(c.s) + ".onnx", c.s);
            loaded = c.s;
        }
        kxt::Image im = noise_image(c.w, c.h, (unsigned)(c.w * 7 + c.h));
        kx_image *raw = nullptr;
        std::string err = kxt::capture_stderr([&] { raw = kx_enhance_frame(im.get(), 100); });
        kxt::Image out(raw);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->width, c.w * c.s);
        ASSERT_EQ(out->height, c.h * c.s);
        EXPECT_EQ(nearest_mismatches(im.get(), out.get(), c.s), 0u);
        EXPECT_EQ(kxt::lines(err), (std::vector<std::string>{grid_line(c.tiles_x, c.tiles_y), done_line(c.w, c.h, c.s)}));
    }
}

TEST_F(FrameEnhancer, BlendMixesWithTheLinearResize) {
    load("upscaler_nearest_x2.onnx", 2);
    kxt::Image im = noise_image(50, 40, 5);
    kxt::Image resized(kx_image_resize(im.get(), 100, 80));
    ASSERT_NE(resized, nullptr);
    const size_t n = 100 * 80 * 3;
    kx_image *raw = nullptr;
    kxt::capture_stderr([&] { raw = kx_enhance_frame(im.get(), 100); });
    kxt::Image enlarged(raw);
    ASSERT_NE(enlarged, nullptr);
    ASSERT_EQ(nearest_mismatches(im.get(), enlarged.get(), 2), 0u);
    struct Case {
        float blend;
        int (*expect)(int enhanced, int resized);
    } cases[] = {
        {0.0f, [](int, int r) { return r; }},
        {50.0f, [](int e, int r) { return (e + r + 1) / 2; }},
        {250.0f, [](int e, int) { return e; }},
        {-100.0f, [](int e, int r) { return std::min(std::max(2 * r - e, 0), 255); }},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.blend);
        kxt::capture_stderr([&] { raw = kx_enhance_frame(im.get(), cs.blend); });
        kxt::Image out(raw);
        ASSERT_NE(out, nullptr);
        size_t wrong = 0;
        for (size_t i = 0; i < n; ++i) wrong += out->data[i] != cs.expect(enlarged->data[i], resized->data[i]);
        EXPECT_EQ(wrong, 0u);
    }
}

// The fixture fails its run for any tile holding a pure white pixel. The white pixel at column
// 178 of a 233 x 108 frame lies in the second of three tiles only, whose kept centre covers
// frame columns 116..239.
TEST_F(FrameEnhancer, AFailedTileIsBlackAndTheFrameStillSucceeds) {
    load("upscaler_fails_on_white_x2.onnx", 2);
    kxt::Image im = noise_image(233, 108, 9, 200);
    im->data[(50 * 233 + 178) * 3 + 1] = 255;
    kx_image *raw = nullptr;
    std::string err = kxt::capture_stderr([&] { raw = kx_enhance_frame(im.get(), 100); });
    kxt::Image out(raw);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->width, 466);
    auto lines = kxt::lines(err);
    ASSERT_GE(lines.size(), 4u) << err;
    EXPECT_EQ(lines.front(), grid_line(3, 1));
    // The runtime logs the failure itself too; our line carries its message.
    EXPECT_NE(err.find("\n[frame_enhancer] Run failed: "), std::string::npos) << err;
    EXPECT_EQ(lines[lines.size() - 2], "[frame_enhancer] Tile 2/3 failed");
    EXPECT_EQ(lines.back(), done_line(233, 108, 2));
    size_t black_wrong = 0, other_wrong = 0;
    for (int y = 0; y < out->height; ++y)
        for (int x = 0; x < out->width; ++x)
            for (int c = 0; c < 3; ++c) {
                const uint8_t v = out->data[((size_t)y * 466 + x) * 3 + c];
                if (x >= 232)
                    black_wrong += v != 0;
                else
                    other_wrong += v != im->data[((size_t)(y / 2) * 233 + x / 2) * 3 + c];
            }
    EXPECT_EQ(black_wrong, 0u);
    EXPECT_EQ(other_wrong, 0u);
}

TEST_F(FrameEnhancer, ShortOutputFailsEveryTileWithoutReadingPastIt) {
    load("upscaler_short_output_x2.onnx", 2);
    kxt::Image im = noise_image(30, 20, 2);
    kx_image *raw = nullptr;
    std::string err = kxt::capture_stderr([&] { raw = kx_enhance_frame(im.get(), 100); });
    kxt::Image out(raw);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(kxt::lines(err), (std::vector<std::string>{
                                   grid_line(1, 1),
                                   "[frame_enhancer] Output 0 has 49152 values, expected at least 196608",
                                   "[frame_enhancer] Tile 1/1 failed", done_line(30, 20, 2)}));
    for (size_t i = 0; i < 60 * 40 * 3; ++i) ASSERT_EQ(out->data[i], 0) << i;
}

// Sizes whose result or enlarged canvas would pass INT32_MAX bytes fail before any pixel is
// read (the frames here hold one pixel of real data).
TEST_F(FrameEnhancer, RefusesSizesBeyondInt32) {
    load("upscaler_nearest_x2.onnx", 2);
    uint8_t pixel[3] = {1, 2, 3};
    const struct { int w, h; } sizes[] = {
        {20000, 20000},  // result 40000 x 40000 x 3
        {13377, 13377},  // result fits (2.147e9 bytes), enlarged canvas 27040 x 27040 x 3 does not
    };
    for (const auto &sz : sizes) {
        kx_image big{pixel, sz.w, sz.h, 3};
        std::string err = kxt::capture_stderr([&] { EXPECT_EQ(kx_enhance_frame(&big, 100), nullptr); });
        EXPECT_EQ(err, "");
    }
    kx_image gray{pixel, 1, 1, 1};  // the enhancer reads three channels per pixel
    EXPECT_EQ(kx_enhance_frame(&gray, 100), nullptr);
}

// ---- the frame_upscale job -----------------------------------------------------------------

class UpscaleJob : public FrameEnhancer {
protected:
    kxt::TempDir models, files;
    void start() {
        models.put_model("frame_jobs_detector_no_faces_scrfd.onnx", "scrfd_2.5g.onnx");
        models.put_model("upscaler_nearest_x2.onnx", "real_esrgan_x2.onnx");
        models.put_model("upscaler_nearest_x4.onnx", "real_esrgan_x4.onnx");
        kxt::capture_stderr([&] { ASSERT_EQ(kestrix_init_lite(models.path.c_str(), 0), 0) << kestrix_get_error(); });
    }
    std::string input(kxt::Image *keep = nullptr) {
        const std::string path = files / "in.png";
        kxt::Image im = noise_image(40, 30, 13);
        EXPECT_EQ(kx_image_save(im.get(), path.c_str()), 0);
        if (keep) *keep = std::move(im);
        return path;
    }
};

TEST_F(UpscaleJob, LoadsTheModelOfTheFactorAndWritesTheResult) {
    start();
    kxt::Image source;
    const std::string in = input(&source), out = files / "out.png";
    for (int s : {4, 2}) {
        SCOPED_TRACE(s);
        std::string err = kxt::capture_stderr([&] { EXPECT_EQ(frame_upscale(in.c_str(), out.c_str(), s, 100), 0); });
        auto lines = kxt::lines(err);
        ASSERT_EQ(lines.size(), 4u) << err;
        EXPECT_EQ(lines[0], "[frame_enhancer] Loaded: " + models / ("real_esrgan_x" + std::to_string(s) + ".onnx") +
                                " (scale=" + std::to_string(s) + ")");
        EXPECT_EQ(lines[3], "[kestrix] frame_upscale: " + in + " \xE2\x86\x92 " + out + " (" + std::to_string(s) +
                                "x, blend=100%)");
        kxt::Image written(kx_image_load(out.c_str()));
        ASSERT_NE(written, nullptr);
        ASSERT_EQ(written->width, 40 * s);
        EXPECT_EQ(nearest_mismatches(source.get(), written.get(), s), 0u);
    }
}

TEST_F(UpscaleJob, FailureTexts) {
    EXPECT_EQ(frame_upscale("a.png", "b.png", 2, 100), -1);
    EXPECT_STREQ(kestrix_get_error(), "Not initialized \xE2\x80\x94 call kestrix_init() first");

    start();
    kxt::fs::remove(models.path / "real_esrgan_x4.onnx");
    const std::string in = input();
    kxt::capture_stderr([&] { EXPECT_EQ(frame_upscale(in.c_str(), (files / "out.png").c_str(), 4, 100), -1); });
    EXPECT_EQ(kestrix_get_error(), "Failed to load frame enhancer: " + models / "real_esrgan_x4.onnx");

    const std::string out = files / "missing_dir/out.png";
    std::string err = kxt::capture_stderr([&] { EXPECT_EQ(frame_upscale(in.c_str(), out.c_str(), 2, 30), -1); });
    EXPECT_EQ(kestrix_get_error(), "Failed to save output: " + out + ": cannot create a file in its directory: No such file or directory");
    EXPECT_EQ(kxt::lines(err).back(), "[kestrix] frame_upscale: " + in + " \xE2\x86\x92 " + out + " (2x, blend=30%)");
}

// Every call reloads the upscaler; run under valgrind this shows that nothing piles up.
TEST_F(UpscaleJob, RepeatedCallsSucceed) {
    start();
    const std::string in = input(), out = files / "out.png";
    kxt::capture_stderr([&] {
        for (int i = 0; i < 12; ++i) ASSERT_EQ(frame_upscale(in.c_str(), out.c_str(), i % 2 ? 4 : 2, 60), 0) << i;
    });
}

}  // namespace
