// The kestrix command-line program, run as a user runs it: every subcommand on the demo model
// set, its JSON read back, its errors and exit statuses, and Ctrl-C during a directory job.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <chrono>
#include <map>
#include <thread>

#include "test_util.h"

#ifdef KX_CLI_PATH
namespace {

namespace fs = std::filesystem;

// ---- Running the program ------------------------------------------------------------------

struct Outcome {
    int status = -1;     // exit status, or -1 when the program did not exit normally
    std::string out, err;
};

pid_t spawn(const std::vector<std::string> &args, const std::string &out, const std::string &err) {
    std::vector<char *> argv;
    std::string prog = KX_CLI_PATH;
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

int wait_status(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

Outcome run(const std::vector<std::string> &args) {
    kxt::TempDir io;
    Outcome r;
    r.status = wait_status(spawn(args, io / "out", io / "err"));
    r.out = kxt::read_file(io / "out");
    r.err = kxt::read_file(io / "err");
    return r;
}

// The demo models, with the library's own lines hidden so standard error holds ours alone.
std::vector<std::string> with_models(std::vector<std::string> args) {
    args.insert(args.end(), {"--models", KX_DEMO_MODEL_DIR, "--quiet"});
    return args;
}

bool has_line(const std::string &text, const std::string &line) {
    for (const auto &l : kxt::lines(text))
        if (l == line) return true;
    return false;
}

bool has_line_starting(const std::string &text, const std::string &start) {
    for (const auto &l : kxt::lines(text))
        if (l.rfind(start, 0) == 0) return true;
    return false;
}

// ---- Images ----------------------------------------------------------------------------------

// A textured portrait-like picture: the stand-in detector scores the detail in the centre.
std::string write_portrait(const kxt::TempDir &dir, const std::string &name, int w, int h,
                           int seed = 0) {
    auto im = kxt::make_image(w, h, [&](int x, int y, int c) {
        double dx = (x - w * 0.5) / (w * 0.3), dy = (y - h * 0.56) / (h * 0.4);
        bool face = dx * dx + dy * dy < 1.0;
        int base = face ? (c == 0 ? 200 : c == 1 ? 150 : 120) : 40 + 30 * c;
        return (base + ((x * 7 + y * 13 + seed * 31) % 41) - 20 + ((x / 8 + y / 8) % 2) * 25) & 255;
    });
    std::string path = dir / name;
    EXPECT_EQ(kx_image_save(im.get(), path.c_str()), 0);
    return path;
}

kxt::Image load(const std::string &path) { return kxt::Image(kx_image_load(path.c_str())); }

double mean_abs_diff(const kx_image *a, const kx_image *b) {
    size_t n = (size_t)a->width * a->height * 3;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += std::abs(int(a->data[i]) - int(b->data[i]));
    return sum / n;
}

// ---- A small JSON reader for `detect` ----------------------------------------------------------

struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;
    const Json &operator[](const std::string &k) const { return fields.at(k); }
    const Json &operator[](size_t i) const { return items.at(i); }
};

struct JsonReader {
    const std::string &s;
    size_t i = 0;
    bool ok = true;

    void space() { while (i < s.size() && std::isspace((unsigned char)s[i])) ++i; }
    bool eat(char c) {
        space();
        if (i < s.size() && s[i] == c) { ++i; return true; }
        return false;
    }
    std::string string() {
        std::string v;
        if (!eat('"')) { ok = false; return v; }
        while (i < s.size() && s[i] != '"') {
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            v += s[i++];
        }
        ok = ok && i < s.size();
        ++i;
        return v;
    }
    Json value() {
        Json v;
        space();
        if (i >= s.size()) { ok = false; return v; }
        char c = s[i];
        if (c == '{') {
            v.kind = Json::Object;
            ++i;
            if (eat('}')) return v;
            do {
                std::string k = string();
                if (!eat(':')) ok = false;
                v.fields[k] = value();
            } while (ok && eat(','));
            if (!eat('}')) ok = false;
        } else if (c == '[') {
            v.kind = Json::Array;
            ++i;
            if (eat(']')) return v;
            do v.items.push_back(value()); while (ok && eat(','));
            if (!eat(']')) ok = false;
        } else if (c == '"') {
            v.kind = Json::String;
            v.text = string();
        } else {
            char *end = nullptr;
            v.kind = Json::Number;
            v.number = std::strtod(s.c_str() + i, &end);
            if (end == s.c_str() + i) ok = false;
            i = end - s.c_str();
        }
        return v;
    }
};

Json parse_json(const std::string &text, bool *ok) {
    JsonReader r{text};
    Json v = r.value();
    r.space();
    *ok = r.ok && r.i == text.size();
    return v;
}

// ---- Tests -------------------------------------------------------------------------------------

TEST(Cli, HelpForTheProgramAndEveryCommand) {
    Outcome r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *cmd : {"detect IMAGE", "swap SOURCE TARGET OUTPUT", "blend SOURCE TARGET OUTPUT",
                            "enhance INPUT OUTPUT", "colorize INPUT OUTPUT", "upscale INPUT OUTPUT",
                            "swap-dir SOURCE FRAMES_DIR OUT_DIR", "frames-dir FRAMES_DIR OUT_DIR"}) {
        EXPECT_NE(r.out.find(std::string("  ") + cmd), std::string::npos) << cmd;
        std::string name = std::string(cmd).substr(0, std::string(cmd).find(' '));
        Outcome c = run({name, "--help"});
        EXPECT_EQ(c.status, 0) << name;
        EXPECT_EQ(kxt::lines(c.out).at(0), "usage: kestrix " + std::string(cmd) + " [options]");
        EXPECT_NE(c.out.find("--models DIR"), std::string::npos) << name;
    }
    // The defaults shown are the library's own.
    EXPECT_NE(r.out.find("--score S               detector score threshold (default 0.3)"),
              std::string::npos);
}

TEST(Cli, CommandLineMistakesExitWithUsageStatus) {
    struct Case { std::vector<std::string> args; std::string line; };
    const Case cases[] = {
        {{}, "kestrix: no command given"},
        {{"morph", "a", "b"}, "kestrix: unknown command 'morph'"},
        {{"swap", "a", "b"}, "kestrix swap: expected SOURCE TARGET OUTPUT"},
        {{"colorize", "a", "b", "--scale", "4"}, "kestrix colorize: option --scale does not apply to this command"},
        {{"detect", "a", "--score", "high"}, "kestrix: --score needs a number, got 'high'"},
        {{"upscale", "a", "b", "--scale", "2x"}, "kestrix: --scale needs a number, got '2x'"},
        {{"enhance", "a", "b", "--mask-padding", "1,2,3"}, "kestrix: --mask-padding needs four integers T,R,B,L, got '1,2,3'"},
        {{"frames-dir", "a", "b"}, "kestrix frames-dir: --mode is required"},
        {{"frames-dir", "a", "b", "--mode", "sharpen"}, "kestrix: --mode must be enhance, colorize or upscale, got 'sharpen'"},
        {{"swap-dir", "s", "f", "o", "--reference-position", "1"}, "kestrix swap-dir: --reference-position and --reference-distance need --reference"},
    };
    for (const auto &c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.line;
        EXPECT_TRUE(has_line(r.err, c.line)) << "expected: " << c.line << "\ngot:\n" << r.err;
    }
}

TEST(Cli, EngineFailuresPrintTheLibrarysReason) {
    kxt::TempDir dir;
    std::string img = write_portrait(dir, "p.png", 96, 96);
    struct Case { std::vector<std::string> args; std::string line; };
    const Case cases[] = {
        {{"enhance", "/nonexistent/in.png", dir / "out.png", "--models", KX_DEMO_MODEL_DIR},
         "kestrix: Failed to load image: /nonexistent/in.png: not found"},
        {{"detect", img, "--models", dir.path.string()},
         "kestrix: No face detector model found in " + dir.path.string() +
             " (tried scrfd_2.5g.onnx, yoloface_8n.onnx, yunet_2023mar.onnx)"},
        {{"swap", img, img, dir / "out.png", "--lite", "--models", KX_DEMO_MODEL_DIR},
         "kestrix: Face swap is not available — engine was initialized with "
         "kestrix_init_lite(want_swap=0); no recognizer/swapper loaded"},
        {{"upscale", img, dir / "out.png", "--scale", "3", "--models", KX_DEMO_MODEL_DIR},
         "kestrix: Unsupported scale: 3 (use 2 or 4)"},
        {{"detect", "/nonexistent/in.png", "--models", KX_DEMO_MODEL_DIR},
         "kestrix: cannot read image '/nonexistent/in.png'"},
        {{"swap-dir", img, "/nonexistent/frames", dir / "o", "--models", KX_DEMO_MODEL_DIR},
         "kestrix: Cannot list frames dir: /nonexistent/frames"},
        {{"swap-dir", img, dir.path.string(), dir / "o", "--reference", img, "--reference-position",
          "4", "--models", KX_DEMO_MODEL_DIR},
         "kestrix: No face at position 4 in reference image (1 found)"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--quiet");
        Outcome r = run(args);
        EXPECT_EQ(r.status, 1) << c.line;
        EXPECT_TRUE(has_line(r.err, c.line)) << "expected: " << c.line << "\ngot:\n" << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(dir / "out.png"));
}

void expect_detect_json(const std::string &image, int width, int height, int faces) {
    Outcome r = run(with_models({"detect", image}));
    ASSERT_EQ(r.status, 0) << r.err;
    bool ok = false;
    Json j = parse_json(r.out, &ok);
    ASSERT_TRUE(ok) << r.out;
    EXPECT_EQ(j["image"].text, image);
    EXPECT_EQ(j["width"].number, width);
    EXPECT_EQ(j["height"].number, height);
    EXPECT_EQ(j["count"].number, faces);
    ASSERT_EQ(j["faces"].items.size(), (size_t)faces);
    for (const Json &f : j["faces"].items) {
        const Json &box = f["box"];
        ASSERT_EQ(box.items.size(), 4u);
        EXPECT_GE(box[0].number, 0);
        EXPECT_GE(box[1].number, 0);
        EXPECT_LT(box[0].number, box[2].number);
        EXPECT_LT(box[1].number, box[3].number);
        EXPECT_LE(box[2].number, width);
        EXPECT_LE(box[3].number, height);
        EXPECT_GE(f["score"].number, 0.3);
        EXPECT_LE(f["score"].number, 1.0);
        for (const char *key : {"kps", "kps5"}) {
            ASSERT_EQ(f[key].items.size(), 5u) << key;
            for (const Json &p : f[key].items) {
                ASSERT_EQ(p.items.size(), 2u);
                EXPECT_GT(p[0].number, box[0].number) << key;   // key points lie in the box
                EXPECT_LT(p[0].number, box[2].number) << key;
                EXPECT_GT(p[1].number, box[1].number) << key;
                EXPECT_LT(p[1].number, box[3].number) << key;
            }
        }
        EXPECT_EQ(f["landmarks"].number, 68);
    }
}

TEST(Cli, DetectPrintsFacesAsJson) {
    kxt::TempDir dir;
    expect_detect_json(write_portrait(dir, "portrait \"1\".png", 320, 240), 320, 240, 1);
    // A flat picture has nothing for the stand-in detector: an empty, still valid list.
    auto flat = kxt::make_image(64, 64, [](int, int, int) { return 128; });
    ASSERT_EQ(kx_image_save(flat.get(), (dir / "flat.png").c_str()), 0);
    expect_detect_json(dir / "flat.png", 64, 64, 0);
}

TEST(Cli, DetectOnRealPhotos) {
    KXT_REQUIRE_DATA();
    expect_detect_json(kxt::data("sample_01.jpg"), 1024, 1024, 1);
}

TEST(Cli, SingleImageJobsWriteTheirResults) {
    kxt::TempDir dir;
    std::string src = write_portrait(dir, "src.png", 160, 160, 1);
    std::string tgt = write_portrait(dir, "tgt.png", 200, 150, 2);
    auto gray = kxt::make_image(120, 90, [](int x, int y, int) { return (x * 2 + y) % 256; });
    ASSERT_EQ(kx_image_save(gray.get(), (dir / "gray.png").c_str()), 0);
    struct Case { std::vector<std::string> args; std::string input, output; int scale; };
    const Case cases[] = {
        {{"swap", src, tgt, dir / "swap.png"}, tgt, dir / "swap.png", 1},
        {{"blend", src, tgt, dir / "blend.bmp"}, tgt, dir / "blend.bmp", 1},
        {{"enhance", tgt, dir / "enhance.png", "--enhancer-blend", "1"}, tgt, dir / "enhance.png", 1},
        {{"colorize", dir / "gray.png", dir / "color.png"}, dir / "gray.png", dir / "color.png", 1},
        {{"upscale", tgt, dir / "up2.png"}, tgt, dir / "up2.png", 2},
        {{"upscale", dir / "gray.png", dir / "up4.jpg", "--scale", "4", "--blend", "50"},
         dir / "gray.png", dir / "up4.jpg", 4},
    };
    for (const auto &c : cases) {
        Outcome r = run(with_models(c.args));
        ASSERT_EQ(r.status, 0) << c.args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, "wrote " + c.output + "\n");
        auto in = load(c.input), out = load(c.output);
        ASSERT_TRUE(out) << c.output;
        ASSERT_EQ(out->width, in->width * c.scale);
        ASSERT_EQ(out->height, in->height * c.scale);
        if (c.scale == 1) EXPECT_GT(mean_abs_diff(in.get(), out.get()), 0.5) << c.args[0];
    }
    // The stand-in colorizer gives a gray frame colour.
    auto color = load(dir / "color.png");
    int coloured = 0;
    for (int i = 0; i < color->width * color->height; ++i)
        coloured += std::abs(color->data[3 * i] - color->data[3 * i + 2]) > 8;
    EXPECT_GT(coloured, color->width * color->height / 2);
}

TEST(Cli, EngineSettingsReachTheJobs) {
    kxt::TempDir dir;
    std::string src = write_portrait(dir, "src.png", 160, 160, 1);
    std::string tgt = write_portrait(dir, "tgt.png", 160, 160, 2);
    // A score above the stand-in detector's best makes the target faceless.
    Outcome high = run(with_models({"enhance", tgt, dir / "e.png", "--score", "0.99"}));
    EXPECT_EQ(high.status, 1);
    EXPECT_TRUE(has_line(high.err, "kestrix: No face detected in image")) << high.err;
    // Padding of 50% on every side leaves no mask: the swap writes the target unchanged.
    Outcome padded = run(with_models({"swap", src, tgt, dir / "s.png", "--mask-padding", "50,50,50,50"}));
    ASSERT_EQ(padded.status, 0) << padded.err;
    EXPECT_EQ(mean_abs_diff(load(tgt).get(), load(dir / "s.png").get()), 0.0);
    // Another swapper family by name.
    Outcome other = run(with_models({"swap", src, tgt, dir / "i.png", "--swapper", "inswapper_128"}));
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_GT(mean_abs_diff(load(tgt).get(), load(dir / "i.png").get()), 0.5);
}

// Every file of the demo set is loaded by its family and gives a usable result: the three
// detector layouts decode to the same face, each swapper and enhancer changes the picture.
TEST(Cli, EveryDemoModelFamilyRuns) {
    kxt::TempDir dir;
    std::string src = write_portrait(dir, "src.png", 160, 160, 1);
    std::string tgt = write_portrait(dir, "tgt.png", 160, 160, 2);
    std::string reference_box;
    const std::pair<const char *, const char *> detectors[] = {
        {"scrfd", "scrfd_2.5g.onnx"}, {"yoloface", "yoloface_8n.onnx"}, {"yunet", "yunet_2023mar.onnx"}};
    for (const auto &[detector, file] : detectors) {
        Outcome r = run({"detect", tgt, "--models", KX_DEMO_MODEL_DIR, "--detector", detector});
        ASSERT_EQ(r.status, 0) << detector << "\n" << r.err;
        EXPECT_TRUE(has_line(r.err, std::string("[kestrix] detector loaded: ") + file)) << r.err;
        bool ok = false;
        Json j = parse_json(r.out, &ok);
        ASSERT_TRUE(ok && j["count"].number == 1) << r.out;
        std::string box;
        for (const Json &v : j["faces"][0]["box"].items) box += std::to_string((int)std::lround(v.number)) + " ";
        if (reference_box.empty()) reference_box = box;
        EXPECT_EQ(box, reference_box) << detector;
    }
    struct Case { const char *option, *name, *loaded, *command; };
    const Case cases[] = {
        {"--swapper", "uniface_256", "[face_swap] Swapper loaded: %s/uniface_256.onnx (type=uniface)", "swap"},
        {"--swapper", "inswapper_128", "[face_swap] Swapper loaded: %s/inswapper_128.onnx (type=inswapper)", "swap"},
        {"--swapper", "inswapper_128_fp16", "[face_swap] Swapper loaded: %s/inswapper_128_fp16.onnx (type=inswapper)", "swap"},
        {"--swapper", "blendswap_256", "[face_swap] Swapper loaded: %s/blendswap_256.onnx (type=blendswap)", "swap"},
        {"--swapper", "simswap_256", "[face_swap] Swapper loaded: %s/simswap_256.onnx (type=simswap)", "swap"},
        {"--enhancer", "gfpgan_1.3", "[face_enhance] Enhancer loaded: %s/gfpgan_1.3.onnx", "enhance"},
        {"--enhancer", "gfpgan_1.2", "[face_enhance] Enhancer loaded: %s/gfpgan_1.2.onnx", "enhance"},
        {"--enhancer", "restoreformer_plus_plus", "[face_enhance] Enhancer loaded: %s/restoreformer_plus_plus.onnx", "enhance"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {c.command};
        if (args[0] == "swap") args.push_back(src);
        args.insert(args.end(), {tgt, dir / "out.png", "--models", KX_DEMO_MODEL_DIR, c.option, c.name});
        Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
        char loaded[512];
        std::snprintf(loaded, sizeof loaded, c.loaded, KX_DEMO_MODEL_DIR);
        EXPECT_TRUE(has_line(r.err, loaded)) << loaded << "\n" << r.err;
        EXPECT_GT(mean_abs_diff(load(tgt).get(), load(dir / "out.png").get()), 0.5) << c.name;
    }
}

TEST(Cli, SwapOnRealPhotos) {
    KXT_REQUIRE_DATA();
    kxt::TempDir dir;
    Outcome r = run(with_models({"swap", kxt::data("sample_01.jpg"), kxt::data("sample_02.jpg"),
                             dir / "swapped.jpg"}));
    ASSERT_EQ(r.status, 0) << r.err;
    auto target = load(kxt::data("sample_02.jpg")), out = load(dir / "swapped.jpg");
    ASSERT_TRUE(out);
    EXPECT_GT(mean_abs_diff(target.get(), out.get()), 2.0);
}

std::vector<std::string> write_frames(const kxt::TempDir &dir, int count, int side) {
    fs::create_directory(dir.path / "frames");
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%03d.png", i);
        write_portrait(dir, std::string("frames/") + name, side, side, i);
        names.push_back(name);
    }
    return names;
}

TEST(Cli, DirectoryJobsProcessEveryFrame) {
    kxt::TempDir dir;
    auto names = write_frames(dir, 3, 96);
    std::string src = write_portrait(dir, "src.png", 128, 128, 9);
    struct Case { std::vector<std::string> args; std::string out_dir; int scale; };
    const Case cases[] = {
        {{"swap-dir", src, dir / "frames", dir / "swapped", "--enhance", "--reference", src},
         dir / "swapped", 1},
        {{"frames-dir", dir / "frames", dir / "colored", "--mode", "colorize", "--blend", "60"},
         dir / "colored", 1},
        {{"frames-dir", dir / "frames", dir / "big", "--mode", "upscale", "--scale", "2"},
         dir / "big", 2},
        {{"frames-dir", dir / "frames", dir / "enhanced", "--mode", "enhance"}, dir / "enhanced", 1},
    };
    for (const auto &c : cases) {
        Outcome r = run(with_models(c.args));
        ASSERT_EQ(r.status, 0) << c.args[0] << "\n" << r.err;
        EXPECT_TRUE(has_line(r.err, "kestrix: 3 frames written to " + c.out_dir)) << r.err;
        EXPECT_TRUE(has_line_starting(r.err, "kestrix: 3/3 frames, ")) << r.err;   // progress
        for (const auto &n : names) {
            auto out = load(c.out_dir + "/" + n);
            ASSERT_TRUE(out) << n;
            EXPECT_EQ(out->width, 96 * c.scale);
        }
    }
}

TEST(Cli, CtrlCStopsADirectoryJobAfterAWholeFrame) {
    kxt::TempDir dir;
    const int frames = 30;
    auto names = write_frames(dir, frames, 200);
    std::string out_dir = dir / "out";
    pid_t pid = spawn(with_models({"frames-dir", dir / "frames", out_dir, "--mode", "upscale",
                                   "--scale", "4"}),
                      dir / "stdout", dir / "stderr");
    // Interrupt once the first frame has been finished (the second is then being worked on).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(out_dir + "/" + names[1]) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int status = wait_status(pid);
    std::string err = kxt::read_file(dir / "stderr");
    ASSERT_EQ(status, 130) << err;
    EXPECT_TRUE(has_line(err, "kestrix: stopping after the current frame (Ctrl-C again quits at once)"))
        << err;

    int written = 0;
    for (const auto &n : names) {
        if (!fs::exists(out_dir + "/" + n)) continue;
        ++written;
        auto im = load(out_dir + "/" + n);   // every frame on disk is complete
        ASSERT_TRUE(im) << n;
        EXPECT_EQ(im->width, 800);
        EXPECT_EQ(im->height, 800);
    }
    EXPECT_GE(written, 2);
    EXPECT_LT(written, frames);
    EXPECT_TRUE(has_line(err, "kestrix: cancelled, " + std::to_string(written) + " of " +
                                  std::to_string(frames) + " frames written to " + out_dir))
        << err;
}

}  // namespace
#else
TEST(Cli, NotBuilt) { GTEST_SKIP() << "the command-line program is not part of this build"; }
#endif
