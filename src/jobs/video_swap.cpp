// Video swap session: the source face analysed once and swapped into frame after frame, the
// optional reference filter that limits the swap to one person, and the swap directory job.
// The session and the job's progress counters and cancel flag live in the engine.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "runtime/engine.h"
#include "internal.h"
#include "runtime/ort_session.h"

namespace {

constexpr int kDetectSide = 640;       // square input side of every detection

// Error texts of the session and the swap job.
const char ERR_NO_SESSION[] =
    "Video swap not initialized \xE2\x80\x94 call face_swap_video_init() first";
const char ERR_LOAD_FRAME[] = "Failed to load frame: %s";
const char ERR_SAVE_FRAME[] = "Failed to save frame: %s";
const char ERR_LOAD_REFERENCE[] = "Failed to load reference image: %s";
const char ERR_NO_REFERENCE_FACE[] = "No face at position %d in reference image (%d found)";
const char ERR_DETECT_FRAME[] = "Face detection failed on frame %s: %s";
const char ERR_DETECT_REFERENCE[] = "Face detection failed on the reference image: %s";
const char ERR_RECOGNIZE_REFERENCE[] = "Face recognition failed on the reference face: %s";

// Standard-error lines of the session and the swap job.
const char LINE_INIT[] = "[kestrix] video_init: source face cached from %s\n";
const char LINE_REF_DISTANCE[] = "[kestrix] ref distance face %d: %.4f (threshold %.2f)\n";
const char LINE_REFERENCE_SET[] = "[kestrix] video reference face set (position %d)\n";
const char LINE_CLEANUP[] = "[kestrix] video_cleanup done\n";
const char LINE_DIR_START[] = "[kestrix] video_dir: %ld frames, enhance=%d\n";
const kx_frame_dir_lines VIDEO_DIR_LINES = {
    "[kestrix] video_dir: cancelled at frame %ld/%ld\n",
    "[kestrix] video_dir: frame %s failed, passing through\n",
    "[kestrix] video_dir: frame %s path too long, not processed\n",
};

const char *path_text(const char *path) { return path ? path : "(null)"; }

// The engine checks shared by init and set_reference; 0 when a swap can run.
int check_engine(const kx_engine &engine) {
    if (!engine.initialized) {
        kx_set_error(KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    if (!engine.want_swap) {
        kx_set_error(KX_ERR_SWAP_UNAVAILABLE);
        return -1;
    }
    return 0;
}

void set_reference_flags(kx_video_session &video, bool on) {
    video.reference_on = on;
    video.reference_ready = on;
}

// Byte order of two names as unsigned characters, for qsort over char *.
int cmp_str(const void *a, const void *b) {
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// What every frame of one swap reads: the engine and the settings taken at the job's start.
struct frame_ctx {
    const kx_engine *engine;
    const kx_settings *set;
    const kx_image *frame;   // the untouched frame, where faces are recognized
    bool log_distances;      // the reference distances are written for the first frame only
};

// With the reference filter on, only faces strictly closer to the reference are swapped.
bool reference_match(void *ctx, kx_face *face, int index) {
    const frame_ctx &c = *static_cast<const frame_ctx *>(ctx);
    const kx_video_session &video = c.engine->video;
    if (!(video.reference_on && video.reference_ready)) return true;
    kx_recognize_run(*c.engine, c.frame, face);
    const float d = ref_face_distance(face->normed_embedding, video.reference);
    if (c.log_distances) kx_log(KESTRIX_LOG_INFO, LINE_REF_DISTANCE, index, d, c.set->reference_distance);
    return d < c.set->reference_distance;  // NaN is never swapped
}

kx_image *swap_one(void *ctx, const kx_face *face, const kx_image *work) {
    const frame_ctx &c = *static_cast<const frame_ctx *>(ctx);
    const kx_video_session &video = c.engine->video;
    return kx_swap_run(*c.engine, &video.source_face, face, work, video.source_image, &c.set->mask_padding,
                       c.set->mask_blur);
}

// One frame file of the session: load, swap every wanted face, save.
int swap_frame_file(const kx_engine &engine, const kx_settings &set, const char *frame_path,
                    const char *output_path, bool log_distances) {
    if (!engine.video.source_ready) {
        kx_set_error(ERR_NO_SESSION);
        return -1;
    }
    kx_image_ptr frame(kx_image_load(frame_path));
    if (!frame) {
        kx_set_error(ERR_LOAD_FRAME, path_text(frame_path));
        kx_append_image_cause();
        return -1;
    }
    kx_image_ptr swapped = kx_video_swap_image(engine, set, frame.get(), log_distances, frame_path);
    if (!swapped) return -1;
    const int result = kx_image_save(swapped.get(), output_path);
    if (result != 0) {
        kx_set_error(ERR_SAVE_FRAME, path_text(output_path));
        kx_append_image_cause();
    }
    return result;
}

struct dir_ctx {
    kx_engine *engine;
    kx_settings set;
    const kx_progress *progress;
    std::string first_input;  // the reference distances are written for this frame only
};

int swap_dir_frame(const char *input_path, const char *output_path, void *ctx) {
    const dir_ctx &c = *static_cast<const dir_ctx *>(ctx);
    return swap_frame_file(*c.engine, c.set, input_path, output_path, c.first_input == input_path);
}

// Restores the faces of the frame just written, unless the host asked to stop.
void enhance_dir_frame(const char *output_path, void *ctx) {
    const dir_ctx &c = *static_cast<const dir_ctx *>(ctx);
    if (!c.progress->cancel.load(std::memory_order_relaxed))
        kx_enhance_file(*c.engine, c.set, output_path, output_path);
}

// Analyses the face at `position` of `path` (detect, landmarks, embedding); 0 or -1 with the text.
int analyse_reference(const kx_engine &engine, const kx_settings &set, const char *path, int position,
                      kx_face *face) {
    kx_image_ptr image(kx_image_load(path));
    if (!image) {
        kx_set_error(ERR_LOAD_REFERENCE, path_text(path));
        kx_append_image_cause();
        return -1;
    }
    auto faces = kx_new_face_list();
    if (!faces) {
        kx_set_error(KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    kx_clear_model_line();
    const int count = kx_detect_run(engine, image.get(), kDetectSide, faces.get(), set.detector_score);
    if (count < 0) {
        kx_set_error(ERR_DETECT_REFERENCE, kx_model_reason());
        return -1;
    }
    if (position < 0 || position >= count) {
        kx_set_error(ERR_NO_REFERENCE_FACE, position, count);
        return -1;
    }
    *face = faces->faces[position];
    kx_landmark68_run(engine, image.get(), face);
    kx_clear_model_line();
    if (kx_recognize_run(engine, image.get(), face) != 0) {  // a zero reference would never match a face
        kx_set_error(ERR_RECOGNIZE_REFERENCE, kx_model_reason());
        return -1;
    }
    return 0;
}

}  // namespace

float ref_face_distance(const float *a, const float *b) {
    float dot = 0.0f;
    for (int i = 0; i < kx_embedding_size; ++i) dot += a[i] * b[i];
    return 0.5f * (1.0f - dot);
}

void kx_video_session_clear(kx_engine &engine) {
    kx_image_free(engine.video.source_image);
    engine.video.source_image = nullptr;
    engine.video.source_ready = false;
}

int kx_video_reference_active(void) {
    const kx_video_session &video = kx_default_engine().video;
    return (video.reference_on && video.reference_ready) ? 1 : 0;
}

kx_progress &kx_progress_start(kx_engine &engine, kx_progress &progress, int64_t total) {
    progress.total.store(total, std::memory_order_relaxed);
    progress.done.store(0, std::memory_order_relaxed);
    progress.cancel.store(0, std::memory_order_relaxed);
    engine.active.store(&progress, std::memory_order_relaxed);
    return progress;
}

kx_image_ptr kx_video_swap_image(const kx_engine &engine, const kx_settings &set, const kx_image *frame,
                                 bool log_distances, const char *frame_name) {
    // A failed re-init, a shutdown or a lite engine leaves no swapper: nothing to report as done.
    if (check_engine(engine) != 0) return nullptr;
    frame_ctx ctx{&engine, &set, frame, log_distances};
    kx_face_pass pass = kx_process_faces(engine, set, frame, swap_one, &ctx, reference_match);
    if (pass.detect_failed) {  // no face found stays a success with the copy; a failed detector not
        kx_set_error(ERR_DETECT_FRAME, path_text(frame_name), pass.tally.reason);
        return nullptr;
    }
    if (kx_face_pass_failed(pass, nullptr, nullptr, "Face swapper")) return nullptr;
    return std::move(pass.result);
}

int kx_video_source_init(kx_engine &engine, const char *source_path) {
    if (check_engine(engine) != 0) return -1;  // the running session stays as it is
    kx_video_session_clear(engine);
    engine.video_progress.total.store(0, std::memory_order_relaxed);
    engine.video_progress.done.store(0, std::memory_order_relaxed);
    engine.video_progress.cancel.store(0, std::memory_order_relaxed);
    set_reference_flags(engine.video, false);

    kx_image_ptr source(kx_image_load(source_path));
    if (!source) {
        kx_set_error(KX_ERR_LOAD_SOURCE, path_text(source_path));
        kx_append_image_cause();
        return -1;
    }
    if (kx_analyse_best_face(engine, kx_engine_settings(engine), source.get(), &engine.video.source_face) != 0)
        return -1;
    engine.video.source_image = source.release();
    engine.video.source_ready = true;
    kx_log(KESTRIX_LOG_INFO, LINE_INIT, source_path);
    return 0;
}

int kx_swap_dir(kx_engine &engine, const char *frames_dir, const char *output_dir, int enhance) {
    if (!engine.video.source_ready) {
        kx_set_error(ERR_NO_SESSION);
        return -1;
    }
    kx_frame_list frames;
    if (kx_frame_list_load(&frames, frames_dir, cmp_str) != 0) return -1;
    std::unique_ptr<kx_frame_list, void (*)(kx_frame_list *)> frames_guard(&frames,
                                                                            kx_frame_list_free);
    kx_progress &progress = kx_progress_start(engine, engine.video_progress, frames.count);
    kx_log(KESTRIX_LOG_INFO, LINE_DIR_START, (long)frames.count, enhance);

    dir_ctx ctx{&engine, kx_engine_settings(engine), &progress, std::string(frames_dir) + "/" + frames.names[0]};
    kx_frame_dir_job job = {frames_dir, output_dir, &frames,
                            &progress.done, &progress.cancel, &VIDEO_DIR_LINES,
                            swap_dir_frame, enhance ? enhance_dir_frame : nullptr, &ctx};
    job.workers = kx_dir_workers(ctx.set);
    return kx_frame_dir_run(job);
}

extern "C" {

KX_API int face_swap_video_init(const char *source_path) {
    kx_engine &engine = kx_default_engine();
    std::unique_lock<std::shared_mutex> hold(engine.lifecycle);  // no frame job reads the session now
    return kx_video_source_init(engine, source_path);
}

KX_API int face_swap_video_frame(const char *frame_path, const char *output_path) {
    kx_engine &engine = kx_default_engine();
    kx_job_guard hold(engine);
    const bool first = engine.video_progress.done.load(std::memory_order_relaxed) == 0;
    return swap_frame_file(engine, kx_engine_settings(engine), frame_path, output_path, first);
}

KX_API int face_swap_video_set_reference(const char *image_path, int position) {
    kx_engine &engine = kx_default_engine();
    std::unique_lock<std::shared_mutex> hold(engine.lifecycle);
    if (check_engine(engine) != 0) return -1;
    auto face = kx_new_face();
    if (!face) {
        kx_set_error(KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (analyse_reference(engine, kx_engine_settings(engine), image_path, position, face.get()) != 0) return -1;
    memcpy(engine.video.reference, face->normed_embedding, sizeof engine.video.reference);
    set_reference_flags(engine.video, true);
    kx_log(KESTRIX_LOG_INFO, LINE_REFERENCE_SET, position);
    return 0;
}

KX_API void face_swap_video_set_reference_distance(float threshold) {
    if (!(threshold > 0.0f && threshold <= 1.0f)) return;  // NaN fails both
    kx_engine &engine = kx_default_engine();
    std::lock_guard<std::mutex> guard(engine.settings_lock);
    engine.settings.reference_distance = threshold;
}

KX_API void face_swap_video_clear_reference(void) {
    kx_engine &engine = kx_default_engine();
    std::unique_lock<std::shared_mutex> hold(engine.lifecycle);
    set_reference_flags(engine.video, false);
}

KX_API int64_t face_swap_video_progress(void) {
    return kx_default_engine().video_progress.done.load(std::memory_order_relaxed);
}

KX_API int64_t face_swap_video_total(void) {
    return kx_default_engine().video_progress.total.load(std::memory_order_relaxed);
}

KX_API void face_swap_video_cancel(void) {
    kx_default_engine().video_progress.cancel.store(1, std::memory_order_relaxed);
}

KX_API void face_swap_video_cleanup(void) {
    kx_engine &engine = kx_default_engine();
    std::unique_lock<std::shared_mutex> hold(engine.lifecycle);
    kx_video_session_clear(engine);
    engine.video_progress.total.store(0, std::memory_order_relaxed);
    engine.video_progress.done.store(0, std::memory_order_relaxed);
    engine.video_progress.cancel.store(0, std::memory_order_relaxed);
    kx_log(KESTRIX_LOG_INFO, "%s", LINE_CLEANUP);
}

KX_API int face_swap_video_dir(const char *frames_dir, const char *output_dir, int enhance) {
    return kx_default_job([&](kx_engine &engine) {
        return kx_swap_dir(engine, frames_dir, output_dir, enhance);
    });
}

// ---- directory jobs on an engine handle ------------------------------------------------------

KX_API int kestrix_swap_dir(kestrix_engine *handle, const char *source_path, const char *frames_dir,
                            const char *output_dir, int enhance) {
    return kx_swap_with_source(kx_engine_of(handle), source_path,
                               [&](kx_engine &engine) { return kx_swap_dir(engine, frames_dir, output_dir, enhance); });
}

KX_API int kestrix_process_dir(kestrix_engine *handle, const char *frames_dir, const char *output_dir,
                               int mode, int scale, float blend) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    return kx_process_dir(engine, frames_dir, output_dir, mode, scale, blend);
}

KX_API void kestrix_progress(kestrix_engine *handle, int64_t *done, int64_t *total) {
    kx_engine &engine = kx_engine_of(handle);
    const kx_progress *p = engine.active.load(std::memory_order_relaxed);
    if (done) *done = p ? p->done.load(std::memory_order_relaxed) : 0;
    if (total) *total = p ? p->total.load(std::memory_order_relaxed) : 0;
}

KX_API void kestrix_cancel(kestrix_engine *handle) {
    kx_engine &engine = kx_engine_of(handle);
    kx_progress *p = engine.active.load(std::memory_order_relaxed);
    if (p) p->cancel.store(1, std::memory_order_relaxed);
}

}  // extern "C"
