// Frame directories: the listing and the per-frame walk shared by both directory jobs, and the
// frame-directory job that applies one whole-frame job (enhance, colorize, upscale) to each frame.
// Owns the frame job's progress counters and cancel flag, polled from a second host thread.
#include <dirent.h>
#include <strings.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal.h"

namespace {

std::atomic<int64_t> g_frames_total{0};
std::atomic<int64_t> g_frames_done{0};
std::atomic<int> g_frames_cancel{0};

constexpr size_t kPathSize = 1024;          // frame input and output paths
constexpr int64_t kFirstCapacity = 256;     // first growth of the frame list, doubling after
constexpr char kPathSeparator = '/';
const char *const FRAME_EXTENSIONS[] = {".png", ".jpg", ".jpeg", ".bmp"};

// Error texts of the directory jobs.
const char ERR_LIST_DIR[] = "Cannot list frames dir: %s";
const char ERR_NO_FRAMES[] = "No frames found in: %s";
const char ERR_LIST_MEMORY[] = "Out of memory while listing frames in: %s";
const char ERR_FRAMES_FAILED[] = "%d frames failed to process";
const char ERR_INVALID_MODE[] = "Invalid mode: %d (0=enhance, 1=colorize, 2=upscale)";
const char ERR_SCALE[] = "Unsupported scale: %d (use 2 or 4)";  // frame_upscale's own text

// Standard-error lines of the frame job.
const char LINE_FRAMES_START[] = "[kestrix] frames_dir: %ld frames, mode=%d scale=%d blend=%.0f\n";
const kx_frame_dir_lines FRAMES_DIR_LINES = {
    "[kestrix] frames_dir: cancelled at frame %ld/%ld\n",
    "[kestrix] frames_dir: frame %s failed, passing through\n",
    "[kestrix] frames_dir: frame %s path too long, not processed\n",
};

struct frame_job_args {
    int scale;
    float blend;
};

int run_enhance(const char *in, const char *out, void *) { return face_enhance(in, out); }
int run_colorize(const char *in, const char *out, void *ctx) {
    return frame_colorize(in, out, static_cast<const frame_job_args *>(ctx)->blend);
}
int run_upscale(const char *in, const char *out, void *ctx) {
    const frame_job_args *args = static_cast<const frame_job_args *>(ctx);
    return frame_upscale(in, out, args->scale, args->blend);
}

// The per-frame job of each mode, indexed by mode.
int (*const MODE_JOBS[])(const char *, const char *, void *) = {run_enhance, run_colorize,
                                                                 run_upscale};
constexpr int kModeCount = sizeof MODE_JOBS / sizeof MODE_JOBS[0];
constexpr int kModeUpscale = 2;

// Byte order of two names as unsigned characters, for qsort over char *.
int cmp_str_vf(const void *a, const void *b) {
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

// Appends a copy of `name`; false when memory runs out (the list keeps what it had).
bool frame_list_append(kx_frame_list *list, const char *name) {
    if (list->count == list->capacity) {
        const int64_t grown = list->capacity == 0 ? kFirstCapacity : list->capacity * 2;
        if (grown > (int64_t)(SIZE_MAX / sizeof(char *))) return false;
        void *names = realloc(list->names, (size_t)grown * sizeof(char *));
        if (!names) return false;
        list->names = static_cast<char **>(names);
        list->capacity = grown;
    }
    char *copy = strdup(name);
    if (!copy) return false;
    list->names[list->count++] = copy;
    return true;
}

// "<dir>/<name>" into buf; false when it does not fit (a cut path would name another file) or
// there is no directory (it must not become a relative directory named "(null)").
bool frame_path(char *buf, size_t size, const char *dir, const char *name) {
    if (!dir) return false;
    const int n = snprintf(buf, size, "%s%c%s", dir, kPathSeparator, name);
    return n >= 0 && (size_t)n < size;
}

// Writes the unprocessed input under the output name; false when nothing could be written.
bool pass_through(const char *input_path, const char *output_path) {
    kx_image *image = kx_image_load(input_path);
    if (!image) return false;
    const int saved = kx_image_save(image, output_path);
    kx_image_free(image);
    return saved == 0;
}

}  // namespace

// ---- shared by both directory jobs -----------------------------------------------------------

bool kx_frame_name_accepted(const char *name) {
    const char *dot = strrchr(name, '.');
    if (!dot) return false;
    for (const char *ext : FRAME_EXTENSIONS)
        if (strcasecmp(dot, ext) == 0) return true;
    return false;
}

void kx_frame_list_free(kx_frame_list *list) {
    for (int64_t i = 0; i < list->count; ++i) free(list->names[i]);
    free(list->names);
    *list = kx_frame_list{nullptr, 0, 0};
}

int kx_frame_list_load(kx_frame_list *list, const char *dir,
                       int (*cmp)(const void *, const void *)) {
    *list = kx_frame_list{nullptr, 0, 0};
    std::unique_ptr<DIR, dir_closer> d(dir ? opendir(dir) : nullptr);
    if (!d) {
        kx_set_error(ERR_LIST_DIR, dir ? dir : "(null)");
        return -1;
    }
    for (const dirent *entry; (entry = readdir(d.get())) != nullptr;) {
        if (!kx_frame_name_accepted(entry->d_name)) continue;
        if (!frame_list_append(list, entry->d_name)) {
            kx_frame_list_free(list);
            kx_set_error(ERR_LIST_MEMORY, dir);
            return -1;
        }
    }
    d.reset();
    if (list->count == 0) {
        kx_frame_list_free(list);
        kx_set_error(ERR_NO_FRAMES, dir);
        return -1;
    }
    qsort(list->names, (size_t)list->count, sizeof(char *), cmp);
    return 0;
}

int kx_frame_dir_run(const kx_frame_dir_job &job) {
    const int64_t count = job.frames->count;
    int64_t failed = 0;
    for (int64_t p = 0; p < count; ++p) {
        if (job.cancel->load(std::memory_order_relaxed)) {
            fprintf(stderr, job.lines->cancelled, (long)p, (long)count);
            break;
        }
        const char *name = job.frames->names[p];
        char input_path[kPathSize];
        char output_path[kPathSize];
        if (!frame_path(input_path, sizeof input_path, job.frames_dir, name) ||
            !frame_path(output_path, sizeof output_path, job.output_dir, name)) {
            fprintf(stderr, job.lines->path_too_long, name);
            ++failed;
        } else {
            if (job.process(input_path, output_path, job.ctx) != 0) {
                fprintf(stderr, job.lines->failed, name);
                if (!pass_through(input_path, output_path)) ++failed;
            }
            if (job.after) job.after(output_path, job.ctx);
        }
        job.done->store(p + 1, std::memory_order_relaxed);
    }
    if (job.cancel->load(std::memory_order_relaxed)) return 1;
    if (failed > 0) {
        kx_set_error(ERR_FRAMES_FAILED, failed > INT_MAX ? INT_MAX : (int)failed);
        return -1;
    }
    return 0;
}

// ---- frame-directory job ---------------------------------------------------------------------

extern "C" {

KX_API int frame_process_video_dir(const char *frames_dir, const char *output_dir, int mode,
                                   int scale, float blend) {
    if (!kx_is_initialized()) {
        kx_set_error(KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    if (mode < 0 || mode >= kModeCount) {
        kx_set_error(ERR_INVALID_MODE, mode);
        return -1;
    }
    // frame_upscale would refuse every frame, and each would be copied through unscaled.
    if (mode == kModeUpscale && scale != 2 && scale != 4) {
        kx_set_error(ERR_SCALE, scale);
        return -1;
    }
    kx_frame_list frames;
    if (kx_frame_list_load(&frames, frames_dir, cmp_str_vf) != 0) return -1;
    std::unique_ptr<kx_frame_list, void (*)(kx_frame_list *)> frames_guard(&frames,
                                                                            kx_frame_list_free);

    g_frames_total.store(frames.count, std::memory_order_relaxed);
    g_frames_done.store(0, std::memory_order_relaxed);
    g_frames_cancel.store(0, std::memory_order_relaxed);
    fprintf(stderr, LINE_FRAMES_START, (long)frames.count, mode, scale, blend);

    frame_job_args args = {scale, blend};
    kx_frame_dir_job job = {frames_dir, output_dir, &frames,
                            &g_frames_done, &g_frames_cancel, &FRAMES_DIR_LINES,
                            MODE_JOBS[mode], nullptr, &args};
    return kx_frame_dir_run(job);
}

KX_API int64_t frame_process_video_progress(void) {
    return g_frames_done.load(std::memory_order_relaxed);
}

KX_API int64_t frame_process_video_total(void) {
    return g_frames_total.load(std::memory_order_relaxed);
}

KX_API void frame_process_video_cancel(void) { g_frames_cancel.store(1, std::memory_order_relaxed); }

}  // extern "C"
