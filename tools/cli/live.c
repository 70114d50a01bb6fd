/* The live jobs (swap-live, frames-live) with their figures once a second, and devices. */
#include "cli.h"

#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* ---- Live jobs: figures once a second on one line, Ctrl-C stops -------------------------- */

static const char MSG_BAD_LIVE_SIZE[] = "kestrix: --size needs WIDTHxHEIGHT, each 16 to 16384, got '%s'\n";
/* It carries no newline: bar_show gets the text bare to redraw it, and on_live_stats adds prefix
   and newline when it prints plain lines. */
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

/* One live job's display state, shared by the stats callback, the cancel watcher and run_live. It
   lives on the command's stack, so the watcher must be joined before the command returns. */
typedef struct live_ui {
    int bar;                       /* standard error is a terminal: one line redrawn */
    int show;
    double last_line;
    /* A copy of the newest report, kept because the summary is printed after the job has returned. */
    kestrix_live_stats last;
    atomic_int stop;               /* the job has returned: the cancel watcher ends */
} live_ui;

/* Stores each report, shown or not, so the summary has the latest figures. Started at 10.0 s,
   reports at 10.4 and 10.9 print nothing, one at 11.1 prints, and the next line waits until 12.1.
   The finished report gets no line, as the summary follows. */
static int on_live_stats(const kestrix_live_stats *s, void *user) {
    live_ui *ui = user;
    ui->last = *s;
    double t = now_seconds();
    if (ui->show && !s->finished && t - ui->last_line >= LIVE_LINE_EVERY_S) {
        char text[LINE_MAX_CLI];
        snprintf(text, sizeof text, MSG_LIVE_LINE, s->elapsed, s->received, s->processed, s->dropped,
                 s->output_fps, s->latency_p50_ms, s->latency_p95_ms, s->latency_max_ms);
        if (ui->bar) {
            bar_show(text, 0);
        } else {
            say("kestrix: %s\n", text);
        }
        /* Counted from this report, not from a fixed grid, so a late report is not followed by a
           burst of lines. */
        ui->last_line = t;
    }
    return 0;
}

/* Ctrl-C reaches the job even while it waits for its input to open. */
static void *live_watch(void *arg) {
    live_ui *ui = arg;
    while (!atomic_load(&ui->stop)) {
        /* The nanosecond field must stay below one second, so POLL_MS must stay below 1000. */
        struct timespec pause = {0, POLL_MS * 1000000L};
        nanosleep(&pause, NULL);
        /* Repeated on each pass while the request stands; only the job's return ends the loop. */
        if (stop_requested()) kestrix_cancel(NULL);
    }
    return NULL;
}

/* The live commands' job parameters from --size, --fps and --timeout. 0, or -1 said. */
static int live_params(const options *o, kestrix_job_params *job, live_ui *ui) {
    /* Must come first: the options below overwrite only the fields they name. */
    kestrix_job_params_init(job);
    if (given(o, OPT_SIZE)) {
        int w = 0, h = 0;
        char end = 0;
        /* The %c catches trailing text: "1280x720" converts two items and passes, "1280x720p"
           converts three and "1280" one, and both are refused. */
        if (sscanf(o->v[OPT_SIZE].text, "%dx%d%c", &w, &h, &end) != 2 || w < 16 || h < 16 || w > 16384 || h > 16384) {
            say(MSG_BAD_LIVE_SIZE, o->v[OPT_SIZE].text);
            return -1;
        }
        job->width = w;
        job->height = h;
    }
    if (given(o, OPT_FPS)) job->fps = (float)o->v[OPT_FPS].number;
    if (given(o, OPT_TIMEOUT)) job->timeout = (float)o->v[OPT_TIMEOUT].number;
    /* Clears `stop` for the watcher and `last.size`, which run_live tests before it prints a
       summary. */
    memset(ui, 0, sizeof *ui);
    ui->bar = isatty(STDERR_FILENO);
    ui->show = ui_progress_shown();
    /* The first line is due a second from here, and the engine's start counts towards that second. */
    ui->last_line = now_seconds();
    job->stats = on_live_stats;
    job->user = ui;
    return 0;
}

/* Lets run_live start either job through one function pointer; the pointers are borrowed from the
   command. */
typedef struct live_call {
    const options *o;
    char **args;
    kestrix_job_params *job;
} live_call;

/* Runs one live job under Ctrl-C and the figures; the exit status. */
static int run_live(live_ui *ui, int (*run)(const live_call *), const live_call *call) {
    caught_signals signals;
    catch_stop_signals(&signals, 0);
    signal(SIGPIPE, SIG_IGN);                  /* a reader that goes away is an error, not a kill */
    pthread_t thread;
    /* Without a watcher thread the job still runs; `watching` keeps the join off an unset handle. */
    int watching = pthread_create(&thread, NULL, live_watch, ui) == 0;
    int rc = run(call);
    /* Set before the join, which would otherwise never return. */
    atomic_store(&ui->stop, 1);
    if (watching) pthread_join(thread, NULL);
    release_stop_signals(&signals);
    if (ui->bar) bar_clear();
    const kestrix_live_stats *s = &ui->last;
    /* A job that fails before its first report still has size 0 and prints no summary. */
    if (ui->show && s->size) {
        /* 12 dropped of 300 received gives 4.0 %; with nothing received the share is 0, not a
           division by zero. */
        double share = s->received > 0 ? 100.0 * (double)s->dropped / (double)s->received : 0.0;
        say(MSG_LIVE_SUMMARY, rc == 0 ? "ended" : rc == 1 ? "stopped" : "failed", s->elapsed, s->received,
            s->processed, s->dropped, share, s->elapsed > 0 ? (double)s->processed / s->elapsed : 0.0,
            s->latency_p50_ms, s->latency_p95_ms, s->latency_max_ms, s->process_p50_ms);
        if (s->failed > 0) say(MSG_LIVE_FAILED_FRAMES, s->failed);
    }
    /* A result of 1 means stopped on request: it has its own exit status and no error text. */
    if (rc == 1) return EXIT_CANCELLED;
    if (rc != 0) return engine_failed();
    return EXIT_OK;
}

static int run_swap_live(const live_call *c) {
    return kestrix_swap_live(NULL, c->args[0], c->args[1], c->args[2], c->job);
}

static int run_frames_live(const live_call *c) {
    /* start_frame_job has already refused a command without --mode, so the mode is set here. */
    return kestrix_process_live(NULL, c->args[0], c->args[1], c->o->v[OPT_MODE].integer, scale_of(c->o),
                                (float)blend_of(c->o), c->job);
}

int cmd_swap_live(const options *o, char **args) {
    if (!reference_given(o, "swap-live")) return EXIT_USAGE;
    kestrix_job_params job;
    live_ui ui;
    if (live_params(o, &job, &ui) != 0) return EXIT_USAGE;
    int enhance = given(o, OPT_ENHANCE);
    if (enhance && require_enhancer(o, "swap-live", "--enhance") != 0) return EXIT_FAILED;
    if (start_engine_with(o, swap_models(o, enhance)) != 0) return engine_failed();
    /* Set only now because live_params initialises the whole job. */
    job.enhance = enhance;
    reference_params(o, &job);
    live_call call = {o, args, &job};
    return run_live(&ui, run_swap_live, &call);
}

int cmd_frames_live(const options *o, char **args) {
    kestrix_job_params job;
    live_ui ui;
    if (live_params(o, &job, &ui) != 0) return EXIT_USAGE;
    int status = start_frame_job(o, "frames-live");
    if (status != EXIT_OK) return status;
    live_call call = {o, args, &job};
    return run_live(&ui, run_frames_live, &call);
}

int cmd_devices(const options *o, char **args) {
    (void)o;
    (void)args;
    /* NULL and 0 ask for the count alone, which sizes the array for the second call. */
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
