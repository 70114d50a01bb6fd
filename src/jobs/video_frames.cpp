// Frame directories: the listing and the per-frame walk shared by both directory jobs, and the
// frame-directory job that applies one whole-frame job (enhance, colorize, upscale) to each frame.
// Each job's progress is its own record (jobs/jobs.h); the compatibility functions use the engine's.
#include <dirent.h>
#include <sys/stat.h>
#include <strings.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/jobs.h"
#include "video/frame_pipeline.h"
#include "internal.h"
#include "runtime/ort_session.h"

namespace {

constexpr size_t kPathSize = 1024;          // frame input and output paths
constexpr int64_t kFirstCapacity = 256;     // first growth of the frame list, doubling after
constexpr size_t kCopyChunk = 64 * 1024;    // read and write size of a pass-through copy
constexpr char kPathSeparator = '/';
const char *const FRAME_EXTENSIONS[] = {".png", ".jpg", ".jpeg", ".bmp"};

// Error texts of the directory jobs.
const char ERR_LIST_DIR[] = "Cannot list frames dir: %s";
const char ERR_NO_FRAMES[] = "No frames found in: %s";
const char ERR_LIST_MEMORY[] = "Out of memory while listing frames in: %s";
const char ERR_PATH_TOO_LONG[] = "the path of frame %s is too long";
const char ERR_NO_OUTPUT_DIR[] = "frame %s has no output directory (null)";
const char ERR_FRAMES_FAILED[] = "%d frames failed to process: %s";
const char ERR_FRAMES_FAILED_WHY[] = "%d frames failed to process: %s (first: %s)";
const char ERR_INVALID_MODE[] = "Invalid mode: %d (0=enhance, 1=colorize, 2=upscale)";

// Standard-error lines of the frame job.
const char LINE_FRAMES_START[] = "[kestrix] frames_dir: %ld frames, mode=%d scale=%d blend=%.0f\n";
const kx_frame_dir_lines FRAMES_DIR_LINES = {
    "[kestrix] frames_dir: cancelled at frame %ld/%ld\n",
    "[kestrix] frames_dir: frame %s failed, passing through\n",
    "[kestrix] frames_dir: frame %s path too long, not processed\n",
};

// What every frame of one job reads: the engine and the settings taken at the job's start.
struct frame_job_args {
    kx_engine *engine;
    kx_settings set;
    int scale;
    float blend;
};

int run_enhance(const char *in, const char *out, void *ctx) {
    const frame_job_args *a = static_cast<const frame_job_args *>(ctx);
    return kx_enhance_file(*a->engine, a->set, in, out);
}
int run_colorize(const char *in, const char *out, void *ctx) {
    const frame_job_args *a = static_cast<const frame_job_args *>(ctx);
    return kx_colorize_file(*a->engine, a->set, in, out, a->blend);
}
int run_upscale(const char *in, const char *out, void *ctx) {
    const frame_job_args *a = static_cast<const frame_job_args *>(ctx);
    return kx_upscale_file(*a->engine, a->set, in, out, a->scale, a->blend);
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

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Copies a frame that failed to process under the output name byte for byte (a decode and
// re-encode would cost a JPEG generation), even one that does not decode, so the output's
// numbering has no gap. False when no whole copy was written; a partial copy is removed.
bool copy_through(const char *input_path, const char *output_path) {
    struct stat in_stat, out_stat;
    if (stat(input_path, &in_stat) != 0) return false;
    // Writing the output directory over the input: the file already holds the input's bytes,
    // and opening it for writing would empty it.
    if (stat(output_path, &out_stat) == 0 && out_stat.st_dev == in_stat.st_dev &&
        out_stat.st_ino == in_stat.st_ino)
        return true;
    file_ptr in(fopen(input_path, "rb"));
    if (!in) return false;
    FILE *out = fopen(output_path, "wb");
    if (!out) return false;
    bool ok = true;
    char chunk[kCopyChunk];
    for (;;) {
        const size_t n = fread(chunk, 1, sizeof chunk, in.get());
        if (n > 0 && fwrite(chunk, 1, n, out) != n) {
            ok = false;
            break;
        }
        if (n < sizeof chunk) {
            ok = !ferror(in.get());
            break;
        }
    }
    if (fclose(out) != 0) ok = false;  // buffered bytes are written (and may fail) here
    if (!ok) remove(output_path);
    return ok;
}

// One frame of a directory job; 0 when its output was written (processed or passed through).
int dir_frame(const kx_frame_dir_job &job, int64_t p) {
    const char *name = job.frames->names[p];
    char input_path[kPathSize];
    char output_path[kPathSize];
    if (!frame_path(input_path, sizeof input_path, job.frames_dir, name) ||
        !frame_path(output_path, sizeof output_path, job.output_dir, name)) {
        kx_log(KESTRIX_LOG_WARNING, job.lines->path_too_long, name);
        kx_fail(KESTRIX_E_ARGUMENT, job.output_dir && job.frames_dir ? ERR_PATH_TOO_LONG : ERR_NO_OUTPUT_DIR, name);
        return -1;
    }
    kx_frame_runs_scope frame_runs;  // one thread per model run: the other cores hold other frames
    const uint64_t failures = kx_failure_count();
    int rc = 0;
    const int processed = job.process_at ? job.process_at(p, input_path, output_path, job.ctx)
                                         : job.process(input_path, output_path, job.ctx);
    if (processed != 0) {
        // A frame that decodes goes on unprocessed, with its line; one that does not is copied
        // too, so the numbering has no gap, but fails: the job names it at the end.
        const std::string why = kx_failure_count() != failures ? kestrix_get_error() : "";
        const int code = kestrix_error_code();
        kx_image *image = kx_image_read(input_path, job.max_pixels);
        const bool readable = image != nullptr;
        kx_image_free(image);
        if (copy_through(input_path, output_path) && readable) {
            kx_log(KESTRIX_LOG_WARNING, job.lines->failed, name);
        } else {
            rc = -1;
            if (!why.empty()) kx_fail(code, "%s", why.c_str());  // the frame's own reason, for the job's text
            else kx_clear_error();
        }
    }
    if (job.after) job.after(output_path, job.ctx);
    return rc;
}

// The failed frames a job names in its error text: the first few, in name order.
constexpr size_t kNamedFailures = 5;
struct failure_names {
    std::mutex lock;
    std::vector<int64_t> frames;
    std::string first_reason;
};

// The frames of a job with prepare and ordered steps: a stream over the indices, the frame
// handed from step to step by its index, each frame's own step `item`.
template <class Item>
kx_pipeline_result run_staged(const kx_frame_dir_job &job, Item &&item) {
    const int64_t count = job.frames->count;
    kx_pipeline_stream_job run;
    run.workers = job.workers;
    run.progress = job.progress;
    run.lookahead = job.lookahead;
    run.source = [count](int, int64_t seq) { return seq < count ? 1 : 0; };
    run.prepare = [&job](int, int64_t seq, int) {
        kx_frame_runs_scope frame_runs;  // the analysis too runs on this worker alone, as the frame's step does
        char input_path[kPathSize];
        if (!frame_path(input_path, sizeof input_path, job.frames_dir, job.frames->names[seq]))
            return 0;  // the frame's own step reports it
        return job.prepare(seq, input_path, job.ctx);
    };
    run.order = [&job](int, int64_t seq, bool) { return job.order(seq, job.ctx); };
    run.process = [&item](int, int64_t seq, int worker) { return item(seq, worker); };
    run.sink = [](int, int64_t, bool) { return 0; };  // every frame wrote its own file
    return kx_pipeline_run_stream(run);
}

}  // namespace

// ---- shared by both directory jobs -----------------------------------------------------------

int kx_dir_workers(const kx_settings &set) {
    // A frame in flight per core, each model run on its worker's thread alone (frame-job
    // sessions): no core waits for another's share of a run.
    return kx_pipeline_workers(set.threads);
}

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
        kx_fail(KESTRIX_E_NOT_FOUND, ERR_LIST_DIR, dir ? dir : "(null)");
        return -1;
    }
    for (const dirent *entry; (entry = readdir(d.get())) != nullptr;) {
        if (!kx_frame_name_accepted(entry->d_name)) continue;
        if (!frame_list_append(list, entry->d_name)) {
            kx_frame_list_free(list);
            kx_fail(KESTRIX_E_MEMORY, ERR_LIST_MEMORY, dir);
            return -1;
        }
    }
    d.reset();
    if (list->count == 0) {
        kx_frame_list_free(list);
        kx_fail(KESTRIX_E_NOT_FOUND, ERR_NO_FRAMES, dir);
        return -1;
    }
    qsort(list->names, (size_t)list->count, sizeof(char *), cmp);
    return 0;
}

int kx_frame_dir_run(const kx_frame_dir_job &job) {
    const int64_t count = job.frames->count;
    kx_pipeline_indexed_job run;
    run.count = count;
    run.workers = job.workers;
    run.progress = job.progress;
    failure_names failures;
    run.item = [&job, &failures](int64_t p, int) {
        const uint64_t before = kx_failure_count();
        if (dir_frame(job, p) == 0) return 0;
        std::lock_guard<std::mutex> guard(failures.lock);
        if (failures.frames.empty() && kx_failure_count() != before)
            failures.first_reason = kestrix_get_error();  // this worker's own text for this frame
        failures.frames.push_back(p);
        return -1;
    };
    const bool staged = job.prepare && job.order && job.process_at;
    const kx_pipeline_result result = staged ? run_staged(job, run.item) : kx_pipeline_run_indexed(run);
    if (result.cancelled) kx_log(KESTRIX_LOG_INFO, job.lines->cancelled, (long)result.taken, (long)count);
    if (kx_progress_cancelled(job.progress)) return 1;
    if (result.failed > 0) {
        std::sort(failures.frames.begin(), failures.frames.end());
        std::string names;
        for (size_t i = 0; i < failures.frames.size() && i < kNamedFailures; ++i)
            names += (i ? ", " : "") + std::string(job.frames->names[failures.frames[i]]);
        if (failures.frames.size() > kNamedFailures) names += ", ...";
        const int n = result.failed > INT_MAX ? INT_MAX : (int)result.failed;
        if (failures.first_reason.empty()) kx_fail(KESTRIX_E_IO, ERR_FRAMES_FAILED, n, names.c_str());
        else kx_fail(KESTRIX_E_MODEL, ERR_FRAMES_FAILED_WHY, n, names.c_str(), failures.first_reason.c_str());
        return -1;
    }
    return 0;
}

// ---- frame-directory job ---------------------------------------------------------------------

int kx_process_dir(kx_engine &engine, const char *frames_dir, const char *output_dir, int mode, int scale,
                   float blend, kx_progress &progress) {
    if (!engine.initialized) {
        kx_fail(KESTRIX_E_STATE, "%s", KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    if (mode < 0 || mode >= kModeCount) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_INVALID_MODE, mode);
        return -1;
    }
    // A wrong scale or a missing model would fail every frame, and each would be copied through
    // unscaled: refuse before listing, and load the model once for every frame.
    if (mode == kModeUpscale && !kx_engine_upscaler(engine, scale)) return -1;
    kx_frame_list frames;
    if (kx_frame_list_load(&frames, frames_dir, cmp_str_vf) != 0) return -1;
    std::unique_ptr<kx_frame_list, void (*)(kx_frame_list *)> frames_guard(&frames,
                                                                            kx_frame_list_free);

    kx_progress_reset(&progress, frames.count);
    kx_log(KESTRIX_LOG_INFO, LINE_FRAMES_START, (long)frames.count, mode, scale, blend);

    frame_job_args args = {&engine, kx_engine_settings(engine), scale, blend};
    kx_frame_dir_job job = {frames_dir, output_dir, &frames,
                            &progress, &FRAMES_DIR_LINES,
                            MODE_JOBS[mode], nullptr, &args};
    job.max_pixels = args.set.max_pixels;
    job.workers = kx_dir_workers(args.set);
    return kx_frame_dir_run(job);
}

extern "C" {

KX_API int frame_process_video_dir(const char *frames_dir, const char *output_dir, int mode,
                                   int scale, float blend) {
    return kx_default_job([&](kx_engine &engine) {
        kx_running_job run(engine, engine.frames_progress);
        return kx_process_dir(engine, frames_dir, output_dir, mode, scale, blend, run.progress());
    });
}

KX_API int64_t frame_process_video_progress(void) {
    return kx_default_engine().frames_progress->done.load(std::memory_order_relaxed);
}

KX_API int64_t frame_process_video_total(void) {
    return kx_default_engine().frames_progress->total.load(std::memory_order_relaxed);
}

KX_API void frame_process_video_cancel(void) {
    kx_default_engine().frames_progress->cancel.store(1, std::memory_order_relaxed);
}

KX_API int kestrix_process_dir(kestrix_engine *handle, const char *frames_dir, const char *output_dir,
                               int mode, int scale, float blend, const kestrix_job_params *job) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok() || kx_refuse_output_is_input(kx_job_copy(job), output_dir, {frames_dir}) != 0) return -1;
    kx_running_job run(engine, kx_job_progress(job));
    return kx_process_dir(engine, frames_dir, output_dir, mode, scale, blend, run.progress());
}

}  // extern "C"
