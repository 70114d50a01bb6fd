/* main: the command table, the checks every command shares, batches (--out-dir), and main. */
#include "cli.h"

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

/* A relative path, so it is looked up from the directory the command is started in. It applies
   when the model directory variable is unset or empty. */
static const char DEFAULT_MODEL_DIR[] = "models";

static const char MSG_USAGE_HINT[] = "Run 'kestrix --help' for the commands and options.\n";
static const char MSG_NO_COMMAND[] = "kestrix: no command given\n";
static const char MSG_BAD_COMMAND[] = "kestrix: unknown command '%s'\n";
/* The second %s takes the command's synopsis, such as "INPUT OUTPUT", or "no arguments" for a
   command that takes none. */
static const char MSG_BAD_ARG_COUNT[] = "kestrix %s: expected %s\n";
static const char MSG_NOT_FOR_COMMAND[] = "kestrix %s: option --%s does not apply to this command\n";
static const char MSG_BLEND_PERCENT[] = "kestrix: note: --blend is a percentage: %g keeps %g %% of the processed frame (--blend 50 is half)\n";
static const char MSG_VERSION[] = "kestrix %s\nONNX Runtime %s\n";
static const char MSG_VERBOSE_QUIET[] = "kestrix: --verbose and --quiet exclude each other\n";
static const char MSG_STDOUT_FAILED[] = "kestrix: standard output could not be written: %s\n";
/* Takes the command name, then the output, then the input it collides with; check_outputs and
   run_batch both use it, so the order of the three has to stay. */
static const char MSG_SAME_FILE[] = "kestrix %s: the output '%s' is the input '%s'; choose another output, or pass --in-place\n";

/* A command's process ends with it: the system takes back the memory and the runtime's threads
   at once, where releasing them object by object costs 15-20 ms (and waits for models still
   loading in the background). Sanitizer builds release everything, so the leak check sees it. */
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FULL_TEARDOWN 1
#endif
#endif
#if !defined(FULL_TEARDOWN) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
/* Clang reports its sanitizers through __has_feature above, GCC through these macros; the !defined
   test keeps a compiler that offers both from defining the name twice. */
#define FULL_TEARDOWN 1
#endif
#ifndef FULL_TEARDOWN
/* Defined as 0 rather than left undefined, because end_engine and main test it in a plain if; both
   branches are compiled in either build. */
#define FULL_TEARDOWN 0
#endif

/* Called once a command or a batch has returned. In an ordinary build it does nothing, and main
   then leaves through _exit; in a sanitizer build it shuts the library down and main returns
   normally. */
static void end_engine(void) {
    if (FULL_TEARDOWN) kestrix_shutdown();
}

/* ---- Command table ------------------------------------------------------------------------- */

#define VIDEO_OPTIONS (BIT(OPT_CODEC) | BIT(OPT_CRF) | BIT(OPT_PRESET) | BIT(OPT_IN_PLACE) | BIT(OPT_START) | BIT(OPT_END) | \
                       BIT(OPT_VIDEO_FRAMES))
/* swap, enhance, colorize and upscale over several targets, images and videos mixed. */
#define BATCH_OPTIONS (BIT(OPT_OUT_DIR) | BIT(OPT_CODEC) | BIT(OPT_CRF) | BIT(OPT_PRESET) | BIT(OPT_VIDEO_FRAMES))
/* The sources and faces a swap may choose. */
#define SOURCE_CHOICES (BIT(OPT_SOURCE) | BIT(OPT_MAP) | BIT(OPT_SOURCE_FACE) | BIT(OPT_COLOR_MATCH))
/* --face picks a face by its index in one image, so it is offered here and not in TRACK_OPTIONS.
   The directory and video swaps add the reference options in their own table entries. */
#define IMAGE_CHOICES (SOURCE_CHOICES | BIT(OPT_FACE) | BIT(OPT_REFERENCE) | BIT(OPT_REFERENCE_POSITION) | \
                       BIT(OPT_REFERENCE_DISTANCE))
/* The face tracks of the video, directory and live swaps. */
#define TRACKING (BIT(OPT_SMOOTHING) | BIT(OPT_SMOOTHING_CUTOFF) | BIT(OPT_SMOOTHING_BETA) | BIT(OPT_REFERENCE_HYSTERESIS))
#define TRACK_OPTIONS (SOURCE_CHOICES | TRACKING)

/* One entry per command: name, synopsis, argument count, mask of accepted options, index of the
   output among the arguments, handler, one-line summary and long help. The index counts from 0
   after the command name, so swap's 2 is OUTPUT in "SOURCE TARGET OUTPUT"; -1 means there is no
   output to compare with the inputs. check_outputs treats the arguments before that index as
   inputs, so a new command must put its output after them. An option missing from the mask is
   refused by run_command_line before the handler runs. */
const command COMMANDS[] = {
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
/* Counted here because sizeof gives the whole array only where its initializer is visible; adding
   an entry to the table updates it. */
const int COMMAND_COUNT = sizeof COMMANDS / sizeof COMMANDS[0];

/* Exact, case-sensitive match on the whole name: abbreviations are not accepted. Returns NULL for
   an unknown name, which the caller reports as a usage error. */
static const command *find_command(const char *name) {
    for (int i = 0; i < COMMAND_COUNT; ++i)
        if (strcmp(COMMANDS[i].name, name) == 0) return &COMMANDS[i];
    return NULL;
}

/* ---- Inputs are never outputs -------------------------------------------------------------- */

static int same_file(const char *a, const char *b) {
    struct stat sa, sb;
    /* stat follows symbolic links, so a link to the input counts as the input, and so does a hard
       link, which shares its inode. When either path cannot be examined the answer is 0: an output
       that does not exist yet is therefore a different file. */
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

/* Refuses an output that is one of the command's inputs (by device and inode), unless
 * --in-place: a job that overwrites its source loses it when the job goes wrong. */
static int check_outputs(const command *c, const options *o, char **args) {
    /* A negative index marks commands without a checked output, such as detect and the live jobs;
       it must be tested before args[c->output] is read. */
    if (c->output < 0 || given(o, OPT_IN_PLACE)) return 0;
    /* For swap, output is 2, so args[2] is compared with args[0] (SOURCE) and args[1] (TARGET);
       for enhance, args[1] is compared with args[0] alone. */
    for (int i = 0; i < c->output; ++i)
        if (same_file(args[c->output], args[i])) {
            say(MSG_SAME_FILE, c->name, args[c->output], args[i]);
            return -1;
        }
    /* The reference image is an input too, but it arrives as an option value and not among the
       arguments, so the loop above does not see it. */
    if (given(o, OPT_REFERENCE) && same_file(args[c->output], o->v[OPT_REFERENCE].text)) {
        say(MSG_SAME_FILE, c->name, args[c->output], o->v[OPT_REFERENCE].text);
        return -1;
    }
    return 0;
}

/* ---- Batches: several targets with --out-dir ----------------------------------------------- */

static const char MSG_BATCH_USAGE[] = "kestrix %s --out-dir: expected %s\n";
/* Takes the target and the reason, so that in a long run each failure can be matched to its file. */
static const char MSG_BATCH_FAILED[] = "kestrix: %s: %s\n";
static const char MSG_BATCH_SUMMARY[] = "kestrix: %d of %d done, %d failed, in %s\n";
/* Decides which batch targets are treated as videos, not which containers can be written:
   run_batch asks kestrix_video_output_check about the latter. The NULL at the end stops the loop
   in is_video_path. */
static const char *const VIDEO_EXTENSIONS[] = {".mp4", ".mkv", ".mov", ".webm", ".avi", ".m4v", ".ts", ".flv", NULL};
/* watch_job calls its job function with the options and arguments alone, so the mode travels
   through this variable. batch_one sets it just before each watch_job call for a frame job. */
static int g_batch_mode;   /* the frame job of a batch's video targets */

/* Goes by the last extension, ignoring case, without opening the file: "clip.MP4" is a video,
   "clip.mp4.bak" is not. A path without a dot leaves dot NULL, which ends the loop at once and
   returns 0. */
static int is_video_path(const char *path) {
    const char *dot = strrchr(path, '.');
    for (int i = 0; dot && VIDEO_EXTENSIONS[i]; ++i)
        if (strcasecmp(dot, VIDEO_EXTENSIONS[i]) == 0) return 1;
    return 0;
}

/* The job function watch_job runs for a swap target. It leaves out args[0], the source, because
   run_batch has already handed it to face_swap_video_init for the whole batch. */
static int run_batch_swap_video(const options *o, char **args) {
    return face_swap_video_file(args[1], args[2], given(o, OPT_ENHANCE));
}

/* The counterpart for enhance, colorize and upscale. Its args hold two entries, target and output,
   since these commands have no source. */
static int run_batch_frames_video(const options *o, char **args) {
    return frame_process_video_file(args[0], args[1], g_batch_mode, scale_of(o), (float)blend_of(o));
}

/* One target of a batch into `output`: 0 done, or -1 with the reason in the library's text. */
static int batch_one(const command *c, const options *o, const char *source, const char *target,
                     const char *output, int mode) {
    /* Images go straight to a library call, while videos run under watch_job. In both halves swap
       is told apart by the command name before mode is looked at. */
    if (!is_video_path(target)) {
        if (strcmp(c->name, "swap") == 0) {
            /* The casts drop const only to fit the char ** parameter of the shared job functions;
               the array lives until the call returns. */
            char *args[3] = {(char *)source, (char *)target, (char *)output};
            if (given(o, OPT_ENHANCE)) return swap_then_enhance_quiet(args);
            return face_swap(source, target, output);
        }
        if (mode == MODE_ENHANCE) return face_enhance(target, output);
        if (mode == MODE_COLORIZE) return frame_colorize(target, output, (float)blend_of(o));
        /* What is left after enhance and colorize is upscale, so another frame mode would need its
           own test above this line. */
        return frame_upscale(target, output, scale_of(o), (float)blend_of(o));
    }
    int rc;
    if (strcmp(c->name, "swap") == 0) {
        char *args[3] = {(char *)source, (char *)target, (char *)output};
        rc = watch_job(&SWAP_VIDEO_JOB, o, args, run_batch_swap_video);
    } else {
        char *args[2] = {(char *)target, (char *)output};
        /* Has to be set before watch_job, because run_batch_frames_video reads it while the job
           runs. */
        g_batch_mode = mode;
        rc = watch_job(&FRAMES_VIDEO_JOB, o, args, run_batch_frames_video);
    }
    /* Folds every non-zero result into -1, so a video stopped by Ctrl-C is counted as failed;
       run_batch then leaves its loop because stop_requested() is true. */
    return rc == 0 ? 0 : -1;  /* a cancelled video is no result of the batch */
}

/* swap SOURCE TARGET... / enhance|colorize|upscale INPUT... --out-dir DIR: each target's result
 * under its own name in DIR (a video whose container the writer cannot make becomes .mp4), one
 * engine for the whole run, a line per failure and a summary at the end. */
static int run_batch(const command *c, const options *o, char **args, int count) {
    const int swap = strcmp(c->name, "swap") == 0;
    /* For swap this falls through to MODE_UPSCALE, a value that is never used: both run_batch and
       batch_one branch on swap before they read mode. */
    const int mode = strcmp(c->name, "enhance") == 0 ? MODE_ENHANCE
                   : strcmp(c->name, "colorize") == 0 ? MODE_COLORIZE : MODE_UPSCALE;
    /* Index of the first target: swap keeps args[0] as the source shared by all targets, the other
       commands start with a target. */
    const int first = swap ? 1 : 0;
    /* At least one target is required. swap with a SOURCE alone has count 1, which is below 1 + 1,
       and gets the usage line; enhance with one INPUT has 1, which is enough. */
    if (count < first + 1) {
        say(MSG_BATCH_USAGE, c->name, swap ? "SOURCE TARGET..." : "INPUT...");
        return EXIT_USAGE;
    }
    const char *dir = o->v[OPT_OUT_DIR].text;
    /* The directory and the model requirements are checked before the engine starts, so a batch
       that cannot run ends without loading models. */
    if (ensure_directory(dir) != 0) return EXIT_FAILED;
    int enhance = given(o, OPT_ENHANCE);
    if (swap) {
        if (enhance && require_enhancer(o, c->name, "--enhance") != 0) return EXIT_FAILED;
        if (start_engine_with(o, swap_models(o, enhance)) != 0) return engine_failed();
        int videos = 0;
        /* is_video_path returns 0 or 1, so the sum is the number of video targets. A batch of
           images alone skips the video setup below. */
        for (int i = first; i < count; ++i) videos += is_video_path(args[i]);
        if (videos && face_swap_video_init(args[0]) != 0) return engine_failed_in(o);  /* the source, once */
    } else {
        if (mode != MODE_UPSCALE && require_frame_model(o, c->name, mode, 0) != 0) return EXIT_FAILED;
        if (start_engine_with(o, frame_models(mode)) != 0) return engine_failed();
    }
    int done = 0, failed = 0;
    /* The stop request is tested between targets. Targets not reached are counted neither as done
       nor as failed, so a summary of 3 of 10 done, 1 failed means 6 were never started. */
    for (int i = first; i < count && !stop_requested(); ++i) {
        const char *target = args[i];
        /* Keeps the part after the last slash: the target "in/day1/clip.avi" with --out-dir out
           gives "out/clip.avi". A target without a slash is used whole. */
        const char *base = strrchr(target, '/') ? strrchr(target, '/') + 1 : target;
        char output[PATH_MAX_CLI];
        /* n is the length the full path would need, even when it was cut to fit. A value of sizeof
           output or more therefore means truncation, which is tested twice below. */
        int n = snprintf(output, sizeof output, "%s/%s", dir, base);
        /* The container is checked only on a path that fitted, since a truncated one could have
           lost its extension. The replacement comes before the same_file test, so that test sees
           the name that will really be written. */
        if (n > 0 && (size_t)n < sizeof output && is_video_path(target) && kestrix_video_output_check(output) != 0) {
            /* The dot found here belongs to the file name, because is_video_path has just matched
               the target's ending. ".mp4" needs five bytes with its terminator, and replacing
               ".ts" makes the path one character longer, hence the room check. If there is no
               room, the name stays as it was. */
            char *dot = strrchr(output, '.');
            if (dot && (size_t)(dot - output) + 5 < sizeof output) strcpy(dot, ".mp4");
        }
        int rc;
        if (n < 0 || (size_t)n >= sizeof output) {
            say(MSG_BATCH_FAILED, target, "the output path is too long");
            /* -2 marks a failure whose message has already been printed; -1 from batch_one still
               needs the library's reason. Both count as failed, but the distinction keeps a stale
               library error from being printed here. */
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
            /* kestrix_get_error() is read right after the failed target, before the next one can
               replace its text. */
            if (rc == -1) say(MSG_BATCH_FAILED, target, kestrix_get_error());
        }
    }
    /* Pairs with face_swap_video_init above; it is called after the last target, because the
       prepared source serves all the video targets. */
    if (swap) face_swap_video_cleanup();
    say(MSG_BATCH_SUMMARY, done, count - first, failed, dir);
    /* Cancellation takes precedence over failures: a batch stopped by Ctrl-C returns
       EXIT_CANCELLED even when some of its targets had failed. */
    if (stop_requested()) return EXIT_CANCELLED;
    return failed ? EXIT_FAILED : EXIT_OK;
}

/* ---- main ---------------------------------------------------------------------------------- */

static int run_command_line(int argc, char **argv) {
    options o;
    /* Zeroing clears o.seen, the mask of options given, so the checks below see just what
       parse_options records. */
    memset(&o, 0, sizeof o);
    const char *env_models = getenv(MODEL_DIR_VARIABLE);
    /* Set before parse_options runs, so a model directory stored by the parser replaces this
       default. An empty variable is treated like an unset one. */
    o.models = env_models && env_models[0] ? env_models : DEFAULT_MODEL_DIR;
    if (parse_options(argc, argv, &o) != 0) {
        say("%s", MSG_USAGE_HINT);
        return EXIT_USAGE;
    }
    /* The level is set before the callback is installed and before any command runs. Quiet is
       tested first here; giving both options is refused further down. */
    ui_set_level(given(&o, OPT_QUIET) ? KESTRIX_LOG_ERROR
                 : given(&o, OPT_VERBOSE) ? KESTRIX_LOG_INFO : KESTRIX_LOG_WARNING);
    kestrix_set_log_callback(on_library_line, NULL);
    /* After option parsing optind stands at the first argument that is not an option: the command
       name. Its own arguments start at optind + 1. */
    const char *name = optind < argc ? argv[optind] : NULL;
    const command *c = name ? find_command(name) : NULL;
    /* An unknown command is refused even with --help or --version, while a missing one is allowed
       until those two have been handled. */
    if (name && !c) {
        say(MSG_BAD_COMMAND, name);
        say("%s", MSG_USAGE_HINT);
        return EXIT_USAGE;
    }
    /* --version and --help are answered before the option and argument checks, so "kestrix swap
       --help" works without SOURCE, TARGET and OUTPUT. */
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
        /* Help that was asked for goes to standard output; here it accompanies an error and goes
           to standard error, leaving piped output empty. */
        print_program_help(stderr);
        return EXIT_USAGE;
    }
    /* The options given that the command's mask does not list. Those marked scope_all apply to
       every command and are passed over in the loop; the first other one is named and ends the
       run. */
    uint64_t foreign = o.seen & ~c->options;
    for (int id = 0; id < OPT_COUNT; ++id)
        if ((foreign & BIT(id)) && !OPTION_SPECS[id].scope_all) {
            say(MSG_NOT_FOR_COMMAND, c->name, OPTION_SPECS[id].name);
            return EXIT_USAGE;
        }
    /* The video options of the image commands belong to their batches' videos. */
    const uint64_t batch_video = BIT(OPT_CODEC) | BIT(OPT_CRF) | BIT(OPT_PRESET) | BIT(OPT_VIDEO_FRAMES);
    /* Only commands that accept --out-dir are concerned, so swap-video keeps its --crf. "enhance
       a.jpg b.png --crf 20" passes the mask check above, because enhance lists the option for
       batches, and is refused here. */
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
    /* Comes before the argument count because a batch takes any number of targets. It also skips
       check_outputs, as run_batch compares each output path once it has built it. */
    if (given(&o, OPT_OUT_DIR)) {  /* several targets, one engine for the whole run */
        int status = run_batch(c, &o, argv + optind + 1, argc - optind - 1);
        end_engine();
        return status;
    }
    /* The extra 1 is the command name itself: "kestrix enhance a.jpg b.png" has argc 4 and optind
       1, so 4 - 1 - 1 = 2 matches nargs. */
    if (argc - optind - 1 != c->nargs) {
        say(MSG_BAD_ARG_COUNT, c->name, c->nargs ? c->synopsis : "no arguments");
        return EXIT_USAGE;
    }
    char **args = argv + optind + 1;
    /* Must follow the count check, since it reads args[c->output] and the entries before it. */
    if (check_outputs(c, &o, args) != 0) return EXIT_USAGE;
    /* A fraction where a percentage is meant is the usual slip: say what it will do. */
    if (given(&o, OPT_BLEND) && o.v[OPT_BLEND].number > 0 && o.v[OPT_BLEND].number <= 1)
        note(MSG_BLEND_PERCENT, o.v[OPT_BLEND].number, o.v[OPT_BLEND].number);
    /* The handler's result becomes the exit status unchanged, and the engine is ended afterwards
       whether the command succeeded or not. */
    int status = c->run(&o, args);
    end_engine();
    return status;
}

int main(int argc, char **argv) {
    int status = run_command_line(argc, argv);
    /* Takes the log callback away before the last output is flushed and the process ends. */
    kestrix_set_log_callback(NULL, NULL);
    /* A result that never reached its reader (a full disk, say) is no success. */
    if ((fflush(stdout) != 0 || ferror(stdout)) && status == EXIT_OK) {
        /* errno can be 0 when the stream's error flag was set by an earlier write and this flush
           had nothing left to do; EIO then gives strerror something to describe. A command that
           has already failed keeps its own status. */
        say(MSG_STDOUT_FAILED, strerror(errno ? errno : EIO));
        status = EXIT_FAILED;
    }
    if (FULL_TEARDOWN) return status;
    /* Every output file is closed and in place by now. */
    fflush(stderr);
    /* _exit runs no atexit handlers and flushes no stdio buffers, which is why stdout and stderr
       are both flushed first. Anything that relies on an exit handler would not run in this build. */
    _exit(status);
}
