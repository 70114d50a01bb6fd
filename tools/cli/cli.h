/* kestrix: the command-line host of the kestrix library, one subcommand per public job; what
 * its units share.
 *
 * Every command follows the life of a host: apply the model-name settings, initialize with
 * only the models the job uses, apply the job settings, run one job, print kestrix_get_error()
 * when it returned -1, shut down. Every option is one row of OPTION_SPECS, which parses it,
 * checks its range and writes its help line; the engine's options take their names, ranges,
 * defaults and help from the library's option table and are checked by the library itself. The
 * library's lines arrive through its log hook and are filtered by level here. The directory and
 * video commands run their job on the main thread while a second thread polls its progress
 * counters, draws them, and turns Ctrl-C into the job's cancel call, since the library expects
 * exactly that split. Only include/kestrix.h is used.
 *
 * The units:
 *   main.c     the command table, argument checks, batches (--out-dir), main
 *   options.c  the option table, parsing and the help texts
 *   output.c   standard error: say/note, the library's log hook, the progress monitor, Ctrl-C
 *   engine.c   engine start, the model checks and hints, the library's failure as an exit status
 *   image.c    swap, blend, enhance, colorize, upscale of one image
 *   detect.c   detect: the faces as JSON, and --draw
 *   video.c    swap-dir, frames-dir, swap-video, frames-video, with --start/--end
 *   live.c     swap-live, frames-live, devices
 *   models.c   models: what the model directory allows
 *   serve.c    serve: the HTTP server until Ctrl-C
 *
 * Include this header first: it sets the feature macros the system headers read.
 */
#ifndef KESTRIX_CLI_H
#define KESTRIX_CLI_H

#define _DEFAULT_SOURCE   /* mkstemps */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include "kestrix.h"

/* ---- Constants and texts ------------------------------------------------------------------ */

enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_CANCELLED = 130 };
enum { LINE_MAX_CLI = 4096, PATH_MAX_CLI = 4096 };
enum { POLL_MS = 100 };           /* progress refresh and Ctrl-C latency */

/* The texts more than one unit says. */
extern const char MSG_ENGINE_ERROR[];
extern const char MSG_NO_MEMORY[];
extern const char MSG_WROTE[];
extern const char MODEL_DIR_VARIABLE[];   /* names the model directory when --models is not given */

/* ---- Options (options.c) ------------------------------------------------------------------ */

/* One row of OPTION_SPECS per option, in this order (which is also the help's order). */
enum option_id {
    OPT_MODELS,
    OPT_DETECTOR,
    OPT_SWAPPER,
    OPT_ENHANCER,
    OPT_SCORE,
    OPT_ENHANCER_BLEND,
    OPT_MASK_BLUR,
    OPT_MASK_PADDING,
    OPT_THREADS,
    OPT_QUALITY,
    OPT_MAX_PIXELS,
    OPT_LITE,
    OPT_VERBOSE,
    OPT_QUIET,
    OPT_VERSION,
    OPT_HELP,
    OPT_BLEND,
    OPT_SCALE,
    OPT_MODE,
    OPT_ENHANCE,
    OPT_REFERENCE,
    OPT_REFERENCE_POSITION,
    OPT_REFERENCE_DISTANCE,
    OPT_EMBEDDING,
    OPT_IN_PLACE,
    OPT_OUT_DIR,
    OPT_CODEC,
    OPT_CRF,
    OPT_PRESET,
    OPT_START,
    OPT_END,
    OPT_SIZE,
    OPT_FPS,
    OPT_TIMEOUT,
    OPT_HOST,            /* serve */
    OPT_PORT,
    OPT_TOKEN,
    OPT_JOBS,
    OPT_MAX_UPLOAD,
    OPT_SMOOTHING,
    OPT_SMOOTHING_CUTOFF,
    OPT_SMOOTHING_BETA,
    OPT_COLOR_MATCH,
    OPT_SOURCE,
    OPT_MAP,
    OPT_FACE,
    OPT_SOURCE_FACE,
    OPT_DRAW,
    OPT_REFERENCE_HYSTERESIS,
    OPT_VIDEO_FRAMES,
    OPT_COUNT
};
#define BIT(id) ((uint64_t)1 << (id))

enum option_kind {
    KIND_FLAG,       /* no value */
    KIND_TEXT,       /* any text */
    KIND_CHOICE,     /* one of `choices`; the value is its index */
    KIND_FLOAT,      /* a number in the range */
    KIND_INT,        /* an integer in the range */
    KIND_ENGINE,     /* an engine option of the library's table, checked and described by it */
};

/* Ends of a range: closed, open, or absent (the range is unbounded on that side). */
enum { END_NONE, END_CLOSED, END_OPEN };

typedef struct option_spec {
    const char *name;
    char short_name;               /* 0: long form only */
    enum option_kind kind;
    int scope_all;                 /* 1: accepted by every command */
    double min, max;
    int min_end, max_end;
    const char *const *choices;    /* KIND_CHOICE: null-terminated list */
    const char *arg;               /* the value's name in the help */
    const char *help;
    const char *fallback;          /* the default shown in the help; "@": the library's own */
} option_spec;

typedef union option_value {
    const char *text;
    double number;
    int integer;                   /* KIND_INT, and the index of a KIND_CHOICE */
} option_value;

enum { LIST_MAX = 64 };          /* repeatable options: --source, --map */

typedef struct options {
    uint64_t seen;                 /* BIT(id) of every option given on the command line */
    option_value v[OPT_COUNT];
    const char *models;            /* --models, else $KESTRIX_MODELS, else ./models */
    const char *sources[LIST_MAX]; /* SOURCE, then every --source */
    int source_count;              /* the --source photos */
    const char *map_refs[LIST_MAX];
    const char *map_sources[LIST_MAX];
    int map_count;
    char map_text[LIST_MAX][PATH_MAX_CLI];  /* the --map values, split at '=' */
} options;

static inline int given(const options *o, enum option_id id) { return (o->seen & BIT(id)) != 0; }

extern const option_spec OPTION_SPECS[OPT_COUNT];
extern const char *const SCALE_NAMES[];
enum { MODE_ENHANCE = 0, MODE_COLORIZE = 1, MODE_UPSCALE = 2 };   /* MODE_NAMES' order */

/* A choice or engine option's text, or `fallback` when it was not given. */
const char *choice_text(const options *o, enum option_id id, const char *fallback);
/* The names a choice option of the library allows, split from its "a, b, c" list into
 * `storage`; returns how many (at most `max`). */
int library_choices(const char *option, const char **out, int max, char *storage, size_t size);
/* Reads every option wherever it stands; the non-options are left at argv[optind..]. */
int parse_options(int argc, char **argv, options *o);

/* ---- Commands (main.c) --------------------------------------------------------------------- */

typedef int (*command_fn)(const options *o, char **args);

typedef struct command {
    const char *name;
    const char *synopsis;          /* positional arguments */
    int nargs;
    uint64_t options;              /* job options beyond the every-command ones */
    int output;                    /* index of the output argument, or -1 */
    command_fn run;
    const char *summary;
    const char *details;           /* the command's own help text, above its options */
} command;

extern const command COMMANDS[];
extern const int COMMAND_COUNT;

void print_program_help(FILE *to);
void print_command_help(const command *c, FILE *to);

int cmd_detect(const options *o, char **args);       /* detect.c */
int cmd_swap(const options *o, char **args);         /* image.c */
int cmd_blend(const options *o, char **args);
int cmd_enhance(const options *o, char **args);
int cmd_colorize(const options *o, char **args);
int cmd_upscale(const options *o, char **args);
int cmd_swap_dir(const options *o, char **args);     /* video.c */
int cmd_frames_dir(const options *o, char **args);
int cmd_swap_video(const options *o, char **args);
int cmd_frames_video(const options *o, char **args);
int cmd_swap_live(const options *o, char **args);    /* live.c */
int cmd_frames_live(const options *o, char **args);
int cmd_devices(const options *o, char **args);
int cmd_models(const options *o, char **args);       /* models.c */
int cmd_serve(const options *o, char **args);        /* serve.c */

/* ---- Output (output.c) --------------------------------------------------------------------- */

/* An error or a result: shown at every level. */
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* A warning of this program's own: hidden by --quiet, as the library's are. */
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The most detailed library level shown (-v, -q); below warnings no progress is drawn. */
void ui_set_level(int level);
int ui_progress_shown(void);
/* The library's log hook: its lines at the chosen level and above, one at a time. */
void on_library_line(int level, const char *line, void *user);
/* The one progress line at the bottom of a terminal: drawn (ended by a newline when `final`),
 * and taken away. */
void bar_show(const char *text, int final);
void bar_clear(void);
double now_seconds(void);

/* Ctrl-C (and SIGTERM when `term`) only raise the stop flag while caught, so a job's file is
 * finished, never left half written under a temporary name; a second Ctrl-C ends the program. */
typedef struct caught_signals {
    struct sigaction old_int, old_term;
    int term;
} caught_signals;
void catch_stop_signals(caught_signals *saved, int term);
void release_stop_signals(const caught_signals *saved);
int stop_requested(void);

/* A directory or video job as the monitor sees it. */
typedef struct frame_job {
    int64_t (*progress)(void);
    int64_t (*total)(void);
    void (*cancel)(void);
    const char *waiting;           /* shown until the total is known */
} frame_job;

/* Runs `run` on this thread under the monitor; returns its 0 done / 1 cancelled / -1. */
int watch_job(const frame_job *job, const options *o, char **args, int (*run)(const options *, char **));

/* ---- Engine and models (engine.c) ---------------------------------------------------------- */

int file_exists(const char *dir, const char *file);
/* The detectors in the order init tries their files: the chosen one, then the others. */
int detector_order(const options *o, const char *files[3], const char *names[3]);
/* After a missed face: the threshold in use and the other detector files the user could try. */
void no_face_hint(const options *o);
/* The library's reason, and for a missed face what the user can change; EXIT_FAILED. */
int engine_failed_in(const options *o);
int engine_failed(void);
/* Name settings before init (init reads them), job settings after; `load` names the models
 * (KESTRIX_LOAD_* bits), so a command loads what its job uses and nothing else. */
int start_engine_with(const options *o, int load);
int swap_models(const options *o, int enhance);
int frame_models(int mode);
/* 0 when `file` of `module` is in the model directory; else says what `what` needs, -1. */
int require_model(const options *o, const char *command, const char *what, const char *module, const char *file);
int require_enhancer(const options *o, const char *command, const char *what);
int require_frame_model(const options *o, const char *command, int mode, int scale);
double blend_of(const options *o);
int scale_of(const options *o);
void scale_hint(const options *o, int scale);
/* 0 after saying so when --reference-position or --reference-distance come without --reference. */
int reference_given(const options *o, const char *command);
/* The frame commands before their job: the mode, its model and the engine. */
int start_frame_job(const options *o, const char *command);
/* The output directory must exist for the library; make it when it does not. */
int ensure_directory(const char *path);

/* ---- Shared by the jobs -------------------------------------------------------------------- */

/* image.c: a swap's chosen sources and faces as job parameters; 0 when it chooses none. */
int swap_choices(const options *o, const char *source, const char **sources, int image, kestrix_job_params *job);
/* image.c: --reference, its position and distance into the job parameters. */
void reference_params(const options *o, kestrix_job_params *job);
/* image.c: swap (and enhance) of one batch target; 0 or -1, the reason in the library's text. */
int swap_then_enhance_quiet(char **args);
/* video.c: the whole-file video jobs, as a batch runs them too. */
extern const frame_job SWAP_VIDEO_JOB;
extern const frame_job FRAMES_VIDEO_JOB;

#endif
