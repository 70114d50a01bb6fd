// Model-session plumbing: the one place that creates ONNX Runtime sessions, runs inferences
// and releases runtime objects. Owns the table of every model module's diagnostic lines.
#include "runtime/ort_session.h"

#include "internal.h"

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

const kx_module_lines KX_MODULE_LINES[KX_MOD_COUNT] = {
    // KX_MOD_DETECT
    {"[face_detect]", "[face_detect] Load model failed: %s\n", "[face_detect] Detector loaded: %s\n",
     "[face_detect] CreateTensor failed: %s\n", "[face_detect] Run failed: %s\n"},
    // KX_MOD_LM68: tensor and run failures are silent
    {"[landmark68]", "[landmark68] Load model failed: %s\n", "[landmark68] Landmarker loaded: %s\n", nullptr,
     nullptr},
    // KX_MOD_RECOGNIZE
    {"[recognize]", "[recognize] Load model failed: %s\n", "[recognize] Recognizer loaded: %s\n", nullptr,
     "[recognize] Run failed: %s\n"},
    // KX_MOD_SWAP
    {"[face_swap]", "[face_swap] Load model failed: %s\n", "[face_swap] Swapper loaded: %s (type=%s)\n", nullptr,
     "[face_swap] Run failed: %s\n"},
    // KX_MOD_FACE_ENHANCE
    {"[face_enhance]", "[face_enhance] Load model failed: %s\n", "[face_enhance] Enhancer loaded: %s\n", nullptr,
     "[face_enhance] Run failed: %s\n"},
    // KX_MOD_OCCLUDER
    {"[face_occluder]", "[face_occluder] Load model failed: %s\n", "[face_occluder] Loaded: %s\n", nullptr,
     "[face_occluder] Run failed: %s\n"},
    // KX_MOD_PARSER
    {"[face_parser]", "[face_parser] Load model failed: %s\n", "[face_parser] Loaded: %s\n", nullptr,
     "[face_parser] Run failed: %s\n"},
    // KX_MOD_COLORIZER
    {"[colorizer]", "[colorizer] Load model failed: %s\n", "[colorizer] Loaded: %s\n",
     "[colorizer] CreateTensor failed: %s\n", "[colorizer] Run failed: %s\n"},
    // KX_MOD_FRAME_ENHANCE
    {"[frame_enhancer]", "[frame_enhancer] Load model failed: %s\n", "[frame_enhancer] Loaded: %s (scale=%d)\n",
     "[frame_enhancer] CreateTensor failed: %s\n", "[frame_enhancer] Run failed: %s\n"},
};

const char KX_LINE_OUTPUT_SHORT[] = "Output %d has %lld values, expected at least %lld\n";
const char KX_LINE_INPUT_UNBOUND[] = "Model input \"%s\" is not one this module provides\n";
const char KX_LINE_OUTPUT_NOT_FLOAT[] = "Output %d has element type %d, not float\n";
const char KX_LINE_INPUT_TOO_LARGE[] = "Model input %d declares %lld x %lld, larger than %d on a side\n";

namespace {

const char kUseEnvAllocators[] = "session.use_env_allocators";

// The last failure line a module wrote on this thread, kept so a job can name the reason its
// model step failed.
thread_local char t_last_line[1024] = "";

void remember_line(const char *line) {
    snprintf(t_last_line, sizeof t_last_line, "%s", line);
    const size_t n = strlen(t_last_line);
    if (n > 0 && t_last_line[n - 1] == '\n') t_last_line[n - 1] = '\0';
}

}  // namespace

// ---- diagnostics -------------------------------------------------------------------------------

namespace {

constexpr size_t kLineSize = 2048;

struct log_hook {
    std::mutex lock;
    kestrix_log_fn callback = nullptr;
    void *user = nullptr;
};

log_hook &hook() {
    static log_hook h;
    return h;
}

// Lines written while this thread holds an engine lock wait here until it lets go, so a host's
// callback never runs under a library lock and may call the library back.
thread_local int t_hold_depth = 0;
thread_local std::vector<std::pair<int, std::string>> t_held_lines;

// Hands one whole line to the host's callback (no lock held during the call) or standard error.
void emit(int level, char *line) {
    log_hook &h = hook();
    kestrix_log_fn callback;
    void *user;
    {
        std::lock_guard<std::mutex> guard(h.lock);
        callback = h.callback;
        user = h.user;
    }
    if (callback) {
        // The callback takes the line without its newline.
        const size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
        callback(level, line, user);
    } else {
        fputs(line, stderr);  // one call per line: stdio keeps it whole
    }
}

// Formats and writes one line; `remember` keeps it as this thread's last model failure.
void vlog(int level, const char *prefix, const char *fmt, va_list ap, bool remember = false) {
    char line[kLineSize];
    size_t n = prefix ? (size_t)snprintf(line, sizeof line, "%s ", prefix) : 0;
    if (n >= sizeof line) n = sizeof line - 1;
    vsnprintf(line + n, sizeof line - n, fmt, ap);
    if (remember) remember_line(line);
    if (t_hold_depth > 0) {
        t_held_lines.emplace_back(level, line);
        return;
    }
    emit(level, line);
}

}  // namespace

kx_log_hold::kx_log_hold() { ++t_hold_depth; }

kx_log_hold::~kx_log_hold() {
    if (--t_hold_depth > 0) return;
    std::vector<std::pair<int, std::string>> lines;
    lines.swap(t_held_lines);
    for (auto &l : lines) emit(l.first, &l.second[0]);
}

kx_log_capture::kx_log_capture() : depth_(t_hold_depth), last_line_(t_last_line) {
    held_.swap(t_held_lines);
    t_hold_depth = 1;  // kept, whatever holds the step opens and closes
    t_last_line[0] = '\0';
}

kx_log_capture::~kx_log_capture() {
    t_held_lines.swap(held_);
    t_hold_depth = depth_;
    snprintf(t_last_line, sizeof t_last_line, "%s", last_line_.c_str());
}

kx_captured_lines kx_log_capture::take() {
    kx_captured_lines out;
    out.lines.swap(t_held_lines);
    out.last_line = t_last_line;
    return out;
}

void kx_log_replay(kx_captured_lines &&captured) {
    for (auto &l : captured.lines) {
        if (t_hold_depth > 0) t_held_lines.push_back(std::move(l));
        else emit(l.first, &l.second[0]);
    }
    if (!captured.last_line.empty()) snprintf(t_last_line, sizeof t_last_line, "%s", captured.last_line.c_str());
}

void kx_set_log_hook(kestrix_log_fn callback, void *user) {
    log_hook &h = hook();
    std::lock_guard<std::mutex> guard(h.lock);
    h.callback = callback;
    h.user = user;
}

void kx_log(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(level, nullptr, fmt, ap);
    va_end(ap);
}

void kx_diag_at(int level, kx_module_id id, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(level, KX_MODULE_LINES[id].tag, fmt, ap);
    va_end(ap);
}

void kx_diag(kx_module_id id, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(KESTRIX_LOG_ERROR, KX_MODULE_LINES[id].tag, fmt, ap, true);
    va_end(ap);
}

const char *kx_last_model_line(void) { return t_last_line; }
void kx_clear_model_line(void) { t_last_line[0] = '\0'; }

namespace {

kx_output_source g_output_source = nullptr;

constexpr int kLogWarning = 2;          // ORT_LOGGING_LEVEL_WARNING
constexpr int kGraphOptAll = 99;        // ORT_ENABLE_ALL

// Writes `line` with the status's message when the line exists; the status is released after.
void report(const OrtApi *ort, const char *line, OrtStatus *status) {
    kx_status_ptr owned(status, kx_status_deleter{ort});
    if (!line || !status) return;
    char text[1024];
    snprintf(text, sizeof text, line, ort->GetErrorMessage(status));
    remember_line(text);
    kx_log(KESTRIX_LOG_ERROR, "%s", text);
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
    const int64_t need = min_counts ? min_counts[index] : 0;
    if (count >= need) return true;
    kx_diag(id, KX_LINE_OUTPUT_SHORT, (int)index, (long long)count, (long long)need);
    return false;
}

kx_run_result run_from_source(kx_module_id id, const kx_input *inputs, size_t n_inputs, int n_outputs,
                              const int64_t *min_counts, kx_run_result res) {
    (void)inputs;
    (void)n_inputs;
    std::vector<kx_output> outs;
    if (g_output_source(id, n_outputs < 0 ? 0 : (size_t)n_outputs, &outs) != 0) return res;
    if (n_outputs >= 0 && outs.size() != (size_t)n_outputs) return res;
    for (size_t i = 0; i < outs.size(); ++i)
        if (!outs[i].data || !output_fits(id, i, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, outs[i].count, min_counts)) return res;
    res.outputs = std::move(outs);
    res.ok = 1;
    return res;
}

}  // namespace

void kx_set_output_source(kx_output_source source) { g_output_source = source; }

// ---- the runtime --------------------------------------------------------------------------------

namespace {

constexpr int kApiVersion = 22;   // the oldest runtime whose calls this unit uses

const char kTelemetrySwitch[] = "ORT_DISABLE_TELEMETRY";
const char ERR_NO_API[] = "Failed to get ONNX Runtime API";
const char ERR_RUNTIME[] = "Failed to start ONNX Runtime: %s";

struct runtime_slot {
    std::mutex lock;
    kx_runtime rt;
    int users = 0;
};

runtime_slot &slot() {
    static runtime_slot s;
    return s;
}

// Fails with the status's message; the status is released.
bool runtime_failed(const OrtApi *ort, OrtStatus *status) {
    if (!status) return false;
    kx_fail(KESTRIX_E_MODEL, ERR_RUNTIME, ort->GetErrorMessage(status));
    ort->ReleaseStatus(status);
    return true;
}

void runtime_end(kx_runtime *rt) {
    if (rt->mem) rt->ort->ReleaseMemoryInfo(rt->mem);
    if (rt->env) rt->ort->ReleaseEnv(rt->env);
    *rt = kx_runtime{};
}

}  // namespace

int kx_pool_threads(int threads) {
    if (threads > 0) return threads;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? (int)online : 1;
}

const kx_runtime *kx_runtime_acquire(int threads) {
    runtime_slot &s = slot();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.users > 0) {
        ++s.users;
        return &s.rt;
    }
    // The runtime's telemetry would create files in the home directory and /tmp when the
    // environment starts; its switch is this variable, read then. A host's own value stays.
    setenv(kTelemetrySwitch, "1", 0);
    const OrtApiBase *base = OrtGetApiBase();
    const OrtApi *ort = (base && base->GetApi) ? base->GetApi(kApiVersion) : nullptr;
    if (!ort) {
        kx_fail(KESTRIX_E_STATE, "%s", ERR_NO_API);
        return nullptr;
    }
    kx_runtime rt;
    rt.ort = ort;
    rt.threads = kx_pool_threads(threads);
    OrtThreadingOptions *tp = nullptr;
    if (runtime_failed(ort, ort->CreateThreadingOptions(&tp))) return nullptr;
    // The caller's thread joins every parallel section, so the pool adds threads - 1. Work is
    // handed to sleeping threads instead of spinning ones: several jobs may share the pool.
    bool ok = !runtime_failed(ort, ort->SetGlobalIntraOpNumThreads(tp, rt.threads)) &&
              !runtime_failed(ort, ort->SetGlobalInterOpNumThreads(tp, 1)) &&
              !runtime_failed(ort, ort->SetGlobalSpinControl(tp, 0)) &&
              !runtime_failed(ort, ort->CreateEnvWithGlobalThreadPools(
                                       (OrtLoggingLevel)kLogWarning, "kestrix", tp, &rt.env));
    ort->ReleaseThreadingOptions(tp);
    // The runtime's usage events stay off: a library writes nothing the host did not ask for.
    if (ok) ok = !runtime_failed(ort, ort->DisableTelemetryEvents(rt.env));
    if (ok) ok = !runtime_failed(ort, ort->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rt.mem));
    // Every session shares one arena: a frame runs its models one after another, so the arena
    // holds about one run per frame in flight, not one per frame for every model (measured: 720
    // against 830 MB for a 1080p swap directory job). Without it each session keeps its own.
    if (ok) rt.shared_arena = succeeded(ort, ort->CreateAndRegisterAllocator(rt.env, rt.mem, nullptr));
    if (!ok) {
        runtime_end(&rt);
        return nullptr;
    }
    s.rt = rt;
    s.users = 1;
    return &s.rt;
}

void kx_runtime_release(void) {
    runtime_slot &s = slot();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.users == 0) return;
    if (--s.users == 0) runtime_end(&s.rt);
}

// ---- models -------------------------------------------------------------------------------------

namespace {

// Names of every input or output, copied out of the runtime's allocator.
bool read_names(const OrtApi *ort, OrtSession *session, bool inputs, std::vector<std::string> *names) {
    OrtAllocator *alloc = nullptr;
    if (!succeeded(ort, ort->GetAllocatorWithDefaultOptions(&alloc))) return false;
    size_t count = 0;
    if (!succeeded(ort, inputs ? ort->SessionGetInputCount(session, &count)
                               : ort->SessionGetOutputCount(session, &count)))
        return false;
    names->clear();
    for (size_t i = 0; i < count; ++i) {
        char *name = nullptr;
        if (!succeeded(ort, inputs ? ort->SessionGetInputName(session, i, alloc, &name)
                                   : ort->SessionGetOutputName(session, i, alloc, &name)))
            return false;
        kx_name_ptr owned(name, kx_name_deleter{alloc});
        names->emplace_back(name);
    }
    return true;
}

// Declared dimensions of every input or output; an entry is empty where the type is no tensor.
void read_shapes(const OrtApi *ort, OrtSession *session, bool inputs, size_t count,
                 std::vector<std::vector<int64_t>> *shapes) {
    shapes->assign(count, {});
    for (size_t i = 0; i < count; ++i) {
        OrtTypeInfo *type_info = nullptr;
        if (!succeeded(ort, inputs ? ort->SessionGetInputTypeInfo(session, i, &type_info)
                                   : ort->SessionGetOutputTypeInfo(session, i, &type_info)))
            continue;
        const OrtTensorTypeAndShapeInfo *info = nullptr;  // owned by type_info
        size_t dims = 0;
        if (succeeded(ort, ort->CastTypeInfoToTensorInfo(type_info, &info)) && info &&
            succeeded(ort, ort->GetDimensionsCount(info, &dims))) {
            (*shapes)[i].assign(dims, 0);
            if (!succeeded(ort, ort->GetDimensions(info, (*shapes)[i].data(), dims))) (*shapes)[i].clear();
        }
        ort->ReleaseTypeInfo(type_info);
    }
}

}  // namespace

void kx_model_release(const OrtApi *ort, kx_model *model) {
    if (!ort || !model) return;
    if (model->session) ort->ReleaseSession(model->session);
    if (model->opts) ort->ReleaseSessionOptions(model->opts);
    if (kx_frame_session *f = model->frame.get()) {
        if (OrtSession *s = f->session.load()) ort->ReleaseSession(s);
        if (f->opts) ort->ReleaseSessionOptions(f->opts);
        if (f->weights) ort->ReleasePrepackedWeightsContainer(f->weights);  // after both sessions
    }
    *model = kx_model{};
}

const char KX_STAND_IN_KEY[] = "kestrix_stand_in";

bool kx_session_stand_in(const OrtApi *ort, OrtSession *session) {
    OrtModelMetadata *meta = nullptr;
    OrtAllocator *alloc = nullptr;
    if (!succeeded(ort, ort->GetAllocatorWithDefaultOptions(&alloc)) ||
        !succeeded(ort, ort->SessionGetModelMetadata(session, &meta)))
        return false;
    char *value = nullptr;
    const bool found = succeeded(ort, ort->ModelMetadataLookupCustomMetadataMap(meta, alloc, KX_STAND_IN_KEY, &value)) &&
                       value != nullptr;
    if (value) alloc->Free(alloc, value);
    ort->ReleaseModelMetadata(meta);
    return found;
}

namespace {

thread_local std::mutex *t_large_turns = nullptr;
std::atomic<int> g_large_loading{0}, g_large_loading_peak{0};

// Holds a large model's turn, when its loader gave one, while its session is made.
class large_load_turn {
public:
    explicit large_load_turn(bool large) : turns_(large ? t_large_turns : nullptr) {
        if (!large) return;
        if (turns_) turns_->lock();
        const int now = ++g_large_loading;
        for (int peak = g_large_loading_peak.load(); now > peak && !g_large_loading_peak.compare_exchange_weak(peak, now);) {
        }
        counted_ = true;
    }
    ~large_load_turn() {
        if (counted_) --g_large_loading;
        if (turns_) turns_->unlock();
    }
    large_load_turn(const large_load_turn &) = delete;
    large_load_turn &operator=(const large_load_turn &) = delete;

private:
    std::mutex *turns_;
    bool counted_ = false;
};

}  // namespace

void kx_set_large_load_turns(std::mutex *turns) { t_large_turns = turns; }
int kx_large_loads_at_once(void) { return g_large_loading_peak.exchange(g_large_loading.load()); }

int kx_model_load(const kx_runtime &rt, kx_module_id id, const char *path, bool optional, kx_model *model) {
    const kx_module_lines &lines = KX_MODULE_LINES[id];
    const OrtApi *ort = rt.ort;
    kx_model_release(ort, model);
    if (!ort || !path) return -1;
    // An optional model that is simply absent is no failure worth a warning.
    const int fail_level = (optional && access(path, F_OK) != 0) ? KESTRIX_LOG_INFO : KESTRIX_LOG_WARNING;
    kx_model m;
    m.frame.reset(new (std::nothrow) kx_frame_session);
    if (!m.frame) return -1;
    m.path = path;
    struct stat file;
    m.frame->large = stat(path, &file) == 0 && (int64_t)file.st_size >= kx_large_model_bytes();
    OrtStatus *st = ort->CreatePrepackedWeightsContainer(&m.frame->weights);
    if (!st) st = ort->CreateSessionOptions(&m.opts);
    if (!st) st = ort->DisablePerSessionThreads(m.opts);  // single images run on the shared pool
    // Its runs take the shared arena too: what a source photo's analysis took is there for the
    // frames after it, not held apart for the model's next single image.
    if (!st && rt.shared_arena) st = ort->AddSessionConfigEntry(m.opts, kUseEnvAllocators, "1");
    if (!st) {
        succeeded(ort, ort->SetSessionGraphOptimizationLevel(m.opts, (GraphOptimizationLevel)kGraphOptAll));
        large_load_turn turn(m.frame->large);
        st = ort->CreateSessionWithPrepackedWeightsContainer(rt.env, path, m.opts, m.frame->weights, &m.session);
    }
    if (st) {
        kx_status_ptr owned(st, kx_status_deleter{ort});
        if (lines.load_fail) {
            char text[1024];  // kept as the thread's last model line: the failing call's reason
            snprintf(text, sizeof text, lines.load_fail, ort->GetErrorMessage(st));
            remember_line(text);
            kx_log(fail_level, "%s", text);
        }
        kx_model_release(ort, &m);
        return -1;
    }
    if (!read_names(ort, m.session, true, &m.input_names) ||
        !read_names(ort, m.session, false, &m.output_names)) {
        kx_model_release(ort, &m);
        return -1;
    }
    m.stand_in = kx_session_stand_in(ort, m.session);
    const char *slash = strrchr(path, '/');
    m.file = slash ? slash + 1 : path;
    read_shapes(ort, m.session, true, m.input_names.size(), &m.input_shapes);
    read_shapes(ort, m.session, false, m.output_names.size(), &m.output_shapes);
    *model = std::move(m);
    return 0;
}

// ---- frame-job sessions ---------------------------------------------------------------------------

namespace {

thread_local bool t_frame_runs = false;
thread_local bool t_pool_share = false;  // every frame-job run takes a share of the pool

constexpr int64_t kLargeModelBytes = 64ll << 20;
std::atomic<int64_t> g_large_model_bytes{kLargeModelBytes};

// Holds one of a large model's frame-job run slots for its lifetime.
class large_run_slot {
public:
    large_run_slot(kx_frame_session &f, int slots) : f_(f) {
        std::unique_lock<std::mutex> lock(f_.lock);
        f_.gate_free.wait(lock, [&] { return f_.running < slots; });
        ++f_.running;
    }
    ~large_run_slot() {
        {
            std::lock_guard<std::mutex> lock(f_.lock);
            --f_.running;
        }
        f_.gate_free.notify_one();
    }
    large_run_slot(const large_run_slot &) = delete;
    large_run_slot &operator=(const large_run_slot &) = delete;

private:
    kx_frame_session &f_;
};

const char LINE_FRAME_SESSION_FAILED[] = "Frame-job session not created, runs share the pool: %s\n";

// One thread per run: with a frame in flight per core, a run's own threads would only wait.
constexpr int kFrameRunThreads = 1;

// The model's frame-job session, created on first use; the pooled session when it cannot be.
OrtSession *frame_session(const kx_runtime &rt, const kx_model &model) {
    kx_frame_session *f = model.frame.get();
    if (!f || f->failed.load(std::memory_order_relaxed)) return model.session;
    if (OrtSession *s = f->session.load(std::memory_order_acquire)) return s;
    std::lock_guard<std::mutex> guard(f->lock);
    if (OrtSession *s = f->session.load(std::memory_order_acquire)) return s;
    const OrtApi *ort = rt.ort;
    OrtSession *created = nullptr;
    OrtStatus *st = f->opts ? nullptr : ort->CreateSessionOptions(&f->opts);
    if (!st) st = ort->SetIntraOpNumThreads(f->opts, kFrameRunThreads);
    if (!st) st = ort->SetInterOpNumThreads(f->opts, 1);
    if (!st) st = ort->SetSessionGraphOptimizationLevel(f->opts, (GraphOptimizationLevel)kGraphOptAll);
    if (!st && rt.shared_arena) st = ort->AddSessionConfigEntry(f->opts, kUseEnvAllocators, "1");
    if (!st) st = ort->CreateSessionWithPrepackedWeightsContainer(rt.env, model.path.c_str(), f->opts, f->weights, &created);
    if (st) {
        kx_status_ptr owned(st, kx_status_deleter{ort});
        kx_log(KESTRIX_LOG_WARNING, LINE_FRAME_SESSION_FAILED, ort->GetErrorMessage(st));
        f->failed.store(true, std::memory_order_relaxed);
        return model.session;
    }
    f->session.store(created, std::memory_order_release);
    return created;
}

}  // namespace

int64_t kx_large_model_bytes(void) { return g_large_model_bytes.load(); }
void kx_set_large_model_bytes(int64_t bytes) { g_large_model_bytes.store(bytes > 0 ? bytes : kLargeModelBytes); }

kx_frame_runs_scope::kx_frame_runs_scope() : before_(t_frame_runs), before_share_(t_pool_share) { t_frame_runs = true; }
kx_frame_runs_scope::kx_frame_runs_scope(kx_frame_runs_mode mode) : kx_frame_runs_scope() {
    t_pool_share = mode == KX_RUNS_POOL_SHARE;
}
kx_frame_runs_scope::~kx_frame_runs_scope() {
    t_frame_runs = before_;
    t_pool_share = before_share_;
}
bool kx_frame_runs_active(void) { return t_frame_runs; }

// ---- one run ------------------------------------------------------------------------------------

namespace {

// Wraps each caller buffer as a tensor in `res.inputs`; false with the module's line on failure.
bool wrap_inputs(const kx_runtime &rt, kx_module_id id, const kx_input *inputs, size_t n_inputs,
                 kx_run_result *res) {
    const OrtApi *ort = rt.ort;
    for (size_t i = 0; i < n_inputs; ++i) {
        OrtValue *v = nullptr;
        OrtStatus *st = ort->CreateTensorWithDataAsOrtValue(
            rt.mem, inputs[i].data, (size_t)inputs[i].count * sizeof(float), inputs[i].shape,
            inputs[i].rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v);
        if (st) {
            report(ort, KX_MODULE_LINES[id].tensor_fail, st);
            return false;
        }
        res->inputs.emplace_back(v, kx_value_deleter{ort});
    }
    return true;
}

// The tensor for each model input: by name when the caller named its inputs, else by position.
bool bind_inputs(kx_module_id id, const kx_model &model, const kx_input *inputs, size_t n_inputs,
                 const kx_run_result &res, std::vector<const OrtValue *> *bound) {
    const bool by_name = inputs[0].name != nullptr;
    const size_t count = by_name ? model.input_names.size() : n_inputs;
    if (!by_name && count > model.input_names.size()) return false;
    for (size_t i = 0; i < count; ++i) {
        const OrtValue *value = nullptr;
        if (by_name) {
            for (size_t k = 0; k < n_inputs; ++k)
                if (inputs[k].name && model.input_names[i] == inputs[k].name) value = res.inputs[k].get();
        } else {
            value = res.inputs[i].get();
        }
        if (!value) {
            kx_diag(id, KX_LINE_INPUT_UNBOUND, model.input_names[i].c_str());
            return false;
        }
        bound->push_back(value);
    }
    return true;
}

// Reads output `index` in place into `out`; false (with the output line where it applies)
// when it is no float tensor of at least the caller's count.
bool read_output(const OrtApi *ort, kx_module_id id, OrtValue *v, size_t index,
                 const int64_t *min_counts, kx_output *out) {
    if (!v) return false;  // a run without an output value fails silently
    OrtTensorTypeAndShapeInfo *info = nullptr;
    if (!succeeded(ort, ort->GetTensorTypeAndShape(v, &info))) return false;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t dims = 0, count = 0;
    bool shape_ok = succeeded(ort, ort->GetTensorElementType(info, &type)) &&
                    succeeded(ort, ort->GetDimensionsCount(info, &dims));
    if (shape_ok) {
        out->shape.assign(dims, 0);
        shape_ok = succeeded(ort, ort->GetDimensions(info, out->shape.data(), dims)) &&
                   succeeded(ort, ort->GetTensorShapeElementCount(info, &count));
    }
    ort->ReleaseTensorTypeAndShapeInfo(info);
    if (!shape_ok) return false;
    out->count = (int64_t)count;
    // Decoders read float data only, and never past the end of what the model produced.
    if (!output_fits(id, index, type, out->count, min_counts))
        return false;
    void *data = nullptr;
    if (!succeeded(ort, ort->GetTensorMutableData(v, &data))) return false;
    out->data = static_cast<const float *>(data);
    return true;
}

}  // namespace

kx_run_result kx_model_run(const kx_runtime &rt, kx_module_id id, const kx_model &model,
                           const kx_input *inputs, size_t n_inputs, int n_outputs,
                           const int64_t *min_counts) {
    kx_run_result res;
    const OrtApi *ort = rt.ort;
    if (!ort || !model.session || !rt.mem || !inputs || n_inputs == 0) return res;
    if (!wrap_inputs(rt, id, inputs, n_inputs, &res)) return res;
    if (g_output_source) return run_from_source(id, inputs, n_inputs, n_outputs, min_counts, std::move(res));

    std::vector<const OrtValue *> bound;
    if (!bind_inputs(id, model, inputs, n_inputs, res, &bound)) return res;
    const size_t outputs = n_outputs < 0 ? model.output_names.size() : (size_t)n_outputs;
    if (outputs > model.output_names.size()) return res;
    std::vector<const char *> in_names, out_names;
    for (size_t i = 0; i < bound.size(); ++i) in_names.push_back(model.input_names[i].c_str());
    for (size_t i = 0; i < outputs; ++i) out_names.push_back(model.output_names[i].c_str());

    std::vector<OrtValue *> values(outputs, nullptr);
    // A large model's frame-job runs share the pool a few at a time; the others take their own.
    const bool large = t_frame_runs && model.frame && (model.frame->large || t_pool_share);
    std::optional<large_run_slot> slot;
    if (large) slot.emplace(*model.frame, std::max(1, rt.threads / KX_LARGE_MODEL_RUN_THREADS));
    OrtStatus *st = ort->Run(t_frame_runs && !large ? frame_session(rt, model) : model.session, nullptr, in_names.data(), bound.data(), bound.size(),
                             out_names.data(), outputs, values.data());
    for (OrtValue *v : values) res.values.emplace_back(v, kx_value_deleter{ort});
    if (st) {
        report(ort, KX_MODULE_LINES[id].run_fail, st);
        return res;
    }
    for (size_t i = 0; i < outputs; ++i) {
        kx_output out{nullptr, 0, {}};
        if (!read_output(ort, id, values[i], i, min_counts, &out)) return res;
        res.outputs.push_back(std::move(out));
    }
    res.ok = 1;
    return res;
}
