// Engine: model directory, runtime API table, settings and error text; initialization with the
// load order of every model, shutdown, and the single-image jobs built on the modules.
#include <onnxruntime_c_api.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "internal.h"

namespace {

constexpr size_t kDirSize = 1024;      // model directory, at most 1023 characters
constexpr size_t kErrorSize = 1024;    // error text, at most 1023 characters
constexpr size_t kNameSize = 64;       // name settings, at most 63 characters
constexpr size_t kPathSize = 2048;     // model file paths
// GetApi returns null when the installed runtime is older than the API version asked for, and init
// then stops with ERR_NO_API. Raising this number therefore raises the oldest runtime the engine
// accepts.
constexpr int kApiVersion = 22;
constexpr int kDetectSide = 640;       // square input side of every detection
constexpr float kBlendMaskBlur = 0.5f; // face_blend's softer mask
// Room for the file chosen by the detector setting plus the three entries of `candidates`. If
// `candidates` grows, this must grow too, because the loop in detector_available stops at this
// count and would drop the last names.
constexpr size_t kMaxCandidates = 4;   // detector files tried at init
constexpr size_t kCandidateNameSize = 128;

char g_model_dir[kDirSize] = "";
// Filled by init_common before any model is loaded, then handed to each module's init. Shutdown
// leaves it set.
const OrtApi *g_api = nullptr;
// Init clears this text when it starts, but the jobs do not clear it on success, so it describes a
// failure only right after a call has returned one.
char g_error[kErrorSize] = "";
// The three model names are read only during init. Changing one later has no effect on the loaded
// models until the next init.
char g_detector_model[kNameSize] = "scrfd";
char g_swapper_model[kNameSize] = "uniface_256";
char g_enhancer_model[kNameSize] = "gfpgan_1.4";
// Unlike the model names, the numeric settings below are read while a job runs, so a new value
// applies from the next job without another init.
float g_detector_score = 0.3f;
float g_enhancer_blend = 0.8f;
float g_mask_blur = 0.3f;
kx_mask_padding g_mask_padding = {0, 0, 0, 0};
// Checked first by each single-image job. It becomes 1 at the very end of init_common and returns
// to 0 in kestrix_shutdown.
int g_initialized = 0;
int g_want_swap = 1;

// Error texts of this unit.
const char ERR_DIR_EMPTY[] = "model_dir is NULL or empty";
const char ERR_DIR_TOO_LONG[] = "model_dir is too long (%zu characters, at most %zu)";
const char ERR_NO_API[] = "Failed to get ONNX Runtime API";
// The file names are written out by hand here, so this text has to be edited together with
// DETECTOR_FILES and `candidates`.
const char ERR_NO_DETECTOR[] =
    "No face detector model found in %s (tried scrfd_2.5g.onnx, yoloface_8n.onnx, yunet_2023mar.onnx)";
const char ERR_RECOGNIZER[] = "Failed to load face recognizer: %s";
const char ERR_SWAPPER[] = "Failed to load face swapper: %s";
const char ERR_PATH_TOO_LONG[] = "Model path too long: %s/%s";
const char ERR_SERVER[] = "HTTP server not yet implemented";
const char ERR_LOAD_TARGET[] = "Failed to load target image: %s";
const char ERR_LOAD_IMAGE[] = "Failed to load image: %s";
const char ERR_NO_FACE_TARGET[] = "No face detected in target image";
const char ERR_NO_FACE[] = "No face detected in image";
const char ERR_SAVE[] = "Failed to save output: %s";
const char ERR_COLORIZE[] = "Colorization failed";
const char ERR_LOAD_UPSCALER[] = "Failed to load frame enhancer: %s";
const char ERR_UPSCALE[] = "Frame enhancement failed";
const char ERR_SCALE[] = "Unsupported scale: %d (use 2 or 4)";

// Standard-error lines of this unit.
const char LINE_NO_LANDMARKER[] = "[kestrix] Warning: 68-point landmarker not loaded (optional)\n";
const char LINE_LITE[] = "[kestrix] lite init: recognizer + swapper skipped\n";
const char LINE_NO_ENHANCER[] = "[kestrix] Warning: enhancer not loaded (optional)\n";
const char LINE_NO_OCCLUDER[] = "[kestrix] Warning: occluder not loaded (optional)\n";
const char LINE_NO_PARSER[] = "[kestrix] Warning: face_parser not loaded (optional)\n";
const char LINE_NO_COLORIZER[] = "[kestrix] Warning: DDColor colorizer not loaded (optional)\n";
const char LINE_DETECTOR[] = "[kestrix] detector loaded: %s\n";
const char LINE_INITIALIZED[] = "[kestrix] Initialized with model_dir: %s (swap=%d)\n";
const char LINE_FACE_SWAP[] = "[kestrix] face_swap: %s + %s \xE2\x86\x92 %s (%d faces)\n";
const char LINE_FACE_ENHANCE[] = "[kestrix] face_enhance: %s \xE2\x86\x92 %s (%d faces)\n";
const char LINE_COLORIZE[] = "[kestrix] frame_colorize: %s \xE2\x86\x92 %s (blend=%.0f%%)\n";
const char LINE_UPSCALE[] = "[kestrix] frame_upscale: %s \xE2\x86\x92 %s (%dx, blend=%.0f%%)\n";

// Fixed model files.
const char FILE_LANDMARKER[] = "2dfan4.onnx";
const char FILE_RECOGNIZER[] = "arcface_w600k_r50.onnx";
const char FILE_OCCLUDER[] = "face_occluder.onnx";
const char FILE_PARSER[] = "face_parser.onnx";
const char FILE_COLORIZER[] = "ddcolor.onnx";
const char FILE_UPSCALER_X2[] = "real_esrgan_x2.onnx";
const char FILE_UPSCALER_X4[] = "real_esrgan_x4.onnx";

// One row of a lookup table: the name a host passes to a setter, and the file under the model
// directory that it selects.
struct name_map {
    const char *setting;
    const char *file;
};

// Row order matters in these three tables, since the first row also serves unknown, empty and null
// names. Each first row matches the initial value of its setting, so an unknown name gives the
// same model as no setting at all.
const name_map DETECTOR_FILES[] = {
    {"scrfd", "scrfd_2.5g.onnx"}, {"yoloface", "yoloface_8n.onnx"}, {"yunet", "yunet_2023mar.onnx"}};
const name_map SWAPPER_FILES[] = {{"uniface_256", "uniface_256.onnx"},
                                  {"inswapper_128", "inswapper_128.onnx"},
                                  {"inswapper_128_fp16", "inswapper_128_fp16.onnx"},
                                  {"blendswap_256", "blendswap_256.onnx"},
                                  {"simswap_256", "simswap_256.onnx"}};
const name_map ENHANCER_FILES[] = {{"gfpgan_1.4", "gfpgan_1.4.onnx"},
                                   {"gfpgan_1.3", "gfpgan_1.3.onnx"},
                                   {"gfpgan_1.2", "gfpgan_1.2.onnx"},
                                   {"restoreformer_plus_plus", "restoreformer_plus_plus.onnx"}};
// Each entry is searched for inside the swapper setting by kx_swapper_type, in this order. The
// text found is what kx_swap_init receives as the model type.
const char *const SWAPPER_TYPES[] = {"uniface", "inswapper", "blendswap", "simswap"};
// Fallback order for the detector. The closing nullptr ends the loop in detector_available and has
// to stay last.
const char *const candidates[] = {"scrfd_2.5g.onnx", "yoloface_8n.onnx", "yunet_2023mar.onnx", nullptr};

// Taking the table by reference lets the compiler deduce N, so each table can have its own length
// without a count or end marker. The match is exact and case-sensitive: "yunet" finds its row,
// "YuNet" gets the first one. The result points at a string literal, so callers neither free it
// nor see null.
template <size_t N>
const char *lookup(const name_map (&table)[N], const char *setting) {
    for (const name_map &m : table)
        if (setting && strcmp(setting, m.setting) == 0) return m.file;
    return table[0].file;  // unknown names fall back to the first entry
}

// The single writer of formatted error text, shared by set_error and kx_set_error. It consumes
// `ap`, but va_start and va_end stay with the caller. Text beyond 1023 characters is cut and still
// terminated by vsnprintf.
void vset_error(const char *fmt, va_list ap) {
    char text[kErrorSize];  // formatted apart, so the old text may be an argument
    vsnprintf(text, sizeof text, fmt, ap);
    memcpy(g_error, text, sizeof text);
}

// The attribute makes the compiler check arguments against the format, with the format as
// parameter 1 and the values starting at parameter 2.
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vset_error(fmt, ap);
    va_end(ap);
}

// Copies a setting into its fixed buffer. strncpy adds no terminator to a name of 63 characters or
// more, but byte 64 is never written and keeps the zero of its static initialization. A null name
// is stored as empty, which lookup resolves to the first table row.
void store_name(char (&buf)[kNameSize], const char *name) {
    strncpy(buf, name ? name : "", kNameSize - 1);  // zero-fills the rest of the 63 bytes
}

// Joins the model directory and a file name, returning 0, or -1 with the error text set. With a
// kPathSize buffer the longest directory still leaves ample room: 1023 + 1 for the slash + 1023
// for the file makes 2047 characters, plus the terminator.
int build_model_path(char *buf, size_t size, const char *file) {
    const int n = snprintf(buf, size, "%s/%s", g_model_dir, file);
    // snprintf returns the length it wanted to write, so n equal to size already means the last
    // character was lost. A cut path could name another file and is refused.
    if (n < 0 || (size_t)n >= size) {
        set_error(ERR_PATH_TOO_LONG, g_model_dir, file);
        return -1;
    }
    return 0;
}

// Does more than test: it loads the first detector that works and leaves it loaded for the jobs.
// The file chosen by the setting goes first, then the entries of `candidates` that differ from it.
// With "yoloface" the order is yoloface_8n, scrfd_2.5g, yunet_2023mar. Returns 1 on success, or 0
// with the error text set.
int detector_available() {
    char list[kMaxCandidates][kCandidateNameSize];
    size_t count = 0;
    snprintf(list[count++], kCandidateNameSize, "%s", kx_detector_filename(g_detector_model));
    // Comparing with list[0] is enough to avoid trying a file twice, since the names in
    // `candidates` are themselves distinct.
    for (size_t i = 0; candidates[i] && count < kMaxCandidates; ++i)
        if (strcmp(candidates[i], list[0]) != 0)
            snprintf(list[count++], kCandidateNameSize, "%s", candidates[i]);
    for (size_t i = 0; i < count; ++i) {
        char path[kPathSize];
        if (build_model_path(path, sizeof path, list[i]) != 0) continue;
        if (kx_detect_init(path, g_api) == 0) {
            fprintf(stderr, LINE_DETECTOR, list[i]);
            return 1;
        }
    }
    // Replaces any text left by a single attempt, so the host reads one message covering the whole
    // search.
    set_error(ERR_NO_DETECTOR, g_model_dir);
    return 0;
}

// Inits an optional module from the model directory; 0 when it loaded.
int init_optional(const char *file, int (*init)(const char *, const OrtApi *)) {
    char path[kPathSize];
    if (build_model_path(path, sizeof path, file) != 0) return -1;
    return init(path, g_api);
}

// Releases every module, including the upscaler that frame_upscale loads on demand. The landmarker
// borrows the detector's runtime environment, so the detector must go after it. It also runs
// during init, when some or all modules may not be loaded.
void release_models() {
    kx_frame_enhancer_shutdown();
    kx_colorizer_shutdown();
    kx_occluder_shutdown();
    kx_parser_shutdown();
    kx_enhance_shutdown();
    kx_swap_shutdown();
    kx_recognize_shutdown();
    kx_landmark68_shutdown();
    kx_detect_shutdown();
}

// Shared body of both init functions. The detector is required; the recognizer and swapper are
// required only when want_swap is set; every other model merely logs a warning when it fails to
// load. Returns 0, or -1 with the error text set.
int init_common(const char *model_dir, int want_swap) {
    g_error[0] = '\0';
    if (!model_dir || !model_dir[0]) {
        set_error(ERR_DIR_EMPTY);
        return -1;
    }
    const size_t dir_len = strlen(model_dir);
    if (dir_len >= kDirSize) {  // a cut directory would load models from somewhere else
        set_error(ERR_DIR_TOO_LONG, dir_len, kDirSize - 1);
        return -1;
    }
    // The extra byte copies the terminator. The check above limits dir_len to 1023, so at most
    // 1024 bytes are written, exactly the buffer size. build_model_path reads this copy, so it
    // must be in place before the first model is loaded.
    memcpy(g_model_dir, model_dir, dir_len + 1);

    const OrtApiBase *base = OrtGetApiBase();
    // OrtGetApiBase is the runtime's entry point, and GetApi yields the function table through
    // which all other runtime calls go.
    g_api = (base && base->GetApi) ? base->GetApi(kApiVersion) : nullptr;
    if (!g_api) {
        set_error(ERR_NO_API);
        return -1;
    }
    // Models left by an earlier init (successful or not) are released rather than leaked.
    release_models();

    // The detector comes before the landmarker because the landmarker uses the detector's
    // environment. The error text was already set by the call.
    if (!detector_available()) return -1;

    if (init_optional(FILE_LANDMARKER, kx_landmark68_init) != 0) fputs(LINE_NO_LANDMARKER, stderr);

    // A swap needs both models: the recognizer describes the source face and the swapper draws it
    // onto the target. Either one failing ends init, while a lite init skips both and leaves
    // detection, enhancement and frame jobs usable.
    if (want_swap) {
        char path[kPathSize];
        if (build_model_path(path, sizeof path, FILE_RECOGNIZER) != 0) return -1;
        if (kx_recognize_init(path, g_api) != 0) {
            set_error(ERR_RECOGNIZER, path);
            return -1;
        }
        if (build_model_path(path, sizeof path, kx_swapper_filename(g_swapper_model)) != 0) return -1;
        // File and type both derive from the same setting. For "inswapper_128_fp16" the file is
        // inswapper_128_fp16.onnx and the type is "inswapper".
        if (kx_swap_init(path, kx_swapper_type(g_swapper_model), g_api) != 0) {
            set_error(ERR_SWAPPER, path);
            return -1;
        }
    } else {
        fputs(LINE_LITE, stderr);
    }

    if (init_optional(kx_enhancer_filename(g_enhancer_model), kx_enhance_init) != 0)
        fputs(LINE_NO_ENHANCER, stderr);
    if (init_optional(FILE_OCCLUDER, kx_occluder_init) != 0) fputs(LINE_NO_OCCLUDER, stderr);
    if (init_optional(FILE_PARSER, kx_parser_init) != 0) fputs(LINE_NO_PARSER, stderr);
    if (init_optional(FILE_COLORIZER, kx_colorizer_init) != 0) fputs(LINE_NO_COLORIZER, stderr);

    // Written last, so a first init that fails part-way leaves the flag at 0 and the jobs keep
    // refusing to run.
    g_initialized = 1;
    g_want_swap = want_swap;
    fprintf(stderr, LINE_INITIALIZED, model_dir, want_swap);
    return 0;
}

// Lets unique_ptr release images through kx_image_free, so the early returns in the jobs need no
// cleanup code of their own.
struct image_deleter {
    void operator()(kx_image *im) const { kx_image_free(im); }
};
using image_ptr = std::unique_ptr<kx_image, image_deleter>;

// Passing a null pointer to a %s conversion is undefined, so paths that may be null go through
// here before being printed.
const char *text_or_null(const char *s) { return s ? s : "(null)"; }

// Loads a job's input image, or sets `error_fmt` with the path.
image_ptr load_job_image(const char *path, const char *error_fmt) {
    image_ptr image(kx_image_load(path));
    if (!image) {
        set_error(error_fmt, text_or_null(path));
        // The cause is added to the text just set, so this call has to come after set_error.
        kx_append_image_cause();  // why, after the path
    }
    return image;
}

// Saves a job's result, or sets the save error; 0 or -1.
int save_job_image(const kx_image *image, const char *path) {
    const int result = kx_image_save(image, path);
    if (result != 0) {
        // Must precede the cause, as in load_job_image. The nonzero result of the save is passed
        // on unchanged and becomes the job's return value.
        set_error(ERR_SAVE, text_or_null(path));
        kx_append_image_cause();
    }
    return result;
}

// A whole-frame job: load, process, save. `reached_save` tells whether it got as far as saving,
// where the job writes its summary line whatever the result.
int frame_job(const char *input_path, const char *output_path,
              kx_image *(*process)(const kx_image *, float), float blend, const char *fail_text,
              bool *reached_save) {
    *reached_save = false;
    image_ptr image = load_job_image(input_path, ERR_LOAD_IMAGE);
    if (!image) return -1;
    // The processing function returns a new image, which `result` now owns, or null on failure.
    // The input stays owned by `image`, so both are freed on every path out.
    image_ptr result(process(image.get(), blend));
    if (!result) {
        // Going through "%s" keeps a percent sign in fail_text from being read as a conversion.
        set_error("%s", fail_text);
        return -1;
    }
    *reached_save = true;
    return save_job_image(result.get(), output_path);
}

// Face lists are about 300 KB each: kept off the host thread's stack.
std::unique_ptr<kx_face_list> new_face_list() {
    // The nothrow form yields null when memory runs out, which the jobs turn into
    // KX_ERR_OUT_OF_MEMORY instead of letting an exception cross the C interface. The faces are to
    // be read only after kx_detect_faces has filled the list.
    return std::unique_ptr<kx_face_list>(new (std::nothrow) kx_face_list);
}

}  // namespace

// ---- internal accessors ----------------------------------------------------------------------

const char KX_ERR_NOT_INITIALIZED[] = "Not initialized \xE2\x80\x94 call kestrix_init() first";
const char KX_ERR_SWAP_UNAVAILABLE[] =
    "Face swap is not available \xE2\x80\x94 engine was initialized with "
    "kestrix_init_lite(want_swap=0); no recognizer/swapper loaded";
const char KX_ERR_LOAD_SOURCE[] = "Failed to load source image: %s";
const char KX_ERR_NO_FACE_SOURCE[] = "No face detected in source image";
const char KX_ERR_OUT_OF_MEMORY[] = "Out of memory";

const OrtApi *kx_engine_api(void) { return g_api; }
const char *kx_engine_model_dir(void) { return g_model_dir; }
// Gives other modules the same path rule and error text as init. It uses the directory of the
// latest init call that passed the directory checks.
int kx_build_model_path(char *buf, size_t size, const char *file) {
    return build_model_path(buf, size, file);
}
const char *kx_detector_filename(const char *setting) { return lookup(DETECTOR_FILES, setting); }
const char *kx_swapper_filename(const char *setting) { return lookup(SWAPPER_FILES, setting); }
const char *kx_enhancer_filename(const char *setting) { return lookup(ENHANCER_FILES, setting); }
// Searches for a type name inside the setting instead of comparing whole names, so variants share
// one type: "inswapper_128" and "inswapper_128_fp16" both give "inswapper". Null or unmatched
// settings give "uniface", in line with the first row of SWAPPER_FILES.
const char *kx_swapper_type(const char *setting) {
    for (const char *type : SWAPPER_TYPES)
        if (setting && strstr(setting, type)) return type;
    return SWAPPER_TYPES[0];
}

// ---- engine control and settings -------------------------------------------------------------

extern "C" {

KX_API int kestrix_init(const char *model_dir) { return init_common(model_dir, 1); }

// Any nonzero want_swap becomes 1, so the stored flag and the logged value are plain 0 or 1.
KX_API int kestrix_init_lite(const char *model_dir, int want_swap) {
    return init_common(model_dir, want_swap ? 1 : 0);
}

// Only the models and the initialized flag are dropped. Model names, numeric settings and the
// error text survive, so a later init loads the same choice of models.
KX_API void kestrix_shutdown(void) {
    release_models();
    g_initialized = 0;
}

// Returns the live buffer, not a copy. The host must not free it, and should copy the text if it
// needs it after another engine call, since the next error overwrites it in place.
KX_API const char *kestrix_get_error(void) { return g_error; }

KX_API void kestrix_set_detector(const char *name) { store_name(g_detector_model, name); }
KX_API void kestrix_set_swapper(const char *name) { store_name(g_swapper_model, name); }
KX_API void kestrix_set_enhancer(const char *name) { store_name(g_enhancer_model, name); }
// Stored as given, without clamping. The jobs pass the value on to kx_detect_faces for the source
// and the target alike.
KX_API void kestrix_set_detector_score(float score) { g_detector_score = score; }
KX_API void kestrix_set_enhancer_blend(float blend) { g_enhancer_blend = blend; }
KX_API void kestrix_set_mask_blur(float blur) { g_mask_blur = blur; }
KX_API void kestrix_set_mask_padding(int top, int right, int bottom, int left) {
    g_mask_padding = kx_mask_padding{top, right, bottom, left};
}

KX_API int kx_is_initialized(void) { return g_initialized; }
// Needs both flags, because g_want_swap starts at 1 and keeps its value after a shutdown; alone it
// says nothing about loaded models.
KX_API int kx_is_swap_available(void) { return (g_initialized && g_want_swap) ? 1 : 0; }
KX_API float kx_get_detector_score(void) { return g_detector_score; }
KX_API float kx_get_mask_blur(void) { return g_mask_blur; }
// Hands out the setting itself rather than a copy, so a write through this pointer changes the
// padding used by later jobs.
KX_API kx_mask_padding *kx_get_mask_padding(void) { return &g_mask_padding; }
KX_API float kx_get_enhancer_blend(void) { return g_enhancer_blend; }

// Lets other modules set the same text that kestrix_get_error returns. The current error text may
// be passed as an argument, because formatting finishes before the old text is overwritten.
KX_API void kx_set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vset_error(fmt, ap);
    va_end(ap);
}

KX_API int face_start_server(int /*port*/) {
    set_error(ERR_SERVER);
    return -1;
}

KX_API void face_stop_server(void) {}

// ---- single-image jobs -------------------------------------------------------------------------

KX_API int face_swap(const char *source_path, const char *target_path, const char *output_path) {
    if (!g_initialized) {
        set_error(KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    // A lite engine is initialized but has neither recognizer nor swapper, so it gets its own
    // message rather than the "not initialized" one.
    if (!g_want_swap) {
        set_error(KX_ERR_SWAP_UNAVAILABLE);
        return -1;
    }
    image_ptr source = load_job_image(source_path, KX_ERR_LOAD_SOURCE);
    if (!source) return -1;
    image_ptr target = load_job_image(target_path, ERR_LOAD_TARGET);
    if (!target) return -1;
    auto source_faces = new_face_list();
    auto target_faces = new_face_list();
    if (!source_faces || !target_faces) {
        set_error(KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // Zero faces and a negative result are treated alike and end the job with the same message.
    if (kx_detect_faces(source.get(), kDetectSide, source_faces.get(), g_detector_score) <= 0) {
        set_error(KX_ERR_NO_FACE_SOURCE);
        return -1;
    }
    // Only the first face in the detector's list is used as the source, however many the source
    // image holds.
    kx_face *source_face = &source_faces->faces[0];
    kx_detect_landmark68(source.get(), source_face);
    // Works on the same record that kx_swap_face receives below, so it has to run before the loop.
    // One call is enough for all target faces.
    kx_recognize_face(source.get(), source_face);

    const int count = kx_detect_faces(target.get(), kDetectSide, target_faces.get(), g_detector_score);
    if (count <= 0) {
        set_error(ERR_NO_FACE_TARGET);
        return -1;
    }
    // The swaps accumulate in a copy, which leaves `target` unchanged for the landmark calls in
    // the loop.
    image_ptr work(kx_image_clone(target.get()));
    for (int i = 0; i < count && work; ++i) {
        kx_face *face = &target_faces->faces[i];
        kx_detect_landmark68(target.get(), face);  // landmarks from the untouched target
        // Each swap starts from the result of the previous one, so all faces end up in one image.
        // A null result skips that face: with three faces and a failure on the second, the output
        // carries the first and third. reset frees the previous image once its replacement exists.
        kx_image *swapped = kx_swap_face(source_face, face, work.get(), source.get(),
                                         &g_mask_padding, g_mask_blur);
        if (swapped) work.reset(swapped);
    }
    const int result = save_job_image(work.get(), output_path);
    work.reset();
    source.reset();
    target.reset();
    // Written even when saving failed. `count` is the number of faces detected in the target,
    // including any whose swap was skipped.
    fprintf(stderr, LINE_FACE_SWAP, source_path, target_path, text_or_null(output_path), count);
    return result;
}

KX_API int face_blend(const char *source_path, const char *target_path, const char *output_path) {
    // face_swap reads the blur from the shared setting, so it is changed for this one call and put
    // back afterwards. face_swap reports failures by return value, so the restore below also runs
    // when the job fails.
    const float saved = g_mask_blur;
    g_mask_blur = kBlendMaskBlur;
    const int result = face_swap(source_path, target_path, output_path);
    g_mask_blur = saved;
    return result;
}

KX_API int face_enhance(const char *input_path, const char *output_path) {
    if (!g_initialized) {
        set_error(KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    // This job has no check for g_want_swap, since it uses neither the recognizer nor the swapper
    // and so works after a lite init.
    image_ptr image = load_job_image(input_path, ERR_LOAD_IMAGE);
    if (!image) return -1;
    auto faces = new_face_list();
    if (!faces) {
        set_error(KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const int count = kx_detect_faces(image.get(), kDetectSide, faces.get(), g_detector_score);
    if (count <= 0) {
        set_error(ERR_NO_FACE);
        return -1;
    }
    image_ptr work(kx_image_clone(image.get()));
    for (int i = 0; i < count && work; ++i) {
        kx_face *face = &faces->faces[i];
        kx_detect_landmark68(image.get(), face);
        // Follows the pattern of face_swap: landmarks come from the untouched input, restorations
        // build up in `work`, and a face that yields null keeps its pixels from the previous step.
        kx_image *restored = kx_enhance_face(face, work.get(), &g_mask_padding, g_enhancer_blend,
                                             g_mask_blur);
        if (restored) work.reset(restored);
    }
    const int result = save_job_image(work.get(), output_path);
    work.reset();
    image.reset();
    fprintf(stderr, LINE_FACE_ENHANCE, input_path, text_or_null(output_path), count);
    return result;
}

KX_API int frame_colorize(const char *input_path, const char *output_path, float blend) {
    if (!g_initialized) {
        set_error(KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    bool reached_save = false;
    const int result = frame_job(input_path, output_path, kx_colorize_frame, blend, ERR_COLORIZE,
                                 &reached_save);
    // The summary line follows any save attempt, even a failed one. Load and processing failures
    // leave reached_save false and print nothing here.
    if (reached_save) fprintf(stderr, LINE_COLORIZE, input_path, text_or_null(output_path), blend);
    return result;
}

KX_API int frame_upscale(const char *input_path, const char *output_path, int scale, float blend) {
    if (!g_initialized) {
        set_error(KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    // The output geometry follows the scale, so it must be the model's own factor.
    if (scale != 2 && scale != 4) {
        set_error(ERR_SCALE, scale);
        return -1;
    }
    char path[kPathSize];
    if (build_model_path(path, sizeof path, scale == 4 ? FILE_UPSCALER_X4 : FILE_UPSCALER_X2) != 0)
        return -1;
    // The upscaler is not loaded by init but on each call, since the scale decides the file. The
    // model of the previous call is released first, and the new one stays loaded until the next
    // upscale, init or shutdown.
    kx_frame_enhancer_shutdown();
    if (kx_frame_enhancer_init(path, scale, g_api) != 0) {
        // Set after the init call, so this message with the full path is the one the host reads.
        set_error(ERR_LOAD_UPSCALER, path);
        return -1;
    }
    bool reached_save = false;
    const int result = frame_job(input_path, output_path, kx_enhance_frame, blend, ERR_UPSCALE,
                                 &reached_save);
    if (reached_save)
        fprintf(stderr, LINE_UPSCALE, input_path, text_or_null(output_path), scale, blend);
    return result;
}

}  // extern "C"

// Field order and widths of the public records are ABI: hosts in any language depend on them.
static_assert(sizeof(kx_image) == 24 && offsetof(kx_image, width) == 8 &&
                  offsetof(kx_image, height) == 12 && offsetof(kx_image, channels) == 16,
              "kx_image layout");
// Six 4-byte floats make the 24 bytes.
static_assert(sizeof(kx_affine) == 24, "kx_affine is six floats");
static_assert(sizeof(kx_mask_padding) == 16 && offsetof(kx_mask_padding, right) == 4 &&
                  offsetof(kx_mask_padding, bottom) == 8 && offsetof(kx_mask_padding, left) == 12,
              "kx_mask_padding layout");
// The offsets leave no gaps. landmarks68 starts at 60 and takes 68 x 2 floats, or 544 bytes, so
// kps5 starts at 604; its 40 bytes lead to 644. Each embedding takes 2048 bytes, or 512 floats,
// giving 2692 and then 4740. Inserting or widening a field shifts all that follow and breaks the
// build here.
static_assert(offsetof(kx_face, kps) == 16 && offsetof(kx_face, score) == 56 &&
                  offsetof(kx_face, landmarks68) == 60 && offsetof(kx_face, kps5) == 604 &&
                  offsetof(kx_face, embedding) == 644 && offsetof(kx_face, normed_embedding) == 2692 &&
                  offsetof(kx_face, reserved0) == 4740 && offsetof(kx_face, reserved1) == 4744 &&
                  sizeof(kx_face) == 4748,
              "kx_face layout");
// The count sits behind the array: 64 x 4748 = 303872 bytes, then 4 for the count, 303876 in
// total. Changing the capacity of 64 would move the count for every host.
static_assert(offsetof(kx_face_list, count) == 64 * sizeof(kx_face) &&
                  sizeof(kx_face_list) == 64 * sizeof(kx_face) + 4,
              "kx_face_list layout");
