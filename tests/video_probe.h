// Video test helpers: clips made with the ffmpeg program, and what libavformat and the reader
// see in a file.
#ifndef KESTRIX_VIDEO_PROBE_H
#define KESTRIX_VIDEO_PROBE_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_util.h"
#include "video/video_io.h"

namespace {

namespace fs = std::filesystem;

// Runs the ffmpeg program quietly; true when it succeeded.
bool ffmpeg(const std::string &args) {
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A 640x360 test pattern at 25 fps with a 440 Hz tone, `seconds` long.
const char kPattern[] = "-f lavfi -i testsrc2=s=640x360:r=25:d=%d -f lavfi -i sine=f=440:d=%d ";
std::string pattern_clip(const kxt::TempDir &dir, const std::string &name, int seconds,
                         const std::string &codecs = "-c:v libx264 -preset ultrafast -c:a aac") {
    char inputs[256];
    snprintf(inputs, sizeof inputs, kPattern, seconds, seconds);
    const std::string path = dir / name;
    EXPECT_TRUE(ffmpeg(inputs + codecs + " -shortest " + path)) << name;
    return path;
}

// What libavformat sees in a file.
struct probe_result {
    bool ok = false;
    int width = 0, height = 0;
    AVRational rate{0, 1};
    AVRational time_base{0, 1};
    AVCodecID video_codec = AV_CODEC_ID_NONE;
    std::vector<double> video_pts;          // seconds, presentation order
    std::vector<AVCodecID> other_codecs;    // non-video streams
    double audio_seconds = 0;               // first audio stream's end, from the first video frame
    int color_space = 0, color_range = 0, color_primaries = 0, color_transfer = 0;
    double rotation = 0;
};

probe_result probe(const std::string &path) {
    probe_result p;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return p;
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        return p;
    }
    const int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    int audio = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if ((int)i == v) continue;
        p.other_codecs.push_back(fmt->streams[i]->codecpar->codec_id);
        if (audio < 0 && fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = (int)i;
    }
    if (v >= 0) {
        const AVStream *s = fmt->streams[v];
        p.width = s->codecpar->width;
        p.height = s->codecpar->height;
        p.rate = s->avg_frame_rate;
        p.time_base = s->time_base;
        p.video_codec = s->codecpar->codec_id;
        p.color_space = s->codecpar->color_space;
        p.color_range = s->codecpar->color_range;
        p.color_primaries = s->codecpar->color_primaries;
        p.color_transfer = s->codecpar->color_trc;
        size_t size = 0;
        const uint8_t *m = av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, &size);
        if (m) p.rotation = av_display_rotation_get(reinterpret_cast<const int32_t *>(m));
    }
    double audio_first = -1, audio_end = 0;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        const AVStream *s = fmt->streams[pkt->stream_index];
        const double tb = av_q2d(s->time_base);
        if (pkt->stream_index == v) p.video_pts.push_back(pkt->pts * tb);
        if (pkt->stream_index == audio && pkt->pts != AV_NOPTS_VALUE) {
            if (audio_first < 0) audio_first = pkt->pts * tb;
            audio_end = std::max(audio_end, (pkt->pts + pkt->duration) * tb);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    std::sort(p.video_pts.begin(), p.video_pts.end());
    if (audio_first >= 0 && !p.video_pts.empty()) p.audio_seconds = audio_end - p.video_pts.front();
    avformat_close_input(&fmt);
    p.ok = v >= 0;
    return p;
}

// Frames the reader decodes from `path` (-1 when it cannot open it).
int64_t decoded_frames(const std::string &path) {
    kx_video_reader_ptr r(kx_video_reader_open(path.c_str()));
    if (!r) return -1;
    kx_image *im = nullptr;
    int64_t n = 0;
    while (kx_video_reader_read(r.get(), &im, nullptr) == 1) ++n;
    kx_image_free(im);
    return n;
}

// The first `count` frames of `path` as the ffmpeg program decodes them to RGB (display rotation
// applied, as players show them), each width x height x 3; empty when it fails.
std::vector<std::vector<uint8_t>> ffmpeg_rgb_frames(const kxt::TempDir &dir, const std::string &path, int count,
                                                    int width, int height) {
    std::vector<std::vector<uint8_t>> out;
    const std::string raw = dir / "frames.rgb";
    if (!ffmpeg("-i " + path + " -frames:v " + std::to_string(count) + " -f rawvideo -pix_fmt rgb24 " + raw))
        return out;
    const std::string bytes = kxt::read_file(raw);
    const size_t size = (size_t)width * height * 3;
    for (size_t at = 0; size > 0 && at + size <= bytes.size(); at += size)
        out.emplace_back(bytes.begin() + (long)at, bytes.begin() + (long)(at + size));
    return out;
}

// Mean absolute difference of an image and width x height x 3 bytes; 255 when the sizes differ.
double mean_diff(const kx_image *im, const std::vector<uint8_t> &bytes, int width, int height) {
    if (!im || im->width != width || im->height != height || bytes.size() != (size_t)width * height * 3) return 255;
    double sum = 0;
    for (size_t i = 0; i < bytes.size(); ++i) sum += std::abs((int)im->data[i] - (int)bytes[i]);
    return sum / (double)bytes.size();
}

// The hidden temporary files (".kestrix-*") in the directory of `path`.
inline std::vector<std::string> temp_files_beside(const std::string &path) {
    std::vector<std::string> found;
    std::error_code ec;
    const fs::path dir = fs::path(path).parent_path();
    for (auto it = fs::directory_iterator(dir.empty() ? fs::path(".") : dir, ec);
         !ec && it != fs::directory_iterator(); ++it)
        if (it->path().filename().string().rfind(".kestrix-", 0) == 0) found.push_back(it->path().string());
    return found;
}

// Nothing under the output name, nor a temporary file beside it.
inline void expect_no_output(const std::string &out) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << out;
    EXPECT_EQ(temp_files_beside(out), std::vector<std::string>{}) << out;
}

}  // namespace

#endif
