// A job's own parameters and progress: each long job carries its own record, registered with
// its engine while it runs so that kestrix_cancel and kestrix_progress still reach it.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "internal.h"
#include "jobs/jobs.h"

namespace {
const char ERR_OUTPUT_IS_INPUT[] =
    "The output %s is the input %s: it would be overwritten. Choose another output, or ask for in-place "
    "(job parameter in_place)";
}  // namespace

int kx_refuse_output_is_input(const kestrix_job_params &job, const char *output,
                              std::initializer_list<const char *> inputs) {
    struct stat out;
    if (job.in_place || !output || stat(output, &out) != 0) return 0;  // a new output is never an input
    for (const char *input : inputs) {
        struct stat in;
        if (input && stat(input, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
            kx_fail(KESTRIX_E_ARGUMENT, ERR_OUTPUT_IS_INPUT, output, input);
            return -1;
        }
    }
    return 0;
}

kestrix_job_params kx_job_copy(const kestrix_job_params *job) {
    kestrix_job_params out;
    kestrix_job_params_init(&out);
    if (!job) return out;
    // A host built against an older header passes a shorter record: the rest keeps its defaults.
    const size_t n = std::min(job->size, sizeof out);
    if (n > sizeof out.size) memcpy(reinterpret_cast<char *>(&out) + sizeof out.size,
                                    reinterpret_cast<const char *>(job) + sizeof out.size, n - sizeof out.size);
    out.size = sizeof out;
    return out;
}

std::shared_ptr<kx_progress> kx_job_progress(const kestrix_job_params *job) {
    auto progress = std::make_shared<kx_progress>();
    const kestrix_job_params p = kx_job_copy(job);
    progress->callback = p.progress;
    progress->user = p.user;
    return progress;
}

kx_running_job::kx_running_job(kx_engine &engine, std::shared_ptr<kx_progress> progress)
    : engine_(engine), progress_(std::move(progress)) {
    std::lock_guard<std::mutex> guard(engine_.jobs_lock);
    engine_.running.push_back(progress_);
    engine_.latest = progress_;
}

kx_running_job::~kx_running_job() {
    std::lock_guard<std::mutex> guard(engine_.jobs_lock);
    auto &r = engine_.running;
    r.erase(std::find(r.begin(), r.end(), progress_));
}

extern "C" {

KX_API void kestrix_job_params_init(kestrix_job_params *job) { kestrix_job_params_init_size(job, sizeof *job); }

KX_API void kestrix_job_params_init_size(kestrix_job_params *job, size_t size) {
    if (!job || size < sizeof job->size) return;
    memset(job, 0, size);  // the defaults are zero but for `face`; never past the caller's record
    job->size = size;
    if (size >= offsetof(kestrix_job_params, face) + sizeof job->face) job->face = -1;  // every face
}

KX_API void kestrix_progress(kestrix_engine *handle, int64_t *done, int64_t *total) {
    kx_engine &engine = kx_engine_of(handle);
    std::lock_guard<std::mutex> guard(engine.jobs_lock);
    const kx_progress *p = engine.latest.get();
    if (done) *done = p ? p->done.load(std::memory_order_relaxed) : 0;
    if (total) *total = p ? p->total.load(std::memory_order_relaxed) : 0;
}

KX_API void kestrix_cancel(kestrix_engine *handle) {
    kx_engine &engine = kx_engine_of(handle);
    std::lock_guard<std::mutex> guard(engine.jobs_lock);
    for (const auto &p : engine.running) p->cancel.store(1, std::memory_order_release);
}

}  // extern "C"
