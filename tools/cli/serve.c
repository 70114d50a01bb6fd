/* serve: the library's HTTP server on the loaded models until Ctrl-C or SIGTERM. */
#include "cli.h"

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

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

int cmd_serve(const options *o, char **args) {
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
