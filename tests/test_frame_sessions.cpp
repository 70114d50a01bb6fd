// Frame-job sessions: inside a frame job every model run stays on its worker's thread (a second
// session of the model, made on first use), and the results are the bytes of the shared pool's
// runs: each job family on the demo models writes the same files with one frame in flight and
// with one per core as its single-image job does on the pool. The runtime writes no telemetry.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ort_session.h"
#include "video/video_io.h"
#include "test_util.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using kxt::TempDir;

#ifdef KX_DEMO_MODEL_DIR
const std::string kDemo = KX_DEMO_MODEL_DIR;
#else
const std::string kDemo = "";  // a build without the program's demo models: the job families skip
#endif

// A model on the process's runtime, released with it.
struct Model {
    const kx_runtime *rt = kx_runtime_acquire(0);
    kx_model model;
    ~Model() {
        kx_model_release(rt->ort, &model);
        kx_runtime_release();
    }
};

std::vector<float> run_once(const Model &m, const std::vector<float> &in) {
    const int64_t shape[] = {1, 3, 112, 112};
    kx_input input{nullptr, const_cast<float *>(in.data()), (int64_t)in.size(), shape, 4};
    kx_run_result r = kx_model_run(*m.rt, KX_MOD_RECOGNIZE, m.model, &input, 1, 1, nullptr);
    if (!r.ok) return {};
    return std::vector<float>(r.outputs[0].data, r.outputs[0].data + r.outputs[0].count);
}

// Runs in a scope take the model's second session, made on the first of them; from eight
// threads at once they give the pooled run's values exactly and start no thread of their own.
TEST(FrameSessions, RunsInAScopeMatchThePoolAndStayOnTheirThread) {
    Model m;
    ASSERT_EQ(kx_model_load(*m.rt, KX_MOD_RECOGNIZE, kxt::model("recognizer_pooled_projection.onnx").c_str(), false,
                            &m.model),
              0);
    std::vector<float> in(3 * 112 * 112);
    for (size_t i = 0; i < in.size(); ++i) in[i] = (float)((i * 37) % 255) / 127.5f - 1.0f;
    const std::vector<float> pooled = run_once(m, in);
    ASSERT_FALSE(pooled.empty());
    ASSERT_NE(m.model.frame, nullptr);
    EXPECT_EQ(m.model.frame->session.load(), nullptr);  // single runs never make it

    EXPECT_FALSE(kx_frame_runs_active());
    {
        kx_frame_runs_scope outer;
        {
            kx_frame_runs_scope inner;
            EXPECT_TRUE(kx_frame_runs_active());
        }
        EXPECT_TRUE(kx_frame_runs_active());  // the inner scope gives back the outer one's state
        EXPECT_EQ(run_once(m, in), pooled);
    }
    EXPECT_FALSE(kx_frame_runs_active());
    EXPECT_NE(m.model.frame->session.load(), nullptr);

    const int threads_before = kxt::thread_count();
    std::atomic<int> same{0}, most_threads{0};
    std::vector<std::thread> workers;
    constexpr int kWorkers = 8, kRuns = 4;
    std::atomic<int> started{0};
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            kx_frame_runs_scope frame_runs;
            started.fetch_add(1);
            while (started.load() < kWorkers) std::this_thread::yield();
            for (int r = 0; r < kRuns; ++r) {
                same.fetch_add(run_once(m, in) == pooled);
                const int n = kxt::thread_count();
                for (int seen = most_threads.load(); n > seen && !most_threads.compare_exchange_weak(seen, n);) {
                }
            }
        });
    for (std::thread &t : workers) t.join();
    EXPECT_EQ(same.load(), kWorkers * kRuns);
    EXPECT_LE(most_threads.load(), threads_before + kWorkers);  // the workers alone, no pool threads
}

// A large model gets no second session: its frame-job runs take the pooled one, a few at a time,
// with the same values; the run slots are all given back.
TEST(FrameSessions, LargeModelsRunOnThePoolAFewAtATime) {
    kx_set_large_model_bytes(1);  // every model counts as large
    Model m;
    const int load = kx_model_load(*m.rt, KX_MOD_RECOGNIZE, kxt::model("recognizer_pooled_projection.onnx").c_str(),
                                   false, &m.model);
    kx_set_large_model_bytes(0);  // back to the default for models loaded later
    ASSERT_EQ(load, 0);
    ASSERT_TRUE(m.model.frame->large);
    std::vector<float> in(3 * 112 * 112, 0.25f);
    const std::vector<float> pooled = run_once(m, in);
    ASSERT_FALSE(pooled.empty());
    std::atomic<int> same{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&] {
            kx_frame_runs_scope frame_runs;
            for (int r = 0; r < 3; ++r) same.fetch_add(run_once(m, in) == pooled);
        });
    for (std::thread &t : workers) t.join();
    EXPECT_EQ(same.load(), 24);
    EXPECT_EQ(m.model.frame->session.load(), nullptr);
    EXPECT_EQ(m.model.frame->running, 0);
    Model small;
    ASSERT_EQ(kx_model_load(*small.rt, KX_MOD_RECOGNIZE, kxt::model("recognizer_pooled_projection.onnx").c_str(),
                            false, &small.model),
              0);
    EXPECT_FALSE(small.model.frame->large);
}

// A pool-share scope (video-file jobs) runs even a small model as a large one: no second
// session, the same values, the run slots given back; a scope opened inside it without a mode
// keeps the share, and the share ends with its scope.
TEST(FrameSessions, PoolShareScopesRunEveryModelOnThePool) {
    Model m;
    ASSERT_EQ(kx_model_load(*m.rt, KX_MOD_RECOGNIZE, kxt::model("recognizer_pooled_projection.onnx").c_str(), false,
                            &m.model),
              0);
    ASSERT_FALSE(m.model.frame->large);
    std::vector<float> in(3 * 112 * 112, -0.5f);
    const std::vector<float> pooled = run_once(m, in);
    ASSERT_FALSE(pooled.empty());
    std::atomic<int> same{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w)
        workers.emplace_back([&] {
            kx_frame_runs_scope share(KX_RUNS_POOL_SHARE);
            kx_frame_runs_scope nested;  // as a job's own step opens one inside the video's
            for (int r = 0; r < 3; ++r) same.fetch_add(run_once(m, in) == pooled);
        });
    for (std::thread &t : workers) t.join();
    EXPECT_EQ(same.load(), 18);
    EXPECT_EQ(m.model.frame->session.load(), nullptr);
    EXPECT_EQ(m.model.frame->running, 0);
    {
        kx_frame_runs_scope share(KX_RUNS_POOL_SHARE);
        { kx_frame_runs_scope own(KX_RUNS_OWN_THREAD); EXPECT_EQ(run_once(m, in), pooled); }
    }
    EXPECT_NE(m.model.frame->session.load(), nullptr);  // the own-thread scope made its session
}

// The runtime's telemetry (usage events written under $HOME/.cache and /tmp/mat-debug-<pid>.log
// when its environment starts) stays off. Checked in a child with a home of its own.
TEST(FrameSessions, RuntimeWritesNoTelemetryFiles) {
    if (getenv("KX_TELEMETRY_CHILD")) {  // the child: start the runtime and run a model
        Model m;
        ASSERT_NE(m.rt, nullptr);
        ASSERT_EQ(kx_model_load(*m.rt, KX_MOD_RECOGNIZE, kxt::model("recognizer_pooled_projection.onnx").c_str(),
                                false, &m.model),
                  0);
        EXPECT_FALSE(run_once(m, std::vector<float>(3 * 112 * 112, 0.5f)).empty());
        return;
    }
    TempDir home;
    std::vector<std::string> env_text = {"HOME=" + home.path.string(), "KX_TELEMETRY_CHILD=1"};
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "HOME=", 5) != 0 && strncmp(*e, "ORT_DISABLE_TELEMETRY=", 22) != 0) env_text.push_back(*e);
    std::vector<char *> env;
    for (std::string &s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string(),
                filter = "--gtest_filter=FrameSessions.RuntimeWritesNoTelemetryFiles";
    char *argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    const auto started = fs::file_time_type::clock::now();
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(fs::is_empty(home.path)) << fs::directory_iterator(home.path)->path();
    // Other programs' runtimes leave such logs behind: one of an earlier process of this pid is older.
    const fs::path log = "/tmp/mat-debug-" + std::to_string(pid) + ".log";
    std::error_code ec;
    const auto written = fs::last_write_time(log, ec);
    EXPECT_TRUE(ec || written < started) << log;
}

// ---- the job families ----------------------------------------------------------------------

// Frames the demo detector scores (detail everywhere), each a little different.
void write_frames(const fs::path &dir, int count) {
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        kxt::Image im = kxt::make_image(160, 120, [i](int x, int y, int c) {
            return ((x ^ y) * (c + 3) + i * 11 + (c == 0 ? 90 : 0)) & 255;
        });
        char name[32];
        snprintf(name, sizeof name, "f%02d.png", i);
        ASSERT_EQ(kx_image_save(im.get(), (dir / name).c_str()), 0);
    }
}

bool same_file(const fs::path &a, const fs::path &b) {
    return fs::exists(a) && fs::exists(b) && kxt::read_file(a) == kxt::read_file(b);
}

class JobFamilies : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override {
        if (!fs::exists(kDemo + "/scrfd_2.5g.onnx")) GTEST_SKIP() << "demo models absent";
        kestrix_set_log_callback([](int, const char *, void *) {}, nullptr);
        write_frames(dir.path / "frames", 6);
        const std::string source = dir.path / "frames" / "f00.png";
        source_ = source;
    }
    void TearDown() override {
        face_swap_video_cleanup();
        kestrix_shutdown();
        kestrix_set_threads(0);
        kestrix_set_log_callback(nullptr, nullptr);
    }
    // Runs `job(out)` on an engine of `threads` (0: every core), after init and the swap source.
    template <class Job>
    void run(int threads, const fs::path &out, Job job) {
        kestrix_shutdown();
        kestrix_set_threads(threads);
        ASSERT_EQ(kestrix_init(kDemo.c_str()), 0) << kestrix_get_error();
        ASSERT_EQ(face_swap_video_init(source_.c_str()), 0) << kestrix_get_error();
        ASSERT_EQ(job(out.string()), 0) << kestrix_get_error();
    }
    std::string source_;
};

// Directory jobs: the files of one frame in flight, of one per core, and of the single-image job
// (the shared pool) are the same bytes, in every mode.
TEST_F(JobFamilies, DirectoryJobsWriteThePoolsBytesWithAnyFramesInFlight) {
    struct Case {
        const char *name;
        int mode;  // -1: swap
        int scale;
        float blend;
    };
    const Case cases[] = {{"swap", -1, 2, 100}, {"enhance", 0, 2, 100}, {"colorize", 1, 2, 60}, {"upscale", 2, 2, 100},
                          {"upscale x4 blend", 2, 4, 40}};
    const fs::path frames = dir.path / "frames";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path single = dir.path / (std::string(c.name) + "-single"), one = dir.path / (std::string(c.name) + "-one"),
                       every = dir.path / (std::string(c.name) + "-every");
        for (const fs::path &p : {single, one, every}) fs::create_directories(p);
        auto dir_job = [&](const std::string &out) {
            return c.mode < 0 ? face_swap_video_dir(frames.c_str(), out.c_str(), 0)
                              : frame_process_video_dir(frames.c_str(), out.c_str(), c.mode, c.scale, c.blend);
        };
        run(1, one, dir_job);
        run(0, every, dir_job);
        run(0, single, [&](const std::string &out) {
            for (const auto &e : fs::directory_iterator(frames)) {
                const std::string in = e.path().string(), to = out + "/" + e.path().filename().string();
                const int rc = c.mode == -1  ? face_swap_video_frame(in.c_str(), to.c_str())
                               : c.mode == 0 ? face_enhance(in.c_str(), to.c_str())
                               : c.mode == 1 ? frame_colorize(in.c_str(), to.c_str(), c.blend)
                                             : frame_upscale(in.c_str(), to.c_str(), c.scale, c.blend);
                if (rc != 0) return rc;
            }
            return 0;
        });
        int changed = 0;  // frames the job changed: the comparison is of processed frames
        for (const auto &e : fs::directory_iterator(frames)) {
            const fs::path name = e.path().filename();
            EXPECT_TRUE(same_file(single / name, one / name)) << name;
            EXPECT_TRUE(same_file(single / name, every / name)) << name;
            changed += !same_file(e.path(), single / name);
        }
        EXPECT_EQ(changed, 6);
    }
}

// Every decoded frame of `path`, in order, as one byte string.
std::string decoded_frames(const fs::path &path) {
    std::string all;
    kx_video_reader_ptr r(kx_video_reader_open(path.c_str()));
    kx_image *im = nullptr;
    while (r && kx_video_reader_read(r.get(), &im, nullptr) == 1)
        all.append(reinterpret_cast<const char *>(im->data), (size_t)im->width * im->height * im->channels);
    kx_image_free(im);
    return all;
}

// Video-file jobs: one frame in flight and one per core give the same frames. The encoder is
// lossless, so what the encoder's own threads decide cannot hide a changed frame.
TEST_F(JobFamilies, VideoJobsGiveTheSameFramesWithAnyFramesInFlight) {
    kestrix_set_video_encoder("libx264", 0);
    const std::string clip = dir / "clip.mp4";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -framerate 10 -i " + (dir.path / "frames" / "f%02d.png").string() +
                           " -c:v libx264 -pix_fmt yuv420p " + clip)
                              .c_str()),
              0);
    struct Case {
        const char *name;
        int mode;  // -1: swap
    };
    const Case cases[] = {{"swap", -1}, {"colorize", 1}, {"upscale", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path one = dir.path / (std::string(c.name) + "-one.mp4"), every = dir.path / (std::string(c.name) + "-every.mp4");
        auto job = [&](const std::string &out) {
            return c.mode < 0 ? face_swap_video_file(clip.c_str(), out.c_str(), 0)
                              : frame_process_video_file(clip.c_str(), out.c_str(), c.mode, 2, 100);
        };
        const fs::path two = dir.path / (std::string(c.name) + "-two.mp4");
        run(1, one, job);
        run(0, every, job);
        ASSERT_EQ(kestrix_engine_set_option(nullptr, "video-frames", "2"), 0);
        run(0, two, job);
        ASSERT_EQ(kestrix_engine_set_option(nullptr, "video-frames", "0"), 0);
        const std::string frames_one = decoded_frames(one);
        EXPECT_FALSE(frames_one.empty());
        EXPECT_TRUE(frames_one == decoded_frames(every));
        EXPECT_TRUE(frames_one == decoded_frames(two));
    }
    kestrix_set_video_encoder(nullptr, -1);
}

// The encoder's speed preset: x264's names only, and a faster preset reaches the encoder (a
// larger file of the same frames).
TEST_F(JobFamilies, PresetPicksX264sSpeedAndRefusesOtherNames) {
    char value[32];
    ASSERT_GT(kestrix_engine_get_option(nullptr, "preset", value, sizeof value), 0);
    EXPECT_STREQ(value, "veryfast");
    EXPECT_EQ(kestrix_engine_set_option(nullptr, "preset", "turbo"), -1);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_ARGUMENT);
    EXPECT_STREQ(kestrix_get_error(), "preset must be one of ultrafast, superfast, veryfast, faster, fast, medium, "
                                      "slow, slower, veryslow, placebo; got 'turbo'");
    const std::string clip = dir / "clip.mp4";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -framerate 10 -i " + (dir.path / "frames" / "f%02d.png").string() +
                           " -c:v libx264 -pix_fmt yuv420p " + clip)
                              .c_str()),
              0);
    uintmax_t size[2] = {0, 0};
    const char *presets[2] = {"veryfast", "ultrafast"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(kestrix_engine_set_option(nullptr, "preset", presets[i]), 0);
        const std::string out = dir / (std::string(presets[i]) + ".mp4");
        run(0, out, [&](const std::string &to) { return frame_process_video_file(clip.c_str(), to.c_str(), 1, 2, 0); });
        size[i] = fs::file_size(out);
    }
    EXPECT_GT(size[1], size[0]);
    EXPECT_EQ(kestrix_engine_set_option(nullptr, "preset", "veryfast"), 0);
}

}  // namespace
