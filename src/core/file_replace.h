// Files we write over, one scheme for images and videos: every byte goes to a unique hidden name
// beside the target, created exclusively and without following links (so no link, FIFO or file
// of the user's that sits at a guessable name is ever opened), renamed over the target once
// complete; every failure path removes it. An existing FIFO, device or socket is written in place.
#ifndef KESTRIX_FILE_REPLACE_H
#define KESTRIX_FILE_REPLACE_H

#include <string>

struct kx_output_file {
    std::string path;        // the target
    std::string temp;        // the hidden name while it is written; empty in place or once done
    int fd = -1;
    bool in_place = false;   // an existing FIFO, device or socket, written directly
    char why[256] = "";      // the cause of the last failure, for the caller's error text
    int code = 0;            // ... and its KESTRIX_E_* code
    kx_output_file() = default;
    kx_output_file(const kx_output_file &) = delete;
    kx_output_file &operator=(const kx_output_file &) = delete;
    ~kx_output_file();       // an unfinished file is removed (kx_output_abort)
};

// Opens `path` for writing: a new hidden file beside it (a regular file there keeps its mode), or
// the FIFO/device itself (a FIFO without a reader fails at once). 0, or -1 with `why` set.
int kx_output_open(kx_output_file &file, const char *path);
// Closes the file and renames a new one over the target. 0, or -1 with `why` set (the hidden
// file removed, the target as it was).
int kx_output_commit(kx_output_file &file);
// Closes the file and removes a hidden one; the target stays as it was.
void kx_output_abort(kx_output_file &file);

#endif
