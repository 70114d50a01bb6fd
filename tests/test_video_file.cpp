// Video-file jobs: the swap session and the frame jobs on clips made with the ffmpeg program,
// on the demo models (their detector finds one face at the frame's centre, their swapper mixes
// the source face in), checked through libavformat and the reader.
#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "internal.h"
#include "test_util.h"
#include "video_probe.h"

namespace {

namespace fs = std::filesystem;
using kxt::TempDir;

const std::string kDemo = KX_DEMO_MODEL_DIR;

class VideoFile : public ::testing::Test {
protected:
    void SetUp() override {
        kestrix_set_log_callback([](int, const char *, void *) {}, nullptr);
        ASSERT_EQ(kestrix_init(kDemo.c_str()), 0) << kestrix_get_error();
    }
    void TearDown() override {
        face_swap_video_cleanup();
        kestrix_shutdown();
        kestrix_set_log_callback(nullptr, nullptr);
    }
    // A source face image: a detailed picture the demo detector scores.
    std::string source(const TempDir &dir) {
        kxt::Image im = kxt::make_image(256, 256, [](int x, int y, int c) {
            return c == 0 ? 200 : ((x ^ y) * (c + 3)) & 255;
        });
        const std::string path = dir / "source.png";
        EXPECT_EQ(kx_image_save(im.get(), path.c_str()), 0);
        return path;
    }
};

// Every decoded frame of `path`, in order.
std::vector<kxt::Image> frames_of(const std::string &path) {
    std::vector<kxt::Image> out;
    kx_video_reader_ptr r(kx_video_reader_open(path.c_str()));
    if (!r) return out;
    kx_image *im = nullptr;
    while (kx_video_reader_read(r.get(), &im, nullptr) == 1) {
        out.emplace_back(kx_image_clone(im));
    }
    kx_image_free(im);
    return out;
}

// Mean absolute difference of two equal-size frames inside [x0, x1) x [y0, y1).
double region_diff(const kx_image *a, const kx_image *b, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = ((size_t)y * a->width + x) * 3 + c;
                sum += std::abs(a->data[i] - b->data[i]);
            }
    return sum / ((double)(x1 - x0) * (y1 - y0) * 3);
}

TEST_F(VideoFile, SwapChangesTheFaceOfEveryFrameAndKeepsTimingAndSound) {
    TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 2);
    const std::string out = dir / "out.mp4";
    ASSERT_EQ(face_swap_video_init(source(dir).c_str()), 0) << kestrix_get_error();
    ASSERT_EQ(face_swap_video_file(in.c_str(), out.c_str(), 0), 0) << kestrix_get_error();
    EXPECT_EQ(face_swap_video_progress(), 50);
    EXPECT_EQ(face_swap_video_total(), 50);

    const probe_result a = probe(in), b = probe(out);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.video_pts, a.video_pts);
    EXPECT_EQ(b.width, 640);
    EXPECT_EQ(b.rate.num * a.rate.den, a.rate.num * b.rate.den);
    EXPECT_EQ(b.video_codec, AV_CODEC_ID_H264);
    ASSERT_EQ(b.other_codecs.size(), 1u);
    EXPECT_NEAR(b.audio_seconds, a.audio_seconds, 0.05);

    const std::vector<kxt::Image> before = frames_of(in), after = frames_of(out);
    ASSERT_EQ(after.size(), 50u);
    for (size_t i : {0, 25, 49}) {  // early, middle and late frames
        EXPECT_GT(region_diff(before[i].get(), after[i].get(), 280, 140, 360, 220), 12.0) << "frame " << i;
        EXPECT_LT(region_diff(before[i].get(), after[i].get(), 0, 0, 80, 60), 3.0) << "frame " << i;
    }
}

TEST_F(VideoFile, FrameJobsKeepTimestampsAndScaleTheSize) {
    TempDir dir;
    const std::string in = dir / "vfr.mkv";
    // 10 frames 40 ms apart, then 10 frames 100 ms apart.
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=s=320x180:r=25:d=0.8 -vf \"settb=1/1000,setpts='if(lt(N,10),N*0.04,0.4+(N-10)*0.1)/TB'\""
                       " -fps_mode passthrough -c:v libx264 -preset ultrafast " + in));
    const probe_result src = probe(in);
    ASSERT_EQ(src.video_pts.size(), 20u);
    const struct { int mode, scale, width; const char *ext; } cases[] = {
        {2, 2, 640, ".mkv"}, {1, 2, 320, ".webm"}};
    for (const auto &c : cases) {
        const std::string out = dir / (std::string("out") + c.ext);
        ASSERT_EQ(frame_process_video_file(in.c_str(), out.c_str(), c.mode, c.scale, 100), 0) << kestrix_get_error();
        const probe_result p = probe(out);
        EXPECT_EQ(p.width, c.width) << c.ext;
        ASSERT_EQ(p.video_pts.size(), src.video_pts.size()) << c.ext;
        for (size_t i = 0; i < p.video_pts.size(); ++i) EXPECT_NEAR(p.video_pts[i], src.video_pts[i], 0.0011) << i;
        EXPECT_EQ(frame_process_video_progress(), 20);
    }
}

TEST_F(VideoFile, CancelLeavesAPlayableShorterVideo) {
    TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 4);
    const std::string out = dir / "part.mp4";
    std::atomic<int> rc{-2};
    std::thread job([&] { rc = frame_process_video_file(in.c_str(), out.c_str(), 2, 4, 100); });
    // This job's own count: the total of 100 frames is set once its progress was reset (an
    // earlier job's count, or a cancel before the reset, would not be this job's).
    while ((frame_process_video_total() != 100 || frame_process_video_progress() < 5) && rc == -2)
        std::this_thread::yield();
    frame_process_video_cancel();
    job.join();
    ASSERT_EQ(rc, 1);
    const int64_t done = frame_process_video_progress();
    EXPECT_GE(done, 5);
    EXPECT_LT(done, 100);
    EXPECT_EQ(decoded_frames(out), done);
    EXPECT_EQ(probe(out).width, 2560);
    EXPECT_EQ(temp_files_beside(out), std::vector<std::string>{});
}

TEST_F(VideoFile, BadRequestsAreClearErrorsAndLeaveNothing) {
    TempDir dir;
    const std::string clip = pattern_clip(dir, "in.mp4", 1);
    kxt::write_file(dir / "text.mp4", "not a video at all");
    const struct { const char *what; std::string input, output; int mode, scale; const char *error; } cases[] = {
        {"no swap session", clip, dir / "a.mp4", -1, 0, "Video swap not initialized"},
        {"not a video", dir / "text.mp4", dir / "b.mp4", 1, 2, ""},
        {"unknown extension", clip, dir / "c.avi", 1, 2, ""},
        {"invalid mode", clip, dir / "d.mp4", 7, 2, "Invalid mode: 7"},
        {"upscale by 3", clip, dir / "e.mp4", 2, 3, "Unsupported scale: 3 (use 2 or 4)"},
        {"missing output directory", clip, dir / "no/f.mp4", 1, 2, ""},
    };
    for (const auto &c : cases) {
        const int rc = c.mode < 0 ? face_swap_video_file(c.input.c_str(), c.output.c_str(), 0)
                                  : frame_process_video_file(c.input.c_str(), c.output.c_str(), c.mode, c.scale, 100);
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_NE(std::string(kestrix_get_error()), "") << c.what;
        EXPECT_NE(std::string(kestrix_get_error()).find(c.error), std::string::npos) << c.what << ": " << kestrix_get_error();
        expect_no_output(c.output);
    }
}

}  // namespace

namespace {

// The engine's pixel budget (max-pixels) reaches video jobs: a frame above it, or an upscaled
// frame above it, is refused with KESTRIX_E_LIMIT before any work, leaving nothing.
TEST_F(VideoFile, PixelBudgetRefusesLargeFramesWithItsCode) {
    TempDir dir;
    const std::string clip = pattern_clip(dir, "in.mp4", 1);
    const struct { int64_t budget; int mode, scale; const char *text; } cases[] = {
        {640 * 360 - 1, 1, 2, "are 640x360, above the pixel budget of 230399 pixels"},
        {640 * 360 * 2, 2, 2, "would be 1280x720, above the pixel budget of 460800 pixels"},
    };
    for (const auto &c : cases) {
        kestrix_set_max_image_pixels(c.budget);
        const std::string out = dir / "out.mp4";
        EXPECT_EQ(frame_process_video_file(clip.c_str(), out.c_str(), c.mode, c.scale, 100), -1);
        EXPECT_EQ(kestrix_error_code(), KESTRIX_E_LIMIT) << kestrix_get_error();
        EXPECT_NE(std::string(kestrix_get_error()).find(c.text), std::string::npos) << kestrix_get_error();
        expect_no_output(out);
    }
    kestrix_set_max_image_pixels(int64_t(1) << 28);
    EXPECT_EQ(frame_process_video_file(clip.c_str(), (dir / "ok.mp4").c_str(), 1, 2, 100), 0) << kestrix_get_error();
}

}  // namespace
