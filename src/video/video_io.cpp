// Video file layer: the reader (demux, decode, YUV to RGB with the stream's matrix and range),
// the writer (RGB to YUV, H.264 or VP9, audio and subtitle packets copied or re-encoded, muxed
// into a temporary file renamed on finish) and the serial transcode loop.
// Keeps no state: the encoder choice comes with each job.
#include "video/video_io.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "video/frame_pipeline.h"
#include "internal.h"
#include "runtime/ort_session.h"

namespace {


constexpr int kDefaultCrfH264 = 18;  // visually lossless for x264
constexpr int kDefaultCrfVp9 = 24;   // with b:v 0 (constant quality), close to x264's 18
// x264's speed preset: "veryfast" encodes 1080p about twice as fast as the default "medium", for
// a slightly larger file at the same visually lossless CRF, so the encoder keeps up with frames
// processed on every core.
const char kX264Preset[] = "veryfast";
constexpr int kVp9CpuUsed = 4;       // libvpx's "good" deadline at a speed usable on 1080p
constexpr int kSwsFlags = SWS_BILINEAR;
// RGB to YUV: accurate rounding also keeps swscale off its unscaled RGB24 to 4:2:0 shortcut,
// whose SIMD version knows only BT.601 and shifts BT.709 colours by several levels.
constexpr int kSwsEncodeFlags = SWS_BILINEAR | SWS_ACCURATE_RND;
constexpr int kOpusRate = 48000;     // the rate every Opus encoder accepts

// Output containers by extension, with their default encoders.
struct container_entry {
    const char *extension;
    const char *format;
    const char *video_encoder;
    const char *audio_encoder;  // re-encode target for audio the container does not take
    bool keeps_rotation;        // FFmpeg 5.1 writes no display matrix into Matroska or WebM
};
const container_entry CONTAINERS[] = {
    {".mp4", "mp4", "libx264", "aac", true},
    {".mkv", "matroska", "libx264", "aac", false},
    {".mov", "mov", "libx264", "aac", true},
    {".webm", "webm", "libvpx-vp9", "libopus", false},  // WebM carries only Opus or Vorbis audio
};

// Error texts.
const char ERR_NULL_PATH[] = "Video path is null";
const char ERR_NOT_FOUND[] = "Video file not found: %s";
const char ERR_NOT_VIDEO[] = "Not a video file: %s";
const char ERR_NO_VIDEO_STREAM[] = "No video stream in: %s";
const char ERR_NO_DECODER[] = "Cannot decode the video stream of %s: %s";
const char ERR_READ[] = "Cannot read video %s: %s";
const char ERR_CONVERT[] = "Cannot convert a video frame of %s";
const char ERR_EXTENSION[] = "Unsupported video output extension: %s (use .mp4, .mkv, .mov or .webm)";
const char ERR_ENCODER[] = "Video encoder not available: %s";
const char ERR_ENCODER_CONTAINER[] = "Video encoder %s cannot be stored in %s";
const char ERR_ENCODER_OPEN[] = "Cannot start video encoder %s: %s";
const char ERR_AUDIO[] = "Cannot re-encode audio stream %d to %s: %s";
const char ERR_CREATE[] = "Cannot write video %s: %s";
const char ERR_WRITE[] = "Writing video %s failed: %s";
const char ERR_FRAME_SIZE[] = "Video frame is %dx%dx%d, the output takes %dx%dx3";
const char ERR_WRITER_DONE[] = "Video writer for %s is already finished or failed";
const char ERR_BAD_SCALE[] = "Invalid video scale: %d (1, 2 or 4)";
const char ERR_FRAME_FN[] = "Frame job failed at video frame %ld";
const char ERR_NO_FRAMES[] = "No decodable video frame in: %s";

// Warning lines (after "[kestrix] video: ").
const char WARN_SKIPPED[] = "%s: undecodable frame skipped (%ld so far): %s\n";
const char WARN_DROPPED[] = "%s: %s stream %d (%s) cannot be stored in %s, dropped\n";
const char WARN_REENCODE[] = "%s: audio stream %d (%s) re-encoded to %s for %s\n";
const char WARN_ROTATION[] = "%s: rotation of %d degrees cannot be stored in %s, dropped\n";
const char WARN_PTS[] = "%s: frame pts %ld not after %ld, moved to %ld\n";
const char WARN_CANCELLED[] = "%s: cancelled, %ld frames written\n";
const char LINE_PREFIX[] = "[kestrix] video: ";

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

const char *extension_of(const char *path) {
    const char *slash = strrchr(path, '/');
    const char *dot = strrchr(path, '.');
    return (dot && (!slash || dot > slash)) ? dot : "";
}

const container_entry *container_for(const char *path) {
    const char *ext = extension_of(path);
    for (const container_entry &c : CONTAINERS)
        if (strcasecmp(ext, c.extension) == 0) return &c;
    return nullptr;
}

// The matrix the stream asks for; unspecified ones take the common convention of players
// (BT.709 for HD sizes, BT.601 below), the same in both directions so a round trip is exact.
int sws_matrix(int colorspace, int width, int height) {
    switch (colorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return (width >= 1280 || height > 576) ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

bool full_range(int range, int pix_fmt) {
    if (range == AVCOL_RANGE_JPEG) return true;
    if (range == AVCOL_RANGE_MPEG) return false;
    return pix_fmt == AV_PIX_FMT_YUVJ420P || pix_fmt == AV_PIX_FMT_YUVJ422P ||
           pix_fmt == AV_PIX_FMT_YUVJ444P || pix_fmt == AV_PIX_FMT_YUVJ440P;
}

struct packet_deleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct frame_deleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using packet_ptr = std::unique_ptr<AVPacket, packet_deleter>;
using frame_ptr = std::unique_ptr<AVFrame, frame_deleter>;

// Audio that the output container cannot carry as it is: decoded, resampled, re-encoded.
struct audio_reencoder {
    AVCodecContext *dec = nullptr;
    AVCodecContext *enc = nullptr;
    SwrContext *swr = nullptr;
    AVAudioFifo *fifo = nullptr;
    AVStream *out = nullptr;
    int64_t next_pts = AV_NOPTS_VALUE;  // in 1 / sample rate
    ~audio_reencoder() {
        avcodec_free_context(&dec);
        avcodec_free_context(&enc);
        swr_free(&swr);
        if (fifo) av_audio_fifo_free(fifo);
    }
};

}  // namespace

// ---- reader -----------------------------------------------------------------------------------

struct kx_video_reader {
    std::string path;
    AVFormatContext *fmt = nullptr;
    AVCodecContext *dec = nullptr;
    SwsContext *sws = nullptr;
    int stream = -1;
    kx_video_info info{};
    kx_video_writer *forward = nullptr;
    packet_ptr packet{av_packet_alloc()};
    frame_ptr frame{av_frame_alloc()};
    bool eof = false;      // demuxer drained, decoder flushed
    int64_t skipped = 0;
    int64_t frames = 0;
    int sws_w = 0, sws_h = 0, sws_fmt = -1;
    ~kx_video_reader() {
        sws_freeContext(sws);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
    }
};

void kx_video_warn(const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    kx_log(KESTRIX_LOG_WARNING, "%s%s", LINE_PREFIX, line);
}

kx_video_reader *kx_video_reader_open(const char *path) {
    if (!path) {
        kx_set_error(ERR_NULL_PATH);
        return nullptr;
    }
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        kx_set_error(ERR_NOT_FOUND, path);
        return nullptr;
    }
    av_log_set_level(AV_LOG_ERROR);
    auto r = std::make_unique<kx_video_reader>();
    r->path = path;
    if (!r->packet || !r->frame) {
        kx_set_error(KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    int err = avformat_open_input(&r->fmt, path, nullptr, nullptr);
    if (err < 0) {
        kx_set_error(ERR_NOT_VIDEO, path);
        return nullptr;
    }
    // Still-image demuxers ("png_pipe", "image2") see a one-frame video in a photo.
    const char *demuxer = r->fmt->iformat->name;
    if (strcmp(demuxer, "image2") == 0 || strstr(demuxer, "_pipe")) {
        kx_set_error(ERR_NOT_VIDEO, path);
        return nullptr;
    }
    if (avformat_find_stream_info(r->fmt, nullptr) < 0) {
        kx_set_error(ERR_NOT_VIDEO, path);
        return nullptr;
    }
    const AVCodec *codec = nullptr;
    r->stream = av_find_best_stream(r->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (r->stream == AVERROR_STREAM_NOT_FOUND || (r->stream >= 0 &&
        (r->fmt->streams[r->stream]->disposition & AV_DISPOSITION_ATTACHED_PIC))) {
        kx_set_error(ERR_NO_VIDEO_STREAM, path);
        return nullptr;
    }
    if (r->stream < 0 || !codec) {
        kx_set_error(ERR_NO_DECODER, path, "no decoder for its codec");
        return nullptr;
    }
    AVStream *vs = r->fmt->streams[r->stream];
    r->dec = avcodec_alloc_context3(codec);
    if (!r->dec || avcodec_parameters_to_context(r->dec, vs->codecpar) < 0) {
        kx_set_error(KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    r->dec->pkt_timebase = vs->time_base;
    r->dec->thread_count = 0;  // one per core
    r->dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    err = avcodec_open2(r->dec, codec, nullptr);
    if (err < 0) {
        kx_set_error(ERR_NO_DECODER, path, av_text(err).c_str());
        return nullptr;
    }
    if (vs->codecpar->width <= 0 || vs->codecpar->height <= 0) {
        kx_set_error(ERR_NO_DECODER, path, "no frame size");
        return nullptr;
    }

    kx_video_info &in = r->info;
    in.width = vs->codecpar->width;
    in.height = vs->codecpar->height;
    size_t matrix_size = 0;
    const uint8_t *matrix = av_stream_get_side_data(vs, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
    if (matrix && matrix_size >= 9 * sizeof(int32_t)) {
        const double deg = av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
        if (deg == deg) in.rotation = (int)lrint(deg);  // NaN for a degenerate matrix
    }
    AVRational rate = vs->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = vs->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = AVRational{0, 1};
    in.rate_num = rate.num;
    in.rate_den = rate.den;
    in.time_base_num = vs->time_base.num;
    in.time_base_den = vs->time_base.den;
    if (vs->nb_frames > 0) {
        in.frame_count = vs->nb_frames;
    } else if (rate.num > 0) {
        double seconds = 0;
        if (vs->duration > 0) seconds = vs->duration * av_q2d(vs->time_base);
        else if (r->fmt->duration > 0) seconds = r->fmt->duration / (double)AV_TIME_BASE;
        in.frame_count = (int64_t)llrint(seconds * av_q2d(rate));
        in.frame_count_estimated = true;
    }
    in.color_matrix = vs->codecpar->color_space;
    in.color_range = vs->codecpar->color_range;
    in.color_primaries = vs->codecpar->color_primaries;
    in.color_transfer = vs->codecpar->color_trc;
    return r.release();
}

void kx_video_reader_close(kx_video_reader *reader) { delete reader; }
const kx_video_info *kx_video_reader_info(const kx_video_reader *reader) { return &reader->info; }
void kx_video_reader_forward(kx_video_reader *reader, kx_video_writer *writer) { reader->forward = writer; }
int64_t kx_video_reader_skipped(const kx_video_reader *reader) { return reader->skipped; }
int64_t kx_video_reader_frames(const kx_video_reader *reader) { return reader->frames; }

namespace {

// A colour converter that splits each frame into slices over several threads: the decoder and
// the encoder each run one frame at a time, so their conversions would otherwise cap the job.
SwsContext *make_sws(int w, int h, AVPixelFormat from, AVPixelFormat to, int flags) {
    SwsContext *c = sws_alloc_context();
    if (!c) return nullptr;
    const bool set = av_opt_set_int(c, "srcw", w, 0) >= 0 && av_opt_set_int(c, "srch", h, 0) >= 0 &&
                     av_opt_set_int(c, "dstw", w, 0) >= 0 && av_opt_set_int(c, "dsth", h, 0) >= 0 &&
                     av_opt_set_int(c, "src_format", from, 0) >= 0 && av_opt_set_int(c, "dst_format", to, 0) >= 0 &&
                     av_opt_set_int(c, "sws_flags", flags, 0) >= 0 && av_opt_set_int(c, "threads", 0, 0) >= 0;
    if (!set || sws_init_context(c, nullptr, nullptr) < 0) {
        sws_freeContext(c);
        return nullptr;
    }
    return c;
}

// Converts `src` into `dst` (frames of one size) with the converter's slices. 0 or -1.
int convert_frame(SwsContext *sws, const AVFrame *src, AVFrame *dst) {
    return sws_scale_frame(sws, dst, src) >= 0 ? 0 : -1;
}

void keep_buffer(void *, uint8_t *) {}  // the image owns the bytes

// An RGB24 frame over an image's bytes, counted as a buffer the converter may reference
// (without one it would copy the source, or give the destination a buffer of its own).
struct rgb_frame {
    AVFrame *frame = av_frame_alloc();
    rgb_frame(uint8_t *data, int w, int h) {
        if (!frame) return;
        frame->format = AV_PIX_FMT_RGB24;
        frame->width = w;
        frame->height = h;
        frame->data[0] = data;
        frame->linesize[0] = w * 3;
        frame->buf[0] = av_buffer_create(data, (size_t)w * h * 3, keep_buffer, nullptr, 0);
    }
    ~rgb_frame() { av_frame_free(&frame); }
    bool ok() const { return frame && frame->buf[0]; }
};

// Converts the decoded frame into *out as RGB24 at its own size. 0 or -1.
int frame_to_rgb(kx_video_reader *r, const AVFrame *f, kx_image **out) {
    if (f->width != r->sws_w || f->height != r->sws_h || f->format != r->sws_fmt) {
        sws_freeContext(r->sws);
        r->sws = make_sws(f->width, f->height, (AVPixelFormat)f->format, AV_PIX_FMT_RGB24, kSwsFlags);
        r->sws_w = f->width;
        r->sws_h = f->height;
        r->sws_fmt = f->format;
        if (!r->sws) return -1;
        const int *coef = sws_getCoefficients(sws_matrix(r->info.color_matrix, f->width, f->height));
        const bool full = full_range(r->info.color_range, f->format);
        sws_setColorspaceDetails(r->sws, coef, full ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 0, 1 << 16, 1 << 16);
    }
    if (!r->sws) return -1;
    kx_image *img = *out;
    if (!img || img->width != f->width || img->height != f->height || img->channels != 3) {
        kx_image_free(img);
        *out = img = kx_image_create(f->width, f->height, 3);
        if (!img) return -1;
    }
    // The image is the converter's destination as it is: no copy.
    rgb_frame rgb(img->data, f->width, f->height);
    return rgb.ok() ? convert_frame(r->sws, f, rgb.frame) : -1;
}

}  // namespace

int kx_video_reader_read(kx_video_reader *r, kx_image **frame, int64_t *pts) {
    for (;;) {
        int err = avcodec_receive_frame(r->dec, r->frame.get());
        if (err == 0) {
            const int64_t t = r->frame->best_effort_timestamp != AV_NOPTS_VALUE
                                  ? r->frame->best_effort_timestamp : r->frame->pts;
            const int rc = frame_to_rgb(r, r->frame.get(), frame);
            av_frame_unref(r->frame.get());
            if (rc != 0) {
                kx_set_error(ERR_CONVERT, r->path.c_str());
                return -1;
            }
            if (pts) *pts = t;
            ++r->frames;
            return 1;
        }
        if (err == AVERROR_EOF) return 0;
        if (err != AVERROR(EAGAIN)) {  // a frame the decoder gave up on: skip it, keep going
            ++r->skipped;
            kx_video_warn(WARN_SKIPPED, r->path.c_str(), (long)r->skipped, av_text(err).c_str());
            continue;
        }
        if (r->eof) return 0;
        err = av_read_frame(r->fmt, r->packet.get());
        if (err == AVERROR_EOF) {
            r->eof = true;
            avcodec_send_packet(r->dec, nullptr);  // drain the decoder's delayed frames
            continue;
        }
        if (err < 0) {
            kx_set_error(ERR_READ, r->path.c_str(), av_text(err).c_str());
            return -1;
        }
        if (r->packet->stream_index != r->stream) {
            if (r->forward && kx_video_writer_packet(r->forward, r->packet->stream_index, r->packet.get()) != 0) {
                av_packet_unref(r->packet.get());
                return -1;
            }
            av_packet_unref(r->packet.get());
            continue;
        }
        err = avcodec_send_packet(r->dec, r->packet.get());
        av_packet_unref(r->packet.get());
        if (err < 0 && err != AVERROR(EAGAIN)) {
            ++r->skipped;
            kx_video_warn(WARN_SKIPPED, r->path.c_str(), (long)r->skipped, av_text(err).c_str());
        }
    }
}

// ---- writer -----------------------------------------------------------------------------------

struct kx_video_writer {
    std::string output;
    std::string temp;
    const container_entry *container = nullptr;
    AVFormatContext *fmt = nullptr;
    AVCodecContext *enc = nullptr;
    AVStream *video = nullptr;
    SwsContext *sws = nullptr;
    frame_ptr yuv{av_frame_alloc()};
    packet_ptr packet{av_packet_alloc()};
    AVRational in_video_tb{1, 25};
    std::vector<int> stream_map;                   // input stream -> output stream, -1 dropped
    std::vector<AVRational> in_tb;                 // input stream time bases
    std::vector<std::unique_ptr<audio_reencoder>> audio;  // by input stream, null when copied
    std::mutex mux;                                // the reader may forward from another thread
    int width = 0, height = 0;
    int64_t frames = 0;
    int64_t last_pts = AV_NOPTS_VALUE;
    bool header_written = false;
    kx_video_encoding encoding;                    // the job's encoder choice
    std::atomic<bool> done{false};                 // finished or failed: only close remains
    ~kx_video_writer() {
        sws_freeContext(sws);
        avcodec_free_context(&enc);
        if (fmt) {
            if (fmt->pb) avio_closep(&fmt->pb);
            avformat_free_context(fmt);
        }
        if (!temp.empty()) unlink(temp.c_str());  // unfinished: never left behind
    }
};

namespace {

// Muxes one packet already in the output stream's time base. 0 or -1 (error text set).
int mux_packet(kx_video_writer *w, AVPacket *p) {
    const int err = av_interleaved_write_frame(w->fmt, p);
    if (err < 0) {
        kx_set_error(ERR_WRITE, w->output.c_str(), av_text(err).c_str());
        return -1;
    }
    return 0;
}

// Takes every packet the video encoder has ready. 0 or -1.
int drain_video(kx_video_writer *w) {
    for (;;) {
        int err = avcodec_receive_packet(w->enc, w->packet.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
        if (err < 0) {
            kx_set_error(ERR_WRITE, w->output.c_str(), av_text(err).c_str());
            return -1;
        }
        w->packet->stream_index = w->video->index;
        av_packet_rescale_ts(w->packet.get(), w->enc->time_base, w->video->time_base);
        std::lock_guard<std::mutex> lock(w->mux);
        if (mux_packet(w, w->packet.get()) != 0) return -1;
    }
}

int drain_audio(kx_video_writer *w, audio_reencoder *a) {
    for (;;) {
        int err = avcodec_receive_packet(a->enc, w->packet.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
        if (err < 0) {
            kx_set_error(ERR_WRITE, w->output.c_str(), av_text(err).c_str());
            return -1;
        }
        w->packet->stream_index = a->out->index;
        av_packet_rescale_ts(w->packet.get(), a->enc->time_base, a->out->time_base);
        if (mux_packet(w, w->packet.get()) != 0) return -1;
    }
}

// Encodes whole encoder frames from the FIFO; `flush` also sends the remainder. 0 or -1.
int encode_audio_fifo(kx_video_writer *w, audio_reencoder *a, bool flush) {
    const int frame_size = a->enc->frame_size > 0 ? a->enc->frame_size : 1024;
    while (av_audio_fifo_size(a->fifo) >= frame_size || (flush && av_audio_fifo_size(a->fifo) > 0)) {
        const int have = av_audio_fifo_size(a->fifo);
        const bool small_ok = a->enc->codec->capabilities &
                              (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
        const int n = have >= frame_size ? frame_size : (small_ok ? have : frame_size);
        frame_ptr f(av_frame_alloc());
        if (!f) return -1;
        f->nb_samples = n;
        f->format = a->enc->sample_fmt;
        f->sample_rate = a->enc->sample_rate;
        if (av_channel_layout_copy(&f->ch_layout, &a->enc->ch_layout) < 0 || av_frame_get_buffer(f.get(), 0) < 0)
            return -1;
        const int got = av_audio_fifo_read(a->fifo, reinterpret_cast<void **>(f->data), std::min(n, have));
        if (got < n)  // the last short frame padded with silence for encoders that need whole frames
            av_samples_set_silence(f->data, got, n - got, f->ch_layout.nb_channels, (AVSampleFormat)f->format);
        f->pts = a->next_pts;
        a->next_pts += n;
        if (avcodec_send_frame(a->enc, f.get()) < 0 || drain_audio(w, a) != 0) return -1;
    }
    if (flush) {
        avcodec_send_frame(a->enc, nullptr);
        return drain_audio(w, a);
    }
    return 0;
}

// Resamples one decoded frame (null: the resampler's tail) into the FIFO. 0 or -1.
int queue_audio(audio_reencoder *a, const AVFrame *f) {
    const int in_samples = f ? f->nb_samples : 0;
    const int room = swr_get_out_samples(a->swr, in_samples);
    if (room <= 0) return 0;
    uint8_t **buf = nullptr;
    if (av_samples_alloc_array_and_samples(&buf, nullptr, a->enc->ch_layout.nb_channels, room,
                                           a->enc->sample_fmt, 0) < 0)
        return -1;
    const int got = swr_convert(a->swr, buf, room, f ? const_cast<const uint8_t **>(f->extended_data) : nullptr,
                                in_samples);
    int rc = got < 0 ? -1 : 0;
    if (got > 0 && av_audio_fifo_write(a->fifo, reinterpret_cast<void **>(buf), got) < got) rc = -1;
    av_freep(&buf[0]);
    av_freep(&buf);
    return rc;
}

int reencode_audio_packet(kx_video_writer *w, audio_reencoder *a, const AVPacket *p, AVRational in_tb) {
    int err = avcodec_send_packet(a->dec, p);
    if (err < 0 && err != AVERROR_EOF) return 0;  // a damaged audio packet: that moment is silent
    frame_ptr f(av_frame_alloc());
    if (!f) return -1;
    while ((err = avcodec_receive_frame(a->dec, f.get())) == 0) {
        if (a->next_pts == AV_NOPTS_VALUE)  // keep the stream's start offset
            a->next_pts = f->pts != AV_NOPTS_VALUE
                              ? av_rescale_q(f->pts, in_tb, AVRational{1, a->enc->sample_rate}) : 0;
        const int rc = queue_audio(a, f.get());
        av_frame_unref(f.get());
        if (rc != 0 || encode_audio_fifo(w, a, false) != 0) {
            kx_set_error(ERR_WRITE, w->output.c_str(), "audio re-encoding failed");
            return -1;
        }
    }
    return 0;
}

// Sets up re-encoding of input stream `in` into a new output stream. 0 or -1.
int add_audio_reencoder(kx_video_writer *w, const AVStream *in) {
    const char *name = w->container->audio_encoder;
    const AVCodec *enc_codec = avcodec_find_encoder_by_name(name);
    const AVCodec *dec_codec = avcodec_find_decoder(in->codecpar->codec_id);
    if (!enc_codec || !dec_codec) {
        kx_set_error(ERR_AUDIO, in->index, name, enc_codec ? "no decoder for it" : "encoder not available");
        return -1;
    }
    auto a = std::make_unique<audio_reencoder>();
    a->dec = avcodec_alloc_context3(dec_codec);
    a->enc = avcodec_alloc_context3(enc_codec);
    if (!a->dec || !a->enc || avcodec_parameters_to_context(a->dec, in->codecpar) < 0) return -1;
    a->dec->pkt_timebase = in->time_base;
    int err = avcodec_open2(a->dec, dec_codec, nullptr);
    if (err < 0) {
        kx_set_error(ERR_AUDIO, in->index, name, av_text(err).c_str());
        return -1;
    }
    int rate = a->dec->sample_rate > 0 ? a->dec->sample_rate : kOpusRate;
    if (enc_codec->supported_samplerates) {
        bool listed = false;
        for (const int *r = enc_codec->supported_samplerates; *r; ++r) listed |= (*r == rate);
        if (!listed) rate = kOpusRate;
    }
    int channels = a->dec->ch_layout.nb_channels > 0 ? a->dec->ch_layout.nb_channels : 2;
    if (strcmp(name, "libopus") == 0 && channels > 2) channels = 2;  // beyond stereo needs a mapping family
    av_channel_layout_default(&a->enc->ch_layout, channels);
    a->enc->sample_rate = rate;
    a->enc->sample_fmt = enc_codec->sample_fmts ? enc_codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    a->enc->time_base = AVRational{1, rate};
    if (w->fmt->oformat->flags & AVFMT_GLOBALHEADER) a->enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    err = avcodec_open2(a->enc, enc_codec, nullptr);
    if (err < 0) {
        kx_set_error(ERR_AUDIO, in->index, name, av_text(err).c_str());
        return -1;
    }
    AVChannelLayout in_layout;
    if (a->dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || a->dec->ch_layout.nb_channels <= 0)
        av_channel_layout_default(&in_layout, a->dec->ch_layout.nb_channels > 0 ? a->dec->ch_layout.nb_channels : 2);
    else
        av_channel_layout_copy(&in_layout, &a->dec->ch_layout);
    err = swr_alloc_set_opts2(&a->swr, &a->enc->ch_layout, a->enc->sample_fmt, rate, &in_layout,
                              a->dec->sample_fmt, a->dec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    if (err < 0 || swr_init(a->swr) < 0) {
        kx_set_error(ERR_AUDIO, in->index, name, "resampler setup failed");
        return -1;
    }
    a->fifo = av_audio_fifo_alloc(a->enc->sample_fmt, channels, 1);
    a->out = avformat_new_stream(w->fmt, nullptr);
    if (!a->fifo || !a->out || avcodec_parameters_from_context(a->out->codecpar, a->enc) < 0) return -1;
    a->out->time_base = a->enc->time_base;
    a->out->disposition = in->disposition;
    av_dict_copy(&a->out->metadata, in->metadata, 0);
    kx_video_warn(WARN_REENCODE, w->output.c_str(), in->index, avcodec_get_name(in->codecpar->codec_id),
                  name, w->container->extension);
    w->stream_map[in->index] = a->out->index;
    w->audio[in->index] = std::move(a);
    return 0;
}

// Opens the video encoder for the container and the settings. 0 or -1.
int open_video_encoder(kx_video_writer *w, const kx_video_reader *r) {
    const char *name = w->encoding.codec[0] ? w->encoding.codec : w->container->video_encoder;
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) {
        kx_set_error(ERR_ENCODER, name);
        return -1;
    }
    if (avformat_query_codec(w->fmt->oformat, codec->id, FF_COMPLIANCE_NORMAL) != 1) {
        kx_set_error(ERR_ENCODER_CONTAINER, name, w->container->extension);
        return -1;
    }
    const AVStream *vs = r->fmt->streams[r->stream];
    const kx_video_info &in = r->info;
    AVCodecContext *c = w->enc = avcodec_alloc_context3(codec);
    if (!c) return -1;
    c->width = w->width;
    c->height = w->height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = vs->time_base;
    if (in.rate_num > 0) c->framerate = AVRational{in.rate_num, in.rate_den};
    c->sample_aspect_ratio = vs->codecpar->sample_aspect_ratio;
    c->colorspace = (AVColorSpace)in.color_matrix;
    c->color_range = full_range(in.color_range, vs->codecpar->format) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (in.color_range == AVCOL_RANGE_UNSPECIFIED && c->color_range == AVCOL_RANGE_MPEG)
        c->color_range = AVCOL_RANGE_UNSPECIFIED;  // untagged stays untagged (limited is the default)
    c->color_primaries = (AVColorPrimaries)in.color_primaries;
    c->color_trc = (AVColorTransferCharacteristic)in.color_transfer;
    c->thread_count = 0;
    if (w->fmt->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const bool vpx = strncmp(name, "libvpx", 6) == 0;
    int quality = w->encoding.crf;
    if (quality < 0) quality = vpx ? kDefaultCrfVp9 : kDefaultCrfH264;
    if (strcmp(name, "libx264") == 0) av_opt_set(c->priv_data, "preset", kX264Preset, 0);
    if (vpx) {
        c->bit_rate = 0;  // constant quality: crf alone decides
        av_opt_set_int(c->priv_data, "cpu-used", kVp9CpuUsed, 0);
        av_opt_set_int(c->priv_data, "row-mt", 1, 0);
        av_opt_set(c->priv_data, "deadline", "good", 0);
    }
    if (av_opt_set_int(c->priv_data, "crf", quality, 0) < 0) {  // an encoder without CRF: fixed quantiser
        c->flags |= AV_CODEC_FLAG_QSCALE;
        c->global_quality = quality * FF_QP2LAMBDA;
    }
    const int err = avcodec_open2(c, codec, nullptr);
    if (err < 0) {
        kx_set_error(ERR_ENCODER_OPEN, name, av_text(err).c_str());
        return -1;
    }
    w->video = avformat_new_stream(w->fmt, nullptr);
    if (!w->video || avcodec_parameters_from_context(w->video->codecpar, c) < 0) return -1;
    w->video->time_base = vs->time_base;
    w->video->avg_frame_rate = vs->avg_frame_rate;
    w->video->r_frame_rate = vs->r_frame_rate;
    w->video->disposition = vs->disposition;
    av_dict_copy(&w->video->metadata, vs->metadata, 0);
    av_dict_set(&w->video->metadata, "rotate", nullptr, 0);  // the display matrix carries it
    size_t size = 0;
    const uint8_t *matrix = av_stream_get_side_data(vs, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix && size > 0 && !w->container->keeps_rotation && in.rotation != 0)
        kx_video_warn(WARN_ROTATION, w->output.c_str(), in.rotation, w->container->extension);
    if (matrix && size > 0) {
        uint8_t *copy = av_stream_new_side_data(w->video, AV_PKT_DATA_DISPLAYMATRIX, size);
        if (!copy) return -1;
        memcpy(copy, matrix, size);
    }
    w->in_video_tb = vs->time_base;
    w->yuv->format = c->pix_fmt;
    w->yuv->width = c->width;
    w->yuv->height = c->height;
    if (av_frame_get_buffer(w->yuv.get(), 0) < 0) return -1;
    w->sws = make_sws(w->width, w->height, AV_PIX_FMT_RGB24, c->pix_fmt, kSwsEncodeFlags);
    if (!w->sws) return -1;
    const int *coef = sws_getCoefficients(sws_matrix(in.color_matrix, in.width, in.height));
    sws_setColorspaceDetails(w->sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, coef,
                             c->color_range == AVCOL_RANGE_JPEG ? 1 : 0, 0, 1 << 16, 1 << 16);
    return 0;
}

const char *media_name(AVMediaType type) {
    const char *s = av_get_media_type_string(type);
    return s ? s : "unknown";
}

}  // namespace

kx_video_writer *kx_video_writer_open(const char *output, const kx_video_reader *reader, int width,
                                      int height, const kx_video_encoding *encoding) {
    if (!output) {
        kx_set_error(ERR_NULL_PATH);
        return nullptr;
    }
    const container_entry *container = container_for(output);
    if (!container) {
        kx_set_error(ERR_EXTENSION, output);
        return nullptr;
    }
    auto w = std::make_unique<kx_video_writer>();
    if (encoding) w->encoding = *encoding;
    w->output = output;
    w->container = container;
    w->width = width;
    w->height = height;
    if (!w->yuv || !w->packet) {
        kx_set_error(KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    const AVOutputFormat *ofmt = av_guess_format(container->format, nullptr, nullptr);
    // Beside the output, so the final rename stays on one file system.
    w->temp = std::string(output) + ".part";
    if (!ofmt || avformat_alloc_output_context2(&w->fmt, ofmt, nullptr, w->temp.c_str()) < 0) {
        w->temp.clear();
        kx_set_error(ERR_ENCODER, container->format);
        return nullptr;
    }
    const std::string temp = w->temp;
    w->temp.clear();  // not created yet: nothing to remove on the way out
    if (open_video_encoder(w.get(), reader) != 0) return nullptr;

    const AVFormatContext *ic = reader->fmt;
    w->stream_map.assign(ic->nb_streams, -1);
    w->in_tb.resize(ic->nb_streams);
    w->audio.resize(ic->nb_streams);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream *in = ic->streams[i];
        w->in_tb[i] = in->time_base;
        if ((int)i == reader->stream) continue;
        const AVMediaType type = in->codecpar->codec_type;
        const char *codec_name = avcodec_get_name(in->codecpar->codec_id);
        const bool accepted = in->codecpar->codec_id != AV_CODEC_ID_NONE &&
                              avformat_query_codec(w->fmt->oformat, in->codecpar->codec_id,
                                                   FF_COMPLIANCE_NORMAL) == 1;
        if (type == AVMEDIA_TYPE_AUDIO && !accepted) {
            if (add_audio_reencoder(w.get(), in) != 0) return nullptr;
            continue;
        }
        if (!accepted || type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_ATTACHMENT ||
            (in->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            kx_video_warn(WARN_DROPPED, output, media_name(type), (int)i, codec_name, container->extension);
            continue;
        }
        AVStream *out = avformat_new_stream(w->fmt, nullptr);
        if (!out || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
            kx_set_error(KX_ERR_OUT_OF_MEMORY);
            return nullptr;
        }
        out->codecpar->codec_tag = 0;  // the output container picks its own tag
        out->time_base = in->time_base;
        out->disposition = in->disposition;
        av_dict_copy(&out->metadata, in->metadata, 0);
        w->stream_map[i] = out->index;
    }
    int err = avio_open(&w->fmt->pb, temp.c_str(), AVIO_FLAG_WRITE);
    if (err < 0) {
        kx_set_error(ERR_CREATE, output, av_text(err).c_str());
        return nullptr;
    }
    w->temp = temp;
    av_dict_copy(&w->fmt->metadata, ic->metadata, 0);
    err = avformat_write_header(w->fmt, nullptr);
    if (err < 0) {
        kx_set_error(ERR_CREATE, output, av_text(err).c_str());
        return nullptr;
    }
    w->header_written = true;
    return w.release();
}

int kx_video_writer_packet(kx_video_writer *w, int stream, AVPacket *p) {
    if (w->done || stream < 0 || stream >= (int)w->stream_map.size() || w->stream_map[stream] < 0) return 0;
    std::lock_guard<std::mutex> lock(w->mux);
    if (audio_reencoder *a = w->audio[stream].get()) {
        if (reencode_audio_packet(w, a, p, w->in_tb[stream]) == 0) return 0;
        w->done = true;
        return -1;
    }
    const AVStream *out = w->fmt->streams[w->stream_map[stream]];
    p->stream_index = out->index;
    av_packet_rescale_ts(p, w->in_tb[stream], out->time_base);
    p->pos = -1;
    if (mux_packet(w, p) == 0) return 0;
    w->done = true;
    return -1;
}

int kx_video_writer_write(kx_video_writer *w, const kx_image *frame, int64_t pts) {
    if (w->done) {
        kx_set_error(ERR_WRITER_DONE, w->output.c_str());
        return -1;
    }
    if (!frame || !frame->data || frame->width != w->width || frame->height != w->height ||
        frame->channels != 3) {
        kx_set_error(ERR_FRAME_SIZE, frame ? frame->width : 0, frame ? frame->height : 0,
                     frame ? frame->channels : 0, w->width, w->height);
        return -1;
    }
    if (av_frame_make_writable(w->yuv.get()) < 0) {
        kx_set_error(KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    rgb_frame rgb(frame->data, frame->width, frame->height);
    if (!rgb.ok() || convert_frame(w->sws, rgb.frame, w->yuv.get()) != 0) {
        kx_set_error(KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (pts == AV_NOPTS_VALUE) pts = w->last_pts == AV_NOPTS_VALUE ? 0 : w->last_pts + 1;
    if (w->last_pts != AV_NOPTS_VALUE && pts <= w->last_pts) {  // encoders refuse a step back
        kx_video_warn(WARN_PTS, w->output.c_str(), (long)pts, (long)w->last_pts, (long)(w->last_pts + 1));
        pts = w->last_pts + 1;
    }
    w->last_pts = pts;
    w->yuv->pts = pts;
    int err = avcodec_send_frame(w->enc, w->yuv.get());
    if (err < 0) {
        kx_set_error(ERR_WRITE, w->output.c_str(), av_text(err).c_str());
        w->done = true;
        return -1;
    }
    if (drain_video(w) != 0) {
        w->done = true;
        return -1;
    }
    ++w->frames;
    return 0;
}

int kx_video_writer_finish(kx_video_writer *w) {
    if (w->done) {
        kx_set_error(ERR_WRITER_DONE, w->output.c_str());
        return -1;
    }
    w->done = true;
    avcodec_send_frame(w->enc, nullptr);
    if (drain_video(w) != 0) return -1;
    std::lock_guard<std::mutex> lock(w->mux);
    for (auto &a : w->audio) {
        if (!a) continue;
        if (queue_audio(a.get(), nullptr) != 0 || encode_audio_fifo(w, a.get(), true) != 0) {
            kx_set_error(ERR_WRITE, w->output.c_str(), "audio re-encoding failed");
            return -1;
        }
    }
    int err = av_write_trailer(w->fmt);
    if (err >= 0) err = avio_closep(&w->fmt->pb);
    if (err < 0) {
        kx_set_error(ERR_WRITE, w->output.c_str(), av_text(err).c_str());
        return -1;
    }
    if (rename(w->temp.c_str(), w->output.c_str()) != 0) {
        kx_set_error(ERR_WRITE, w->output.c_str(), strerror(errno));
        return -1;
    }
    w->temp.clear();
    return 0;
}

int64_t kx_video_writer_frames(const kx_video_writer *w) { return w->frames; }
void kx_video_writer_close(kx_video_writer *writer) { delete writer; }

int kx_video_output_check(const char *output) {
    if (!output) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_NULL_PATH);
        return -1;
    }
    if (!container_for(output)) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_EXTENSION, output);
        return -1;
    }
    return 0;
}

extern "C" KX_API int kestrix_video_output_check(const char *output) { return kx_video_output_check(output); }

// ---- serial transcode -------------------------------------------------------------------------

int kx_video_transcode(const char *input, const char *output, int scale, kx_video_frame_fn frame_fn,
                       void *ctx, const kx_video_encoding &encoding, kx_progress *progress, int workers,
                       const kx_video_stages *stages) {
    if (scale != 1 && scale != 2 && scale != 4) {
        kx_set_error(ERR_BAD_SCALE, scale);
        return -1;
    }
    if (output && !container_for(output)) {  // before any decoding work
        kx_set_error(ERR_EXTENSION, output);
        return -1;
    }
    if (progress) progress->done.store(0);
    kx_video_reader_ptr reader(kx_video_reader_open(input));
    if (!reader) return -1;
    const kx_video_info &info = *kx_video_reader_info(reader.get());
    if (progress) progress->total.store(info.frame_count);
    kx_video_writer_ptr writer(kx_video_writer_open(output, reader.get(), info.width * scale,
                                                    info.height * scale, &encoding));
    if (!writer) return -1;
    kx_video_reader_forward(reader.get(), writer.get());

    // Frames in flight: each slot holds one decoded frame and its result until the encoder took
    // it; the decoder and the encoder each run on one thread at a time, in frame order.
    struct slot {
        kx_image *in = nullptr;
        kx_image *out = nullptr;
        int64_t pts = 0;
        ~slot() {
            kx_image_free(in);
            kx_image_free(out);
        }
    };
    kx_pipeline_stream_job run;
    run.workers = workers;
    if (stages && stages->prepare && stages->order) {
        if (stages->opened) stages->opened(&info, ctx);
        run.lookahead = stages->lookahead;
    }
    run.window = kx_pipeline_stream_window(run);
    std::vector<slot> slots((size_t)run.window);
    if (stages && stages->prepare && stages->order) {
        run.prepare = [&](int i, int64_t seq, int) { return stages->prepare(slots[i].in, seq, ctx); };
        run.order = [&](int, int64_t seq, bool) { return stages->order(seq, ctx); };
    }
    run.progress = progress;
    char source_error[1024] = "";  // the reader may run on any of the pipeline's threads
    run.source = [&](int i, int64_t) {
        const int rc = kx_video_reader_read(reader.get(), &slots[i].in, &slots[i].pts);
        if (rc < 0) snprintf(source_error, sizeof source_error, "%s", kestrix_get_error());
        return rc;
    };
    run.process = [&](int i, int64_t seq, int) {
        if (!frame_fn) return 0;
        kx_image_free(slots[i].out);
        slots[i].out = nullptr;
        if (frame_fn(slots[i].in, &slots[i].out, seq, ctx) != 0 || !slots[i].out) {
            kx_set_error(ERR_FRAME_FN, (long)seq);
            return -1;
        }
        return 0;
    };
    char failure[1024] = "";  // the first failing step's text, from whichever thread saw it
    run.sink = [&](int i, int64_t seq, bool processed) {
        if (!processed && !failure[0]) snprintf(failure, sizeof failure, ERR_FRAME_FN, (long)seq);
        if (!processed) return -1;  // a frame job that failed ends the video
        const kx_image *encoded = frame_fn ? slots[i].out : slots[i].in;
        if (kx_video_writer_write(writer.get(), encoded, slots[i].pts) != 0) {
            if (!failure[0]) snprintf(failure, sizeof failure, "%s", kestrix_get_error());
            return -1;
        }
        return 0;
    };
    const kx_pipeline_result result = kx_pipeline_run_stream(run);
    if (result.sink_failed) {
        kx_set_error("%s", failure);
        return -1;
    }
    if (result.source_failed) {
        kx_set_error("%s", source_error);
        return -1;
    }
    const int64_t written = kx_video_writer_frames(writer.get());
    const bool cancelled = result.cancelled || kx_progress_cancelled(progress);
    if (written == 0 && !cancelled) {
        kx_set_error(ERR_NO_FRAMES, input);
        return -1;
    }
    kx_video_reader_forward(reader.get(), nullptr);
    if (kx_video_writer_finish(writer.get()) != 0) return -1;
    if (cancelled) {
        kx_video_warn(WARN_CANCELLED, output, (long)written);
        return 1;
    }
    if (progress) progress->total.store(written);  // the container's count or the estimate may be off
    return 0;
}
