// Video files in and out on libavformat/libavcodec: a reader that decodes the video stream into
// upright 8-bit RGB frames and hands every other packet to the writer it was given, a writer that
// encodes RGB frames and muxes them with those packets, and the transcode loop over both.
#ifndef KESTRIX_VIDEO_IO_H
#define KESTRIX_VIDEO_IO_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "kestrix.h"

#include "core/progress.h"

struct kx_video_reader;
struct kx_video_writer;
struct AVIOContext;

// What a video job may use. The threads bound the decoder, the colour converters and the encoder
// (each uses at most that many); the pixel budget bounds each frame (larger ones are refused) and
// the frames held at once by the decoder, the frames in flight and the encoder (each holds at most
// a budget-size RGB image's bytes, and never less than one frame).
struct kx_video_limits {
    int threads = 0;          // 0: every CPU this process may run on
    int64_t max_pixels = 0;   // 0: the engine's default max-pixels (2^28)
    int encoder_threads = 0;  // x264's frame threads; 0: kx_video_encoder_threads(threads, false)
};

// x264's frame threads for `threads` cores: one per core (at most 16), or a quarter of them for
// a job that holds few frames to keep its memory small.
int kx_video_encoder_threads(int threads, bool few_frames);

// The encoder a job asked for.
struct kx_video_encoding {
    char codec[32] = "";  // an FFmpeg encoder name; "" = the container's default
    int crf = -1;         // < 0 = the encoder's default quality
    char preset[16] = "veryfast";  // x264's speed preset
};

// What the reader learnt of the video stream. Colour fields hold libavutil's enum values
// (AVColorSpace, AVColorRange, AVColorPrimaries, AVColorTransferCharacteristic).
struct kx_video_info {
    int width;                  // the upright frames the reader returns
    int height;
    int rotation;               // display matrix the reader applied, degrees in -180..180; 0 if none
    bool flipped;               // ... and it mirrors the picture
    int rate_num, rate_den;     // average frame rate (0/1 when unknown)
    int time_base_num, time_base_den;
    int64_t frame_count;        // container's count, or duration x rate; 0 when neither is known
    bool frame_count_estimated;
    int color_matrix;
    int color_range;
    int color_primaries;
    int color_transfer;
};

// Opens `path` and its video decoder; null with the error text set (not found, not a regular
// file, not a video, no video stream, no decoder for it, frames above the pixel budget). Null
// `limits`: every CPU, the default pixel budget.
kx_video_reader *kx_video_reader_open(const char *path, const kx_video_limits *limits = nullptr);
// The same on a file that `io` reads (not owned; it must outlive the reader), named `name` in texts.
kx_video_reader *kx_video_reader_open_io(AVIOContext *io, const char *name, const kx_video_limits *limits);
void kx_video_reader_close(kx_video_reader *reader);
const kx_video_info *kx_video_reader_info(const kx_video_reader *reader);
// Every non-video packet read from now on goes to `writer` (null: dropped).
void kx_video_reader_forward(kx_video_reader *reader, kx_video_writer *writer);
// Next decoded frame as 3-channel RGB into *frame (reused when its size matches, else replaced;
// the caller frees it), upright (the display matrix applied) at the size in the info, with its
// pts in the stream's time base. Returns 1 with a frame, 0 at the
// end of the stream, -1 on a read or conversion failure (error text set). A frame the decoder
// rejects is skipped with a warning line and counted.
int kx_video_reader_read(kx_video_reader *reader, kx_image **frame, int64_t *pts);
int64_t kx_video_reader_skipped(const kx_video_reader *reader);
int64_t kx_video_reader_frames(const kx_video_reader *reader);  // frames returned so far

// Hooks of the range jobs (video_segments.cpp). The demuxer and the video stream's index;
// `video_only`: the writer opened for this reader takes the video stream alone; non-video
// packets to `fn` (returns 0, or -1 to fail the read) instead of the forward writer (null: back
// to it); a seek to the keyframe at or before `pts` (the stream's time base) that empties the
// decoder. 0 or -1 with the error text.
struct AVFormatContext;
AVFormatContext *kx_video_reader_format(kx_video_reader *reader);
int kx_video_reader_stream(const kx_video_reader *reader);
void kx_video_reader_video_only(kx_video_reader *reader, bool video_only);
void kx_video_reader_forward_fn(kx_video_reader *reader, int (*fn)(void *ctx, int stream, struct AVPacket *packet),
                                void *ctx);
int kx_video_reader_seek(kx_video_reader *reader, int64_t pts);

// Starts `output` (container from its extension) at width x height for the streams of `reader`:
// a hidden temporary file beside `output` holds the data until kx_video_writer_finish renames it
// (an existing FIFO or device is written in place). No display matrix is written: the frames are
// upright. Null with the error text set; nothing is left on disk then.
kx_video_writer *kx_video_writer_open(const char *output, const kx_video_reader *reader,
                                      int width, int height, const kx_video_encoding *encoding = nullptr,
                                      const kx_video_limits *limits = nullptr);
// Encodes one RGB frame (width x height x 3) at `pts` (the reader's time base); frames come in
// order. 0 or -1. Safe against the reader forwarding packets from another thread.
int kx_video_writer_write(kx_video_writer *writer, const kx_image *frame, int64_t pts);
// A non-video packet of input stream `stream`, as the reader forwards it: held until the video
// reaches its time, then copied or re-encoded. 0 or -1.
int kx_video_writer_packet(kx_video_writer *writer, int stream, struct AVPacket *packet);
// Drains the encoders, writes the trailer and renames the file into place. `cut` drops the held
// packets that start after the last video frame ends (a cancelled job's sound stops with its
// picture). 0 or -1 (the temporary file is removed then). A writer that was finished or failed
// only accepts close.
int kx_video_writer_finish(kx_video_writer *writer, bool cut = false);
int64_t kx_video_writer_frames(const kx_video_writer *writer);  // video frames written
// Frees the writer; an unfinished file is removed (abort).
void kx_video_writer_close(kx_video_writer *writer);

struct kx_video_reader_closer {
    void operator()(kx_video_reader *r) const { kx_video_reader_close(r); }
};
struct kx_video_writer_closer {
    void operator()(kx_video_writer *w) const { kx_video_writer_close(w); }
};
using kx_video_reader_ptr = std::unique_ptr<kx_video_reader, kx_video_reader_closer>;
using kx_video_writer_ptr = std::unique_ptr<kx_video_writer, kx_video_writer_closer>;

// One frame job: `in`, frame `seq` of the video, to a new *out (the caller frees it with
// kx_image_free). 0 processed; 1 the job failed and *out is the frame passed through unprocessed
// (a video whose every frame was passed through is a failure: nothing is written); -1 failed (the
// video ends). Called from several threads at once when there are workers.
typedef int (*kx_video_frame_fn)(const kx_image *in, kx_image **out, int64_t seq, void *ctx);

// Decodes `input`, runs `frame_fn` on each frame, encodes `output` at `scale` times the input
// size with `encoding`. `progress` (may be null) gets the expected frame count at the start and
// the true one at the end, counts written frames, and its cancel flag (polled per frame) stops
// early with the file finalized. Up to `workers` frames are processed side by side (decoding and
// encoding stay in order), fewer when the frames in flight would exceed the pixel budget of
// `limits` (null: every CPU, the default budget). Returns 0 done, 1 cancelled, -1 failed.
// Optional steps of a transcode before `frame_fn` (the stream pipeline's prepare and ordered
// steps): `opened` once with the stream's facts before any frame, `prepare` on each decoded
// frame concurrently, `order` once per frame in frame order, returning the frame's hold;
// `frame_fn` of frame seq runs after `order` of frame seq + hold (at most lookahead, whose
// frames stay in flight beyond the budget when it allows fewer). All three take `ctx`.
// `in_place`: `frame_fn` may write its result into the frame it is given and set *out to that
// very frame (the transcode owns it and reads nothing else of it afterwards).
struct kx_video_stages {
    void (*opened)(const kx_video_info *info, void *ctx) = nullptr;
    int (*prepare)(const kx_image *in, int64_t seq, void *ctx) = nullptr;
    int (*order)(int64_t seq, void *ctx) = nullptr;
    int lookahead = 0;
    bool in_place = false;
};
int kx_video_transcode(const char *input, const char *output, int scale, kx_video_frame_fn frame_fn,
                       void *ctx, const kx_video_encoding &encoding, kx_progress *progress,
                       int workers = 1, const kx_video_limits *limits = nullptr,
                       const kx_video_stages *stages = nullptr);

// The frames of an open reader through `frame_fn` into an open writer: the pipeline of a
// transcode, for kx_video_transcode and the range jobs. `read` (null: the reader's next frame)
// gives each frame with its timestamp, as kx_video_reader_read does. A frame job that passed
// every frame through (returned 1) fails the run with its first reason. 0 with the frames written
// and whether a cancel stopped it, or -1 with the error text.
struct kx_transcode_frames {
    kx_video_reader *reader = nullptr;
    kx_video_writer *writer = nullptr;
    const char *input = nullptr;  // names the video in the error texts
    int scale = 1;
    kx_video_frame_fn frame_fn = nullptr;
    void *ctx = nullptr;
    kx_progress *progress = nullptr;
    int workers = 1;
    const kx_video_limits *limits = nullptr;  // not null
    const kx_video_stages *stages = nullptr;
    int (*read)(void *read_ctx, kx_image **frame, int64_t *pts) = nullptr;
    void *read_ctx = nullptr;
};
int kx_video_transcode_frames(const kx_transcode_frames &job, int64_t *written, bool *cancelled);

// Frames in flight of a transcode whose frames are w x h and whose results are out_w x out_h
// (0 x 0: no frame job): each holds its decoded frame, its result and one model run's working
// memory, and together they hold at most KX_VIDEO_FLIGHT_BYTES; at least 1, at most `workers`.
// The transcode's window adds the frames decoded ahead and those an ordered step holds back.
// 1 GB keeps every core of a 15-core machine on 1080p frames (384 MB held 8: a third slower).
constexpr int64_t KX_VIDEO_FLIGHT_BYTES = int64_t(1024) << 20;
constexpr int64_t KX_VIDEO_RUN_BYTES = int64_t(32) << 20;  // measured: 20-30 MB a detector or swapper run
int kx_video_frames_in_flight(int w, int h, int out_w, int out_h, int workers);

// 0 when `output` names a container the writer makes (by its extension), else -1 with
// KESTRIX_E_ARGUMENT and the text listing them: checked before a job loads anything.
int kx_video_output_check(const char *output);

// One warning line on standard error, "[kestrix] video: " and the formatted text.
void kx_video_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
