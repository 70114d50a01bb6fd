// Start-up: a process that runs image jobs maps none of FFmpeg's libraries nor what they pull in
// (devices, network, X11), nor the server's HTTP library and OpenSSL; its first video job opens
// FFmpeg's; where they cannot be opened the video job fails with the reason while image jobs go
// on. Run as hosts run: the kestrix program and a small host built against the shared library
// alone.
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "test_util.h"
#include "video_probe.h"

extern "C" {
#include <libswresample/version.h>
#include <libswscale/version.h>
}

#if defined(KX_CLI_PATH) && defined(KX_STARTUP_HOST)
namespace {

// Libraries that only a video or live job needs: FFmpeg's own and the device, network and X11
// libraries they link.
const char *const kVideoOnly[] = {"libavcodec.so", "libavformat.so", "libavutil.so", "libswscale.so",
                                  "libswresample.so", "libavdevice.so", "libX11.so", "libxcb.so",
                                  "libgnutls.so", "libva.so", "libdrm.so", "libcairo.so"};

// Libraries that only a server needs: its HTTP library and what that links.
const char *const kServerOnly[] = {"libcpp-httplib.so", "libssl.so", "libcrypto.so", "libbrotli"};

template <size_t N>
std::set<std::string> named(const std::set<std::string> &names, const char *const (&prefixes)[N]) {
    std::set<std::string> hits;
    for (const std::string &n : names)
        for (const char *prefix : prefixes)
            if (n.rfind(prefix, 0) == 0) hits.insert(n);
    return hits;
}
std::set<std::string> video_only(const std::set<std::string> &names) { return named(names, kVideoOnly); }

std::string joined(const std::set<std::string> &names) {
    std::string text;
    for (const std::string &n : names) text += n + " ";
    return text;
}

// Runs `command` under sh with its standard error to `err`; its standard output, and the status.
std::string run(const std::string &command, const std::string &err, int *status) {
    FILE *p = popen((command + " 2>" + err).c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = p ? pclose(p) : -1;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The libraries the loader opened, from its LD_DEBUG=files lines ("file=NAME [0];  needed by").
std::set<std::string> loaded_files(const std::string &debug) {
    std::set<std::string> names;
    for (const std::string &l : kxt::lines(debug)) {
        const size_t at = l.find("file=");
        if (at == std::string::npos) continue;
        const std::string name = l.substr(at + 5, l.find_first_of(" ;", at) - at - 5);
        names.insert(name.substr(name.rfind('/') + 1));
    }
    return names;
}

// A textured portrait-like picture: the stand-in detector scores the detail in the centre.
std::string portrait(const kxt::TempDir &dir, const std::string &name, int seed) {
    const int w = 240, h = 300;
    auto im = kxt::make_image(w, h, [&](int x, int y, int c) {
        const double dx = (x - w * 0.5) / (w * 0.3), dy = (y - h * 0.56) / (h * 0.4);
        const int base = dx * dx + dy * dy < 1.0 ? (c == 0 ? 200 : c == 1 ? 150 : 120) : 40 + 30 * c;
        return (base + ((x * 7 + y * 13 + seed * 31) % 41) - 20 + ((x / 8 + y / 8) % 2) * 25) & 255;
    });
    const std::string path = dir / name;
    EXPECT_EQ(kx_image_save(im.get(), path.c_str()), 0);
    return path;
}

// What the host printed: each job's line and the libraries mapped after it.
struct host_report {
    std::string image, video;
    std::set<std::string> after_image, after_video;
};

host_report run_host(const kxt::TempDir &dir, const std::string &env, int *status) {
    const std::string src = portrait(dir, "src.png", 1), tgt = portrait(dir, "tgt.png", 2);
    const std::string clip = pattern_clip(dir, "clip.mp4", 1);
    std::istringstream out(run(env + " " + KX_STARTUP_HOST + " " + KX_DEMO_MODEL_DIR + " " + src + " " + tgt + " " +
                                   (dir / "out.png") + " " + clip + " " + (dir / "out.mp4"),
                               dir / "host.err", status));
    host_report r;
    std::string line;
    std::set<std::string> *maps = &r.after_image;
    while (std::getline(out, line)) {
        std::istringstream words(line);
        std::string head, word;
        words >> head;
        if (head == "image") r.image = line;
        if (head == "video") r.video = line;
        if (head != "maps") continue;
        while (words >> word) maps->insert(word);
        maps = &r.after_video;
    }
    return r;
}

TEST(Startup, ImageJobsOpenNoVideoLibraryAndTheFirstVideoJobOpensThem) {
    kxt::TempDir dir;
    // The program: its version and an image swap, with the loader saying what it opened.
    const std::string src = portrait(dir, "a.png", 1), tgt = portrait(dir, "b.png", 2);
    for (const std::string args : {std::string("--version"),
                                   "swap " + src + " " + tgt + " " + (dir / "c.png") + " --models " KX_DEMO_MODEL_DIR " -q"}) {
        int status = -1;
        run("LD_DEBUG=files " KX_CLI_PATH " " + args, dir / "ld.txt", &status);
        EXPECT_EQ(status, 0) << args;
        const std::set<std::string> files = loaded_files(kxt::read_file(dir / "ld.txt"));
        EXPECT_EQ(files.count("libonnxruntime.so.1"), 1u) << args;  // the loader's lines were read
        EXPECT_EQ(video_only(files), std::set<std::string>()) << args;
        EXPECT_EQ(named(files, kServerOnly), std::set<std::string>()) << args;
    }
    EXPECT_TRUE(fs::exists(dir / "c.png"));

    // One process: an image job, then a video job that opens FFmpeg's libraries, not the devices.
    int status = -1;
    const host_report r = run_host(dir, "", &status);
    ASSERT_EQ(status, 0) << kxt::read_file(dir / "host.err");
    EXPECT_EQ(r.image, "image 0");
    EXPECT_EQ(r.after_image.count("libonnxruntime.so.1"), 1u) << joined(r.after_image);
    EXPECT_EQ(video_only(r.after_image), std::set<std::string>());
    EXPECT_EQ(r.video, "video 0 ok ") << kxt::read_file(dir / "host.err");
    for (const char *lib : {"libavcodec.so.", "libavformat.so.", "libswscale.so."})
        EXPECT_NE(joined(r.after_video).find(lib), std::string::npos) << lib;
    EXPECT_EQ(joined(r.after_video).find("libavdevice.so."), std::string::npos);
    EXPECT_EQ(probe(dir / "out.mp4").video_pts.size(), 25u);
}

TEST(Startup, WithoutFFmpegTheVideoJobFailsWithTheReasonAndImageJobsWork) {
    kxt::TempDir dir;
    const std::string empty = dir / "no-ffmpeg";
    fs::create_directory(empty);
    int status = -1;
    const host_report r = run_host(dir, "KESTRIX_FFMPEG_DIR=" + empty, &status);
    ASSERT_EQ(status, 0) << kxt::read_file(dir / "host.err");
    EXPECT_EQ(r.image, "image 0");
    EXPECT_EQ(r.video, "video -1 state Video support needs FFmpeg's libraries (libavutil.so." +
                           std::to_string(LIBAVUTIL_VERSION_MAJOR) + ", libswresample.so." +
                           std::to_string(LIBSWRESAMPLE_VERSION_MAJOR) + ", libswscale.so." +
                           std::to_string(LIBSWSCALE_VERSION_MAJOR) + ", libavcodec.so." +
                           std::to_string(LIBAVCODEC_VERSION_MAJOR) + ", libavformat.so." +
                           std::to_string(LIBAVFORMAT_VERSION_MAJOR) + "): " + empty + "/libavutil.so." +
                           std::to_string(LIBAVUTIL_VERSION_MAJOR) +
                           ": cannot open shared object file: No such file or directory");
    EXPECT_EQ(video_only(r.after_video), std::set<std::string>());
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
}

}  // namespace
#endif
