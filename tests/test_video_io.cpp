// Video file layer: clips made with the ffmpeg program, transcoded through the reader and writer,
// and the results checked through libavformat (frames, rate, size, timestamps, audio, tags).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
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
        EXPECT_FALSE(fs::exists(out + ".part"));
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

// Writes a rotation into the first track header of an MP4 written by ffmpeg (version 0 box).
bool set_mp4_rotation_90(const std::string &path) {
    std::string bytes = kxt::read_file(path);
    const size_t at = bytes.find("tkhd");
    if (at == std::string::npos || bytes[at + 4] != 0) return false;
    const size_t matrix = at + 4 + 40;  // version/flags, times, id, duration, layer, volume
    const int32_t m[9] = {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; ++i)
        for (int b = 0; b < 4; ++b) bytes[matrix + i * 4 + b] = (char)((uint32_t)m[i] >> (24 - 8 * b));
    kxt::write_file(path, bytes);
    return true;
}

TEST(VideoIo, RotationTagIsKept) {
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "rot.mp4", 1);
    ASSERT_TRUE(set_mp4_rotation_90(in));
    const double rotation = probe(in).rotation;
    ASSERT_NEAR(std::fabs(rotation), 90.0, 0.01);
    {
        kx_video_reader_ptr r(kx_video_reader_open(in.c_str()));
        ASSERT_TRUE(r);
        EXPECT_EQ(kx_video_reader_info(r.get())->rotation, (int)lrint(rotation));
    }
    for (const char *ext : {".mp4", ".mov"}) {
        const std::string out = dir / (std::string("out") + ext);
        ASSERT_EQ(kx_video_transcode(in.c_str(), out.c_str(), 1, nullptr, nullptr, {}, nullptr), 0);
        const probe_result p = probe(out);
        EXPECT_NEAR(p.rotation, rotation, 0.01) << ext;
        EXPECT_EQ(p.width, 640) << ext;  // stored size unchanged: players rotate
    }
    // Matroska has no place for it in this FFmpeg: said, not silently lost.
    const std::string mkv = dir / "out.mkv";
    int rc = 0;
    const std::string err = kxt::capture_stderr([&] {
        rc = kx_video_transcode(in.c_str(), mkv.c_str(), 1, nullptr, nullptr, {}, nullptr);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kxt::lines(err), (std::vector<std::string>{"[kestrix] video: " + mkv + ": rotation of " +
                                                         std::to_string(lrint(rotation)) +
                                                         " degrees cannot be stored in .mkv, dropped"}));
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
    EXPECT_FALSE(fs::exists(out + ".part"));
}

TEST(VideoIo, AbandonedWriterLeavesNothing) {
    kxt::TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 1);
    const std::string out = dir / "out.mp4";
    kx_video_reader_ptr r(kx_video_reader_open(in.c_str()));
    ASSERT_TRUE(r);
    kx_video_writer_ptr w(kx_video_writer_open(out.c_str(), r.get(), 640, 360));
    ASSERT_TRUE(w);
    kx_video_reader_forward(r.get(), w.get());
    kx_image *im = nullptr;
    int64_t pts = 0;
    for (int i = 0; i < 5 && kx_video_reader_read(r.get(), &im, &pts) == 1; ++i)
        ASSERT_EQ(kx_video_writer_write(w.get(), im, pts), 0);
    kx_image_free(im);
    EXPECT_TRUE(fs::exists(out + ".part"));  // the data goes to the temporary name meanwhile
    EXPECT_FALSE(fs::exists(out));
    w.reset();
    expect_no_output(out);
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
    const struct { std::string input, output, error; } cases[] = {
        {dir / "missing.mp4", dir / "o1.mp4", "Video file not found: " + dir / "missing.mp4"},
        {text, dir / "o2.mp4", "Not a video file: " + text},
        {photo, dir / "o3.mp4", "Not a video file: " + photo},
        {audio, dir / "o4.mp4", "No video stream in: " + audio},
        {good, dir / "o5.avi",
         "Unsupported video output extension: " + dir / "o5.avi" + " (use .mp4, .mkv, .mov or .webm)"},
        {good, dir / "o6", "Unsupported video output extension: " + dir / "o6" + " (use .mp4, .mkv, .mov or .webm)"},
        {good, file_as_dir, "Cannot write video " + file_as_dir + ": Not a directory"},
        {good, dir / "no/such/dir/o7.mp4", "Cannot write video " + dir / "no/such/dir/o7.mp4" +
                                               ": No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input + " -> " + c.output);
        EXPECT_EQ(kx_video_transcode(c.input.c_str(), c.output.c_str(), 1, nullptr, nullptr, {}, nullptr), -1);
        EXPECT_EQ(std::string(kestrix_get_error()), c.error);
        expect_no_output(c.output);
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
