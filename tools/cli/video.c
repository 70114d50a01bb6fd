/* The directory and video-file jobs (swap-dir, frames-dir, swap-video, frames-video), trimmed
 * with --start/--end, under the progress monitor. */
#include "cli.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>

static const char MSG_BAD_TIME[] = "kestrix %s: --%s expects seconds (12.5) or a frame number (300f), got '%s'\n";
static const char MSG_DIR_DONE[] = "kestrix: %" PRId64 " frames written to %s\n";
static const char MSG_DIR_CANCELLED[] = "kestrix: cancelled, %" PRId64 " of %" PRId64 " frames written to %s\n";
static const char MSG_VIDEO_CANCELLED[] = "kestrix: cancelled; %s is playable and holds the first %" PRId64 " frames\n";
static const char MSG_LISTING[] = "listing frames...";
static const char MSG_OPENING[] = "opening the video...";

/* ---- Directory and video jobs: what the monitor polls, the checks before the job ---------- */

static const frame_job SWAP_DIR_JOB = {face_swap_video_progress, face_swap_video_total,
                                       face_swap_video_cancel, MSG_LISTING};
static const frame_job FRAMES_DIR_JOB = {frame_process_video_progress, frame_process_video_total,
                                         frame_process_video_cancel, MSG_LISTING};
const frame_job SWAP_VIDEO_JOB = {face_swap_video_progress, face_swap_video_total,
                                  face_swap_video_cancel, MSG_OPENING};
const frame_job FRAMES_VIDEO_JOB = {frame_process_video_progress, frame_process_video_total,
                                    frame_process_video_cancel, MSG_OPENING};

/* The jobs that run through the job parameters on the default engine (a swap that chooses its
 * sources, a trimmed range); their progress is the engine's latest job's. */
static int64_t engine_done(void) {
    int64_t done = 0;
    kestrix_progress(NULL, &done, NULL);
    return done;
}
static int64_t engine_total(void) {
    int64_t total = 0;
    kestrix_progress(NULL, NULL, &total);
    return total;
}
static void engine_cancel(void) { kestrix_cancel(NULL); }
static const frame_job ENGINE_DIR_JOB = {engine_done, engine_total, engine_cancel, MSG_LISTING};
static const frame_job ENGINE_VIDEO_JOB = {engine_done, engine_total, engine_cancel, MSG_OPENING};
static kestrix_job_params g_swap_job;       /* the chosen sources of swap-dir and swap-video */
static const char *g_swap_sources[LIST_MAX];
static int g_swap_with_job;                 /* 1: g_swap_job runs the job, not the session */

static int report_directory_job(int rc, const frame_job *job, const char *out_dir) {
    if (rc == 1) {
        say(MSG_DIR_CANCELLED, job->progress(), job->total(), out_dir);
        return EXIT_CANCELLED;
    }
    if (rc != 0) return engine_failed();
    say(MSG_DIR_DONE, job->progress(), out_dir);
    return EXIT_OK;
}

/* A cancelled video job has finished its file: every frame written is in it, in order. */
static int report_video_job(int rc, const frame_job *job, const char *output) {
    if (rc == 1) {
        say(MSG_VIDEO_CANCELLED, output, job->progress());
        return EXIT_CANCELLED;
    }
    if (rc != 0) return engine_failed();
    say(MSG_DIR_DONE, job->progress(), output);
    return EXIT_OK;
}

/* The swap commands before their job: the checks, the engine, the session's source face and
 * its reference. 0, or the exit status to end with. */
static int start_swap_session(const options *o, const char *command, const char *source) {
    if (!reference_given(o, command)) return EXIT_USAGE;
    int enhance = given(o, OPT_ENHANCE);
    if (enhance && require_enhancer(o, command, "--enhance") != 0) return EXIT_FAILED;
    if (start_engine_with(o, swap_models(o, enhance)) != 0) return engine_failed();
    g_swap_with_job = swap_choices(o, source, g_swap_sources, 0, &g_swap_job);
    if (g_swap_with_job) return EXIT_OK;  /* the job loads its sources when it starts */
    if (face_swap_video_init(source) != 0) return engine_failed_in(o);
    if (given(o, OPT_REFERENCE)) {
        if (face_swap_video_set_reference(o->v[OPT_REFERENCE].text,
                                          o->v[OPT_REFERENCE_POSITION].integer) != 0) {
            face_swap_video_cleanup();
            return engine_failed_in(o);
        }
        if (given(o, OPT_REFERENCE_DISTANCE))
            face_swap_video_set_reference_distance((float)atof(o->v[OPT_REFERENCE_DISTANCE].text));
    }
    return EXIT_OK;
}

static int run_swap_dir(const options *o, char **args) {
    if (g_swap_with_job) return kestrix_swap_dir(NULL, args[0], args[1], args[2], &g_swap_job);
    return face_swap_video_dir(args[1], args[2], given(o, OPT_ENHANCE));
}

static int run_frames_dir(const options *o, char **args) {
    return frame_process_video_dir(args[0], args[1], o->v[OPT_MODE].integer, scale_of(o),
                                   (float)blend_of(o));
}

/* ---- trimmed video jobs: --start / --end through the engine API's job parameters ------------ */

static int ranged(const options *o) { return given(o, OPT_START) || given(o, OPT_END); }

/* "12.5" (seconds) or "300f" (a frame number) into the job's range; 0, or -1 when malformed. */
static int parse_time(const char *text, int64_t *frame, double *seconds) {
    char *end = NULL;
    errno = 0;
    const double v = strtod(text, &end);
    if (end == text || errno != 0 || !(v >= 0) || v > 1e12) return -1;
    if (*end == 'f' && end[1] == '\0') {
        if (v != (double)(int64_t)v) return -1;
        *frame = (int64_t)v;
        return 0;
    }
    if (*end == 's') ++end;
    if (*end != '\0') return -1;
    *seconds = v;
    return 0;
}

/* The job parameters of a trimmed video command; 0, or the usage status after the message. */
static int range_job(const options *o, const char *command, kestrix_job_params *job) {
    kestrix_job_params_init(job);
    job->in_place = given(o, OPT_IN_PLACE);
    static const enum option_id ends[2] = {OPT_START, OPT_END};
    for (int i = 0; i < 2; ++i) {
        if (!given(o, ends[i])) continue;
        const char *text = o->v[ends[i]].text;
        if (parse_time(text, i ? &job->end_frame : &job->start_frame,
                       i ? &job->end_seconds : &job->start_seconds) != 0) {
            say(MSG_BAD_TIME, command, OPTION_SPECS[ends[i]].name, text);
            return EXIT_USAGE;
        }
    }
    return EXIT_OK;
}

static int run_swap_video(const options *o, char **args) {
    if (!ranged(o)) {
        if (g_swap_with_job) return kestrix_swap_video(NULL, args[0], args[1], args[2], &g_swap_job);
        return face_swap_video_file(args[1], args[2], given(o, OPT_ENHANCE));
    }
    kestrix_job_params job;
    if (range_job(o, "swap-video", &job) != EXIT_OK) return -2;
    job.enhance = given(o, OPT_ENHANCE);
    reference_params(o, &job);
    if (g_swap_with_job) {  /* the chosen sources too */
        job.source_paths = g_swap_job.source_paths;
        job.source_count = g_swap_job.source_count;
        job.source_face = g_swap_job.source_face;
        job.map_references = g_swap_job.map_references;
        job.map_sources = g_swap_job.map_sources;
        job.map_count = g_swap_job.map_count;
    }
    return kestrix_swap_video(NULL, args[0], args[1], args[2], &job);
}

static int run_frames_video(const options *o, char **args) {
    if (!ranged(o))
        return frame_process_video_file(args[0], args[1], o->v[OPT_MODE].integer, scale_of(o), (float)blend_of(o));
    kestrix_job_params job;
    if (range_job(o, "frames-video", &job) != EXIT_OK) return -2;
    return kestrix_process_video(NULL, args[0], args[1], o->v[OPT_MODE].integer, scale_of(o), (float)blend_of(o),
                                 &job);
}

int cmd_swap_dir(const options *o, char **args) {
    int status = start_swap_session(o, "swap-dir", args[0]);
    if (status != EXIT_OK) return status;
    if (ensure_directory(args[2]) != 0) {
        face_swap_video_cleanup();
        return EXIT_FAILED;
    }
    const frame_job *job = g_swap_with_job ? &ENGINE_DIR_JOB : &SWAP_DIR_JOB;
    int rc = watch_job(job, o, args, run_swap_dir);
    status = report_directory_job(rc, job, args[2]);
    face_swap_video_cleanup();
    return status;
}

int cmd_frames_dir(const options *o, char **args) {
    int status = start_frame_job(o, "frames-dir");
    if (status != EXIT_OK) return status;
    if (ensure_directory(args[1]) != 0) return EXIT_FAILED;
    int rc = watch_job(&FRAMES_DIR_JOB, o, args, run_frames_dir);
    return report_directory_job(rc, &FRAMES_DIR_JOB, args[1]);
}

/* Malformed --start / --end: found before any model loads. */
static int check_range(const options *o, const char *command) {
    kestrix_job_params job;
    return ranged(o) ? range_job(o, command, &job) : EXIT_OK;
}

int cmd_swap_video(const options *o, char **args) {
    if (check_range(o, "swap-video") != EXIT_OK) return EXIT_USAGE;
    if (kestrix_video_output_check(args[2]) != 0) return engine_failed();  /* before any model loads */
    int status = start_swap_session(o, "swap-video", args[0]);
    if (status != EXIT_OK) return status;
    const frame_job *job = ranged(o) || g_swap_with_job ? &ENGINE_VIDEO_JOB : &SWAP_VIDEO_JOB;
    int rc = watch_job(job, o, args, run_swap_video);
    status = rc == -2 ? EXIT_USAGE : report_video_job(rc, job, args[2]);
    face_swap_video_cleanup();
    return status;
}

int cmd_frames_video(const options *o, char **args) {
    if (check_range(o, "frames-video") != EXIT_OK) return EXIT_USAGE;
    if (kestrix_video_output_check(args[1]) != 0) return engine_failed();  /* before any model loads */
    int status = start_frame_job(o, "frames-video");
    if (status != EXIT_OK) return status;
    const frame_job *job = ranged(o) ? &ENGINE_VIDEO_JOB : &FRAMES_VIDEO_JOB;
    int rc = watch_job(job, o, args, run_frames_video);
    return rc == -2 ? EXIT_USAGE : report_video_job(rc, job, args[1]);
}
