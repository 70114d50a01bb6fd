// Live jobs and the prepared source face: what each live frame gets (a swap with the job's
// source and reference along the face tracks, or a frame job), with the engine's options read
// again for every frame so a change reaches the running job; the source a host may replace
// while a job runs.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "jobs/jobs.h"
#include "jobs/swap_tracks.h"
#include "internal.h"
#include "runtime/ort_session.h"
#include "video/live.h"

// A prepared source: the analysed face, replaced whole, so a frame in flight keeps the face it
// started with. A running job shares the slot, so the host may free its handle at any time.
struct kx_source_slot {
    // Held just long enough to copy or replace the pointer. The analysis of a new face runs before
    // the lock is taken, so a live frame doesn't wait for a model run here.
    std::mutex lock;
    std::shared_ptr<const kx_swap_source> current;
};
struct kestrix_source {
    // A live job copies this pointer, not the handle. Deleting the handle drops one owner, and the
    // slot lives on until the job's copy goes too.
    std::shared_ptr<kx_source_slot> slot = std::make_shared<kx_source_slot>();
};

namespace {

// The values must stay contiguous and start at kModeEnhance: kestrix_process_live checks a mode by
// the two ends of the range, and ERR_INVALID_MODE spells the numbers out. A negative mode marks a
// swap job inside live_frames.
constexpr int kModeEnhance = 0, kModeColorize = 1, kModeUpscale = 2;
constexpr int kMaxLiveWorkers = 4;  // more frames in flight only lengthen each one's latency

const char ERR_BAD_IMAGE[] = "Invalid %s image: expected 8-bit R, G, B (3 channels)";
const char ERR_NULL_SOURCE[] = "Source face is null";
const char ERR_NO_FACE_MODELS[] = "No face detector loaded \xE2\x80\x94 the engine was initialized without face models";
const char ERR_DETECT_TARGET[] = "Face detection failed on the target image: %s";
const char ERR_NO_FACE_TARGET[] = "No face detected in target image";
const char ERR_DETECT_FRAME[] = "Face detection failed on a live frame: %s";
const char ERR_DEVICE_LIST[] = "Device list: %d records asked for without room for them";
const char ERR_INVALID_MODE[] = "Invalid mode: %d (0=enhance, 1=colorize, 2=upscale)";
const char LINE_LIVE_SWAP[] = "[kestrix] live swap: %s into %s\n";
const char LINE_LIVE_FRAMES[] = "[kestrix] live frames: %s, mode=%d scale=%d blend=%.0f\n";

bool image_ok(const kx_image *image, const char *role) {
    if (image && image->data && image->channels == 3 && image->width > 0 && image->height > 0) return true;
    kx_fail(KESTRIX_E_ARGUMENT, ERR_BAD_IMAGE, role);
    return false;
}

// The first condition that fails sets the error, so an engine that was not initialized is reported
// as such and not as one without a detector or swapper.
int check_swap_engine(const kx_engine &engine) {
    if (!engine.initialized) {
        kx_fail(KESTRIX_E_STATE, "%s", KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    if (!kx_model_loaded(engine.detector)) {
        kx_fail(KESTRIX_E_STATE, "%s", ERR_NO_FACE_MODELS);
        return -1;
    }
    if (!engine.want_swap) {
        kx_fail(KESTRIX_E_STATE, "%s", KX_ERR_SWAP_UNAVAILABLE);
        return -1;
    }
    return 0;
}

// The best face of `image`, analysed, with its own copy of the image.
std::shared_ptr<const kx_swap_source> analyse_source(kx_engine &engine, const kx_image *image) {
    if (check_swap_engine(engine) != 0 || !image_ok(image, "source")) return nullptr;
    auto source = std::make_shared<kx_swap_source>();
    const kx_settings set = kx_engine_settings(engine);
    if (kx_analyse_best_face(engine, set, image, &source->face) != 0) return nullptr;
    // The swap reads the source image again for each face it pastes, long after this call has
    // returned, so the prepared source can't borrow the host's pixels.
    source->image = kx_image_clone(image);
    if (!source->image) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    source->ready = true;
    return source;
}

// Returns a second owner, not a reference into the slot: a face replaced right after this call
// stays alive until the caller drops its pointer.
std::shared_ptr<const kx_swap_source> current_of(kx_source_slot &slot) {
    std::lock_guard<std::mutex> guard(slot.lock);
    return slot.current;
}

// One swap of a prepared face into an image: the engine, the settings, the face and its image.
struct swap_frame {
    // Borrowed pointers: whatever they point to has to outlive the kx_process_faces call that
    // receives this struct as its context.
    const kx_engine *engine;
    const kx_settings *set;
    const kx_swap_source *source;     // face and image
};

bool swap_face(void *ctx, const kx_face *face, kx_image *work) {
    const swap_frame &c = *static_cast<const swap_frame *>(ctx);
    return kx_swap_run_into(*c.engine, &c.source->face, face, work, c.source->image, &c.set->mask_padding,
                            c.set->mask_blur) == 0;
}

// What one live job does to each frame, with the options read at each frame.
struct live_frames {
    kx_engine *engine;
    std::shared_ptr<kx_source_slot> source;  // swap jobs
    kx_swap_source reference;          // swap jobs: the job's reference filter
    bool enhance = false;
    int mode = -1;                     // frame jobs: kMode*; swap: -1
    int scale = 1;
    float blend = 100.0f;
    kx_live_tracks tracks;             // swap jobs
};

// Plans first, then pastes into a copy, so detection and landmarks read the untouched input. The
// source is taken once at the top, and all faces of the frame get the same one even if the host
// replaces it meanwhile.
kx_image *live_swap(live_frames &job, const kx_settings &set, const kx_image *in, int64_t seq, double seconds) {
    kx_engine &engine = *job.engine;
    const std::shared_ptr<const kx_swap_source> source = current_of(*job.source);
    std::vector<kx_planned_face> faces;
    // Nothing above this call may return early. The plan waits until the tracks reach `seq` and
    // then moves them on by one, so a frame that left before it would keep the later frames
    // waiting for their turn.
    if (kx_live_tracks_plan(job.tracks, engine, set, job.reference, in, seq, seconds, &faces) != 0) {
        kx_fail(KESTRIX_E_MODEL, ERR_DETECT_FRAME, kx_model_reason());
        return nullptr;
    }
    kx_image_ptr done(kx_image_clone(in));
    if (!done) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    kx_face_tally tally;
    int swapped = 0;
    for (const kx_planned_face &p : faces) {
        // A negative choice means the reference did not select this face, and it stays as it is.
        // Any other choice takes the slot's face: the index is not looked up, because the source
        // comes from the slot and not from the reference filter.
        if (p.use < 0) continue;
        kx_tally_before(&tally);
        const bool ok = kx_swap_run_into(engine, &source->face, &p.face, done.get(), source->image,
                                         &set.mask_padding, set.mask_blur, set.color_match) == 0;
        kx_tally_after(&tally, ok);
        swapped += ok;
    }
    if (kx_tally_finish(tally, "Face swapper") != 0) return nullptr;
    // Restoration follows a swap only: a frame in which no face was replaced goes out without it,
    // even with enhance on.
    if (job.enhance && swapped > 0) {
        int restored_faces = 0;
        kx_image_ptr restored = kx_enhance_image(engine, set, done.get(), &restored_faces);
        // A failed restoration does not cost the frame: `done` still holds the swapped image and
        // goes out unrestored.
        if (restored) done = std::move(restored);
    }
    return done.release();
}

// Runs once per frame through the job's process callback and returns an image the caller owns, or
// null when the frame failed. The settings are read here and passed down, so one frame works with
// one consistent set while the next may see a change.
kx_image *live_frame(live_frames &job, const kx_image *in, int64_t seq, double seconds) {
    kx_engine &engine = *job.engine;
    const kx_settings set = kx_engine_settings(engine);
    // Drops the model text left by earlier work, so that a reason reported below belongs to this
    // frame.
    kx_clear_model_line();
    if (job.mode < 0) return live_swap(job, set, in, seq, seconds);
    int faces = 0;
    if (job.mode == kModeEnhance) {
        kx_image_ptr done = kx_enhance_image(engine, set, in, &faces);
        // A frame without a face has nothing to restore: it goes out as it is, not as a failure.
        if (!done && kestrix_error_code() == KESTRIX_E_NO_FACE) return kx_image_clone(in);
        return done.release();
    }
    if (job.mode == kModeColorize) return kx_colorize_image(engine, in, job.blend).release();
    return kx_upscale_image(engine, in, job.scale, job.blend).release();
}

// The run shared by both jobs; the caller holds the engine.
int run_live(kx_engine &engine, live_frames &frames, const char *input, const char *output,
             const kestrix_job_params *params) {
    const kestrix_job_params p = kx_job_copy(params);
    // Refused before anything is opened. The source photo's path isn't known here, so
    // kestrix_swap_live checks that one itself.
    if (kx_refuse_output_is_input(p, output, {input, p.reference_path}) != 0) return -1;
    kx_running_job run(engine, kx_job_progress(params));
    kx_progress_reset(&run.progress(), 0);
    const kx_settings set = kx_engine_settings(engine);
    kx_live_job job;
    job.input = input;
    job.output = output;
    // Width and height count only as a pair: 1280 x 720 is passed on, while 1280 x 0 becomes 0 x 0
    // instead of a half-given size.
    job.width = p.width > 0 && p.height > 0 ? p.width : 0;
    job.height = p.width > 0 && p.height > 0 ? p.height : 0;
    job.fps = p.fps > 0 ? p.fps : 0;
    job.timeout = p.timeout > 0 ? p.timeout : kx_live_default_timeout;
    // Only an upscale changes the frame size. A colorize job called with scale 4 still gets 1
    // here, as does a swap.
    job.scale = frames.mode == kModeUpscale ? frames.scale : 1;
    const int workers = kx_dir_workers(set);
    // The smaller of the two counts: 8 directory workers become 4 live ones, 2 stay 2.
    job.workers = workers < kMaxLiveWorkers ? workers : kMaxLiveWorkers;
    // Codec and quality are read once, here, for the whole run. The options live_frame reads again
    // for each frame do not reach the encoder.
    snprintf(job.encoding.codec, sizeof job.encoding.codec, "%s", set.codec);
    job.encoding.crf = set.crf;
    job.progress = &run.progress();
    job.stats = p.stats;
    job.user = p.user;
    // Captures `frames` by reference: it sits on the stack of the function that called run_live,
    // so the callback must not be used after kx_live_run has returned. The workers share this one
    // object, including its tracks.
    job.process = [&frames](const kx_image *in, int64_t seq, double seconds) {
        return live_frame(frames, in, seq, seconds);
    };
    return kx_live_run(job);
}

// Shared by both swap entry points, which hold the engine before they call it. Everything that can
// be refused without the stream, such as a missing source or an unusable reference, is refused
// before run_live.
int swap_live(kx_engine &engine, kestrix_source *source, const char *input, const char *output,
              const kestrix_job_params *params) {
    if (!source) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_NULL_SOURCE);
        return -1;
    }
    if (check_swap_engine(engine) != 0) return -1;
    const kestrix_job_params p = kx_job_copy(params);
    live_frames frames;
    frames.engine = &engine;
    // From here on the job depends on the slot alone. A later kestrix_source_set writes to this
    // same slot, and the next frame that calls current_of picks the new face up.
    frames.source = source->slot;
    frames.enhance = p.enhance != 0;
    const kx_settings set = kx_engine_settings(engine);
    // Unlike the settings, the reference is loaded once: its face stays the filter for the whole
    // run.
    if (p.reference_path &&
        kx_source_set_reference(engine, set, p.reference_path, p.reference_face, frames.reference) != 0)
        return -1;
    // Accepts values above 0 up to 1: 0.6 is taken, 0 and 1.5 leave the field as it was. A value
    // set here wins over the engine's own in kx_swap_threshold, so a later change of that option
    // no longer affects this job.
    if (p.reference_distance > 0.0f && p.reference_distance <= 1.0f)
        frames.reference.reference_distance = p.reference_distance;
    kx_log(KESTRIX_LOG_INFO, LINE_LIVE_SWAP, input ? input : "(null)", output ? output : "(null)");
    return run_live(engine, frames, input, output, params);
}

}  // namespace

extern "C" {

KX_API kestrix_source *kestrix_source_new(kestrix_engine *handle, const kx_image *image) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok()) return nullptr;
    std::shared_ptr<const kx_swap_source> face = analyse_source(engine, image);
    if (!face) return nullptr;
    kestrix_source *source = new (std::nothrow) kestrix_source;
    if (!source) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // No lock is needed: the handle has not been returned yet, so no other thread can reach its
    // slot.
    source->slot->current = std::move(face);
    return source;
}

KX_API int kestrix_source_set(kestrix_engine *handle, kestrix_source *source, const kx_image *image) {
    if (!source) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_NULL_SOURCE);
        return -1;
    }
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok()) return -1;
    // The new face is fully analysed before the slot is touched. If the image is refused or has no
    // usable face, the old source stays in place and a running job goes on with it.
    std::shared_ptr<const kx_swap_source> face = analyse_source(engine, image);
    if (!face) return -1;
    std::lock_guard<std::mutex> guard(source->slot->lock);
    source->slot->current = std::move(face);
    return 0;
}

// Deletes the handle and its share of the slot; a null handle is a no-op.
KX_API void kestrix_source_free(kestrix_source *source) { delete source; }

KX_API kx_image *kestrix_swap_source(kestrix_engine *handle, const kestrix_source *source, const kx_image *frame) {
    if (!source) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_NULL_SOURCE);
        return nullptr;
    }
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok() || check_swap_engine(engine) != 0 || !image_ok(frame, "target")) return nullptr;
    // Keeps the face alive for the whole call, since the context below holds only a raw pointer to
    // it.
    const std::shared_ptr<const kx_swap_source> face = current_of(*source->slot);
    const kx_settings set = kx_engine_settings(engine);
    // As kestrix_swap after its source analysis: every face, no reference, no face is a failure.
    swap_frame ctx{&engine, &set, face.get()};
    kx_face_pass pass = kx_process_faces(engine, set, frame, swap_face, &ctx, nullptr);
    if (kx_face_pass_failed(pass, ERR_DETECT_TARGET, ERR_NO_FACE_TARGET, "Face swapper")) return nullptr;
    return pass.result.release();
}

KX_API int kestrix_swap_live_source(kestrix_engine *handle, kestrix_source *source, const char *input,
                                    const char *output, const kestrix_job_params *job) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok()) return -1;
    return swap_live(engine, source, input, output, job);
}

KX_API int kestrix_swap_live(kestrix_engine *handle, const char *source_path, const char *input,
                             const char *output, const kestrix_job_params *job) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    // Checked before the source photo is loaded, so an engine that can't swap fails without
    // reading a file. swap_live repeats the check for the entry point that comes with a prepared
    // source.
    if (!hold.ok() || check_swap_engine(engine) != 0) return -1;
    if (kx_refuse_output_is_input(kx_job_copy(job), output, {source_path}) != 0) return -1;
    kestrix_source source;
    auto loaded = std::make_shared<kx_swap_source>();
    if (kx_source_load(engine, kx_engine_settings(engine), source_path, *loaded) != 0) return -1;
    // The local handle is not shared with the host, so the slot is filled without its lock, and
    // this job's source can't be replaced while it runs.
    source.slot->current = std::move(loaded);
    return swap_live(engine, &source, input, output, job);
}

KX_API int kestrix_process_live(kestrix_engine *handle, const char *input, const char *output, int mode,
                                int scale, float blend, const kestrix_job_params *job) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok()) return -1;
    if (!engine.initialized) {
        kx_fail(KESTRIX_E_STATE, "%s", KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    // This check also protects the dispatch in live_frame: a negative mode would go to live_swap,
    // which reads `source`, and that is left null for frame jobs.
    if (mode < kModeEnhance || mode > kModeUpscale) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_INVALID_MODE, mode);
        return -1;
    }
    // The output's size follows the scale: refuse a wrong one (and load the model) before opening.
    if (mode == kModeUpscale && !kx_engine_upscaler(engine, scale)) return -1;
    live_frames frames;
    frames.engine = &engine;
    frames.mode = mode;
    frames.scale = scale;
    frames.blend = blend;
    kx_log(KESTRIX_LOG_INFO, LINE_LIVE_FRAMES, input ? input : "(null)", mode, scale, blend);
    return run_live(engine, frames, input, output, job);
}

KX_API int kestrix_list_devices(kestrix_device *devices, int max) {
    // A null list is accepted together with a `max` of 0. A `max` of 4 without a list, or one of
    // -1, is refused.
    if (max < 0 || (max > 0 && !devices)) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_DEVICE_LIST, max);
        return -1;
    }
    return kx_live_list_devices(devices, max);
}

}  // extern "C"
