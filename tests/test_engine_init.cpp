// Init with its models loading at once: the lines, the failure and the thread's last model line
// are those of the load order, whichever load ends first; engines initialising on several
// threads at once each get their own. With the mask models loading during the first job, the
// same lines in the same order and the same pictures.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "runtime/ort_session.h"
#include "test_util.h"

// The demo set comes with the program's build; without it those tests skip.
#ifndef KX_DEMO_MODEL_DIR
#define KX_DEMO_MODEL_DIR ""
#endif
#define REQUIRE_DEMO() \
    if (!KX_DEMO_MODEL_DIR[0]) GTEST_SKIP() << "demo models are built with the program"

namespace {

using kxt::TempDir;

// Any loadable graph stands in for a model at init; a file that is no model fails at once,
// long before a loadable graph's session is made.
const char kLoadable[] = "plumbing_double.onnx";
const char kCorrupt[] = "not_a_model.onnx";
constexpr int kSwapLoad = KESTRIX_LOAD_DETECTOR | KESTRIX_LOAD_SWAPPER;

// Every line the library writes, with the thread that it was handed to.
struct LineLog {
    std::mutex lock;
    std::map<std::thread::id, std::vector<std::string>> by_thread;
    static void take(int, const char *line, void *user) {
        LineLog &log = *static_cast<LineLog *>(user);
        std::lock_guard<std::mutex> guard(log.lock);
        log.by_thread[std::this_thread::get_id()].push_back(line);
    }
    std::vector<std::string> mine() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(by_thread[std::this_thread::get_id()]);
        return out;
    }
};

class EngineInit : public ::testing::Test {
protected:
    LineLog log;
    void SetUp() override { kestrix_set_log_callback(LineLog::take, &log); }
    void TearDown() override {
        kestrix_shutdown();
        kestrix_set_swapper("uniface_256");
        kestrix_set_log_callback(nullptr, nullptr);
    }
};

struct Files {
    std::vector<std::string> loadable, corrupt;
};

void fill(const TempDir &dir, const Files &files) {
    for (const std::string &f : files.loadable) dir.put_model(kLoadable, f);
    for (const std::string &f : files.corrupt) dir.put_model(kCorrupt, f);
}

TEST_F(EngineInit, LinesFailureAndLastModelLineFollowTheLoadOrder) {
    const std::vector<std::string> faces = {"scrfd_2.5g.onnx", "2dfan4.onnx", "arcface_w600k_r50.onnx"};
    struct Case {
        const char *what;
        Files files;
        int rc, code;
        std::string error;                // "" on success
        std::vector<std::string> lines;   // {dir} stands for the directory
        std::string last_line;            // the thread's last model line after init
    };
    const std::string d = "{dir}";
    auto failed = [&](const std::string &file) { return "[" + file + "]"; };  // marks a load failure line
    const Case cases[] = {
        {"corrupt parser, missing swapper: init ends at the swapper, the parser says nothing",
         {{faces[0], faces[1], faces[2], "face_occluder.onnx"}, {"face_parser.onnx"}},
         -1, KESTRIX_E_MODEL, "Failed to load face swapper: " + d + "/uniface_256.onnx",
         {"[face_detect] Detector loaded: " + d + "/scrfd_2.5g.onnx", "[kestrix] detector loaded: scrfd_2.5g.onnx",
          "[landmark68] Landmarker loaded: " + d + "/2dfan4.onnx",
          "[recognize] Recognizer loaded: " + d + "/arcface_w600k_r50.onnx",
          "[face_swap] Load model failed: " + failed("uniface_256.onnx")},
         "[face_swap] Load model failed: " + failed("uniface_256.onnx")},
        {"corrupt parser on a full directory: its warning in its place, the last model line its own",
         {{faces[0], faces[1], faces[2], "uniface_256.onnx", "face_occluder.onnx"}, {"face_parser.onnx"}},
         0, KESTRIX_OK, "",
         {"[face_detect] Detector loaded: " + d + "/scrfd_2.5g.onnx", "[kestrix] detector loaded: scrfd_2.5g.onnx",
          "[landmark68] Landmarker loaded: " + d + "/2dfan4.onnx",
          "[recognize] Recognizer loaded: " + d + "/arcface_w600k_r50.onnx",
          "[face_swap] Swapper loaded: " + d + "/uniface_256.onnx (type=uniface)",
          "[face_occluder] Loaded: " + d + "/face_occluder.onnx",
          "[face_parser] Load model failed: " + failed("face_parser.onnx"),
          "[kestrix] Warning: face_parser not loaded (optional)",
          "[kestrix] Initialized with model_dir: " + d + " (swap=1)"},
         "[face_parser] Load model failed: " + failed("face_parser.onnx")},
        {"no detector, corrupt swapper: every detector file tried in turn, nothing after them",
         {{"arcface_w600k_r50.onnx", "face_occluder.onnx"}, {"uniface_256.onnx", "face_parser.onnx"}},
         -1, KESTRIX_E_MODEL, "No face detector model found in " + d + " (tried scrfd_2.5g.onnx, yoloface_8n.onnx, yunet_2023mar.onnx)",
         {"[face_detect] Load model failed: " + failed("scrfd_2.5g.onnx"),
          "[face_detect] Load model failed: " + failed("yoloface_8n.onnx"),
          "[face_detect] Load model failed: " + failed("yunet_2023mar.onnx")},
         "[face_detect] Load model failed: " + failed("yunet_2023mar.onnx")},
        {"corrupt recognizer: init ends there though the swapper loaded beside it",
         {{faces[0], "uniface_256.onnx", "face_parser.onnx"}, {"arcface_w600k_r50.onnx", "face_occluder.onnx"}},
         -1, KESTRIX_E_MODEL, "Failed to load face recognizer: " + d + "/arcface_w600k_r50.onnx",
         {"[face_detect] Detector loaded: " + d + "/scrfd_2.5g.onnx", "[kestrix] detector loaded: scrfd_2.5g.onnx",
          "[landmark68] Load model failed: " + failed("2dfan4.onnx"),
          "[kestrix] Warning: 68-point landmarker not loaded (optional)",
          "[recognize] Load model failed: " + failed("arcface_w600k_r50.onnx")},
         "[recognize] Load model failed: " + failed("arcface_w600k_r50.onnx")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fill(dir, c.files);
        auto expand = [&](std::string s) {
            for (size_t at; (at = s.find(d)) != std::string::npos;) s.replace(at, d.size(), dir.path.string());
            // A failure line carries the runtime's own message for that file.
            const size_t open = s.find(": ["), close = s.rfind(']');
            if (open != std::string::npos && close == s.size() - 1)
                s = s.substr(0, open + 2) + kxt::load_error(dir / s.substr(open + 3, close - open - 3));
            return s;
        };
        // A stale failure and a stale model line of this thread are not what init reports.
        kx_fail(KESTRIX_E_MEMORY, "stale text from an earlier call");
        EXPECT_EQ(kestrix_init_models(dir.path.c_str(), kSwapLoad), c.rc);
        EXPECT_EQ(kestrix_error_code(), c.code) << kestrix_error_name(kestrix_error_code());
        EXPECT_EQ(kestrix_get_error(), expand(c.error));
        std::vector<std::string> want;
        for (const std::string &l : c.lines) want.push_back(expand(l));
        EXPECT_EQ(log.mine(), want);
        EXPECT_EQ(kx_last_model_line(), expand(c.last_line));
        EXPECT_EQ(kx_is_initialized(), c.rc == 0 ? 1 : 0);
        kestrix_shutdown();
        log.mine();
    }
}

// The swapper's family is kept across shutdown; an init that ends before the swapper's turn
// leaves it as it was, though the swapper loaded beside the failing recognizer.
TEST_F(EngineInit, AnInitEndingBeforeTheSwapperKeepsItsFamily) {
    TempDir good, bad;
    fill(good, {{"scrfd_2.5g.onnx", "arcface_w600k_r50.onnx", "uniface_256.onnx", "inswapper_128.onnx"}, {}});
    fill(bad, {{"scrfd_2.5g.onnx", "inswapper_128.onnx"}, {"arcface_w600k_r50.onnx"}});
    ASSERT_EQ(kestrix_init_models(good.path.c_str(), kSwapLoad), 0) << kestrix_get_error();
    EXPECT_STREQ(kx_swap_type(), "uniface");
    kestrix_shutdown();
    kestrix_set_swapper("inswapper_128");
    EXPECT_EQ(kestrix_init_models(bad.path.c_str(), kSwapLoad), -1);
    EXPECT_EQ(std::string(kestrix_get_error()), "Failed to load face recognizer: " + (bad / "arcface_w600k_r50.onnx"));
    EXPECT_STREQ(kx_swap_type(), "uniface");
    // Once the recognizer is there the swapper's turn comes, and its family with it.
    bad.put_model(kLoadable, "arcface_w600k_r50.onnx");
    ASSERT_EQ(kestrix_init_models(bad.path.c_str(), kSwapLoad), 0) << kestrix_get_error();
    EXPECT_STREQ(kx_swap_type(), "inswapper");
}

// A large file's session holds about the file's size again while it is made: an init's large
// files take turns (its late ones too), so loading at once keeps the peak of a load one by one.
TEST_F(EngineInit, LargeModelFilesTakeTurns) {
    TempDir dir;
    fill(dir, {{"scrfd_2.5g.onnx", "2dfan4.onnx", "arcface_w600k_r50.onnx", "uniface_256.onnx", "face_occluder.onnx",
                "face_parser.onnx"},
               {}});
    kx_set_large_model_bytes(1);  // every file is large
    for (const int load : {kSwapLoad, kSwapLoad | KESTRIX_LOAD_BACKGROUND}) {
        kx_large_loads_at_once();
        ASSERT_EQ(kestrix_init_models(dir.path.c_str(), load), 0) << kestrix_get_error();
        kestrix_shutdown();
        EXPECT_EQ(kx_large_loads_at_once(), 1) << load;
    }
    kx_set_large_model_bytes(0);  // back to the default
}

// Engines made on several threads at once: each thread gets the lines, code and text that the
// same init gives alone, handed to that thread.
TEST_F(EngineInit, EnginesInitialisingAtOnceEachGetTheirOwnLinesAndFailure) {
    TempDir good, bad;
    fill(good, {{"scrfd_2.5g.onnx", "2dfan4.onnx", "arcface_w600k_r50.onnx", "uniface_256.onnx", "face_occluder.onnx"},
                {"face_parser.onnx"}});
    fill(bad, {{"scrfd_2.5g.onnx", "arcface_w600k_r50.onnx", "face_parser.onnx"}, {"face_occluder.onnx"}});
    kestrix_params params;
    kestrix_params_init(&params);
    params.load = kSwapLoad;
    struct Outcome {
        bool made = false;
        int code = KESTRIX_OK;
        std::string error;
        std::vector<std::string> lines;
        bool operator==(const Outcome &o) const {
            return made == o.made && code == o.code && error == o.error && lines == o.lines;
        }
    };
    auto make = [&](const TempDir &dir) {
        Outcome o;
        kestrix_engine *engine = kestrix_engine_new(dir.path.c_str(), &params);
        o.made = engine != nullptr;
        o.code = kestrix_error_code();
        o.error = kestrix_get_error();
        kestrix_engine_free(engine);
        o.lines = log.mine();
        return o;
    };
    const Outcome alone[2] = {make(good), make(bad)};
    ASSERT_TRUE(alone[0].made) << alone[0].error;
    ASSERT_FALSE(alone[1].made);
    EXPECT_EQ(alone[1].error, "Failed to load face swapper: " + (bad / "uniface_256.onnx"));
    ASSERT_FALSE(alone[0].lines.empty());
    constexpr int kThreads = 6, kRounds = 3;
    std::vector<Outcome> seen(kThreads * kRounds);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) seen[t * kRounds + r] = make(t % 2 ? bad : good);
        });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kThreads * kRounds; ++i) {
        const Outcome &want = alone[(i / kRounds) % 2];
        EXPECT_TRUE(seen[i] == want) << "thread " << i / kRounds << " round " << i % kRounds << ": " << seen[i].error;
    }
}

// ---- the mask models loading during the first job ------------------------------------------

// A face-like patch the demo detector finds, in a textured frame.
kxt::Image demo_frame(int shift) {
    return kxt::make_image(160, 120, [shift](int x, int y, int c) {
        const bool face = x > 50 + shift && x < 110 + shift && y > 30 && y < 100;
        return face ? (c == 2 ? 230 : 120 + (x & 15)) : ((x * 7 + y * 3 + c * 50 + shift) & 255);
    });
}

// The demo set's swap models, with the parser as given.
void demo_swap_dir(const TempDir &dir, bool corrupt_parser) {
    for (const char *f : {"scrfd_2.5g.onnx", "2dfan4.onnx", "arcface_w600k_r50.onnx", "uniface_256.onnx",
                          "face_occluder.onnx", "face_parser.onnx"})
        kxt::fs::copy_file(std::string(KX_DEMO_MODEL_DIR) + "/" + f, dir.path / f);
    if (corrupt_parser) dir.put_model(kCorrupt, "face_parser.onnx");
}

// With the late loads, init hands over its lines up to the swapper's; the rest, in order, come
// from the first job that needs a mask (before its own line), or from the shutdown; the job's
// picture is the one of an init that waited, and the job's last model line stays its own.
TEST_F(EngineInit, LateMaskModelsKeepTheLinesInOrderAndThePicture) {
    REQUIRE_DEMO();
    const kxt::Image source = demo_frame(0), target = demo_frame(9);
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "corrupt parser" : "demo parser");
        TempDir dir;
        demo_swap_dir(dir, corrupt);
        // The init that waits for every model, and its job.
        ASSERT_EQ(kestrix_init_models(dir.path.c_str(), kSwapLoad), 0) << kestrix_get_error();
        const std::vector<std::string> init_lines = log.mine();
        kxt::Image waited(kestrix_swap(nullptr, source.get(), target.get()));
        ASSERT_TRUE(waited) << kestrix_get_error();
        const std::vector<std::string> job_lines = log.mine();
        kestrix_shutdown();
        ASSERT_TRUE(log.mine().empty());
        const auto occluder_at = std::find(init_lines.begin(), init_lines.end(),
                                           "[face_occluder] Loaded: " + (dir / "face_occluder.onnx"));
        ASSERT_NE(occluder_at, init_lines.end());
        const std::vector<std::string> head(init_lines.begin(), occluder_at), tail(occluder_at, init_lines.end());

        // A job after the late init: the head at init, the tail from the job, before its line.
        ASSERT_EQ(kestrix_init_models(dir.path.c_str(), kSwapLoad | KESTRIX_LOAD_BACKGROUND), 0) << kestrix_get_error();
        EXPECT_EQ(log.mine(), head);
        kx_clear_model_line();
        kxt::Image late(kestrix_swap(nullptr, source.get(), target.get()));
        EXPECT_TRUE(kxt::same_pixels(waited.get(), late.get()));
        std::vector<std::string> want = tail;
        want.insert(want.end(), job_lines.begin(), job_lines.end());
        EXPECT_EQ(log.mine(), want);
        EXPECT_STREQ(kx_last_model_line(), "");
        kestrix_shutdown();
        EXPECT_TRUE(log.mine().empty());

        // No job: the shutdown writes the tail. A second init writes it first, then its own.
        for (const bool again : {false, true}) {
            ASSERT_EQ(kestrix_init_models(dir.path.c_str(), kSwapLoad | KESTRIX_LOAD_BACKGROUND), 0);
            EXPECT_EQ(log.mine(), head);
            if (again) {
                ASSERT_EQ(kestrix_init_models(dir.path.c_str(), kSwapLoad), 0);
                std::vector<std::string> both = tail;
                both.insert(both.end(), init_lines.begin(), init_lines.end());
                EXPECT_EQ(log.mine(), both);
            }
            kestrix_shutdown();
            EXPECT_EQ(log.mine(), again ? std::vector<std::string>{} : tail);
        }
    }
}

// Init returns while the parser is still being read: its file is a pipe that is written only once
// init has returned. The job then waits for it and gives the picture of an init that waited.
TEST_F(EngineInit, InitReturnsWhileTheParserIsStillLoading) {
    REQUIRE_DEMO();
    const kxt::Image source = demo_frame(0), target = demo_frame(9);
    TempDir dir;
    demo_swap_dir(dir, false);
    ASSERT_EQ(kestrix_init_models(dir.path.c_str(), kSwapLoad), 0) << kestrix_get_error();
    kxt::Image waited(kestrix_swap(nullptr, source.get(), target.get()));
    ASSERT_TRUE(waited) << kestrix_get_error();
    kestrix_shutdown();
    const std::string parser = kxt::read_file(dir / "face_parser.onnx");
    kxt::fs::remove(dir.path / "face_parser.onnx");
    ASSERT_EQ(mkfifo((dir / "face_parser.onnx").c_str(), 0600), 0);

    std::mutex lock;
    std::condition_variable returned_cv;
    bool returned = false, written_before = false;
    std::thread writer([&] {
        {
            std::unique_lock<std::mutex> l(lock);
            // Only so that an init which waits for the parser fails here rather than hangs.
            returned_cv.wait_for(l, std::chrono::seconds(60), [&] { return returned; });
            written_before = !returned;
        }
        std::ofstream pipe(dir / "face_parser.onnx", std::ios::binary);  // opens once the load reads
        pipe << parser;
    });
    const int rc = kestrix_init_models(dir.path.c_str(), kSwapLoad | KESTRIX_LOAD_BACKGROUND);
    {
        std::lock_guard<std::mutex> l(lock);
        returned = true;
    }
    returned_cv.notify_one();
    EXPECT_EQ(rc, 0) << kestrix_get_error();
    kxt::Image late(kestrix_swap(nullptr, source.get(), target.get()));
    writer.join();
    EXPECT_FALSE(written_before);
    EXPECT_TRUE(kxt::same_pixels(waited.get(), late.get()));
}

// Jobs on several threads at once right after the late init all wait for the masks and give the
// pictures of an init that waited; the tail comes once, in order, from one of them.
TEST_F(EngineInit, JobsAtOnceAfterALateInitWaitForTheMasks) {
    REQUIRE_DEMO();
    TempDir dir;
    demo_swap_dir(dir, false);
    constexpr int kJobs = 6;
    std::vector<kxt::Image> frames, waited(kJobs), late(kJobs);
    for (int i = 0; i < kJobs + 1; ++i) frames.push_back(demo_frame(i * 2));
    ASSERT_EQ(kestrix_init_models(dir.path.c_str(), kSwapLoad), 0) << kestrix_get_error();
    for (int i = 0; i < kJobs; ++i) waited[i].reset(kestrix_swap(nullptr, frames[0].get(), frames[i + 1].get()));
    kestrix_shutdown();
    log.mine();
    ASSERT_EQ(kestrix_init_models(dir.path.c_str(), kSwapLoad | KESTRIX_LOAD_BACKGROUND), 0) << kestrix_get_error();
    std::vector<std::thread> threads;
    for (int i = 0; i < kJobs; ++i)
        threads.emplace_back([&, i] { late[i].reset(kestrix_swap(nullptr, frames[0].get(), frames[i + 1].get())); });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kJobs; ++i) EXPECT_TRUE(waited[i] && kxt::same_pixels(waited[i].get(), late[i].get())) << "job " << i;
    std::vector<std::string> tails;
    {
        std::lock_guard<std::mutex> guard(log.lock);
        for (auto &entry : log.by_thread)
            for (const std::string &line : entry.second)
                if (line.rfind("[kestrix] Initialized", 0) == 0) tails.push_back(line);
    }
    EXPECT_EQ(tails, std::vector<std::string>{"[kestrix] Initialized with model_dir: " + dir.path.string() + " (swap=1)"});
}

}  // namespace
