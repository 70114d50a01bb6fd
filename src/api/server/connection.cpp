// One connection's stream with the limits httplib does not keep, and the connection threads.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/server/server.h"

using namespace kx_server;

namespace {

constexpr size_t kMaxHead = 32 << 10;           // request line and headers together
constexpr size_t kMaxPendingConnections = 64;   // accepted, waiting for a connection thread
constexpr int kListenBacklog = 256;             // connections the kernel holds until accepted
constexpr double kMinBodyRate = 64 << 10;       // bytes per second a body must average ...
constexpr int kBodyGraceSeconds = 10;           // ... once it has taken this long
constexpr int kWriteSeconds = 30;               // a client that reads nothing for this long is gone
constexpr int kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveRequests = 1000;

const char ERR_HEAD_SLOW[] = "The request did not arrive within %d seconds";
const char ERR_BODY_SLOW[] = "The request body arrives too slowly";
const char ERR_HEAD_LARGE[] = "The request's headers are larger than %zu bytes";
const char ERR_BUSY[] = "The server is busy: too many connections";

}  // namespace

// ---- the connection stream ---------------------------------------------------------------------

namespace kx_server {

// One connection's socket as httplib reads and writes it, with the limits httplib does not
// keep: the request head must arrive within its time and size, a body at a fair pace, and a
// client that stops reading is dropped. A refusal writes its JSON error and closes.
class conn_stream final : public httplib::Stream {
public:
    conn_stream(int sock, const conn_limits &limits) : sock_(sock), limits_(limits) {}

    bool is_readable() const override { return true; }  // read() waits itself
    bool is_writable() const override { return !dead_ && wait(POLLOUT, kWriteSeconds * 1000) > 0; }

    ssize_t read(char *ptr, size_t size) override {
        if (dead_ || size == 0) return -1;
        if (pos_ == len_) {
            if (!fill()) return -1;
        }
        size_t n = std::min(size, len_ - pos_);
        if (in_head_) n = scan_head(n);
        else body_bytes_ += n;
        memcpy(ptr, buf_ + pos_, n);
        pos_ += n;
        return (ssize_t)n;
    }

    ssize_t write(const char *ptr, size_t size) override {
        if (dead_) return -1;
        size_t sent = 0;
        while (sent < size) {
            if (limits_.stopping->load() || wait(POLLOUT, kWriteSeconds * 1000) <= 0) {
                dead_ = true;
                return -1;
            }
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
        for (int waited = 0; pos_ == len_; waited += kTick) {
            if (limits_.stopping->load() || waited >= kKeepAliveSeconds * 1000) return false;
            const int r = wait(POLLIN, kTick);
            if (r < 0) return false;
            if (r > 0) break;
        }
        in_head_ = true;
        head_bytes_ = 0;
        head_state_ = 0;
        body_bytes_ = 0;
        head_deadline_ = steady::now() + std::chrono::seconds(limits_.head_seconds);
        return true;
    }

    // The response just made ends the connection (a request refused before its body).
    void close_after(void) { close_ = true; }
    bool peer_gone(void) const {
        pollfd p{sock_, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
        char c;
        return recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    // Writes a whole JSON error response and closes: for refusals made below httplib.
    void refuse(int status, const char *reason, int code, const std::string &text) {
        const std::string body = error_body(code, text).dump();
        const std::string head = formatted("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                                           "Connection: close\r\n\r\n",
                                           status, reason, body.size());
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
        do r = poll(&p, 1, ms);
        while (r < 0 && errno == EINTR);
        return r;
    }

    // Reads what the socket has into the buffer, waiting within the request's limits.
    bool fill(void) {
        for (;;) {
            if (limits_.stopping->load()) return fail_quietly();
            const auto now = steady::now();
            if (in_head_ && now >= head_deadline_) {
                refuse(408, "Request Timeout", KESTRIX_E_LIMIT, formatted(ERR_HEAD_SLOW, limits_.head_seconds));
                return false;
            }
            if (!in_head_) {
                const double took = std::chrono::duration<double>(now - body_start_).count();
                if (took > kBodyGraceSeconds && body_bytes_ / took < kMinBodyRate) {
                    refuse(408, "Request Timeout", KESTRIX_E_LIMIT, ERR_BODY_SLOW);
                    return false;
                }
            }
            const int r = wait(POLLIN, kTick);
            if (r < 0) return fail_quietly();
            if (r == 0) continue;
            const ssize_t n = recv(sock_, buf_, sizeof buf_, 0);
            if (n < 0 && errno == EINTR) continue;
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
            head_state_ = c == END[head_state_] ? head_state_ + 1 : (c == '\r' ? 1 : 0);
            if (++head_bytes_ > kMaxHead) {
                refuse(431, "Request Header Fields Too Large", KESTRIX_E_LIMIT, formatted(ERR_HEAD_LARGE, kMaxHead));
                return 0;
            }
            if (head_state_ == 4) {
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
        if (rc != 0) return;
        char host[NI_MAXHOST], serv[NI_MAXSERV];
        if (getnameinfo((sockaddr *)&addr, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = atoi(serv);
        }
    }

    int sock_;
    conn_limits limits_;
    char buf_[16384];
    size_t pos_ = 0, len_ = 0;
    bool in_head_ = true;
    size_t head_bytes_ = 0;
    int head_state_ = 0;
    uint64_t body_bytes_ = 0;
    steady::time_point head_deadline_, body_start_;
    bool dead_ = false;
    bool close_ = false;
};

}  // namespace kx_server

// ---- the connection threads ----------------------------------------------------------------------

namespace {

// The stream of the connection this thread serves (set for the handlers).
thread_local conn_stream *t_stream = nullptr;
// Set while the accepting thread refuses a connection over the limit.
thread_local bool t_refuse = false;

// Connection threads: up to `threads` at once, `pending` more waiting; beyond that a connection
// gets 503 at once instead of a silent wait.
class bounded_pool final : public httplib::TaskQueue {
public:
    bounded_pool(size_t threads, size_t pending) : max_threads_(threads), max_pending_(pending) {}

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(mu_);
        if (shutdown_ || jobs_.size() >= max_pending_) {
            lock.unlock();
            t_refuse = true;  // the task writes its 503 and closes, here on the accepting thread
            fn();
            t_refuse = false;
            return;
        }
        jobs_.push_back(std::move(fn));
        if (idle_ == 0 && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
        cv_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            shutdown_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_) t.join();
        threads_.clear();
    }

private:
    void work() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [&] { return shutdown_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;  // shut down with nothing left
            std::function<void()> fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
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
        conn_stream strm(sock, limits_);
        bool ret = false;
        if (t_refuse || limits_.stopping->load()) {
            strm.refuse(503, "Service Unavailable", KESTRIX_E_LIMIT, t_refuse ? ERR_BUSY : ERR_STOPPING);
        } else {
            t_stream = &strm;
            size_t left = kKeepAliveRequests;
            const std::function<void(httplib::Request &)> no_setup;
            while (left > 0 && strm.next_request()) {
                bool closed = false;
                ret = process_request(strm, left == 1, closed, no_setup);
                if (!ret || closed) break;
                --left;
            }
            t_stream = nullptr;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ret;
    }

    conn_limits limits_;
};

}  // namespace

// ---- for the other units ----------------------------------------------------------------------------

namespace kx_server {

std::unique_ptr<httplib::Server> new_http_server(const conn_limits &limits, size_t threads) {
    std::unique_ptr<http_server> http(new http_server(limits));
    http->new_task_queue = [threads] { return new bounded_pool(threads, kMaxPendingConnections); };
    http->set_keep_alive_max_count(kKeepAliveRequests);
    // SO_REUSEADDR alone: a port another server holds must fail here, not be shared with it.
    http->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    return http;
}

void widen_backlog(httplib::Server &http) { static_cast<http_server &>(http).widen_backlog(kListenBacklog); }

void close_after_response(void) {
    if (t_stream) t_stream->close_after();
}

conn_stream *this_connection(void) { return t_stream; }

bool connection_gone(const conn_stream *conn) { return conn && conn->peer_gone(); }

}  // namespace kx_server
