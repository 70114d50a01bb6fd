// Parts of one video: a transcode over a range of its frames (a segment written at the original
// timestamps, or a trimmed video with its sound), the join of segments into one file with the
// original's sound, and the keyframes of a video from its index.
#ifndef KESTRIX_VIDEO_SEGMENTS_H
#define KESTRIX_VIDEO_SEGMENTS_H

#include <atomic>
#include <cstdint>

#include "video/video_io.h"

// Frames [start, end) of a video, by frame number or by seconds from the video's start (one
// kind at a time); an end at 0 or below runs to the end of the video.
struct kx_video_range {
    int64_t start_frame = 0, end_frame = 0;
    double start_seconds = 0, end_seconds = 0;
    // true: the video stream alone at its original timestamps (a part for kx_video_join);
    // false: a trimmed video starting at 0, with the other streams cut to the same range.
    bool segment = false;
};

// True when `range` asks for less than the whole video, or for a segment.
bool kx_video_range_set(const kx_video_range &range);

// kx_video_transcode (with its optional stages) over the frames of `range`: seeks to the keyframe at or before its start,
// decodes and drops the frames before it, stops after its last frame. The progress total is
// the frames expected in the range. A range that is malformed, or holds no frame of the video, fails with
// KESTRIX_E_ARGUMENT. Returns 0 done, 1 cancelled, -1 failed (error text set).
int kx_video_transcode_range(const char *input, const char *output, int scale, kx_video_frame_fn frame_fn,
                             void *ctx, const kx_video_range &range, const kx_video_encoding &encoding,
                             kx_progress *progress, int workers = 1, const kx_video_limits *limits = nullptr,
                             const kx_video_stages *stages = nullptr);

// The frame shown at `seconds` from the start of `path` (the first whose time is within half a
// frame of it, or past it), found by seeking to the keyframe before it: 1 with *frame set (the
// caller frees it), 0 when the video ends before that time, -1 failed (error text set).
int kx_video_frame_at(const char *path, double seconds, kx_image **frame);

// The keyframe times of `path` (kestrix_video_keyframes).
int64_t kx_video_keyframes(const char *path, double *seconds, int64_t capacity);
// Joins segments (kestrix_video_join); with a trimmed `range` (may be null: the whole video) the
// original's other streams are cut to it and every timestamp moves as in the trimmed job.
int kx_video_join(const char *const *segments, int count, const char *original, const char *output,
                  const kx_video_range *range);

// The range a job's parameters ask for (the fields past a shorter record count as unset).
kx_video_range kx_video_range_of(const kestrix_job_params &job);

#endif
