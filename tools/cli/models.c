/* models: each module's file in the model directory, what it declares, and the commands it allows. */
#include "cli.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* Size of the heap buffer for one model's description; a longer description is cut and marked with
   " ..." by list_model. */
enum { INFO_MAX = 8192 };

static const char MSG_MODELS_DIR[] = "kestrix: cannot open model directory '%s': %s\n";

/* ---- models: what the model directory allows ----------------------------------------------- */

enum model_need {
    /* Each need is a single bit, and its position doubles as an index into missing[] in
       cmd_models: the detector is bit 0, the upscaler x4 bit 6. */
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
    /* Used when the row has no name option: NULL, or the scale that tells the two upscaler files
       apart. */
    const char *fixed_name;
    /* One NEED_ bit, or 0 for a module no command depends on. Two bits in one row would match no
       slot in missing[], so the file would not be named there. */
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
    /* Printed as it stands and never parsed; several commands share a line when they need the same
       models. */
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
/* Printed with an empty label so the description lines up under the file name; the last %s takes
   the truncation mark. */
static const char MODELS_INFO[] = "%-11s  %s%s\n";

/* One module's file: present and readable (1), or not (0); prints its line and its shapes. */
static int list_model(const options *o, const char *label, const char *file, const char *note) {
    char path[PATH_MAX_CLI], status[128];
    /* A path too long for the buffer is reported as missing, like a file that is not there. */
    int n = snprintf(path, sizeof path, "%s/%s", o->models, file);
    if (n < 0 || (size_t)n >= sizeof path || !file_exists(o->models, file)) {
        printf(MODELS_ROW, label, file, "missing");
        return 0;
    }
    char *info = malloc(INFO_MAX);
    /* The result is negative on failure. One of INFO_MAX or more means the text was cut, and a
       failed malloc takes the same unreadable route with its own reason. */
    int len = info ? kestrix_model_info(path, info, INFO_MAX) : -1;
    /* The len test comes first because info may be NULL or hold no text when it is negative. */
    const int stand_in = len >= 0 && strstr(info, "; stand-in") != NULL;   /* the demo generator's tag */
    snprintf(status, sizeof status, "%s%s%s", len < 0 ? "present, unreadable" : "present",
             stand_in ? ", stand-in" : "", note);
    printf(MODELS_ROW, label, file, status);
    if (len < 0) printf(MODELS_INFO, "", info ? kestrix_get_error() : "out of memory", "");
    else printf(MODELS_INFO, "", info, len >= INFO_MAX ? " ..." : "");
    free(info);
    /* A file that exists but cannot be read returns 0, so the commands that need it are shown as
       lacking it. */
    return len >= 0;
}

int cmd_models(const options *o, char **args) {
    (void)args;
    /* Opened only to prove the directory is accessible: without this, a mistyped path would list
       every model as missing. */
    DIR *dir = opendir(o->models);
    if (!dir) {
        say(MSG_MODELS_DIR, o->models, strerror(errno));
        return EXIT_FAILED;
    }
    closedir(dir);
    printf("model directory: %s\n\n", o->models);
    unsigned have = 0;
    /* missing[bit] names the file to ask for when that NEED_ bit is absent, one slot for each bit
       of an unsigned. */
    const char *files[3], *names[3], *missing[8 * sizeof(unsigned)] = {NULL};
    int n = detector_order(o, files, names);
    for (int i = 0; i < n; ++i) {
        /* Once one detector has been read, the later candidates are still listed but marked as not
           used. */
        const char *order = have & NEED_DETECTOR ? " (not used: an earlier one loads)"
                                                : i == 0 ? " (tried first)" : " (tried next)";
        if (list_model(o, "detector", files[i], order)) have |= NEED_DETECTOR;
    }
    char detectors[160];
    snprintf(detectors, sizeof detectors, "a face detector (%s, %s or %s)", files[0], files[1], files[2]);
    /* Slot 0 belongs to NEED_DETECTOR. Any one of the detector files satisfies it, so the text
       names all three; the buffer lives until the function returns. */
    missing[0] = detectors;
    for (size_t r = 0; r < sizeof MODEL_ROWS / sizeof MODEL_ROWS[0]; ++r) {
        const model_row *row = &MODEL_ROWS[r];
        const char *name = row->name_option < OPT_COUNT ? choice_text(o, row->name_option, NULL)
                                                        : row->fixed_name;
        const char *file = kestrix_model_file(row->module, name);
        if (list_model(o, row->label, file, "")) have |= row->provides;
        /* Finds the slot of the row's single bit: the upscaler x2 provides 1 << 5, so its file
           goes into missing[5]. Rows providing 0 match nothing. */
        for (unsigned bit = 0; bit < 8 * sizeof(unsigned); ++bit)
            if (row->provides == 1u << bit) missing[bit] = file;
    }
    printf("\ncommands:\n");
    for (size_t i = 0; i < sizeof COMMAND_NEEDS / sizeof COMMAND_NEEDS[0]; ++i) {
        /* Needs not covered by what was found: swap needs 1 + 2 + 4 = 7, and with detector and
           recognizer present have is 3, so 4 remains and the swapper's file is printed. */
        unsigned lacking = COMMAND_NEEDS[i].needs & ~have;
        printf("  %-56s %s", COMMAND_NEEDS[i].commands, lacking ? "needs " : "available");
        for (unsigned bit = 0, first = 1; bit < 8 * sizeof(unsigned); ++bit)
            if (lacking & (1u << bit)) {
                printf("%s%s", first ? "" : ", ", missing[bit] ? missing[bit] : "?");
                first = 0;
            }
        printf("\n");
    }
    /* Missing models are part of the listing and not an error; only a directory that cannot be
       opened makes the command fail. */
    return EXIT_OK;
}
