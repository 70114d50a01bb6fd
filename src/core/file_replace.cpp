// Files we write over: the hidden temporary name, its exclusive creation, the rename, and the
// in-place path for FIFOs and devices. Keeps no state; each kx_output_file is its caller's.
#include "core/file_replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kestrix.h"

namespace {

constexpr int kTempAttempts = 32;  // fresh names tried before giving up on a temporary file
// Random characters of a temporary name: with the fixed parts 25 bytes, far within NAME_MAX
// whatever the target's own name is.
constexpr int kRandomChars = 12;

// Causes; they follow the path in the caller's error text.
const char WHY_NOT_FOUND[] = "not found";
const char WHY_DENIED[] = "permission denied";
const char WHY_OPEN[] = "cannot open: %s";
const char WHY_DIRECTORY[] = "is a directory";
const char WHY_FIFO_NO_READER[] = "FIFO has no reader";
const char WHY_TEMP[] = "cannot create a file in its directory: %s";
const char WHY_CLOSE[] = "close failed: %s";
const char WHY_RENAME[] = "cannot replace it: %s";
const char WHY_CHANGED[] = "replaced by another file during the save";

void set_why(kx_output_file &f, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void set_why(kx_output_file &f, int code, const char *fmt, ...) {
    f.code = code;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(f.why, sizeof f.why, fmt, ap);
    va_end(ap);
}

void set_open_why(kx_output_file &f, int err) {
    if (err == ENOENT || err == ENOTDIR) set_why(f, KESTRIX_E_NOT_FOUND, "%s", WHY_NOT_FOUND);
    else if (err == EACCES || err == EPERM) set_why(f, KESTRIX_E_IO, "%s", WHY_DENIED);
    else set_why(f, KESTRIX_E_IO, WHY_OPEN, strerror(err));
}

// A name in the directory of `path`: hidden, and with no image or video extension, so a frame
// directory never lists one that a killed process left behind.
std::string temp_name(const std::string &path) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    name += ".kestrix-";
    unsigned char random[kRandomChars + 1];
    if (getrandom(random, kRandomChars, 0) != (ssize_t)kRandomChars) {
        // No entropy source: the process id and a counter still make names unique per process.
        static std::atomic<unsigned> counter{0};
        snprintf((char *)random, sizeof random, "%06x%06x", (unsigned)getpid() & 0xFFFFFF,
                 counter.fetch_add(1) & 0xFFFFFF);
    }
    for (int i = 0; i < kRandomChars; ++i) name += kAlphabet[random[i] % (sizeof kAlphabet - 1)];
    return name + ".tmp";
}

int open_new(kx_output_file &f, const struct stat *old) {
    for (int attempt = 0; attempt < kTempAttempts && f.fd < 0; ++attempt) {
        f.temp = temp_name(f.path);
        f.fd = open(f.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (f.fd < 0 && errno != EEXIST) break;
    }
    if (f.fd < 0) {
        set_why(f, KESTRIX_E_IO, WHY_TEMP, strerror(errno));
        f.temp.clear();
        return -1;
    }
    if (old && S_ISREG(old->st_mode)) fchmod(f.fd, old->st_mode & 07777);  // the old file's mode
    return 0;
}

// An existing FIFO, device or socket. A FIFO without a reader fails at once instead of blocking.
int open_in_place(kx_output_file &f, bool fifo) {
    f.fd = open(f.path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (f.fd < 0) {
        if (fifo && errno == ENXIO) set_why(f, KESTRIX_E_IO, "%s", WHY_FIFO_NO_READER);
        else set_open_why(f, errno);
        return -1;
    }
    struct stat st;
    if (fstat(f.fd, &st) != 0 || S_ISREG(st.st_mode)) {
        set_why(f, KESTRIX_E_IO, "%s", WHY_CHANGED);
        close(f.fd);
        f.fd = -1;
        return -1;
    }
    // Blocking from here: a reader that is slow to drain a pipe is not an error.
    const int flags = fcntl(f.fd, F_GETFL);
    if (flags >= 0) fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
    f.in_place = true;
    return 0;
}

}  // namespace

kx_output_file::~kx_output_file() { kx_output_abort(*this); }

int kx_output_open(kx_output_file &f, const char *path) {
    kx_output_abort(f);
    f.path = path ? path : "";
    f.in_place = false;
    f.why[0] = '\0';
    struct stat st;
    if (lstat(f.path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            set_open_why(f, errno);
            return -1;
        }
        return open_new(f, nullptr);
    }
    if (S_ISDIR(st.st_mode)) {
        set_why(f, KESTRIX_E_IO, "%s", WHY_DIRECTORY);
        return -1;
    }
    // A link is replaced, never followed: the file it points to stays as it was.
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return open_new(f, &st);
    return open_in_place(f, S_ISFIFO(st.st_mode));
}

int kx_output_commit(kx_output_file &f) {
    const int fd = f.fd;
    f.fd = -1;
    if (fd >= 0 && close(fd) != 0) {
        set_why(f, KESTRIX_E_IO, WHY_CLOSE, strerror(errno));
        kx_output_abort(f);
        return -1;
    }
    if (!f.temp.empty() && rename(f.temp.c_str(), f.path.c_str()) != 0) {
        set_why(f, KESTRIX_E_IO, WHY_RENAME, strerror(errno));
        kx_output_abort(f);
        return -1;
    }
    f.temp.clear();
    return 0;
}

void kx_output_abort(kx_output_file &f) {
    if (f.fd >= 0) close(f.fd);
    f.fd = -1;
    if (!f.temp.empty()) unlink(f.temp.c_str());
    f.temp.clear();
}
