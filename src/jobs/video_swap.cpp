// Video swap session: the source face analysed once and swapped into frame after frame, the
// optional reference filter that limits the swap to one person, and the swap directory job.
// The compatibility session lives in the engine; every swap job on an engine holds its own source.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "jobs/jobs.h"
#include "jobs/swap_tracks.h"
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
        kx_fail(KESTRIX_E_STATE, "%s", KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    if (!engine.want_swap) {
        kx_fail(KESTRIX_E_STATE, "%s", KX_ERR_SWAP_UNAVAILABLE);
        return -1;
    }
    return 0;
}

// Byte order of two names as unsigned characters, for qsort over char *.
int cmp_str(const void *a, const void *b) {
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// What every frame of one swap reads: the engine, the settings taken at the job's start and
// the job's source.
struct frame_ctx {
    const kx_engine *engine;
    const kx_settings *set;
    const kx_swap_source *source;
    const kx_image *frame;   // the untouched frame, where faces are recognized
    bool log_distances;      // the reference distances are written for the first frame only
};

// With the reference filter on, only faces strictly closer to the reference are swapped.
bool reference_match(void *ctx, kx_face *face, int index) {
    const frame_ctx &c = *static_cast<const frame_ctx *>(ctx);
    const kx_swap_source &source = *c.source;
    if (!source.reference_on) return true;
    const float threshold = source.reference_distance > 0.0f ? source.reference_distance : c.set->reference_distance;
    kx_recognize_run(*c.engine, c.frame, face);
    const float d = ref_face_distance(face->normed_embedding, source.reference);
    if (c.log_distances) kx_log(KESTRIX_LOG_INFO, LINE_REF_DISTANCE, index, d, threshold);
    return d < threshold;  // NaN is never swapped
}

bool swap_one(void *ctx, const kx_face *face, kx_image *work) {
    const frame_ctx &c = *static_cast<const frame_ctx *>(ctx);
    return kx_swap_run_into(*c.engine, &c.source->face, face, work, c.source->image, &c.set->mask_padding,
                            c.set->mask_blur, c.set->color_match) == 0;
}

// One frame file of a swap: load, swap every wanted face, save.
int swap_frame_file(const kx_engine &engine, const kx_settings &set, const kx_swap_source &source,
                    const char *frame_path, const char *output_path, bool log_distances) {
    if (!source.ready) {
        kx_fail(KESTRIX_E_STATE, "%s", ERR_NO_SESSION);
        return -1;
    }
    kx_image_ptr frame(kx_image_read(frame_path, set.max_pixels));
    if (!frame) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_LOAD_FRAME, path_text(frame_path));
        kx_append_image_cause();
        return -1;
    }
    kx_image_ptr swapped = kx_video_swap_image(engine, set, source, frame.get(), log_distances, frame_path);
    if (!swapped) return -1;
    const int result = kx_image_write(swapped.get(), output_path, set.quality);
    if (result != 0) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_SAVE_FRAME, path_text(output_path));
        kx_append_image_cause();
    }
    return result;
}

struct dir_ctx {
    kx_engine *engine;
    kx_settings set;
    const kx_swap_source *source;
    const kx_progress *progress;
    std::string first_input;  // the reference distances are written for this frame only
    kx_track_swap *track = nullptr;  // the tracked job's frames and tracks
};

int swap_dir_frame(const char *input_path, const char *output_path, void *ctx) {
    const dir_ctx &c = *static_cast<const dir_ctx *>(ctx);
    return swap_frame_file(*c.engine, c.set, *c.source, input_path, output_path, c.first_input == input_path);
}

// The tracked directory swap: frames loaded and analysed in the prepare step, linked in name
// order, swapped and saved in the frame's own step.

int prepare_dir_frame(int64_t index, const char *input_path, void *ctx) {
    const dir_ctx &c = *static_cast<const dir_ctx *>(ctx);
    kx_image_ptr frame(kx_image_read(input_path, c.set.max_pixels));
    const kx_image *pixels = frame.get();
    return kx_track_swap_prepare(*c.track, index, pixels, std::move(frame));
}

int order_dir_frame(int64_t index, void *ctx) {
    return kx_track_swap_order(*static_cast<const dir_ctx *>(ctx)->track, index);
}

int swap_tracked_dir_frame(int64_t index, const char *input_path, const char *output_path, void *ctx) {
    const dir_ctx &c = *static_cast<const dir_ctx *>(ctx);
    if (!kx_track_swap_holds(*c.track, index)) {  // read again on this thread, for the cause in the error text
        kx_track_swap_drop(*c.track, index);
        kx_image_ptr frame(kx_image_read(input_path, c.set.max_pixels));
        kx_fail(KESTRIX_E_ARGUMENT, ERR_LOAD_FRAME, path_text(input_path));
        if (!frame) kx_append_image_cause();
        return -1;
    }
    // The loaded frame itself takes the swaps: the prepare step analysed it untouched.
    kx_image_ptr swapped = kx_track_swap_frame(*c.track, index, nullptr, input_path);
    if (!swapped) return -1;
    const int result = kx_image_write(swapped.get(), output_path, c.set.quality);
    if (result != 0) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_SAVE_FRAME, path_text(output_path));
        kx_append_image_cause();
    }
    return result;
}

// Restores the faces of the frame just written, unless the host asked to stop.
void enhance_dir_frame(const char *output_path, void *ctx) {
    const dir_ctx &c = *static_cast<const dir_ctx *>(ctx);
    if (!kx_progress_cancelled(c.progress))
        kx_enhance_file(*c.engine, c.set, output_path, output_path);
}

// Analyses the face at `position` of `path` (detect, landmarks, embedding); 0 or -1 with the text.
int analyse_reference(const kx_engine &engine, const kx_settings &set, const char *path, int position,
                      kx_face *face) {
    kx_image_ptr image(kx_image_read(path, set.max_pixels));
    if (!image) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_LOAD_REFERENCE, path_text(path));
        kx_append_image_cause();
        return -1;
    }
    auto faces = kx_new_face_list();
    if (!faces) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    kx_clear_model_line();
    const int count = kx_detect_run(engine, image.get(), kDetectSide, faces.get(), set.detector_score);
    if (count < 0) {
        kx_fail(KESTRIX_E_MODEL, ERR_DETECT_REFERENCE, kx_model_reason());
        return -1;
    }
    if (position < 0 || position >= count) {
        kx_fail(KESTRIX_E_NO_FACE, ERR_NO_REFERENCE_FACE, position, count);
        return -1;
    }
    *face = faces->faces[position];
    kx_landmark68_run(engine, image.get(), face);
    kx_clear_model_line();
    if (kx_recognize_run(engine, image.get(), face) != 0) {  // a zero reference would never match a face
        kx_fail(KESTRIX_E_MODEL, ERR_RECOGNIZE_REFERENCE, kx_model_reason());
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
    kx_image_free(engine.video.image);
    engine.video.image = nullptr;
    engine.video.ready = false;
}

int kx_video_reference_active(void) { return kx_default_engine().video.reference_on ? 1 : 0; }

kx_image_ptr kx_video_swap_image(const kx_engine &engine, const kx_settings &set, const kx_swap_source &source,
                                 const kx_image *frame, bool log_distances, const char *frame_name) {
    // A failed re-init, a shutdown or a lite engine leaves no swapper: nothing to report as done.
    if (check_engine(engine) != 0) return nullptr;
    frame_ctx ctx{&engine, &set, &source, frame, log_distances};
    kx_face_pass pass = kx_process_faces(engine, set, frame, swap_one, &ctx, reference_match);
    if (pass.detect_failed) {  // no face found stays a success with the copy; a failed detector not
        kx_fail(KESTRIX_E_MODEL, ERR_DETECT_FRAME, path_text(frame_name), pass.tally.reason);
        return nullptr;
    }
    if (kx_face_pass_failed(pass, nullptr, nullptr, "Face swapper")) return nullptr;
    return std::move(pass.result);
}

int kx_source_load(const kx_engine &engine, const kx_settings &set, const char *source_path,
                   kx_swap_source &source) {
    if (check_engine(engine) != 0) return -1;
    kx_image_ptr image(kx_image_read(source_path, set.max_pixels));
    if (!image) {
        kx_fail(KESTRIX_E_ARGUMENT, KX_ERR_LOAD_SOURCE, path_text(source_path));
        kx_append_image_cause();
        return -1;
    }
    if (kx_analyse_best_face(engine, set, image.get(), &source.face) != 0) return -1;
    kx_image_free(source.image);
    source.image = image.release();
    source.ready = true;
    kx_log(KESTRIX_LOG_INFO, LINE_INIT, source_path);
    return 0;
}

int kx_source_set_reference(const kx_engine &engine, const kx_settings &set, const char *image_path,
                            int position, kx_swap_source &source) {
    if (check_engine(engine) != 0) return -1;
    auto face = kx_new_face();
    if (!face) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (analyse_reference(engine, set, image_path, position, face.get()) != 0) return -1;
    memcpy(source.reference, face->normed_embedding, sizeof source.reference);
    source.reference_on = true;
    kx_log(KESTRIX_LOG_INFO, LINE_REFERENCE_SET, position);
    return 0;
}

int kx_swap_dir(kx_engine &engine, const kx_swap_source &source, const char *frames_dir, const char *output_dir,
                int enhance, kx_progress &progress) {
    if (!source.ready) {
        kx_fail(KESTRIX_E_STATE, "%s", ERR_NO_SESSION);
        return -1;
    }
    kx_frame_list frames;
    if (kx_frame_list_load(&frames, frames_dir, cmp_str) != 0) return -1;
    std::unique_ptr<kx_frame_list, void (*)(kx_frame_list *)> frames_guard(&frames,
                                                                            kx_frame_list_free);
    kx_progress_reset(&progress, frames.count);
    kx_log(KESTRIX_LOG_INFO, LINE_DIR_START, (long)frames.count, enhance);

    if (check_engine(engine) != 0) return -1;
    // The ordered step links each frame's faces to the frames before it: tracks, smoothing, fills.
    dir_ctx ctx{&engine, kx_engine_settings(engine), &source, &progress,
                std::string(frames_dir) + "/" + frames.names[0]};
    kx_track_swap_ptr track = kx_track_swap_new(engine, ctx.set, source, 0.0f);
    if (!track) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    ctx.track = track.get();
    kx_frame_dir_job job = {frames_dir, output_dir, &frames, &progress, &VIDEO_DIR_LINES,
                            swap_dir_frame, enhance ? enhance_dir_frame : nullptr, &ctx};
    job.workers = kx_dir_workers(ctx.set);
    job.max_pixels = ctx.set.max_pixels;
    job.prepare = prepare_dir_frame;
    job.order = order_dir_frame;
    job.process_at = swap_tracked_dir_frame;
    job.lookahead = kx_track_swap_lookahead(*track);
    return kx_frame_dir_run(job);
}

int kx_swap_job_source(kx_engine &engine, const kx_settings &set, const char *source_path,
                       const kestrix_job_params &job, kx_swap_source &source) {
    return kx_swap_job_sources(engine, set, source_path, job, source);
}

extern "C" {

KX_API int face_swap_video_init(const char *source_path) {
    kx_engine &engine = kx_default_engine();
    std::unique_lock<kx_lifecycle> hold(engine.lifecycle);  // no frame job reads the session now
    if (check_engine(engine) != 0) return -1;  // the running session stays as it is
    kx_video_session_clear(engine);
    kx_progress_reset(engine.video_progress.get(), 0);
    engine.video.reference_on = false;
    return kx_source_load(engine, kx_engine_settings(engine), source_path, engine.video);
}

KX_API int face_swap_video_frame(const char *frame_path, const char *output_path) {
    kx_engine &engine = kx_default_engine();
    kx_job_guard hold(engine);
    const bool first = engine.video_progress->done.load(std::memory_order_relaxed) == 0;
    return swap_frame_file(engine, kx_engine_settings(engine), engine.video, frame_path, output_path, first);
}

KX_API int face_swap_video_set_reference(const char *image_path, int position) {
    kx_engine &engine = kx_default_engine();
    std::unique_lock<kx_lifecycle> hold(engine.lifecycle);
    return kx_source_set_reference(engine, kx_engine_settings(engine), image_path, position, engine.video);
}

KX_API void face_swap_video_set_reference_distance(float threshold) {
    if (!(threshold > 0.0f && threshold <= 1.0f)) return;  // NaN fails both
    kx_engine &engine = kx_default_engine();
    std::lock_guard<std::mutex> guard(engine.settings_lock);
    engine.settings.reference_distance = threshold;
}

KX_API void face_swap_video_clear_reference(void) {
    kx_engine &engine = kx_default_engine();
    std::unique_lock<kx_lifecycle> hold(engine.lifecycle);
    engine.video.reference_on = false;
}

KX_API int64_t face_swap_video_progress(void) {
    return kx_default_engine().video_progress->done.load(std::memory_order_relaxed);
}

KX_API int64_t face_swap_video_total(void) {
    return kx_default_engine().video_progress->total.load(std::memory_order_relaxed);
}

KX_API void face_swap_video_cancel(void) {
    kx_default_engine().video_progress->cancel.store(1, std::memory_order_relaxed);
}

KX_API void face_swap_video_cleanup(void) {
    kx_engine &engine = kx_default_engine();
    std::unique_lock<kx_lifecycle> hold(engine.lifecycle);
    kx_video_session_clear(engine);
    kx_progress_reset(engine.video_progress.get(), 0);
    kx_log(KESTRIX_LOG_INFO, "%s", LINE_CLEANUP);
}

KX_API int face_swap_video_dir(const char *frames_dir, const char *output_dir, int enhance) {
    return kx_default_job([&](kx_engine &engine) {
        kx_running_job run(engine, engine.video_progress);
        return kx_swap_dir(engine, engine.video, frames_dir, output_dir, enhance, run.progress());
    });
}

// ---- the swap-directory job on an engine ---------------------------------------------------------

KX_API int kestrix_swap_dir(kestrix_engine *handle, const char *source_path, const char *frames_dir,
                            const char *output_dir, const kestrix_job_params *job) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok()) return -1;
    const kestrix_job_params p = kx_job_copy(job);
    if (kx_refuse_output_is_input(p, output_dir, {frames_dir}) != 0) return -1;
    const kx_settings set = kx_engine_settings(engine);
    auto source = std::make_unique<kx_swap_source>();
    if (kx_swap_job_source(engine, set, source_path, p, *source) != 0) return -1;
    kx_running_job run(engine, kx_job_progress(job));
    return kx_swap_dir(engine, *source, frames_dir, output_dir, p.enhance, run.progress());
}

}  // extern "C"
