// Hardening: damaged image files, malformed models and long runs of failing calls, through the
// image loader, every model module and every public job. Each call must fail cleanly (-1, no
// faces or null, with the module's line and the engine's text), leave the engine working for
// the next call, and keep no memory.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "internal.h"
#include "stb_image.h"
#include "stb_image_write.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using kxt::TempDir;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;  // freed memory sits in quarantine: resident size says nothing
#else
constexpr bool kAsan = false;
#endif

// ---- process memory --------------------------------------------------------------------------

using kxt::status_kb;

// Starts VmHWM afresh from the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ---- image files -----------------------------------------------------------------------------

void le(std::string &s, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back((char)((v >> (8 * i)) & 0xFF));
}
void be(std::string &s, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) s.push_back((char)((v >> (8 * i)) & 0xFF));
}

void append_bytes(void *ctx, void *data, int size) {
    static_cast<std::string *>(ctx)->append(static_cast<const char *>(data), (size_t)size);
}

uint32_t crc32(const std::string &bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

std::string png_chunk(const char *type, const std::string &body) {
    std::string s;
    be(s, (uint32_t)body.size(), 4);
    const std::string typed = std::string(type, 4) + body;
    s += typed;
    be(s, crc32(typed), 4);
    return s;
}

constexpr int kSampleW = 6, kSampleH = 4;

// The pixels of every sample: each byte different, so a flipped or shifted row shows.
std::vector<uint8_t> sample_pixels() {
    std::vector<uint8_t> rgb(kSampleW * kSampleH * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = (uint8_t)(i * 37 + 11);
    return rgb;
}

struct Sample {
    const char *format;
    std::string bytes;
    int width, height;
    bool lossless;    // decodes to sample_pixels() exactly
    int strict_tail;  // every cut shorter than size - strict_tail is refused; -1: not promised
};

constexpr size_t kHeaderCut = 16;           // no format decodes from this few bytes
constexpr int64_t kMaxFlipPixels = 1 << 16;
constexpr int kPngTrailer = 12;             // the IEND chunk: the pixels end before it
constexpr int kBmpHeader = 54;

// A 24-bit BMP of sample_pixels(); a negative height stores the rows top first.
std::string bmp_file(uint32_t w, int32_t h, const std::vector<uint8_t> *rgb) {
    const uint32_t rows = (uint32_t)(h < 0 ? -(int64_t)h : h);
    const uint32_t stride = (w * 3 + 3) / 4 * 4;
    std::string bmp = "BM";
    le(bmp, kBmpHeader + (rgb ? stride * rows : 0), 4);
    le(bmp, 0, 4);
    le(bmp, kBmpHeader, 4);
    le(bmp, 40, 4);
    le(bmp, w, 4);
    le(bmp, (uint32_t)h, 4);
    le(bmp, 1, 2);
    le(bmp, 24, 2);
    le(bmp, 0, 4);
    le(bmp, rgb ? stride * rows : 0, 4);
    le(bmp, 2835, 4);
    le(bmp, 2835, 4);
    le(bmp, 0, 4);
    le(bmp, 0, 4);
    if (!rgb) return bmp;
    for (uint32_t r = 0; r < rows; ++r) {
        const uint32_t y = h < 0 ? r : rows - 1 - r;
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 2; c >= 0; --c) bmp.push_back((char)(*rgb)[(y * w + x) * 3 + c]);
        bmp.append(stride - w * 3, '\0');
    }
    return bmp;
}

std::string psd_header(uint32_t w, uint32_t h) {
    std::string psd = "8BPS";
    be(psd, 1, 2);
    psd.append(6, '\0');
    be(psd, 3, 2);
    be(psd, h, 4);
    be(psd, w, 4);
    be(psd, 8, 2);
    be(psd, 3, 2);
    be(psd, 0, 4);  // colour mode, resources and layers: empty
    be(psd, 0, 4);
    be(psd, 0, 4);
    be(psd, 0, 2);  // raw planar data follows
    return psd;
}

std::string ppm_header(uint32_t w, uint32_t h) {
    return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
}

// One small valid file of every format the decoder reads: the writable ones from the encoder,
// the others built by hand.
std::vector<Sample> valid_samples() {
    const int w = kSampleW, h = kSampleH;
    const std::vector<uint8_t> rgb = sample_pixels();
    std::vector<float> hdr(w * h * 3);
    for (size_t i = 0; i < hdr.size(); ++i) hdr[i] = (float)(i % 17) / 9.0f;
    std::vector<Sample> out;
    // The encoders write through a callback into `s`.
    std::string s;
    auto encoded = [&](const char *format, int ok, bool lossless, int strict_tail) {
        EXPECT_NE(ok, 0) << format;
        out.push_back({format, s, w, h, lossless, strict_tail});
        s.clear();
    };
    encoded("png", stbi_write_png_to_func(append_bytes, &s, w, h, 3, rgb.data(), w * 3), true, kPngTrailer);
    encoded("jpg", stbi_write_jpg_to_func(append_bytes, &s, w, h, 3, rgb.data(), 95), false, -1);
    encoded("bmp", stbi_write_bmp_to_func(append_bytes, &s, w, h, 3, rgb.data()), true, -1);
    encoded("tga", stbi_write_tga_to_func(append_bytes, &s, w, h, 3, rgb.data()), true, -1);
    encoded("hdr", stbi_write_hdr_to_func(append_bytes, &s, w, h, 3, hdr.data()), false, -1);
    out.push_back({"bmp top-down", bmp_file(w, -h, &rgb), w, h, true, -1});
    out.push_back({"ppm", ppm_header(w, h) + std::string(rgb.begin(), rgb.end()), w, h, true, 0});
    std::string psd = psd_header(w, h);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < w * h; ++i) psd.push_back((char)rgb[i * 3 + c]);
    out.push_back({"psd", psd, w, h, true, -1});

    // GIF: 2 x 2 with a 4-colour table, LZW code size 2, codes clear, 0, 1, 2, 3, end.
    std::string gif = "GIF89a";
    le(gif, 2, 2);
    le(gif, 2, 2);
    gif += std::string("\x91\x00\x00", 3);
    gif += std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
    gif += std::string("\x2C\x00\x00\x00\x00\x02\x00\x02\x00\x00", 10);
    gif += std::string("\x02\x03\x84\x1D\x05\x00\x3B", 7);
    out.push_back({"gif", gif, 2, 2, false, -1});
    return out;
}

// Copies of a valid file cut short at several lengths.
std::vector<std::string> truncations(const std::string &bytes) {
    std::vector<size_t> lengths = {1, 2, 3, 6, 10, 16, 24, 33, 50, bytes.size() / 2,
                                   bytes.size() - 16, bytes.size() - 2, bytes.size() - 1};
    std::vector<std::string> out;
    for (size_t n : lengths)
        if (n > 0 && n < bytes.size()) out.push_back(bytes.substr(0, n));
    return out;
}

// Copies with one byte changed: every header byte three ways, then a stride through the rest.
std::vector<std::string> flips(const std::string &bytes) {
    constexpr size_t kHeaderBytes = 64, kBodyStride = 7;
    std::vector<std::string> out;
    for (size_t i = 0; i < bytes.size(); i += i < kHeaderBytes ? 1 : kBodyStride)
        for (uint8_t x : {0x01, 0x80, 0xFF}) {
            if (i >= kHeaderBytes && x != 0xFF) continue;
            std::string b = bytes;
            b[i] = (char)((uint8_t)b[i] ^ x);
            out.push_back(b);
        }
    return out;
}

// A header of every format claiming a w x h frame, with a few bytes of data after it. The
// 16-bit formats (TGA, GIF, JPEG) join when the size fits them.
struct Claim {
    std::string name;
    std::string bytes;
};

std::vector<Claim> size_claims(uint32_t w, uint32_t h) {
    const std::string tag = " " + std::to_string(w) + "x" + std::to_string(h);
    const std::string tail(64, '\x55');
    std::vector<Claim> out;
    std::string ihdr;
    be(ihdr, w, 4);
    be(ihdr, h, 4);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    out.push_back({"png" + tag, "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("IDAT", tail) +
                                    png_chunk("IEND", "")});
    out.push_back({"bmp" + tag, bmp_file(w, (int32_t)h, nullptr) + tail});
    out.push_back({"bmp top-down" + tag, bmp_file(w, -(int32_t)h, nullptr) + tail});
    out.push_back({"ppm" + tag, ppm_header(w, h) + tail});
    out.push_back({"hdr" + tag, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " +
                                    std::to_string(w) + "\n" + tail});
    out.push_back({"psd" + tag, psd_header(w, h) + tail});
    if (w > 0xFFFF || h > 0xFFFF) return out;
    std::string tga("\x00\x00\x02", 3);  // no id, no palette, uncompressed true colour
    tga.append(9, '\0');
    le(tga, w, 2);
    le(tga, h, 2);
    tga += std::string("\x18\x00", 2);
    out.push_back({"tga" + tag, tga + tail});
    std::string gif = "GIF89a";
    le(gif, w, 2);
    le(gif, h, 2);
    gif += std::string("\x80\x00\x00\xFF\x00\x00\x00\x00\xFF", 9);  // two colours
    gif += std::string("\x2C\x00\x00\x00\x00", 5);
    le(gif, w, 2);
    le(gif, h, 2);
    gif += std::string("\x00\x02\x02\x44\x01\x00\x3B", 7);
    out.push_back({"gif" + tag, gif});
    std::string jpg("\xFF\xD8\xFF\xC0\x00\x11\x08", 7);  // baseline frame header, three components
    be(jpg, h, 2);
    be(jpg, w, 2);
    jpg += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
    out.push_back({"jpg" + tag, jpg + tail + "\xFF\xD9"});
    return out;
}

// True when the image is a well-formed three-channel record whose every byte can be read.
::testing::AssertionResult sound_image(const kx_image *im) {
    if (!im->data || im->channels != 3 || !kx_image_size_ok(im->width, im->height, 3))
        return ::testing::AssertionFailure() << im->width << "x" << im->height << "x" << im->channels;
    unsigned sum = 0;  // touches every byte, so a short buffer shows under the sanitizer
    const size_t n = (size_t)im->width * im->height * 3;
    for (size_t i = 0; i < n; ++i) sum += im->data[i];
    return ::testing::AssertionSuccess() << sum;
}

// ---- scenes ----------------------------------------------------------------------------------

constexpr int kScene = 640;         // the detector's input side: one source pixel per cell pixel
constexpr int kPatch = 8;           // a blue 8 x 8 patch fills one stride-8 cell: one face
constexpr int kPatchAt = 320;

const uint8_t kBlue[3] = {0, 0, 255};
const uint8_t kBlack[3] = {0, 0, 0};

// A frame with one face (the fixture detector's blue patch) on a smooth background dark enough
// (every byte below 76) that no other cell reaches the detector score 0.3.
kxt::Image face_scene() {
    return kxt::make_image(kScene, kScene, [](int x, int y, int c) {
        const bool patch = x >= kPatchAt && x < kPatchAt + kPatch && y >= kPatchAt && y < kPatchAt + kPatch;
        if (patch) return (int)kBlue[c];
        return c == 0 ? 20 + (x * 40) / kScene : c == 1 ? 10 + (y * 40) / kScene : 30;
    });
}

kxt::Image flat(int w, int h, const uint8_t *rgb) {
    return kxt::make_image(w, h, [rgb](int, int, int c) { return rgb[c]; });
}

void save(const kxt::Image &im, const std::string &path) {
    ASSERT_EQ(kx_image_save(im.get(), path.c_str()), 0) << path;
}

kxt::Image load(const std::string &path) { return kxt::Image(kx_image_load(path.c_str())); }

bool all_zero(const kx_image *im) {
    return std::all_of(im->data, im->data + (size_t)im->width * im->height * im->channels,
                       [](uint8_t b) { return b == 0; });
}

// ---- lines -----------------------------------------------------------------------------------

// The tagged diagnostic lines of `err` (a runtime message may continue on lines of its own).
std::vector<std::string> tagged_lines(const std::string &err) {
    std::vector<std::string> out;
    for (const std::string &l : kxt::lines(err))
        if (!l.empty() && l[0] == '[') out.push_back(l);
    return out;
}

// Each line equals its pattern, or starts with it when the pattern ends in ": " (the runtime's
// message follows).
::testing::AssertionResult lines_match(const std::string &err, const std::vector<std::string> &patterns) {
    const std::vector<std::string> got = tagged_lines(err);
    bool ok = got.size() == patterns.size();
    for (size_t i = 0; ok && i < got.size(); ++i) {
        const std::string &p = patterns[i];
        const bool prefix = p.size() >= 2 && p.compare(p.size() - 2, 2, ": ") == 0;
        ok = prefix ? got[i].rfind(p, 0) == 0 && got[i].size() > p.size() : got[i] == p;
    }
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "standard error was:\n" << err;
}

// ---- the engine over fixture models ----------------------------------------------------------

// The fixture set that makes every job do its work on the face scene. The occluder and the
// parser stay out: they narrow the swap to what they see, and here every swap must show.
struct ModelFile {
    const char *fixture, *as;
};
const ModelFile GOOD_MODELS[] = {
    {"detector_blue8_green16_red32_scrfd.onnx", "scrfd_2.5g.onnx"},
    {"landmarker_fixed_points_red_confidence.onnx", "2dfan4.onnx"},
    {"recognizer_pooled_projection.onnx", "arcface_w600k_r50.onnx"},
    {"swapper_tint_uniface.onnx", "uniface_256.onnx"},
    {"enhancer_negate.onnx", "gfpgan_1.4.onnx"},
    {"colorizer_chroma_red_column.onnx", "ddcolor.onnx"},
    {"upscaler_nearest_x2.onnx", "real_esrgan_x2.onnx"},
    {"upscaler_nearest_x4.onnx", "real_esrgan_x4.onnx"},
};

void put_good_models(const TempDir &dir) {
    for (const ModelFile &m : GOOD_MODELS) dir.put_model(m.fixture, m.as);
}

int quiet_init(const TempDir &dir) {
    kestrix_shutdown();
    int rc = -1;
    kxt::capture_stderr([&] { rc = kestrix_init(dir.path.c_str()); });
    return rc;
}

// Every path a job row works with.
struct Paths {
    std::string face;    // a scene with one face
    std::string out;     // the single-image jobs' output
    std::string frames;  // the directory jobs' input, refilled per call
    std::string done;    // the directory jobs' output directory
};

// Refills the frames directory with `image` (a file, a directory or nothing) as "f.png".
void frames_holding(const Paths &p, const std::string &image) {
    fs::remove_all(p.frames);
    fs::create_directory(p.frames);
    const fs::path dst = fs::path(p.frames) / "f.png";
    if (fs::is_directory(image)) fs::create_directory(dst);
    else if (fs::exists(image)) fs::copy_file(image, dst);
}

std::string dir_output(const Paths &p) { return (fs::path(p.done) / "f.png").string(); }

std::string with_path(const char *fmt, const std::string &path) {
    std::string s = fmt;
    const size_t at = s.find("%s");
    if (at != std::string::npos) s.replace(at, 2, path);
    return s;
}

// One public job with `image` in one of its image arguments; the face scene fills the others.
struct JobCase {
    const char *name;
    const char *error;    // its text for an image it cannot load ("%s": the path)
    const char *no_face;  // its text for an image without a face; null: it succeeds anyway
    int out_scale;        // output side per input side; 0: the output is the face scene's
    bool dir_job;         // reads `image` as the only frame of a directory, writes dir_output
    int (*run)(const Paths &, const std::string &image);
};

const JobCase JOBS[] = {
    {"face_swap source", "Failed to load source image: %s", "No face detected in source image", 0, false,
     [](const Paths &p, const std::string &im) { return face_swap(im.c_str(), p.face.c_str(), p.out.c_str()); }},
    {"face_swap target", "Failed to load target image: %s", "No face detected in target image", 1, false,
     [](const Paths &p, const std::string &im) { return face_swap(p.face.c_str(), im.c_str(), p.out.c_str()); }},
    {"face_blend source", "Failed to load source image: %s", "No face detected in source image", 0, false,
     [](const Paths &p, const std::string &im) { return face_blend(im.c_str(), p.face.c_str(), p.out.c_str()); }},
    {"face_blend target", "Failed to load target image: %s", "No face detected in target image", 1, false,
     [](const Paths &p, const std::string &im) { return face_blend(p.face.c_str(), im.c_str(), p.out.c_str()); }},
    {"face_enhance", "Failed to load image: %s", "No face detected in image", 1, false,
     [](const Paths &p, const std::string &im) { return face_enhance(im.c_str(), p.out.c_str()); }},
    {"frame_colorize", "Failed to load image: %s", nullptr, 1, false,
     [](const Paths &p, const std::string &im) { return frame_colorize(im.c_str(), p.out.c_str(), 70.0f); }},
    {"frame_upscale", "Failed to load image: %s", nullptr, 2, false,
     [](const Paths &p, const std::string &im) { return frame_upscale(im.c_str(), p.out.c_str(), 2, 60.0f); }},
    {"face_swap_video_init", "Failed to load source image: %s", "No face detected in source image", 0, false,
     [](const Paths &p, const std::string &im) {
         const int rc = face_swap_video_init(im.c_str());
         // The engine keeps working: a session cached from a good source still swaps.
         if (rc == 0 && face_swap_video_frame(p.face.c_str(), p.out.c_str()) != 0) return -2;
         return rc;
     }},
    {"face_swap_video_frame", "Failed to load frame: %s", nullptr, 1, false,
     [](const Paths &p, const std::string &im) {
         if (face_swap_video_init(p.face.c_str()) != 0) return -2;
         return face_swap_video_frame(im.c_str(), p.out.c_str());
     }},
    {"face_swap_video_dir", "1 frames failed to process: f.png (first: ", nullptr, 1, true,
     [](const Paths &p, const std::string &im) {
         frames_holding(p, im);
         if (face_swap_video_init(p.face.c_str()) != 0) return -2;
         return face_swap_video_dir(p.frames.c_str(), p.done.c_str(), 1);
     }},
    {"frame_process_video_dir enhance", "1 frames failed to process: f.png (first: ", nullptr, 1, true,
     [](const Paths &p, const std::string &im) {
         frames_holding(p, im);
         return frame_process_video_dir(p.frames.c_str(), p.done.c_str(), 0, 2, 100.0f);
     }},
    {"frame_process_video_dir colorize", "1 frames failed to process: f.png (first: ", nullptr, 1, true,
     [](const Paths &p, const std::string &im) {
         frames_holding(p, im);
         return frame_process_video_dir(p.frames.c_str(), p.done.c_str(), 1, 2, 50.0f);
     }},
    {"frame_process_video_dir upscale", "1 frames failed to process: f.png (first: ", nullptr, 4, true,
     [](const Paths &p, const std::string &im) {
         frames_holding(p, im);
         return frame_process_video_dir(p.frames.c_str(), p.done.c_str(), 2, 4, 100.0f);
     }},
};

class Jobs : public ::testing::Test {
protected:
    TempDir models, work;
    Paths p;

    void SetUp() override {
        put_good_models(models);
        ASSERT_EQ(quiet_init(models), 0) << kestrix_get_error();
        p = {work / "face.png", work / "out.bmp", work / "frames", work / "done"};
        fs::create_directory(work.path / "in");
        kxt::Image scene = face_scene();
        save(scene, p.face);
        auto list = std::make_unique<kx_face_list>();
        ASSERT_EQ(kx_detect_faces(scene.get(), kScene, list.get(), kx_get_detector_score()), 1);
        fs::create_directory(p.frames);
        fs::create_directory(p.done);
    }
    void TearDown() override {
        kxt::capture_stderr([] { face_swap_video_cleanup(); });
        kestrix_shutdown();
        kestrix_set_detector("scrfd");
        reset_settings();
    }
    static void reset_settings() {
        kestrix_set_detector_score(0.3f);
        kestrix_set_mask_blur(0.3f);
        kestrix_set_enhancer_blend(0.8f);
        kestrix_set_mask_padding(0, 0, 0, 0);
    }
    void clear_outputs() {
        std::error_code ec;
        fs::remove(p.out, ec);
        fs::remove(dir_output(p), ec);
    }
    // Runs a job row with standard error captured.
    int run(const JobCase &job, const std::string &image) {
        clear_outputs();
        int rc = 0;
        kxt::capture_stderr([&] { rc = job.run(p, image); });
        return rc;
    }
    template <class F>
    static int quiet_job(F &&fn) {
        int rc = 0;
        kxt::capture_stderr([&] { rc = fn(); });
        return rc;
    }
    std::string output_of(const JobCase &job) const { return job.dir_job ? dir_output(p) : p.out; }
};

}  // namespace

// ---- 1. bad image files ----------------------------------------------------------------------

TEST(BadImages, HeadersClaimingSizesBeyond32BitsAreRefusedWithoutAllocating) {
    TempDir dir;
    const std::string path = dir / "claim";
    // The same headers at a small size are well-formed: the decoder reads the size they claim.
    for (const Claim &c : size_claims(kSampleW, kSampleH)) {
        kxt::write_file(path, c.bytes);
        int w = 0, h = 0, n = 0;
        EXPECT_TRUE(stbi_info(path.c_str(), &w, &h, &n)) << c.name;
        EXPECT_EQ(w, kSampleW) << c.name;
        EXPECT_EQ(std::abs(h), kSampleH) << c.name;
    }
    // 65536 x 21846 x 3 wraps a 32-bit count to 128 KiB; 46341 x 46341 overflows int32 before
    // the channels; 30000 x 30000 x 3 fits 32 bits unsigned, not signed; 65535 is the largest
    // side of the 16-bit formats.
    const struct { uint32_t w, h; } sizes[] = {{65536, 21846}, {46341, 46341}, {30000, 30000}, {65535, 65535}};
    reset_peak_rss();
    const long hwm0 = status_kb("VmHWM"), peak0 = status_kb("VmPeak");
    for (const auto &sz : sizes)
        for (const Claim &c : size_claims(sz.w, sz.h)) {
            kxt::write_file(path, c.bytes);
            EXPECT_EQ(kx_image_load(path.c_str()), nullptr) << c.name;
        }
    // Neither touched nor reserved: the smallest claim would take 2.7 GB.
    constexpr long kSlackKb = 64 * 1024;
    EXPECT_LT(status_kb("VmHWM") - hwm0, kSlackKb);
    EXPECT_LT(status_kb("VmPeak") - peak0, kSlackKb);
}

TEST(BadImages, EveryFormatLoadsAndDamagedCopiesFailOrDecodeSoundly) {
    TempDir dir;
    const std::string path = dir / "damaged";
    for (const Sample &s : valid_samples()) {
        SCOPED_TRACE(s.format);
        kxt::write_file(path, s.bytes);
        kxt::Image im(kx_image_load(path.c_str()));
        ASSERT_TRUE(im);
        EXPECT_EQ(im->width, s.width);
        EXPECT_EQ(im->height, s.height);
        EXPECT_TRUE(sound_image(im.get()));
        const std::vector<uint8_t> rgb = sample_pixels();
        if (s.lossless) {
            EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), im->data));
        }

        for (const std::string &cut : truncations(s.bytes)) {
            kxt::write_file(path, cut);
            kxt::Image d(kx_image_load(path.c_str()));
            // A file cut inside its header never decodes; PNG and PNM never decode without
            // all of their pixel data. (The other decoders fill missing pixels in.)
            const bool must_fail = cut.size() <= kHeaderCut ||
                                   (s.strict_tail >= 0 && cut.size() < s.bytes.size() - (size_t)s.strict_tail);
            if (must_fail) {
                EXPECT_FALSE(d) << "cut at " << cut.size();
            }
            if (d) {
                EXPECT_TRUE(sound_image(d.get())) << "cut at " << cut.size();
            }
        }
        for (const std::string &flip : flips(s.bytes)) {
            kxt::write_file(path, flip);
            // A changed size field can claim a frame of up to 2^31 bytes that decodes (as
            // zeros) within the contract but for seconds: only claims of a test's size load.
            int w = 0, h = 0, c = 0;
            if (stbi_info(path.c_str(), &w, &h, &c) && llabs((int64_t)w * h) > kMaxFlipPixels) continue;
            kxt::Image d(kx_image_load(path.c_str()));
            if (d) {
                EXPECT_TRUE(sound_image(d.get()));
            }
        }
    }
}

// Fills and frees heap blocks of the sizes a small JPEG decode asks for, so that memory handed
// out next holds `pattern` unless its new owner clears it.
void dirty_heap(uint8_t pattern) {
    std::vector<void *> blocks;
    for (size_t size : {256u, 1024u, 4096u, 4111u, 8192u, 12288u})
        for (int i = 0; i < 16; ++i) {
            void *p = malloc(size);
            memset(p, pattern, size);
            blocks.push_back(p);
        }
    for (void *p : blocks) free(p);
}

TEST(BadImages, ACutJpegDecodesTheSameWhateverTheHeapHeld) {
    // The decoder never writes the blocks past the cut; what it returns there must not be
    // whatever the process's heap held before (it would end up in a job's output file).
    constexpr int kSide = 64;
    const std::vector<uint8_t> white(kSide * kSide * 3, 255);
    std::string jpg;
    ASSERT_TRUE(stbi_write_jpg_to_func(append_bytes, &jpg, kSide, kSide, 3, white.data(), 95));
    TempDir dir;
    const std::string path = dir / "cut.jpg";
    kxt::write_file(path, jpg.substr(0, jpg.size() / 2));
    std::vector<uint8_t> first;
    for (uint8_t pattern : {0x00, 0xA5, 0x5A}) {
        dirty_heap(pattern);
        kxt::Image im(kx_image_load(path.c_str()));
        if (!im) continue;  // refusing the file is sound too
        const std::vector<uint8_t> pixels(im->data, im->data + (size_t)im->width * im->height * 3);
        if (first.empty()) first = pixels;
        EXPECT_TRUE(pixels == first) << "heap filled with " << (int)pattern;
    }
}

TEST(BadImages, EmptyFilesDirectoriesAndMissingPathsGiveNull) {
    TempDir dir;
    kxt::write_file(dir / "empty.png", "");
    fs::create_directory(dir.path / "folder.png");
    kxt::write_file(dir / "text.png", "not an image at all\n");
    for (const std::string &path : {dir / "empty.png", dir / "folder.png", dir / "text.png", dir / "missing.png"})
        EXPECT_EQ(kx_image_load(path.c_str()), nullptr) << path;
    EXPECT_EQ(kx_image_load(nullptr), nullptr);
}

namespace {

// Files no decoder accepts, of every kind a host can hand over: written under `dir`.
std::vector<std::string> bad_images(const std::string &dir) {
    std::vector<std::string> out;
    auto put = [&](const std::string &name, const std::string &bytes) {
        const std::string path = (fs::path(dir) / name).string();
        kxt::write_file(path, bytes);
        out.push_back(path);
    };
    put("empty.png", "");
    put("text.png", "not an image at all\n");
    fs::create_directory(fs::path(dir) / "folder.png");
    out.push_back((fs::path(dir) / "folder.png").string());
    out.push_back((fs::path(dir) / "missing.png").string());
    put("huge.png", size_claims(65536, 21846)[0].bytes);
    put("huge.bmp", size_claims(46341, 46341)[1].bytes);
    // The first cut and the first changed byte of each format that the loader refuses.
    const std::string probe = (fs::path(dir) / "probe").string();
    for (const Sample &s : valid_samples()) {
        std::string tag = s.format;
        std::replace(tag.begin(), tag.end(), ' ', '-');
        for (const auto &variants : {truncations(s.bytes), flips(s.bytes)}) {
            for (const std::string &v : variants) {
                kxt::write_file(probe, v);
                if (kxt::Image(kx_image_load(probe.c_str()))) continue;
                put("damaged" + std::to_string(out.size()) + "." + tag, v);
                break;
            }
        }
    }
    fs::remove(probe);
    return out;
}

}  // namespace

TEST_F(Jobs, BadImagesFailWithTheLoadTextAndTheNextGoodCallSucceeds) {
    const std::vector<std::string> bad = bad_images(work / "in");
    for (const JobCase &job : JOBS) {
        SCOPED_TRACE(job.name);
        for (const std::string &image : bad) {
            if (job.dir_job && !fs::exists(image)) continue;  // nothing to list
            EXPECT_EQ(run(job, image), -1) << image;
            const std::string text = kestrix_get_error(), head = with_path(job.error, image);
            if (strstr(job.error, "%s")) {  // the path, then why it could not be loaded
                EXPECT_EQ(text.substr(0, head.size() + 2), head + ": ") << image;
                EXPECT_GT(text.size(), head.size() + 2) << image;
            } else if (job.dir_job) {  // the frame named, with its reason
                EXPECT_EQ(text.rfind(head, 0), 0u) << text;
            } else {
                EXPECT_EQ(text, head) << image;
            }
            // A directory job copies the frame it cannot read through as it is: no gap.
            if (job.dir_job && fs::is_regular_file(image))
                EXPECT_EQ(kxt::read_file(output_of(job)), kxt::read_file(image)) << image;
            else
                EXPECT_FALSE(fs::exists(output_of(job))) << image;
        }
        EXPECT_EQ(run(job, p.face), 0) << kestrix_get_error();
        kxt::Image result = load(output_of(job));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->width, kScene * std::max(job.out_scale, 1));
    }
}

TEST_F(Jobs, OnePixelWideFramesGoThroughEveryJob) {
    // Blue everywhere is a face in every detector cell; black is none. Every job takes these
    // frames. Detection keeps the aspect ratio, so a 1 x 300 or 300 x 1 frame becomes a line two
    // pixels wide in the detector's input, which no cell takes for a face.
    const struct { int w, h; } sizes[] = {{1, 1}, {1, 300}, {300, 1}};
    for (const auto &sz : sizes)
        for (const uint8_t *colour : {kBlue, kBlack}) {
            const bool faces = colour == kBlue && sz.w * sz.h == 1;
            const std::string tiny = work / "tiny.png";
            save(flat(sz.w, sz.h, colour), tiny);
            for (const JobCase &job : JOBS) {
                SCOPED_TRACE(std::string(job.name) + " on " + std::to_string(sz.w) + "x" + std::to_string(sz.h) +
                             (faces ? " blue" : " black"));
                const int rc = run(job, tiny);
                if (!faces && job.no_face) {
                    EXPECT_EQ(rc, -1);
                    EXPECT_STREQ(kestrix_get_error(), job.no_face);
                    continue;
                }
                ASSERT_EQ(rc, 0) << kestrix_get_error();
                kxt::Image result = load(output_of(job));
                ASSERT_TRUE(result);
                EXPECT_EQ(result->width, job.out_scale ? sz.w * job.out_scale : kScene);
                EXPECT_EQ(result->height, job.out_scale ? sz.h * job.out_scale : kScene);
            }
        }
}

// A null path in any argument is a file that cannot be read or written, named "(null)".
TEST_F(Jobs, NullPathsFailWithTheirTextAndTouchNothing) {
    const char *face = p.face.c_str(), *out = p.out.c_str();
    frames_holding(p, p.face);
    const char *frames = p.frames.c_str(), *done = p.done.c_str();
    struct Case {
        const char *what;
        std::function<int()> run;
        const char *error;
    };
    const Case cases[] = {
        {"swap source", [&] { return face_swap(nullptr, face, out); }, "Failed to load source image: (null)"},
        {"swap target", [&] { return face_swap(face, nullptr, out); }, "Failed to load target image: (null)"},
        {"swap output", [&] { return face_swap(face, face, nullptr); }, "Failed to save output: (null)"},
        {"blend output", [&] { return face_blend(face, face, nullptr); }, "Failed to save output: (null)"},
        {"enhance input", [&] { return face_enhance(nullptr, out); }, "Failed to load image: (null)"},
        {"enhance output", [&] { return face_enhance(face, nullptr); }, "Failed to save output: (null)"},
        {"colorize input", [&] { return frame_colorize(nullptr, out, 100.0f); }, "Failed to load image: (null)"},
        {"colorize output", [&] { return frame_colorize(face, nullptr, 100.0f); }, "Failed to save output: (null)"},
        {"upscale input", [&] { return frame_upscale(nullptr, out, 2, 100.0f); }, "Failed to load image: (null)"},
        {"upscale output", [&] { return frame_upscale(face, nullptr, 4, 100.0f); }, "Failed to save output: (null)"},
        {"video source", [&] { return face_swap_video_init(nullptr); }, "Failed to load source image: (null)"},
        {"video reference", [&] { return face_swap_video_set_reference(nullptr, 0); },
         "Failed to load reference image: (null)"},
        {"video frame", [&] {
             if (face_swap_video_init(face) != 0) return -2;
             return face_swap_video_frame(nullptr, out);
         }, "Failed to load frame: (null)"},
        {"video frame output", [&] { return face_swap_video_frame(face, nullptr); }, "Failed to save frame: (null)"},
        {"video dir", [&] { return face_swap_video_dir(nullptr, done, 0); }, "Cannot list frames dir: (null)"},
        {"video dir output", [&] { return face_swap_video_dir(frames, nullptr, 1); }, "1 frames failed to process: f.png (first: frame f.png has no output directory (null))"},
        {"frames dir", [&] { return frame_process_video_dir(nullptr, done, 1, 2, 100.0f); },
         "Cannot list frames dir: (null)"},
        {"frames dir output", [&] { return frame_process_video_dir(frames, nullptr, 2, 2, 100.0f); },
         "1 frames failed to process: f.png (first: frame f.png has no output directory (null))"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_outputs();
        EXPECT_EQ(quiet_job(c.run), -1);
        EXPECT_STREQ(kestrix_get_error(), c.error);
        EXPECT_FALSE(fs::exists(p.out));
        EXPECT_FALSE(fs::exists(dir_output(p)));
    }
    EXPECT_FALSE(fs::exists("(null)"));
}

// The settings take any value; a job given the strangest of them still runs or fails cleanly.
TEST_F(Jobs, SettingsAtTheirExtremesNeverBreakAJob) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const int big = std::numeric_limits<int>::max(), small = std::numeric_limits<int>::min();
    struct Case {
        const char *what;
        std::function<void()> set;
        bool swap;  // face_swap, else face_enhance
    };
    const Case cases[] = {
        {"blur NaN", [&] { kestrix_set_mask_blur(nan); }, true},
        {"blur -1", [] { kestrix_set_mask_blur(-1.0f); }, true},
        {"blur 1e30", [] { kestrix_set_mask_blur(1e30f); }, true},
        {"blur inf", [&] { kestrix_set_mask_blur(inf); }, false},
        {"blend NaN", [&] { kestrix_set_enhancer_blend(nan); }, false},
        {"blend -1e30", [] { kestrix_set_enhancer_blend(-1e30f); }, false},
        {"padding max", [&] { kestrix_set_mask_padding(big, big, big, big); }, true},
        {"padding min", [&] { kestrix_set_mask_padding(small, small, small, small); }, false},
        {"padding 100", [] { kestrix_set_mask_padding(100, 100, 100, 100); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_settings();
        c.set();
        clear_outputs();
        const int rc = quiet_job([&] {
            return c.swap ? face_swap(p.face.c_str(), p.face.c_str(), p.out.c_str())
                          : face_enhance(p.face.c_str(), p.out.c_str());
        });
        EXPECT_EQ(rc, 0) << kestrix_get_error();
        kxt::Image result = load(p.out);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->width, kScene);
    }
    // A score no face reaches, or NaN, which nothing passes.
    for (float score : {nan, 2.0f, inf}) {
        kestrix_set_detector_score(score);
        EXPECT_EQ(quiet_job([&] { return face_swap(p.face.c_str(), p.face.c_str(), p.out.c_str()); }), -1);
        EXPECT_STREQ(kestrix_get_error(), "No face detected in source image");
    }
}

// ---- 2. malformed models -----------------------------------------------------------------------

namespace {

const char kWrongSide[] = "hard_declares_input_1x3x64x64.onnx";  // declares 64 x 64: every run fails

enum Module { DETECT, LM68, RECOGNIZE, SWAP, FACE_ENHANCE, OCCLUDE, PARSE, COLORIZE, UPSCALE };

// The fixture that keeps the module's contract; the detector's of the family named in `as`.
const char *good_fixture(Module m, const std::string &as) {
    switch (m) {
    case DETECT:
        if (as.find("yoloface") != std::string::npos) return "detector_blue8_green16_red32_yoloface.onnx";
        if (as.find("yunet") != std::string::npos) return "detector_blue8_green16_red32_yunet.onnx";
        return "detector_blue8_green16_red32_scrfd.onnx";
    case LM68: return "landmarker_fixed_points_red_confidence.onnx";
    case RECOGNIZE: return "recognizer_pooled_projection.onnx";
    case SWAP: return "swapper_tint_uniface.onnx";
    case FACE_ENHANCE: return "enhancer_negate.onnx";
    case OCCLUDE: return "occluder_red_visible.onnx";
    case PARSE: return "parser_red_blue_regions.onnx";
    case COLORIZE: return "colorizer_chroma_red_column.onnx";
    case UPSCALE: return "upscaler_nearest_x2.onnx";
    }
    return "";
}

int init_module(Module m, const std::string &path) {
    const OrtApi *api = kxt::ort();
    int rc = -1;
    kxt::capture_stderr([&] {
        switch (m) {
        case DETECT: rc = kx_detect_init(path.c_str(), api); break;
        case LM68: rc = kx_landmark68_init(path.c_str(), api); break;
        case RECOGNIZE: rc = kx_recognize_init(path.c_str(), api); break;
        case SWAP: rc = kx_swap_init(path.c_str(), "uniface", api); break;
        case FACE_ENHANCE: rc = kx_enhance_init(path.c_str(), api); break;
        case OCCLUDE: rc = kx_occluder_init(path.c_str(), api); break;
        case PARSE: rc = kx_parser_init(path.c_str(), api); break;
        case COLORIZE: rc = kx_colorizer_init(path.c_str(), api); break;
        case UPSCALE: rc = kx_frame_enhancer_init(path.c_str(), 2, api); break;
        }
    });
    return rc;
}

void shutdown_module(Module m) {
    switch (m) {
    case DETECT: kx_detect_shutdown(); break;
    case LM68: kx_landmark68_shutdown(); break;
    case RECOGNIZE: kx_recognize_shutdown(); break;
    case SWAP: kx_swap_shutdown(); break;
    case FACE_ENHANCE: kx_enhance_shutdown(); break;
    case OCCLUDE: kx_occluder_shutdown(); break;
    case PARSE: kx_parser_shutdown(); break;
    case COLORIZE: kx_colorizer_shutdown(); break;
    case UPSCALE: kx_frame_enhancer_shutdown(); break;
    }
}

// The scene's face: the FFHQ points laid 100 pixels wide around the blue patch.
kx_face scene_face() {
    constexpr float kSpan = 100.0f;
    const float cx = kPatchAt + kPatch / 2.0f, cy = kPatchAt + kPatch / 2.0f;
    kx_face f{};
    const float box[4] = {cx - kSpan / 2, cy - kSpan / 2, cx + kSpan / 2, cy + kSpan / 2};
    memcpy(f.box, box, sizeof box);
    for (int i = 0; i < 5; ++i) {
        f.kps5[2 * i] = cx + (WARP_TEMPLATE_FFHQ_512[2 * i] - 0.5f) * kSpan;
        f.kps5[2 * i + 1] = cy + (WARP_TEMPLATE_FFHQ_512[2 * i + 1] - 0.5f) * kSpan;
    }
    memcpy(f.kps, f.kps5, sizeof f.kps);
    f.score = 0.9f;
    return f;
}

// Runs the loaded module once on a valid input: 1 when it delivered its result, 0 when it
// failed and left what it was given alone, -1 when it failed but changed it.
int run_module(Module m) {
    const kxt::Image scene = face_scene();
    const kx_mask_padding pad = {0, 0, 0, 0};
    const uint8_t warm[3] = {200, 120, 60};
    kx_face face = scene_face();
    const kx_face before = face;
    switch (m) {
    case DETECT: {
        auto list = std::make_unique<kx_face_list>();
        list->count = 7;
        const int n = kx_detect_faces(scene.get(), kScene, list.get(), 0.5f);
        if (n > 0) return n == list->count ? 1 : -1;
        return n <= 0 && list->count == 0 ? 0 : -1;  // a run that failed (-1) or found none
    }
    case LM68:
        if (kx_detect_landmark68(scene.get(), &face) > 0.0f) return 1;
        return memcmp(&face, &before, sizeof face) == 0 ? 0 : -1;
    case RECOGNIZE:
        if (kx_recognize_face(scene.get(), &face) == 0) return 1;
        return memcmp(&face, &before, sizeof face) == 0 ? 0 : -1;
    case SWAP:
        return kxt::Image(kx_swap_face(&before, &face, scene.get(), scene.get(), &pad, 0.3f)) ? 1 : 0;
    case FACE_ENHANCE:
        return kxt::Image(kx_enhance_face(&face, scene.get(), &pad, 0.8f, 0.3f)) ? 1 : 0;
    case OCCLUDE:
    case PARSE: {
        const kxt::Image crop = flat(64, 64, warm);
        std::vector<float> mask(64 * 64, -1.0f);
        const int rc = m == OCCLUDE ? kx_create_occlusion_mask(crop.get(), mask.data())
                                    : kx_create_region_mask(crop.get(), mask.data());
        return rc == 0 ? 1 : 0;
    }
    case COLORIZE: {
        const kxt::Image frame = flat(16, 16, warm);
        return kxt::Image(kx_colorize_frame(frame.get(), 100.0f)) ? 1 : 0;
    }
    case UPSCALE: {
        // A failed tile fails the frame; a black frame would be no result either.
        const kxt::Image frame = flat(16, 16, warm);
        kxt::Image big(kx_enhance_frame(frame.get(), 100.0f));
        return big && !all_zero(big.get()) ? 1 : 0;
    }
    }
    return -1;
}

struct ModelCase {
    Module module;
    const char *bad;                 // fixture that breaks the module's contract
    const char *as;                  // file name it is loaded under (the detector's family)
    std::vector<std::string> lines;  // what the failing call writes
};

const char kGrid[] = "[frame_enhancer] Processing 1 tiles (1x1 grid)...";
const char kTileFailed[] = "[frame_enhancer] Tile 1/1 failed";

const ModelCase MODEL_CASES[] = {
    {DETECT, "detector_short_boxes_scrfd.onnx", "scrfd_2.5g.onnx",
     {"[face_detect] Output 3 has 40 values, expected at least 51200"}},
    {DETECT, "detector_short_kps_yunet.onnx", "yunet_2023mar.onnx",
     {"[face_detect] Output 9 has 100 values, expected at least 64000"}},
    {DETECT, "detector_eleven_outputs_yunet.onnx", "yunet_2023mar.onnx", {}},
    {DETECT, "detector_short_rows_yoloface.onnx", "yoloface_8n.onnx",
     {"[face_detect] Output 0 has 159600 values, expected at least 168000"}},
    {DETECT, "hard_yoloface_rank2_20xN.onnx", "yoloface_8n.onnx", {}},
    {DETECT, "hard_yoloface_rank2_1x20N.onnx", "yoloface_8n.onnx", {}},
    {DETECT, "hard_yoloface_rank3_1x1x20N.onnx", "yoloface_8n.onnx",
     {"[face_detect] Output 0 has 168000 values, expected at least 3360000"}},
    {DETECT, kWrongSide, "scrfd_2.5g.onnx", {"[face_detect] Run failed: "}},
    {DETECT, kWrongSide, "yoloface_8n.onnx", {"[face_detect] Run failed: "}},
    {DETECT, kWrongSide, "yunet_2023mar.onnx", {"[face_detect] Run failed: "}},
    {LM68, "landmarker_short_points.onnx", "2dfan4.onnx",
     {"[landmark68] Output 0 has 201 values, expected at least 204"}},
    {LM68, "landmarker_empty_heatmaps.onnx", "2dfan4.onnx",
     {"[landmark68] Output 1 has 0 values, expected at least 1"}},
    {LM68, kWrongSide, "2dfan4.onnx", {}},  // the landmarker's run failures are silent
    {RECOGNIZE, "recognizer_short_embedding.onnx", "arcface_w600k_r50.onnx",
     {"[recognize] Output 0 has 511 values, expected at least 512"}},
    {RECOGNIZE, kWrongSide, "arcface_w600k_r50.onnx", {"[recognize] Run failed: "}},
    {SWAP, "swapper_short_output_uniface.onnx", "uniface_256.onnx",
     {"[face_swap] Output 0 has 98304 values, expected at least 196608"}},
    {SWAP, "swapper_input_named_identity.onnx", "uniface_256.onnx",
     {"[face_swap] Model input \"identity\" is not one this module provides"}},
    {SWAP, "hard_swapper_declares_64_uniface.onnx", "uniface_256.onnx", {"[face_swap] Run failed: "}},
    {SWAP, kWrongSide, "uniface_256.onnx", {"[face_swap] Model input \"x\" is not one this module provides"}},
    {FACE_ENHANCE, "enhancer_short_output.onnx", "gfpgan_1.4.onnx",
     {"[face_enhance] Output 0 has 393216 values, expected at least 786432"}},
    {FACE_ENHANCE, kWrongSide, "gfpgan_1.4.onnx", {"[face_enhance] Run failed: "}},
    {OCCLUDE, "occluder_short_output.onnx", "face_occluder.onnx",
     {"[face_occluder] Output 0 has 1536 values, expected at least 3072"}},
    {OCCLUDE, "occluder_dynamic_size.onnx", "face_occluder.onnx", {}},
    {OCCLUDE, "hard_occluder_declares_rank2.onnx", "face_occluder.onnx", {}},
    {OCCLUDE, kWrongSide, "face_occluder.onnx", {"[face_occluder] Run failed: "}},
    {PARSE, "parser_short_output.onnx", "face_parser.onnx",
     {"[face_parser] Output 0 has 2490368 values, expected at least 4980736"}},
    {PARSE, "hard_parser_rank1_five_planes.onnx", "face_parser.onnx",
     {"[face_parser] Output 0 has 1310720 values, expected at least 4980736"}},
    {PARSE, kWrongSide, "face_parser.onnx", {"[face_parser] Run failed: "}},
    {COLORIZE, "colorizer_short_output.onnx", "ddcolor.onnx",
     {"[colorizer] Output 0 has 262144 values, expected at least 524288"}},
    {COLORIZE, "colorizer_wrong_input_side.onnx", "ddcolor.onnx", {"[colorizer] Run failed: "}},
    {COLORIZE, kWrongSide, "ddcolor.onnx", {"[colorizer] Run failed: "}},
    {COLORIZE, "hard_colorizer_int64_output.onnx", "ddcolor.onnx",
     {"[colorizer] Output 0 has element type 7, not float"}},
    {UPSCALE, "upscaler_short_output_x2.onnx", "real_esrgan_x2.onnx",
     {kGrid, "[frame_enhancer] Output 0 has 49152 values, expected at least 196608", kTileFailed}},
    // Its declared 64 x 64 input is the tile; the identity output is a quarter of what x2 owes.
    {UPSCALE, kWrongSide, "real_esrgan_x2.onnx",
     {kGrid, "[frame_enhancer] Output 0 has 12288 values, expected at least 49152", kTileFailed}},
};

}  // namespace

TEST(MalformedModels, EveryModuleFailsCleanlyThenWorksWithAGoodModel) {
    for (const ModelCase &c : MODEL_CASES) {
        SCOPED_TRACE(std::string(c.bad) + " as " + c.as);
        kestrix_shutdown();
        TempDir dir;
        // The landmarker and the recognizer live in the detector's environment.
        if (c.module == LM68 || c.module == RECOGNIZE) {
            ASSERT_EQ(init_module(DETECT, kxt::model(good_fixture(DETECT, ""))), 0);
        }
        dir.put_model(c.bad, c.as);
        ASSERT_EQ(init_module(c.module, dir / c.as), 0);  // loads: the contract breaks at run time
        for (int round = 0; round < 2; ++round) {        // and a second call fails the same way
            int result = 2;
            const std::string err = kxt::capture_stderr([&] { result = run_module(c.module); });
            EXPECT_EQ(result, 0) << "round " << round;
            EXPECT_TRUE(lines_match(err, c.lines)) << "round " << round;
        }
        shutdown_module(c.module);
        dir.put_model(good_fixture(c.module, c.as), c.as);
        ASSERT_EQ(init_module(c.module, dir / c.as), 0);
        int result = 2;
        kxt::capture_stderr([&] { result = run_module(c.module); });
        EXPECT_EQ(result, 1);
    }
    kestrix_shutdown();
}

namespace {

// Jobs over an engine with one model file replaced.
enum JobKind { SWAP_JOB, ENHANCE_JOB, COLORIZE_JOB, UPSCALE_JOB, VIDEO_JOB };
enum Outcome {
    FAILS,      // -1 with the job's text, nothing written
    UNCHANGED,  // 0, the input written back as it was (every face failed in its processor)
    CHANGED,    // 0, a processed frame (a failed mask model only leaves the box mask)
    ANY,        // 0, a frame of the input's size
};

int run_job(JobKind job, const Paths &p) {
    int rc = -2;
    kxt::capture_stderr([&] {
        switch (job) {
        case SWAP_JOB: rc = face_swap(p.face.c_str(), p.face.c_str(), p.out.c_str()); break;
        case ENHANCE_JOB: rc = face_enhance(p.face.c_str(), p.out.c_str()); break;
        case COLORIZE_JOB: rc = frame_colorize(p.face.c_str(), p.out.c_str(), 100.0f); break;
        case UPSCALE_JOB: rc = frame_upscale(p.face.c_str(), p.out.c_str(), 2, 100.0f); break;
        case VIDEO_JOB:
            rc = face_swap_video_init(p.face.c_str());
            if (rc == 0) rc = face_swap_video_frame(p.face.c_str(), p.out.c_str());
            break;
        }
    });
    return rc;
}

::testing::AssertionResult has_outcome(JobKind job, int rc, Outcome want, const char *error, const Paths &p) {
    if (want == FAILS) {
        // The text starts with `error`; a runtime message may follow it.
        if (rc != -1 || std::string(kestrix_get_error()).rfind(error, 0) != 0 || fs::exists(p.out))
            return ::testing::AssertionFailure() << "rc " << rc << ", error \"" << kestrix_get_error() << "\"";
        return ::testing::AssertionSuccess();
    }
    if (rc != 0) return ::testing::AssertionFailure() << "rc " << rc << ": " << kestrix_get_error();
    const kxt::Image in = load(p.face), result = load(p.out);
    if (!result) return ::testing::AssertionFailure() << "no output";
    const int scale = job == UPSCALE_JOB ? 2 : 1;
    if (result->width != in->width * scale || result->height != in->height * scale)
        return ::testing::AssertionFailure() << "output " << result->width << "x" << result->height;
    const bool same = kxt::same_pixels(in.get(), result.get()), black = all_zero(result.get());
    if ((want == UNCHANGED && !same) || (want == CHANGED && (same || black)))
        return ::testing::AssertionFailure() << "same " << same << ", black " << black;
    return ::testing::AssertionSuccess();
}

struct JobModelCase {
    const char *as;        // model file replaced
    const char *bad;       // by this fixture
    const char *detector;  // detector setting: the family tried first
    JobKind job;
    Outcome outcome;
    const char *error;     // FAILS: the job's text
};

const JobModelCase JOB_MODEL_CASES[] = {
    {"scrfd_2.5g.onnx", kWrongSide, "scrfd", SWAP_JOB, FAILS,
     "Face detection failed on the source image: [face_detect] Run failed: "},
    {"yoloface_8n.onnx", "hard_yoloface_rank2_20xN.onnx", "yoloface", ENHANCE_JOB, FAILS, "No face detected in image"},
    {"ddcolor.onnx", "colorizer_short_output.onnx", "scrfd", COLORIZE_JOB, FAILS, "Colorization failed"},
    // Models of other kinds under the colorizer's name: enough values, in another shape.
    {"ddcolor.onnx", "enhancer_identity.onnx", "scrfd", COLORIZE_JOB, FAILS,
     "Colorization failed: the colorizer model's output is [1, 3, 512, 512]; a colorizer gives [1, 2, 512, 512] "
     "(Lab a and b)"},
    {"ddcolor.onnx", "upscaler_nearest_any_size_x4.onnx", "scrfd", COLORIZE_JOB, FAILS,
     "Colorization failed: the colorizer model's output is [1, 3, 2048, 2048]; a colorizer gives [1, 2, 512, 512] "
     "(Lab a and b)"},
    // An x4 model under the x2 name: every tile twice too large on a side.
    {"real_esrgan_x2.onnx", "upscaler_nearest_any_size_x4.onnx", "scrfd", UPSCALE_JOB, FAILS,
     "Frame enhancement failed: the upscaler model's output for a "},
    // A tile that fails fails the frame: a black square would be corrupted output.
    {"real_esrgan_x2.onnx", "upscaler_short_output_x2.onnx", "scrfd", UPSCALE_JOB, FAILS, "Frame enhancement failed"},
    {"uniface_256.onnx", "swapper_short_output_uniface.onnx", "scrfd", SWAP_JOB, FAILS,
     "Face swapper failed on every face (1 of 1): [face_swap] Output 0 has 98304 values, expected at least 196608"},
    {"gfpgan_1.4.onnx", "enhancer_short_output.onnx", "scrfd", ENHANCE_JOB, FAILS,
     "Face enhancer failed on every face (1 of 1): [face_enhance] Output 0 has 393216 values, expected at least 786432"},
    {"face_parser.onnx", "hard_parser_rank1_five_planes.onnx", "scrfd", SWAP_JOB, CHANGED, nullptr},
    {"face_occluder.onnx", kWrongSide, "scrfd", SWAP_JOB, CHANGED, nullptr},
    {"2dfan4.onnx", "landmarker_short_points.onnx", "scrfd", SWAP_JOB, CHANGED, nullptr},
    {"arcface_w600k_r50.onnx", kWrongSide, "scrfd", VIDEO_JOB, FAILS,
     "Face recognition failed on the source face: [recognize] Run failed: "},
    {"scrfd_2.5g.onnx", "hard_scrfd_infinite_geometry.onnx", "scrfd", VIDEO_JOB, UNCHANGED, nullptr},
    // A detector that places its face at NaN gives a face nothing can be drawn on;
    // one at 1e31 pixels gives a crop whose arithmetic has lost every digit: any frame will do.
    {"scrfd_2.5g.onnx", "hard_scrfd_nan_geometry.onnx", "scrfd", SWAP_JOB, UNCHANGED, nullptr},
    {"scrfd_2.5g.onnx", "hard_scrfd_huge_geometry.onnx", "scrfd", ENHANCE_JOB, ANY, nullptr},
};

}  // namespace

TEST_F(Jobs, AMalformedModelFailsItsJobCleanlyAndAGoodSetWorksNext) {
    for (const JobModelCase &c : JOB_MODEL_CASES) {
        SCOPED_TRACE(std::string(c.bad) + " as " + c.as);
        kestrix_set_detector(c.detector);
        models.put_model(c.bad, c.as);
        ASSERT_EQ(quiet_init(models), 0) << kestrix_get_error();
        clear_outputs();
        EXPECT_TRUE(has_outcome(c.job, run_job(c.job, p), c.outcome, c.error, p));

        // The good set again (a file the set does not hold goes), and the same job does its work.
        fs::remove(models.path / c.as);
        put_good_models(models);
        ASSERT_EQ(quiet_init(models), 0) << kestrix_get_error();
        clear_outputs();
        EXPECT_TRUE(has_outcome(c.job, run_job(c.job, p), CHANGED, nullptr, p));
        kxt::capture_stderr([] { face_swap_video_cleanup(); });
    }
}

TEST_F(Jobs, ModelsOfAnotherKindFailWithTheirModelCode) {
    // The rows above by their code: a model-contract failure is the model's, not the image's.
    const struct {
        const char *as, *bad;
        JobKind job;
        const char *text;
    } cases[] = {
        {"ddcolor.onnx", "enhancer_identity.onnx", COLORIZE_JOB, "Colorization failed: the colorizer model's"},
        {"real_esrgan_x2.onnx", "upscaler_nearest_any_size_x4.onnx", UPSCALE_JOB,
         "Frame enhancement failed: the upscaler model's output for a 688 x 368 tile is [1, 3, 1472, 2752]; an x2 "
         "upscaler gives [1, 3, 736, 1376]"},  // the scene and a 24-pixel margin around it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bad);
        models.put_model(c.bad, c.as);
        ASSERT_EQ(quiet_init(models), 0) << kestrix_get_error();
        kx_fail(KESTRIX_E_LIMIT, "stale text from an earlier call");
        EXPECT_EQ(run_job(c.job, p), -1);
        EXPECT_EQ(kestrix_error_code(), KESTRIX_E_MODEL);
        EXPECT_EQ(std::string(kestrix_get_error()).rfind(c.text, 0), 0u) << kestrix_get_error();
        put_good_models(models);
    }
}

TEST_F(Jobs, AnUpscaledImageBeyondThePixelBudgetIsRefusedBeforeAnyTile) {
    // The budget covers what the job makes as well as what it reads: 64 x 64 decodes within
    // 10000 pixels, its 128 x 128 enlargement does not; the frames still fit at 16384.
    const std::string in = (work.path / "in" / "small.png").string();
    save(kxt::make_image(64, 64, [](int x, int y, int c) { return (x * 3 + y * 5 + c * 40) & 255; }), in);
    ASSERT_EQ(kestrix_engine_set_option(nullptr, "max-pixels", "10000"), 0) << kestrix_get_error();
    std::string err;
    int rc = 0;
    err = kxt::capture_stderr([&] { rc = frame_upscale(in.c_str(), p.out.c_str(), 2, 100.0f); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_LIMIT);
    EXPECT_STREQ(kestrix_get_error(),
                 "Upscaled image would be 128 x 128 (16384 pixels), beyond the pixel budget of 10000 (option "
                 "max-pixels)");
    EXPECT_EQ(err.find("tiles"), std::string::npos) << err;  // no tile ran
    EXPECT_FALSE(fs::exists(p.out));
    ASSERT_EQ(kestrix_engine_set_option(nullptr, "max-pixels", "16384"), 0);
    EXPECT_EQ(quiet_job([&] { return frame_upscale(in.c_str(), p.out.c_str(), 2, 100.0f); }), 0)
        << kestrix_get_error();
    ASSERT_EQ(kestrix_engine_set_option(nullptr, "max-pixels", "268435456"), 0);
}

TEST(EngineValues, ARecordWithAValueNoOptionTakesIsRefusedWithItsName) {
    // kestrix_engine_new checks its record as the option setter checks a value: nothing loads.
    struct Case {
        const char *what;
        void (*set)(kestrix_params *);
        const char *text;
    } cases[] = {
        {"NaN score", [](kestrix_params *p) { p->detector_score = std::numeric_limits<float>::quiet_NaN(); },
         "score must be in [0, 1], got 'nan'"},
        {"unknown detector", [](kestrix_params *p) { p->detector = "retina"; },
         "detector must be one of scrfd, yoloface, yunet; got 'retina'"},
        {"empty swapper", [](kestrix_params *p) { p->swapper = ""; }, "swapper must be one of "},
        {"load -1", [](kestrix_params *p) { p->load = -1; },
         "load must be a combination of the KESTRIX_LOAD_* bits (0..63), got -1"},
    };
    TempDir models;
    put_good_models(models);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kestrix_params p;
        kestrix_params_init(&p);
        c.set(&p);
        kx_fail(KESTRIX_E_MEMORY, "stale text from an earlier call");
        kestrix_engine *e = nullptr;
        const std::string err = kxt::capture_stderr([&] { e = kestrix_engine_new(models.path.c_str(), &p); });
        EXPECT_EQ(e, nullptr);
        if (e) kestrix_engine_free(e);
        EXPECT_EQ(kestrix_error_code(), KESTRIX_E_ARGUMENT);
        EXPECT_EQ(std::string(kestrix_get_error()).rfind(c.text, 0), 0u) << kestrix_get_error();
        EXPECT_EQ(err.find("loaded"), std::string::npos) << err;  // refused before any model
    }
    kestrix_params p;
    kestrix_params_init(&p);
    kestrix_engine *e = nullptr;
    kxt::capture_stderr([&] { e = kestrix_engine_new(models.path.c_str(), &p); });
    EXPECT_NE(e, nullptr) << kestrix_get_error();
    kestrix_engine_free(e);
}

// ---- 3. leaks ----------------------------------------------------------------------------------

namespace {

constexpr int kWarmUp = 50;
// Under the address sanitizer freed blocks wait in quarantine and the heap is the sanitizer's,
// so neither figure below says anything; LeakSanitizer checks every block at exit instead, and
// fewer rounds do.
constexpr int kRounds = kAsan ? 100 : 1000;
// Resident size moves by a few MB as the allocator keeps or returns pages; the heap in use is
// exact. ONNX Runtime itself keeps about 2 kB per failed Run until its session is released
// (seen with a bare loop over the runtime's C API). A buffer of ours left behind per call is a
// frame, a tensor or a face list: megabytes over the rounds.
constexpr long kRssLimitKb = 8 * 1024;
constexpr long kHeapLimitKb = 4 * 1024;

long heap_in_use_kb() {
    const struct mallinfo2 m = mallinfo2();
    return (long)((m.uordblks + m.hblkhd) / 1024);
}

struct Growth {
    long rss_kb, heap_kb;
};

// Growth over kRounds calls of `fail` after a warm-up; each call must fail.
Growth growth(const std::function<bool()> &fail) {
    Growth before{}, after{};
    int failed = 0;
    kxt::capture_stderr([&] {
        for (int i = 0; i < kWarmUp; ++i) failed += fail();
        before = {status_kb("VmRSS"), heap_in_use_kb()};
        for (int i = 0; i < kRounds; ++i) failed += fail();
        after = {status_kb("VmRSS"), heap_in_use_kb()};
    });
    EXPECT_EQ(failed, kWarmUp + kRounds);
    return {after.rss_kb - before.rss_kb, after.heap_kb - before.heap_kb};
}

void expect_no_growth(const Growth &g) {
    if (!kAsan) {
        EXPECT_LT(g.rss_kb, kRssLimitKb) << "resident size grew by " << g.rss_kb << " kB";
        EXPECT_LT(g.heap_kb, kHeapLimitKb) << "heap in use grew by " << g.heap_kb << " kB";
    }
}

}  // namespace

TEST(Leaks, RepeatedFailingColorizeJobs) {
    TempDir models, work;
    models.put_model("frame_jobs_detector_no_faces_scrfd.onnx", "scrfd_2.5g.onnx");
    models.put_model("colorizer_short_output.onnx", "ddcolor.onnx");
    kxt::capture_stderr([&] { ASSERT_EQ(kestrix_init_lite(models.path.c_str(), 0), 0); });
    const std::string in = work / "in.png", out = work / "out.png";
    save(flat(8, 8, kBlue), in);
    expect_no_growth(growth([&] { return frame_colorize(in.c_str(), out.c_str(), 100.0f) == -1; }));
    EXPECT_STREQ(kestrix_get_error(), "Colorization failed");
    kestrix_shutdown();
}

TEST(Leaks, RepeatedFailingDetectorRuns) {
    kxt::capture_stderr([] { ASSERT_EQ(kx_detect_init(kxt::model(kWrongSide).c_str(), kxt::ort()), 0); });
    const kxt::Image im = flat(8, 8, kBlue);
    auto list = std::make_unique<kx_face_list>();
    // A 48 x 48 input fails against the declared 64 x 64 as a 640 one would, at a fraction of the
    // cost; its buffers (27 kB of floats, 7 kB resized) would still show if one stayed behind.
    constexpr int kSmallInput = 48;
    expect_no_growth(growth([&] { return kx_detect_faces(im.get(), kSmallInput, list.get(), 0.3f) == -1; }));
    kx_detect_shutdown();
}

TEST(Leaks, RepeatedFaceSwapsWithoutASourceFace) {
    TempDir models, work;
    models.put_model("frame_jobs_detector_no_faces_scrfd.onnx", "scrfd_2.5g.onnx");
    models.put_model("recognizer_pooled_projection.onnx", "arcface_w600k_r50.onnx");
    models.put_model("swapper_tint_uniface.onnx", "uniface_256.onnx");
    kxt::capture_stderr([&] { ASSERT_EQ(kestrix_init(models.path.c_str()), 0); });
    const std::string in = work / "in.png", out = work / "out.png";
    save(flat(8, 8, kBlue), in);
    expect_no_growth(growth([&] { return face_swap(in.c_str(), in.c_str(), out.c_str()) == -1; }));
    EXPECT_STREQ(kestrix_get_error(), "No face detected in source image");
    kestrix_shutdown();
}
