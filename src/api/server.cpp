// The HTTP server: one engine behind a web page and a JSON API. Owns, per server, the private
// directory of uploads and results, the job table and its queue with the runner threads, the
// connections (each on a stream that cuts off slow clients) and the security checks (Host,
// token, cross-site requests). Jobs run as the engine's file and video jobs, each with its own
// progress callback; every failure answers {"error": {"code", "name", "text"}}.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/server_media.h"
#include "internal.h"
#include "runtime/engine.h"
#include "runtime/options.h"
#include "runtime/ort_session.h"

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

// ---- limits and defaults -----------------------------------------------------------------------

constexpr int kDefaultJobs = 1;
// Counts waiting jobs only: runner_main takes a job off the queue before running it, so with one
// runner and the default of 16 there can be 17 unfinished jobs at once.
constexpr int kDefaultQueue = 16;
constexpr int64_t kDefaultMaxUpload = int64_t(1) << 30;
// Shared by uploads and job results, since both are added to the server's `used` counter. Only
// uploads are refused when it is reached; a result is counted after it has been written.
constexpr int64_t kDefaultMaxStored = int64_t(8) << 30;
constexpr int64_t kDefaultMaxPixels = int64_t(1) << 26;  // 67 M pixels: 200 MB as R, G, B
constexpr int kDefaultConnections = 64;
constexpr int kDefaultRequestSeconds = 10;
constexpr size_t kMaxJsonBody = 1 << 20;       // a JSON request is small: 1 MiB is plenty
// scan_head refuses the request at the first byte past this, so a head of exactly 32768 bytes
// still passes.
constexpr size_t kMaxHead = 32 << 10;           // request line and headers together
constexpr size_t kMaxPendingConnections = 64;   // accepted, waiting for a connection thread
constexpr int kListenBacklog = 256;             // connections the kernel holds until accepted
// 65536 bytes per second, measured from the end of the head. A body that has run for 11 seconds
// must have delivered at least 720896 bytes by then.
constexpr double kMinBodyRate = 64 << 10;       // bytes per second a body must average ...
constexpr int kBodyGraceSeconds = 10;           // ... once it has taken this long
constexpr int kWriteSeconds = 30;               // a client that reads nothing for this long is gone
// next_request measures this in ticks of 100 ms, so an idle connection is dropped after 50 empty
// waits.
constexpr int kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveRequests = 1000;
constexpr int kPreviewsAtOnce = 2;
constexpr int kThumbSide = 112;
constexpr int kFrameQuality = 90;
constexpr int kEventPingSeconds = 15;           // an SSE comment keeps proxies from closing
// random_token makes two characters for each of these, 48 in all.
constexpr int kTokenBytes = 24;
const char kBlendMaskBlur[] = "0.5";             // face_blend's softer mask
constexpr size_t kMaxNameLength = 120;          // of an upload's display name
const char kCookie[] = "kestrix_token";
const char kDefaultHost[] = "127.0.0.1";

// ---- texts ---------------------------------------------------------------------------------------

const char ERR_ENGINE_STATE[] = "Not initialized \xE2\x80\x94 call kestrix_init() first";
const char ERR_ALREADY[] = "A server is already running (face_stop_server stops it)";
const char ERR_PORT_IN_USE[] = "Cannot listen on %s:%d: the port is in use";
const char ERR_LISTEN[] = "Cannot listen on %s:%d: %s";
const char ERR_BAD_PORT[] = "port must be in [0, 65535], got %d";
const char ERR_STORE[] = "Cannot create the server's private directory: %s";
const char ERR_NO_ROUTE[] = "No such endpoint: %s %s";
const char ERR_METHOD[] = "%s is not allowed on %s (allowed: %s)";
const char ERR_UNKNOWN_FILE[] = "No uploaded file has the id '%s'";
const char ERR_UNKNOWN_JOB[] = "No job has the id '%s'";
const char ERR_JSON[] = "The body is not valid JSON: %s";
const char ERR_NOT_OBJECT[] = "The body must be a JSON object";
const char ERR_FIELD_TYPE[] = "Field '%s' must be %s";
const char ERR_FIELD_MISSING[] = "Field '%s' is required for %s";
const char ERR_FIELD_UNKNOWN[] = "Unknown field '%s' (known: %s)";
const char ERR_COMMAND[] = "Field 'command' must be one of swap, blend, enhance, colorize, upscale, swap-video, frames-video; got '%s'";
const char ERR_KIND[] = "Field '%s' of %s must be %s, but file %s is %s";
const char ERR_OPTION_UNKNOWN[] = "Unknown option '%s' (see GET /api/options)";
const char ERR_BODY_LARGE[] = "The body is larger than this server takes (%lld bytes)";
const char ERR_STORE_FULL[] = "The server's storage is full (%lld of %lld bytes used): delete files or jobs first";
const char ERR_UPLOAD_WRITE[] = "Cannot store the upload: %s";
const char ERR_EMPTY_UPLOAD[] = "The upload is empty";
const char ERR_QUEUE_FULL[] = "The job queue is full (%d waiting): try again when a job has finished";
const char ERR_PREVIEWS_BUSY[] = "Too many previews at once: try again in a moment";
const char ERR_NO_RESULT[] = "The job has no result (state %s)";
const char ERR_BAD_TIME[] = "Parameter 't' must be a number of seconds, 0 or more; got '%s'";
const char ERR_BAD_FACE[] = "The picture has no face %d (it has %d)";
const char ERR_HOST[] = "Host '%s' is not this server (requests must name it by its address)";
const char ERR_TOKEN[] = "This server needs its token: open the URL it printed, or send 'Authorization: Bearer <token>'";
const char ERR_CROSS_SITE[] = "Cross-site request refused (Origin '%s')";
const char ERR_CONTENT_TYPE[] = "%s needs a body of type %s (got '%s')";
const char ERR_HEAD_SLOW[] = "The request did not arrive within %d seconds";
const char ERR_BODY_SLOW[] = "The request body arrives too slowly";
const char ERR_HEAD_LARGE[] = "The request's headers are larger than %zu bytes";
const char ERR_BUSY[] = "The server is busy: too many connections";
const char ERR_STOPPING[] = "The server is stopping";
const char ERR_INTERNAL[] = "Internal error: %s";
const char ERR_RANGE[] = "The range is outside the file (%lld bytes)";
const char ERR_FILE_IN_USE[] = "File %s is used by a job that has not finished";

const char LINE_REQUEST[] = "[kestrix] server: %s %s %d (%zu bytes)";
const char LINE_LISTENING[] = "[kestrix] server: listening on %s";
const char LINE_JOB[] = "[kestrix] server: job %s (%s) %s";

// ---- small helpers -----------------------------------------------------------------------------

json error_body(int code, const std::string &text) {
    return {{"error", {{"code", code}, {"name", kestrix_error_name(code)}, {"text", text}}}};
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes into a fixed buffer, so a text longer than 2047 characters is cut rather than refused.
// The format attribute on the declaration lets the compiler check the arguments against each ERR_
// text, which matters because those texts are passed as the format itself.
std::string format(const char *fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// A failed request: its HTTP status, the library code and the text.
struct http_error {
    int status;
    int code;
    std::string text;
};

void send_json(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response &res, const http_error &e) {
    send_json(res, e.status, error_body(e.code, e.text));
}

// The library's failure just now on this thread, as an HTTP error.
http_error engine_error(int fallback_status = 422) {
    // Has to run on the thread whose engine call failed, and before another library call there can
    // replace the code and text. A code listed below picks the HTTP status itself; the fallback
    // applies to the others. For example, KESTRIX_E_LIMIT gives 413 even when the caller passed
    // 422.
    const int code = kestrix_error_code();
    int status = fallback_status;
    if (code == KESTRIX_E_ARGUMENT) status = 400;
    else if (code == KESTRIX_E_LIMIT) status = 413;
    else if (code == KESTRIX_E_FORMAT) status = 415;
    else if (code == KESTRIX_E_STATE || code == KESTRIX_E_MODEL) status = 409;
    else if (code == KESTRIX_E_MEMORY || code == KESTRIX_E_IO || code == KESTRIX_E_INTERNAL) status = 500;
    // A failure that left no code is still reported as an internal error, so the client never sees
    // code 0 in an error answer.
    return {status, code ? code : KESTRIX_E_INTERNAL, kestrix_get_error()};
}

bool is_loopback(const std::string &host) {
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    // No name is resolved here. A host name other than localhost counts as not loopback even if it
    // points to this machine, which makes start() require a token for it.
    return host == "localhost";
}

bool is_ip_literal(const std::string &host) {
    in_addr a4;
    in6_addr a6;
    // Takes the bare address: brackets and port have to be stripped first, as check_access does.
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string random_token(void) {
    std::string t;
    while (t.size() < 2 * kTokenBytes) t += kx_server_new_id();
    // Ids are joined until there is enough text and then cut to 48 characters, so the token's
    // length does not depend on how long one id is.
    return t.substr(0, 2 * kTokenBytes);
}

// Equal texts, in a time that does not tell how much of a guess was right.
bool same_secret(const std::string &a, const std::string &b) {
    // Two empty texts compare equal. check_access therefore relies on start() never leaving
    // need_token set with an empty token, because a request without the cookie yields an empty
    // value here.
    if (a.size() != b.size()) return false;
    unsigned diff = 0;
    // Every byte is visited and the differences are gathered with OR. Returning at the first
    // mismatch would make the time depend on how many leading characters were right.
    for (size_t i = 0; i < a.size(); ++i) diff |= (unsigned char)a[i] ^ (unsigned char)b[i];
    return diff == 0;
}

std::string cookie_value(const httplib::Request &req, const char *name) {
    const std::string cookies = req.get_header_value("Cookie");
    const std::string key = std::string(name) + "=";
    size_t pos = 0;
    // Walks the header one pair at a time. For "a=1; kestrix_token=xyz" the first pass sees "a=1",
    // the second starts at the space after the semicolon, skips it, matches the key and returns
    // "xyz". Matching at the start of a pair keeps a cookie whose name merely ends in the same
    // text from being taken.
    while (pos < cookies.size()) {
        size_t end = cookies.find(';', pos);
        if (end == std::string::npos) end = cookies.size();
        size_t start = cookies.find_first_not_of(' ', pos);
        if (start != std::string::npos && start < end && cookies.compare(start, key.size(), key) == 0)
            return cookies.substr(start + key.size(), end - start - key.size());
        pos = end + 1;
    }
    // An absent cookie and an empty one look the same to the caller.
    return "";
}

// The media type of a Content-Type header, lower case, without parameters.
std::string media_type(const httplib::Request &req) {
    std::string t = req.get_header_value("Content-Type");
    // Cuts at the first semicolon; with none, find gives npos and the whole text stays.
    // "Application/JSON ; charset=utf-8" becomes "application/json" once the trailing space is
    // trimmed and the case lowered.
    t = t.substr(0, t.find(';'));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return t;
}

// A display name from the client, kept to harmless characters (it only ever names downloads).
std::string clean_name(const std::string &name) {
    std::string out;
    // Only the part after the last slash or backslash is kept, so a full path from either kind of
    // system shrinks to its file name: "C:\pics\me (1).jpg" gives "me _1_.jpg". The file on disk
    // is named by its id, not by this text.
    for (char c : name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1)) {
        if (out.size() >= kMaxNameLength) break;
        out += (isalnum((unsigned char)c) || c == '.' || c == '-' || c == '_' || c == ' ') ? c : '_';
    }
    // An empty name becomes "upload", and one with a leading dot gets the word in front: ".png"
    // gives "upload.png". The prefix comes after the length limit, so the result can be up to 6
    // characters longer than kMaxNameLength.
    return out.empty() || out[0] == '.' ? "upload" + out : out;
}

double now_seconds(void) {
    // Wall-clock seconds since 1970, for times shown to clients. Deadlines and running rates use
    // the steady clock instead, which does not jump when the system time is set.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- the connection stream ---------------------------------------------------------------------

// Limits of one connection, shared by all of them.
struct conn_limits {
    int head_seconds;
    // Points at the server's own flag. The server declares that flag before its http member, so it
    // outlives every stream that reads it.
    const std::atomic<bool> *stopping;
};

// One connection's socket as httplib reads and writes it, with the limits httplib does not
// keep: the request head must arrive within its time and size, a body at a fair pace, and a
// client that stops reading is dropped. A refusal writes its JSON error and closes.
class conn_stream final : public httplib::Stream {
public:
    conn_stream(int sock, const conn_limits &limits) : sock_(sock), limits_(limits) {}

    bool is_readable() const override { return true; }  // read() waits itself
    // Waits up to kWriteSeconds for room in the socket; a timeout or a poll error reads as not
    // writable.
    bool is_writable() const override { return !dead_ && wait(POLLOUT, kWriteSeconds * 1000) > 0; }

    // Hands httplib buffered bytes and refills the buffer only when it is empty. A call may return
    // fewer bytes than asked, and it never crosses from the head into the body, because scan_head
    // stops at the blank line.
    ssize_t read(char *ptr, size_t size) override {
        if (dead_ || size == 0) return -1;
        if (pos_ == len_) {
            if (!fill()) return -1;
        }
        size_t n = std::min(size, len_ - pos_);
        // Only head bytes pass through the scanner. Body bytes are counted instead, and fill()
        // divides that count by the time taken to judge the pace.
        if (in_head_) n = scan_head(n);
        else body_bytes_ += n;
        memcpy(ptr, buf_ + pos_, n);
        // Bytes past the blank line stay in the buffer, so the start of a body, or a following
        // request that arrived in the same packet, is served by the next call.
        pos_ += n;
        return (ssize_t)n;
    }

    // Sends everything or fails: partial sends are continued until `size` is reached. After a
    // failure dead_ is set, so later reads and writes on this connection return at once instead of
    // waiting out their timeouts again.
    ssize_t write(const char *ptr, size_t size) override {
        if (dead_) return -1;
        size_t sent = 0;
        while (sent < size) {
            // The time limit applies to each wait, not to the whole response. A slow client may
            // take minutes over a large result as long as it accepts some bytes within every 30
            // seconds.
            if (limits_.stopping->load() || wait(POLLOUT, kWriteSeconds * 1000) <= 0) {
                dead_ = true;
                return -1;
            }
            // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
            // the kernel would raise SIGPIPE, which ends the whole process by default.
            const ssize_t n = send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                dead_ = true;
                return -1;
            }
            sent += (size_t)n;
        }
        return (ssize_t)size;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { address(false, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { address(true, ip, port); }
    socket_t socket() const override { return sock_; }

    // Waits for the next request of a kept-alive connection; false when it closes, idles out
    // or the server stops.
    bool next_request(void) {
        if (close_ || dead_) return false;
        // Skipped entirely when bytes of the next request are already in the buffer, because
        // polling the socket would not show them. Otherwise it waits in short ticks, so a server
        // that is stopping is noticed within about 100 ms.
        for (int waited = 0; pos_ == len_; waited += kTick) {
            if (limits_.stopping->load() || waited >= kKeepAliveSeconds * 1000) return false;
            const int r = wait(POLLIN, kTick);
            if (r < 0) return false;
            if (r > 0) break;
        }
        // The scanner, the counters and the deadline start afresh for every request on the
        // connection. The head's time therefore runs from its first sign of data, not from the end
        // of the previous response.
        in_head_ = true;
        head_bytes_ = 0;
        head_state_ = 0;
        body_bytes_ = 0;
        head_deadline_ = steady::now() + std::chrono::seconds(limits_.head_seconds);
        return true;
    }

    // The response just made ends the connection (a request refused before its body).
    void close_after(void) { close_ = true; }
    // Asks without waiting and without consuming anything. get_events calls it between events,
    // when nothing is being written that could reveal a closed connection.
    bool peer_gone(void) const {
        pollfd p{sock_, POLLIN | POLLRDHUP, 0};
        // No event means an idle but open connection. Waiting data alone does not mean the peer
        // left either, hence the peek below.
        if (poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
        char c;
        // A peek of 0 bytes is the end of the stream. MSG_PEEK leaves real data in place for the
        // next request, and MSG_DONTWAIT keeps the call from blocking.
        return recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    // Writes a whole JSON error response and closes: for refusals made below httplib.
    void refuse(int status, const char *reason, int code, const std::string &text) {
        // The same JSON shape as send_json's errors, but written straight to the socket, because
        // at this point httplib has no request to answer. Content-Length uses the size of the
        // finished body, so the body has to be built first.
        const std::string body = error_body(code, text).dump();
        const std::string head = format("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                                        "Connection: close\r\n\r\n",
                                        status, reason, body.size());
        // write() refuses on a dead stream, so the mark is lifted for these two writes and then
        // set for good: nothing may follow a refusal on this connection.
        dead_ = false;
        write(head.data(), head.size());
        write(body.data(), body.size());
        dead_ = true;
    }

private:
    static constexpr int kTick = 100;  // ms between looks at the stop flag while waiting

    int wait(short events, int ms) const {
        pollfd p{sock_, events, 0};
        int r;
        // A signal that interrupts poll starts the wait again with the full time. With the 100 ms
        // ticks used for reading, that delays the limit checks only slightly.
        do r = poll(&p, 1, ms);
        while (r < 0 && errno == EINTR);
        return r;
    }

    // Reads what the socket has into the buffer, waiting within the request's limits.
    bool fill(void) {
        for (;;) {
            if (limits_.stopping->load()) return fail_quietly();
            const auto now = steady::now();
            // The head's deadline is fixed when the request begins, so a client sending one byte
            // at a time cannot extend it.
            if (in_head_ && now >= head_deadline_) {
                refuse(408, "Request Timeout", KESTRIX_E_LIMIT, format(ERR_HEAD_SLOW, limits_.head_seconds));
                return false;
            }
            if (!in_head_) {
                const double took = std::chrono::duration<double>(now - body_start_).count();
                // The average covers the whole body so far, which lets a short pause pass after a
                // fast start. At 11 seconds 700000 bytes make about 63636 per second and are
                // refused; 800000 make about 72727 and go on.
                if (took > kBodyGraceSeconds && body_bytes_ / took < kMinBodyRate) {
                    refuse(408, "Request Timeout", KESTRIX_E_LIMIT, ERR_BODY_SLOW);
                    return false;
                }
            }
            const int r = wait(POLLIN, kTick);
            if (r < 0) return fail_quietly();
            // An empty tick goes round again, which is what rechecks the stop flag, the deadline
            // and the pace while the client sends nothing.
            if (r == 0) continue;
            const ssize_t n = recv(sock_, buf_, sizeof buf_, 0);
            if (n < 0 && errno == EINTR) continue;
            // 0 means the client closed its side and a negative value is a socket error; there is
            // no one to send an error text to in either case.
            if (n <= 0) return fail_quietly();
            pos_ = 0;
            len_ = (size_t)n;
            return true;
        }
    }

    bool fail_quietly(void) {
        dead_ = true;
        return false;
    }

    // Hands out head bytes up to the blank line that ends the head (the body starts after it).
    size_t scan_head(size_t n) {
        static const char END[] = "\r\n\r\n";
        for (size_t i = 0; i < n; ++i) {
            const char c = buf_[pos_ + i];
            // head_state_ is the number of characters of the blank line matched so far. On a
            // mismatch a CR still counts as a new start: for CR CR LF CR LF the states are 1, 1,
            // 2, 3, 4. Falling back to 0 on the second CR would miss the end.
            head_state_ = c == END[head_state_] ? head_state_ + 1 : (c == '\r' ? 1 : 0);
            if (++head_bytes_ > kMaxHead) {
                refuse(431, "Request Header Fields Too Large", KESTRIX_E_LIMIT, format(ERR_HEAD_LARGE, kMaxHead));
                return 0;
            }
            if (head_state_ == 4) {
                // The clock for the body starts here, so time the client spent on the head does
                // not count against its pace.
                in_head_ = false;
                body_start_ = steady::now();
                return i + 1;
            }
        }
        return n;
    }

    void address(bool local, std::string &ip, int &port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int rc = local ? getsockname(sock_, (sockaddr *)&addr, &len) : getpeername(sock_, (sockaddr *)&addr, &len);
        // On failure the caller's ip and port stay as they were.
        if (rc != 0) return;
        char host[NI_MAXHOST], serv[NI_MAXSERV];
        // The numeric flags keep this from asking DNS, which could stall the connection thread.
        if (getnameinfo((sockaddr *)&addr, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = atoi(serv);
        }
    }

    int sock_;
    conn_limits limits_;
    char buf_[16384];
    // Unread bytes are buf_[pos_] up to buf_[len_ - 1]; equal values mean the buffer is empty.
    size_t pos_ = 0, len_ = 0;
    bool in_head_ = true;
    size_t head_bytes_ = 0;
    int head_state_ = 0;
    uint64_t body_bytes_ = 0;
    steady::time_point head_deadline_, body_start_;
    // Set for good once reading, writing or the request failed. close_ is milder: the current
    // response is still written, and only the next request is prevented.
    bool dead_ = false;
    bool close_ = false;
};

// The stream of the connection this thread serves (set for the handlers).
thread_local conn_stream *t_stream = nullptr;
// Set while the accepting thread refuses a connection over the limit.
thread_local bool t_refuse = false;

// Connection threads: up to `threads` at once, `pending` more waiting; beyond that a connection
// gets 503 at once instead of a silent wait.
class bounded_pool final : public httplib::TaskQueue {
public:
    bounded_pool(size_t threads, size_t pending) : max_threads_(threads), max_pending_(pending) {}

    // Called on the accepting thread, so it must not wait for a connection to finish. Either the
    // task is queued or it is run right here in refusing mode, which only writes a short answer
    // and closes the socket.
    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(mu_);
        if (shutdown_ || jobs_.size() >= max_pending_) {
            // Unlocked before the task runs, since it writes to a socket; the connection threads
            // need mu_ to take their next work.
            lock.unlock();
            t_refuse = true;  // the task writes its 503 and closes, here on the accepting thread
            fn();
            t_refuse = false;
            return;
        }
        jobs_.push_back(std::move(fn));
        // Threads are made on demand and then kept: a new one starts only when no thread is
        // waiting and the limit is not reached. A server with few visitors never grows to its 64
        // threads.
        if (idle_ == 0 && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
        cv_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            shutdown_ = true;
        }
        cv_.notify_all();
        // Joined without holding mu_, because work() needs the mutex to see the flag and return.
        // New threads are not added once shutdown_ is set, so the list no longer changes.
        for (std::thread &t : threads_) t.join();
        threads_.clear();
    }

private:
    void work() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            ++idle_;
            // The predicate is checked under the lock, so a task queued just before the wait is
            // not missed.
            cv_.wait(lock, [&] { return shutdown_ || !jobs_.empty(); });
            --idle_;
            // Tested after the wait for emptiness, not for the flag: tasks still queued at
            // shutdown are run first, so each accepted socket reaches the code that closes it.
            if (jobs_.empty()) return;  // shut down with nothing left
            std::function<void()> fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            // Runs unlocked, since a task serves a whole connection and may last as long as a
            // job's event stream.
            fn();
            lock.lock();
        }
    }

    size_t max_threads_, max_pending_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool shutdown_ = false;
};

// httplib's server with this server's connections: each on a conn_stream, kept alive while
// the server runs.
class http_server final : public httplib::Server {
public:
    explicit http_server(const conn_limits &limits) : limits_(limits) {}

    // httplib listens with a backlog of 5: a page loading a dozen thumbnails at once would
    // have its connections dropped and retried. Listening again on the bound socket widens it.
    void widen_backlog(int backlog) { ::listen(svr_sock_, backlog); }

private:
    bool process_and_close_socket(socket_t sock) override {
        // Lives on this thread's stack for the whole connection. Handlers reach it through
        // t_stream, and since httplib runs them and their content providers inside
        // process_request, the pointer stays valid for them.
        conn_stream strm(sock, limits_);
        bool ret = false;
        // t_refuse is set only while bounded_pool runs the task on the accepting thread, so a
        // connection thread never sees it true.
        if (t_refuse || limits_.stopping->load()) {
            strm.refuse(503, "Service Unavailable", KESTRIX_E_LIMIT, t_refuse ? ERR_BUSY : ERR_STOPPING);
        } else {
            t_stream = &strm;
            size_t left = kKeepAliveRequests;
            const std::function<void(httplib::Request &)> no_setup;
            while (left > 0 && strm.next_request()) {
                bool closed = false;
                // The second argument tells httplib to close after this response; it is true for
                // the last request allowed, so the client learns of it in the headers instead of
                // finding the connection gone.
                ret = process_request(strm, left == 1, closed, no_setup);
                // A failed request or one that asked to close ends the loop. A refusal through
                // close_after is noticed by next_request instead.
                if (!ret || closed) break;
                --left;
            }
            // Cleared before the stream goes out of scope, since this pooled thread goes on to
            // serve other connections.
            t_stream = nullptr;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ret;
    }

    conn_limits limits_;
};

// ---- uploads ---------------------------------------------------------------------------------

// One upload. The file goes when the last holder (the store, a job) lets go of it.
struct stored_file {
    std::string id, path, name;
    // Filled by the probe in post_file before the file enters the table, and only read after that,
    // so readers need no lock.
    kx_media_info info;
    int64_t bytes = 0;
    double created = 0;
    // Stays null until post_file has created the file on disk, so a failed open takes nothing off
    // the count.
    std::atomic<int64_t> *used = nullptr;  // the store's byte count

    // The last picture asked for and its faces, so faces, thumbnails and frames at one time
    // decode once.
    std::mutex cache_mu;
    // Times are never negative, so -1 matches no request. cache_mu covers this and the three
    // fields below; picture_at changes them and its callers read the result under the same lock.
    double cache_t = -1;
    kx_image_ptr cache_frame;
    std::vector<kx_face> cache_faces;
    // Tells "no faces found" from "not looked for yet", which an empty cache_faces cannot.
    bool cache_faces_ok = false;

    // Removal from the table does not delete the file; the last shared_ptr does. A job that still
    // reads an upload therefore keeps it on disk, and a failed upload cleans up after itself when
    // post_file returns.
    ~stored_file() {
        unlink(path.c_str());
        // Takes off exactly what was counted for this file: `bytes` grows only together with the
        // store's counter.
        if (used) *used -= bytes;
    }

    json describe() const {
        return {{"id", id},
                {"name", name},
                {"kind", info.kind == KX_MEDIA_VIDEO ? "video" : "image"},
                {"width", info.width},
                {"height", info.height},
                {"frames", info.frames},
                {"duration", info.duration},
                {"fps", info.fps},
                {"bytes", bytes},
                {"url", "/api/files/" + id}};
    }
};

// ---- jobs ------------------------------------------------------------------------------------

enum job_state { JOB_QUEUED, JOB_RUNNING, JOB_DONE, JOB_FAILED, JOB_CANCELLED };
// Indexed by job_state, so both lists must keep one order. The order itself carries meaning too:
// code tests `state <= JOB_RUNNING` for unfinished and `state >= JOB_DONE` for ended jobs.
const char *const STATE_NAMES[] = {"queued", "running", "done", "failed", "cancelled"};

enum job_command { CMD_SWAP, CMD_BLEND, CMD_ENHANCE, CMD_COLORIZE, CMD_UPSCALE, CMD_SWAP_VIDEO, CMD_FRAMES_VIDEO };
// parse_order turns a name's position in this list straight into a job_command, so the enum and
// the names must change together.
const char *const COMMAND_NAMES[] = {"swap", "blend", "enhance", "colorize", "upscale", "swap-video", "frames-video"};
const char *const MODE_NAMES[] = {"enhance", "colorize", "upscale"};  // KESTRIX_MODE_* order

// The same three commands are the ones that may carry `reference`, `sources` and `map`.
bool takes_source(job_command c) { return c == CMD_SWAP || c == CMD_BLEND || c == CMD_SWAP_VIDEO; }
bool takes_video(job_command c) { return c == CMD_SWAP_VIDEO || c == CMD_FRAMES_VIDEO; }

// What a job or a preview asks for, checked.
struct job_order {
    job_command command = CMD_SWAP;
    // Shared ownership is what keeps the uploads on disk until the job itself is dropped, even if
    // a client deletes them from the store meanwhile.
    std::shared_ptr<stored_file> source, target;  // target: the input of one-input commands
    int mode = KESTRIX_MODE_ENHANCE;
    int scale = 2;
    // Percent, from 0 to 100. Only colorize, upscale and the frames-video command pass it to the
    // engine.
    float blend = 100;
    bool enhance = false;
    std::shared_ptr<stored_file> reference;
    // Swap jobs: several photos of the source person, and a face map of (reference, source) pairs.
    std::vector<std::shared_ptr<stored_file>> sources;
    // The first of each pair is the reference and the second the source; run_order splits them
    // into two parallel arrays in that order.
    std::vector<std::pair<std::shared_ptr<stored_file>, std::shared_ptr<stored_file>>> map;
    int reference_face = 0;
    float reference_distance = 0;
    double reference_t = 0;
    double t = 0;                                  // previews: the frame's time
    // Already checked against a scratch copy by parse_order, and kept as text because
    // apply_options compares texts. Options not listed here fall back to the server's baseline.
    std::vector<std::pair<int, std::string>> options;  // option index, value text
    json echo;                                     // the request as given
};

// One request from its arrival until the client deletes it. The fields above the lock remark are
// set before the job is queued, except the start and finish times, which are written under the
// lock as well. The table, the queue, the runner and open event streams share it, so deleting it
// from the table does not pull it from under a reader.
struct job {
    std::string id;
    job_order order;
    std::string dir, output, download_name, content_type;
    double created = 0, started = 0, finished = 0;
    // The steady twin of `started`, used for the live rate and the remaining time; a change of the
    // system clock would distort both.
    steady::time_point run_start;
    // Under the server's job lock:
    job_state state = JOB_QUEUED;
    int64_t done = 0, total = 0;
    json error;  // null, or {code, name, text}
    uint64_t version = 0;  // advances with every change the events report
    // Atomic because run_job's progress callback reads it after letting go of the job lock. It is
    // a request, not a state: the job becomes cancelled only when the engine call has returned.
    std::atomic<bool> cancel{false};
    // Set while the job holds the options gate: it lets go at its first progress report.
    std::atomic<bool> holds_options{false};
};

// The engine's options belong to one starting job (or preview) at a time: it sets them and
// lets go once the job has read them, which may be on another thread (a video job's first
// frame), hence a gate rather than a mutex.
class options_gate {
public:
    // Blocks until the previous holder has let go, which for a job is its first progress report or
    // its end. Several runners thus start their engine calls one after another but then work side
    // by side.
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
        // One waiter is enough to wake, since only one can take the gate.
        cv_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;
};

}  // namespace

// ---- the server --------------------------------------------------------------------------------

struct kestrix_server {
    kestrix_engine *engine = nullptr;
    // The engine's internal object, used here for its model directory and its initialized flag;
    // the public calls go through `engine`.
    kx_engine *core = nullptr;
    kestrix_server_params params{};
    // Copies owned by the server. The exported accessors return pointers into token and url, which
    // hold until the server is stopped.
    std::string host, token, url, dir;
    int port = 0;
    bool need_token = false;
    // Written by start() before the listener thread exists and only read afterwards, so
    // check_access needs no lock.
    std::vector<std::string> allowed_hosts;  // names a Host header may carry (without the port)

    // stop() sets it while holding jobs_mu, so a waiter on jobs_cv cannot check it and fall asleep
    // in between. The connection streams read it without the lock.
    std::atomic<bool> stopping{false};
    std::unique_ptr<http_server> http;
    std::thread listener;
    std::atomic<bool> listener_done{false};

    // Uploads.
    std::mutex files_mu;
    std::map<std::string, std::shared_ptr<stored_file>> files;
    // Bytes of uploads and finished results together. Uploads add as they arrive and subtract in
    // stored_file's destructor; results are added at the end of run_job and subtracted by
    // delete_job.
    std::atomic<int64_t> used{0};

    // Jobs.
    std::mutex jobs_mu;
    // One condition serves both runners waiting for work and event streams waiting for changes, so
    // every signal on it must be notify_all: a notify_one could wake a stream while a runner
    // sleeps on.
    std::condition_variable jobs_cv;    // job state and progress changes, the queue
    std::map<std::string, std::shared_ptr<job>> jobs;
    std::deque<std::shared_ptr<job>> queue;
    std::vector<std::thread> runners;

    // Options: a job sets the engine's options it asks for (the rest as the server started)
    // and holds this until it has read them.
    options_gate options;
    std::vector<std::string> baseline;  // every option's value at start, by index
    // Slots in use, never more than kPreviewsAtOnce for long: a request over the limit adds itself
    // and takes itself off again.
    std::atomic<int> previews{0};

    // ---- routes ----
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
        // Patterns are compiled once here. dispatch tries them in the order they were added and
        // takes the first whose path and method both match.
        routes.push_back({method, std::regex(pattern), std::move(fn), streams});
    }

    void dispatch(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader *reader);
    httplib::Server::HandlerResponse check_access(const httplib::Request &req, httplib::Response &res);
    void install_routes(void);

    // ---- handlers ----
    void get_page(const httplib::Request &req, httplib::Response &res);
    void get_version(httplib::Response &res);
    void get_models(httplib::Response &res);
    void get_options(httplib::Response &res);
    void post_file(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader);
    void get_faces(const httplib::Request &req, httplib::Response &res, const std::string &id);
    void get_thumbnail(const httplib::Request &req, httplib::Response &res, const std::string &id, int face);
    void get_frame(const httplib::Request &req, httplib::Response &res, const std::string &id);
    void delete_file(httplib::Response &res, const std::string &id);
    void post_preview(const std::string &body, httplib::Response &res);
    void post_job(const std::string &body, httplib::Response &res);
    void get_job(httplib::Response &res, const std::string &id);
    void get_events(httplib::Response &res, const std::string &id);
    void delete_job(httplib::Response &res, const std::string &id);
    void get_result(const httplib::Request &req, httplib::Response &res, const std::string &id);

    // ---- parts ----
    std::shared_ptr<stored_file> find_file(const std::string &id);
    std::shared_ptr<job> find_job(const std::string &id);
    bool parse_order(const std::string &body, bool preview, job_order *order, http_error *err);
    bool picture_at(stored_file &file, double t, bool faces, http_error *err);
    int apply_options(const job_order &order);
    int run_order(const job_order &order, const std::string &target_path, const std::string &output,
                 const std::string &reference_path, kestrix_job_params *params);
    void run_job(const std::shared_ptr<job> &j);
    void runner_main(void);
    json describe(const job &j);
    void changed(job &j);
    bool start(const kestrix_server_params &p, kestrix_engine *engine);
    void stop(void);
};

namespace {

// The JSON body of a request, or the error to answer.
bool parse_object(const std::string &body, json *out, http_error *err) {
    *out = json::parse(body, nullptr, false);
    // The first attempt runs without exceptions. Only a body that fails is parsed a second time
    // with them, because the exception carries the message and position that the answer quotes.
    if (out->is_discarded()) {
        json probe;
        try {
            probe = json::parse(body);
        } catch (const json::parse_error &e) {
            *err = {400, KESTRIX_E_ARGUMENT, format(ERR_JSON, e.what())};
            return false;
        }
    }
    // Valid JSON such as 5 or [1] ends here, so parse_order may look up fields without checking
    // the type again.
    if (!out->is_object()) {
        *err = {400, KESTRIX_E_ARGUMENT, ERR_NOT_OBJECT};
        return false;
    }
    return true;
}

// "t" of a query: seconds, 0 or more.
bool query_time(const httplib::Request &req, double *t, http_error *err) {
    *t = 0;
    if (!req.has_param("t")) return true;
    // The parameter is optional, and absent means time 0, but an empty "t=" is refused by the
    // check on the empty text.
    const std::string text = req.get_param_value("t");
    char *end = nullptr;
    const double v = strtod(text.c_str(), &end);
    // `*end` catches trailing text, so "3s" is refused although strtod reads 3 from it. strtod
    // also accepts "nan" and "inf", which is why the value must be finite: "2.5" passes, "inf" and
    // "-1" do not.
    if (text.empty() || *end || !std::isfinite(v) || v < 0) {
        *err = {400, KESTRIX_E_ARGUMENT, format(ERR_BAD_TIME, text.substr(0, 40).c_str())};
        return false;
    }
    *t = v;
    return true;
}

// A JSON value as an option's text: strings as they are, numbers as written, booleans 1/0.
bool option_text(const json &v, std::string *out) {
    // Turns 3 into "3", true into "1" and 0.25 into "0.25", so that options can be given in their
    // natural JSON type. Null, arrays and objects have no text form and make it return false.
    if (v.is_string()) *out = v.get<std::string>();
    else if (v.is_boolean()) *out = v.get<bool>() ? "1" : "0";
    else if (v.is_number_integer()) *out = std::to_string(v.get<long long>());
    else if (v.is_number()) *out = v.dump();
    else return false;
    return true;
}

int progress_cb(int64_t done, int64_t total, void *user);

}  // namespace

// ---- access: Host, token, cross-site --------------------------------------------------------------

httplib::Server::HandlerResponse kestrix_server::check_access(const httplib::Request &req, httplib::Response &res) {
    // Answers and reports the request as handled, which keeps httplib from routing it. The
    // connection has to close, since unread body bytes would otherwise be taken for the next
    // request's head.
    auto refuse = [&](int status, int code, const std::string &text) {
        send_error(res, {status, code, text});
        if (t_stream) t_stream->close_after();  // the body, if any, is never read
        return httplib::Server::HandlerResponse::Handled;
    };
    // DNS rebinding: a page of another site reaching this port through its own name.
    std::string host = req.get_header_value("Host");
    std::string name = host;
    // The port is cut off and the brackets of an IPv6 address with it: "[::1]:8080" gives "::1"
    // and "localhost:8080" gives "localhost". Text with several colons and no brackets is a bare
    // IPv6 address and stays whole.
    if (!name.empty() && name[0] == '[') name = name.substr(1, name.find(']') - 1);
    else if (name.find(':') != std::string::npos && name.find(':') == name.rfind(':')) name = name.substr(0, name.find(':'));
    // When the server listens beyond loopback, any literal address is accepted, because it may be
    // reached under addresses it does not know. A rebinding page always arrives under a DNS name,
    // and that has to be in the list.
    const bool host_ok = std::find(allowed_hosts.begin(), allowed_hosts.end(), name) != allowed_hosts.end() ||
                         (!is_loopback(this->host) && is_ip_literal(name));
    if (!host_ok) return refuse(421, KESTRIX_E_ARGUMENT, format(ERR_HOST, host.substr(0, 100).c_str()));
    // A request of another site's page (a browser names the page's origin).
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != "http://" + host)
        return refuse(403, KESTRIX_E_ARGUMENT, format(ERR_CROSS_SITE, origin.substr(0, 100).c_str()));

    const std::string bearer = req.get_header_value("Authorization");
    // A page of another site cannot add this header without a preflight, so a request carrying the
    // right token in it skips the body type check below. 7 is the length of "Bearer ".
    const bool header_token = !token.empty() && bearer.rfind("Bearer ", 0) == 0 && same_secret(bearer.substr(7), token);
    if (need_token && !header_token) {
        const bool cookie_ok = same_secret(cookie_value(req, kCookie), token);
        // has_param comes first so that a request without the parameter is not compared at all.
        const bool query_ok = req.has_param("token") && same_secret(req.get_param_value("token"), token);
        if (!cookie_ok && !query_ok) return refuse(401, KESTRIX_E_ARGUMENT, ERR_TOKEN);
        if (query_ok) {
            // Once in the URL, then in a cookie that page scripts cannot read.
            res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
            // Opening the printed URL leads on to the plain address, which takes the token out of
            // the address bar and the page's own URL. Other paths are answered directly, with the
            // cookie set along the way.
            if (req.method == "GET" && req.path == "/") {
                res.set_redirect("/", 303);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
    }
    // State changes from a cross-site form carry a "simple" body type and no token header;
    // JSON and raw uploads need a preflight that this server never answers.
    if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH") && !header_token) {
        const std::string type = media_type(req);
        const bool upload = req.path == "/api/files";
        const char *wanted = upload ? "application/octet-stream" : "application/json";
        // The upload route takes raw bytes and every other POST, PUT or PATCH takes JSON. An HTML
        // form can send neither type.
        if (type != wanted)
            return refuse(415, KESTRIX_E_ARGUMENT, format(ERR_CONTENT_TYPE, req.path.c_str(), wanted, type.substr(0, 60).c_str()));
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

void kestrix_server::dispatch(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader *reader) {
    std::string allowed;
    for (const route &r : routes) {
        std::smatch m;
        // The pattern must match the whole path, so "/api/files" does not catch "/api/files/x".
        if (!std::regex_match(req.path, m, r.pattern)) continue;
        // HEAD is served by the GET route of the same path.
        if (req.method != r.method && !(req.method == "HEAD" && strcmp(r.method, "GET") == 0)) {
            // Remembers the methods of routes whose path fits, for the 405 answer. PUT on
            // /api/files collects "POST, GET"; a path that matches nothing leaves the text empty
            // and ends as 404.
            if (allowed.find(r.method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
            continue;
        }
        r.fn(req, res, m, reader);
        return;
    }
    if (reader) {  // a body nobody takes is read and dropped, so the connection stays in step
        size_t n = 0;
        (*reader)([&](const char *, size_t len) { return (n += len) <= kMaxJsonBody; });
    }
    if (!allowed.empty()) {
        res.set_header("Allow", allowed);
        send_error(res, {405, KESTRIX_E_ARGUMENT, format(ERR_METHOD, req.method.c_str(), req.path.c_str(), allowed.c_str())});
        return;
    }
    send_error(res, {404, KESTRIX_E_NOT_FOUND, format(ERR_NO_ROUTE, req.method.c_str(), req.path.substr(0, 200).c_str())});
}

namespace {
// The JSON body of a POST, bounded.
bool read_body(const httplib::ContentReader *reader, std::string *body, http_error *err) {
    // Without a reader the body stays empty, which the JSON parser then reports as invalid.
    if (!reader) return true;
    bool over = false;
    const bool ok = (*reader)([&](const char *data, size_t len) {
        // Checked before appending, so memory use stays within the limit even if the client
        // declared no length.
        if (body->size() + len > kMaxJsonBody) {
            over = true;
            return false;
        }
        body->append(data, len);
        return true;
    });
    over = over || !ok;
    // A read that stopped early leaves the rest of the body on the socket, so the connection
    // cannot carry another request.
    if (over && t_stream) t_stream->close_after();
    if (over) *err = {413, KESTRIX_E_LIMIT, format(ERR_BODY_LARGE, (long long)kMaxJsonBody)};
    return !over;
}
}  // namespace

void kestrix_server::install_routes(void) {
    // Takes any one path segment, even an empty one. Whether it is an id is left to find_file and
    // find_job, so a malformed id gets a JSON 404 like an unknown one.
    const std::string ID = "([^/]*)";
    add("GET", "/", [this](const httplib::Request &q, httplib::Response &r, const std::smatch &, const httplib::ContentReader *) { get_page(q, r); });
    add("GET", "/api/version", [this](const httplib::Request &, httplib::Response &r, const std::smatch &, const httplib::ContentReader *) { get_version(r); });
    add("GET", "/api/models", [this](const httplib::Request &, httplib::Response &r, const std::smatch &, const httplib::ContentReader *) { get_models(r); });
    add("GET", "/api/options", [this](const httplib::Request &, httplib::Response &r, const std::smatch &, const httplib::ContentReader *) { get_options(r); });
    // The reader can be dereferenced because start() routes every POST through the variant that
    // has one. post_file writes the body to disk as it comes rather than collecting it.
    add("POST", "/api/files", [this](const httplib::Request &q, httplib::Response &r, const std::smatch &, const httplib::ContentReader *c) { post_file(q, r, *c); }, true);
    add("GET", "/api/files", [this](const httplib::Request &, httplib::Response &r, const std::smatch &, const httplib::ContentReader *) {
        json list = json::array();
        std::lock_guard<std::mutex> lock(files_mu);
        for (auto &f : files) list.push_back(f.second->describe());
        send_json(r, 200, {{"files", list}, {"bytes", used.load()}, {"max_bytes", params.max_stored}});
    });
    add("GET", "/api/files/" + ID, [this](const httplib::Request &, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) {
        auto f = find_file(m[1]);
        if (!f) return send_error(r, {404, KESTRIX_E_NOT_FOUND, format(ERR_UNKNOWN_FILE, m[1].str().substr(0, 64).c_str())});
        send_json(r, 200, f->describe());
    });
    add("DELETE", "/api/files/" + ID, [this](const httplib::Request &, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { delete_file(r, m[1]); });
    add("GET", "/api/files/" + ID + "/faces", [this](const httplib::Request &q, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { get_faces(q, r, m[1]); });
    // At most three digits, so std::stoi cannot overflow or throw, and the face index is never
    // negative.
    add("GET", "/api/files/" + ID + "/faces/([0-9]{1,3})\\.jpg", [this](const httplib::Request &q, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { get_thumbnail(q, r, m[1], std::stoi(m[2])); });
    add("GET", "/api/files/" + ID + "/frame", [this](const httplib::Request &q, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { get_frame(q, r, m[1]); });
    add("POST", "/api/preview", [this](const httplib::Request &, httplib::Response &r, const std::smatch &, const httplib::ContentReader *c) {
        std::string body;
        http_error err;
        if (!read_body(c, &body, &err)) return send_error(r, err);
        post_preview(body, r);
    });
    add("POST", "/api/jobs", [this](const httplib::Request &, httplib::Response &r, const std::smatch &, const httplib::ContentReader *c) {
        std::string body;
        http_error err;
        if (!read_body(c, &body, &err)) return send_error(r, err);
        post_job(body, r);
    });
    add("GET", "/api/jobs", [this](const httplib::Request &, httplib::Response &r, const std::smatch &, const httplib::ContentReader *) {
        std::vector<std::shared_ptr<job>> all;
        {
            std::lock_guard<std::mutex> lock(jobs_mu);
            for (auto &j : jobs) all.push_back(j.second);
        }
        // The table is ordered by id, which says nothing about age; this puts the newest job
        // first.
        std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a->created > b->created; });
        json list = json::array();
        for (auto &j : all) list.push_back(describe(*j));
        send_json(r, 200, {{"jobs", list}});
    });
    add("GET", "/api/jobs/" + ID, [this](const httplib::Request &, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { get_job(r, m[1]); });
    add("DELETE", "/api/jobs/" + ID, [this](const httplib::Request &, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { delete_job(r, m[1]); });
    add("GET", "/api/jobs/" + ID + "/events", [this](const httplib::Request &, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { get_events(r, m[1]); });
    add("GET", "/api/jobs/" + ID + "/result", [this](const httplib::Request &q, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { get_result(q, r, m[1]); });
}

// ---- page, version, models, options ------------------------------------------------------------------

namespace {
#include "server_page.inc"  // kPage: src/api/page/index.html, embedded by the build
}  // namespace

void kestrix_server::get_page(const httplib::Request &, httplib::Response &res) {
    // Inline script and style are allowed, but no script or style from any URL, so a page that
    // needs a separate file would have it blocked. Fetches and event streams may go only to this
    // server.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' blob: data:; "
                   "media-src 'self' blob:; connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'");
    // kPage must stay an array: sizeof on a pointer would send only the pointer's size.
    res.set_content(reinterpret_cast<const char *>(kPage), sizeof kPage, "text/html; charset=utf-8");
}

void kestrix_server::get_version(httplib::Response &res) {
    // Reports the limits after start() replaced zero or negative values by defaults, so these are
    // the ones in force.
    send_json(res, 200,
              {{"version", kestrix_version()},
               {"version_number", kestrix_version_number()},
               {"runtime", kestrix_runtime_version()},
               {"limits",
                {{"jobs", params.jobs},
                 {"queue", params.queue},
                 {"max_upload", params.max_upload},
                 {"max_stored", params.max_stored},
                 {"max_pixels", params.max_pixels}}}});
}

void kestrix_server::get_models(httplib::Response &res) {
    struct row {
        const char *module;
        const char *option;  // the option naming the file, or null
        const char *name;
    };
    // For rows with an option name the file depends on the engine's setting of that option; the
    // others are looked up by module and fixed name, or by module alone. Upscaler rows must have a
    // name, because it becomes part of their key below.
    static const row ROWS[] = {{"detector", nullptr, "scrfd"}, {"detector", nullptr, "yoloface"},
                               {"detector", nullptr, "yunet"}, {"landmarker", nullptr, nullptr},
                               {"recognizer", nullptr, nullptr}, {"swapper", "swapper", nullptr},
                               {"enhancer", "enhancer", nullptr}, {"occluder", nullptr, nullptr},
                               {"parser", nullptr, nullptr},   {"colorizer", nullptr, nullptr},
                               {"upscaler", nullptr, "2"},     {"upscaler", nullptr, "4"}};
    const std::string dir = core->model_dir;
    json list = json::array();
    std::map<std::string, bool> have;
    for (const row &r : ROWS) {
        char name[128] = "";
        if (r.option) kestrix_engine_get_option(engine, r.option, name, sizeof name);
        const char *file = kestrix_model_file(r.module, r.option ? name : r.name);
        // A module and name for which the library gives no file is left out of the list rather
        // than shown as missing.
        if (!file) continue;
        const std::string path = dir + "/" + file;
        const bool present = access(path.c_str(), R_OK) == 0;
        json entry = {{"module", r.module}, {"file", file}, {"present", present}};
        if (r.option || r.name) entry["name"] = r.option ? name : r.name;
        if (present) {
            std::vector<char> info(4096);
            if (kestrix_model_info(path.c_str(), info.data(), info.size()) >= 0) entry["info"] = info.data();
            else entry["info_error"] = kestrix_get_error();
        }
        // The two upscalers are tracked apart, as "upscaler2" and "upscaler4", since each scale
        // needs its own model. The three detectors share one key.
        const std::string key = r.module == std::string("upscaler") ? std::string("upscaler") + r.name : r.module;
        // Combined with OR, so one detector on disk is enough for the key to count as present even
        // if the later rows are missing.
        have[key] = have[key] || present;
        list.push_back(entry);
    }
    // Both swaps and the blend need a detector, the recognizer and the swapper; enhancing needs a
    // detector and the enhancer. operator[] adds false for a key no row produced, so a module
    // without a file reads as missing.
    const bool faces = have["detector"];
    const bool swap = faces && have["recognizer"] && have["swapper"];
    json commands = {{"swap", swap}, {"blend", swap}, {"swap-video", swap},
                     {"enhance", faces && have["enhancer"]}, {"colorize", have["colorizer"]},
                     {"upscale", have["upscaler2"] || have["upscaler4"]}, {"frames-video", true}};
    send_json(res, 200, {{"model_dir", dir}, {"models", list}, {"commands", commands},
                         {"scales", {{"2", have["upscaler2"]}, {"4", have["upscaler4"]}}}});
}

void kestrix_server::get_options(httplib::Response &res) {
    json list = json::array();
    for (int i = 0; i < kestrix_option_count(); ++i) {
        const kestrix_option *o = kestrix_option_at(i);
        char value[256] = "";
        kestrix_engine_get_option(engine, o->name, value, sizeof value);
        // "default" is the value at server start, which is what a job gets when it does not name
        // the option; "library_default" is the library's own. baseline was filled in the same
        // index order that kestrix_option_at uses.
        list.push_back({{"name", o->name}, {"type", o->type}, {"allowed", o->allowed},
                        {"default", baseline[i]}, {"help", o->help}, {"library_default", o->default_value}});
    }
    send_json(res, 200, {{"options", list}});
}

// ---- uploads -----------------------------------------------------------------------------------

std::shared_ptr<stored_file> kestrix_server::find_file(const std::string &id) {
    // Rejects anything that is not shaped like an id before the table is touched. The returned
    // pointer keeps the file alive after the lock is gone, even if another request deletes it.
    if (!kx_server_is_id(id)) return nullptr;
    std::lock_guard<std::mutex> lock(files_mu);
    auto it = files.find(id);
    return it == files.end() ? nullptr : it->second;
}

// The body goes to disk first and is judged afterwards. Until the last step only `file` holds the
// object, so every early return drops it, and its destructor removes the file and gives back the
// bytes it had counted.
void kestrix_server::post_file(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
    auto file = std::make_shared<stored_file>();
    file->id = kx_server_new_id();
    // Built from the generated id alone; the client's name is kept for display.
    file->path = dir + "/files/" + file->id;
    file->name = clean_name(req.has_param("name") ? req.get_param_value("name") : "upload");
    file->created = now_seconds();
    // O_EXCL makes creation fail if the path exists and O_NOFOLLOW refuses a symbolic link there,
    // so the upload always goes into a new file. Mode 0600 keeps it from other users.
    const int fd = open(file->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (t_stream) t_stream->close_after();
        return send_error(res, {500, KESTRIX_E_IO, format(ERR_UPLOAD_WRITE, strerror(errno))});
    }
    file->used = &used;  // from here the file's bytes count, and go with it
    // Status 0 means no error so far; the reading callback reports through this variable.
    http_error err{0, 0, ""};
    // An early check that spares the client from sending a body that cannot fit. A chunked body
    // has no declared length, so the count kept while reading is the one that decides.
    const long long declared = req.has_header("Content-Length") ? atoll(req.get_header_value("Content-Length").c_str()) : 0;
    if (declared > 0 && used.load() + declared > params.max_stored)
        err = {507, KESTRIX_E_LIMIT, format(ERR_STORE_FULL, (long long)used.load(), (long long)params.max_stored)};
    // When the early check already failed, the left side is true and the body is not read at all;
    // the error is then answered below.
    const bool read_ok = err.status || reader([&](const char *data, size_t len) {
        if (file->bytes + (int64_t)len > params.max_upload) {
            err = {413, KESTRIX_E_LIMIT, format(ERR_BODY_LARGE, (long long)params.max_upload)};
            return false;
        }
        // Adding first and testing the new total lets parallel uploads share the space correctly:
        // with 10 bytes free, two blocks of 8 cannot both pass. The loser takes its own block off
        // again, before it has entered file->bytes.
        if (used.fetch_add((int64_t)len) + (int64_t)len > params.max_stored) {
            used -= (int64_t)len;
            err = {507, KESTRIX_E_LIMIT, format(ERR_STORE_FULL, (long long)used.load(), (long long)params.max_stored)};
            return false;
        }
        // Only after the space is reserved, so the destructor subtracts what was really added,
        // also when the write below fails.
        file->bytes += (int64_t)len;
        for (size_t off = 0; off < len;) {
            const ssize_t n = ::write(fd, data + off, len - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = {507, KESTRIX_E_IO, format(ERR_UPLOAD_WRITE, strerror(errno))};
                return false;
            }
            // write may take only part of a block, for instance on a nearly full disk; the loop
            // sends the rest.
            off += (size_t)n;
        }
        return true;
    });
    // Reading can also stop without the callback objecting, as when httplib's own payload limit
    // ends it; the client then gets the size error.
    if (!read_ok && !err.status) err = {413, KESTRIX_E_LIMIT, format(ERR_BODY_LARGE, (long long)params.max_upload)};
    // close can be the first call to report a delayed write error, so its result counts, unless an
    // earlier error already explains the failure.
    if (close(fd) != 0 && !err.status) err = {500, KESTRIX_E_IO, format(ERR_UPLOAD_WRITE, strerror(errno))};
    if (err.status) {
        if (t_stream) t_stream->close_after();  // the rest of the body is never read
        return send_error(res, err);
    }
    if (file->bytes == 0) return send_error(res, {400, KESTRIX_E_ARGUMENT, ERR_EMPTY_UPLOAD});
    // Decides from the content whether this is a picture or a video the engine can read, and
    // applies the pixel limit. A limit failure answers 413 through engine_error; the 415 is for
    // codes without a status of their own.
    if (kx_media_probe(file->path.c_str(), params.max_pixels, &file->info) != 0) return send_error(res, engine_error(415));
    {
        std::lock_guard<std::mutex> lock(files_mu);
        // Only now can other requests find the file, so they never see one that is half written or
        // not probed.
        files[file->id] = file;
    }
    send_json(res, 201, file->describe());
}

void kestrix_server::delete_file(httplib::Response &res, const std::string &id) {
    auto file = find_file(id);
    if (!file) return send_error(res, {404, KESTRIX_E_NOT_FOUND, format(ERR_UNKNOWN_FILE, id.substr(0, 64).c_str())});
    {
        std::lock_guard<std::mutex> lock(jobs_mu);
        for (auto &j : jobs) {
            const job_order &s = j.second->order;
            // Looks in every place where an order can hold a file. Ended jobs do not block the
            // deletion, since they no longer read their inputs.
            if (j.second->state <= JOB_RUNNING &&
                (s.source == file || s.target == file || s.reference == file ||
                 std::find(s.sources.begin(), s.sources.end(), file) != s.sources.end() ||
                 std::any_of(s.map.begin(), s.map.end(), [&](const auto &m) { return m.first == file || m.second == file; })))
                return send_error(res, {409, KESTRIX_E_STATE, format(ERR_FILE_IN_USE, id.c_str())});
        }
    }
    std::lock_guard<std::mutex> lock(files_mu);
    // Takes the entry out of the table only. An ended job still holds its inputs through its
    // order, so the file and its bytes go when those jobs are deleted as well.
    files.erase(id);
    res.status = 204;
}

// The picture of `file` at `t` (and its faces) in the file's cache.
bool kestrix_server::picture_at(stored_file &file, double t, bool faces, http_error *err) {
    // Settles the time before comparing it with the cache. A still picture has one frame, so every
    // time means 0; for a 12.5 second video a request for 20 becomes 12.5 and shares its cache
    // entry.
    if (file.info.kind == KX_MEDIA_IMAGE) t = 0;
    else if (file.info.duration > 0) t = std::min(t, file.info.duration);
    if (!file.cache_frame || file.cache_t != t) {
        file.cache_frame = kx_media_frame(file.path.c_str(), file.info, t);
        // The faces belong to the old picture and must be forgotten with it.
        file.cache_faces_ok = false;
        file.cache_t = t;
        if (!file.cache_frame) {
            *err = engine_error(422);
            file.cache_t = -1;
            return false;
        }
    }
    if (faces && !file.cache_faces_ok) {
        // Allocated on the heap rather than on the connection thread's stack.
        std::unique_ptr<kx_face_list> list(new (std::nothrow) kx_face_list);
        if (!list) {
            *err = {500, KESTRIX_E_MEMORY, KX_ERR_OUT_OF_MEMORY};
            return false;
        }
        const int n = kestrix_detect(engine, file.cache_frame.get(), list.get());
        if (n < 0) {
            *err = engine_error(409);
            return false;
        }
        // Copies just the faces found out of the list. Zero faces is a valid answer and is cached
        // too, so the detector does not run again for the same picture.
        file.cache_faces.assign(list->faces, list->faces + n);
        file.cache_faces_ok = true;
    }
    return true;
}

void kestrix_server::get_faces(const httplib::Request &req, httplib::Response &res, const std::string &id) {
    auto file = find_file(id);
    if (!file) return send_error(res, {404, KESTRIX_E_NOT_FOUND, format(ERR_UNKNOWN_FILE, id.substr(0, 64).c_str())});
    double t;
    http_error err;
    if (!query_time(req, &t, &err)) return send_error(res, err);
    std::lock_guard<std::mutex> lock(file->cache_mu);
    if (!picture_at(*file, t, true, &err)) return send_error(res, err);
    json faces = json::array();
    // The thumbnail links carry the settled time, not the one asked for, so following them finds
    // this same picture in the cache instead of decoding again.
    const std::string when = file->info.kind == KX_MEDIA_VIDEO ? "?t=" + json(file->cache_t).dump() : "";
    for (size_t i = 0; i < file->cache_faces.size(); ++i) {
        const kx_face &f = file->cache_faces[i];
        json kps = json::array(), lm = json::array();
        for (int k = 0; k < 5; ++k) kps.push_back({f.kps[2 * k], f.kps[2 * k + 1]});
        bool has_lm = false;
        // All 136 values being zero is taken as no landmarks, and the answer then has null instead
        // of 68 points at the origin.
        for (float v : f.landmarks68) has_lm = has_lm || v != 0.0f;
        if (has_lm)
            for (int k = 0; k < 68; ++k) lm.push_back({f.landmarks68[2 * k], f.landmarks68[2 * k + 1]});
        faces.push_back({{"index", i},
                         {"box", {f.box[0], f.box[1], f.box[2], f.box[3]}},
                         {"score", f.score},
                         {"kps", kps},
                         {"landmarks", has_lm ? lm : json(nullptr)},
                         {"thumbnail", "/api/files/" + id + "/faces/" + std::to_string(i) + ".jpg" + when}});
    }
    send_json(res, 200, {{"file", id}, {"t", file->cache_t}, {"width", file->cache_frame->width},
                         {"height", file->cache_frame->height}, {"faces", faces}});
}

void kestrix_server::get_thumbnail(const httplib::Request &req, httplib::Response &res, const std::string &id, int face) {
    auto file = find_file(id);
    if (!file) return send_error(res, {404, KESTRIX_E_NOT_FOUND, format(ERR_UNKNOWN_FILE, id.substr(0, 64).c_str())});
    double t;
    http_error err;
    if (!query_time(req, &t, &err)) return send_error(res, err);
    std::lock_guard<std::mutex> lock(file->cache_mu);
    if (!picture_at(*file, t, true, &err)) return send_error(res, err);
    // The faces come from the picture at the requested time, so an index that was valid at one
    // time may be out of range at another.
    if (face >= (int)file->cache_faces.size())
        return send_error(res, {404, KESTRIX_E_NOT_FOUND, format(ERR_BAD_FACE, face, (int)file->cache_faces.size())});
    kx_image_ptr thumb = kx_media_thumbnail(file->cache_frame.get(), file->cache_faces[face].box, kThumbSide);
    std::string jpeg;
    if (!thumb || !kx_media_jpeg(thumb.get(), kFrameQuality, &jpeg)) return send_error(res, {500, KESTRIX_E_MEMORY, KX_ERR_OUT_OF_MEMORY});
    res.set_content(jpeg, "image/jpeg");
}

void kestrix_server::get_frame(const httplib::Request &req, httplib::Response &res, const std::string &id) {
    auto file = find_file(id);
    if (!file) return send_error(res, {404, KESTRIX_E_NOT_FOUND, format(ERR_UNKNOWN_FILE, id.substr(0, 64).c_str())});
    double t;
    http_error err;
    if (!query_time(req, &t, &err)) return send_error(res, err);
    std::string jpeg;
    {
        // Encoding happens under the lock because it reads the cached frame; sending does not need
        // it, since the JPEG is a copy.
        std::lock_guard<std::mutex> lock(file->cache_mu);
        if (!picture_at(*file, t, false, &err)) return send_error(res, err);
        if (!kx_media_jpeg(file->cache_frame.get(), kFrameQuality, &jpeg)) return send_error(res, engine_error(500));
    }
    res.set_content(jpeg, "image/jpeg");
}

// ---- job requests ------------------------------------------------------------------------------

bool kestrix_server::parse_order(const std::string &body, bool preview, job_order *order, http_error *err) {
    json j;
    if (!parse_object(body, &j, err)) return false;
    // Kept before any checks and shown again as "request" in the job's description.
    order->echo = j;
    // A misspelled field is refused by name instead of being ignored. A new field has to be added
    // here and in the text of the error below.
    static const char *const KNOWN[] = {"command", "source", "target", "input", "mode", "scale", "blend",
                                        "enhance", "options", "reference", "t", "sources", "map"};
    for (auto it = j.begin(); it != j.end(); ++it)
        if (std::find_if(std::begin(KNOWN), std::end(KNOWN), [&](const char *k) { return it.key() == k; }) == std::end(KNOWN)) {
            *err = {400, KESTRIX_E_ARGUMENT, format(ERR_FIELD_UNKNOWN, it.key().substr(0, 40).c_str(),
                                                    "command, source, target, input, mode, scale, blend, enhance, options, reference, t, sources, map")};
            return false;
        }
    auto bad = [&](const char *field, const char *what) {
        *err = {400, KESTRIX_E_ARGUMENT, format(ERR_FIELD_TYPE, field, what)};
        return false;
    };
    if (!j.contains("command")) return bad("command", "one of the job commands (a string)");
    if (!j["command"].is_string()) return bad("command", "a string");
    const std::string command = j["command"].get<std::string>();
    const auto *c = std::find(std::begin(COMMAND_NAMES), std::end(COMMAND_NAMES), command);
    if (c == std::end(COMMAND_NAMES)) {
        *err = {400, KESTRIX_E_ARGUMENT, format(ERR_COMMAND, command.substr(0, 40).c_str())};
        return false;
    }
    // The position in the name list is the enum value.
    order->command = (job_command)(c - std::begin(COMMAND_NAMES));
    const char *cmd = COMMAND_NAMES[order->command];

    // The files: a source photo for the swaps, and the target (or input) picture or video.
    auto file_field = [&](const char *field, std::shared_ptr<stored_file> *out) {
        if (!j[field].is_string()) return bad(field, "a file id (a string)");
        *out = find_file(j[field].get<std::string>());
        if (!*out) {
            *err = {404, KESTRIX_E_NOT_FOUND, format(ERR_UNKNOWN_FILE, j[field].get<std::string>().substr(0, 64).c_str())};
            return false;
        }
        return true;
    };
    auto kind_name = [](const stored_file &f) { return f.info.kind == KX_MEDIA_VIDEO ? "a video" : "an image"; };
    // The swap commands always need `source`, even when `sources` or `map` is given as well.
    if (takes_source(order->command)) {
        if (!j.contains("source")) {
            *err = {400, KESTRIX_E_ARGUMENT, format(ERR_FIELD_MISSING, "source", cmd)};
            return false;
        }
        if (!file_field("source", &order->source)) return false;
        if (order->source->info.kind != KX_MEDIA_IMAGE) {
            *err = {400, KESTRIX_E_ARGUMENT, format(ERR_KIND, "source", cmd, "an image", order->source->id.c_str(), "a video")};
            return false;
        }
    }
    // Either name works for every command, and `target` wins if both are present. The messages
    // below use the name the client used; if neither is there, they name the one that suits the
    // command.
    const char *target_field = j.contains("target") ? "target" : "input";
    if (!j.contains(target_field)) {
        *err = {400, KESTRIX_E_ARGUMENT, format(ERR_FIELD_MISSING, takes_source(order->command) ? "target" : "input", cmd)};
        return false;
    }
    if (!file_field(target_field, &order->target)) return false;
    const bool wants_video = takes_video(order->command);
    // Compares two truth values, so it catches both a picture given to a video command and a video
    // given to a picture command.
    if ((order->target->info.kind == KX_MEDIA_VIDEO) != wants_video) {
        *err = {400, KESTRIX_E_ARGUMENT, format(ERR_KIND, target_field, cmd, wants_video ? "a video" : "an image",
                                                order->target->id.c_str(), kind_name(*order->target))};
        return false;
    }

    if (order->command == CMD_FRAMES_VIDEO) {
        if (!j.contains("mode")) {
            *err = {400, KESTRIX_E_ARGUMENT, format(ERR_FIELD_MISSING, "mode", cmd)};
            return false;
        }
        // A mode that is not a string counts as not found, which avoids the exception get would
        // throw on it.
        const auto *m = j["mode"].is_string() ? std::find(std::begin(MODE_NAMES), std::end(MODE_NAMES), j["mode"].get<std::string>())
                                              : std::end(MODE_NAMES);
        if (m == std::end(MODE_NAMES)) return bad("mode", "one of enhance, colorize, upscale");
        order->mode = (int)(m - std::begin(MODE_NAMES));
    } else if (j.contains("mode")) {
        // Refused rather than ignored, so a client that confuses enhance with frames-video
        // notices.
        return bad("mode", "given only with frames-video");
    }
    if (j.contains("scale")) {
        // Only whole numbers pass: 2 is accepted, 2.0 and "2" are not.
        if (!j["scale"].is_number_integer() || (j["scale"].get<long long>() != 2 && j["scale"].get<long long>() != 4))
            return bad("scale", "2 or 4");
        order->scale = (int)j["scale"].get<long long>();
    }
    if (j.contains("blend")) {
        // Written as the negation of the allowed range, so anything that fails the comparison is
        // refused.
        if (!j["blend"].is_number() || !(j["blend"].get<double>() >= 0 && j["blend"].get<double>() <= 100))
            return bad("blend", "a number in [0, 100] (percent)");
        order->blend = j["blend"].get<float>();
    }
    if (j.contains("enhance")) {
        if (!j["enhance"].is_boolean()) return bad("enhance", "true or false");
        order->enhance = j["enhance"].get<bool>();
    }
    if (j.contains("t")) {
        if (!j["t"].is_number() || !(j["t"].get<double>() >= 0)) return bad("t", "a number of seconds, 0 or more");
        order->t = j["t"].get<double>();
    }
    // An explicit null counts as absent, here and for `sources` and `map`.
    if (j.contains("reference") && !j["reference"].is_null()) {
        const json &r = j["reference"];
        if (!r.is_object()) return bad("reference", "an object {file, face, distance, t}");
        if (!takes_source(order->command)) return bad("reference", "given only with the swap commands");
        if (!r.contains("file") || !r["file"].is_string()) return bad("reference.file", "a file id (a string)");
        // The reference may be a video as well as a picture; its frame at `t` is written out as a
        // PNG before the engine call. The photos in `sources` and `map` have to be pictures.
        order->reference = find_file(r["file"].get<std::string>());
        if (!order->reference) {
            *err = {404, KESTRIX_E_NOT_FOUND, format(ERR_UNKNOWN_FILE, r["file"].get<std::string>().substr(0, 64).c_str())};
            return false;
        }
        if (r.contains("face")) {
            // The message spells out the upper bound, so it has to follow KX_MAX_FACES if that
            // changes.
            if (!r["face"].is_number_integer() || r["face"].get<long long>() < 0 || r["face"].get<long long>() >= KX_MAX_FACES)
                return bad("reference.face", "an integer in [0, 63]");
            order->reference_face = (int)r["face"].get<long long>();
        }
        if (r.contains("distance")) {
            if (!r["distance"].is_number() || !(r["distance"].get<double>() > 0 && r["distance"].get<double>() <= 1))
                return bad("reference.distance", "a number in (0, 1]");
            order->reference_distance = r["distance"].get<float>();
        }
        if (r.contains("t")) {
            if (!r["t"].is_number() || !(r["t"].get<double>() >= 0)) return bad("reference.t", "a number of seconds, 0 or more");
            order->reference_t = r["t"].get<double>();
        }
    }
    // An uploaded photo by its id, for the sources and the face map; false with the error set.
    auto photo = [&](const json &id, const char *field, std::shared_ptr<stored_file> *out) {
        if (!id.is_string()) return bad(field, "a file id (a string)");
        *out = find_file(id.get<std::string>());
        if (!*out) {
            *err = {404, KESTRIX_E_NOT_FOUND, format(ERR_UNKNOWN_FILE, id.get<std::string>().substr(0, 64).c_str())};
            return false;
        }
        // The swap job hands these files to the engine by path, with no step that would take a
        // frame out of a video.
        if ((*out)->info.kind != KX_MEDIA_IMAGE) return bad(field, "an image");
        return true;
    };
    constexpr size_t kMaxPhotos = 16;  // sources or map pairs of one job
    if (j.contains("sources") && !j["sources"].is_null()) {
        const json &list = j["sources"];
        if (!list.is_array() || list.empty() || list.size() > kMaxPhotos) return bad("sources", "an array of 1 to 16 file ids");
        if (!takes_source(order->command)) return bad("sources", "given only with the swap commands");
        for (const json &id : list) {
            std::shared_ptr<stored_file> f;
            if (!photo(id, "sources", &f)) return false;
            order->sources.push_back(f);
        }
    }
    if (j.contains("map") && !j["map"].is_null()) {
        const json &list = j["map"];
        if (!list.is_array() || list.empty() || list.size() > kMaxPhotos)
            return bad("map", "an array of 1 to 16 objects {reference, source}");
        if (!takes_source(order->command)) return bad("map", "given only with the swap commands");
        for (const json &pair : list) {
            if (!pair.is_object() || !pair.contains("reference") || !pair.contains("source"))
                return bad("map", "an array of objects {reference, source} (file ids)");
            std::shared_ptr<stored_file> ref, src;
            if (!photo(pair["reference"], "map.reference", &ref) || !photo(pair["source"], "map.source", &src)) return false;
            // Reference first, source second, as run_order expects.
            order->map.emplace_back(ref, src);
        }
    }
    if (j.contains("options")) {
        if (!j["options"].is_object()) return bad("options", "an object of option names and values (GET /api/options)");
        // Options are applied to this copy one after another to have names and values checked
        // while the client is still waiting. Without it a wrong value would show up only when the
        // job's turn came.
        kx_settings scratch;  // checked on a copy: the engine changes only when the job starts
        for (auto it = j["options"].begin(); it != j["options"].end(); ++it) {
            const int index = kx_option_find(it.key().c_str());
            if (index < 0) {
                *err = {400, KESTRIX_E_ARGUMENT, format(ERR_OPTION_UNKNOWN, it.key().substr(0, 40).c_str())};
                return false;
            }
            std::string text;
            if (!option_text(it.value(), &text)) return bad(it.key().c_str(), "a string, a number or true/false");
            if (kx_option_apply(index, text.c_str(), scratch) != 0) {
                *err = {400, KESTRIX_E_ARGUMENT, kestrix_get_error()};
                return false;
            }
            order->options.emplace_back(index, text);
        }
    }
    // A blend is a swap with the softer mask, whichever way the engine runs it.
    if (order->command == CMD_BLEND) {
        // The blend's softer mask replaces whatever the request set for this option: a blend with
        // "mask-blur" 0.2 still runs with 0.5. The old entry is removed so that the order holds a
        // single value for it.
        const int blur = kx_option_find("mask-blur");
        order->options.erase(std::remove_if(order->options.begin(), order->options.end(),
                                           [&](const auto &o) { return o.first == blur; }),
                            order->options.end());
        order->options.emplace_back(blur, kBlendMaskBlur);
    }
    (void)preview;
    return true;
}

// Sets the engine's options to what `order` asks and the server's start values for the rest;
// the caller holds the options gate. 0 or -1 with the code and text.
int kestrix_server::apply_options(const job_order &order) {
    // Goes through every option, not just those in the order, so nothing set for an earlier job
    // remains. That also repairs an earlier call that failed halfway and left some options
    // changed.
    for (int i = 0; i < kestrix_option_count(); ++i) {
        std::string wanted = baseline[i];
        for (const auto &o : order.options)
            if (o.first == i) wanted = o.second;
        char current[256] = "";
        const char *name = kestrix_option_name(i);
        kestrix_engine_get_option(engine, name, current, sizeof current);
        // Only options whose text differs are set. With the start values in place and an order
        // that names one option, one call to the engine is made.
        if (wanted != current && kestrix_engine_set_option(engine, name, wanted.c_str()) != 0) return -1;
    }
    return 0;
}

// Runs the engine job of `order` on `target_path` into `output`. The engine's rc.
int kestrix_server::run_order(const job_order &order, const std::string &target_path, const std::string &output,
                             const std::string &reference_path, kestrix_job_params *p) {
    // The caller has already initialised `p` and set its progress callback, if it wants one; this
    // adds what the order asks for. The paths stored in `p` belong to the order and to the locals
    // here, so `p` is of no use after the return.
    p->enhance = order.enhance;
    // An empty path means no reference, and the three reference fields then keep their initial
    // values.
    if (!reference_path.empty()) {
        p->reference_path = reference_path.c_str();
        p->reference_face = order.reference_face;
        p->reference_distance = order.reference_distance;
    }
    // The photo lists live for the call: the job reads them while it runs.
    std::vector<const char *> sources, references, map_sources;
    for (const auto &f : order.sources) sources.push_back(f->path.c_str());
    for (const auto &m : order.map) {
        references.push_back(m.first->path.c_str());
        map_sources.push_back(m.second->path.c_str());
    }
    // Taken only after all paths are in: growing a vector moves its elements, and an earlier
    // data() would point to freed memory.
    if (!sources.empty()) {
        p->source_paths = sources.data();
        p->source_count = (int32_t)sources.size();
    }
    if (!references.empty()) {
        p->map_references = references.data();
        p->map_sources = map_sources.data();
        p->map_count = (int32_t)references.size();
    }
    const char *in = target_path.c_str(), *out = output.c_str();
    // Null for the commands without a source photo, whose calls below do not use it.
    const char *src = order.source ? order.source->path.c_str() : nullptr;
    switch (order.command) {
    case CMD_SWAP:
        return kestrix_swap_file(engine, src, in, out, p);
    case CMD_BLEND:
        return kestrix_blend_file(engine, src, in, out, p);
    case CMD_ENHANCE: return kestrix_enhance_file(engine, in, out, p);
    case CMD_COLORIZE: return kestrix_colorize_file(engine, in, out, order.blend, p);
    case CMD_UPSCALE: return kestrix_upscale_file(engine, in, out, order.scale, order.blend, p);
    case CMD_SWAP_VIDEO: return kestrix_swap_video(engine, src, in, out, p);
    case CMD_FRAMES_VIDEO: return kestrix_process_video(engine, in, out, order.mode, order.scale, order.blend, p);
    }
    return -1;
}

namespace {
// A picture of `file` at `t` written as PNG at `path` (a video's frame for a one-frame job).
bool write_picture(kestrix_server &s, stored_file &file, double t, const std::string &path, http_error *err) {
    // Held through the save, because the cached frame could otherwise be replaced while it is
    // being written.
    std::lock_guard<std::mutex> lock(file.cache_mu);
    if (!s.picture_at(file, t, false, err)) return false;
    if (kx_image_save(file.cache_frame.get(), path.c_str()) != 0) {
        *err = engine_error(500);
        return false;
    }
    return true;
}

// The one-frame command of a video command (the preview of a video job).
job_command frame_command(const job_order &order) {
    // A swap-video preview runs as a plain swap of one frame, and frames-video as the picture
    // command of its mode. Picture commands stay as they are.
    if (order.command == CMD_SWAP_VIDEO) return CMD_SWAP;
    if (order.command == CMD_FRAMES_VIDEO)
        return order.mode == KESTRIX_MODE_ENHANCE ? CMD_ENHANCE : order.mode == KESTRIX_MODE_COLORIZE ? CMD_COLORIZE : CMD_UPSCALE;
    return order.command;
}

// Removes a scratch directory on every path out.
struct scratch_dir {
    std::string path;
    ~scratch_dir() {
        std::error_code ec;
        // An empty path is skipped, and the error code overload keeps the destructor from
        // throwing.
        if (!path.empty()) fs::remove_all(path, ec);
    }
};
}  // namespace

// Runs one picture through the engine while the client waits, without a job: a video is first
// reduced to the frame at `t`, the result is read into memory, and the scratch directory is gone
// when the function returns.
void kestrix_server::post_preview(const std::string &body, httplib::Response &res) {
    job_order order;
    http_error err;
    if (!parse_order(body, true, &order, &err)) return send_error(res, err);
    // fetch_add returns the count before this request. With two slots, the third request sees 2,
    // takes itself off again and is refused.
    if (previews.fetch_add(1) >= kPreviewsAtOnce) {
        previews--;
        return send_error(res, {429, KESTRIX_E_LIMIT, ERR_PREVIEWS_BUSY});
    }
    // Gives the slot back on every path out. It is declared before `scratch`, so it is destroyed
    // after it and the slot frees up only once the files are removed.
    struct release {
        std::atomic<int> &n;
        ~release() { n--; }
    } hold_slot{previews};
    scratch_dir scratch{dir + "/preview-" + kx_server_new_id()};
    if (mkdir(scratch.path.c_str(), 0700) != 0) return send_error(res, {500, KESTRIX_E_IO, format(ERR_STORE, strerror(errno))});
    std::string target = order.target->path;
    if (order.target->info.kind == KX_MEDIA_VIDEO) {
        target = scratch.path + "/frame.png";
        if (!write_picture(*this, *order.target, order.t, target, &err)) return send_error(res, err);
    }
    std::string reference;
    if (order.reference) {
        reference = order.reference->path;
        if (order.reference->info.kind == KX_MEDIA_VIDEO) {
            reference = scratch.path + "/reference.png";
            if (!write_picture(*this, *order.reference, order.reference_t, reference, &err)) return send_error(res, err);
        }
    }
    job_order one = order;
    one.command = frame_command(order);
    const std::string output = scratch.path + "/preview.jpg";
    kestrix_job_params p;
    kestrix_job_params_init(&p);
    // Held until the engine call returns: `p` has no progress callback here, so nothing could tell
    // earlier that the options have been read. Jobs waiting to start wait for the preview.
    options.acquire();
    int rc = apply_options(one);
    if (rc == 0) rc = run_order(one, target, output, reference, &p);
    options.release();
    // Still the same thread, and no library call has come between, so the code and text are those
    // of the failed step.
    if (rc != 0) return send_error(res, engine_error(422));
    std::ifstream f(output, std::ios::binary);
    std::string jpeg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    res.set_content(jpeg, "image/jpeg");
}

// ---- jobs ----------------------------------------------------------------------------------------

std::shared_ptr<job> kestrix_server::find_job(const std::string &id) {
    if (!kx_server_is_id(id)) return nullptr;
    std::lock_guard<std::mutex> lock(jobs_mu);
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : it->second;
}

// The job as the API shows it; the caller holds jobs_mu.
json kestrix_server::describe(const job &j) {
    double fps = 0, eta = 0;
    if (j.state == JOB_RUNNING && j.done > 0) {
        // From the steady clock. With 50 of 200 frames done after 10 seconds the rate is 5 per
        // second and the remaining time (200 - 50) / 5 = 30 seconds.
        const double took = std::chrono::duration<double>(steady::now() - j.run_start).count();
        fps = took > 0 ? j.done / took : 0;
        // 0 when the total is not known or already reached.
        eta = fps > 0 && j.total > j.done ? (j.total - j.done) / fps : 0;
    } else if (j.finished > j.started && j.started > 0 && j.done > 0) {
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
    // A cancelled job can have a result too, the playable part of a video, so the file itself is
    // looked for. Failed jobs never offer one.
    const bool has_result = (j.state == JOB_DONE || j.state == JOB_CANCELLED) && !j.output.empty() &&
                            access(j.output.c_str(), R_OK) == 0;
    d["result"] = has_result ? json{{"url", "/api/jobs/" + j.id + "/result"}, {"name", j.download_name},
                                    {"type", j.content_type}}
                             : json(nullptr);
    return d;
}

// Wakes everyone following `j`; the caller holds jobs_mu.
void kestrix_server::changed(job &j) {
    // Event streams compare this number with the last one they sent, so a change made without it
    // would not reach clients until the next one.
    ++j.version;
    jobs_cv.notify_all();
}

void kestrix_server::post_job(const std::string &body, httplib::Response &res) {
    auto j = std::make_shared<job>();
    http_error err;
    // All checking and building happens before the lock is taken; running jobs need that lock for
    // their progress reports.
    if (!parse_order(body, false, &j->order, &err)) return send_error(res, err);
    j->id = kx_server_new_id();
    j->created = now_seconds();
    j->dir = dir + "/jobs/" + j->id;
    const bool video = takes_video(j->order.command);
    // The result follows the target's format: a JPEG target gives a JPEG, any other picture a PNG,
    // and a video MP4. The name, the type and the output path must agree, since the path ends in
    // the download name.
    const char *ext = video ? ".mp4" : j->order.target->info.jpeg ? ".jpg" : ".png";
    j->content_type = video ? "video/mp4" : j->order.target->info.jpeg ? "image/jpeg" : "image/png";
    j->download_name = "kestrix-" + std::string(COMMAND_NAMES[j->order.command]) + "-" + j->id.substr(0, 8) + ext;
    j->output = j->dir + "/" + j->download_name;
    // A video starts with the frame count found by the probe, or 0 if that is negative; the
    // engine's progress reports may correct it. A picture counts as one step.
    j->total = video ? std::max<int64_t>(j->order.target->info.frames, 0) : 1;
    std::unique_lock<std::mutex> lock(jobs_mu);
    // Tested under the same lock under which stop() sets the flag and empties the queue, so no job
    // can slip in after that and remain queued for ever.
    if (stopping) return send_error(res, {503, KESTRIX_E_STATE, ERR_STOPPING});
    // Counted and pushed under one lock, so parallel requests cannot overfill the queue.
    if ((int)queue.size() >= params.queue)
        return send_error(res, {429, KESTRIX_E_LIMIT, format(ERR_QUEUE_FULL, (int)queue.size())});
    jobs[j->id] = j;
    queue.push_back(j);
    // Wakes a runner, and moves the version from 0 to 1, which is why a new event stream, starting
    // at 0, reports at once.
    changed(*j);
    json d = describe(*j);
    lock.unlock();
    res.set_header("Location", "/api/jobs/" + j->id);
    send_json(res, 202, d);
}

void kestrix_server::get_job(httplib::Response &res, const std::string &id) {
    auto j = find_job(id);
    if (!j) return send_error(res, {404, KESTRIX_E_NOT_FOUND, format(ERR_UNKNOWN_JOB, id.substr(0, 64).c_str())});
    std::lock_guard<std::mutex> lock(jobs_mu);
    send_json(res, 200, describe(*j));
}

// What it does depends on the state: a queued job is cancelled but stays listed, a running one is
// asked to stop, and an ended one is removed with its files. Removing a running job for good
// therefore takes two calls, the second after it has ended.
void kestrix_server::delete_job(httplib::Response &res, const std::string &id) {
    auto j = find_job(id);
    if (!j) return send_error(res, {404, KESTRIX_E_NOT_FOUND, format(ERR_UNKNOWN_JOB, id.substr(0, 64).c_str())});
    std::unique_lock<std::mutex> lock(jobs_mu);
    if (j->state == JOB_QUEUED) {  // never started: cancelled at once
        // Once out of the queue under this lock, no runner can pick it up.
        queue.erase(std::remove(queue.begin(), queue.end(), j), queue.end());
        j->state = JOB_CANCELLED;
        j->finished = now_seconds();
        changed(*j);
        return send_json(res, 200, describe(*j));
    }
    if (j->state == JOB_RUNNING) {  // stops after the frames in flight; a video keeps its prefix
        // The progress callback reads this flag at its next report and tells the engine to stop;
        // the 202 says that this is still to come.
        j->cancel = true;
        changed(*j);
        return send_json(res, 202, describe(*j));
    }
    // A finished job goes with its result.
    jobs.erase(j->id);
    // The files are removed without the lock, since the disk may be slow. The job is already out
    // of the table, so new requests cannot find it.
    lock.unlock();
    std::error_code ec;
    // The size has to be read before the removal. Without an output file it is 0, as for a job
    // that failed or was cancelled in the queue.
    int64_t bytes = fs::exists(j->output, ec) ? (int64_t)fs::file_size(j->output, ec) : 0;
    fs::remove_all(j->dir, ec);
    if (!ec) used -= bytes;
    res.status = 204;
}

void kestrix_server::get_events(httplib::Response &res, const std::string &id) {
    auto j = find_job(id);
    if (!j) return send_error(res, {404, KESTRIX_E_NOT_FOUND, format(ERR_UNKNOWN_JOB, id.substr(0, 64).c_str())});
    res.set_header("Cache-Control", "no-store");
    // Asks a proxy such as nginx to pass events on at once instead of collecting them.
    res.set_header("X-Accel-Buffering", "no");
    // Taken here on the connection's thread. The provider runs on the same thread before the
    // response ends, so the pointer stays valid for it.
    conn_stream *strm = t_stream;
    // The last version sent, shared because httplib calls the provider again for each piece of the
    // stream. It starts at 0, and a queued job has at least 1, so the first event goes out
    // immediately.
    auto last = std::make_shared<uint64_t>(0);
    // Each call sends one event or one ping and returns true to be called again; false or done()
    // ends the stream. Holding the job pointer keeps the stream working even if the job is deleted
    // meanwhile.
    res.set_chunked_content_provider("text/event-stream", [this, j, last, strm](size_t, httplib::DataSink &sink) {
        std::unique_lock<std::mutex> lock(jobs_mu);
        const auto ping_at = steady::now() + std::chrono::seconds(kEventPingSeconds);
        while (*last == j->version && !stopping) {
            // Wakes on every change, and now and then to see whether the client has gone.
            jobs_cv.wait_for(lock, std::chrono::milliseconds(250));
            if (*last != j->version || stopping) break;
            // A client that left while nothing changed would otherwise keep this connection thread
            // until the next write.
            if (strm && strm->peer_gone()) return false;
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
        // Every event carries the job's present state, so changes that came while the last event
        // was being written merge: going from version 3 to 7 sends one event, not four.
        const bool ended = j->state >= JOB_DONE;
        const std::string event = std::string("event: ") + (ended ? "end" : "progress") + "\ndata: " + describe(*j).dump() + "\n\n";
        // The text is finished by now, and writing to a slow client under the job lock would hold
        // up every job's progress.
        lock.unlock();
        if (!sink.write(event.data(), event.size())) return false;
        if (ended) sink.done();
        return true;
    });
}

void kestrix_server::get_result(const httplib::Request &req, httplib::Response &res, const std::string &id) {
    auto j = find_job(id);
    if (!j) return send_error(res, {404, KESTRIX_E_NOT_FOUND, format(ERR_UNKNOWN_JOB, id.substr(0, 64).c_str())});
    std::string path, type, name;
    {
        std::lock_guard<std::mutex> lock(jobs_mu);
        if (!((j->state == JOB_DONE || j->state == JOB_CANCELLED) && access(j->output.c_str(), R_OK) == 0))
            return send_error(res, {409, KESTRIX_E_STATE, format(ERR_NO_RESULT, STATE_NAMES[j->state])});
        // Copied under the lock so that the rest can work without it.
        path = j->output;
        type = j->content_type;
        name = j->download_name;
    }
    // Opened once and shared with the provider below. On this platform an open file stays readable
    // after its name is removed, so deleting the job during a download does not cut it off.
    auto f = std::shared_ptr<FILE>(fopen(path.c_str(), "rb"), [](FILE *p) { if (p) fclose(p); });
    struct stat st;
    if (!f || fstat(fileno(f.get()), &st) != 0) return send_error(res, {500, KESTRIX_E_IO, format(ERR_UPLOAD_WRITE, strerror(errno))});
    // A range that starts past the end has nothing to send (httplib would drop the connection).
    for (const httplib::Range &r : req.ranges)
        if (r.first >= (ssize_t)st.st_size || (r.first < 0 && r.second == 0)) {
            res.set_header("Content-Range", "bytes */" + std::to_string(st.st_size));
            return send_error(res, {416, KESTRIX_E_ARGUMENT, format(ERR_RANGE, (long long)st.st_size)});
        }
    // The name was put together by post_job from the command and the id, with no client text in
    // it, so it goes between the quotes without escaping.
    res.set_header("Content-Disposition", "inline; filename=\"" + name + "\"");
    res.set_header("Accept-Ranges", "bytes");
    res.set_content_provider((size_t)st.st_size, type, [f](size_t offset, size_t length, httplib::DataSink &sink) {
        char buf[65536];
        while (length > 0) {
            // pread takes the position as an argument, so it does not matter in which order the
            // ranges are asked for. At most 64 KiB is read at a time, whatever the size of the
            // result.
            const ssize_t n = pread(fileno(f.get()), buf, std::min(length, sizeof buf), (off_t)offset);
            // A file that has become shorter than promised also ends the download, since the
            // announced length can no longer be met.
            if (n <= 0 || !sink.write(buf, (size_t)n)) return false;
            offset += (size_t)n;
            length -= (size_t)n;
        }
        return true;
    });
}

namespace {
// Called by the engine while a job runs, possibly on one of its own threads. `user` points to a
// pair on run_job's stack, which lives until the engine call has returned. A result of 1 asks the
// engine to stop.
int progress_cb(int64_t done, int64_t total, void *user) {
    auto *pair = static_cast<std::pair<kestrix_server *, job *> *>(user);
    kestrix_server &s = *pair->first;
    job &j = *pair->second;
    {
        std::lock_guard<std::mutex> lock(s.jobs_mu);
        // The exchange lets just one side release the gate: either this first report or run_job
        // after the call. A second release would open the gate while another job holds it.
        if (j.holds_options.exchange(false)) s.options.release();  // it has read its settings
        j.done = done;
        // An engine that does not know the total keeps the probe's number in place.
        if (total > 0) j.total = total;
        s.changed(j);
    }
    return j.cancel.load() || s.stopping.load() ? 1 : 0;
}
}  // namespace

void kestrix_server::run_job(const std::shared_ptr<job> &jp) {
    job &j = *jp;
    http_error err;
    std::string reference;
    // Stays -1 if a preparation step fails. Those steps record their reason through kx_fail, so
    // the code and text are read in one place below, whichever step it was.
    int rc = -1;
    kestrix_job_params p;
    kestrix_job_params_init(&p);
    std::pair<kestrix_server *, job *> ctx{this, &j};
    p.progress = progress_cb;
    p.user = &ctx;
    kx_log(KESTRIX_LOG_INFO, LINE_JOB, j.id.c_str(), COMMAND_NAMES[j.order.command], "started");
    std::error_code ec;
    if (mkdir(j.dir.c_str(), 0700) != 0) {
        kx_fail(KESTRIX_E_IO, ERR_STORE, strerror(errno));
    } else {
        bool ready = true;
        if (j.order.reference) {
            reference = j.order.reference->path;
            if (j.order.reference->info.kind == KX_MEDIA_VIDEO) {
                reference = j.dir + "/reference.png";
                ready = write_picture(*this, *j.order.reference, j.order.reference_t, reference, &err);
                // Stored again as the library's error, because the error travels in `err` and the
                // code below reads only the library's.
                if (!ready) kx_fail(err.code, "%s", err.text.c_str());
            }
        }
        if (ready) {
            options.acquire();
            // Set only once the gate is held; the progress callback takes it as leave to release.
            j.holds_options = true;
            rc = apply_options(j.order);
            if (rc == 0) rc = run_order(j.order, j.order.target->path, j.output, reference, &p);
            // Covers the runs that ended without a progress report, including a failure to set the
            // options; otherwise the gate would stay shut for every later job.
            if (j.holds_options.exchange(false)) options.release();
        }
    }
    // Read right after the engine call, on the same thread, before the logging and file calls
    // below can change them.
    const int code = kestrix_error_code();
    const std::string text = kestrix_get_error();
    std::lock_guard<std::mutex> lock(jobs_mu);
    j.finished = now_seconds();
    const bool have_output = access(j.output.c_str(), R_OK) == 0;
    // A result that finished although a cancel had been asked for counts as cancelled, not done,
    // as the next branch shows.
    if (rc == 0 && !j.cancel) {
        j.state = JOB_DONE;
        // A picture may finish without a progress report, so its count is completed here.
        if (!takes_video(j.order.command)) j.done = j.total = 1;
    } else if (rc == 1 || (rc == 0 && j.cancel) || (rc < 0 && code == KESTRIX_E_CANCELLED)) {
        j.state = JOB_CANCELLED;
        // A cancelled video keeps its playable prefix; a picture that finished anyway goes.
        if (!takes_video(j.order.command)) fs::remove(j.output, ec);
    } else {
        j.state = JOB_FAILED;
        j.error = {{"code", code ? code : KESTRIX_E_INTERNAL}, {"name", kestrix_error_name(code ? code : KESTRIX_E_INTERNAL)}, {"text", text}};
        fs::remove(j.output, ec);
    }
    // Only an output that is still there after the branches above is counted, so delete_job
    // subtracts the same size later.
    if (have_output && access(j.output.c_str(), R_OK) == 0) used += (int64_t)fs::file_size(j.output, ec);
    kx_log(KESTRIX_LOG_INFO, LINE_JOB, j.id.c_str(), COMMAND_NAMES[j.order.command], STATE_NAMES[j.state]);
    changed(j);
}

// The loop of each runner thread. A job runs to its end outside the lock, so as many run at once
// as there are runners.
void kestrix_server::runner_main(void) {
    for (;;) {
        std::shared_ptr<job> j;
        {
            std::unique_lock<std::mutex> lock(jobs_mu);
            jobs_cv.wait(lock, [&] { return stopping || !queue.empty(); });
            // Tested before the queue, so after stop() no further job is started even if some are
            // waiting.
            if (stopping) return;
            j = queue.front();
            queue.pop_front();
            // State and start times change together with the removal from the queue under one
            // lock, so delete_job sees the job either queued or running, never between the two.
            j->state = JOB_RUNNING;
            j->started = now_seconds();
            j->run_start = steady::now();
            changed(*j);
        }
        run_job(j);
    }
}

// ---- start and stop ------------------------------------------------------------------------------

bool kestrix_server::start(const kestrix_server_params &p, kestrix_engine *handle) {
    // May fail at several points and return false with the library's error set; the caller then
    // runs stop(), which copes with a server that is only partly built. Threads are started last,
    // after everything they read is in place.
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
    // Both a null and an empty host mean the default, which is reachable from this machine only.
    host = params.host && params.host[0] ? params.host : kDefaultHost;
    if (params.jobs <= 0) params.jobs = kDefaultJobs;
    if (params.queue <= 0) params.queue = kDefaultQueue;
    if (params.max_upload <= 0) params.max_upload = kDefaultMaxUpload;
    if (params.max_stored <= 0) params.max_stored = kDefaultMaxStored;
    if (params.max_pixels <= 0) params.max_pixels = kDefaultMaxPixels;
    if (params.max_connections <= 0) params.max_connections = kDefaultConnections;
    if (params.request_seconds <= 0) params.request_seconds = kDefaultRequestSeconds;
    token = params.token ? params.token : "";
    // A token is needed when the caller chose one, or when the address can be reached from other
    // machines; in the second case one is made up if none was given.
    need_token = !token.empty() || !is_loopback(host);
    if (need_token && token.empty()) token = random_token();
    // The texts are copied above, and the caller's pointers are dropped so that nothing reads its
    // memory after start() returns.
    params.host = nullptr;
    params.token = nullptr;

    // The private directory: 0700 from mkdtemp, removed at stop.
    std::string tmpl = (fs::temp_directory_path() / "kestrix-server-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs a writable string.
    if (!mkdtemp(&tmpl[0])) {
        kx_fail(KESTRIX_E_IO, ERR_STORE, strerror(errno));
        return false;
    }
    dir = tmpl;
    mkdir((dir + "/files").c_str(), 0700);
    mkdir((dir + "/jobs").c_str(), 0700);

    // Taken before the first job can change anything. The buffer has the same size as in
    // apply_options, so an unchanged value compares equal there even if it was cut.
    for (int i = 0; i < kestrix_option_count(); ++i) {
        char value[256] = "";
        kestrix_engine_get_option(engine, kestrix_option_name(i), value, sizeof value);
        baseline.push_back(value);
    }

    http.reset(new http_server(conn_limits{params.request_seconds, &stopping}));
    const size_t threads = (size_t)params.max_connections;
    // httplib takes ownership of the pool and deletes it when its loop ends.
    http->new_task_queue = [threads] { return new bounded_pool(threads, kMaxPendingConnections); };
    // The largest body any route may take. The JSON routes stop much earlier, in read_body.
    http->set_payload_max_length((size_t)params.max_upload);
    // The same number that process_and_close_socket counts down from.
    http->set_keep_alive_max_count(kKeepAliveRequests);
    // SO_REUSEADDR alone: a port another server holds must fail here, not be shared with it.
    http->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http->set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"},
                               {"Cache-Control", "no-store"}, {"X-Frame-Options", "DENY"}});
    http->set_pre_routing_handler([this](const httplib::Request &q, httplib::Response &r) { return check_access(q, r); });
    http->set_error_handler([](const httplib::Request &q, httplib::Response &r) {
        // Errors with a body were written by this server's own code and stay as they are. What is
        // left are those httplib raises itself, for which a JSON body is made here.
        if (!r.body.empty() || r.status == 303) return;
        const int code = r.status == 413 ? KESTRIX_E_LIMIT : r.status == 404 ? KESTRIX_E_NOT_FOUND : KESTRIX_E_ARGUMENT;
        const char *text = r.status == 413 ? "The body is larger than this server takes"
                         : r.status == 414 ? "The request's address is too long"
                         : r.status == 416 ? "The range is outside the file"
                         : r.status == 404 ? "Not found"
                                           : "Bad request";
        (void)q;
        send_json(r, r.status, error_body(code, text));
    });
    http->set_exception_handler([](const httplib::Request &, httplib::Response &r, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            // The handler gets only a pointer to the exception; throwing it again is the way to
            // read its text. A thrown value that is not a std::exception is reported as "unknown".
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        send_json(r, 500, error_body(KESTRIX_E_INTERNAL, format(ERR_INTERNAL, what.c_str())));
    });
    http->set_logger([](const httplib::Request &q, const httplib::Response &r) {
        // The path is logged without its query, so a token given there does not appear in this
        // line. Responses sent through a provider have an empty body and show 0 bytes.
        kx_log(KESTRIX_LOG_INFO, LINE_REQUEST, q.method.c_str(), q.path.c_str(), r.status, r.body.size());
    });
    auto plain = [this](const httplib::Request &q, httplib::Response &r) { dispatch(q, r, nullptr); };
    auto with_body = [this](const httplib::Request &q, httplib::Response &r, const httplib::ContentReader &c) {
        dispatch(q, r, &c);
    };
    // httplib gets one catch-all per method, and the real routing happens in dispatch. That is how
    // unknown paths and wrong methods get this server's JSON errors.
    http->Get(".*", plain);
    http->Delete(".*", plain);
    http->Options(".*", plain);
    http->Post(".*", with_body);
    http->Put(".*", with_body);
    http->Patch(".*", with_body);
    install_routes();

    // Cleared so that a leftover value from an earlier call is not blamed for a failure; a host
    // that cannot be resolved may set none at all, and the text below then says so.
    errno = 0;
    int bound = -1;
    // Port 0 lets the system choose, and the returned value is the port it chose.
    if (params.port == 0) bound = http->bind_to_any_port(host);
    else bound = http->bind_to_port(host, params.port) ? params.port : -1;
    if (bound <= 0) {
        const int e = errno;
        if (e == EADDRINUSE) kx_fail(KESTRIX_E_STATE, ERR_PORT_IN_USE, host.c_str(), params.port);
        else kx_fail(KESTRIX_E_ARGUMENT, ERR_LISTEN, host.c_str(), params.port, e ? strerror(e) : "not an address of this machine");
        return false;
    }
    port = bound;
    http->widen_backlog(kListenBacklog);
    // Names without a port, compared exactly by check_access. The loopback names are always
    // included, because a server on all addresses is reached under them as well.
    allowed_hosts = {host, "localhost", "127.0.0.1", "::1"};
    if (!is_loopback(host)) {
        char name[256] = "";
        // The buffer starts zeroed and its last byte is kept out of the call, so the name is
        // terminated even if it was cut.
        if (gethostname(name, sizeof name - 1) == 0 && name[0]) allowed_hosts.push_back(name);
    }
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]"
                            : host == "0.0.0.0" ? "127.0.0.1" : host;
    url = "http://" + shown + ":" + std::to_string(port) + "/" + (need_token ? "?token=" + token : "");
    for (int i = 0; i < params.jobs; ++i) runners.emplace_back([this] { runner_main(); });
    // Connections that arrived since the bind wait in the kernel's backlog until this loop accepts
    // them.
    listener = std::thread([this] {
        http->listen_after_bind();
        // Tells stop() that the loop has already ended, in which case it would wait in vain for it
        // to begin.
        listener_done = true;
    });
    kx_log(KESTRIX_LOG_INFO, LINE_LISTENING, url.c_str());
    return true;
}

// The order matters: the flag first, then the runners, then the HTTP loop, and the tables and the
// directory last, when no thread is left that could use them. Each step skips what start() did not
// get to.
void kestrix_server::stop(void) {
    {
        std::lock_guard<std::mutex> lock(jobs_mu);
        // Set under the lock together with the emptying of the queue, so post_job either queued
        // its job before this, and it is cancelled here, or sees the flag.
        stopping = true;
        for (auto &j : queue) {
            j->state = JOB_CANCELLED;
            changed(*j);
        }
        queue.clear();
        // Reaches the running jobs, whose progress callback reads it, and marks the others without
        // effect.
        for (auto &j : jobs) j.second->cancel = true;
        jobs_cv.notify_all();
    }
    for (std::thread &t : runners) t.join();  // each running job stops after its frames in flight
    runners.clear();
    if (http && listener.joinable()) {
        // stop() only reaches a loop that has begun; the listener may not have got there yet.
        while (!http->is_running() && !listener_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!listener_done) http->stop();
    }
    // httplib shuts its task queue down before the loop returns, which joins the connection
    // threads, so no handler is running after this.
    if (listener.joinable()) listener.join();
    {
        std::lock_guard<std::mutex> lock(jobs_mu);
        // Jobs hold uploads, so they go first; clearing the files then drops the last holders,
        // whose destructors still use the `used` counter of this object.
        jobs.clear();
    }
    {
        std::lock_guard<std::mutex> lock(files_mu);
        files.clear();
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
}

// ---- the exported functions ----------------------------------------------------------------------

namespace {
// Held through the whole start or stop, so two threads calling face_start_server cannot both
// create a server.
std::mutex g_default_mu;
kestrix_server *g_default = nullptr;  // face_start_server's server
}  // namespace

extern "C" {

KX_API void kestrix_server_params_init(kestrix_server_params *params) {
    if (!params) return;
    *params = kestrix_server_params{};
    // Records how much of the struct the caller knows, which kestrix_server_start uses when
    // copying it.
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
    // Copies only as many bytes as the caller's struct has. A caller built with a shorter struct
    // keeps the defaults for the fields it does not know, a longer one is cut, and a size of 0 is
    // taken as the full size.
    if (params) memcpy(&p, params, std::min(params->size ? params->size : sizeof p, sizeof p));
    p.size = sizeof p;
    std::unique_ptr<kestrix_server> server(new (std::nothrow) kestrix_server);
    if (!server) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (!server->start(p, engine)) {
        // Saved before stop(), whose own library calls could replace them.
        const int code = kestrix_error_code();
        const std::string text = kestrix_get_error();
        server->stop();
        kx_fail(code, "%s", text.c_str());  // the cause, not whatever stopping said
        return nullptr;
    }
    // The caller owns the server from here and gives it back through kestrix_server_stop.
    return server.release();
}

// Gives the port actually bound, which is how a caller that asked for port 0 learns it.
KX_API int kestrix_server_port(const kestrix_server *server) { return server ? server->port : -1; }
KX_API const char *kestrix_server_token(const kestrix_server *server) { return server ? server->token.c_str() : ""; }
// Includes the token as a query when one is needed, so it is enough on its own to open the page.
// The text belongs to the server and ends with it.
KX_API const char *kestrix_server_url(const kestrix_server *server) { return server ? server->url.c_str() : ""; }

// Returns only after running jobs have stopped and every thread is joined, so it can take as long
// as the frames in flight. Null is ignored, which face_stop_server relies on.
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
    // Uses the default host and limits with a null engine handle. On failure the pointer stays
    // null, so a later call can try again, and the library's error tells why.
    g_default = kestrix_server_start(nullptr, &p);
    return g_default ? 0 : -1;
}

KX_API void face_stop_server(void) {
    std::lock_guard<std::mutex> lock(g_default_mu);
    // Stops the server under the lock, so a start from another thread waits until the old one is
    // gone and does not meet its port still in use.
    kestrix_server_stop(g_default);
    g_default = nullptr;
}

}  // extern "C"
