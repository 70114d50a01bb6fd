// Live jobs: a stream over UDP, pipes both ways, files read at their own rate and a window
// under Xvfb, on the demo models (their detector finds one face at the frame's centre, their
// swapper mixes the source face in) and on a colorizer slow enough to force drops; the figures,
// the ends, the changes while a job runs, and the prepared source face.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "test_util.h"
#include "video_probe.h"

namespace {

// ThreadSanitizer runs every instrumented step several times slower, the output side included:
// the bounds on waiting (not on the processing, which the jobs measure themselves) widen with it.
#if defined(__SANITIZE_THREAD__)
constexpr double kSlower = 4.0;
#else
constexpr double kSlower = 1.0;
#endif

using kxt::TempDir;
using clock_type = std::chrono::steady_clock;

// The thread sanitizer's build has no command-line tool and no demo models: the tests on the
// fixture models run there alone.
#ifndef KX_DEMO_MODEL_DIR
#define KX_DEMO_MODEL_DIR ""
#define KX_CLI_PATH ""
#endif
const std::string kDemo = KX_DEMO_MODEL_DIR;
const std::string kCli = KX_CLI_PATH;
#define REQUIRE_DEMO() \
    do { if (kDemo.empty()) GTEST_SKIP() << "built without the command-line tool and its demo models"; } while (0)
constexpr int kFaceX0 = 280, kFaceY0 = 140, kFaceX1 = 360, kFaceY1 = 220;  // inside the demo face of 640x360

struct EngineFree {
    void operator()(kestrix_engine *e) const { kestrix_engine_free(e); }
};
using Engine = std::unique_ptr<kestrix_engine, EngineFree>;
struct SourceFree {
    void operator()(kestrix_source *s) const { kestrix_source_free(s); }
};
using Source = std::unique_ptr<kestrix_source, SourceFree>;

Engine engine(const std::string &dir, int load = KESTRIX_LOAD_ALL, int threads = 0) {
    kestrix_params p;
    kestrix_params_init(&p);
    p.load = load;
    p.threads = threads;
    Engine e(kestrix_engine_new(dir.c_str(), &p));
    EXPECT_TRUE(e) << kestrix_get_error();
    return e;
}

// A source face the demo detector scores: a detailed picture tinted by `tint`.
kxt::Image source_image(int tint) {
    return kxt::make_image(256, 256, [tint](int x, int y, int c) {
        return c == tint ? 220 : ((x ^ y) * (c + 3)) & 255;
    });
}

std::string save(const TempDir &dir, const std::string &name, const kx_image *im) {
    const std::string path = dir / name;
    EXPECT_EQ(kx_image_save(im, path.c_str()), 0);
    return path;
}

// Every stats record of a job, and a hook called with each.
struct StatsLog {
    std::mutex lock;
    std::vector<kestrix_live_stats> all;
    std::function<int(const kestrix_live_stats &)> hook;
    kestrix_live_stats last() {
        std::lock_guard<std::mutex> g(lock);
        return all.empty() ? kestrix_live_stats{} : all.back();
    }
};

int record_stats(const kestrix_live_stats *s, void *user) {
    StatsLog &log = *static_cast<StatsLog *>(user);
    {
        std::lock_guard<std::mutex> g(log.lock);
        log.all.push_back(*s);
    }
    return log.hook ? log.hook(*s) : 0;
}

kestrix_job_params live_params(StatsLog &log, float timeout = 0) {
    kestrix_job_params job;
    kestrix_job_params_init(&job);
    job.stats = record_stats;
    job.user = &log;
    job.timeout = timeout;
    return job;
}

// A UDP port nobody uses now.
int free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// True once some socket of this machine is bound to UDP `port` (the live job listens).
bool udp_bound(int port) {
    std::ifstream f("/proc/net/udp");
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X", port);
    for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::string slot, local;
        in >> slot >> local;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) return true;
    }
    return false;
}

bool wait_for(const std::function<bool()> &ready, double seconds) {
    const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    while (clock_type::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

// Decoded frames of a file with their presentation times in seconds.
struct TimedFrame {
    double t;
    kxt::Image image;
};
std::vector<TimedFrame> timed_frames(const std::string &path) {
    std::vector<TimedFrame> out;
    kx_video_reader_ptr r(kx_video_reader_open(path.c_str()));
    if (!r) return out;
    const kx_video_info *info = kx_video_reader_info(r.get());
    const double tb = (double)info->time_base_num / info->time_base_den;
    kx_image *im = nullptr;
    int64_t pts = 0;
    while (kx_video_reader_read(r.get(), &im, &pts) == 1) out.push_back({pts * tb, kxt::Image(kx_image_clone(im))});
    kx_image_free(im);
    return out;
}

// The frame of `frames` shown at `t` (the nearest), or null when none is within a frame.
const kx_image *frame_at(const std::vector<TimedFrame> &frames, double t, double tolerance) {
    const kx_image *best = nullptr;
    double err = tolerance;
    for (const TimedFrame &f : frames)
        if (std::fabs(f.t - t) <= err) {
            err = std::fabs(f.t - t);
            best = f.image.get();
        }
    return best;
}

double region_diff(const kx_image *a, const kx_image *b, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = ((size_t)y * a->width + x) * 3 + c;
                sum += std::abs(a->data[i] - b->data[i]);
            }
    return sum / ((double)(x1 - x0) * (y1 - y0) * 3);
}

// Runs a shell command line; its exit status and what it wrote on standard error.
struct ShellResult {
    int status;
    std::string err;
};
ShellResult shell(const std::string &line, const TempDir &dir) {
    const std::string err = dir / "stderr.txt";
    const int rc = std::system(("bash -c '" + line + "' 2>" + err).c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, kxt::read_file(err)};
}

// The slow colorizer under the colorizer's file name, for an engine of one thread: about a
// tenth of a second a frame, against 30 frames a second in.
struct SlowModels {
    TempDir dir;
    SlowModels() { dir.put_model("live_colorizer_slow_ddcolor.onnx", kestrix_model_file("colorizer", nullptr)); }
};

class LiveJobs : public ::testing::Test {
protected:
    void SetUp() override { kestrix_set_log_callback([](int, const char *, void *) {}, nullptr); }
    void TearDown() override { kestrix_set_log_callback(nullptr, nullptr); }
};

TEST_F(LiveJobs, UdpStreamIsSwappedIntoAFileUntilItEnds) {
    REQUIRE_DEMO();
    TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 2);  // 50 frames, 25 a second, a tone
    kxt::Image face = source_image(0);
    const std::string src = save(dir, "source.png", face.get());
    const std::string out = dir / "out.mkv";
    Engine e = engine(kDemo);
    ASSERT_EQ(kestrix_engine_set_option(e.get(), "crf", "18"), 0);
    const int port = free_udp_port();
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    StatsLog log;
    kestrix_job_params job = live_params(log, 1.0f);  // a datagram stream that went quiet has ended
    int rc = -2;
    std::thread run([&] { rc = kestrix_swap_live(e.get(), src.c_str(), url.c_str(), out.c_str(), &job); });
    ASSERT_TRUE(wait_for([&] { return udp_bound(port); }, 10)) << "the live job never listened";
    EXPECT_TRUE(ffmpeg("-re -i " + in + " -c copy -f mpegts " + url + "?pkt_size=1316"));
    run.join();
    ASSERT_EQ(rc, 0) << kestrix_get_error();

    const kestrix_live_stats s = log.last();
    EXPECT_EQ(s.finished, 1);
    EXPECT_EQ(s.received, 50);
    EXPECT_EQ(s.processed + s.dropped, s.received);
    EXPECT_GT(s.processed, 0);  // how many keep pace depends on the machine (and its sanitizer)
    EXPECT_EQ(s.failed, 0);
    EXPECT_GT(s.latency_p50_ms, 0);
    EXPECT_LE(s.latency_p50_ms, s.latency_p95_ms);
    EXPECT_LE(s.latency_p95_ms, s.latency_max_ms);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 360);

    const probe_result p = probe(out);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.other_codecs.size(), 1u);
    EXPECT_EQ(p.other_codecs[0], AV_CODEC_ID_AAC);  // the sound went through
    const std::vector<TimedFrame> before = timed_frames(in), after = timed_frames(out);
    ASSERT_EQ((int64_t)after.size(), s.processed);
    int matched = 0;
    for (const TimedFrame &f : after) {  // every written frame is an input frame, swapped
        const kx_image *orig = frame_at(before, f.t, 0.01);
        ASSERT_NE(orig, nullptr) << "no input frame at " << f.t;
        EXPECT_GT(region_diff(orig, f.image.get(), kFaceX0, kFaceY0, kFaceX1, kFaceY1), 12.0) << f.t;
        EXPECT_LT(region_diff(orig, f.image.get(), 0, 0, 80, 60), 4.0) << f.t;
        ++matched;
    }
    EXPECT_EQ(matched, s.processed);
}

TEST_F(LiveJobs, SlowProcessingDropsWaitingFramesAndKeepsLatencyBounded) {
    TempDir dir;
    const std::string in = dir / "in30.mkv";  // 90 frames at 30 a second, read at that rate
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=s=320x240:r=30:d=3 -c:v libx264 -preset ultrafast " + in));
    const std::string out = dir / "out.mkv";
    SlowModels models;
    Engine e = engine(models.dir.path.string(), KESTRIX_LOAD_COLORIZER, 1);
    StatsLog log;
    long rss_at_1s = -1;
    log.hook = [&](const kestrix_live_stats &s) {
        if (rss_at_1s < 0 && s.elapsed >= 1.0) rss_at_1s = kxt::status_kb("VmRSS");
        return 0;
    };
    kestrix_job_params job = live_params(log);
    ASSERT_EQ(kestrix_process_live(e.get(), in.c_str(), out.c_str(), KESTRIX_MODE_COLORIZE, 2, 100, &job), 0)
        << kestrix_get_error();
    const long rss_end = kxt::status_kb("VmRSS");
    const kestrix_live_stats s = log.last();
    EXPECT_EQ(s.received, 90);
    EXPECT_GT(s.dropped, 0);
    EXPECT_EQ(s.processed + s.dropped, s.received);
    // The newest frame is taken whenever a worker frees up: a frame waits at most one interval,
    // then takes its processing time, then goes out.
    // On a quiet machine that is the whole of it (the benchmark shows it); on one shared with a
    // full test run or under a sanitizer the output side waits for a core too, so half a frame's
    // processing more is allowed. A queue would show as seconds: 90 frames of 85 ms.
    const double interval_ms = 1000.0 / 30;
    EXPECT_LE(s.latency_p95_ms, 1.5 * s.process_p95_ms + 2 * interval_ms * kSlower + 50 * kSlower)
        << "processing p95 " << s.process_p95_ms;
    EXPECT_LT(s.latency_max_ms, 3 * s.process_p95_ms + 2 * interval_ms * kSlower + 100 * kSlower) << "frames queued";
    ASSERT_GT(rss_at_1s, 0);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer holds freed memory back in its quarantine
    EXPECT_LT(rss_end - rss_at_1s, 20 * 1024) << "resident memory grew from " << rss_at_1s << " kB";
#endif

    // Output timestamps are the input's: on the 1/30 s grid, rising, with gaps where frames dropped.
    const std::vector<TimedFrame> frames = timed_frames(out);
    ASSERT_EQ((int64_t)frames.size(), s.processed);
    double widest = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const double slots = frames[i].t * 30;
        EXPECT_NEAR(slots, std::round(slots), 0.05) << i;
        if (i) {
            EXPECT_GT(frames[i].t, frames[i - 1].t);
            widest = std::max(widest, frames[i].t - frames[i - 1].t);
        }
    }
    EXPECT_GT(widest, 1.5 / 30);
}

TEST_F(LiveJobs, CancelStopsWithinAFrameAndLeavesAPlayableFile) {
    TempDir dir;
    const std::string in = dir / "in30.mkv";
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=s=320x240:r=30:d=10 -f lavfi -i sine=d=10 -c:v libx264 -preset ultrafast "
                       "-c:a aac -shortest " + in));  // the sound comes in on the input's thread beside the frames
    SlowModels models;
    Engine e = engine(models.dir.path.string(), KESTRIX_LOAD_COLORIZER, 1);
    const struct { const char *how; const char *out; } cases[] = {{"stats returns nonzero", "a.mp4"},
                                                                  {"kestrix_cancel", "b.mkv"}};
    for (const auto &c : cases) {
        const std::string out = dir / c.out;
        StatsLog log;
        std::atomic<bool> asked{false};
        clock_type::time_point asked_at;
        const bool by_stats = std::string(c.how) == "stats returns nonzero";
        log.hook = [&](const kestrix_live_stats &s) {
            if (s.processed < 5 || asked) return asked && by_stats ? 1 : 0;
            asked_at = clock_type::now();
            asked = true;
            if (!by_stats) kestrix_cancel(e.get());
            return by_stats ? 1 : 0;
        };
        kestrix_job_params job = live_params(log);
        const int rc = kestrix_process_live(e.get(), in.c_str(), out.c_str(), KESTRIX_MODE_COLORIZE, 2, 100, &job);
        const double took = std::chrono::duration<double>(clock_type::now() - asked_at).count();
        ASSERT_EQ(rc, 1) << c.how << ": " << kestrix_get_error();
        ASSERT_TRUE(asked) << c.how;
        // One interval and one frame's processing is a seventh of a second here; a loaded
        // machine gets five times that.
        EXPECT_LT(took, 1.0 * kSlower) << c.how;
        const kestrix_live_stats s = log.last();
        EXPECT_EQ(s.finished, 1) << c.how;
        EXPECT_EQ(s.processed + s.dropped, s.received) << c.how;
        // Stopped well before the input's 300 frames end (half of them; all but the last under
        // ThreadSanitizer, whose frames take several times as long to reach the fifth result).
        EXPECT_LT(s.received, std::min(300.0, 150 * kSlower)) << c.how;
        EXPECT_EQ(decoded_frames(out), s.processed) << c.how;  // finished, playable, every frame in
        EXPECT_EQ(probe(out).other_codecs.size(), 1u) << c.how;
    }
}

TEST_F(LiveJobs, SilenceAndBadRequestsAreClearErrors) {
    REQUIRE_DEMO();
    TempDir dir;
    const std::string clip = pattern_clip(dir, "in.mp4", 1);
    Engine e = engine(kDemo);
    const std::string silent = "udp://127.0.0.1:" + std::to_string(free_udp_port());
    const struct { const char *what; std::string input, output; int mode, code; const char *error; } cases[] = {
        {"silent stream", silent, dir / "a.mkv", 1, KESTRIX_E_IO, "No input from udp://127.0.0.1:"},
        {"missing input", dir / "none.mp4", dir / "b.mkv", 1, KESTRIX_E_NOT_FOUND, "Cannot open live input"},
        {"unknown format", "nosuchformat:-", dir / "c.mkv", 1, KESTRIX_E_ARGUMENT, "Unknown FFmpeg format or device 'nosuchformat'"},
        {"output without a format", clip, dir / "noext", 1, KESTRIX_E_ARGUMENT, "Cannot tell the output format"},
        {"unknown output format", clip, "nosuchformat:" + dir / "d.mkv", 1, KESTRIX_E_ARGUMENT, "Unknown FFmpeg format"},
        {"invalid mode", clip, dir / "e.mkv", 7, KESTRIX_E_ARGUMENT, "Invalid mode: 7"},
        {"output directory missing", clip, dir / "no/f.mkv", 1, KESTRIX_E_NOT_FOUND, "Cannot open live output"},
        {"output is the input", clip, clip, 1, KESTRIX_E_ARGUMENT, "is the input"},
    };
    for (const auto &c : cases) {
        StatsLog log;
        kestrix_job_params job = live_params(log, 0.5f);
        const auto t0 = clock_type::now();
        EXPECT_EQ(kestrix_process_live(e.get(), c.input.c_str(), c.output.c_str(), c.mode, 2, 100, &job), -1) << c.what;
        EXPECT_EQ(kestrix_error_code(), c.code) << c.what << ": " << kestrix_get_error();
        EXPECT_NE(std::string(kestrix_get_error()).find(c.error), std::string::npos) << c.what << ": " << kestrix_get_error();
        EXPECT_LT(std::chrono::duration<double>(clock_type::now() - t0).count(), 5.0) << c.what;
        EXPECT_EQ(fs::exists(c.output), c.output == clip) << c.what;
    }
    EXPECT_EQ(kestrix_swap_live_source(e.get(), nullptr, clip.c_str(), (dir / "g.mkv").c_str(), nullptr), -1);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_ARGUMENT);
}

TEST_F(LiveJobs, OptionsAndTheSourceChangeWhileItRuns) {
    REQUIRE_DEMO();
    TempDir dir;
    // Long enough for the frames the test needs however many a slow machine drops; it stops
    // once it has them.
    const std::string in = pattern_clip(dir, "in.mp4", 15, "-c:v libx264 -preset ultrafast -an");
    const std::string out = dir / "out.mkv";
    Engine e = engine(kDemo);
    ASSERT_EQ(kestrix_engine_set_option(e.get(), "codec", "ffv1"), 0);  // lossless: what was swapped shows
    kxt::Image red = source_image(0), green = source_image(1);
    Source live(kestrix_source_new(e.get(), red.get()));
    ASSERT_TRUE(live) << kestrix_get_error();
    constexpr int kSwitchSource = 15, kSwitchScore = 40, kInFlight = 6;  // frames between taking and output, and one
    StatsLog log;
    log.hook = [&](const kestrix_live_stats &s) {
        if (s.processed == kSwitchSource) EXPECT_EQ(kestrix_source_set(e.get(), live.get(), green.get()), 0);
        if (s.processed == kSwitchSource + 1) live.reset();  // the host's handle may go; the job keeps the face
        if (s.processed == kSwitchScore) EXPECT_EQ(kestrix_engine_set_option(e.get(), "score", "1"), 0);  // no face passes
        return s.processed >= kSwitchScore + 2 * kInFlight + 5 ? 1 : 0;
    };
    kestrix_job_params job = live_params(log);
    ASSERT_EQ(kestrix_swap_live_source(e.get(), live.get(), in.c_str(), out.c_str(), &job), 1) << kestrix_get_error();
    ASSERT_EQ(kestrix_engine_set_option(e.get(), "score", "0.3"), 0);

    Source red_face(kestrix_source_new(e.get(), red.get())), green_face(kestrix_source_new(e.get(), green.get()));
    const std::vector<TimedFrame> before = timed_frames(in), after = timed_frames(out);
    const kestrix_live_stats s = log.last();
    ASSERT_EQ((int64_t)after.size(), s.processed);
    ASSERT_GT(s.processed, kSwitchScore + 2 * kInFlight) << "too many drops for this test's machine";
    int checked = 0;
    for (int i = 0; i < (int)after.size(); ++i) {
        const bool first = i < kSwitchSource - 1, second = i >= kSwitchSource + kInFlight && i < kSwitchScore - 1;
        const bool third = i >= kSwitchScore + kInFlight;
        if (!first && !second && !third) continue;  // frames in flight at a change take either
        if (i % 2) continue;                        // every other frame is enough, and quicker
        const kx_image *orig = frame_at(before, after[i].t, 0.01);
        ASSERT_NE(orig, nullptr) << i;
        kxt::Image with_red(kestrix_swap_source(e.get(), red_face.get(), orig));
        kxt::Image with_green(kestrix_swap_source(e.get(), green_face.get(), orig));
        ASSERT_TRUE(with_red && with_green) << kestrix_get_error();
        const double d_red = region_diff(after[i].image.get(), with_red.get(), kFaceX0, kFaceY0, kFaceX1, kFaceY1);
        const double d_green = region_diff(after[i].image.get(), with_green.get(), kFaceX0, kFaceY0, kFaceX1, kFaceY1);
        const double d_none = region_diff(after[i].image.get(), orig, kFaceX0, kFaceY0, kFaceX1, kFaceY1);
        if (first) EXPECT_LT(d_red, std::min(d_green, d_none)) << "frame " << i;
        if (second) EXPECT_LT(d_green, std::min(d_red, d_none)) << "frame " << i;
        if (third) EXPECT_LT(d_none, std::min(d_red, d_green)) << "frame " << i;
        ++checked;
    }
    EXPECT_GT(checked, kSwitchScore / 2);
}

TEST_F(LiveJobs, PreparedSourceGivesTheSwapsPixels) {
    REQUIRE_DEMO();
    Engine e = engine(kDemo);
    kxt::Image face = source_image(0);
    kxt::Image flat = kxt::make_image(200, 200, [](int, int, int) { return 128; });  // no face for the demo detector
    std::vector<kxt::Image> targets;
    targets.push_back(kxt::make_image(640, 360, [](int x, int y, int c) { return (x * (c + 1) + y * 3) & 255; }));
    for (const char *name : {"sample_02.jpg", "sample_03.jpg"})
        if (fs::exists(kxt::data(name))) targets.emplace_back(kx_image_load(kxt::data(name).c_str()));
    Source prepared(kestrix_source_new(e.get(), face.get()));
    ASSERT_TRUE(prepared) << kestrix_get_error();
    // A failed replacement keeps the face it had.
    EXPECT_EQ(kestrix_source_set(e.get(), prepared.get(), flat.get()), -1);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_NO_FACE);
    for (const kxt::Image &t : targets) {
        kxt::Image a(kestrix_swap(e.get(), face.get(), t.get())), b(kestrix_swap_source(e.get(), prepared.get(), t.get()));
        ASSERT_TRUE(a && b) << kestrix_get_error();
        ASSERT_EQ(a->width, b->width);
        ASSERT_EQ(a->height, b->height);
        EXPECT_EQ(memcmp(a->data, b->data, (size_t)a->width * a->height * 3), 0) << t->width << "x" << t->height;
    }
    EXPECT_EQ(kestrix_source_new(e.get(), flat.get()), nullptr);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_NO_FACE);
    EXPECT_EQ(kestrix_swap_source(e.get(), prepared.get(), flat.get()), nullptr);  // as kestrix_swap does
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_NO_FACE);
    EXPECT_EQ(kestrix_swap_source(e.get(), nullptr, targets[0].get()), nullptr);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_ARGUMENT);

    Engine lite = engine(kDemo, KESTRIX_LOAD_DETECTOR);
    EXPECT_EQ(kestrix_source_new(lite.get(), face.get()), nullptr);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_STATE);
}

// ---- the command line ------------------------------------------------------------------------

TEST_F(LiveJobs, CliPipesBothWaysAndASilentSenderTimesOut) {
    REQUIRE_DEMO();
    TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 2);
    kxt::Image face = source_image(0);
    const std::string src = save(dir, "source.png", face.get());
    const std::string cli = kCli + " --models " + kDemo;
    const std::string send = "ffmpeg -nostdin -hide_banner -loglevel error -re -i " + in + " -f nut -";

    ShellResult r = shell(send + " | " + cli + " swap-live " + src + " - " + (dir / "from_pipe.mkv"), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("kestrix: live ended after"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" 50 frames received"), std::string::npos) << r.err;
    EXPECT_GT(decoded_frames(dir / "from_pipe.mkv"), 0);

    r = shell(cli + " frames-live --mode colorize " + in + " - | ffmpeg -nostdin -hide_banner -loglevel error -y -i - -c copy " +
                  (dir / "to_pipe.mkv"),
              dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const probe_result p = probe(dir / "to_pipe.mkv");
    const int64_t piped = decoded_frames(dir / "to_pipe.mkv");
    EXPECT_GT(piped, 0);
    EXPECT_LE(piped, 50);
    EXPECT_EQ(p.other_codecs.size(), 1u);                 // NUT carries the sound

    // The sender's pipe stays open and quiet after its frames.
    const std::string second = pattern_clip(dir, "one.mp4", 1);
    r = shell("(ffmpeg -nostdin -hide_banner -loglevel error -i " + second + " -f nut -; sleep 2) | " + cli + " swap-live --timeout 1 " + src + " - " + (dir / "silent.mkv"), dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("kestrix: No input from - for 1 s"), std::string::npos) << r.err;
    EXPECT_GT(decoded_frames(dir / "silent.mkv"), 0);  // what came before the silence is kept

    r = shell(cli + " swap-live --size 12x9 " + src + " " + in + " " + (dir / "x.mkv"), dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--size needs WIDTHxHEIGHT"), std::string::npos) << r.err;
}

TEST_F(LiveJobs, CliListsTheDevicesOrSaysThereAreNone) {
    REQUIRE_DEMO();
    TempDir dir;
    const ShellResult r = shell(kCli + " devices > " + (dir / "out.txt"), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = kxt::read_file(dir / "out.txt");
    kestrix_device list[16];
    const int n = kestrix_list_devices(list, 16);
    ASSERT_GE(n, 0) << kestrix_get_error();
    if (n == 0) {
        EXPECT_EQ(kxt::lines(text).at(0), "No V4L2 video devices on this machine (nothing at /dev/video*).");
        EXPECT_NE(text.find("modprobe v4l2loopback"), std::string::npos);
    } else {
        EXPECT_EQ(text.rfind("PATH", 0), 0u) << text;
        EXPECT_NE(text.find(list[0].path), std::string::npos) << text;
    }
    EXPECT_EQ(kestrix_list_devices(nullptr, 3), -1);
}

// ---- devices ---------------------------------------------------------------------------------

TEST_F(LiveJobs, V4l2LoopbackTakesTheFrames) {
    kestrix_device list[16];
    const int n = kestrix_list_devices(list, 16);
    const kestrix_device *loop = nullptr;
    for (int i = 0; i < n && i < 16; ++i)
        if (list[i].output) loop = &list[i];
    if (!loop) GTEST_SKIP() << "no V4L2 loopback device on this machine (v4l2loopback not loaded)";
    REQUIRE_DEMO();
    TempDir dir;
    const std::string in = pattern_clip(dir, "in.mp4", 1);
    Engine e = engine(kDemo);
    StatsLog log;
    kestrix_job_params job = live_params(log);
    ASSERT_EQ(kestrix_process_live(e.get(), in.c_str(), loop->path, KESTRIX_MODE_COLORIZE, 2, 100, &job), 0)
        << kestrix_get_error();
    EXPECT_GT(log.last().processed, 0);
}

TEST_F(LiveJobs, WindowShowsTheFramesUnderXvfb) {
    REQUIRE_DEMO();
    if (std::system("command -v Xvfb >/dev/null && command -v import >/dev/null") != 0)
        GTEST_SKIP() << "Xvfb or ImageMagick's import is not installed";
    TempDir dir;
    const int display = 90 + (int)(getpid() % 400);
    const std::string name = ":" + std::to_string(display);
    const pid_t xvfb = fork();
    if (xvfb == 0) {
        execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(xvfb, 0);
    const bool up = wait_for([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 10);
    if (!up) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
        GTEST_SKIP() << "Xvfb did not start on " << name;
    }
    const std::string in = pattern_clip(dir, "in.mp4", 4, "-c:v libx264 -preset ultrafast -an");
    Engine e = engine(kDemo);
    setenv("DISPLAY", name.c_str(), 1);
    const std::string shot = dir / "shot.png";
    StatsLog log;
    bool shot_taken = false;
    log.hook = [&](const kestrix_live_stats &s) {
        if (s.processed < 15) return 0;
        if (!shot_taken)
            shot_taken = std::system(("import -display " + name + " -window root " + shot + " 2>/dev/null").c_str()) == 0;
        return 1;
    };
    kestrix_job_params job = live_params(log);
    const int rc = kestrix_process_live(e.get(), in.c_str(), "sdl:kestrix test", KESTRIX_MODE_COLORIZE, 2, 100, &job);
    const std::string error = kestrix_get_error();
    unsetenv("DISPLAY");
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    ASSERT_EQ(rc, 1) << error;
    ASSERT_TRUE(shot_taken);
    kxt::Image im(kx_image_load(shot.c_str()));
    ASSERT_TRUE(im);
    // The window is the one thing on the black screen: its lit pixels span the frame's size.
    int x0 = im->width, y0 = im->height, x1 = -1, y1 = -1;
    for (int y = 0; y < im->height; ++y)
        for (int x = 0; x < im->width; ++x) {
            const uint8_t *p = im->data + ((size_t)y * im->width + x) * 3;
            if (p[0] + p[1] + p[2] > 30) {
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
        }
    EXPECT_NEAR(x1 - x0 + 1, 640, 2);
    EXPECT_NEAR(y1 - y0 + 1, 360, 2);
}

}  // namespace
