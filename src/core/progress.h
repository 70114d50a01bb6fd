// Progress of one long job: counters other threads poll, a cancel flag, and the host's
// callback, called as frames complete. One record per running job, so two jobs never share.
#ifndef KESTRIX_PROGRESS_H
#define KESTRIX_PROGRESS_H

#include <atomic>
#include <cstdint>
#include <mutex>

struct kx_progress {
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> done{0};
    std::atomic<int> cancel{0};
    // The host's callback (may be null); a nonzero return cancels this job. Called one at a
    // time, so a host needs no lock of its own.
    int (*callback)(int64_t done, int64_t total, void *user) = nullptr;
    void *user = nullptr;
    std::mutex callback_lock;
};

// Counts one more finished frame and tells the callback.
inline void kx_progress_advance(kx_progress *p) {
    if (!p) return;
    const int64_t done = p->done.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (!p->callback) return;
    std::lock_guard<std::mutex> guard(p->callback_lock);
    if (p->callback(done, p->total.load(std::memory_order_relaxed), p->user) != 0)
        p->cancel.store(1, std::memory_order_release);
}

inline bool kx_progress_cancelled(const kx_progress *p) {
    return p && p->cancel.load(std::memory_order_acquire) != 0;
}

// Back to zero for a new job of `total` frames; the callback stays.
inline void kx_progress_reset(kx_progress *p, int64_t total) {
    p->total.store(total, std::memory_order_relaxed);
    p->done.store(0, std::memory_order_relaxed);
    p->cancel.store(0, std::memory_order_relaxed);
}

#endif
