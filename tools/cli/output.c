/* Standard error: this program's lines, the library's, the progress monitor and Ctrl-C. */
#include "cli.h"

#include <inttypes.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const double PLAIN_EVERY_S = 2.0;      /* progress line interval when not on a terminal */
enum { BAR_WIDTH = 30 };

static const char MSG_STOPPING[] = "kestrix: stopping after the current frame (Ctrl-C again quits at once)\n";
static const char MSG_PROGRESS[] = "kestrix: %" PRId64 "/%" PRId64 " frames, %s, %s left\n";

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

void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsay(fmt, ap);
    va_end(ap);
}

void note(const char *fmt, ...) {
    if (g_level < KESTRIX_LOG_WARNING) return;
    va_list ap;
    va_start(ap, fmt);
    vsay(fmt, ap);
    va_end(ap);
}

void on_library_line(int level, const char *line, void *user) {
    (void)user;
    if (level <= g_level) say("%s\n", line);
}

void ui_set_level(int level) { g_level = level; }

int ui_progress_shown(void) { return g_level >= KESTRIX_LOG_WARNING; }

void bar_show(const char *text, int final) {
    pthread_mutex_lock(&g_ui_lock);
    snprintf(g_bar_text, sizeof g_bar_text, "%s", text);
    fprintf(stderr, "\r\033[K%s%s", g_bar_text, final ? "\n" : "");
    g_bar_shown = !final;
    fflush(stderr);
    pthread_mutex_unlock(&g_ui_lock);
}

void bar_clear(void) {
    pthread_mutex_lock(&g_ui_lock);
    if (g_bar_shown) {
        fprintf(stderr, "\r\033[K");
        g_bar_text[0] = '\0';
        g_bar_shown = 0;
    }
    pthread_mutex_unlock(&g_ui_lock);
}

/* ---- Ctrl-C ---------------------------------------------------------------------------------- */

static volatile sig_atomic_t g_interrupted;

/* Only the flag: the cancel call itself is made by the monitor thread. Ctrl-C and SIGTERM (a
 * service manager, `kill`) both end the job this way, so its file is finished, never left half
 * written under a temporary name. */
static void on_sigint(int signo) {
    (void)signo;
    g_interrupted = 1;
}

void catch_stop_signals(caught_signals *saved, int term) {
    g_interrupted = 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sa.sa_flags = SA_RESETHAND | SA_RESTART;   /* a second Ctrl-C ends the program */
    sigemptyset(&sa.sa_mask);
    saved->term = term;
    sigaction(SIGINT, &sa, &saved->old_int);
    if (term) sigaction(SIGTERM, &sa, &saved->old_term);
}

void release_stop_signals(const caught_signals *saved) {
    sigaction(SIGINT, &saved->old_int, NULL);
    if (saved->term) sigaction(SIGTERM, &saved->old_term, NULL);
}

int stop_requested(void) { return g_interrupted != 0; }

/* ---- Directory and video jobs: progress and cancel from a second thread ------------------- */

typedef struct monitor {
    const frame_job *job;
    int bar;                       /* standard error is a terminal: keep one bar line */
    int show;                      /* 0 under --quiet: no progress at all */
    atomic_int stop;               /* set by the main thread once the job has returned */
    int stopping_said;
    double start, last_line;
    int64_t last_done;
} monitor;

double now_seconds(void) {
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
        bar_show(text, final);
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

int watch_job(const frame_job *job, const options *o, char **args, int (*run)(const options *, char **)) {
    monitor *m = calloc(1, sizeof *m);
    if (!m) {
        say(MSG_NO_MEMORY);
        return -1;
    }
    m->job = job;
    m->bar = isatty(STDERR_FILENO);
    m->show = ui_progress_shown();
    m->start = m->last_line = now_seconds();
    m->last_done = -1;

    caught_signals signals;
    catch_stop_signals(&signals, 1);

    pthread_t thread;
    int watching = pthread_create(&thread, NULL, monitor_main, m) == 0;
    int rc = run(o, args);
    atomic_store(&m->stop, 1);
    if (watching) pthread_join(thread, NULL);
    release_stop_signals(&signals);
    free(m);
    return rc;
}
