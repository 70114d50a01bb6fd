// Video segments: the range transcode (seek, drop, stop), the join of segment files without
// re-encoding (sound and subtitles from the original, written atomically), and the keyframe
// list of a video from its index. Keeps no state between calls.
#include "video/video_segments.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "video/av_loader.h"
#include "runtime/ort_session.h"
#include "video/frame_pipeline.h"

namespace {

// A seek that lands after the range's start (an index whose keyframes do not decode on their
// own) is retried this far earlier, doubling each time, before decoding from the beginning.
constexpr double kSeekBackoffSeconds = 1.0;
// Retries 1 to 5 seek 1, 2, 4, 8 and 16 seconds before the start; reaching 6 means decoding from
// the top, after which there is no further retry.
constexpr int kSeekRetries = 6;
// Frame numbers become timestamps from the packets: a frame's place in presentation order is
// settled once this many later packets (more than any decoder's reordering) have been seen.
constexpr int64_t kReorderMargin = 32;
// A trimmed job reads on past its last frame until every sound stream has passed the range's
// end, but never more than this much further.
constexpr double kAudioTailSeconds = 10.0;
// Another attempt is made just when the name is already taken; other errors end the search at
// once.
constexpr int kJoinTempAttempts = 32;

const char ERR_RANGE_KINDS[] = "Video range: give frames or seconds, not both (frames %ld..%ld, seconds %g..%g)";
const char ERR_RANGE_NEGATIVE[] = "Video range: the start must not be negative (got %s %s)";
const char ERR_RANGE_ORDER[] = "Video range: the end (%s) must come after the start (%s)";
// Used in two places: before the work, when the first frame number lies past the last frame, and
// after it, when not one frame was written.
const char ERR_RANGE_EMPTY[] = "Video range %s..%s holds no frame of %s (%ld frames, %.3f seconds)";
const char ERR_RANGE_NO_PTS[] = "Video range: %s has frames without timestamps; give the range in frames from 0";
const char ERR_SEGMENT_STREAMS[] = "Video segment %s has no video stream";
const char ERR_SEGMENT_MISMATCH[] = "Video segment %s does not match %s (%s differs): segments must come from one job";
const char ERR_SEGMENT_ORDER[] = "Video segment %s starts at %.3f s, before the end of the one before it (%.3f s)";
const char ERR_JOIN_ARGS[] = "Video join: no segments given";
const char ERR_JOIN_NULL[] = "Video join: segment %d is null";
const char ERR_JOIN_EXTENSION[] = "Unsupported video output extension: %s (use .mp4, .mkv, .mov or .webm)";
const char ERR_JOIN_OPEN[] = "Cannot read video %s: %s";
const char ERR_JOIN_WRITE[] = "Writing video %s failed: %s";
const char ERR_JOIN_SAME[] = "Video join: the output %s is one of its inputs";
const char ERR_NOT_FOUND[] = "Video file not found: %s";
const char ERR_NO_INDEX[] = "No keyframe index in %s (split it by time instead)";
const char WARN_JOIN_DROPPED[] = "%s: %s stream %d (%s) cannot be copied into %s, dropped\n";

// Output containers of the join, as the writer has them.
const char *const JOIN_FORMATS[][2] = {{".mp4", "mp4"}, {".mkv", "matroska"}, {".mov", "mov"}, {".webm", "webm"}};

// The separate declaration carries the format attribute, so the compiler checks the arguments of
// each call against its format string.
void fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kx_vfail(code, fmt, ap);
    va_end(ap);
}

// Returns a string by value: a caller's `.c_str()` stays valid until the end of the full
// expression, which covers its use as an argument of fail().
std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// avformat_close_input wants the address of the pointer so that it can null it; here that is the
// parameter's own copy. It closes the file as well as freeing the context.
struct input_closer {
    void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
using input_ptr = std::unique_ptr<AVFormatContext, input_closer>;
struct packet_deleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using packet_ptr = std::unique_ptr<AVPacket, packet_deleter>;

// The stream's first timestamp: seconds of a range count from it.
int64_t stream_origin(const AVStream *st) { return st->start_time != AV_NOPTS_VALUE ? st->start_time : 0; }

// Rounds to the nearest tick and adds the stream's origin. With a time base of 1/90000 and a start
// time of 3000, 2.0 seconds become 3000 + 180000 = 183000.
int64_t seconds_to_pts(double seconds, const AVStream *st) {
    return stream_origin(st) + (int64_t)llround(seconds / av_q2d(st->time_base));
}

// Names one end of a range for the error texts: "frame 120" or "1.500 s".
std::string range_text(bool frames, int64_t frame, double seconds) {
    char buf[64];
    if (frames) snprintf(buf, sizeof buf, "frame %ld", (long)frame);
    else snprintf(buf, sizeof buf, "%.3f s", seconds);
    return buf;
}

// Timestamps of frames `first` and `end` (INT64_MAX past the last frame) of the video stream,
// from its packets in a demuxer of its own (no decoding). 0 or -1.
int frames_to_pts(const char *path, int stream, int64_t first, int64_t end, int64_t *first_pts, int64_t *end_pts) {
    AVFormatContext *raw = nullptr;
    int err = avformat_open_input(&raw, path, nullptr, nullptr);
    // Ownership is taken before the error check: a failed open has already freed the context and
    // left `raw` null, while a failure in the next step still needs the close.
    input_ptr fmt(raw);
    if (err >= 0) err = avformat_find_stream_info(fmt.get(), nullptr);
    if (err < 0) {
        fail(KESTRIX_E_FORMAT, ERR_JOIN_OPEN, path, av_text(err).c_str());
        return -1;
    }
    // Discarding spares the demuxer the work on other streams, but a packet of theirs may still
    // come through, so the loop below checks the index too.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if ((int)i != stream) fmt->streams[i]->discard = AVDISCARD_ALL;
    // For frames 100 to 250 this asks for 250 + 1 + 32 = 283 packets. An open end arrives as 0, so
    // the start then decides the number.
    const int64_t need = std::max(first, end) + 1 + kReorderMargin;
    std::vector<int64_t> pts;
    packet_ptr p(av_packet_alloc());
    if (!p) {
        fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // A file shorter than `need` just ends the loop early; the lookups below handle the smaller
    // list.
    while ((int64_t)pts.size() < need && av_read_frame(fmt.get(), p.get()) >= 0) {
        if (p->stream_index == stream) {
            // Frame numbers are found by sorting presentation times, so a single packet without
            // one would shift the numbers of the frames after it.
            if (p->pts == AV_NOPTS_VALUE) {
                fail(KESTRIX_E_ARGUMENT, ERR_RANGE_NO_PTS, path);
                return -1;
            }
            pts.push_back(p->pts);
        }
        av_packet_unref(p.get());
    }
    // Packets come in decode order, for example 0, 3, 1, 2; sorted, entry n is the time of frame
    // n. A start past the list becomes INT64_MAX, which the transcode reports as an empty range.
    // An end of 0 or past the list also becomes INT64_MAX and means reading to the end of the
    // video.
    std::sort(pts.begin(), pts.end());
    *first_pts = first < (int64_t)pts.size() ? pts[first] : INT64_MAX;
    *end_pts = end > 0 && end < (int64_t)pts.size() ? pts[end] : INT64_MAX;
    return 0;
}

// What a range job reads from the reader, and where it stands.
struct range_state {
    // The pointers in this struct are borrowed: `fmt` and `vs` come from the reader, so the state
    // must not be used after the reader is closed.
    kx_video_reader *reader = nullptr;
    AVFormatContext *fmt = nullptr;
    const AVStream *vs = nullptr;
    int stream = -1;
    int64_t start = 0, end = INT64_MAX;  // [start, end) in the video stream's time base
    int64_t shift = 0;            // subtracted from every timestamp written (trimmed jobs: start)
    bool seeked = false;        // the decoder starts at a keyframe found by seeking
    bool checked = false;       // the first frame after the last seek was looked at
    // Counts the backoffs tried since the first seek. The value kSeekRetries also marks that
    // decoding began at the top, which stops further retries.
    int retries = 0;
    kx_video_writer *writer = nullptr;
    std::vector<char> audio_done;  // trimmed jobs: per stream, a packet at or past the end was seen
};

// The state of a range read from `reader`, over the whole video until the range is set.
range_state range_of(kx_video_reader *reader) {
    range_state s;
    s.reader = reader;
    s.fmt = kx_video_reader_format(reader);
    s.stream = kx_video_reader_stream(reader);
    s.vs = s.fmt->streams[s.stream];
    // One flag for each stream of the input, indexed by the input's stream number.
    s.audio_done.assign(s.fmt->nb_streams, 0);
    return s;
}

// Seeks for the range's start, `retries` backoffs earlier; the last try decodes from the top.
int seek_for_start(range_state &s) {
    // The first try has no backoff. At retries = 3 the shift gives 1 << 2 = 4 seconds, which is
    // 360000 ticks in a 1/90000 time base.
    const int64_t backoff = s.retries == 0 ? 0
        : (int64_t)llround(kSeekBackoffSeconds * (double)(1 << (s.retries - 1)) / av_q2d(s.vs->time_base));
    int64_t target = s.start - backoff;
    // INT64_MIN is a marker for decoding from the top and is not passed to the reader. A target at
    // or before the stream's origin means the same, so it skips the remaining backoffs.
    if (s.retries >= kSeekRetries || target <= stream_origin(s.vs)) target = INT64_MIN;
    if (target == INT64_MIN) {
        if (kx_video_reader_seek(s.reader, stream_origin(s.vs) - 1) != 0) {
            // A demuxer that cannot seek before its first frame: seek by byte to the top.
            if (av_seek_frame(s.fmt, s.stream, 0, AVSEEK_FLAG_BYTE) < 0) return -1;
            kx_video_reader_seek(s.reader, stream_origin(s.vs));
        }
        // With nothing earlier to try, a first frame later than the start must be accepted; this
        // value keeps read_in_range from seeking again.
        s.retries = kSeekRetries;
    } else if (kx_video_reader_seek(s.reader, target) != 0) {
        return -1;
    }
    s.seeked = true;
    // The decoder starts afresh at another place, so the next frame has to be compared with the
    // start again.
    s.checked = false;
    return 0;
}

// The next frame of the range into *frame with its timestamp: 1, 0 past the range, -1 failed.
int read_in_range(range_state &s, kx_image **frame, int64_t *pts) {
    // Each turn decodes one frame. The loop goes round again for frames before the start and after
    // a retry seek.
    for (;;) {
        int64_t t = 0;
        const int rc = kx_video_reader_read(s.reader, frame, &t);
        // The end of the file (0) and a failure (-1) go to the caller unchanged.
        if (rc <= 0) return rc;
        if (t == AV_NOPTS_VALUE) {
            fail(KESTRIX_E_FORMAT, ERR_RANGE_NO_PTS, s.fmt->url);
            return -1;
        }
        // This is looked at once per seek, since only the first frame shows whether the seek
        // landed early enough. With a start of 5000, a first frame at 5400 means frames may be
        // missing between them, so the seek is repeated further back.
        if (!s.checked) {
            s.checked = true;
            // Past the start: the keyframe found does not hold the range's first frames.
            if (s.seeked && t > s.start && s.retries < kSeekRetries) {
                ++s.retries;
                if (seek_for_start(s) != 0) return -1;
                continue;
            }
        }
        // Frames between the keyframe and the start are decoded because later frames may refer to
        // them, but they are not handed out.
        if (t < s.start) continue;
        // The end is exclusive: a frame exactly at `end` belongs to the next range, so adjacent
        // segments neither share nor lose it.
        if (t >= s.end) return 0;
        *pts = t - s.shift;
        return 1;
    }
}

// Trimmed jobs: the other streams' packets of the range, moved by the same shift as the video.
int forward_in_range(void *ctx, int stream, AVPacket *p) {
    // The reader calls this while it is being read for video, with the `ctx` that
    // kx_video_transcode_range registered, so `s.writer` must be set before the first read.
    range_state &s = *static_cast<range_state *>(ctx);
    const AVStream *st = s.fmt->streams[stream];
    // The decode time stands in when the packet has no presentation time. A packet with neither
    // cannot be placed in the range and is left out without an error.
    const int64_t t = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    if (t == AV_NOPTS_VALUE) return 0;
    // av_compare_ts compares times in different time bases without converting them first. An end
    // of 180000 at 1/90000 equals 96000 at 1/48000, both 2 seconds, so a sound packet at 96000 is
    // already outside.
    if (s.end != INT64_MAX && av_compare_ts(t, st->time_base, s.end, s.vs->time_base) >= 0) {
        // Tells audio_pending that this stream has delivered its share of the range. The bounds
        // check covers streams that the demuxer added after the flags were sized.
        if (stream < (int)s.audio_done.size()) s.audio_done[stream] = 1;
        return 0;
    }
    if (av_compare_ts(t, st->time_base, s.start, s.vs->time_base) < 0) return 0;
    // The shift is held in video ticks and each stream has its own clock: 90000 at 1/90000 becomes
    // 48000 at 1/48000. Both timestamps move by the same amount, so their distance is kept.
    const int64_t shift = av_rescale_q(s.shift, s.vs->time_base, st->time_base);
    if (p->pts != AV_NOPTS_VALUE) p->pts -= shift;
    if (p->dts != AV_NOPTS_VALUE) p->dts -= shift;
    return kx_video_writer_packet(s.writer, stream, p);
}

// True while some sound stream has not yet shown a packet at or past the end. A sound track that
// stops before the range's end stays pending, so the caller needs its own limit as well.
bool audio_pending(const range_state &s) {
    for (unsigned i = 0; i < s.fmt->nb_streams; ++i)
        if ((int)i != s.stream && s.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
            !s.audio_done[i])
            return true;
    return false;
}

// Finds the muxer name from the extension, ignoring case: "clip.MP4" gives "mp4". Null means no
// extension or one that is not in the table.
const char *join_format(const char *path) {
    const char *slash = strrchr(path, '/');
    const char *dot = strrchr(path, '.');
    // A dot before the last slash belongs to a directory, as in "a.b/clip", and is no extension.
    if (!dot || (slash && dot < slash)) return nullptr;
    for (const auto &f : JOIN_FORMATS)
        if (strcasecmp(dot, f[0]) == 0) return f[1];
    return nullptr;
}

// Opens a container for reading with the error texts of the reader. Null on failure.
input_ptr open_input(const char *path) {
    struct stat st;
    // Checked first so that a missing path, or one that is not a regular file, gets the not-found
    // code and not a format error.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(KESTRIX_E_NOT_FOUND, ERR_NOT_FOUND, path);
        return nullptr;
    }
    AVFormatContext *raw = nullptr;
    int err = avformat_open_input(&raw, path, nullptr, nullptr);
    input_ptr fmt(raw);
    if (err >= 0) err = avformat_find_stream_info(fmt.get(), nullptr);
    if (err < 0) {
        fail(KESTRIX_E_FORMAT, ERR_JOIN_OPEN, path, av_text(err).c_str());
        return nullptr;
    }
    return fmt;
}

// Returns -1 also when the best match is an attached picture such as cover art, which a container
// stores as a video stream but which is not the video.
int video_stream_of(AVFormatContext *fmt) {
    const int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0 || (fmt->streams[v]->disposition & AV_DISPOSITION_ATTACHED_PIC)) return -1;
    return v;
}

// The first difference between two segments' video streams that would break a copy, or null.
const char *mismatch(const AVCodecParameters *a, const AVCodecParameters *b) {
    // The output has a single set of codec parameters, taken from the first segment, and the
    // decoder will read the packets of later segments with it. The returned text is the word put
    // into the mismatch error.
    if (a->codec_id != b->codec_id) return "codec";
    if (a->width != b->width || a->height != b->height) return "frame size";
    if (a->format != b->format) return "pixel format";
    // The extradata holds the codec's global headers, so it has to be equal byte for byte; the
    // size test comes first and keeps memcmp within both buffers.
    if (a->extradata_size != b->extradata_size ||
        (a->extradata_size > 0 && memcmp(a->extradata, b->extradata, (size_t)a->extradata_size) != 0))
        return "codec headers";
    return nullptr;
}

// Comparing device and inode also catches links and different spellings of one path. A file that
// does not exist yet, the usual case for the output, makes stat fail and counts as different.
bool same_file(const char *a, const char *b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A fresh hidden name beside `path`, created exclusively (never an existing file or a link).
std::string create_temp(const char *path) {
    // The file goes into the output's own directory so that the final rename stays within one file
    // system. For "/v/out.mp4", process 812 and number 4711 the name is
    // "/v/.out.mp4.812.4711.join".
    std::string dir = ".", base = path;
    if (const char *slash = strrchr(path, '/')) {
        dir.assign(path, (size_t)(slash - path));
        if (dir.empty()) dir = "/";
        base = slash + 1;
    }
    for (int attempt = 0; attempt < kJoinTempAttempts; ++attempt) {
        char name[64];
        snprintf(name, sizeof name, ".%d.%d.join", (int)getpid(), rand() & 0xffffff);
        const std::string temp = dir + "/." + base + name;
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Creating the file has claimed the name; the muxer opens it again by path, so this
            // descriptor is not needed.
            close(fd);
            return temp;
        }
        // A missing directory or lacking permission would fail the same way for each name. The
        // empty result tells the caller, which builds its message from errno.
        if (errno != EEXIST) break;
    }
    return std::string();
}

// The join's output: the muxer and the temporary file it writes, removed unless renamed.
struct join_output {
    AVFormatContext *fmt = nullptr;
    std::string temp;
    // Runs on each way out of the join, so its error returns need no cleanup of their own. The
    // file is closed before the context because avformat_free_context does not close `pb`; after a
    // successful join `pb` is already null and `temp` empty.
    ~join_output() {
        if (fmt) {
            if (fmt->pb) avio_closep(&fmt->pb);
            avformat_free_context(fmt);
        }
        if (!temp.empty()) unlink(temp.c_str());
    }
};

}  // namespace

kx_video_range kx_video_range_of(const kestrix_job_params &job) {
    kx_video_range r;
    r.start_frame = job.start_frame;
    r.end_frame = job.end_frame;
    r.start_seconds = job.start_seconds;
    r.end_seconds = job.end_seconds;
    r.segment = job.segment != 0;
    return r;
}

// A segment job counts as a range even when it covers the whole video. A negative start counts
// too, which lets resolve_range report it, while a negative end is the same as no end.
bool kx_video_range_set(const kx_video_range &r) {
    return r.segment || r.start_frame != 0 || r.end_frame > 0 || r.start_seconds != 0 || r.end_seconds > 0;
}

namespace {

// A checked range in one video stream's time base: [start, end), end INT64_MAX for the end.
struct resolved_range {
    // `by_frames` tells which unit the caller used; `has_end` is false for an open end, where
    // `end` keeps INT64_MAX.
    bool by_frames = false, has_end = false;
    std::string from, to;  // as the error texts name them
    int64_t start = 0, end = INT64_MAX;
};

// Checks `range` and finds its timestamps in stream `stream` of `input`. 0, or -1 with
// KESTRIX_E_ARGUMENT (malformed; `check_only` stops there, before any file is read).
int resolve_range(const char *input, const AVStream *st, int stream, const kx_video_range &range,
                  resolved_range *out, bool check_only) {
    resolved_range &r = *out;
    // A start of 0 and an end of 0 are the unset values, so a range that gives neither unit is
    // treated as seconds from 0 to the end.
    r.by_frames = range.start_frame != 0 || range.end_frame > 0;
    const bool by_seconds = range.start_seconds != 0 || range.end_seconds > 0;
    if (r.by_frames && by_seconds) {
        fail(KESTRIX_E_ARGUMENT, ERR_RANGE_KINDS, (long)range.start_frame, (long)range.end_frame,
             range.start_seconds, range.end_seconds);
        return -1;
    }
    r.from = range_text(r.by_frames, range.start_frame, range.start_seconds);
    r.has_end = r.by_frames ? range.end_frame > 0 : range.end_seconds > 0;
    r.to = r.has_end ? range_text(r.by_frames, range.end_frame, range.end_seconds) : "end";
    // The finite checks are separate because comparisons with NaN are false: a NaN would slip past
    // the sign and order tests and reach the rounding to ticks.
    if (range.start_frame < 0 || range.start_seconds < 0 || !std::isfinite(range.start_seconds) ||
        !std::isfinite(range.end_seconds)) {
        fail(KESTRIX_E_ARGUMENT, ERR_RANGE_NEGATIVE, r.by_frames ? "frame" : "seconds", r.from.c_str());
        return -1;
    }
    // Equal ends are refused as well, since a half-open range from 5 to 5 holds nothing.
    if (r.has_end && (r.by_frames ? range.end_frame <= range.start_frame : range.end_seconds <= range.start_seconds)) {
        fail(KESTRIX_E_ARGUMENT, ERR_RANGE_ORDER, r.to.c_str(), r.from.c_str());
        return -1;
    }
    // The early call passes a null stream, so it has to leave before the conversion below reads
    // the stream's time base.
    if (check_only) return 0;
    // Frame numbers need a pass over the packets of the file, while seconds are converted by
    // arithmetic alone and work for files whose frame times are uneven.
    if (r.by_frames) return frames_to_pts(input, stream, range.start_frame, range.end_frame, &r.start, &r.end);
    r.start = seconds_to_pts(range.start_seconds, st);
    if (r.has_end) r.end = seconds_to_pts(range.end_seconds, st);
    return 0;
}

}  // namespace

// Returns 0 when done, 1 when cancelled and -1 on failure. The steps depend on each other: the
// range is resolved on the opened reader, the writer is opened from that reader, and packet
// forwarding is registered once the writer exists.
int kx_video_transcode_range(const char *input, const char *output, int scale, kx_video_frame_fn frame_fn,
                             void *ctx, const kx_video_range &range, const kx_video_encoding &encoding,
                             kx_progress *progress, int workers, const kx_video_limits *limits_in,
                             const kx_video_stages *stages) {
    if (kx_av_load() != 0) return -1;
    resolved_range rr;
    // This first pass checks the form of the range alone, so a malformed one is refused before the
    // input is opened; the second pass below finds the timestamps.
    if (resolve_range(input, nullptr, -1, range, &rr, true) != 0) return -1;
    const kx_video_limits limits = limits_in ? *limits_in : kx_video_limits{};
    if (progress) progress->done.store(0);
    kx_video_reader_ptr reader(kx_video_reader_open(input, &limits));
    if (!reader) return -1;
    const kx_video_info &info = *kx_video_reader_info(reader.get());
    range_state s = range_of(reader.get());
    if (resolve_range(input, s.vs, s.stream, range, &rr, false) != 0) return -1;
    s.start = rr.start;
    s.end = rr.end;
    const bool by_frames = rr.by_frames, has_end = rr.has_end;
    const std::string &from = rr.from, &to = rr.to;
    const double tb = av_q2d(s.vs->time_base);
    // Length in seconds, for example 250 frames at 25/1 give 250 * 1 / 25 = 10. It is 0 when the
    // frame rate is unknown.
    const double length = info.rate_num > 0 ? (double)info.frame_count * info.rate_den / info.rate_num : 0;
    if (s.start == INT64_MAX) {
        fail(KESTRIX_E_ARGUMENT, ERR_RANGE_EMPTY, from.c_str(), to.c_str(), input, (long)info.frame_count, length);
        return -1;
    }
    if (progress) {
        // An estimate for the progress display; the real number replaces it at the end. Seconds 2
        // to 5 at 30000/1001 give 3 * 30000 / 1001 = 89.9, rounded to 90.
        int64_t expect = info.frame_count;
        if (by_frames) {
            // With an open end the larger of the two numbers is used, so a container that reports
            // too few frames does not give a negative count.
            expect = (has_end ? range.end_frame : std::max(info.frame_count, range.start_frame)) - range.start_frame;
        } else if (info.rate_num > 0) {
            const double first = range.start_seconds, last = has_end ? std::min(range.end_seconds, length) : length;
            expect = std::max<int64_t>(0, (int64_t)llround((last - first) * info.rate_num / info.rate_den));
        }
        progress->total.store(std::max<int64_t>(0, expect));
    }
    // A segment keeps the original's timestamps, which the join needs to put segments in order and
    // match them with the sound. A trimmed job starts at the origin: with start 183000 and origin
    // 3000 the shift is 180000, and the first frame is written at 3000.
    s.shift = range.segment ? 0 : s.start - stream_origin(s.vs);
    kx_video_reader_video_only(reader.get(), range.segment);
    kx_video_writer_ptr writer(kx_video_writer_open(output, reader.get(), info.width * scale, info.height * scale,
                                                    &encoding, &limits));
    if (!writer) return -1;
    // forward_in_range writes through this pointer, so it is set before the callback is
    // registered.
    s.writer = writer.get();
    if (!range.segment) kx_video_reader_forward_fn(reader.get(), forward_in_range, &s);
    // The first frames need no seek; elsewhere the decoder starts at the keyframe before them.
    if (s.start > stream_origin(s.vs) && seek_for_start(s) != 0) return -1;

    kx_transcode_frames run{reader.get(), writer.get(), input, scale, frame_fn, ctx, progress, workers, &limits, stages};
    // A lambda without captures converts to a plain function pointer; the range state travels
    // separately through `read_ctx`.
    run.read = [](void *state, kx_image **frame, int64_t *pts) {
        return read_in_range(*static_cast<range_state *>(state), frame, pts);
    };
    run.read_ctx = &s;
    int64_t written = 0;
    bool cancelled = false;
    if (kx_video_transcode_frames(run, &written, &cancelled) != 0) return -1;
    // Reached by a range that is well formed but lies past the video, such as seconds 20 to 30 of
    // a 10 second file. A job cancelled before its first frame is not an error.
    if (written == 0 && !cancelled) {
        fail(KESTRIX_E_ARGUMENT, ERR_RANGE_EMPTY, from.c_str(), to.c_str(), input, (long)info.frame_count, length);
        return -1;
    }
    // The sound of the range's last moments may come after its last frame in the file.
    if (!range.segment && !cancelled && s.end != INT64_MAX) {
        // The limit is in video ticks, like the frame times it is compared with.
        const int64_t limit = s.end + (int64_t)llround(kAudioTailSeconds / tb);
        kx_image *scratch = nullptr;
        int64_t t = 0;
        // The frames read here are thrown away. The reads matter for their side effect: they make
        // the reader pass sound packets to forward_in_range, until each sound stream is done, the
        // reader ends or fails, or a frame reaches the limit.
        while (audio_pending(s) && kx_video_reader_read(reader.get(), &scratch, &t) == 1 && t < limit) {}
        kx_image_free(scratch);
    }
    // The reader holds the address of the local `s`; clearing the callback also makes sure that no
    // more packets are forwarded once the writer is being finished.
    kx_video_reader_forward_fn(reader.get(), nullptr, nullptr);
    if (kx_video_writer_finish(writer.get(), cancelled) != 0) return -1;  // a cancel's sound stops with its picture
    if (cancelled) return 1;
    // Replaces the estimate, so that the total agrees with the frames really written.
    if (progress) progress->total.store(written);
    return 0;
}

// Reuses the range reader with an open end and takes its first frame. Returns 1 with a frame, 0
// when the time lies past the last one and -1 on failure.
int kx_video_frame_at(const char *path, double seconds, kx_image **frame) {
    if (kx_av_load() != 0) return -1;
    kx_video_reader_ptr reader(kx_video_reader_open(path));
    if (!reader) return -1;
    const kx_video_info &info = *kx_video_reader_info(reader.get());
    range_state s = range_of(reader.get());
    // Starting half a frame early turns "first frame at or after" into "nearest frame". At 25
    // frames a second, 1.01 becomes 0.99 and gives the frame at 1.00, while 1.03 becomes 1.01 and
    // gives the one at 1.04.
    const double half_frame = info.rate_num > 0 ? 0.5 * info.rate_den / info.rate_num : 0;
    // Times before the video are clamped to its first timestamp, so a negative time gives the
    // first frame.
    s.start = std::max(stream_origin(s.vs), seconds_to_pts(std::max(0.0, seconds - half_frame), s.vs));
    if (s.start > stream_origin(s.vs) && seek_for_start(s) != 0) return -1;
    // `shift` is 0 here and serves as the place for the timestamp, which this function does not
    // return.
    return read_in_range(s, frame, &s.shift);
}

// ---- keyframes and the join ------------------------------------------------------------------------

int64_t kx_video_keyframes(const char *path, double *seconds, int64_t capacity) {
    if (kx_av_load() != 0) return -1;
    if (!path) {
        fail(KESTRIX_E_ARGUMENT, "Video path is null");
        return -1;
    }
    struct stat st_path;
    if (stat(path, &st_path) != 0 || !S_ISREG(st_path.st_mode)) {
        fail(KESTRIX_E_NOT_FOUND, ERR_NOT_FOUND, path);
        return -1;
    }
    kx_video_reader_ptr reader(kx_video_reader_open(path));
    if (!reader) return -1;
    AVFormatContext *fmt = kx_video_reader_format(reader.get());
    const int v = kx_video_reader_stream(reader.get());
    AVStream *st = fmt->streams[v];
    std::vector<int64_t> keys;
    // The entries come from the container's own index, read on opening, so the video's packets
    // need not be scanned.
    const int entries = avformat_index_get_entries_count(st);
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry *e = avformat_index_get_entry(st, i);
        // Entries flagged for discard are decoded but not shown, so they are no use as split
        // points.
        if (e && (e->flags & AVINDEX_KEYFRAME) && !(e->flags & AVINDEX_DISCARD_FRAME)) keys.push_back(e->timestamp);
    }
    if (keys.empty()) {
        fail(KESTRIX_E_FORMAT, ERR_NO_INDEX, path);
        return -1;
    }
    // Some indexes hold decode times: the keyframe's own packet says when it is shown.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if ((int)i != v) fmt->streams[i]->discard = AVDISCARD_ALL;
    packet_ptr p(av_packet_alloc());
    if (!p) {
        fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // A seek just before the next keyframe's time lands on this one, whether the demuxer
    // reads the time as a decode or a presentation time.
    const std::vector<int64_t> index = keys;
    // `keys` is overwritten with presentation times as the loop runs, so the seek targets are
    // taken from the untouched copy.
    for (size_t i = 0; i < keys.size(); ++i) {
        int64_t &k = keys[i];
        // For index times 0, 250 and 500 the first target is 249, and the backward seek lands on
        // 0. The last keyframe has no successor, so it gets a very large target.
        const int64_t target = i + 1 < index.size() ? index[i + 1] - 1 : INT64_MAX / 2;
        // If the seek fails, the time from the index stays as it is.
        if (av_seek_frame(fmt, v, target, AVSEEK_FLAG_BACKWARD) < 0) continue;
        while (av_read_frame(fmt, p.get()) >= 0) {
            // Remembered before the unref, which resets the packet's fields. The search stops at
            // the first video packet after the seek, whether or not it corrected the time.
            const bool mine = p->stream_index == v;
            if (mine && (p->flags & AV_PKT_FLAG_KEY) && p->pts != AV_NOPTS_VALUE) k = p->pts;
            av_packet_unref(p.get());
            if (mine) break;
        }
    }
    // Two seeks may land on the same keyframe, and the corrected times need not be in order;
    // sorting first is what lets std::unique find the duplicates.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const double tb = av_q2d(st->time_base);
    const int64_t origin = stream_origin(st);
    // At most `capacity` values are stored, but the full count is returned. A caller can thus pass
    // null to learn the size, and can tell from a larger result that its array was too small.
    for (int64_t i = 0; i < (int64_t)keys.size() && i < capacity && seconds; ++i)
        seconds[i] = (double)(keys[(size_t)i] - origin) * tb;
    return (int64_t)keys.size();
}

// Returns 0, or -1 with the error set. The arguments are checked first, then the output's streams
// are built, the header written, the packets merged, and the finished file renamed into place.
// `range` may be null; segments are expected in playing order.
int kx_video_join(const char *const *segments, int count, const char *original, const char *output,
                  const kx_video_range *range) {
    if (kx_av_load() != 0) return -1;
    if (!segments || count < 1) {
        fail(KESTRIX_E_ARGUMENT, ERR_JOIN_ARGS);
        return -1;
    }
    for (int i = 0; i < count; ++i)
        if (!segments[i]) {
            fail(KESTRIX_E_ARGUMENT, ERR_JOIN_NULL, i);
            return -1;
        }
    if (!original || !output) {
        fail(KESTRIX_E_ARGUMENT, "Video path is null");
        return -1;
    }
    const char *format = join_format(output);
    if (!format) {
        fail(KESTRIX_E_ARGUMENT, ERR_JOIN_EXTENSION, output);
        return -1;
    }
    // The rename at the end would replace the input with the result, so this is refused before
    // anything is written.
    if (same_file(original, output)) {
        fail(KESTRIX_E_ARGUMENT, ERR_JOIN_SAME, output);
        return -1;
    }
    for (int i = 0; i < count; ++i)
        if (same_file(segments[i], output)) {
            fail(KESTRIX_E_ARGUMENT, ERR_JOIN_SAME, output);
            return -1;
        }
    // This is FFmpeg's setting for the whole process, so it stays in force after the join.
    av_log_set_level(AV_LOG_ERROR);
    input_ptr orig = open_input(original);
    if (!orig) return -1;
    const int ov = video_stream_of(orig.get());
    if (ov < 0) {
        fail(KESTRIX_E_FORMAT, ERR_SEGMENT_STREAMS, original);
        return -1;
    }
    // A trimmed job's segments: the other streams cut to its range, everything moved to 0.
    resolved_range cut;
    int64_t shift = 0;
    // The `segment` flag is not tested: segments of an untrimmed video need neither a cut nor a
    // shift, and `cut` then stays open at both ends.
    if (range && (range->start_frame != 0 || range->end_frame > 0 || range->start_seconds != 0 ||
                  range->end_seconds > 0)) {
        if (resolve_range(original, orig->streams[ov], ov, *range, &cut, false) != 0) return -1;
        // The same shift that a trimmed transcode uses, in the original's video time base, so that
        // a joined file starts at the same time.
        shift = cut.start - stream_origin(orig->streams[ov]);
    }
    input_ptr seg = open_input(segments[0]);
    if (!seg) return -1;
    int sv = video_stream_of(seg.get());
    if (sv < 0) {
        fail(KESTRIX_E_FORMAT, ERR_SEGMENT_STREAMS, segments[0]);
        return -1;
    }

    join_output out;
    if (avformat_alloc_output_context2(&out.fmt, nullptr, format, output) < 0 || !out.fmt) {
        fail(KESTRIX_E_INTERNAL, ERR_JOIN_WRITE, output, "no muxer");
        return -1;
    }
    // The video stream: the segments' codec, the original's clock (the one-machine job's).
    const AVStream *ovs = orig->streams[ov];
    const AVStream *svs = seg->streams[sv];
    // A copy is kept because the first segment is closed once its packets are used up, while the
    // later segments still have to be compared with its parameters.
    AVCodecParameters *first_par = avcodec_parameters_alloc();
    if (!first_par || avcodec_parameters_copy(first_par, svs->codecpar) < 0) {
        avcodec_parameters_free(&first_par);
        fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters *)> first(
        first_par, [](AVCodecParameters *p) { avcodec_parameters_free(&p); });
    AVStream *video = avformat_new_stream(out.fmt, nullptr);
    if (!video || avcodec_parameters_copy(video->codecpar, svs->codecpar) < 0) {
        fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // The query gives 1 for yes, 0 for no and a negative value when the muxer cannot tell;
    // anything but a clear yes is refused.
    if (avformat_query_codec(out.fmt->oformat, video->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1) {
        fail(KESTRIX_E_ARGUMENT, "Video encoder %s cannot be stored in %s", avcodec_get_name(video->codecpar->codec_id),
             output);
        return -1;
    }
    // The tag belongs to the container the stream came from. Zero lets the new muxer choose its
    // own, where a foreign tag could make it refuse the stream.
    video->codecpar->codec_tag = 0;
    video->time_base = ovs->time_base;
    video->avg_frame_rate = ovs->avg_frame_rate;
    video->r_frame_rate = ovs->r_frame_rate;
    video->disposition = svs->disposition;
    av_dict_copy(&video->metadata, svs->metadata, 0);
    size_t matrix_size = 0;
    // The display matrix holds the rotation. It is stream side data, which is copied by hand here;
    // without it, a video filmed upright would play on its side.
    if (const uint8_t *m = av_stream_get_side_data(svs, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size)) {
        uint8_t *copy = av_stream_new_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, matrix_size);
        if (!copy) {
            fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
            return -1;
        }
        memcpy(copy, m, matrix_size);
    }
    // The other streams: copied from the original where the container takes them.
    std::vector<int> map(orig->nb_streams, -1);
    for (unsigned i = 0; i < orig->nb_streams; ++i) {
        AVStream *in = orig->streams[i];
        const AVMediaType type = in->codecpar->codec_type;
        // Further video streams, attachments and cover pictures are left out without a warning;
        // the warning below is for streams that were wanted but that the container does not take.
        const bool wanted = (int)i != ov && type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_ATTACHMENT &&
                            !(in->disposition & AV_DISPOSITION_ATTACHED_PIC);
        const bool accepted = in->codecpar->codec_id != AV_CODEC_ID_NONE &&
                              avformat_query_codec(out.fmt->oformat, in->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 1;
        if (!wanted || !accepted) {
            if (wanted) {
                const char *kind = av_get_media_type_string(type);
                kx_video_warn(WARN_JOIN_DROPPED, output, kind ? kind : "unknown", (int)i,
                              avcodec_get_name(in->codecpar->codec_id), format);
            }
            // The map entry stays -1, so a packet that arrives in spite of the discard is dropped
            // in the merge.
            in->discard = AVDISCARD_ALL;
            continue;
        }
        AVStream *o = avformat_new_stream(out.fmt, nullptr);
        if (!o || avcodec_parameters_copy(o->codecpar, in->codecpar) < 0) {
            fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
            return -1;
        }
        o->codecpar->codec_tag = 0;
        o->time_base = in->time_base;
        o->disposition = in->disposition;
        av_dict_copy(&o->metadata, in->metadata, 0);
        // Maps input stream numbers to output ones. If the original has video, sound, a refused
        // subtitle and a second sound track, the map is -1, 1, -1, 2, because output stream 0 is
        // the video.
        map[i] = o->index;
    }
    av_dict_copy(&out.fmt->metadata, orig->metadata, 0);
    out.temp = create_temp(output);
    if (out.temp.empty()) {
        fail(KESTRIX_E_IO, "Cannot write video %s: %s", output, strerror(errno));
        return -1;
    }
    int err = avio_open(&out.fmt->pb, out.temp.c_str(), AVIO_FLAG_WRITE);
    // The muxer may change the time bases of its streams here, so the merge reads them from the
    // output streams after this point.
    if (err >= 0) err = avformat_write_header(out.fmt, nullptr);
    if (err < 0) {
        fail(KESTRIX_E_IO, "Cannot write video %s: %s", output, av_text(err).c_str());
        return -1;
    }

    // Merge: the segments' video packets one file after another, the original's other packets
    // beside them, each written when it is the earlier of the two.
    packet_ptr vp(av_packet_alloc()), ap(av_packet_alloc());
    if (!vp || !ap) {
        fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // The muxer may have chosen its own clock for the video (Matroska's milliseconds).
    const int64_t video_shift = av_rescale_q(shift, orig->streams[ov]->time_base, video->time_base);
    // The picture comes from the segments, so the original's own video packets need not be read.
    orig->streams[ov]->discard = AVDISCARD_ALL;
    int index = 0;
    // `have_v` and `have_a` say whether `vp` and `ap` hold a packet waiting to be written. Each
    // side keeps one packet at a time.
    bool have_v = false, have_a = false, orig_end = false;
    // The last times are the highest written so far over the segments, in the output's video
    // clock; `seg_first` is unset until the current segment has given its first packet.
    int64_t last_dts = AV_NOPTS_VALUE, last_pts = AV_NOPTS_VALUE, seg_first = AV_NOPTS_VALUE;
    // av_interleaved_write_frame takes over the packet's data and leaves the packet blank, even on
    // failure, so `vp` and `ap` can be filled again without an unref.
    auto write = [&](AVPacket *p) {
        const int e = av_interleaved_write_frame(out.fmt, p);
        if (e < 0) fail(KESTRIX_E_IO, ERR_JOIN_WRITE, output, av_text(e).c_str());
        return e >= 0;
    };
    for (;;) {
        while (!have_v && seg) {
            const int e = av_read_frame(seg.get(), vp.get());
            if (e == AVERROR_EOF) {
                // After the last segment `seg` stays null, which keeps this loop from running
                // again while the rest of the original's packets are written.
                seg.reset();
                seg_first = AV_NOPTS_VALUE;
                if (++index >= count) break;
                seg = open_input(segments[index]);
                if (!seg) return -1;
                sv = video_stream_of(seg.get());
                if (sv < 0) {
                    fail(KESTRIX_E_FORMAT, ERR_SEGMENT_STREAMS, segments[index]);
                    return -1;
                }
                // Checked against the first segment, whose parameters are already in the written
                // header.
                if (const char *what = mismatch(first.get(), seg->streams[sv]->codecpar)) {
                    fail(KESTRIX_E_ARGUMENT, ERR_SEGMENT_MISMATCH, segments[index], segments[0], what);
                    return -1;
                }
                for (unsigned i = 0; i < seg->nb_streams; ++i)
                    if ((int)i != sv) seg->streams[i]->discard = AVDISCARD_ALL;
                continue;
            }
            if (e < 0) {
                fail(KESTRIX_E_FORMAT, ERR_JOIN_OPEN, segments[index], av_text(e).c_str());
                return -1;
            }
            // The first segment is opened without discarding its other streams, so their packets
            // have to be skipped here.
            if (vp->stream_index != sv) {
                av_packet_unref(vp.get());
                continue;
            }
            // Each segment is read in its own time base, and the shift is already in the output's,
            // so rescaling comes first. In milliseconds, 183000 at 1/90000 becomes 2033, and a
            // shift of 2000 leaves 33.
            av_packet_rescale_ts(vp.get(), seg->streams[sv]->time_base, video->time_base);
            if (vp->pts != AV_NOPTS_VALUE) vp->pts -= video_shift;
            if (vp->dts != AV_NOPTS_VALUE) vp->dts -= video_shift;
            vp->stream_index = video->index;
            // The byte position refers to the segment file and means nothing in the output; -1
            // stands for unknown.
            vp->pos = -1;
            if (seg_first == AV_NOPTS_VALUE) {
                seg_first = vp->pts;
                // Checked once per segment, on its first packet: both its times must lie after
                // those already written. Segments that overlap or are given in the wrong order
                // stop the join here.
                if (last_pts != AV_NOPTS_VALUE && (vp->pts <= last_pts || vp->dts <= last_dts)) {
                    fail(KESTRIX_E_ARGUMENT, ERR_SEGMENT_ORDER, segments[index],
                         vp->pts * av_q2d(video->time_base), last_pts * av_q2d(video->time_base));
                    return -1;
                }
            }
            have_v = true;
        }
        while (!have_a && !orig_end) {
            const int e = av_read_frame(orig.get(), ap.get());
            if (e == AVERROR_EOF) {
                orig_end = true;
                break;
            }
            if (e < 0) {
                fail(KESTRIX_E_FORMAT, ERR_JOIN_OPEN, original, av_text(e).c_str());
                return -1;
            }
            // The map was sized when the file was opened, and some demuxers add streams while
            // reading; such a late stream has no place in the output.
            const int o = ap->stream_index < (int)map.size() ? map[ap->stream_index] : -1;
            if (o < 0) {
                av_packet_unref(ap.get());
                continue;
            }
            const AVStream *ist = orig->streams[ap->stream_index];
            const int64_t at = ap->pts != AV_NOPTS_VALUE ? ap->pts : ap->dts;
            if (shift || cut.end != INT64_MAX) {  // outside the trimmed range: left out
                const AVRational vtb = orig->streams[ov]->time_base;
                // Same half-open rule as in forward_in_range, so a trimmed join keeps the packets
                // that a trimmed transcode would. An untimed packet cannot be placed and is left
                // out, but only when there is a cut.
                if (at == AV_NOPTS_VALUE || av_compare_ts(at, ist->time_base, cut.start, vtb) < 0 ||
                    (cut.end != INT64_MAX && av_compare_ts(at, ist->time_base, cut.end, vtb) >= 0)) {
                    av_packet_unref(ap.get());
                    continue;
                }
                // Here the shift is taken off in the input stream's time base, so it has to happen
                // before the rescale to the output's clock below.
                const int64_t moved = av_rescale_q(shift, vtb, ist->time_base);
                if (ap->pts != AV_NOPTS_VALUE) ap->pts -= moved;
                if (ap->dts != AV_NOPTS_VALUE) ap->dts -= moved;
            }
            av_packet_rescale_ts(ap.get(), ist->time_base, out.fmt->streams[o]->time_base);
            ap->stream_index = o;
            ap->pos = -1;
            have_a = true;
        }
        // Both sides were refilled just above, so two empty slots mean that both have ended.
        if (!have_v && !have_a) break;
        bool take_video = have_v;
        if (have_v && have_a) {
            // Decode times are compared because muxers expect packets in that order. A tie goes to
            // the video, and so does the case where the other packet has no time at all.
            const int64_t at = ap->dts != AV_NOPTS_VALUE ? ap->dts : ap->pts;
            take_video = at == AV_NOPTS_VALUE ||
                         av_compare_ts(vp->dts, video->time_base, at, out.fmt->streams[ap->stream_index]->time_base) <= 0;
        }
        if (take_video) {
            // The highest value is kept because reordered frames do not arrive in display order:
            // for times 0, 120, 40, 80 the segment ends at 120, not 80.
            last_dts = std::max(last_dts == AV_NOPTS_VALUE ? vp->dts : last_dts, vp->dts);
            last_pts = std::max(last_pts == AV_NOPTS_VALUE ? vp->pts : last_pts, vp->pts);
            have_v = false;
            if (!write(vp.get())) return -1;
        } else {
            have_a = false;
            if (!write(ap.get())) return -1;
        }
    }
    // Flushes the packets still held for interleaving and completes the container's index; until
    // then the file is unfinished.
    err = av_write_trailer(out.fmt);
    // Closing writes out the buffered bytes, so a full disk may show up only here. It has to be
    // checked before the file takes the output's name.
    if (err >= 0) err = avio_closep(&out.fmt->pb);
    if (err < 0) {
        fail(KESTRIX_E_IO, ERR_JOIN_WRITE, output, av_text(err).c_str());
        return -1;
    }
    // Within one directory the rename replaces an existing output in a single step, so a reader
    // sees either the old file or the complete new one.
    if (rename(out.temp.c_str(), output) != 0) {
        fail(KESTRIX_E_IO, ERR_JOIN_WRITE, output, strerror(errno));
        return -1;
    }
    // The temporary name is gone after the rename; clearing it tells the destructor that there is
    // nothing left to remove.
    out.temp.clear();
    return 0;
}
