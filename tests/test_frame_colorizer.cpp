// Frame colorizer: lightness kept from the frame, chroma placed where the model put it, blend,
// refused model outputs, and the frame_colorize job.
#include <cmath>
#include <random>

#include "internal.h"
#include "test_util.h"

namespace {

constexpr int kSide = 512;
const char kChromaModel[] = "colorizer_chroma_red_column.onnx";

// ---- a straightforward colorizer, written from the formulas ------------------------------

namespace ref {

float decode(float x) { return x > 0.04045f ? powf((x + 0.055f) / 1.055f, 2.4f) : x / 12.92f; }
float encode(float x) { return x > 0.0031308f ? 1.055f * powf(x, 1.0f / 2.4f) - 0.055f : 12.92f * x; }
float f(float t) { return t > 0.008856f ? cbrtf(t) : 7.787f * t + 16.0f / 116.0f; }
float finv(float u) { return u > 0.206893f ? u * u * u : (u - 16.0f / 116.0f) / 7.787f; }

void rgb_to_lab(const float *rgb, float *lab) {
    const float r = decode(rgb[0]), g = decode(rgb[1]), b = decode(rgb[2]);
    const float x = (0.4124564f * r + 0.3575761f * g + 0.1804375f * b) / 0.95047f;
    const float y = 0.2126729f * r + 0.7151522f * g + 0.072175f * b;
    const float z = (0.0193339f * r + 0.119192f * g + 0.9503041f * b) / 1.08883f;
    lab[0] = 116.0f * f(y) - 16.0f;
    lab[1] = 500.0f * (f(x) - f(y));
    lab[2] = 200.0f * (f(y) - f(z));
}

void lab_to_rgb(const float *lab, float *rgb) {
    const float fy = (lab[0] + 16.0f) / 116.0f, fx = lab[1] / 500.0f + fy, fz = fy - lab[2] / 200.0f;
    const float x = finv(fx) * 0.95047f, y = finv(fy), z = finv(fz) * 1.08883f;
    const float lin[3] = {3.2404542f * x - 1.5371385f * y - 0.4985314f * z,
                          -0.969266f * x + 1.8760108f * y + 0.041556f * z,
                          0.0556434f * x - 0.2040259f * y + 1.0572252f * z};
    for (int c = 0; c < 3; ++c) rgb[c] = encode(std::min(std::max(lin[c], 0.0f), 1.0f));
}

// Corner-aligned bilinear resampling of an interleaved float raster.
std::vector<float> resample(const std::vector<float> &src, int sw, int sh, int ch, int dw, int dh) {
    std::vector<float> dst((size_t)dw * dh * ch);
    for (int y = 0; y < dh; ++y) {
        const float sy = (float)sh * y / dh;
        const int y0 = (int)sy, y1 = y0 + 1 < sh ? y0 + 1 : y0;
        const float fy = sy - y0;
        for (int x = 0; x < dw; ++x) {
            const float sx = (float)sw * x / dw;
            const int x0 = (int)sx, x1 = x0 + 1 < sw ? x0 + 1 : x0;
            const float fx = sx - x0;
            for (int c = 0; c < ch; ++c) {
                auto v = [&](int xx, int yy) { return src[((size_t)yy * sw + xx) * ch + c]; };
                dst[((size_t)y * dw + x) * ch + c] = v(x0, y0) * (1 - fx) * (1 - fy) + v(x1, y0) * fx * (1 - fy) +
                                                     v(x0, y1) * (1 - fx) * fy + v(x1, y1) * fx * fy;
            }
        }
    }
    return dst;
}

// What colorizer_chroma_red_column.onnx answers, interleaved (a, b) per 512 x 512 pixel.
std::vector<float> chroma_red_column(const std::vector<float> &input_rgb) {
    std::vector<float> ab((size_t)kSide * kSide * 2);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const size_t i = (size_t)y * kSide + x;
            ab[i * 2] = 200.0f * (input_rgb[i * 3] - 0.5f);
            ab[i * 2 + 1] = (float)(-100.0 + 200.0 * x / (kSide - 1));
        }
    return ab;
}

// The whole colorization at blend 100 with the chroma fixture.
std::vector<uint8_t> colorize(const kx_image *im) {
    const int w = im->width, h = im->height;
    const size_t n = (size_t)w * h;
    std::vector<float> neutral(n * 3);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *p = im->data + i * 3;
        const float g = 0.299f * p[0] / 255.0f + 0.587f * p[1] / 255.0f + 0.114f * p[2] / 255.0f;
        const float gray[3] = {g, g, g};
        float lab[3];
        rgb_to_lab(gray, lab);
        lab[1] = lab[2] = 0.0f;
        lab_to_rgb(lab, &neutral[i * 3]);
    }
    const std::vector<float> ab =
        resample(chroma_red_column(resample(neutral, w, h, 3, kSide, kSide)), kSide, kSide, 2, w, h);
    std::vector<uint8_t> out(n * 3);
    for (size_t i = 0; i < n; ++i) {
        const float rgb[3] = {im->data[i * 3] / 255.0f, im->data[i * 3 + 1] / 255.0f, im->data[i * 3 + 2] / 255.0f};
        float lab[3], res[3];
        rgb_to_lab(rgb, lab);
        lab[1] = ab[i * 2];
        lab[2] = ab[i * 2 + 1];
        lab_to_rgb(lab, res);
        for (int c = 0; c < 3; ++c) out[i * 3 + c] = (uint8_t)std::min(std::max(res[c] * 255.0f + 0.5f, 0.0f), 255.0f);
    }
    return out;
}

}  // namespace ref

kxt::Image noise_image(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    return kxt::make_image(w, h, [&](int, int, int) { return byte(rng); });
}

int max_difference(const kx_image *im, const std::vector<uint8_t> &expected) {
    int worst = 0;
    for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs(im->data[i] - expected[i]));
    return worst;
}

// Each test starts and ends with the colorizer and the engine unloaded.
class Colorizer : public ::testing::Test {
protected:
    void SetUp() override { unload(); }
    void TearDown() override { unload(); }
    static void unload() {
        kestrix_shutdown();
        kx_colorizer_shutdown();
    }
    static void load(const std::string &fixture) {
        std::string err = kxt::capture_stderr([&] {
            ASSERT_EQ(kx_colorizer_init(kxt::model(fixture).c_str(), kxt::ort()), 0);
        });
        EXPECT_EQ(err, "[colorizer] Loaded: " + kxt::model(fixture) + "\n");
    }
};

TEST_F(Colorizer, RefusesWhileUnloadedAndAfterAFailedLoad) {
    kxt::Image im = noise_image(8, 8, 1);
    EXPECT_EQ(kx_colorize_frame(im.get(), 100), nullptr);
    const std::string missing = kxt::model("no_such_colorizer.onnx");
    std::string err = kxt::capture_stderr([&] { EXPECT_EQ(kx_colorizer_init(missing.c_str(), kxt::ort()), -1); });
    auto lines = kxt::lines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_EQ(lines[0].rfind("[colorizer] Load model failed: ", 0), 0u) << err;
    EXPECT_EQ(kx_colorize_frame(im.get(), 100), nullptr);
    kx_colorizer_shutdown();
    kx_colorizer_shutdown();  // twice is harmless
}

// At blend 0 none of the colorized frame reaches the result: the input comes back as it is and
// the model never runs (this one's output is too short, and would fail the frame).
TEST_F(Colorizer, BlendZeroIsTheInputWithoutARun) {
    load("colorizer_short_output.onnx");
    kxt::Image im = noise_image(97, 61, 4);
    kx_image *raw = nullptr;
    std::string err = kxt::capture_stderr([&] { raw = kx_colorize_frame(im.get(), 0); });
    kxt::Image out(raw);
    ASSERT_NE(out, nullptr) << err;
    ASSERT_EQ(out->width, 97);
    ASSERT_EQ(out->height, 61);
    EXPECT_EQ(0, memcmp(out->data, im->data, (size_t)97 * 61 * 3));
    EXPECT_EQ(err, "");
    EXPECT_EQ(kx_colorize_frame(im.get(), 1), nullptr);  // any share of it runs the model
}

// Every gray level, whose round trip through Lab lands a hair above or below its own byte: only
// the final rounding (+ 0.5, then truncation) gives each byte back exactly.
TEST_F(Colorizer, GrayFrameWithZeroChromaComesBackExactly) {
    load("colorizer_zero_chroma.onnx");
    kxt::Image im = kxt::make_image(300, 170, [](int x, int y, int) { return (x * 7 + y * 3) % 256; });
    kxt::Image out(kx_colorize_frame(im.get(), 100));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->width, 300);
    ASSERT_EQ(out->height, 170);
    std::vector<uint8_t> source(im->data, im->data + 300 * 170 * 3);
    EXPECT_EQ(max_difference(out.get(), source), 0);
}

// The chroma fixture ties a to the model input's red value at each position and b to the
// input column, so a misplaced, transposed, swapped or unscaled chroma plane, or lightness
// taken from anywhere but the frame's own pixel, moves bytes by far more than 1. The baseline
// build of the colour pass gives the AVX2 one's bytes, widths with partial vectors included.
TEST_F(Colorizer, MatchesTheFormulasWithinOneOnRandomFrames) {
    load(kChromaModel);
    const struct { int w, h; } sizes[] = {{256, 192}, {700, 300}, {37, 513}, {512, 512}, {1, 1}};
    for (const auto &sz : sizes) {
        SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
        kxt::Image im = noise_image(sz.w, sz.h, (unsigned)(sz.w * 1000 + sz.h));
        kxt::Image out(kx_colorize_frame(im.get(), 100));
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->width, sz.w);
        ASSERT_EQ(out->height, sz.h);
        const std::vector<uint8_t> expected = ref::colorize(im.get());
        EXPECT_LE(max_difference(out.get(), expected), 1);
        kx_set_kernel_path(KX_KERNELS_BASELINE);
        kxt::Image base(kx_colorize_frame(im.get(), 100));
        kx_set_kernel_path(KX_KERNELS_BEST);
        ASSERT_NE(base, nullptr);
        EXPECT_EQ(0, memcmp(base->data, out->data, (size_t)sz.w * sz.h * 3)) << "the paths differ";
        if (sz.w * sz.h > 1000) {  // the fixture really colours: most pixels are far from gray
            size_t colourful = 0;
            for (size_t i = 0; i < expected.size(); i += 3)
                colourful += std::abs(expected[i] - expected[i + 2]) > 20;
            EXPECT_GT(colourful, expected.size() / 3 / 2);
        }
    }
}

TEST_F(Colorizer, BlendMixesWithTheSourceAndClampsBelowZero) {
    load(kChromaModel);
    kxt::Image im = noise_image(64, 48, 7);
    kxt::Image full(kx_colorize_frame(im.get(), 100));
    ASSERT_NE(full, nullptr);
    const size_t n = 64 * 48 * 3;
    struct Case {
        float blend;
        int (*expect)(int colorized, int source);
    } cases[] = {
        {0.0f, [](int, int s) { return s; }},
        {50.0f, [](int c, int s) { return (c + s + 1) / 2; }},
        {150.0f, [](int c, int) { return c; }},
        {-100.0f, [](int c, int s) { return std::min(std::max(2 * s - c, 0), 255); }},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.blend);
        kxt::Image out(kx_colorize_frame(im.get(), cs.blend));
        ASSERT_NE(out, nullptr);
        size_t wrong = 0;
        for (size_t i = 0; i < n; ++i) wrong += out->data[i] != cs.expect(full->data[i], im->data[i]);
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(Colorizer, ShortOutputAndFailedRunsGiveNoFrame) {
    kxt::Image im = noise_image(40, 30, 3);
    load("colorizer_short_output.onnx");
    std::string err = kxt::capture_stderr([&] { EXPECT_EQ(kx_colorize_frame(im.get(), 100), nullptr); });
    EXPECT_EQ(err, "[colorizer] Output 0 has 262144 values, expected at least 524288\n");
    kx_colorizer_shutdown();

    load("colorizer_wrong_input_side.onnx");
    err = kxt::capture_stderr([&] { EXPECT_EQ(kx_colorize_frame(im.get(), 100), nullptr); });
    // One line, whose runtime message may itself span several lines.
    EXPECT_EQ(err.rfind("[colorizer] Run failed: ", 0), 0u) << err;
    EXPECT_EQ(err.find("[colorizer]", 1), std::string::npos) << err;
}

TEST_F(Colorizer, FramesBeyondInt32AreRefusedUnread) {
    load("colorizer_zero_chroma.onnx");
    uint8_t pixel[3] = {1, 2, 3};
    kx_image huge{pixel, 40000, 40000, 3};  // 4.8e9 bytes: never a real image
    EXPECT_EQ(kx_colorize_frame(&huge, 100), nullptr);
    kx_image gray{pixel, 1, 1, 1};  // the colorizer reads three channels per pixel
    EXPECT_EQ(kx_colorize_frame(&gray, 100), nullptr);
}

// ---- the frame_colorize job ----------------------------------------------------------------

class ColorizeJob : public Colorizer {
protected:
    kxt::TempDir models, files;
    void start(bool with_colorizer) {
        models.put_model("frame_jobs_detector_no_faces_scrfd.onnx", "scrfd_2.5g.onnx");
        if (with_colorizer) models.put_model(kChromaModel, "ddcolor.onnx");
        kxt::capture_stderr([&] { ASSERT_EQ(kestrix_init_lite(models.path.c_str(), 0), 0) << kestrix_get_error(); });
    }
    std::string input() {
        const std::string path = files / "in.png";
        kxt::Image im = noise_image(90, 60, 11);
        EXPECT_EQ(kx_image_save(im.get(), path.c_str()), 0);
        return path;
    }
};

TEST_F(ColorizeJob, WritesTheColorizedFrameAndASummaryLine) {
    start(true);
    const std::string in = input(), out = files / "out.png";
    std::string err = kxt::capture_stderr([&] { EXPECT_EQ(frame_colorize(in.c_str(), out.c_str(), 50), 0); });
    EXPECT_EQ(kxt::lines(err).back(), "[kestrix] frame_colorize: " + in + " \xE2\x86\x92 " + out + " (blend=50%)");
    kxt::Image written(kx_image_load(out.c_str()));
    kxt::Image source(kx_image_load(in.c_str()));
    kxt::Image direct(kx_colorize_frame(source.get(), 50));
    ASSERT_NE(written, nullptr);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(0, memcmp(written->data, direct->data, 90 * 60 * 3));
}

TEST_F(ColorizeJob, FailureTexts) {
    EXPECT_EQ(frame_colorize("a.png", "b.png", 100), -1);
    EXPECT_STREQ(kestrix_get_error(), "Not initialized \xE2\x80\x94 call kestrix_init() first");

    start(false);  // no ddcolor.onnx: the engine starts, the job cannot colorize
    const std::string in = input();
    EXPECT_EQ(frame_colorize(in.c_str(), (files / "out.png").c_str(), 100), -1);
    EXPECT_STREQ(kestrix_get_error(), "Colorization failed");
    EXPECT_FALSE(kxt::fs::exists(files / "out.png"));
}

TEST_F(ColorizeJob, SaveFailureStillPrintsTheSummary) {
    start(true);
    const std::string in = input(), out = files / "missing_dir/out.png";
    std::string err = kxt::capture_stderr([&] { EXPECT_EQ(frame_colorize(in.c_str(), out.c_str(), 100), -1); });
    EXPECT_EQ(kestrix_get_error(), "Failed to save output: " + out + ": cannot create a file in its directory: No such file or directory");
    EXPECT_EQ(kxt::lines(err).back(), "[kestrix] frame_colorize: " + in + " \xE2\x86\x92 " + out + " (blend=100%)");
}

}  // namespace
