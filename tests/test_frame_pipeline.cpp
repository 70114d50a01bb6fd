// Frame pipeline: the same frames whatever the worker count, counters that only rise to the
// total, cancel leaving a prefix, lone failures, the stream's order and bounded window, and the
// directory walk on top of it (byte-for-byte pass-through, checked writes) with several workers.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "video/frame_pipeline.h"
#include "internal.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using kxt::TempDir;
using namespace std::chrono_literals;

// A pause that differs per frame, so parallel frames finish out of order.
void jitter(int64_t i) { std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 900)); }

// Waits (sleeping, bounded) until `cond` holds; false on time-out.
template <class F>
bool wait_until(F &&cond, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// Polls a counter from a second thread until stopped; what it saw, last value after the stop.
struct Poller {
    const std::atomic<int64_t> &counter;
    std::atomic<bool> stop{false};
    std::vector<int64_t> seen;
    std::thread thread;
    explicit Poller(const std::atomic<int64_t> &c) : counter(c) {
        thread = std::thread([this] {
            while (!stop.load()) {
                seen.push_back(counter.load());
                std::this_thread::sleep_for(50us);
            }
            seen.push_back(counter.load());
        });
    }
    void finish() {
        stop = true;
        thread.join();
    }
};

// Runs the indexed pipeline over `count` frames; records each frame's index and worker.
struct IndexedRun {
    std::mutex mutex;
    std::vector<int64_t> order;
    std::set<int> workers_seen;
    kx_progress progress;
    std::atomic<int64_t> &done = progress.done;
    std::atomic<int> &cancel = progress.cancel;
    kx_pipeline_result result;

    void run(int64_t count, int workers, std::function<int(int64_t)> body = nullptr) {
        kx_pipeline_indexed_job job;
        job.count = count;
        job.workers = workers;
        job.progress = &progress;
        job.item = [&, body](int64_t i, int w) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
                workers_seen.insert(w);
            }
            jitter(i);
            return body ? body(i) : 0;
        };
        result = kx_pipeline_run_indexed(job);
    }
    std::vector<int64_t> sorted() const {
        std::vector<int64_t> s = order;
        std::sort(s.begin(), s.end());
        return s;
    }
};

std::vector<int64_t> iota(int64_t n) {
    std::vector<int64_t> v(n);
    for (int64_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

// ---- indexed ----------------------------------------------------------------------------------

TEST(FramePipeline, IndexedTakesEveryFrameOnceWhateverTheWorkers) {
    struct Case { int64_t count; int workers; };
    for (Case c : {Case{0, 1}, Case{0, 4}, Case{1, 8}, Case{5, 16}, Case{40, 1}, Case{40, 4}}) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " workers " + std::to_string(c.workers));
        IndexedRun r;
        r.run(c.count, c.workers);
        EXPECT_EQ(r.sorted(), iota(c.count));
        EXPECT_EQ(r.result.taken, c.count);
        EXPECT_EQ(r.result.failed, 0);
        EXPECT_FALSE(r.result.cancelled);
        EXPECT_EQ(r.done.load(), c.count);
        for (int w : r.workers_seen) {  // scratch indices stay below min(workers, count)
            EXPECT_GE(w, 0);
            EXPECT_LT(w, std::min<int64_t>(c.workers, c.count));
        }
        if (c.workers == 1) EXPECT_EQ(r.order, iota(c.count));  // a serial loop in order
    }
}

TEST(FramePipeline, IndexedWorkersRunSideBySide) {
    // Frame 0 finishes only once frame 1 has started: a pool that ran one frame at a time
    // would wait here until the time-out.
    std::atomic<bool> second_started{false};
    IndexedRun r;
    r.run(4, 2, [&](int64_t i) {
        if (i == 1) second_started = true;
        if (i == 0) return wait_until([&] { return second_started.load(); }) ? 0 : -1;
        return 0;
    });
    EXPECT_EQ(r.result.failed, 0);
    EXPECT_EQ(r.workers_seen, (std::set<int>{0, 1}));
}

TEST(FramePipeline, IndexedFailuresAndThrowsFailAlone) {
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        IndexedRun r;
        r.run(30, workers, [](int64_t i) {
            if (i == 7) throw std::runtime_error("frame 7");
            return i == 3 || i == 29 ? -1 : 0;
        });
        EXPECT_EQ(r.sorted(), iota(30));
        EXPECT_EQ(r.result.failed, 3);
        EXPECT_EQ(r.done.load(), 30);
        EXPECT_FALSE(r.result.cancelled);
    }
}

TEST(FramePipeline, IndexedCounterRisesByOneToTheTotal) {
    IndexedRun r;
    Poller poll(r.done);
    r.run(60, 4);
    poll.finish();
    EXPECT_TRUE(std::is_sorted(poll.seen.begin(), poll.seen.end()));
    EXPECT_EQ(poll.seen.back(), 60);
}

TEST(FramePipeline, IndexedCancelFromAnotherThreadLeavesAPrefix) {
    for (int workers : {1, 3}) {
        SCOPED_TRACE(workers);
        IndexedRun r;
        // Frames from 4 on hold until the cancel arrives, so it always lands mid-run.
        std::thread canceller([&] {
            wait_until([&] { return r.done.load() >= 4; });
            r.cancel = 1;
        });
        r.run(100, workers, [&](int64_t i) {
            if (i >= 4) wait_until([&] { return r.cancel.load() != 0; });
            return 0;
        });
        canceller.join();
        EXPECT_TRUE(r.result.cancelled);
        EXPECT_GE(r.result.taken, 4);
        EXPECT_LE(r.result.taken, 4 + workers);  // only frames already started finished
        EXPECT_EQ(r.sorted(), iota(r.result.taken));
        EXPECT_EQ(r.done.load(), r.result.taken);
    }
    IndexedRun before;
    before.cancel = 1;
    before.run(10, 4);
    EXPECT_TRUE(before.result.cancelled);
    EXPECT_EQ(before.result.taken, 0);
    EXPECT_TRUE(before.order.empty());
}

TEST(FramePipeline, WorkerCountFollowsTheSettingOrTheAffinityMask) {
    EXPECT_EQ(kx_pipeline_workers(3), 3);
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU allowed";
    // On a thread of its own, narrowed to two CPUs: the count must come from the mask, not
    // from the machine's core count.
    int narrowed = 0, unset = 0, negative = 0;
    std::thread t([&] {
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two), ++n;
        if (sched_setaffinity(0, sizeof two, &two) != 0) return;
        narrowed = 1;
        unset = kx_pipeline_workers(0);
        negative = kx_pipeline_workers(-1);
    });
    t.join();
    ASSERT_EQ(narrowed, 1);
    EXPECT_EQ(unset, 2);
    EXPECT_EQ(negative, 2);
    EXPECT_EQ(kx_pipeline_workers(0), CPU_COUNT(&allowed));
}

// ---- stream -----------------------------------------------------------------------------------

// A stream run over `count` frames whose value is seq * 3 + 1 and whose processed value is
// value * 2; checks the callbacks' contract as it goes (one source and one sink at a time,
// distinct slots, in-order sink) and counts frames alive.
struct StreamRun {
    int window_used = 0;
    std::vector<int64_t> slot_value;
    std::vector<char> slot_taken;  // char: threads write neighbouring slots
    std::mutex mutex;
    std::vector<int64_t> emitted;         // seq in sink order
    std::vector<int64_t> emitted_values;  // the processed value, -1 when not processed
    std::atomic<int> alive{0}, max_alive{0};
    std::atomic<int> in_source{0}, in_sink{0};
    std::atomic<int> contract_breaks{0};
    kx_progress progress;
    std::atomic<int64_t> &done = progress.done;
    std::atomic<int> &cancel = progress.cancel;
    kx_pipeline_result result;

    std::function<int(int64_t)> source_rc = [](int64_t) { return 1; };
    std::function<int(int64_t)> process_rc = [](int64_t) { return 0; };
    std::function<int(int64_t)> sink_rc = [](int64_t) { return 0; };

    void run(int64_t count, int workers, int window) {
        window_used = window > 0 ? window : 2 * workers;
        slot_value.assign(window_used, 0);
        slot_taken.assign(window_used, 0);
        kx_pipeline_stream_job job;
        job.workers = workers;
        job.window = window;
        job.progress = &progress;
        job.source = [&, count](int slot, int64_t seq) {
            if (in_source.exchange(1) != 0) ++contract_breaks;
            int rc = seq < count ? source_rc(seq) : 0;
            if (rc == 1) {
                if (slot != seq % window_used || slot_taken[slot]) ++contract_breaks;
                slot_taken[slot] = 1;
                slot_value[slot] = seq * 3 + 1;
                const int now = ++alive;
                int prev = max_alive.load();
                while (now > prev && !max_alive.compare_exchange_weak(prev, now)) {
                }
            }
            in_source = 0;
            return rc;
        };
        job.process = [&](int slot, int64_t seq, int worker) {
            if (worker < 0 || worker >= workers) ++contract_breaks;
            jitter(seq);
            const int rc = process_rc(seq);
            if (rc == 0) slot_value[slot] *= 2;
            return rc;
        };
        job.sink = [&](int slot, int64_t seq, bool processed) {
            if (in_sink.exchange(1) != 0) ++contract_breaks;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!emitted.empty() && seq != emitted.back() + 1) ++contract_breaks;
                emitted.push_back(seq);
                emitted_values.push_back(processed ? slot_value[slot] : -1);
            }
            slot_taken[slot] = 0;
            --alive;
            in_sink = 0;
            return sink_rc(seq);  // last: a throw must not skip the bookkeeping
        };
        result = kx_pipeline_run_stream(job);
    }
};

TEST(FramePipeline, StreamEmitsInSourceOrderWithinTheWindow) {
    struct Case { int64_t count; int workers; int window; };
    for (Case c : {Case{0, 4, 0}, Case{1, 4, 0}, Case{50, 1, 0}, Case{50, 1, 3}, Case{50, 4, 0},
                   Case{50, 8, 3}, Case{50, 3, 1}, Case{3, 16, 0}}) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " workers " + std::to_string(c.workers) +
                     " window " + std::to_string(c.window));
        StreamRun r;
        r.run(c.count, c.workers, c.window);
        EXPECT_EQ(r.emitted, iota(c.count));
        std::vector<int64_t> want;
        for (int64_t s = 0; s < c.count; ++s) want.push_back((s * 3 + 1) * 2);
        EXPECT_EQ(r.emitted_values, want);
        EXPECT_EQ(r.contract_breaks.load(), 0);
        EXPECT_LE(r.max_alive.load(), r.window_used);
        EXPECT_EQ(r.alive.load(), 0);
        EXPECT_EQ(r.result.taken, c.count);
        EXPECT_EQ(r.done.load(), c.count);
        EXPECT_FALSE(r.result.cancelled || r.result.source_failed || r.result.sink_failed);
        if (c.workers == 1) EXPECT_LE(r.max_alive.load(), 1);  // one frame at a time
    }
}

TEST(FramePipeline, StreamFillsTheWindowWhileTheHeadIsSlow) {
    // Frame 0 holds until five frames are alive: the window must let later frames be decoded
    // and processed while the head of the order is still running.
    StreamRun r;
    r.process_rc = [&](int64_t seq) {
        if (seq == 0) return wait_until([&] { return r.alive.load() >= 5; }) ? 0 : -1;
        return 0;
    };
    r.run(20, 3, 5);
    EXPECT_EQ(r.result.failed, 0);
    EXPECT_EQ(r.max_alive.load(), 5);
    EXPECT_EQ(r.emitted, iota(20));
}

TEST(FramePipeline, StreamFailuresReachTheSinkUnprocessed) {
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        StreamRun r;
        r.process_rc = [](int64_t seq) {
            if (seq == 7) throw std::runtime_error("frame 7");
            return seq == 2 ? -1 : 0;
        };
        r.run(12, workers, 0);
        EXPECT_EQ(r.emitted, iota(12));
        EXPECT_EQ(r.emitted_values[2], -1);
        EXPECT_EQ(r.emitted_values[7], -1);
        EXPECT_EQ(r.emitted_values[8], (8 * 3 + 1) * 2);
        EXPECT_EQ(r.result.failed, 2);
        EXPECT_EQ(r.done.load(), 12);
    }
}

TEST(FramePipeline, StreamSourceAndSinkErrorsEndTheRun) {
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws);
        StreamRun src;  // a decoder error after ten frames: the ten are all emitted
        src.source_rc = [throws](int64_t seq) {
            if (seq == 10 && throws) throw std::runtime_error("decoder");
            return seq == 10 ? -1 : 1;
        };
        src.run(100, 4, 0);
        EXPECT_TRUE(src.result.source_failed);
        EXPECT_EQ(src.result.taken, 10);
        EXPECT_EQ(src.emitted, iota(10));

        StreamRun sink;  // an encoder error at frame 4: nothing after it reaches the sink
        sink.sink_rc = [throws](int64_t seq) {
            if (seq == 4 && throws) throw std::runtime_error("encoder");
            return seq == 4 ? -1 : 0;
        };
        sink.run(100, 4, 0);
        EXPECT_TRUE(sink.result.sink_failed);
        EXPECT_FALSE(sink.result.cancelled);
        EXPECT_EQ(sink.emitted, iota(5));
        EXPECT_EQ(sink.done.load(), 4);
        EXPECT_LE(sink.result.taken, 4 + sink.window_used);
    }
}

TEST(FramePipeline, StreamCounterAndCancelFromAnotherThread) {
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        StreamRun r;
        Poller poll(r.done);
        std::thread canceller([&] {
            wait_until([&] { return r.done.load() >= 6; });
            r.cancel = 1;
        });
        r.process_rc = [&](int64_t seq) {
            if (seq >= 6) wait_until([&] { return r.cancel.load() != 0; });
            return 0;
        };
        r.run(1000, workers, 0);
        canceller.join();
        poll.finish();
        EXPECT_TRUE(r.result.cancelled);
        EXPECT_GE(r.result.taken, 6);
        EXPECT_LE(r.result.taken, 6 + r.window_used);
        EXPECT_EQ(r.emitted, iota(r.result.taken));  // every started frame, in order
        EXPECT_EQ(r.done.load(), r.result.taken);
        EXPECT_TRUE(std::is_sorted(poll.seen.begin(), poll.seen.end()));
        EXPECT_EQ(poll.seen.back(), r.result.taken);
    }
}

TEST(FramePipeline, StagedRunsOrderInSequenceAndProcessesAfterTheLookahead) {
    // prepare in parallel, order one at a time in seq order (writing a mark into the frames that
    // hold for it, as the tracker fills missed frames), process after order(seq + hold).
    struct Case { int64_t count; int workers; int window; int lookahead; bool cancel; };
    for (Case c : {Case{0, 4, 0, 2, false}, Case{1, 4, 0, 2, false}, Case{40, 1, 0, 0, false},
                   Case{40, 1, 0, 2, false}, Case{40, 4, 0, 2, false}, Case{40, 8, 3, 2, false},
                   Case{40, 3, 1, 1, false}, Case{300, 4, 0, 2, true}, Case{300, 1, 0, 2, true}}) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " workers " + std::to_string(c.workers) +
                     " window " + std::to_string(c.window) + " lookahead " + std::to_string(c.lookahead));
        kx_pipeline_stream_job job;
        job.workers = c.workers;
        job.window = c.window;
        job.lookahead = c.lookahead;
        const int window = kx_pipeline_stream_window(job);
        EXPECT_GE(window, c.lookahead + 1);
        std::vector<int64_t> value(window, 0), marks(window, 0);
        std::vector<char> prepared(window, 0);
        std::atomic<int64_t> ordered{-1};  // the last frame through the ordered step
        std::atomic<int> in_order{0}, breaks{0};
        kx_progress progress;
        std::atomic<int64_t> &done = progress.done;
        std::atomic<int> &cancel = progress.cancel;
        std::mutex mutex;
        std::vector<int64_t> emitted, emitted_marks;
        job.progress = &progress;
        job.source = [&](int slot, int64_t seq) {
            if (seq >= c.count) return 0;
            value[slot] = seq;
            marks[slot] = 0;
            prepared[slot] = 0;
            return 1;
        };
        job.prepare = [&](int slot, int64_t seq, int) {
            jitter(seq);
            if (seq % 11 == 5) return -1;  // a frame whose detection failed
            prepared[slot] = 1;
            return 0;
        };
        // Every third frame holds the whole lookahead, the others none.
        auto hold_of = [&](int64_t seq) { return seq % 3 == 1 ? c.lookahead : 0; };
        job.order = [&](int slot, int64_t seq, bool ok) {
            if (in_order.exchange(1) != 0) ++breaks;
            if (seq != ordered.load() + 1) ++breaks;
            if (ok != (prepared[slot] != 0)) ++breaks;
            // A mark in this frame and in each earlier one that holds for it, as a fill writes.
            for (int k = 0; k <= c.lookahead && k <= seq; ++k)
                if (k == 0 || hold_of(seq - k) >= k) ++marks[(seq - k) % window];
            ordered = seq;
            in_order = 0;
            return hold_of(seq);
        };
        job.process = [&](int slot, int64_t seq, int) {
            // Every frame up to seq + its hold was ordered, or the run is draining.
            if (ordered.load() < seq + hold_of(seq) && !cancel.load() && ordered.load() + 1 < c.count) ++breaks;
            if (!prepared[slot]) ++breaks;
            if (seq == 12 && c.cancel) cancel = 1;
            jitter(seq);
            value[slot] = value[slot] * 2 + 1;
            return 0;
        };
        job.sink = [&](int slot, int64_t seq, bool processed) {
            std::lock_guard<std::mutex> lock(mutex);
            emitted.push_back(processed ? value[slot] : -1 - seq);
            emitted_marks.push_back(marks[slot]);
            return 0;
        };
        const kx_pipeline_result result = kx_pipeline_run_stream(job);
        EXPECT_EQ(breaks.load(), 0);
        EXPECT_EQ(result.cancelled, c.cancel);
        const int64_t taken = result.taken;
        if (!c.cancel) EXPECT_EQ(taken, c.count);
        if (c.cancel) EXPECT_LE(taken, 13 + window);
        ASSERT_EQ((int64_t)emitted.size(), taken);
        EXPECT_EQ(done.load(), taken);
        int64_t failed = 0;
        for (int64_t s = 0; s < taken; ++s) {
            const bool bad = s % 11 == 5;
            failed += bad;
            EXPECT_EQ(emitted[s], bad ? -1 - s : s * 2 + 1) << s;
            // The ordered step of this frame and of each frame of its lookahead wrote a mark.
            // Each frame it held was ordered before it was processed (all of them once cancelled).
            const int64_t hold = hold_of(s);
            EXPECT_EQ(emitted_marks[s], 1 + (c.cancel ? hold : std::min<int64_t>(hold, taken - 1 - s))) << s;
        }
        EXPECT_EQ(result.failed, failed);
    }
}

// ---- the directory walk with several workers ---------------------------------------------------

const kx_frame_dir_lines kTestLines = {
    "cancelled at %ld/%ld\n",
    "frame %s failed, passing through\n",
    "frame %s path too long\n",
};

// A thread-safe stand-in job: writes "done <input bytes' size>" unless the frame's name starts
// with 'x' (fails without writing) or the job holds frames from index `hold_from` on.
struct DirRun {
    TempDir frames, out;
    std::vector<std::string> names;
    kx_progress progress;
    std::atomic<int64_t> &done = progress.done;
    std::atomic<int> &cancel = progress.cancel;
    std::atomic<int> after_calls{0};
    int64_t hold_from = -1;
    std::string err;
    int rc = 0;

    static int process(const char *in, const char *out, void *ctx) {
        DirRun *self = static_cast<DirRun *>(ctx);
        const std::string name = fs::path(in).filename().string();
        if (self->hold_from >= 0) {
            const auto pos = std::find(self->names.begin(), self->names.end(), name);
            if (pos - self->names.begin() >= self->hold_from)
                wait_until([&] { return self->cancel.load() != 0; });
        }
        if (name[0] == 'x') return -1;
        kxt::write_file(out, "done " + std::to_string(fs::file_size(in)));
        return 0;
    }
    static void after(const char *, void *ctx) { ++static_cast<DirRun *>(ctx)->after_calls; }

    void run(int workers) {
        kx_frame_list list = {nullptr, 0, 0};
        ASSERT_EQ(kx_frame_list_load(&list, frames.path.c_str(),
                                     [](const void *a, const void *b) {
                                         return strcmp(*static_cast<char *const *>(a),
                                                       *static_cast<char *const *>(b));
                                     }),
                  0);
        names.assign(list.names, list.names + list.count);
        kx_frame_dir_job job = {frames.path.c_str(), out.path.c_str(), &list, &progress,
                                &kTestLines, process, after, this};
        EXPECT_EQ(job.workers, 1);  // directory jobs stay serial until they ask for more
        job.workers = workers;
        err = kxt::capture_stderr([&] { rc = kx_frame_dir_run(job); });
        kx_frame_list_free(&list);
    }
    std::set<std::string> written() const {
        std::set<std::string> s;
        for (const auto &e : fs::directory_iterator(out.path)) s.insert(e.path().filename().string());
        return s;
    }
};

void write_jpeg(const std::string &path, int index) {
    kxt::Image im = kxt::make_image(48, 32, [&](int x, int y, int c) {
        return (x * 5 + y * 11 + c * 70 + index * 29) & 0xFF;
    });
    ASSERT_EQ(kx_image_save(im.get(), path.c_str()), 0);
}

std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> l = kxt::lines(text);
    std::sort(l.begin(), l.end());
    return l;
}

TEST(FramePipelineDir, SameFilesAndLinesForOneAndManyWorkers) {
    std::vector<std::string> first_lines;
    std::vector<std::string> first_bytes;
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        DirRun d;
        for (int i = 0; i < 12; ++i)
            write_jpeg(d.frames / ((i % 4 == 1 ? "x" : "f") + std::to_string(10 + i) + ".jpg"), i);
        kxt::write_file(d.frames / "x99.jpg", "not an image");  // fails, is copied, and is named
        d.run(workers);
        EXPECT_EQ(d.rc, -1);
        EXPECT_STREQ(kestrix_get_error(), "1 frames failed to process: x99.jpg");
        EXPECT_EQ(d.done.load(), 13);
        EXPECT_EQ(d.after_calls.load(), 13);
        std::vector<std::string> bytes;
        for (const std::string &n : d.names) {
            const bool exists = fs::exists(d.out / n);
            EXPECT_TRUE(exists) << n << ": every frame is in the output, so the numbering has no gap";
            bytes.push_back(exists ? kxt::read_file(d.out / n) : "");
            // A failed frame is its input, byte for byte (a re-encoded JPEG would differ).
            if (n[0] == 'x' && exists) EXPECT_EQ(bytes.back(), kxt::read_file(d.frames / n)) << n;
        }
        if (workers == 1) {
            first_lines = kxt::lines(d.err);
            first_bytes = bytes;
            EXPECT_EQ(first_lines, (std::vector<std::string>{"frame x11.jpg failed, passing through",
                                                             "frame x15.jpg failed, passing through",
                                                             "frame x19.jpg failed, passing through"}));
        } else {
            EXPECT_EQ(sorted_lines(d.err), first_lines);
            EXPECT_EQ(bytes, first_bytes);
        }
    }
}

TEST(FramePipelineDir, CancelLeavesAPrefixOfTheNameOrder) {
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        DirRun d;
        for (int i = 0; i < 20; ++i) write_jpeg(d.frames / ("f" + std::to_string(100 + i) + ".jpg"), i);
        d.hold_from = 3;
        std::thread canceller([&] {
            wait_until([&] { return d.done.load() >= 3; });
            d.cancel = 1;
        });
        d.run(workers);
        canceller.join();
        EXPECT_EQ(d.rc, 1);
        const int64_t done = d.done.load();
        EXPECT_GE(done, 3);
        EXPECT_LE(done, 3 + workers);
        EXPECT_EQ(d.written(), std::set<std::string>(d.names.begin(), d.names.begin() + done));
        EXPECT_EQ(kxt::lines(d.err),
                  (std::vector<std::string>{"cancelled at " + std::to_string(done) + "/20"}));
    }
}

TEST(FramePipelineDir, AFailedCopyIsAFailureAndLeavesNoPartFile) {
    DirRun d;
    write_jpeg(d.frames / "f1.jpg", 1);
    write_jpeg(d.frames / "x2.jpg", 2);
    ASSERT_GT(fs::file_size(d.frames / "x2.jpg"), 600u);
    // Writes past 512 bytes fail (EFBIG, with the signal ignored): the copy of x2 breaks off
    // midway, after the stand-in job wrote its short f1.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 512;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    d.run(2);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(d.rc, -1);
    EXPECT_STREQ(kestrix_get_error(), "1 frames failed to process: x2.jpg");
    EXPECT_EQ(d.written(), (std::set<std::string>{"f1.jpg"}));
    EXPECT_EQ(d.err, "");  // not passed through, so not said to be

    DirRun same;  // output directory = input directory: the failed frame keeps its bytes
    write_jpeg(same.frames / "x1.jpg", 1);
    const std::string before = kxt::read_file(same.frames / "x1.jpg");
    same.out.path = same.frames.path;
    same.run(1);
    same.out.path = TempDir().path;  // removed already; keeps the holder from a double removal
    EXPECT_EQ(same.rc, 0);
    EXPECT_EQ(kxt::read_file(same.frames / "x1.jpg"), before);
}

}  // namespace
