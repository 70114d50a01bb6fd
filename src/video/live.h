// Live video: an input read at its own pace on its own thread (a camera, a stream, a pipe, the
// screen, or a file at its own rate), a few workers that always take the newest waiting frame
// (older ones are dropped, never queued), and an output written in order with the input's
// timestamps (a device, a stream, a pipe, a window or a file), audio passed through.
#ifndef KESTRIX_LIVE_H
#define KESTRIX_LIVE_H

#include <cstdint>
#include <functional>

#include "kestrix.h"

#include "core/progress.h"
#include "video/video_io.h"

constexpr double kx_live_default_timeout = 10.0;  // seconds without input before a live job fails

struct kx_live_job {
    const char *input = nullptr;
    const char *output = nullptr;
    int width = 0, height = 0;    // > 0: capture size asked of a device, and the frames' size
    double fps = 0;               // > 0: capture rate asked of a device; other inputs thinned to it
    double timeout = kx_live_default_timeout;
    int scale = 1;                // the output is the frames' size times this
    int workers = 1;              // frames processed side by side
    kx_video_encoding encoding;   // codec "" = the output's default
    kx_progress *progress = nullptr;  // cancel flag; +1 per written frame
    int (*stats)(const kestrix_live_stats *stats, void *user) = nullptr;
    void *user = nullptr;
    // Frame `seq` (the order frames were taken in, every seq once), shown at `seconds` of the
    // input's clock, to a new image of the output's size, or null when it failed (the frame then
    // goes out as it came). Called from several workers at once.
    std::function<kx_image *(const kx_image *frame, int64_t seq, double seconds)> process;
};

// Runs a live job to its end. 0 at the end of the input, 1 cancelled (the cancel flag, a
// nonzero stats return, a closed window), -1 failed with the code and text set (the input sent
// nothing for the timeout: KESTRIX_E_IO). The output is finished in every case it was opened.
int kx_live_run(const kx_live_job &job);

// The V4L2 devices, as kestrix_list_devices.
int kx_live_list_devices(kestrix_device *devices, int max);

#endif
