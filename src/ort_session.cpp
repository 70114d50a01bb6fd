// Model-session plumbing: the one place that creates ONNX Runtime sessions, runs inferences
// and releases runtime objects. Owns the table of every model module's diagnostic lines.
#include "ort_session.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Indexed directly by kx_module_id, so the rows must stay in the order of the enumerators. A null
// entry means that failure prints nothing. The failure texts handed to report receive exactly one
// string, the runtime's message, so they may hold a single %s and no other conversion. The second
// column names the environment in CreateEnv.
const kx_module_lines KX_MODULE_LINES[KX_MOD_COUNT] = {
    // KX_MOD_DETECT
    {"[face_detect]", "face_detect", "[face_detect] CreateEnv failed: %s\n", "[face_detect] CreateMemoryInfo failed\n",
     "[face_detect] Load model failed: %s\n", "[face_detect] Detector loaded: %s\n",
     "[face_detect] CreateTensor failed: %s\n", "[face_detect] Run failed: %s\n"},
    // KX_MOD_LM68: borrows the detector's environment; tensor and run failures are silent
    {"[landmark68]", nullptr, nullptr, nullptr, "[landmark68] Load model failed: %s\n",
     "[landmark68] Landmarker loaded: %s\n", nullptr, nullptr},
    // KX_MOD_RECOGNIZE
    {"[recognize]", nullptr, nullptr, nullptr, "[recognize] Load model failed: %s\n",
     "[recognize] Recognizer loaded: %s\n", nullptr, "[recognize] Run failed: %s\n"},
    // KX_MOD_SWAP
    {"[face_swap]", "face_swap", "[face_swap] CreateEnv failed: %s\n", nullptr, "[face_swap] Load model failed: %s\n",
     "[face_swap] Swapper loaded: %s (type=%s)\n", nullptr, "[face_swap] Run failed: %s\n"},
    // KX_MOD_FACE_ENHANCE
    {"[face_enhance]", "face_enhance", nullptr, nullptr, "[face_enhance] Load model failed: %s\n",
     "[face_enhance] Enhancer loaded: %s\n", nullptr, "[face_enhance] Run failed: %s\n"},
    // KX_MOD_OCCLUDER
    {"[face_occluder]", "face_occluder", nullptr, nullptr, "[face_occluder] Load model failed: %s\n",
     "[face_occluder] Loaded: %s\n", nullptr, "[face_occluder] Run failed: %s\n"},
    // KX_MOD_PARSER
    {"[face_parser]", "face_parser", nullptr, nullptr, "[face_parser] Load model failed: %s\n",
     "[face_parser] Loaded: %s\n", nullptr, "[face_parser] Run failed: %s\n"},
    // KX_MOD_COLORIZER
    {"[colorizer]", "frame_colorizer", "[colorizer] CreateEnv failed: %s\n", "[colorizer] CreateMemoryInfo failed\n",
     "[colorizer] Load model failed: %s\n", "[colorizer] Loaded: %s\n",
     "[colorizer] CreateTensor failed: %s\n", "[colorizer] Run failed: %s\n"},
    // KX_MOD_FRAME_ENHANCE
    {"[frame_enhancer]", "frame_enhancer", "[frame_enhancer] CreateEnv failed: %s\n",
     "[frame_enhancer] CreateMemoryInfo failed\n", "[frame_enhancer] Load model failed: %s\n",
     "[frame_enhancer] Loaded: %s (scale=%d)\n", "[frame_enhancer] CreateTensor failed: %s\n",
     "[frame_enhancer] Run failed: %s\n"},
};

// Formats for kx_diag, which puts the module's tag in front, so they carry none themselves. Counts
// are 64-bit and must be cast to long long by the caller to match %lld on every platform.
const char KX_LINE_OUTPUT_SHORT[] = "Output %d has %lld values, expected at least %lld\n";
const char KX_LINE_INPUT_UNBOUND[] = "Model input \"%s\" is not one this module provides\n";
const char KX_LINE_OUTPUT_NOT_FLOAT[] = "Output %d has element type %d, not float\n";
const char KX_LINE_INPUT_TOO_LARGE[] = "Model input %d declares %lld x %lld, larger than %d on a side\n";

namespace {

// The last line a module wrote, kept so a job can name the reason its model step failed.
char g_last_line[1024] = "";

// Keeps one line for the whole process, each new line replacing the last. The trailing newline is
// dropped so the text can be placed inside another message, and lines beyond 1023 characters are
// cut.
void remember_line(const char *line) {
    snprintf(g_last_line, sizeof g_last_line, "%s", line);
    const size_t n = strlen(g_last_line);
    if (n > 0 && g_last_line[n - 1] == '\n') g_last_line[n - 1] = '\0';
}

}  // namespace

// Formats the message first and adds the module tag second, so callers pass only their own
// arguments. The full line is both remembered and written to standard error. `fmt` should end in a
// newline, as none is added here.
void kx_diag(kx_module_id id, const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    char full[1100];
    snprintf(full, sizeof full, "%s %s", KX_MODULE_LINES[id].tag, line);
    remember_line(full);
    fputs(full, stderr);
}

// Returns the live buffer, which the next diagnostic overwrites. Clearing it before a model step
// lets a caller tell a fresh reason from an older one: an empty string then means no line has been
// remembered since.
const char *kx_last_model_line(void) { return g_last_line; }
void kx_clear_model_line(void) { g_last_line[0] = '\0'; }

namespace {

// When set, kx_session_run takes its outputs from this function instead of running the model.
// Null, the initial value, selects real inference.
kx_output_source g_output_source = nullptr;

constexpr int kLogWarning = 2;          // ORT_LOGGING_LEVEL_WARNING
constexpr int kGraphOptAll = 99;        // ORT_ENABLE_ALL

// Writes `line` with the status's message when the line exists; the status is released after.
void report(const OrtApi *ort, const char *line, OrtStatus *status) {
    // Takes ownership before the early return, so the status is released even when the module has
    // no line for this failure. The message belongs to the status and has to be formatted before
    // `owned` goes out of scope.
    kx_status_ptr owned(status, kx_status_deleter{ort});
    if (!line || !status) return;
    char text[1024];
    snprintf(text, sizeof text, line, ort->GetErrorMessage(status));
    remember_line(text);
    fputs(text, stderr);
}

// True for a null status; a failure status is released.
bool succeeded(const OrtApi *ort, OrtStatus *status) {
    kx_status_ptr owned(status, kx_status_deleter{ort});
    return status == nullptr;
}

// Output checks shared by real runs and the test seam: float data, at least `need` values.
bool output_fits(kx_module_id id, size_t index, ONNXTensorElementDataType type, int64_t count,
                 const int64_t *min_counts) {
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        kx_diag(id, KX_LINE_OUTPUT_NOT_FLOAT, (int)index, (int)type);
        return false;
    }
    // Without min_counts any length passes, including zero. With it, the array needs an entry for
    // each output checked. If 100 values are needed and 80 arrive, the run is refused, while 120
    // pass.
    const int64_t need = min_counts ? min_counts[index] : 0;
    if (count >= need) return true;
    kx_diag(id, KX_LINE_OUTPUT_SHORT, (int)index, (long long)count, (long long)need);
    return false;
}

// Stands in for a real run and applies the same length check. `res` arrives already holding the
// input tensors and is returned with ok unset on any failure.
kx_run_result run_from_source(kx_module_id id, const kx_input *inputs, size_t n_inputs, int n_outputs,
                              const int64_t *min_counts, kx_run_result res) {
    (void)inputs;
    (void)n_inputs;
    std::vector<kx_output> outs;
    // A negative n_outputs means "all the model has". The source is then asked for 0 and may
    // deliver any number; otherwise it must deliver exactly n_outputs.
    if (g_output_source(id, n_outputs < 0 ? 0 : (size_t)n_outputs, &outs) != 0) return res;
    if (n_outputs >= 0 && outs.size() != (size_t)n_outputs) return res;
    for (size_t i = 0; i < outs.size(); ++i)
        if (!outs[i].data || !output_fits(id, i, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, outs[i].count, min_counts)) return res;
    // Outputs are handed over only after all have passed, so a failed result does not carry a
    // partial list from the source.
    res.outputs = std::move(outs);
    res.ok = 1;
    return res;
}

}  // namespace

void kx_set_output_source(kx_output_source source) { g_output_source = source; }

// Creates options and session for a caller that already has an environment. It prints nothing: a
// non-null status goes back to the caller, who must release it. The options may already exist when
// session creation fails, so they need releasing as well.
OrtStatus *kx_create_session(const OrtApi *ort, OrtEnv *env, const char *path,
                             OrtSessionOptions **opts, OrtSession **session) {
    OrtStatus *st = ort->CreateSessionOptions(opts);
    if (st) return st;
    // The setters' statuses carry nothing the caller could act on.
    succeeded(ort, ort->SetIntraOpNumThreads(*opts, 0));
    succeeded(ort, ort->SetSessionGraphOptimizationLevel(*opts, (GraphOptimizationLevel)kGraphOptAll));
    return ort->CreateSession(env, path, *opts, session);
}

// Opens everything a module needs, in the order environment, memory info, options, session.
// Returns 0 or -1. On failure the objects already created stay in the caller's slots, so the
// caller has to pass them to kx_session_close. The slots should be null beforehand, because the
// close function releases whatever is non-null.
int kx_session_open(const OrtApi *ort, kx_module_id id, const char *path, OrtEnv **env,
                    OrtMemoryInfo **mem, OrtSessionOptions **opts, OrtSession **session) {
    const kx_module_lines &lines = KX_MODULE_LINES[id];
    if (!ort || !path) return -1;
    if (OrtStatus *st = ort->CreateEnv((OrtLoggingLevel)kLogWarning, lines.log_id, env)) {
        report(ort, lines.env_fail, st);
        return -1;
    }
    if (OrtStatus *st = ort->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, mem)) {
        // The mem_fail texts have no %s for the runtime's message, so this failure bypasses report
        // and only needs its status released.
        kx_status_ptr owned(st, kx_status_deleter{ort});
        if (lines.mem_fail) fputs(lines.mem_fail, stderr);
        return -1;
    }
    OrtStatus *st = ort->CreateSessionOptions(opts);
    if (st) {
        // The detector reports an options failure as a load failure; the others stay silent.
        report(ort, id == KX_MOD_DETECT ? lines.load_fail : nullptr, st);
        return -1;
    }
    // Zero threads leaves the choice to the runtime. Both setter results are dropped on purpose,
    // since a session with default options still works; succeeded is called for its release of the
    // status.
    succeeded(ort, ort->SetIntraOpNumThreads(*opts, 0));
    succeeded(ort, ort->SetSessionGraphOptimizationLevel(*opts, (GraphOptimizationLevel)kGraphOptAll));
    if ((st = ort->CreateSession(*env, path, *opts, session))) {
        *session = nullptr;
        // The slot is nulled before this, so kx_session_close will not try to release a session
        // that was never created.
        report(ort, lines.load_fail, st);
        return -1;
    }
    return 0;
}

// Releases in the reverse order of creation, with the session first and its environment last. Each
// handle is nulled once released, so a second call or a half-opened module does no harm. Any slot
// pointer may be null, which lets a module with a borrowed environment leave it alone.
void kx_session_close(const OrtApi *ort, OrtEnv **env, OrtMemoryInfo **mem,
                      OrtSessionOptions **opts, OrtSession **session) {
    if (!ort) return;
    if (session && *session) { ort->ReleaseSession(*session); *session = nullptr; }
    if (opts && *opts) { ort->ReleaseSessionOptions(*opts); *opts = nullptr; }
    if (mem && *mem) { ort->ReleaseMemoryInfo(*mem); *mem = nullptr; }
    if (env && *env) { ort->ReleaseEnv(*env); *env = nullptr; }
}

// Runs one inference and returns the outputs with the objects that own their memory. `ok` is set
// only at the very end, so callers must test it before using outputs, as a failed result may
// already hold some. A negative n_outputs asks for all outputs of the model, and min_counts, if
// given, needs an entry for each of them.
kx_run_result kx_session_run(const OrtApi *ort, kx_module_id id, OrtSession *session,
                             const OrtMemoryInfo *mem, const kx_input *inputs, size_t n_inputs,
                             int n_outputs, const int64_t *min_counts) {
    const kx_module_lines &lines = KX_MODULE_LINES[id];
    kx_run_result res;
    if (!ort || !session || !mem || !inputs || n_inputs == 0) return res;

    // Input tensors wrap the caller's buffers; the runtime reads them in place.
    for (size_t i = 0; i < n_inputs; ++i) {
        OrtValue *v = nullptr;
        // The size is passed in bytes, so `count` is multiplied by the size of a float. No data is
        // copied here, and the buffers must therefore stay alive and unchanged until the run is
        // over.
        OrtStatus *st = ort->CreateTensorWithDataAsOrtValue(
            mem, inputs[i].data, (size_t)inputs[i].count * sizeof(float), inputs[i].shape,
            inputs[i].rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v);
        if (st) {
            report(ort, lines.tensor_fail, st);
            return res;
        }
        // The tensor is owned by the result from here on, so every later return releases it.
        res.inputs.emplace_back(v, kx_value_deleter{ort});
    }

    // Placed after tensor creation, so a substituted run still checks the arguments and builds the
    // input tensors.
    if (g_output_source) return run_from_source(id, inputs, n_inputs, n_outputs, min_counts, std::move(res));

    OrtAllocator *alloc = nullptr;
    if (OrtStatus *st = ort->GetAllocatorWithDefaultOptions(&alloc)) {
        ort->ReleaseStatus(st);
        return res;
    }
    // Names are allocated by the runtime and must go back to the same allocator, which kx_name_ptr
    // takes care of. A failed query gives a null pointer, and the callers below end the run on it.
    auto get_name = [&](bool input, size_t i) {
        char *name = nullptr;
        OrtStatus *st = input ? ort->SessionGetInputName(session, i, alloc, &name)
                              : ort->SessionGetOutputName(session, i, alloc, &name);
        if (st) { ort->ReleaseStatus(st); name = nullptr; }
        return kx_name_ptr(name, kx_name_deleter{alloc});
    };

    // Input binding: by name for modules whose model takes several named inputs, else by index.
    const bool by_name = inputs[0].name != nullptr;
    size_t session_inputs = n_inputs;
    if (by_name) {
        // By name, the loop walks the model's own inputs rather than the caller's, so each input
        // the model declares must be provided. Provided inputs the model does not declare are
        // ignored. By index, only the first n_inputs model inputs are bound.
        if (OrtStatus *st = ort->SessionGetInputCount(session, &session_inputs)) {
            ort->ReleaseStatus(st);
            return res;
        }
    }
    // in_names owns the strings and in_name_ptrs holds the plain pointers that Run expects. The
    // owning vector has to outlive the call; moving its elements as it grows leaves the strings
    // where they are.
    std::vector<kx_name_ptr> in_names;
    std::vector<const char *> in_name_ptrs;
    std::vector<const OrtValue *> in_values;
    for (size_t i = 0; i < session_inputs; ++i) {
        in_names.push_back(get_name(true, i));
        const char *name = in_names.back().get();
        if (!name) return res;
        const OrtValue *bound = nullptr;
        if (by_name) {
            // Model inputs may come in any order. If the model declares "target" before "source"
            // and the caller passes them the other way round, each still receives its own tensor.
            for (size_t k = 0; k < n_inputs; ++k)
                if (inputs[k].name && strcmp(inputs[k].name, name) == 0) bound = res.inputs[k].get();
        } else {
            bound = res.inputs[i].get();
        }
        if (!bound) {
            kx_diag(id, KX_LINE_INPUT_UNBOUND, name);
            return res;
        }
        in_name_ptrs.push_back(name);
        in_values.push_back(bound);
    }

    size_t outputs = n_outputs < 0 ? 0 : (size_t)n_outputs;
    if (n_outputs < 0) {
        if (OrtStatus *st = ort->SessionGetOutputCount(session, &outputs)) {
            ort->ReleaseStatus(st);
            return res;
        }
    }
    std::vector<kx_name_ptr> out_names;
    std::vector<const char *> out_name_ptrs;
    for (size_t i = 0; i < outputs; ++i) {
        out_names.push_back(get_name(false, i));
        if (!out_names.back()) return res;
        out_name_ptrs.push_back(out_names.back().get());
    }

    // Null entries tell the runtime to allocate the output values itself.
    std::vector<OrtValue *> out_values(outputs, nullptr);
    OrtStatus *st = ort->Run(session, nullptr, in_name_ptrs.data(), in_values.data(),
                             in_values.size(), out_name_ptrs.data(), outputs, out_values.data());
    // Ownership is taken before the status is checked, so values produced by a failed run are
    // released too.
    for (OrtValue *v : out_values) res.values.emplace_back(v, kx_value_deleter{ort});
    if (st) {
        report(ort, lines.run_fail, st);
        return res;
    }

    for (size_t i = 0; i < outputs; ++i) {
        OrtValue *v = out_values[i];
        if (!v) return res;  // a run without an output value fails silently
        kx_output out{nullptr, 0, {}};
        OrtTensorTypeAndShapeInfo *info = nullptr;
        if (OrtStatus *s = ort->GetTensorTypeAndShape(v, &info)) {
            ort->ReleaseStatus(s);
            return res;
        }
        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        size_t dims = 0, count = 0;
        bool shape_ok = succeeded(ort, ort->GetTensorElementType(info, &type)) &&
                        succeeded(ort, ort->GetDimensionsCount(info, &dims));
        if (shape_ok) {
            // The number of dimensions is queried first because GetDimensions fills a buffer
            // supplied by the caller. A scalar has no dimensions, leaving an empty shape and an
            // element count of 1.
            out.shape.assign(dims, 0);
            shape_ok = succeeded(ort, ort->GetDimensions(info, out.shape.data(), dims)) &&
                       succeeded(ort, ort->GetTensorShapeElementCount(info, &count));
        }
        // The info object is separate from the value and must be released by this function. Doing
        // it before the check covers both outcomes, since shape, count and type have been copied
        // out by now.
        ort->ReleaseTensorTypeAndShapeInfo(info);
        if (!shape_ok) return res;
        out.count = (int64_t)count;
        // Decoders read float data only, and never past the end of what the model produced.
        if (!output_fits(id, i, type, out.count, min_counts))
            return res;
        void *data = nullptr;
        if (OrtStatus *s = ort->GetTensorMutableData(v, &data)) {
            ort->ReleaseStatus(s);
            return res;
        }
        // Points into the runtime's value, which res.values owns. The data stays valid only as
        // long as the result does, so callers must copy what they want to keep.
        out.data = static_cast<const float *>(data);
        res.outputs.push_back(std::move(out));
    }
    res.ok = 1;
    return res;
}

// Reads the declared shape of one model input. An empty vector stands for a failed query, an input
// that is not a tensor, or a scalar. The runtime reports dimensions left open in the model as -1,
// so callers must check for positive values before using them as sizes.
std::vector<int64_t> kx_session_input_shape(const OrtApi *ort, OrtSession *session, size_t index) {
    std::vector<int64_t> shape;
    OrtTypeInfo *type_info = nullptr;
    if (!ort || !session) return shape;
    if (OrtStatus *st = ort->SessionGetInputTypeInfo(session, index, &type_info)) {
        ort->ReleaseStatus(st);
        return shape;
    }
    const OrtTensorTypeAndShapeInfo *info = nullptr;  // owned by type_info
    size_t dims = 0;
    // The cast succeeds with a null info for inputs that are not tensors, hence the extra test
    // before the dimensions are read.
    if (succeeded(ort, ort->CastTypeInfoToTensorInfo(type_info, &info)) && info &&
        succeeded(ort, ort->GetDimensionsCount(info, &dims))) {
        shape.assign(dims, 0);
        if (!succeeded(ort, ort->GetDimensions(info, shape.data(), dims))) shape.clear();
    }
    // Has to come after the last use of `info`, which is only a view into this object.
    ort->ReleaseTypeInfo(type_info);
    return shape;
}
