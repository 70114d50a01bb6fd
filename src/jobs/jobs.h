// The jobs' shared steps and the directory, video and single-image jobs on an engine: the top
// floor, above the engine struct (runtime/engine.h) and the modules.
#ifndef KESTRIX_JOBS_H
#define KESTRIX_JOBS_H

#include <initializer_list>
#include <memory>

#include "runtime/engine.h"

// The upscaler of `scale` (2 or 4), loaded on first use; null with the error text set. Valid
// while the caller holds the engine. (image_jobs.cpp)
const kx_model *kx_engine_upscaler(kx_engine &engine, int scale);

// Frees the video session's source image and forgets its face and reference. (video_swap.cpp)
void kx_video_session_clear(kx_engine &engine);

// ---- face jobs' shared steps (image_jobs.cpp) ------------------------------------------------

// Face records are large (a list is about 300 KB): kept off the stack.
std::unique_ptr<kx_face_list> kx_new_face_list(void);
std::unique_ptr<kx_face> kx_new_face(void);

// Faces a per-face processor was given and those it returned no image for, with the reason of
// the first failure. A job whose processor failed on every face fails with that reason; some
// failures give a warning line naming how many.
struct kx_face_tally {
    int tried = 0;
    int failed = 0;
    char reason[1024] = "";
};
void kx_tally_before(kx_face_tally *tally);           // before each processor call
void kx_tally_after(kx_face_tally *tally, bool ok);   // after it, ok when it returned an image
int kx_tally_finish(const kx_face_tally &tally, const char *processor);  // 0, or -1 with the error

// What one pass over the faces of an image did.
struct kx_face_pass {
    int found = 0;              // faces detected
    bool detect_failed = false; // the detector could not run (its reason in tally.reason)
    bool out_of_memory = false;
    kx_face_tally tally;        // the processor's calls
    kx_image_ptr result;        // the image with every processed face
};

// Detects the faces of `image`; for each, takes its landmarks on `image` itself, asks `wanted`
// (may be null) whether to process it, and lets `apply` paste it into the one working image
// (false: that face failed and the image stays as it was). With `missing_model` set, finding a face
// sets it and processes nothing (the processor has no model).
kx_face_pass kx_process_faces(const kx_engine &engine, const kx_settings &set, const kx_image *image,
                              bool (*apply)(void *ctx, const kx_face *face, kx_image *work),
                              void *ctx, bool (*wanted)(void *ctx, kx_face *face, int index),
                              bool *missing_model = nullptr);
// The two halves of kx_process_faces, for a caller that detects while doing something else:
// detection into `faces` (the pass's result a copy of `image`), then the faces applied.
kx_face_pass kx_find_faces(const kx_engine &engine, const kx_settings &set, const kx_image *image,
                           kx_face_list *faces);
void kx_apply_faces(const kx_engine &engine, const kx_image *image, kx_face_list *faces, kx_face_pass &pass,
                    bool (*apply)(void *ctx, const kx_face *face, kx_image *work), void *ctx,
                    bool (*wanted)(void *ctx, kx_face *face, int index), bool *missing_model = nullptr);
// Sets the error text of a failed pass and says whether it failed: out of memory, the detector
// could not run (`detect_text` with its reason), no face (`no_face_text`, unless null: then no
// face is a success), or `processor` failed on every face (some failing: a warning line).
bool kx_face_pass_failed(const kx_face_pass &pass, const char *detect_text, const char *no_face_text,
                         const char *processor);

// Detects the faces of `image` and analyses the most confident one: landmarks and embedding.
// 0, or -1 with the error text (no face, the detector or the recognizer failed).
int kx_analyse_best_face(const kx_engine &engine, const kx_settings &set, const kx_image *image,
                         kx_face *face);
// Every face of `image` with its landmarks and embedding; the count, or -1 with the error text.
int kx_analyse_faces(const kx_engine &engine, const kx_settings &set, const kx_image *image,
                     kx_face_list *faces);

// ---- long jobs' progress (api/jobs.cpp) ---------------------------------------------------------

// `job` with every field a shorter record lacks at its default; null gives the defaults.
kestrix_job_params kx_job_copy(const kestrix_job_params *job);

// -1 with KESTRIX_E_ARGUMENT when `output` is one of `inputs` (same device and inode: any path
// form, a hard link, a directory) and the job did not ask for in-place; 0 otherwise.
int kx_refuse_output_is_input(const kestrix_job_params &job, const char *output,
                              std::initializer_list<const char *> inputs);

// A fresh progress record for one job, carrying the host's callback from `job` (may be null).
std::shared_ptr<kx_progress> kx_job_progress(const kestrix_job_params *job);

// Registers a job's progress with its engine while the job runs, so kestrix_cancel reaches it
// and kestrix_progress reports the job started last. The job resets the counters once it knows
// its total (a job that fails before that leaves the last run's counters).
class kx_running_job {
public:
    kx_running_job(kx_engine &engine, std::shared_ptr<kx_progress> progress);
    ~kx_running_job();
    kx_running_job(const kx_running_job &) = delete;
    kx_running_job &operator=(const kx_running_job &) = delete;
    kx_progress &progress() { return *progress_; }

private:
    kx_engine &engine_;
    std::shared_ptr<kx_progress> progress_;
};

// Frames a directory job keeps in flight for these settings.
int kx_dir_workers(const kx_settings &set);

// ---- swap sources (jobs/video_swap.cpp) ---------------------------------------------------------

// Loads `source_path` into `source` and analyses its best face. 0, or -1 with the error text.
int kx_source_load(const kx_engine &engine, const kx_settings &set, const char *source_path,
                   kx_swap_source &source);
// Turns on the reference filter of `source` with face `position` of `image_path`. 0 or -1.
int kx_source_set_reference(const kx_engine &engine, const kx_settings &set, const char *image_path,
                            int position, kx_swap_source &source);
// The source of a swap job on an engine: `source_path`'s best face, and the job's reference.
int kx_swap_job_source(kx_engine &engine, const kx_settings &set, const char *source_path,
                       const kestrix_job_params &job, kx_swap_source &source);
// One frame of a swap job: the source face into every wanted face of `frame` (a copy when there
// is none). `log_distances` writes the reference distances; `frame_name` names the frame in a
// detector failure's text.
kx_image_ptr kx_video_swap_image(const kx_engine &engine, const kx_settings &set, const kx_swap_source &source,
                                 const kx_image *frame, bool log_distances, const char *frame_name);

// ---- directory and video jobs; the caller holds the engine ---------------------------------------

int kx_process_dir(kx_engine &engine, const char *frames_dir, const char *output_dir, int mode, int scale,
                   float blend, kx_progress &progress);
int kx_swap_dir(kx_engine &engine, const kx_swap_source &source, const char *frames_dir, const char *output_dir,
                int enhance, kx_progress &progress);
// `range` (may be null: the whole video) trims the job or makes it a segment.
struct kx_video_range;
int kx_swap_video(kx_engine &engine, const kx_swap_source &source, const char *input, const char *output,
                  int enhance, kx_progress &progress, const kx_video_range *range = nullptr);
int kx_process_video(kx_engine &engine, const char *input, const char *output, int mode, int scale,
                     float blend, kx_progress &progress, const kx_video_range *range = nullptr);

// ---- single-image jobs (api/kestrix.cpp) ----------------------------------------------------------

// The single-image jobs on images in memory: a new image, or null with the error text set.
// The face jobs return the face count in `faces`. The caller holds the engine.
kx_image_ptr kx_swap_image(kx_engine &engine, const kx_settings &set, const kx_image *source,
                           const kx_image *target, int *faces);
// The swap's last step: the faces kx_find_faces found in `target` take the analysed source face.
kx_image_ptr kx_swap_found(const kx_engine &engine, const kx_settings &set, const kx_image *source,
                           const kx_face &source_face, const kx_image *target, kx_face_list *target_faces,
                           kx_face_pass &pass, int *faces);
kx_image_ptr kx_enhance_image(kx_engine &engine, const kx_settings &set, const kx_image *image, int *faces);
kx_image_ptr kx_colorize_image(kx_engine &engine, const kx_image *image, float blend);
kx_image_ptr kx_upscale_image(kx_engine &engine, const kx_image *image, int scale, float blend);

// File jobs on an engine, as the exported ones; the caller holds the engine.
int kx_enhance_file(kx_engine &engine, const kx_settings &set, const char *input_path, const char *output_path);
int kx_colorize_file(kx_engine &engine, const kx_settings &set, const char *input_path, const char *output_path,
                     float blend);
int kx_upscale_file(kx_engine &engine, const kx_settings &set, const char *input_path, const char *output_path,
                    int scale, float blend);
// Image files with the job's settings: the decode budget and the output quality.
kx_image *kx_job_load(const kx_settings &set, const char *path);
int kx_job_save(const kx_settings &set, const kx_image *image, const char *path);

#endif
