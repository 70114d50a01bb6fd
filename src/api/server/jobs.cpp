// The job table: jobs queued, run by the runner threads, followed as events, and their results.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "api/server/server.h"
#include "internal.h"
#include "runtime/ort_session.h"

using namespace kx_server;

namespace {

namespace fs = std::filesystem;

constexpr int kEventPingSeconds = 15;           // an SSE comment keeps proxies from closing

const char ERR_UNKNOWN_JOB[] = "No job has the id '%s'";
const char ERR_QUEUE_FULL[] = "The job queue is full (%d waiting): try again when a job has finished";
const char ERR_NO_RESULT[] = "The job has no result (state %s)";
const char ERR_RANGE[] = "The range is outside the file (%lld bytes)";

const char LINE_JOB[] = "[kestrix] server: job %s (%s) %s";

// A running job's progress, for its events; nonzero asks the engine to stop (a cancel, or the
// server stopping).
int progress_cb(int64_t done, int64_t total, void *user) {
    // The pair lives on run_job's stack, so this pointer is valid just while that call is running
    // the engine.
    auto *pair = static_cast<std::pair<kestrix_server *, job *> *>(user);
    kestrix_server &s = *pair->first;
    job &j = *pair->second;
    {
        std::lock_guard<std::mutex> lock(s.jobs_mu);
        // The exchange lets the first call release the options gate and makes later calls skip it.
        // The next job can then set its own options while this one is still running. run_job
        // releases the gate itself if no call ever came.
        if (j.holds_options.exchange(false)) s.options.release();  // it has read its settings
        j.done = done;
        // A total of zero or less leaves the estimate that post_job took from the file's frame
        // count.
        if (total > 0) j.total = total;
        s.changed(j);
    }
    return j.cancel.load() || s.stopping.load() ? 1 : 0;
}

}  // namespace

// ---- jobs ----------------------------------------------------------------------------------------

std::shared_ptr<job> kestrix_server::find_job(const std::string &id) {
    // A string that is not shaped like an id is answered as unknown without taking the lock. The
    // shared pointer returned keeps the job alive even if delete_job erases it from the table
    // meanwhile.
    if (!kx_server_is_id(id)) return nullptr;
    std::lock_guard<std::mutex> lock(jobs_mu);
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : it->second;
}

// The job as the API shows it; the caller holds jobs_mu.
json kestrix_server::describe(const job &j) {
    double fps = 0, eta = 0;
    if (j.state == JOB_RUNNING && j.done > 0) {
        // With 50 frames done after 2 s and a total of 150, fps is 25 and eta is 100 / 25 = 4 s.
        // While nothing is done yet, or the total is unknown, eta stays 0.
        const double took = std::chrono::duration<double>(steady::now() - j.run_start).count();
        fps = took > 0 ? j.done / took : 0;
        eta = fps > 0 && j.total > j.done ? (j.total - j.done) / fps : 0;
    } else if (j.finished > j.started && j.started > 0 && j.done > 0) {
        // The condition above keeps the divisor positive, and leaves the rate at 0 for a job
        // cancelled while it was still queued.
        fps = j.done / (j.finished - j.started);
    }
    json d = {{"id", j.id},
              {"command", COMMAND_NAMES[j.order.command]},
              {"state", STATE_NAMES[j.state]},
              {"done", j.done},
              {"total", j.total},
              {"fps", std::round(fps * 100) / 100},
              {"eta", std::round(eta * 10) / 10},
              {"error", j.error},
              {"created", j.created},
              {"cancelling", j.cancel.load() && j.state == JOB_RUNNING},
              {"request", j.order.echo}};
    // The file itself is checked, not just the state: a video cancelled before anything was
    // written has no result to link to.
    const bool has_result = (j.state == JOB_DONE || j.state == JOB_CANCELLED) && !j.output.empty() &&
                            access(j.output.c_str(), R_OK) == 0;
    d["result"] = has_result ? json{{"url", "/api/jobs/" + j.id + "/result"}, {"name", j.download_name},
                                    {"type", j.content_type}}
                             : json(nullptr);
    return d;
}

// Wakes everyone following `j`; the caller holds jobs_mu.
void kestrix_server::changed(job &j) {
    ++j.version;
    // Event followers and idle runners wait on this one condition variable, so all are woken. A
    // single notify could reach a follower and leave a new job waiting in the queue.
    jobs_cv.notify_all();
}

void kestrix_server::post_job(const std::string &body, httplib::Response &res) {
    auto j = std::make_shared<job>();
    http_error err;
    // parse_order runs before the lock is taken, and its success guarantees the non-null target
    // that the lines below read.
    if (!parse_order(body, false, &j->order, &err)) return send_error(res, err);
    j->id = kx_server_new_id();
    j->created = now_seconds();
    j->dir = dir + "/jobs/" + j->id;
    const bool video = takes_video(j->order.command);
    const char *ext = video ? ".mp4" : j->order.target->info.jpeg ? ".jpg" : ".png";
    j->content_type = video ? "video/mp4" : j->order.target->info.jpeg ? "image/jpeg" : "image/png";
    j->download_name = "kestrix-" + std::string(COMMAND_NAMES[j->order.command]) + "-" + j->id.substr(0, 8) + ext;
    j->output = j->dir + "/" + j->download_name;
    // A negative frame count becomes 0, which describe treats as no estimate. A picture counts as
    // one step.
    j->total = video ? std::max<int64_t>(j->order.target->info.frames, 0) : 1;
    std::unique_lock<std::mutex> lock(jobs_mu);
    // Checked under jobs_mu, together with the queue limit, so two requests cannot both take the
    // last free place.
    if (stopping) return send_error(res, {503, KESTRIX_E_STATE, ERR_STOPPING});
    // Running jobs have left the queue and do not count. With a limit of 4 and 4 waiting, the next
    // order gets 429 however many are running.
    if ((int)queue.size() >= params.queue)
        return send_error(res, {429, KESTRIX_E_LIMIT, formatted(ERR_QUEUE_FULL, (int)queue.size())});
    jobs[j->id] = j;
    queue.push_back(j);
    changed(*j);
    // Taken before the unlock, because a runner may pick the job up and change it as soon as the
    // lock is free.
    json d = describe(*j);
    lock.unlock();
    res.set_header("Location", "/api/jobs/" + j->id);
    send_json(res, 202, d);
}

void kestrix_server::list_jobs(httplib::Response &res) {
    std::vector<std::shared_ptr<job>> all;
    {
        std::lock_guard<std::mutex> lock(jobs_mu);
        for (auto &j : jobs) all.push_back(j.second);
    }
    // Newest first; the table itself is keyed by id.
    std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a->created > b->created; });
    json list = json::array();
    for (auto &j : all) list.push_back(describe(*j));
    send_json(res, 200, {{"jobs", list}});
}

void kestrix_server::get_job(httplib::Response &res, const std::string &id) {
    auto j = find_job(id);
    if (!j) return send_error(res, {404, KESTRIX_E_NOT_FOUND, formatted(ERR_UNKNOWN_JOB, id.substr(0, 64).c_str())});
    // find_job takes and releases jobs_mu itself, so the lock must come after it. The other order
    // would lock the same mutex twice in one thread.
    std::lock_guard<std::mutex> lock(jobs_mu);
    send_json(res, 200, describe(*j));
}

void kestrix_server::delete_job(httplib::Response &res, const std::string &id) {
    auto j = find_job(id);
    if (!j) return send_error(res, {404, KESTRIX_E_NOT_FOUND, formatted(ERR_UNKNOWN_JOB, id.substr(0, 64).c_str())});
    std::unique_lock<std::mutex> lock(jobs_mu);
    if (j->state == JOB_QUEUED) {  // never started: cancelled at once
        // The state test and the removal share one hold of the lock, so a runner cannot pop the
        // job in between. The job stays in the table as cancelled, and a second delete removes it.
        queue.erase(std::remove(queue.begin(), queue.end(), j), queue.end());
        j->state = JOB_CANCELLED;
        j->finished = now_seconds();
        changed(*j);
        return send_json(res, 200, describe(*j));
    }
    if (j->state == JOB_RUNNING) {  // stops after the frames in flight; a video keeps its prefix
        // This just raises the flag that progress_cb reads. The state stays running until run_job
        // settles it, hence 202, and describe reports the job as cancelling.
        j->cancel = true;
        changed(*j);
        return send_json(res, 202, describe(*j));
    }
    // A finished job goes with its result.
    jobs.erase(j->id);
    lock.unlock();
    std::error_code ec;
    // The size has to be read before the directory goes, since it is what the store's total is
    // reduced by. A job that left no output counts as 0.
    int64_t bytes = fs::exists(j->output, ec) ? (int64_t)fs::file_size(j->output, ec) : 0;
    fs::remove_all(j->dir, ec);
    if (!ec) used -= bytes;
    res.status = 204;
}

void kestrix_server::get_events(httplib::Response &res, const std::string &id) {
    auto j = find_job(id);
    if (!j) return send_error(res, {404, KESTRIX_E_NOT_FOUND, formatted(ERR_UNKNOWN_JOB, id.substr(0, 64).c_str())});
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    conn_stream *strm = this_connection();
    // The provider is called again for each event and its lambda is not mutable, so the last
    // version sent lives on the heap. Starting from 0, a new follower gets the job's present state
    // at once if its version has moved past that.
    auto last = std::make_shared<uint64_t>(0);
    res.set_chunked_content_provider("text/event-stream", [this, j, last, strm](size_t, httplib::DataSink &sink) {
        std::unique_lock<std::mutex> lock(jobs_mu);
        // Set anew on each call, so the ping is due after 15 s without an event, or about 60 of
        // the 250 ms waits below.
        const auto ping_at = steady::now() + std::chrono::seconds(kEventPingSeconds);
        while (*last == j->version && !stopping) {
            // Wakes on every change, and now and then to see whether the client has gone.
            jobs_cv.wait_for(lock, std::chrono::milliseconds(250));
            if (*last != j->version || stopping) break;
            if (connection_gone(strm)) return false;
            if (steady::now() >= ping_at) {
                lock.unlock();
                return sink.write(": ping\n\n", 9);
            }
        }
        if (stopping) {
            sink.done();
            return true;
        }
        *last = j->version;
        // This relies on the finished states being numbered from JOB_DONE upwards, with queued and
        // running below it.
        const bool ended = j->state >= JOB_DONE;
        const std::string event = std::string("event: ") + (ended ? "end" : "progress") + "\ndata: " + describe(*j).dump() + "\n\n";
        // Released before the write, so that a slow client does not hold up the runners and the
        // other requests.
        lock.unlock();
        if (!sink.write(event.data(), event.size())) return false;
        if (ended) sink.done();
        return true;
    });
}

void kestrix_server::get_result(const httplib::Request &req, httplib::Response &res, const std::string &id) {
    auto j = find_job(id);
    if (!j) return send_error(res, {404, KESTRIX_E_NOT_FOUND, formatted(ERR_UNKNOWN_JOB, id.substr(0, 64).c_str())});
    std::string path, type, name;
    {
        std::lock_guard<std::mutex> lock(jobs_mu);
        if (!((j->state == JOB_DONE || j->state == JOB_CANCELLED) && access(j->output.c_str(), R_OK) == 0))
            return send_error(res, {409, KESTRIX_E_STATE, formatted(ERR_NO_RESULT, STATE_NAMES[j->state])});
        path = j->output;
        type = j->content_type;
        name = j->download_name;
    }
    // The open file is shared with the provider below, which runs after this handler has returned.
    // Deleting the job during a download removes the name, while the open descriptor can still be
    // read.
    auto f = std::shared_ptr<FILE>(fopen(path.c_str(), "rb"), [](FILE *p) { if (p) fclose(p); });
    struct stat st;
    if (!f || fstat(fileno(f.get()), &st) != 0) return send_error(res, {500, KESTRIX_E_IO, formatted(ERR_UPLOAD_WRITE, strerror(errno))});
    // A range that starts past the end has nothing to send (httplib would drop the connection).
    for (const httplib::Range &r : req.ranges)
        if (r.first >= (ssize_t)st.st_size || (r.first < 0 && r.second == 0)) {
            // For a file of 1000 bytes a range starting at 1000 ends here, while one starting at
            // 999 passes and sends a single byte.
            res.set_header("Content-Range", "bytes */" + std::to_string(st.st_size));
            return send_error(res, {416, KESTRIX_E_ARGUMENT, formatted(ERR_RANGE, (long long)st.st_size)});
        }
    res.set_header("Content-Disposition", "inline; filename=\"" + name + "\"");
    res.set_header("Accept-Ranges", "bytes");
    res.set_content_provider((size_t)st.st_size, type, [f](size_t offset, size_t length, httplib::DataSink &sink) {
        char buf[65536];
        while (length > 0) {
            // pread takes its offset explicitly, so ranges can be served in any order without a
            // seek. A length of 150000 is read as 65536, 65536 and 18928 bytes.
            const ssize_t n = pread(fileno(f.get()), buf, std::min(length, sizeof buf), (off_t)offset);
            // A read of 0 bytes means the file is shorter than the size announced, so the transfer
            // is broken off instead of looping forever.
            if (n <= 0 || !sink.write(buf, (size_t)n)) return false;
            offset += (size_t)n;
            length -= (size_t)n;
        }
        return true;
    });
}

// ---- the runners ---------------------------------------------------------------------------------

void kestrix_server::run_job(const std::shared_ptr<job> &jp) {
    job &j = *jp;
    http_error err;
    std::string reference;
    // Stays -1 when the directory, the reference picture or the options fail, which leads to the
    // failed branch below.
    int rc = -1;
    kestrix_job_params p;
    kestrix_job_params_init(&p);
    std::pair<kestrix_server *, job *> ctx{this, &j};
    p.progress = progress_cb;
    p.user = &ctx;
    kx_log(KESTRIX_LOG_INFO, LINE_JOB, j.id.c_str(), COMMAND_NAMES[j.order.command], "started");
    std::error_code ec;
    // The directory is made when the job starts, so an order that is still queued has nothing on
    // disk.
    if (mkdir(j.dir.c_str(), 0700) != 0) {
        kx_fail(KESTRIX_E_IO, ERR_STORE, strerror(errno));
    } else {
        bool ready = true;
        if (j.order.reference) {
            reference = j.order.reference->path;
            // The engine is handed a picture as reference, so a video is reduced to its frame at
            // reference_t, kept in the job's own directory.
            if (j.order.reference->info.kind == KX_MEDIA_VIDEO) {
                reference = j.dir + "/reference.png";
                ready = write_picture(*j.order.reference, j.order.reference_t, reference, &err);
                if (!ready) kx_fail(err.code, "%s", err.text.c_str());
            }
        }
        if (ready) {
            // The options belong to the one engine that all jobs share. The gate keeps another job
            // or a preview from changing them between apply_options and the point where this job
            // has read them.
            options.acquire();
            j.holds_options = true;
            rc = apply_options(j.order);
            if (rc == 0) rc = run_order(j.order, j.order.target->path, j.output, reference, &p);
            // True just when progress_cb was never called, for example after an early failure. The
            // exchange ensures one release for each acquire.
            if (j.holds_options.exchange(false)) options.release();
        }
    }
    // Read straight after the engine's return, before the waiting and file work below.
    const int code = kestrix_error_code();
    const std::string text = kestrix_get_error();
    std::lock_guard<std::mutex> lock(jobs_mu);
    j.finished = now_seconds();
    // Noted before the branches, which may remove the file; it is counted further down if it was
    // there and still is.
    const bool have_output = access(j.output.c_str(), R_OK) == 0;
    if (rc == 0 && !j.cancel) {
        j.state = JOB_DONE;
        if (!takes_video(j.order.command)) j.done = j.total = 1;
    } else if (rc == 1 || (rc == 0 && j.cancel) || (rc < 0 && code == KESTRIX_E_CANCELLED)) {
        // This also covers a cancel that arrived too late for the engine to notice, where rc is 0
        // but the flag is set.
        j.state = JOB_CANCELLED;
        // A cancelled video keeps its playable prefix; a picture that finished anyway goes.
        if (!takes_video(j.order.command)) fs::remove(j.output, ec);
    } else {
        j.state = JOB_FAILED;
        // A failure that left no error code is reported as an internal error, so the client never
        // sees code 0.
        j.error = {{"code", code ? code : KESTRIX_E_INTERNAL}, {"name", kestrix_error_name(code ? code : KESTRIX_E_INTERNAL)}, {"text", text}};
        fs::remove(j.output, ec);
    }
    if (have_output && access(j.output.c_str(), R_OK) == 0) used += (int64_t)fs::file_size(j.output, ec);
    kx_log(KESTRIX_LOG_INFO, LINE_JOB, j.id.c_str(), COMMAND_NAMES[j.order.command], STATE_NAMES[j.state]);
    changed(j);
}

void kestrix_server::runner_main(void) {
    for (;;) {
        std::shared_ptr<job> j;
        {
            std::unique_lock<std::mutex> lock(jobs_mu);
            jobs_cv.wait(lock, [&] { return stopping || !queue.empty(); });
            // Stopping comes before the queue: jobs still waiting are left unstarted.
            if (stopping) return;
            j = queue.front();
            queue.pop_front();
            // Set under the same lock as the pop, so delete_job sees the job either queued and in
            // the queue, or running.
            j->state = JOB_RUNNING;
            j->started = now_seconds();
            // The steady clock measures the live rate, so a change of the system time does not
            // disturb it.
            j->run_start = steady::now();
            changed(*j);
        }
        run_job(j);
    }
}
