// The engine API a host uses: the option table and its setter and getter, settings that belong
// to each engine, jobs with their own progress and cancel, error codes beside the texts, a log
// callback that calls back into the library, and the directory, video and file jobs on engines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "test_util.h"

// The demo set comes with the program's build; without it those tests skip.
#ifndef KX_DEMO_MODEL_DIR
#define KX_DEMO_MODEL_DIR ""
#endif
// GTEST_SKIP returns from the function it stands in, so this belongs in a test body and not in a
// helper or lambda. Checks placed above it have already run by then, and a failure among them
// still counts.
#define REQUIRE_DEMO() \
    if (!KX_DEMO_MODEL_DIR[0]) GTEST_SKIP() << "demo models are built with the program"

namespace {

namespace fs = std::filesystem;
using kxt::TempDir;

// Fixture files from the test data. put_model takes one of these and the name it gets in a
// temporary model directory, so a fixture can stand under the file name an engine looks for.
const char kNoFaceDetector[] = "frame_jobs_detector_no_faces_scrfd.onnx";
const char kColorizer[] = "colorizer_chroma_red_column.onnx";

// Installs a callback that drops each line. The lambda captures nothing, which lets it convert to
// the plain function pointer the C interface takes.
void quiet() { kestrix_set_log_callback([](int, const char *, void *) {}, nullptr); }

// Makes a repeatable pattern in which the three channels rise at different rates, so the picture
// is not grey. With seed 1, x = 2, y = 3 the first channel is 2*2 + 15 + 31 = 50 and the third 2*4
// + 15 + 31 = 54; the mask wraps larger sums into 0..255. Another seed shifts the values, so
// frames made with different seeds differ.
kxt::Image textured(int w, int h, int seed) {
    return kxt::make_image(w, h, [seed](int x, int y, int c) { return (x * (c + 2) + y * 5 + seed * 31) & 255; });
}

// An engine value that colorizes with a fixture model and finds no faces.
struct ColorEngine {
    // The destructor's body runs before the members are destroyed, so the engine is freed while
    // its model directory still exists.
    TempDir models;
    // Stays null when creation fails, since a constructor has no result to return; each test
    // checks it before use.
    kestrix_engine *engine = nullptr;
    ColorEngine() {
        models.put_model(kNoFaceDetector, "scrfd_2.5g.onnx");
        models.put_model(kColorizer, "ddcolor.onnx");
        kestrix_params p;
        kestrix_params_init(&p);
        // The load mask must be set after the init call, which fills the whole record. Naming just
        // these two models is what lets the directory hold two files instead of a full set.
        p.load = KESTRIX_LOAD_DETECTOR | KESTRIX_LOAD_COLORIZER;
        engine = kestrix_engine_new(models.path.c_str(), &p);
    }
    ~ColorEngine() { kestrix_engine_free(engine); }
};

// Writes n different PNG frames, frame i drawn with seed i. The zero-padded names (f0000.png,
// f0001.png) make name order equal frame order, which the cancel test relies on when it names the
// first two outputs. The ASSERT needs a void function and leaves just this helper, so a caller
// goes on after a failed write.
void write_frames(const fs::path &dir, int n, int w = 48, int h = 32) {
    for (int i = 0; i < n; ++i) {
        kxt::Image im = textured(w, h, i);
        char name[32];
        snprintf(name, sizeof name, "f%04d.png", i);
        ASSERT_EQ(kx_image_save(im.get(), (dir / name).c_str()), 0);
    }
}

class EngineApi : public ::testing::Test {
protected:
    void SetUp() override { quiet(); }
    // Ends the default engine that a test may have started, so the next test begins uninitialized.
    // Option values are not reset here: tests that change them on the default engine put them back
    // themselves.
    void TearDown() override {
        kestrix_shutdown();
        kestrix_set_log_callback(nullptr, nullptr);
    }
};

// Walks the table by index and holds each entry against the name lookup, the entries before it and
// a freshly made engine. The lower bound of 12 matches the list of required names at the end;
// further options can be added without touching this test.
TEST_F(EngineApi, TheTableNamesEveryOptionOnceWithAUsableDefault) {
    const int n = kestrix_option_count();
    ASSERT_GE(n, 12);
    std::vector<std::string> names;
    ColorEngine e;
    ASSERT_NE(e.engine, nullptr) << kestrix_get_error();
    for (int i = 0; i < n; ++i) {
        const kestrix_option *o = kestrix_option_at(i);
        ASSERT_NE(o, nullptr);
        EXPECT_STREQ(kestrix_option_name(i), o->name);
        // Comparing with a std::string compares the characters, not the pointers, so two entries
        // with equal text are caught even when they are separate literals.
        for (const std::string &seen : names) EXPECT_NE(seen, o->name);
        names.push_back(o->name);
        EXPECT_TRUE(o->type && o->allowed && o->default_value && o->help && o->help[0]) << o->name;
        // A new engine holds the default, and the default is an accepted value.
        char buf[128];
        // The getter answers with the length of the value, so an empty value gives 0 and still
        // passes; a negative result means the option is unknown.
        ASSERT_GE(kestrix_engine_get_option(e.engine, o->name, buf, sizeof buf), 0) << o->name;
        EXPECT_STREQ(buf, o->default_value) << o->name;
        EXPECT_EQ(kestrix_engine_set_option(e.engine, o->name, o->default_value), 0) << kestrix_get_error();
    }
    // One past the end and a negative index both have to give null, which lets a host walk the
    // table until null without asking for the count.
    EXPECT_EQ(kestrix_option_at(n), nullptr);
    EXPECT_EQ(kestrix_option_at(-1), nullptr);
    for (const char *required : {"detector", "swapper", "enhancer", "score", "enhancer-blend", "mask-blur",
                                 "mask-padding", "quality", "max-pixels", "codec", "crf", "reference-distance"})
        EXPECT_NE(std::find(names.begin(), names.end(), required), names.end()) << required;
}

// Each row sets its good values in turn, then tries one bad value that must be refused with the
// exact text and leave the option alone. The null engine means the default engine's settings,
// which can be changed here although no engine has been started.
TEST_F(EngineApi, EachOptionTakesItsRangeEndsAndRefusesPastThem) {
    const struct {
        const char *name;
        // May be empty when an earlier row already covered the range ends. The option then keeps
        // what that row left: the second score row finds "0.5", tries "-0.01" and must find "0.5"
        // again.
        std::vector<const char *> good;
        const char *bad;
        const char *text;  // the whole error text for `bad`
    } cases[] = {
        {"score", {"0", "1", "0.5"}, "1.01", "score must be in [0, 1], got '1.01'"},
        {"score", {}, "-0.01", "score must be in [0, 1], got '-0.01'"},
        {"score", {}, "nan", "score must be in [0, 1], got 'nan'"},
        {"score", {}, "0.5x", "score needs a number, got '0.5x'"},
        {"enhancer-blend", {"0", "1"}, "1.5", "enhancer-blend must be in [0, 1], got '1.5'"},
        {"mask-blur", {"0", "250"}, "-1", "mask-blur must be 0 or more, got '-1'"},
        {"mask-padding", {"0,0,0,0", "100,100,100,100", "1,2,3,4"}, "1,2,3",
         "mask-padding needs four integers T,R,B,L, each in [0, 100], got '1,2,3'"},
        {"mask-padding", {}, "0,0,0,101", "mask-padding needs four integers T,R,B,L, each in [0, 100], got '0,0,0,101'"},
        {"reference-distance", {"1", "0.01"}, "0", "reference-distance must be in (0, 1], got '0'"},
        {"quality", {"1", "100"}, "101", "quality must be in [1, 100], got '101'"},
        {"quality", {}, "9.5", "quality needs a number, got '9.5'"},
        {"max-pixels", {"1", "715827882"}, "715827883", "max-pixels must be in [1, 715827882], got '715827883'"},
        {"crf", {"-1", "0", "63"}, "64", "crf must be in [-1, 63], got '64'"},
        {"threads", {"0", "8"}, "-1", "threads must be 0 or more, got '-1'"},
        {"codec", {"libx264", ""}, "lib x264",
         "codec must be at most 31 characters without spaces, got 'lib x264'"},
        {"detector", {"yunet", "scrfd"}, "retina", "detector must be one of scrfd, yoloface, yunet; got 'retina'"},
        {"swapper", {"inswapper_128"}, "inswapper",
         "swapper must be one of uniface_256, inswapper_128, inswapper_128_fp16, blendswap_256, simswap_256; "
         "got 'inswapper'"},
        {"enhancer", {"gfpgan_1.2"}, "", "enhancer must be one of gfpgan_1.4, gfpgan_1.3, gfpgan_1.2, "
                                         "restoreformer_plus_plus; got ''"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.bad);
        char before[128], after[128];
        for (const char *v : c.good) {
            ASSERT_EQ(kestrix_engine_set_option(nullptr, c.name, v), 0) << kestrix_get_error();
            // The value must come back in the spelling it was given, since the comparison is on
            // text: "0.01" may not return as "0.010000".
            ASSERT_GE(kestrix_engine_get_option(nullptr, c.name, after, sizeof after), 0);
            EXPECT_STREQ(after, v);
        }
        // Read after the good values, so this is the last accepted one and the value the refusal
        // must preserve.
        kestrix_engine_get_option(nullptr, c.name, before, sizeof before);
        EXPECT_EQ(kestrix_engine_set_option(nullptr, c.name, c.bad), -1);
        EXPECT_EQ(kestrix_error_code(), KESTRIX_E_ARGUMENT);
        EXPECT_STREQ(kestrix_get_error(), c.text);
        kestrix_engine_get_option(nullptr, c.name, after, sizeof after);
        EXPECT_STREQ(after, before) << "a refused value leaves the option";
    }
    // Back to the defaults for the other tests of this process.
    for (int i = 0; i < kestrix_option_count(); ++i)
        kestrix_engine_set_option(nullptr, kestrix_option_name(i), kestrix_option_at(i)->default_value);
    EXPECT_EQ(kestrix_engine_set_option(nullptr, "nope", "1"), -1);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_ARGUMENT);
    // rfind with position 0 can match at the start of the text and nowhere else, so a result of 0
    // means "begins with". The rest of the list is left open, so new options do not break the
    // check.
    EXPECT_EQ(std::string(kestrix_get_error()).rfind("Unknown option 'nope' (options: detector, swapper, ", 0), 0u)
        << kestrix_get_error();
    // Room for three characters and the terminator. The value is "268435456", put back by the loop
    // above, so the getter cuts it to "268" yet returns 9, from which a caller can tell that its
    // buffer was too small.
    char small[4];
    EXPECT_EQ(kestrix_engine_get_option(nullptr, "max-pixels", small, sizeof small), 9);  // the whole length
    EXPECT_STREQ(small, "268");
    EXPECT_EQ(kestrix_engine_get_option(nullptr, "nope", small, sizeof small), -1);
}

// The older setter functions and the named options must be two ways to the same stored value, so
// this writes through one side and reads through the other.
TEST_F(EngineApi, CompatibilitySettersReachTheSameOptions) {
    kestrix_set_image_quality(42);
    char buf[64];
    kestrix_engine_get_option(nullptr, "quality", buf, sizeof buf);
    EXPECT_STREQ(buf, "42");
    kestrix_set_image_quality(500);  // out of range: ignored, as it always was
    // Still 42 from the call before: the refused 500 is neither stored nor clamped to 100.
    EXPECT_EQ(kx_get_image_quality(), 42);
    kestrix_set_video_encoder("libvpx-vp9", 30);
    kestrix_engine_get_option(nullptr, "codec", buf, sizeof buf);
    EXPECT_STREQ(buf, "libvpx-vp9");
    kestrix_engine_get_option(nullptr, "crf", buf, sizeof buf);
    EXPECT_STREQ(buf, "30");
    // Undoes the encoder change, and the next line does the same for the quality. Another test
    // expects to read a default quality of 95, so leaving 42 behind would break it.
    kestrix_set_video_encoder(nullptr, -1);
    kestrix_set_image_quality(95);
    kestrix_set_max_image_pixels(1000);
    EXPECT_EQ(kx_get_max_image_pixels(), 1000);
    // Put back through the option this time, after the limit was lowered through the setter. A
    // limit of 1000 pixels left in place would be smaller than the images other tests load.
    kestrix_engine_set_option(nullptr, "max-pixels", "268435456");
}

// Runs the same job on two engines at once with different quality settings. If the setting were
// shared, both files would come out about the same size.
TEST_F(EngineApi, TwoEnginesWriteWithTheirOwnQualityAtTheSameTime) {
    ColorEngine low, high;
    ASSERT_TRUE(low.engine && high.engine) << kestrix_get_error();
    ASSERT_EQ(kestrix_engine_set_option(low.engine, "quality", "10"), 0);
    ASSERT_EQ(kestrix_engine_set_option(high.engine, "quality", "98"), 0);
    TempDir dir;
    // The pattern is full of detail, which makes the JPEG size depend strongly on quality. It is
    // stored as PNG, so both jobs start from exactly the same pixels.
    kxt::Image photo = textured(320, 240, 3);
    const std::string in = dir / "in.png", a = dir / "a.jpg", b = dir / "b.jpg";
    ASSERT_EQ(kx_image_save(photo.get(), in.c_str()), 0);
    // A value that is neither success (0), cancelled (1) nor failed (-1), so a thread that did not
    // store its result shows up in the checks.
    int ra = -2, rb = -2;
    std::thread ta([&] { ra = kestrix_colorize_file(low.engine, in.c_str(), a.c_str(), 100, nullptr); });
    std::thread tb([&] { rb = kestrix_colorize_file(high.engine, in.c_str(), b.c_str(), 100, nullptr); });
    ta.join();
    tb.join();
    ASSERT_EQ(ra, 0);
    ASSERT_EQ(rb, 0);
    // Quality 98 must give more than twice the bytes of quality 10. The wide margin keeps the
    // check independent of the encoder's exact output.
    EXPECT_LT(fs::file_size(a) * 2, fs::file_size(b));
    EXPECT_EQ(kx_get_image_quality(), 95) << "the default engine's setting is untouched";
}

// Counts what one job's callback saw; cancels after `stop_after` frames when set.
struct Watch {
    std::vector<int64_t> seen;
    // Stays -1 when the callback was not called at all, which a real total cannot be mistaken for.
    int64_t total = -1;
    // Zero means no cancel, because the callback tests this value before it compares.
    int64_t stop_after = 0;
    std::mutex lock;
    // Static, so that it fits the C callback type; the object comes back through the user pointer
    // and must outlive the job. Returning 1 asks the job to stop. With stop_after = 2 the call for
    // frame 1 returns 0 and the call for frame 2 returns 1. Using >= keeps asking if further
    // frames finish after the limit was passed.
    static int take(int64_t done, int64_t total, void *user) {
        Watch &w = *static_cast<Watch *>(user);
        std::lock_guard<std::mutex> g(w.lock);
        w.seen.push_back(done);
        w.total = total;
        return w.stop_after && done >= w.stop_after ? 1 : 0;
    }
};

// Two jobs share one engine but have their own record, callback data and frame count. Cancelling
// the first must neither stop the second nor show in its progress.
TEST_F(EngineApi, TwoDirectoryJobsOnOneEngineReportAndCancelApart) {
    ColorEngine e;
    ASSERT_NE(e.engine, nullptr) << kestrix_get_error();
    TempDir a, b, out_a, out_b;
    write_frames(a.path, 12);
    write_frames(b.path, 9);
    Watch wa, wb;
    wa.stop_after = 2;
    kestrix_job_params ja, jb;
    kestrix_job_params_init(&ja);
    kestrix_job_params_init(&jb);
    ja.progress = jb.progress = Watch::take;
    ja.user = &wa;
    jb.user = &wb;
    kestrix_engine_set_option(e.engine, "threads", "1");  // frames one at a time: the prefix is exact
    int ra = -2, rb = -2;
    std::thread ta([&] {
        ra = kestrix_process_dir(e.engine, a.path.c_str(), out_a.path.c_str(), KESTRIX_MODE_COLORIZE, 2, 100, &ja);
    });
    std::thread tb([&] {
        rb = kestrix_process_dir(e.engine, b.path.c_str(), out_b.path.c_str(), KESTRIX_MODE_COLORIZE, 2, 100, &jb);
    });
    ta.join();
    tb.join();
    // A job stopped by its callback returns 1, which tells it apart from a finished one (0) and a
    // failed one (-1).
    EXPECT_EQ(ra, 1);
    EXPECT_EQ(rb, 0) << kestrix_get_error();
    EXPECT_EQ(wa.seen, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(wa.total, 12);
    ASSERT_EQ(wb.seen.size(), 9u);
    // Nine calls counting 1 to 9 without a gap or a repeat: frames of the other job must not be
    // counted in here.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(wb.seen[i], i + 1);
    EXPECT_EQ(wb.total, 9);
    // The distance between a directory iterator and the end iterator is the number of entries.
    // Exactly two means the cancelled job left neither a third frame nor a leftover temporary
    // file.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_a.path), fs::directory_iterator{}), 2);
    EXPECT_TRUE(fs::exists(out_a.path / "f0000.png") && fs::exists(out_a.path / "f0001.png"));
    EXPECT_EQ(std::distance(fs::directory_iterator(out_b.path), fs::directory_iterator{}), 9);
}

TEST_F(EngineApi, AShorterJobRecordKeepsTheDefaultsOfWhatItLacks) {
    ColorEngine e;
    ASSERT_NE(e.engine, nullptr);
    TempDir in, out;
    write_frames(in.path, 3);
    kestrix_job_params job;
    kestrix_job_params_init(&job);
    // The size field tells the library how much of the record the caller knows. Here it ends just
    // before progress, so that field and whatever follows it must be treated as absent.
    job.size = offsetof(kestrix_job_params, progress);  // a host that knew only the size field
    // Would be noticed twice if it were read after all: it records a failure, and its result of 1
    // would cancel the job, so the call below would not return 0.
    job.progress = [](int64_t, int64_t, void *) -> int { ADD_FAILURE() << "not in the record"; return 1; };
    EXPECT_EQ(kestrix_process_dir(e.engine, in.path.c_str(), out.path.c_str(), KESTRIX_MODE_COLORIZE, 2, 100, &job),
              0);
}

// Failing calls, each with its code and a text that names the cause, never an earlier one's.
TEST_F(EngineApi, FailuresCarryTheirCodeAndTheirOwnText) {
    TempDir dir;
    const std::string truncated = dir / "cut.jpg", huge = dir / "huge.png", faceless = dir / "flat.png";
    kxt::Image photo = textured(64, 48, 1);
    ASSERT_EQ(kx_image_save(photo.get(), truncated.c_str()), 0);
    // Half of the file keeps the JPEG header readable and cuts the image data short, so the
    // failure comes from decoding and not from an unknown format.
    fs::resize_file(truncated, fs::file_size(truncated) / 2);
    kxt::Image flat = kxt::make_image(64, 48, [](int, int, int) { return 128; });  // no stand-in finds a face
    ASSERT_EQ(kx_image_save(flat.get(), faceless.c_str()), 0);
    {  // a PNG header declaring 30000 x 30000
        kxt::Image tiny = textured(2, 2, 0);
        ASSERT_EQ(kx_image_save(tiny.get(), huge.c_str()), 0);
        std::string bytes = kxt::read_file(huge);
        // 30000 as a big-endian 32-bit number: 0x75 * 256 + 0x30 = 29952 + 48.
        const unsigned char side[4] = {0, 0, 0x75, 0x30};
        // In a PNG the 8 signature bytes and the first chunk's 4-byte length and 4-byte type come
        // first, so the width lies at offset 16 and the height at 20. The file stays tiny and its
        // checksum is left as it was, so the size limit has to be reported from the header alone.
        bytes.replace(16, 4, (const char *)side, 4);
        bytes.replace(20, 4, (const char *)side, 4);
        kxt::write_file(huge, bytes);
    }
    const std::string out = dir / "out.png";
    const struct {
        const char *what;
        // Brings calls of different kinds to one form: those that return a pointer give -1 for
        // null and 0 otherwise, so one loop can check them all.
        std::function<int()> call;
        int code;
        std::string text;  // a prefix of the text
    } cases[] = {
        {"missing file", [&] { return kx_image_load((dir / "none.png").c_str()) ? 0 : -1; }, KESTRIX_E_NOT_FOUND,
         "Failed to load image: " + std::string(dir / "none.png") + ": not found"},
        {"a directory", [&] { return kx_image_load(dir.path.c_str()) ? 0 : -1; }, KESTRIX_E_IO,
         "Failed to load image: " + dir.path.string() + ": is a directory"},
        {"truncated JPEG", [&] { return kx_image_load(truncated.c_str()) ? 0 : -1; }, KESTRIX_E_FORMAT,
         "Failed to load image: " + truncated + ": truncated or corrupt JPEG data"},
        {"30000 x 30000 header", [&] { return kx_image_load(huge.c_str()) ? 0 : -1; }, KESTRIX_E_LIMIT,
         "Failed to load image: " + huge + ": too large: 30000 x 30000 pixels"},
        {"call before init", [&] { return face_enhance(faceless.c_str(), out.c_str()); }, KESTRIX_E_STATE,
         "Not initialized"},
        {"bad option value", [&] { return kestrix_engine_set_option(nullptr, "crf", "99"); }, KESTRIX_E_ARGUMENT,
         "crf must be in [-1, 63], got '99'"},
        {"missing model", [&] { return kestrix_init(dir.path.c_str()); }, KESTRIX_E_MODEL,
         "No face detector model found in " + dir.path.string()},
        {"empty model dir", [&] { return kestrix_init(""); }, KESTRIX_E_ARGUMENT, "model_dir is NULL or empty"},
        {"negative image size", [&] { return kx_image_create(-1, 4, 3) ? 0 : -1; }, KESTRIX_E_ARGUMENT,
         "Invalid image size: -1 x 4 x 3"},
        {"warp without a matrix", [&] { return kx_warp_affine(photo.get(), nullptr, 8, 8) ? 0 : -1; },
         KESTRIX_E_ARGUMENT, "kx_warp_affine: needs an image with pixels and a matrix"},
        {"paste of a grey crop into a colour frame",
         [&] {
             // The crop is 8 x 8 with a mask of 64 values and an identity matrix, so the other
             // arguments fit together and the channel count is what is left to refuse.
             kxt::Image grey(kx_image_create(8, 8, 1));
             float mask[64] = {}, m[6] = {1, 0, 0, 0, 1, 0};
             return kx_paste_back(photo.get(), grey.get(), mask, m) ? 0 : -1;
         },
         KESTRIX_E_ARGUMENT, "kx_paste_back: the crop has 1 channels, the frame 3"},
        {"building block without its runtime", [&] { return kx_colorizer_init("m.onnx", nullptr); },
         KESTRIX_E_ARGUMENT, "The ONNX Runtime API table is NULL"},
        {"building block on a missing model",
         [&] { return kx_colorizer_init((dir / "none.onnx").c_str(), kxt::ort()); }, KESTRIX_E_MODEL, "[colorizer]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Plants an error that none of the cases expects. A call that fails without setting its
        // own code and text would leave this one in place and be caught.
        kx_fail(KESTRIX_E_MEMORY, "stale text from an earlier call");
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(kestrix_error_code(), c.code) << kestrix_error_name(kestrix_error_code());
        // Checks just the beginning, because some texts go on with details that depend on the
        // runtime, such as the one after "[colorizer]".
        EXPECT_EQ(std::string(kestrix_get_error()).rfind(c.text, 0), 0u) << kestrix_get_error();
    }
    // A faceless source on a running engine.
    REQUIRE_DEMO();
    // The engine is started after the table on purpose: the "call before init" case needs it not
    // to be running.
    ASSERT_EQ(kestrix_init(KX_DEMO_MODEL_DIR), 0) << kestrix_get_error();
    EXPECT_EQ(face_swap(faceless.c_str(), faceless.c_str(), out.c_str()), -1);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_NO_FACE);
    EXPECT_STREQ(kestrix_get_error(), "No face detected in source image");
    EXPECT_STREQ(kestrix_error_name(KESTRIX_E_NO_FACE), "no_face");
    EXPECT_STREQ(kestrix_error_name(KESTRIX_E_CANCELLED), "cancelled");
    // A number outside the known codes still gives a printable name instead of null.
    EXPECT_STREQ(kestrix_error_name(99), "unknown");
}

// A callback that calls back into the library: the version, an option, a failing load.
TEST_F(EngineApi, TheLogCallbackMayCallTheLibrary) {
    struct Seen {
        std::atomic<int> lines{0};
        std::string version, score, load_error;
        std::mutex lock;
    } seen;
    // The calls inside the callback would hang if the library wrote a log line while holding a
    // lock that they need too, so simply reaching the end of this test is part of the check.
    kestrix_set_log_callback(
        [](int, const char *, void *user) {
            Seen &s = *static_cast<Seen *>(user);
            char buf[32];
            kestrix_engine_get_option(nullptr, "score", buf, sizeof buf);
            kx_image *im = kx_image_load("/nonexistent/kestrix.png");
            // Taken after the option read and the load. If either of them led to another log line
            // on this thread, the callback would be entered again, and a std::mutex must not be
            // locked twice by one thread.
            std::lock_guard<std::mutex> g(s.lock);
            s.version = kestrix_version();
            s.score = buf;
            // Copied into a string at once, since the library's error text can be replaced by a
            // later failure.
            s.load_error = kestrix_get_error();
            ++s.lines;
            kx_image_free(im);
        },
        &seen);
    REQUIRE_DEMO();
    ASSERT_EQ(kestrix_init(KX_DEMO_MODEL_DIR), 0) << kestrix_get_error();  // lines written under init's lock
    kxt::Image frame = textured(64, 48, 2);
    // The picture itself is not looked at; the call is here for the log lines it may cause on a
    // running engine.
    kx_image_free(kestrix_colorize(nullptr, frame.get(), 100));
    // Called here and not left to TearDown, so that its log lines arrive while seen still exists
    // and are included in the checks below.
    kestrix_shutdown();
    // Guards the checks that follow from passing on a callback that hardly ran: the start, the job
    // and the shutdown together must give at least four lines.
    EXPECT_GT(seen.lines.load(), 3);
    EXPECT_EQ(seen.version, kestrix_version());
    EXPECT_EQ(seen.score, "0.3");
    EXPECT_EQ(seen.load_error, "Failed to load image: /nonexistent/kestrix.png: not found");
}

// New jobs keep arriving on three threads: shutdown and free still return once the running ones end.
TEST_F(EngineApi, ShutdownAndFreeGoFirstWhileJobsKeepArriving) {
    // Supplies the model directory here. The jobs below run on the default engine, which is
    // started from the same files.
    ColorEngine e;
    ASSERT_NE(e.engine, nullptr);
    kestrix_set_log_callback([](int, const char *, void *) {}, nullptr);
    ASSERT_EQ(kestrix_init_models(e.models.path.c_str(), KESTRIX_LOAD_DETECTOR | KESTRIX_LOAD_COLORIZER), 0);
    kxt::Image frame = textured(96, 64, 4);
    std::atomic<bool> stop{false};
    std::atomic<int> ran{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i)
        workers.emplace_back([&] {
            while (!stop) {
                // Works on the default engine, so once shutdown has taken it these calls get no
                // image. The loop does not care and keeps calling until stop is set.
                kx_image_free(kestrix_colorize(nullptr, frame.get(), 100));
                ++ran;
            }
        });
    while (ran < 20) std::this_thread::yield();
    // The clock starts after 20 finished jobs, so the workers are known to be busy when shutdown
    // is called.
    const auto t0 = std::chrono::steady_clock::now();
    kestrix_shutdown();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Set after shutdown has returned. Stopping the workers earlier would let it succeed simply
    // because no new jobs came.
    stop = true;
    for (auto &w : workers) w.join();
    EXPECT_LT(seconds, 10.0) << "shutdown waited behind new jobs";
    EXPECT_EQ(kx_is_initialized(), 0);
    // After shutdown the same call fails with the state code instead of using an engine that is
    // gone.
    EXPECT_EQ(kestrix_colorize(nullptr, frame.get(), 100), nullptr);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_STATE);
}

TEST_F(EngineApi, SwapJobsOnAnEngineWithAReference) {
    REQUIRE_DEMO();
    KXT_REQUIRE_DATA();
    kestrix_engine *e = kestrix_engine_new(KX_DEMO_MODEL_DIR, nullptr);
    ASSERT_NE(e, nullptr) << kestrix_get_error();
    TempDir frames, out, out_ref;
    const std::string source = kxt::data("sample_01.jpg"), target = kxt::data("sample_02.jpg");
    kxt::Image photo(kx_image_load(target.c_str()));
    ASSERT_TRUE(photo);
    // Three copies of one photo, so each frame holds the same face and any output frame can be
    // compared with the loaded target.
    for (int i = 0; i < 3; ++i) fs::copy_file(target, frames.path / ("f" + std::to_string(i) + ".jpg"));
    Watch w;
    kestrix_job_params job;
    kestrix_job_params_init(&job);
    job.progress = Watch::take;
    job.user = &w;
    ASSERT_EQ(kestrix_swap_dir(e, source.c_str(), frames.path.c_str(), out.path.c_str(), &job), 0)
        << kestrix_get_error();
    // One progress call for each of the three frames.
    EXPECT_EQ(w.seen.size(), 3u);
    // The same frames with a reference that is not the person: nothing is swapped.
    job.progress = nullptr;
    const std::string other = kxt::data("sample_03.jpg");
    // The record holds a bare pointer, so the string it points into has to live until the job
    // returns.
    job.reference_path = other.c_str();
    // Close to the lower end of the accepted range (0, 1], so a face must be almost identical to
    // the reference to count as that person.
    job.reference_distance = 0.01f;
    ASSERT_EQ(kestrix_swap_dir(e, source.c_str(), frames.path.c_str(), out_ref.path.c_str(), &job), 0)
        << kestrix_get_error();
    kxt::Image swapped(kx_image_load((out.path / "f0.jpg").c_str())),
        kept(kx_image_load((out_ref.path / "f0.jpg").c_str()));
    ASSERT_TRUE(swapped && kept);
    // Number of channel values, widened before multiplying so the product is not computed in int.
    // The comparisons below index all three images with it, so they depend on outputs with the
    // size and three channels of the target.
    const size_t n = (size_t)photo->width * photo->height * 3;
    size_t moved = 0, moved_ref = 0;
    for (size_t i = 0; i < n; ++i) {
        // The frames are saved as JPEG again, which shifts many values slightly. Counting just
        // differences above 30 leaves that noise out and keeps real changes to the face.
        moved += std::abs(swapped->data[i] - photo->data[i]) > 30;
        moved_ref += std::abs(kept->data[i] - photo->data[i]) > 30;
    }
    // For a 640 x 480 picture n is 921600, so more than 921 values must have moved. The run with
    // the reference may then show less than a tenth of the count found here.
    EXPECT_GT(moved, n / 1000) << "the swap changed the face";
    EXPECT_LT(moved_ref, moved / 10) << "the reference kept the other face";
    // The file jobs on the engine: swap, blend, enhance.
    const std::string a = out.path / "a.png", b = out.path / "b.png";
    EXPECT_EQ(kestrix_swap_file(e, source.c_str(), target.c_str(), a.c_str(), nullptr), 0) << kestrix_get_error();
    EXPECT_EQ(kestrix_blend_file(e, source.c_str(), target.c_str(), b.c_str(), nullptr), 0) << kestrix_get_error();
    EXPECT_NE(kxt::read_file(a), kxt::read_file(b)) << "blend's softer edge";
    kestrix_job_params restore;
    kestrix_job_params_init(&restore);
    restore.enhance = 1;  // the swapped faces restored too
    const std::string r = out.path / "r.png";
    EXPECT_EQ(kestrix_swap_file(e, source.c_str(), target.c_str(), r.c_str(), &restore), 0) << kestrix_get_error();
    EXPECT_NE(kxt::read_file(a), kxt::read_file(r));
    EXPECT_EQ(kestrix_enhance_file(e, target.c_str(), (out.path / "e.png").c_str(), nullptr), 0)
        << kestrix_get_error();
    EXPECT_EQ(kestrix_upscale_file(e, target.c_str(), (out.path / "u.png").c_str(), 3, 100, nullptr), -1);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_ARGUMENT);
    // The in-memory blend is the file job's pixels.
    kxt::Image src(kx_image_load(source.c_str())), blended(kestrix_blend(e, src.get(), photo.get())),
        from_file(kx_image_load(b.c_str()));
    ASSERT_TRUE(blended && from_file);
    // Exact equality can be asked for because the file is a PNG: saving and loading it returns the
    // same pixels that the job computed.
    EXPECT_EQ(memcmp(blended->data, from_file->data, n), 0);
    kestrix_engine_free(e);
}

// A file swap reads its photos at once, yet says the failure that reading them in turn gives:
// the source's first, and with faces chosen (which reads the target first) the target's.
TEST_F(EngineApi, AFileSwapSaysTheFailureOfItsReadsInTurn) {
    REQUIRE_DEMO();
    KXT_REQUIRE_DATA();
    kestrix_engine *e = kestrix_engine_new(KX_DEMO_MODEL_DIR, nullptr);
    ASSERT_NE(e, nullptr) << kestrix_get_error();
    TempDir dir;
    const std::string face = kxt::data("sample_01.jpg"), none = dir / "none.jpg", out = dir / "out.png";
    kestrix_job_params choose;
    kestrix_job_params_init(&choose);
    // Face 0 counts as a choice, so the "not chosen" value that the init call leaves must be a
    // different one.
    choose.face = 0;
    // The rows with both files missing show the order: without a choice the source is named, with
    // one the target. When just one file is missing, that one is named whatever the order, as in
    // the last row, where the target loads and the source is reported.
    const struct {
        std::string source, target;
        const kestrix_job_params *job;
        std::string text;
    } cases[] = {
        {none, none, nullptr, "Failed to load source image: " + none + ": not found"},
        {face, none, nullptr, "Failed to load target image: " + none + ": not found"},
        {none, face, nullptr, "Failed to load source image: " + none + ": not found"},
        {none, none, &choose, "Failed to load target image: " + none + ": not found"},
        {none, face, &choose, "Failed to load source image: " + none + ": not found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source + " + " + c.target + (c.job ? ", a face chosen" : ""));
        EXPECT_EQ(kestrix_swap_file(e, c.source.c_str(), c.target.c_str(), out.c_str(), c.job), -1);
        EXPECT_EQ(kestrix_error_code(), KESTRIX_E_NOT_FOUND);
        EXPECT_EQ(kestrix_get_error(), c.text);
        // A swap that fails while reading must not leave an output file behind, not even an empty
        // one.
        EXPECT_FALSE(fs::exists(out));
    }
    kestrix_engine_free(e);
}

TEST_F(EngineApi, VideoJobsOnAnEngineFollowTheirCallbacks) {
    REQUIRE_DEMO();
    kestrix_engine *e = kestrix_engine_new(KX_DEMO_MODEL_DIR, nullptr);
    ASSERT_NE(e, nullptr) << kestrix_get_error();
    TempDir dir;
    const std::string clip = dir / "in.mp4", out = dir / "out.mp4", part = dir / "part.mp4";
    // Two seconds at 10 frames a second give the 20 frames that the checks below count on.
    const std::string cmd = "ffmpeg -v error -f lavfi -i testsrc=size=96x64:rate=10:duration=2 -pix_fmt yuv420p -y " +
                            clip;
    ASSERT_EQ(system(cmd.c_str()), 0);
    Watch all, some;
    // Cancels the second run after 5 of the 20 frames; the first run uses a watch without a limit.
    some.stop_after = 5;
    kestrix_job_params job;
    kestrix_job_params_init(&job);
    job.progress = Watch::take;
    job.user = &all;
    ASSERT_EQ(kestrix_engine_set_option(e, "crf", "30"), 0);
    // Two frames in flight: with one per core all 20 could be under way before the cancel.
    ASSERT_EQ(kestrix_engine_set_option(e, "threads", "2"), 0);
    ASSERT_EQ(kestrix_process_video(e, clip.c_str(), out.c_str(), KESTRIX_MODE_COLORIZE, 2, 100, &job), 0)
        << kestrix_get_error();
    EXPECT_EQ(all.seen.size(), 20u);
    EXPECT_EQ(all.seen.back(), 20);
    job.user = &some;
    EXPECT_EQ(kestrix_process_video(e, clip.c_str(), part.c_str(), KESTRIX_MODE_COLORIZE, 2, 100, &job), 1);
    // The cancel is asked for at frame 5, but a frame already in flight may still be reported, so
    // the last count is held to a range and not to exactly 5. Staying below 20 proves that the job
    // really stopped early.
    EXPECT_GE(some.seen.back(), 5);
    EXPECT_LT(some.seen.back(), 20);
    // A cancelled video job leaves the part it wrote as a file, just as the cancelled directory
    // job keeps its finished frames.
    EXPECT_TRUE(fs::exists(part));
    kestrix_engine_free(e);
}

// One registry drives the file names, the option choices and the hint for a file chosen wrongly.
TEST_F(EngineApi, TheModelRegistryNamesEveryFileAndHintsAtTheOptionThatPicksIt) {
    std::string detectors;
    for (int i = 0; i < kestrix_model_count(); ++i) {
        const kestrix_model_entry *m = kestrix_model_at(i);
        // Looks the entry up again by module and name, so two entries that shared both but had
        // different files would fail here.
        EXPECT_STREQ(kestrix_model_file(m->module, m->name), m->file) << m->file;
        // Joins the detector names with ", " in registry order, to compare with the option's own
        // text of allowed values. A detector added to one of the two and not to the other breaks
        // the equality.
        if (strcmp(m->module, "detector") == 0) detectors += (detectors.empty() ? "" : ", ") + std::string(m->name);
    }
    EXPECT_EQ(kestrix_model_at(kestrix_model_count()), nullptr);
    // The option is searched by name, so its place in the table is free to change.
    int detector_option = -1;
    for (int i = 0; i < kestrix_option_count(); ++i)
        if (strcmp(kestrix_option_name(i), "detector") == 0) detector_option = i;
    ASSERT_GE(detector_option, 0);
    EXPECT_EQ(detectors, kestrix_option_at(detector_option)->allowed);

    TempDir dir;
    dir.put_model(kNoFaceDetector, "scrfd_2.5g.onnx");
    dir.put_model("recognizer_pooled_projection.onnx", "arcface_w600k_r50.onnx");
    // The directory gets a swapper other than the default one, so the first init must fail, and
    // the error has to name both the missing file and the option value that fits the file present.
    dir.put_model("swapper_offset_inswapper.onnx", "inswapper_128.onnx");
    EXPECT_EQ(kestrix_init(dir.path.c_str()), -1);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_MODEL);
    EXPECT_EQ(std::string(kestrix_get_error()),
              "Failed to load face swapper: " + std::string(dir / "uniface_256.onnx") +
                  " (not there; the model directory has inswapper_128.onnx: set the option swapper to "
                  "inswapper_128, --swapper inswapper_128)");
    // No engine is running at this point, so the choice is just stored, and the init that follows
    // loads the file it names.
    ASSERT_EQ(kestrix_engine_set_option(nullptr, "swapper", "inswapper_128"), 0);
    EXPECT_EQ(kestrix_init(dir.path.c_str()), 0) << kestrix_get_error();
    // On a running engine a model option loads its file at once; one that is not there leaves
    // the engine with the model it had.
    EXPECT_EQ(kestrix_engine_set_option(nullptr, "swapper", "simswap_256"), -1);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_MODEL);
    char name[64];
    kestrix_engine_get_option(nullptr, "swapper", name, sizeof name);
    EXPECT_STREQ(name, "inswapper_128");
    kxt::Image a = textured(64, 64, 1);
    kx_face_list faces;
    // The refused swapper must not have harmed the running engine, so a detection still has to
    // succeed on it.
    EXPECT_EQ(kestrix_detect(nullptr, a.get(), &faces), 0) << kestrix_get_error();
    // Shutdown has to come before the option is put back. On a running engine the setter would try
    // to load uniface_256.onnx, which this directory does not have, and would leave inswapper_128
    // set for later tests.
    kestrix_shutdown();
    kestrix_engine_set_option(nullptr, "swapper", "uniface_256");
}

// A writing job never overwrites one of its inputs unless asked to work in place.
TEST_F(EngineApi, AnOutputThatIsAnInputIsRefusedUnlessInPlace) {
    ColorEngine e;
    ASSERT_NE(e.engine, nullptr) << kestrix_get_error();
    TempDir dir;
    // Must exist for the "/sub/../" form of the path below to lead anywhere.
    fs::create_directories(dir / "sub");
    const std::string photo = dir / "photo.png", link = dir / "hard.png", frames = dir / "frames";
    kxt::Image im = textured(40, 30, 5);
    ASSERT_EQ(kx_image_save(im.get(), photo.c_str()), 0);
    // A second name for the same file. The two paths differ in text however they are tidied up, so
    // the library has to compare the files themselves to notice it.
    fs::create_hard_link(photo, link);
    fs::create_directories(frames);
    write_frames(frames, 2);
    const std::string clip = dir / "clip.mp4";
    ASSERT_EQ(system(("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=5:duration=1 -pix_fmt yuv420p -y " + clip)
                         .c_str()),
              0);
    // Kept from before the refused calls, to prove that a refusal comes before the first byte is
    // written. The hard link needs no copy of its own, as it shares the photo's contents.
    const std::string photo_bytes = kxt::read_file(photo), clip_bytes = kxt::read_file(clip);
    const std::string dot = dir.path.string() + "/./photo.png", dotdot = dir.path.string() + "/sub/../photo.png";
    kestrix_job_params job;
    kestrix_job_params_init(&job);
    const struct {
        const char *what;
        std::function<int()> run;
    } cases[] = {
        {"same path", [&] { return kestrix_colorize_file(e.engine, photo.c_str(), photo.c_str(), 100, &job); }},
        {"./ form", [&] { return kestrix_colorize_file(e.engine, photo.c_str(), dot.c_str(), 100, &job); }},
        {"../ form", [&] { return kestrix_colorize_file(e.engine, dotdot.c_str(), photo.c_str(), 100, &job); }},
        {"hard link", [&] { return kestrix_colorize_file(e.engine, photo.c_str(), link.c_str(), 100, &job); }},
        {"directory job into its frames",
         [&] { return kestrix_process_dir(e.engine, frames.c_str(), frames.c_str(), KESTRIX_MODE_COLORIZE, 2, 100, &job); }},
        {"video onto itself",
         [&] { return kestrix_process_video(e.engine, clip.c_str(), clip.c_str(), KESTRIX_MODE_COLORIZE, 2, 100, &job); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), -1);
        EXPECT_EQ(kestrix_error_code(), KESTRIX_E_ARGUMENT);
        EXPECT_NE(std::string(kestrix_get_error()).find("would be overwritten"), std::string::npos) << kestrix_get_error();
        EXPECT_EQ(kxt::read_file(photo), photo_bytes);
        EXPECT_EQ(kxt::read_file(clip), clip_bytes);
    }
    // The cases above ran with the value from the init call, which does not allow this. With it
    // set, the same call that was refused as "same path" has to succeed and change the file.
    job.in_place = 1;
    EXPECT_EQ(kestrix_colorize_file(e.engine, photo.c_str(), photo.c_str(), 100, &job), 0) << kestrix_get_error();
    EXPECT_NE(kxt::read_file(photo), photo_bytes);
    // The compatibility job keeps writing where it is told.
    EXPECT_EQ(kestrix_init_models(e.models.path.c_str(), KESTRIX_LOAD_DETECTOR | KESTRIX_LOAD_COLORIZER), 0);
    EXPECT_EQ(frame_colorize(link.c_str(), link.c_str(), 100), 0) << kestrix_get_error();
}

// Demo stand-ins carry a tag; the engine warns once when they are loaded beside real models.
TEST_F(EngineApi, StandInsAreTaggedAndAMixIsWarnedOnce) {
    REQUIRE_DEMO();
    char info[8192];
    // The same file name is used for a demo model here and for a fixture further down, so the tag
    // must come from what is in the file and not from its name.
    const std::string demo_detector = std::string(KX_DEMO_MODEL_DIR) + "/scrfd_2.5g.onnx";
    ASSERT_GT(kestrix_model_info(demo_detector.c_str(), info, sizeof info), 0);
    EXPECT_NE(std::string(info).find("; stand-in (demo model)"), std::string::npos) << info;
    ASSERT_GT(kestrix_model_info(kxt::model(kNoFaceDetector).c_str(), info, sizeof info), 0);
    EXPECT_EQ(std::string(info).find("stand-in"), std::string::npos) << info;

    TempDir dir;
    for (const auto &f : fs::directory_iterator(KX_DEMO_MODEL_DIR))
        if (f.path().extension() == ".onnx") fs::copy_file(f.path(), dir / f.path().filename());
    // Makes room for the fixture, which takes the detector's file name. That leaves one untagged
    // model among tagged ones, the mix that calls for a warning.
    fs::remove(dir / "scrfd_2.5g.onnx");
    dir.put_model(kNoFaceDetector, "scrfd_2.5g.onnx");  // an untagged model among the stand-ins
    struct Lines {
        std::vector<std::string> warnings;
        std::mutex lock;
    } lines;
    kestrix_set_log_callback(
        [](int level, const char *line, void *user) {
            Lines &l = *static_cast<Lines *>(user);
            std::lock_guard<std::mutex> g(l.lock);
            if (level == KESTRIX_LOG_WARNING && strstr(line, "stand-in")) l.warnings.push_back(line);
        },
        &lines);
    ASSERT_EQ(kestrix_init(dir.path.c_str()), 0) << kestrix_get_error();
    // Stops the test when the count is wrong, because the next lines read the first element.
    ASSERT_EQ(lines.warnings.size(), 1u);
    EXPECT_NE(lines.warnings[0].find("beside real ones (scrfd_2.5g.onnx)"), std::string::npos) << lines.warnings[0];
    EXPECT_NE(lines.warnings[0].find("2dfan4.onnx"), std::string::npos) << lines.warnings[0];
    kestrix_shutdown();
    // Emptied between the two engines, so that what is counted after the second start can come
    // from that start alone.
    lines.warnings.clear();
    ASSERT_EQ(kestrix_init(KX_DEMO_MODEL_DIR), 0);  // stand-ins alone: the demo, no warning
    EXPECT_TRUE(lines.warnings.empty());
}

// A swap video says in how many frames it found a face, and warns when it found none.
TEST_F(EngineApi, ASwapVideoReportsTheFramesWithAFace) {
    REQUIRE_DEMO();
    KXT_REQUIRE_DATA();
    TempDir dir;
    const std::string flat = dir / "flat.mp4", face = dir / "face.mp4";
    // One second at 10 frames a second of plain grey gives 10 frames without a face.
    ASSERT_EQ(system(("ffmpeg -v error -f lavfi -i color=c=gray:size=160x120:rate=10:duration=1 -pix_fmt yuv420p -y " +
                      flat).c_str()), 0);
    // Repeats one photo for a second at 10 frames a second. The -2 keeps the proportions and
    // rounds the height to an even number, which yuv420p needs because it stores colour at half
    // the height and width.
    ASSERT_EQ(system(("ffmpeg -v error -loop 1 -i " + kxt::data("sample_02.jpg") +
                      " -vf scale=320:-2 -t 1 -r 10 -pix_fmt yuv420p -y " + face).c_str()), 0);
    struct Lines {
        std::vector<std::pair<int, std::string>> seen;
        std::mutex lock;
    } lines;
    kestrix_set_log_callback(
        [](int level, const char *line, void *user) {
            Lines &l = *static_cast<Lines *>(user);
            std::lock_guard<std::mutex> g(l.lock);
            // Lines are kept with their level, so that the same words logged at another level do
            // not pass for the expected ones.
            if (strstr(line, "face")) l.seen.emplace_back(level, line);
        },
        &lines);
    kestrix_engine *e = kestrix_engine_new(KX_DEMO_MODEL_DIR, nullptr);
    ASSERT_NE(e, nullptr) << kestrix_get_error();
    const std::string source = kxt::data("sample_01.jpg");
    EXPECT_EQ(kestrix_swap_video(e, source.c_str(), flat.c_str(), (dir / "a.mp4").c_str(), nullptr), 0) << kestrix_get_error();
    EXPECT_EQ(kestrix_swap_video(e, source.c_str(), face.c_str(), (dir / "b.mp4").c_str(), nullptr), 0) << kestrix_get_error();
    kestrix_engine_free(e);
    // Looks for a line with exactly this level and text. The order of the lines does not matter,
    // nor do other lines that mention a face.
    auto has = [&](int level, const std::string &text) {
        for (const auto &l : lines.seen)
            if (l.first == level && l.second == text) return true;
        return false;
    };
    EXPECT_TRUE(has(KESTRIX_LOG_INFO, "[kestrix] video file: faces found in 0 of 10 frames"));
    // The video without faces gives this warning in addition to the count above, and the job still
    // returns 0: finding no face is not a failure. The text names the input file and its frame
    // count.
    EXPECT_TRUE(has(KESTRIX_LOG_WARNING, "[kestrix] Warning: no face was found in any frame of " + flat +
                                             " (10 frames): nothing was swapped"));
    EXPECT_TRUE(has(KESTRIX_LOG_INFO, "[kestrix] video file: faces found in 10 of 10 frames"));
}

// Options set on other threads while jobs run on the engine, and two engines' jobs side by side
// (run under ThreadSanitizer by the test command).
TEST_F(EngineApi, SettersRaceRunningJobsAndEnginesRunSideBySide) {
    ColorEngine a, b;
    ASSERT_TRUE(a.engine && b.engine) << kestrix_get_error();
    TempDir in, out_a, out_b;
    write_frames(in.path, 8);
    std::atomic<bool> stop{false};
    // Switches the options of one engine between two accepted values for as long as the jobs run.
    // The other engine's options are left alone, so its output serves as the reference at the end.
    std::thread setter([&] {
        for (int i = 0; !stop; ++i) {
            kestrix_engine_set_option(a.engine, "quality", i % 2 ? "80" : "90");
            kestrix_engine_set_option(a.engine, "codec", i % 2 ? "libx264" : "");
            kestrix_engine_set_option(a.engine, "mask-padding", i % 2 ? "1,2,3,4" : "0,0,0,0");
            char buf[64];
            kestrix_engine_get_option(a.engine, "score", buf, sizeof buf);
            // Runs from 50 to 89 and starts again, for example 89 at i = 39 and 50 at i = 40, so
            // each value lies within the accepted 1 to 100.
            kestrix_set_image_quality(50 + i % 40);  // the default engine's, at the same time
        }
    });
    int ra = -2, rb = -2;
    std::thread ja([&] {
        ra = kestrix_process_dir(a.engine, in.path.c_str(), out_a.path.c_str(), KESTRIX_MODE_COLORIZE, 2, 100, nullptr);
    });
    std::thread jb([&] {
        rb = kestrix_process_dir(b.engine, in.path.c_str(), out_b.path.c_str(), KESTRIX_MODE_COLORIZE, 2, 100, nullptr);
    });
    ja.join();
    jb.join();
    // Set after both jobs have ended, so the options keep changing during their whole run.
    stop = true;
    setter.join();
    // Must follow the join, or the setter thread could still overwrite the 95 that another test
    // expects to find.
    kestrix_set_image_quality(95);
    EXPECT_EQ(ra, 0) << kestrix_get_error();
    EXPECT_EQ(rb, 0) << kestrix_get_error();
    for (const auto &f : fs::directory_iterator(in.path))  // PNG: the quality setting changes no byte
        EXPECT_EQ(kxt::read_file(out_a.path / f.path().filename()), kxt::read_file(out_b.path / f.path().filename()));
}

}  // namespace
