/* kestrix: the command-line host of the kestrix library, one subcommand per public job.
 *
 * Every command follows the life of a host: apply the model-name settings, initialize with
 * only the models the job uses, apply the job settings, run one job, print kestrix_get_error()
 * when it returned -1, shut down. Every option is one row of OPTION_SPECS, which parses it,
 * checks its range and writes its help line; the engine's options take their names, ranges,
 * defaults and help from the library's option table and are checked by the library itself. The library's lines arrive through its log hook
 * and are filtered by level here. The directory and video commands run their job on the main
 * thread while a second thread polls its progress counters, draws them, and turns Ctrl-C into
 * the job's cancel call, since the library expects exactly that split. Only include/kestrix.h
 * is used.
 */
#define _DEFAULT_SOURCE   /* mkstemps */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kestrix.h"

/* ---- Constants and texts ------------------------------------------------------------------ */

enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_CANCELLED = 130 };

static const char DEFAULT_MODEL_DIR[] = "models";
static const char MODEL_DIR_VARIABLE[] = "KESTRIX_MODELS";
static const int DETECT_SIDE = 640;           /* the detector input side every job uses */
static const int POLL_MS = 100;               /* progress refresh and Ctrl-C latency */
static const double PLAIN_EVERY_S = 2.0;      /* progress line interval when not on a terminal */
enum { BAR_WIDTH = 30, LINE_MAX_CLI = 4096, PATH_MAX_CLI = 4096, INFO_MAX = 8192 };
enum { HELP_COLUMN = 26, HELP_WIDTH = 78 };   /* option help: text column, line width */
enum { LANDMARK_POINTS = 68, KEY_POINTS = 5, EMBEDDING_SIZE = 512 };

/* Everything this program says itself; the library's own lines come through the log hook. */
static const char MSG_ENGINE_ERROR[] = "kestrix: %s\n";
static const char MSG_USAGE_HINT[] = "Run 'kestrix --help' for the commands and options.\n";
static const char MSG_NO_COMMAND[] = "kestrix: no command given\n";
static const char MSG_BAD_COMMAND[] = "kestrix: unknown command '%s'\n";
static const char MSG_BAD_ARG_COUNT[] = "kestrix %s: expected %s\n";
static const char MSG_NOT_FOR_COMMAND[] = "kestrix %s: option --%s does not apply to this command\n";
static const char MSG_BAD_NUMBER[] = "kestrix: --%s needs a number, got '%s'\n";
static const char MSG_OUT_OF_RANGE[] = "kestrix: --%s must be %s, got '%s'\n";
static const char MSG_BAD_CHOICE[] = "kestrix: --%s must be one of %s; got '%s'\n";
static const char MSG_ENGINE_OPTION[] = "kestrix: --%s\n";   /* the library's text after the dashes */
static const char MSG_BLEND_PERCENT[] = "kestrix: note: --blend is a percentage: %g keeps %g %% of the processed frame (--blend 50 is half)\n";
static const char MSG_NO_MODE[] = "kestrix %s: --mode is required\n";
static const char MSG_BAD_MAP[] = "kestrix: --map needs REF=SOURCE (two image paths), got '%s'\n";
static const char MSG_TOO_MANY[] = "kestrix: --%s is given more than %d times\n";
static const char MSG_DRAWN[] = "drew %d faces into %s\n";
static const char MSG_CANNOT_WRITE[] = "kestrix: cannot write image '%s'\n";
static const char MSG_NO_REFERENCE[] = "kestrix %s: --reference-position and --reference-distance need --reference\n";
static const char MSG_BAD_TIME[] = "kestrix %s: --%s expects seconds (12.5) or a frame number (300f), got '%s'\n";
static const char MSG_SAME_FILE[] = "kestrix %s: the output '%s' is the input '%s'; choose another output, or pass --in-place\n";
static const char MSG_DETECT_FAILED[] = "kestrix: cannot detect faces in '%s': %s\n";
static const char MSG_NO_MEMORY[] = "kestrix: out of memory\n";
static const char MSG_MKDIR[] = "kestrix: cannot create directory '%s': %s\n";
static const char MSG_TEMP_FILE[] = "kestrix: cannot create a scratch file beside '%s': %s\n";
static const char MSG_MODEL_MISSING[] = "kestrix %s: %s needs the %s model %s in %s\n";
static const char MSG_NO_FACE_HINT[] = "kestrix: hint: the detector keeps faces scoring %g or more (set it with --score)";
static const char MSG_OTHER_DETECTORS[] = "; other detector files in %s: %s (--detector %s)";
static const char MSG_NO_OTHER_DETECTOR[] = "; no other detector file is in %s";
static const char MSG_SCALE_HINT[] = "kestrix: hint: %s is not in %s, but %s is: try --scale %s\n";
static const char MSG_WROTE[] = "wrote %s\n";
static const char MSG_DIR_DONE[] = "kestrix: %" PRId64 " frames written to %s\n";
static const char MSG_DIR_CANCELLED[] = "kestrix: cancelled, %" PRId64 " of %" PRId64 " frames written to %s\n";
static const char MSG_VIDEO_CANCELLED[] = "kestrix: cancelled; %s is playable and holds the first %" PRId64 " frames\n";
static const char MSG_OPTIONAL_MISSING[] = "optional models not found: %s\n";
static const char MSG_VERSION[] = "kestrix %s\nONNX Runtime %s\n";
static const char MSG_VERBOSE_QUIET[] = "kestrix: --verbose and --quiet exclude each other\n";
static const char MSG_STOPPING[] = "kestrix: stopping after the current frame (Ctrl-C again quits at once)\n";
static const char MSG_PROGRESS[] = "kestrix: %" PRId64 "/%" PRId64 " frames, %s, %s left\n";
static const char MSG_LISTING[] = "listing frames...";
static const char MSG_OPENING[] = "opening the video...";
static const char MSG_NO_FACE_PREFIX[] = "No face detected";
static const char MSG_MODELS_PREFIX[] = "models directory ";
static const char MSG_MODELS_HINT[] = "kestrix: %s; pass --models or set %s\n";
static const char MSG_MODELS_DIR[] = "kestrix: cannot open model directory '%s': %s\n";

/* ---- Options ------------------------------------------------------------------------------ */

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

static const char *const SCALE_NAMES[] = {"2", "4", NULL};
/* The frame-directory modes by name, in the library's numbering. */
static const char *const MODE_NAMES[] = {"enhance", "colorize", "upscale", NULL};

#define FLAG(n, all, help) {n, 0, KIND_FLAG, all, 0, 0, END_NONE, END_NONE, NULL, NULL, help, NULL}
#define SHORT_FLAG(n, s, all, help) {n, s, KIND_FLAG, all, 0, 0, END_NONE, END_NONE, NULL, NULL, help, NULL}
#define TEXT(n, all, arg, help, def) {n, 0, KIND_TEXT, all, 0, 0, END_NONE, END_NONE, NULL, arg, help, def}
#define CHOICE(n, all, list, arg, help, def) {n, 0, KIND_CHOICE, all, 0, 0, END_NONE, END_NONE, list, arg, help, def}
#define NUMBER(n, kind, all, lo, lo_end, hi, hi_end, arg, help, def) \
    {n, 0, kind, all, lo, hi, lo_end, hi_end, NULL, arg, help, def}
#define ENGINE(n, all, arg) {n, 0, KIND_ENGINE, all, 0, 0, END_NONE, END_NONE, NULL, arg, NULL, NULL}

static const option_spec OPTION_SPECS[OPT_COUNT] = {
    [OPT_MODELS] = TEXT("models", 1, "DIR", "model directory", "$KESTRIX_MODELS, then ./models"),
    [OPT_DETECTOR] = ENGINE("detector", 1, "NAME"),
    [OPT_SWAPPER] = ENGINE("swapper", 1, "NAME"),
    [OPT_ENHANCER] = ENGINE("enhancer", 1, "NAME"),
    [OPT_SCORE] = ENGINE("score", 1, "S"),
    [OPT_ENHANCER_BLEND] = ENGINE("enhancer-blend", 1, "F"),
    [OPT_MASK_BLUR] = ENGINE("mask-blur", 1, "F"),
    [OPT_MASK_PADDING] = ENGINE("mask-padding", 1, "T,R,B,L"),
    [OPT_THREADS] = ENGINE("threads", 1, "N"),
    [OPT_QUALITY] = ENGINE("quality", 1, "Q"),
    [OPT_MAX_PIXELS] = ENGINE("max-pixels", 1, "N"),
    [OPT_LITE] = FLAG("lite", 1, "load without recognizer and swapper (what every command that does "
                                    "not swap does anyway); swap commands then fail"),
    [OPT_VERBOSE] = SHORT_FLAG("verbose", 'v', 1, "also show every line the library writes (what it loaded and did)"),
    [OPT_QUIET] = SHORT_FLAG("quiet", 'q', 1, "errors only: no warnings, notes or progress"),
    [OPT_VERSION] = FLAG("version", 1, "print the library's and ONNX Runtime's versions"),
    [OPT_HELP] = SHORT_FLAG("help", 'h', 1, "help; after a command, that command's help"),
    [OPT_BLEND] = NUMBER("blend", KIND_FLOAT, 0, 0, END_CLOSED, 100, END_CLOSED, "P",
                         "share of the processed frame in the result, in percent", "100"),
    [OPT_SCALE] = CHOICE("scale", 0, SCALE_NAMES, "N", "enlargement factor",
                         "the factor whose model alone is present, else 2"),
    [OPT_MODE] = CHOICE("mode", 0, MODE_NAMES, "M", "the frame job, required", NULL),
    [OPT_ENHANCE] = FLAG("enhance", 0, "also restore the swapped faces with the face enhancer"),
    [OPT_REFERENCE] = TEXT("reference", 0, "IMG", "swap only into faces like a face of IMG", NULL),
    [OPT_REFERENCE_POSITION] = NUMBER("reference-position", KIND_INT, 0, 0, END_CLOSED, 0, END_NONE, "N",
                                      "which face of IMG, 0 = most confident", "0"),
    [OPT_REFERENCE_DISTANCE] = ENGINE("reference-distance", 0, "D"),
    [OPT_EMBEDDING] = FLAG("embedding", 0, "add each face's 512-value identity embedding (needs "
                                              "the recognizer)"),
    [OPT_IN_PLACE] = FLAG("in-place", 0, "allow the output to be an input (the same file, or the "
                                            "frames directory itself)"),
    [OPT_OUT_DIR] = TEXT("out-dir", 0, "DIR", "several targets in one run: each result goes into DIR under "
                                              "its own name (images and videos mixed)", NULL),
    [OPT_CODEC] = ENGINE("codec", 0, "NAME"),
    [OPT_CRF] = ENGINE("crf", 0, "N"),
    [OPT_PRESET] = ENGINE("preset", 0, "NAME"),
    [OPT_START] = TEXT("start", 0, "T", "only from this time: seconds (12.5), or a frame number (300f)", NULL),
    [OPT_END] = TEXT("end", 0, "T", "only up to this time (not included), as --start", NULL),
    [OPT_SIZE] = TEXT("size", 0, "SIZE", "live: WIDTHxHEIGHT, the capture size asked of a device and the size "
                                        "frames are processed at", "the input's"),
    [OPT_FPS] = NUMBER("fps", KIND_FLOAT, 0, 0, END_OPEN, 1000, END_CLOSED, "N",
                       "live: capture rate asked of a device; other inputs are thinned to it", "the input's"),
    [OPT_TIMEOUT] = NUMBER("timeout", KIND_FLOAT, 0, 0, END_OPEN, 86400, END_CLOSED, "S",
                           "live: seconds without input before the job fails", "10"),
    [OPT_HOST] = TEXT("host", 0, "H", "address to listen on; any but loopback needs a token", "127.0.0.1"),
    [OPT_PORT] = NUMBER("port", KIND_INT, 0, 0, END_CLOSED, 65535, END_CLOSED, "P",
                        "port to listen on, 0 = any free port", "8080"),
    [OPT_TOKEN] = TEXT("token", 0, "T", "access token the page and the API need",
                       "none on loopback, else one generated and printed"),
    [OPT_JOBS] = NUMBER("jobs", KIND_INT, 0, 1, END_CLOSED, 64, END_CLOSED, "N", "jobs run side by side", "1"),
    [OPT_MAX_UPLOAD] = TEXT("max-upload", 0, "SIZE", "largest upload, bytes or with K, M or G", "1G"),
    [OPT_SMOOTHING] = ENGINE("smoothing", 0, "SWITCH"),
    [OPT_SMOOTHING_CUTOFF] = ENGINE("smoothing-cutoff", 0, "HZ"),
    [OPT_SMOOTHING_BETA] = ENGINE("smoothing-beta", 0, "B"),
    [OPT_COLOR_MATCH] = ENGINE("color-match", 0, "SWITCH"),
    [OPT_SOURCE] = TEXT("source", 0, "IMG", "another photo of the source person, repeatable: the mean of their "
                                            "identities is swapped in", NULL),
    [OPT_MAP] = TEXT("map", 0, "REF=SOURCE", "faces like REF's face get SOURCE's face, repeatable; faces like no "
                                             "REF stay as they are", NULL),
    [OPT_FACE] = NUMBER("face", KIND_INT, 0, 0, END_CLOSED, 0, END_NONE, "N",
                        "only face N of TARGET, as detect --draw numbers them", "every face"),
    [OPT_SOURCE_FACE] = NUMBER("source-face", KIND_INT, 0, 0, END_CLOSED, 0, END_NONE, "N",
                               "which face of each source photo, 0 = most confident", "0"),
    [OPT_DRAW] = TEXT("draw", 0, "OUT", "also write IMAGE with each face's box, points and index into OUT", NULL),
    [OPT_REFERENCE_HYSTERESIS] = ENGINE("reference-hysteresis", 0, "D"),
};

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

static int given(const options *o, enum option_id id) { return (o->seen & BIT(id)) != 0; }

/* A choice or engine option's text, or `fallback` when it was not given. */
static const char *choice_text(const options *o, enum option_id id, const char *fallback) {
    if (!given(o, id)) return fallback;
    return OPTION_SPECS[id].kind == KIND_ENGINE ? o->v[id].text : OPTION_SPECS[id].choices[o->v[id].integer];
}

/* The library's row of an engine option. */
static const kestrix_option *engine_option(const char *name) {
    for (int i = 0; i < kestrix_option_count(); ++i)
        if (strcmp(kestrix_option_name(i), name) == 0) return kestrix_option_at(i);
    return NULL;
}

/* The names a choice option of the library allows, split from its "a, b, c" list into
 * `storage`; returns how many (at most `max`). */
static int library_choices(const char *option, const char **out, int max, char *storage, size_t size) {
    const kestrix_option *row = engine_option(option);
    snprintf(storage, size, "%s", row ? row->allowed : "");
    int n = 0;
    for (char *save = NULL, *t = strtok_r(storage, ", ", &save); t && n < max; t = strtok_r(NULL, ", ", &save))
        out[n++] = t;
    return n;
}

/* ---- Output -------------------------------------------------------------------------------- */

/* Standard error carries this program's lines, the library's and the progress bar. One lock
 * keeps them whole: the library writes from its worker threads while the monitor draws. */
static pthread_mutex_t g_ui_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_level = KESTRIX_LOG_WARNING;    /* the most detailed level shown, set by -v/-q */
static char g_bar_text[LINE_MAX_CLI];        /* the bar on screen, redrawn below every line */
static int g_bar_shown;

/* Writes whole lines above the bar, then puts the bar back; the caller holds g_ui_lock. */
static void ui_write_locked(const char *text) {
    if (g_bar_shown) fputs("\r\033[K", stderr);
    fputs(text, stderr);
    if (g_bar_shown) fputs(g_bar_text, stderr);
    fflush(stderr);
}

static void vsay(const char *fmt, va_list ap) {
    char text[LINE_MAX_CLI];
    vsnprintf(text, sizeof text, fmt, ap);
    pthread_mutex_lock(&g_ui_lock);
    ui_write_locked(text);
    pthread_mutex_unlock(&g_ui_lock);
}

/* An error or a result: shown at every level. */
static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsay(fmt, ap);
    va_end(ap);
}

/* A warning of this program's own: hidden by --quiet, as the library's are. */
static void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void note(const char *fmt, ...) {
    if (g_level < KESTRIX_LOG_WARNING) return;
    va_list ap;
    va_start(ap, fmt);
    vsay(fmt, ap);
    va_end(ap);
}

/* The library's log hook: its lines at the chosen level and above, one at a time. */
static void on_library_line(int level, const char *line, void *user) {
    (void)user;
    if (level <= g_level) say("%s\n", line);
}

/* ---- Model files --------------------------------------------------------------------------- */

static int file_exists(const char *dir, const char *file) {
    char path[PATH_MAX_CLI];
    int n = snprintf(path, sizeof path, "%s/%s", dir, file);
    struct stat st;
    return n > 0 && (size_t)n < sizeof path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* The detectors in the order init tries their files: the chosen one, then the others. */
static int detector_order(const options *o, const char *files[3], const char *names[3]) {
    static char storage[128];
    const char *all[3];
    const int count = library_choices("detector", all, 3, storage, sizeof storage);
    const char *first = kestrix_model_file("detector", choice_text(o, OPT_DETECTOR, NULL));
    int n = 0;
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < count && n < 3; ++i) {
            const char *file = kestrix_model_file("detector", all[i]);
            if ((strcmp(file, first) == 0) != (pass == 0)) continue;
            files[n] = file;
            names[n++] = all[i];
        }
    return n;
}

/* After a missed face: the threshold in use and the other detector files the user could try. */
static void no_face_hint(const options *o) {
    const char *files[3], *names[3];
    int n = detector_order(o, files, names), used = -1;
    for (int i = 0; i < n && used < 0; ++i)
        if (file_exists(o->models, files[i])) used = i;
    char others[256] = "", other_names[128] = "";
    for (int i = used + 1; i < n && used >= 0; ++i) {
        if (!file_exists(o->models, files[i])) continue;
        size_t len = strlen(others), nlen = strlen(other_names);
        snprintf(others + len, sizeof others - len, "%s%s", len ? ", " : "", files[i]);
        snprintf(other_names + nlen, sizeof other_names - nlen, "%s%s", nlen ? " or " : "", names[i]);
    }
    char hint[LINE_MAX_CLI];
    int len = snprintf(hint, sizeof hint, MSG_NO_FACE_HINT, kx_get_detector_score());
    if (len >= 0 && (size_t)len < sizeof hint) {
        if (others[0]) snprintf(hint + len, sizeof hint - len, MSG_OTHER_DETECTORS, o->models, others, other_names);
        else snprintf(hint + len, sizeof hint - len, MSG_NO_OTHER_DETECTOR, o->models);
    }
    say("%s\n", hint);   /* one write: a line never breaks around the progress bar */
}

/* The library's reason, and for a missed face what the user can change. */
static int engine_failed_in(const options *o) {
    const char *error = kestrix_get_error();
    if (kestrix_error_code() == KESTRIX_E_NOT_FOUND && strncmp(error, MSG_MODELS_PREFIX, strlen(MSG_MODELS_PREFIX)) == 0)
        say(MSG_MODELS_HINT, error, MODEL_DIR_VARIABLE);
    else
        say(MSG_ENGINE_ERROR, error);
    if (o && strncmp(error, MSG_NO_FACE_PREFIX, strlen(MSG_NO_FACE_PREFIX)) == 0) no_face_hint(o);
    return EXIT_FAILED;
}

static int engine_failed(void) { return engine_failed_in(NULL); }

/* ---- Command table ------------------------------------------------------------------------- */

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

static int cmd_detect(const options *o, char **args);
static int cmd_swap(const options *o, char **args);
static int cmd_blend(const options *o, char **args);
static int cmd_enhance(const options *o, char **args);
static int cmd_colorize(const options *o, char **args);
static int cmd_upscale(const options *o, char **args);
static int cmd_swap_dir(const options *o, char **args);
static int cmd_frames_dir(const options *o, char **args);
static int cmd_swap_video(const options *o, char **args);
static int cmd_frames_video(const options *o, char **args);
static int cmd_models(const options *o, char **args);
static int cmd_swap_live(const options *o, char **args);
static int cmd_frames_live(const options *o, char **args);
static int cmd_devices(const options *o, char **args);
static int cmd_serve(const options *o, char **args);

#define VIDEO_OPTIONS (BIT(OPT_CODEC) | BIT(OPT_CRF) | BIT(OPT_PRESET) | BIT(OPT_IN_PLACE) | BIT(OPT_START) | BIT(OPT_END))
/* swap, enhance, colorize and upscale over several targets, images and videos mixed. */
#define BATCH_OPTIONS (BIT(OPT_OUT_DIR) | BIT(OPT_CODEC) | BIT(OPT_CRF) | BIT(OPT_PRESET))
/* The sources and faces a swap may choose. */
#define SOURCE_CHOICES (BIT(OPT_SOURCE) | BIT(OPT_MAP) | BIT(OPT_SOURCE_FACE) | BIT(OPT_COLOR_MATCH))
#define IMAGE_CHOICES (SOURCE_CHOICES | BIT(OPT_FACE) | BIT(OPT_REFERENCE) | BIT(OPT_REFERENCE_POSITION) | \
                       BIT(OPT_REFERENCE_DISTANCE))
/* The face tracks of the video, directory and live swaps. */
#define TRACKING (BIT(OPT_SMOOTHING) | BIT(OPT_SMOOTHING_CUTOFF) | BIT(OPT_SMOOTHING_BETA) | BIT(OPT_REFERENCE_HYSTERESIS))
#define TRACK_OPTIONS (SOURCE_CHOICES | TRACKING)

static const command COMMANDS[] = {
    {"detect", "IMAGE", 1, BIT(OPT_EMBEDDING) | BIT(OPT_DRAW), -1, cmd_detect, "print the faces of IMAGE as JSON",
     "Detects the faces of IMAGE (detector input 640, the --score threshold), runs the\n"
     "68-point landmarker on each, and prints one JSON object on standard output: the image\n"
     "size, count, and per face its box [x1,y1,x2,y2], score, the detector's five key points\n"
     "kps, the five alignment points kps5, the 68 points landmarks68 and landmark_confidence\n"
     "(null without the landmarker model), and with --embedding the 512 values embedding.\n"
     "--draw OUT also writes IMAGE with each face's box, alignment points and index: the\n"
     "index is the face's position in the list, the N of swap --face N.\n"},
    {"swap", "SOURCE TARGET OUTPUT", 3, BIT(OPT_ENHANCE) | BIT(OPT_IN_PLACE) | IMAGE_CHOICES | BATCH_OPTIONS, 2, cmd_swap,
     "swap the face of SOURCE into every face of TARGET",
     "Swaps the most confident face of SOURCE into every face of TARGET and writes OUTPUT\n"
     "(.jpg/.jpeg JPEG, .bmp BMP, anything else PNG). Needs the recognizer and the swapper.\n"
     "--face N swaps face N alone; --reference IMG the faces like IMG's; --map REF=SOURCE\n"
     "gives each face the source of the reference it is like.\n"},
    {"blend", "SOURCE TARGET OUTPUT", 3, BIT(OPT_IN_PLACE) | IMAGE_CHOICES, 2, cmd_blend,
     "swap with a softer mask edge (mask blur 0.5)",
     "As swap, with the mask blur set to 0.5 for this job.\n"},
    {"enhance", "INPUT OUTPUT", 2, BIT(OPT_IN_PLACE) | BATCH_OPTIONS, 1, cmd_enhance, "restore every face of INPUT",
     "Restores every face of INPUT with the face enhancer and writes OUTPUT; the restored\n"
     "face is mixed with the original by --enhancer-blend. Fails when INPUT has no face.\n"},
    {"colorize", "INPUT OUTPUT", 2, BIT(OPT_BLEND) | BIT(OPT_IN_PLACE) | BATCH_OPTIONS, 1, cmd_colorize,
     "colorize a frame", "Colorizes INPUT into OUTPUT.\n"},
    {"upscale", "INPUT OUTPUT", 2, BIT(OPT_SCALE) | BIT(OPT_BLEND) | BIT(OPT_IN_PLACE) | BATCH_OPTIONS, 1,
     cmd_upscale, "enlarge a frame 2 or 4 times",
     "Enlarges INPUT with the frame upscaler into OUTPUT; --blend mixes it with a linear\n"
     "resize.\n"},
    {"swap-dir", "SOURCE FRAMES_DIR OUT_DIR", 3,
     BIT(OPT_ENHANCE) | BIT(OPT_REFERENCE) | BIT(OPT_REFERENCE_POSITION) |
         BIT(OPT_REFERENCE_DISTANCE) | BIT(OPT_IN_PLACE) | TRACK_OPTIONS,
     2, cmd_swap_dir, "swap the face of SOURCE into every frame of a directory",
     "Swaps the face of SOURCE into every frame file (.png .jpg .jpeg .bmp) of FRAMES_DIR, in\n"
     "name order, writing each under its own name into OUT_DIR (created when missing).\n"
     "Faces are followed from frame to frame: their points are smoothed (--smoothing), a\n"
     "face missed for a frame or two is still swapped, a matched face stays matched.\n"
     "Shows progress; Ctrl-C stops after the current frame.\n"},
    {"frames-dir", "FRAMES_DIR OUT_DIR", 2,
     BIT(OPT_MODE) | BIT(OPT_SCALE) | BIT(OPT_BLEND) | BIT(OPT_IN_PLACE), 1, cmd_frames_dir,
     "enhance, colorize or upscale every frame of a directory",
     "Applies one frame job to every frame file of FRAMES_DIR, in name order, writing each\n"
     "under its own name into OUT_DIR (created when missing). A frame whose job fails is\n"
     "copied through. Shows progress; Ctrl-C stops after the current frame.\n"},
    {"swap-video", "SOURCE INPUT OUTPUT", 3,
     BIT(OPT_ENHANCE) | BIT(OPT_REFERENCE) | BIT(OPT_REFERENCE_POSITION) |
         BIT(OPT_REFERENCE_DISTANCE) | VIDEO_OPTIONS | TRACK_OPTIONS,
     2, cmd_swap_video, "swap the face of SOURCE into every frame of a video file",
     "Swaps the face of SOURCE into every frame of the video INPUT and writes the video\n"
     "OUTPUT (.mp4 .mkv .mov: H.264; .webm: VP9), keeping the timing and the sound. The\n"
     "output appears under its name once complete. Faces are followed as in swap-dir. Shows\n"
     "progress; Ctrl-C stops after the current frame and leaves a shorter, playable OUTPUT.\n"},
    {"frames-video", "INPUT OUTPUT", 2, BIT(OPT_MODE) | BIT(OPT_SCALE) | BIT(OPT_BLEND) | VIDEO_OPTIONS, 1,
     cmd_frames_video, "enhance, colorize or upscale every frame of a video file",
     "Applies one frame job to every frame of the video INPUT and writes the video OUTPUT\n"
     "(.mp4 .mkv .mov: H.264; .webm: VP9), keeping the timing and the sound; upscale\n"
     "enlarges the video. A frame whose job fails goes in as it came, and the job then\n"
     "reports the count. Shows progress; Ctrl-C stops after the current frame and leaves a\n"
     "shorter, playable OUTPUT.\n"},
    /* Live jobs: a camera, a stream or a pipe in; a virtual camera, a stream, a window or a file out. */
    {"swap-live", "SOURCE INPUT OUTPUT", 3,
     BIT(OPT_ENHANCE) | BIT(OPT_REFERENCE) | BIT(OPT_REFERENCE_POSITION) | BIT(OPT_REFERENCE_DISTANCE) |
         BIT(OPT_CODEC) | BIT(OPT_CRF) | BIT(OPT_SIZE) | BIT(OPT_FPS) | BIT(OPT_TIMEOUT) | TRACKING,
     -1, cmd_swap_live, "swap the face of SOURCE into a camera or a stream, live",
     "Swaps the face of SOURCE into every face of the frames of INPUT as they arrive and\n"
     "sends them to OUTPUT. INPUT: a camera /dev/videoN, a stream (udp:// rtp:// rtsp://\n"
     "srt:// tcp:// http://), - for standard input, x11grab::0.0 for the screen, or a file\n"
     "(read at its own rate). OUTPUT: a v4l2loopback device /dev/videoN (a virtual camera),\n"
     "a stream (udp:// srt:// tcp://: MPEG-TS; rtmp://: FLV), - for standard output (NUT),\n"
     "sdl:TITLE for a window, or a file by its extension; FORMAT:TARGET picks any FFmpeg\n"
     "format (mpegts:-). When processing falls behind, waiting frames are dropped. Prints\n"
     "the figures once a second and a summary; ends at the end of the input, after\n"
     "--timeout seconds of silence (an error), or at Ctrl-C.\n"},
    {"frames-live", "INPUT OUTPUT", 2,
     BIT(OPT_MODE) | BIT(OPT_SCALE) | BIT(OPT_BLEND) | BIT(OPT_CODEC) | BIT(OPT_CRF) | BIT(OPT_SIZE) |
         BIT(OPT_FPS) | BIT(OPT_TIMEOUT),
     -1, cmd_frames_live, "enhance, colorize or upscale a camera or a stream, live",
     "Applies one frame job to the frames of INPUT as they arrive and sends them to OUTPUT;\n"
     "inputs, outputs, drops, figures and ends as for swap-live.\n"},
    {"devices", "", 0, 0, -1, cmd_devices, "list the V4L2 cameras and virtual cameras",
     "Lists the V4L2 video devices: path, kind (camera, or loopback: a virtual camera that\n"
     "live jobs write into), name, driver and pixel formats.\n"},
    {"models", "", 0, 0, -1, cmd_models, "list the model files and the commands they allow",
     "Lists, for each module, the file it would load from the model directory, whether it is\n"
     "present, the inputs and outputs the file declares, and which commands are therefore\n"
     "available.\n"},
    {"serve", "", 0, BIT(OPT_HOST) | BIT(OPT_PORT) | BIT(OPT_TOKEN) | BIT(OPT_JOBS) | BIT(OPT_MAX_UPLOAD), -1,
     cmd_serve, "serve a web page and a JSON API for every job",
     "Loads the models of the model directory and serves them: open the printed URL for the\n"
     "page (pick photos, click a face, preview, run, download), or drive the JSON API under\n"
     "/api/ (README: \"The server\"). Listens on 127.0.0.1 unless --host says otherwise; any\n"
     "other address needs a token, which is printed in the URL. -v logs every request.\n"
     "Ctrl-C stops: running jobs are cancelled and the uploads removed.\n"},
};
enum { COMMAND_COUNT = sizeof COMMANDS / sizeof COMMANDS[0] };

/* ---- Help ---------------------------------------------------------------------------------- */

/* "[0, 1]", "(0, 1]", "0 or more": the range as the help and the errors write it. */
static void range_text(const option_spec *s, char *out, size_t size) {
    if (s->max_end == END_NONE) {
        snprintf(out, size, "%g or more", s->min);
        return;
    }
    snprintf(out, size, "%s%g, %g%s", s->min_end == END_OPEN ? "(" : "[", s->min, s->max,
             s->max_end == END_OPEN ? ")" : "]");
}

/* "a | b | c" of a choice option. */
static void choice_list(const option_spec *s, const char *sep, char *out, size_t size) {
    out[0] = '\0';
    for (int i = 0; s->choices[i]; ++i) {
        size_t len = strlen(out);
        snprintf(out + len, size - len, "%s%s", i ? sep : "", s->choices[i]);
    }
}

/* Writes `text` from column `col` on, wrapped at HELP_WIDTH and indented to HELP_COLUMN. */
static void print_wrapped(FILE *to, const char *text, int col) {
    while (*text) {
        const char *end = text + strlen(text), *cut = end;
        if (col + (int)(end - text) > HELP_WIDTH) {
            cut = text + (HELP_WIDTH - col);
            while (cut > text && *cut != ' ') --cut;
            if (cut == text) cut = strchr(text, ' ') ? strchr(text, ' ') : end;
        }
        fprintf(to, "%.*s", (int)(cut - text), text);
        text = *cut == ' ' ? cut + 1 : cut;
        if (*text) fprintf(to, "\n%*s", HELP_COLUMN, "");
        col = HELP_COLUMN;
    }
    fputc('\n', to);
}

static void print_option_help(FILE *to, enum option_id id) {
    const option_spec *s = &OPTION_SPECS[id];
    char head[64], flag[8] = "", text[1024], part[320];
    if (s->short_name) snprintf(flag, sizeof flag, "-%c, ", s->short_name);
    snprintf(head, sizeof head, "  %s--%s%s%s", flag, s->name, s->arg ? " " : "", s->arg ? s->arg : "");
    const kestrix_option *row = s->kind == KIND_ENGINE ? engine_option(s->name) : NULL;
    snprintf(text, sizeof text, "%s", row ? row->help : s->help);
    part[0] = '\0';
    if (row && strcmp(row->type, "choice") == 0) {
        snprintf(part, sizeof part, ": ");
        for (const char *c = row->allowed; *c && strlen(part) + 4 < sizeof part; ++c) {
            size_t len = strlen(part);
            if (c[0] == ',' && c[1] == ' ') {
                snprintf(part + len, sizeof part - len, " | ");
                ++c;
            } else {
                part[len] = *c;
                part[len + 1] = '\0';
            }
        }
    } else if (row) {
        snprintf(part, sizeof part, ", %s", row->allowed);
    } else if (s->kind == KIND_CHOICE) {
        char list[256];
        choice_list(s, " | ", list, sizeof list);
        snprintf(part, sizeof part, ": %s", list);
    } else if (s->kind == KIND_FLOAT || s->kind == KIND_INT) {
        char range[64];
        range_text(s, range, sizeof range);
        snprintf(part, sizeof part, ", %s", range);
    }
    size_t len = strlen(text);
    snprintf(text + len, sizeof text - len, "%s", part);
    const char *fallback = row ? (row->default_value[0] ? row->default_value : NULL) : s->fallback;
    if (fallback) {
        len = strlen(text);
        snprintf(text + len, sizeof text - len, " (default %s)", fallback);
    }
    int col = fprintf(to, "%s", head);
    if (col >= HELP_COLUMN - 1) {
        fprintf(to, "\n%*s", HELP_COLUMN, "");
    } else {
        fprintf(to, "%*s", HELP_COLUMN - col, "");
    }
    print_wrapped(to, text, HELP_COLUMN);
}

static void print_engine_help(FILE *to) {
    fprintf(to, "Options of every command:\n");
    for (int id = 0; id < OPT_COUNT; ++id)
        if (OPTION_SPECS[id].scope_all) print_option_help(to, (enum option_id)id);
}

static void print_program_help(FILE *to) {
    fprintf(to, "usage: kestrix COMMAND ARGS... [options]\n\n"
                "Face swap, face restoration, colorization and upscaling of image and video\n"
                "files with the kestrix library and the ONNX models of a model directory.\n\n"
                "Commands:\n");
    for (int i = 0; i < COMMAND_COUNT; ++i) {
        char head[64];
        snprintf(head, sizeof head, "%s%s%s", COMMANDS[i].name, COMMANDS[i].nargs ? " " : "",
                 COMMANDS[i].synopsis);
        fprintf(to, "  %-36s %s\n", head, COMMANDS[i].summary);
    }
    fprintf(to, "\nCommand options (see kestrix COMMAND --help):\n");
    for (int id = 0; id < OPT_COUNT; ++id)
        if (!OPTION_SPECS[id].scope_all) print_option_help(to, (enum option_id)id);
    fprintf(to, "\n");
    print_engine_help(to);
    fprintf(to, "\nMessages: errors and warnings by default; -v adds every library line, -q\n"
                "leaves errors only. Exit status: 0 done, 1 the job failed (the reason is\n"
                "printed), 2 bad command line, 130 a directory or video job was cancelled with\n"
                "Ctrl-C.\n");
}

static void print_command_help(const command *c, FILE *to) {
    fprintf(to, "usage: kestrix %s%s%s [options]\n\n%s", c->name, c->nargs ? " " : "", c->synopsis,
            c->details);
    if (c->options) {
        fprintf(to, "\nOptions of this command:\n");
        for (int id = 0; id < OPT_COUNT; ++id)
            if (c->options & BIT(id)) print_option_help(to, (enum option_id)id);
    }
    fprintf(to, "\n");
    print_engine_help(to);
}

static const command *find_command(const char *name) {
    for (int i = 0; i < COMMAND_COUNT; ++i)
        if (strcmp(COMMANDS[i].name, name) == 0) return &COMMANDS[i];
    return NULL;
}

/* ---- Parsing ------------------------------------------------------------------------------- */

static int in_range(const option_spec *s, double v) {
    if (s->min_end == END_CLOSED ? v < s->min : s->min_end == END_OPEN ? v <= s->min : 0) return 0;
    if (s->max_end == END_CLOSED ? v > s->max : s->max_end == END_OPEN ? v >= s->max : 0) return 0;
    return 1;
}

static int out_of_range(const option_spec *s, const char *text) {
    char range[64], phrase[80];
    range_text(s, range, sizeof range);
    snprintf(phrase, sizeof phrase, "%s%s", s->max_end == END_NONE ? "" : "in ", range);
    say(MSG_OUT_OF_RANGE, s->name, phrase, text);
    return -1;
}

/* A whole decimal number; integers must also be whole. */
static int parse_number(const option_spec *s, const char *text, double *out) {
    char *end = NULL;
    errno = 0;
    double v = s->kind == KIND_INT ? (double)strtol(text, &end, 10) : strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !isfinite(v) ||
        (s->kind == KIND_INT && (v < INT32_MIN || v > INT32_MAX))) {
        say(MSG_BAD_NUMBER, s->name, text);
        return -1;
    }
    *out = v;
    return 0;
}

static int parse_value(enum option_id id, const char *text, option_value *value) {
    const option_spec *s = &OPTION_SPECS[id];
    double v = 0;
    switch (s->kind) {
    case KIND_FLAG: return 0;
    case KIND_TEXT: value->text = text; return 0;
    case KIND_CHOICE:
        for (int i = 0; s->choices[i]; ++i)
            if (strcmp(s->choices[i], text) == 0) {
                value->integer = i;
                return 0;
            }
        {
            char list[256];
            choice_list(s, ", ", list, sizeof list);
            say(MSG_BAD_CHOICE, s->name, list, text);
        }
        return -1;
    case KIND_FLOAT:
        if (parse_number(s, text, &v) != 0) return -1;
        if (!in_range(s, v)) return out_of_range(s, text);
        value->number = v;
        return 0;
    case KIND_INT:
        if (parse_number(s, text, &v) != 0) return -1;
        if (!in_range(s, v)) return out_of_range(s, text);
        value->integer = (int)v;
        return 0;
    case KIND_ENGINE:
        /* The default engine takes the value now (init keeps it); the library says what is allowed. */
        if (kestrix_engine_set_option(NULL, s->name, text) != 0) {
            say(MSG_ENGINE_OPTION, kestrix_get_error());
            return -1;
        }
        value->text = text;
        return 0;
    }
    return -1;
}

/* Reads every option wherever it stands; the non-options are left at argv[optind..]. */
static int parse_options(int argc, char **argv, options *o) {
    enum { LONG_BASE = 256 };      /* getopt_long values above the character range */
    struct option long_options[OPT_COUNT + 1];
    char short_options[2 * OPT_COUNT + 1];
    size_t n_short = 0;
    for (int id = 0; id < OPT_COUNT; ++id) {
        const option_spec *s = &OPTION_SPECS[id];
        long_options[id] = (struct option){s->name, s->kind == KIND_FLAG ? no_argument : required_argument,
                                           NULL, LONG_BASE + id};
        if (s->short_name) {
            short_options[n_short++] = s->short_name;
            if (s->kind != KIND_FLAG) short_options[n_short++] = ':';
        }
    }
    long_options[OPT_COUNT] = (struct option){NULL, 0, NULL, 0};
    short_options[n_short] = '\0';

    int c;
    while ((c = getopt_long(argc, argv, short_options, long_options, NULL)) != -1) {
        int id = c - LONG_BASE;
        for (int k = 0; k < OPT_COUNT && c < LONG_BASE; ++k)
            if (OPTION_SPECS[k].short_name == c) id = k;
        if (id < 0 || id >= OPT_COUNT) return -1;   /* getopt_long has named the option */
        if (parse_value((enum option_id)id, optarg, &o->v[id]) != 0) return -1;
        if ((id == OPT_SOURCE && o->source_count >= LIST_MAX - 1) || (id == OPT_MAP && o->map_count >= LIST_MAX)) {
            say(MSG_TOO_MANY, OPTION_SPECS[id].name, id == OPT_SOURCE ? LIST_MAX - 1 : LIST_MAX);
            return -1;
        }
        if (id == OPT_SOURCE) o->sources[1 + o->source_count++] = optarg;
        if (id == OPT_MAP) {
            char *text = o->map_text[o->map_count];
            snprintf(text, PATH_MAX_CLI, "%s", optarg);
            char *eq = strchr(text, '=');
            if (!eq || eq == text || !eq[1] || strlen(optarg) >= PATH_MAX_CLI) {
                say(MSG_BAD_MAP, optarg);
                return -1;
            }
            *eq = '\0';
            o->map_refs[o->map_count] = text;
            o->map_sources[o->map_count++] = eq + 1;
        }
        o->seen |= BIT(id);
    }
    if (given(o, OPT_MODELS)) o->models = o->v[OPT_MODELS].text;
    return 0;
}

/* ---- Engine -------------------------------------------------------------------------------- */

/* The optional files that the models of `load` would use, absent from the model directory,
 * in one line: the library reports each of them only as news (-v). */
static void report_missing_optional(const options *o, int load) {
    struct stat dir;
    if (stat(o->models, &dir) != 0) return;   /* init says the directory itself is missing */
    const char *files[3];
    int n = 0;
    if (load & KESTRIX_LOAD_DETECTOR) files[n++] = kestrix_model_file("landmarker", NULL);
    if ((load & KESTRIX_LOAD_DETECTOR) && (load & KESTRIX_LOAD_SWAPPER)) {
        files[n++] = kestrix_model_file("occluder", NULL);   /* the swap's masks */
        files[n++] = kestrix_model_file("parser", NULL);
    }
    char list[LINE_MAX_CLI] = "";
    for (int i = 0; i < n; ++i) {
        if (file_exists(o->models, files[i])) continue;
        size_t len = strlen(list);
        snprintf(list + len, sizeof list - len, "%s%s", len ? ", " : "", files[i]);
    }
    if (list[0]) note(MSG_OPTIONAL_MISSING, list);
}

/* Name settings before init (init reads them), job settings after; `load` names the models
 * (KESTRIX_LOAD_* bits), so a command loads what its job uses and nothing else. */
static int start_engine_with(const options *o, int load) {
    /* The engine's options were set on the default engine as they were parsed.
     * The first detector file present in the order init tries them: init then loads it at
     * once, rather than warning about each absent file before it. */
    const char *files[3], *names[3];
    int n = detector_order(o, files, names);
    const char *detector = choice_text(o, OPT_DETECTOR, NULL);
    for (int i = 0; i < n; ++i)
        if (file_exists(o->models, files[i])) {
            detector = names[i];
            break;
        }
    if (detector) kestrix_set_detector(detector);
    report_missing_optional(o, load);
    return kestrix_init_models(o->models, load);
}

/* The swap commands' models: --lite leaves out the recognizer and the swapper. */
static int swap_models(const options *o, int enhance) {
    return KESTRIX_LOAD_DETECTOR | (given(o, OPT_LITE) ? 0 : KESTRIX_LOAD_SWAPPER) |
           (enhance ? KESTRIX_LOAD_ENHANCER : 0);
}

enum { MODE_ENHANCE = 0, MODE_COLORIZE = 1, MODE_UPSCALE = 2 };   /* MODE_NAMES' order */

/* The frame jobs' models; the upscalers load on use. */
static int frame_models(int mode) {
    return mode == MODE_ENHANCE ? KESTRIX_LOAD_DETECTOR | KESTRIX_LOAD_ENHANCER
         : mode == MODE_COLORIZE ? KESTRIX_LOAD_COLORIZER : 0;
}

/* 0 when `file` of `module` is in the model directory; else says what `what` needs, -1. */
static int require_model(const options *o, const char *command, const char *what,
                         const char *module, const char *file) {
    if (file && file_exists(o->models, file)) return 0;
    say(MSG_MODEL_MISSING, command, what, module, file ? file : "?", o->models);
    return -1;
}

static double blend_of(const options *o) { return given(o, OPT_BLEND) ? o->v[OPT_BLEND].number : 100.0; }

/* --scale, else the factor whose upscaler file is the only one present, else 2. */
static int scale_of(const options *o) {
    if (given(o, OPT_SCALE)) return atoi(SCALE_NAMES[o->v[OPT_SCALE].integer]);
    int have2 = file_exists(o->models, kestrix_model_file("upscaler", "2"));
    int have4 = file_exists(o->models, kestrix_model_file("upscaler", "4"));
    return have4 && !have2 ? 4 : 2;
}

/* When the upscaler of `scale` is missing and the other one is there, says so. */
static void scale_hint(const options *o, int scale) {
    const char *asked = scale == 4 ? "4" : "2", *other = scale == 4 ? "2" : "4";
    const char *asked_file = kestrix_model_file("upscaler", asked);
    const char *other_file = kestrix_model_file("upscaler", other);
    if (!file_exists(o->models, asked_file) && file_exists(o->models, other_file))
        say(MSG_SCALE_HINT, asked_file, o->models, other_file, other);
}

/* ---- Inputs are never outputs -------------------------------------------------------------- */

static int same_file(const char *a, const char *b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

/* Refuses an output that is one of the command's inputs (by device and inode), unless
 * --in-place: a job that overwrites its source loses it when the job goes wrong. */
static int check_outputs(const command *c, const options *o, char **args) {
    if (c->output < 0 || given(o, OPT_IN_PLACE)) return 0;
    for (int i = 0; i < c->output; ++i)
        if (same_file(args[c->output], args[i])) {
            say(MSG_SAME_FILE, c->name, args[c->output], args[i]);
            return -1;
        }
    if (given(o, OPT_REFERENCE) && same_file(args[c->output], o->v[OPT_REFERENCE].text)) {
        say(MSG_SAME_FILE, c->name, args[c->output], o->v[OPT_REFERENCE].text);
        return -1;
    }
    return 0;
}

/* ---- Single-image commands ----------------------------------------------------------------- */

/* The job parameters of a swap that chooses its sources or faces (--source, --map,
 * --source-face, --face, and for images --reference); 0 when it chooses none, and the session
 * functions serve it. `sources` receives SOURCE and the --source photos. */
static int swap_choices(const options *o, const char *source, const char **sources, int image,
                        kestrix_job_params *job) {
    kestrix_job_params_init(job);
    job->enhance = given(o, OPT_ENHANCE);
    if (o->source_count > 0) {
        sources[0] = source;
        for (int i = 1; i <= o->source_count; ++i) sources[i] = o->sources[i];
        job->source_paths = sources;
        job->source_count = 1 + o->source_count;
    }
    job->source_face = given(o, OPT_SOURCE_FACE) ? o->v[OPT_SOURCE_FACE].integer : 0;
    job->map_references = o->map_refs;
    job->map_sources = o->map_sources;
    job->map_count = o->map_count;
    job->face = given(o, OPT_FACE) ? o->v[OPT_FACE].integer : -1;
    if (given(o, OPT_REFERENCE)) {
        job->reference_path = o->v[OPT_REFERENCE].text;
        job->reference_face = o->v[OPT_REFERENCE_POSITION].integer;
    }
    return given(o, OPT_SOURCE) || given(o, OPT_MAP) || given(o, OPT_SOURCE_FACE) || given(o, OPT_FACE) ||
           (image && given(o, OPT_REFERENCE));
}

/* swap and blend of one image, through the job parameters when the command chooses faces. */
static int swap_image(const options *o, char **args, const char *output, int blend) {
    kestrix_job_params job;
    const char *sources[LIST_MAX];
    if (!swap_choices(o, args[0], sources, 1, &job))
        return blend ? face_blend(args[0], args[1], output) : face_swap(args[0], args[1], output);
    return blend ? kestrix_blend_file(NULL, args[0], args[1], output, &job)
                 : kestrix_swap_file(NULL, args[0], args[1], output, &job);
}

static int job_result(const options *o, int rc, const char *output) {
    if (rc != 0) return engine_failed_in(o);
    printf(MSG_WROTE, output);
    return EXIT_OK;
}

/* swap --enhance: the swap goes to a lossless scratch file beside OUTPUT, which the enhancer
 * then reads, so a JPEG output is encoded once. */
static int swap_then_enhance(const options *o, char **args) {
    char scratch[PATH_MAX_CLI];
    int n = snprintf(scratch, sizeof scratch, "%s.XXXXXX.png", args[2]);
    int fd = n > 0 && (size_t)n < sizeof scratch ? mkstemps(scratch, 4) : -1;
    if (fd < 0) {
        say(MSG_TEMP_FILE, args[2], n > 0 && (size_t)n < sizeof scratch ? strerror(errno) : "path too long");
        return EXIT_FAILED;
    }
    close(fd);
    int rc = swap_image(o, args, scratch, 0);
    if (rc == 0) rc = face_enhance(scratch, args[2]);
    int status = job_result(o, rc, args[2]);
    unlink(scratch);
    return status;
}

/* swap_then_enhance for a batch: 0 or -1, the reason in the library's text. */
static int swap_then_enhance_quiet(char **args) {
    char scratch[PATH_MAX_CLI];
    int n = snprintf(scratch, sizeof scratch, "%s.XXXXXX.png", args[2]);
    int fd = n > 0 && (size_t)n < sizeof scratch ? mkstemps(scratch, 4) : -1;
    if (fd < 0) return face_swap(args[0], args[1], args[2]);  /* no scratch file: the swap alone */
    close(fd);
    int rc = face_swap(args[0], args[1], scratch);
    if (rc == 0) rc = face_enhance(scratch, args[2]);
    unlink(scratch);
    return rc;
}

static int require_enhancer(const options *o, const char *command, const char *what) {
    return require_model(o, command, what, "face enhancer",
                         kestrix_model_file("enhancer", choice_text(o, OPT_ENHANCER, NULL)));
}

/* A frame job's model must be there: without it every frame would fail (or, for the face
 * enhancer, come out unchanged) while the job reported success. */
static int require_frame_model(const options *o, const char *command, int mode, int scale) {
    static const char *const WHAT[] = {"--mode enhance", "--mode colorize", "--mode upscale"};
    const char *what = strcmp(command, "enhance") == 0 || strcmp(command, "colorize") == 0
                           ? "this command" : WHAT[mode];
    if (mode == MODE_ENHANCE) return require_enhancer(o, command, what);
    if (mode == MODE_COLORIZE)
        return require_model(o, command, what, "colorizer", kestrix_model_file("colorizer", NULL));
    if (require_model(o, command, what, "frame upscaler",
                      kestrix_model_file("upscaler", scale == 4 ? "4" : "2")) == 0)
        return 0;
    scale_hint(o, scale);
    return -1;
}

/* --reference-position and --reference-distance mean nothing without --reference. */
static int reference_given(const options *o, const char *command) {
    if ((given(o, OPT_REFERENCE_POSITION) || given(o, OPT_REFERENCE_DISTANCE)) && !given(o, OPT_REFERENCE)) {
        say(MSG_NO_REFERENCE, command);
        return 0;
    }
    return 1;
}

static int cmd_swap(const options *o, char **args) {
    if (!reference_given(o, "swap")) return EXIT_USAGE;
    int enhance = given(o, OPT_ENHANCE);
    if (enhance && require_enhancer(o, "swap", "--enhance") != 0) return EXIT_FAILED;
    if (start_engine_with(o, swap_models(o, enhance)) != 0) return engine_failed();
    if (enhance) return swap_then_enhance(o, args);
    return job_result(o, swap_image(o, args, args[2], 0), args[2]);
}

static int cmd_blend(const options *o, char **args) {
    if (!reference_given(o, "blend")) return EXIT_USAGE;
    if (start_engine_with(o, swap_models(o, 0)) != 0) return engine_failed();
    return job_result(o, swap_image(o, args, args[2], 1), args[2]);
}

static int cmd_enhance(const options *o, char **args) {
    if (require_frame_model(o, "enhance", MODE_ENHANCE, 0) != 0) return EXIT_FAILED;
    if (start_engine_with(o, frame_models(MODE_ENHANCE)) != 0) return engine_failed();
    return job_result(o, face_enhance(args[0], args[1]), args[1]);
}

static int cmd_colorize(const options *o, char **args) {
    if (require_frame_model(o, "colorize", MODE_COLORIZE, 0) != 0) return EXIT_FAILED;
    if (start_engine_with(o, frame_models(MODE_COLORIZE)) != 0) return engine_failed();
    return job_result(o, frame_colorize(args[0], args[1], (float)blend_of(o)), args[1]);
}

static int cmd_upscale(const options *o, char **args) {
    if (start_engine_with(o, frame_models(MODE_UPSCALE)) != 0) return engine_failed();
    int scale = scale_of(o);
    int status = job_result(o, frame_upscale(args[0], args[1], scale, (float)blend_of(o)), args[1]);
    if (status != EXIT_OK) scale_hint(o, scale);
    return status;
}

/* ---- detect: JSON on standard output ------------------------------------------------------- */

static void print_json_string(const char *s) {
    putchar('"');
    for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
        if (*p == '"' || *p == '\\') printf("\\%c", *p);
        else if (*p < 0x20) printf("\\u%04x", *p);
        else putchar(*p);
    }
    putchar('"');
}

/* JSON has no NaN or infinity: such a value is null. */
static void print_json_number(const char *format, double v) {
    if (isfinite(v)) printf(format, v);
    else printf("null");
}

static void print_points(const char *key, const float *xy, int count) {
    printf("\"%s\": [", key);
    for (int i = 0; i < count; ++i) {
        printf("%s[", i ? ", " : "");
        print_json_number("%.2f", xy[2 * i]);
        printf(", ");
        print_json_number("%.2f", xy[2 * i + 1]);
        printf("]");
    }
    printf("]");
}

/* Landmarks stay all zero until the landmarker has run on the face. */
static int has_landmarks(const kx_face *face) {
    for (int i = 0; i < 2 * LANDMARK_POINTS; ++i)
        if (face->landmarks68[i] != 0.0f) return 1;
    return 0;
}

static void print_face(const kx_face *f, float landmark_confidence, int embedding) {
    printf("    {\"box\": [");
    for (int i = 0; i < 4; ++i) {
        printf("%s", i ? ", " : "");
        print_json_number("%.2f", f->box[i]);
    }
    printf("], \"score\": ");
    print_json_number("%.4f", f->score);
    printf(",\n     ");
    print_points("kps", f->kps, KEY_POINTS);
    printf(",\n     ");
    print_points("kps5", f->kps5, KEY_POINTS);
    printf(",\n     ");
    if (has_landmarks(f)) {
        print_points("landmarks68", f->landmarks68, LANDMARK_POINTS);
        printf(",\n     \"landmark_confidence\": ");
        print_json_number("%.4f", landmark_confidence);
    } else {
        printf("\"landmarks68\": null, \"landmark_confidence\": null");
    }
    if (embedding) {
        printf(",\n     \"embedding\": [");
        for (int i = 0; i < EMBEDDING_SIZE; ++i) {
            printf("%s", i ? ", " : "");
            print_json_number("%.7g", f->embedding[i]);
        }
        printf("]");
    }
    printf("}");
}

/* ---- detect --draw: the faces as the options number them ------------------------------------ */

enum { GLYPH_W = 3, GLYPH_H = 5 };
/* Digits 0-9, five rows of three pixels each (bit 2 is the left pixel). */
static const unsigned char DIGITS[10][GLYPH_H] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
static const unsigned char BOX_RGB[3] = {0, 255, 0}, POINT_RGB[3] = {255, 0, 0};
static const unsigned char LABEL_RGB[3] = {255, 255, 255}, LABEL_BACK_RGB[3] = {0, 0, 0};

/* Fills the rectangle [x0, x1) x [y0, y1), cut to the image. */
static void fill_rect(kx_image *im, int x0, int y0, int x1, int y1, const unsigned char *rgb) {
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > im->width) x1 = im->width;
    if (y1 > im->height) y1 = im->height;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) memcpy(im->data + ((size_t)y * im->width + x) * 3, rgb, 3);
}

/* Face `index`'s box, five alignment points and its number in the box's top-left corner, in
 * strokes that grow with the face. */
static void draw_face(kx_image *im, const kx_face *f, int index) {
    int x0 = (int)f->box[0], y0 = (int)f->box[1], x1 = (int)f->box[2], y1 = (int)f->box[3];
    int side = x1 - x0 > y1 - y0 ? x1 - x0 : y1 - y0;
    int line = side / 100 + 2, dot = side / 60 + 2, scale = side / 40 + 2;
    fill_rect(im, x0, y0, x1, y0 + line, BOX_RGB);
    fill_rect(im, x0, y1 - line, x1, y1, BOX_RGB);
    fill_rect(im, x0, y0, x0 + line, y1, BOX_RGB);
    fill_rect(im, x1 - line, y0, x1, y1, BOX_RGB);
    for (int k = 0; k < KEY_POINTS; ++k) {
        int px = (int)f->kps5[2 * k], py = (int)f->kps5[2 * k + 1];
        fill_rect(im, px - dot, py - dot, px + dot + 1, py + dot + 1, POINT_RGB);
    }
    char digits[16];
    int n = snprintf(digits, sizeof digits, "%d", index);
    int lx = x0 + line, ly = y0 + line, pad = scale;
    fill_rect(im, lx, ly, lx + n * (GLYPH_W + 1) * scale + pad, ly + GLYPH_H * scale + 2 * pad, LABEL_BACK_RGB);
    for (int c = 0; c < n; ++c)
        for (int gy = 0; gy < GLYPH_H; ++gy)
            for (int gx = 0; gx < GLYPH_W; ++gx)
                if (DIGITS[digits[c] - '0'][gy] & (4 >> gx)) {
                    int x = lx + pad + (c * (GLYPH_W + 1) + gx) * scale, y = ly + pad + gy * scale;
                    fill_rect(im, x, y, x + scale, y + scale, LABEL_RGB);
                }
}

/* IMAGE with every face drawn, written to `path`. 0, or the exit status. */
static int draw_faces(const kx_image *image, const kx_face_list *list, int count, const char *path) {
    kx_image *canvas = kx_image_clone(image);
    if (!canvas) {
        say(MSG_NO_MEMORY);
        return EXIT_FAILED;
    }
    for (int i = 0; i < count; ++i) draw_face(canvas, &list->faces[i], i);
    int rc = kx_image_save(canvas, path);
    kx_image_free(canvas);
    if (rc != 0) {
        say(MSG_CANNOT_WRITE, path);
        return EXIT_FAILED;
    }
    fprintf(stderr, MSG_DRAWN, count, path);
    return EXIT_OK;
}

static int cmd_detect(const options *o, char **args) {
    int embedding = given(o, OPT_EMBEDDING);
    if (embedding &&
        require_model(o, "detect", "--embedding", "face recognizer", kestrix_model_file("recognizer", NULL)) != 0)
        return EXIT_FAILED;
    /* Only what detect reports: the detector and landmarker, and the recognizer when asked. */
    if (start_engine_with(o, KESTRIX_LOAD_DETECTOR | (embedding ? KESTRIX_LOAD_RECOGNIZER : 0)) != 0)
        return engine_failed();
    kx_image *image = kx_image_load(args[0]);
    if (!image) {  /* the library's text names the file and the cause */
        say(MSG_ENGINE_ERROR, kestrix_get_error());
        return EXIT_FAILED;
    }
    kx_face_list *list = calloc(1, sizeof *list);   /* about 300 KB: not for the stack */
    if (!list) {
        kx_image_free(image);
        say(MSG_NO_MEMORY);
        return EXIT_FAILED;
    }
    int count = kx_detect_faces(image, DETECT_SIDE, list, kx_get_detector_score());
    if (count < 0) {
        say(MSG_DETECT_FAILED, args[0], kestrix_get_error());
        free(list);
        kx_image_free(image);
        return EXIT_FAILED;
    }
    int status = EXIT_OK;
    printf("{\"image\": ");
    print_json_string(args[0]);
    printf(", \"width\": %d, \"height\": %d, \"count\": %d,\n  \"faces\": [", image->width,
           image->height, count);
    for (int i = 0; i < count; ++i) {
        kx_face *face = &list->faces[i];
        float confidence = kx_detect_landmark68(image, face);
        if (embedding && kx_recognize_face(image, face) != 0) status = engine_failed();
        printf("%s\n", i ? "," : "");
        print_face(face, confidence, embedding);
    }
    printf("%s]}\n", count ? "\n  " : "");
    if (count == 0) no_face_hint(o);
    if (given(o, OPT_DRAW)) {
        int drawn = draw_faces(image, list, count, o->v[OPT_DRAW].text);
        if (status == EXIT_OK) status = drawn;
    }
    free(list);
    kx_image_free(image);
    return status;
}

/* ---- Directory and video jobs: progress and cancel from a second thread ------------------- */

static volatile sig_atomic_t g_interrupted;

/* Only the flag: the cancel call itself is made by the monitor thread. Ctrl-C and SIGTERM (a
 * service manager, `kill`) both end the job this way, so its file is finished, never left half
 * written under a temporary name. */
static void on_sigint(int signo) {
    (void)signo;
    g_interrupted = 1;
}

typedef struct frame_job {
    int64_t (*progress)(void);
    int64_t (*total)(void);
    void (*cancel)(void);
    const char *waiting;           /* shown until the total is known */
} frame_job;

static const frame_job SWAP_DIR_JOB = {face_swap_video_progress, face_swap_video_total,
                                       face_swap_video_cancel, MSG_LISTING};
static const frame_job FRAMES_DIR_JOB = {frame_process_video_progress, frame_process_video_total,
                                         frame_process_video_cancel, MSG_LISTING};
static const frame_job SWAP_VIDEO_JOB = {face_swap_video_progress, face_swap_video_total,
                                         face_swap_video_cancel, MSG_OPENING};
static const frame_job FRAMES_VIDEO_JOB = {frame_process_video_progress, frame_process_video_total,
                                           frame_process_video_cancel, MSG_OPENING};

/* The swap jobs that choose their sources run through the job parameters on the default
 * engine; their progress is the engine's latest job's. */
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

typedef struct monitor {
    const frame_job *job;
    int bar;                       /* standard error is a terminal: keep one bar line */
    int show;                      /* 0 under --quiet: no progress at all */
    atomic_int stop;               /* set by the main thread once the job has returned */
    int stopping_said;
    double start, last_line;
    int64_t last_done;
} monitor;

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Time left, always h:mm:ss so the field keeps its shape as it counts down. */
static void format_duration(double seconds, char *out, size_t size) {
    long s = (long)(seconds + 0.5);
    snprintf(out, size, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
}

/* Frames per second, or below one frame a second the seconds each frame takes. */
static void format_rate(int64_t done, double elapsed, char *out, size_t size) {
    if (done <= 0 || elapsed <= 0) snprintf(out, size, "? fps");
    else if ((double)done / elapsed < 1.0) snprintf(out, size, "%.1f s/frame", elapsed / (double)done);
    else snprintf(out, size, "%.1f fps", (double)done / elapsed);
}

static void draw_progress(monitor *m, int final) {
    if (!m->show) return;
    int64_t done = m->job->progress(), total = m->job->total();
    if (total > 0 && done > total) total = done;   /* a video's total may be an estimate */
    double t = now_seconds(), elapsed = t - m->start;
    char left[32] = "?", rate[32];
    format_rate(done, elapsed, rate, sizeof rate);
    if (done > 0 && elapsed > 0 && total >= done)
        format_duration((double)(total - done) * elapsed / (double)done, left, sizeof left);
    if (m->bar) {
        char text[LINE_MAX_CLI];
        if (total <= 0) {
            snprintf(text, sizeof text, "%s", m->job->waiting);
        } else {
            char cells[BAR_WIDTH + 1];
            int filled = (int)(BAR_WIDTH * done / total);
            for (int i = 0; i < BAR_WIDTH; ++i) cells[i] = i < filled ? '#' : '.';
            cells[BAR_WIDTH] = '\0';
            snprintf(text, sizeof text, "[%s] %" PRId64 "/%" PRId64 " frames  %s  %s left", cells, done,
                     total, rate, left);
        }
        pthread_mutex_lock(&g_ui_lock);
        snprintf(g_bar_text, sizeof g_bar_text, "%s", text);
        fprintf(stderr, "\r\033[K%s%s", g_bar_text, final ? "\n" : "");
        g_bar_shown = !final;
        fflush(stderr);
        pthread_mutex_unlock(&g_ui_lock);
    } else if (total > 0 && done > 0 && done != m->last_done && (final || t - m->last_line >= PLAIN_EVERY_S)) {
        say(MSG_PROGRESS, done, total, rate, left);
        m->last_line = t;
        m->last_done = done;
    }
}

static void *monitor_main(void *arg) {
    monitor *m = arg;
    while (!atomic_load(&m->stop)) {
        struct timespec pause = {0, POLL_MS * 1000000L};
        nanosleep(&pause, NULL);
        if (g_interrupted) {
            /* Repeated on every round: a cancel made before the job has started is wiped by
             * its start, so one call alone could be lost. */
            m->job->cancel();
            if (!m->stopping_said) {
                say(MSG_STOPPING);
                m->stopping_said = 1;
            }
        }
        draw_progress(m, 0);
    }
    draw_progress(m, 1);
    return NULL;
}

/* Runs `run` on this thread under the monitor; returns its 0 done / 1 cancelled / -1. */
static int watch_job(const frame_job *job, const options *o, char **args,
                     int (*run)(const options *, char **)) {
    monitor *m = calloc(1, sizeof *m);
    if (!m) {
        say(MSG_NO_MEMORY);
        return -1;
    }
    m->job = job;
    m->bar = isatty(STDERR_FILENO);
    m->show = g_level >= KESTRIX_LOG_WARNING;
    m->start = m->last_line = now_seconds();
    m->last_done = -1;

    g_interrupted = 0;
    struct sigaction sa, old_sa, old_term;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sa.sa_flags = SA_RESETHAND | SA_RESTART;   /* a second Ctrl-C ends the program */
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_sa);
    sigaction(SIGTERM, &sa, &old_term);

    pthread_t thread;
    int watching = pthread_create(&thread, NULL, monitor_main, m) == 0;
    int rc = run(o, args);
    atomic_store(&m->stop, 1);
    if (watching) pthread_join(thread, NULL);
    sigaction(SIGINT, &old_sa, NULL);
    sigaction(SIGTERM, &old_term, NULL);
    free(m);
    return rc;
}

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

/* The output directory must exist for the library; make it when it does not. */
static int ensure_directory(const char *path) {
    if (mkdir(path, 0777) == 0 || errno == EEXIST) return 0;
    say(MSG_MKDIR, path, strerror(errno));
    return -1;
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

/* The frame commands before their job: the mode, its model and the engine. */
static int start_frame_job(const options *o, const char *command) {
    if (!given(o, OPT_MODE)) {
        say(MSG_NO_MODE, command);
        return EXIT_USAGE;
    }
    int mode = o->v[OPT_MODE].integer;
    if (require_frame_model(o, command, mode, scale_of(o)) != 0) return EXIT_FAILED;
    if (start_engine_with(o, frame_models(mode)) != 0) return engine_failed();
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

static int64_t engine_job_done(void) {
    int64_t done = 0;
    kestrix_progress(NULL, &done, NULL);
    return done;
}
static int64_t engine_job_total(void) {
    int64_t total = 0;
    kestrix_progress(NULL, NULL, &total);
    return total;
}
static void engine_job_cancel(void) { kestrix_cancel(NULL); }
static const frame_job RANGE_VIDEO_JOB = {engine_job_done, engine_job_total, engine_job_cancel, MSG_OPENING};

static int run_swap_video(const options *o, char **args) {
    if (!ranged(o)) {
        if (g_swap_with_job) return kestrix_swap_video(NULL, args[0], args[1], args[2], &g_swap_job);
        return face_swap_video_file(args[1], args[2], given(o, OPT_ENHANCE));
    }
    kestrix_job_params job;
    if (range_job(o, "swap-video", &job) != EXIT_OK) return -2;
    job.enhance = given(o, OPT_ENHANCE);
    if (given(o, OPT_REFERENCE)) {
        job.reference_path = o->v[OPT_REFERENCE].text;
        job.reference_face = o->v[OPT_REFERENCE_POSITION].integer;
        if (given(o, OPT_REFERENCE_DISTANCE)) job.reference_distance = (float)atof(o->v[OPT_REFERENCE_DISTANCE].text);
    }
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

static int cmd_swap_dir(const options *o, char **args) {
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

static int cmd_frames_dir(const options *o, char **args) {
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

static int cmd_swap_video(const options *o, char **args) {
    if (check_range(o, "swap-video") != EXIT_OK) return EXIT_USAGE;
    if (kestrix_video_output_check(args[2]) != 0) return engine_failed();  /* before any model loads */
    int status = start_swap_session(o, "swap-video", args[0]);
    if (status != EXIT_OK) return status;
    const frame_job *job = ranged(o) ? &RANGE_VIDEO_JOB : g_swap_with_job ? &ENGINE_VIDEO_JOB : &SWAP_VIDEO_JOB;
    int rc = watch_job(job, o, args, run_swap_video);
    status = rc == -2 ? EXIT_USAGE : report_video_job(rc, job, args[2]);
    face_swap_video_cleanup();
    return status;
}

static int cmd_frames_video(const options *o, char **args) {
    if (check_range(o, "frames-video") != EXIT_OK) return EXIT_USAGE;
    if (kestrix_video_output_check(args[1]) != 0) return engine_failed();  /* before any model loads */
    int status = start_frame_job(o, "frames-video");
    if (status != EXIT_OK) return status;
    const frame_job *job = ranged(o) ? &RANGE_VIDEO_JOB : &FRAMES_VIDEO_JOB;
    int rc = watch_job(job, o, args, run_frames_video);
    return rc == -2 ? EXIT_USAGE : report_video_job(rc, job, args[1]);
}

/* ---- Live jobs: figures once a second on one line, Ctrl-C stops -------------------------- */

static const char MSG_BAD_LIVE_SIZE[] = "kestrix: --size needs WIDTHxHEIGHT, each 16 to 16384, got '%s'\n";
static const char MSG_LIVE_LINE[] = "%.0f s: %" PRId64 " in, %" PRId64 " out, %" PRId64
                                    " dropped, %.1f fps, latency %.0f/%.0f/%.0f ms (p50/p95/max)";
static const char MSG_LIVE_SUMMARY[] = "kestrix: live %s after %.1f s: %" PRId64 " frames received, %" PRId64
                                       " processed, %" PRId64 " dropped (%.1f %%), %.1f fps out; latency p50 %.0f ms, "
                                       "p95 %.0f ms, max %.0f ms; processing p50 %.0f ms\n";
static const char MSG_LIVE_FAILED_FRAMES[] = "kestrix: %" PRId64 " frames could not be processed and went out as they came\n";
static const char MSG_NO_DEVICES[] = "No V4L2 video devices on this machine (nothing at /dev/video*).\n"
                                     "A virtual camera comes from v4l2loopback: sudo modprobe v4l2loopback "
                                     "video_nr=10 card_label=kestrix exclusive_caps=1\n";
static const char MSG_DEVICE_ROW[] = "%-14s %-9s %-28s %-12s %s\n";
static const int LIVE_LINE_EVERY_S = 1;

typedef struct live_ui {
    int bar;                       /* standard error is a terminal: one line redrawn */
    int show;
    double last_line;
    kestrix_live_stats last;
    atomic_int stop;               /* the job has returned: the cancel watcher ends */
} live_ui;

static int on_live_stats(const kestrix_live_stats *s, void *user) {
    live_ui *ui = user;
    ui->last = *s;
    double t = now_seconds();
    if (ui->show && !s->finished && t - ui->last_line >= LIVE_LINE_EVERY_S) {
        char text[LINE_MAX_CLI];
        snprintf(text, sizeof text, MSG_LIVE_LINE, s->elapsed, s->received, s->processed, s->dropped,
                 s->output_fps, s->latency_p50_ms, s->latency_p95_ms, s->latency_max_ms);
        if (ui->bar) {
            pthread_mutex_lock(&g_ui_lock);
            snprintf(g_bar_text, sizeof g_bar_text, "%s", text);
            fprintf(stderr, "\r\033[K%s", g_bar_text);
            g_bar_shown = 1;
            fflush(stderr);
            pthread_mutex_unlock(&g_ui_lock);
        } else {
            say("kestrix: %s\n", text);
        }
        ui->last_line = t;
    }
    return 0;
}

/* Ctrl-C reaches the job even while it waits for its input to open. */
static void *live_watch(void *arg) {
    live_ui *ui = arg;
    while (!atomic_load(&ui->stop)) {
        struct timespec pause = {0, POLL_MS * 1000000L};
        nanosleep(&pause, NULL);
        if (g_interrupted) kestrix_cancel(NULL);
    }
    return NULL;
}

/* The live commands' job parameters from --size, --fps and --timeout. 0, or -1 said. */
static int live_params(const options *o, kestrix_job_params *job, live_ui *ui) {
    kestrix_job_params_init(job);
    if (given(o, OPT_SIZE)) {
        int w = 0, h = 0;
        char end = 0;
        if (sscanf(o->v[OPT_SIZE].text, "%dx%d%c", &w, &h, &end) != 2 || w < 16 || h < 16 || w > 16384 || h > 16384) {
            say(MSG_BAD_LIVE_SIZE, o->v[OPT_SIZE].text);
            return -1;
        }
        job->width = w;
        job->height = h;
    }
    if (given(o, OPT_FPS)) job->fps = (float)o->v[OPT_FPS].number;
    if (given(o, OPT_TIMEOUT)) job->timeout = (float)o->v[OPT_TIMEOUT].number;
    memset(ui, 0, sizeof *ui);
    ui->bar = isatty(STDERR_FILENO);
    ui->show = g_level >= KESTRIX_LOG_WARNING;
    ui->last_line = now_seconds();
    job->stats = on_live_stats;
    job->user = ui;
    return 0;
}

typedef struct live_call {
    const options *o;
    char **args;
    kestrix_job_params *job;
} live_call;

/* Runs one live job under Ctrl-C and the figures; the exit status. */
static int run_live(live_ui *ui, int (*run)(const live_call *), const live_call *call) {
    g_interrupted = 0;
    struct sigaction sa, old_sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sa.sa_flags = SA_RESETHAND | SA_RESTART;   /* a second Ctrl-C ends the program */
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_sa);
    signal(SIGPIPE, SIG_IGN);                  /* a reader that goes away is an error, not a kill */
    pthread_t thread;
    int watching = pthread_create(&thread, NULL, live_watch, ui) == 0;
    int rc = run(call);
    atomic_store(&ui->stop, 1);
    if (watching) pthread_join(thread, NULL);
    sigaction(SIGINT, &old_sa, NULL);
    if (ui->bar && g_bar_shown) {
        pthread_mutex_lock(&g_ui_lock);
        fprintf(stderr, "\r\033[K");
        g_bar_text[0] = '\0';
        g_bar_shown = 0;
        pthread_mutex_unlock(&g_ui_lock);
    }
    const kestrix_live_stats *s = &ui->last;
    if (ui->show && s->size) {
        double share = s->received > 0 ? 100.0 * (double)s->dropped / (double)s->received : 0.0;
        say(MSG_LIVE_SUMMARY, rc == 0 ? "ended" : rc == 1 ? "stopped" : "failed", s->elapsed, s->received,
            s->processed, s->dropped, share, s->elapsed > 0 ? (double)s->processed / s->elapsed : 0.0,
            s->latency_p50_ms, s->latency_p95_ms, s->latency_max_ms, s->process_p50_ms);
        if (s->failed > 0) say(MSG_LIVE_FAILED_FRAMES, s->failed);
    }
    if (rc == 1) return EXIT_CANCELLED;
    if (rc != 0) return engine_failed();
    return EXIT_OK;
}

static int run_swap_live(const live_call *c) {
    return kestrix_swap_live(NULL, c->args[0], c->args[1], c->args[2], c->job);
}

static int run_frames_live(const live_call *c) {
    return kestrix_process_live(NULL, c->args[0], c->args[1], c->o->v[OPT_MODE].integer, scale_of(c->o),
                                (float)blend_of(c->o), c->job);
}

static int cmd_swap_live(const options *o, char **args) {
    if ((given(o, OPT_REFERENCE_POSITION) || given(o, OPT_REFERENCE_DISTANCE)) && !given(o, OPT_REFERENCE)) {
        say(MSG_NO_REFERENCE, "swap-live");
        return EXIT_USAGE;
    }
    kestrix_job_params job;
    live_ui ui;
    if (live_params(o, &job, &ui) != 0) return EXIT_USAGE;
    int enhance = given(o, OPT_ENHANCE);
    if (enhance && require_enhancer(o, "swap-live", "--enhance") != 0) return EXIT_FAILED;
    if (start_engine_with(o, swap_models(o, enhance)) != 0) return engine_failed();
    job.enhance = enhance;
    if (given(o, OPT_REFERENCE)) {
        job.reference_path = o->v[OPT_REFERENCE].text;
        job.reference_face = o->v[OPT_REFERENCE_POSITION].integer;
        if (given(o, OPT_REFERENCE_DISTANCE)) job.reference_distance = (float)atof(o->v[OPT_REFERENCE_DISTANCE].text);
    }
    live_call call = {o, args, &job};
    return run_live(&ui, run_swap_live, &call);
}

static int cmd_frames_live(const options *o, char **args) {
    kestrix_job_params job;
    live_ui ui;
    if (live_params(o, &job, &ui) != 0) return EXIT_USAGE;
    int status = start_frame_job(o, "frames-live");
    if (status != EXIT_OK) return status;
    live_call call = {o, args, &job};
    return run_live(&ui, run_frames_live, &call);
}

static int cmd_devices(const options *o, char **args) {
    (void)o;
    (void)args;
    int n = kestrix_list_devices(NULL, 0);
    if (n < 0) return engine_failed();
    if (n == 0) {
        printf("%s", MSG_NO_DEVICES);
        return EXIT_OK;
    }
    kestrix_device *list = calloc((size_t)n, sizeof *list);
    if (!list) {
        say(MSG_NO_MEMORY);
        return EXIT_FAILED;
    }
    n = kestrix_list_devices(list, n);
    printf(MSG_DEVICE_ROW, "PATH", "KIND", "NAME", "DRIVER", "FORMATS");
    for (int i = 0; i < n; ++i)
        printf(MSG_DEVICE_ROW, list[i].path, list[i].output ? "loopback" : "camera", list[i].name, list[i].driver,
               list[i].formats[0] ? list[i].formats : "-");
    free(list);
    return EXIT_OK;
}

/* ---- models: what the model directory allows ----------------------------------------------- */

enum model_need {
    NEED_DETECTOR = 1 << 0,
    NEED_RECOGNIZER = 1 << 1,
    NEED_SWAPPER = 1 << 2,
    NEED_ENHANCER = 1 << 3,
    NEED_COLORIZER = 1 << 4,
    NEED_UPSCALER_X2 = 1 << 5,
    NEED_UPSCALER_X4 = 1 << 6,
};

/* The modules after the detectors, as listed; `name` < 0 uses the module's name option. */
typedef struct model_row {
    const char *label;
    const char *module;
    enum option_id name_option;    /* OPT_COUNT: the module has no name setting */
    const char *fixed_name;
    unsigned provides;
} model_row;

static const model_row MODEL_ROWS[] = {
    {"landmarker", "landmarker", OPT_COUNT, NULL, 0},
    {"recognizer", "recognizer", OPT_COUNT, NULL, NEED_RECOGNIZER},
    {"swapper", "swapper", OPT_SWAPPER, NULL, NEED_SWAPPER},
    {"enhancer", "enhancer", OPT_ENHANCER, NULL, NEED_ENHANCER},
    {"occluder", "occluder", OPT_COUNT, NULL, 0},
    {"parser", "parser", OPT_COUNT, NULL, 0},
    {"colorizer", "colorizer", OPT_COUNT, NULL, NEED_COLORIZER},
    {"upscaler x2", "upscaler", OPT_COUNT, "2", NEED_UPSCALER_X2},
    {"upscaler x4", "upscaler", OPT_COUNT, "4", NEED_UPSCALER_X4},
};

typedef struct command_needs {
    const char *commands;
    unsigned needs;
} command_needs;

/* What each command loads (see swap_models and frame_models). */
static const command_needs COMMAND_NEEDS[] = {
    {"detect", NEED_DETECTOR},
    {"detect --embedding", NEED_DETECTOR | NEED_RECOGNIZER},
    {"swap, blend, swap-dir, swap-video", NEED_DETECTOR | NEED_RECOGNIZER | NEED_SWAPPER},
    {"swap, swap-dir, swap-video with --enhance", NEED_DETECTOR | NEED_RECOGNIZER | NEED_SWAPPER | NEED_ENHANCER},
    {"enhance, frames-dir/-video --mode enhance", NEED_DETECTOR | NEED_ENHANCER},
    {"colorize, frames-dir/-video --mode colorize", NEED_COLORIZER},
    {"upscale, frames-dir/-video --mode upscale, --scale 2", NEED_UPSCALER_X2},
    {"upscale, frames-dir/-video --mode upscale, --scale 4", NEED_UPSCALER_X4},
};

static const char MODELS_ROW[] = "%-11s  %-30s  %s\n";
static const char MODELS_INFO[] = "%-11s  %s%s\n";

/* One module's file: present and readable (1), or not (0); prints its line and its shapes. */
static int list_model(const options *o, const char *label, const char *file, const char *note) {
    char path[PATH_MAX_CLI], status[128];
    int n = snprintf(path, sizeof path, "%s/%s", o->models, file);
    if (n < 0 || (size_t)n >= sizeof path || !file_exists(o->models, file)) {
        printf(MODELS_ROW, label, file, "missing");
        return 0;
    }
    char *info = malloc(INFO_MAX);
    int len = info ? kestrix_model_info(path, info, INFO_MAX) : -1;
    const int stand_in = len >= 0 && strstr(info, "; stand-in") != NULL;   /* the demo generator's tag */
    snprintf(status, sizeof status, "%s%s%s", len < 0 ? "present, unreadable" : "present",
             stand_in ? ", stand-in" : "", note);
    printf(MODELS_ROW, label, file, status);
    if (len < 0) printf(MODELS_INFO, "", info ? kestrix_get_error() : "out of memory", "");
    else printf(MODELS_INFO, "", info, len >= INFO_MAX ? " ..." : "");
    free(info);
    return len >= 0;
}

static int cmd_models(const options *o, char **args) {
    (void)args;
    DIR *dir = opendir(o->models);
    if (!dir) {
        say(MSG_MODELS_DIR, o->models, strerror(errno));
        return EXIT_FAILED;
    }
    closedir(dir);
    printf("model directory: %s\n\n", o->models);
    unsigned have = 0;
    const char *files[3], *names[3], *missing[8 * sizeof(unsigned)] = {NULL};
    int n = detector_order(o, files, names);
    for (int i = 0; i < n; ++i) {
        const char *order = have & NEED_DETECTOR ? " (not used: an earlier one loads)"
                                                : i == 0 ? " (tried first)" : " (tried next)";
        if (list_model(o, "detector", files[i], order)) have |= NEED_DETECTOR;
    }
    char detectors[160];
    snprintf(detectors, sizeof detectors, "a face detector (%s, %s or %s)", files[0], files[1], files[2]);
    missing[0] = detectors;
    for (size_t r = 0; r < sizeof MODEL_ROWS / sizeof MODEL_ROWS[0]; ++r) {
        const model_row *row = &MODEL_ROWS[r];
        const char *name = row->name_option < OPT_COUNT ? choice_text(o, row->name_option, NULL)
                                                        : row->fixed_name;
        const char *file = kestrix_model_file(row->module, name);
        if (list_model(o, row->label, file, "")) have |= row->provides;
        for (unsigned bit = 0; bit < 8 * sizeof(unsigned); ++bit)
            if (row->provides == 1u << bit) missing[bit] = file;
    }
    printf("\ncommands:\n");
    for (size_t i = 0; i < sizeof COMMAND_NEEDS / sizeof COMMAND_NEEDS[0]; ++i) {
        unsigned lacking = COMMAND_NEEDS[i].needs & ~have;
        printf("  %-56s %s", COMMAND_NEEDS[i].commands, lacking ? "needs " : "available");
        for (unsigned bit = 0, first = 1; bit < 8 * sizeof(unsigned); ++bit)
            if (lacking & (1u << bit)) {
                printf("%s%s", first ? "" : ", ", missing[bit] ? missing[bit] : "?");
                first = 0;
            }
        printf("\n");
    }
    return EXIT_OK;
}

/* ---- serve: the HTTP server until Ctrl-C --------------------------------------------------- */

static const char MSG_SERVING[] = "kestrix: serving %s on %s (Ctrl-C stops)\n";
static const char MSG_SERVE_STOPPED[] = "kestrix: server stopped\n";
static const char MSG_SERVE_NO_SWAP[] = "kestrix: note: serving without face swap: %s\n";
static const char MSG_BAD_SIZE[] = "kestrix: --max-upload needs a size such as 500M or 2G, got '%s'\n";

/* "123", "500K", "500M", "2G" as bytes; -1 when it is none of these. */
static int64_t parse_size(const char *text) {
    char *end = NULL;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || errno || !isfinite(v) || v <= 0) return -1;
    double unit = 1;
    if (*end == 'K' || *end == 'k') unit = 1024.0, ++end;
    else if (*end == 'M' || *end == 'm') unit = 1024.0 * 1024, ++end;
    else if (*end == 'G' || *end == 'g') unit = 1024.0 * 1024 * 1024, ++end;
    if (*end == 'B' || *end == 'b') ++end;
    if (*end || v * unit > 9.0e18) return -1;
    return (int64_t)(v * unit);
}

static int cmd_serve(const options *o, char **args) {
    (void)args;
    kestrix_server_params params;
    kestrix_server_params_init(&params);
    if (given(o, OPT_HOST)) params.host = o->v[OPT_HOST].text;
    if (given(o, OPT_PORT)) params.port = o->v[OPT_PORT].integer;
    if (given(o, OPT_TOKEN)) params.token = o->v[OPT_TOKEN].text;
    if (given(o, OPT_JOBS)) params.jobs = o->v[OPT_JOBS].integer;
    if (given(o, OPT_MAX_UPLOAD) && (params.max_upload = parse_size(o->v[OPT_MAX_UPLOAD].text)) < 0) {
        say(MSG_BAD_SIZE, o->v[OPT_MAX_UPLOAD].text);
        return EXIT_USAGE;
    }
    /* Every model present; without a swapper the other jobs are still worth serving. */
    if (start_engine_with(o, given(o, OPT_LITE) ? KESTRIX_LOAD_ALL & ~KESTRIX_LOAD_SWAPPER & ~KESTRIX_LOAD_RECOGNIZER
                                                : KESTRIX_LOAD_ALL) != 0) {
        if (given(o, OPT_LITE)) return engine_failed();
        note(MSG_SERVE_NO_SWAP, kestrix_get_error());
        if (start_engine_with(o, KESTRIX_LOAD_ALL & ~KESTRIX_LOAD_SWAPPER & ~KESTRIX_LOAD_RECOGNIZER) != 0)
            return engine_failed();
    }
    /* Ctrl-C and termination arrive here through sigwait, not as a handler on some thread. */
    sigset_t stop_signals, old_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);   /* before the server's threads start */
    kestrix_server *server = kestrix_server_start(NULL, &params);
    if (!server) {
        pthread_sigmask(SIG_SETMASK, &old_mask, NULL);
        return engine_failed();
    }
    printf(MSG_SERVING, o->models, kestrix_server_url(server));
    fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    kestrix_server_stop(server);
    pthread_sigmask(SIG_SETMASK, &old_mask, NULL);
    say("%s", MSG_SERVE_STOPPED);
    return EXIT_OK;
}

/* ---- main ---------------------------------------------------------------------------------- */

/* ---- Batches: several targets with --out-dir ----------------------------------------------- */

static const char MSG_BATCH_USAGE[] = "kestrix %s --out-dir: expected %s\n";
static const char MSG_BATCH_FAILED[] = "kestrix: %s: %s\n";
static const char MSG_BATCH_SUMMARY[] = "kestrix: %d of %d done, %d failed, in %s\n";
static const char *const VIDEO_EXTENSIONS[] = {".mp4", ".mkv", ".mov", ".webm", ".avi", ".m4v", ".ts", ".flv", NULL};
static int g_batch_mode;   /* the frame job of a batch's video targets */

static int is_video_path(const char *path) {
    const char *dot = strrchr(path, '.');
    for (int i = 0; dot && VIDEO_EXTENSIONS[i]; ++i)
        if (strcasecmp(dot, VIDEO_EXTENSIONS[i]) == 0) return 1;
    return 0;
}

static int run_batch_swap_video(const options *o, char **args) {
    return face_swap_video_file(args[1], args[2], given(o, OPT_ENHANCE));
}

static int run_batch_frames_video(const options *o, char **args) {
    return frame_process_video_file(args[0], args[1], g_batch_mode, scale_of(o), (float)blend_of(o));
}

/* One target of a batch into `output`: 0 done, or -1 with the reason in the library's text. */
static int batch_one(const command *c, const options *o, const char *source, const char *target,
                     const char *output, int mode) {
    if (!is_video_path(target)) {
        if (strcmp(c->name, "swap") == 0) {
            char *args[3] = {(char *)source, (char *)target, (char *)output};
            if (given(o, OPT_ENHANCE)) return swap_then_enhance_quiet(args);
            return face_swap(source, target, output);
        }
        if (mode == MODE_ENHANCE) return face_enhance(target, output);
        if (mode == MODE_COLORIZE) return frame_colorize(target, output, (float)blend_of(o));
        return frame_upscale(target, output, scale_of(o), (float)blend_of(o));
    }
    int rc;
    if (strcmp(c->name, "swap") == 0) {
        char *args[3] = {(char *)source, (char *)target, (char *)output};
        rc = watch_job(&SWAP_VIDEO_JOB, o, args, run_batch_swap_video);
    } else {
        char *args[2] = {(char *)target, (char *)output};
        g_batch_mode = mode;
        rc = watch_job(&FRAMES_VIDEO_JOB, o, args, run_batch_frames_video);
    }
    return rc == 0 ? 0 : -1;  /* a cancelled video is no result of the batch */
}

/* swap SOURCE TARGET... / enhance|colorize|upscale INPUT... --out-dir DIR: each target's result
 * under its own name in DIR (a video whose container the writer cannot make becomes .mp4), one
 * engine for the whole run, a line per failure and a summary at the end. */
static int run_batch(const command *c, const options *o, char **args, int count) {
    const int swap = strcmp(c->name, "swap") == 0;
    const int mode = strcmp(c->name, "enhance") == 0 ? MODE_ENHANCE
                   : strcmp(c->name, "colorize") == 0 ? MODE_COLORIZE : MODE_UPSCALE;
    const int first = swap ? 1 : 0;
    if (count < first + 1) {
        say(MSG_BATCH_USAGE, c->name, swap ? "SOURCE TARGET..." : "INPUT...");
        return EXIT_USAGE;
    }
    const char *dir = o->v[OPT_OUT_DIR].text;
    if (ensure_directory(dir) != 0) return EXIT_FAILED;
    int enhance = given(o, OPT_ENHANCE);
    if (swap) {
        if (enhance && require_enhancer(o, c->name, "--enhance") != 0) return EXIT_FAILED;
        if (start_engine_with(o, swap_models(o, enhance)) != 0) return engine_failed();
        int videos = 0;
        for (int i = first; i < count; ++i) videos += is_video_path(args[i]);
        if (videos && face_swap_video_init(args[0]) != 0) return engine_failed_in(o);  /* the source, once */
    } else {
        if (mode != MODE_UPSCALE && require_frame_model(o, c->name, mode, 0) != 0) return EXIT_FAILED;
        if (start_engine_with(o, frame_models(mode)) != 0) return engine_failed();
    }
    int done = 0, failed = 0;
    for (int i = first; i < count && !g_interrupted; ++i) {
        const char *target = args[i];
        const char *base = strrchr(target, '/') ? strrchr(target, '/') + 1 : target;
        char output[PATH_MAX_CLI];
        int n = snprintf(output, sizeof output, "%s/%s", dir, base);
        if (n > 0 && (size_t)n < sizeof output && is_video_path(target) && kestrix_video_output_check(output) != 0) {
            char *dot = strrchr(output, '.');
            if (dot && (size_t)(dot - output) + 5 < sizeof output) strcpy(dot, ".mp4");
        }
        int rc;
        if (n < 0 || (size_t)n >= sizeof output) {
            say(MSG_BATCH_FAILED, target, "the output path is too long");
            rc = -2;
        } else if (!given(o, OPT_IN_PLACE) && (same_file(output, target) || (swap && same_file(output, args[0])))) {
            say(MSG_SAME_FILE, c->name, output, target);
            rc = -2;
        } else {
            rc = batch_one(c, o, args[0], target, output, mode);
        }
        if (rc == 0) {
            ++done;
            printf(MSG_WROTE, output);
        } else {
            ++failed;
            if (rc == -1) say(MSG_BATCH_FAILED, target, kestrix_get_error());
        }
    }
    if (swap) face_swap_video_cleanup();
    say(MSG_BATCH_SUMMARY, done, count - first, failed, dir);
    if (g_interrupted) return EXIT_CANCELLED;
    return failed ? EXIT_FAILED : EXIT_OK;
}

static int run_command_line(int argc, char **argv) {
    options o;
    memset(&o, 0, sizeof o);
    const char *env_models = getenv(MODEL_DIR_VARIABLE);
    o.models = env_models && env_models[0] ? env_models : DEFAULT_MODEL_DIR;
    if (parse_options(argc, argv, &o) != 0) {
        say("%s", MSG_USAGE_HINT);
        return EXIT_USAGE;
    }
    g_level = given(&o, OPT_QUIET) ? KESTRIX_LOG_ERROR
            : given(&o, OPT_VERBOSE) ? KESTRIX_LOG_INFO : KESTRIX_LOG_WARNING;
    kestrix_set_log_callback(on_library_line, NULL);
    const char *name = optind < argc ? argv[optind] : NULL;
    const command *c = name ? find_command(name) : NULL;
    if (name && !c) {
        say(MSG_BAD_COMMAND, name);
        say("%s", MSG_USAGE_HINT);
        return EXIT_USAGE;
    }
    if (given(&o, OPT_VERSION)) {
        printf(MSG_VERSION, kestrix_version(), kestrix_runtime_version());
        return EXIT_OK;
    }
    if (given(&o, OPT_HELP)) {
        if (c) print_command_help(c, stdout);
        else print_program_help(stdout);
        return EXIT_OK;
    }
    if (!c) {
        say("%s", MSG_NO_COMMAND);
        print_program_help(stderr);
        return EXIT_USAGE;
    }
    uint64_t foreign = o.seen & ~c->options;
    for (int id = 0; id < OPT_COUNT; ++id)
        if ((foreign & BIT(id)) && !OPTION_SPECS[id].scope_all) {
            say(MSG_NOT_FOR_COMMAND, c->name, OPTION_SPECS[id].name);
            return EXIT_USAGE;
        }
    /* The video options of the image commands belong to their batches' videos. */
    const uint64_t batch_video = BIT(OPT_CODEC) | BIT(OPT_CRF) | BIT(OPT_PRESET);
    if ((c->options & BIT(OPT_OUT_DIR)) && !given(&o, OPT_OUT_DIR))
        for (int id = 0; id < OPT_COUNT; ++id)
            if (o.seen & batch_video & BIT(id)) {
                say(MSG_NOT_FOR_COMMAND, c->name, OPTION_SPECS[id].name);
                return EXIT_USAGE;
            }
    if (given(&o, OPT_VERBOSE) && given(&o, OPT_QUIET)) {
        say(MSG_VERBOSE_QUIET);
        return EXIT_USAGE;
    }
    if (given(&o, OPT_OUT_DIR)) {  /* several targets, one engine for the whole run */
        int status = run_batch(c, &o, argv + optind + 1, argc - optind - 1);
        kestrix_shutdown();
        return status;
    }
    if (argc - optind - 1 != c->nargs) {
        say(MSG_BAD_ARG_COUNT, c->name, c->nargs ? c->synopsis : "no arguments");
        return EXIT_USAGE;
    }
    char **args = argv + optind + 1;
    if (check_outputs(c, &o, args) != 0) return EXIT_USAGE;
    /* A fraction where a percentage is meant is the usual slip: say what it will do. */
    if (given(&o, OPT_BLEND) && o.v[OPT_BLEND].number > 0 && o.v[OPT_BLEND].number <= 1)
        note(MSG_BLEND_PERCENT, o.v[OPT_BLEND].number, o.v[OPT_BLEND].number);
    int status = c->run(&o, args);
    kestrix_shutdown();
    return status;
}

int main(int argc, char **argv) {
    int status = run_command_line(argc, argv);
    kestrix_set_log_callback(NULL, NULL);
    fflush(stdout);
    return status;
}
