// The real x4 upscaler (Real-ESRGAN compact, any input size): its tiled result against one
// whole-frame run of the same network through the library's own session code.
#include <algorithm>
#include <regex>

#include "internal.h"
#include "runtime/engine.h"
#include "runtime/ort_session.h"
#include "test_util.h"

namespace {

constexpr int kScale = 4;
// Padding of the whole-frame run: more than the 18 pixels the network sees to each side, so
// the frame's pixels see repeated edge pixels only, as every tile does.
constexpr int kWholePad = 32;

std::string real_model() { return kxt::data("models/real_esrgan_compact_x4.onnx"); }

// A 900 x 800 cut from a sample photo: large enough for two tiles each way, not square.
kxt::Image photo_frame(int w, int h) {
    kxt::Image photo(kx_image_load(kxt::data("sample_03.jpg").c_str()));
    if (!photo) return nullptr;
    const int ox = (photo->width - w) / 2, oy = (photo->height - h) / 2;
    return kxt::make_image(w, h, [&](int x, int y, int c) {
        return photo->data[((size_t)(y + oy) * photo->width + x + ox) * 3 + c];
    });
}

// The frame padded by kWholePad repeated edge pixels, run once, cropped back to the frame.
kxt::Image whole_frame_run(const kx_image *frame) {
    const kx_runtime *rt = kx_runtime_acquire(0);
    kx_model model;
    kxt::Image result;
    if (rt && kx_model_load(*rt, KX_MOD_FRAME_ENHANCE, real_model().c_str(), false, &model) == 0) {
        const int w = frame->width, h = frame->height, pw = w + 2 * kWholePad, ph = h + 2 * kWholePad;
        const size_t plane = (size_t)pw * ph;
        std::vector<float> input(plane * 3);
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x)
                for (int c = 0; c < 3; ++c) {
                    const int sx = std::clamp(x - kWholePad, 0, w - 1), sy = std::clamp(y - kWholePad, 0, h - 1);
                    input[c * plane + (size_t)y * pw + x] = frame->data[((size_t)sy * w + sx) * 3 + c] / 255.0f;
                }
        const int64_t shape[4] = {1, 3, ph, pw};
        const kx_input in{nullptr, input.data(), (int64_t)input.size(), shape, 4};
        const int64_t need = (int64_t)plane * kScale * kScale * 3;
        kx_run_result run = kx_model_run(*rt, KX_MOD_FRAME_ENHANCE, model, &in, 1, 1, &need);
        if (run.ok) {
            const int64_t ow = (int64_t)pw * kScale, oplane = ow * ph * kScale;
            result = kxt::make_image(w * kScale, h * kScale, [&](int x, int y, int c) {
                const float v = run.outputs[0].data[c * oplane + (int64_t)(y + kWholePad * kScale) * ow +
                                                    x + kWholePad * kScale];
                return (int)std::clamp(255.0f * v + 0.5f, 0.0f, 255.0f);
            });
        }
    }
    if (rt) {
        kx_model_release(rt->ort, &model);
        kx_runtime_release();
    }
    return result;
}

TEST(RealUpscaler, TiledResultMatchesOneWholeFrameRun) {
    if (!kxt::fs::exists(real_model())) GTEST_SKIP() << "real x4 upscaler absent";
    kxt::Image frame = photo_frame(900, 800);
    ASSERT_NE(frame, nullptr);
    std::string err = kxt::capture_stderr(
        [&] { ASSERT_EQ(kx_frame_enhancer_init(real_model().c_str(), kScale, kxt::ort()), 0); });
    kx_image *raw = nullptr;
    err = kxt::capture_stderr([&] { raw = kx_enhance_frame(frame.get(), 100); });
    kxt::Image tiled(raw);
    kx_frame_enhancer_shutdown();
    ASSERT_NE(tiled, nullptr) << err;
    std::smatch grid;
    ASSERT_TRUE(std::regex_search(err, grid, std::regex(R"(Processing \d+ tiles \((\d+)x(\d+) grid\))"))) << err;
    EXPECT_GE(std::stoi(grid[1]), 2) << err;  // tile borders in both directions
    EXPECT_GE(std::stoi(grid[2]), 2) << err;

    kxt::Image whole = whole_frame_run(frame.get());
    ASSERT_NE(whole, nullptr);
    ASSERT_EQ(tiled->width, whole->width);
    ASSERT_EQ(tiled->height, whole->height);
    int worst = 0;
    const size_t n = (size_t)whole->width * whole->height * 3;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(tiled->data[i] - whole->data[i]));
    EXPECT_LE(worst, 2);
}

// The lanes follow the pool and the tiles do not: a 640 x 360 photo (two tiles) on one thread,
// on two (a lane per core, each run on its own thread) and on every core (two lanes sharing the
// pool) is the same bytes.
TEST(RealUpscaler, EveryPoolSizeWritesTheSameBytes) {
    if (!kxt::fs::exists(real_model())) GTEST_SKIP() << "real x4 upscaler absent";
    kxt::Image frame = photo_frame(640, 360);
    ASSERT_NE(frame, nullptr);
    kxt::Image one_thread;
    for (int threads : {1, 2, 0}) {
        SCOPED_TRACE(threads);
        kestrix_shutdown();
        kestrix_set_threads(threads);
        std::string err = kxt::capture_stderr(
            [&] { ASSERT_EQ(kx_frame_enhancer_init(real_model().c_str(), kScale, kxt::ort()), 0); });
        ASSERT_NE(kx_default_engine().rt, nullptr);
        ASSERT_EQ(kx_default_engine().rt->threads, kx_pool_threads(threads));
        kx_image *raw = nullptr;
        err = kxt::capture_stderr([&] { raw = kx_enhance_frame(frame.get(), 100); });
        kxt::Image out(raw);
        kx_frame_enhancer_shutdown();
        ASSERT_NE(out, nullptr) << err;
        EXPECT_NE(err.find("Processing 2 tiles (2x1 grid)"), std::string::npos) << err;
        if (!one_thread) {
            one_thread = std::move(out);
            continue;
        }
        EXPECT_TRUE(kxt::same_pixels(out.get(), one_thread.get()));
    }
    kestrix_shutdown();
    kestrix_set_threads(0);
}

// A frame job holds a frame per core: a frame whose tile, once per core, would pass the runs'
// bound runs its tiles on shares of the pool (the pooled session, a few runs at once), a small
// one on its worker's thread (the model's one-thread session). Either way the bytes are those of
// the single image.
TEST(RealUpscaler, FrameJobsRunLargeTilesOnThePoolWithTheSameBytes) {
    if (!kxt::fs::exists(real_model())) GTEST_SKIP() << "real x4 upscaler absent";
    struct Case {
        int w, h;
        bool own_thread;
    };
    // On 8 cores: two 368 x 408 tiles (8 x 150,000 tile pixels, over the bound), one 208 x 138.
    for (const Case &c : {Case{640, 360, false}, Case{160, 90, true}}) {
        SCOPED_TRACE(c.w);
        kxt::Image frame = photo_frame(c.w, c.h);
        ASSERT_NE(frame, nullptr);
        kestrix_shutdown();
        kestrix_set_threads(8);
        std::string err = kxt::capture_stderr(
            [&] { ASSERT_EQ(kx_frame_enhancer_init(real_model().c_str(), kScale, kxt::ort()), 0); });
        kxt::Image single(kx_enhance_frame(frame.get(), 100));
        kx_image *raw = nullptr;
        {
            kx_frame_runs_scope frame_job;  // as each worker of a directory or video job runs
            raw = kx_enhance_frame(frame.get(), 100);
        }
        kxt::Image in_job(raw);
        const kx_model &model = kx_default_engine().upscaler;
        ASSERT_TRUE(model.frame);
        EXPECT_EQ(model.frame->session.load() != nullptr, c.own_thread);
        kx_frame_enhancer_shutdown();
        ASSERT_NE(single, nullptr);
        ASSERT_NE(in_job, nullptr);
        EXPECT_TRUE(kxt::same_pixels(in_job.get(), single.get()));
    }
    kestrix_shutdown();
    kestrix_set_threads(0);
}

}  // namespace
