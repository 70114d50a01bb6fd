// Video-file jobs: the video swap session's face, or one frame job, on every frame of a video
// file, through memory from the decoder to the encoder. Each job's progress record follows the
// frames; the compatibility functions use the engine's one of each family.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "jobs/jobs.h"
#include "jobs/swap_tracks.h"
#include "internal.h"
#include "runtime/ort_session.h"
#include "video/frame_pipeline.h"
#include "video/video_io.h"
#include "video/video_segments.h"

namespace {

constexpr int kModeEnhance = 0, kModeColorize = 1, kModeUpscale = 2;

const char ERR_NO_SESSION[] = "Video swap not initialized \xE2\x80\x94 call face_swap_video_init() first";
const char ERR_INVALID_MODE[] = "Invalid mode: %d (0=enhance, 1=colorize, 2=upscale)";
const char ERR_FRAMES_FAILED[] = "%d frames failed to process";
const char LINE_FRAME_FAILED[] = "[kestrix] video file: frame %ld failed, passing through\n";
const char LINE_FACES_FOUND[] = "[kestrix] video file: faces found in %ld of %ld frames\n";
const char LINE_NO_FACE_ANYWHERE[] =
    "[kestrix] Warning: no face was found in any frame of %s (%ld frames): nothing was swapped\n";
const char LINE_SOME_WITHOUT_FACE[] = "[kestrix] Warning: %ld of %ld frames had no face and were left as they were\n";
const char LINE_SWAP_START[] = "[kestrix] video file: swapping into %s, enhance=%d\n";
const char LINE_FRAMES_START[] = "[kestrix] video file: %s, mode=%d scale=%d blend=%.0f\n";

// What every frame of one video job reads, and what it counts.
struct video_job {
    kx_engine *engine;
    kx_settings set;
    const kx_swap_source *source;  // swap jobs
    int mode;         // frame jobs: kModeEnhance, kModeColorize or kModeUpscale; swap: -1
    int scale;
    float blend;
    bool enhance;     // swap jobs: restore the swapped faces too
    const char *input;
    std::atomic<int64_t> failed{0};
    kx_track_swap *track = nullptr;  // swap jobs: the frames' face tracks
    kx_frame_runs_mode runs = KX_RUNS_OWN_THREAD;  // see video_workers
};

// A frame whose job failed goes into the video as it came (enlarged where the job enlarges, so
// the video keeps one size), and counts as failed.
kx_image *pass_through(video_job &job, const kx_image *in, int64_t seq) {
    job.failed.fetch_add(1);
    kx_log(KESTRIX_LOG_WARNING, LINE_FRAME_FAILED, (long)seq);
    if (job.mode == kModeUpscale) return kx_image_resize(in, in->width * job.scale, in->height * job.scale);
    return kx_image_clone(in);
}

int frame_job(const kx_image *in, kx_image **out, int64_t seq, void *ctx) {
    video_job &job = *static_cast<video_job *>(ctx);
    kx_frame_runs_scope frame_runs(job.runs);
    kx_image_ptr done;
    int faces = 0;
    if (job.track) {
        // The tracked swap pastes into the decoded frame itself: the transcode lets it
        // (stages.in_place), and a frame whose every face failed is as it came.
        kx_image *frame = const_cast<kx_image *>(in);
        if (kx_track_swap_frame_into(*job.track, seq, frame, job.input) != 0) {
            *out = pass_through(job, in, seq);
            return *out ? 1 : -1;
        }
        kx_image_ptr restored(job.enhance ? kx_enhance_image(*job.engine, job.set, frame, &faces) : nullptr);
        *out = restored ? restored.release() : frame;  // a frame without a face keeps its swap
        return 0;
    }
    if (job.mode < 0) {
        done = kx_video_swap_image(*job.engine, job.set, *job.source, in, seq == 0, job.input);
        if (done && job.enhance) {
            // Restoring is a second step: a frame without a face keeps its swap.
            kx_image_ptr restored = kx_enhance_image(*job.engine, job.set, done.get(), &faces);
            if (restored) done = std::move(restored);
        }
    } else if (job.mode == kModeEnhance) {
        done = kx_enhance_image(*job.engine, job.set, in, &faces);
    } else if (job.mode == kModeColorize) {
        done = kx_colorize_image(*job.engine, in, job.blend);
    } else {
        done = kx_upscale_image(*job.engine, in, job.scale, job.blend);
    }
    if (done) {
        *out = done.release();
        return 0;
    }
    *out = pass_through(job, in, seq);
    return *out ? 1 : -1;
}

// The tracked swap's steps before the swap: the frame rate, each frame analysed, the tracks.
void opened_frames(const kx_video_info *info, void *ctx) {
    const video_job &job = *static_cast<const video_job *>(ctx);
    if (info->rate_num > 0 && info->rate_den > 0)
        kx_track_swap_set_rate(*job.track, (float)info->rate_num / (float)info->rate_den);
}
int prepare_frame(const kx_image *in, int64_t seq, void *ctx) {
    const video_job &job = *static_cast<const video_job *>(ctx);
    kx_frame_runs_scope frame_runs(job.runs);  // the analysis runs as the swap does
    return kx_track_swap_prepare(*job.track, seq, in);
}
int order_frame(int64_t seq, void *ctx) { return kx_track_swap_order(*static_cast<const video_job *>(ctx)->track, seq); }

// Frames in flight of a video job, and how its model runs use the cores: a frame per core with
// each run on its worker's thread (the most frames per second), or with the `video-frames`
// setting fewer frames, each run on a share of the pool, a few at once (KX_RUNS_POOL_SHARE):
// the decoder and the encoder have threads of their own, so four frames keep most of 15 cores
// busy (a 1080p swap video at about 0.7x the frames per second), and the memory of the frames
// (12 MB each at 1080p) and of the runs (30 MB each for a 256 x 256 swapper) is a few frames'
// instead of one per core. x264 then gets a quarter of the cores too.
int video_workers(video_job &job) {
    const int all = kx_dir_workers(job.set);
    const int frames = job.set.video_frames > 0 ? std::min(all, job.set.video_frames) : all;
    job.runs = frames < all ? KX_RUNS_POOL_SHARE : KX_RUNS_OWN_THREAD;
    return frames;
}

int run(video_job &job, const char *input, const char *output, kx_progress &progress,
        const kx_video_range *range) {
    kx_progress_reset(&progress, 0);
    const int scale = job.mode == kModeUpscale ? job.scale : 1;
    kx_video_encoding encoding;
    snprintf(encoding.codec, sizeof encoding.codec, "%s", job.set.codec);
    encoding.crf = job.set.crf;
    snprintf(encoding.preset, sizeof encoding.preset, "%s", job.set.preset);
    kx_video_limits limits;  // the decoder, converters and encoder follow the thread setting
    limits.threads = kx_pipeline_workers(job.set.threads);
    limits.max_pixels = job.set.max_pixels;
    const int workers = video_workers(job);
    // The upscaler's runs are nearly all of an upscale's work (a 640 x 360 frame at x4: seconds of
    // CPU against x264's tens of milliseconds), so x264 takes the share it takes beside few frames.
    if (job.runs == KX_RUNS_POOL_SHARE || job.mode == kModeUpscale)
        limits.encoder_threads = kx_video_encoder_threads(limits.threads, true);
    const bool ranged = range && kx_video_range_set(*range);
    kx_video_stages stages;
    if (job.track) {
        stages.opened = opened_frames;
        stages.prepare = prepare_frame;
        stages.order = order_frame;
        stages.lookahead = kx_track_swap_lookahead(*job.track);
        stages.in_place = true;  // see frame_job
    }
    // A range is tracked from its first frame: a segment's tracks start again at its start.
    const int rc = ranged ? kx_video_transcode_range(input, output, scale, frame_job, &job, *range, encoding,
                                                     &progress, workers, &limits, &stages)
                          : kx_video_transcode(input, output, scale, frame_job, &job, encoding, &progress,
                                               workers, &limits, &stages);
    if (rc != 0) return rc;
    const int64_t failed = job.failed.load();
    if (failed > 0) {
        kx_fail(KESTRIX_E_MODEL, ERR_FRAMES_FAILED, failed > INT_MAX ? INT_MAX : (int)failed);
        return -1;
    }
    return 0;
}

}  // namespace

int kx_swap_video(kx_engine &engine, const kx_swap_source &source, const char *input, const char *output,
                  int enhance, kx_progress &progress, const kx_video_range *range) {
    if (!source.ready) {
        kx_fail(KESTRIX_E_STATE, "%s", ERR_NO_SESSION);
        return -1;
    }
    video_job job{&engine, kx_engine_settings(engine), &source, -1, 1, 100.0f, enhance != 0, input};
    // The ordered step links each frame's faces to the frames before it: tracks, smoothing, fills.
    kx_track_swap_ptr track = kx_track_swap_new(engine, job.set, source, 0.0f);
    if (!track) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    job.track = track.get();
    kx_log(KESTRIX_LOG_INFO, LINE_SWAP_START, input ? input : "(null)", enhance);
    const int rc = run(job, input, output, progress, range);
    // How many frames had a face to swap: a video where the detector never found one says so.
    int64_t frames = 0, with_faces = 0;
    kx_track_swap_counts(*track, &frames, &with_faces);
    if (rc >= 0 && frames > 0) {
        kx_log(KESTRIX_LOG_INFO, LINE_FACES_FOUND, (long)with_faces, (long)frames);
        if (with_faces == 0) kx_log(KESTRIX_LOG_WARNING, LINE_NO_FACE_ANYWHERE, input, (long)frames);
        else if (with_faces < frames) kx_log(KESTRIX_LOG_WARNING, LINE_SOME_WITHOUT_FACE, (long)(frames - with_faces), (long)frames);
    }
    return rc;
}

int kx_process_video(kx_engine &engine, const char *input, const char *output, int mode, int scale,
                     float blend, kx_progress &progress, const kx_video_range *range) {
    if (!engine.initialized) {
        kx_fail(KESTRIX_E_STATE, "%s", KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    if (mode < kModeEnhance || mode > kModeUpscale) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_INVALID_MODE, mode);
        return -1;
    }
    // The output size follows the scale: refuse a wrong one (and load the model) before decoding.
    if (mode == kModeUpscale && !kx_engine_upscaler(engine, scale)) return -1;
    video_job job{&engine, kx_engine_settings(engine), nullptr, mode, scale, blend, false, input};
    kx_log(KESTRIX_LOG_INFO, LINE_FRAMES_START, input ? input : "(null)", mode, scale, blend);
    return run(job, input, output, progress, range);
}

extern "C" {

KX_API int face_swap_video_file(const char *input, const char *output, int enhance) {
    return kx_default_job([&](kx_engine &engine) {
        kx_running_job run(engine, engine.video_progress);
        return kx_swap_video(engine, engine.video, input, output, enhance, run.progress());
    });
}

KX_API int frame_process_video_file(const char *input, const char *output, int mode, int scale, float blend) {
    return kx_default_job([&](kx_engine &engine) {
        kx_running_job run(engine, engine.frames_progress);
        return kx_process_video(engine, input, output, mode, scale, blend, run.progress());
    });
}

KX_API int kestrix_swap_video(kestrix_engine *handle, const char *source_path, const char *input,
                              const char *output, const kestrix_job_params *job) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok()) return -1;
    const kestrix_job_params p = kx_job_copy(job);
    if (kx_video_output_check(output) != 0 || kx_refuse_output_is_input(p, output, {input, source_path}) != 0)
        return -1;
    const kx_settings set = kx_engine_settings(engine);
    auto source = std::make_unique<kx_swap_source>();
    if (kx_swap_job_source(engine, set, source_path, p, *source) != 0) return -1;
    kx_running_job run(engine, kx_job_progress(job));
    const kx_video_range range = kx_video_range_of(p);
    return kx_swap_video(engine, *source, input, output, p.enhance, run.progress(), &range);
}

KX_API int kestrix_process_video(kestrix_engine *handle, const char *input, const char *output, int mode,
                                 int scale, float blend, const kestrix_job_params *job) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok() || kx_video_output_check(output) != 0 ||
        kx_refuse_output_is_input(kx_job_copy(job), output, {input}) != 0)
        return -1;
    kx_running_job run(engine, kx_job_progress(job));
    const kx_video_range range = kx_video_range_of(kx_job_copy(job));
    return kx_process_video(engine, input, output, mode, scale, blend, run.progress(), &range);
}

}  // extern "C"
