// The engine: everything the library keeps between calls, in one struct. The exported functions
// work on one default engine; module code takes the engine (or the model) it reads as a
// parameter and keeps no state of its own.
#ifndef KESTRIX_ENGINE_H
#define KESTRIX_ENGINE_H

#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "kestrix.h"
#include "core/kx_util.h"
#include "runtime/ort_session.h"

constexpr size_t kx_name_size = 64;  // name settings, at most 63 characters
constexpr int kx_embedding_size = 512;

// What the caller chooses. A job copies these once at its start (kx_engine_settings), so a
// setting changed while it runs never reaches it halfway.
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
};

// Progress of one family of long jobs, polled from other threads.
struct kx_progress {
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> done{0};
    std::atomic<int> cancel{0};
};

// The face swapped into every video frame, and the reference filter.
struct kx_video_session {
    kx_image *source_image = nullptr;  // owned
    kx_face source_face = {};
    bool source_ready = false;
    bool reference_on = false;
    bool reference_ready = false;
    float reference[kx_embedding_size] = {};
};

struct kx_engine {
    // Jobs hold this shared while they run; init, shutdown and the video session's setters
    // hold it exclusively, so models are never released or replaced under a running job.
    std::shared_mutex lifecycle;
    std::mutex settings_lock;          // guards `settings` against a setter on another thread

    const kx_runtime *rt = nullptr;    // held while any model is loaded
    std::string model_dir;
    kx_settings settings;
    bool initialized = false;
    bool want_swap = true;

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

    kx_video_session video;
    kx_progress video_progress;        // face_swap_video_* jobs
    kx_progress frames_progress;       // frame_process_video_* jobs
    std::atomic<kx_progress *> active{nullptr};  // the one kestrix_progress reports
};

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

private:
    kx_engine &engine_;
    bool locked_;
};

// The upscaler of `scale` (2 or 4), loaded on first use; null with the error text set. Valid
// while the caller holds the engine.
const kx_model *kx_engine_upscaler(kx_engine &engine, int scale);

// Frees the video session's source image and forgets its face and reference.
void kx_video_session_clear(kx_engine &engine);

// Releases one model of the engine (under its exclusive hold).
void kx_engine_release_model(kx_engine &engine, kx_model *model);

// The exported model building blocks work on the default engine, outside any job: these load
// a model into it, release one, and ask whether one is loaded.
template <class Load>
int kx_default_load(const OrtApi *api, Load load) {
    kx_engine &engine = kx_default_engine();
    if (!api) return -1;
    std::unique_lock<std::shared_mutex> hold(engine.lifecycle);
    return load(engine);
}

inline void kx_default_release(kx_model kx_engine::*model) {
    kx_engine &engine = kx_default_engine();
    std::unique_lock<std::shared_mutex> hold(engine.lifecycle);
    kx_engine_release_model(engine, &(engine.*model));
}

// Runs `job(engine)` on the default engine, holding it as a job: the exported building blocks
// and jobs are this one line over their engine-taking twins.
template <class Job>
auto kx_default_job(Job job) {
    kx_engine &engine = kx_default_engine();
    kx_job_guard hold(engine);
    return job(engine);
}

inline bool kx_default_has(const kx_model kx_engine::*model) {
    kx_engine &engine = kx_default_engine();
    kx_job_guard hold(engine);
    return kx_model_loaded(engine.*model);
}

// ---- face jobs' shared steps (kestrix.cpp) ---------------------------------------------------

// Face records are large (a list is about 300 KB): kept off the stack.
std::unique_ptr<kx_face_list> kx_new_face_list(void);
std::unique_ptr<kx_face> kx_new_face(void);

// Faces a per-face processor was given and those it returned no image for, with the reason of
// the first failure. A job whose processor failed on every face fails with that reason; some
// failures give a warning line naming how many.
struct kx_face_tally {
    int tried = 0;
    int failed = 0;
    char reason[1024] = "";
};
void kx_tally_before(kx_face_tally *tally);           // before each processor call
void kx_tally_after(kx_face_tally *tally, bool ok);   // after it, ok when it returned an image
int kx_tally_finish(const kx_face_tally &tally, const char *processor);  // 0, or -1 with the error
// The calling thread's last model failure line, or a general reason when there is none.
const char *kx_model_reason(void);

// What one pass over the faces of an image did.
struct kx_face_pass {
    int found = 0;              // faces detected
    bool detect_failed = false; // the detector could not run (its reason in tally.reason)
    bool out_of_memory = false;
    kx_face_tally tally;        // the processor's calls
    kx_image_ptr result;        // the image with every processed face
};

// Detects the faces of `image`; for each, takes its landmarks on `image` itself, asks `wanted`
// (may be null) whether to process it, and replaces the working image by what `apply` returns
// for it (null: that face failed and the image stays). With `missing_model` set, finding a face
// sets it and processes nothing (the processor has no model).
kx_face_pass kx_process_faces(const kx_engine &engine, const kx_settings &set, const kx_image *image,
                              kx_image *(*apply)(void *ctx, const kx_face *face, const kx_image *work),
                              void *ctx, bool (*wanted)(void *ctx, kx_face *face, int index),
                              bool *missing_model = nullptr);
// Sets the error text of a failed pass and says whether it failed: out of memory, the detector
// could not run (`detect_text` with its reason), no face (`no_face_text`, unless null: then no
// face is a success), or `processor` failed on every face (some failing: a warning line).
bool kx_face_pass_failed(const kx_face_pass &pass, const char *detect_text, const char *no_face_text,
                         const char *processor);

// Detects the faces of `image` and analyses the most confident one: landmarks and embedding.
// 0, or -1 with the error text (no face, the detector or the recognizer failed).
int kx_analyse_best_face(const kx_engine &engine, const kx_settings &set, const kx_image *image,
                         kx_face *face);
// Every face of `image` with its landmarks and embedding; the count, or -1 with the error text.
int kx_analyse_faces(const kx_engine &engine, const kx_settings &set, const kx_image *image,
                     kx_face_list *faces);

// Resets `progress` for a job of `total` frames and makes it the engine's reported one.
kx_progress &kx_progress_start(kx_engine &engine, kx_progress &progress, int64_t total);

// Frames a directory job keeps in flight for these settings.
int kx_dir_workers(const kx_settings &set);

// Directory jobs on an engine, as the exported ones; the caller holds the engine.
int kx_process_dir(kx_engine &engine, const char *frames_dir, const char *output_dir, int mode, int scale,
                   float blend);
int kx_swap_dir(kx_engine &engine, const char *frames_dir, const char *output_dir, int enhance);
// Video-file jobs on an engine; the caller holds the engine.
int kx_swap_video(kx_engine &engine, const char *input, const char *output, int enhance);
int kx_process_video(kx_engine &engine, const char *input, const char *output, int mode, int scale,
                     float blend);
// Caches the best face of `source_path` as the engine's video session source; the caller holds
// the engine exclusively. 0 or -1.
int kx_video_source_init(kx_engine &engine, const char *source_path);
// The handle API's swap jobs: caches `source_path` as the video source, holding the engine
// exclusively, then runs `job(engine)` holding it shared like any job.
template <class Job>
int kx_swap_with_source(kx_engine &engine, const char *source_path, Job job) {
    {
        std::unique_lock<std::shared_mutex> hold(engine.lifecycle);
        if (kx_video_source_init(engine, source_path) != 0) return -1;
    }
    kx_job_guard hold(engine);
    return job(engine);
}

// The single-image jobs on images in memory: a new image, or null with the error text set.
// The face jobs return the face count in `faces`. The caller holds the engine.
kx_image_ptr kx_swap_image(kx_engine &engine, const kx_settings &set, const kx_image *source,
                           const kx_image *target, int *faces);
kx_image_ptr kx_enhance_image(kx_engine &engine, const kx_settings &set, const kx_image *image, int *faces);
kx_image_ptr kx_colorize_image(kx_engine &engine, const kx_image *image, float blend);
kx_image_ptr kx_upscale_image(kx_engine &engine, const kx_image *image, int scale, float blend);
// One frame of the video swap session: the source face into every wanted face of `frame`
// (a copy when there is none). `log_distances` writes the reference distances; `frame_name`
// names the frame in a detector failure's text.
kx_image_ptr kx_video_swap_image(const kx_engine &engine, const kx_settings &set, const kx_image *frame,
                                 bool log_distances, const char *frame_name);

// File jobs on an engine, as the exported ones; the caller holds the engine.
int kx_enhance_file(kx_engine &engine, const kx_settings &set, const char *input_path, const char *output_path);
int kx_colorize_file(kx_engine &engine, const char *input_path, const char *output_path, float blend);
int kx_upscale_file(kx_engine &engine, const char *input_path, const char *output_path, int scale, float blend);

#endif
