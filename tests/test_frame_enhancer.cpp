// Frame enhancer: tiling geometry through nearest-neighbour upscalers of fixed and any input
// size, the context each tile sees, channel order, failed tiles, blend, refused sizes and
// outputs, and the frame_upscale job.
#include <algorithm>
#include <cstring>
#include <random>

#include "internal.h"
#include "runtime/engine.h"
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

// Fixed 128 x 128 inputs keep 80-pixel centres (80 needs one tile, 81 two, 160 two, 161 three);
// models of any size take the fewest, cheapest tiles of at most 512 x 512 input pixels. With a
// nearest-neighbour model any slip of the margins, tile origin, kept centre or placement shows
// as a wrong byte.
TEST_F(FrameEnhancer, TilingReproducesTheNearestEnlargementExactly) {
    const struct { const char *fixture; int w, h, s, tiles_x, tiles_y; } cases[] = {
        {"upscaler_nearest_x2.onnx", 108, 108, 2, 2, 2},  {"upscaler_nearest_x2.onnx", 109, 108, 2, 2, 2},
        {"upscaler_nearest_x2.onnx", 232, 109, 2, 3, 2},  {"upscaler_nearest_x2.onnx", 233, 232, 2, 3, 3},
        {"upscaler_nearest_x2.onnx", 108, 233, 2, 2, 3},  {"upscaler_nearest_x2.onnx", 1, 1, 2, 1, 1},
        {"upscaler_nearest_x2.onnx", 80, 81, 2, 1, 2},    {"upscaler_nearest_x2.onnx", 161, 160, 2, 3, 2},
        {"upscaler_nearest_x4.onnx", 109, 233, 4, 2, 3},  {"upscaler_nearest_x4.onnx", 1, 1, 4, 1, 1},
        {"upscaler_nearest_any_size_x2.onnx", 1, 1, 2, 1, 1},
        {"upscaler_nearest_any_size_x2.onnx", 233, 232, 2, 1, 1},
        {"upscaler_nearest_any_size_x2.onnx", 1000, 300, 2, 2, 1},
        {"upscaler_nearest_any_size_x2.onnx", 301, 1000, 2, 1, 2},
        {"upscaler_nearest_any_size_x4.onnx", 1001, 299, 4, 2, 1},
    };
    std::string loaded;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        if (c.fixture != loaded) {
            kx_frame_enhancer_shutdown();
            load(c.fixture, c.s);
            loaded = c.fixture;
        }
        kxt::Image im = noise_image(c.w, c.h, (unsigned)(c.w * 7 + c.h));
        kx_image *raw = nullptr;
        std::string err = kxt::capture_stderr([&] { raw = kx_enhance_frame(im.get(), 100); });
        kxt::Image out(raw);
        ASSERT_NE(out, nullptr) << err;
        ASSERT_EQ(out->width, c.w * c.s);
        ASSERT_EQ(out->height, c.h * c.s);
        EXPECT_EQ(nearest_mismatches(im.get(), out.get(), c.s), 0u);
        EXPECT_EQ(kxt::lines(err), (std::vector<std::string>{grid_line(c.tiles_x, c.tiles_y), done_line(c.w, c.h, c.s)}));
    }
}

// The box-blur fixtures read 20 pixels to each side. Every result pixel must be the mean of its
// own 41 x 41 neighbourhood of the frame (edge pixels repeated past the border), at the tile
// borders as inside the tiles: a tile run with too little context, or with other pixels than
// the frame's edge past its border, differs there.
TEST_F(FrameEnhancer, EachTileSeesTheContextOfAWholeFrameRun) {
    const int reach = 20;
    const struct { const char *fixture; int w, h, tiles_x, tiles_y; } cases[] = {
        {"upscaler_box_blur_x2.onnx", 233, 150, 3, 2},
        {"upscaler_box_blur_any_size_x2.onnx", 1000, 300, 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        kx_frame_enhancer_shutdown();
        load(c.fixture, 2);
        kxt::Image im = noise_image(c.w, c.h, 77);
        kx_image *raw = nullptr;
        std::string err = kxt::capture_stderr([&] { raw = kx_enhance_frame(im.get(), 100); });
        kxt::Image out(raw);
        ASSERT_NE(out, nullptr) << err;
        EXPECT_EQ(kxt::lines(err)[0], grid_line(c.tiles_x, c.tiles_y));
        // Separable box sums over clamped coordinates, rows first.
        std::vector<double> rows((size_t)c.w * c.h * 3), mean((size_t)c.w * c.h * 3);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    double sum = 0;
                    for (int d = -reach; d <= reach; ++d)
                        sum += im->data[((size_t)y * c.w + std::clamp(x + d, 0, c.w - 1)) * 3 + ch];
                    rows[((size_t)y * c.w + x) * 3 + ch] = sum;
                }
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    double sum = 0;
                    for (int d = -reach; d <= reach; ++d)
                        sum += rows[((size_t)std::clamp(y + d, 0, c.h - 1) * c.w + x) * 3 + ch];
                    mean[((size_t)y * c.w + x) * 3 + ch] = sum / ((2 * reach + 1) * (2 * reach + 1));
                }
        int worst = 0;
        for (int y = 0; y < out->height; ++y)
            for (int x = 0; x < out->width; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    const int want = (int)(mean[((size_t)(y / 2) * c.w + x / 2) * 3 + ch] + 0.5);
                    worst = std::max(worst, std::abs(out->data[((size_t)y * out->width + x) * 3 + ch] - want));
                }
        EXPECT_LE(worst, 1);  // float sums in the model against double ones here
    }
}

// The tiles' lanes follow the pool (one lane on one thread; once every core has a tile, a lane
// per core, each run on its lane's thread; fewer tiles share the pool) but their layout does
// not, so every pool size writes the bytes of one thread. The box blur reads 20 pixels past each
// kept centre: a lane that reads or writes another tile's pixels changes bytes at the seams.
TEST_F(FrameEnhancer, EveryPoolSizeWritesTheBytesOfOneThread) {
    const struct { const char *fixture; int w, h, tiles_x, tiles_y; } cases[] = {
        {"upscaler_box_blur_x2.onnx", 400, 300, 5, 4},             // more tiles than cores
        {"upscaler_box_blur_any_size_x2.onnx", 1000, 300, 2, 1},   // fewer: they share the pool
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        kxt::Image im = noise_image(c.w, c.h, 91);
        kxt::Image one_thread;
        for (int threads : {1, 2, 0}) {
            SCOPED_TRACE(threads);
            unload();
            kestrix_set_threads(threads);
            load(c.fixture, 2);
            ASSERT_NE(kx_default_engine().rt, nullptr);
            ASSERT_EQ(kx_default_engine().rt->threads, kx_pool_threads(threads));  // a pool of that size
            kx_image *raw = nullptr;
            std::string err = kxt::capture_stderr([&] { raw = kx_enhance_frame(im.get(), 100); });
            kxt::Image out(raw);
            ASSERT_NE(out, nullptr) << err;
            EXPECT_EQ(kxt::lines(err)[0], grid_line(c.tiles_x, c.tiles_y));
            if (!one_thread) {
                one_thread = std::move(out);
                continue;
            }
            EXPECT_TRUE(kxt::same_pixels(out.get(), one_thread.get()));
        }
    }
    kestrix_set_threads(0);
}

// Red and green come back as they are, blue inverted: planes sent or read in another order
// invert another channel.
TEST_F(FrameEnhancer, ChannelsKeepTheirOrder) {
    load("upscaler_nearest_blue_inverted_x2.onnx", 2);
    kxt::Image im = noise_image(100, 90, 31);
    kx_image *raw = nullptr;
    kxt::capture_stderr([&] { raw = kx_enhance_frame(im.get(), 100); });
    kxt::Image out(raw);
    ASSERT_NE(out, nullptr);
    size_t wrong = 0;
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 200; ++x)
            for (int c = 0; c < 3; ++c) {
                const int v = im->data[((size_t)(y / 2) * 100 + x / 2) * 3 + c];
                wrong += out->data[((size_t)y * 200 + x) * 3 + c] != (c == 2 ? 255 - v : v);
            }
    EXPECT_EQ(wrong, 0u);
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

// The fixture fails its run for any tile holding a pure white pixel. The white pixel at (178, 50)
// of a 233 x 108 frame lies in the input of tiles 2 and 3 of the first row (columns 56..183 and
// 136..263, rows -24..103) only: the first tile runs, the second fails the frame.
TEST_F(FrameEnhancer, AFailedTileFailsTheFrame) {
    load("upscaler_fails_on_white_x2.onnx", 2);
    kxt::Image im = noise_image(233, 108, 9, 200);
    im->data[(50 * 233 + 178) * 3 + 1] = 255;
    kx_image *raw = nullptr;
    std::string err = kxt::capture_stderr([&] { raw = kx_enhance_frame(im.get(), 100); });
    EXPECT_EQ(raw, nullptr);
    kx_image_free(raw);
    auto lines = kxt::lines(err);
    ASSERT_GE(lines.size(), 3u) << err;
    EXPECT_EQ(lines.front(), grid_line(3, 2));
    // The runtime logs the failure itself too; our line carries its message.
    EXPECT_NE(err.find("\n[frame_enhancer] Run failed: "), std::string::npos) << err;
    EXPECT_EQ(lines.back(), "[frame_enhancer] Tile 2/6 failed");
}

// At blend 0 none of the enlarged frame reaches the result: the resized input comes back and
// the model never runs (this one would fail on the white pixel), nor are tiles planned.
TEST_F(FrameEnhancer, BlendZeroIsTheResizedInputWithoutARun) {
    load("upscaler_fails_on_white_x2.onnx", 2);
    kxt::Image im = noise_image(233, 108, 9, 200);
    im->data[(50 * 233 + 178) * 3 + 1] = 255;
    kxt::Image resized(kx_image_resize(im.get(), 466, 216));
    ASSERT_NE(resized, nullptr);
    kx_image *raw = nullptr;
    std::string err = kxt::capture_stderr([&] { raw = kx_enhance_frame(im.get(), 0); });
    kxt::Image out(raw);
    ASSERT_NE(out, nullptr) << err;
    ASSERT_EQ(out->width, 466);
    ASSERT_EQ(out->height, 216);
    EXPECT_EQ(0, memcmp(out->data, resized->data, (size_t)466 * 216 * 3));
    EXPECT_EQ(err, "");
}

TEST_F(FrameEnhancer, ShortOutputFailsTheFrameWithoutReadingPastIt) {
    load("upscaler_short_output_x2.onnx", 2);
    kxt::Image im = noise_image(30, 20, 2);
    kx_image *raw = nullptr;
    std::string err = kxt::capture_stderr([&] { raw = kx_enhance_frame(im.get(), 100); });
    EXPECT_EQ(raw, nullptr);
    kx_image_free(raw);
    EXPECT_EQ(kxt::lines(err), (std::vector<std::string>{
                                   grid_line(1, 1),
                                   "[frame_enhancer] Output 0 has 49152 values, expected at least 196608",
                                   "[frame_enhancer] Tile 1/1 failed"}));
}

// A declared input no wider than both margins together leaves no pixel to keep.
TEST_F(FrameEnhancer, RefusesAModelInputSmallerThanItsMargins) {
    load("upscaler_nearest_input_40_x2.onnx", 2);
    kxt::Image im = noise_image(30, 20, 2);
    kx_image *raw = nullptr;
    std::string err = kxt::capture_stderr([&] { raw = kx_enhance_frame(im.get(), 100); });
    EXPECT_EQ(raw, nullptr);
    kx_image_free(raw);
    EXPECT_EQ(err, "[frame_enhancer] Model input 40x40 leaves no room inside a 24-pixel margin\n");
}

// Sizes whose result or enlarged canvas (the frame, its margins and what the last tiles reach
// past it) would pass INT32_MAX bytes fail before any pixel is read (the frames here hold one
// pixel of real data).
TEST_F(FrameEnhancer, RefusesSizesBeyondInt32) {
    load("upscaler_nearest_x2.onnx", 2);
    uint8_t pixel[3] = {1, 2, 3};
    const struct { int w, h; } sizes[] = {
        {20000, 20000},  // result 40000 x 40000 x 3
        {13377, 13377},  // result fits (2.147e9 bytes), enlarged canvas 26976 x 26976 x 3 does not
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

    // A tile that fails fails the job: nothing is written. The engine keeps the x2 model it
    // loaded, so the new file takes a new init.
    models.put_model("upscaler_fails_on_white_x2.onnx", "real_esrgan_x2.onnx");
    kxt::capture_stderr([&] { ASSERT_EQ(kestrix_init_lite(models.path.c_str(), 0), 0); });
    kxt::Image white = kxt::make_image(20, 10, [](int, int, int) { return 255; });
    const std::string white_in = files / "white.png", white_out = files / "white_out.png";
    ASSERT_EQ(kx_image_save(white.get(), white_in.c_str()), 0);
    std::string tile_err =
        kxt::capture_stderr([&] { EXPECT_EQ(frame_upscale(white_in.c_str(), white_out.c_str(), 2, 100), -1); });
    EXPECT_STREQ(kestrix_get_error(), "Frame enhancement failed");
    EXPECT_EQ(kxt::lines(tile_err).back(), "[frame_enhancer] Tile 1/1 failed");
    EXPECT_FALSE(kxt::fs::exists(white_out));
}

// Each factor's model is loaded by the first call that needs it and kept for the next ones.
TEST_F(UpscaleJob, EachFactorLoadsOnceAndServesTheNextCalls) {
    start();
    const std::string in = input(), out = files / "out.png";
    std::string err = kxt::capture_stderr([&] {
        for (int i = 0; i < 12; ++i) ASSERT_EQ(frame_upscale(in.c_str(), out.c_str(), i % 2 ? 4 : 2, 60), 0) << i;
    });
    int loads = 0;
    for (const std::string &l : kxt::lines(err)) loads += l.rfind("[frame_enhancer] Loaded: ", 0) == 0;
    EXPECT_EQ(loads, 2) << err;
}

}  // namespace
