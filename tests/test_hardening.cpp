// Hardening: damaged image files, malformed models and long runs of failing calls, through the
// image loader, every model module and every public job. Each call must fail cleanly (-1, no
// faces or null, with the module's line and the engine's text), leave the engine working for
// the next call, and keep no memory.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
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

// A field of /proc/self/status in kB ("VmRSS", "VmHWM", "VmPeak"); -1 when absent.
long status_kb(const char *field) {
    std::ifstream f("/proc/self/status");
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(f, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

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

// Copies with one byte changed: every header byte, then a stride through the rest.
std::vector<std::string> flips(const std::string &bytes) {
    std::vector<std::string> out;
    for (size_t i = 0; i < bytes.size(); i += i < 64 ? 1 : 7)
        for (uint8_t x : {0x01, 0x80, 0xFF}) {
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

// The first image kx_image_load refuses for `bytes`, written to `path`.
bool load_refused(const std::string &path, const std::string &bytes) {
    kxt::write_file(path, bytes);
    kxt::Image im(kx_image_load(path.c_str()));
    return !im;
}

// ---- scenes ----------------------------------------------------------------------------------

constexpr int kScene = 640;         // the detector's input side: one source pixel per cell pixel
constexpr int kPatch = 8;           // a blue 8 x 8 patch fills one stride-8 cell: one face
constexpr int kPatchAt = 320;

const uint8_t kBlue[3] = {0, 0, 255};
const uint8_t kBlack[3] = {0, 0, 0};

// A frame with one face (the fixture detector's blue patch) on a smooth background dark enough
// (every byte below 76) that no other cell reaches the detector score 0.3.
kxt::Image face_scene(int side = kScene) {
    return kxt::make_image(side, side, [](int x, int y, int c) {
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

bool same_pixels(const kxt::Image &a, const kxt::Image &b) {
    return a && b && a->width == b->width && a->height == b->height &&
           std::equal(a->data, a->data + (size_t)a->width * a->height * 3, b->data);
}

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
    bool thin;            // also fed 1 x N and N x 1 frames full of faces (32 per frame)
    int (*run)(const Paths &, const std::string &image);
};

const JobCase JOBS[] = {
    {"face_swap source", "Failed to load source image: %s", "No face detected in source image", 0, false, true,
     [](const Paths &p, const std::string &im) { return face_swap(im.c_str(), p.face.c_str(), p.out.c_str()); }},
    {"face_swap target", "Failed to load target image: %s", "No face detected in target image", 1, false, true,
     [](const Paths &p, const std::string &im) { return face_swap(p.face.c_str(), im.c_str(), p.out.c_str()); }},
    {"face_blend source", "Failed to load source image: %s", "No face detected in source image", 0, false, false,
     [](const Paths &p, const std::string &im) { return face_blend(im.c_str(), p.face.c_str(), p.out.c_str()); }},
    {"face_blend target", "Failed to load target image: %s", "No face detected in target image", 1, false, false,
     [](const Paths &p, const std::string &im) { return face_blend(p.face.c_str(), im.c_str(), p.out.c_str()); }},
    {"face_enhance", "Failed to load image: %s", "No face detected in image", 1, false, true,
     [](const Paths &p, const std::string &im) { return face_enhance(im.c_str(), p.out.c_str()); }},
    {"frame_colorize", "Failed to load image: %s", nullptr, 1, false, true,
     [](const Paths &p, const std::string &im) { return frame_colorize(im.c_str(), p.out.c_str(), 70.0f); }},
    {"frame_upscale", "Failed to load image: %s", nullptr, 2, false, true,
     [](const Paths &p, const std::string &im) { return frame_upscale(im.c_str(), p.out.c_str(), 2, 60.0f); }},
    {"face_swap_video_init", "Failed to load source image: %s", "No face detected in source image", 0, false, false,
     [](const Paths &p, const std::string &im) {
         const int rc = face_swap_video_init(im.c_str());
         // The engine keeps working: a session cached from a good source still swaps.
         if (rc == 0 && face_swap_video_frame(p.face.c_str(), p.out.c_str()) != 0) return -2;
         return rc;
     }},
    {"face_swap_video_frame", "Failed to load frame: %s", nullptr, 1, false, false,
     [](const Paths &p, const std::string &im) {
         if (face_swap_video_init(p.face.c_str()) != 0) return -2;
         return face_swap_video_frame(im.c_str(), p.out.c_str());
     }},
    {"face_swap_video_dir", "1 frames failed to process", nullptr, 1, true, false,
     [](const Paths &p, const std::string &im) {
         frames_holding(p, im);
         if (face_swap_video_init(p.face.c_str()) != 0) return -2;
         return face_swap_video_dir(p.frames.c_str(), p.done.c_str(), 1);
     }},
    {"frame_process_video_dir enhance", "1 frames failed to process", nullptr, 1, true, false,
     [](const Paths &p, const std::string &im) {
         frames_holding(p, im);
         return frame_process_video_dir(p.frames.c_str(), p.done.c_str(), 0, 2, 100.0f);
     }},
    {"frame_process_video_dir colorize", "1 frames failed to process", nullptr, 1, true, false,
     [](const Paths &p, const std::string &im) {
         frames_holding(p, im);
         return frame_process_video_dir(p.frames.c_str(), p.done.c_str(), 1, 2, 50.0f);
     }},
    {"frame_process_video_dir upscale", "1 frames failed to process", nullptr, 4, true, true,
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
        if (s.lossless) EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), im->data));

        for (const std::string &cut : truncations(s.bytes)) {
            kxt::write_file(path, cut);
            kxt::Image d(kx_image_load(path.c_str()));
            // A file cut inside its header never decodes; PNG and PNM never decode without
            // all of their pixel data. (The other decoders fill missing pixels in.)
            const bool must_fail = cut.size() <= kHeaderCut ||
                                   (s.strict_tail >= 0 && cut.size() < s.bytes.size() - (size_t)s.strict_tail);
            if (must_fail) EXPECT_FALSE(d) << "cut at " << cut.size();
            if (d) EXPECT_TRUE(sound_image(d.get())) << "cut at " << cut.size();
        }
        for (const std::string &flip : flips(s.bytes)) {
            kxt::write_file(path, flip);
            // A changed size field can claim a frame of up to 2^31 bytes that decodes (as
            // zeros) within the contract but for seconds: only claims of a test's size load.
            int w = 0, h = 0, c = 0;
            if (stbi_info(path.c_str(), &w, &h, &c) && llabs((int64_t)w * h) > kMaxFlipPixels) continue;
            kxt::Image d(kx_image_load(path.c_str()));
            if (d) EXPECT_TRUE(sound_image(d.get()));
        }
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
            EXPECT_EQ(std::string(kestrix_get_error()), with_path(job.error, image)) << image;
            EXPECT_FALSE(fs::exists(output_of(job))) << image;
        }
        EXPECT_EQ(run(job, p.face), 0) << kestrix_get_error();
        kxt::Image result = load(output_of(job));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->width, kScene * std::max(job.out_scale, 1));
    }
}

TEST_F(Jobs, OnePixelWideFramesGoThroughEveryJob) {
    // Blue everywhere is a face in every detector cell; black is none. Every job takes the 1 x 1
    // frames; the thin frames full of faces go through the jobs with a per-face path of their own.
    const struct { int w, h; } sizes[] = {{1, 1}, {1, 300}, {300, 1}};
    for (const auto &sz : sizes)
        for (const uint8_t *colour : {kBlue, kBlack}) {
            const bool faces = colour == kBlue;
            const std::string tiny = work / "tiny.png";
            save(flat(sz.w, sz.h, colour), tiny);
            for (const JobCase &job : JOBS) {
                if (faces && !job.thin && sz.w * sz.h > 1) continue;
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
