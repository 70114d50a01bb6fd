// Live video on libavformat, libavcodec and libavdevice: the input (URL, device, pipe or file)
// demuxed and decoded on its own thread into a one-frame mailbox, where a newer frame replaces a
// waiting one (a drop); workers that take the newest frame; the output muxed in taking order on
// the calling thread with the input's timestamps, the input's audio packets copied in beside it.
// Also the V4L2 device list. Keeps no state between jobs.
#include "video/live.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "core/kx_util.h"
#include "runtime/ort_session.h"
#include "video/av_loader.h"

namespace {

constexpr int kStatsEveryMs = 200;        // stats while no frame goes out, and the cancel check
constexpr int kIdleSleepMs = 5;           // a non-blocking input that has nothing yet
constexpr int kHistogramBins = 20000;     // 1 ms bins of latency and processing time, up to 20 s
constexpr double kRateWindow = 1.0;       // seconds behind the input and output rates
constexpr int kX264Crf = 18;              // the codec option's defaults, as the video-file jobs use them
constexpr int kVp9Crf = 24;
constexpr double kKeyframeSeconds = 2.0;  // a viewer joining a stream waits at most this long
constexpr int kSwsFlags = SWS_BILINEAR;
const char kX264Preset[] = "superfast";  // a third faster than veryfast at 1080p: the encoder keeps pace

// Error texts.
const char ERR_NULL[] = "Live %s is null";
const char ERR_OPEN_INPUT[] = "Cannot open live input %s: %s";
const char ERR_NO_INPUT[] = "No input from %s for %g s";
const char ERR_NO_VIDEO[] = "No video stream in live input %s";
const char ERR_DECODER[] = "Cannot decode the video of %s: %s";
const char ERR_READ[] = "Reading live input %s failed: %s";
const char ERR_OUTPUT_FORMAT[] =
    "Cannot tell the output format of %s (give a file extension such as .mkv, or FORMAT:TARGET such as mpegts:-)";
const char ERR_UNKNOWN_FORMAT[] = "Unknown FFmpeg format or device '%s' in %s";
const char ERR_ENCODER[] = "Video encoder not available: %s";
const char ERR_ENCODER_OPEN[] = "Cannot start video encoder %s for %s: %s";
const char ERR_OPEN_OUTPUT[] = "Cannot open live output %s: %s";
const char ERR_WRITE[] = "Writing live output %s failed: %s";
const char ERR_SIZE[] = "Live frame size %dx%d times %d is too large";
const char ERR_MEMORY[] = "Out of memory in a live job";
const char ERR_THREAD[] = "Cannot start the live input's thread";
const char ERR_DEVICES[] = "Cannot list /dev: %s";

// Diagnostic lines.
const char LINE_START[] = "[kestrix] live: %s (%dx%d, %.2f fps) to %s (%s, %s, %dx%d), %d workers\n";
const char LINE_AUDIO[] = "[kestrix] live: audio stream %d (%s) passed through\n";
const char LINE_AUDIO_DROPPED[] = "[kestrix] live: audio stream %d (%s) cannot go into %s, dropped\n";
const char LINE_DECODE[] = "[kestrix] live: undecodable packet skipped: %s\n";
const char LINE_DATAGRAM_END[] = "[kestrix] live: nothing from %s for %g s after its frames: the end of the stream\n";
const char LINE_WINDOW_CLOSED[] = "[kestrix] live: the output window was closed\n";
const char LINE_END[] = "[kestrix] live: %s; %ld received, %ld processed, %ld dropped\n";

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

int code_of(int averr) {
    if (averr == AVERROR(ENOENT)) return KESTRIX_E_NOT_FOUND;
    if (averr == AVERROR_INVALIDDATA) return KESTRIX_E_FORMAT;
    if (averr == AVERROR(ENOMEM)) return KESTRIX_E_MEMORY;
    return KESTRIX_E_IO;
}

void register_devices() {
    static std::once_flag once;
    std::call_once(once, [] {
        avdevice_register_all();
        avformat_network_init();
        av_log_set_level(AV_LOG_ERROR);  // FFmpeg's own chatter stays off the host's standard error
    });
}

// "FORMAT:TARGET" with FORMAT an FFmpeg format or device name (not a URL scheme, which is
// followed by "//"): the name and the rest; otherwise "" and the whole text.
std::pair<std::string, std::string> split_format(const char *text) {
    const char *colon = strchr(text, ':');
    if (!colon || colon == text || strncmp(colon, "://", 3) == 0) return {"", text};
    for (const char *p = text; p < colon; ++p)
        if (!(isalnum((unsigned char)*p) || *p == '_')) return {"", text};
    std::string name(text, colon);
    const char *protocol = avio_find_protocol_name(text);  // "pipe:0", "file:x.mkv" stay URLs
    if (protocol && name == protocol) return {"", text};
    return {name, colon + 1};
}

bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

struct packet_deleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct frame_deleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using packet_ptr = std::unique_ptr<AVPacket, packet_deleter>;
using frame_ptr = std::unique_ptr<AVFrame, frame_deleter>;

// The matrix a stream asks for; unspecified ones as players take them (BT.709 from HD up).
int sws_matrix(int colorspace, int height) {
    switch (colorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

// Latency and processing times in 1 ms bins: percentiles of the whole run in fixed memory.
struct histogram {
    std::vector<uint32_t> bins = std::vector<uint32_t>(kHistogramBins, 0);
    int64_t count = 0;
    double max = 0;
    void add(double ms) {
        const int bin = ms < 0 ? 0 : ms >= kHistogramBins - 1 ? kHistogramBins - 1 : (int)ms;
        ++bins[bin];
        ++count;
        max = std::max(max, ms);
    }
    // The upper edge of the bin holding quantile q, never above the largest value seen.
    double quantile(double q) const {
        if (count == 0) return 0;
        const int64_t want = std::max<int64_t>(1, (int64_t)std::ceil(q * (double)count));
        int64_t seen = 0;
        for (int i = 0; i < kHistogramBins; ++i) {
            seen += bins[i];
            if (seen >= want) return std::min((double)(i + 1), max);
        }
        return max;
    }
};

// ---- input --------------------------------------------------------------------------------------

// What stops a blocking read: cancel, the end of the job, or silence for the timeout.
struct interrupt_state {
    const kx_progress *progress = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> last_activity_us{0};
    int64_t timeout_us = 0;
    std::atomic<bool> timed_out{false};
    AVFormatContext *fmt = nullptr;  // bytes arriving through its I/O count as activity
    int64_t bytes_seen = 0;          // read by the interrupt check alone, on the input's thread
};

int interrupt_cb(void *opaque) {
    interrupt_state &s = *static_cast<interrupt_state *>(opaque);
    if (s.stop.load(std::memory_order_relaxed) || kx_progress_cancelled(s.progress)) return 1;
    if (s.fmt && s.fmt->pb && s.fmt->pb->bytes_read != s.bytes_seen) {  // probing reads count too
        s.bytes_seen = s.fmt->pb->bytes_read;
        s.last_activity_us = av_gettime_relative();
    }
    if (av_gettime_relative() - s.last_activity_us.load(std::memory_order_relaxed) > s.timeout_us) {
        s.timed_out.store(true);
        return 1;
    }
    return 0;
}

struct live_input {
    std::string name;           // as the user gave it, for the texts
    AVFormatContext *fmt = nullptr;
    AVCodecContext *dec = nullptr;
    SwsContext *sws = nullptr;
    const SwsContext *sws_set = nullptr;  // the context whose colour details were set, and how
    int sws_key = -1;
    int stream = -1;
    bool paced = false;         // a regular file: frames are released at their own times
    bool device = false;        // a capture device, which honours the size and rate it is asked
    bool datagram = false;      // udp:// or rtp://: no end marker, silence after frames is the end
    int stdin_flags = -1;       // standard input's flags before it was made non-blocking
    ~live_input() {
        sws_freeContext(sws);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
        if (stdin_flags >= 0) fcntl(STDIN_FILENO, F_SETFL, stdin_flags);
    }
};

// Opens `text` (see kestrix.h for the forms) and its video decoder. 0 or -1 with the text set.
int open_input(const kx_live_job &job, interrupt_state &irq, live_input &in) {
    in.name = job.input;
    auto [format, target] = split_format(job.input);
    const AVInputFormat *ifmt = nullptr;
    if (!format.empty()) {
        ifmt = av_find_input_format(format.c_str());
        if (!ifmt) {
            kx_fail(KESTRIX_E_ARGUMENT, ERR_UNKNOWN_FORMAT, format.c_str(), job.input);
            return -1;
        }
    } else if (starts_with(target, "/dev/video")) {
        ifmt = av_find_input_format("v4l2");
    }
    if (target == "-") {
        // A pipe that goes quiet must not block the read for ever: without O_NONBLOCK the read
        // never returns to the interrupt check that ends it after the timeout.
        target = "pipe:0";
        in.stdin_flags = fcntl(STDIN_FILENO, F_GETFL);
        if (in.stdin_flags >= 0) fcntl(STDIN_FILENO, F_SETFL, in.stdin_flags | O_NONBLOCK);
    }
    struct stat st;
    in.paced = !ifmt && stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    in.device = ifmt && (ifmt->flags & AVFMT_NOFILE);
    in.datagram = starts_with(target, "udp://") || starts_with(target, "rtp://");

    AVDictionary *opts = nullptr;
    char text[64];
    if (in.device && job.width > 0 && job.height > 0) {
        snprintf(text, sizeof text, "%dx%d", job.width, job.height);
        av_dict_set(&opts, "video_size", text, 0);
    }
    if (in.device && job.fps > 0) {
        snprintf(text, sizeof text, "%g", job.fps);
        av_dict_set(&opts, "framerate", text, 0);
    }
    // A third of a second of probing is enough to learn a stream's size; what it read is still decoded.
    if (!in.paced) av_dict_set(&opts, "analyzeduration", "300000", 0);
    if (starts_with(target, "udp://")) av_dict_set(&opts, "overrun_nonfatal", "1", 0);

    in.fmt = avformat_alloc_context();
    if (!in.fmt) {
        av_dict_free(&opts);
        kx_fail(KESTRIX_E_MEMORY, "%s", ERR_MEMORY);
        return -1;
    }
    in.fmt->interrupt_callback = {interrupt_cb, &irq};
    irq.fmt = in.fmt;
    irq.last_activity_us = av_gettime_relative();
    int rc = avformat_open_input(&in.fmt, target.c_str(), ifmt, &opts);
    av_dict_free(&opts);
    if (rc >= 0) rc = avformat_find_stream_info(in.fmt, nullptr);
    if (rc < 0) {
        irq.fmt = nullptr;
        if (kx_progress_cancelled(job.progress)) kx_fail(KESTRIX_E_CANCELLED, ERR_OPEN_INPUT, job.input, "cancelled");
        else if (irq.timed_out) kx_fail(KESTRIX_E_IO, ERR_NO_INPUT, job.input, job.timeout);
        else kx_fail(code_of(rc), ERR_OPEN_INPUT, job.input, av_text(rc).c_str());
        return -1;
    }
    in.stream = av_find_best_stream(in.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (in.stream < 0) {
        kx_fail(KESTRIX_E_FORMAT, ERR_NO_VIDEO, job.input);
        return -1;
    }
    const AVCodecParameters *par = in.fmt->streams[in.stream]->codecpar;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    in.dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!in.dec) {
        kx_fail(KESTRIX_E_FORMAT, ERR_DECODER, job.input, avcodec_get_name(par->codec_id));
        return -1;
    }
    avcodec_parameters_to_context(in.dec, par);
    in.dec->pkt_timebase = in.fmt->streams[in.stream]->time_base;
    in.dec->thread_type = FF_THREAD_SLICE;  // frame threads would hold frames back
    in.dec->flags |= AV_CODEC_FLAG_LOW_DELAY;
    rc = avcodec_open2(in.dec, codec, nullptr);
    if (rc < 0) {
        kx_fail(KESTRIX_E_FORMAT, ERR_DECODER, job.input, av_text(rc).c_str());
        return -1;
    }
    return 0;
}

AVRational input_rate(const live_input &in) {
    const AVStream *s = in.fmt->streams[in.stream];
    if (s->avg_frame_rate.num > 0 && s->avg_frame_rate.den > 0) return s->avg_frame_rate;
    if (s->r_frame_rate.num > 0 && s->r_frame_rate.den > 0) return s->r_frame_rate;
    return AVRational{30, 1};
}

// ---- output -------------------------------------------------------------------------------------

struct live_output {
    std::string name;
    AVFormatContext *fmt = nullptr;
    AVCodecContext *enc = nullptr;
    SwsContext *sws = nullptr;
    frame_ptr yuv{av_frame_alloc()};
    frame_ptr rgb{av_frame_alloc()};  // a padded copy of each frame: swscale reads past a row's end
    packet_ptr packet{av_packet_alloc()};
    AVStream *video = nullptr;
    std::map<int, AVStream *> audio;  // input stream index to its copy
    std::mutex lock;                  // the muxer, against the input thread's audio
    bool header = false;
    bool window = false;              // a window: its closing ends the job
    std::string file;                 // a regular file's path: removed when no frame got into it
    bool failed = false;
    int64_t last_pts = AV_NOPTS_VALUE;
    int64_t offset = 0;               // the input's start, taken off every timestamp (AV_TIME_BASE)
    AVRational in_tb{1, 1};           // the input video stream's time base, the encoder's too
    ~live_output() {
        sws_freeContext(sws);
        avcodec_free_context(&enc);
        if (fmt) {
            if (!(fmt->oformat->flags & AVFMT_NOFILE)) avio_closep(&fmt->pb);
            avformat_free_context(fmt);
        }
    }
};

// The output format for `text`: an explicit FORMAT:, else by the target's form. Fills the
// target to open. Null with the text set.
const AVOutputFormat *output_format(const char *text, std::string &target) {
    auto [format, rest] = split_format(text);
    target = rest;
    if (!format.empty()) {
        const AVOutputFormat *f = av_guess_format(format.c_str(), nullptr, nullptr);
        if (!f) {
            kx_fail(KESTRIX_E_ARGUMENT, ERR_UNKNOWN_FORMAT, format.c_str(), text);
            return nullptr;
        }
        if (target == "-") target = "pipe:1";
        return f;
    }
    const char *by = nullptr;
    if (target == "-") {
        target = "pipe:1";
        by = "nut";
    } else if (starts_with(target, "/dev/video")) {
        by = "v4l2";
    } else if (starts_with(target, "udp://") || starts_with(target, "srt://") || starts_with(target, "tcp://")) {
        by = "mpegts";
    } else if (starts_with(target, "rtp://")) {
        by = "rtp_mpegts";
    } else if (starts_with(target, "rtmp://") || starts_with(target, "rtmps://")) {
        by = "flv";
    }
    const AVOutputFormat *f = by ? av_guess_format(by, nullptr, nullptr) : av_guess_format(nullptr, target.c_str(), nullptr);
    if (!f) kx_fail(KESTRIX_E_ARGUMENT, ERR_OUTPUT_FORMAT, text);
    return f;
}

// The encoder for `ofmt`: the job's, else raw frames for devices and windows, VP9 for WebM,
// H.264 wherever it fits, else the format's own.
const AVCodec *output_encoder(const kx_live_job &job, const AVOutputFormat *ofmt) {
    if (job.encoding.codec[0]) return avcodec_find_encoder_by_name(job.encoding.codec);
    if (ofmt->video_codec == AV_CODEC_ID_RAWVIDEO) return avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO);
    if (ofmt->video_codec == AV_CODEC_ID_VP9 || ofmt->video_codec == AV_CODEC_ID_VP8)
        return avcodec_find_encoder_by_name("libvpx-vp9");
    if (avformat_query_codec(ofmt, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) == 1) {
        const AVCodec *c = avcodec_find_encoder_by_name("libx264");
        if (c) return c;
    }
    return avcodec_find_encoder(ofmt->video_codec);
}

int open_output(const kx_live_job &job, const live_input &in, int width, int height,
                live_output &out) {
    out.name = job.output;
    std::string target;
    const AVOutputFormat *ofmt = output_format(job.output, target);
    if (!ofmt) return -1;
    int rc = avformat_alloc_output_context2(&out.fmt, ofmt, nullptr, target.c_str());
    if (rc < 0 || !out.fmt) {
        kx_fail(KESTRIX_E_MEMORY, ERR_OPEN_OUTPUT, job.output, av_text(rc).c_str());
        return -1;
    }
    out.window = strcmp(ofmt->name, "sdl") == 0 || strcmp(ofmt->name, "sdl,sdl2") == 0 ||
                 strcmp(ofmt->name, "sdl2") == 0 || strcmp(ofmt->name, "xv") == 0;
    const AVCodec *codec = output_encoder(job, ofmt);
    if (!codec) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_ENCODER, job.encoding.codec[0] ? job.encoding.codec : avcodec_get_name(ofmt->video_codec));
        return -1;
    }
    out.enc = avcodec_alloc_context3(codec);
    out.video = avformat_new_stream(out.fmt, nullptr);
    if (!out.enc || !out.video) {
        kx_fail(KESTRIX_E_MEMORY, "%s", ERR_MEMORY);
        return -1;
    }
    const AVRational rate = job.fps > 0 && !in.device ? av_d2q(job.fps, 1000) : input_rate(in);
    out.in_tb = in.fmt->streams[in.stream]->time_base;
    // The picture starts at 0 (sound from before its first frame is cut).
    const AVStream *vs = in.fmt->streams[in.stream];
    out.offset = vs->start_time != AV_NOPTS_VALUE ? av_rescale_q(vs->start_time, vs->time_base, AV_TIME_BASE_Q)
               : in.fmt->start_time != AV_NOPTS_VALUE ? in.fmt->start_time : 0;
    AVCodecContext *enc = out.enc;
    enc->width = width;
    enc->height = height;
    enc->time_base = out.in_tb;
    enc->framerate = rate;
    enc->sample_aspect_ratio = AVRational{1, 1};
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    if (codec->pix_fmts) {  // the first 4:2:0 the encoder takes, else its first
        enc->pix_fmt = codec->pix_fmts[0];
        for (const AVPixelFormat *p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
            if (*p == AV_PIX_FMT_YUV420P) enc->pix_fmt = *p;
    }
    enc->colorspace = height >= 720 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
    enc->color_range = AVCOL_RANGE_MPEG;
    enc->max_b_frames = 0;  // no reordering: a frame leaves the encoder as it enters
    enc->gop_size = std::max(1, (int)(kKeyframeSeconds * av_q2d(rate)));
    if (ofmt->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int crf = job.encoding.crf >= 0 ? job.encoding.crf : kX264Crf;
    AVDictionary *eopts = nullptr;
    if (strcmp(codec->name, "libx264") == 0) {
        av_dict_set(&eopts, "preset", kX264Preset, 0);
        av_dict_set(&eopts, "tune", "zerolatency", 0);
        av_dict_set_int(&eopts, "crf", crf, 0);
    } else if (strcmp(codec->name, "libvpx-vp9") == 0) {
        av_dict_set(&eopts, "deadline", "realtime", 0);
        av_dict_set(&eopts, "cpu-used", "8", 0);
        av_dict_set(&eopts, "lag-in-frames", "0", 0);
        av_dict_set_int(&eopts, "crf", job.encoding.crf >= 0 ? job.encoding.crf : kVp9Crf, 0);
        enc->bit_rate = 0;
    }
    rc = avcodec_open2(enc, codec, &eopts);
    av_dict_free(&eopts);
    if (rc < 0) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_ENCODER_OPEN, codec->name, job.output, av_text(rc).c_str());
        return -1;
    }
    avcodec_parameters_from_context(out.video->codecpar, enc);
    out.video->time_base = enc->time_base;
    out.video->avg_frame_rate = rate;

    // Audio goes in as it came, where the format takes its codec.
    if (ofmt->audio_codec != AV_CODEC_ID_NONE && !(ofmt->flags & AVFMT_NOFILE)) {
        for (unsigned i = 0; i < in.fmt->nb_streams; ++i) {
            const AVCodecParameters *par = in.fmt->streams[i]->codecpar;
            if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
            if (avformat_query_codec(ofmt, par->codec_id, FF_COMPLIANCE_NORMAL) != 1) {
                kx_log(KESTRIX_LOG_WARNING, LINE_AUDIO_DROPPED, (int)i, avcodec_get_name(par->codec_id), ofmt->name);
                continue;
            }
            AVStream *s = avformat_new_stream(out.fmt, nullptr);
            if (!s || avcodec_parameters_copy(s->codecpar, par) < 0) {
                kx_fail(KESTRIX_E_MEMORY, "%s", ERR_MEMORY);
                return -1;
            }
            s->codecpar->codec_tag = 0;
            s->time_base = in.fmt->streams[i]->time_base;
            out.audio[(int)i] = s;
            kx_log(KESTRIX_LOG_INFO, LINE_AUDIO, (int)i, avcodec_get_name(par->codec_id));
        }
    }

    if (!(ofmt->flags & AVFMT_NOFILE)) {
        // No interrupt here: the trailer must still get out after a cancel.
        rc = avio_open2(&out.fmt->pb, out.fmt->url, AVIO_FLAG_WRITE, nullptr, nullptr);
        if (rc < 0) {
            kx_fail(code_of(rc), ERR_OPEN_OUTPUT, job.output, av_text(rc).c_str());
            return -1;
        }
    }
    // A stream or a device gets every packet at once; the interleaver waits at most a second
    // for a stream that has nothing to send.
    struct stat st;
    if (!(stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) && !(ofmt->flags & AVFMT_NOFILE))
        out.fmt->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    out.fmt->max_interleave_delta = AV_TIME_BASE;
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.file = target;
    AVDictionary *mopts = nullptr;
    if (strcmp(ofmt->name, "mp4") == 0 || strcmp(ofmt->name, "mov") == 0)
        av_dict_set(&mopts, "movflags", "frag_keyframe+empty_moov", 0);  // playable up to any cut
    rc = avformat_write_header(out.fmt, &mopts);
    av_dict_free(&mopts);
    if (rc < 0) {
        kx_fail(code_of(rc), ERR_OPEN_OUTPUT, job.output, av_text(rc).c_str());
        return -1;
    }
    out.header = true;

    out.sws = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, enc->pix_fmt,
                             kSwsFlags | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    out.yuv->format = enc->pix_fmt;
    out.yuv->width = width;
    out.yuv->height = height;
    out.rgb->format = AV_PIX_FMT_RGB24;
    out.rgb->width = width;
    out.rgb->height = height;
    if (!out.sws || av_frame_get_buffer(out.yuv.get(), 0) < 0 || av_frame_get_buffer(out.rgb.get(), 0) < 0) {
        kx_fail(KESTRIX_E_MEMORY, "%s", ERR_MEMORY);
        return -1;
    }
    const int m = sws_matrix(enc->colorspace, height);
    sws_setColorspaceDetails(out.sws, sws_getCoefficients(m), 1, sws_getCoefficients(m), 0, 0, 1 << 16, 1 << 16);
    return 0;
}

// Muxes what the encoder has; under the output's lock. 0 or an AVERROR.
int drain_encoder(live_output &out) {
    for (;;) {
        int rc = avcodec_receive_packet(out.enc, out.packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
        if (rc < 0) return rc;
        av_packet_rescale_ts(out.packet.get(), out.enc->time_base, out.video->time_base);
        out.packet->stream_index = out.video->index;
        rc = av_interleaved_write_frame(out.fmt, out.packet.get());
        if (rc < 0) return rc;
    }
}

// One RGB frame at input pts `pts`. 0, or an AVERROR.
int write_frame(live_output &out, const kx_image *rgb, int64_t pts) {
    std::lock_guard<std::mutex> guard(out.lock);
    if (out.failed) return AVERROR(EIO);
    int rc = av_frame_make_writable(out.yuv.get());
    if (rc < 0) return rc;
    rc = av_frame_make_writable(out.rgb.get());
    if (rc < 0) return rc;
    av_image_copy_plane(out.rgb->data[0], out.rgb->linesize[0], rgb->data, rgb->width * 3, rgb->width * 3, rgb->height);
    sws_scale(out.sws, out.rgb->data, out.rgb->linesize, 0, rgb->height, out.yuv->data, out.yuv->linesize);
    pts -= av_rescale_q(out.offset, AV_TIME_BASE_Q, out.in_tb);
    if (pts < 0) pts = 0;
    if (out.last_pts != AV_NOPTS_VALUE && pts <= out.last_pts) pts = out.last_pts + 1;  // strictly rising
    out.last_pts = pts;
    out.yuv->pts = pts;
    rc = avcodec_send_frame(out.enc, out.yuv.get());
    if (rc >= 0) rc = drain_encoder(out);
    if (rc < 0) out.failed = true;
    return rc;
}

// A packet of input stream `index`, copied into its output stream if it has one.
void write_audio(live_output &out, int index, AVPacket *pkt, AVRational in_tb) {
    std::lock_guard<std::mutex> guard(out.lock);
    auto it = out.audio.find(index);
    if (it == out.audio.end() || out.failed || out.last_pts == AV_NOPTS_VALUE) return;  // sound starts with the picture
    const int64_t offset = av_rescale_q(out.offset, AV_TIME_BASE_Q, in_tb);
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= offset;
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= offset;
    if ((pkt->dts != AV_NOPTS_VALUE && pkt->dts < 0) || (pkt->pts != AV_NOPTS_VALUE && pkt->pts < 0)) return;
    av_packet_rescale_ts(pkt, in_tb, it->second->time_base);
    pkt->stream_index = it->second->index;
    pkt->pos = -1;
    if (av_interleaved_write_frame(out.fmt, pkt) < 0) out.failed = true;
}

// Drains the encoder and writes the trailer. 0 or an AVERROR.
int finish_output(live_output &out) {
    std::lock_guard<std::mutex> guard(out.lock);
    if (!out.header) return 0;
    int rc = 0;
    if (!out.failed) {
        rc = avcodec_send_frame(out.enc, nullptr);
        if (rc >= 0) rc = drain_encoder(out);
    }
    const int trailer = av_write_trailer(out.fmt);
    out.header = false;
    return rc < 0 ? rc : trailer;
}

// ---- the run ------------------------------------------------------------------------------------

enum class input_end { running, eof, cancelled, timeout, failed };

struct waiting_frame {
    kx_image_ptr image;
    int64_t pts = 0;
    clock_type::time_point arrival;
};

struct finished_frame {
    kx_image_ptr image;
    int64_t pts = 0;
    clock_type::time_point arrival;
    double process_ms = 0;
    bool ok = false;
};

// Everything the three kinds of thread share; one lock.
struct live_state {
    std::mutex lock;
    std::condition_variable frame_ready;   // the mailbox filled, or the input ended
    std::condition_variable result_ready;  // a frame finished, or a worker left
    bool has_waiting = false;
    waiting_frame waiting;
    input_end end = input_end::running;
    std::string input_error;                // the input thread's failure text
    int input_error_code = KESTRIX_E_IO;
    bool stop = false;                      // the output side ends the run (cancel, failure)
    int64_t received = 0, dropped = 0, taken = 0;
    int64_t done = 0;                       // frames the output side is through with
    int window = 1;                         // frames between taking and output, at most
    double time_base = 0;                   // seconds per input timestamp unit
    int64_t next_write = 0;                 // the frame the output takes next
    int workers_left = 0;
    std::map<int64_t, finished_frame> finished;  // by taking order, at most the workers' count
    std::atomic<int64_t> failed{0};
};

// Converts one decoded frame to RGB of width x height.
kx_image_ptr to_rgb(live_input &in, const AVFrame *f, int width, int height) {
    in.sws = sws_getCachedContext(in.sws, f->width, f->height, (AVPixelFormat)f->format, width, height,
                                  AV_PIX_FMT_RGB24, kSwsFlags, nullptr, nullptr, nullptr);
    if (!in.sws) return nullptr;
    const int m = sws_matrix(f->colorspace, f->height);
    const int full = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
                     f->format == AV_PIX_FMT_YUVJ422P || f->format == AV_PIX_FMT_YUVJ444P;
    const int key = m * 2 + full;
    if (in.sws != in.sws_set || key != in.sws_key) {  // the tables are rebuilt only on a change
        sws_setColorspaceDetails(in.sws, sws_getCoefficients(m), full, sws_getCoefficients(m), 1, 0, 1 << 16, 1 << 16);
        in.sws_set = in.sws;
        in.sws_key = key;
    }
    kx_image_ptr rgb(kx_image_create(width, height, 3));
    if (!rgb) return nullptr;
    uint8_t *dst[1] = {rgb->data};
    const int stride[1] = {width * 3};
    sws_scale(in.sws, f->data, f->linesize, 0, f->height, dst, stride);
    return rgb;
}

struct input_thread_args {
    const kx_live_job *job;
    live_input *in;
    live_output *out;
    live_state *st;
    interrupt_state *irq;
    int width, height;
};

void end_input(live_state &st, input_end why, const std::string &text = "", int code = KESTRIX_E_IO) {
    std::lock_guard<std::mutex> guard(st.lock);
    if (st.end == input_end::running) {
        st.end = why;
        st.input_error = text;
        st.input_error_code = code;
    }
    st.frame_ready.notify_all();
}

// Hands a decoded frame to the workers: a frame still waiting is dropped for the newer one.
void post_frame(live_state &st, kx_image_ptr rgb, int64_t pts) {
    std::lock_guard<std::mutex> guard(st.lock);
    ++st.received;
    if (st.has_waiting) ++st.dropped;
    st.waiting = waiting_frame{std::move(rgb), pts, clock_type::now()};
    st.has_waiting = true;
    st.frame_ready.notify_one();
}

void input_main(input_thread_args a) {
    live_input &in = *a.in;
    live_state &st = *a.st;
    const kx_live_job &job = *a.job;
    packet_ptr pkt(av_packet_alloc());
    frame_ptr frame(av_frame_alloc());
    if (!pkt || !frame) return end_input(st, input_end::failed, ERR_MEMORY, KESTRIX_E_MEMORY);
    const AVRational tb = in.fmt->streams[in.stream]->time_base;
    // Pacing of a file: each frame waits for its time after the first frame's.
    int64_t first_pts = AV_NOPTS_VALUE;
    clock_type::time_point first_wall;
    // Thinning to job.fps for inputs that do not take a rate of their own.
    const double thin = job.fps > 0 && !in.device ? 1.0 / job.fps : 0;
    double next_due = -1e300;
    bool draining = false;
    int64_t posted = 0;
    for (;;) {
        int rc = 0;
        if (!draining) {
            rc = av_read_frame(in.fmt, pkt.get());
            if (rc == AVERROR(EAGAIN)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSleepMs));
                if (interrupt_cb(a.irq)) rc = AVERROR_EXIT;
                else continue;
            }
            if (rc < 0) {
                if (kx_progress_cancelled(job.progress) || a.irq->stop) return end_input(st, input_end::cancelled);
                if (a.irq->timed_out && in.datagram && posted > 0) {
                    // Datagrams carry no end: a stream that came and went quiet has ended.
                    kx_log(KESTRIX_LOG_INFO, LINE_DATAGRAM_END, job.input, job.timeout);
                    rc = AVERROR_EOF;
                } else if (a.irq->timed_out) {
                    char text[512];
                    snprintf(text, sizeof text, ERR_NO_INPUT, job.input, job.timeout);
                    return end_input(st, input_end::timeout, text);
                }
                if (rc != AVERROR_EOF) {
                    char text[512];
                    snprintf(text, sizeof text, ERR_READ, job.input, av_text(rc).c_str());
                    return end_input(st, input_end::failed, text, code_of(rc));
                }
                draining = true;  // the end: the decoder gives up what it holds
                avcodec_send_packet(in.dec, nullptr);
            } else {
                a.irq->last_activity_us = av_gettime_relative();
                if (pkt->stream_index != in.stream) {
                    write_audio(*a.out, pkt->stream_index, pkt.get(), in.fmt->streams[pkt->stream_index]->time_base);
                    av_packet_unref(pkt.get());
                    continue;
                }
                rc = avcodec_send_packet(in.dec, pkt.get());
                av_packet_unref(pkt.get());
                if (rc < 0 && rc != AVERROR(EAGAIN)) {
                    kx_log(KESTRIX_LOG_WARNING, LINE_DECODE, av_text(rc).c_str());
                    continue;
                }
            }
        }
        for (;;) {
            rc = avcodec_receive_frame(in.dec, frame.get());
            if (rc == AVERROR_EOF) return end_input(st, input_end::eof);
            if (rc < 0) break;  // EAGAIN: more packets first; a broken frame is skipped
            int64_t pts = frame->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE) pts = frame->pts;
            if (pts == AV_NOPTS_VALUE) pts = av_rescale_q(av_gettime_relative(), AV_TIME_BASE_Q, tb);
            const double t = (double)pts * av_q2d(tb);
            if (in.paced) {
                if (first_pts == AV_NOPTS_VALUE) {
                    first_pts = pts;
                    first_wall = clock_type::now();
                }
                const double due = (double)(pts - first_pts) * av_q2d(tb);
                while (seconds_since(first_wall) < due) {
                    if (kx_progress_cancelled(job.progress) || a.irq->stop) {
                        av_frame_unref(frame.get());
                        return end_input(st, input_end::cancelled);
                    }
                    const double left = due - seconds_since(first_wall);
                    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.01)));
                }
            }
            if (thin > 0) {
                if (t < next_due) {
                    av_frame_unref(frame.get());
                    continue;
                }
                next_due = std::max(next_due + thin, t - thin / 2);
            }
            kx_image_ptr rgb = to_rgb(in, frame.get(), a.width, a.height);
            av_frame_unref(frame.get());
            if (!rgb) return end_input(st, input_end::failed, ERR_MEMORY, KESTRIX_E_MEMORY);
            post_frame(st, std::move(rgb), pts);
            ++posted;
        }
    }
}

// A worker: the newest waiting frame, processed, into the finished map.
void worker_main(const kx_live_job &job, live_state &st, int out_w, int out_h) {
    for (;;) {
        waiting_frame w;
        int64_t seq;
        {
            std::unique_lock<std::mutex> l(st.lock);
            // A slow output holds the workers back (the mailbox then drops), so no frame queues
            // behind it: a new frame is taken only while none waits for the output.
            auto room = [&] { return st.taken - st.done < st.window && !st.finished.count(st.next_write); };
            st.frame_ready.wait(l, [&] {
                return (st.has_waiting && room()) || st.end != input_end::running || st.stop;
            });
            // At the end of the stream the last frame is still processed; after a cancel it is not.
            if (st.end == input_end::eof && st.has_waiting && !room() && !st.stop)
                st.frame_ready.wait(l, [&] { return room() || st.stop; });
            if (st.stop || !st.has_waiting || (st.end != input_end::running && st.end != input_end::eof)) {
                if (st.has_waiting) {
                    ++st.dropped;
                    st.has_waiting = false;
                    st.waiting = waiting_frame{};
                }
                break;
            }
            w = std::move(st.waiting);
            st.has_waiting = false;
            seq = st.taken++;
        }
        const auto t0 = clock_type::now();
        kx_image_ptr done;
        try {
            done.reset(job.process(w.image.get(), seq, (double)w.pts * st.time_base));
        } catch (...) {
            done.reset();
        }
        finished_frame f;
        f.ok = done != nullptr;
        if (done && (done->width != out_w || done->height != out_h || done->channels != 3))
            done.reset(kx_image_resize(done.get(), out_w, out_h));
        if (!done) {  // the frame goes out as it came
            f.ok = false;
            done.reset(w.image->width == out_w && w.image->height == out_h ? w.image.release()
                                                                            : kx_image_resize(w.image.get(), out_w, out_h));
        }
        f.process_ms = seconds_since(t0) * 1000.0;
        f.image = std::move(done);
        f.pts = w.pts;
        f.arrival = w.arrival;
        std::lock_guard<std::mutex> guard(st.lock);
        st.finished[seq] = std::move(f);
        st.result_ready.notify_all();
    }
    std::lock_guard<std::mutex> guard(st.lock);
    --st.workers_left;
    st.result_ready.notify_all();
}

// The figures the host sees, and the rates over the last second.
struct stats_keeper {
    histogram latency, process;
    int64_t processed = 0, failed = 0;
    clock_type::time_point start = clock_type::now();
    bool started = false;
    struct mark {
        double t;
        int64_t received, processed;
    };
    std::vector<mark> marks;  // at most one per kStatsEveryMs / 4, the last second and a bit

    kestrix_live_stats snapshot(const live_state &st, int w, int h, bool finished) {
        kestrix_live_stats s;
        memset(&s, 0, sizeof s);
        s.size = sizeof s;
        s.received = st.received;
        s.dropped = st.dropped;
        s.processed = processed;
        s.failed = failed;
        const double now = started ? seconds_since(start) : 0;
        s.elapsed = now;
        if (marks.empty() || now - marks.back().t >= kStatsEveryMs / 4000.0) marks.push_back({now, s.received, s.processed});
        while (marks.size() > 2 && now - marks[1].t >= kRateWindow) marks.erase(marks.begin());
        const mark &m = marks.front();
        const double span = now - m.t;
        if (span > 0.05) {
            s.input_fps = (double)(s.received - m.received) / span;
            s.output_fps = (double)(s.processed - m.processed) / span;
        }
        s.latency_p50_ms = latency.quantile(0.5);
        s.latency_p95_ms = latency.quantile(0.95);
        s.latency_max_ms = latency.max;
        s.process_p50_ms = process.quantile(0.5);
        s.process_p95_ms = process.quantile(0.95);
        s.width = w;
        s.height = h;
        s.finished = finished ? 1 : 0;
        return s;
    }
};

}  // namespace

int kx_live_run(const kx_live_job &job) {
    if (kx_av_load_devices() != 0) return -1;
    if (!job.input || !job.output) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_NULL, job.input ? "output" : "input");
        return -1;
    }
    register_devices();
    interrupt_state irq;
    irq.progress = job.progress;
    irq.timeout_us = (int64_t)((job.timeout > 0 ? job.timeout : kx_live_default_timeout) * 1e6);
    auto in = std::make_unique<live_input>();
    if (open_input(job, irq, *in) != 0) return kx_progress_cancelled(job.progress) ? 1 : -1;

    const AVCodecParameters *par = in->fmt->streams[in->stream]->codecpar;
    const int width = job.width > 0 && job.height > 0 ? job.width : par->width;
    const int height = job.width > 0 && job.height > 0 ? job.height : par->height;
    const int scale = job.scale > 0 ? job.scale : 1;
    if (width <= 0 || height <= 0 || !kx_image_size_ok((int64_t)width * scale, (int64_t)height * scale, 3)) {
        kx_fail(KESTRIX_E_LIMIT, ERR_SIZE, width, height, scale);
        return -1;
    }
    const int out_w = width * scale, out_h = height * scale;
    auto out = std::make_unique<live_output>();
    if (open_output(job, *in, out_w, out_h, *out) != 0) return -1;
    const int workers = std::max(1, std::min(job.workers, 16));
    kx_log(KESTRIX_LOG_INFO, LINE_START, job.input, width, height, av_q2d(input_rate(*in)), job.output,
           out->fmt->oformat->name, out->enc->codec->name, out_w, out_h, workers);

    live_state st;
    st.workers_left = workers;
    st.window = workers + 1;  // one frame in the encoder while every worker has the next
    st.time_base = av_q2d(in->fmt->streams[in->stream]->time_base);
    std::vector<std::thread> threads;
    std::thread reader;
    try {
        reader = std::thread(input_main, input_thread_args{&job, in.get(), out.get(), &st, &irq, width, height});
        for (int i = 0; i < workers; ++i) threads.emplace_back(worker_main, std::cref(job), std::ref(st), out_w, out_h);
    } catch (...) {
        irq.stop = true;
        {
            std::lock_guard<std::mutex> guard(st.lock);
            st.stop = true;
            st.frame_ready.notify_all();
        }
        if (reader.joinable()) reader.join();
        for (auto &t : threads) t.join();
        finish_output(*out);
        kx_fail(KESTRIX_E_MEMORY, "%s", ERR_THREAD);
        return -1;
    }

    // The output side, on this thread: frames in taking order, the figures, the cancel.
    stats_keeper keep;
    int64_t next = 0;
    bool cancelled = false, window_closed = false;
    int write_error = 0;
    auto emit = [&](bool finished) {
        kestrix_live_stats s;
        {
            std::lock_guard<std::mutex> guard(st.lock);
            s = keep.snapshot(st, out_w, out_h, finished);
        }
        if (job.stats && job.stats(&s, job.user) != 0 && job.progress) job.progress->cancel.store(1);
    };
    auto last_emit = clock_type::now();
    for (;;) {
        finished_frame f;
        bool have = false;
        {
            std::unique_lock<std::mutex> l(st.lock);
            st.result_ready.wait_for(l, std::chrono::milliseconds(kStatsEveryMs), [&] {
                return st.finished.count(next) || st.workers_left == 0;
            });
            auto it = st.finished.find(next);
            if (it != st.finished.end()) {
                f = std::move(it->second);
                st.finished.erase(it);
                st.next_write = next + 1;
                st.frame_ready.notify_all();  // the output is busy with this one: the workers may take the next
                have = true;
            } else if (st.workers_left == 0) {
                break;
            }
            if (!keep.started && st.received > 0) {
                keep.started = true;
                keep.start = clock_type::now();
            }
        }
        if (!cancelled && (kx_progress_cancelled(job.progress))) {
            cancelled = true;
            irq.stop = true;
            std::lock_guard<std::mutex> guard(st.lock);
            st.stop = true;
            st.frame_ready.notify_all();
        }
        if (have) {
            ++next;
            if (write_error == 0) {
                write_error = write_frame(*out, f.image.get(), f.pts);
                if (write_error < 0) {
                    window_closed = out->window;
                    if (window_closed) kx_log(KESTRIX_LOG_INFO, "%s", LINE_WINDOW_CLOSED);
                    irq.stop = true;
                    std::lock_guard<std::mutex> guard(st.lock);
                    st.stop = true;
                    st.frame_ready.notify_all();
                }
            }
            if (write_error == 0) {
                keep.latency.add(seconds_since(f.arrival) * 1000.0);
                keep.process.add(f.process_ms);
                ++keep.processed;
                if (!f.ok) ++keep.failed;
                kx_progress_advance(job.progress);
            }
            f.image.reset();
            {
                std::lock_guard<std::mutex> guard(st.lock);
                ++st.done;
                st.frame_ready.notify_all();
            }
            emit(false);
            last_emit = clock_type::now();
        } else if (seconds_since(last_emit) * 1000.0 >= kStatsEveryMs) {
            emit(false);
            last_emit = clock_type::now();
        }
    }
    irq.stop = true;
    reader.join();
    for (auto &t : threads) t.join();
    const int finish = finish_output(*out);

    input_end why;
    std::string error;
    int error_code;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        why = st.end;
        error = st.input_error;
        error_code = st.input_error_code;
        // Frames taken but never written (a failed output) count as dropped: the totals add up.
        st.dropped += st.taken - keep.processed;
        if (st.has_waiting) {
            ++st.dropped;
            st.has_waiting = false;
        }
    }
    emit(true);
    if (keep.processed == 0 && !out->file.empty()) unlink(out->file.c_str());  // a file without a frame plays nothing
    const char *how = "ended";
    int rc = 0;
    if (write_error < 0 && !window_closed) {
        kx_fail(code_of(write_error), ERR_WRITE, job.output, av_text(write_error).c_str());
        how = "output failed";
        rc = -1;
    } else if (cancelled || window_closed || why == input_end::cancelled) {
        how = "cancelled";
        rc = 1;
    } else if (why == input_end::timeout || why == input_end::failed) {
        kx_fail(error_code, "%s", error.c_str());
        how = why == input_end::timeout ? "input silent" : "input failed";
        rc = -1;
    } else if (finish < 0) {
        kx_fail(code_of(finish), ERR_WRITE, job.output, av_text(finish).c_str());
        how = "output failed";
        rc = -1;
    }
    kx_log(rc < 0 ? KESTRIX_LOG_WARNING : KESTRIX_LOG_INFO, LINE_END, how, (long)st.received, (long)keep.processed,
           (long)st.dropped);
    return rc;
}

// ---- devices ------------------------------------------------------------------------------------

namespace {

void fourcc_text(uint32_t f, char out[5]) {
    for (int i = 0; i < 4; ++i) {
        const char c = (char)((f >> (8 * i)) & 0xff);
        out[i] = c == ' ' || c == 0 ? '\0' : c;
    }
    out[4] = '\0';
}

// One /dev/videoN: false when it is no video device, or only a metadata node.
bool query_device(const std::string &path, kestrix_device *d) {
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const int rfd = fd >= 0 ? fd : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (rfd < 0) return false;
    v4l2_capability cap;
    memset(&cap, 0, sizeof cap);
    if (ioctl(rfd, VIDIOC_QUERYCAP, &cap) != 0) {
        close(rfd);
        return false;
    }
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    memset(d, 0, sizeof *d);
    snprintf(d->path, sizeof d->path, "%s", path.c_str());
    snprintf(d->name, sizeof d->name, "%s", reinterpret_cast<const char *>(cap.card));
    snprintf(d->driver, sizeof d->driver, "%s", reinterpret_cast<const char *>(cap.driver));
    d->capture = (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) ? 1 : 0;
    d->output = (caps & (V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_OUTPUT_MPLANE)) ? 1 : 0;
    const v4l2_buf_type types[] = {V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_BUF_TYPE_VIDEO_OUTPUT};
    for (v4l2_buf_type type : types) {
        if ((type == V4L2_BUF_TYPE_VIDEO_CAPTURE && !d->capture) || (type == V4L2_BUF_TYPE_VIDEO_OUTPUT && !d->output))
            continue;
        for (uint32_t i = 0; i < 64; ++i) {
            v4l2_fmtdesc f;
            memset(&f, 0, sizeof f);
            f.index = i;
            f.type = type;
            if (ioctl(rfd, VIDIOC_ENUM_FMT, &f) != 0) break;
            char name[5];
            fourcc_text(f.pixelformat, name);
            if (strstr(d->formats, name)) continue;
            const size_t len = strlen(d->formats);
            snprintf(d->formats + len, sizeof d->formats - len, "%s%s", len ? ", " : "", name);
        }
    }
    close(rfd);
    return d->capture || d->output;
}

}  // namespace

int kx_live_list_devices(kestrix_device *devices, int max) {
    DIR *dir = opendir("/dev");
    if (!dir) {
        kx_fail(KESTRIX_E_IO, ERR_DEVICES, strerror(errno));
        return -1;
    }
    std::vector<int> numbers;
    while (const dirent *e = readdir(dir)) {
        int n = -1;
        char rest = 0;
        if (sscanf(e->d_name, "video%d%c", &n, &rest) == 1 && n >= 0) numbers.push_back(n);
    }
    closedir(dir);
    std::sort(numbers.begin(), numbers.end());
    int count = 0;
    for (int n : numbers) {
        kestrix_device d;
        if (!query_device("/dev/video" + std::to_string(n), &d)) continue;
        if (devices && count < max) devices[count] = d;
        ++count;
    }
    return count;
}
