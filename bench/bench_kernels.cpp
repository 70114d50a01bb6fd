// Per-pixel kernels against OpenCV (single thread) and against the resizer the detector used:
// ratios measured in alternating bursts within one run, so machine load hits both sides alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "internal.h"
#include "bench_util.h"
#include "core/kx_util.h"

#ifdef KX_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using image_ptr = kx_image_ptr;

// The fixed seed gives the same bytes for a given size on every call, so all sides and repeated
// runs see equal input. The shift keeps the top 8 of the generator's 32 bits, which covers 0 to
// 255.
image_ptr noise_frame(int w, int h) {
    image_ptr im(kx_image_create(w, h, 3));
    std::mt19937 rng(5);
    for (size_t i = 0; i < (size_t)w * h * 3; ++i) im->data[i] = (uint8_t)(rng() >> 24);
    return im;
}

// A soft mask-like plane: a bright rectangle with noise.
std::vector<float> mask_plane(int w, int h) {
    std::vector<float> p((size_t)w * h);
    std::mt19937 rng(9);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Both bounds are strict and the divisions are integer: at 512 x 512 the bright part
            // covers 65 to 447 on each axis.
            const bool in = x > w / 8 && x < w * 7 / 8 && y > h / 8 && y < h * 7 / 8;
            // The shift leaves 24 bits, which a float holds exactly. Scaled, the noise lies
            // between 0 and 0.1, so bright pixels run from 0.9 to about 1.0 and the rest from 0.05
            // to about 0.15.
            p[(size_t)y * w + x] = (in ? 0.9f : 0.05f) + (float)(rng() >> 8) * (0.1f / 16777216.0f);
        }
    return p;
}

// Seconds per call: the fastest of kBursts bursts of kBurstCalls calls.
constexpr int kBursts = 15, kBurstCalls = 5;
template <class F>
double best_burst_seconds(F &&fn) {
    return kxb::best_burst_seconds(fn, kBursts, kBurstCalls);
}

constexpr int kRounds = 3;

// Seconds per call: the best of kRounds best bursts, for a side measured alone.
template <class F>
double best_of_rounds(F &&fn) {
    // Starts far above a real timing, so the first round always replaces it.
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) best = std::fmin(best, best_burst_seconds(fn));
    return best;
}

// Best of three alternating rounds for each side; reports both and their ratio.
template <class A, class B>
void compare(benchmark::State &state, const char *other, A &&ours, B &&theirs) {
    // The two minima are kept separately, so the ratio may pair a time from one round with a time
    // from another.
    double a = 1e30, b = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        a = std::fmin(a, best_burst_seconds(ours));
        b = std::fmin(b, best_burst_seconds(theirs));
    }
    state.counters["best_us"] = a * 1e6;
    state.counters[std::string(other) + "_best_us"] = b * 1e6;
    // A ratio of times, not of speeds: 200 us against 800 us gives 0.25.
    state.counters["ratio_to_" + std::string(other)] = a / b;  // below 1: faster
}

constexpr int kBlurSide = 512;
constexpr float kBlurSigma = 19.0f;

void BM_GaussianBlur_512_sigma19(benchmark::State &state) {
    const std::vector<float> base = mask_plane(kBlurSide, kBlurSide);
    std::vector<float> plane = base;
    auto ours = [&] {
        // The blur overwrites its input, so each call must start from a fresh copy or it would
        // blur an already blurred plane. The sizes match, so the copy reuses the storage, but its
        // time counts towards this side.
        plane = base;
        kx_gaussian_blur_f32(plane.data(), kBlurSide, kBlurSide, kBlurSigma);
        benchmark::DoNotOptimize(plane.data());
    };
    // This loop yields the benchmark's own reported time. The counters come from separate bursts
    // run after it.
    for (auto _ : state) ours();
#ifdef KX_HAVE_OPENCV
    cv::setNumThreads(1);
    // The Mat wraps the vector's memory without copying it, so base must outlive src. The cast is
    // needed only because the constructor takes a mutable pointer; the blur just reads src.
    cv::Mat src(kBlurSide, kBlurSide, CV_32F, const_cast<float *>(base.data()));
    cv::Mat dst;
    // An explicit size stops OpenCV from deriving its own from sigma, which it does when given
    // zero.
    const int k = kx_gaussian_kernel_size(kBlurSigma);
    compare(state, "opencv", ours, [&] {
        cv::GaussianBlur(src, dst, cv::Size(k, k), kBlurSigma, kBlurSigma, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    });
#endif
}
BENCHMARK(BM_GaussianBlur_512_sigma19)->Unit(benchmark::kMicrosecond);

// The detector's resize of a 1080p frame: to the 640 x 360 letterbox and to the 640 x 640
// square, against the stbir resize it replaces (kx_image_resize) and OpenCV's bilinear and
// area resizes.
void BM_Resize_1080p(benchmark::State &state) {
    const int dw = (int)state.range(0), dh = (int)state.range(1);
    image_ptr frame = noise_frame(1920, 1080);
    std::vector<uint8_t> out((size_t)dw * dh * 3);
    auto ours = [&] {
        // Strides are in bytes: rows are packed, so a source row takes 1920 * 3 = 5760. The output
        // buffer is allocated once and reused by each call.
        kx_resize_u8_linear(frame->data, 1920, 1080, 1920 * 3, out.data(), dw, dh, dw * 3, 3);
        benchmark::DoNotOptimize(out.data());
    };
    for (auto _ : state) ours();
    compare(state, "stbir", ours, [&] {
        // This side returns a new image per call, so its time includes allocating and freeing that
        // image.
        image_ptr small(kx_image_resize(frame.get(), dw, dh));
        benchmark::DoNotOptimize(small->data);
    });
#ifdef KX_HAVE_OPENCV
    cv::setNumThreads(1);
    cv::Mat src(1080, 1920, CV_8UC3, frame->data), dst;
    // INTER_AREA: OpenCV's antialiased shrink (a box filter, fewer taps than the cubic here).
    for (const auto &[name, how] : {std::pair{"opencv_linear_best_us", cv::INTER_LINEAR},
                                    std::pair{"opencv_area_best_us", cv::INTER_AREA}})
        state.counters[name] = 1e6 * best_of_rounds([&, how = how] {
            cv::resize(src, dst, cv::Size(dw, dh), 0, 0, how);
            benchmark::DoNotOptimize(dst.data);
        });
#endif
}
// The first shape shrinks both axes by 3; the second shrinks the width by 3 but the height by only
// 1.6875.
BENCHMARK(BM_Resize_1080p)->Args({640, 360})->Args({640, 640})->Unit(benchmark::kMicrosecond);

// Each dispatched kernel on the scalar path against the path the CPU picks, in one run: the
// "before" (one value at a time) and "after" of the dispatch.
template <class F>
void scalar_vs_best(benchmark::State &state, F &&fn) {
    // The path is a setting that outlasts the call, so it is chosen explicitly before the timed
    // loop rather than inherited from earlier code.
    kx_set_kernel_path(KX_KERNELS_BEST);
    for (auto _ : state) fn();
    double best = 1e30, scalar = 1e30, base = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        kx_set_kernel_path(KX_KERNELS_BEST);
        best = std::fmin(best, best_burst_seconds(fn));
        kx_set_kernel_path(KX_KERNELS_BASELINE);
        base = std::fmin(base, best_burst_seconds(fn));
        kx_set_kernel_path(KX_KERNELS_SCALAR);
        scalar = std::fmin(scalar, best_burst_seconds(fn));
    }
    // Puts the best path back after the scalar bursts. Callers that go on measuring, as the Lab
    // benchmark does, would otherwise time the scalar code.
    kx_set_kernel_path(KX_KERNELS_BEST);
    state.counters["best_us"] = best * 1e6;
    state.counters["baseline_us"] = base * 1e6;
    state.counters["scalar_us"] = scalar * 1e6;
    // Here above 1 means faster, the reverse of the ratio in compare: 900 us scalar against 150 us
    // best gives 6.
    state.counters["speedup_vs_scalar"] = scalar / best;
}

void BM_Paths_Blur512(benchmark::State &state) {
    const std::vector<float> base = mask_plane(kBlurSide, kBlurSide);
    std::vector<float> plane = base;
    scalar_vs_best(state, [&] {
        // The copy costs the same on each path, so it pulls the reported speedup slightly towards
        // 1.
        plane = base;
        kx_gaussian_blur_f32(plane.data(), kBlurSide, kBlurSide, kBlurSigma);
        benchmark::DoNotOptimize(plane.data());
    });
}
BENCHMARK(BM_Paths_Blur512)->Unit(benchmark::kMicrosecond);

// Fills a row-major 2 x 3 matrix from frame to crop coordinates: a 12 degree rotation scaled by
// crop / face_px. For a 400 px face and a 256 crop the scale is 0.64, giving c about 0.626 and n
// about 0.133.
void face_matrix(float cx, float cy, float face_px, int crop, float *m) {
    const double a = 12.0 * M_PI / 180.0, s = crop / (double)face_px;
    const float c = (float)(std::cos(a) * s), n = (float)(std::sin(a) * s);
    m[0] = c;
    m[1] = -n;
    m[3] = n;
    m[4] = c;
    // The translation is solved last, from c and n, so that (cx, cy) lands on the crop's centre.
    // With centre (900, 500) and crop 256, m[2] is about -368.9 and m[5] about -304.8.
    m[2] = (float)(crop / 2.0 - (c * cx - n * cy));
    m[5] = (float)(crop / 2.0 - (n * cx + c * cy));
}

void BM_Paths_Warp1080pTo256(benchmark::State &state) {
    image_ptr frame = noise_frame(1920, 1080);
    float m[6];
    face_matrix(900, 500, 400, 256, m);
    scalar_vs_best(state, [&] {
        image_ptr crop(kx_warp_affine(frame.get(), m, 256, 256));
        benchmark::DoNotOptimize(crop->data);
    });
}
BENCHMARK(BM_Paths_Warp1080pTo256)->Unit(benchmark::kMicrosecond);

void BM_Paths_PasteBack256Into1080p(benchmark::State &state) {
    image_ptr frame = noise_frame(1920, 1080);
    image_ptr crop = noise_frame(256, 256);
    std::vector<float> mask((size_t)256 * 256);
    const kx_mask_padding pad = {0, 0, 0, 0};
    kx_create_box_mask(256, 256, &pad, mask.data(), 0.3f);
    float m[6];
    // Same frame-to-crop direction as in the warp benchmark, though here the crop travels back
    // into the frame.
    face_matrix(860, 540, 400, 256, m);
    scalar_vs_best(state, [&] {
        image_ptr out(kx_paste_back(frame.get(), crop.get(), mask.data(), m));
        benchmark::DoNotOptimize(out->data);
    });
}
BENCHMARK(BM_Paths_PasteBack256Into1080p)->Unit(benchmark::kMicrosecond);

void BM_Paths_Resize1080pTo640x360(benchmark::State &state) {
    image_ptr frame = noise_frame(1920, 1080);
    std::vector<uint8_t> out((size_t)640 * 360 * 3);
    scalar_vs_best(state, [&] {
        kx_resize_u8_linear(frame->data, 1920, 1080, 1920 * 3, out.data(), 640, 360, 640 * 3, 3);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_Paths_Resize1080pTo640x360)->Unit(benchmark::kMicrosecond);

// The landmarker's low-light step on a 256 x 256 crop: RGB to Lab bytes and back, on every
// path, against the same conversions written one value at a time with powf and cbrtf (the
// library's former code), and OpenCV's 8-bit Lab conversions.
constexpr int kCropSide = 256;

// sRGB to linear light for a value in 0 to 1, with a straight segment near black: byte 128 is
// 0.502 and decodes to about 0.216.
float plain_decode(float v) { return v <= 0.04045f ? v / 12.92f : powf((v + 0.055f) / 1.055f, 2.4f); }
float plain_encode(float v) { return v <= 0.0031308f ? 12.92f * v : 1.055f * powf(v, 0.41666666f) - 0.055f; }
float plain_f(float t) { return t > 0.008856f ? cbrtf(t) : 7.787f * t + 0.13793103f; }
// Tests the cube against the threshold plain_f applies to its input, so both directions switch
// branch at the same point.
float plain_finv(float t) { return t * t * t > 0.008856f ? t * t * t : (t - 0.13793103f) / 7.787f; }
// Rounds to nearest and saturates before the cast, since converting an out-of-range float is
// undefined: 127.6 gives 128, 300 gives 255, and a NaN fails the first test and gives 0.
uint8_t plain_byte(float v) { return v + 0.5f > 0.0f ? (v + 0.5f >= 255.0f ? 255 : (uint8_t)(int)(v + 0.5f)) : 0; }

void plain_lab_round_trip(const uint8_t *rgb, int n, uint8_t *lb, uint8_t *ab, uint8_t *bb, uint8_t *out) {
    for (int i = 0; i < n; ++i) {
        const float r = plain_decode(rgb[3 * i] / 255.0f), g = plain_decode(rgb[3 * i + 1] / 255.0f),
                    b = plain_decode(rgb[3 * i + 2] / 255.0f);
        // Each divisor is the sum of its row's weights, so white gives x = y = z = 1 and any grey
        // has equal x, y and z.
        const float x = (0.412453f * r + 0.35758f * g + 0.180423f * b) / 0.950456f;
        const float y = 0.212671f * r + 0.71516f * g + 0.072169f * b;
        const float z = (0.019334f * r + 0.119193f * g + 0.950227f * b) / 1.088754f;
        const float lf = y > 0.008856f ? 116.0f * cbrtf(y) - 16.0f : 903.3f * y;
        lb[i] = plain_byte(255.0f * lf / 100.0f);
        // Zero colour is stored as 128. White therefore becomes the bytes 255, 128, 128.
        ab[i] = plain_byte(128.0f + 500.0f * (plain_f(x) - plain_f(y)));
        bb[i] = plain_byte(128.0f + 200.0f * (plain_f(y) - plain_f(z)));
    }
    // Starts again from the stored bytes, so the rounding of the first half carries into the
    // result, as in a real 8-bit round trip.
    for (int i = 0; i < n; ++i) {
        const float lf = 100.0f * lb[i] / 255.0f, fy = (lf + 16.0f) / 116.0f;
        const float fx = fy + (ab[i] - 128.0f) / 500.0f, fz = fy - (bb[i] - 128.0f) / 200.0f;
        // Lightness 8 is where the two branches of the forward formula meet, as 903.3 * 0.008856
        // is about 8.
        const float y = lf > 8.0f ? fy * fy * fy : lf / 903.3f;
        const float x = plain_finv(fx) * 0.950456f, z = plain_finv(fz) * 1.088754f;
        const float lin[3] = {3.240479f * x - 1.53715f * y - 0.498535f * z,
                              -0.969256f * x + 1.875992f * y + 0.041556f * z,
                              0.055648f * x - 0.204043f * y + 1.057311f * z};
        // Some Lab bytes fall outside the RGB range. The clamp keeps powf from a negative base and
        // the result within a byte: 1.0 becomes 255.5, cut to 255.
        for (int c = 0; c < 3; ++c)
            out[3 * i + c] = (uint8_t)(int)(plain_encode(fminf(fmaxf(lin[c], 0.0f), 1.0f)) * 255.0f + 0.5f);
    }
}

void BM_Paths_LabRoundTrip256(benchmark::State &state) {
    image_ptr crop = noise_frame(kCropSide, kCropSide);
    const int n = kCropSide * kCropSide;
    std::vector<uint8_t> l(n), a(n), b(n), out((size_t)n * 3);
    auto ours = [&] {
        kx_rgb_to_lab_u8(crop->data, n, l.data(), a.data(), b.data());
        kx_lab_to_rgb_u8(l.data(), a.data(), b.data(), n, out.data());
        benchmark::DoNotOptimize(out.data());
    };
    scalar_vs_best(state, ours);
    // Must follow scalar_vs_best, which leaves the best path selected. It writes best_us again, so
    // the figure reported is the one from these alternated rounds.
    compare(state, "plain_formulas", ours, [&] {
        plain_lab_round_trip(crop->data, n, l.data(), a.data(), b.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    });
#ifdef KX_HAVE_OPENCV
    cv::setNumThreads(1);
    cv::Mat src(kCropSide, kCropSide, CV_8UC3, crop->data), lab, back;
    state.counters["opencv_best_us"] = 1e6 * best_of_rounds([&] {
        cv::cvtColor(src, lab, cv::COLOR_RGB2Lab);
        cv::cvtColor(lab, back, cv::COLOR_Lab2RGB);
        benchmark::DoNotOptimize(back.data);
    });
#endif
}
BENCHMARK(BM_Paths_LabRoundTrip256)->Unit(benchmark::kMicrosecond);

}  // namespace
