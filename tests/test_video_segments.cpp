// Range jobs, segments and their join, and keyframe lists, on clips made with the ffmpeg program
// (keyframes every 2 s, B-frames, a tone) and the demo colorizer: a joined set of segments is the
// one-machine job, a trimmed job keeps exactly its frames and their sound.
#include <cmath>
#include <string>
#include <vector>

#include "internal.h"
#include "test_util.h"
#include "video_probe.h"
#include "video/video_segments.h"

namespace {

namespace fs = std::filesystem;
using kxt::TempDir;

const std::string kDemo = KX_DEMO_MODEL_DIR;
constexpr double kMinPsnr = 40.0;  // encoder noise between two encodes of the same frames

// 320x240 at 25 fps with a tone, a keyframe every 2 s and B-frames (the reordering a seek meets).
std::string clip(const TempDir &dir, const std::string &name, int seconds, const std::string &size = "320x240") {
    const std::string path = dir / name;
    EXPECT_TRUE(ffmpeg("-f lavfi -i testsrc2=s=" + size + ":r=25:d=" + std::to_string(seconds) +
                       " -f lavfi -i sine=f=440:d=" + std::to_string(seconds) +
                       " -c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -bf 2"
                       " -c:a aac -shortest " + path));
    return path;
}

std::vector<kxt::Image> frames_of(const std::string &path) {
    std::vector<kxt::Image> out;
    kx_video_reader_ptr r(kx_video_reader_open(path.c_str()));
    if (!r) return out;
    kx_image *im = nullptr;
    while (kx_video_reader_read(r.get(), &im, nullptr) == 1) out.emplace_back(kx_image_clone(im));
    kx_image_free(im);
    return out;
}

// A job record over frames [start_frame, end_frame) or seconds [start_s, end_s).
kestrix_job_params range_job(int64_t start_frame, int64_t end_frame, double start_s, double end_s) {
    kestrix_job_params job;
    kestrix_job_params_init(&job);
    job.start_frame = start_frame;
    job.end_frame = end_frame;
    job.start_seconds = start_s;
    job.end_seconds = end_s;
    return job;
}

double psnr(const kx_image *a, const kx_image *b) {
    if (a->width != b->width || a->height != b->height) return 0;
    const size_t n = (size_t)a->width * a->height * 3;
    double sse = 0;
    for (size_t i = 0; i < n; ++i) sse += (double)(a->data[i] - b->data[i]) * (a->data[i] - b->data[i]);
    return sse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * (double)n / sse);
}

// The first audio stream's packets: timestamp (seconds) and size, in file order.
std::vector<std::pair<double, int>> audio_packets(const std::string &path) {
    std::vector<std::pair<double, int>> out;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(fmt, nullptr);
    const int a = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    AVPacket *p = av_packet_alloc();
    while (a >= 0 && av_read_frame(fmt, p) >= 0) {
        if (p->stream_index == a) out.emplace_back(p->pts * av_q2d(fmt->streams[a]->time_base), p->size);
        av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&fmt);
    return out;
}

class VideoSegments : public ::testing::Test {
protected:
    void SetUp() override {
        kestrix_set_log_callback([](int, const char *, void *) {}, nullptr);
        engine = kestrix_engine_new(kDemo.c_str(), nullptr);
        ASSERT_NE(engine, nullptr) << kestrix_get_error();
    }
    void TearDown() override {
        kestrix_engine_free(engine);
        kestrix_set_log_callback(nullptr, nullptr);
    }
    // The demo colorizer on the frames of `job` (null: all) of `in`.
    int colorize(const std::string &in, const std::string &out, const kestrix_job_params *job) {
        return kestrix_process_video(engine, in.c_str(), out.c_str(), KESTRIX_MODE_COLORIZE, 2, 100, job);
    }
    kestrix_engine *engine = nullptr;
};

TEST_F(VideoSegments, KeyframesComeFromTheIndexAtTheirShownTimes) {
    TempDir dir;
    const std::string in = clip(dir, "in.mp4", 6);
    EXPECT_EQ(kestrix_video_keyframes(in.c_str(), nullptr, 0), 3);
    double keys[8] = {-1, -1, -1, -1};
    ASSERT_EQ(kestrix_video_keyframes(in.c_str(), keys, 2), 3);
    EXPECT_DOUBLE_EQ(keys[0], 0.0);
    EXPECT_DOUBLE_EQ(keys[1], 2.0);  // the keyframe shown at 2 s, not its earlier decode time
    EXPECT_EQ(keys[2], -1);          // past the capacity: untouched
    EXPECT_EQ(kestrix_video_keyframes((dir / "missing.mp4").c_str(), keys, 8), -1);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_NOT_FOUND);
}

// The frame at a time, found by seeking: the same picture as decoding from the top, on the
// keyframes, between them and in the last group; past the last frame there is none.
TEST_F(VideoSegments, FrameAtATimeIsTheFrameDecodedFromTheTop) {
    TempDir dir;
    const std::string in = clip(dir, "in.mp4", 6);
    const std::vector<kxt::Image> all = frames_of(in);
    ASSERT_EQ(all.size(), 150u);
    const struct { double t; int frame; } cases[] = {
        {0.0, 0}, {0.01, 0}, {1.01, 25}, {2.0, 50}, {2.53, 63}, {3.97, 99}, {4.77, 119}, {5.97, 149}};
    for (const auto &c : cases) {
        kx_image *got = nullptr;
        ASSERT_EQ(kx_video_frame_at(in.c_str(), c.t, &got), 1) << c.t << ": " << kestrix_get_error();
        kxt::Image owned(got);
        EXPECT_EQ(psnr(owned.get(), all[(size_t)c.frame].get()), 99.0) << "at " << c.t << " s, frame " << c.frame;
    }
    kx_image *none = nullptr;
    EXPECT_EQ(kx_video_frame_at(in.c_str(), 5.99, &none), 0);
    kx_image_free(none);
    EXPECT_EQ(kx_video_frame_at((dir / "missing.mp4").c_str(), 1.0, &none), -1);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_NOT_FOUND);
}

// Segments on the keyframes and off them (a split inside a group of pictures, another one frame
// before a keyframe), joined: the one-machine job's frames, timestamps and sound.
TEST_F(VideoSegments, JoinedSegmentsAreTheWholeJob) {
    TempDir dir;
    // A finer encoding than the default, so the comparison sees the join and not the encoder's
    // noise on the fresh keyframes of the splits off the keyframes (39.7 dB at the default).
    ASSERT_EQ(kestrix_engine_set_option(engine, "crf", "14"), 0) << kestrix_get_error();
    const std::string in = clip(dir, "in.mp4", 6);
    const std::string whole = dir / "whole.mp4";
    ASSERT_EQ(colorize(in, whole, nullptr), 0) << kestrix_get_error();
    const probe_result want = probe(whole);
    const auto want_audio = audio_packets(whole);
    const std::vector<kxt::Image> want_frames = frames_of(whole);
    ASSERT_EQ(want_frames.size(), 150u);
    ASSERT_FALSE(want_audio.empty());

    const std::vector<std::vector<double>> plans = {{0, 2, 4}, {0, 1.48, 3.96, 5.2}, {0}};
    for (size_t plan = 0; plan < plans.size(); ++plan) {
        const std::vector<double> &splits = plans[plan];
        std::vector<std::string> parts;
        size_t frames = 0;
        for (size_t i = 0; i < splits.size(); ++i) {
            kestrix_job_params job;
            kestrix_job_params_init(&job);
            job.segment = 1;
            job.start_seconds = splits[i];
            job.end_seconds = i + 1 < splits.size() ? splits[i + 1] : 0;
            parts.push_back(dir / ("part" + std::to_string(plan) + "_" + std::to_string(i) + ".mp4"));
            ASSERT_EQ(colorize(in, parts.back(), &job), 0) << kestrix_get_error();
            const probe_result p = probe(parts.back());
            EXPECT_TRUE(p.other_codecs.empty()) << "a segment holds the video alone";
            ASSERT_FALSE(p.video_pts.empty());
            EXPECT_NEAR(p.video_pts.front(), want.video_pts[frames], 1e-6) << "original timestamps";
            frames += p.video_pts.size();
        }
        EXPECT_EQ(frames, 150u) << "plan " << plan;
        std::vector<const char *> names;
        for (const std::string &s : parts) names.push_back(s.c_str());
        const std::string joined = dir / ("joined" + std::to_string(plan) + ".mp4");
        ASSERT_EQ(kestrix_video_join(names.data(), (int)names.size(), in.c_str(), joined.c_str(), nullptr), 0)
            << kestrix_get_error();
        const probe_result got = probe(joined);
        EXPECT_EQ(got.video_pts, want.video_pts) << "plan " << plan;
        EXPECT_EQ(got.time_base.den, want.time_base.den);
        EXPECT_EQ(audio_packets(joined), want_audio) << "plan " << plan;
        const std::vector<kxt::Image> got_frames = frames_of(joined);
        ASSERT_EQ(got_frames.size(), want_frames.size());
        double worst = 99;
        size_t at = 0;
        for (size_t i = 0; i < got_frames.size(); ++i) {
            const double q = psnr(got_frames[i].get(), want_frames[i].get());
            if (q < worst) worst = q, at = i;
        }
        EXPECT_GE(worst, kMinPsnr) << "plan " << plan << ", frame " << at;
    }
}

// A trimmed job in segments: the join with the job's range is the trimmed job on one machine.
TEST_F(VideoSegments, JoinedSegmentsOfARangeAreTheTrimmedJob) {
    TempDir dir;
    const std::string in = clip(dir, "in.mp4", 6);
    kestrix_job_params range;
    kestrix_job_params_init(&range);
    range.start_seconds = 1.0;
    range.end_seconds = 4.6;
    const std::string trimmed = dir / "trimmed.mp4";
    ASSERT_EQ(colorize(in, trimmed, &range), 0) << kestrix_get_error();
    const double splits[] = {1.0, 2.0, 4.0, 4.6};
    std::vector<std::string> parts;
    for (int i = 0; i < 3; ++i) {
        kestrix_job_params job = range;
        job.segment = 1;
        job.start_seconds = splits[i];
        job.end_seconds = splits[i + 1];
        parts.push_back(dir / ("part" + std::to_string(i) + ".mp4"));
        ASSERT_EQ(colorize(in, parts.back(), &job), 0) << kestrix_get_error();
    }
    const char *names[] = {parts[0].c_str(), parts[1].c_str(), parts[2].c_str()};
    const std::string joined = dir / "joined.mkv";
    ASSERT_EQ(kestrix_video_join(names, 3, in.c_str(), joined.c_str(), &range), 0) << kestrix_get_error();
    const probe_result want = probe(trimmed), got = probe(joined);
    ASSERT_EQ(got.video_pts.size(), 90u);
    ASSERT_EQ(got.video_pts.size(), want.video_pts.size());
    for (size_t i = 0; i < got.video_pts.size(); ++i) EXPECT_NEAR(got.video_pts[i], want.video_pts[i], 0.0011) << i;
    EXPECT_NEAR(got.audio_seconds, want.audio_seconds, 0.03);
    const auto a = audio_packets(trimmed), b = audio_packets(joined);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].second, b[i].second) << "audio packet " << i;
}

// A trimmed job: exactly the frames of the range (by number and by seconds), from 0, with the
// sound of the same span.
TEST_F(VideoSegments, TrimKeepsTheRightFramesAndTheirSound) {
    TempDir dir;
    const std::string in = clip(dir, "in.mp4", 6);
    const std::string whole = dir / "whole.mp4";
    ASSERT_EQ(colorize(in, whole, nullptr), 0) << kestrix_get_error();
    const std::vector<kxt::Image> all = frames_of(whole);
    ASSERT_EQ(all.size(), 150u);
    const struct { const char *what; int64_t start_frame, end_frame; double start_s, end_s; size_t first, count; } cases[] = {
        {"frames inside groups", 30, 80, 0, 0, 30, 50},
        {"seconds on keyframes", 0, 0, 2.0, 4.0, 50, 50},
        {"seconds between frames", 0, 0, 1.01, 2.5, 26, 37},
        {"from the start", 0, 40, 0, 0, 0, 40},
        {"to the end", 101, 0, 0, 0, 101, 49},
    };
    for (const auto &c : cases) {
        const kestrix_job_params job = range_job(c.start_frame, c.end_frame, c.start_s, c.end_s);
        const std::string out = dir / "trim.mp4";
        ASSERT_EQ(colorize(in, out, &job), 0) << c.what << ": " << kestrix_get_error();
        const probe_result p = probe(out);
        ASSERT_EQ(p.video_pts.size(), c.count) << c.what;
        const double offset = c.start_s > 0 ? c.first * 0.04 - c.start_s : 0;  // the first frame after the start
        EXPECT_NEAR(p.video_pts.front(), offset, 1e-6) << c.what;
        const double span = c.count * 0.04;
        EXPECT_NEAR(p.audio_seconds, span, 0.05) << c.what;
        const std::vector<kxt::Image> got = frames_of(out);
        ASSERT_EQ(got.size(), c.count);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_GE(psnr(got[i].get(), all[c.first + i].get()), kMinPsnr) << c.what << ", frame " << i;
    }
}

TEST_F(VideoSegments, BadRangesAndJoinsAreClearErrorsAndLeaveNothing) {
    TempDir dir;
    const std::string in = clip(dir, "in.mp4", 2);
    const struct { const char *what; int64_t sf, ef; double ss, es; const char *error; } ranges[] = {
        {"both kinds", 10, 20, 0.5, 0, "give frames or seconds, not both"},
        {"negative start", -5, 0, 0, 0, "must not be negative"},
        {"end before start", 30, 10, 0, 0, "must come after the start"},
        {"seconds reversed", 0, 0, 1.5, 1.0, "must come after the start"},
        {"past the last frame", 500, 0, 0, 0, "holds no frame of"},
        {"past the end in seconds", 0, 0, 30, 40, "holds no frame of"},
    };
    for (const auto &c : ranges) {
        const kestrix_job_params job = range_job(c.sf, c.ef, c.ss, c.es);
        const std::string out = dir / "out.mp4";
        EXPECT_EQ(colorize(in, out, &job), -1) << c.what;
        EXPECT_EQ(kestrix_error_code(), KESTRIX_E_ARGUMENT) << c.what;
        EXPECT_NE(std::string(kestrix_get_error()).find(c.error), std::string::npos) << c.what << ": " << kestrix_get_error();
        expect_no_output(out);
    }
    // A range of frames in which the job finds nothing to do (every frame passed through, as
    // a restoration that finds no face does) fails as the whole video does, with the reason, and
    // leaves no file that only looks like a result; passing some frames is no failure.
    struct pass { int64_t every; };
    const kx_video_frame_fn passing = [](const kx_image *in, kx_image **out, int64_t seq, void *ctx) {
        *out = kx_image_clone(in);
        if (seq % static_cast<pass *>(ctx)->every != 0) return 0;
        kx_fail(KESTRIX_E_NO_FACE, "No face detected in image");
        return 1;
    };
    kx_video_range part;
    part.start_seconds = 0.5;
    part.end_seconds = 1.5;
    const std::string restored = dir / "restored.mp4";
    for (const bool ranged : {false, true}) {
        pass all{1}, some{3};
        const kx_video_encoding enc;
        EXPECT_EQ(ranged ? kx_video_transcode_range(in.c_str(), restored.c_str(), 1, passing, &all, part, enc, nullptr, 2)
                         : kx_video_transcode(in.c_str(), restored.c_str(), 1, passing, &all, enc, nullptr, 2), -1) << ranged;
        EXPECT_EQ(kestrix_error_code(), KESTRIX_E_NO_FACE) << ranged << ": " << kestrix_get_error();
        EXPECT_NE(std::string(kestrix_get_error()).find("Every frame of"), std::string::npos) << kestrix_get_error();
        expect_no_output(restored);
        EXPECT_EQ(ranged ? kx_video_transcode_range(in.c_str(), restored.c_str(), 1, passing, &some, part, enc, nullptr, 2)
                         : kx_video_transcode(in.c_str(), restored.c_str(), 1, passing, &some, enc, nullptr, 2), 0)
            << ranged << ": " << kestrix_get_error();
        EXPECT_EQ(probe(restored).video_pts.size(), ranged ? 25u : 50u);
        fs::remove(restored);
        // A frame job that fails ends the video with its own reason and code.
        const kx_video_frame_fn failing = [](const kx_image *in, kx_image **out, int64_t seq, void *) {
            if (seq < 3) *out = kx_image_clone(in);
            else kx_fail(KESTRIX_E_MODEL, "the model gave no output");
            return seq < 3 ? 0 : -1;
        };
        EXPECT_EQ(ranged ? kx_video_transcode_range(in.c_str(), restored.c_str(), 1, failing, nullptr, part, enc, nullptr, 1)
                         : kx_video_transcode(in.c_str(), restored.c_str(), 1, failing, nullptr, enc, nullptr, 1), -1);
        EXPECT_EQ(kestrix_error_code(), KESTRIX_E_MODEL) << kestrix_get_error();
        EXPECT_STREQ(kestrix_get_error(), "Frame job failed at video frame 3: the model gave no output");
        expect_no_output(restored);
    }

    kestrix_job_params seg;
    kestrix_job_params_init(&seg);
    seg.segment = 1;
    seg.end_seconds = 1;
    const std::string a = dir / "a.mp4", b = dir / "b.mp4", other = dir / "other.mp4";
    ASSERT_EQ(colorize(in, a, &seg), 0) << kestrix_get_error();
    seg.start_seconds = 1;
    seg.end_seconds = 0;
    ASSERT_EQ(colorize(in, b, &seg), 0) << kestrix_get_error();
    seg.start_seconds = 0;
    ASSERT_EQ(colorize(clip(dir, "small.mp4", 1, "160x120"), other, &seg), 0) << kestrix_get_error();
    const std::string out = dir / "joined.mp4";
    const struct { const char *what; std::vector<std::string> parts; std::string original, output; int code; const char *error; } joins[] = {
        {"no segments", {}, in, out, KESTRIX_E_ARGUMENT, "no segments"},
        {"twice the same", {a, a}, in, out, KESTRIX_E_ARGUMENT, "before the end of the one before it"},
        {"out of order", {b, a}, in, out, KESTRIX_E_ARGUMENT, "before the end of the one before it"},
        {"another job's segment", {a, other}, in, out, KESTRIX_E_ARGUMENT, "does not match"},
        {"missing segment", {a, dir / "none.mp4"}, in, out, KESTRIX_E_NOT_FOUND, "not found"},
        {"onto the original", {a, b}, in, in, KESTRIX_E_ARGUMENT, "one of its inputs"},
        {"bad extension", {a, b}, in, dir / "joined.avi", KESTRIX_E_ARGUMENT, "Unsupported video output extension"},
    };
    const std::string before = kxt::read_file(in);
    for (const auto &c : joins) {
        std::vector<const char *> names;
        for (const std::string &s : c.parts) names.push_back(s.c_str());
        EXPECT_EQ(kestrix_video_join(names.data(), (int)names.size(), c.original.c_str(), c.output.c_str(), nullptr), -1) << c.what;
        EXPECT_EQ(kestrix_error_code(), c.code) << c.what;
        EXPECT_NE(std::string(kestrix_get_error()).find(c.error), std::string::npos) << c.what << ": " << kestrix_get_error();
        if (c.output != in) EXPECT_FALSE(fs::exists(c.output)) << c.what;
        size_t temps = 0;
        for (const auto &e : fs::directory_iterator(dir.path)) temps += e.path().string().find(".join") != std::string::npos;
        EXPECT_EQ(temps, 0u) << c.what;
    }
    EXPECT_EQ(kxt::read_file(in), before);
}

}  // namespace

namespace {

// The program's --start / --end: seconds or frame numbers, malformed values refused before any
// model loads (exit status 2), an empty range a failure (1).
TEST(VideoSegmentsProgram, StartAndEndTrimTheVideoCommands) {
    TempDir dir;
    const std::string in = clip(dir, "in.mp4", 4);
    const std::string out = dir / "out.mp4";
    const std::string run = std::string(KX_CLI_PATH) + " frames-video " + in + " " + out +
                            " --mode colorize -q --models " + KX_DEMO_MODEL_DIR + " ";
    const struct { const char *args; int status; size_t frames; double audio; } cases[] = {
        {"--start 1 --end 3", 0, 50, 2.0},
        {"--start 25f --end 40f", 0, 15, 0.6},
        {"--end 10f", 0, 10, 0.4},
        {"--start 1.5x", 2, 0, 0},
        {"--start 9", 1, 0, 0},
    };
    for (const auto &c : cases) {
        fs::remove(out);
        const int rc = std::system((run + c.args + " 2>/dev/null").c_str());
        ASSERT_TRUE(WIFEXITED(rc)) << c.args;
        EXPECT_EQ(WEXITSTATUS(rc), c.status) << c.args;
        if (c.status != 0) {
            expect_no_output(out);
            continue;
        }
        const probe_result p = probe(out);
        EXPECT_EQ(p.video_pts.size(), c.frames) << c.args;
        EXPECT_NEAR(p.audio_seconds, c.audio, 0.05) << c.args;
    }
}

}  // namespace
