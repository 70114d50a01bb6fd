/* kestrix: the command-line host of the kestrix library, one subcommand per public job.
 *
 * Every command follows the life of a host: apply the model-name settings, initialize (lite,
 * without recognizer and swapper, when the job does not swap), apply the job settings, run one
 * job, print kestrix_get_error() when it returned -1, shut down. The directory commands run
 * their job on the main thread while a second thread polls its progress counters, draws them,
 * and turns Ctrl-C into the job's cancel call, since the library expects exactly that split.
 * Only include/kestrix.h is used.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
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
static const int DETECT_SIDE = 640;           /* the detector input side every job uses */
static const int POLL_MS = 100;               /* progress refresh and Ctrl-C latency */
static const double PLAIN_EVERY_S = 2.0;      /* progress line interval when not on a terminal */
enum { BAR_WIDTH = 30, LOG_LINE_MAX = 4096 };

/* Everything this program says itself (the library's own lines go to standard error). */
static const char MSG_ENGINE_ERROR[] = "kestrix: %s\n";
static const char MSG_USAGE_HINT[] = "Run 'kestrix --help' for the commands and options.\n";
static const char MSG_NO_COMMAND[] = "kestrix: no command given\n";
static const char MSG_BAD_COMMAND[] = "kestrix: unknown command '%s'\n";
static const char MSG_BAD_ARG_COUNT[] = "kestrix %s: expected %s\n";
static const char MSG_NOT_FOR_COMMAND[] = "kestrix %s: option --%s does not apply to this command\n";
static const char MSG_BAD_NUMBER[] = "kestrix: --%s needs a number, got '%s'\n";
static const char MSG_BAD_PADDING[] = "kestrix: --mask-padding needs four integers T,R,B,L, got '%s'\n";
static const char MSG_BAD_MODE[] = "kestrix: --mode must be enhance, colorize or upscale, got '%s'\n";
static const char MSG_NO_MODE[] = "kestrix frames-dir: --mode is required\n";
static const char MSG_NO_REFERENCE[] = "kestrix swap-dir: --reference-position and --reference-distance need --reference\n";
static const char MSG_CANNOT_READ[] = "kestrix: cannot read image '%s'\n";
static const char MSG_DETECT_FAILED[] = "kestrix: face detection could not run on '%s'\n";
static const char MSG_NO_MEMORY[] = "kestrix: out of memory\n";
static const char MSG_MKDIR[] = "kestrix: cannot create directory '%s': %s\n";
static const char MSG_WROTE[] = "wrote %s\n";
static const char MSG_DIR_DONE[] = "kestrix: %" PRId64 " frames written to %s\n";
static const char MSG_DIR_CANCELLED[] = "kestrix: cancelled, %" PRId64 " of %" PRId64 " frames written to %s\n";
static const char MSG_STOPPING[] = "kestrix: stopping after the current frame (Ctrl-C again quits at once)\n";
static const char MSG_PROGRESS[] = "kestrix: %" PRId64 "/%" PRId64 " frames, %.1f fps, %s left\n";
static const char MSG_LISTING[] = "listing frames...";

/* ---- Options ------------------------------------------------------------------------------ */

/* One bit per long option; the bits start above the character range getopt_long also uses. */
enum option_bit {
    OPT_MODELS = 1 << 8,
    OPT_DETECTOR = 1 << 9,
    OPT_SWAPPER = 1 << 10,
    OPT_ENHANCER = 1 << 11,
    OPT_SCORE = 1 << 12,
    OPT_ENHANCER_BLEND = 1 << 13,
    OPT_MASK_BLUR = 1 << 14,
    OPT_MASK_PADDING = 1 << 15,
    OPT_LITE = 1 << 16,
    OPT_QUIET = 1 << 17,
    OPT_HELP = 1 << 18,
    OPT_BLEND = 1 << 19,
    OPT_SCALE = 1 << 20,
    OPT_MODE = 1 << 21,
    OPT_ENHANCE = 1 << 22,
    OPT_REFERENCE = 1 << 23,
    OPT_REFERENCE_POSITION = 1 << 24,
    OPT_REFERENCE_DISTANCE = 1 << 25,
};

/* Accepted by every command. */
static const unsigned ENGINE_OPTIONS = OPT_MODELS | OPT_DETECTOR | OPT_SWAPPER | OPT_ENHANCER |
    OPT_SCORE | OPT_ENHANCER_BLEND | OPT_MASK_BLUR | OPT_MASK_PADDING | OPT_LITE | OPT_QUIET |
    OPT_HELP;

static const struct option LONG_OPTIONS[] = {
    {"models", required_argument, NULL, OPT_MODELS},
    {"detector", required_argument, NULL, OPT_DETECTOR},
    {"swapper", required_argument, NULL, OPT_SWAPPER},
    {"enhancer", required_argument, NULL, OPT_ENHANCER},
    {"score", required_argument, NULL, OPT_SCORE},
    {"enhancer-blend", required_argument, NULL, OPT_ENHANCER_BLEND},
    {"mask-blur", required_argument, NULL, OPT_MASK_BLUR},
    {"mask-padding", required_argument, NULL, OPT_MASK_PADDING},
    {"lite", no_argument, NULL, OPT_LITE},
    {"quiet", no_argument, NULL, OPT_QUIET},
    {"help", no_argument, NULL, OPT_HELP},
    {"blend", required_argument, NULL, OPT_BLEND},
    {"scale", required_argument, NULL, OPT_SCALE},
    {"mode", required_argument, NULL, OPT_MODE},
    {"enhance", no_argument, NULL, OPT_ENHANCE},
    {"reference", required_argument, NULL, OPT_REFERENCE},
    {"reference-position", required_argument, NULL, OPT_REFERENCE_POSITION},
    {"reference-distance", required_argument, NULL, OPT_REFERENCE_DISTANCE},
    {NULL, 0, NULL, 0},
};

typedef struct options {
    unsigned seen;                 /* option bits given on the command line */
    const char *models;
    const char *detector, *swapper, *enhancer;
    float score, enhancer_blend, mask_blur;
    int padding[4];                /* top, right, bottom, left */
    float blend;                   /* percent, frame jobs */
    int scale;
    int mode;                      /* frame_process_video_dir mode */
    const char *reference;
    int reference_position;
    float reference_distance;
} options;

/* The frame-directory modes by name, in the library's numbering. */
static const char *const MODE_NAMES[] = {"enhance", "colorize", "upscale"};

/* ---- Output -------------------------------------------------------------------------------- */

/* This program's own stream: the original standard error, kept when fd 2 is redirected. */
static FILE *g_ui;

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_ui, fmt, ap);
    va_end(ap);
    fflush(g_ui);
}

/* The library left its reason in the error text; report it. */
static int engine_failed(void) {
    say(MSG_ENGINE_ERROR, kestrix_get_error());
    return EXIT_FAILED;
}

/* ---- Command table ------------------------------------------------------------------------- */

typedef int (*command_fn)(const options *o, char **args);

typedef struct command {
    const char *name;
    const char *synopsis;          /* positional arguments */
    int nargs;
    unsigned options;              /* job options beyond ENGINE_OPTIONS */
    command_fn run;
    const char *summary;
    const char *details;           /* the command's own help text */
} command;

static int cmd_detect(const options *o, char **args);
static int cmd_swap(const options *o, char **args);
static int cmd_blend(const options *o, char **args);
static int cmd_enhance(const options *o, char **args);
static int cmd_colorize(const options *o, char **args);
static int cmd_upscale(const options *o, char **args);
static int cmd_swap_dir(const options *o, char **args);
static int cmd_frames_dir(const options *o, char **args);

static const command COMMANDS[] = {
    {"detect", "IMAGE", 1, 0, cmd_detect, "print the faces of IMAGE as JSON",
     "Detects the faces of IMAGE (detector input 640, the --score threshold), runs the\n"
     "68-point landmarker on each, and prints one JSON object on standard output: the image\n"
     "size and per face its box [x1,y1,x2,y2], score, the detector's five key points kps,\n"
     "the five alignment points kps5 and the number of landmarks (68, or 0 without the\n"
     "landmarker model).\n"},
    {"swap", "SOURCE TARGET OUTPUT", 3, 0, cmd_swap,
     "swap the face of SOURCE into every face of TARGET",
     "Swaps the most confident face of SOURCE into every face of TARGET and writes OUTPUT\n"
     "(.jpg/.jpeg JPEG, .bmp BMP, anything else PNG). Needs the recognizer and the swapper.\n"},
    {"blend", "SOURCE TARGET OUTPUT", 3, 0, cmd_blend,
     "swap with a softer mask edge (mask blur 0.5)",
     "As swap, with the mask blur set to 0.5 for this job.\n"},
    {"enhance", "INPUT OUTPUT", 2, 0, cmd_enhance, "restore every face of INPUT",
     "Restores every face of INPUT with the face enhancer and writes OUTPUT; the restored\n"
     "face is mixed with the original by --enhancer-blend. Fails when INPUT has no face.\n"},
    {"colorize", "INPUT OUTPUT", 2, OPT_BLEND, cmd_colorize, "colorize a frame",
     "Colorizes INPUT into OUTPUT.\n"
     "  --blend P     percent of the colorized frame in the result (default 100)\n"},
    {"upscale", "INPUT OUTPUT", 2, OPT_SCALE | OPT_BLEND, cmd_upscale,
     "enlarge a frame 2 or 4 times",
     "Enlarges INPUT with the frame upscaler into OUTPUT.\n"
     "  --scale 2|4   enlargement factor (default 2)\n"
     "  --blend P     percent of the upscaled frame, mixed with a linear resize (default 100)\n"},
    {"swap-dir", "SOURCE FRAMES_DIR OUT_DIR", 3,
     OPT_ENHANCE | OPT_REFERENCE | OPT_REFERENCE_POSITION | OPT_REFERENCE_DISTANCE, cmd_swap_dir,
     "swap the face of SOURCE into every frame of a directory",
     "Swaps the face of SOURCE into every frame file (.png .jpg .jpeg .bmp) of FRAMES_DIR, in\n"
     "name order, writing each under its own name into OUT_DIR (created when missing).\n"
     "Shows progress; Ctrl-C stops after the current frame.\n"
     "  --enhance                 also restore the faces of every written frame\n"
     "  --reference IMG           swap only into faces like a face of IMG\n"
     "  --reference-position N    which face of IMG, 0 = most confident (default 0)\n"
     "  --reference-distance D    how alike, in (0, 1]; smaller is stricter (default 0.3)\n"},
    {"frames-dir", "FRAMES_DIR OUT_DIR", 2, OPT_MODE | OPT_SCALE | OPT_BLEND, cmd_frames_dir,
     "enhance, colorize or upscale every frame of a directory",
     "Applies one frame job to every frame file of FRAMES_DIR, in name order, writing each\n"
     "under its own name into OUT_DIR (created when missing). A frame whose job fails is\n"
     "copied through. Shows progress; Ctrl-C stops after the current frame.\n"
     "  --mode M      enhance | colorize | upscale (required)\n"
     "  --scale 2|4   upscale factor (default 2)\n"
     "  --blend P     percent of the processed frame for colorize and upscale (default 100)\n"},
};
enum { COMMAND_COUNT = sizeof COMMANDS / sizeof COMMANDS[0] };

static const char ENGINE_HELP[] =
    "Engine options (every command):\n"
    "  --models DIR            model directory (default ./models)\n"
    "  --detector NAME         scrfd | yoloface | yunet; the other two are tried next\n"
    "  --swapper NAME          uniface_256 | inswapper_128 | inswapper_128_fp16 |\n"
    "                          blendswap_256 | simswap_256\n"
    "  --enhancer NAME         gfpgan_1.4 | gfpgan_1.3 | gfpgan_1.2 | restoreformer_plus_plus\n"
    "  --score S               detector score threshold (default %.2g)\n"
    "  --enhancer-blend F      share of the restored face, 0..1 (default %.2g)\n"
    "  --mask-blur F           softness of the face mask's edge (default %.2g)\n"
    "  --mask-padding T,R,B,L  percent of the face crop left out at each edge (default %d,%d,%d,%d)\n"
    "  --lite                  load without recognizer and swapper (what every command that\n"
    "                          does not swap does anyway); swap commands then fail\n"
    "  --quiet                 hide the library's diagnostic lines\n"
    "  -h, --help              help; after a command, that command's help\n";

static void print_engine_help(FILE *to) {
    /* Defaults come from the library itself, read before init. */
    const kx_mask_padding *p = kx_get_mask_padding();
    fprintf(to, ENGINE_HELP, kx_get_detector_score(), kx_get_enhancer_blend(), kx_get_mask_blur(),
            p->top, p->right, p->bottom, p->left);
}

static void print_program_help(FILE *to) {
    fprintf(to, "usage: kestrix COMMAND ARGS... [options]\n\n"
                "Face swap, face restoration, colorization and upscaling of image files with\n"
                "the kestrix library and the ONNX models of a model directory.\n\nCommands:\n");
    for (int i = 0; i < COMMAND_COUNT; ++i) {
        char head[64];
        snprintf(head, sizeof head, "%s %s", COMMANDS[i].name, COMMANDS[i].synopsis);
        fprintf(to, "  %-36s %s\n", head, COMMANDS[i].summary);
    }
    fprintf(to, "\n");
    print_engine_help(to);
    fprintf(to, "\nExit status: 0 done, 1 the job failed (the reason is printed), 2 bad command\n"
                "line, 130 a directory job was cancelled with Ctrl-C.\n");
}

static void print_command_help(const command *c, FILE *to) {
    fprintf(to, "usage: kestrix %s %s [options]\n\n%s\n", c->name, c->synopsis, c->details);
    print_engine_help(to);
}

static const command *find_command(const char *name) {
    for (int i = 0; i < COMMAND_COUNT; ++i)
        if (strcmp(COMMANDS[i].name, name) == 0) return &COMMANDS[i];
    return NULL;
}

/* ---- Parsing ------------------------------------------------------------------------------- */

static int parse_float(const char *option, const char *text, float *out) {
    char *end = NULL;
    errno = 0;
    float v = strtof(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !isfinite(v)) {
        say(MSG_BAD_NUMBER, option, text);
        return -1;
    }
    *out = v;
    return 0;
}

static int parse_int(const char *option, const char *text, int *out) {
    char *end = NULL;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
        say(MSG_BAD_NUMBER, option, text);
        return -1;
    }
    *out = (int)v;
    return 0;
}

static int parse_padding(const char *text, int padding[4]) {
    char tail;
    if (sscanf(text, "%d,%d,%d,%d%c", &padding[0], &padding[1], &padding[2], &padding[3],
               &tail) != 4) {
        say(MSG_BAD_PADDING, text);
        return -1;
    }
    return 0;
}

static int parse_mode(const char *text, int *mode) {
    for (int i = 0; i < (int)(sizeof MODE_NAMES / sizeof MODE_NAMES[0]); ++i)
        if (strcmp(MODE_NAMES[i], text) == 0) {
            *mode = i;
            return 0;
        }
    say(MSG_BAD_MODE, text);
    return -1;
}

static const char *option_name(unsigned bit) {
    for (const struct option *lo = LONG_OPTIONS; lo->name; ++lo)
        if ((unsigned)lo->val == bit) return lo->name;
    return "?";
}

/* Reads every option wherever it stands; the non-options are left at argv[optind..]. */
static int parse_options(int argc, char **argv, options *o) {
    int c;
    while ((c = getopt_long(argc, argv, "h", LONG_OPTIONS, NULL)) != -1) {
        const char *name = option_name((unsigned)c);
        int bad = 0;
        switch (c) {
        case 'h': c = OPT_HELP; break;
        case OPT_MODELS: o->models = optarg; break;
        case OPT_DETECTOR: o->detector = optarg; break;
        case OPT_SWAPPER: o->swapper = optarg; break;
        case OPT_ENHANCER: o->enhancer = optarg; break;
        case OPT_SCORE: bad = parse_float(name, optarg, &o->score); break;
        case OPT_ENHANCER_BLEND: bad = parse_float(name, optarg, &o->enhancer_blend); break;
        case OPT_MASK_BLUR: bad = parse_float(name, optarg, &o->mask_blur); break;
        case OPT_MASK_PADDING: bad = parse_padding(optarg, o->padding); break;
        case OPT_LITE: case OPT_QUIET: case OPT_HELP: case OPT_ENHANCE: break;
        case OPT_BLEND: bad = parse_float(name, optarg, &o->blend); break;
        case OPT_SCALE: bad = parse_int(name, optarg, &o->scale); break;
        case OPT_MODE: bad = parse_mode(optarg, &o->mode); break;
        case OPT_REFERENCE: o->reference = optarg; break;
        case OPT_REFERENCE_POSITION: bad = parse_int(name, optarg, &o->reference_position); break;
        case OPT_REFERENCE_DISTANCE: bad = parse_float(name, optarg, &o->reference_distance); break;
        default: return -1;   /* getopt_long has named the option */
        }
        if (bad) return -1;
        o->seen |= (unsigned)c;
    }
    return 0;
}

/* ---- Engine -------------------------------------------------------------------------------- */

/* Name settings before init (init reads them), job settings after. */
static int start_engine(const options *o, int want_swap) {
    if (o->detector) kestrix_set_detector(o->detector);
    if (o->swapper) kestrix_set_swapper(o->swapper);
    if (o->enhancer) kestrix_set_enhancer(o->enhancer);
    int rc = want_swap && !(o->seen & OPT_LITE) ? kestrix_init(o->models)
                                                 : kestrix_init_lite(o->models, 0);
    if (rc != 0) return -1;
    if (o->seen & OPT_SCORE) kestrix_set_detector_score(o->score);
    if (o->seen & OPT_ENHANCER_BLEND) kestrix_set_enhancer_blend(o->enhancer_blend);
    if (o->seen & OPT_MASK_BLUR) kestrix_set_mask_blur(o->mask_blur);
    if (o->seen & OPT_MASK_PADDING)
        kestrix_set_mask_padding(o->padding[0], o->padding[1], o->padding[2], o->padding[3]);
    return 0;
}

/* ---- Single-image commands ----------------------------------------------------------------- */

static int job_result(int rc, const char *output) {
    if (rc != 0) return engine_failed();
    printf(MSG_WROTE, output);
    return EXIT_OK;
}

static int cmd_swap(const options *o, char **args) {
    if (start_engine(o, 1) != 0) return engine_failed();
    return job_result(face_swap(args[0], args[1], args[2]), args[2]);
}

static int cmd_blend(const options *o, char **args) {
    if (start_engine(o, 1) != 0) return engine_failed();
    return job_result(face_blend(args[0], args[1], args[2]), args[2]);
}

static int cmd_enhance(const options *o, char **args) {
    if (start_engine(o, 0) != 0) return engine_failed();
    return job_result(face_enhance(args[0], args[1]), args[1]);
}

static int cmd_colorize(const options *o, char **args) {
    if (start_engine(o, 0) != 0) return engine_failed();
    return job_result(frame_colorize(args[0], args[1], o->blend), args[1]);
}

static int cmd_upscale(const options *o, char **args) {
    if (start_engine(o, 0) != 0) return engine_failed();
    return job_result(frame_upscale(args[0], args[1], o->scale, o->blend), args[1]);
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

static void print_points(const char *key, const float *xy, int count) {
    printf("\"%s\": [", key);
    for (int i = 0; i < count; ++i)
        printf("%s[%.2f, %.2f]", i ? ", " : "", xy[2 * i], xy[2 * i + 1]);
    printf("]");
}

/* Landmarks stay all zero until the landmarker has run on the face. */
static int landmark_count(const kx_face *face) {
    const int values = (int)(sizeof face->landmarks68 / sizeof face->landmarks68[0]);
    for (int i = 0; i < values; ++i)
        if (face->landmarks68[i] != 0.0f) return values / 2;
    return 0;
}

static void print_face(const kx_face *f, float landmark_confidence) {
    printf("    {\"box\": [%.2f, %.2f, %.2f, %.2f], \"score\": %.4f,\n     ", f->box[0], f->box[1],
           f->box[2], f->box[3], f->score);
    print_points("kps", f->kps, 5);
    printf(",\n     ");
    print_points("kps5", f->kps5, 5);
    printf(",\n     \"landmarks\": %d, \"landmark_confidence\": %.4f}", landmark_count(f),
           landmark_confidence);
}

static int cmd_detect(const options *o, char **args) {
    if (start_engine(o, 0) != 0) return engine_failed();
    kx_image *image = kx_image_load(args[0]);
    if (!image) {
        say(MSG_CANNOT_READ, args[0]);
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
        say(MSG_DETECT_FAILED, args[0]);
        free(list);
        kx_image_free(image);
        return EXIT_FAILED;
    }
    printf("{\"image\": ");
    print_json_string(args[0]);
    printf(", \"width\": %d, \"height\": %d, \"count\": %d,\n  \"faces\": [", image->width,
           image->height, count);
    for (int i = 0; i < count; ++i) {
        float confidence = kx_detect_landmark68(image, &list->faces[i]);
        printf("%s\n", i ? "," : "");
        print_face(&list->faces[i], confidence);
    }
    printf("%s]}\n", count ? "\n  " : "");
    free(list);
    kx_image_free(image);
    return EXIT_OK;
}

/* ---- Directory jobs: progress and cancel from a second thread ------------------------------ */

static volatile sig_atomic_t g_interrupted;

/* Only the flag: the cancel call itself is made by the monitor thread. */
static void on_sigint(int signo) {
    (void)signo;
    g_interrupted = 1;
}

typedef struct dir_job {
    int64_t (*progress)(void);
    int64_t (*total)(void);
    void (*cancel)(void);
} dir_job;

static const dir_job SWAP_DIR_JOB = {face_swap_video_progress, face_swap_video_total,
                                     face_swap_video_cancel};
static const dir_job FRAMES_DIR_JOB = {frame_process_video_progress, frame_process_video_total,
                                       frame_process_video_cancel};

typedef struct monitor {
    const dir_job *job;
    int bar;                       /* standard error is a terminal: keep one bar line */
    int log_fd;                    /* read end of the pipe carrying the library's lines, or -1 */
    char line[LOG_LINE_MAX];       /* library text not yet ended by a newline */
    size_t line_len;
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

static void format_duration(double seconds, char *out, size_t size) {
    long s = (long)(seconds + 0.5);
    if (s >= 3600) snprintf(out, size, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else snprintf(out, size, "%ld:%02ld", s / 60, s % 60);
}

static void draw_progress(monitor *m, int final) {
    int64_t done = m->job->progress(), total = m->job->total();
    double t = now_seconds(), elapsed = t - m->start;
    double fps = elapsed > 0 ? (double)done / elapsed : 0.0;
    char left[32] = "?";
    if (fps > 0 && total >= done) format_duration((double)(total - done) / fps, left, sizeof left);
    if (m->bar) {
        fprintf(g_ui, "\r\033[K");
        if (total <= 0) {
            fprintf(g_ui, "%s", MSG_LISTING);
        } else {
            int filled = (int)(BAR_WIDTH * done / total);
            fputc('[', g_ui);
            for (int i = 0; i < BAR_WIDTH; ++i) fputc(i < filled ? '#' : '.', g_ui);
            fprintf(g_ui, "] %" PRId64 "/%" PRId64 " frames  %.1f fps  %s left", done, total, fps,
                    left);
        }
        if (final) fputc('\n', g_ui);
        fflush(g_ui);
    } else if (total > 0 && done != m->last_done && (final || t - m->last_line >= PLAIN_EVERY_S)) {
        say(MSG_PROGRESS, done, total, fps, left);
        m->last_line = t;
        m->last_done = done;
    }
}

/* Prints complete library lines above the bar; keeps a partial line for later. */
static void forward_library_output(monitor *m) {
    char chunk[LOG_LINE_MAX];
    ssize_t n = read(m->log_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {                  /* the main thread closed the write end: all is read */
        close(m->log_fd);
        m->log_fd = -1;
        n = 0;
    }
    for (ssize_t i = 0; i < n; ++i) {
        m->line[m->line_len++] = chunk[i];
        if (chunk[i] != '\n' && m->line_len < sizeof m->line) continue;
        fprintf(g_ui, "\r\033[K%.*s", (int)m->line_len, m->line);
        m->line_len = 0;
    }
    if (m->log_fd < 0 && m->line_len) fprintf(g_ui, "\r\033[K%.*s\n", (int)m->line_len, m->line);
}

static void *monitor_main(void *arg) {
    monitor *m = arg;
    while (!atomic_load(&m->stop)) {
        struct pollfd pfd = {m->log_fd, POLLIN, 0};
        if (poll(&pfd, m->log_fd >= 0 ? 1 : 0, POLL_MS) > 0) forward_library_output(m);
        if (g_interrupted) {
            /* Repeated on every round: a cancel made before the job has started is wiped by
             * its start, so one call alone could be lost. */
            m->job->cancel();
            if (!m->stopping_said) {
                if (m->bar) fprintf(g_ui, "\r\033[K");
                say(MSG_STOPPING);
                m->stopping_said = 1;
            }
        }
        draw_progress(m, 0);
    }
    while (m->log_fd >= 0) forward_library_output(m);   /* the rest of the library's lines */
    draw_progress(m, 1);
    return NULL;
}

/* Runs `run` on this thread under the monitor; returns its 0 done / 1 cancelled / -1. */
static int watch_directory_job(const dir_job *job, const options *o, char **args,
                               int (*run)(const options *, char **)) {
    monitor *m = calloc(1, sizeof *m);
    if (!m) {
        say(MSG_NO_MEMORY);
        return -1;
    }
    m->job = job;
    m->bar = isatty(fileno(g_ui));
    m->log_fd = -1;
    m->start = m->last_line = now_seconds();
    m->last_done = -1;

    /* On a terminal the library's lines go through a pipe, so the bar stays below them. */
    int pipe_fds[2] = {-1, -1};
    if (m->bar && !(o->seen & OPT_QUIET) && pipe(pipe_fds) == 0) m->log_fd = pipe_fds[0];

    g_interrupted = 0;
    struct sigaction sa, old_sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sa.sa_flags = SA_RESETHAND | SA_RESTART;   /* a second Ctrl-C ends the program */
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_sa);

    pthread_t thread;
    int watching = pthread_create(&thread, NULL, monitor_main, m) == 0;
    if (!watching && m->log_fd >= 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        m->log_fd = -1;
    } else if (m->log_fd >= 0) {
        fflush(stderr);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[1]);
    }

    int rc = run(o, args);

    if (pipe_fds[0] >= 0 && watching) {
        fflush(stderr);
        dup2(fileno(g_ui), STDERR_FILENO);      /* closes the pipe: the monitor reads to EOF */
    }
    atomic_store(&m->stop, 1);
    if (watching) pthread_join(thread, NULL);
    sigaction(SIGINT, &old_sa, NULL);
    free(m);
    return rc;
}

static int report_directory_job(int rc, const dir_job *job, const char *out_dir) {
    if (rc == 1) {
        say(MSG_DIR_CANCELLED, job->progress(), job->total(), out_dir);
        return EXIT_CANCELLED;
    }
    if (rc != 0) return engine_failed();
    say(MSG_DIR_DONE, job->progress(), out_dir);
    return EXIT_OK;
}

/* The output directory must exist for the library; make it when it does not. */
static int ensure_directory(const char *path) {
    if (mkdir(path, 0777) == 0 || errno == EEXIST) return 0;
    say(MSG_MKDIR, path, strerror(errno));
    return -1;
}

static int run_swap_dir(const options *o, char **args) {
    return face_swap_video_dir(args[1], args[2], (o->seen & OPT_ENHANCE) != 0);
}

static int run_frames_dir(const options *o, char **args) {
    return frame_process_video_dir(args[0], args[1], o->mode, o->scale, o->blend);
}

static int cmd_swap_dir(const options *o, char **args) {
    if ((o->seen & (OPT_REFERENCE_POSITION | OPT_REFERENCE_DISTANCE)) &&
        !(o->seen & OPT_REFERENCE)) {
        say(MSG_NO_REFERENCE);
        return EXIT_USAGE;
    }
    if (ensure_directory(args[2]) != 0) return EXIT_FAILED;
    if (start_engine(o, 1) != 0) return engine_failed();
    if (face_swap_video_init(args[0]) != 0) return engine_failed();
    if (o->seen & OPT_REFERENCE) {
        if (face_swap_video_set_reference(o->reference, o->reference_position) != 0) {
            face_swap_video_cleanup();
            return engine_failed();
        }
        if (o->seen & OPT_REFERENCE_DISTANCE)
            face_swap_video_set_reference_distance(o->reference_distance);
    }
    int rc = watch_directory_job(&SWAP_DIR_JOB, o, args, run_swap_dir);
    int status = report_directory_job(rc, &SWAP_DIR_JOB, args[2]);
    face_swap_video_cleanup();
    return status;
}

static int cmd_frames_dir(const options *o, char **args) {
    if (!(o->seen & OPT_MODE)) {
        say(MSG_NO_MODE);
        return EXIT_USAGE;
    }
    if (ensure_directory(args[1]) != 0) return EXIT_FAILED;
    if (start_engine(o, 0) != 0) return engine_failed();
    int rc = watch_directory_job(&FRAMES_DIR_JOB, o, args, run_frames_dir);
    return report_directory_job(rc, &FRAMES_DIR_JOB, args[1]);
}

/* ---- main ---------------------------------------------------------------------------------- */

/* --quiet: the library's standard error goes to /dev/null; this program keeps g_ui. */
static void silence_library(void) {
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0) return;
    fflush(stderr);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
}

static int run_command_line(int argc, char **argv) {
    options o;
    memset(&o, 0, sizeof o);
    o.models = DEFAULT_MODEL_DIR;
    o.blend = 100.0f;
    o.scale = 2;
    if (parse_options(argc, argv, &o) != 0) {
        say("%s", MSG_USAGE_HINT);
        return EXIT_USAGE;
    }
    const char *name = optind < argc ? argv[optind] : NULL;
    const command *c = name ? find_command(name) : NULL;
    if (name && !c) {
        say(MSG_BAD_COMMAND, name);
        say("%s", MSG_USAGE_HINT);
        return EXIT_USAGE;
    }
    if (o.seen & OPT_HELP) {
        if (c) print_command_help(c, stdout);
        else print_program_help(stdout);
        return EXIT_OK;
    }
    if (!c) {
        say("%s", MSG_NO_COMMAND);
        print_program_help(g_ui);
        return EXIT_USAGE;
    }
    unsigned foreign = o.seen & ~(ENGINE_OPTIONS | c->options);
    if (foreign) {
        say(MSG_NOT_FOR_COMMAND, c->name, option_name(foreign & -foreign));
        return EXIT_USAGE;
    }
    if (argc - optind - 1 != c->nargs) {
        say(MSG_BAD_ARG_COUNT, c->name, c->synopsis);
        return EXIT_USAGE;
    }
    if (o.seen & OPT_QUIET) silence_library();
    int status = c->run(&o, argv + optind + 1);
    kestrix_shutdown();
    return status;
}

int main(int argc, char **argv) {
    int ui_fd = dup(STDERR_FILENO);
    g_ui = ui_fd >= 0 ? fdopen(ui_fd, "w") : NULL;
    if (!g_ui) g_ui = stderr;
    int status = run_command_line(argc, argv);
    fflush(stdout);
    if (g_ui != stderr) fclose(g_ui);
    return status;
}
