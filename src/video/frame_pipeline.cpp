// Frame pipeline: the worker pool behind the directory and video jobs. Each run owns its threads
// and its bookkeeping (one mutex, one condition variable) and leaves nothing behind.
#include "video/frame_pipeline.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// More workers than this is a mistaken setting: every worker holds a frame's buffers.
constexpr int kMaxWorkers = 256;
// Affinity masks are tried up to this many CPUs (the mask grows when the kernel has more).
constexpr int kMaxAffinityCpus = 1 << 16;
constexpr int kDefaultWindowPerWorker = 2;  // stream frames alive per worker by default

// Runs a callback; a throw counts as `on_throw`, so no exception ever leaves a worker thread.
template <class F>
int guarded(F &&call, int on_throw) {
    try {
        return call();
    } catch (...) {
        return on_throw;
    }
}

// Runs body(0) on the calling thread and body(1 .. workers-1) on new threads, then joins them.
// A thread that cannot be started leaves its share to the ones running.
template <class F>
void run_workers(int workers, F &&body) {
    std::vector<std::thread> threads;
    for (int w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(body, w);
        } catch (const std::system_error &) {
            break;
        } catch (const std::bad_alloc &) {
            break;
        }
    }
    body(0);
    for (std::thread &t : threads) t.join();
}

int clamp_workers(int workers) { return std::min(std::max(workers, 1), kMaxWorkers); }

bool cancel_requested(const kx_progress *progress) {
    return kx_progress_cancelled(progress);
}

}  // namespace

int kx_pipeline_workers(int threads_setting) {
    if (threads_setting > 0) return threads_setting;
    for (int cpus = CPU_SETSIZE; cpus <= kMaxAffinityCpus; cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return std::max(count, 1);
        if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger than ours
    }
    return 1;
}

kx_pipeline_result kx_pipeline_run_indexed(const kx_pipeline_indexed_job &job) {
    kx_pipeline_result result;
    if (job.count <= 0) return result;
    const int workers = (int)std::min<int64_t>(clamp_workers(job.workers), job.count);

    std::mutex mutex;
    int64_t next = 0;      // the next index to take; every index below it is taken
    bool stopped = false;  // a cancel was seen: nobody takes again
    std::atomic<int64_t> failed{0};

    run_workers(workers, [&](int worker) {
        for (;;) {
            int64_t index;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopped || next >= job.count) return;
                if (cancel_requested(job.progress)) {
                    stopped = true;
                    result.cancelled = true;
                    return;
                }
                index = next++;
            }
            if (guarded([&] { return job.item(index, worker); }, -1) != 0)
                failed.fetch_add(1, std::memory_order_relaxed);
            kx_progress_advance(job.progress);
        }
    });
    result.taken = next;
    result.failed = failed.load(std::memory_order_relaxed);
    return result;
}

namespace {

// Slot states of a stream run.
enum slot_state : char { SLOT_BUSY = 0, SLOT_PROCESSED, SLOT_FAILED };
// Stages of a frame in a run with an ordered step, before its processing.
enum slot_stage : char { STAGE_PREPARING = 0, STAGE_PREPARED, STAGE_UNPREPARED, STAGE_ORDERED };

int lookahead_of(const kx_pipeline_stream_job &job) {
    return job.order && job.prepare ? std::max(job.lookahead, 0) : 0;
}

struct stream_run {
    const kx_pipeline_stream_job &job;
    const int window;
    const bool staged;     // prepare and order run between the source and the processing
    const int lookahead;
    std::mutex mutex;
    std::condition_variable changed;  // a slot freed, a frame came free to process, or the run ended
    int64_t next_seq = 0;             // frames taken from the source
    int64_t next_order = 0;           // staged: frames through the ordered step
    int64_t next_process = 0;         // staged: frames handed to processing (or failed before it)
    int64_t next_emit = 0;            // frames handed to the sink (or dropped after its failure)
    bool source_busy = false;
    bool emitting = false;
    bool ordering = false;
    bool ended = false;    // the source reported its end or an error
    bool stopped = false;  // cancelled, or the sink failed
    std::vector<slot_state> slots;
    std::vector<slot_stage> stages;
    std::vector<int> holds;           // staged: each frame's hold, from its ordered step
    kx_pipeline_result result;

    stream_run(const kx_pipeline_stream_job &j, int w)
        : job(j), window(w), staged(j.order && j.prepare), lookahead(lookahead_of(j)), slots(w, SLOT_BUSY),
          stages(w, STAGE_PREPARING), holds(w, 0) {}

    bool draining() const { return ended || stopped; }

    // Staged: the next frame may be processed once the frames it holds back were ordered, or
    // every frame that will ever come was. After a cancel or a sink failure no frame starts
    // processing: the frames taken are those handed to it, a prefix of the order.
    bool can_process() const {
        if (!staged || stopped || next_process >= next_order) return false;
        return next_process + holds[next_process % window] < next_order || (ended && next_order == next_seq);
    }
    bool can_source() const { return !draining() && !source_busy && next_seq - next_emit < window; }
    bool finished() const { return draining() && (!staged || stopped || next_process == next_seq); }
    void cancel() {
        stopped = true;
        result.cancelled = true;
        changed.notify_all();
    }

    // Hands every finished frame at the head of the order to the sink, one thread at a time;
    // the mutex is released around each sink call.
    void emit_ready(std::unique_lock<std::mutex> &lock) {
        if (emitting) return;  // the emitting thread will see this frame before it stops
        emitting = true;
        while (next_emit < next_seq && slots[next_emit % window] != SLOT_BUSY) {
            const int64_t seq = next_emit;
            const int slot = (int)(seq % window);
            const bool processed = slots[slot] == SLOT_PROCESSED;
            const bool deliver = !result.sink_failed;
            int rc = 0;
            if (deliver) {
                lock.unlock();
                rc = guarded([&] { return job.sink(slot, seq, processed); }, -1);
                lock.lock();
            }
            if (deliver && rc != 0) {
                result.sink_failed = true;
                stopped = true;
            } else if (deliver && job.progress) {
                kx_progress_advance(job.progress);
            }
            slots[slot] = SLOT_BUSY;
            stages[slot] = STAGE_PREPARING;
            ++next_emit;
            changed.notify_all();
        }
        emitting = false;
    }

    // Runs the ordered step over every prepared frame at the head of the order, one thread at a
    // time; the mutex is released around each call.
    void order_ready(std::unique_lock<std::mutex> &lock) {
        if (ordering) return;  // the ordering thread will see this frame before it stops
        ordering = true;
        while (next_order < next_seq && stages[next_order % window] != STAGE_PREPARING) {
            const int64_t seq = next_order;
            const int slot = (int)(seq % window);
            const bool prepared = stages[slot] == STAGE_PREPARED;
            lock.unlock();
            const int hold = guarded([&] { return job.order(slot, seq, prepared); }, lookahead);
            lock.lock();
            holds[slot] = std::min(std::max(hold, 0), lookahead);
            if (prepared) stages[slot] = STAGE_ORDERED;
            ++next_order;
            changed.notify_all();
        }
        ordering = false;
    }

    void finish(std::unique_lock<std::mutex> &lock, int slot, int rc) {
        slots[slot] = rc == 0 ? SLOT_PROCESSED : SLOT_FAILED;
        if (rc != 0) ++result.failed;
        emit_ready(lock);
    }

    void process(std::unique_lock<std::mutex> &lock, int64_t seq, int worker) {
        const int slot = (int)(seq % window);
        lock.unlock();
        const int rc = guarded([&] { return job.process(slot, seq, worker); }, -1);
        lock.lock();
        finish(lock, slot, rc);
    }

    void work(int worker) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return can_process() || can_source() || finished(); });
            // A staged frame is taken when its processing starts: the cancel is looked at then too.
            if (staged && !stopped && cancel_requested(job.progress)) cancel();
            if (can_process()) {  // frames already in the run come before new ones
                const int64_t seq = next_process++;
                if (stages[seq % window] == STAGE_ORDERED) {
                    process(lock, seq, worker);
                } else {  // its prepare step failed: it reaches the sink unprocessed
                    ++result.failed;
                    slots[seq % window] = SLOT_FAILED;
                    emit_ready(lock);
                }
                continue;
            }
            if (!can_source()) return;  // draining, and nothing left to take
            if (cancel_requested(job.progress)) {
                cancel();
                continue;
            }
            const int64_t seq = next_seq;
            const int slot = (int)(seq % window);
            source_busy = true;
            lock.unlock();
            const int got = guarded([&] { return job.source(slot, seq); }, -1);
            lock.lock();
            source_busy = false;
            if (got != 1) {
                ended = true;
                if (got != 0) result.source_failed = true;
                changed.notify_all();
                continue;
            }
            ++next_seq;
            changed.notify_all();  // the source is free for the next frame
            if (!staged) {
                process(lock, seq, worker);
                continue;
            }
            stages[slot] = STAGE_PREPARING;
            lock.unlock();
            const int rc = guarded([&] { return job.prepare(slot, seq, worker); }, -1);
            lock.lock();
            stages[slot] = rc == 0 ? STAGE_PREPARED : STAGE_UNPREPARED;
            order_ready(lock);
        }
    }
};

}  // namespace

int kx_pipeline_stream_window(const kx_pipeline_stream_job &job) {
    const int lookahead = std::max(job.lookahead, 0);  // sized before the callbacks may be set
    const int window = job.window > 0 ? job.window : kDefaultWindowPerWorker * clamp_workers(job.workers) + lookahead;
    return std::max(window, lookahead + 1);  // frame seq waits for frame seq + lookahead to be in the run
}

kx_pipeline_result kx_pipeline_run_stream(const kx_pipeline_stream_job &job) {
    const int window = kx_pipeline_stream_window(job);
    // A worker beyond the window would only wait for a slot.
    const int workers = std::min(clamp_workers(job.workers), window);
    stream_run run(job, window);
    run_workers(workers, [&](int worker) { run.work(worker); });
    run.result.taken = run.staged ? run.next_process : run.next_seq;
    return run.result;
}
