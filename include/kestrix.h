/* kestrix: face swap, face restoration, colorization and upscaling of image files with ONNX
 * models on the CPU.
 *
 * Basic usage:
 *
 *     if (kestrix_init("/path/to/models") != 0) {          // loads every model it finds
 *         fprintf(stderr, "%s\n", kestrix_get_error());
 *         return 1;
 *     }
 *     if (face_swap("me.jpg", "group.jpg", "out.png") != 0)  // one job, file to file
 *         fprintf(stderr, "swap failed: %s\n", kestrix_get_error());
 *     kestrix_shutdown();
 *
 * Every function that can fail returns -1 (or null) and leaves a readable reason in
 * kestrix_get_error(), the calling thread's own text. Images returned by the library belong to
 * the caller and are released with kx_image_free(); float arrays from kx_image_to_chw() are
 * released with free(). Jobs may run from several threads at once (see "Engines as values");
 * init and shutdown wait for the running jobs.
 */
#ifndef KESTRIX_H
#define KESTRIX_H

#include <stddef.h>
#include <stdint.h>

/* The library's version; CMake, the pkg-config file and `kestrix --version` read it from here. */
#define KESTRIX_VERSION_MAJOR 0
#define KESTRIX_VERSION_MINOR 2
#define KESTRIX_VERSION_PATCH 0
/* One number to compare: MAJOR * 10000 + MINOR * 100 + PATCH. */
#define KESTRIX_VERSION_NUMBER \
    (KESTRIX_VERSION_MAJOR * 10000 + KESTRIX_VERSION_MINOR * 100 + KESTRIX_VERSION_PATCH)

#if defined(KESTRIX_BUILD)
#define KX_API __attribute__((visibility("default")))
#else
#define KX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct OrtApi; /* ONNX Runtime's API table, handed to the model building blocks */

/* ---- Records ---------------------------------------------------------------------------- */

/* 8-bit raster, channels interleaved, rows packed; images read from files are R, G, B. */
typedef struct kx_image {
    uint8_t *data;
    int32_t width;
    int32_t height;
    int32_t channels;
} kx_image;

/* 2x3 affine matrix, row-major: (x, y) -> (m0 x + m1 y + m2, m3 x + m4 y + m5).
 * Functions take it as an array of six floats (kx_affine.m). */
typedef struct kx_affine {
    float m[6];
} kx_affine;

/* One face. Coordinates are pixels of the image it was detected in. */
typedef struct kx_face {
    float box[4];               /* x1, y1, x2, y2 */
    float kps[10];              /* detector key points: left eye, right eye, nose, left/right mouth */
    float score;                /* detector confidence */
    float landmarks68[136];     /* 68 (x, y) points; zero until the landmarker ran */
    float kps5[10];             /* the five alignment points (kps, or derived from landmarks68) */
    float embedding[512];       /* raw identity embedding; zero until recognition ran */
    float normed_embedding[512];/* embedding scaled to unit length */
    int32_t reserved0;          /* -1 */
    int32_t reserved1;          /* -1 */
} kx_face;

#define KX_MAX_FACES 64

typedef struct kx_face_list {
    kx_face faces[KX_MAX_FACES];
    int32_t count;
} kx_face_list;

/* Box-mask padding, percentages of the crop's height (top, bottom) or width (right, left). */
typedef struct kx_mask_padding {
    int32_t top;
    int32_t right;
    int32_t bottom;
    int32_t left;
} kx_mask_padding;

/* ---- Engine control and settings -------------------------------------------------------- */

/* Load every model of `model_dir`. Returns 0, or -1 with the reason in kestrix_get_error(). */
KX_API int kestrix_init(const char *model_dir);
/* As kestrix_init; want_swap 0 skips the recognizer and the swapper (no face swap jobs). */
KX_API int kestrix_init_lite(const char *model_dir, int want_swap);
/* Release every model. Safe before init and twice. Settings and the error text survive. */
KX_API void kestrix_shutdown(void);
/* The calling thread's error text (never null); meaningful after a call returned -1. */
KX_API const char *kestrix_get_error(void);
/* Name settings, read at the next init: "scrfd" | "yoloface" | "yunet"; swapper and enhancer
 * model names such as "uniface_256" or "gfpgan_1.4". Names are cut to 63 characters. */
KX_API void kestrix_set_detector(const char *name);
KX_API void kestrix_set_swapper(const char *name);
KX_API void kestrix_set_enhancer(const char *name);
/* Job settings, read by every job when it runs. */
KX_API void kestrix_set_detector_score(float score);
KX_API void kestrix_set_enhancer_blend(float blend);
KX_API void kestrix_set_mask_blur(float blur);
KX_API void kestrix_set_mask_padding(int top, int right, int bottom, int left);
/* Video output encoder, read by every video file job: codec an FFmpeg encoder name such as
 * "libx264" or "libvpx-vp9" (null or "": libx264, VP9 for .webm); quality its CRF (< 0: the
 * default, 18 for H.264, 24 for VP9). Names are cut to 31 characters. */
KX_API void kestrix_set_video_encoder(const char *codec, int quality);
/* Image file settings, read by every save and load. Quality of JPEG and WebP output, 1..100
 * (default 95; other values are ignored). Decode budget in pixels: a file declaring more is
 * refused from its header, before any large allocation (default 2^28 = 268435456; values
 * below 1 are ignored; a kx_image never holds more than 715827882 pixels of R, G, B). */
KX_API void kestrix_set_image_quality(int quality);
KX_API void kestrix_set_max_image_pixels(int64_t pixels);
/* Accessors: 1/0 flags, current settings; kx_get_mask_padding returns the live record. */
KX_API int kx_is_initialized(void);
KX_API int kx_is_swap_available(void);
KX_API float kx_get_detector_score(void);
KX_API float kx_get_mask_blur(void);
KX_API kx_mask_padding *kx_get_mask_padding(void);
KX_API float kx_get_enhancer_blend(void);
KX_API int kx_get_image_quality(void);
KX_API int64_t kx_get_max_image_pixels(void);
/* Write a printf-style text into the calling thread's error text (cut to 1023 characters). */
KX_API void kx_set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The library's version as "MAJOR.MINOR.PATCH" (static text). */
KX_API const char *kestrix_version(void);
/* The version of the ONNX Runtime library in use, e.g. "1.29.0" (the runtime's static text). */
KX_API const char *kestrix_runtime_version(void);
/* Size of the one thread pool that every model run shares, read by the next init that starts
 * the runtime (the first, or the first after every engine was shut down). 0, the default:
 * every CPU this process may run on. Negative values count as 0. */
KX_API void kestrix_set_threads(int threads);

/* Levels of the engine's diagnostic lines. */
#define KESTRIX_LOG_ERROR 0   /* a job or a model step failed */
#define KESTRIX_LOG_WARNING 1 /* something was skipped or fell back */
#define KESTRIX_LOG_INFO 2    /* what was loaded and what a job did */
/* Receives every diagnostic line, without its newline, instead of standard error. Called from
 * whichever thread writes the line, one line at a time; `line` lives for the call only. Null
 * restores standard error. */
typedef void (*kestrix_log_fn)(int level, const char *line, void *user);
KX_API void kestrix_set_log_callback(kestrix_log_fn callback, void *user);

/* The file name init loads for `module`: "detector", "swapper", "enhancer" by their name
 * settings (null or unknown names: the default's file, as init does); "landmarker",
 * "recognizer", "occluder", "parser", "colorizer"; "upscaler" with name "2" or "4".
 * A static string, or null for an unknown module or upscaler factor. */
KX_API const char *kestrix_model_file(const char *module, const char *name);
/* The model registry: every file the engine knows. `name` is the option value that picks it
 * (null: the module has one file), `option` the option that does ("detector", "swapper",
 * "enhancer"; null for none), `load` its KESTRIX_LOAD_* bit (0: loaded on first use). */
typedef struct kestrix_model_entry {
    const char *module;  /* "detector", "landmarker", "recognizer", "swapper", "enhancer",
                            "occluder", "parser", "colorizer", "upscaler" */
    const char *name;
    const char *file;    /* the file name in the model directory */
    const char *family;  /* the layout family: "scrfd", "uniface", "gfpgan", ... */
    int32_t load;
    const char *role;    /* "required for swaps", "optional", ... */
    const char *option;
} kestrix_model_entry;
/* The number of rows, and row `index` (null past the end). Static. */
KX_API int kestrix_model_count(void);
KX_API const kestrix_model_entry *kestrix_model_at(int index);
/* Writes one line of the model file's declared inputs and outputs into `buf` (cut to size - 1
 * characters), e.g. "inputs: input.1 float[1,3,640,640]; outputs: score_8 float[12800,1], ...";
 * a free dimension shows its name or "?". Returns the whole line's length, or -1 with the
 * reason set. */
KX_API int kestrix_model_info(const char *path, char *buf, size_t size);

/* ---- Jobs: file in, file out ------------------------------------------------------------ */

/* Swap the best face of `source_path` into every face of `target_path`, write `output_path`
 * (by extension, as kx_image_save). Returns 0, or -1 with the reason set. */
KX_API int face_swap(const char *source_path, const char *target_path, const char *output_path);
/* face_swap with mask blur 0.5 for the length of the call. */
KX_API int face_blend(const char *source_path, const char *target_path, const char *output_path);
/* Restore every face of `input_path` into `output_path`. Returns 0 or -1. */
KX_API int face_enhance(const char *input_path, const char *output_path);
/* Colorize a frame; blend is a percentage (100 or more: colorized frame alone). 0 or -1. */
KX_API int frame_colorize(const char *input_path, const char *output_path, float blend);
/* Upscale a frame by `scale` (2 or 4) in tiles; blend mixes with a linear resize. 0 or -1. */
KX_API int frame_upscale(const char *input_path, const char *output_path, int scale, float blend);

/* ---- Video and directory jobs ----------------------------------------------------------- */

/* Cache the best face of `source_path` for the frame calls. 0 or -1. */
KX_API int face_swap_video_init(const char *source_path);
/* Swap the cached face into every (or every matching) face of one frame file. 0 or -1. */
KX_API int face_swap_video_frame(const char *frame_path, const char *output_path);
/* Swap only into faces like face `position` of `image_path` (0 = most confident). 0 or -1. */
KX_API int face_swap_video_set_reference(const char *image_path, int position);
/* Reference distance threshold, kept when in (0, 1]; default 0.3. */
KX_API void face_swap_video_set_reference_distance(float threshold);
KX_API void face_swap_video_clear_reference(void);
/* Progress of face_swap_video_dir; callable from a second thread. */
KX_API int64_t face_swap_video_progress(void);
KX_API int64_t face_swap_video_total(void);
KX_API void face_swap_video_cancel(void);
/* End the video session and free the cached source. */
KX_API void face_swap_video_cleanup(void);
/* Swap into every frame file of `frames_dir` (name order), write them into the existing
 * `output_dir`, optionally enhancing each written frame. 0 done, 1 cancelled, -1 failed. */
KX_API int face_swap_video_dir(const char *frames_dir, const char *output_dir, int enhance);
/* Apply one frame job to every frame: mode 0 enhance faces, 1 colorize, 2 upscale by `scale`.
 * 0 done, 1 cancelled, -1 failed. */
KX_API int frame_process_video_dir(const char *frames_dir, const char *output_dir, int mode,
                                   int scale, float blend);
/* The video session's source face (and reference, if set) swapped into every frame of the video
 * file `input`, written to `output` (.mp4, .mkv, .mov: H.264; .webm: VP9), sound and timing
 * kept; optionally restoring the swapped faces. Progress, total and cancel as for
 * face_swap_video_dir (the total is the container's frame count, or an estimate corrected at
 * the end). 0 done, 1 cancelled (the shorter video is complete and playable), -1 failed. */
KX_API int face_swap_video_file(const char *input, const char *output, int enhance);
/* The frame jobs of frame_process_video_dir on every frame of a video file; upscale enlarges
 * the video. Progress as frame_process_video_dir's. 0 done, 1 cancelled, -1 failed. */
KX_API int frame_process_video_file(const char *input, const char *output, int mode, int scale,
                                    float blend);
/* Progress of frame_process_video_dir; callable from a second thread. */
KX_API int64_t frame_process_video_progress(void);
KX_API int64_t frame_process_video_total(void);
KX_API void frame_process_video_cancel(void);

/* ---- Engines as values and jobs on images in memory -------------------------------------
 *
 * A kestrix_engine holds its own models and settings, apart from the default engine that the
 * functions above use; a process may hold several. Every function below takes an engine; null
 * means the default engine. Images are 8-bit interleaved R, G, B (3 channels); results are new
 * images the caller frees with kx_image_free(), or null with the reason in kestrix_get_error().
 *
 * Threads: the jobs (in-memory, file, directory and video) of one engine may run from several
 * threads at once; each reads the engine's settings once at its start. kestrix_engine_free,
 * kestrix_init*, kestrix_shutdown and the face_swap_video_init / _set_reference / _cleanup calls
 * wait until the engine's running jobs have finished. The kestrix_set_* setters (the default
 * engine's; an engine value takes its settings from its params) may be called at any time and
 * reach the jobs that start after them. kestrix_get_error() is the calling thread's own text.
 */
typedef struct kestrix_engine kestrix_engine;
typedef struct kestrix_job_params kestrix_job_params; /* a job's own parameters, below */

/* Which models an engine loads (bits of kestrix_params.load). The upscalers are always loaded
 * on first use. */
#define KESTRIX_LOAD_DETECTOR 1    /* detector (required) and landmarker */
#define KESTRIX_LOAD_RECOGNIZER 2  /* recognizer (required) */
#define KESTRIX_LOAD_SWAPPER 4     /* recognizer and swapper (required), occluder, parser */
#define KESTRIX_LOAD_ENHANCER 8    /* face enhancer */
#define KESTRIX_LOAD_COLORIZER 16  /* colorizer */
#define KESTRIX_LOAD_ALL 31        /* what kestrix_init loads */
/* With the swapper: init returns once the other models are in, and the occluder and the parser
 * finish loading during the first job, which waits for each where its mask first needs it.
 * Init's lines from the occluder's on (and its closing line) come once both are in: from that
 * job, or at the latest from the shutdown. For a process that runs one job; not in _ALL. */
#define KESTRIX_LOAD_BACKGROUND 32

typedef struct kestrix_params {
    size_t size;                 /* sizeof(kestrix_params), set by kestrix_params_init */
    const char *detector;        /* model names as for the setters; null: the default */
    const char *swapper;
    const char *enhancer;
    float detector_score;
    float enhancer_blend;
    float mask_blur;
    int32_t mask_padding[4];     /* top, right, bottom, left */
    int32_t threads;             /* as kestrix_set_threads */
    int32_t load;                /* KESTRIX_LOAD_* bits */
} kestrix_params;

/* Fill `params` with the defaults (every model, the setters' defaults). */
KX_API void kestrix_params_init(kestrix_params *params);
/* A new engine with the models of `model_dir` that `params` (null: the defaults) asks for.
 * Null with the reason in kestrix_get_error(). */
KX_API kestrix_engine *kestrix_engine_new(const char *model_dir, const kestrix_params *params);
/* Release an engine and its models (null is ignored). */
KX_API void kestrix_engine_free(kestrix_engine *engine);
/* The default engine's init with a choice of models (KESTRIX_LOAD_* bits); kestrix_init is
 * kestrix_init_models(dir, KESTRIX_LOAD_ALL). 0 or -1. */
KX_API int kestrix_init_models(const char *model_dir, int load);

/* Starts reading the image file `path` on a thread of its own, within `engine`'s pixel budget
 * (null: the default engine's), for a job to come: the first job that reads that path takes the
 * decoded image instead of decoding the file again, so a program that knows its inputs reads
 * them while the engine starts. The job still reads the file, and decodes it itself when its
 * bytes are no longer those read ahead; a read ahead never changes a job's result or failure.
 * At most 8 are kept (the oldest is dropped); kestrix_shutdown drops them. 0, or -1 for a null
 * or empty path, or when no thread could be started. */
KX_API int kestrix_read_ahead(kestrix_engine *engine, const char *path);

/* Faces of `image`, most confident first, with landmarks where a landmarker is loaded and
 * embeddings where a recognizer is. Returns the count (0: none), or -1. */
KX_API int kestrix_detect(kestrix_engine *engine, const kx_image *image, kx_face_list *faces);
/* The jobs of face_swap, face_blend, face_enhance, frame_colorize and frame_upscale on images
 * in memory; the same pixels give the same result as the file jobs. */
KX_API kx_image *kestrix_swap(kestrix_engine *engine, const kx_image *source, const kx_image *target);
KX_API kx_image *kestrix_blend(kestrix_engine *engine, const kx_image *source, const kx_image *target);
KX_API kx_image *kestrix_enhance(kestrix_engine *engine, const kx_image *image);
KX_API kx_image *kestrix_colorize(kestrix_engine *engine, const kx_image *image, float blend);
KX_API kx_image *kestrix_upscale(kestrix_engine *engine, const kx_image *image, int scale, float blend);
/* Directory and video-file jobs on an engine: swap the best face of `source_path` into every
 * frame (job->enhance, job->reference_path), or apply one frame job (KESTRIX_MODE_*). Progress
 * and cancel through `job` (may be null). 0 done, 1 cancelled, -1 failed. */
KX_API int kestrix_swap_dir(kestrix_engine *engine, const char *source_path, const char *frames_dir,
                            const char *output_dir, const kestrix_job_params *job);
KX_API int kestrix_process_dir(kestrix_engine *engine, const char *frames_dir, const char *output_dir,
                               int mode, int scale, float blend, const kestrix_job_params *job);
KX_API int kestrix_swap_video(kestrix_engine *engine, const char *source_path, const char *input,
                              const char *output, const kestrix_job_params *job);
KX_API int kestrix_process_video(kestrix_engine *engine, const char *input, const char *output, int mode,
                                 int scale, float blend, const kestrix_job_params *job);
/* Frames done and the total of the engine's most recently started directory or video job
 * (either may be null); cancel asks every running job of the engine to stop after its frames
 * in flight. Callable from any thread. A job's own callback is the way to follow one job. */
KX_API void kestrix_progress(kestrix_engine *engine, int64_t *done, int64_t *total);
KX_API void kestrix_cancel(kestrix_engine *engine);

/* ---- The engine API: options, jobs with their own parameters, error codes ----------------
 *
 *     kestrix_engine *e = kestrix_engine_new("models", NULL);
 *     kestrix_engine_set_option(e, "quality", "90");
 *     kestrix_job_params job;
 *     kestrix_job_params_init(&job);
 *     job.progress = on_progress; job.user = &ui;      // nonzero return cancels this job only
 *     if (kestrix_swap_video(e, "face.jpg", "in.mp4", "out.mp4", &job) < 0)
 *         fprintf(stderr, "%s: %s\n", kestrix_error_name(kestrix_error_code()), kestrix_get_error());
 *     kestrix_engine_free(e);
 */

/* The library's KESTRIX_VERSION_NUMBER, to compare with the header a host was built with. */
KX_API int kestrix_version_number(void);

/* Result codes: every exported function that fails sets one beside the error text. */
#define KESTRIX_OK 0
#define KESTRIX_E_ARGUMENT 1   /* a bad argument or option value */
#define KESTRIX_E_NOT_FOUND 2  /* a file or directory that does not exist */
#define KESTRIX_E_IO 3         /* reading or writing failed: permission, disk full, not a regular file */
#define KESTRIX_E_FORMAT 4     /* not decodable, truncated, corrupt or unsupported */
#define KESTRIX_E_LIMIT 5      /* beyond a size or pixel budget */
#define KESTRIX_E_MODEL 6      /* a model missing, malformed, or its run failed */
#define KESTRIX_E_NO_FACE 7    /* no face where one is needed */
#define KESTRIX_E_STATE 8      /* not initialized, shutting down, or not available on this engine */
#define KESTRIX_E_MEMORY 9     /* out of memory */
#define KESTRIX_E_CANCELLED 10 /* the job was cancelled */
#define KESTRIX_E_INTERNAL 11  /* anything else */
/* The calling thread's code for its last failure (KESTRIX_OK before any). */
KX_API int kestrix_error_code(void);
/* "ok", "argument", "not_found", "io", "format", "limit", "model", "no_face", "state", "memory",
 * "cancelled", "internal"; "unknown" for any other number. Static text. */
KX_API const char *kestrix_error_name(int code);

/* Frame-job modes of the directory and video jobs. */
#define KESTRIX_MODE_ENHANCE 0
#define KESTRIX_MODE_COLORIZE 1
#define KESTRIX_MODE_UPSCALE 2

/* Engine options: one table of names (the CLI's long options without dashes), types, ranges,
 * defaults and help, which the CLI, the Python package and the README are built from. */
typedef struct kestrix_option {
    const char *name;          /* "score" */
    const char *type;          /* "choice", "float", "int", "padding" (T,R,B,L) or "text" */
    const char *allowed;       /* "[0, 1]", "scrfd, yoloface, yunet", ...: as the errors say it */
    const char *default_value; /* the value an engine starts with, as set_option takes it */
    const char *help;          /* one line */
} kestrix_option;
/* The number of options, and option `index` (0 .. count - 1; null past the end). Static. */
KX_API int kestrix_option_count(void);
KX_API const kestrix_option *kestrix_option_at(int index);
KX_API const char *kestrix_option_name(int index);
/* Set option `name` of `engine` (null: the default engine) from its text form. A model name
 * (detector, swapper, enhancer) set on a running engine loads that model before it returns (and
 * waits for the running jobs); every other option reaches the jobs that start after the call.
 * 0, or -1 with KESTRIX_E_ARGUMENT and a text naming what is allowed. */
KX_API int kestrix_engine_set_option(kestrix_engine *engine, const char *name, const char *value);
/* Writes the option's current value as text into `buf` (cut to size - 1). Returns the whole
 * text's length, or -1 with KESTRIX_E_ARGUMENT for an unknown name. */
KX_API int kestrix_engine_get_option(kestrix_engine *engine, const char *name, char *buf, size_t size);

/* What one job needs beyond its engine. Fill with kestrix_job_params_init(), then set fields;
 * `size` lets older hosts pass a shorter record. */
typedef struct kestrix_live_stats kestrix_live_stats; /* a live job's figures, below */
struct kestrix_job_params {
    size_t size;
    /* Called from the job's threads as frames complete (done of total; total 0 when unknown);
     * a nonzero return cancels this job alone. May be null. */
    int (*progress)(int64_t done, int64_t total, void *user);
    void *user;
    int32_t enhance;                /* swap jobs: also restore the swapped faces */
    const char *reference_path;     /* swap jobs: only faces like face `reference_face` of it */
    int32_t reference_face;         /* 0 = the most confident face of reference_path */
    float reference_distance;       /* > 0: this job's threshold, else the engine's option */
    /* Writing jobs refuse an output that is one of their inputs (the same file, or for directory
     * jobs the frames directory) with KESTRIX_E_ARGUMENT; nonzero allows it. */
    int32_t in_place;
    /* Live jobs (kestrix_swap_live, kestrix_process_live): */
    int (*stats)(const kestrix_live_stats *stats, void *user); /* figures; nonzero cancels */
    int32_t width, height;          /* > 0: capture size asked of a device, and the output size */
    float fps;                      /* > 0: capture rate asked of a device; other inputs thinned to it */
    float timeout;                  /* > 0: seconds without input before failing, else 10 */
    /* Video-file jobs: only frames [start, end), as frame numbers (0 = the first frame) or as
     * seconds from the start of the video, one kind at a time; an end of 0 runs to the end. The
     * output starts at 0 with the sound of the same span. KESTRIX_E_ARGUMENT for a malformed
     * range or one that holds no frame. */
    int64_t start_frame, end_frame;
    double start_seconds, end_seconds;
    /* Video-file jobs: write the range as a segment instead, the video stream alone at its
     * original timestamps, for kestrix_video_join. */
    int32_t segment;
    /* Swap jobs: several photos of the source person, used instead of the call's source_path
     * when source_count > 0. The identity is the normalised mean of their faces' embeddings;
     * swappers that take an aligned source crop use the most frontal of the faces. */
    const char *const *source_paths;
    int32_t source_count;
    int32_t source_face;            /* the face of each source photo: 0 = the most confident */
    /* Swap jobs: a face map of map_count pairs (map_references[i] -> map_sources[i]). Each face
     * (each face track in directory and video jobs) takes the source whose reference face it is
     * nearest, within the reference distance; a face near none is left alone. With a map the
     * call's source_path may be null. */
    const char *const *map_references;
    const char *const *map_sources;
    int32_t map_count;
    int32_t face;                   /* image swaps: only this face of the target (-1, the default: every face) */
};
/* Fill `job` with the defaults: no callback, no reference, no enhancement, one source, every
 * face (face -1; every other default is zero). Fills the record of this header; a host that
 * declares the record itself (another language's binding, an older header) calls
 * kestrix_job_params_init_size with the size of its own record, and no more than that is
 * written. */
KX_API void kestrix_job_params_init(kestrix_job_params *job);
KX_API void kestrix_job_params_init_size(kestrix_job_params *job, size_t size);

/* 0 when the video jobs can write `output` (.mp4, .mkv, .mov, .webm, by its extension), else -1
 * with KESTRIX_E_ARGUMENT and the text naming the extensions: for a host to check before it
 * loads anything. The video jobs on engines check it first themselves. */
KX_API int kestrix_video_output_check(const char *output);

/* File jobs on an engine: as face_swap, face_blend, face_enhance, frame_colorize and
 * frame_upscale, with the engine's options. 0 or -1. `job` may be null. */
KX_API int kestrix_swap_file(kestrix_engine *engine, const char *source_path, const char *target_path,
                             const char *output_path, const kestrix_job_params *job);
KX_API int kestrix_blend_file(kestrix_engine *engine, const char *source_path, const char *target_path,
                              const char *output_path, const kestrix_job_params *job);
KX_API int kestrix_enhance_file(kestrix_engine *engine, const char *input_path, const char *output_path,
                                const kestrix_job_params *job);
KX_API int kestrix_colorize_file(kestrix_engine *engine, const char *input_path, const char *output_path,
                                 float blend, const kestrix_job_params *job);
KX_API int kestrix_upscale_file(kestrix_engine *engine, const char *input_path, const char *output_path,
                                int scale, float blend, const kestrix_job_params *job);

/* ---- Video segments: one video over many machines ----------------------------------------
 *
 * A long video split at its keyframes, each part a segment job (job.segment = 1 with
 * start_seconds/end_seconds) on any machine, then joined: the frames, timestamps and sound of
 * the job on one machine.
 */

/* Presentation times of the keyframes of the video file `path`, in seconds from the start of
 * the video, ascending, from the container's index (no decoding): writes the first `capacity`
 * into `seconds` (null when capacity is 0) and returns how many there are, or -1 with the
 * reason (KESTRIX_E_NOT_FOUND, KESTRIX_E_FORMAT also for a file without an index). */
KX_API int64_t kestrix_video_keyframes(const char *path, double *seconds, int64_t capacity);
/* Concatenates the segment files `segments[0 .. count-1]` (in time order, from one job) into
 * `output` (.mp4, .mkv, .mov, .webm) without re-encoding, with the sound and subtitle streams
 * of `original` copied beside them. `job` (may be null) gives the range of a trimmed job: the
 * sound is cut to it and the output starts at 0, as the trimmed job on one machine. Written to
 * a temporary file renamed into place. 0, or -1 with the reason (segments that overlap or do
 * not match: KESTRIX_E_ARGUMENT). */
KX_API int kestrix_video_join(const char *const *segments, int count, const char *original, const char *output,
                              const kestrix_job_params *job);

/* ---- Live jobs: a camera or a stream in, a virtual camera, a stream or a window out --------
 *
 *     kestrix_job_params job;
 *     kestrix_job_params_init(&job);
 *     job.stats = on_stats;                            // figures as frames go out; nonzero stops
 *     kestrix_swap_live(e, "me.jpg", "/dev/video0", "/dev/video10", &job);   // to v4l2loopback
 *
 * Input: a V4L2 camera ("/dev/videoN"), a network stream ("udp://", "rtp://", "rtsp://",
 * "srt://", "tcp://", "http://"), standard input ("-", any container FFmpeg can probe), the X11
 * screen ("x11grab::0.0"), or a file, read at its own rate. Output: a V4L2 loopback device, a
 * network stream ("udp://", "srt://", "tcp://": MPEG-TS; "rtmp://": FLV), standard output ("-":
 * NUT), a window ("sdl:TITLE"), or a file by its extension. "FORMAT:TARGET" picks any FFmpeg
 * format or device by name ("mpegts:-", "v4l2:/dev/video10"). Streams and devices get H.264 with
 * no delay (raw frames for devices and windows, the engine's codec option when set).
 *
 * The input is read on its own thread at its own pace; when processing falls behind, waiting
 * frames are dropped and the newest is taken, so latency stays near one frame's processing
 * time plus a frame interval and nothing queues up. Output timestamps are the input's (a drop
 * is a gap); audio goes through when the output carries it. The engine's options (except the
 * model names, which wait for the job's end) and the source face (kestrix_source_set) reach the
 * running job at its next frame.
 *
 * Ends: the end of the stream returns 0; a nonzero return of job->stats or job->progress,
 * kestrix_cancel, or a closed window returns 1 within a frame interval and a frame's
 * processing (a file output is finished and playable); an input that sends nothing for
 * job->timeout seconds returns -1 with KESTRIX_E_IO, other failures -1 with their code. */
struct kestrix_live_stats {
    size_t size;                /* sizeof(kestrix_live_stats) */
    int64_t received;           /* frames decoded from the input */
    int64_t processed;          /* frames written (failed ones pass through as they came) */
    int64_t dropped;            /* frames skipped because processing was behind */
    int64_t failed;             /* written frames whose processing failed */
    double elapsed;             /* seconds since the first frame arrived */
    double input_fps;           /* frames received per second, over the last second */
    double output_fps;          /* frames written per second, over the last second */
    double latency_p50_ms;      /* arrival to written, over the whole run */
    double latency_p95_ms;
    double latency_max_ms;
    double process_p50_ms;      /* the processing of one frame alone, over the whole run */
    double process_p95_ms;
    int32_t width, height;      /* the output's frame size */
    int32_t finished;           /* 1 in the job's last call, once the output is closed */
};

/* A source face analysed once (detected, landmarks, identity) for any number of swaps. */
typedef struct kestrix_source kestrix_source;
/* The best face of `image` (R, G, B) on `engine` (null: the default). Null with the reason set
 * (KESTRIX_E_NO_FACE when it has none). Free with kestrix_source_free. */
KX_API kestrix_source *kestrix_source_new(kestrix_engine *engine, const kx_image *image);
/* Replace the face of `source` by the best face of `image`; running live jobs take it at
 * their next frame. 0, or -1 with the old face kept. */
KX_API int kestrix_source_set(kestrix_engine *engine, kestrix_source *source, const kx_image *image);
/* Release a source (null is ignored); a live job running with it keeps using it to its end. */
KX_API void kestrix_source_free(kestrix_source *source);
/* kestrix_swap with a prepared source: the same pixels, without analysing the source again.
 * A new image, or null (KESTRIX_E_NO_FACE when `frame` has no face). */
KX_API kx_image *kestrix_swap_source(kestrix_engine *engine, const kestrix_source *source,
                                     const kx_image *frame);
/* Live swap: the best face of `source_path` into every face of each frame from `input`
 * (job->enhance, job->reference_path as for the video jobs), written to `output`. A frame
 * without a face goes out as it came. 0 end of stream, 1 cancelled, -1 failed. */
KX_API int kestrix_swap_live(kestrix_engine *engine, const char *source_path, const char *input,
                             const char *output, const kestrix_job_params *job);
/* As kestrix_swap_live with a prepared source, which the host may change while it runs. */
KX_API int kestrix_swap_live_source(kestrix_engine *engine, kestrix_source *source, const char *input,
                                    const char *output, const kestrix_job_params *job);
/* Live frame job: KESTRIX_MODE_* on each frame; upscale enlarges the output. As above. */
KX_API int kestrix_process_live(kestrix_engine *engine, const char *input, const char *output, int mode,
                                int scale, float blend, const kestrix_job_params *job);

/* A V4L2 device: a camera, or a v4l2loopback virtual camera (which hosts write into). */
typedef struct kestrix_device {
    char path[64];              /* "/dev/video0" */
    char name[128];             /* the driver's card name */
    char driver[32];
    int32_t capture;            /* 1: frames can be read from it */
    int32_t output;             /* 1: frames can be written into it (a loopback device) */
    char formats[256];          /* the pixel formats it offers, "YUYV, MJPG" */
} kestrix_device;
/* Fills up to `max` records (devices may be null when max is 0) in path order; returns how
 * many devices there are (0: none), or -1 with the reason set. */
KX_API int kestrix_list_devices(kestrix_device *devices, int max);

/* ---- The HTTP server: a web page and a JSON API over an engine --------------------------
 *
 * Serves one engine from background threads: the page at "/", the JSON API under "/api/"
 * (README: "The server"). Uploads and results live in a private temporary directory that
 * stop removes; jobs run as the engine's jobs, `jobs` at a time, the rest queued. */

/* Serve the default engine (initialized first) on 127.0.0.1:`port`. 0, or -1 with the code and
 * text (port in use, not initialized, already serving). */
KX_API int face_start_server(int port);
/* Stop the face_start_server server: stop accepting, cancel the running jobs and wait for them,
 * remove the uploads and results. Safe when none is running. */
KX_API void face_stop_server(void);

typedef struct kestrix_server kestrix_server;
typedef struct kestrix_server_params {
    size_t size;               /* sizeof(kestrix_server_params), set by kestrix_server_params_init */
    const char *host;          /* address to listen on; null: "127.0.0.1" */
    int32_t port;              /* 0: any free port (kestrix_server_port tells which) */
    const char *token;         /* null or "": none on a loopback address, generated elsewhere */
    int32_t jobs;              /* jobs running side by side (default 1) */
    int32_t queue;             /* jobs waiting beyond those (default 16); more get 429 */
    int64_t max_upload;        /* bytes of one upload (default 1 GiB) */
    int64_t max_stored;        /* bytes of every upload and result together (default 8 GiB) */
    int64_t max_pixels;        /* pixels of an uploaded image or video frame (default 2^26) */
    int32_t max_connections;   /* connections served at once (default 64); more get 503 */
    int32_t request_seconds;   /* a request's head within this, its body at a fair pace (10) */
} kestrix_server_params;
KX_API void kestrix_server_params_init(kestrix_server_params *params);
/* Start serving `engine` (null: the default engine, initialized first). The new server, or
 * null with the code and text (address not valid, port in use, not initialized). */
KX_API kestrix_server *kestrix_server_start(kestrix_engine *engine, const kestrix_server_params *params);
/* The port listened on, the token ("" when none) and the URL to open (with "?token=" when a
 * token is needed); texts live as long as the server. */
KX_API int kestrix_server_port(const kestrix_server *server);
KX_API const char *kestrix_server_token(const kestrix_server *server);
KX_API const char *kestrix_server_url(const kestrix_server *server);
/* Stop as face_stop_server does, then free the server (null is ignored). */
KX_API void kestrix_server_stop(kestrix_server *server);

/* ---- Model building blocks --------------------------------------------------------------
 * Each module: init(path, api) returns 0 or -1; shutdown() is safe at any time. */

/* Detector; family from the path ("yoloface", "yunet", else scrfd). Returns the face count
 * written to `list` (descending score), 0 when none, -1 when it could not run. */
KX_API int kx_detect_init(const char *model_path, const struct OrtApi *api);
KX_API int kx_detect_faces(const kx_image *image, int input_size, kx_face_list *list,
                           float threshold);
KX_API void kx_detect_shutdown(void);
/* Non-maximum suppression; writes kept indices in descending score order, returns how many. */
KX_API int kx_nms(const float *boxes, const float *scores, int n, int *keep, float threshold);
/* Anchor centres (x, y) per cell, per_cell copies each; returns rows * cols * per_cell. */
KX_API int kx_create_anchors(int stride, int per_cell, int rows, int cols, float *out);
KX_API void kx_decode_boxes(const float *anchors, const float *distances, int n, float *boxes);
KX_API void kx_decode_landmarks(const float *anchors, const float *offsets, int n, float *points);

/* 68-point landmarker (needs the detector). Returns the landmark confidence, 0 on failure. */
KX_API int kx_landmark68_init(const char *model_path, const struct OrtApi *api);
KX_API float kx_detect_landmark68(const kx_image *image, kx_face *face);
KX_API void kx_landmark68_shutdown(void);
KX_API void kx_landmark68_to_5(const float *landmarks68, float *kps5);

/* Recognizer (needs the detector): fills embedding and normed_embedding. 0 or -1. */
KX_API int kx_recognize_init(const char *model_path, const struct OrtApi *api);
KX_API int kx_recognize_face(const kx_image *image, kx_face *face);
KX_API void kx_recognize_shutdown(void);
KX_API float kx_vec_norm(const float *v, int n);
KX_API void kx_vec_normalize(float *v, int n);
KX_API float kx_vec_dot(const float *a, const float *b, int n);
KX_API void kx_mat_vec_mul(const float *matrix, const float *vector, float *out, int rows, int cols);

/* Swapper; type "uniface", "inswapper", "blendswap" or "simswap". kx_swap_face returns a new
 * frame with the target face swapped (caller frees), or null. */
KX_API int kx_swap_init(const char *model_path, const char *type, const struct OrtApi *api);
KX_API kx_image *kx_swap_face(const kx_face *source_face, const kx_face *target_face,
                              const kx_image *target_frame, const kx_image *source_image,
                              const kx_mask_padding *padding, float mask_blur);
KX_API void kx_swap_shutdown(void);

/* Masks: width x height float planes, 1 takes the processed face, 0 keeps the frame. */
KX_API void kx_create_box_mask(int width, int height, const kx_mask_padding *padding,
                               float *mask, float blur);
KX_API void kx_gaussian_blur_f32(float *plane, int width, int height, float sigma);
KX_API int kx_occluder_init(const char *model_path, const struct OrtApi *api);
KX_API int kx_occluder_available(void);
KX_API int kx_create_occlusion_mask(const kx_image *crop, float *mask); /* 0 or -1 */
KX_API void kx_occluder_shutdown(void);
KX_API int kx_parser_init(const char *model_path, const struct OrtApi *api);
KX_API int kx_parser_available(void);
KX_API int kx_create_region_mask(const kx_image *crop, float *mask); /* 0 or -1 */
KX_API void kx_parser_shutdown(void);

/* Face enhancer: a new frame with `face` restored (caller frees), or null. */
KX_API int kx_enhance_init(const char *model_path, const struct OrtApi *api);
KX_API kx_image *kx_enhance_face(const kx_face *face, const kx_image *frame,
                                 const kx_mask_padding *padding, float blend, float mask_blur);
KX_API void kx_enhance_shutdown(void);

/* Colorizer: a new colorized frame (caller frees), or null. Blend in percent. */
KX_API int kx_colorizer_init(const char *model_path, const struct OrtApi *api);
KX_API kx_image *kx_colorize_frame(const kx_image *image, float blend);
KX_API void kx_colorizer_shutdown(void);

/* Frame upscaler of factor `scale`: a new frame scale times larger (caller frees), or null. */
KX_API int kx_frame_enhancer_init(const char *model_path, int scale, const struct OrtApi *api);
KX_API kx_image *kx_enhance_frame(const kx_image *image, float blend);
KX_API void kx_frame_enhancer_shutdown(void);

/* ---- Image and geometry building blocks ------------------------------------------------- */

/* Decode an image file to 3-channel R, G, B: JPEG (turned upright by its EXIF orientation),
 * PNG, WebP, BMP, GIF (first frame), TGA, PNM, PSD, HDR, PIC. Null on failure: missing,
 * unreadable or not a regular file (a FIFO or device is refused without blocking),
 * unsupported, truncated or corrupt, or beyond the pixel budget (kestrix_set_max_image_pixels). */
KX_API kx_image *kx_image_load(const char *path);
/* New zero-filled image; null on failure or when width*height*channels exceeds INT32_MAX. */
KX_API kx_image *kx_image_create(int width, int height, int channels);
KX_API kx_image *kx_image_clone(const kx_image *image);
/* Write by extension: .jpg/.jpeg JPEG and .webp WebP (kestrix_set_image_quality, default 95),
 * .bmp BMP, .png or no extension PNG, any other extension PNG with a warning line. The file is
 * encoded in memory, written to a temporary file beside the target and renamed over it (a link
 * there is replaced, not followed); an existing FIFO or device is written in place. 0, or -1
 * with the old file untouched and no temporary file left. */
KX_API int kx_image_save(const kx_image *image, const char *path);
KX_API void kx_image_free(kx_image *image);
/* Linear stretch to width x height; null on failure. */
KX_API kx_image *kx_image_resize(const kx_image *image, int width, int height);
/* Planar floats (v [/255] - mean) / std per channel; release with free(). mean/std may be null. */
KX_API float *kx_image_to_chw(const kx_image *image, int scale, const float *mean, const float *std);
/* Exchange channels 0 and 2 in place (3+ channels only). */
KX_API void kx_image_swap_rb(kx_image *image);

/* Least-squares similarity transform mapping src points onto dst points (n pairs). */
KX_API void kx_estimate_affine(const float *src, const float *dst, int n, float *out);
KX_API void kx_invert_affine(const float *m, float *out);
/* Warp by m (image to output coordinates) into a new width x height image; null on failure. */
KX_API kx_image *kx_warp_affine(const kx_image *image, const float *m, int width, int height);
/* Copy of `frame` with `crop` blended in through `mask`; m maps frame to crop coordinates. */
KX_API kx_image *kx_paste_back(const kx_image *frame, const kx_image *crop, const float *mask,
                               const float *m);
/* Crop aligned by five points onto `tmpl` (fractions of width/height); m_out may be null. */
KX_API kx_image *kx_warp_face_by_landmarks(const kx_image *image, const float *points,
                                           const float *tmpl, int width, int height, float *m_out);

KX_API extern const float WARP_TEMPLATE_ARCFACE_112_V2[10];
KX_API extern const float WARP_TEMPLATE_ARCFACE_128_V2[10];
KX_API extern const float WARP_TEMPLATE_FFHQ_512[10];

#ifdef __cplusplus
}
#endif

#endif /* KESTRIX_H */
