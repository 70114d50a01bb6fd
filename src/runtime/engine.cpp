// The engine record's own functions: the default engine, its runtime and settings, model loads
// run at once and the late ones jobs wait for, the lifecycle lock jobs hold, model paths and the
// model names of the settings.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal.h"
#include "runtime/engine.h"
#include "runtime/model_registry.h"

namespace {

const char ERR_CLOSING[] = "The engine is being freed: no new job can start on it";
const char ERR_PATH_TOO_LONG[] = "Model path too long: %s/%s";
const char REASON_NONE[] = "the step gave no result";

}  // namespace

// ---- the engine ------------------------------------------------------------------------------

kx_engine &kx_default_engine(void) {
    static kx_engine engine;
    return engine;
}

const kx_runtime *kx_engine_runtime(kx_engine &engine) {
    if (!engine.rt) engine.rt = kx_runtime_acquire(kx_engine_settings(engine).threads);
    return engine.rt;
}

kx_settings kx_engine_settings(kx_engine &engine) {
    std::lock_guard<std::mutex> guard(engine.settings_lock);
    return engine.settings;
}

void kx_engine_release_model(kx_engine &engine, kx_model *model) {
    if (engine.rt) kx_model_release(engine.rt->ort, model);
}

// ---- model loads run at once ------------------------------------------------------------------

namespace {

// Runs `step` on the calling thread with its lines and failure kept for the thread it works for.
void run_step(kx_load_step &step) {
    kx_log_capture capture;
    const uint64_t failures = kx_failure_count();
    kx_set_large_load_turns(step.large_turns.get());
    step.ok = step.run();
    kx_set_large_load_turns(nullptr);
    step.set_error = kx_failure_count() != failures;
    if (step.set_error) {
        step.code = kestrix_error_code();
        step.text = kestrix_get_error();
    }
    step.lines = capture.take();
}

}  // namespace

void kx_load_steps_start(std::vector<kx_load_step> &steps) {
    // A large file's session holds about its size again while it is made: those take turns.
    std::shared_ptr<std::mutex> turns = std::make_shared<std::mutex>();
    for (kx_load_step &step : steps) step.large_turns = turns;
    for (kx_load_step &step : steps) {
        try {
            step.thread = std::thread(run_step, std::ref(step));
        } catch (const std::exception &) {
            run_step(step);  // no thread to be had
        }
    }
}

void kx_load_step_join(kx_load_step &step) {
    if (step.thread.joinable()) step.thread.join();
}

void kx_load_step_hand_over(kx_load_step &step) {
    kx_log_replay(std::move(step.lines));
    if (step.set_error) kx_fail(step.code, "%s", step.text.c_str());
}

kx_late_loads::~kx_late_loads() {
    for (kx_load_step &step : steps) kx_load_step_join(step);
}

void kx_engine_wait_loads(const kx_engine &engine, const kx_model *model) {
    kx_late_loads *late = engine.late.get();
    if (!late || !late->pending.load(std::memory_order_acquire)) return;
    kx_captured_lines out;
    {
        std::lock_guard<std::mutex> guard(late->lock);
        if (!late->pending.load(std::memory_order_relaxed)) return;
        std::vector<kx_load_step> &steps = late->steps;
        // In order, up to the step that loads `model`: every step for null, none for a model no
        // late step loads.
        size_t until = model ? 0 : steps.size();
        for (size_t i = 0; i < steps.size() && model; ++i)
            if (steps[i].model == model) until = i + 1;
        for (; late->joined < until; ++late->joined) kx_load_step_join(steps[late->joined]);
        if (late->joined < steps.size()) return;
        // Every load is in: init's lines from the first late step on, then its closing lines.
        // They go out after the lock is let go, so the host's callback may call the library.
        kx_log_capture capture;
        for (; late->written < steps.size(); ++late->written) kx_log_replay(std::move(steps[late->written].lines));
        late->closing();
        out = capture.take();
        late->pending.store(false, std::memory_order_release);
    }
    out.last_line.clear();  // the waiting job's own model line stays its own
    kx_log_replay(std::move(out));
}

namespace {
thread_local std::vector<const kx_engine *> t_held;  // engines this thread's jobs hold
}  // namespace

void kx_lifecycle::lock() {
    std::unique_lock<std::mutex> l(m_);
    ++writers_waiting_;
    cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
}

void kx_lifecycle::unlock() {
    std::lock_guard<std::mutex> l(m_);
    writer_ = false;
    cv_.notify_all();
}

bool kx_lifecycle::lock_shared() {
    std::unique_lock<std::mutex> l(m_);
    ++readers_waiting_;
    // Jobs that arrive while an init, shutdown or free waits let it go first.
    cv_.wait(l, [&] { return closed_ || (!writer_ && writers_waiting_ == 0); });
    --readers_waiting_;
    if (closed_) {
        cv_.notify_all();  // close() waits for the last waiter to leave
        return false;
    }
    ++readers_;
    return true;
}

void kx_lifecycle::unlock_shared() {
    std::lock_guard<std::mutex> l(m_);
    if (--readers_ == 0) cv_.notify_all();
}

void kx_lifecycle::close() {
    std::unique_lock<std::mutex> l(m_);
    closed_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return readers_waiting_ == 0; });
}

bool kx_lifecycle::closed() {
    std::lock_guard<std::mutex> l(m_);
    return closed_;
}

kx_job_guard::kx_job_guard(kx_engine &engine) : engine_(engine), locked_(false), ok_(true) {
    if (std::find(t_held.begin(), t_held.end(), &engine) != t_held.end()) return;
    if (!engine.lifecycle.lock_shared()) {
        ok_ = false;
        kx_fail(KESTRIX_E_STATE, "%s", ERR_CLOSING);
        return;
    }
    t_held.push_back(&engine);
    locked_ = true;
}

kx_job_guard::~kx_job_guard() {
    if (!locked_) return;
    t_held.erase(std::find(t_held.begin(), t_held.end(), &engine_));
    engine_.lifecycle.unlock_shared();
}

int kx_build_model_path(const kx_engine &engine, char *buf, size_t size, const char *file) {
    const int n = snprintf(buf, size, "%s/%s", engine.model_dir.c_str(), file);
    if (n < 0 || (size_t)n >= size) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_PATH_TOO_LONG, engine.model_dir.c_str(), file);
        return -1;
    }
    return 0;
}

int kx_build_model_path(char *buf, size_t size, const char *file) {
    return kx_build_model_path(kx_default_engine(), buf, size, file);
}

// ---- internal accessors ----------------------------------------------------------------------

const char KX_ERR_NOT_INITIALIZED[] = "Not initialized \xE2\x80\x94 call kestrix_init() first";
const char KX_ERR_SWAP_UNAVAILABLE[] =
    "Face swap is not available \xE2\x80\x94 engine was initialized with "
    "kestrix_init_lite(want_swap=0); no recognizer/swapper loaded";
const char KX_ERR_LOAD_SOURCE[] = "Failed to load source image: %s";
const char KX_ERR_NO_FACE_SOURCE[] = "No face detected in source image";
const char KX_ERR_OUT_OF_MEMORY[] = "Out of memory";

// Unknown names fall back to the module's first row, as init always did.
const char *kx_detector_filename(const char *setting) { return kx_model_find("detector", setting)->file; }
const char *kx_swapper_filename(const char *setting) { return kx_model_find("swapper", setting)->file; }
const char *kx_enhancer_filename(const char *setting) { return kx_model_find("enhancer", setting)->file; }
const char *kx_swapper_type(const char *setting) { return kx_model_find("swapper", setting)->family; }

const char *kx_model_reason(void) {
    const char *line = kx_last_model_line();
    return line[0] ? line : REASON_NONE;
}

void kx_block_failed(uint64_t failures_before, int code, const char *fallback) {
    if (kx_failure_count() != failures_before) return;  // the call said why itself
    kx_fail(code, "%s", fallback ? fallback : kx_model_reason());
}
