// Frame directories: listing (names, order, errors), the frame job's modes, pass-through and
// failure counting, paths that do not fit, and progress and cancellation from a second thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using kxt::TempDir;

const char kNoFaceDetector[] = "frame_jobs_detector_no_faces_scrfd.onnx";

// A frame whose pixels depend on its index, so pass-through copies can be told apart.
kxt::Image frame_image(int w, int h, int index) {
    return kxt::make_image(w, h, [&](int x, int y, int c) {
        return (x * (c + 1) + y * 3 + index * 37) & 0xFF;
    });
}

void write_frame(const std::string &path, int w, int h, int index) {
    kxt::Image im = frame_image(w, h, index);
    ASSERT_EQ(kx_image_save(im.get(), path.c_str()), 0) << path;
}

std::set<std::string> names_in(const fs::path &dir) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

bool same_pixels(const std::string &a, const std::string &b) {
    kxt::Image ia(kx_image_load(a.c_str())), ib(kx_image_load(b.c_str()));
    if (!ia || !ib || ia->width != ib->width || ia->height != ib->height) return false;
    return std::equal(ia->data, ia->data + (size_t)ia->width * ia->height * 3, ib->data);
}

// The frame job needs an initialized engine; a detector that finds nothing is enough.
class FrameDir : public ::testing::Test {
protected:
    TempDir models, frames, out;

    void init(const char *colorizer = nullptr, const char *upscaler_x2 = nullptr) {
        models.put_model(kNoFaceDetector, "scrfd_2.5g.onnx");
        if (colorizer) models.put_model(colorizer, "ddcolor.onnx");
        if (upscaler_x2) models.put_model(upscaler_x2, "real_esrgan_x2.onnx");
        kxt::capture_stderr([&] { ASSERT_EQ(kestrix_init_lite(models.path.c_str(), 0), 0); });
    }
    void TearDown() override {
        kestrix_shutdown();
        kestrix_set_threads(0);
    }

    int run(int mode, std::string *err = nullptr, int scale = 2, float blend = 100.0f,
            const std::string &out_dir = "") {
        int rc = 0;
        const std::string o = out_dir.empty() ? out.path.string() : out_dir;
        std::string e = kxt::capture_stderr(
            [&] { rc = frame_process_video_dir(frames.path.c_str(), o.c_str(), mode, scale, blend); });
        if (err) *err = e;
        return rc;
    }
};

TEST(FrameNames, AcceptedByTheTextAfterTheLastDot) {
    const struct {
        const char *name;
        bool accepted;
    } cases[] = {
        {"a.PNG", true},      {"b.JpEg", true},  {".png", true},     {"x.jpeg", true},
        {"y.bmp", true},      {"v.tar.jpg", true}, {"c.gif", false}, {"d", false},
        {"e.png.txt", false}, {".", false},      {"..", false},      {"f.png.", false},
        {"png", false},       {"g.pngx", false},
    };
    for (const auto &c : cases) EXPECT_EQ(kx_frame_name_accepted(c.name), c.accepted) << c.name;
}

TEST(FrameNames, ListingErrorsNameTheDirectory) {
    TempDir dir;
    kx_frame_list list;
    const std::string missing = dir / "missing";
    auto cmp = [](const void *a, const void *b) {
        return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
    };
    EXPECT_EQ(kx_frame_list_load(&list, missing.c_str(), cmp), -1);
    EXPECT_EQ(std::string(kestrix_get_error()), "Cannot list frames dir: " + missing);
    EXPECT_EQ(list.names, nullptr);

    kxt::write_file(dir / "c.gif", "x");
    kxt::write_file(dir / "d", "x");
    EXPECT_EQ(kx_frame_list_load(&list, dir.path.c_str(), cmp), -1);
    EXPECT_EQ(std::string(kestrix_get_error()), "No frames found in: " + dir.path.string());
    EXPECT_EQ(list.count, 0);

    // Past the first 256 entries the list keeps growing; every name is listed once, in order.
    for (int i = 0; i < 600; ++i) kxt::write_file(dir / ("f" + std::to_string(1000 + i) + ".png"), "");
    ASSERT_EQ(kx_frame_list_load(&list, dir.path.c_str(), cmp), 0);
    ASSERT_EQ(list.count, 600);
    EXPECT_EQ(list.capacity, 1024);
    for (int i = 0; i < 600; ++i) EXPECT_EQ(list.names[i], "f" + std::to_string(1000 + i) + ".png");
    kx_frame_list_free(&list);
    EXPECT_EQ(list.names, nullptr);
}

TEST_F(FrameDir, RefusedBeforeInitAndForModesOutsideTheTable) {
    EXPECT_EQ(frame_process_video_dir(frames.path.c_str(), out.path.c_str(), 1, 2, 100), -1);
    EXPECT_STREQ(kestrix_get_error(), KX_ERR_NOT_INITIALIZED);
    init();
    // The mode is checked before the directory is opened: a missing directory still names it.
    const std::string missing = frames / "missing";
    for (int mode : {3, -1}) {
        EXPECT_EQ(frame_process_video_dir(missing.c_str(), out.path.c_str(), mode, 2, 100), -1);
        EXPECT_EQ(std::string(kestrix_get_error()),
                  "Invalid mode: " + std::to_string(mode) + " (0=enhance, 1=colorize, 2=upscale)");
    }
    EXPECT_EQ(frame_process_video_dir(missing.c_str(), out.path.c_str(), 1, 2, 100), -1);
    EXPECT_EQ(std::string(kestrix_get_error()), "Cannot list frames dir: " + missing);
}

TEST_F(FrameDir, ByteOrderAndPassThroughWithoutColorizer) {
    kestrix_set_threads(1);  // one frame at a time: the lines come in the order frames are taken
    init();  // no ddcolor.onnx: every frame fails to colorize and is copied through
    const char *names[] = {"f10.png", "f2.png", "f1.png", "z.png", "\xC3\xA9.png"};
    for (int i = 0; i < 5; ++i) write_frame(frames / names[i], 24, 16, i);
    std::string err;
    EXPECT_EQ(run(1, &err, 2, 40.0f), 0);
    EXPECT_EQ(kxt::lines(err),
              (std::vector<std::string>{
                  "[kestrix] frames_dir: 5 frames, mode=1 scale=2 blend=40",
                  "[kestrix] frames_dir: frame f1.png failed, passing through",
                  "[kestrix] frames_dir: frame f10.png failed, passing through",
                  "[kestrix] frames_dir: frame f2.png failed, passing through",
                  "[kestrix] frames_dir: frame z.png failed, passing through",
                  "[kestrix] frames_dir: frame \xC3\xA9.png failed, passing through",  // 0xC3 > 'z'
              }));
    EXPECT_STREQ(kestrix_get_error(), "Colorization failed");  // a passed frame's text stays
    for (const char *n : names) EXPECT_TRUE(same_pixels(frames / n, out / n)) << n;
    EXPECT_EQ(frame_process_video_total(), 5);
    EXPECT_EQ(frame_process_video_progress(), 5);
}

TEST_F(FrameDir, OnlyAcceptedNamesAreProcessed) {
    init();
    int i = 0;
    for (const char *n : {"a.PNG", "b.JpEg", ".png"}) write_frame(frames / n, 8, 8, i++);
    for (const char *n : {"c.gif", "d", "e.png.txt"}) kxt::write_file(frames / n, "not a frame");
    EXPECT_EQ(run(1), 0);
    EXPECT_EQ(names_in(out.path), (std::set<std::string>{".png", "a.PNG", "b.JpEg"}));
    EXPECT_EQ(frame_process_video_total(), 3);
}

TEST_F(FrameDir, UnreadableFrameFailsWhileTheOthersAreColorized) {
    init("colorizer_zero_chroma.onnx");
    for (int i : {1, 3}) {
        kxt::Image red = kxt::make_image(32, 32, [](int, int, int c) { return c == 0 ? 220 : 30; });
        ASSERT_EQ(kx_image_save(red.get(), (frames / ("f" + std::to_string(i) + ".png")).c_str()), 0);
    }
    kxt::write_file(frames / "f2.png", "not an image");
    std::string err;
    EXPECT_EQ(run(1, &err), -1);
    // Named with its reason, and copied through as it is so the numbering has no gap; the
    // pass-through line is only for frames that decode.
    EXPECT_EQ(std::string(kestrix_get_error()),
              "1 frames failed to process: f2.png (first: Failed to load image: " + std::string(frames / "f2.png") +
                  ": unsupported format)");
    EXPECT_EQ(err.find("frame f2.png"), std::string::npos) << err;
    EXPECT_EQ(names_in(out.path), (std::set<std::string>{"f1.png", "f2.png", "f3.png"}));
    EXPECT_EQ(kxt::read_file(out / "f2.png"), "not an image");
    for (const char *n : {"f1.png", "f3.png"}) {  // zero chroma: the red frame comes out grey
        kxt::Image im(kx_image_load((out / n).c_str()));
        ASSERT_TRUE(im);
        EXPECT_LE(std::abs(im->data[0] - im->data[1]), 2) << n;
        EXPECT_LE(std::abs(im->data[1] - im->data[2]), 2) << n;
    }
    EXPECT_EQ(frame_process_video_progress(), 3);
}

TEST_F(FrameDir, EnhanceWithoutFacesAndUpscaleModes) {
    init(nullptr, "upscaler_nearest_x2.onnx");
    write_frame(frames / "f1.png", 20, 12, 1);
    write_frame(frames / "f2.png", 20, 12, 2);
    std::string err;
    EXPECT_EQ(run(0, &err), 0);  // no face: face_enhance fails, the frame is copied
    EXPECT_STREQ(kestrix_get_error(), "No face detected in image");
    EXPECT_TRUE(same_pixels(frames / "f2.png", out / "f2.png"));

    EXPECT_EQ(run(2, &err, 2, 100.0f), 0);
    // The upscaler is loaded once, before the first frame, and serves every frame.
    const std::vector<std::string> lines = kxt::lines(err);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[frame_enhancer] Loaded: " + (models / "real_esrgan_x2.onnx") + " (scale=2)");
    EXPECT_EQ(lines[1], "[kestrix] frames_dir: 2 frames, mode=2 scale=2 blend=100");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.rfind("[frame_enhancer] Loaded", 0) == 0; }),
              1);
    kxt::Image in(kx_image_load((frames / "f2.png").c_str()));
    kxt::Image big(kx_image_load((out / "f2.png").c_str()));
    ASSERT_TRUE(big);
    ASSERT_EQ(big->width, 40);
    ASSERT_EQ(big->height, 24);
    // Nearest enlargement: output (2x + 1, 2y + 1) is input (x, y).
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(big->data[((2 * y + 1) * 40 + 2 * x + 1) * 3], in->data[(y * 20 + x) * 3]);
}

// An upscale factor the upscaler has no model for is refused before the directory is opened,
// in frame_upscale's words; the other modes ignore the scale.
TEST_F(FrameDir, UpscaleRefusesAScaleOtherThanTwoOrFour) {
    init(nullptr, "upscaler_nearest_x2.onnx");
    const std::string missing = frames / "missing";
    for (int scale : {3, 0, 1, -2, 8}) {
        SCOPED_TRACE(scale);
        EXPECT_EQ(frame_upscale("a.png", "b.png", scale, 100), -1);
        const std::string job_text = kestrix_get_error();
        EXPECT_EQ(job_text, "Unsupported scale: " + std::to_string(scale) + " (use 2 or 4)");
        EXPECT_EQ(frame_process_video_dir(missing.c_str(), out.path.c_str(), 2, scale, 100), -1);
        EXPECT_EQ(kestrix_get_error(), job_text);
    }
    write_frame(frames / "f1.png", 8, 8, 1);
    EXPECT_EQ(run(1, nullptr, 3), 0);
    EXPECT_TRUE(same_pixels(frames / "f1.png", out / "f1.png"));  // no colorizer: copied through
    EXPECT_EQ(run(2, nullptr, 3), -1);
}

// Each frame goes through its single-image job with the directory's blend: the same bytes as
// that job at that blend, and not those of the unblended result.
TEST_F(FrameDir, ColorizeAndUpscaleUseTheBlend) {
    init("colorizer_chroma_red_column.onnx", "upscaler_nearest_x2.onnx");
    write_frame(frames / "f1.png", 40, 30, 1);
    TempDir single;
    const struct { int mode; float blend; } cases[] = {{1, 35.0f}, {2, 30.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string blended = single / "blended.png", full = single / "full.png";
        const std::string in = frames / "f1.png";
        kxt::capture_stderr([&] {
            const bool colorize = c.mode == 1;
            ASSERT_EQ(colorize ? frame_colorize(in.c_str(), blended.c_str(), c.blend)
                               : frame_upscale(in.c_str(), blended.c_str(), 2, c.blend), 0);
            ASSERT_EQ(colorize ? frame_colorize(in.c_str(), full.c_str(), 100)
                               : frame_upscale(in.c_str(), full.c_str(), 2, 100), 0);
        });
        ASSERT_FALSE(same_pixels(blended, full));
        EXPECT_EQ(run(c.mode, nullptr, 2, c.blend), 0);
        EXPECT_TRUE(same_pixels(out / "f1.png", blended));
    }
}

// A frame written nowhere is a failure: the missing directory is reported, not a success.
TEST_F(FrameDir, MissingOutputDirectoryFailsEveryFrame) {
    init();
    for (int i = 0; i < 3; ++i) write_frame(frames / ("f" + std::to_string(i) + ".png"), 8, 8, i);
    EXPECT_EQ(run(1, nullptr, 2, 100.0f, out / "absent"), -1);
    EXPECT_STREQ(kestrix_get_error(), "3 frames failed to process: f0.png, f1.png, f2.png (first: Colorization failed)");
    EXPECT_FALSE(fs::exists(out / "absent"));
    EXPECT_EQ(frame_process_video_progress(), 3);
}

// A path that does not fit its buffer fails that frame; it is never cut and written elsewhere.
TEST_F(FrameDir, OverlongPathFailsThatFrameOnly) {
    init();
    fs::path deep = out.path;
    while (deep.string().size() < 990) deep /= std::string(60, 'd');
    fs::create_directories(deep);
    const std::string long_name = std::string(40, 'n') + ".png";  // output path beyond 1023
    ASSERT_GE(deep.string().size() + 1 + long_name.size(), 1024u);
    write_frame(frames / "a.png", 8, 8, 0);
    write_frame(frames / long_name, 8, 8, 1);
    std::string err;
    EXPECT_EQ(run(1, &err, 2, 100.0f, deep.string()), -1);
    EXPECT_EQ(std::string(kestrix_get_error()),
              "1 frames failed to process: " + long_name + " (first: the path of frame " + long_name + " is too long)");
    EXPECT_NE(err.find("[kestrix] frames_dir: frame " + long_name + " path too long, not processed\n"),
              std::string::npos);
    EXPECT_EQ(names_in(deep), (std::set<std::string>{"a.png"}));
}

TEST_F(FrameDir, FailedListingKeepsTheLastRunsCounters) {
    init();
    write_frame(frames / "f1.png", 8, 8, 0);
    write_frame(frames / "f2.png", 8, 8, 1);
    frame_process_video_cancel();  // a request before the start is wiped by the start
    EXPECT_EQ(run(1), 0);
    TempDir empty;
    EXPECT_EQ(frame_process_video_dir(empty.path.c_str(), out.path.c_str(), 1, 2, 100), -1);
    EXPECT_EQ(std::string(kestrix_get_error()), "No frames found in: " + empty.path.string());
    EXPECT_EQ(frame_process_video_total(), 2);
    EXPECT_EQ(frame_process_video_progress(), 2);
}

// Frames large enough (PNG decode and encode of 1280x720) that a poller sees the job move.
constexpr int kBigW = 1280, kBigH = 720;

// The counters outlive a run: leave total 1 and done 1 behind, so a poller can tell the next
// run's start (total n, done 0) from what an earlier test left.
void leave_one_frame_run() {
    TempDir one, one_out;
    write_frame(one / "a.png", 4, 4, 0);
    kxt::capture_stderr([&] {
        ASSERT_EQ(frame_process_video_dir(one.path.c_str(), one_out.path.c_str(), 1, 2, 100), 0);
    });
    ASSERT_EQ(frame_process_video_progress(), 1);
}

TEST_F(FrameDir, ProgressPolledFromAnotherThreadRisesToTotal) {
    init();
    const int n = 6;
    for (int i = 0; i < n; ++i) write_frame(frames / ("f" + std::to_string(i) + ".png"), kBigW, kBigH, i);
    leave_one_frame_run();
    std::atomic<bool> finished{false};
    std::vector<int64_t> seen;
    std::thread poller([&] {
        while (!finished.load() &&
               !(frame_process_video_total() == n && frame_process_video_progress() == 0))
            std::this_thread::yield();
        while (!finished.load()) {
            seen.push_back(frame_process_video_progress());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        seen.push_back(frame_process_video_progress());
    });
    const int rc = run(1);
    finished = true;
    poller.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), n);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](int64_t v) { return v > 0 && v < n; }));
    EXPECT_EQ(frame_process_video_total(), n);
}


// A cancel that arrives while the last frame is processed still reports the job as cancelled,
// though every frame was written. The last frame's output is a named pipe: its pass-through
// copy (several MB, far more than the pipe holds) blocks until this test reads it, so the
// cancel lands inside that frame whatever the number of workers and the machine's speed.
TEST_F(FrameDir, CancelDuringTheLastFrameReturnsOne) {
    init();
    const int n = 3;
    for (int i = 0; i < n - 1; ++i) write_frame(frames / ("f" + std::to_string(i) + ".png"), 8, 8, i);
    write_frame(frames / "f9.png", 1920, 1080, 9);  // last by name; no colorizer: copied through
    ASSERT_GT(fs::file_size(frames / "f9.png"), 256u * 1024);
    leave_one_frame_run();
    const std::string pipe = out / "f9.png";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> job_done{false}, opened{false};
    std::string bytes;
    std::thread reader([&] {
        const int fd = open(pipe.c_str(), O_RDONLY);  // returns once the copy opens it to write
        if (fd < 0) return;
        opened = !job_done.load();
        frame_process_video_cancel();
        char buf[65536];
        for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, (size_t)got);
        close(fd);
    });
    std::string err;
    const int rc = run(1, &err);
    job_done = true;
    if (!opened) {  // the job never wrote the frame: release the reader
        const int w = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) close(w);
    }
    reader.join();
    ASSERT_TRUE(opened);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(frame_process_video_progress(), n);
    EXPECT_EQ(bytes, kxt::read_file(frames / "f9.png")) << "the last frame is written whole";
    for (int i = 0; i < n - 1; ++i) EXPECT_TRUE(fs::exists(out / ("f" + std::to_string(i) + ".png"))) << i;
    EXPECT_EQ(err.find("cancelled at frame"), std::string::npos) << err;  // no frame was skipped
}

}  // namespace
