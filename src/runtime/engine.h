// The engine: everything the library keeps between calls, in one struct. The exported functions
// work on one default engine; module code takes the engine (or the model) it reads as a
// parameter and keeps no state of its own.
#ifndef KESTRIX_ENGINE_H
#define KESTRIX_ENGINE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "internal.h"
#include "core/kx_util.h"
#include "core/progress.h"
#include "runtime/ort_session.h"

constexpr size_t kx_name_size = 64;  // name settings, at most 63 characters
constexpr int kx_embedding_size = 512;

// What the caller chooses: every engine option (runtime/options.cpp holds their table). A job
// copies these once at its start (kx_engine_settings), so a setting changed while it runs never
// reaches it halfway.
struct kx_settings {
    char detector[kx_name_size] = "scrfd";
    char swapper[kx_name_size] = "uniface_256";
    char enhancer[kx_name_size] = "gfpgan_1.4";
    float detector_score = 0.3f;
    float enhancer_blend = 0.8f;
    float mask_blur = 0.3f;
    kx_mask_padding mask_padding = {0, 0, 0, 0};
    float reference_distance = 0.3f;  // faces strictly closer to the reference are swapped
    int threads = 0;                  // the shared pool's size; 0: every CPU of the process
    int quality = 95;                 // JPEG and WebP output
    int64_t max_pixels = int64_t(1) << 28;  // decode and frame budget: 268 million pixels, 805 MB of RGB
    char codec[32] = "";              // video encoder; "": the container's default
    int crf = -1;                     // video quality; < 0: the encoder's default
    char preset[16] = "veryfast";     // x264's speed preset
    bool smoothing = true;            // video and directory swaps: smooth the face tracks' points
    float smoothing_cutoff = 1.0f;    // Hz, a face at rest
    float smoothing_beta = 60.0f;     // cutoff rise per face width per second
    bool color_match = false;         // swaps: the swapped face takes the target's Lab statistics
    float reference_hysteresis = 0.05f;  // reference distance a face track moves past the threshold to flip
    int video_frames = 0;             // video-file jobs' frames in flight; 0: one per core
};

// What a swap puts into each frame: the source face, and the reference filter. The default
// engine keeps one for the video session; every swap job on an engine holds its own.
struct kx_swap_source {
    kx_image *image = nullptr;  // owned
    kx_face face = {};
    bool ready = false;
    bool reference_on = false;
    float reference[kx_embedding_size] = {};
    float reference_distance = 0.0f;  // > 0: this job's threshold, else the setting
    // A face map: each entry a reference (reference_on) and the source its faces take. When it
    // holds entries they replace `face` and the reference above; a face near none stays as it is.
    std::vector<std::unique_ptr<kx_swap_source>> map;
    kx_swap_source() = default;
    kx_swap_source(const kx_swap_source &) = delete;
    kx_swap_source &operator=(const kx_swap_source &) = delete;
    ~kx_swap_source() { kx_image_free(image); }
};

// The engine's lifecycle lock: shared for jobs, exclusive for init, shutdown, free and the
// session setters. A waiting exclusive holder goes first: jobs that arrive after it wait, so a
// stream of new jobs can never starve a shutdown.
class kx_lifecycle {
public:
    void lock();
    void unlock();
    bool lock_shared();  // false once the engine is closed: the job must not start
    void unlock_shared();
    // For the engine's free, under the exclusive hold: every job waiting to start is turned away
    // and has left when this returns.
    void close();
    bool closed();

private:
    std::mutex m_;
    std::condition_variable cv_;
    int readers_ = 0;
    int readers_waiting_ = 0;
    int writers_waiting_ = 0;
    bool writer_ = false;
    bool closed_ = false;
};

// ---- model loads run at once ------------------------------------------------------------
// One model load of an init, on a thread of its own where one can be started: its outcome, its
// failure and its lines go back to the thread that waits for it, in init's load order.
struct kx_load_step {
    std::function<bool()> run;        // false: init ends at this step
    const kx_model *model = nullptr;  // a late step's model, which a job may wait for
    bool late = false;                // with KESTRIX_LOAD_BACKGROUND init returns before it is in
    bool ok = true;
    bool set_error = false;           // it set the error state: its code and text
    int code = KESTRIX_OK;
    std::string text;
    kx_captured_lines lines;
    std::shared_ptr<std::mutex> large_turns;  // shared by the steps of one init: large files take turns
    std::thread thread;
};

// Starts every step (steps never move once started); one that gets no thread runs here, in turn.
void kx_load_steps_start(std::vector<kx_load_step> &steps);
void kx_load_step_join(kx_load_step &step);
// Writes a finished step's lines as this thread's own, with its failure and last model line.
void kx_load_step_hand_over(kx_load_step &step);

// The loads an init with KESTRIX_LOAD_BACKGROUND left running (the swap's masks: occluder and
// parser), with every step of that init in load order. Init's lines from the first late step
// on, and its closing lines, are written by the thread whose wait brings in the last late load.
struct kx_late_loads {
    std::mutex lock;
    std::atomic<bool> pending{true};
    std::vector<kx_load_step> steps;
    size_t joined = 0;               // steps before this one are in
    size_t written = 0;              // steps whose lines are out
    std::function<void()> closing;   // init's closing lines, once every load is in
    ~kx_late_loads();                // a process that ends without a shutdown: the lines are dropped
};

struct kx_engine {
    kx_lifecycle lifecycle;
    std::mutex settings_lock;          // guards `settings` against a setter on another thread

    const kx_runtime *rt = nullptr;    // held while any model is loaded
    std::string model_dir;
    kx_settings settings;
    bool initialized = false;
    bool want_swap = true;
    int load = KESTRIX_LOAD_ALL;       // the models asked for at init

    kx_model detector;                 // variant: detector family
    kx_model landmarker;
    kx_model recognizer;
    kx_model swapper;
    char swap_type[32] = "uniface";    // the swapper family, kept across shutdown
    kx_model face_enhancer;
    kx_model occluder;
    kx_model parser;
    kx_model colorizer;
    kx_model upscaler_x2;              // the jobs' upscalers, loaded on first use and kept;
    kx_model upscaler_x4;              // variant: the scale
    kx_model upscaler;                 // the kx_frame_enhancer_* building block's model
    int upscaler_scale = 2;            // the building block's factor, kept across shutdown
    std::mutex upscaler_lock;          // loading an upscaler on first use

    kx_swap_source video;              // the face_swap_video_* session
    std::shared_ptr<kx_progress> video_progress = std::make_shared<kx_progress>();   // face_swap_video_* jobs
    std::shared_ptr<kx_progress> frames_progress = std::make_shared<kx_progress>();  // frame_process_video_* jobs

    // The running long jobs, for kestrix_cancel, and the one started last, for kestrix_progress.
    std::mutex jobs_lock;
    std::vector<std::shared_ptr<kx_progress>> running;
    std::shared_ptr<kx_progress> latest;

    std::unique_ptr<kx_late_loads> late;  // an init's loads still running; set and reset exclusively
};

// Waits until `model` (null: every model) is in when an init left it loading, as every reader of
// a late model does first; the wait that brings in the last one writes init's remaining lines
// (after its own lock is let go). A no-op once everything is in.
void kx_engine_wait_loads(const kx_engine &engine, const kx_model *model);

// The engine behind the exported functions.
kx_engine &kx_default_engine(void);
// The engine of a handle; null is the default engine.
inline kx_engine &kx_engine_of(kestrix_engine *handle) {
    return handle ? *reinterpret_cast<kx_engine *>(handle) : kx_default_engine();
}

// The engine's runtime, started on first use with the engine's thread setting; null with the
// error text set when it cannot start.
const kx_runtime *kx_engine_runtime(kx_engine &engine);

// A copy of the engine's settings, taken under its lock.
kx_settings kx_engine_settings(kx_engine &engine);

// Holds an engine for one job: shared, unless the thread already holds it (a job calling
// another job's steps), so nesting never deadlocks behind a waiting init.
class kx_job_guard {
public:
    explicit kx_job_guard(kx_engine &engine);
    ~kx_job_guard();
    kx_job_guard(const kx_job_guard &) = delete;
    kx_job_guard &operator=(const kx_job_guard &) = delete;
    // False when the engine is being freed: the job fails at once (KESTRIX_E_STATE, text set).
    bool ok() const { return ok_; }

private:
    kx_engine &engine_;
    bool locked_;
    bool ok_;
};

// Releases one model of the engine (under its exclusive hold).
void kx_engine_release_model(kx_engine &engine, kx_model *model);

// The calling thread's last model failure line, or a general reason when there is none.
const char *kx_model_reason(void);

// The exported model building blocks work on the default engine, outside any job: these load
// a model into it, release one, and ask whether one is loaded.
// A building block that failed without a text of its own gets the model's failure line (or
// `fallback`) with `code`, so no host reads an earlier call's text.
void kx_block_failed(uint64_t failures_before, int code, const char *fallback);
inline bool kx_result_failed(int rc) { return rc < 0; }
inline bool kx_result_failed(const void *p) { return p == nullptr; }
template <class T>
bool kx_result_failed(const T &) { return false; }

template <class Load>
int kx_default_load(const OrtApi *api, Load load) {
    kx_engine &engine = kx_default_engine();
    const uint64_t before = kx_failure_count();
    if (!api) {
        kx_block_failed(before, KESTRIX_E_ARGUMENT, "The ONNX Runtime API table is NULL");
        return -1;
    }
    kx_log_hold lines;
    std::unique_lock<kx_lifecycle> hold(engine.lifecycle);
    kx_engine_wait_loads(engine, nullptr);  // no late load may write the model being replaced
    const int rc = load(engine);
    if (rc != 0) kx_block_failed(before, KESTRIX_E_MODEL, nullptr);
    return rc;
}

inline void kx_default_release(kx_model kx_engine::*model) {
    kx_engine &engine = kx_default_engine();
    std::unique_lock<kx_lifecycle> hold(engine.lifecycle);
    kx_engine_wait_loads(engine, nullptr);
    kx_engine_release_model(engine, &(engine.*model));
}

// Runs `job(engine)` on the default engine, holding it as a job: the exported building blocks
// and jobs are this one line over their engine-taking twins.
template <class Job>
auto kx_default_job(Job job) {
    kx_engine &engine = kx_default_engine();
    const uint64_t before = kx_failure_count();
    kx_job_guard hold(engine);
    auto result = job(engine);
    if (kx_result_failed(result)) kx_block_failed(before, KESTRIX_E_MODEL, nullptr);
    return result;
}

inline bool kx_default_has(const kx_model kx_engine::*model) {
    kx_engine &engine = kx_default_engine();
    kx_job_guard hold(engine);
    kx_engine_wait_loads(engine, &(engine.*model));
    return kx_model_loaded(engine.*model);
}

#endif
