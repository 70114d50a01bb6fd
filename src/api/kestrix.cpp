// The exported engine calls: initialization with the load order of every model, shutdown, the
// engine handles and their settings, the single-image jobs on images in memory and on files
// (built on jobs/image_jobs.cpp), and the compatibility functions.
#include <onnxruntime_c_api.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "jobs/jobs.h"
#include "jobs/swap_tracks.h"
#include "runtime/model_registry.h"
#include "runtime/options.h"
#include "runtime/ort_session.h"

namespace {

constexpr size_t kDirSize = 1024;      // model directory, at most 1023 characters
constexpr size_t kPathSize = 2048;     // model file paths
constexpr float kBlendMaskBlur = 0.5f; // face_blend's softer mask
constexpr int kLoadLite = KESTRIX_LOAD_ALL & ~(KESTRIX_LOAD_SWAPPER | KESTRIX_LOAD_RECOGNIZER);

// Error texts of this unit.
const char ERR_DIR_EMPTY[] = "model_dir is NULL or empty";
const char ERR_DIR_MISSING[] = "models directory %s does not exist";
const char ERR_DIR_NOT_DIR[] = "models directory %s is not a directory";
const char ERR_DIR_UNREADABLE[] = "models directory %s cannot be read: %s";
const char ERR_DIR_TOO_LONG[] = "model_dir is too long (%zu characters, at most %zu)";
const char ERR_READ_AHEAD_PATH[] = "No image path to read ahead (null or empty)";
const char ERR_NO_DETECTOR[] =
    "No face detector model found in %s (tried scrfd_2.5g.onnx, yoloface_8n.onnx, yunet_2023mar.onnx)";
const char ERR_RECOGNIZER[] = "Failed to load face recognizer: %s";
const char ERR_SWAPPER[] = "Failed to load face swapper: %s";
const char ERR_HINT[] = "%s (not there; the model directory has %s: set the option %s to %s, --%s %s)";
const char ERR_LOAD_TARGET[] = "Failed to load target image: %s";
const char ERR_LOAD_IMAGE[] = "Failed to load image: %s";
const char ERR_SAVE[] = "Failed to save output: %s";
const char ERR_NO_FACE_MODELS[] =
    "No face detector loaded \xE2\x80\x94 the engine was initialized without face models";
const char ERR_BAD_IMAGE[] = "Invalid %s image: expected 8-bit R, G, B (3 channels)";

// Standard-error lines of this unit.
const char LINE_NO_LANDMARKER[] = "[kestrix] Warning: 68-point landmarker not loaded (optional)\n";
const char LINE_LITE[] = "[kestrix] lite init: recognizer + swapper skipped\n";
const char LINE_NO_ENHANCER[] = "[kestrix] Warning: enhancer not loaded (optional)\n";
const char LINE_NO_OCCLUDER[] = "[kestrix] Warning: occluder not loaded (optional)\n";
const char LINE_NO_PARSER[] = "[kestrix] Warning: face_parser not loaded (optional)\n";
const char LINE_NO_COLORIZER[] = "[kestrix] Warning: DDColor colorizer not loaded (optional)\n";
const char LINE_DETECTOR[] = "[kestrix] detector loaded: %s\n";
const char LINE_MIXED_STAND_INS[] =
    "[kestrix] Warning: demo stand-in models (%s) are loaded beside real ones (%s): the stand-ins "
    "give meaningless results; remove them from the model directory\n";
const char LINE_INITIALIZED[] = "[kestrix] Initialized with model_dir: %s (swap=%d)\n";
const char LINE_FACE_SWAP[] = "[kestrix] face_swap: %s + %s \xE2\x86\x92 %s (%d faces)\n";
const char LINE_FACE_ENHANCE[] = "[kestrix] face_enhance: %s \xE2\x86\x92 %s (%d faces)\n";
const char LINE_COLORIZE[] = "[kestrix] frame_colorize: %s \xE2\x86\x92 %s (blend=%.0f%%)\n";
const char LINE_UPSCALE[] = "[kestrix] frame_upscale: %s \xE2\x86\x92 %s (%dx, blend=%.0f%%)\n";


void store_name(char (&buf)[kx_name_size], const char *name) {
    strncpy(buf, name ? name : "", kx_name_size - 1);  // zero-fills the rest of the 63 bytes
}

const char ERR_UNKNOWN_OPTION[] = "Unknown option '%s' (options: %s)";
const char ERR_BAD_LOAD[] = "load must be a combination of the KESTRIX_LOAD_* bits (0..%d), got %d";
const char ERR_PARAMS_SIZE[] = "kestrix_params.size is %zu: fill the record with kestrix_params_init()";

// ---- the engine's lifecycle ------------------------------------------------------------------

// Every model an engine may hold, for release.
kx_model kx_engine::*const ALL_MODELS[] = {
    &kx_engine::upscaler_x2, &kx_engine::upscaler_x4, &kx_engine::upscaler, &kx_engine::colorizer, &kx_engine::occluder,
    &kx_engine::parser, &kx_engine::face_enhancer, &kx_engine::swapper, &kx_engine::recognizer,
    &kx_engine::landmarker, &kx_engine::detector};

// Releases every model and the runtime; the caller holds the engine exclusively.
void release_all(kx_engine &engine) {
    kx_engine_wait_loads(engine, nullptr);  // an earlier init's late loads end, their lines with them
    engine.late.reset();
    if (engine.rt)
        for (kx_model kx_engine::*m : ALL_MODELS) kx_model_release(engine.rt->ort, &(engine.*m));
    if (engine.rt) kx_runtime_release();
    engine.rt = nullptr;
    engine.initialized = false;
}

// The chosen detector's file first, then every other detector of the registry in its order.
int detector_available(kx_engine &engine, const char *setting) {
    std::vector<const char *> list{kx_detector_filename(setting)};
    int rows = 0;
    const kestrix_model_entry *table = kx_model_rows(&rows);
    for (int i = 0; i < rows; ++i)
        if (strcmp(table[i].module, "detector") == 0 && strcmp(table[i].file, list[0]) != 0)
            list.push_back(table[i].file);
    for (size_t i = 0; i < list.size(); ++i) {
        char path[kPathSize];
        if (kx_build_model_path(engine, path, sizeof path, list[i]) != 0) continue;
        if (kx_detect_load(engine, path) == 0) {
            kx_log(KESTRIX_LOG_INFO, LINE_DETECTOR, list[i]);
            return 1;
        }
    }
    kx_fail(KESTRIX_E_MODEL, ERR_NO_DETECTOR, engine.model_dir.c_str());
    return 0;
}

// Demo stand-ins beside real models give results that look like a fault: say so once, at init.
void warn_mixed_stand_ins(const kx_engine &engine) {
    std::string stand_ins, real;
    for (kx_model kx_engine::*m : ALL_MODELS) {
        const kx_model &model = engine.*m;
        if (!kx_model_loaded(model)) continue;
        std::string &list = model.stand_in ? stand_ins : real;
        list += (list.empty() ? "" : ", ") + model.file;
    }
    if (!stand_ins.empty() && !real.empty())
        kx_log(KESTRIX_LOG_WARNING, LINE_MIXED_STAND_INS, stand_ins.c_str(), real.c_str());
}

// A model that is not there, when another of its module is: the text says which option picks it.
void fail_with_hint(const kx_engine &engine, const char *fmt, const char *path, const char *module,
                    const char *file) {
    kx_fail(KESTRIX_E_MODEL, fmt, path);
    const kestrix_model_entry *other = kx_model_present_instead(engine.model_dir.c_str(), module, file);
    if (other && other->option && access(path, F_OK) != 0)
        kx_fail(KESTRIX_E_MODEL, ERR_HINT, kestrix_get_error(), other->file, other->option, other->name,
                other->option, other->name);
}

// Loads an optional model from the model directory, or writes its "not loaded" line: a warning
// when the file is there but failed, news only when it is simply absent.
void load_optional(kx_engine &engine, const char *file, const char *missing_line,
                   int (*load)(kx_engine &, const char *, bool)) {
    char path[kPathSize];
    if (kx_build_model_path(engine, path, sizeof path, file) == 0 && load(engine, path, true) == 0) return;
    const bool absent = access(path, F_OK) != 0;
    kx_log(absent ? KESTRIX_LOG_INFO : KESTRIX_LOG_WARNING, "%s", missing_line);
}

int init_models(kx_engine &engine, const char *model_dir, int load) {
    kx_log_hold lines;  // written once the engine is released
    std::unique_lock<kx_lifecycle> hold(engine.lifecycle);
    kx_clear_error();
    // Models of an earlier init (successful or not) are released rather than leaked, and a
    // failed init leaves the engine uninitialized.
    release_all(engine);
    if (!model_dir || !model_dir[0]) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_DIR_EMPTY);
        return -1;
    }
    const size_t dir_len = strlen(model_dir);
    if (dir_len >= kDirSize) {  // a cut directory would load models from somewhere else
        kx_fail(KESTRIX_E_ARGUMENT, ERR_DIR_TOO_LONG, dir_len, kDirSize - 1);
        return -1;
    }
    struct stat dir_stat;
    // Say so plainly, rather than with a failed load of every detector file.
    if (stat(model_dir, &dir_stat) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) kx_fail(KESTRIX_E_NOT_FOUND, ERR_DIR_MISSING, model_dir);
        else kx_fail(KESTRIX_E_IO, ERR_DIR_UNREADABLE, model_dir, strerror(errno));
        return -1;
    }
    if (!S_ISDIR(dir_stat.st_mode)) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_DIR_NOT_DIR, model_dir);
        return -1;
    }
    engine.model_dir.assign(model_dir, dir_len);
    const kx_settings set = kx_engine_settings(engine);
    if (!kx_engine_runtime(engine)) return -1;

    const bool faces = load & KESTRIX_LOAD_DETECTOR;
    const bool swap = faces && (load & KESTRIX_LOAD_SWAPPER);
    const bool recognize = faces && (swap || (load & KESTRIX_LOAD_RECOGNIZER));
    // Steps run at once, so init costs about its slowest model rather than the sum; what each
    // wrote and how it failed comes back here in the load order, as if they had run one by one.
    // The landmarker and the recognizer load beside the detector: without one, init ends at the
    // detector's step, and what they wrote is never handed over.
    std::vector<kx_load_step> steps;
    auto step = [&](std::function<bool()> run) {
        steps.emplace_back();
        steps.back().run = std::move(run);
    };
    if (faces) {
        step([&] { return detector_available(engine, set.detector); });
        step([&] {
            load_optional(engine, kestrix_model_file("landmarker", nullptr), LINE_NO_LANDMARKER, kx_landmark68_load);
            return true;
        });
    }
    if (recognize)
        step([&] {
            char path[kPathSize];
            if (kx_build_model_path(engine, path, sizeof path, kestrix_model_file("recognizer", nullptr)) != 0) return false;
            if (kx_recognize_load(engine, path) == 0) return true;
            kx_fail(KESTRIX_E_MODEL, ERR_RECOGNIZER, path);
            return false;
        });
    // The swapper's family is kept across shutdown: an init that ends before its turn leaves it.
    char swap_type[sizeof engine.swap_type];
    memcpy(swap_type, engine.swap_type, sizeof swap_type);
    const size_t swap_step = steps.size();
    if (swap) {
        step([&] {
            char path[kPathSize];
            if (kx_build_model_path(engine, path, sizeof path, kx_swapper_filename(set.swapper)) != 0) return false;
            if (kx_swap_load(engine, path, kx_swapper_type(set.swapper)) == 0) return true;
            fail_with_hint(engine, ERR_SWAPPER, path, "swapper", kx_swapper_filename(set.swapper));
            return false;
        });
    } else if (faces) {
        step([] {
            kx_log(KESTRIX_LOG_INFO, "%s", LINE_LITE);
            return true;
        });
    }
    // Optional steps capture nothing of this call: a late one outlives it.
    auto optional = [&](const char *file, const char *missing_line, int (*load_model)(kx_engine &, const char *, bool),
                        const kx_model *late) {
        step([&engine, file, missing_line, load_model] {
            load_optional(engine, file, missing_line, load_model);
            return true;
        });
        steps.back().model = late;
        steps.back().late = late && (load & KESTRIX_LOAD_BACKGROUND);
    };
    if (faces && (load & KESTRIX_LOAD_ENHANCER))
        optional(kx_enhancer_filename(set.enhancer), LINE_NO_ENHANCER, kx_face_enhancer_load, nullptr);
    if (faces) {
        // The swap's masks are its last steps: these two may finish loading during the first job.
        optional(kestrix_model_file("occluder", nullptr), LINE_NO_OCCLUDER, kx_occluder_load, &engine.occluder);
        optional(kestrix_model_file("parser", nullptr), LINE_NO_PARSER, kx_parser_load, &engine.parser);
    }
    if (load & KESTRIX_LOAD_COLORIZER)
        optional(kestrix_model_file("colorizer", nullptr), LINE_NO_COLORIZER, kx_colorizer_load, nullptr);

    kx_load_steps_start(steps);
    size_t first_late = steps.size();
    bool ok = true;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].late) {
            first_late = std::min(first_late, i);
            continue;
        }
        kx_load_step_join(steps[i]);
        ok = ok && steps[i].ok;
    }
    if (!ok) {  // a failed init waits for every load it started
        for (size_t i = first_late; i < steps.size(); ++i) kx_load_step_join(steps[i]);
        first_late = steps.size();
    }
    for (size_t i = 0; i < first_late; ++i) {
        kx_load_step_hand_over(steps[i]);
        if (steps[i].ok) continue;
        // Init ends here; the swapper's family is kept across shutdown, and changes only when
        // the swapper's turn came.
        if (i < swap_step || !swap) memcpy(engine.swap_type, swap_type, sizeof swap_type);
        release_all(engine);
        return -1;
    }

    engine.initialized = true;
    engine.want_swap = swap;
    engine.load = load;
    std::string dir(model_dir);  // the caller's text, for the closing line however late
    auto closing = [&engine, dir, swap] {
        warn_mixed_stand_ins(engine);
        kx_log(KESTRIX_LOG_INFO, LINE_INITIALIZED, dir.c_str(), swap ? 1 : 0);
    };
    if (first_late == steps.size()) {
        closing();
        return 0;
    }
    // The late loads go on; their lines and those after them wait until they are in.
    engine.late.reset(new (std::nothrow) kx_late_loads);
    if (!engine.late) {  // nowhere to keep them: wait here
        for (size_t i = first_late; i < steps.size(); ++i) kx_load_step_join(steps[i]);
        for (size_t i = first_late; i < steps.size(); ++i) kx_log_replay(std::move(steps[i].lines));
        closing();
        return 0;
    }
    engine.late->steps = std::move(steps);  // the buffer moves, the running steps stay in place
    engine.late->joined = engine.late->written = first_late;
    engine.late->closing = closing;
    return 0;
}

// ---- job helpers -----------------------------------------------------------------------------

using image_ptr = kx_image_ptr;

const char *text_or_null(const char *s) { return s ? s : "(null)"; }

// Loads a job's input image, or sets `error_fmt` with the path.
image_ptr load_job_image(const kx_settings &set, const char *path, const char *error_fmt) {
    image_ptr image(kx_image_read(path, set.max_pixels));
    if (!image) {
        kx_fail(KESTRIX_E_ARGUMENT, error_fmt, text_or_null(path));
        kx_append_image_cause();  // why, after the path
    }
    return image;
}

// Saves a job's result, or sets the save error; 0 or -1.
int save_job_image(const kx_settings &set, const kx_image *image, const char *path) {
    const int result = kx_image_write(image, path, set.quality);
    if (result != 0) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_SAVE, text_or_null(path));
        kx_append_image_cause();
    }
    return result;
}

// The checks every face job makes first; 0 when it can run.
int check_faces(const kx_engine &engine, bool swap) {
    if (!engine.initialized) {
        kx_fail(KESTRIX_E_STATE, "%s", KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    if (!kx_model_loaded(engine.detector)) {
        kx_fail(KESTRIX_E_STATE, "%s", ERR_NO_FACE_MODELS);
        return -1;
    }
    if (swap && !engine.want_swap) {
        kx_fail(KESTRIX_E_STATE, "%s", KX_ERR_SWAP_UNAVAILABLE);
        return -1;
    }
    return 0;
}

bool image_ok(const kx_image *image, const char *role) {
    if (image && image->data && image->channels == 3 && image->width > 0 && image->height > 0) return true;
    kx_fail(KESTRIX_E_ARGUMENT, ERR_BAD_IMAGE, role);
    return false;
}

// ---- the file jobs -----------------------------------------------------------------------------

// A file swap choosing faces or sources through its job (a face of the target, a face of the
// source, a reference, several source photos, a face map).
bool job_chooses(const kestrix_job_params &p) {
    return p.face >= 0 || p.source_face != 0 || p.reference_path || p.source_count != 0 || p.map_count != 0;
}

// A swap job that asked for `enhance` restores the swapped faces too, when the engine has an
// enhancer; a picture in which the enhancer finds no face keeps its swap.
void restore_if_asked(kx_engine &engine, const kx_settings &set, const kestrix_job_params &p, image_ptr &work) {
    if (!p.enhance || !kx_model_loaded(engine.face_enhancer)) return;
    int faces = 0;
    image_ptr restored = kx_enhance_image(engine, set, work.get(), &faces);
    if (restored) work = std::move(restored);
}

// A job's image read beside the rest of the job, on a thread of its own (at once when no thread
// is free), with `then` run there on what it read. The read's failure waits for the caller's
// thread, which says it in the order of reading in turn.
class side_read {
public:
    side_read(const kx_settings &set, const char *path, const char *error_fmt,
              std::function<void(const kx_image *)> then = nullptr)
        : set_(set), path_(path), error_fmt_(error_fmt), then_(std::move(then)) {
        try {
            done_ = std::async(std::launch::async, [this] { run(); });
        } catch (const std::system_error &) {  // no thread to spare: it runs at finish()
        }
    }
    ~side_read() {
        if (done_.valid()) done_.wait();
    }
    side_read(const side_read &) = delete;
    side_read &operator=(const side_read &) = delete;

    // Waits for the read (once); false with its failure set on this thread.
    bool finish() {
        if (done_.valid()) done_.get();
        else run();
        if (image_) return true;
        kx_fail(code_, "%s", why_.c_str());
        return false;
    }
    const kx_image *image() const { return image_.get(); }

private:
    void run() {
        image_ = load_job_image(set_, path_, error_fmt_);
        if (!image_) {
            code_ = kestrix_error_code();
            why_ = kestrix_get_error();
        } else if (then_) {
            then_(image_.get());
        }
    }
    const kx_settings &set_;
    const char *path_;
    const char *error_fmt_;
    std::function<void(const kx_image *)> then_;
    image_ptr image_;
    int code_ = KESTRIX_OK;
    std::string why_;
    std::future<void> done_;
};

// The target read and its faces found on a thread of their own while the source is read and
// analysed here: neither needs the other, and a photo's decode is as long as a detection. The
// failure is the one reading them in turn gives: the source's first.
image_ptr swap_two_files(kx_engine &engine, const kx_settings &set, const char *source_path,
                         const char *target_path, int *count) {
    std::unique_ptr<kx_face_list> target_faces = kx_new_face_list();
    auto source_face = kx_new_face();
    if (!target_faces || !source_face) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    kx_face_pass pass;
    side_read target(set, target_path, ERR_LOAD_TARGET,
                     [&](const kx_image *image) { pass = kx_find_faces(engine, set, image, target_faces.get()); });
    image_ptr source = load_job_image(set, source_path, KX_ERR_LOAD_SOURCE);
    if (!source) return nullptr;  // its text is this thread's; the target's read ends unseen
    const int analysed = kx_analyse_best_face(engine, set, source.get(), source_face.get());
    if (!target.finish() || analysed != 0) return nullptr;
    return kx_swap_found(engine, set, source.get(), *source_face, target.image(), target_faces.get(), pass, count);
}

int swap_files(kx_engine &engine, const kx_settings &set, const char *source_path, const char *target_path,
               const char *output_path, const kestrix_job_params *job = nullptr) {
    if (check_faces(engine, true) != 0) return -1;
    const kestrix_job_params p = kx_job_copy(job);
    if (job_chooses(p)) {
        auto source = std::make_unique<kx_swap_source>();
        if (!source) {
            kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
            return -1;
        }
        // The target is read and its faces found while the sources are analysed; the target's
        // read failure still comes first, the detector's after the sources'.
        kx_target_faces found;
        side_read target(set, target_path, ERR_LOAD_TARGET,
                         [&](const kx_image *image) { found = kx_find_target_faces(engine, set, image); });
        const int sources = kx_swap_job_sources(engine, set, source_path, p, *source);
        if (!target.finish() || sources != 0) return -1;
        int count = 0;
        image_ptr work = kx_swap_image_with(engine, set, *source, target.image(), p.face, &count, &found);
        if (!work) return -1;
        restore_if_asked(engine, set, p, work);
        const int result = save_job_image(set, work.get(), output_path);
        kx_log(KESTRIX_LOG_INFO, LINE_FACE_SWAP, text_or_null(source_path), target_path, text_or_null(output_path),
               count);
        return result;
    }
    int count = 0;
    image_ptr work = swap_two_files(engine, set, source_path, target_path, &count);
    if (!work) return -1;
    restore_if_asked(engine, set, p, work);
    const int result = save_job_image(set, work.get(), output_path);
    kx_log(KESTRIX_LOG_INFO, LINE_FACE_SWAP, source_path, target_path, text_or_null(output_path), count);
    return result;
}

// A whole-frame file job: load, process, save, and its summary line once it got to saving.
template <class Process>
int frame_file_job(const kx_settings &set, const char *input_path, const char *output_path, Process process,
                   const char *line, float blend, int scale) {
    image_ptr image = load_job_image(set, input_path, ERR_LOAD_IMAGE);
    if (!image) return -1;
    image_ptr result = process(image.get());
    if (!result) return -1;
    const int rc = save_job_image(set, result.get(), output_path);
    if (scale) kx_log(KESTRIX_LOG_INFO, line, input_path, text_or_null(output_path), scale, blend);
    else kx_log(KESTRIX_LOG_INFO, line, input_path, text_or_null(output_path), blend);
    return rc;
}

}  // namespace

// ---- engine control and settings -------------------------------------------------------------

namespace {
template <class Change>
void change_settings(Change change) {
    kx_engine &engine = kx_default_engine();
    std::lock_guard<std::mutex> guard(engine.settings_lock);
    change(engine.settings);
}

// Reloads the model an option picks, on an engine that is running; the caller holds the engine
// exclusively. 0, or -1 with the error text (the engine keeps running without that model).
int reload_model(kx_engine &engine, const char *option) {
    if (!engine.initialized || !engine.rt) return 0;  // read at the next init
    const kx_settings set = kx_engine_settings(engine);
    char path[kPathSize];
    if (strcmp(option, "detector") == 0) {
        if (!(engine.load & KESTRIX_LOAD_DETECTOR)) return 0;
        return detector_available(engine, set.detector) ? 0 : -1;
    }
    if (strcmp(option, "swapper") == 0) {
        if (!engine.want_swap) return 0;
        if (kx_build_model_path(engine, path, sizeof path, kx_swapper_filename(set.swapper)) != 0) return -1;
        if (kx_swap_load(engine, path, kx_swapper_type(set.swapper)) != 0) {
            kx_fail(KESTRIX_E_MODEL, ERR_SWAPPER, path);
            return -1;
        }
        return 0;
    }
    if (!(engine.load & KESTRIX_LOAD_ENHANCER) || !(engine.load & KESTRIX_LOAD_DETECTOR)) return 0;
    kx_engine_release_model(engine, &engine.face_enhancer);
    load_optional(engine, kx_enhancer_filename(set.enhancer), LINE_NO_ENHANCER, kx_face_enhancer_load);
    return 0;
}

// One option of `engine`: parsed into a copy of its settings, stored, and for a model name on a
// running engine, that model loaded while no job runs.
int set_option(kx_engine &engine, const char *name, const char *value, bool reload) {
    const int index = kx_option_find(name);
    if (index < 0) {
        std::string names;
        for (int i = 0; i < kestrix_option_count(); ++i) names += (i ? ", " : "") + std::string(kestrix_option_name(i));
        kx_fail(KESTRIX_E_ARGUMENT, ERR_UNKNOWN_OPTION, name ? name : "(null)", names.c_str());
        return -1;
    }
    if (!kx_option_is_model(index) || !reload) {
        std::lock_guard<std::mutex> guard(engine.settings_lock);
        kx_settings set = engine.settings;
        if (kx_option_apply(index, value, set) != 0) return -1;
        engine.settings = set;
        return 0;
    }
    kx_log_hold lines;
    std::unique_lock<kx_lifecycle> hold(engine.lifecycle);  // no job may use the model being replaced
    kx_settings before;
    {
        std::lock_guard<std::mutex> guard(engine.settings_lock);
        before = engine.settings;
        kx_settings set = engine.settings;
        if (kx_option_apply(index, value, set) != 0) return -1;
        engine.settings = set;
    }
    if (reload_model(engine, name) == 0) return 0;
    // The new model did not load: the engine goes back to the one it had, and says why it failed.
    const int code = kestrix_error_code();
    const std::string text = kestrix_get_error();
    {
        std::lock_guard<std::mutex> guard(engine.settings_lock);
        engine.settings = before;
    }
    reload_model(engine, name);
    kx_fail(code, "%s", text.c_str());
    return -1;
}

// The compatibility setters keep their quiet way: a value out of range leaves the setting.
void set_quietly(const char *name, const char *value) {
    kx_engine &engine = kx_default_engine();
    const int index = kx_option_find(name);
    std::lock_guard<std::mutex> guard(engine.settings_lock);
    kx_settings set = engine.settings;
    if (kx_option_apply(index, value, set) == 0) engine.settings = set;
}
}  // namespace

extern "C" {

KX_API int kestrix_init(const char *model_dir) {
    return init_models(kx_default_engine(), model_dir, KESTRIX_LOAD_ALL);
}

KX_API int kestrix_init_lite(const char *model_dir, int want_swap) {
    return init_models(kx_default_engine(), model_dir, want_swap ? KESTRIX_LOAD_ALL : kLoadLite);
}

KX_API int kestrix_init_models(const char *model_dir, int load) {
    return init_models(kx_default_engine(), model_dir, load);
}

KX_API void kestrix_shutdown(void) {
    kx_engine &engine = kx_default_engine();
    kx_read_ahead_clear();
    kx_log_hold lines;
    std::unique_lock<kx_lifecycle> hold(engine.lifecycle);
    release_all(engine);
}

KX_API int kestrix_version_number(void) { return KESTRIX_VERSION_NUMBER; }

KX_API int kestrix_engine_set_option(kestrix_engine *handle, const char *name, const char *value) {
    return set_option(kx_engine_of(handle), name, value, true);
}

KX_API int kestrix_engine_get_option(kestrix_engine *handle, const char *name, char *buf, size_t size) {
    const int index = kx_option_find(name);
    if (index < 0) return set_option(kx_engine_of(handle), name, nullptr, false);  // the unknown-name text
    return kx_option_format(index, kx_engine_settings(kx_engine_of(handle)), buf, size);
}

// The name setters are read at the next init, as they always were.
KX_API void kestrix_set_detector(const char *name) {
    change_settings([&](kx_settings &s) { store_name(s.detector, name); });
}
KX_API void kestrix_set_swapper(const char *name) {
    change_settings([&](kx_settings &s) { store_name(s.swapper, name); });
}
KX_API void kestrix_set_enhancer(const char *name) {
    change_settings([&](kx_settings &s) { store_name(s.enhancer, name); });
}
KX_API void kestrix_set_detector_score(float score) {
    change_settings([&](kx_settings &s) { s.detector_score = score; });
}
KX_API void kestrix_set_enhancer_blend(float blend) {
    change_settings([&](kx_settings &s) { s.enhancer_blend = blend; });
}
KX_API void kestrix_set_mask_blur(float blur) {
    change_settings([&](kx_settings &s) { s.mask_blur = blur; });
}
KX_API void kestrix_set_mask_padding(int top, int right, int bottom, int left) {
    change_settings([&](kx_settings &s) { s.mask_padding = kx_mask_padding{top, right, bottom, left}; });
}
KX_API void kestrix_set_threads(int threads) {
    change_settings([&](kx_settings &s) { s.threads = threads > 0 ? threads : 0; });
}
KX_API void kestrix_set_image_quality(int quality) {
    set_quietly("quality", std::to_string(quality).c_str());
}
KX_API void kestrix_set_max_image_pixels(int64_t pixels) {
    set_quietly("max-pixels", std::to_string((long long)pixels).c_str());
}
KX_API void kestrix_set_video_encoder(const char *codec, int quality) {
    change_settings([&](kx_settings &s) {
        snprintf(s.codec, sizeof s.codec, "%s", codec ? codec : "");
        s.crf = quality < 0 ? -1 : quality;
    });
}
KX_API int kx_get_image_quality(void) { return kx_engine_settings(kx_default_engine()).quality; }
KX_API int64_t kx_get_max_image_pixels(void) { return kx_engine_settings(kx_default_engine()).max_pixels; }

// The image building blocks use the default engine's budget and quality.
KX_API kx_image *kx_image_load(const char *path) {
    kx_image *image = kx_image_read(path, kx_get_max_image_pixels());
    if (!image) {
        if (!path) kx_fail(KESTRIX_E_ARGUMENT, ERR_LOAD_IMAGE, "(null)");
        else kx_fail(kx_image_error_code(), "Failed to load image: %s: %s", path, kx_image_error());
    }
    return image;
}

KX_API int kx_image_save(const kx_image *image, const char *path) {
    const int rc = kx_image_write(image, path, kx_get_image_quality());
    if (rc != 0) {
        if (!path || !image) kx_fail(KESTRIX_E_ARGUMENT, ERR_SAVE, text_or_null(path));
        else kx_fail(kx_image_error_code(), "Failed to save output: %s: %s", path, kx_image_error());
    }
    return rc;
}

KX_API int kx_is_initialized(void) { return kx_default_engine().initialized ? 1 : 0; }
KX_API int kx_is_swap_available(void) {
    const kx_engine &e = kx_default_engine();
    return (e.initialized && e.want_swap) ? 1 : 0;
}
KX_API float kx_get_detector_score(void) { return kx_engine_settings(kx_default_engine()).detector_score; }
KX_API float kx_get_mask_blur(void) { return kx_engine_settings(kx_default_engine()).mask_blur; }
KX_API kx_mask_padding *kx_get_mask_padding(void) { return &kx_default_engine().settings.mask_padding; }
KX_API float kx_get_enhancer_blend(void) { return kx_engine_settings(kx_default_engine()).enhancer_blend; }

#define KX_STR2(x) #x
#define KX_STR(x) KX_STR2(x)
KX_API const char *kestrix_version(void) {
    return KX_STR(KESTRIX_VERSION_MAJOR) "." KX_STR(KESTRIX_VERSION_MINOR) "." KX_STR(KESTRIX_VERSION_PATCH);
}

KX_API void kestrix_set_log_callback(kestrix_log_fn callback, void *user) { kx_set_log_hook(callback, user); }

// ---- single-image jobs -------------------------------------------------------------------------

KX_API int face_swap(const char *source_path, const char *target_path, const char *output_path) {
    return kx_default_job([&](kx_engine &engine) {
        return swap_files(engine, kx_engine_settings(engine), source_path, target_path, output_path);
    });
}

KX_API int face_blend(const char *source_path, const char *target_path, const char *output_path) {
    kx_engine &engine = kx_default_engine();
    kx_job_guard hold(engine);
    kx_settings set = kx_engine_settings(engine);
    set.mask_blur = kBlendMaskBlur;  // for this call only
    return swap_files(engine, set, source_path, target_path, output_path);
}

KX_API int face_enhance(const char *input_path, const char *output_path) {
    return kx_default_job([&](kx_engine &engine) {
        return kx_enhance_file(engine, kx_engine_settings(engine), input_path, output_path);
    });
}

KX_API int frame_colorize(const char *input_path, const char *output_path, float blend) {
    return kx_default_job([&](kx_engine &engine) {
        return kx_colorize_file(engine, kx_engine_settings(engine), input_path, output_path, blend);
    });
}

KX_API int frame_upscale(const char *input_path, const char *output_path, int scale, float blend) {
    return kx_default_job([&](kx_engine &engine) {
        return kx_upscale_file(engine, kx_engine_settings(engine), input_path, output_path, scale, blend);
    });
}

// ---- engines as values and jobs in memory ------------------------------------------------------

KX_API void kestrix_params_init(kestrix_params *params) {
    if (!params) return;
    const kx_settings d;
    *params = kestrix_params{};
    params->size = sizeof *params;
    params->detector_score = d.detector_score;
    params->enhancer_blend = d.enhancer_blend;
    params->mask_blur = d.mask_blur;
    params->load = KESTRIX_LOAD_ALL;
}

KX_API kestrix_engine *kestrix_engine_new(const char *model_dir, const kestrix_params *params) {
    kestrix_params p;
    kestrix_params_init(&p);
    if (params) {
        // The record grew a size field first: anything smaller was not filled by our init.
        if (params->size < sizeof(size_t) || params->size > sizeof p) {
            kx_fail(KESTRIX_E_ARGUMENT, ERR_PARAMS_SIZE, params->size);
            return nullptr;
        }
        memcpy(&p, params, params->size);
    }
    if (p.load < 0 || p.load > (KESTRIX_LOAD_ALL | KESTRIX_LOAD_BACKGROUND)) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_BAD_LOAD, KESTRIX_LOAD_ALL | KESTRIX_LOAD_BACKGROUND, p.load);
        return nullptr;
    }
    std::unique_ptr<kx_engine> engine(new (std::nothrow) kx_engine);
    if (!engine) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // Every value goes through the option table, so the record is checked as set_option checks.
    kx_settings &s = engine->settings;
    char padding[64];
    snprintf(padding, sizeof padding, "%d,%d,%d,%d", p.mask_padding[0], p.mask_padding[1], p.mask_padding[2],
             p.mask_padding[3]);
    const std::string score = std::to_string(p.detector_score), blend = std::to_string(p.enhancer_blend),
                      blur = std::to_string(p.mask_blur);
    const std::pair<const char *, const char *> values[] = {
        {"detector", p.detector}, {"swapper", p.swapper}, {"enhancer", p.enhancer},
        {"score", std::isnan(p.detector_score) ? "nan" : score.c_str()},
        {"enhancer-blend", std::isnan(p.enhancer_blend) ? "nan" : blend.c_str()},
        {"mask-blur", std::isnan(p.mask_blur) ? "nan" : blur.c_str()}, {"mask-padding", padding}};
    for (const auto &v : values) {
        if (!v.second) continue;  // a null name: the default
        if (kx_option_apply(kx_option_find(v.first), v.second, s) != 0) return nullptr;
    }
    // The floats keep their exact bits (the text form above only checked them).
    s.detector_score = p.detector_score;
    s.enhancer_blend = p.enhancer_blend;
    s.mask_blur = p.mask_blur;
    s.threads = p.threads > 0 ? p.threads : 0;
    if (init_models(*engine, model_dir, p.load) != 0) return nullptr;
    return reinterpret_cast<kestrix_engine *>(engine.release());
}

KX_API int kestrix_read_ahead(kestrix_engine *handle, const char *path) {
    if (!path || !path[0]) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_READ_AHEAD_PATH);
        return -1;
    }
    if (kx_read_ahead_start(path, kx_engine_settings(kx_engine_of(handle)).max_pixels) == 0) return 0;
    kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
    return -1;
}

KX_API void kestrix_engine_free(kestrix_engine *handle) {
    if (!handle) return;
    kx_engine *engine = reinterpret_cast<kx_engine *>(handle);
    {
        kx_log_hold lines;
        std::unique_lock<kx_lifecycle> hold(engine->lifecycle);  // waits for running jobs
        kx_video_session_clear(*engine);
        release_all(*engine);
        engine->lifecycle.close();  // jobs still waiting to start are turned away
    }
    delete engine;
}

KX_API int kestrix_detect(kestrix_engine *handle, const kx_image *image, kx_face_list *faces) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok() || check_faces(engine, false) != 0 || !image_ok(image, "input")) return -1;
    if (!faces) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_BAD_IMAGE, "face list for the");
        return -1;
    }
    faces->count = 0;
    return kx_analyse_faces(engine, kx_engine_settings(engine), image, faces);
}

KX_API kx_image *kestrix_swap(kestrix_engine *handle, const kx_image *source, const kx_image *target) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok() || check_faces(engine, true) != 0 || !image_ok(source, "source") || !image_ok(target, "target"))
        return nullptr;
    int count = 0;
    return kx_swap_image(engine, kx_engine_settings(engine), source, target, &count).release();
}

KX_API kx_image *kestrix_blend(kestrix_engine *handle, const kx_image *source, const kx_image *target) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok() || check_faces(engine, true) != 0 || !image_ok(source, "source") || !image_ok(target, "target"))
        return nullptr;
    kx_settings set = kx_engine_settings(engine);
    set.mask_blur = kBlendMaskBlur;
    int count = 0;
    return kx_swap_image(engine, set, source, target, &count).release();
}

KX_API kx_image *kestrix_enhance(kestrix_engine *handle, const kx_image *image) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok() || check_faces(engine, false) != 0 || !image_ok(image, "input")) return nullptr;
    int count = 0;
    return kx_enhance_image(engine, kx_engine_settings(engine), image, &count).release();
}

KX_API kx_image *kestrix_colorize(kestrix_engine *handle, const kx_image *image, float blend) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok()) return nullptr;
    if (!engine.initialized) {
        kx_fail(KESTRIX_E_STATE, "%s", KX_ERR_NOT_INITIALIZED);
        return nullptr;
    }
    if (!image_ok(image, "input")) return nullptr;
    return kx_colorize_image(engine, image, blend).release();
}

KX_API kx_image *kestrix_upscale(kestrix_engine *handle, const kx_image *image, int scale, float blend) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok()) return nullptr;
    if (!engine.initialized) {
        kx_fail(KESTRIX_E_STATE, "%s", KX_ERR_NOT_INITIALIZED);
        return nullptr;
    }
    if (!image_ok(image, "input")) return nullptr;
    return kx_upscale_image(engine, image, scale, blend).release();
}

}  // extern "C"

// ---- file jobs on an engine, shared with the directory jobs ------------------------------------

int kx_enhance_file(kx_engine &engine, const kx_settings &set, const char *input_path, const char *output_path) {
    if (check_faces(engine, false) != 0) return -1;
    image_ptr image = load_job_image(set, input_path, ERR_LOAD_IMAGE);
    if (!image) return -1;
    int count = 0;
    image_ptr work = kx_enhance_image(engine, set, image.get(), &count);
    if (!work) return -1;
    const int result = save_job_image(set, work.get(), output_path);
    kx_log(KESTRIX_LOG_INFO, LINE_FACE_ENHANCE, input_path, text_or_null(output_path), count);
    return result;
}

int kx_colorize_file(kx_engine &engine, const kx_settings &set, const char *input_path, const char *output_path,
                     float blend) {
    if (!engine.initialized) {
        kx_fail(KESTRIX_E_STATE, "%s", KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    return frame_file_job(set, input_path, output_path,
                          [&](const kx_image *im) { return kx_colorize_image(engine, im, blend); },
                          LINE_COLORIZE, blend, 0);
}

int kx_upscale_file(kx_engine &engine, const kx_settings &set, const char *input_path, const char *output_path,
                    int scale, float blend) {
    if (!engine.initialized) {
        kx_fail(KESTRIX_E_STATE, "%s", KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    if (!kx_engine_upscaler(engine, scale)) return -1;  // before the input is read
    return frame_file_job(set, input_path, output_path,
                          [&](const kx_image *im) { return kx_upscale_image(engine, im, scale, blend); },
                          LINE_UPSCALE, blend, scale);
}

kx_image *kx_job_load(const kx_settings &set, const char *path) { return kx_image_read(path, set.max_pixels); }
int kx_job_save(const kx_settings &set, const kx_image *image, const char *path) {
    return kx_image_write(image, path, set.quality);
}

// ---- file jobs on an engine ------------------------------------------------------------------------

namespace {
// Runs a file job on `handle` with the engine's settings at its start; `blend` on for face_blend's edge.
template <class Job>
int engine_file_job(kestrix_engine *handle, const kestrix_job_params *params, const char *output,
                    std::initializer_list<const char *> inputs, Job job) {
    kx_engine &engine = kx_engine_of(handle);
    kx_job_guard hold(engine);
    if (!hold.ok() || kx_refuse_output_is_input(kx_job_copy(params), output, inputs) != 0) return -1;
    return job(engine, kx_engine_settings(engine));
}
}  // namespace

extern "C" {

KX_API int kestrix_swap_file(kestrix_engine *handle, const char *source_path, const char *target_path,
                             const char *output_path, const kestrix_job_params *job) {
    return engine_file_job(handle, job, output_path, {source_path, target_path},
                           [&](kx_engine &engine, const kx_settings &set) {
                               return swap_files(engine, set, source_path, target_path, output_path, job);
                           });
}

KX_API int kestrix_blend_file(kestrix_engine *handle, const char *source_path, const char *target_path,
                              const char *output_path, const kestrix_job_params *job) {
    return engine_file_job(handle, job, output_path, {source_path, target_path}, [&](kx_engine &engine, kx_settings set) {
        set.mask_blur = kBlendMaskBlur;
        return swap_files(engine, set, source_path, target_path, output_path, job);
    });
}

KX_API int kestrix_enhance_file(kestrix_engine *handle, const char *input_path, const char *output_path,
                                const kestrix_job_params *job) {
    return engine_file_job(handle, job, output_path, {input_path}, [&](kx_engine &engine, const kx_settings &set) {
        return kx_enhance_file(engine, set, input_path, output_path);
    });
}

KX_API int kestrix_colorize_file(kestrix_engine *handle, const char *input_path, const char *output_path,
                                 float blend, const kestrix_job_params *job) {
    return engine_file_job(handle, job, output_path, {input_path}, [&](kx_engine &engine, const kx_settings &set) {
        return kx_colorize_file(engine, set, input_path, output_path, blend);
    });
}

KX_API int kestrix_upscale_file(kestrix_engine *handle, const char *input_path, const char *output_path,
                                int scale, float blend, const kestrix_job_params *job) {
    return engine_file_job(handle, job, output_path, {input_path}, [&](kx_engine &engine, const kx_settings &set) {
        return kx_upscale_file(engine, set, input_path, output_path, scale, blend);
    });
}

}  // extern "C"

// Field order and widths of the public records are ABI: hosts in any language depend on them.
static_assert(sizeof(kx_image) == 24 && offsetof(kx_image, width) == 8 &&
                  offsetof(kx_image, height) == 12 && offsetof(kx_image, channels) == 16,
              "kx_image layout");
static_assert(sizeof(kx_affine) == 24, "kx_affine is six floats");
static_assert(sizeof(kx_mask_padding) == 16 && offsetof(kx_mask_padding, right) == 4 &&
                  offsetof(kx_mask_padding, bottom) == 8 && offsetof(kx_mask_padding, left) == 12,
              "kx_mask_padding layout");
static_assert(offsetof(kx_face, kps) == 16 && offsetof(kx_face, score) == 56 &&
                  offsetof(kx_face, landmarks68) == 60 && offsetof(kx_face, kps5) == 604 &&
                  offsetof(kx_face, embedding) == 644 && offsetof(kx_face, normed_embedding) == 2692 &&
                  offsetof(kx_face, reserved0) == 4740 && offsetof(kx_face, reserved1) == 4744 &&
                  sizeof(kx_face) == 4748,
              "kx_face layout");
static_assert(offsetof(kx_face_list, count) == 64 * sizeof(kx_face) &&
                  sizeof(kx_face_list) == 64 * sizeof(kx_face) + 4,
              "kx_face_list layout");
