/* The single-image commands: swap, blend, enhance, colorize and upscale. */
#include "cli.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char MSG_TEMP_FILE[] = "kestrix: cannot create a scratch file beside '%s': %s\n";

/* ---- Single-image commands ----------------------------------------------------------------- */

/* The job parameters of a swap that chooses its sources or faces (--source, --map,
 * --source-face, --face, and for images --reference); 0 when it chooses none, and the session
 * functions serve it. `sources` receives SOURCE and the --source photos. */
int swap_choices(const options *o, const char *source, const char **sources, int image,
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

/* --reference, --reference-position and --reference-distance into the job parameters. */
void reference_params(const options *o, kestrix_job_params *job) {
    if (!given(o, OPT_REFERENCE)) return;
    job->reference_path = o->v[OPT_REFERENCE].text;
    job->reference_face = o->v[OPT_REFERENCE_POSITION].integer;
    if (given(o, OPT_REFERENCE_DISTANCE)) job->reference_distance = (float)atof(o->v[OPT_REFERENCE_DISTANCE].text);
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
int swap_then_enhance_quiet(char **args) {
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

/* The photos are decoded while the engine starts: each takes about as long as the start. A read
 * ahead that fails leaves the job to read the file and say why. */
static void read_ahead(char **paths, int count) {
    for (int i = 0; i < count; ++i) kestrix_read_ahead(NULL, paths[i]);
}

int cmd_swap(const options *o, char **args) {
    if (!reference_given(o, "swap")) return EXIT_USAGE;
    int enhance = given(o, OPT_ENHANCE);
    if (enhance && require_enhancer(o, "swap", "--enhance") != 0) return EXIT_FAILED;
    read_ahead(args, 2);
    if (start_engine_with(o, swap_models(o, enhance)) != 0) return engine_failed();
    if (enhance) return swap_then_enhance(o, args);
    return job_result(o, swap_image(o, args, args[2], 0), args[2]);
}

int cmd_blend(const options *o, char **args) {
    if (!reference_given(o, "blend")) return EXIT_USAGE;
    read_ahead(args, 2);
    if (start_engine_with(o, swap_models(o, 0)) != 0) return engine_failed();
    return job_result(o, swap_image(o, args, args[2], 1), args[2]);
}

int cmd_enhance(const options *o, char **args) {
    if (require_frame_model(o, "enhance", MODE_ENHANCE, 0) != 0) return EXIT_FAILED;
    read_ahead(args, 1);
    if (start_engine_with(o, frame_models(MODE_ENHANCE)) != 0) return engine_failed();
    return job_result(o, face_enhance(args[0], args[1]), args[1]);
}

int cmd_colorize(const options *o, char **args) {
    if (require_frame_model(o, "colorize", MODE_COLORIZE, 0) != 0) return EXIT_FAILED;
    read_ahead(args, 1);
    if (start_engine_with(o, frame_models(MODE_COLORIZE)) != 0) return engine_failed();
    return job_result(o, frame_colorize(args[0], args[1], (float)blend_of(o)), args[1]);
}

int cmd_upscale(const options *o, char **args) {
    read_ahead(args, 1);
    if (start_engine_with(o, frame_models(MODE_UPSCALE)) != 0) return engine_failed();
    int scale = scale_of(o);
    int status = job_result(o, frame_upscale(args[0], args[1], scale, (float)blend_of(o)), args[1]);
    if (status != EXIT_OK) scale_hint(o, scale);
    return status;
}
