// Per-pixel kernels against OpenCV (single thread) and against the resizer the detector used:
// ratios measured in alternating bursts within one run, so machine load hits both sides alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "internal.h"

#ifdef KX_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct ImageDeleter {
    void operator()(kx_image *im) const { kx_image_free(im); }
};
using image_ptr = std::unique_ptr<kx_image, ImageDeleter>;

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
            const bool in = x > w / 8 && x < w * 7 / 8 && y > h / 8 && y < h * 7 / 8;
            p[(size_t)y * w + x] = (in ? 0.9f : 0.05f) + (float)(rng() >> 8) * (0.1f / 16777216.0f);
        }
    return p;
}

// Seconds per call: the fastest of kBursts bursts of kBurstCalls calls.
constexpr int kBursts = 15, kBurstCalls = 5;
template <class F>
double best_burst_seconds(F &&fn) {
    double best = 1e30;
    for (int b = 0; b < kBursts; ++b) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBurstCalls; ++i) fn();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best / kBurstCalls;
}

// Best of three alternating rounds for each side; reports both and their ratio.
template <class A, class B>
void compare(benchmark::State &state, const char *other, A &&ours, B &&theirs) {
    double a = 1e30, b = 1e30;
    for (int round = 0; round < 3; ++round) {
        a = std::fmin(a, best_burst_seconds(ours));
        b = std::fmin(b, best_burst_seconds(theirs));
    }
    state.counters["best_us"] = a * 1e6;
    state.counters[std::string(other) + "_best_us"] = b * 1e6;
    state.counters["ratio_to_" + std::string(other)] = a / b;  // below 1: faster
}

constexpr int kBlurSide = 512;
constexpr float kBlurSigma = 19.0f;

void BM_GaussianBlur_512_sigma19(benchmark::State &state) {
    const std::vector<float> base = mask_plane(kBlurSide, kBlurSide);
    std::vector<float> plane = base;
    auto ours = [&] {
        plane = base;
        kx_gaussian_blur_f32(plane.data(), kBlurSide, kBlurSide, kBlurSigma);
        benchmark::DoNotOptimize(plane.data());
    };
    for (auto _ : state) ours();
#ifdef KX_HAVE_OPENCV
    cv::setNumThreads(1);
    cv::Mat src(kBlurSide, kBlurSide, CV_32F, const_cast<float *>(base.data()));
    cv::Mat dst;
    const int k = kx_gaussian_kernel_size(kBlurSigma);
    compare(state, "opencv", ours, [&] {
        cv::GaussianBlur(src, dst, cv::Size(k, k), kBlurSigma, kBlurSigma, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    });
#endif
}
BENCHMARK(BM_GaussianBlur_512_sigma19)->Unit(benchmark::kMicrosecond);

}  // namespace
