// The engine's runtime and lifecycle: one thread pool for every model, its size setting, the
// log hook, the version, jobs beside each other and beside shutdown, frame jobs without face
// models, and engine handles with jobs on images in memory.

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "test_util.h"

namespace {

using kxt::TempDir;

using kxt::thread_count;

// Counts the CPUs in the calling thread's affinity mask, not those of the machine, so under a
// restricted CPU set the expected pool shrinks too. The mask is cleared first, so a failed query
// counts 0.
int cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return CPU_COUNT(&set);
}

// Keeps log lines for later checks. The hook is a plain function pointer, so `take` is static and
// gets its object through `user`; each line is copied into a string and stays readable after the
// call. Nothing locks the vector, so lines must arrive one at a time.
struct Lines {
    std::vector<std::pair<int, std::string>> seen;
    static void take(int level, const char *line, void *user) {
        static_cast<Lines *>(user)->seen.emplace_back(level, line);
    }
};

class Runtime : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, so no engine, hook or thread setting reaches the next
    // test. The hook goes first: the test body's locals are already destroyed here, and a line
    // logged during shutdown would otherwise be written through a dangling `user` pointer.
    void TearDown() override {
        kestrix_set_log_callback(nullptr, nullptr);
        kestrix_shutdown();
        kestrix_set_threads(0);
    }
};

// Every file name the engine looks for, as stand-ins.
const std::string kDemo = KX_DEMO_MODEL_DIR;

TEST_F(Runtime, EveryModelSharesOnePoolOfTheSizeAsked) {
    const struct { int setting, pool; } cases[] = {{0, cpus()}, {2, 2}};
    for (const auto &c : cases) {
        kestrix_set_threads(c.setting);
        // Taken before init, so the difference below counts just the threads that loading and the
        // run add.
        const int before = thread_count();
        kestrix_set_log_callback([](int, const char *, void *) {}, nullptr);
        ASSERT_EQ(kestrix_init(kDemo.c_str()), 0) << kestrix_get_error();
        // Every model and a colorize run: sessions own no threads, the pool adds size - 1.
        kxt::Image frame = kxt::make_image(96, 64, [](int x, int y, int c) { return (x * 3 + y + c * 40) & 255; });
        kx_image_free(kx_colorize_frame(frame.get(), 100));
        const int added = thread_count() - before;
        // The calling thread is one of the pool, hence size - 1 as the lower bound. A setting of 2
        // must add between 1 and 6 threads; the slack of 4 is too small for a further pool per
        // model on a machine with many CPUs.
        EXPECT_LE(added, c.pool + 4) << "setting " << c.setting;
        EXPECT_GE(added, c.pool - 1) << "setting " << c.setting;
        kestrix_shutdown();
        EXPECT_LE(thread_count(), before + 1) << "the pool ends with the last model";
    }
}

TEST_F(Runtime, TheLogHookReceivesTheInitLinesAndStandardErrorNothing) {
    TempDir dir;
    dir.put_model("plumbing_double.onnx", "scrfd_2.5g.onnx");
    Lines lines;
    // Installing and removing the hook both happen inside the capture, so an init line that
    // bypassed the hook would show up in `err`.
    std::string err = kxt::capture_stderr([&] {
        kestrix_set_log_callback(Lines::take, &lines);
        EXPECT_EQ(kestrix_init_lite(dir.path.c_str(), 0), 0);
        kestrix_set_log_callback(nullptr, nullptr);
    });
    EXPECT_EQ(err, "");
    // Only the opening lines are fixed, in this order; others may follow before the closing line,
    // which is checked through back().
    const std::vector<std::pair<int, std::string>> expected = {
        {KESTRIX_LOG_INFO, "[face_detect] Detector loaded: " + (dir / "scrfd_2.5g.onnx")},
        {KESTRIX_LOG_INFO, "[kestrix] detector loaded: scrfd_2.5g.onnx"},
        {KESTRIX_LOG_INFO, "[landmark68] Load model failed: " + kxt::load_error(dir / "2dfan4.onnx")},
        {KESTRIX_LOG_INFO, "[kestrix] Warning: 68-point landmarker not loaded (optional)"},
        {KESTRIX_LOG_INFO, "[kestrix] lite init: recognizer + swapper skipped"},
    };
    // Must be an ASSERT: the loop indexes `seen` up to expected.size(), and back() needs a
    // non-empty vector.
    ASSERT_GE(lines.seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines.seen[i], expected[i]) << i;
    // The cast makes this a pair of int and string, the element type of `seen`; a pair holding
    // another type might not compare.
    EXPECT_EQ(lines.seen.back(), std::make_pair((int)KESTRIX_LOG_INFO,
                                                "[kestrix] Initialized with model_dir: " + dir.path.string() + " (swap=0)"));
    // A broken optional model is worth a warning; a missing one is not.
    dir.put_model("not_a_model.onnx", "ddcolor.onnx");
    // Drops the first init's lines, so the warning can only come from the second one. Text and
    // level must both match: the same text at another level leaves `warned` false.
    lines.seen.clear();
    kestrix_set_log_callback(Lines::take, &lines);
    ASSERT_EQ(kestrix_init_lite(dir.path.c_str(), 0), 0);
    bool warned = false;
    for (const auto &l : lines.seen)
        if (l.second == "[kestrix] Warning: DDColor colorizer not loaded (optional)") warned = l.first == KESTRIX_LOG_WARNING;
    EXPECT_TRUE(warned);
}

TEST_F(Runtime, VersionMatchesTheMacros) {
    const std::string expected = std::to_string(KESTRIX_VERSION_MAJOR) + "." + std::to_string(KESTRIX_VERSION_MINOR) +
                                 "." + std::to_string(KESTRIX_VERSION_PATCH);
    EXPECT_EQ(kestrix_version(), expected);
}

TEST_F(Runtime, FrameJobsNeedOnlyTheirOwnModel) {
    TempDir dir, out;
    dir.put_model("upscaler_fails_on_white_x2.onnx", "real_esrgan_x2.onnx");
    dir.put_model("colorizer_zero_chroma.onnx", "ddcolor.onnx");
    // The mask keeps every channel at 127 or below, so no pixel is white, the input the upscaler
    // fixture is named for failing on.
    kxt::Image frame = kxt::make_image(40, 30, [](int x, int y, int c) { return (x * 5 + y * 3 + c) & 127; });
    ASSERT_EQ(kx_image_save(frame.get(), (out / "in.png").c_str()), 0);
    EXPECT_EQ(kestrix_init(dir.path.c_str()), -1);  // the face models stay required by kestrix_init
    // Succeeds straight after the failed init, with no shutdown between. Only the colorizer is
    // asked for, yet the upscale below must work too.
    ASSERT_EQ(kestrix_init_models(dir.path.c_str(), KESTRIX_LOAD_COLORIZER), 0) << kestrix_get_error();
    EXPECT_EQ(frame_upscale((out / "in.png").c_str(), (out / "up.png").c_str(), 2, 100), 0) << kestrix_get_error();
    EXPECT_EQ(frame_colorize((out / "in.png").c_str(), (out / "col.png").c_str(), 100), 0) << kestrix_get_error();
    kxt::Image up(kx_image_load((out / "up.png").c_str()));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->width, 80);
    EXPECT_EQ(face_enhance((out / "in.png").c_str(), (out / "e.png").c_str()), -1);
    EXPECT_STREQ(kestrix_get_error(),
                 "No face detector loaded \xE2\x80\x94 the engine was initialized without face models");
}

// The demo frames: a face-like patch the demo detector finds, in a textured frame.
kxt::Image demo_frame(int shift) {
    // With shift 0 the patch covers x 51..109 and y 31..99; shift moves it right and changes the
    // background as well, so frames differ everywhere. Up to shift 50 the patch keeps its full
    // width inside the 160 columns.
    return kxt::make_image(160, 120, [shift](int x, int y, int c) {
        const bool face = x > 50 + shift && x < 110 + shift && y > 30 && y < 100;
        return face ? (c == 2 ? 230 : 120 + (x & 15)) : ((x * 7 + y * 3 + c * 50 + shift) & 255);
    });
}

TEST_F(Runtime, JobsOnSeveralThreadsGiveTheSingleThreadResults) {
    kestrix_set_log_callback([](int, const char *, void *) {}, nullptr);
    ASSERT_EQ(kestrix_init(kDemo.c_str()), 0) << kestrix_get_error();
    constexpr int kJobs = 6;
    // Both result vectors get their full size before a thread starts, so each job writes its own
    // slot and needs no lock.
    std::vector<kxt::Image> inputs, alone(kJobs), together(kJobs);
    for (int i = 0; i < kJobs; ++i) inputs.push_back(demo_frame(i * 3));
    // Jobs 0 and 3 swap, 1 and 4 colorize, 2 and 5 upscale, so each kind also runs beside itself.
    // A null engine means the default one that kestrix_init set up.
    auto job = [&](int i) -> kx_image * {
        switch (i % 3) {
            case 0: return kestrix_swap(nullptr, inputs[(i + 1) % kJobs].get(), inputs[i].get());
            case 1: return kestrix_colorize(nullptr, inputs[i].get(), 70);
            default: return kestrix_upscale(nullptr, inputs[i].get(), 2, 100);
        }
    };
    for (int i = 0; i < kJobs; ++i) alone[i].reset(job(i));
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop changes it while threads run; the rest may be
    // references, as every thread is joined before they go.
    for (int i = 0; i < kJobs; ++i) threads.emplace_back([&, i] { together[i].reset(job(i)); });
    for (auto &t : threads) t.join();
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(alone[i] && together[i]) << i;
        ASSERT_EQ(alone[i]->width, together[i]->width);
        const size_t n = (size_t)alone[i]->width * alone[i]->height * 3;
        EXPECT_EQ(memcmp(alone[i]->data, together[i]->data, n), 0) << "job " << i;
    }
}

// Set by the log hook once a running job writes a line starting with `prefix`.
struct StartedFlag {
    const char *prefix;
    // Atomic because the worker's job sets it through the hook while the test thread polls it.
    std::atomic<bool> seen{false};
    static void take(int, const char *line, void *user) {
        StartedFlag *f = static_cast<StartedFlag *>(user);
        if (strncmp(line, f->prefix, strlen(f->prefix)) == 0) f->seen = true;
    }
};

TEST_F(Runtime, ShutdownWaitsForRunningJobs) {
    TempDir frames, out;
    for (int i = 0; i < 12; ++i) {
        kxt::Image f = demo_frame(i);
        char name[32];
        snprintf(name, sizeof name, "f%03d.png", i);
        ASSERT_EQ(kx_image_save(f.get(), (frames / name).c_str()), 0);
    }
    const struct { const char *started; int (*job)(const std::string &, const std::string &); } jobs[] = {
        {"[kestrix] frames_dir:", [](const std::string &in, const std::string &o) {
             return frame_process_video_dir(in.c_str(), o.c_str(), 2, 4, 100);
         }},
        {"[frame_enhancer] Processing", [](const std::string &in, const std::string &o) {
             return frame_upscale((in + "/f000.png").c_str(), (o + "/one.png").c_str(), 4, 100);
         }},
    };
    for (const auto &j : jobs) {
        StartedFlag started{j.started};
        kestrix_set_log_callback(StartedFlag::take, &started);
        ASSERT_EQ(kestrix_init(kDemo.c_str()), 0) << kestrix_get_error();
        // -2 stands for "not returned yet". The wait also ends when the job returns without having
        // logged its line, so an early failure shows in `rc` instead of hanging the test.
        std::atomic<int> rc{-2};
        std::thread worker([&] { rc = j.job(frames.path.string(), out.path.string()); });
        while (!started.seen && rc == -2) std::this_thread::yield();
        kestrix_shutdown();  // waits for the job; never frees a model under it
        worker.join();
        EXPECT_EQ(rc, 0) << j.started;
        EXPECT_EQ(kx_is_initialized(), 0);
        // `started` dies at the end of each round, so the hook must let go of it first.
        kestrix_set_log_callback(nullptr, nullptr);
    }
}

TEST_F(Runtime, TwoEnginesWithTheirOwnModelsAndSettings) {
    kestrix_set_log_callback([](int, const char *, void *) {}, nullptr);
    kestrix_params p;
    kestrix_params_init(&p);
    EXPECT_EQ(p.load, KESTRIX_LOAD_ALL);
    EXPECT_FLOAT_EQ(p.detector_score, 0.3f);
    kestrix_engine *full = kestrix_engine_new(kDemo.c_str(), &p);
    ASSERT_NE(full, nullptr) << kestrix_get_error();
    // Only the load set changes; every other default carries over to the second engine, which must
    // then refuse the swap but colorize exactly like the first.
    p.load = KESTRIX_LOAD_COLORIZER;
    kestrix_engine *frames = kestrix_engine_new(kDemo.c_str(), &p);
    ASSERT_NE(frames, nullptr) << kestrix_get_error();
    kxt::Image a = demo_frame(0), b = demo_frame(9);
    kxt::Image swapped(kestrix_swap(full, a.get(), b.get()));
    EXPECT_TRUE(swapped) << kestrix_get_error();
    EXPECT_EQ(kestrix_swap(frames, a.get(), b.get()), nullptr);
    kxt::Image c1(kestrix_colorize(full, a.get(), 100)), c2(kestrix_colorize(frames, a.get(), 100));
    ASSERT_TRUE(c1 && c2);
    EXPECT_EQ(memcmp(c1->data, c2->data, (size_t)a->width * a->height * 3), 0);
    EXPECT_EQ(kx_is_initialized(), 0);  // the default engine is apart from both
    kx_face_list faces;
    EXPECT_GE(kestrix_detect(full, a.get(), &faces), 1);
    // The result images are released at the end of the scope, after both engines, so they must not
    // depend on the engine that made them.
    kestrix_engine_free(frames);
    kestrix_engine_free(full);
    kestrix_engine_free(nullptr);
}

TEST_F(Runtime, InMemoryJobsRefuseImagesThatAreNotRgb) {
    kestrix_set_log_callback([](int, const char *, void *) {}, nullptr);
    ASSERT_EQ(kestrix_init(kDemo.c_str()), 0);
    kxt::Image rgb = demo_frame(0);
    kxt::Image grey(kx_image_create(16, 16, 1));
    EXPECT_EQ(kestrix_colorize(nullptr, grey.get(), 100), nullptr);
    EXPECT_STREQ(kestrix_get_error(), "Invalid input image: expected 8-bit R, G, B (3 channels)");
    // A null image gets the same refusal as one with the wrong channel count, and the message
    // names the argument at fault. Each message is read before the next failing call can replace
    // it.
    EXPECT_EQ(kestrix_swap(nullptr, rgb.get(), nullptr), nullptr);
    EXPECT_STREQ(kestrix_get_error(), "Invalid target image: expected 8-bit R, G, B (3 channels)");
    EXPECT_EQ(kestrix_upscale(nullptr, rgb.get(), 3, 100), nullptr);
    EXPECT_STREQ(kestrix_get_error(), "Unsupported scale: 3 (use 2 or 4)");
}

}  // namespace
