/* Engine start: the models a command loads, the checks before it, and the library's failures as
 * exit statuses with the hints that go with them. */
#include "cli.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

const char MODEL_DIR_VARIABLE[] = "KESTRIX_MODELS";
/* The texts several units say (declared in cli.h). */
const char MSG_ENGINE_ERROR[] = "kestrix: %s\n";
const char MSG_NO_MEMORY[] = "kestrix: out of memory\n";
const char MSG_WROTE[] = "wrote %s\n";
static const char MSG_NO_MODE[] = "kestrix %s: --mode is required\n";
static const char MSG_NO_REFERENCE[] = "kestrix %s: --reference-position and --reference-distance need --reference\n";
static const char MSG_MKDIR[] = "kestrix: cannot create directory '%s': %s\n";
static const char MSG_MODEL_MISSING[] = "kestrix %s: %s needs the %s model %s in %s\n";
static const char MSG_NO_FACE_HINT[] = "kestrix: hint: the detector keeps faces scoring %g or more (set it with --score)";
static const char MSG_OTHER_DETECTORS[] = "; other detector files in %s: %s (--detector %s)";
static const char MSG_NO_OTHER_DETECTOR[] = "; no other detector file is in %s";
static const char MSG_SCALE_HINT[] = "kestrix: hint: %s is not in %s, but %s is: try --scale %s\n";
static const char MSG_OPTIONAL_MISSING[] = "optional models not found: %s\n";
static const char MSG_NO_FACE_PREFIX[] = "No face detected";
static const char MSG_MODELS_PREFIX[] = "models directory ";
static const char MSG_MODELS_HINT[] = "kestrix: %s; pass --models or set %s\n";

/* ---- Model files --------------------------------------------------------------------------- */

int file_exists(const char *dir, const char *file) {
    char path[PATH_MAX_CLI];
    int n = snprintf(path, sizeof path, "%s/%s", dir, file);
    struct stat st;
    return n > 0 && (size_t)n < sizeof path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* The detectors in the order init tries their files: the chosen one, then the others. */
int detector_order(const options *o, const char *files[3], const char *names[3]) {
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
void no_face_hint(const options *o) {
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
int engine_failed_in(const options *o) {
    const char *error = kestrix_get_error();
    if (kestrix_error_code() == KESTRIX_E_NOT_FOUND && strncmp(error, MSG_MODELS_PREFIX, strlen(MSG_MODELS_PREFIX)) == 0)
        say(MSG_MODELS_HINT, error, MODEL_DIR_VARIABLE);
    else
        say(MSG_ENGINE_ERROR, error);
    if (o && strncmp(error, MSG_NO_FACE_PREFIX, strlen(MSG_NO_FACE_PREFIX)) == 0) no_face_hint(o);
    return EXIT_FAILED;
}

int engine_failed(void) { return engine_failed_in(NULL); }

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
int start_engine_with(const options *o, int load) {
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

/* The swap commands' models: --lite leaves out the recognizer and the swapper. The masks'
 * models finish loading while the job's first steps run (the program runs one engine's jobs). */
int swap_models(const options *o, int enhance) {
    return KESTRIX_LOAD_DETECTOR | (given(o, OPT_LITE) ? 0 : KESTRIX_LOAD_SWAPPER | KESTRIX_LOAD_BACKGROUND) |
           (enhance ? KESTRIX_LOAD_ENHANCER : 0);
}

/* The frame jobs' models; the upscalers load on use. */
int frame_models(int mode) {
    return mode == MODE_ENHANCE ? KESTRIX_LOAD_DETECTOR | KESTRIX_LOAD_ENHANCER
         : mode == MODE_COLORIZE ? KESTRIX_LOAD_COLORIZER : 0;
}

/* 0 when `file` of `module` is in the model directory; else says what `what` needs, -1. */
int require_model(const options *o, const char *command, const char *what,
                         const char *module, const char *file) {
    if (file && file_exists(o->models, file)) return 0;
    say(MSG_MODEL_MISSING, command, what, module, file ? file : "?", o->models);
    return -1;
}

double blend_of(const options *o) { return given(o, OPT_BLEND) ? o->v[OPT_BLEND].number : 100.0; }

/* --scale, else the factor whose upscaler file is the only one present, else 2. */
int scale_of(const options *o) {
    if (given(o, OPT_SCALE)) return atoi(SCALE_NAMES[o->v[OPT_SCALE].integer]);
    int have2 = file_exists(o->models, kestrix_model_file("upscaler", "2"));
    int have4 = file_exists(o->models, kestrix_model_file("upscaler", "4"));
    return have4 && !have2 ? 4 : 2;
}

/* When the upscaler of `scale` is missing and the other one is there, says so. */
void scale_hint(const options *o, int scale) {
    const char *asked = scale == 4 ? "4" : "2", *other = scale == 4 ? "2" : "4";
    const char *asked_file = kestrix_model_file("upscaler", asked);
    const char *other_file = kestrix_model_file("upscaler", other);
    if (!file_exists(o->models, asked_file) && file_exists(o->models, other_file))
        say(MSG_SCALE_HINT, asked_file, o->models, other_file, other);
}

int require_enhancer(const options *o, const char *command, const char *what) {
    return require_model(o, command, what, "face enhancer",
                         kestrix_model_file("enhancer", choice_text(o, OPT_ENHANCER, NULL)));
}

/* A frame job's model must be there: without it every frame would fail (or, for the face
 * enhancer, come out unchanged) while the job reported success. */
int require_frame_model(const options *o, const char *command, int mode, int scale) {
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
int reference_given(const options *o, const char *command) {
    if ((given(o, OPT_REFERENCE_POSITION) || given(o, OPT_REFERENCE_DISTANCE)) && !given(o, OPT_REFERENCE)) {
        say(MSG_NO_REFERENCE, command);
        return 0;
    }
    return 1;
}

/* The output directory must exist for the library; make it when it does not. */
int ensure_directory(const char *path) {
    if (mkdir(path, 0777) == 0 || errno == EEXIST) return 0;
    say(MSG_MKDIR, path, strerror(errno));
    return -1;
}

/* The frame commands before their job: the mode, its model and the engine. */
int start_frame_job(const options *o, const char *command) {
    if (!given(o, OPT_MODE)) {
        say(MSG_NO_MODE, command);
        return EXIT_USAGE;
    }
    int mode = o->v[OPT_MODE].integer;
    if (require_frame_model(o, command, mode, scale_of(o)) != 0) return EXIT_FAILED;
    if (start_engine_with(o, frame_models(mode)) != 0) return engine_failed();
    return EXIT_OK;
}
