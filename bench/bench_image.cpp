// Image core timings: face-crop warp (against OpenCV where it is installed), paste back into
// frames of growing size (against a bare clone of the same frame), the box mask and the
// model-input conversion.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>

#include "internal.h"
#include "bench_util.h"
#include "core/kx_util.h"

#ifdef KX_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using image_ptr = kx_image_ptr;

constexpr int kCrop = 256;
constexpr int kFrameW = 1920, kFrameH = 1080;

image_ptr noise_frame(int w, int h) {
    image_ptr im(kx_image_create(w, h, 3));
    std::mt19937 rng(5);
    for (size_t i = 0; i < (size_t)w * h * 3; ++i) im->data[i] = (uint8_t)(rng() >> 24);
    return im;
}

// Frame to crop: a face of about 400 pixels, tilted by 12 degrees, centred at (cx, cy).
void face_matrix(float cx, float cy, float face_px, float *m) {
    const double a = 12.0 * M_PI / 180.0, s = kCrop / (double)face_px;
    const float c = (float)(std::cos(a) * s), n = (float)(std::sin(a) * s);
    m[0] = c;
    m[1] = -n;
    m[3] = n;
    m[4] = c;
    m[2] = (float)(kCrop / 2.0 - (c * cx - n * cy));
    m[5] = (float)(kCrop / 2.0 - (n * cx + c * cy));
}

// Seconds per call: the fastest of kBursts bursts of kBurstCalls calls.
constexpr int kBursts = 30, kBurstCalls = 10;
template <class F>
double best_burst_seconds(F &&fn) {
    return kxb::best_burst_seconds(fn, kBursts, kBurstCalls);
}

void BM_WarpAffine_1080p_to_256(benchmark::State &state) {
    image_ptr frame = noise_frame(kFrameW, kFrameH);
    float m[6];
    face_matrix(900, 500, 400, m);
    for (auto _ : state) {
        image_ptr crop(kx_warp_affine(frame.get(), m, kCrop, kCrop));
        benchmark::DoNotOptimize(crop->data);
    }
#ifdef KX_HAVE_OPENCV
    // Both sides timed in alternating bursts on the same frame and matrix.
    cv::setNumThreads(1);
    cv::Mat src(kFrameH, kFrameW, CV_8UC3, frame->data);
    cv::Mat mat = (cv::Mat_<float>(2, 3) << m[0], m[1], m[2], m[3], m[4], m[5]);
    cv::Mat dst;
    double ours = 1e30, theirs = 1e30;
    for (int round = 0; round < 3; ++round) {
        ours = std::fmin(ours, best_burst_seconds([&] {
            image_ptr crop(kx_warp_affine(frame.get(), m, kCrop, kCrop));
            benchmark::DoNotOptimize(crop->data);
        }));
        theirs = std::fmin(theirs, best_burst_seconds([&] {
            cv::warpAffine(src, dst, mat, cv::Size(kCrop, kCrop), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            benchmark::DoNotOptimize(dst.data);
        }));
    }
    state.counters["best_us"] = ours * 1e6;
    state.counters["opencv_best_us"] = theirs * 1e6;
    state.counters["ratio_to_opencv"] = ours / theirs;  // below 1: faster than OpenCV
#endif
}
BENCHMARK(BM_WarpAffine_1080p_to_256)->Unit(benchmark::kMicrosecond);

#ifdef KX_HAVE_OPENCV
void BM_OpenCV_WarpAffine_1080p_to_256(benchmark::State &state) {
    cv::setNumThreads(1);
    image_ptr frame = noise_frame(kFrameW, kFrameH);
    float m[6];
    face_matrix(900, 500, 400, m);
    cv::Mat src(kFrameH, kFrameW, CV_8UC3, frame->data);
    cv::Mat mat = (cv::Mat_<float>(2, 3) << m[0], m[1], m[2], m[3], m[4], m[5]);
    for (auto _ : state) {
        cv::Mat dst;
        cv::warpAffine(src, dst, mat, cv::Size(kCrop, kCrop), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    }
}
BENCHMARK(BM_OpenCV_WarpAffine_1080p_to_256)->Unit(benchmark::kMicrosecond);
#endif

// Paste a 256 crop (a 400-pixel face) into frames of 720p, 1080p and 2160p.
void BM_PasteBack_256(benchmark::State &state) {
    const int w = (int)state.range(0), h = (int)state.range(1);
    image_ptr frame = noise_frame(w, h);
    image_ptr crop = noise_frame(kCrop, kCrop);
    std::unique_ptr<float[]> mask(new float[kCrop * kCrop]);
    kx_mask_padding pad = {0, 0, 0, 0};
    kx_create_box_mask(kCrop, kCrop, &pad, mask.get(), 0.3f);
    float m[6];
    face_matrix(w * 0.45f, h * 0.5f, 400, m);
    for (auto _ : state) {
        image_ptr out(kx_paste_back(frame.get(), crop.get(), mask.get(), m));
        benchmark::DoNotOptimize(out->data);
    }
}
BENCHMARK(BM_PasteBack_256)->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160})
    ->Unit(benchmark::kMicrosecond);

// The clone the paste back starts from: the part of its cost that grows with the frame.
void BM_FrameClone(benchmark::State &state) {
    image_ptr frame = noise_frame((int)state.range(0), (int)state.range(1));
    for (auto _ : state) {
        image_ptr out(kx_image_clone(frame.get()));
        benchmark::DoNotOptimize(out->data);
    }
}
BENCHMARK(BM_FrameClone)->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160})
    ->Unit(benchmark::kMicrosecond);

// The default box mask (blur 0.3) of the swapper's 256 crop and the enhancer's 512 crop.
void BM_BoxMask(benchmark::State &state) {
    const int side = (int)state.range(0);
    std::unique_ptr<float[]> mask(new float[(size_t)side * side]);
    const kx_mask_padding pad = {0, 0, 0, 0};
    for (auto _ : state) {
        kx_create_box_mask(side, side, &pad, mask.get(), 0.3f);
        benchmark::DoNotOptimize(mask[0]);
    }
}
BENCHMARK(BM_BoxMask)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_ImageToChw_640(benchmark::State &state) {
    image_ptr im = noise_frame(640, 640);
    const float mean[3] = {0.485f, 0.456f, 0.406f}, std_dev[3] = {0.229f, 0.224f, 0.225f};
    for (auto _ : state) {
        float *chw = kx_image_to_chw(im.get(), 1, mean, std_dev);
        benchmark::DoNotOptimize(chw);
        free(chw);
    }
}
BENCHMARK(BM_ImageToChw_640)->Unit(benchmark::kMicrosecond);

}  // namespace
