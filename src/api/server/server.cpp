// The server's start and stop, and the exported C functions that make, name and stop servers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "api/server/server.h"
#include "internal.h"
#include "runtime/engine.h"
#include "runtime/ort_session.h"

using namespace kx_server;

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultJobs = 1;
constexpr int kDefaultQueue = 16;
// The cast comes before the shift because 8 << 30, as used for the store below, does not fit a
// 32-bit int.
constexpr int64_t kDefaultMaxUpload = int64_t(1) << 30;
constexpr int64_t kDefaultMaxStored = int64_t(8) << 30;
constexpr int64_t kDefaultMaxPixels = int64_t(1) << 26;  // 67 M pixels: 200 MB as R, G, B
constexpr int kDefaultConnections = 64;
constexpr int kDefaultRequestSeconds = 10;
constexpr int kTokenBytes = 24;
const char kDefaultHost[] = "127.0.0.1";

const char ERR_ENGINE_STATE[] = "Not initialized \xE2\x80\x94 call kestrix_init() first";
const char ERR_ALREADY[] = "A server is already running (face_stop_server stops it)";
const char ERR_PORT_IN_USE[] = "Cannot listen on %s:%d: the port is in use";
const char ERR_LISTEN[] = "Cannot listen on %s:%d: %s";
const char ERR_BAD_PORT[] = "port must be in [0, 65535], got %d";

const char LINE_LISTENING[] = "[kestrix] server: listening on %s";

// Joins ids until there are at least 48 characters (2 * 24) and cuts the rest, so the length does
// not depend on that of one id.
std::string random_token(void) {
    std::string t;
    while (t.size() < 2 * kTokenBytes) t += kx_server_new_id();
    return t.substr(0, 2 * kTokenBytes);
}

}  // namespace

// ---- start and stop ------------------------------------------------------------------------------

bool kestrix_server::start(const kestrix_server_params &p, kestrix_engine *handle) {
    // A false return can leave the server half built, for instance with its directory already
    // made. The caller must then call stop(), as kestrix_server_start does.
    params = p;
    engine = handle;
    core = &kx_engine_of(handle);
    if (!kx_engine_of(handle).initialized) {
        kx_fail(KESTRIX_E_STATE, "%s", ERR_ENGINE_STATE);
        return false;
    }
    if (params.port < 0 || params.port > 65535) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_BAD_PORT, params.port);
        return false;
    }
    host = params.host && params.host[0] ? params.host : kDefaultHost;
    // Zero or less means "not set" for each of these limits, so none can be switched off by
    // passing 0.
    if (params.jobs <= 0) params.jobs = kDefaultJobs;
    if (params.queue <= 0) params.queue = kDefaultQueue;
    if (params.max_upload <= 0) params.max_upload = kDefaultMaxUpload;
    if (params.max_stored <= 0) params.max_stored = kDefaultMaxStored;
    if (params.max_pixels <= 0) params.max_pixels = kDefaultMaxPixels;
    if (params.max_connections <= 0) params.max_connections = kDefaultConnections;
    if (params.request_seconds <= 0) params.request_seconds = kDefaultRequestSeconds;
    token = params.token ? params.token : "";
    // A token given by the caller is enforced even on loopback. Without one, a loopback server
    // asks for none and any other host gets a random one.
    need_token = !token.empty() || !is_loopback(host);
    if (need_token && token.empty()) token = random_token();
    // `host` and `token` now hold copies; the caller's pointers need not stay valid after the call
    // and must not be used later.
    params.host = nullptr;
    params.token = nullptr;

    // The private directory: 0700 from mkdtemp, removed at stop.
    std::string tmpl = (fs::temp_directory_path() / "kestrix-server-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    if (!mkdtemp(&tmpl[0])) {
        kx_fail(KESTRIX_E_IO, ERR_STORE, strerror(errno));
        return false;
    }
    // Set only once the directory exists, so that stop() has nothing to remove after an earlier
    // failure.
    dir = tmpl;
    mkdir((dir + "/files").c_str(), 0700);
    mkdir((dir + "/jobs").c_str(), 0700);

    // Taken before any runner or request can change the engine's options. The order is the
    // library's option index, which get_options relies on.
    for (int i = 0; i < kestrix_option_count(); ++i) {
        char value[256] = "";
        kestrix_engine_get_option(engine, kestrix_option_name(i), value, sizeof value);
        baseline.push_back(value);
    }

    // The connections keep a pointer to `stopping`, so the flag must outlive `http`; its earlier
    // place in the struct ensures that at destruction.
    http = new_http_server(conn_limits{params.request_seconds, &stopping}, (size_t)params.max_connections);
    http->set_payload_max_length((size_t)params.max_upload);
    install_routes();

    // Cleared so that a failure that sets no errno, such as a host that does not resolve, gets the
    // fallback text below and not a stale cause.
    errno = 0;
    int bound = -1;
    // Port 0 lets the system choose a free port; `bound` is then the only place that number is
    // known.
    if (params.port == 0) bound = http->bind_to_any_port(host);
    else bound = http->bind_to_port(host, params.port) ? params.port : -1;
    if (bound <= 0) {
        const int e = errno;
        if (e == EADDRINUSE) kx_fail(KESTRIX_E_STATE, ERR_PORT_IN_USE, host.c_str(), params.port);
        else kx_fail(KESTRIX_E_ARGUMENT, ERR_LISTEN, host.c_str(), params.port, e ? strerror(e) : "not an address of this machine");
        return false;
    }
    port = bound;
    widen_backlog(*http);
    allowed_hosts = {host, "localhost", "127.0.0.1", "::1"};
    if (!is_loopback(host)) {
        char name[256] = "";
        // One byte less than the zeroed buffer, so the name stays terminated even if gethostname
        // cuts it.
        if (gethostname(name, sizeof name - 1) == 0 && name[0]) allowed_hosts.push_back(name);
    }
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]"
                            : host == "0.0.0.0" ? "127.0.0.1" : host;
    url = "http://" + shown + ":" + std::to_string(port) + "/" + (need_token ? "?token=" + token : "");
    for (int i = 0; i < params.jobs; ++i) runners.emplace_back([this] { runner_main(); });
    listener = std::thread([this] {
        http->listen_after_bind();
        // Set however the loop ends, so stop() does not wait for a loop that will never run.
        listener_done = true;
    });
    kx_log(KESTRIX_LOG_INFO, LINE_LISTENING, url.c_str());
    return true;
}

// Also cleans up after a failed start(): each step tolerates threads, `http` or a directory that
// were never made. Runners end first, then the listener, and only then are the tables cleared.
void kestrix_server::stop(void) {
    {
        std::lock_guard<std::mutex> lock(jobs_mu);
        // Set under the lock, so a thread that tests the flag before waiting on jobs_cv cannot
        // miss the wake-up.
        stopping = true;
        // No runner will take these jobs any more, so they get their final state here; the others
        // are only asked to stop through `cancel`.
        for (auto &j : queue) {
            j->state = JOB_CANCELLED;
            changed(*j);
        }
        queue.clear();
        for (auto &j : jobs) j.second->cancel = true;
        jobs_cv.notify_all();
    }
    // Joined with jobs_mu released, since a runner that still needs the lock could otherwise never
    // finish.
    for (std::thread &t : runners) t.join();  // each running job stops after its frames in flight
    runners.clear();
    if (http && listener.joinable()) {
        // stop() only reaches a loop that has begun; the listener may not have got there yet.
        while (!http->is_running() && !listener_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!listener_done) http->stop();
    }
    if (listener.joinable()) listener.join();
    {
        // Jobs go before the uploads because their orders share ownership of the files.
        std::lock_guard<std::mutex> lock(jobs_mu);
        jobs.clear();
    }
    {
        std::lock_guard<std::mutex> lock(files_mu);
        files.clear();
    }
    // With an error code remove_all does not throw; what cannot be removed stays behind.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
}

// ---- the exported functions ----------------------------------------------------------------------

namespace {
// Held through a whole start or stop, so two threads cannot both start a default server.
std::mutex g_default_mu;
kestrix_server *g_default = nullptr;  // face_start_server's server
}  // namespace

extern "C" {

KX_API void kestrix_server_params_init(kestrix_server_params *params) {
    if (!params) return;
    *params = kestrix_server_params{};
    params->size = sizeof *params;
    params->host = kDefaultHost;
    params->port = 8080;
    params->jobs = kDefaultJobs;
    params->queue = kDefaultQueue;
    params->max_upload = kDefaultMaxUpload;
    params->max_stored = kDefaultMaxStored;
    params->max_pixels = kDefaultMaxPixels;
    params->max_connections = kDefaultConnections;
    params->request_seconds = kDefaultRequestSeconds;
}

KX_API kestrix_server *kestrix_server_start(kestrix_engine *engine, const kestrix_server_params *params) {
    kestrix_server_params p;
    kestrix_server_params_init(&p);
    // Copies only as many bytes as the caller's struct says it has, so fields beyond its size keep
    // their defaults. A size of 0 counts as the full struct.
    if (params) memcpy(&p, params, std::min(params->size ? params->size : sizeof p, sizeof p));
    p.size = sizeof p;
    if (kx_http_load() != 0) return nullptr;
    std::unique_ptr<kestrix_server> server(new (std::nothrow) kestrix_server);
    if (!server) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (!server->start(p, engine)) {
        // Saved first, because stop() may itself fail in the library and replace the error.
        const int code = kestrix_error_code();
        const std::string text = kestrix_get_error();
        server->stop();
        kx_fail(code, "%s", text.c_str());  // the cause, not whatever stopping said
        return nullptr;
    }
    return server.release();
}

KX_API int kestrix_server_port(const kestrix_server *server) { return server ? server->port : -1; }
// The text belongs to the server and is valid until it is stopped; it is empty when no token is
// needed.
KX_API const char *kestrix_server_token(const kestrix_server *server) { return server ? server->token.c_str() : ""; }
KX_API const char *kestrix_server_url(const kestrix_server *server) { return server ? server->url.c_str() : ""; }

KX_API void kestrix_server_stop(kestrix_server *server) {
    if (!server) return;
    server->stop();
    delete server;
}

KX_API int face_start_server(int port) {
    std::lock_guard<std::mutex> lock(g_default_mu);
    if (g_default) {
        kx_fail(KESTRIX_E_STATE, "%s", ERR_ALREADY);
        return -1;
    }
    kestrix_server_params p;
    kestrix_server_params_init(&p);
    p.port = port;
    // A failed start leaves this null, so a later call may try again.
    g_default = kestrix_server_start(nullptr, &p);
    return g_default ? 0 : -1;
}

KX_API void face_stop_server(void) {
    std::lock_guard<std::mutex> lock(g_default_mu);
    // Harmless when no server runs, since a null server is ignored.
    kestrix_server_stop(g_default);
    g_default = nullptr;
}

}  // extern "C"
