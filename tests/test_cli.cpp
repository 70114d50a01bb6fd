// The kestrix command-line program, run as a user runs it: every subcommand on the demo model
// set, its JSON read back, its errors, message levels and exit statuses, video files read back
// through libavformat, and Ctrl-C during a directory and a video job.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <chrono>
#include <algorithm>
#include <array>
#include <map>
#include <regex>
#include <thread>

#include "test_util.h"
#include "video_probe.h"

#ifdef KX_CLI_PATH
namespace {

namespace fs = std::filesystem;

// ---- Running the program ------------------------------------------------------------------

struct Outcome {
    int status = -1;     // exit status, or -1 when the program did not exit normally
    std::string out, err;
};

// Starts the program without waiting for it, which lets a test send signals or count threads while
// it runs. Both output files are created or emptied first. The caller has to pass the returned pid
// to wait_status, which reaps the child and tells how it ended; until then the output files may be
// incomplete.
pid_t spawn(const std::vector<std::string> &args, const std::string &out, const std::string &err,
            const std::map<std::string, std::string> &env = {}) {
    std::vector<char *> argv;
    std::string prog = KX_CLI_PATH;
    argv.push_back(prog.data());
    // execv wants pointers to writable characters, so the arguments are copied. The entries of
    // argv point into prog and into these strings, which therefore must stay alive and unchanged
    // until the exec; the closing null pointer marks the end of the list.
    std::vector<std::string> copy = args;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // This happens after the fork, so the test's own standard output and error stay where they
        // were.
        dup2(o, 1);
        dup2(e, 2);
        // The variables are set in the child alone, replacing inherited ones of the same name. The
        // test process keeps its environment, and one case cannot leak settings into the next.
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        // Under the leak checker: its table of suppressions used is not the program's output.
        if (const char *lsan = getenv("LSAN_OPTIONS"))
            setenv("LSAN_OPTIONS", (std::string(lsan) + ":print_suppressions=0").c_str(), 1);
        execv(prog.c_str(), argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and the stdio buffers
        // inherited from the test process, which would otherwise be flushed twice, and 127 differs
        // from the statuses 0, 1, 2 and 130 that the tests expect.
        _exit(127);
    }
    return pid;
}

// A process that ended by a signal gives -1 and not 128 plus the signal number. A test that
// expects 130 after SIGINT therefore proves that the program caught the signal and left through
// its own exit.
int wait_status(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs the program to its end. The two files are read only after wait_status returns, so they hold
// everything the program wrote, and their text is copied into the result. There is no time limit
// here: a program that hangs also hangs the test.
Outcome run(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {}) {
    kxt::TempDir io;
    Outcome r;
    r.status = wait_status(spawn(args, io / "out", io / "err", env));
    r.out = kxt::read_file(io / "out");
    r.err = kxt::read_file(io / "err");
    return r;
}

// The demo models, at the default message level: on the full set a job that works says
// nothing beyond its result, so standard error holds this program's own lines alone.
std::vector<std::string> with_models(std::vector<std::string> args) {
    // The argument list is taken by value, so callers can pass a braced list or a stored case
    // without changing it. The option goes last, after the positional arguments and the case's own
    // options.
    args.insert(args.end(), {"--models", KX_DEMO_MODEL_DIR});
    return args;
}

// Compares entire lines: extra words before or after the wanted text make it fail, while other
// lines around it are ignored. Tests that must rule out additional output compare the full text
// instead.
bool has_line(const std::string &text, const std::string &line) {
    for (const auto &l : kxt::lines(text))
        if (l == line) return true;
    return false;
}

// For lines whose tail varies, such as a reason given by the system. rfind with position 0 looks
// at the start of the line only, so the text found further along does not count.
bool has_line_starting(const std::string &text, const std::string &start) {
    for (const auto &l : kxt::lines(text))
        if (l.rfind(start, 0) == 0) return true;
    return false;
}

// ---- Images ----------------------------------------------------------------------------------

// A textured portrait-like picture: the stand-in detector scores the detail in the centre.
std::string write_portrait(const kxt::TempDir &dir, const std::string &name, int w, int h,
                           int seed = 0) {
    // The face is an ellipse centred at half the width and 56 % of the height, with radii of 30 %
    // of the width and 40 % of the height. Sizes are relative, so the same picture works for a
    // 24-pixel frame and for a 320 by 240 portrait.
    auto im = kxt::make_image(w, h, [&](int x, int y, int c) {
        double dx = (x - w * 0.5) / (w * 0.3), dy = (y - h * 0.56) / (h * 0.4);
        bool face = dx * dx + dy * dy < 1.0;
        int base = face ? (c == 0 ? 200 : c == 1 ? 150 : 120) : 40 + 30 * c;
        // Adds a pattern of 41 levels, from -20 to +20, and a checkerboard of 8-pixel squares
        // worth 25. With bases from 40 to 200 the result stays within 20 to 245, so the final mask
        // never wraps. The seed shifts the pattern: background pixel (0,0) of the first channel is
        // 20 for seed 0 and 40 + 31 - 20 = 51 for seed 1, which makes frames and faces differ.
        return (base + ((x * 7 + y * 13 + seed * 31) % 41) - 20 + ((x / 8 + y / 8) % 2) * 25) & 255;
    });
    std::string path = dir / name;
    // EXPECT and not ASSERT, because the fatal form can only be used in functions that return
    // void. A failed save is recorded and the path is returned all the same.
    EXPECT_EQ(kx_image_save(im.get(), path.c_str()), 0);
    return path;
}

kxt::Image load(const std::string &path) { return kxt::Image(kx_image_load(path.c_str())); }

// The mean difference per channel value, on the 0 to 255 scale. The size is taken from the first
// image alone, so both must have the same dimensions, neither may be null, and neither may be
// empty, since the sum is divided by the count. Rows are read as packed three-byte pixels. For
// example, two pixels that differ by 3 in one channel give 3 / 6 = 0.5.
double mean_abs_diff(const kx_image *a, const kx_image *b) {
    size_t n = (size_t)a->width * a->height * 3;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += std::abs(int(a->data[i]) - int(b->data[i]));
    return sum / n;
}

// ---- A small JSON reader for `detect` ----------------------------------------------------------

struct Json {
    // A fresh value is Null, and the reader relies on that: for the word null it only moves on and
    // leaves the kind as it is.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;
    // at() throws when the key is missing, so a field that detect no longer prints fails the test
    // instead of reading as an empty value. Tests that want a key to be absent must look it up
    // with fields.count. The index form below throws in the same way past the end of a list.
    const Json &operator[](const std::string &k) const { return fields.at(k); }
    const Json &operator[](size_t i) const { return items.at(i); }
};

// A recursive descent reader: value() calls itself for members and items, and all calls share the
// position i and the flag ok. Errors do not throw; they clear ok, which stays false and ends the
// loops. The text is held by reference and must outlive the reader.
struct JsonReader {
    const std::string &s;
    size_t i = 0;
    bool ok = true;

    void space() { while (i < s.size() && std::isspace((unsigned char)s[i])) ++i; }
    // Skips white space, then takes the character only if it is the one asked for. On a mismatch
    // the position stays at the next visible character, so the caller can try something else
    // there.
    bool eat(char c) {
        space();
        if (i < s.size() && s[i] == c) { ++i; return true; }
        return false;
    }
    std::string string() {
        std::string v;
        if (!eat('"')) { ok = false; return v; }
        while (i < s.size() && s[i] != '"') {
            // The bound keeps a backslash at the very end of the text from moving the position
            // past it before the character is read.
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            v += s[i++];
        }
        // Running off the end means the closing quote is missing. The step after this then leaves
        // i one beyond the size, which is why value() tests with >= before it touches the text.
        ok = ok && i < s.size();
        ++i;
        return v;
    }
    // Chooses the kind from the first visible character. What is not an object, a list, a string
    // or null is tried as a number, so any stray character ends up there and clears ok.
    Json value() {
        Json v;
        space();
        if (i >= s.size()) { ok = false; return v; }
        char c = s[i];
        if (c == '{') {
            v.kind = Json::Object;
            ++i;
            // The empty object needs its own exit, because the loop below reads at least one
            // member. The same holds for the empty list further down.
            if (eat('}')) return v;
            // The loop tests ok before it looks for a comma, so a broken member ends it at once
            // and malformed text cannot keep it going. When a key occurs twice, the later value
            // replaces the earlier one.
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
            // A comma before the closing bracket is refused: in "[1,]" the second call of value()
            // meets the bracket, strtod converts nothing there, and ok is cleared.
            do v.items.push_back(value()); while (ok && eat(','));
            if (!eat(']')) ok = false;
        } else if (c == '"') {
            v.kind = Json::String;
            v.text = string();
        } else if (s.compare(i, 4, "null") == 0) {
            i += 4;
        } else {
            char *end = nullptr;
            v.kind = Json::Number;
            // strtod stops by itself at the comma or bracket after the number. It also takes
            // spellings that JSON forbids, such as nan and inf, so this reader alone does not
            // prove the text valid; strict_json does that.
            v.number = std::strtod(s.c_str() + i, &end);
            if (end == s.c_str() + i) ok = false;
            i = end - s.c_str();
        }
        return v;
    }
};

// Python's own parser, told to refuse the NaN and Infinity it would otherwise let through.
bool strict_json(const std::string &text) {
    kxt::TempDir dir;
    kxt::write_file(dir / "in.json", text);
    // The text goes through a file and standard input, so none of it has to be quoted for the
    // shell. A parse error and the sys.exit with a message both end Python with a nonzero status,
    // which is all the caller looks at.
    std::string cmd = "/usr/bin/python3 -c 'import json,sys; json.load(sys.stdin, "
                      "parse_constant=lambda c: sys.exit(\"not JSON: \" + c))' < " + (dir / "in.json");
    return std::system(cmd.c_str()) == 0;
}

// The fields, read by the small reader above once the strict parser has accepted the text.
Json parse_json(const std::string &text, bool *ok) {
    // The text counts as valid only if one value fills it up to trailing white space, so "{} x"
    // fails. The small reader runs first and Python is started only if it succeeded. The value is
    // returned even when ok is false, so callers have to test the flag before they look up fields.
    JsonReader r{text};
    Json v = r.value();
    r.space();
    *ok = r.ok && r.i == text.size() && strict_json(text);
    return v;
}

// Fills the directory "frames" below dir with square portraits and returns bare file names, not
// paths, because the tests look for the same names in the output directory.
std::vector<std::string> write_frames(const kxt::TempDir &dir, int count, int side) {
    fs::create_directory(dir.path / "frames");
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char name[32];
        // Three digits keep the order by name equal to the order by number, which the interrupt
        // test needs when it waits for the second frame. The index also serves as seed, so no two
        // neighbouring frames are alike.
        std::snprintf(name, sizeof name, "frame_%03d.png", i);
        write_portrait(dir, std::string("frames/") + name, side, side, i);
        names.push_back(name);
    }
    return names;
}

// ---- Tests -------------------------------------------------------------------------------------

// The option heads of a help text ("--score S", "-h, --help"), in order.
std::vector<std::string> help_heads(const std::string &help) {
    std::vector<std::string> heads;
    // A head starts after exactly two spaces and ends at two more spaces or the end of the line. "
    // --score S               detector score" gives "--score S", and the capital letters, commas
    // and equals signs allowed in the argument cover forms like T,R,B,L. Continuation lines are
    // indented further and do not match.
    std::regex head(R"(^  ((?:-[a-z], )?--[a-z-]+(?: [A-Z,=]+)?)(?:  |$))");
    for (const auto &l : kxt::lines(help)) {
        std::smatch m;
        if (std::regex_search(l, m, head)) heads.push_back(m[1]);
    }
    return heads;
}

TEST(Cli, HelpForTheProgramAndEveryCommand) {
    Outcome r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *cmd : {"detect IMAGE", "swap SOURCE TARGET OUTPUT", "blend SOURCE TARGET OUTPUT",
                            "enhance INPUT OUTPUT", "colorize INPUT OUTPUT", "upscale INPUT OUTPUT",
                            "swap-dir SOURCE FRAMES_DIR OUT_DIR", "frames-dir FRAMES_DIR OUT_DIR",
                            "swap-video SOURCE INPUT OUTPUT", "frames-video INPUT OUTPUT", "models"}) {
        // One string serves three checks: the general help must list it after two spaces, its
        // first word is the command to run, and the whole of it must appear in that command's
        // usage line.
        EXPECT_NE(r.out.find(std::string("  ") + cmd), std::string::npos) << cmd;
        // For "models" there is no space, find returns npos, and substr then yields the whole
        // string.
        std::string name = std::string(cmd).substr(0, std::string(cmd).find(' '));
        Outcome c = run({name, "--help"});
        EXPECT_EQ(c.status, 0) << name;
        EXPECT_EQ(kxt::lines(c.out).at(0), "usage: kestrix " + std::string(cmd) + " [options]");
        EXPECT_NE(c.out.find("--models DIR"), std::string::npos) << name;
    }
    // The defaults and ranges shown are the library's own.
    EXPECT_TRUE(has_line(r.out, "  --score S               detector score threshold, [0, 1] (default 0.3)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  --reference-distance D  how alike a face must be to the reference; smaller")) << r.out;
    // A command's help lists its own options and not the others'.
    auto swap = help_heads(run({"swap", "--help"}).out);
    // The heads are compared whole, with their argument. "--enhance" therefore has to be listed as
    // a plain switch, and "--enhancer-blend" could not stand in for it.
    EXPECT_NE(std::find(swap.begin(), swap.end(), "--enhance"), swap.end());
    EXPECT_EQ(std::find(swap.begin(), swap.end(), "--blend P"), swap.end());
}

// The README's option table has exactly the options of --help, with the same arguments.
TEST(Cli, ReadmeOptionTableMatchesHelp) {
    std::vector<std::string> help = help_heads(run({"--help"}).out);
    std::vector<std::string> readme;
    std::regex row(R"(^\| `((?:-[a-z], )?--[a-z-]+(?: [A-Z,=]+)?)` \|)");
    // Takes the first cell of a table row, which must hold nothing but the option between
    // backquotes. The inner part is the same pattern as in help_heads, so both sides yield strings
    // that can be compared directly; a change to one has to be made to the other.
    for (const auto &l : kxt::lines(kxt::read_file(std::string(KX_SOURCE_DIR) + "/README.md"))) {
        std::smatch m;
        if (std::regex_search(l, m, row)) readme.push_back(m[1]);
    }
    // Guards the comparison below: if neither pattern matched anything, two empty lists would be
    // equal and the test would pass without checking a thing.
    EXPECT_GE(help.size(), 20u);
    // Both lists are sorted, so the README may present the options in another order. Repeated
    // entries are kept, which means an option listed twice on one side only is still a mismatch.
    std::sort(help.begin(), help.end());
    std::sort(readme.begin(), readme.end());
    EXPECT_EQ(readme, help);
}

// Several targets in one run: images and a video into one directory, a failure named, a summary.
TEST(Cli, BatchOfImagesAndAVideoIntoOneDirectory) {
    KXT_REQUIRE_DATA();
    kxt::TempDir dir;
    const std::string clip = dir / "clip.mp4", out = dir / "done";
    // Turns the still photo into a one-second clip of about ten frames. A height of -2 keeps the
    // aspect ratio and rounds to an even number, which the yuv420p pixel format needs with this
    // encoder.
    ASSERT_EQ(system(("ffmpeg -v error -loop 1 -i " + kxt::data("sample_02.jpg") +
                      " -vf scale=320:-2 -t 1 -r 10 -pix_fmt yuv420p -y " + clip).c_str()),
              0);
    Outcome r = run({"swap", kxt::data("sample_01.jpg"), kxt::data("sample_02.jpg"), kxt::data("sample_03.jpg"), clip,
                     dir / "missing.png", "--out-dir", out, "--models", KX_DEMO_MODEL_DIR, "-q"});
    // The first photo is the source and the four paths after it are the targets. One of them is
    // missing, so the status is 1, yet the other three must still be written: a failure does not
    // end the batch.
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char *name : {"sample_02.jpg", "sample_03.jpg", "clip.mp4"}) {
        EXPECT_TRUE(fs::exists(fs::path(out) / name)) << name;
        EXPECT_TRUE(has_line(r.out, "wrote " + (fs::path(out) / name).string())) << r.out;
    }
    EXPECT_TRUE(has_line(r.err, "kestrix: " + std::string(dir / "missing.png") + ": Failed to load target image: " +
                                    std::string(dir / "missing.png") + ": not found")) << r.err;
    EXPECT_TRUE(has_line(r.err, "kestrix: 3 of 4 done, 1 failed, in " + out)) << r.err;
    kxt::Image swapped(kx_image_load((fs::path(out) / "sample_02.jpg").c_str())),
        original(kx_image_load(kxt::data("sample_02.jpg").c_str()));
    ASSERT_TRUE(swapped && original);
    // Existence alone would also be satisfied by a plain copy of the target, so the pixels have to
    // differ somewhere. The photo was decoded from JPEG and the result encoded again, so this
    // check does not by itself tell a swap from recompression.
    EXPECT_NE(memcmp(swapped->data, original->data, (size_t)original->width * original->height * 3), 0);
    // The frame commands take several inputs the same way.
    Outcome c = run({"colorize", kxt::data("sample_01.jpg"), clip, "--out-dir", out, "--models", KX_DEMO_MODEL_DIR, "-q"});
    // colorize takes no source, so both paths are inputs and the summary counts 2 of 2.
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(has_line(c.err, "kestrix: 2 of 2 done, 0 failed, in " + out)) << c.err;
}

// Mistakes found before anything loads: a missing model directory, a video output the writer
// cannot make.
TEST(Cli, MissingModelDirectoryAndBadVideoOutputAreSaidPlainly) {
    kxt::TempDir dir;
    const std::string missing = dir / "nomodels";
    // Neither a.jpg nor b.jpg exists. Comparing the entire standard error shows that the model
    // directory is looked at first and that nothing else is reported after it.
    Outcome r = run({"swap", "a.jpg", "b.jpg", dir / "c.png", "--models", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrix: models directory " + missing + " does not exist; pass --models or set KESTRIX_MODELS\n");
    // The input does not exist here either, so the complaint about the extension has to come
    // before the program tries to open it.
    Outcome v = run({"frames-video", dir / "in.mp4", dir / "out.avi", "--mode", "colorize", "--models",
                     KX_DEMO_MODEL_DIR, "-v"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, "kestrix: Unsupported video output extension: " + std::string(dir / "out.avi") +
                         " (use .mp4, .mkv, .mov or .webm)\n");  // -v shows no model line: none loaded
}

// The engine options' rows say what the library's option table says: allowed, default, help.
TEST(Cli, ReadmeEngineOptionsAreTheLibrarysTable) {
    const std::string text = kxt::read_file(std::string(KX_SOURCE_DIR) + "/README.md");
    for (int i = 0; i < kestrix_option_count(); ++i) {
        const kestrix_option *o = kestrix_option_at(i);
        // Built for one option at a time. The cell after the name is skipped, and the three groups
        // are the allowed values, the default and the help. regex_match covers the full line, so a
        // row with a missing cell is not found at all.
        std::regex row("^\\| `--" + std::string(o->name) + " [A-Z,]+` \\| [^|]* \\| (.*) \\| (.*) \\| (.*) \\|$");
        bool found = false;
        for (const auto &l : kxt::lines(text)) {
            std::smatch m;
            if (!std::regex_match(l, m, row)) continue;
            // Without this flag an option that has no row would skip the comparisons in silence
            // and count as correct.
            found = true;
            EXPECT_EQ(m[1].str(), o->allowed) << o->name;
            EXPECT_EQ(m[2].str(), o->default_value) << o->name;
            EXPECT_EQ(m[3].str(), o->help) << o->name;
        }
        EXPECT_TRUE(found) << "README has no row for --" << o->name;
    }
}

// Status 2 stands for a mistake in the command line, as opposed to 1 for a job that was tried and
// failed. The file names are placeholders such as "a" and "b", so a case can only pass if the
// mistake is found before any file is needed.
TEST(Cli, CommandLineMistakesExitWithUsageStatus) {
    struct Case { std::vector<std::string> args; std::string line; };
    // Each case gives the arguments and one complete line of standard error. Messages that begin
    // with "kestrix COMMAND:" concern the use of that command, and those that begin with
    // "kestrix:" concern an option's value or the call as a whole, so the prefix is part of what
    // is checked. A new option value in the library changes the lists quoted here.
    const Case cases[] = {
        {{}, "kestrix: no command given"},
        {{"morph", "a", "b"}, "kestrix: unknown command 'morph'"},
        {{"swap", "a", "b"}, "kestrix swap: expected SOURCE TARGET OUTPUT"},
        {{"models", "dir"}, "kestrix models: expected no arguments"},
        {{"colorize", "a", "b", "--scale", "4"}, "kestrix colorize: option --scale does not apply to this command"},
        {{"swap", "a", "b", "c", "--embedding"}, "kestrix swap: option --embedding does not apply to this command"},
        {{"detect", "a", "--in-place"}, "kestrix detect: option --in-place does not apply to this command"},
        {{"detect", "a", "--score", "high"}, "kestrix: --score needs a number, got 'high'"},
        {{"upscale", "a", "b", "--scale", "2x"}, "kestrix: --scale must be one of 2, 4; got '2x'"},
        {{"frames-dir", "a", "b"}, "kestrix frames-dir: --mode is required"},
        {{"frames-video", "a.mp4", "b.mp4"}, "kestrix frames-video: --mode is required"},
        {{"swap-video", "s", "a.mp4", "b.mp4", "--reference-distance", "0.5"}, "kestrix swap-video: --reference-position and --reference-distance need --reference"},
        {{"frames-dir", "a", "b", "--mode", "colorize", "--crf", "20"}, "kestrix frames-dir: option --crf does not apply to this command"},
        {{"swap", "a", "b", "c", "--codec", "libx264"}, "kestrix swap: option --codec does not apply to this command"},
        {{"detect", "a", "-v", "-q"}, "kestrix: --verbose and --quiet exclude each other"},
        {{"detect", "a", "--threads", "-1"}, "kestrix: --threads must be 0 or more, got '-1'"},
        {{"detect", "a", "--threads", "2.5"}, "kestrix: --threads needs a number, got '2.5'"},
        {{"colorize", "a", "b.jpg", "--quality", "0"}, "kestrix: --quality must be in [1, 100], got '0'"},
        {{"colorize", "a", "b.jpg", "--quality", "101"}, "kestrix: --quality must be in [1, 100], got '101'"},
        {{"frames-video", "a.mp4", "b.mp4", "--mode", "colorize", "--crf", "64"}, "kestrix: --crf must be in [-1, 63], got '64'"},
        {{"frames-video", "a.mp4", "b.mp4", "--mode", "colorize", "--crf", "-2"}, "kestrix: --crf must be in [-1, 63], got '-2'"},
        {{"frames-dir", "a", "b", "--mode", "sharpen"}, "kestrix: --mode must be one of enhance, colorize, upscale; got 'sharpen'"},
        {{"swap-dir", "s", "f", "o", "--reference-position", "1"}, "kestrix swap-dir: --reference-position and --reference-distance need --reference"},
        // Names outside the lists the help gives.
        {{"detect", "a", "--detector", "retinaface"}, "kestrix: --detector must be one of scrfd, yoloface, yunet; got 'retinaface'"},
        {{"swap", "a", "b", "c", "--swapper", "inswapper"}, "kestrix: --swapper must be one of uniface_256, inswapper_128, inswapper_128_fp16, blendswap_256, simswap_256; got 'inswapper'"},
        {{"enhance", "a", "b", "--enhancer", "gfpgan"}, "kestrix: --enhancer must be one of gfpgan_1.4, gfpgan_1.3, gfpgan_1.2, restoreformer_plus_plus; got 'gfpgan'"},
        // Values outside their ranges, just past each end.
        {{"detect", "a", "--score", "-1"}, "kestrix: --score must be in [0, 1], got '-1'"},
        {{"detect", "a", "--score", "1.01"}, "kestrix: --score must be in [0, 1], got '1.01'"},
        {{"swap-dir", "s", "f", "o", "--reference", "r", "--reference-distance", "2"}, "kestrix: --reference-distance must be in (0, 1], got '2'"},
        {{"swap-dir", "s", "f", "o", "--reference", "r", "--reference-distance", "0"}, "kestrix: --reference-distance must be in (0, 1], got '0'"},
        {{"swap-dir", "s", "f", "o", "--reference", "r", "--reference-position", "-1"}, "kestrix: --reference-position must be 0 or more, got '-1'"},
        {{"colorize", "a", "b", "--blend", "100.5"}, "kestrix: --blend must be in [0, 100], got '100.5'"},
        {{"colorize", "a", "b", "--blend", "-1"}, "kestrix: --blend must be in [0, 100], got '-1'"},
        {{"enhance", "a", "b", "--enhancer-blend", "1.5"}, "kestrix: --enhancer-blend must be in [0, 1], got '1.5'"},
        {{"enhance", "a", "b", "--mask-blur", "-0.1"}, "kestrix: --mask-blur must be 0 or more, got '-0.1'"},
        {{"enhance", "a", "b", "--mask-padding", "1,2,3"}, "kestrix: --mask-padding needs four integers T,R,B,L, each in [0, 100], got '1,2,3'"},
        {{"enhance", "a", "b", "--mask-padding", "0,0,0,101"}, "kestrix: --mask-padding needs four integers T,R,B,L, each in [0, 100], got '0,0,0,101'"},
        {{"enhance", "a", "b", "--mask-padding", "-1,0,0,0"}, "kestrix: --mask-padding needs four integers T,R,B,L, each in [0, 100], got '-1,0,0,0'"},
        {{"upscale", "a", "b", "--scale", "3"}, "kestrix: --scale must be one of 2, 4; got '3'"},
        {{"frames-dir", "a", "b", "--mode", "upscale", "--scale", "8"}, "kestrix: --scale must be one of 2, 4; got '8'"},
    };
    for (const auto &c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.line;
        // The line is searched for and not compared with the whole text, so a usage hint may
        // accompany it. Standard output has to stay empty, because a script reading it must not
        // mistake a usage text for a result.
        EXPECT_TRUE(has_line(r.err, c.line)) << "expected: " << c.line << "\ngot:\n" << r.err;
        EXPECT_EQ(r.out, "") << c.line;
    }
}

// The ends of every range are allowed; --help after the options stops before any work.
TEST(Cli, RangeEndsAreAccepted) {
    // The counterpart of the case list above: each value here is on the allowed side of a limit,
    // or is a valid name, so a comparison written with < in place of <= shows up.
    const std::vector<std::string> cases[] = {
        {"detect", "a", "--score", "0"}, {"detect", "a", "--score", "1"},
        {"enhance", "a", "b", "--enhancer-blend", "0"}, {"enhance", "a", "b", "--enhancer-blend", "1"},
        {"enhance", "a", "b", "--mask-blur", "0"}, {"enhance", "a", "b", "--mask-padding", "0,100,0,100"},
        {"colorize", "a", "b", "--blend", "0"}, {"colorize", "a", "b", "--blend", "100"},
        {"swap-dir", "s", "f", "o", "--reference", "r", "--reference-distance", "1"},
        {"swap-dir", "s", "f", "o", "--reference", "r", "--reference-position", "0"},
        {"upscale", "a", "b", "--scale", "4"}, {"detect", "a", "--detector", "yunet"},
        {"detect", "a", "--threads", "0"}, {"detect", "a", "--threads", "64"},
        {"frames-video", "a", "b", "--crf", "0"}, {"frames-video", "a", "b", "--crf", "63"},
        {"swap", "a", "b", "c", "--swapper", "simswap_256"}, {"enhance", "a", "b", "--enhancer", "restoreformer_plus_plus"},
    };
    for (const auto &args : cases) {
        // With --help at the end the program has to stop with status 0, although the inputs do not
        // exist. An empty standard error shows that the values before it raised no complaint.
        std::vector<std::string> with_help = args;
        with_help.push_back("--help");
        Outcome r = run(with_help);
        EXPECT_EQ(r.status, 0) << args[2] << " " << args.back() << "\n" << r.err;
        EXPECT_EQ(r.err, "") << args.back();
    }
}

// A blend of 0.5 is half a percent: allowed, with a note that blend is a percentage.
TEST(Cli, FractionalBlendGetsAPercentageNote) {
    kxt::TempDir dir;
    // The channel is ignored, so red, green and blue are equal and the picture is truly gray.
    auto gray = kxt::make_image(64, 48, [](int x, int y, int) { return (x * 3 + y) % 256; });
    ASSERT_EQ(kx_image_save(gray.get(), (dir / "gray.png").c_str()), 0);
    const std::string note =
        "kestrix: note: --blend is a percentage: 0.5 keeps 0.5 % of the processed frame (--blend 50 is half)";
    Outcome half = run(with_models({"colorize", dir / "gray.png", dir / "c.png", "--blend", "0.5"}));
    ASSERT_EQ(half.status, 0) << half.err;
    EXPECT_TRUE(has_line(half.err, note)) << half.err;
    // The same job with a blend of 50 has to be silent, which ties the note to the small value and
    // not to the option being present.
    Outcome whole = run(with_models({"colorize", dir / "gray.png", dir / "c.png", "--blend", "50"}));
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err, "");
}

// An output that is an input (by device and inode, whatever the spelling) is refused before
// anything is loaded, and the input is left as it was; --in-place allows it.
TEST(Cli, InputsAreNeverOutputsUnlessInPlace) {
    kxt::TempDir dir;
    std::string src = write_portrait(dir, "src.png", 120, 120, 1);
    std::string tgt = write_portrait(dir, "tgt.png", 120, 120, 2);
    write_frames(dir, 2, 64);
    // A hard link has another name but the same inode, so comparing paths, even after resolving
    // them, could not tell that it is the input.
    fs::create_hard_link(tgt, dir / "tgt_link.png");
    const std::string before = kxt::read_file(tgt);
    struct Case { std::vector<std::string> args; std::string line; };
    // The spellings cover the same string, a "/./" inside the path, a hard link, a trailing slash
    // and a detour through "..". The blend case puts the shared file in the source position, so
    // the source is protected like the target. In the expected lines dir / "name" binds tighter
    // than + and gives a string, so no parentheses are needed.
    const Case cases[] = {
        {{"swap", src, tgt, tgt}, "kestrix swap: the output '" + tgt + "' is the input '" + tgt + "'; choose another output, or pass --in-place"},
        {{"blend", tgt, src, dir.path.string() + "/./tgt.png"}, "kestrix blend: the output '" + dir.path.string() + "/./tgt.png' is the input '" + tgt + "'; choose another output, or pass --in-place"},
        {{"enhance", tgt, dir / "tgt_link.png"}, "kestrix enhance: the output '" + dir / "tgt_link.png" + "' is the input '" + tgt + "'; choose another output, or pass --in-place"},
        {{"upscale", tgt, tgt}, "kestrix upscale: the output '" + tgt + "' is the input '" + tgt + "'; choose another output, or pass --in-place"},
        {{"frames-dir", dir / "frames", dir / "frames/", "--mode", "colorize"}, "kestrix frames-dir: the output '" + dir / "frames/" + "' is the input '" + dir / "frames" + "'; choose another output, or pass --in-place"},
        {{"swap-dir", src, dir / "frames", dir.path.string() + "/../" + dir.path.filename().string() + "/frames"}, "kestrix swap-dir: the output '" + dir.path.string() + "/../" + dir.path.filename().string() + "/frames' is the input '" + dir / "frames" + "'; choose another output, or pass --in-place"},
    };
    // One frame stands for the directory. It is read before the refused runs, so a job that began
    // writing would be noticed.
    const std::string frame_before = kxt::read_file(dir / "frames/frame_000.png");
    for (const auto &c : cases) {
        Outcome r = run(with_models(c.args));
        EXPECT_EQ(r.status, 2) << c.line;
        EXPECT_TRUE(has_line(r.err, c.line)) << "expected: " << c.line << "\ngot:\n" << r.err;
    }
    EXPECT_EQ(kxt::read_file(tgt), before);
    EXPECT_EQ(kxt::read_file(dir / "frames/frame_000.png"), frame_before);

    // This has to come after the refused cases, because it really changes the target that they
    // compare with its first state. The frames directory is overwritten last for the same reason.
    Outcome swapped = run(with_models({"swap", src, tgt, tgt, "--in-place"}));
    ASSERT_EQ(swapped.status, 0) << swapped.err;
    EXPECT_NE(kxt::read_file(tgt), before);
    Outcome colored = run(with_models({"frames-dir", dir / "frames", dir / "frames", "--mode", "colorize", "--in-place"}));
    ASSERT_EQ(colored.status, 0) << colored.err;
    EXPECT_NE(kxt::read_file(dir / "frames/frame_000.png"), frame_before);
}

TEST(Cli, EngineFailuresPrintTheLibrarysReason) {
    kxt::TempDir dir;
    std::string img = write_portrait(dir, "p.png", 96, 96);
    struct Case { std::vector<std::string> args; std::string line; };
    // Each line must carry the library's own wording behind the program's prefix. The cases cover
    // an input that is missing, a directory without a detector, a swap in the lite setup, a frames
    // directory that cannot be listed, and a reference position beyond the one face found. Status
    // 1 marks them as failed jobs and not as usage mistakes.
    const Case cases[] = {
        {{"enhance", "/nonexistent/in.png", dir / "out.png", "--models", KX_DEMO_MODEL_DIR},
         "kestrix: Failed to load image: /nonexistent/in.png: not found"},
        {{"detect", img, "--models", dir.path.string()},
         "kestrix: No face detector model found in " + dir.path.string() +
             " (tried scrfd_2.5g.onnx, yoloface_8n.onnx, yunet_2023mar.onnx)"},
        {{"swap", img, img, dir / "out.png", "--lite", "--models", KX_DEMO_MODEL_DIR},
         "kestrix: Face swap is not available — engine was initialized with "
         "kestrix_init_lite(want_swap=0); no recognizer/swapper loaded"},
        {{"detect", "/nonexistent/in.png", "--models", KX_DEMO_MODEL_DIR},
         "kestrix: Failed to load image: /nonexistent/in.png: not found"},
        {{"swap-dir", img, "/nonexistent/frames", dir / "o", "--models", KX_DEMO_MODEL_DIR},
         "kestrix: Cannot list frames dir: /nonexistent/frames"},
        {{"swap-dir", img, dir.path.string(), dir / "o", "--reference", img, "--reference-position",
          "4", "--models", KX_DEMO_MODEL_DIR},
         "kestrix: No face at position 4 in reference image (1 found)"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        // Only the quietest level is used, so the test also shows that --quiet does not suppress
        // errors.
        args.push_back("--quiet");
        Outcome r = run(args);
        EXPECT_EQ(r.status, 1) << c.line;
        EXPECT_TRUE(has_line(r.err, c.line)) << "expected: " << c.line << "\ngot:\n" << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The enhance case and the swap case both aimed at this name, so one check after the loop
    // covers them.
    EXPECT_FALSE(fs::exists(dir / "out.png"));
}

// Runs detect and checks its JSON: the image, the count, and per face a box inside the image,
// a score above the threshold, five key points in the box, and 68 landmarks (or null).
Json expect_detect_json(const std::string &image, int width, int height, int faces,
                        std::vector<std::string> extra = {}, bool landmarks = true) {
    std::vector<std::string> args = {"detect", image};
    args.insert(args.end(), extra.begin(), extra.end());
    // The demo models are added unless the caller brought a --models of its own. Two such options
    // would make the result depend on which of them wins.
    if (std::find(args.begin(), args.end(), "--models") == args.end()) args = with_models(args);
    else args.push_back("--quiet");
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    bool ok = false;
    Json j = parse_json(r.out, &ok);
    EXPECT_TRUE(ok) << r.out;
    // Looking up a field of a failed parse would throw, so the function returns early after
    // recording the failure. Callers then get an incomplete value and should assert the number of
    // faces before they go into one.
    if (!ok) return j;
    EXPECT_EQ(j["image"].text, image);
    EXPECT_EQ(j["width"].number, width);
    EXPECT_EQ(j["height"].number, height);
    EXPECT_EQ(j["count"].number, faces);
    EXPECT_EQ(j["faces"].items.size(), (size_t)faces);
    for (const Json &f : j["faces"].items) {
        const Json &box = f["box"];
        EXPECT_EQ(box.items.size(), 4u);
        // at() throws on a short list, so a malformed box is reported once and the loop goes on
        // with the next face.
        if (box.items.size() != 4) continue;
        EXPECT_GE(box[0].number, 0);
        EXPECT_GE(box[1].number, 0);
        EXPECT_LT(box[0].number, box[2].number);
        EXPECT_LT(box[1].number, box[3].number);
        EXPECT_LE(box[2].number, width);
        EXPECT_LE(box[3].number, height);
        // This is the default score threshold, so an extra --score below 0.3 would not fit this
        // helper.
        EXPECT_GE(f["score"].number, 0.3);
        EXPECT_LE(f["score"].number, 1.0);
        // Points lie in the box; the jaw line of the 68 may reach a little past its edge.
        auto inside = [&](const Json &p, const char *key, double margin) {
            EXPECT_EQ(p.items.size(), 2u) << key;
            if (p.items.size() != 2) return;
            // The margin is a fraction of the box, applied on both sides. With 0.25 and a box 100
            // pixels wide, a point may lie up to 25 pixels left or right of it; with 0 it must lie
            // strictly inside.
            const double mx = margin * (box[2].number - box[0].number);
            const double my = margin * (box[3].number - box[1].number);
            EXPECT_GT(p[0].number, box[0].number - mx) << key;
            EXPECT_LT(p[0].number, box[2].number + mx) << key;
            EXPECT_GT(p[1].number, box[1].number - my) << key;
            EXPECT_LT(p[1].number, box[3].number + my) << key;
        };
        // Both sets of five points are expected even without a landmarker, so kps5 has to be
        // filled in that case too.
        for (const char *key : {"kps", "kps5"}) {
            EXPECT_EQ(f[key].items.size(), 5u) << key;
            for (const Json &p : f[key].items) inside(p, key, 0.0);
        }
        if (landmarks) {
            EXPECT_EQ(f["landmarks68"].items.size(), 68u);
            for (const Json &p : f["landmarks68"].items) inside(p, "landmarks68", 0.25);
            EXPECT_EQ(f["landmark_confidence"].kind, Json::Number);
        } else {
            // The key has to be present with the value null. If it were left out altogether, the
            // lookup would throw.
            EXPECT_EQ(f["landmarks68"].kind, Json::Null);
            EXPECT_EQ(f["landmark_confidence"].kind, Json::Null);
        }
    }
    return j;
}

TEST(Cli, DetectPrintsFacesAsJson) {
    kxt::TempDir dir;
    // The quotes in the file name have to be escaped in the JSON. expect_detect_json compares the
    // "image" field with the path after the reader has removed the escapes.
    const std::string portrait = write_portrait(dir, "portrait \"1\".png", 320, 240);
    expect_detect_json(portrait, 320, 240, 1);
    // A flat picture has nothing for the stand-in detector: an empty, still valid list.
    auto flat = kxt::make_image(64, 64, [](int, int, int) { return 128; });
    ASSERT_EQ(kx_image_save(flat.get(), (dir / "flat.png").c_str()), 0);
    expect_detect_json(dir / "flat.png", 64, 64, 0);
    // Without the landmarker the points are null, not zeros.
    kxt::TempDir models;
    // With the detector alone in the directory no landmarks can be computed, so the last argument
    // of the next call asks for null in their place.
    fs::copy_file(std::string(KX_DEMO_MODEL_DIR) + "/scrfd_2.5g.onnx", models / "scrfd_2.5g.onnx");
    expect_detect_json(portrait, 320, 240, 1, {"--models", models.path.string()}, false);
}

// The JSON reader checks the value; an embedding is the recognizer's, so alike faces agree.
TEST(Cli, DetectEmbeddingNeedsTheRecognizer) {
    kxt::TempDir dir;
    const std::string a = write_portrait(dir, "a.png", 200, 200, 3);
    Json j = expect_detect_json(a, 200, 200, 1, {"--embedding"});
    ASSERT_EQ(j["faces"].items.size(), 1u);
    const Json &e = j["faces"][0]["embedding"];
    ASSERT_EQ(e.items.size(), 512u);
    double norm = 0;
    // A null item has the number 0 in this reader, so an embedding printed as nulls adds nothing
    // and fails the check below just like one full of zeros.
    for (const Json &v : e.items) norm += v.number * v.number;
    EXPECT_GT(norm, 1e-6);   // filled by the recognizer, not left at zero
    Json plain = expect_detect_json(a, 200, 200, 1);
    // fields.count is used because the index operator throws for a key that is not there, and
    // absence is what is wanted: without the option the embedding must not be printed at all.
    EXPECT_EQ(plain["faces"][0].fields.count("embedding"), 0u);

    kxt::TempDir models;
    fs::copy_file(std::string(KX_DEMO_MODEL_DIR) + "/scrfd_2.5g.onnx", models / "scrfd_2.5g.onnx");
    // An explicit request for something the models cannot deliver is an error with status 1 and no
    // JSON. Landmarks, which are not asked for, merely turn into null.
    Outcome r = run({"detect", a, "--embedding", "--models", models.path.string(), "--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.err, "kestrix detect: --embedding needs the face recognizer model "
                                "arcface_w600k_r50.onnx in " + models.path.string())) << r.err;
    EXPECT_EQ(r.out, "");
}

// A landmarker whose points are NaN: JSON has no NaN, so those values print as null.
TEST(Cli, DetectWritesNullForValuesThatAreNotNumbers) {
    kxt::TempDir models;
    for (const char *f : {"scrfd_2.5g.onnx"})
        fs::copy_file(std::string(KX_DEMO_MODEL_DIR) + "/" + f, models / f);
    // Builds a tiny model whose outputs are constants, so it returns NaN points for any picture,
    // while the heatmaps hold plain 0.5. The output names and shapes are declared as in a real
    // landmarker, and the opset and IR versions are fixed so they do not depend on the installed
    // onnx package.
    const std::string script =
        "import numpy as np, onnx, sys\n"
        "from onnx import helper, numpy_helper, TensorProto as T\n"
        "pts = numpy_helper.from_array(np.full((1, 68, 3), np.nan, np.float32), 'pts')\n"
        "heat = numpy_helper.from_array(np.full((1, 68, 64, 64), 0.5, np.float32), 'heat')\n"
        "nodes = [helper.make_node('Constant', [], ['landmarks'], value=pts),\n"
        "         helper.make_node('Constant', [], ['heatmaps'], value=heat)]\n"
        "g = helper.make_graph(nodes, 'nan_landmarks', [helper.make_tensor_value_info('input', T.FLOAT, [1, 3, 256, 256])],\n"
        "    [helper.make_tensor_value_info('landmarks', T.FLOAT, [1, 68, 3]),\n"
        "     helper.make_tensor_value_info('heatmaps', T.FLOAT, [1, 68, 64, 64])])\n"
        "m = helper.make_model(g, opset_imports=[helper.make_opsetid('', 13)])\n"
        "m.ir_version = 8\n"
        "onnx.save(m, sys.argv[1])\n";
    kxt::write_file(models / "gen.py", script);
    // The file has to be saved as 2dfan4.onnx, the name under which the engine looks for the
    // landmarker.
    ASSERT_EQ(std::system(("/usr/bin/python3 " + (models / "gen.py") + " " + (models / "2dfan4.onnx")).c_str()), 0);
    kxt::TempDir dir;
    const std::string portrait = write_portrait(dir, "p.png", 160, 160);
    Outcome r = run({"detect", portrait, "--models", models.path.string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    bool ok = false;
    Json j = parse_json(r.out, &ok);
    ASSERT_TRUE(ok) << r.out;
    ASSERT_EQ(j["count"].number, 1);
    const Json &f = j["faces"][0];
    // The list must still have its 68 entries of two values. It is the numbers inside that become
    // null, not the landmarks as a whole, which would mean that no landmarker was there.
    ASSERT_EQ(f["landmarks68"].items.size(), 68u);
    EXPECT_EQ(f["landmarks68"][0][0].kind, Json::Null);
    EXPECT_EQ(f["kps5"][0][0].kind, Json::Null);   // derived from the landmarks
    EXPECT_EQ(f["kps"][0][0].kind, Json::Number);  // the detector's own
}

TEST(Cli, DetectOnRealPhotos) {
    KXT_REQUIRE_DATA();
    expect_detect_json(kxt::data("sample_01.jpg"), 1024, 1024, 1);
    // The real detector and recognizer under the names the engine loads: no landmarker here.
    const std::string real = kxt::data("models");
    if (!fs::exists(real + "/recognizer_mobilefacenet_512.onnx")) GTEST_SKIP() << "no real recognizer";
    kxt::TempDir models;
    // Links avoid copying the model files. The recognizer gets the name the engine looks for, so
    // it is loaded in the place of the usual one.
    fs::create_symlink(real + "/scrfd_2.5g.onnx", models / "scrfd_2.5g.onnx");
    fs::create_symlink(real + "/recognizer_mobilefacenet_512.onnx", models / "arcface_w600k_r50.onnx");
    Json j = expect_detect_json(kxt::data("sample_02.jpg"), 1024, 1024, 1,
                                {"--models", models.path.string(), "--embedding"}, false);
    ASSERT_EQ(j["faces"].items.size(), 1u);
    EXPECT_EQ(j["faces"][0]["embedding"].items.size(), 512u);
}

// A missed face names the threshold and the other detector files the user could try.
TEST(Cli, NoFaceHintsAtScoreAndOtherDetectors) {
    kxt::TempDir dir;
    auto flat = kxt::make_image(64, 64, [](int, int, int) { return 90; });
    ASSERT_EQ(kx_image_save(flat.get(), (dir / "flat.png").c_str()), 0);
    const std::string demo = KX_DEMO_MODEL_DIR;
    // Both the score and the detector differ from the defaults, so the hint has to repeat the
    // values in use and must leave out yunet, the detector that was just tried.
    Outcome all = run(with_models({"enhance", dir / "flat.png", dir / "out.png", "--detector", "yunet", "--score", "0.5"}));
    EXPECT_EQ(all.status, 1);
    EXPECT_TRUE(has_line(all.err, "kestrix: No face detected in image")) << all.err;
    EXPECT_TRUE(has_line(all.err, "kestrix: hint: the detector keeps faces scoring 0.5 or more (set it with "
                                  "--score); other detector files in " + demo +
                                  ": scrfd_2.5g.onnx, yoloface_8n.onnx (--detector scrfd or yoloface)"))
        << all.err;
    kxt::TempDir models;
    fs::copy_file(demo + "/scrfd_2.5g.onnx", models / "scrfd_2.5g.onnx");
    // For detect an empty result is a valid answer with status 0, whereas enhance above has
    // nothing to work on and fails. The hint appears in both cases, and here it is there despite
    // --quiet.
    Outcome one = run({"detect", dir / "flat.png", "--models", models.path.string(), "--quiet"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err, "kestrix: hint: the detector keeps faces scoring 0.3 or more (set it with --score); "
                       "no other detector file is in " + models.path.string() + "\n");
}

TEST(Cli, SingleImageJobsWriteTheirResults) {
    kxt::TempDir dir;
    std::string src = write_portrait(dir, "src.png", 160, 160, 1);
    std::string tgt = write_portrait(dir, "tgt.png", 200, 150, 2);
    auto gray = kxt::make_image(120, 90, [](int x, int y, int) { return (x * 2 + y) % 256; });
    ASSERT_EQ(kx_image_save(gray.get(), (dir / "gray.png").c_str()), 0);
    // Each case names the input that the result is compared with and the factor between their
    // sizes. For swap and blend that is the target, not the source. The target is 200 by 150, so
    // exchanged width and height would be noticed.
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
        EXPECT_EQ(r.err, "") << c.args[0];   // nothing of this program's own beside the result
        auto in = load(c.input), out = load(c.output);
        ASSERT_TRUE(out) << c.output;
        // For example, the gray picture of 120 by 90 at factor 4 has to become 480 by 360. The
        // pixel comparison below runs only at factor 1, because mean_abs_diff needs two images of
        // the same size.
        ASSERT_EQ(out->width, in->width * c.scale);
        ASSERT_EQ(out->height, in->height * c.scale);
        if (c.scale == 1) EXPECT_GT(mean_abs_diff(in.get(), out.get()), 0.5) << c.args[0];
    }
    // The stand-in colorizer gives a gray frame colour.
    auto color = load(dir / "color.png");
    // Counts the pixels whose first and third channels differ by more than 8. They were equal in
    // the gray input, so a difference must come from the colorizer, and more than half of the
    // picture has to show it.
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
    // The JPEG quality reaches the saved file: a lower one is a smaller file.
    for (const char *q : {"40", "95"}) {
        Outcome jpeg = run(with_models({"swap", src, tgt, dir / (std::string("q") + q + ".jpg"), "--quality", q}));
        ASSERT_EQ(jpeg.status, 0) << jpeg.err;
    }
    EXPECT_LT(fs::file_size(dir / "q40.jpg"), fs::file_size(dir / "q95.jpg"));
}

// The lines of `models` that name a command group, by group.
std::map<std::string, std::string> command_lines(const std::string &out) {
    // Maps the group text to its state, for example to "available" or "needs real_esrgan_x2.onnx".
    // Lines before the "commands:" heading, which describe the model files, are passed over.
    std::map<std::string, std::string> groups;
    bool in_commands = false;
    for (const auto &l : kxt::lines(out)) {
        // The layout is fixed: two spaces, the group padded with blanks, and the state from column
        // 59. If "colorize" fills columns 2 to 9, the last non-blank is at 9 and the length is 9 -
        // 1 = 8. Lines of 59 characters or fewer hold no state and are skipped, so a change of the
        // column width empties the map.
        if (l == "commands:") in_commands = true;
        else if (in_commands && l.size() > 59) groups[l.substr(2, l.find_last_not_of(' ', 58) - 1)] = l.substr(59);
    }
    return groups;
}

TEST(Cli, ModelsListsFilesShapesAndCommands) {
    const std::string demo = KX_DEMO_MODEL_DIR;
    Outcome r = run({"models", "--models", demo});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = kxt::lines(r.out);
    EXPECT_EQ(lines.at(0), "model directory: " + demo);
    // Each module with its file and status (the demo files say they are stand-ins), then the
    // shapes the file declares.
    EXPECT_TRUE(has_line(r.out, "detector     scrfd_2.5g.onnx                 present, stand-in (tried first)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "detector     yunet_2023mar.onnx              present, stand-in (not used: an earlier one loads)")) << r.out;
    EXPECT_TRUE(has_line_starting(r.out, "             inputs: input.1 float[1,3,640,640]; outputs: score_8 float[12800,1], ")) << r.out;
    EXPECT_TRUE(has_line(r.out, "             inputs: target float[1,3,256,256], source float[1,3,256,256]; outputs: output float[1,3,256,256]; stand-in (demo model)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "upscaler x4  real_esrgan_x4.onnx             present, stand-in")) << r.out;
    auto groups = command_lines(r.out);
    // Counting the groups first keeps the loop below from passing on an empty map.
    EXPECT_EQ(groups.size(), 8u) << r.out;
    for (const auto &[group, state] : groups) EXPECT_EQ(state, "available") << group;

    // The name options choose the file listed, and the order the detectors are tried in.
    Outcome named = run({"models", "--models", demo, "--swapper", "simswap_256", "--detector", "yunet"});
    EXPECT_TRUE(has_line(named.out, "swapper      simswap_256.onnx                present, stand-in")) << named.out;
    EXPECT_TRUE(has_line(named.out, "detector     yunet_2023mar.onnx              present, stand-in (tried first)")) << named.out;

    // Only an upscaler: upscale by its factor runs, since it needs no detector.
    kxt::TempDir only;
    fs::copy_file(demo + "/real_esrgan_x4.onnx", only / "real_esrgan_x4.onnx");
    // A file with the right name but no model in it. It has to be listed as present and
    // unreadable, while its command is treated as if the file were missing.
    kxt::write_file(only / "ddcolor.onnx", "not a model");
    Outcome up = run({"models", "--models", only.path.string()});
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_TRUE(has_line(up.out, "detector     scrfd_2.5g.onnx                 missing")) << up.out;
    EXPECT_TRUE(has_line(up.out, "upscaler x4  real_esrgan_x4.onnx             present, stand-in")) << up.out;
    EXPECT_TRUE(has_line(up.out, "colorizer    ddcolor.onnx                    present, unreadable")) << up.out;
    const std::string detector = "a face detector (scrfd_2.5g.onnx, yoloface_8n.onnx or yunet_2023mar.onnx)";
    groups = command_lines(up.out);
    // Indexing a std::map with an unknown group creates an empty entry, so a renamed group fails
    // the comparison with "" and does not crash.
    EXPECT_EQ(groups["upscale, frames-dir/-video --mode upscale, --scale 4"], "available");
    EXPECT_EQ(groups["upscale, frames-dir/-video --mode upscale, --scale 2"], "needs real_esrgan_x2.onnx");
    EXPECT_EQ(groups["colorize, frames-dir/-video --mode colorize"], "needs ddcolor.onnx");
    EXPECT_EQ(groups["swap, blend, swap-dir, swap-video"], "needs " + detector + ", arcface_w600k_r50.onnx, uniface_256.onnx");
    EXPECT_EQ(groups["enhance, frames-dir/-video --mode enhance"], "needs " + detector + ", gfpgan_1.4.onnx");

    Outcome none = run({"models", "--models", only / "absent"});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(has_line(none.err, "kestrix: cannot open model directory '" + only / "absent" + "': No such file or directory")) << none.err;
}

// --models falls back to $KESTRIX_MODELS, then to ./models.
TEST(Cli, ModelDirectoryComesFromTheEnvironment) {
    const std::string demo = KX_DEMO_MODEL_DIR;
    Outcome from_env = run({"models"}, {{"KESTRIX_MODELS", demo}});
    EXPECT_EQ(kxt::lines(from_env.out).at(0), "model directory: " + demo);
    // The variable names a directory that works, so the failure shows that the option was taken
    // and that there is no second try with the variable.
    Outcome option_wins = run({"models", "--models", "/nonexistent"}, {{"KESTRIX_MODELS", demo}});
    EXPECT_EQ(option_wins.status, 1);
    EXPECT_TRUE(has_line_starting(option_wins.err, "kestrix: cannot open model directory '/nonexistent'"));
    // An empty value is set on purpose: it overrides whatever the tester's own environment holds
    // and has to count as not set. Whether ./models exists depends on where the tests are started,
    // so either the listing or the failure to open that directory is accepted.
    Outcome fallback = run({"models"}, {{"KESTRIX_MODELS", ""}});
    EXPECT_TRUE(has_line_starting(fallback.out + fallback.err, "model directory: models") ||
                has_line_starting(fallback.err, "kestrix: cannot open model directory 'models'"))
        << fallback.out << fallback.err;
}

TEST(Cli, SwapEnhanceRestoresTheSwappedFaces) {
    kxt::TempDir dir;
    std::string src = write_portrait(dir, "src.png", 160, 160, 1);
    std::string tgt = write_portrait(dir, "tgt.png", 160, 160, 2);
    Outcome plain = run(with_models({"swap", src, tgt, dir / "plain.png"}));
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The result gets a directory of its own. Counting its entries then reveals any scratch file
    // that was left beside it.
    fs::create_directory(dir / "out");
    Outcome enhanced = run(with_models({"swap", src, tgt, dir / "out/enhanced.png", "--enhance", "--enhancer-blend", "1"}));
    ASSERT_EQ(enhanced.status, 0) << enhanced.err;
    EXPECT_EQ(enhanced.out, "wrote " + dir / "out/enhanced.png" + "\n");
    auto p = load(dir / "plain.png"), e = load(dir / "out/enhanced.png");
    ASSERT_TRUE(e);
    // Both files are PNG and come from the same source, target and models, so the difference is
    // due to the enhancer alone.
    EXPECT_GT(mean_abs_diff(p.get(), e.get()), 0.5);   // the enhancer went over the swap
    // The scratch file of the swap step is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);

    kxt::TempDir models;
    // These three are enough for a plain swap, so the failure below must come from the request for
    // --enhance. The output must not exist afterwards, not even as an unenhanced swap.
    for (const char *f : {"scrfd_2.5g.onnx", "arcface_w600k_r50.onnx", "uniface_256.onnx"})
        fs::copy_file(std::string(KX_DEMO_MODEL_DIR) + "/" + f, models / f);
    Outcome missing = run({"swap", src, tgt, dir / "x.png", "--enhance", "--models", models.path.string(), "--quiet"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(has_line(missing.err, "kestrix swap: --enhance needs the face enhancer model gfpgan_1.4.onnx in " +
                                          models.path.string())) << missing.err;
    EXPECT_FALSE(fs::exists(dir / "x.png"));
}

// A model directory holding one upscaler and nothing else serves upscale and the upscale frame
// jobs (they load no detector), takes that factor by default, and says which one is there when
// the other factor is asked for.
TEST(Cli, UpscaleNeedsNothingButTheUpscaler) {
    kxt::TempDir dir;
    std::string in = write_portrait(dir, "in.png", 40, 30);
    auto frames = write_frames(dir, 2, 24);
    // A new directory is made for each factor, so exactly one upscaler is present. The runs
    // without --scale have to settle on 2 in the first round and on 4 in the second: the 40-pixel
    // image becomes 80 or 160 wide and the 24-pixel frames 48 or 96.
    for (const char *factor : {"2", "4"}) {
        kxt::TempDir models;
        const std::string file = std::string("real_esrgan_x") + factor + ".onnx";
        fs::copy_file(std::string(KX_DEMO_MODEL_DIR) + "/" + file, models / file);
        const int f = std::atoi(factor);
        Outcome r = run({"upscale", in, dir / "out.png", "--models", models.path.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << factor;   // nothing optional is missing for this job
        EXPECT_EQ(load(dir / "out.png")->width, 40 * f) << factor;
        const std::string big = dir / (std::string("big") + factor);
        Outcome all = run({"frames-dir", dir / "frames", big, "--mode", "upscale", "--models", models.path.string()});
        ASSERT_EQ(all.status, 0) << all.err;
        EXPECT_TRUE(has_line(all.err, "kestrix: 2 frames written to " + big)) << all.err;
        for (const auto &n : frames) EXPECT_EQ(load(big + "/" + n)->width, 24 * f) << n;

        // The factor whose file is not in the directory. Asking for it must fail and not fall back
        // to the one that is there.
        const char *other = factor[0] == '2' ? "4" : "2";
        Outcome asked = run({"upscale", in, dir / "o2.png", "--scale", other, "--models", models.path.string(), "--quiet"});
        EXPECT_EQ(asked.status, 1);
        EXPECT_TRUE(has_line(asked.err, "kestrix: hint: real_esrgan_x" + std::string(other) + ".onnx is not in " +
                                            models.path.string() + ", but " + file + " is: try --scale " + factor))
            << asked.err;
        Outcome wrong = run({"frames-dir", dir / "frames", dir / "none", "--mode", "upscale", "--scale", other,
                             "--models", models.path.string(), "--quiet"});
        EXPECT_EQ(wrong.status, 1);
        EXPECT_TRUE(has_line(wrong.err, "kestrix frames-dir: --mode upscale needs the frame upscaler model real_esrgan_x" +
                                            std::string(other) + ".onnx in " + models.path.string())) << wrong.err;
        // The refusal comes before the output directory is created.
        EXPECT_FALSE(fs::exists(dir / "none"));
    }
}

// Every file of the demo set is loaded by its family and gives a usable result: the three
// detector layouts decode to the same face, each swapper and enhancer changes the picture.
TEST(Cli, EveryDemoModelFamilyRuns) {
    kxt::TempDir dir;
    std::string src = write_portrait(dir, "src.png", 160, 160, 1);
    std::string tgt = write_portrait(dir, "tgt.png", 160, 160, 2);
    // Filled by the first detector and then used as the measure for the others, so the test asks
    // for agreement and not for fixed coordinates.
    std::string reference_box;
    const std::pair<const char *, const char *> detectors[] = {
        {"scrfd", "scrfd_2.5g.onnx"}, {"yoloface", "yoloface_8n.onnx"}, {"yunet", "yunet_2023mar.onnx"}};
    for (const auto &[detector, file] : detectors) {
        Outcome r = run({"detect", tgt, "--models", KX_DEMO_MODEL_DIR, "--detector", detector, "-v"});
        ASSERT_EQ(r.status, 0) << detector << "\n" << r.err;
        EXPECT_TRUE(has_line(r.err, std::string("[kestrix] detector loaded: ") + file)) << r.err;
        bool ok = false;
        Json j = parse_json(r.out, &ok);
        ASSERT_TRUE(ok && j["count"].number == 1) << r.out;
        std::string box;
        // Coordinates are rounded to whole pixels before comparison, since the three layouts are
        // decoded by different arithmetic and may differ in the last digits.
        for (const Json &v : j["faces"][0]["box"].items) box += std::to_string((int)std::lround(v.number)) + " ";
        if (reference_box.empty()) reference_box = box;
        EXPECT_EQ(box, reference_box) << detector;
    }
    struct Case { const char *option, *name, *loaded, *command; };
    // The loaded text is a printf format with exactly one %s for the model directory. An entry
    // with another conversion would make the snprintf below read an argument that is not passed.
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
        // swap needs the source in front of the target, while enhance starts with its input. The
        // rest of the arguments is the same for both.
        if (args[0] == "swap") args.push_back(src);
        args.insert(args.end(), {tgt, dir / "out.png", "--models", KX_DEMO_MODEL_DIR, c.option, c.name, "--verbose"});
        Outcome r = run(args);
        // out.png is written again by each case, so a failed run would leave the picture of the
        // case before. Stopping here keeps that old file from being compared.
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
    // Four times the 0.5 used for the synthetic pictures, because the result is a JPEG and
    // encoding alone already changes some values.
    EXPECT_GT(mean_abs_diff(target.get(), out.get()), 2.0);
}

TEST(Cli, DirectoryJobsProcessEveryFrame) {
    kxt::TempDir dir;
    auto names = write_frames(dir, 3, 96);
    std::string src = write_portrait(dir, "src.png", 128, 128, 9);
    // The scale is the factor between the width of a frame and that of its result, so 96 becomes
    // 192 in the upscale case and stays 96 in the others.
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
        // Progress: the rate, and the time left as h:mm:ss.
        EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)kestrix: 3/3 frames, [0-9]+\\.[0-9] "
                                                        "(fps|s/frame), 0:00:00 left\n")))
            << r.err;
        // Results have to carry the names of the input frames. The count in the message is checked
        // above; this shows that the files are really there and can be read.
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
    // Four frames in flight: with one per core all 30 could be under way when the signal lands.
    pid_t pid = spawn(with_models({"frames-dir", dir / "frames", out_dir, "--mode", "upscale",
                                   "--scale", "4", "--threads", "4"}),
                      dir / "stdout", dir / "stderr");
    // Interrupt once the first frame has been finished (the second is then being worked on).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls every 20 ms for the second output file. The deadline only ends the waiting: the signal
    // is sent anyway, and the checks further down then report what happened.
    while (!fs::exists(out_dir + "/" + names[1]) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int status = wait_status(pid);
    std::string err = kxt::read_file(dir / "stderr");
    // 130 is 128 plus 2, the number of SIGINT, as shells report it. Here the program has to return
    // it itself, since wait_status gives -1 for a process that a signal ended.
    ASSERT_EQ(status, 130) << err;
    EXPECT_TRUE(has_line(err, "kestrix: stopping after the current frame (Ctrl-C again quits at once)"))
        << err;

    // Counts what is on disk by itself, so that the number in the program's message can be checked
    // against it and not merely parsed.
    int written = 0;
    for (const auto &n : names) {
        if (!fs::exists(out_dir + "/" + n)) continue;
        ++written;
        auto im = load(out_dir + "/" + n);   // every frame on disk is complete
        ASSERT_TRUE(im) << n;
        // Frames of 200 pixels upscaled by 4. A file that decodes to the full size was not cut off
        // by the interrupt.
        EXPECT_EQ(im->width, 800);
        EXPECT_EQ(im->height, 800);
    }
    EXPECT_GE(written, 2);
    // If the job had finished before the signal took effect, nothing about stopping would have
    // been tested.
    EXPECT_LT(written, frames);
    EXPECT_TRUE(has_line(err, "kestrix: cancelled, " + std::to_string(written) + " of " +
                                  std::to_string(frames) + " frames written to " + out_dir))
        << err;
}

// ---- Messages, version and threads -----------------------------------------------------------

// A model directory with copies of `files` from the demo set; `broken` files hold no model.
void demo_subset(const kxt::TempDir &dir, std::initializer_list<const char *> files,
                 std::initializer_list<const char *> broken = {}) {
    // copy_file throws when the destination exists, so a name may be listed once and the directory
    // must not hold it yet.
    for (const char *f : files) fs::copy_file(std::string(KX_DEMO_MODEL_DIR) + "/" + f, dir / f);
    for (const char *f : broken) kxt::write_file(dir / f, "not a model");
}

// Default: errors and warnings, with the absent optional files of the command in one line; -q
// errors only; -v every library line. Each case's standard error is compared whole, or for -v
// by the lines it must hold.
TEST(Cli, MessagesAtTheChosenLevel) {
    kxt::TempDir dir;
    const std::string src = write_portrait(dir, "src.png", 160, 160, 1);
    const std::string tgt = write_portrait(dir, "tgt.png", 160, 160, 2);
    // bare has what a swap needs and no optional file, broken adds an occluder that cannot be
    // read, and yunet holds only the detector that is tried last by default.
    kxt::TempDir bare, broken, yunet;
    demo_subset(bare, {"scrfd_2.5g.onnx", "arcface_w600k_r50.onnx", "uniface_256.onnx"});
    demo_subset(broken, {"scrfd_2.5g.onnx", "arcface_w600k_r50.onnx", "uniface_256.onnx"}, {"face_occluder.onnx"});
    demo_subset(yunet, {"yunet_2023mar.onnx"});
    const std::string swap_missing = "optional models not found: 2dfan4.onnx, face_occluder.onnx, face_parser.onnx";
    // A case fills either err or verbose, or neither. An empty err means that standard error has
    // to be empty, not that it is left unchecked; a verbose list that is not empty switches to the
    // looser search for single lines.
    struct Case {
        std::string models, level;
        std::vector<std::string> args;
        std::vector<std::string> err;        // the whole standard error, line by line
        std::vector<std::string> verbose;    // for -v: lines it holds (its whole text is longer)
    };
    const std::string out = dir / "out.png";
    const Case cases[] = {
        {KX_DEMO_MODEL_DIR, "", {"swap", src, tgt, out}, {}, {}},
        {bare.path, "", {"swap", src, tgt, out}, {swap_missing}, {}},
        {bare.path, "-q", {"swap", src, tgt, out}, {}, {}},
        {bare.path, "-v", {"swap", src, tgt, out}, {},
         {swap_missing, "[face_swap] Swapper loaded: " + bare / "uniface_256.onnx" + " (type=uniface)",
          "[kestrix] Warning: 68-point landmarker not loaded (optional)",
          "[kestrix] Initialized with model_dir: " + bare.path.string() + " (swap=1)"}},
        // Only the optional files the command uses: detect has no masks.
        {bare.path, "", {"detect", tgt}, {"optional models not found: 2dfan4.onnx"}, {}},
        // The detector file present is loaded without a word about the absent ones before it.
        {yunet.path, "", {"detect", tgt}, {"optional models not found: 2dfan4.onnx"}, {}},
        // A file that is there but broken is a warning, not news; --quiet hides it.
        {broken.path, "", {"swap", src, tgt, out},
         {"optional models not found: 2dfan4.onnx, face_parser.onnx", "[face_occluder] Load model failed: *",
          "[kestrix] Warning: occluder not loaded (optional)"}, {}},
        {broken.path, "--quiet", {"swap", src, tgt, out}, {}, {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--models", c.models});
        // An empty level is left out, since an empty string would reach the program as an argument
        // of its own.
        if (!c.level.empty()) args.push_back(c.level);
        const std::string what = c.args[0] + " " + c.models + " " + c.level;
        Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
        if (c.args[0] == "swap") EXPECT_EQ(r.out, "wrote " + out + "\n") << what;
        // The text at -v also holds library lines that are not listed here, so the listed ones are
        // only searched for. The landmark line is matched by its start because the reason after it
        // comes from the loader.
        if (!c.verbose.empty()) {
            for (const auto &line : c.verbose) EXPECT_TRUE(has_line(r.err, line)) << what << ": " << line << "\n" << r.err;
            EXPECT_TRUE(has_line_starting(r.err, "[landmark68] Load model failed: ")) << r.err;
            continue;
        }
        auto lines = kxt::lines(r.err);
        // The numbers of lines are compared first and fatally, because the loop indexes both lists
        // with the same i.
        ASSERT_EQ(lines.size(), c.err.size()) << what << "\n" << r.err;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string &want = c.err[i];
            // A trailing * in the expected line means that only the text before it has to match,
            // for messages that end in the runtime's own explanation. Expected lines must not be
            // empty, because back() is read from them.
            if (want.back() == '*') EXPECT_EQ(lines[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << what << "\n" << r.err;
            else EXPECT_EQ(lines[i], want) << what;
        }
    }
}

TEST(Cli, VersionNamesTheLibraryAndTheRuntime) {
    // Asked of the runtime that this test is linked with, so the expected text follows an upgrade
    // without an edit here.
    const std::string runtime = OrtGetApiBase()->GetVersionString();
    EXPECT_STREQ(kestrix_runtime_version(), runtime.c_str());
    const std::string expected = "kestrix " + std::to_string(KESTRIX_VERSION_MAJOR) + "." +
                                 std::to_string(KESTRIX_VERSION_MINOR) + "." +
                                 std::to_string(KESTRIX_VERSION_PATCH) + "\nONNX Runtime " + runtime + "\n";
    // The second case has no file arguments and names a model directory that does not exist.
    // --version must win over both mistakes.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--version"},
                                                 std::vector<std::string>{"swap", "--version", "--models", "/nonexistent"}}) {
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
}

// Output that a full disk refused is reported, not left as a success; the buffered JSON of a
// face or two only meets the error when the program ends.
TEST(Cli, AResultThatNeverReachedStandardOutputFails) {
    // On Linux each write to /dev/full fails with "no space left on device", which imitates a full
    // disk without filling one.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    kxt::TempDir dir;
    const std::string portrait = write_portrait(dir, "portrait.png", 160, 120);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--version"},
                                                 with_models({"detect", portrait})}) {
        // spawn is used directly, since run() would send standard output to a file of its own. The
        // short text fits the stdio buffer, so the write that fails may be the flush at the end of
        // the program, and the status still has to become 1.
        EXPECT_EQ(wait_status(spawn(args, "/dev/full", dir / "err")), 1) << args[0];
        EXPECT_TRUE(has_line(kxt::read_file(dir / "err"),
                             "kestrix: standard output could not be written: No space left on device"))
            << kxt::read_file(dir / "err");
    }
}

// ---- Video files ---------------------------------------------------------------------------------

// A clip of `seconds` at 25 fps with a 440 Hz tone: a still portrait (a face for the stand-in
// detector), or the moving test pattern.
std::string make_clip(const kxt::TempDir &dir, const std::string &name, int seconds, bool portrait,
                      int w = 160, int h = 90) {
    // The clip lies in dir under the given name. At 25 frames per second one second gives 25
    // frames and 20 seconds give 500, the numbers the tests count on. Width and height must be
    // even for yuv420p with this encoder.
    const std::string path = dir / name, s = std::to_string(seconds);
    std::string video = "-f lavfi -i testsrc2=s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=25:d=" + s;
    // The still is kept beside the clip under the clip's name plus ".png". The swap tests use that
    // file as the reference picture of the face in the clip.
    if (portrait) video = "-loop 1 -framerate 25 -t " + s + " -i " + write_portrait(dir, name + ".png", w, h, 4);
    EXPECT_TRUE(ffmpeg(video + " -f lavfi -i sine=f=440:d=" + s +
                       " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest " + path)) << name;
    return path;
}

// Returns a null image when the file cannot be opened or yields no frame, and a result of 1 from
// the reader is what counts as a frame. Callers should assert the result before using it.
kxt::Image first_frame(const std::string &path) {
    kx_video_reader_ptr r(kx_video_reader_open(path.c_str()));
    kx_image *im = nullptr;
    if (!r || kx_video_reader_read(r.get(), &im, nullptr) != 1) {
        kx_image_free(im);
        return kxt::Image(nullptr);
    }
    return kxt::Image(im);
}

// Every line a video job writes at the default level: its progress, its result, and the
// warnings `expected` names.
void expect_only_progress_and_result(const std::string &err, const std::string &result,
                                     const std::vector<std::string> &expected = {}) {
    // The form is, for example, "kestrix: 12/25 frames, 3.4 fps, 0:00:04 left", with seconds per
    // frame as the other unit. ASSERT in this helper leaves the helper only, so the calling test
    // goes on after a failure.
    const std::regex progress("kestrix: [0-9]+/[0-9]+ frames, [0-9]+\\.[0-9] (fps|s/frame), [0-9]+:[0-9]{2}:[0-9]{2} left");
    auto lines = kxt::lines(err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), result) << err;
    size_t warnings = 0;
    // The last line was compared above and is left out. Writing i + 1 < size, not i < size - 1, is
    // correct for an empty list as well, where the unsigned subtraction would wrap.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const bool named = std::find(expected.begin(), expected.end(), lines[i]) != expected.end();
        warnings += named;
        EXPECT_TRUE(named || std::regex_match(lines[i], progress)) << lines[i];
    }
    // The loop only shows that no unknown line is there. The count shows that the expected
    // warnings did appear, and that a single expected one appeared exactly once.
    EXPECT_EQ(warnings, expected.size()) << err;
}

TEST(Cli, VideoCommandsKeepEveryFrameAndTheSound) {
    kxt::TempDir dir;
    const std::string clip = make_clip(dir, "clip.mp4", 1, true);
    const probe_result in = probe(clip);
    // The input is checked before the jobs run, so a clip without sound or with another number of
    // frames is not blamed on the program.
    ASSERT_TRUE(in.ok);
    ASSERT_EQ(in.video_pts.size(), 25u);
    ASSERT_GT(in.audio_seconds, 0.5);
    const std::string src = write_portrait(dir, "src.png", 128, 128, 9);
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int scale;
        AVCodecID codec;
        std::vector<std::string> warnings;
    };
    // The file extension decides the container and the default codec: H.264 for mp4, mov and mkv,
    // VP9 for webm. webm does not take AAC sound, so that case alone expects a warning about
    // re-encoding. The last case asks for VP9 in an mp4, which shows that --codec overrides the
    // default.
    const Case cases[] = {
        {{"swap-video", src, clip, dir / "swapped.mp4"}, dir / "swapped.mp4", 1, AV_CODEC_ID_H264},
        {{"swap-video", src, clip, dir / "restored.mov", "--enhance", "--enhancer-blend", "1"}, dir / "restored.mov", 1, AV_CODEC_ID_H264},
        // The reference is the clip's own picture, so its face is the one swapped.
        {{"swap-video", src, clip, dir / "ref.mkv", "--reference", clip + ".png", "--reference-position", "0",
          "--reference-distance", "0.5"}, dir / "ref.mkv", 1, AV_CODEC_ID_H264},
        // A reference unlike the clip's face at a strict distance: no face is swapped.
        {{"swap-video", src, clip, dir / "miss.mkv", "--reference", src, "--reference-distance", "0.01"},
         dir / "miss.mkv", 1, AV_CODEC_ID_H264},
        {{"frames-video", clip, dir / "big.mkv", "--mode", "upscale", "--scale", "2"}, dir / "big.mkv", 2, AV_CODEC_ID_H264},
        {{"frames-video", clip, dir / "color.webm", "--mode", "colorize", "--blend", "60"}, dir / "color.webm", 1, AV_CODEC_ID_VP9,
         {"[kestrix] video: " + dir / "color.webm" + ": audio stream 1 (aac) re-encoded to libopus for .webm"}},
        {{"frames-video", clip, dir / "vp9.mp4", "--mode", "enhance", "--codec", "libvpx-vp9"}, dir / "vp9.mp4", 1, AV_CODEC_ID_VP9},
    };
    const kxt::Image before = first_frame(clip);
    ASSERT_TRUE(before);
    // Keyed by the output path. Only jobs that keep the size are entered, because the pictures of
    // the upscale case cannot be compared pixel by pixel.
    std::map<std::string, double> change;   // mean difference of the first frame from the input's
    for (const auto &c : cases) {
        Outcome r = run(with_models(c.args));
        ASSERT_EQ(r.status, 0) << c.out << "\n" << r.err;
        expect_only_progress_and_result(r.err, "kestrix: 25 frames written to " + c.out, c.warnings);
        const probe_result p = probe(c.out);
        ASSERT_TRUE(p.ok) << c.out;
        EXPECT_EQ(p.video_pts.size(), 25u) << c.out;
        EXPECT_EQ(p.width, 160 * c.scale) << c.out;
        EXPECT_EQ(p.height, 90 * c.scale) << c.out;
        EXPECT_EQ(p.video_codec, c.codec) << c.out;
        // Sound is stored in packets of fixed length, so the duration may shift a little when it
        // is copied or re-encoded; a lost track or one cut short is far outside 0.1 seconds.
        EXPECT_NEAR(p.audio_seconds, in.audio_seconds, 0.1) << c.out;
        const kxt::Image after = first_frame(c.out);
        ASSERT_TRUE(after) << c.out;
        if (c.scale == 1) change[c.out] = mean_abs_diff(before.get(), after.get());
        EXPECT_EQ(temp_files_beside(c.out), std::vector<std::string>{}) << c.out;
    }
    // The swaps changed the face well beyond what encoding alone does (the missed reference);
    // the frame jobs changed the picture.
    const double encoding = change[dir / "miss.mkv"];
    for (const std::string out : {"swapped.mp4", "restored.mov", "ref.mkv"}) EXPECT_GT(change[dir / out], 3 * encoding) << out;
    for (const std::string out : {"color.webm", "vp9.mp4"}) EXPECT_GT(change[dir / out], 0.5) << out;
    // --enhance went over the swap: the same swap encoded the same way, but restored.
    EXPECT_GT(mean_abs_diff(first_frame(dir / "swapped.mp4").get(), first_frame(dir / "restored.mov").get()), 1.0);
    // --quiet: no progress, the result alone.
    Outcome quiet = run(with_models({"frames-video", clip, dir / "quiet.mkv", "--mode", "colorize", "-q"}));
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    // Compared as a whole, so neither a progress line nor a warning may be there, while the result
    // line remains even with -q.
    EXPECT_EQ(quiet.err, "kestrix: 25 frames written to " + dir / "quiet.mkv" + "\n");
    // --crf reaches the encoder: a larger factor, a smaller file.
    Outcome fine = run(with_models({"frames-video", clip, dir / "fine.mp4", "--mode", "colorize", "--crf", "5"}));
    Outcome coarse = run(with_models({"frames-video", clip, dir / "coarse.mp4", "--mode", "colorize", "--crf", "45"}));
    ASSERT_EQ(fine.status, 0) << fine.err;
    ASSERT_EQ(coarse.status, 0) << coarse.err;
    // The factor of two asks for a clear gap in size, so small variations in the encoder's output
    // cannot satisfy the test by chance.
    EXPECT_LT(fs::file_size(dir / "coarse.mp4") * 2, fs::file_size(dir / "fine.mp4"));

    // Errors of the library come back with status 1 and leave nothing under the output name.
    Outcome codec = run(with_models({"frames-video", clip, dir / "x.mp4", "--mode", "colorize", "--codec", "no_such_encoder"}));
    EXPECT_EQ(codec.status, 1);
    EXPECT_TRUE(has_line(codec.err, "kestrix: Video encoder not available: no_such_encoder")) << codec.err;
    // The job failed after its arguments had been accepted, so this also covers output that may
    // have been started by then.
    expect_no_output(dir / "x.mp4");
    Outcome ext = run(with_models({"frames-video", clip, dir / "x.avi", "--mode", "colorize"}));
    EXPECT_EQ(ext.status, 1);
    EXPECT_TRUE(has_line_starting(ext.err, "kestrix: ")) << ext.err;
    expect_no_output(dir / "x.avi");
}

// The output of a video job is never its input, whatever the name, unless --in-place; with it
// the finished video replaces the input.
TEST(Cli, VideoOutputIsNeverTheInputUnlessInPlace) {
    kxt::TempDir dir;
    const std::string clip = make_clip(dir, "clip.mp4", 1, true);
    const std::string src = write_portrait(dir, "src.png", 128, 128, 9);
    // Another name for the same file, used as output in the second case below.
    fs::create_hard_link(clip, dir / "link.mp4");
    const std::string before = kxt::read_file(clip);
    struct Case { std::vector<std::string> args; std::string line; };
    // In the last case the output is the source and not the video. other.mp4 does not exist, so
    // the refusal has to come before the input video is opened.
    const Case cases[] = {
        {{"frames-video", clip, clip, "--mode", "colorize"}, "kestrix frames-video: the output '" + clip + "' is the input '" + clip + "'; choose another output, or pass --in-place"},
        {{"swap-video", src, clip, dir / "link.mp4"}, "kestrix swap-video: the output '" + dir / "link.mp4" + "' is the input '" + clip + "'; choose another output, or pass --in-place"},
        {{"swap-video", clip, dir / "other.mp4", clip}, "kestrix swap-video: the output '" + clip + "' is the input '" + clip + "'; choose another output, or pass --in-place"},
    };
    for (const auto &c : cases) {
        Outcome r = run(with_models(c.args));
        EXPECT_EQ(r.status, 2) << c.line;
        EXPECT_TRUE(has_line(r.err, c.line)) << "expected: " << c.line << "\ngot:\n" << r.err;
    }
    EXPECT_EQ(kxt::read_file(clip), before);
    // Upscaling makes the replacement visible: the width goes from 160 to 320 while the 25 frames
    // stay. It runs last because it changes the clip that the refused cases compare.
    Outcome r = run(with_models({"frames-video", clip, clip, "--mode", "upscale", "--scale", "2", "--in-place"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const probe_result p = probe(clip);
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.video_pts.size(), 25u);
}

// Tasks of a running process.
size_t task_count(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

struct Interrupted {
    int status = -1;
    std::string err;
    size_t tasks = 0;
};

// Starts frames-video with `threads` on a long clip, waits for its first progress line, counts
// its tasks, then sends `signo` (Ctrl-C's SIGINT, or SIGTERM).
Interrupted interrupt_video_job(const kxt::TempDir &dir, const std::string &clip, const std::string &out,
                                int threads, int signo = SIGINT) {
    // The messages go to a file named after the output, so the three runs in one directory do not
    // overwrite each other's text.
    const std::string err = out + ".err";
    pid_t pid = spawn(with_models({"frames-video", clip, out, "--mode", "upscale", "--scale", "4",
                                   "--threads", std::to_string(threads)}),
                      dir / "stdout", err);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Library lines start with "[kestrix]" and do not match this prefix, so the wait ends at a
    // line of the program itself. By then the threads of the job are up and some frames are done.
    // After 120 seconds the signal is sent regardless.
    while (!has_line_starting(kxt::read_file(err), "kestrix: ") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Interrupted r;
    // Starts at the largest value so that the first count always replaces it.
    r.tasks = SIZE_MAX;
    for (int i = 0; i < 5; ++i) {   // the smallest of a few counts: a thread starting now and then is not the pool
        r.tasks = std::min(r.tasks, task_count(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    kill(pid, signo);
    r.status = wait_status(pid);
    r.err = kxt::read_file(err);
    return r;
}

// Ctrl-C (and SIGTERM alike) stops a video job soon with status 130 and leaves a shorter video
// that plays, holding the frames the message counts, and no temporary file; --threads bounds
// every thread of the job: with 1 the job runs on the main thread beside the progress monitor,
// with 4 the pool, the frame workers, the decoder, the converters and the encoder add at most
// their share each.
TEST(Cli, CtrlCLeavesAPlayableShorterVideo) {
    kxt::TempDir dir;
    const std::string clip = make_clip(dir, "long.mp4", 20, false);
    // The clip has to be long enough that the job is still busy when the signal comes. The test
    // pattern will do, since upscaling needs no face.
    ASSERT_EQ(probe(clip).video_pts.size(), 500u);
    const std::string one = dir / "one.mp4", four = dir / "four.mp4", term = dir / "term.mp4";
    const Interrupted a = interrupt_video_job(dir, clip, one, 1);
    const Interrupted b = interrupt_video_job(dir, clip, four, 4);
    const Interrupted c = interrupt_video_job(dir, clip, term, 1, SIGTERM);
    // Each pair refers to one of the results above and owns a copy of its path, so the same checks
    // run for one thread, for four threads and for SIGTERM.
    for (const auto &[r, out] : {std::pair<const Interrupted &, std::string>{a, one}, {b, four}, {c, term}}) {
        ASSERT_EQ(r.status, 130) << r.err;
        EXPECT_TRUE(has_line(r.err, "kestrix: stopping after the current frame (Ctrl-C again quits at once)")) << r.err;
        std::smatch m;
        const std::regex said("kestrix: cancelled; " + out + " is playable and holds the first ([0-9]+) frames");
        // The path is put into the pattern as it is, so its dots match any character. The group
        // catches the number of frames the program claims to have written.
        ASSERT_TRUE(std::regex_search(r.err, m, said)) << r.err;
        const int64_t frames = std::stoll(m[1]);
        EXPECT_GT(frames, 0);
        EXPECT_LT(frames, 500);
        // Decoding the file tests the claim. The number of timestamps below has to agree as well,
        // so the container's index and the pictures that can be shown are the same in number.
        EXPECT_EQ(decoded_frames(out), frames);
        const probe_result p = probe(out);
        EXPECT_EQ(p.width, 640);
        EXPECT_EQ((int64_t)p.video_pts.size(), frames);
        EXPECT_GT(p.audio_seconds, 0);
        EXPECT_EQ(temp_files_beside(out), std::vector<std::string>{});
    }
    // The counts are compared after the loop, once status 130 has shown that the processes were
    // alive until the signal.
    EXPECT_LE(a.tasks, 3u) << a.tasks << " tasks with one thread";
    // Pool and workers 3 more each, decoder, two converters and encoder 4 each, x264's lookahead.
    EXPECT_GT(b.tasks, a.tasks);
    // The sum is the count with one thread plus 23: 3 for the pool, 3 for the workers, 16 for the
    // decoder, two converters and the encoder, and 1 for lookahead. If one thread gives 2 tasks,
    // four may give at most 25. Requiring more than the first count shows that --threads has an
    // effect at all.
    EXPECT_LE(b.tasks, a.tasks + 3 + 3 + 4 * 4 + 1) << a.tasks << " tasks with one thread, " << b.tasks << " with four";
}

// ---- choosing faces by sight: detect --draw, then swap --face N ---------------------------------

// A model directory of the real detector and recognizer and the lift swapper (which brightens
// the face it swaps), and a group picture of the three sample photos.
struct RealGroup {
    // Setting this up may stop early, so a test has to look at ok before it uses the directories
    // or the group picture.
    kxt::TempDir models, work;
    std::string group;
    bool ok = false;
    RealGroup() {
        // When one of these files is missing the constructor returns with ok still false, and the
        // test skips. The checks on the files come before any copying.
        for (const char *f : {"models/scrfd_2.5g.onnx", "models/recognizer_mobilefacenet_512.onnx", "sample_01.jpg"})
            if (!fs::exists(kxt::data(f))) return;
        fs::copy_file(kxt::data("models/scrfd_2.5g.onnx"), models.path / "scrfd_2.5g.onnx");
        fs::copy_file(kxt::data("models/recognizer_mobilefacenet_512.onnx"), models.path / "arcface_w600k_r50.onnx");
        // Stored under the name of the default swapper, so no --swapper option is needed to choose
        // it.
        models.put_model("swapper_lift_by_source_uniface.onnx", "uniface_256.onnx");
        kxt::Image canvas = kxt::make_image(1280, 1280, [](int, int, int) { return 110; });
        const char *photos[] = {"sample_01.jpg", "sample_02.jpg", "sample_03.jpg"};
        // The left and top corners of three 400-pixel tiles on the 1280-pixel canvas. They reach
        // to x 460, 1160 and 820 and to y 480, 540 and 1160, so they stay inside and do not
        // overlap, and a swap in one cannot touch another.
        const int at[3][2] = {{60, 80}, {760, 140}, {420, 760}};
        for (int i = 0; i < 3; ++i) {
            kxt::Image full(kx_image_load(kxt::data(photos[i]).c_str()));
            kxt::Image im(kx_image_resize(full.get(), 400, 400));
            // Copies one tile row at a time. The destination steps by the canvas width of 1280
            // pixels and the source by 400, with three bytes per pixel in both.
            for (int y = 0; y < 400; ++y)
                memcpy(canvas->data + ((size_t)(at[i][1] + y) * 1280 + at[i][0]) * 3, im->data + (size_t)y * 400 * 3, 400 * 3);
        }
        group = work / "group.png";
        ok = kx_image_save(canvas.get(), group.c_str()) == 0;
    }
};

// The boxes of `detect`'s JSON, in its order.
std::vector<std::array<float, 4>> json_boxes(const std::string &json) {
    std::vector<std::array<float, 4>> boxes;
    // Relies on the exact spacing that detect prints, such as "box": [10, 20, 110, 140]. Another
    // layout yields an empty list, which the caller notices by the number of boxes. The order is
    // kept, so position i is the face index.
    std::regex box(R"("box": \[([-0-9.e]+), ([-0-9.e]+), ([-0-9.e]+), ([-0-9.e]+)\])");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), box); it != std::sregex_iterator(); ++it)
        boxes.push_back({std::stof((*it)[1]), std::stof((*it)[2]), std::stof((*it)[3]), std::stof((*it)[4])});
    return boxes;
}

TEST(Cli, DetectDrawsEachFaceWithTheIndexThatSwapFaceTakes) {
    RealGroup g;
    if (!g.ok) GTEST_SKIP() << "real model data absent";
    const std::string drawn = g.work / "drawn.png";
    Outcome d = run({"detect", g.group, "--draw", drawn, "--models", g.models.path.string()});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_NE(d.err.find("drew 3 faces into " + drawn + "\n"), std::string::npos) << d.err;
    const auto boxes = json_boxes(d.out);
    ASSERT_EQ(boxes.size(), 3u) << d.out;
    kxt::Image before(kx_image_load(g.group.c_str())), after(kx_image_load(drawn.c_str()));
    ASSERT_TRUE(after);
    // Gives the address of a pixel's first channel and does not check the range, so the
    // coordinates have to lie in the image.
    auto at = [](const kxt::Image &im, int x, int y) { return im->data + ((size_t)y * im->width + x) * 3; };
    for (size_t i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE("face " + std::to_string(i));
        // The left and top edges belong to the box and the right and bottom ones do not, so its
        // last column is x1 - 1 and its last row y1 - 1. The sides are sampled in their middles,
        // away from the label in the corner.
        const int x0 = (int)boxes[i][0], y0 = (int)boxes[i][1], x1 = (int)boxes[i][2], y1 = (int)boxes[i][3];
        // The box's four sides are green, and its label is white on black in the top-left corner.
        for (auto [x, y] : {std::pair{(x0 + x1) / 2, y0}, {(x0 + x1) / 2, y1 - 1}, {x0, (y0 + y1) / 2}, {x1 - 1, (y0 + y1) / 2}})
            EXPECT_EQ(std::vector<int>(at(after, x, y), at(after, x, y) + 3), (std::vector<int>{0, 255, 0})) << x << "," << y;
        // Counts pure white and pure black in a 40 by 40 square at the corner. The exact shape of
        // the digit is not tested, only that enough of both colours is there to be read.
        int white = 0, black = 0;
        for (int y = y0; y < y0 + 40; ++y)
            for (int x = x0; x < x0 + 40; ++x) {
                const uint8_t *p = at(after, x, y);
                white += p[0] == 255 && p[1] == 255 && p[2] == 255;
                black += p[0] == 0 && p[1] == 0 && p[2] == 0;
            }
        EXPECT_GT(white, 20);
        EXPECT_GT(black, 20);
    }
    // Away from every box nothing was drawn.
    EXPECT_EQ(std::vector<int>(at(after, 5, 5), at(after, 5, 5) + 3), std::vector<int>(at(before, 5, 5), at(before, 5, 5) + 3));

    // swap --face 1 changes the face drawn as 1 and no other.
    const std::string out = g.work / "swapped.png";
    // The group is both source and target, and only --face tells which of its faces to replace.
    // The lift swapper brightens what it swaps, so the change shows even if source and target are
    // the same person.
    Outcome s = run({"swap", g.group, g.group, out, "--face", "1", "--models", g.models.path.string()});
    ASSERT_EQ(s.status, 0) << s.err;
    kxt::Image swapped(kx_image_load(out.c_str()));
    ASSERT_TRUE(swapped);
    for (size_t i = 0; i < boxes.size(); ++i) {
        // Sums the absolute differences of all channels within one box. The picture is saved as
        // PNG, so untouched faces have to give exactly 0, while the swapped one must pass a
        // million, far more than a few stray pixels could add.
        long change = 0;
        for (int y = (int)boxes[i][1]; y < (int)boxes[i][3]; ++y)
            for (int x = (int)boxes[i][0]; x < (int)boxes[i][2]; ++x)
                for (int c = 0; c < 3; ++c) change += std::abs(at(swapped, x, y)[c] - at(before, x, y)[c]);
        if (i == 1) EXPECT_GT(change, 1000000) << "face 1 was swapped";
        else EXPECT_EQ(change, 0) << "face " << i << " stayed";
    }
    // Mistakes: a --map without its '=', a face index past the faces.
    Outcome bad = run({"swap", g.group, g.group, out, "--map", "a.png"});
    // The missing = can be seen from the command line alone, hence status 2.
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(kxt::lines(bad.err).at(0), "kestrix: --map needs REF=SOURCE (two image paths), got 'a.png'");
    // Positions count from 0, so three faces allow 0 to 2. The limit is known only after detection
    // has run, which makes this a failed job with status 1 and not a usage mistake.
    Outcome past = run({"swap", g.group, g.group, out, "--face", "3", "--models", g.models.path.string()});
    EXPECT_EQ(past.status, 1);
    EXPECT_NE(past.err.find("No face at position 3 in the target image (3 found)"), std::string::npos) << past.err;
}

}  // namespace
#else
// Takes the place of the tests above when KX_CLI_PATH is not defined, so the report shows a
// skipped test and not a silent gap.
TEST(Cli, NotBuilt) { GTEST_SKIP() << "the command-line program is not part of this build"; }
#endif
