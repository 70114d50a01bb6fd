// Frame pipeline: a bounded pool of worker threads over a run of frames, in two shapes.
//   indexed: the frames are known up front (a directory); each worker takes the next index in
//            order and does the whole frame (decode, process, save) itself.
//   stream:  a sequential source (a decoder), parallel processing, and a sequential sink (an
//            encoder) fed in source order; at most `window` frames are alive at once. Optionally
//            a parallel prepare step and an ordered step between the source and the processing
//            (face tracking: detect in parallel, link the frames in order, swap in parallel).
// Both: the done counter rises by one per finished frame, cancel stops the taking of new frames
// while started ones finish (so the finished frames are always a prefix of the order), a failing
// frame fails alone, exceptions never leave a worker, and one worker is exactly a serial loop on
// the calling thread. Keeps no state between runs.
#ifndef KESTRIX_FRAME_PIPELINE_H
#define KESTRIX_FRAME_PIPELINE_H

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/progress.h"

// The worker count for a thread setting: the setting when above 0, else the CPUs this process
// may run on (sched_getaffinity), at least 1.
int kx_pipeline_workers(int threads_setting);

struct kx_pipeline_result {
    int64_t taken = 0;           // frames started; every one of them has finished at the return
    int64_t failed = 0;          // frames whose process step failed or threw
    bool cancelled = false;      // the cancel flag stopped the taking before the end of the input
    bool source_failed = false;  // stream: the source reported an error or threw
    bool sink_failed = false;    // stream: the sink reported an error or threw; taking stopped
};

// ---- indexed ----------------------------------------------------------------------------------
struct kx_pipeline_indexed_job {
    int64_t count = 0;
    int workers = 1;                          // 1 .. 256 (clamped); never more than `count`
    kx_progress *progress = nullptr;          // may be null; +1 as each frame finishes, cancel stops the taking
    // Frame `index` on worker `worker` (0 .. workers-1, for per-worker scratch); 0 on success.
    std::function<int(int64_t index, int worker)> item;
};
kx_pipeline_result kx_pipeline_run_indexed(const kx_pipeline_indexed_job &job);

// ---- stream -----------------------------------------------------------------------------------
// Frame `seq` (0, 1, 2, ... in source order) lives in slot `seq % window` from its source call
// to the return of its sink call, so the caller can keep `window` buffers and nothing more.
struct kx_pipeline_stream_job {
    int workers = 1;                          // 1 .. 256 (clamped); never more than `window`
    int window = 0;                           // frames alive at most; 0 = twice the workers
    kx_progress *progress = nullptr;          // may be null; +1 as each frame reaches the sink, cancel stops the taking
    // Fills `slot` with frame `seq`: 1 with a frame, 0 at the end, -1 on an error (ends the run).
    // Called by one thread at a time, in order.
    std::function<int(int slot, int64_t seq)> source;
    // Processes the frame in `slot` on worker `worker`; 0 on success. Called concurrently.
    std::function<int(int slot, int64_t seq, int worker)> process;
    // Takes the frame in `slot`; `processed` false when its process step failed (the sink may
    // pass the input through). 0 on success. Called by one thread at a time, in `seq` order.
    std::function<int(int slot, int64_t seq, bool processed)> sink;
    // Optional, both or neither. `prepare` runs on each frame right after its source call,
    // concurrently (0 on success; a failure skips `process` and reaches the sink as a failed
    // frame). `order` then runs once per frame, one call at a time, in `seq` order, and returns
    // how many frames after it must be ordered before it is processed (its hold, 0 .. lookahead):
    // `process` of frame seq starts only after `order` of frame seq + hold returned (or after the
    // last frame's), so `order` may still write into the frames it holds back. Frames start
    // processing in `seq` order. A frame is taken when its processing starts: after a cancel,
    // frames decoded and prepared but not yet processing never reach the sink (the frames taken
    // stay a prefix).
    std::function<int(int slot, int64_t seq, int worker)> prepare;
    std::function<int(int slot, int64_t seq, bool prepared)> order;
    int lookahead = 0;  // the largest hold, for the window
};
// The window a run of `job` uses: its window (0: twice the workers, plus the lookahead), at
// least lookahead + 1. Callers size their slot buffers with it.
int kx_pipeline_stream_window(const kx_pipeline_stream_job &job);
kx_pipeline_result kx_pipeline_run_stream(const kx_pipeline_stream_job &job);

#endif
