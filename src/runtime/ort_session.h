// Model-session plumbing shared by every model module: creating a session with the module's
// diagnostic lines, running one inference over caller-owned float buffers, and releasing every
// runtime value, name and status on every path.
#ifndef KESTRIX_ORT_SESSION_H
#define KESTRIX_ORT_SESSION_H

#include <onnxruntime_c_api.h>

#include "kestrix.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The nine model modules; indexes into the diagnostic-line table.
enum kx_module_id {
    KX_MOD_DETECT,
    KX_MOD_LM68,
    KX_MOD_RECOGNIZE,
    KX_MOD_SWAP,
    KX_MOD_FACE_ENHANCE,
    KX_MOD_OCCLUDER,
    KX_MOD_PARSER,
    KX_MOD_COLORIZER,
    KX_MOD_FRAME_ENHANCE,
    KX_MOD_COUNT
};

// Every diagnostic line a module writes about its session. Null means the event is silent.
struct kx_module_lines {
    const char *tag;           // "[face_detect]" and so on, opening every line of the module
    const char *load_fail;     // "%s" runtime message
    const char *loaded;        // "%s" model path (swapper and frame enhancer add one more value)
    const char *tensor_fail;   // "%s" runtime message
    const char *run_fail;      // "%s" runtime message
};

// Lines every module shares, written after the module's tag.
extern const char KX_LINE_OUTPUT_SHORT[];   // output index, values present, values needed
extern const char KX_LINE_INPUT_UNBOUND[];  // model input name the module has no tensor for
extern const char KX_LINE_OUTPUT_NOT_FLOAT[];  // output index, runtime element type number
extern const char KX_LINE_INPUT_TOO_LARGE[];   // input index, declared height and width, limit

// Largest side a model may declare for an input the module sizes from the model: beyond it the
// buffers of one run would take gigabytes.
constexpr int KX_MAX_INPUT_SIDE = 4096;

// Writes "<tag> " and then the formatted line of module `id` to standard error.
void kx_diag(kx_module_id id, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

extern const kx_module_lines KX_MODULE_LINES[KX_MOD_COUNT];

// ---- diagnostics ---------------------------------------------------------------------------
// Every diagnostic line of the engine goes through kx_log: to the host's callback when one is
// set (kestrix_set_log_callback), else to standard error. Levels are the public KESTRIX_LOG_*.
void kx_set_log_hook(kestrix_log_fn callback, void *user);
// While one lives, this thread's lines are kept and written when the last one ends: made before
// an engine lock is taken, so the host's callback runs after the lock is released.
struct kx_log_hold {
    kx_log_hold();
    ~kx_log_hold();
    kx_log_hold(const kx_log_hold &) = delete;
    kx_log_hold &operator=(const kx_log_hold &) = delete;
};
// What one step of a caller's work wrote on a helper thread: its lines in order and its last
// model failure line, for the caller to write as its own (kx_log_replay).
struct kx_captured_lines {
    std::vector<std::pair<int, std::string>> lines;
    std::string last_line;  // "" when the step wrote none
};
// While one lives, this thread's lines and model failure line are kept apart, for the thread the
// step works for: none is written when the thread's holds end. What the thread held before and
// its last model line come back at the end.
class kx_log_capture {
public:
    kx_log_capture();
    ~kx_log_capture();
    kx_log_capture(const kx_log_capture &) = delete;
    kx_log_capture &operator=(const kx_log_capture &) = delete;
    kx_captured_lines take();  // what the step wrote so far

private:
    int depth_;
    std::vector<std::pair<int, std::string>> held_;
    std::string last_line_;
};
// Writes a step's captured lines as this thread's own (held while this thread holds its lines);
// a model failure line of the step becomes this thread's last one.
void kx_log_replay(kx_captured_lines &&captured);
void kx_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes "<tag> " and then the formatted line of module `id` at `level`.
void kx_diag_at(int level, kx_module_id id, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- the runtime -----------------------------------------------------------------------------
// One ONNX Runtime environment per process, with one intra-op thread pool that every session
// shares (sessions own no threads), and one CPU memory description for every tensor.
struct kx_runtime {
    const OrtApi *ort = nullptr;
    OrtEnv *env = nullptr;
    OrtMemoryInfo *mem = nullptr;
    int threads = 0;        // the pool's size
    bool shared_arena = false;  // the environment holds the arena of every frame-job session
};

// Threads the pool gets for a setting: `threads` when positive, else the CPUs this process may
// run on (its affinity mask).
int kx_pool_threads(int threads);

// The process's runtime, created on first use with a pool of kx_pool_threads(threads). Null
// with the error text set when the runtime cannot start. Counted: every acquire is matched by
// one release; the last release ends the runtime, so a later acquire may take a new size.
const kx_runtime *kx_runtime_acquire(int threads);
void kx_runtime_release(void);

// ---- models ----------------------------------------------------------------------------------
// The second session of a model for frame jobs: many frames are in flight there, and a model
// run spread over the shared pool mostly waits for its own threads, so each run of this
// session stays on the calling thread. Created on the first frame-job run of the model and
// kept with it; both sessions share the packed weights.
// A large model (a file of kx_large_model_bytes or more) has none: each of its runs holds far
// more memory than a frame, so frame jobs run it on the shared pool, a few runs at a time,
// each on a share of the pool's threads.
struct kx_frame_session {
    std::mutex lock;                          // creating the session; the large model's gate
    std::condition_variable gate_free;        // a large model's run ended
    int running = 0;                          // large model: frame-job runs under way
    bool large = false;
    std::atomic<OrtSession *> session{nullptr};
    std::atomic<bool> failed{false};          // it could not be created: runs take the pooled one
    OrtSessionOptions *opts = nullptr;
    OrtPrepackedWeightsContainer *weights = nullptr;  // shared by both sessions of the model
};

// Model files from this size on are large (real restorers, colorizers and swappers are hundreds
// of megabytes; detectors, recognizers and the compact upscalers a few). Test seam: the setter
// changes it for models loaded afterwards.
int64_t kx_large_model_bytes(void);
void kx_set_large_model_bytes(int64_t bytes);
// Loads of large model files take turns where this thread's loads have a turn lock (set by the
// loader of several models at once, null: none): making a session holds about the file's size
// again until it is done, so models loading at once keep the peak of a load one by one.
void kx_set_large_load_turns(std::mutex *turns);
// Test seam: the most large-model loads under way at once since the last call.
int kx_large_loads_at_once(void);
// Threads of the pool each frame-job run of a large model gets: the pool's size over this many
// runs may be under way at once.
constexpr int KX_LARGE_MODEL_RUN_THREADS = 4;

// One loaded model: its session, options, and what it declares, read once at load.
struct kx_model {
    OrtSession *session = nullptr;
    OrtSessionOptions *opts = nullptr;
    std::string path;                          // the file, for the frame-job session
    std::unique_ptr<kx_frame_session> frame;   // released with the model
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
    std::vector<std::vector<int64_t>> input_shapes;   // -1 for dynamic dimensions
    std::vector<std::vector<int64_t>> output_shapes;
    int variant = 0;        // what the module derives from the file: family, type or scale
    bool stand_in = false;  // the file says it is a demo stand-in (metadata kestrix_stand_in)
    std::string file;       // the file's name, for the lines that name it
};

// The metadata key the demo generator writes into every stand-in model, and whether a session's
// model carries it.
extern const char KX_STAND_IN_KEY[];
bool kx_session_stand_in(const OrtApi *ort, OrtSession *session);

// Loads `path` into `model` (released first) with the module's failure lines; the caller
// writes the loaded line. `optional`: a missing file is reported at info level, not as a
// failure. Returns 0 or -1.
int kx_model_load(const kx_runtime &rt, kx_module_id id, const char *path, bool optional, kx_model *model);
void kx_model_release(const OrtApi *ort, kx_model *model);
inline bool kx_model_loaded(const kx_model &model) { return model.session != nullptr; }

// Runs of frame jobs: while a scope lives, this thread's model runs take each model's frame-job
// session (one thread per run) instead of the shared pool. Frame jobs open one per frame on the
// worker that does it; single images keep the whole pool for their latency. Scopes nest.
// A scope made with KX_RUNS_POOL_SHARE instead runs every model as a large one (a share of the
// pool, a few runs at once): jobs with few frames in flight, whose decoding and encoding run on
// threads of their own (video files), keep the cores busy with a few frames' memory. A scope
// made without a mode keeps the mode of the scope around it.
enum kx_frame_runs_mode { KX_RUNS_OWN_THREAD, KX_RUNS_POOL_SHARE };
class kx_frame_runs_scope {
public:
    kx_frame_runs_scope();
    explicit kx_frame_runs_scope(kx_frame_runs_mode mode);
    ~kx_frame_runs_scope();
    kx_frame_runs_scope(const kx_frame_runs_scope &) = delete;
    kx_frame_runs_scope &operator=(const kx_frame_runs_scope &) = delete;

private:
    bool before_;
    bool before_share_;
};
// True while a kx_frame_runs_scope lives on this thread.
bool kx_frame_runs_active(void);

// The calling thread's last failure line written by kx_diag or a module's runtime-message line, without its
// newline ("" after kx_clear_model_line). Jobs quote it as the reason a model step failed.
const char *kx_last_model_line(void);
void kx_clear_model_line(void);

// Owning handles for runtime objects that live only inside one call.
struct kx_status_deleter {
    const OrtApi *ort;
    void operator()(OrtStatus *s) const { if (s) ort->ReleaseStatus(s); }
};
using kx_status_ptr = std::unique_ptr<OrtStatus, kx_status_deleter>;

struct kx_value_deleter {
    const OrtApi *ort;
    void operator()(OrtValue *v) const { if (v) ort->ReleaseValue(v); }
};
using kx_value_ptr = std::unique_ptr<OrtValue, kx_value_deleter>;

struct kx_name_deleter {
    OrtAllocator *alloc;
    void operator()(char *p) const { if (p && alloc) alloc->Free(alloc, p); }
};
using kx_name_ptr = std::unique_ptr<char, kx_name_deleter>;

// One input of a run: a float buffer the caller keeps alive until the result is gone.
struct kx_input {
    const char *name;          // bind to the session input of this name; null: bind by index
    float *data;
    int64_t count;             // element count of `data`
    const int64_t *shape;
    size_t rank;
};

// One output read in place; valid while its kx_run_result lives.
struct kx_output {
    const float *data;
    int64_t count;
    std::vector<int64_t> shape;
};

// Values and names of one finished run, released when the result goes out of scope.
struct kx_run_result {
    int ok = 0;
    std::vector<kx_value_ptr> inputs;
    std::vector<kx_value_ptr> values;
    std::vector<kx_output> outputs;
};

// Runs a loaded model once. Inputs with a name are bound by name to every model input (a model
// input left without a tensor fails the call); otherwise input i binds to model input i.
// `n_outputs` < 0 requests every output. `min_counts` (may be null) gives, per output, the
// element count the caller will read: a float output smaller than that fails the call with
// the module's output line. On failure `ok` is 0 and the module's line (if any) was written.
kx_run_result kx_model_run(const kx_runtime &rt, kx_module_id id, const kx_model &model,
                           const kx_input *inputs, size_t n_inputs, int n_outputs,
                           const int64_t *min_counts);

// Test seam for fuzzing the decoders: when set, a run skips the model and takes its outputs
// from `source` instead (data owned by the source, valid until the next call). The source
// returns 0 to supply `outputs`, -1 to fail the run. The usual output checks still apply.
using kx_output_source = int (*)(kx_module_id id, size_t n_requested, std::vector<kx_output> *outputs);
void kx_set_output_source(kx_output_source source);

#endif
