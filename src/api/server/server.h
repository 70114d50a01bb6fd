// The HTTP server's own header: the server struct, what its units share (uploads, job orders,
// jobs, replies), and which unit holds what. Private to src/api/server/. One engine behind a
// web page and a JSON API; every failure answers {"error": {"code", "name", "text"}}.
//
//   server.cpp      start and stop, the exported C functions
//   connection.cpp  one connection's stream and its limits, the connection threads
//   routes.cpp      the access checks (Host, token, cross-site), the route table, the page, replies
//   store.cpp       the uploads: storing, deleting, their pictures, faces, thumbnails and frames
//   orders.cpp      job orders: parsing and checking a job's JSON, running it, previews
//   jobs.cpp        the job table, its queue and runner threads, events and results
#ifndef KESTRIX_API_SERVER_SERVER_H
#define KESTRIX_API_SERVER_SERVER_H

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/server_media.h"
#include "kestrix.h"

struct kx_engine;

namespace kx_server {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

// ---- texts more than one unit writes -------------------------------------------------------------

inline constexpr char ERR_STORE[] = "Cannot create the server's private directory: %s";
inline constexpr char ERR_UNKNOWN_FILE[] = "No uploaded file has the id '%s'";
inline constexpr char ERR_BODY_LARGE[] = "The body is larger than this server takes (%lld bytes)";
inline constexpr char ERR_UPLOAD_WRITE[] = "Cannot store the upload: %s";
inline constexpr char ERR_STOPPING[] = "The server is stopping";

// ---- replies (routes.cpp) --------------------------------------------------------------------------

// A failed request: its HTTP status, the library code and the text.
struct http_error {
    int status;
    int code;
    std::string text;
};

// {"error": {"code", "name", "text"}}: the body of every failure.
json error_body(int code, const std::string &text);
// A printf-style text (up to 2047 bytes: error texts and lines).
std::string formatted(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Answers `body` (or the error `e` as its body) with its status.
void send_json(httplib::Response &res, int status, const json &body);
void send_error(httplib::Response &res, const http_error &e);
// The library's failure just now on this thread, as an HTTP error.
http_error engine_error(int fallback_status = 422);
// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback(const std::string &host);
// The wall-clock time in seconds, as the API shows when uploads and jobs were made.
double now_seconds(void);

// ---- connections (connection.cpp) --------------------------------------------------------------------

// Limits of one connection, shared by all of them.
struct conn_limits {
    int head_seconds;
    const std::atomic<bool> *stopping;
};

// httplib's server with this server's connections and at most `threads` connection threads.
std::unique_ptr<httplib::Server> new_http_server(const conn_limits &limits, size_t threads);
// Lets the kernel hold more connections than httplib's backlog, once the socket is bound.
void widen_backlog(httplib::Server &http);
// The connection this thread serves ends after the response being made (its body, if any, is
// never read).
void close_after_response(void);
// The connection this thread serves, for a reply written after its handler returns (events).
class conn_stream;
conn_stream *this_connection(void);
// True once the client of `conn` has hung up.
bool connection_gone(const conn_stream *conn);

// ---- uploads (store.cpp) ---------------------------------------------------------------------------

// One upload. The file goes when the last holder (the store, a job) lets go of it.
struct stored_file {
    std::string id, path, name;
    kx_media_info info;
    int64_t bytes = 0;
    double created = 0;
    std::atomic<int64_t> *used = nullptr;  // the store's byte count

    // The last picture asked for and its faces, so faces, thumbnails and frames at one time
    // decode once.
    std::mutex cache_mu;
    double cache_t = -1;
    kx_image_ptr cache_frame;
    std::vector<kx_face> cache_faces;
    bool cache_faces_ok = false;

    ~stored_file();
    json describe() const;
};

// ---- job orders (orders.cpp) -----------------------------------------------------------------------

enum job_command { CMD_SWAP, CMD_BLEND, CMD_ENHANCE, CMD_COLORIZE, CMD_UPSCALE, CMD_SWAP_VIDEO, CMD_FRAMES_VIDEO };
inline const char *const COMMAND_NAMES[] = {"swap", "blend", "enhance", "colorize", "upscale", "swap-video", "frames-video"};

inline bool takes_video(job_command c) { return c == CMD_SWAP_VIDEO || c == CMD_FRAMES_VIDEO; }

// What a job or a preview asks for, checked.
struct job_order {
    job_command command = CMD_SWAP;
    std::shared_ptr<stored_file> source, target;  // target: the input of one-input commands
    int mode = KESTRIX_MODE_ENHANCE;
    int scale = 2;
    float blend = 100;
    bool enhance = false;
    std::shared_ptr<stored_file> reference;
    // Swap jobs: several photos of the source person, and a face map of (reference, source) pairs.
    std::vector<std::shared_ptr<stored_file>> sources;
    std::vector<std::pair<std::shared_ptr<stored_file>, std::shared_ptr<stored_file>>> map;
    int reference_face = 0;
    float reference_distance = 0;
    double reference_t = 0;
    double t = 0;                                  // previews: the frame's time
    std::vector<std::pair<int, std::string>> options;  // option index, value text
    json echo;                                     // the request as given
};

// ---- jobs (jobs.cpp) -------------------------------------------------------------------------------

enum job_state { JOB_QUEUED, JOB_RUNNING, JOB_DONE, JOB_FAILED, JOB_CANCELLED };
inline const char *const STATE_NAMES[] = {"queued", "running", "done", "failed", "cancelled"};

struct job {
    std::string id;
    job_order order;
    std::string dir, output, download_name, content_type;
    double created = 0, started = 0, finished = 0;
    steady::time_point run_start;
    // Under the server's job lock:
    job_state state = JOB_QUEUED;
    int64_t done = 0, total = 0;
    json error;  // null, or {code, name, text}
    uint64_t version = 0;  // advances with every change the events report
    std::atomic<bool> cancel{false};
    // Set while the job holds the options gate: it lets go at its first progress report.
    std::atomic<bool> holds_options{false};
};

// The engine's options belong to one starting job (or preview) at a time: it sets them and
// lets go once the job has read them, which may be on another thread (a video job's first
// frame), hence a gate rather than a mutex.
class options_gate {
public:
    void acquire(void) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !busy_; });
        busy_ = true;
    }
    void release(void) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            busy_ = false;
        }
        cv_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;
};

}  // namespace kx_server

// ---- the server --------------------------------------------------------------------------------

struct kestrix_server {
    using http_error = kx_server::http_error;
    using stored_file = kx_server::stored_file;
    using job_order = kx_server::job_order;
    using job = kx_server::job;

    kestrix_engine *engine = nullptr;
    kx_engine *core = nullptr;
    kestrix_server_params params{};
    std::string host, token, url, dir;
    int port = 0;
    bool need_token = false;
    std::vector<std::string> allowed_hosts;  // names a Host header may carry (without the port)

    std::atomic<bool> stopping{false};
    std::unique_ptr<httplib::Server> http;
    std::thread listener;
    std::atomic<bool> listener_done{false};

    // Uploads.
    std::mutex files_mu;
    std::map<std::string, std::shared_ptr<stored_file>> files;
    std::atomic<int64_t> used{0};

    // Jobs.
    std::mutex jobs_mu;
    std::condition_variable jobs_cv;    // job state and progress changes, the queue
    std::map<std::string, std::shared_ptr<job>> jobs;
    std::deque<std::shared_ptr<job>> queue;
    std::vector<std::thread> runners;

    // Options: a job sets the engine's options it asks for (the rest as the server started)
    // and holds this until it has read them.
    kx_server::options_gate options;
    std::vector<std::string> baseline;  // every option's value at start, by index
    std::atomic<int> previews{0};

    // ---- routes (routes.cpp) ----
    using handler = std::function<void(const httplib::Request &, httplib::Response &, const std::smatch &,
                                       const httplib::ContentReader *)>;
    struct route {
        const char *method;
        std::regex pattern;
        handler fn;
        bool streams_body = false;  // reads its own body (uploads)
    };
    std::vector<route> routes;

    void add(const char *method, const std::string &pattern, handler fn, bool streams = false) {
        routes.push_back({method, std::regex(pattern), std::move(fn), streams});
    }

    void dispatch(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader *reader);
    httplib::Server::HandlerResponse check_access(const httplib::Request &req, httplib::Response &res);
    // Sets `http`'s headers, hooks and the route table.
    void install_routes(void);

    // ---- handlers ----
    void get_page(const httplib::Request &req, httplib::Response &res);
    void get_version(httplib::Response &res);
    void get_models(httplib::Response &res);
    void get_options(httplib::Response &res);
    void post_file(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader);
    void list_files(httplib::Response &res);
    void get_file(httplib::Response &res, const std::string &id);
    void get_faces(const httplib::Request &req, httplib::Response &res, const std::string &id);
    void get_thumbnail(const httplib::Request &req, httplib::Response &res, const std::string &id, int face);
    void get_frame(const httplib::Request &req, httplib::Response &res, const std::string &id);
    void delete_file(httplib::Response &res, const std::string &id);
    void post_preview(const std::string &body, httplib::Response &res);
    void post_job(const std::string &body, httplib::Response &res);
    void list_jobs(httplib::Response &res);
    void get_job(httplib::Response &res, const std::string &id);
    void get_events(httplib::Response &res, const std::string &id);
    void delete_job(httplib::Response &res, const std::string &id);
    void get_result(const httplib::Request &req, httplib::Response &res, const std::string &id);

    // ---- parts ----
    std::shared_ptr<stored_file> find_file(const std::string &id);
    std::shared_ptr<job> find_job(const std::string &id);
    bool parse_order(const std::string &body, bool preview, job_order *order, http_error *err);
    bool picture_at(stored_file &file, double t, bool faces, http_error *err);
    // The picture of `file` at `t` written as PNG at `path` (a video's frame for a one-frame job).
    bool write_picture(stored_file &file, double t, const std::string &path, http_error *err);
    int apply_options(const job_order &order);
    int run_order(const job_order &order, const std::string &target_path, const std::string &output,
                 const std::string &reference_path, kestrix_job_params *params);
    void run_job(const std::shared_ptr<job> &j);
    void runner_main(void);
    kx_server::json describe(const job &j);
    void changed(job &j);
    bool start(const kestrix_server_params &p, kestrix_engine *engine);
    void stop(void);
};

#endif
