// Video file layer: the reader (demux, decode, YUV to RGB with the stream's matrix and range, the
// display rotation applied), the writer (RGB to YUV, H.264 or VP9, audio and subtitle packets
// copied or re-encoded, muxed into a hidden temporary file renamed on finish) and the transcode
// loop. Keeps no state: the encoder choice and the limits come with each job.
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
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/file_replace.h"
#include "video/av_loader.h"
#include "video/frame_pipeline.h"
#include "internal.h"
#include "runtime/ort_session.h"

namespace {

constexpr int kDefaultCrfH264 = 18;  // visually lossless for x264
constexpr int kDefaultCrfVp9 = 24;   // with b:v 0 (constant quality), close to x264's 18
// x264's default speed preset (the engine's `preset` option picks another): "veryfast" encodes
// 1080p about twice as fast as x264's own "medium", for a slightly larger file at the same
// visually lossless CRF, so the encoder keeps up with frames processed on every core.
const char kX264Preset[] = "veryfast";
// Frames x264 holds beyond its threads and lookahead with that preset (reference, B-frames).
constexpr int kX264HeldFrames = 5;
constexpr int kX264Lookahead = 10;   // veryfast's rc-lookahead
constexpr int kVp9CpuUsed = 4;       // libvpx's "good" deadline at a speed usable on 1080p
constexpr int kVp9Lag = 25;          // libvpx's default lag-in-frames
constexpr int kSwsFlags = SWS_BILINEAR;
// RGB to YUV: accurate rounding also keeps swscale off its unscaled RGB24 to 4:2:0 shortcut,
// whose SIMD version knows only BT.601 and shifts BT.709 colours by several levels.
constexpr int kSwsEncodeFlags = SWS_BILINEAR | SWS_ACCURATE_RND;
constexpr int kOpusRate = 48000;     // the rate every Opus encoder accepts
constexpr int kRgb = 3;
constexpr int kIoBufferSize = 1 << 16;
constexpr int64_t kDefaultBudget = int64_t(1) << 28;  // the engine's default max-pixels
// A timestamp leap forward by more than this, or a step back by more than kStepBack, in a format
// that allows discontinuities (MPEG-TS, files joined) is a new start: the following packets of
// every stream are shifted to go on from there. Smaller steps back are the streams of one join
// ending a little apart (the writer drops the few packets that overlap).
constexpr int64_t kDiscontinuity = 10 * AV_TIME_BASE;
constexpr int64_t kStepBack = AV_TIME_BASE / 10;

// Audio codecs a container stores as they are; others are re-encoded. Null: whatever its muxer
// takes. MP4 and MOV muxers accept more in their tables than they write (FLAC needs an
// experimental flag, FLAC in MOV fails at the header), so those two copy only what plays.
const AVCodecID MP4_AUDIO[] = {AV_CODEC_ID_AAC, AV_CODEC_ID_MP3, AV_CODEC_ID_AC3, AV_CODEC_ID_EAC3,
                               AV_CODEC_ID_ALAC, AV_CODEC_ID_OPUS, AV_CODEC_ID_NONE};
const AVCodecID MOV_AUDIO[] = {AV_CODEC_ID_AAC, AV_CODEC_ID_MP3, AV_CODEC_ID_AC3, AV_CODEC_ID_EAC3,
                               AV_CODEC_ID_ALAC, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE,
                               AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_F32LE,
                               AV_CODEC_ID_NONE};
const AVCodecID WEBM_AUDIO[] = {AV_CODEC_ID_OPUS, AV_CODEC_ID_VORBIS, AV_CODEC_ID_NONE};

// Output containers by extension, with their default encoders.
struct container_entry {
    const char *extension;
    const char *format;
    const char *video_encoder;
    const char *audio_encoder;  // re-encode target for audio the container does not take
    const AVCodecID *audio_copy;
    const char *stream_flags;   // movflags when the output cannot seek (a FIFO): fragments
};
const container_entry CONTAINERS[] = {
    {".mp4", "mp4", "libx264", "aac", MP4_AUDIO, "frag_keyframe+empty_moov+default_base_moof"},
    {".mkv", "matroska", "libx264", "aac", nullptr, nullptr},
    {".mov", "mov", "libx264", "aac", MOV_AUDIO, "frag_keyframe+empty_moov+default_base_moof"},
    {".webm", "webm", "libvpx-vp9", "libopus", WEBM_AUDIO, nullptr},  // WebM: only Opus or Vorbis
};

// Error texts.
const char ERR_NULL_PATH[] = "Video path is null";
const char ERR_NOT_FOUND[] = "Video file not found: %s";
const char ERR_IS_DIRECTORY[] = "Video input is a directory: %s";
const char ERR_NOT_REGULAR[] = "Video input is not a regular file: %s";
const char ERR_NOT_VIDEO[] = "Not a video file: %s";
const char ERR_NO_VIDEO_STREAM[] = "No video stream in: %s";
const char ERR_NO_DECODER[] = "Cannot decode the video stream of %s: %s";
const char ERR_READ[] = "Cannot read video %s: %s";
const char ERR_CONVERT[] = "Cannot convert a video frame of %s";
const char ERR_OVER_BUDGET[] = "Video frames of %s are %dx%d, above the pixel budget of %lld pixels "
                               "(max-pixels, kestrix_set_max_image_pixels)";
const char ERR_OUTPUT_OVER_BUDGET[] = "Video frames of %s would be %dx%d, above the pixel budget of %lld "
                                      "pixels (max-pixels, kestrix_set_max_image_pixels)";
const char ERR_EXTENSION[] = "Unsupported video output extension: %s (use .mp4, .mkv, .mov or .webm)";
const char ERR_ENCODER[] = "Video encoder not available: %s";
const char ERR_ENCODER_CONTAINER[] = "Video encoder %s cannot be stored in %s";
const char ERR_ENCODER_OPEN[] = "Cannot start video encoder %s at %dx%d: %s";
const char ERR_AUDIO[] = "Cannot re-encode audio stream %d to %s: %s";
const char ERR_CREATE[] = "Cannot write video %s: %s";
const char ERR_WRITE[] = "Writing video %s failed: %s";
const char ERR_FRAME_SIZE[] = "Video frame is %dx%dx%d, the output takes %dx%dx3";
const char ERR_WRITER_DONE[] = "Video writer for %s is already finished or failed";
const char ERR_BAD_SCALE[] = "Invalid video scale: %d (1, 2 or 4)";
const char ERR_FRAME_FN[] = "Frame job failed at video frame %ld";
const char ERR_NO_FRAMES[] = "No decodable video frame in: %s";
const char ERR_ALL_PASSED[] = "Every frame of %s failed to process (%ld of %ld): %s";

// Warning lines (after "[kestrix] video: ").
const char WARN_SKIPPED[] = "%s: undecodable frame skipped (%ld so far): %s\n";
const char WARN_DROPPED[] = "%s: %s stream %d (%s) cannot be stored in %s, dropped\n";
const char WARN_REENCODE[] = "%s: audio stream %d (%s) re-encoded to %s for %s\n";
const char WARN_ROTATION[] = "%s: display matrix of %d degrees is not a quarter turn, ignored\n";
const char WARN_PTS[] = "%s: frame pts %ld not after %ld, moved to %ld\n";
const char WARN_TS_JUMP[] = "%s: timestamps jump at %.3f s, continued from %.3f s\n";
const char WARN_PACKET_BACK[] = "%s: stream %d goes back in time, packets dropped\n";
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

int64_t budget_pixels(const kx_video_limits &limits) {
    return limits.max_pixels > 0 ? limits.max_pixels : kDefaultBudget;
}
// What the decoder, the frames in flight and the encoder may each hold: a budget-size RGB image.
int64_t budget_bytes(const kx_video_limits &limits) { return budget_pixels(limits) * kRgb; }
// Decoder frame threads: one decodes 1080p H.264 at about 150 frames/s, more than a swap job
// processes on 15 cores, and each holds frames of its own; a few keep ahead of any frame job.
constexpr int kDecoderThreadsMax = 4;
int decoder_threads(int threads) { return std::min(std::max((threads + 7) / 8, 1), kDecoderThreadsMax); }
// x264's frame threads: each holds about 25 MB of 1080p pictures. A frame per core keeps one
// per core too (a detailed picture costs x264 twice a plain one: a quarter of the cores made a
// 1080p swap video of fine texture 1.6x slower); a job asked for fewer frames to hold less
// gives it a quarter of the cores (275 MB less at 1080p on 15).
constexpr int kEncoderThreadsMax = 16;
constexpr int kFrameJobCoresPerEncoderThread = 4;

}  // namespace

int kx_video_encoder_threads(int threads, bool few_frames) {
    threads = std::max(threads, 1);
    if (few_frames) threads = (threads + kFrameJobCoresPerEncoderThread - 1) / kFrameJobCoresPerEncoderThread;
    return std::min(threads, kEncoderThreadsMax);
}

namespace {

// How many RGB frames of w x h that is, at least one.
int64_t frames_in_budget(const kx_video_limits &limits, int w, int h) {
    const int64_t frame = std::max<int64_t>((int64_t)w * h * kRgb, 1);
    return std::max<int64_t>(budget_bytes(limits) / frame, 1);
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

// Makes a writer's pictures on any thread, so the encoder's thread only hands them on: in a
// transcode each worker converts the frames it processed (at 1080p the conversion took 4.5 ms
// of the 7 a frame spent in the one-at-a-time encoder step). The frame goes through a padded
// strip of rows (libswscale reads whole vectors past a row's end) in slices of even height.
struct picture_maker {
    static constexpr int kStripRows = 16;
    SwsContext *sws = nullptr;
    frame_ptr strip{av_frame_alloc()};
    ~picture_maker() { sws_freeContext(sws); }
    // `frame` into `picture` (allocated on first use); 0 or -1 with the error text.
    int make(const kx_video_writer *w, const kx_image *frame, AVFrame *picture);
};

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

// A colour converter from w x h to dw x dh (a scale only when a stream changes its size
// midway), split into slices over `threads` threads: the decoder and the encoder each run one
// frame at a time, so their conversions would otherwise cap the job.
SwsContext *make_sws(int w, int h, AVPixelFormat from, int dw, int dh, AVPixelFormat to, int flags,
                     int threads) {
    SwsContext *c = sws_alloc_context();
    if (!c) return nullptr;
    const bool set = av_opt_set_int(c, "srcw", w, 0) >= 0 && av_opt_set_int(c, "srch", h, 0) >= 0 &&
                     av_opt_set_int(c, "dstw", dw, 0) >= 0 && av_opt_set_int(c, "dsth", dh, 0) >= 0 &&
                     av_opt_set_int(c, "src_format", from, 0) >= 0 && av_opt_set_int(c, "dst_format", to, 0) >= 0 &&
                     av_opt_set_int(c, "sws_flags", flags, 0) >= 0 && av_opt_set_int(c, "threads", threads, 0) >= 0;
    if (!set || sws_init_context(c, nullptr, nullptr) < 0) {
        sws_freeContext(c);
        return nullptr;
    }
    return c;
}

// An RGB24 frame with buffers of libavutil's own alignment and padding: libswscale's vector code
// reads and writes whole vectors past the end of each row, so it never touches a tightly packed
// image directly; rows are copied between these frames and the images.
int alloc_rgb_frame(AVFrame *f, int w, int h) {
    av_frame_unref(f);
    f->format = AV_PIX_FMT_RGB24;
    f->width = w;
    f->height = h;
    return av_frame_get_buffer(f, 0) < 0 ? -1 : 0;
}

// The display matrix as a quarter-turn transform: display x' = a*x + c*y, y' = b*x + d*y (pixel
// coordinates, y down, as in an MP4 track header), each coefficient -1, 0 or 1.
struct turn {
    int a = 1, b = 0, c = 0, d = 1;
    bool identity() const { return a == 1 && b == 0 && c == 0 && d == 1; }
    bool transposes() const { return a == 0; }
};

// 16.16 fixed point to -1, 0 or 1.
int unit_sign(int32_t v) { return v > 0x8000 ? 1 : (v < -0x8000 ? -1 : 0); }

bool turn_from_matrix(const int32_t *m, turn *t) {
    const turn q{unit_sign(m[0]), unit_sign(m[1]), unit_sign(m[3]), unit_sign(m[4])};
    const bool straight = q.a != 0 && q.d != 0 && q.b == 0 && q.c == 0;
    const bool across = q.a == 0 && q.d == 0 && q.b != 0 && q.c != 0;
    if (!straight && !across) return false;
    *t = q;
    return true;
}

// Copies the w x h RGB frame `src` into `dst` (the turned size) through the transform.
void copy_turned(const AVFrame *src, int w, int h, const turn &t, kx_image *dst) {
    const size_t row = (size_t)w * kRgb;
    if (t.identity()) {
        for (int y = 0; y < h; ++y) memcpy(dst->data + (size_t)y * row, src->data[0] + (ptrdiff_t)y * src->linesize[0], row);
        return;
    }
    const ptrdiff_t dw = dst->width;
    const ptrdiff_t ox = (t.a < 0 ? w - 1 : 0) + (t.c < 0 ? h - 1 : 0);
    const ptrdiff_t oy = (t.b < 0 ? w - 1 : 0) + (t.d < 0 ? h - 1 : 0);
    const ptrdiff_t step_x = (t.b * dw + t.a) * kRgb;  // where the next source pixel of a row goes
    const ptrdiff_t step_y = (t.d * dw + t.c) * kRgb;  // where the next source row starts
    uint8_t *start = dst->data + (oy * dw + ox) * kRgb;
    for (int y = 0; y < h; ++y) {
        const uint8_t *s = src->data[0] + (ptrdiff_t)y * src->linesize[0];
        uint8_t *p = start + y * step_y;
        for (int x = 0; x < w; ++x, s += kRgb, p += step_x) {
            p[0] = s[0];
            p[1] = s[1];
            p[2] = s[2];
        }
    }
}

// Reads and seeks one file descriptor for libavformat's writer.
int fd_write(void *opaque, uint8_t *buf, int size) {
    const int fd = *static_cast<int *>(opaque);
    int left = size;
    while (left > 0) {
        const ssize_t n = write(fd, buf, (size_t)left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
        buf += n;
        left -= (int)n;
    }
    return size;
}

int64_t fd_seek(void *opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int *>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? (int64_t)st.st_size : AVERROR(errno);
    }
    const off_t at = lseek(fd, (off_t)offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : (int64_t)at;
}

void free_io(AVIOContext **io) {
    if (!*io) return;
    av_freep(&(*io)->buffer);
    avio_context_free(io);
}

}  // namespace

// ---- reader -----------------------------------------------------------------------------------

struct kx_video_reader {
    std::string path;
    AVFormatContext *fmt = nullptr;
    AVCodecContext *dec = nullptr;
    SwsContext *sws = nullptr;
    int stream = -1;
    kx_video_info info{};
    kx_video_limits limits;
    int stored_w = 0, stored_h = 0;  // the stream's size before the display matrix
    turn display;
    kx_video_writer *forward = nullptr;
    int (*forward_fn)(void *ctx, int stream, AVPacket *packet) = nullptr;  // range jobs' filter
    void *forward_ctx = nullptr;
    bool video_only = false;  // the writer opened for this reader takes no other stream
    packet_ptr packet{av_packet_alloc()};
    frame_ptr frame{av_frame_alloc()};
    frame_ptr rgb{av_frame_alloc()};  // the converter's padded destination
    bool eof = false;      // demuxer drained, decoder flushed
    int64_t skipped = 0;
    int64_t frames = 0;
    int sws_w = 0, sws_h = 0, sws_fmt = -1;
    // Timestamp continuity across discontinuities, in AV_TIME_BASE.
    bool ts_discont = false;
    int64_t ts_offset = 0;
    std::vector<int64_t> last_dts;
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

namespace {

// The demuxer is open on r->fmt: finds the video stream, opens its decoder, fills the info.
kx_video_reader *finish_open(std::unique_ptr<kx_video_reader> r) {
    const char *path = r->path.c_str();
    // Still-image demuxers ("png_pipe", "image2") see a one-frame video in a photo.
    const char *demuxer = r->fmt->iformat->name;
    if (strcmp(demuxer, "image2") == 0 || strstr(demuxer, "_pipe")) {
        kx_fail(KESTRIX_E_FORMAT, ERR_NOT_VIDEO, path);
        return nullptr;
    }
    if (avformat_find_stream_info(r->fmt, nullptr) < 0) {
        kx_fail(KESTRIX_E_FORMAT, ERR_NOT_VIDEO, path);
        return nullptr;
    }
    const AVCodec *codec = nullptr;
    r->stream = av_find_best_stream(r->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (r->stream == AVERROR_STREAM_NOT_FOUND || (r->stream >= 0 &&
        (r->fmt->streams[r->stream]->disposition & AV_DISPOSITION_ATTACHED_PIC))) {
        kx_fail(KESTRIX_E_FORMAT, ERR_NO_VIDEO_STREAM, path);
        return nullptr;
    }
    if (r->stream < 0 || !codec) {
        kx_fail(KESTRIX_E_FORMAT, ERR_NO_DECODER, path, "no decoder for its codec");
        return nullptr;
    }
    AVStream *vs = r->fmt->streams[r->stream];
    const int w = vs->codecpar->width, h = vs->codecpar->height;
    if (w <= 0 || h <= 0) {
        kx_fail(KESTRIX_E_FORMAT, ERR_NO_DECODER, path, "no frame size");
        return nullptr;
    }
    const int64_t budget = budget_pixels(r->limits);
    if ((int64_t)w * h > budget || !kx_image_size_ok(w, h, kRgb)) {
        kx_fail(KESTRIX_E_LIMIT, ERR_OVER_BUDGET, path, w, h, (long long)budget);
        return nullptr;
    }
    r->dec = avcodec_alloc_context3(codec);
    if (!r->dec || avcodec_parameters_to_context(r->dec, vs->codecpar) < 0) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    r->dec->pkt_timebase = vs->time_base;
    // Frame threads each hold frames of their own: only while that many fit the budget, else
    // the threads share one frame by slices.
    const int threads = decoder_threads(kx_pipeline_workers(r->limits.threads));
    r->dec->thread_count = threads;
    r->dec->thread_type = frames_in_budget(r->limits, w, h) >= 2 * threads ? FF_THREAD_FRAME | FF_THREAD_SLICE
                                                                          : FF_THREAD_SLICE;
    const int err = avcodec_open2(r->dec, codec, nullptr);
    if (err < 0) {
        kx_fail(KESTRIX_E_FORMAT, ERR_NO_DECODER, path, av_text(err).c_str());
        return nullptr;
    }

    kx_video_info &in = r->info;
    r->stored_w = w;
    r->stored_h = h;
    size_t matrix_size = 0;
    const uint8_t *matrix = av_stream_get_side_data(vs, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
    if (matrix && matrix_size >= 9 * sizeof(int32_t)) {
        const int32_t *m = reinterpret_cast<const int32_t *>(matrix);
        const double deg = av_display_rotation_get(m);
        const int degrees = deg == deg ? (int)lrint(deg) : 0;  // NaN for a degenerate matrix
        if (turn_from_matrix(m, &r->display)) {
            in.rotation = degrees;
            in.flipped = (int64_t)r->display.a * r->display.d - (int64_t)r->display.b * r->display.c < 0;
        } else {
            kx_video_warn(WARN_ROTATION, path, degrees);
        }
    }
    in.width = r->display.transposes() ? h : w;
    in.height = r->display.transposes() ? w : h;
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
        in.frame_count = seconds > 0 && seconds < 1e9 ? (int64_t)llrint(seconds * av_q2d(rate)) : 0;
        in.frame_count_estimated = true;
    }
    in.color_matrix = vs->codecpar->color_space;
    in.color_range = vs->codecpar->color_range;
    in.color_primaries = vs->codecpar->color_primaries;
    in.color_transfer = vs->codecpar->color_trc;
    r->ts_discont = (r->fmt->iformat->flags & AVFMT_TS_DISCONT) != 0;
    r->last_dts.assign(r->fmt->nb_streams, AV_NOPTS_VALUE);
    return r.release();
}

std::unique_ptr<kx_video_reader> new_reader(const char *name, const kx_video_limits *limits) {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);  // a host's quieter level stays
    auto r = std::make_unique<kx_video_reader>();
    r->path = name;
    if (limits) r->limits = *limits;
    if (!r->packet || !r->frame || !r->rgb) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return r;
}

}  // namespace

kx_video_reader *kx_video_reader_open(const char *path, const kx_video_limits *limits) {
    if (kx_av_load() != 0) return nullptr;
    if (!path) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_NULL_PATH);
        return nullptr;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        kx_fail(KESTRIX_E_NOT_FOUND, ERR_NOT_FOUND, path);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) {  // a FIFO or device would block the probe
        kx_fail(KESTRIX_E_IO, S_ISDIR(st.st_mode) ? ERR_IS_DIRECTORY : ERR_NOT_REGULAR, path);
        return nullptr;
    }
    std::unique_ptr<kx_video_reader> r = new_reader(path, limits);
    if (!r) return nullptr;
    if (avformat_open_input(&r->fmt, path, nullptr, nullptr) < 0) {
        kx_fail(KESTRIX_E_FORMAT, ERR_NOT_VIDEO, path);
        return nullptr;
    }
    return finish_open(std::move(r));
}

kx_video_reader *kx_video_reader_open_io(AVIOContext *io, const char *name, const kx_video_limits *limits) {
    if (kx_av_load() != 0) return nullptr;
    std::unique_ptr<kx_video_reader> r = new_reader(name ? name : "(memory)", limits);
    if (!r) return nullptr;
    r->fmt = avformat_alloc_context();
    if (!r->fmt) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    r->fmt->pb = io;
    r->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&r->fmt, nullptr, nullptr, nullptr) < 0) {  // frees the context
        kx_fail(KESTRIX_E_FORMAT, ERR_NOT_VIDEO, r->path.c_str());
        return nullptr;
    }
    return finish_open(std::move(r));
}

void kx_video_reader_close(kx_video_reader *reader) { delete reader; }
const kx_video_info *kx_video_reader_info(const kx_video_reader *reader) { return &reader->info; }
void kx_video_reader_forward(kx_video_reader *reader, kx_video_writer *writer) { reader->forward = writer; }
int64_t kx_video_reader_skipped(const kx_video_reader *reader) { return reader->skipped; }
int64_t kx_video_reader_frames(const kx_video_reader *reader) { return reader->frames; }

namespace {

// Converts the decoded frame into *out: RGB24 at the stream's size, turned upright. 0 or -1.
int frame_to_rgb(kx_video_reader *r, const AVFrame *f, kx_image **out) {
    const int64_t budget = budget_pixels(r->limits);
    if ((int64_t)f->width * f->height > budget) {  // a stream may grow its size midway
        kx_fail(KESTRIX_E_LIMIT, ERR_OVER_BUDGET, r->path.c_str(), f->width, f->height, (long long)budget);
        return -1;
    }
    if (f->width != r->sws_w || f->height != r->sws_h || f->format != r->sws_fmt) {
        sws_freeContext(r->sws);
        r->sws = make_sws(f->width, f->height, (AVPixelFormat)f->format, r->stored_w, r->stored_h,
                          AV_PIX_FMT_RGB24, kSwsFlags, kx_pipeline_workers(r->limits.threads));
        r->sws_w = f->width;
        r->sws_h = f->height;
        r->sws_fmt = f->format;
        if (!r->sws) {
            kx_fail(KESTRIX_E_FORMAT, ERR_CONVERT, r->path.c_str());
            return -1;
        }
        const int *coef = sws_getCoefficients(sws_matrix(r->info.color_matrix, f->width, f->height));
        const bool full = full_range(r->info.color_range, f->format);
        sws_setColorspaceDetails(r->sws, coef, full ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 0, 1 << 16, 1 << 16);
    }
    if (!r->sws) {
        kx_fail(KESTRIX_E_FORMAT, ERR_CONVERT, r->path.c_str());
        return -1;
    }
    if ((!r->rgb->buf[0] || r->rgb->width != r->stored_w || r->rgb->height != r->stored_h) &&
        alloc_rgb_frame(r->rgb.get(), r->stored_w, r->stored_h) != 0) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (sws_scale_frame(r->sws, r->rgb.get(), f) < 0) {
        kx_fail(KESTRIX_E_FORMAT, ERR_CONVERT, r->path.c_str());
        return -1;
    }
    kx_image *img = *out;
    if (!img || img->width != r->info.width || img->height != r->info.height || img->channels != kRgb) {
        kx_image_free(img);
        *out = img = kx_image_create(r->info.width, r->info.height, kRgb);
        if (!img) {
            kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    copy_turned(r->rgb.get(), r->stored_w, r->stored_h, r->display, img);
    return 0;
}

// Formats that allow discontinuities (MPEG-TS, two files joined): a step back, or a leap
// forward, of one stream's timestamps shifts every later packet so the timeline goes on.
void keep_timeline(kx_video_reader *r, AVPacket *p) {
    if (!r->ts_discont || p->stream_index < 0 || p->stream_index >= (int)r->last_dts.size()) return;
    const AVRational tb = r->fmt->streams[p->stream_index]->time_base;
    if (p->dts != AV_NOPTS_VALUE) {
        int64_t dts = av_rescale_q(p->dts, tb, AV_TIME_BASE_Q) + r->ts_offset;
        int64_t &last = r->last_dts[p->stream_index];
        if (last != AV_NOPTS_VALUE && (dts < last - kStepBack || dts > last + kDiscontinuity)) {
            const int64_t step = p->duration > 0 ? av_rescale_q(p->duration, tb, AV_TIME_BASE_Q) : 1;
            kx_video_warn(WARN_TS_JUMP, r->path.c_str(), (double)dts / AV_TIME_BASE,
                          (double)(last + step) / AV_TIME_BASE);
            r->ts_offset += last + step - dts;
            dts = last + step;
        }
        last = std::max(last == AV_NOPTS_VALUE ? dts : last, dts);
    }
    if (r->ts_offset == 0) return;
    const int64_t shift = av_rescale_q(r->ts_offset, AV_TIME_BASE_Q, tb);
    if (p->dts != AV_NOPTS_VALUE) p->dts += shift;
    if (p->pts != AV_NOPTS_VALUE) p->pts += shift;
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
            if (rc != 0) return -1;
            if (pts) *pts = t;
            ++r->frames;
            return 1;
        }
        if (err == AVERROR_EOF) return 0;
        if (err != AVERROR(EAGAIN)) {  // a frame the decoder gave up on: skip it, keep going
            ++r->skipped;
            kx_video_warn(WARN_SKIPPED, r->path.c_str(), (long)r->skipped, av_text(err).c_str());
            if (err == AVERROR(ENOMEM)) {
                kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
                return -1;
            }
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
            kx_fail(KESTRIX_E_IO, ERR_READ, r->path.c_str(), av_text(err).c_str());
            return -1;
        }
        keep_timeline(r, r->packet.get());
        if (r->packet->stream_index != r->stream) {
            if (r->forward_fn && r->forward_fn(r->forward_ctx, r->packet->stream_index, r->packet.get()) != 0) {
                av_packet_unref(r->packet.get());
                return -1;
            }
            if (!r->forward_fn && r->forward &&
                kx_video_writer_packet(r->forward, r->packet->stream_index, r->packet.get()) != 0) {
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

// ---- reader hooks of the range jobs (video_segments.cpp) ---------------------------------------

AVFormatContext *kx_video_reader_format(kx_video_reader *r) { return r->fmt; }
int kx_video_reader_stream(const kx_video_reader *r) { return r->stream; }
void kx_video_reader_video_only(kx_video_reader *r, bool on) { r->video_only = on; }
void kx_video_reader_forward_fn(kx_video_reader *r, int (*fn)(void *ctx, int stream, AVPacket *packet),
                                void *ctx) {
    r->forward_fn = fn;
    r->forward_ctx = ctx;
}

int kx_video_reader_seek(kx_video_reader *r, int64_t pts) {
    const int err = av_seek_frame(r->fmt, r->stream, pts, AVSEEK_FLAG_BACKWARD);
    if (err < 0) {
        kx_fail(KESTRIX_E_FORMAT, ERR_READ, r->path.c_str(), av_text(err).c_str());
        return -1;
    }
    avcodec_flush_buffers(r->dec);
    r->eof = false;
    // A seek is no discontinuity: the timeline tracker starts again from the new position.
    std::fill(r->last_dts.begin(), r->last_dts.end(), AV_NOPTS_VALUE);
    r->ts_offset = 0;
    return 0;
}

// ---- writer -----------------------------------------------------------------------------------

struct kx_video_writer {
    std::string output;
    kx_output_file file;
    AVIOContext *io = nullptr;
    const container_entry *container = nullptr;
    kx_video_limits limits;
    AVFormatContext *fmt = nullptr;
    AVCodecContext *enc = nullptr;
    AVStream *video = nullptr;
    int matrix = SWS_CS_DEFAULT;      // the stream's colour matrix, for the converters
    picture_maker maker;              // kx_video_writer_write's own
    frame_ptr yuv{av_frame_alloc()};  // its picture
    packet_ptr packet{av_packet_alloc()};
    AVRational in_video_tb{1, 25};
    int64_t frame_duration = 0;                    // one frame in the input's video time base
    std::vector<int> stream_map;                   // input stream -> output stream, -1 dropped
    std::vector<AVRational> in_tb;                 // input stream time bases
    std::vector<std::unique_ptr<audio_reencoder>> audio;  // by input stream, null when copied
    std::vector<int64_t> last_dts;                 // by output stream, copied packets
    std::vector<bool> said_back;                   // by input stream: the step-back line is out
    std::deque<packet_ptr> held;                   // forwarded packets the video has not reached
    std::mutex mux;                                // the reader may forward from another thread
    int width = 0, height = 0;
    int64_t frames = 0;
    int64_t last_pts = AV_NOPTS_VALUE;
    bool header_written = false;
    kx_video_encoding encoding;                    // the job's encoder choice
    std::atomic<bool> done{false};                 // finished or failed: only close remains
    ~kx_video_writer() {
        avcodec_free_context(&enc);
        if (fmt) {
            fmt->pb = nullptr;  // our own context, freed below
            avformat_free_context(fmt);
        }
        free_io(&io);
        // `file` removes an unfinished temporary file.
    }
};

namespace {

// Muxes one packet already in the output stream's time base. 0 or -1 (error text set).
int mux_packet(kx_video_writer *w, AVPacket *p) {
    const int err = av_interleaved_write_frame(w->fmt, p);
    if (err < 0) {
        kx_fail(KESTRIX_E_IO, ERR_WRITE, w->output.c_str(), av_text(err).c_str());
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
            kx_fail(KESTRIX_E_IO, ERR_WRITE, w->output.c_str(), av_text(err).c_str());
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
            kx_fail(KESTRIX_E_IO, ERR_WRITE, w->output.c_str(), av_text(err).c_str());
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
            kx_fail(KESTRIX_E_IO, ERR_WRITE, w->output.c_str(), "audio re-encoding failed");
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
        kx_fail(KESTRIX_E_FORMAT, ERR_AUDIO, in->index, name, enc_codec ? "no decoder for it" : "encoder not available");
        return -1;
    }
    auto a = std::make_unique<audio_reencoder>();
    a->dec = avcodec_alloc_context3(dec_codec);
    a->enc = avcodec_alloc_context3(enc_codec);
    if (!a->dec || !a->enc || avcodec_parameters_to_context(a->dec, in->codecpar) < 0) return -1;
    a->dec->pkt_timebase = in->time_base;
    int err = avcodec_open2(a->dec, dec_codec, nullptr);
    if (err < 0) {
        kx_fail(KESTRIX_E_FORMAT, ERR_AUDIO, in->index, name, av_text(err).c_str());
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
        kx_fail(KESTRIX_E_FORMAT, ERR_AUDIO, in->index, name, av_text(err).c_str());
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
        kx_fail(KESTRIX_E_FORMAT, ERR_AUDIO, in->index, name, "resampler setup failed");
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

// Copies or re-encodes one forwarded packet of input stream `stream`; mux lock held. 0 or -1.
int write_other(kx_video_writer *w, int stream, AVPacket *p) {
    if (audio_reencoder *a = w->audio[stream].get()) return reencode_audio_packet(w, a, p, w->in_tb[stream]);
    const AVStream *out = w->fmt->streams[w->stream_map[stream]];
    p->stream_index = out->index;
    av_packet_rescale_ts(p, w->in_tb[stream], out->time_base);
    p->pos = -1;
    // A step back the muxer would refuse (and fail the whole file on) loses these packets only.
    int64_t &last = w->last_dts[out->index];
    if (p->dts != AV_NOPTS_VALUE && last != AV_NOPTS_VALUE &&
        (p->dts < last || (p->dts == last && !(w->fmt->oformat->flags & AVFMT_TS_NONSTRICT)))) {
        if (!w->said_back[stream]) kx_video_warn(WARN_PACKET_BACK, w->output.c_str(), stream);
        w->said_back[stream] = true;
        return 0;
    }
    if (p->dts != AV_NOPTS_VALUE) last = p->dts;
    return mux_packet(w, p);
}

// The start of a held packet in AV_TIME_BASE (INT64_MIN without a timestamp: due at once).
int64_t held_time(const kx_video_writer *w, const AVPacket *p) {
    const int64_t t = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    return t == AV_NOPTS_VALUE ? INT64_MIN : av_rescale_q(t, w->in_tb[p->stream_index], AV_TIME_BASE_Q);
}

// Writes the held packets that start before `until` (AV_TIME_BASE), in arrival order; with
// `drop_rest` the others are dropped. Mux lock held. 0 or -1.
int release_held(kx_video_writer *w, int64_t until, bool drop_rest) {
    while (!w->held.empty()) {
        AVPacket *p = w->held.front().get();
        if (held_time(w, p) >= until && !drop_rest) return 0;
        const bool due = held_time(w, p) < until;
        const int rc = due ? write_other(w, p->stream_index, p) : 0;
        w->held.pop_front();
        if (rc != 0) return -1;
    }
    return 0;
}

// The end of the last video frame written, in AV_TIME_BASE.
int64_t video_end(const kx_video_writer *w) {
    if (w->last_pts == AV_NOPTS_VALUE) return INT64_MIN;
    return av_rescale_q(w->last_pts + w->frame_duration, w->in_video_tb, AV_TIME_BASE_Q);
}

bool supports_format(const AVCodec *codec, AVPixelFormat f) {
    if (!codec->pix_fmts) return f == AV_PIX_FMT_YUV420P;
    for (const AVPixelFormat *p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == f) return true;
    return false;
}

// The encoder's picture format: 4:2:0 as players expect, except at an odd size: H.264 and most
// other codecs store 4:2:0 only at even sizes, and libswscale's 4:2:0 colours go wrong at a
// width of 1, so odd sizes are stored in 4:4:4 (H.264 High 4:4:4, VP9 profile 1), size kept.
AVPixelFormat encoder_format(const AVCodec *codec, int w, int h) {
    const bool odd = (w | h) & 1;
    if (odd && supports_format(codec, AV_PIX_FMT_YUV444P)) return AV_PIX_FMT_YUV444P;
    if (supports_format(codec, AV_PIX_FMT_YUV420P) || !codec->pix_fmts) return AV_PIX_FMT_YUV420P;
    return codec->pix_fmts[0];
}

// A converter of the writer's RGB frames into its encoder's pictures, on the calling thread.
SwsContext *encode_sws(const kx_video_writer *w) {
    SwsContext *c = make_sws(w->width, w->height, AV_PIX_FMT_RGB24, w->width, w->height, w->enc->pix_fmt,
                             kSwsEncodeFlags, 1);
    if (c)
        sws_setColorspaceDetails(c, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(w->matrix),
                                 w->enc->color_range == AVCOL_RANGE_JPEG ? 1 : 0, 0, 1 << 16, 1 << 16);
    return c;
}

// Opens the video encoder for the container and the settings. 0 or -1.
int open_video_encoder(kx_video_writer *w, const kx_video_reader *r) {
    const char *name = w->encoding.codec[0] ? w->encoding.codec : w->container->video_encoder;
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) {
        kx_fail(KESTRIX_E_FORMAT, ERR_ENCODER, name);
        return -1;
    }
    if (avformat_query_codec(w->fmt->oformat, codec->id, FF_COMPLIANCE_NORMAL) != 1) {
        kx_fail(KESTRIX_E_FORMAT, ERR_ENCODER_CONTAINER, name, w->container->extension);
        return -1;
    }
    const AVStream *vs = r->fmt->streams[r->stream];
    const kx_video_info &in = r->info;
    AVCodecContext *c = w->enc = avcodec_alloc_context3(codec);
    if (!c) return -1;
    c->width = w->width;
    c->height = w->height;
    c->pix_fmt = encoder_format(codec, w->width, w->height);
    c->time_base = vs->time_base;
    if (in.rate_num > 0) c->framerate = AVRational{in.rate_num, in.rate_den};
    AVRational sar = vs->codecpar->sample_aspect_ratio;
    if (r->display.transposes() && sar.num > 0) std::swap(sar.num, sar.den);  // turned pixels
    c->sample_aspect_ratio = sar;
    c->colorspace = (AVColorSpace)in.color_matrix;
    c->color_range = full_range(in.color_range, vs->codecpar->format) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (in.color_range == AVCOL_RANGE_UNSPECIFIED && c->color_range == AVCOL_RANGE_MPEG)
        c->color_range = AVCOL_RANGE_UNSPECIFIED;  // untagged stays untagged (limited is the default)
    c->color_primaries = (AVColorPrimaries)in.color_primaries;
    c->color_trc = (AVColorTransferCharacteristic)in.color_transfer;
    const int threads = kx_pipeline_workers(w->limits.threads);
    if (w->fmt->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const bool vpx = strncmp(name, "libvpx", 6) == 0;
    const bool x264 = strcmp(name, "libx264") == 0;
    // x264's frame threads each hold pictures of their own; libvpx's rows share one frame.
    c->thread_count = !x264 ? threads
                      : w->limits.encoder_threads > 0 ? std::min(w->limits.encoder_threads, kEncoderThreadsMax)
                                                      : kx_video_encoder_threads(threads, false);
    int quality = w->encoding.crf;
    if (quality < 0) quality = vpx ? kDefaultCrfVp9 : kDefaultCrfH264;
    // The frames the encoder may hold within the budget (each of its pictures with its
    // analysis costs about one RGB frame).
    const int64_t fit = frames_in_budget(w->limits, w->width, w->height);
    if (x264) {
        av_opt_set(c->priv_data, "preset", w->encoding.preset[0] ? w->encoding.preset : kX264Preset, 0);
        if (fit < c->thread_count + kX264Lookahead + kX264HeldFrames) {
            // Slice threads share one picture, no B-frames wait for their reference, and the
            // lookahead shrinks to what is left.
            c->thread_type = FF_THREAD_SLICE;
            c->max_b_frames = 0;
            av_opt_set_int(c->priv_data, "rc-lookahead",
                           std::max<int64_t>(0, std::min<int64_t>(kX264Lookahead, fit - kX264HeldFrames)), 0);
            av_opt_set_int(c->priv_data, "mbtree", 0, 0);  // it needs the lookahead it no longer has
        }
    }
    if (vpx) {
        c->bit_rate = 0;  // constant quality: crf alone decides
        av_opt_set_int(c->priv_data, "cpu-used", kVp9CpuUsed, 0);
        av_opt_set_int(c->priv_data, "row-mt", 1, 0);
        av_opt_set(c->priv_data, "deadline", "good", 0);
        if (fit < kVp9Lag + 2) av_opt_set_int(c->priv_data, "lag-in-frames", std::max<int64_t>(0, fit - 2), 0);
    }
    if (av_opt_set_int(c->priv_data, "crf", quality, 0) < 0) {  // an encoder without CRF: fixed quantiser
        c->flags |= AV_CODEC_FLAG_QSCALE;
        c->global_quality = quality * FF_QP2LAMBDA;
    }
    const int err = avcodec_open2(c, codec, nullptr);
    if (err < 0) {
        kx_fail(KESTRIX_E_FORMAT, ERR_ENCODER_OPEN, name, w->width, w->height, av_text(err).c_str());
        return -1;
    }
    w->video = avformat_new_stream(w->fmt, nullptr);
    if (!w->video || avcodec_parameters_from_context(w->video->codecpar, c) < 0) return -1;
    w->video->time_base = vs->time_base;
    w->video->avg_frame_rate = vs->avg_frame_rate;
    w->video->r_frame_rate = vs->r_frame_rate;
    w->video->disposition = vs->disposition;
    av_dict_copy(&w->video->metadata, vs->metadata, 0);
    av_dict_set(&w->video->metadata, "rotate", nullptr, 0);  // the frames are upright now
    w->in_video_tb = vs->time_base;
    if (in.rate_num > 0)
        w->frame_duration = std::max<int64_t>(1, av_rescale_q(1, AVRational{in.rate_den, in.rate_num}, vs->time_base));
    w->matrix = sws_matrix(in.color_matrix, in.width, in.height);
    w->maker.sws = encode_sws(w);  // a conversion libswscale cannot do fails here, before any frame
    return w->maker.sws ? 0 : -1;
}

const char *media_name(AVMediaType type) {
    const char *s = av_get_media_type_string(type);
    return s ? s : "unknown";
}

// Whether the output container stores input stream `in` as it is.
bool stores_as_is(const kx_video_writer *w, const AVStream *in) {
    const AVCodecID id = in->codecpar->codec_id;
    if (id == AV_CODEC_ID_NONE) return false;
    if (in->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && w->container->audio_copy) {
        for (const AVCodecID *c = w->container->audio_copy; *c != AV_CODEC_ID_NONE; ++c)
            if (*c == id) return true;
        return false;
    }
    return avformat_query_codec(w->fmt->oformat, id, FF_COMPLIANCE_NORMAL) == 1;
}

}  // namespace

kx_video_writer *kx_video_writer_open(const char *output, const kx_video_reader *reader, int width,
                                      int height, const kx_video_encoding *encoding,
                                      const kx_video_limits *limits) {
    if (kx_av_load() != 0) return nullptr;
    if (!output) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_NULL_PATH);
        return nullptr;
    }
    const container_entry *container = container_for(output);
    if (!container) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_EXTENSION, output);
        return nullptr;
    }
    auto w = std::make_unique<kx_video_writer>();
    if (encoding) w->encoding = *encoding;
    w->output = output;
    w->container = container;
    w->width = width;
    w->height = height;
    if (limits) w->limits = *limits;
    if (!w->yuv || !w->maker.strip || !w->packet) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    const int64_t budget = budget_pixels(w->limits);
    if ((int64_t)width * height > budget || !kx_image_size_ok(width, height, kRgb)) {
        kx_fail(KESTRIX_E_LIMIT, ERR_OUTPUT_OVER_BUDGET, output, width, height, (long long)budget);
        return nullptr;
    }
    const AVOutputFormat *ofmt = av_guess_format(container->format, nullptr, nullptr);
    if (!ofmt || avformat_alloc_output_context2(&w->fmt, ofmt, nullptr, nullptr) < 0) {
        kx_fail(KESTRIX_E_FORMAT, ERR_ENCODER, container->format);
        return nullptr;
    }
    if (open_video_encoder(w.get(), reader) != 0) return nullptr;

    const AVFormatContext *ic = reader->fmt;
    w->stream_map.assign(ic->nb_streams, -1);
    w->in_tb.resize(ic->nb_streams);
    w->audio.resize(ic->nb_streams);
    w->said_back.assign(ic->nb_streams, false);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream *in = ic->streams[i];
        w->in_tb[i] = in->time_base;
        if ((int)i == reader->stream || reader->video_only) continue;
        const AVMediaType type = in->codecpar->codec_type;
        const char *codec_name = avcodec_get_name(in->codecpar->codec_id);
        const bool accepted = stores_as_is(w.get(), in);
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
            kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
            return nullptr;
        }
        out->codecpar->codec_tag = 0;  // the output container picks its own tag
        out->time_base = in->time_base;
        out->disposition = in->disposition;
        av_dict_copy(&out->metadata, in->metadata, 0);
        w->stream_map[i] = out->index;
    }
    w->last_dts.assign(w->fmt->nb_streams, AV_NOPTS_VALUE);
    if (kx_output_open(w->file, output) != 0) {
        kx_fail(w->file.code, ERR_CREATE, output, w->file.why);
        return nullptr;
    }
    unsigned char *buffer = static_cast<unsigned char *>(av_malloc(kIoBufferSize));
    w->io = buffer ? avio_alloc_context(buffer, kIoBufferSize, 1, &w->file.fd, nullptr, fd_write,
                                        w->file.in_place ? nullptr : fd_seek)
                   : nullptr;
    if (!w->io) {
        av_free(buffer);
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    w->io->seekable = w->file.in_place ? 0 : AVIO_SEEKABLE_NORMAL;
    w->fmt->pb = w->io;
    w->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    av_dict_copy(&w->fmt->metadata, ic->metadata, 0);
    AVDictionary *opts = nullptr;
    // A pipe cannot take the index written at the end: the file goes out in fragments.
    if (w->file.in_place && container->stream_flags) av_dict_set(&opts, "movflags", container->stream_flags, 0);
    const int err = avformat_write_header(w->fmt, &opts);
    av_dict_free(&opts);
    if (err < 0) {
        kx_fail(KESTRIX_E_IO, ERR_CREATE, output, av_text(err).c_str());
        return nullptr;
    }
    w->header_written = true;
    return w.release();
}

int kx_video_writer_packet(kx_video_writer *w, int stream, AVPacket *p) {
    if (w->done || stream < 0 || stream >= (int)w->stream_map.size() || w->stream_map[stream] < 0) return 0;
    std::lock_guard<std::mutex> lock(w->mux);
    packet_ptr copy(av_packet_clone(p));
    if (!copy) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        w->done = true;
        return -1;
    }
    copy->stream_index = stream;
    w->held.push_back(std::move(copy));
    // Held until the video reaches them (all of them until its first frame).
    const int64_t until = w->last_pts == AV_NOPTS_VALUE ? INT64_MIN
                                                        : av_rescale_q(w->last_pts, w->in_video_tb, AV_TIME_BASE_Q);
    if (release_held(w, until, false) == 0) return 0;
    w->done = true;
    return -1;
}

namespace {

// True while the writer takes frames; false with the error text once it finished or failed.
bool writer_takes(const kx_video_writer *w) {
    if (!w->done) return true;
    kx_fail(KESTRIX_E_ARGUMENT, ERR_WRITER_DONE, w->output.c_str());
    return false;
}

// Hands `picture` (the encoder's format and size) to the encoder at `pts`, then muxes what is
// ready. 0 or -1 (the writer is done then).
int send_picture(kx_video_writer *w, AVFrame *picture, int64_t pts) {
    if (pts == AV_NOPTS_VALUE) pts = w->last_pts == AV_NOPTS_VALUE ? 0 : w->last_pts + 1;
    if (w->last_pts != AV_NOPTS_VALUE && pts <= w->last_pts) {  // encoders refuse a step back
        kx_video_warn(WARN_PTS, w->output.c_str(), (long)pts, (long)w->last_pts, (long)(w->last_pts + 1));
        pts = w->last_pts + 1;
    }
    picture->pts = pts;
    int err = avcodec_send_frame(w->enc, picture);
    if (err < 0) {
        kx_fail(KESTRIX_E_IO, ERR_WRITE, w->output.c_str(), av_text(err).c_str());
        w->done = true;
        return -1;
    }
    if (drain_video(w) != 0) {
        w->done = true;
        return -1;
    }
    std::lock_guard<std::mutex> lock(w->mux);
    w->last_pts = pts;
    ++w->frames;
    if (release_held(w, av_rescale_q(pts, w->in_video_tb, AV_TIME_BASE_Q), false) != 0) {
        w->done = true;
        return -1;
    }
    return 0;
}

bool frame_fits(const kx_video_writer *w, const kx_image *frame) {
    if (frame && frame->data && frame->width == w->width && frame->height == w->height && frame->channels == kRgb)
        return true;
    kx_fail(KESTRIX_E_ARGUMENT, ERR_FRAME_SIZE, frame ? frame->width : 0, frame ? frame->height : 0,
            frame ? frame->channels : 0, w->width, w->height);
    return false;
}

int picture_maker::make(const kx_video_writer *w, const kx_image *frame, AVFrame *picture) {
    if (!frame_fits(w, frame)) return -1;
    if (!sws) sws = encode_sws(w);
    if (!picture->buf[0]) {
        picture->format = w->enc->pix_fmt;
        picture->width = w->width;
        picture->height = w->height;
        av_frame_get_buffer(picture, 0);  // checked below
    }
    if (!sws || !picture->buf[0] || av_frame_make_writable(picture) < 0 ||
        (!strip->buf[0] && alloc_rgb_frame(strip.get(), w->width, kStripRows) != 0)) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const size_t row = (size_t)w->width * kRgb;
    for (int y0 = 0; y0 < w->height; y0 += kStripRows) {
        const int rows = std::min(kStripRows, w->height - y0);
        for (int y = 0; y < rows; ++y)
            memcpy(strip->data[0] + (ptrdiff_t)y * strip->linesize[0], frame->data + (size_t)(y0 + y) * row, row);
        const uint8_t *const src[4] = {strip->data[0], nullptr, nullptr, nullptr};
        const int stride[4] = {strip->linesize[0], 0, 0, 0};
        if (sws_scale(sws, src, stride, y0, rows, picture->data, picture->linesize) < 0) {
            kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int kx_video_writer_write(kx_video_writer *w, const kx_image *frame, int64_t pts) {
    if (!writer_takes(w) || w->maker.make(w, frame, w->yuv.get()) != 0) return -1;
    return send_picture(w, w->yuv.get(), pts);
}

int kx_video_writer_finish(kx_video_writer *w, bool cut) {
    if (!writer_takes(w)) return -1;
    w->done = true;
    avcodec_send_frame(w->enc, nullptr);
    if (drain_video(w) != 0) return -1;
    std::lock_guard<std::mutex> lock(w->mux);
    if (release_held(w, cut ? video_end(w) : INT64_MAX, true) != 0) return -1;
    for (auto &a : w->audio) {
        if (!a) continue;
        if (queue_audio(a.get(), nullptr) != 0 || encode_audio_fifo(w, a.get(), true) != 0) {
            kx_fail(KESTRIX_E_IO, ERR_WRITE, w->output.c_str(), "audio re-encoding failed");
            return -1;
        }
    }
    int err = av_write_trailer(w->fmt);
    avio_flush(w->io);
    if (err >= 0 && w->io->error < 0) err = w->io->error;
    if (err < 0) {
        kx_fail(KESTRIX_E_IO, ERR_WRITE, w->output.c_str(), av_text(err).c_str());
        return -1;
    }
    if (kx_output_commit(w->file) != 0) {
        kx_fail(w->file.code, ERR_WRITE, w->output.c_str(), w->file.why);
        return -1;
    }
    return 0;
}

int64_t kx_video_writer_frames(const kx_video_writer *w) { return w->frames; }
void kx_video_writer_close(kx_video_writer *writer) { delete writer; }

int kx_video_output_check(const char *output) {
    if (!output) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_NULL_PATH);
        return -1;
    }
    if (!container_for(output)) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_EXTENSION, output);
        return -1;
    }
    return 0;
}

extern "C" KX_API int kestrix_video_output_check(const char *output) { return kx_video_output_check(output); }

// ---- transcode --------------------------------------------------------------------------------

namespace {
// Slots beyond the frames being processed: the next frames decoded while the workers are busy,
// and a finished frame waiting for an earlier one to reach the encoder.
constexpr int kDecodedAhead = 2;
}  // namespace

int kx_video_frames_in_flight(int w, int h, int out_w, int out_h, int workers) {
    const int64_t frame =
        ((int64_t)std::max(w, 0) * std::max(h, 0) + (int64_t)std::max(out_w, 0) * std::max(out_h, 0)) * kRgb;
    const int64_t fit = KX_VIDEO_FLIGHT_BYTES / (frame + KX_VIDEO_RUN_BYTES);
    return (int)std::max<int64_t>(1, std::min<int64_t>(std::max(workers, 1), fit));
}

int kx_video_transcode_frames(const kx_transcode_frames &job, int64_t *written_out, bool *cancelled_out) {
    const kx_video_info &info = *kx_video_reader_info(job.reader);
    const kx_video_limits &limits = *job.limits;
    const kx_video_frame_fn frame_fn = job.frame_fn;
    const kx_video_stages *stages = job.stages;
    const int workers = job.workers;
    const int out_w = info.width * job.scale, out_h = info.height * job.scale;
    void *ctx = job.ctx;
    kx_progress *progress = job.progress;
    const char *input = job.input;
    // Frames in flight: each slot holds one decoded frame and its result until the encoder took
    // it; the decoder and the encoder each run on one thread at a time, in frame order. Together
    // they hold at most a budget-size image's bytes (at least one slot), and no more frames are
    // processed at once than the video's memory for frames in flight holds.
    struct slot {
        kx_image *in = nullptr;
        kx_image *out = nullptr;
        int64_t pts = 0;
        std::string why;      // the frame job's own reason when it failed
        int code = KESTRIX_E_INTERNAL;
        frame_ptr picture{av_frame_alloc()};  // what the encoder takes, made on the worker
        bool unconverted = false;  // the frame was processed, its picture could not be made
        // The result, unless it is the decoded frame itself (a frame job that works in place).
        void drop_out() {
            if (out != in) kx_image_free(out);
            out = nullptr;
        }
        ~slot() {
            drop_out();
            kx_image_free(in);
        }
    };
    const int64_t slot_bytes = ((int64_t)info.width * info.height + (frame_fn ? (int64_t)out_w * out_h : 0)) * kRgb;
    const int64_t fit = std::max<int64_t>(1, budget_bytes(limits) / std::max<int64_t>(slot_bytes, 1));
    kx_pipeline_stream_job run;
    const bool staged = stages && stages->prepare && stages->order;
    if (staged && stages->opened) stages->opened(&info, ctx);
    run.lookahead = staged ? std::max(stages->lookahead, 0) : 0;
    const int flight = frame_fn ? kx_video_frames_in_flight(info.width, info.height, out_w, out_h, workers)
                                : std::max(workers, 1);
    // The frames a held frame waits for stay in flight even where the budget allows fewer.
    run.window = (int)std::max<int64_t>(std::min<int64_t>(fit, flight + kDecodedAhead + run.lookahead),
                                        run.lookahead + 1);
    run.workers = std::min(flight, run.window);
    std::vector<slot> slots((size_t)run.window);
    std::vector<picture_maker> makers((size_t)run.workers);
    if (stages && stages->prepare && stages->order) {
        run.prepare = [&](int i, int64_t seq, int) { return stages->prepare(slots[i].in, seq, ctx); };
        run.order = [&](int, int64_t seq, bool) { return stages->order(seq, ctx); };
    }
    run.progress = progress;
    std::atomic<int64_t> passed{0};
    char source_error[1024] = "";  // the reader may run on any of the pipeline's threads
    int source_code = KESTRIX_E_INTERNAL;
    char pass_error[1024] = "";    // the first frame job's failure among the passed-through ones
    int pass_code = KESTRIX_E_INTERNAL;
    std::mutex pass_lock;
    run.source = [&](int i, int64_t) {
        slots[i].drop_out();  // before the frame's buffer is refilled or replaced
        slots[i].why.clear();
        slots[i].unconverted = false;
        const int rc = job.read ? job.read(job.read_ctx, &slots[i].in, &slots[i].pts)
                                : kx_video_reader_read(job.reader, &slots[i].in, &slots[i].pts);
        if (rc < 0) {
            snprintf(source_error, sizeof source_error, "%s", kestrix_get_error());
            source_code = kestrix_error_code();
        }
        return rc;
    };
    // The worker makes the encoder's picture of its frame too; the result goes back at once.
    auto make_picture = [&](int i, const kx_image *encoded, int worker) {
        if (!slots[i].picture || makers[(size_t)worker].make(job.writer, encoded, slots[i].picture.get()) != 0) {
            if (!slots[i].picture) kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
            slots[i].why = kestrix_get_error();
            slots[i].code = kestrix_error_code();
            slots[i].unconverted = true;
            return -1;
        }
        slots[i].drop_out();
        return 0;
    };
    const bool in_place = stages && stages->in_place;
    run.process = [&](int i, int64_t seq, int worker) {
        if (!frame_fn) return make_picture(i, slots[i].in, worker);
        slots[i].drop_out();
        const uint64_t failures = kx_failure_count();
        const int rc = frame_fn(slots[i].in, &slots[i].out, seq, ctx);
        if (slots[i].out == slots[i].in && !in_place) slots[i].out = nullptr;  // not its own to give
        if (rc < 0 || !slots[i].out) {
            // The reason goes with the frame: the sink that reports it may run on another thread.
            if (kx_failure_count() != failures) {
                slots[i].why = kestrix_get_error();
                slots[i].code = kestrix_error_code();
            } else {
                slots[i].code = KESTRIX_E_INTERNAL;
            }
            kx_fail(KESTRIX_E_INTERNAL, ERR_FRAME_FN, (long)seq);
            return -1;
        }
        if (rc == 1) {
            passed.fetch_add(1);
            std::lock_guard<std::mutex> lock(pass_lock);
            if (!pass_error[0]) {
                snprintf(pass_error, sizeof pass_error, "%s", kestrix_get_error());
                pass_code = kestrix_error_code();
            }
        }
        return make_picture(i, slots[i].out, worker);
    };
    char failure[1024] = "";  // the first failing step's text, from whichever thread saw it
    int failure_code = KESTRIX_E_INTERNAL;
    run.sink = [&](int i, int64_t seq, bool processed) {
        if (!processed && !failure[0] && slots[i].unconverted) {  // the writer's failure, as it said it
            snprintf(failure, sizeof failure, "%s", slots[i].why.c_str());
            failure_code = slots[i].code;
        }
        if (!processed && !failure[0]) {
            const int n = snprintf(failure, sizeof failure, ERR_FRAME_FN, (long)seq);
            if (!slots[i].why.empty() && n > 0 && (size_t)n < sizeof failure)
                snprintf(failure + n, sizeof failure - (size_t)n, ": %s", slots[i].why.c_str());
            failure_code = slots[i].why.empty() ? KESTRIX_E_INTERNAL : slots[i].code;
        }
        if (!processed) return -1;  // a frame job that failed ends the video
        // The picture was made on the worker; the encoder copies it in.
        if (writer_takes(job.writer) && send_picture(job.writer, slots[i].picture.get(), slots[i].pts) == 0) return 0;
        if (!failure[0]) {
            snprintf(failure, sizeof failure, "%s", kestrix_get_error());
            failure_code = kestrix_error_code();
        }
        return -1;
    };
    const kx_pipeline_result result = kx_pipeline_run_stream(run);
    kx_image_pool_trim();
    if (result.sink_failed) {
        kx_fail(failure_code, "%s", failure);
        return -1;
    }
    if (result.source_failed) {
        kx_fail(source_code, "%s", source_error);
        return -1;
    }
    const int64_t written = kx_video_writer_frames(job.writer);
    const bool cancelled = result.cancelled || kx_progress_cancelled(progress);
    // Nothing the job asked for happened to any frame: no video that only looks like a result.
    if (written > 0 && passed.load() == written) {
        kx_fail(pass_code, ERR_ALL_PASSED, input, (long)written, (long)written, pass_error);
        return -1;
    }
    *written_out = written;
    *cancelled_out = cancelled;
    return 0;
}

int kx_video_transcode(const char *input, const char *output, int scale, kx_video_frame_fn frame_fn,
                       void *ctx, const kx_video_encoding &encoding, kx_progress *progress, int workers,
                       const kx_video_limits *limits_in, const kx_video_stages *stages) {
    if (kx_av_load() != 0) return -1;
    if (scale != 1 && scale != 2 && scale != 4) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_BAD_SCALE, scale);
        return -1;
    }
    if (output && !container_for(output)) {  // before any decoding work
        kx_fail(KESTRIX_E_ARGUMENT, ERR_EXTENSION, output);
        return -1;
    }
    const kx_video_limits limits = limits_in ? *limits_in : kx_video_limits{};
    if (progress) progress->done.store(0);
    kx_video_reader_ptr reader(kx_video_reader_open(input, &limits));
    if (!reader) return -1;
    const kx_video_info &info = *kx_video_reader_info(reader.get());
    if (progress) progress->total.store(info.frame_count);
    const int out_w = info.width * scale, out_h = info.height * scale;
    kx_video_writer_ptr writer(kx_video_writer_open(output, reader.get(), out_w, out_h, &encoding, &limits));
    if (!writer) return -1;
    kx_video_reader_forward(reader.get(), writer.get());
    kx_transcode_frames run{reader.get(), writer.get(), input, scale, frame_fn, ctx, progress, workers, &limits, stages};
    int64_t written = 0;
    bool cancelled = false;
    if (kx_video_transcode_frames(run, &written, &cancelled) != 0) return -1;
    if (written == 0 && !cancelled) {
        kx_fail(KESTRIX_E_FORMAT, ERR_NO_FRAMES, input);
        return -1;
    }
    kx_video_reader_forward(reader.get(), nullptr);
    if (kx_video_writer_finish(writer.get(), cancelled) != 0) return -1;
    if (cancelled) {
        kx_video_warn(WARN_CANCELLED, output, (long)written);
        return 1;
    }
    if (progress) progress->total.store(written);  // the container's count or the estimate may be off
    return 0;
}
