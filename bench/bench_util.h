// Helpers shared by the benchmarks.
#ifndef KESTRIX_BENCH_UTIL_H
#define KESTRIX_BENCH_UTIL_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace kxb {

// Sends standard error to /dev/null (the library's per-call lines would flood the report);
// returns the saved descriptor for restore_stderr.
inline int mute_stderr() {
    fflush(stderr);
    const int saved = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 2);
        close(null_fd);
    }
    return saved;
}

inline void restore_stderr(int saved) {
    fflush(stderr);
    if (saved < 0) return;
    dup2(saved, 2);
    close(saved);
}

}  // namespace kxb

#endif
