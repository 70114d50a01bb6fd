// Video file layer: clips made with the ffmpeg program, transcoded through the reader and writer,
// and the results checked through libavformat (frames, rate, size, timestamps, audio, tags).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "internal.h"
#include "video/video_io.h"
#include "video_probe.h"

namespace {

int enlarge_x2(const kx_image *in, kx_image **out, int64_t, void *) {
    *out = kx_image_resize(in, in->width * 2, in->height * 2);
    return *out ? 0 : -1;
}

TEST(VideoIo, IdentityKeepsFramesRateSizeAndSound) {
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 2);
    const probe_result src = probe(in);
    ASSERT_TRUE(src.ok);
    ASSERT_EQ(src.video_pts.size(), 50u);
    // Output extension, the audio codec it should hold (copied AAC, or Opus where WebM refuses AAC),
    // how far the whole file may shift (Matroska starts at zero: the AAC priming of 1024 samples
    // or Opus's encoder delay moves every stream alike), and whether the container keeps the
    // time base (Matroska's is always 1 ms).
    const struct { const char *ext; AVCodecID video; AVCodecID audio; double shift; bool keeps_tb; } cases[] = {
        {".mp4", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, 0.002, true},
        {".mkv", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, 0.024, false},
        {".MOV", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, 0.002, true},
        {".webm", AV_CODEC_ID_VP9, AV_CODEC_ID_OPUS, 0.008, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ext);
        const std::string out = dir / (std::string("out") + c.ext);
        kx_progress progress;
        progress.total = -1;
        progress.done = -1;
        std::atomic<int64_t> &total = progress.total, &done = progress.done;
        ASSERT_EQ(kx_video_transcode(in.c_str(), out.c_str(), 1, nullptr, nullptr, {}, &progress), 0)
            << kestrix_get_error();
        EXPECT_EQ(total.load(), 50);
        EXPECT_EQ(done.load(), 50);
        EXPECT_EQ(temp_files_beside(out), std::vector<std::string>{});
        const probe_result p = probe(out);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.video_codec, c.video);
        EXPECT_EQ(p.video_pts.size(), 50u);
        EXPECT_EQ(p.width, 640);
        EXPECT_EQ(p.height, 360);
        EXPECT_EQ(av_cmp_q(p.rate, AVRational{25, 1}), 0) << p.rate.num << "/" << p.rate.den;
        if (c.keeps_tb) EXPECT_EQ(av_cmp_q(p.time_base, src.time_base), 0) << p.time_base.den;
        ASSERT_EQ(p.other_codecs.size(), 1u);
        EXPECT_EQ(p.other_codecs[0], c.audio);
        EXPECT_NEAR(p.audio_seconds, src.audio_seconds, 0.03);
        EXPECT_NEAR(p.video_pts.front(), src.video_pts.front(), c.shift);
        EXPECT_NEAR(p.video_pts.back() - p.video_pts.front(), src.video_pts.back() - src.video_pts.front(), 0.002);
        EXPECT_EQ(decoded_frames(out), 50);
    }
}

// Frame jobs that invert every byte: into a copy, or into the decoded frame itself.
int invert_copy(const kx_image *in, kx_image **out, int64_t, void *) {
    *out = kx_image_clone(in);
    if (!*out) return -1;
    for (size_t i = 0, n = (size_t)in->width * in->height * 3; i < n; ++i) (*out)->data[i] ^= 0xFF;
    return 0;
}
int invert_in_place(const kx_image *in, kx_image **out, int64_t, void *) {
    kx_image *frame = const_cast<kx_image *>(in);
    for (size_t i = 0, n = (size_t)in->width * in->height * 3; i < n; ++i) frame->data[i] ^= 0xFF;
    *out = frame;
    return 0;
}

std::vector<std::string> frames_of(const std::string &path) {
    std::vector<std::string> frames;
    kx_video_reader_ptr reader(kx_video_reader_open(path.c_str()));
    kx_image *frame = nullptr;
    while (reader && kx_video_reader_read(reader.get(), &frame, nullptr) == 1)
        frames.emplace_back(reinterpret_cast<const char *>(frame->data), (size_t)frame->width * frame->height * 3);
    kx_image_free(frame);
    return frames;
}

// A transcode whose stages allow it lets a frame job give back the decoded frame it changed
// in place: the frames are those of the job that works on a copy, with one worker or several.
// Without that allowance the frame is not the job's to give, and the video fails.
TEST(VideoIo, AFrameJobMayWorkInPlaceWhereTheTranscodeAllowsIt) {
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 1);
    kx_video_encoding lossless;
    lossless.crf = 0;
    const std::string copy = dir / "copy.mkv";
    ASSERT_EQ(kx_video_transcode(in.c_str(), copy.c_str(), 1, invert_copy, nullptr, lossless, nullptr, 4), 0)
        << kestrix_get_error();
    const std::vector<std::string> want = frames_of(copy);
    ASSERT_EQ(want.size(), 25u);
    kx_video_stages in_place;
    in_place.in_place = true;
    for (int workers : {1, 4}) {
        const std::string out = dir / ("in-place-" + std::to_string(workers) + ".mkv");
        ASSERT_EQ(kx_video_transcode(in.c_str(), out.c_str(), 1, invert_in_place, nullptr, lossless, nullptr, workers,
                                     nullptr, &in_place),
                  0)
            << kestrix_get_error();
        EXPECT_TRUE(frames_of(out) == want) << workers << " workers";
    }
    const std::string refused = dir / "refused.mkv";
    EXPECT_EQ(kx_video_transcode(in.c_str(), refused.c_str(), 1, invert_in_place, nullptr, lossless, nullptr, 4), -1);
    EXPECT_STREQ(kestrix_get_error(), "Frame job failed at video frame 0");
    expect_no_output(refused);
}

TEST(VideoIo, ScaledFramesDoubleTheSize) {
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 1);
    const std::string out = dir / "x2.mkv";
    ASSERT_EQ(kx_video_transcode(in.c_str(), out.c_str(), 2, enlarge_x2, nullptr, {}, nullptr), 0)
        << kestrix_get_error();
    const probe_result p = probe(out);
    EXPECT_EQ(p.width, 1280);
    EXPECT_EQ(p.height, 720);
    EXPECT_EQ(p.video_pts.size(), 25u);

    // A frame job whose frames miss the output size fails the call, leaving nothing behind.
    const std::string bad = dir / "bad.mp4";
    EXPECT_EQ(kx_video_transcode(in.c_str(), bad.c_str(), 4, enlarge_x2, nullptr, {}, nullptr), -1);
    EXPECT_STREQ(kestrix_get_error(), "Video frame is 1280x720x3, the output takes 2560x1440x3");
    expect_no_output(bad);
}

// Frames that are not the clip's size fail the job.
struct size_check {
    int width, height;
    std::atomic<int> wrong{0};
};
int clone_checking_size(const kx_image *in, kx_image **out, int64_t, void *ctx) {
    size_check *c = static_cast<size_check *>(ctx);
    if (in->width != c->width || in->height != c->height) c->wrong.fetch_add(1);
    *out = kx_image_clone(in);
    return *out ? 0 : -1;
}

// Sizes around every vector step of the converters (odd, 2 mod 4, 8 mod 16, below 16; the
// common phone and TV sizes beside them): the reader and the writer convert each without
// touching memory beyond their frames (scripts/test.sh runs this under valgrind), the size stays
// what it was, and the pictures are the ones ffmpeg decodes.
TEST(VideoIo, EverySizeIsKeptAndConvertedInBounds) {
    kxt::TempDir dir;
    const char *h264 = "-c:v libx264 -preset ultrafast -crf 10";
    const char *ffv1 = "-c:v ffv1";
    const struct { int width, height; const char *codec; } cases[] = {
        {640, 360, h264}, {360, 640, h264}, {360, 360, h264}, {362, 640, h264}, {1000, 562, h264},
        {18, 32, h264}, {34, 20, h264}, {50, 40, h264}, {8, 8, h264}, {2, 2, ffv1},
        {3, 5, ffv1}, {641, 361, ffv1}, {1, 1, ffv1},
    };
    constexpr int kFrames = 3;
    kx_video_encoding lossless;
    lossless.crf = 2;  // near lossless: what stays is the conversion
    kx_video_limits two;
    two.threads = 2;   // converters split in slices, as on every machine; few threads for valgrind
    for (const auto &c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size);
        const std::string in = dir / (size + ".mkv");
        // The pattern scaled to the size (its own sizes are even); tagged BT.601, so the ffmpeg
        // program and the reader use one matrix at every size.
        ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=s=320x240:r=25:d=0.12 -vf scale=" + std::to_string(c.width) + ":" +
                           std::to_string(c.height) + " -pix_fmt yuv420p -colorspace smpte170m"
                           " -color_primaries smpte170m -color_trc smpte170m " + c.codec + " " + in));
        const auto want = ffmpeg_rgb_frames(dir, in, kFrames, c.width, c.height);
        ASSERT_EQ(want.size(), (size_t)kFrames);
        {
            kx_video_reader_ptr r(kx_video_reader_open(in.c_str(), &two));
            ASSERT_TRUE(r) << kestrix_get_error();
            EXPECT_EQ(kx_video_reader_info(r.get())->width, c.width);
            EXPECT_EQ(kx_video_reader_info(r.get())->height, c.height);
            kx_image *im = nullptr;
            for (int i = 0; i < kFrames; ++i) {
                ASSERT_EQ(kx_video_reader_read(r.get(), &im, nullptr), 1);
                EXPECT_LT(mean_diff(im, want[i], c.width, c.height), 3.0) << "reader, frame " << i;
            }
            kx_image_free(im);
        }
        for (const char *ext : {".mp4", ".webm"}) {
            const std::string out = dir / (size + "_out" + ext);
            size_check seen{c.width, c.height};
            ASSERT_EQ(kx_video_transcode(in.c_str(), out.c_str(), 1, clone_checking_size, &seen, lossless,
                                         nullptr, 2, &two), 0) << ext << ": " << kestrix_get_error();
            EXPECT_EQ(seen.wrong.load(), 0) << ext;
            const probe_result p = probe(out);
            EXPECT_EQ(p.width, c.width) << ext;
            EXPECT_EQ(p.height, c.height) << ext;
            kx_video_reader_ptr r(kx_video_reader_open(out.c_str()));
            ASSERT_TRUE(r) << kestrix_get_error();
            kx_image *im = nullptr;
            for (int i = 0; i < kFrames; ++i) {
                ASSERT_EQ(kx_video_reader_read(r.get(), &im, nullptr), 1) << ext;
                // A few levels from rounding and the second 4:2:0 pass, where a row out of
                // place costs dozens.
                EXPECT_LT(mean_diff(im, want[i], c.width, c.height), 6.0) << ext << ", frame " << i;
            }
            kx_image_free(im);
        }
    }
}

// The most threads this process had while frames were processed.
std::atomic<int> g_most_threads{0};
int clone_counting_threads(const kx_image *in, kx_image **out, int64_t, void *) {
    const int n = kxt::thread_count();
    for (int seen = g_most_threads.load(); n > seen && !g_most_threads.compare_exchange_weak(seen, n);) {
    }
    *out = kx_image_clone(in);
    return *out ? 0 : -1;
}

// The thread setting bounds the decoder, both converters and the encoder: with one thread the
// job runs on the calling thread alone; with N each of them (and the frame workers) adds at
// most N threads, whatever the CPU count.
TEST(VideoIo, ThreadSettingBoundsEveryStage) {
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 1);
    for (const char *ext : {".mp4", ".webm"}) {
        for (int threads : {1, 2, 3}) {
            SCOPED_TRACE(std::string(ext) + " threads " + std::to_string(threads));
            const std::string out = dir / ("out" + std::to_string(threads) + ext);
            kx_video_limits limits;
            limits.threads = threads;
            const int before = kxt::thread_count();
            g_most_threads = 0;
            ASSERT_EQ(kx_video_transcode(in.c_str(), out.c_str(), 1, clone_counting_threads, nullptr, {}, nullptr,
                                         threads, &limits), 0) << kestrix_get_error();
            const int extra = g_most_threads.load() - before;
            if (threads == 1) EXPECT_EQ(extra, 0);
            // Workers, decoder, two converters, encoder with its lookahead.
            EXPECT_LE(extra, 5 * threads + 1);
        }
    }
}

// Frame jobs running at once, and the most seen; each job takes a while and gives its frame
// `scale` times enlarged.
struct concurrency {
    std::atomic<int> now{0}, most{0};
    int scale = 1;
};
int resize_slowly_counting(const kx_image *in, kx_image **out, int64_t, void *ctx) {
    concurrency *c = static_cast<concurrency *>(ctx);
    const int n = c->now.fetch_add(1) + 1;
    for (int seen = c->most.load(); n > seen && !c->most.compare_exchange_weak(seen, n);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    *out = c->scale == 1 ? kx_image_clone(in) : kx_image_resize(in, in->width * c->scale, in->height * c->scale);
    c->now.fetch_sub(1);
    return *out ? 0 : -1;
}

// The pixel budget covers video frames: a frame above it, or an output frame above it, is refused
// before any work with a text naming the setting; the frames in flight are as many as the budget
// holds in bytes (one at least), whatever the worker count.
TEST(VideoIo, PixelBudgetBoundsFramesAndFramesInFlight) {
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 1);
    constexpr int64_t kFrame = 640 * 360;
    const struct { int64_t budget; int scale; std::string error; } refused[] = {
        {kFrame - 1, 1, "Video frames of " + in + " are 640x360, above the pixel budget of 230399 pixels"
                        " (max-pixels, kestrix_set_max_image_pixels)"},
        {kFrame * 3, 2, "Video frames of " + dir / "out.mp4" + " would be 1280x720, above the pixel budget of"
                        " 691200 pixels (max-pixels, kestrix_set_max_image_pixels)"},
    };
    for (const auto &c : refused) {
        kx_video_limits limits;
        limits.max_pixels = c.budget;
        const std::string out = dir / "out.mp4";
        EXPECT_EQ(kx_video_transcode(in.c_str(), out.c_str(), c.scale, enlarge_x2, nullptr, {}, nullptr,
                                     1, &limits), -1);
        EXPECT_EQ(std::string(kestrix_get_error()), c.error);
        expect_no_output(out);
    }
    // Four workers; a budget of two RGB frames holds one frame and its result: one at a time.
    const struct { int64_t budget; bool one_at_a_time; } flights[] = {{kFrame * 2, true}, {0, false}};
    for (const auto &f : flights) {
        kx_video_limits limits;
        limits.max_pixels = f.budget;
        limits.threads = 4;
        concurrency c;
        const std::string out = dir / "flight.mkv";
        ASSERT_EQ(kx_video_transcode(in.c_str(), out.c_str(), 1, resize_slowly_counting, &c, {}, nullptr,
                                     4, &limits), 0) << kestrix_get_error();
        if (f.one_at_a_time) EXPECT_EQ(c.most.load(), 1);
        else EXPECT_GT(c.most.load(), 1);
        EXPECT_EQ(decoded_frames(out), 25);
    }
}

// The frames in flight hold at most the video's memory for them (each its frame, its result and
// a model run's working memory), as many as fit up to the workers, one at least; a transcode
// processes no more frames at once than that, whatever its workers.
TEST(VideoIo, FramesInFlightStayWithinTheVideoMemory) {
    const struct { int w, h, scale, workers; } sizes[] = {
        {1920, 1080, 1, 15}, {1920, 1080, 4, 15}, {640, 360, 1, 64}, {640, 360, 1, 3},
        {3840, 2160, 4, 15}, {1, 1, 1, 15}, {7680, 4320, 4, 2},
    };
    for (const auto &c : sizes) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " x" + std::to_string(c.scale) + ", " +
                     std::to_string(c.workers) + " workers");
        const int n = kx_video_frames_in_flight(c.w, c.h, c.w * c.scale, c.h * c.scale, c.workers);
        const int64_t each = ((int64_t)c.w * c.h * (1 + c.scale * c.scale)) * 3 + KX_VIDEO_RUN_BYTES;
        EXPECT_GE(n, 1);
        EXPECT_LE(n, c.workers);
        if (n > 1) EXPECT_LE(n * each, KX_VIDEO_FLIGHT_BYTES);
        if (n < c.workers) EXPECT_GT((n + 1) * each, KX_VIDEO_FLIGHT_BYTES);  // no frame left out that fits
    }
    // 640 x 360 enlarged four times: fewer frames fit than 32 workers would take.
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 1);
    constexpr int kWorkers = 32;
    const int allowed = kx_video_frames_in_flight(640, 360, 2560, 1440, kWorkers);
    ASSERT_GT(allowed, 1);
    ASSERT_LT(allowed, kWorkers);
    kx_video_limits limits;
    limits.threads = kWorkers;
    concurrency seen;
    seen.scale = 4;
    const std::string out = dir / "x4.mkv";
    ASSERT_EQ(kx_video_transcode(in.c_str(), out.c_str(), 4, resize_slowly_counting, &seen, {}, nullptr, kWorkers,
                                 &limits), 0) << kestrix_get_error();
    EXPECT_LE(seen.most.load(), allowed);
    EXPECT_GT(seen.most.load(), 1);
    EXPECT_EQ(decoded_frames(out), 25);
}

TEST(VideoIo, VariableFrameRateKeepsEveryTimestamp) {
    kxt::TempDir dir;
    const std::string in = dir / "vfr.mp4";
    // 10 frames 40 ms apart, then 10 frames 100 ms apart.
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=s=640x360:r=25:d=0.8 -vf \"settb=1/1000,setpts='if(lt(N,10),N*0.04,0.4+(N-10)*0.1)/TB'\""
                       " -fps_mode passthrough -enc_time_base 1:1000 -c:v libx264 -preset ultrafast " + in));
    const probe_result src = probe(in);
    ASSERT_EQ(src.video_pts.size(), 20u);
    ASSERT_NEAR(src.video_pts[19] - src.video_pts[18], 0.1, 0.001);  // the clip really is variable
    for (const char *ext : {".mp4", ".mkv"}) {
        const std::string out = dir / (std::string("out") + ext);
        ASSERT_EQ(kx_video_transcode(in.c_str(), out.c_str(), 1, nullptr, nullptr, {}, nullptr), 0)
            << kestrix_get_error();
        const probe_result p = probe(out);
        ASSERT_EQ(p.video_pts.size(), src.video_pts.size()) << ext;
        for (size_t i = 0; i < p.video_pts.size(); ++i)
            EXPECT_NEAR(p.video_pts[i], src.video_pts[i], 0.0011) << ext << " frame " << i;  // mkv: 1 ms
    }
}

// Mean RGB of the centre pixel over every frame of `path` through the reader.
bool centre_colour(const std::string &path, double rgb[3]) {
    kx_video_reader_ptr r(kx_video_reader_open(path.c_str()));
    if (!r) return false;
    kx_image *im = nullptr;
    int n = 0;
    rgb[0] = rgb[1] = rgb[2] = 0;
    while (kx_video_reader_read(r.get(), &im, nullptr) == 1) {
        const uint8_t *p = kx_pixel(im, im->width / 2, im->height / 2);
        for (int c = 0; c < 3; ++c) rgb[c] += p[c];
        ++n;
    }
    kx_image_free(im);
    for (int c = 0; c < 3; ++c) rgb[c] /= n > 0 ? n : 1;
    return n > 0;
}

TEST(VideoIo, ColoursSurviveEachMatrixAndRange) {
    kxt::TempDir dir;
    // A saturated colour, where BT.601 and BT.709 decode 10+ levels apart.
    const double want[3] = {0x30, 0x80, 0xC0};
    const struct { const char *matrix; const char *tag; const char *range; int av_space; int av_range; int av_tag; } cases[] = {
        {"bt709", "bt709", "tv", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_PRI_BT709},
        {"bt601", "smpte170m", "tv", AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, AVCOL_PRI_SMPTE170M},
        {"bt601", "smpte170m", "pc", AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG, AVCOL_PRI_SMPTE170M},
        {"bt709", "bt709", "pc", AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AVCOL_PRI_BT709},
    };
    for (const auto &c : cases) {
        const std::string name = std::string(c.matrix) + "_" + c.range;
        SCOPED_TRACE(name);
        const std::string in = dir / (name + ".mp4");
        ASSERT_TRUE(ffmpeg(std::string("-f lavfi -i color=c=0x3080C0:s=640x360:r=25:d=0.4 -vf scale=out_color_matrix=") +
                           c.matrix + ":out_range=" + c.range + ",format=yuv420p -colorspace " + c.tag +
                           " -color_primaries " + c.tag + " -color_trc " + c.tag +
                           " -color_range " + c.range + " -c:v libx264 -crf 0 -preset ultrafast " + in));
        double before[3], after[3];
        ASSERT_TRUE(centre_colour(in, before));
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(before[ch], want[ch], 4.0) << "reader, channel " << ch;
        const std::string out = dir / (name + "_out.mp4");
        ASSERT_EQ(kx_video_transcode(in.c_str(), out.c_str(), 1, nullptr, nullptr, {}, nullptr), 0)
            << kestrix_get_error();
        const probe_result p = probe(out);
        EXPECT_EQ(p.color_space, c.av_space);
        EXPECT_EQ(p.color_range, c.av_range);
        EXPECT_EQ(p.color_primaries, c.av_tag);  // BT.709 and SMPTE 170M share their numbers with
        EXPECT_EQ(p.color_transfer, c.av_tag);   // the transfer tags
        // 8-bit YUV cannot hold every RGB triple: a round trip may move a level or two, no more.
        ASSERT_TRUE(centre_colour(out, after));
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(after[ch], before[ch], 3.0) << "round trip, channel " << ch;
    }
}

// Writes the display matrix {a, b, c, d} (x' = a x + c y, y' = b x + d y; y down) into the first
// track header of an MP4 written by ffmpeg (version 0 box): what phones write for their
// orientation. The ffmpeg program of this FFmpeg has no option for it.
bool set_mp4_matrix(const std::string &path, int a, int b, int c, int d) {
    std::string bytes = kxt::read_file(path);
    const size_t at = bytes.find("tkhd");
    if (at == std::string::npos || bytes[at + 4] != 0) return false;
    const size_t matrix = at + 4 + 40;  // version/flags, times, id, duration, layer, volume
    const int32_t m[9] = {a * 0x10000, b * 0x10000, 0, c * 0x10000, d * 0x10000, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; ++i)
        for (int k = 0; k < 4; ++k) bytes[matrix + i * 4 + k] = (char)((uint32_t)m[i] >> (24 - 8 * k));
    kxt::write_file(path, bytes);
    return true;
}

enum corner { TOP_LEFT, TOP_RIGHT, BOTTOM_LEFT, BOTTOM_RIGHT, NOWHERE };

// The corner of the image where the pixels of one colour (0 red, 1 green) lie.
corner where(const kx_image *im, int colour) {
    double sx = 0, sy = 0;
    int n = 0;
    for (int y = 0; y < im->height; ++y)
        for (int x = 0; x < im->width; ++x) {
            const uint8_t *p = kx_pixel(im, x, y);
            if (p[colour] > 180 && p[1 - colour] < 90 && p[2] < 90) {
                sx += x;
                sy += y;
                ++n;
            }
        }
    if (n == 0) return NOWHERE;
    const bool right = sx / n > im->width / 2.0, bottom = sy / n > im->height / 2.0;
    return bottom ? (right ? BOTTOM_RIGHT : BOTTOM_LEFT) : (right ? TOP_RIGHT : TOP_LEFT);
}

struct marks_seen {
    std::atomic<int> frames{0}, upright{0};
    int width, height;
    corner red, green;
};
int check_marks(const kx_image *in, kx_image **out, int64_t, void *ctx) {
    marks_seen *m = static_cast<marks_seen *>(ctx);
    m->frames.fetch_add(1);
    if (in->width == m->width && in->height == m->height && where(in, 0) == m->red && where(in, 1) == m->green)
        m->upright.fetch_add(1);
    *out = kx_image_clone(in);
    return *out ? 0 : -1;
}

// A clip stored 64x32 with a red mark in its top-left corner and a green one in its top-right,
// under each display matrix a phone or an editor writes: the frames a job sees, and the output,
// are as players show the clip (upright), and the output carries no matrix any more.
TEST(VideoIo, DisplayMatrixIsAppliedToEveryFrame) {
    kxt::TempDir dir;
    const std::string plain = dir / "plain.mp4";
    ASSERT_TRUE(ffmpeg("-f lavfi -i color=c=blue:s=64x32:r=25:d=0.2,drawbox=x=0:y=0:w=12:h=12:c=red:t=fill,"
                       "drawbox=x=52:y=0:w=12:h=12:c=lime:t=fill -c:v libx264 -preset ultrafast " + plain));
    const struct { const char *what; int a, b, c, d; bool turned; corner red, green; bool ffmpeg_turns; } cases[] = {
        {"none", 1, 0, 0, 1, false, TOP_LEFT, TOP_RIGHT, true},
        {"rotation -90 (a phone held upright)", 0, 1, -1, 0, true, TOP_RIGHT, BOTTOM_RIGHT, true},
        {"rotation 180", -1, 0, 0, -1, false, BOTTOM_RIGHT, BOTTOM_LEFT, true},
        {"rotation 90", 0, -1, 1, 0, true, BOTTOM_LEFT, TOP_LEFT, true},
        {"mirrored", -1, 0, 0, 1, false, TOP_RIGHT, TOP_LEFT, false},
        {"upside down mirrored", 1, 0, 0, -1, false, BOTTOM_LEFT, BOTTOM_RIGHT, false},
        {"transposed", 0, 1, 1, 0, true, TOP_LEFT, BOTTOM_LEFT, false},
        {"transposed the other way", 0, -1, -1, 0, true, BOTTOM_RIGHT, TOP_RIGHT, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = dir / "turned.mp4";
        fs::copy_file(plain, in, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(set_mp4_matrix(in, c.a, c.b, c.c, c.d));
        const int w = c.turned ? 32 : 64, h = c.turned ? 64 : 32;
        {
            kx_video_reader_ptr r(kx_video_reader_open(in.c_str()));
            ASSERT_TRUE(r) << kestrix_get_error();
            EXPECT_EQ(kx_video_reader_info(r.get())->width, w);
            EXPECT_EQ(kx_video_reader_info(r.get())->height, h);
            kx_image *im = nullptr;
            ASSERT_EQ(kx_video_reader_read(r.get(), &im, nullptr), 1);
            if (c.ffmpeg_turns) {  // the ffmpeg program turns quarter turns the same way
                const auto want = ffmpeg_rgb_frames(dir, in, 1, w, h);
                ASSERT_EQ(want.size(), 1u);
                EXPECT_LT(mean_diff(im, want[0], w, h), 3.0);
            }
            kx_image_free(im);
        }
        const std::string out = dir / "upright.mp4";
        marks_seen seen;
        seen.width = w;
        seen.height = h;
        seen.red = c.red;
        seen.green = c.green;
        kx_video_limits two;
        two.threads = 2;
        ASSERT_EQ(kx_video_transcode(in.c_str(), out.c_str(), 1, check_marks, &seen, {}, nullptr, 2, &two), 0)
            << kestrix_get_error();
        EXPECT_EQ(seen.frames.load(), 5);
        EXPECT_EQ(seen.upright.load(), 5);
        const probe_result p = probe(out);
        EXPECT_EQ(p.width, w);
        EXPECT_EQ(p.height, h);
        EXPECT_EQ(p.rotation, 0.0);
        kx_video_reader_ptr r(kx_video_reader_open(out.c_str()));
        ASSERT_TRUE(r);
        kx_image *im = nullptr;
        ASSERT_EQ(kx_video_reader_read(r.get(), &im, nullptr), 1);
        EXPECT_EQ(where(im, 0), c.red);
        EXPECT_EQ(where(im, 1), c.green);
        kx_image_free(im);
    }
}

struct cancel_after {
    std::atomic<int> *flag;
    int frames;
    int seen = 0;
};
int identity_then_cancel(const kx_image *in, kx_image **out, int64_t, void *ctx) {
    cancel_after *c = static_cast<cancel_after *>(ctx);
    if (++c->seen == c->frames) c->flag->store(1);
    *out = kx_image_clone(in);
    return *out ? 0 : -1;
}

TEST(VideoIo, CancelLeavesAPlayableShorterFile) {
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 2);
    const std::string out = dir / "part.mp4";
    kx_progress progress;
    std::atomic<int> &cancel = progress.cancel;
    std::atomic<int64_t> &total = progress.total, &done = progress.done;
    cancel_after ctx{&cancel, 17};
    std::string err;
    int rc = 0;
    err = kxt::capture_stderr([&] {
        rc = kx_video_transcode(in.c_str(), out.c_str(), 1, identity_then_cancel, &ctx, {}, &progress);
    });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(done.load(), 17);
    EXPECT_EQ(total.load(), 50);
    EXPECT_NE(err.find("[kestrix] video: " + out + ": cancelled, 17 frames written\n"), std::string::npos) << err;
    EXPECT_EQ(probe(out).video_pts.size(), 17u);
    EXPECT_EQ(decoded_frames(out), 17);
    EXPECT_EQ(temp_files_beside(out), std::vector<std::string>{});
    // The sound stops with the picture (17 frames of 40 ms), not where the decoder had read to;
    // an AAC packet (21 ms) on either side of the end is no matter.
    EXPECT_NEAR(probe(out).audio_seconds, 17 * 0.04, 0.05);
}

// A writer to `out` of the 640 x 360 pattern clip `in`, its sound forwarded, with the first
// `frames` frames written; the last one read stays in `last` for more.
struct clip_copy {
    kx_video_reader_ptr r;
    kx_video_writer_ptr w;
    kx_image *last = nullptr;
    int64_t pts = 0;
    ~clip_copy() { kx_image_free(last); }
};
void start_copy(const std::string &in, const std::string &out, int frames, clip_copy *c) {
    c->r.reset(kx_video_reader_open(in.c_str()));
    ASSERT_TRUE(c->r);
    c->w.reset(kx_video_writer_open(out.c_str(), c->r.get(), 640, 360));
    ASSERT_TRUE(c->w);
    kx_video_reader_forward(c->r.get(), c->w.get());
    for (int i = 0; i < frames && kx_video_reader_read(c->r.get(), &c->last, &c->pts) == 1; ++i)
        ASSERT_EQ(kx_video_writer_write(c->w.get(), c->last, c->pts), 0);
}

TEST(VideoIo, AbandonedWriterLeavesNothing) {
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 1);
    const std::string out = dir / "out.mp4";
    clip_copy c;
    ASSERT_NO_FATAL_FAILURE(start_copy(in, out, 5, &c));
    EXPECT_EQ(temp_files_beside(out).size(), 1u);  // the data goes to a hidden name meanwhile
    EXPECT_FALSE(fs::exists(out));
    c.w.reset();
    expect_no_output(out);
}

// A finished writer takes no more frames and no second finish, and says so; the video it
// finished stays whole.
TEST(VideoIo, AFinishedWriterRefusesMore) {
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 1);
    const std::string out = dir / "out.mkv";
    clip_copy c;
    ASSERT_NO_FATAL_FAILURE(start_copy(in, out, 3, &c));
    ASSERT_EQ(kx_video_writer_finish(c.w.get()), 0) << kestrix_get_error();
    const std::string refused = "Video writer for " + out + " is already finished or failed";
    EXPECT_EQ(kx_video_writer_write(c.w.get(), c.last, c.pts + 1), -1);
    EXPECT_EQ(kestrix_get_error(), refused);
    EXPECT_EQ(kx_video_writer_finish(c.w.get()), -1);
    EXPECT_EQ(kestrix_get_error(), refused);
    c.w.reset();
    EXPECT_EQ(decoded_frames(out), 3);
}

// The output is written to a hidden name of its own beside it, never to a guessable one: a file
// or link of the user's at "OUTPUT.part" stays as it was, a link at the output is replaced (its
// target untouched), names up to the file system's limit work, and two jobs on one output each
// finish a whole video.
TEST(VideoIo, OutputIsReplacedThroughAHiddenFileOfItsOwn) {
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 1);
    const std::string out = dir / "out.mp4", victim = dir / "victim.txt", mine = dir / "mine.txt";
    kxt::write_file(victim, "the user's file\n");
    kxt::write_file(mine, "another file of the user's\n");
    kxt::write_file(out + ".part", "the user's own .part file\n");
    fs::create_symlink(victim, dir / "out.mkv.part");
    fs::create_symlink(mine, dir / "linked.mp4");
    for (const std::string target : {out, dir / "out.mkv", dir / "linked.mp4"}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(kx_video_transcode(in.c_str(), target.c_str(), 1, nullptr, nullptr, {}, nullptr), 0)
            << kestrix_get_error();
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(decoded_frames(target), 25);
        EXPECT_EQ(temp_files_beside(target), std::vector<std::string>{});
    }
    EXPECT_EQ(kxt::read_file(out + ".part"), "the user's own .part file\n");
    EXPECT_EQ(kxt::read_file(victim), "the user's file\n");
    EXPECT_EQ(kxt::read_file(mine), "another file of the user's\n");
    EXPECT_TRUE(fs::is_symlink(dir / "out.mkv.part"));

    // 255 bytes, the longest name; ".part" after it would have been refused.
    const std::string longest = dir / (std::string(251, 'n') + ".mkv");
    ASSERT_EQ(kx_video_transcode(in.c_str(), longest.c_str(), 1, nullptr, nullptr, {}, nullptr), 0)
        << kestrix_get_error();
    EXPECT_EQ(decoded_frames(longest), 25);

    // Two jobs at once on one output: each writes its own file, the last rename wins whole.
    const std::string both = dir / "both.mp4";
    const std::string small = pattern_clip(dir, "small.mp4", 2, "-c:v libx264 -preset ultrafast -s 320x180 -c:a aac");
    std::atomic<int> rc_a{-2}, rc_b{-2};
    std::thread a([&] { rc_a = kx_video_transcode(in.c_str(), both.c_str(), 1, nullptr, nullptr, {}, nullptr); });
    std::thread b([&] { rc_b = kx_video_transcode(small.c_str(), both.c_str(), 1, nullptr, nullptr, {}, nullptr); });
    a.join();
    b.join();
    EXPECT_EQ(rc_a.load(), 0);
    EXPECT_EQ(rc_b.load(), 0);
    const probe_result p = probe(both);
    const int64_t frames = decoded_frames(both);
    EXPECT_TRUE((p.width == 640 && frames == 25) || (p.width == 320 && frames == 50)) << p.width << " " << frames;
    EXPECT_EQ(temp_files_beside(both), std::vector<std::string>{});
}

// A FIFO as the output is written in place, as image saves do: whoever reads it gets the whole
// video (MP4 in fragments, as a pipe cannot seek back to the index); without a reader the job
// fails at once instead of waiting.
TEST(VideoIo, FifoOutputIsWrittenInPlace) {
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 1);
    for (const char *ext : {".mkv", ".mp4"}) {
        SCOPED_TRACE(ext);
        const std::string fifo = dir / (std::string("pipe") + ext);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Open for reading before the job starts (a reader that is not there yet is no reader),
        // with a second writer held until the job returns, so the reader sees no end before.
        const int rfd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(rfd, 0);
        const int hold = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(hold, 0);
        fcntl(rfd, F_SETFL, fcntl(rfd, F_GETFL) & ~O_NONBLOCK);
        std::string received;
        std::thread reader([&] {
            char buf[1 << 16];
            for (ssize_t n; (n = read(rfd, buf, sizeof buf)) != 0;)
                if (n > 0) received.append(buf, (size_t)n);
                else if (errno != EINTR) break;
            close(rfd);
        });
        const int rc = kx_video_transcode(in.c_str(), fifo.c_str(), 1, nullptr, nullptr, {}, nullptr);
        close(hold);
        reader.join();
        ASSERT_EQ(rc, 0) << kestrix_get_error();
        struct stat st;
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        const std::string copy = dir / (std::string("received") + ext);
        kxt::write_file(copy, received);
        EXPECT_EQ(decoded_frames(copy), 25);
        EXPECT_EQ(probe(copy).other_codecs, (std::vector<AVCodecID>{AV_CODEC_ID_AAC}));

        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_EQ(kx_video_transcode(in.c_str(), fifo.c_str(), 1, nullptr, nullptr, {}, nullptr), -1);
        EXPECT_EQ(std::string(kestrix_get_error()), "Cannot write video " + fifo + ": FIFO has no reader");
        fs::remove(fifo);
    }
}

// Passes frame `seq` through unprocessed when `every` divides it, as a failed frame job does.
int pass_through_every(const kx_image *in, kx_image **out, int64_t seq, void *ctx) {
    const int every = *static_cast<int *>(ctx);
    *out = kx_image_clone(in);
    if (!*out) return -1;
    if (seq % every != 0) return 0;
    kx_set_error("the model refused frame %ld", (long)seq);
    return 1;
}

// Frames whose job failed go into the video unprocessed; a video in which that is every frame is
// a failure that leaves nothing behind (not a copy of the input under the output's name).
TEST(VideoIo, AVideoOfOnlyFailedFramesIsNotWritten) {
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 1);
    const std::string some = dir / "some.mp4", all = dir / "all.mp4";
    int every = 2;
    ASSERT_EQ(kx_video_transcode(in.c_str(), some.c_str(), 1, pass_through_every, &every, {}, nullptr),
              0) << kestrix_get_error();
    EXPECT_EQ(decoded_frames(some), 25);
    every = 1;
    EXPECT_EQ(kx_video_transcode(in.c_str(), all.c_str(), 1, pass_through_every, &every, {}, nullptr),
              -1);
    EXPECT_EQ(std::string(kestrix_get_error()),
              "Every frame of " + in + " failed to process (25 of 25): the model refused frame 0");
    expect_no_output(all);
}

TEST(VideoIo, BadInputsAreClearErrors) {
    kxt::TempDir dir;
    const std::string good = pattern_clip(dir, "good.mp4", 1);
    const std::string text = dir / "notes.mp4";
    kxt::write_file(text, "this is not a video\n");
    const std::string audio = dir / "tone.m4a";
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=f=440:d=1 -c:a aac " + audio));
    const std::string photo = dir / "photo.png";
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=s=64x64:d=0.04 -frames:v 1 " + photo));
    const std::string file_as_dir = text + "/out.mp4";
    const std::string fifo = dir / "pipe.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir / "folder.mp4";
    fs::create_directory(folder);
    const struct { std::string input, output, error; } cases[] = {
        {dir / "missing.mp4", dir / "o1.mp4", "Video file not found: " + dir / "missing.mp4"},
        {fifo, dir / "o8.mp4", "Video input is not a regular file: " + fifo},
        {folder, dir / "o9.mp4", "Video input is a directory: " + folder},
        {text, dir / "o2.mp4", "Not a video file: " + text},
        {photo, dir / "o3.mp4", "Not a video file: " + photo},
        {audio, dir / "o4.mp4", "No video stream in: " + audio},
        {good, dir / "o5.avi",
         "Unsupported video output extension: " + dir / "o5.avi" + " (use .mp4, .mkv, .mov or .webm)"},
        {good, dir / "o6", "Unsupported video output extension: " + dir / "o6" + " (use .mp4, .mkv, .mov or .webm)"},
        {good, file_as_dir, "Cannot write video " + file_as_dir + ": not found"},
        {good, dir / "no/such/dir/o7.mp4", "Cannot write video " + dir / "no/such/dir/o7.mp4" +
                                               ": cannot create a file in its directory: No such file or directory"},
        {good, folder, "Cannot write video " + folder + ": is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input + " -> " + c.output);
        EXPECT_EQ(kx_video_transcode(c.input.c_str(), c.output.c_str(), 1, nullptr, nullptr, {},
                                     nullptr), -1);
        EXPECT_EQ(std::string(kestrix_get_error()), c.error);
        if (c.output != folder) expect_no_output(c.output);
    }
}

TEST(VideoIo, UndecodableFrameIsSkippedWithAWarning) {
    kxt::TempDir dir;
    const std::string in = dir / "mjpeg.mkv";
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=s=640x360:r=25:d=0.4 -c:v mjpeg " + in));
    // Blank the start of the sixth picture (its JPEG start marker and headers).
    std::string bytes = kxt::read_file(in);
    size_t at = 0;
    for (int i = 0; i < 6; ++i) at = bytes.find("\xFF\xD8\xFF", i == 0 ? 0 : at + 3);
    ASSERT_NE(at, std::string::npos);
    std::fill(bytes.begin() + at, bytes.begin() + at + 600, '\0');
    kxt::write_file(in, bytes);

    const std::string out = dir / "out.mp4";
    kx_progress progress;
    std::atomic<int64_t> &done = progress.done;
    int rc = 0;
    const std::string err = kxt::capture_stderr([&] {
        rc = kx_video_transcode(in.c_str(), out.c_str(), 1, nullptr, nullptr, {}, &progress);
    });
    ASSERT_EQ(rc, 0) << kestrix_get_error();
    EXPECT_EQ(done.load(), 9);
    EXPECT_EQ(probe(out).video_pts.size(), 9u);
    EXPECT_NE(err.find("[kestrix] video: " + in + ": undecodable frame skipped (1 so far): "), std::string::npos)
        << err;

    // With every picture blanked there is nothing to write: an error, and no file.
    for (at = bytes.find("\xFF\xD8\xFF"); at != std::string::npos; at = bytes.find("\xFF\xD8\xFF", at))
        std::fill(bytes.begin() + at, bytes.begin() + at + 600, '\0');
    kxt::write_file(in, bytes);
    const std::string none = dir / "none.mp4";
    kxt::capture_stderr([&] {
        rc = kx_video_transcode(in.c_str(), none.c_str(), 1, nullptr, nullptr, {}, nullptr);
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(std::string(kestrix_get_error()), "No decodable video frame in: " + in);
    expect_no_output(none);
}

TEST(VideoIo, OtherStreamsCopiedReencodedOrDropped) {
    kxt::TempDir dir;
    const std::string srt = dir / "s.srt";
    kxt::write_file(srt, "1\n00:00:00,000 --> 00:00:00,500\nhello\n");
    char inputs[256];
    snprintf(inputs, sizeof inputs, kPattern, 1, 1);
    const std::string in = dir / "in.mkv";
    ASSERT_TRUE(ffmpeg(inputs + std::string("-i ") + srt + " -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast"
                       " -c:a pcm_s16le -c:s srt " + in));
    const double audio_seconds = probe(in).audio_seconds;
    {  // Matroska stores no frame count: the reader estimates it from duration and rate
        kx_video_reader_ptr r(kx_video_reader_open(in.c_str()));
        ASSERT_TRUE(r);
        EXPECT_TRUE(kx_video_reader_info(r.get())->frame_count_estimated);
        EXPECT_EQ(kx_video_reader_info(r.get())->frame_count, 25);
    }

    // Matroska takes both as they are.
    const std::string mkv = dir / "out.mkv";
    ASSERT_EQ(kx_video_transcode(in.c_str(), mkv.c_str(), 1, nullptr, nullptr, {}, nullptr), 0);
    EXPECT_EQ(probe(mkv).other_codecs, (std::vector<AVCodecID>{AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_SUBRIP}));

    // MP4 takes neither: the sound becomes AAC of the same length, the subtitles go with a line each.
    const std::string mp4 = dir / "out.mp4";
    int rc = 0;
    const std::string err = kxt::capture_stderr([&] {
        rc = kx_video_transcode(in.c_str(), mp4.c_str(), 1, nullptr, nullptr, {}, nullptr);
    });
    ASSERT_EQ(rc, 0) << kestrix_get_error();
    const probe_result p = probe(mp4);
    EXPECT_EQ(p.other_codecs, (std::vector<AVCodecID>{AV_CODEC_ID_AAC}));
    EXPECT_NEAR(p.audio_seconds, audio_seconds, 0.03);
    EXPECT_EQ(kxt::lines(err), (std::vector<std::string>{
        "[kestrix] video: " + mp4 + ": audio stream 1 (pcm_s16le) re-encoded to aac for .mp4",
        "[kestrix] video: " + mp4 + ": subtitle stream 2 (subrip) cannot be stored in .mp4, dropped"}));
}

// Sound the MP4 and MOV muxers list but do not write as it is (FLAC; Opus in MOV) becomes AAC,
// beside the streams they store as they are; subtitles they cannot hold go with a line each.
TEST(VideoIo, EveryAudioStreamReachesMp4AndMov) {
    kxt::TempDir dir;
    const std::string srt = dir / "s.srt";
    kxt::write_file(srt, "1\n00:00:00,000 --> 00:00:00,500\nhello\n");
    const std::string in = dir / "many.mkv";
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=s=320x180:r=25:d=1 -f lavfi -i sine=f=440:d=1 -i " + srt +
                       " -map 0 -map 1 -map 1 -map 1 -map 2 -map 2 -c:v libx264 -preset ultrafast"
                       " -c:a:0 aac -c:a:1 libopus -c:a:2 flac -c:s srt " + in));
    const struct { const char *ext; std::vector<AVCodecID> streams; int reencoded, dropped; } cases[] = {
        {".mp4", {AV_CODEC_ID_AAC, AV_CODEC_ID_OPUS, AV_CODEC_ID_AAC}, 1, 2},
        {".mov", {AV_CODEC_ID_AAC, AV_CODEC_ID_AAC, AV_CODEC_ID_AAC}, 2, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ext);
        const std::string out = dir / (std::string("out") + c.ext);
        int rc = 0;
        const std::string err = kxt::capture_stderr([&] {
            rc = kx_video_transcode(in.c_str(), out.c_str(), 1, nullptr, nullptr, {}, nullptr);
        });
        ASSERT_EQ(rc, 0) << kestrix_get_error();
        const probe_result p = probe(out);
        EXPECT_EQ(p.other_codecs, c.streams);
        EXPECT_NEAR(p.audio_seconds, 1.0, 0.05);
        EXPECT_EQ(decoded_frames(out), 25);
        int reencoded = 0, dropped = 0;
        for (const std::string &line : kxt::lines(err)) {
            reencoded += line.find("re-encoded to aac for " + std::string(c.ext)) != std::string::npos;
            dropped += line.find("subtitle stream") != std::string::npos && line.find("dropped") != std::string::npos;
        }
        EXPECT_EQ(reencoded, c.reencoded) << err;
        EXPECT_EQ(dropped, c.dropped) << err;
    }
}

// Two MPEG-TS files joined end to end: the second one's timestamps start again from where the
// first one's did; the video goes on where the first one ended, sound and picture together.
TEST(VideoIo, JoinedTransportStreamsGoOn) {
    kxt::TempDir dir;
    const std::string a = pattern_clip(dir, "a.ts", 1), b = pattern_clip(dir, "b.ts", 1);
    const std::string joined = dir / "joined.ts";
    kxt::write_file(joined, kxt::read_file(a) + kxt::read_file(b));
    for (const char *ext : {".mp4", ".mkv"}) {
        SCOPED_TRACE(ext);
        const std::string out = dir / (std::string("out") + ext);
        ASSERT_EQ(kx_video_transcode(joined.c_str(), out.c_str(), 1, nullptr, nullptr, {}, nullptr), 0)
            << kestrix_get_error();
        const probe_result p = probe(out);
        ASSERT_EQ(p.video_pts.size(), 50u);
        for (size_t i = 1; i < p.video_pts.size(); ++i)
            EXPECT_NEAR(p.video_pts[i] - p.video_pts[i - 1], 0.04, 0.0015) << "frame " << i;
        EXPECT_NEAR(p.audio_seconds, 2.0, 0.1);
        EXPECT_EQ(decoded_frames(out), 50);
    }
}

TEST(VideoIo, EncoderSetting) {
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 1);
    const std::string low = dir / "low.mp4", high = dir / "high.mp4", vp9 = dir / "vp9.mkv";
    kx_video_encoding crf40;
    crf40.crf = 40;
    ASSERT_EQ(kx_video_transcode(in.c_str(), low.c_str(), 1, nullptr, nullptr, crf40, nullptr), 0);
    ASSERT_EQ(kx_video_transcode(in.c_str(), high.c_str(), 1, nullptr, nullptr, {}, nullptr), 0);
    EXPECT_LT(fs::file_size(low) * 2, fs::file_size(high));  // CRF 40 against the default 18
    kx_video_encoding vp9_30;
    snprintf(vp9_30.codec, sizeof vp9_30.codec, "libvpx-vp9");
    vp9_30.crf = 30;
    ASSERT_EQ(kx_video_transcode(in.c_str(), vp9.c_str(), 1, nullptr, nullptr, vp9_30, nullptr), 0)
        << kestrix_get_error();
    EXPECT_EQ(probe(vp9).video_codec, AV_CODEC_ID_VP9);
    const std::string none = dir / "none.mp4";
    kx_video_encoding missing;
    snprintf(missing.codec, sizeof missing.codec, "no-such-encoder");
    EXPECT_EQ(kx_video_transcode(in.c_str(), none.c_str(), 1, nullptr, nullptr, missing, nullptr), -1);
    EXPECT_STREQ(kestrix_get_error(), "Video encoder not available: no-such-encoder");
    expect_no_output(none);
}

}  // namespace
