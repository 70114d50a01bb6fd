// Image file codecs on a 1920 x 1080 photo: decode and encode of JPEG (quality 95) and PNG,
// timed side by side with OpenCV (single thread) and with the stb codecs the library used
// before, in alternating bursts of one run; the counters give the times, the ratios and the
// file sizes. Also the whole save and load through the file system, atomic rename included.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/image_codecs.h"
#include "internal.h"
#include "stb_image.h"
#include "stb_image_write.h"
#include "bench_util.h"
#include "core/kx_util.h"

#ifdef KX_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using image_ptr = kx_image_ptr;

constexpr int kFrameW = 1920, kFrameH = 1080;
constexpr int kQuality = 95;

// The sample photo stretched to 1080p, or null without the data folder.
const kx_image *photo() {
    // The photo is loaded and resized once, on the first call, and the static pointer owns it for
    // the rest of the process. Callers must not free it. A failed load is remembered too, so every
    // benchmark here then skips.
    static image_ptr frame = [] {
        image_ptr full(kx_image_load((std::string(KX_BENCH_DATA_DIR) + "/sample_01.jpg").c_str()));
        // The resize ignores the photo's aspect ratio. The full-size image is released when the
        // lambda returns.
        return image_ptr(full ? kx_image_resize(full.get(), kFrameW, kFrameH) : nullptr);
    }();
    return frame.get();
}

// Seconds per call: the fastest of kBursts bursts of kBurstCalls calls.
constexpr int kBursts = 8, kBurstCalls = 4;
template <class F>
double best_burst_seconds(F &&fn) {
    return kxb::best_burst_seconds(fn, kBursts, kBurstCalls);
}

// stb hands over its output in pieces through this callback, so each piece must go at the end;
// assigning instead would keep just the last one.
void append(void *ctx, void *data, int size) {
    auto *v = static_cast<std::vector<uint8_t> *>(ctx);
    v->insert(v->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

std::vector<uint8_t> ours_encoded(const kx_image *im, kx_codec codec) {
    kx_encoded enc;
    std::string why;
    // A failed encode gives an empty vector and drops the reason.
    if (!kx_encode_image(im, codec, kQuality, &enc, &why)) return {};
    // The bytes are copied because enc ends with this call; the copy counts in our measured time.
    return std::vector<uint8_t>(enc.data, enc.data + enc.size);
}

std::vector<uint8_t> stb_encoded(const kx_image *im, kx_codec codec) {
    std::vector<uint8_t> out;
    // Both stb writers get 3 packed channels, so a PNG row is width * 3 = 5760 bytes for the
    // 1920-pixel photo. Only the JPEG writer takes a quality.
    if (codec == KX_CODEC_JPEG) stbi_write_jpg_to_func(append, &out, im->width, im->height, 3, im->data, kQuality);
    else stbi_write_png_to_func(append, &out, im->width, im->height, 3, im->data, im->width * 3);
    return out;
}

// Encode: ours against stb (before) and OpenCV, with the three file sizes.
void encode_bench(benchmark::State &state, kx_codec codec) {
    const kx_image *im = photo();
    if (!im) {
        state.SkipWithError("sample photo missing");
        return;
    }
    // This loop feeds the library's own time column with our encoder alone; the counters come from
    // the bursts below.
    for (auto _ : state) benchmark::DoNotOptimize(ours_encoded(im, codec));
    // 1e30 is larger than any real time, so the first fmin always takes the measured value.
    double ours = 1e30, stb = 1e30;
    for (int round = 0; round < 2; ++round) {
        ours = std::fmin(ours, best_burst_seconds([&] { benchmark::DoNotOptimize(ours_encoded(im, codec)); }));
        stb = std::fmin(stb, best_burst_seconds([&] { benchmark::DoNotOptimize(stb_encoded(im, codec)); }));
    }
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["stb_ms"] = stb * 1e3;
    state.counters["ours_kb"] = ours_encoded(im, codec).size() / 1024.0;
    state.counters["stb_kb"] = stb_encoded(im, codec).size() / 1024.0;
#ifdef KX_HAVE_OPENCV
    cv::setNumThreads(1);
    // The Mat wraps the photo's pixels without copying them. OpenCV encodes from BGR order, so the
    // swap goes into a separate Mat, which leaves the shared photo unchanged and stays outside the
    // timed bursts.
    cv::Mat rgb(kFrameH, kFrameW, CV_8UC3, im->data), bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    const std::string ext = codec == KX_CODEC_JPEG ? ".jpg" : ".png";
    const std::vector<int> params = codec == KX_CODEC_JPEG ? std::vector<int>{cv::IMWRITE_JPEG_QUALITY, kQuality}
                                                           : std::vector<int>{};
    // Reused by every imencode call, and still holding the last file when its size is read below.
    std::vector<uint8_t> buf;
    double theirs = 1e30;
    for (int round = 0; round < 2; ++round) {
        // ours carries on from its earlier minimum, so the value reported below covers four
        // rounds, while stb's covers two.
        ours = std::fmin(ours, best_burst_seconds([&] { benchmark::DoNotOptimize(ours_encoded(im, codec)); }));
        theirs = std::fmin(theirs, best_burst_seconds([&] { cv::imencode(ext, bgr, buf, params); }));
    }
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["opencv_ms"] = theirs * 1e3;
    state.counters["opencv_kb"] = buf.size() / 1024.0;
    // Below 1 means ours is faster: 6 ms against 8 ms gives 0.75.
    state.counters["time_ratio_to_opencv"] = ours / theirs;
    // The casts keep this from being an integer division, which would cut 0.9 down to 0.
    state.counters["size_ratio_to_opencv"] = (double)ours_encoded(im, codec).size() / (double)buf.size();
#endif
}

// Decode of the same file (our encoding of the photo): ours against stb and OpenCV.
void decode_bench(benchmark::State &state, kx_codec codec) {
    const kx_image *im = photo();
    if (!im) {
        state.SkipWithError("sample photo missing");
        return;
    }
    // Encoded once, outside the timing, so that all decoders read the same bytes.
    const std::vector<uint8_t> file = ours_encoded(im, codec);
    auto ours_decode = [&] {
        kx_decoded d;
        std::string why;
        kx_decode_file(file.data(), file.size(), int64_t(1) << 28, &d, &why);
        // The caller owns the decoded pixels. Releasing them inside the lambda makes allocation
        // and release part of the time, as in the stb and OpenCV calls.
        free(d.pixels);
    };
    auto stb_decode = [&] {
        int w, h, c;
        // The last argument asks for 3 channels whatever the file holds.
        stbi_image_free(stbi_load_from_memory(file.data(), (int)file.size(), &w, &h, &c, 3));
    };
    for (auto _ : state) ours_decode();
    double ours = 1e30, stb = 1e30;
    for (int round = 0; round < 2; ++round) {
        ours = std::fmin(ours, best_burst_seconds(ours_decode));
        stb = std::fmin(stb, best_burst_seconds(stb_decode));
    }
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["stb_ms"] = stb * 1e3;
#ifdef KX_HAVE_OPENCV
    cv::setNumThreads(1);
    // imdecode takes the file as one row of bytes. The Mat constructor wants a non-const pointer,
    // hence the cast; the bytes are wrapped, not copied, so file must outlive raw.
    cv::Mat raw(1, (int)file.size(), CV_8UC1, const_cast<uint8_t *>(file.data()));
    double theirs = 1e30;
    for (int round = 0; round < 2; ++round) {
        ours = std::fmin(ours, best_burst_seconds(ours_decode));
        theirs = std::fmin(theirs, best_burst_seconds([&] { benchmark::DoNotOptimize(cv::imdecode(raw, cv::IMREAD_COLOR)); }));
    }
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["opencv_ms"] = theirs * 1e3;
    state.counters["time_ratio_to_opencv"] = ours / theirs;
#endif
}

void BM_EncodeJpeg_1080p(benchmark::State &state) { encode_bench(state, KX_CODEC_JPEG); }
void BM_EncodePng_1080p(benchmark::State &state) { encode_bench(state, KX_CODEC_PNG); }
void BM_DecodeJpeg_1080p(benchmark::State &state) { decode_bench(state, KX_CODEC_JPEG); }
void BM_DecodePng_1080p(benchmark::State &state) { decode_bench(state, KX_CODEC_PNG); }
// The iteration count is fixed because the counters come from the bursts, which run once after the
// loop however many iterations it makes.
BENCHMARK(BM_EncodeJpeg_1080p)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_EncodePng_1080p)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_DecodeJpeg_1080p)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_DecodePng_1080p)->Unit(benchmark::kMillisecond)->Iterations(4);

// The whole save (encode, temporary file, rename) and load through the file system.
void BM_SaveAndLoadFile_1080p(benchmark::State &state) {
    const kx_image *im = photo();
    if (!im) {
        state.SkipWithError("sample photo missing");
        return;
    }
    // The process id keeps simultaneous runs from sharing a file. The extension is all that tells
    // the save which format is wanted.
    const std::string path = std::string("/tmp/kx-bench-codecs-") + std::to_string(getpid()) +
                             (state.range(0) ? ".png" : ".jpg");
    for (auto _ : state) {
        if (kx_image_save(im, path.c_str()) != 0) state.SkipWithError("save failed");
        kx_image_free(kx_image_load(path.c_str()));
    }
    // Removed only after the loop, so from the second iteration on each save replaces an existing
    // file.
    unlink(path.c_str());
}
// Argument 0 runs the JPEG case, 1 the PNG case.
BENCHMARK(BM_SaveAndLoadFile_1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
