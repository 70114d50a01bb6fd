// Image files through the codecs: exact and lossy round trips, PNG colour types, EXIF
// orientation, output quality, saves that never destroy the old file, and load errors that say why.
#include <fcntl.h>
#include <spng.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "test_util.h"

namespace {

using kxt::Image;
using kxt::TempDir;
namespace fs = kxt::fs;

// Appends the low n bytes of v, highest byte first: be(s, 0x0112, 2) appends 01 12. v has 32 bits,
// so n may be at most 4.
void be(std::string &s, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) s.push_back((char)((v >> (8 * i)) & 0xFF));
}
// The mirror of be, lowest byte first: le(s, 66, 4) appends 42 00 00 00.
void le(std::string &s, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back((char)((v >> (8 * i)) & 0xFF));
}

// Names only, without descending into subdirectories. The set removes the arbitrary order of the
// directory iterator, so two snapshots compare directly; a changed file content does not show here
// and needs its own check.
std::set<std::string> entries(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Walks both buffers with the size of `a`, three bytes a pixel, so callers assert equal dimensions
// first. Identical images would divide by zero and give 99 instead; a mean squared error of 1
// gives about 48.1 dB.
double psnr(const kx_image *a, const kx_image *b) {
    const size_t n = (size_t)a->width * a->height * 3;
    double se = 0;
    for (size_t i = 0; i < n; ++i) se += ((double)a->data[i] - b->data[i]) * ((double)a->data[i] - b->data[i]);
    return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (se / (double)n));
}

// The fixed seed makes the same picture on each run, and a different seed a different one. The
// shift keeps the top byte of each 32-bit draw, a value from 0 to 255.
Image noise(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    return kxt::make_image(w, h, [&](int, int, int) { return (int)(rng() >> 24); });
}

// A PNG written by libspng from raw big-endian samples of the given colour type and depth.
std::string png_file(int w, int h, int colour_type, int depth, const std::vector<uint8_t> &raw,
                     const std::vector<spng_plte_entry> &palette = {}) {
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    // The struct wants the bit depth before the colour type, the reverse of this function's
    // parameters. The three zeros are the compression and filter methods and no interlacing.
    spng_ihdr ihdr = {(uint32_t)w, (uint32_t)h, (uint8_t)depth, (uint8_t)colour_type, 0, 0, 0};
    EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
    // Only an indexed image brings a palette. It has to be set before the pixels are encoded,
    // because its chunk precedes them in the file, and it may hold at most 256 entries.
    if (!palette.empty()) {
        spng_plte plte = {};
        plte.n_entries = (uint32_t)palette.size();
        for (size_t i = 0; i < palette.size(); ++i) plte.entries[i] = palette[i];
        EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
    }
    // The raw format means the samples go in as the PNG stores them, so 16-bit values must already
    // be big-endian and raw must have exactly the size of the image. Finalizing writes the end
    // chunk along with the pixels.
    EXPECT_EQ(spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE), 0);
    size_t size = 0;
    int err = 0;
    // The encoder hands the buffer over to the caller, so it is copied into the string and then
    // freed here, apart from the context.
    void *buf = spng_get_png_buffer(ctx, &size, &err);
    std::string out(static_cast<char *>(buf), size);
    free(buf);
    spng_ctx_free(ctx);
    return out;
}

// The Image takes ownership of the loaded picture. A failed load gives an empty Image, and the
// callers then read the reason from kx_image_error.
Image load(const std::string &path) { return Image(kx_image_load(path.c_str())); }

// Sixteen-bit samples must come out as their high byte, not as a rounded rescale: 0xFE10 is
// expected as 0xFE, whereas 65040 / 257 would round to 0xFD.
TEST(ImageFiles, PngColourTypesLoadAsEightBitRgb) {
    // Two pixels per file; every expected value is what the file says at 8 bits, alpha dropped.
    const struct {
        const char *name;
        int colour_type, depth;
        std::vector<uint8_t> raw;
        std::vector<uint8_t> rgb;
    } cases[] = {
        {"rgb8", SPNG_COLOR_TYPE_TRUECOLOR, 8, {10, 20, 30, 200, 150, 100}, {10, 20, 30, 200, 150, 100}},
        {"rgb16", SPNG_COLOR_TYPE_TRUECOLOR, 16, {0x12, 0x05, 0x80, 0x00, 0xFE, 0x10, 0x00, 0x00, 0xFF, 0xFF, 0x41, 0x20},
         {0x12, 0x80, 0xFE, 0x00, 0xFF, 0x41}},
        {"grey8", SPNG_COLOR_TYPE_GRAYSCALE, 8, {7, 240}, {7, 7, 7, 240, 240, 240}},
        {"grey16", SPNG_COLOR_TYPE_GRAYSCALE, 16, {0x33, 0x01, 0xC0, 0x22}, {0x33, 0x33, 0x33, 0xC0, 0xC0, 0xC0}},
        {"grey-alpha", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, {90, 0, 160, 255}, {90, 90, 90, 160, 160, 160}},
        {"rgba8", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {10, 20, 30, 0, 40, 50, 60, 255}, {10, 20, 30, 40, 50, 60}},
        {"rgba16", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16,
         {0x10, 0, 0x20, 0, 0x30, 0, 0, 0, 0xA0, 0x7F, 0xB0, 0, 0xC0, 0, 0xFF, 0xFF}, {0x10, 0x20, 0x30, 0xA0, 0xB0, 0xC0}},
        {"palette", SPNG_COLOR_TYPE_INDEXED, 8, {1, 0}, {5, 6, 7, 250, 128, 3}},
    };
    TempDir dir;
    for (const auto &c : cases) {
        // The entries stand in the opposite order to the expected pixels: the raw indices 1, 0
        // must select {5, 6, 7} and then {250, 128, 3}. A loader that passed the indices or the
        // palette straight through would fail.
        const std::vector<spng_plte_entry> palette =
            c.colour_type == SPNG_COLOR_TYPE_INDEXED ? std::vector<spng_plte_entry>{{250, 128, 3, 0}, {5, 6, 7, 0}}
                                                     : std::vector<spng_plte_entry>{};
        kxt::write_file(dir / "p.png", png_file(2, 1, c.colour_type, c.depth, c.raw, palette));
        Image im = load(dir / "p.png");
        ASSERT_TRUE(im) << c.name << ": " << kx_image_error();
        EXPECT_EQ(im->width, 2) << c.name;
        EXPECT_EQ(im->height, 1) << c.name;
        EXPECT_EQ(im->channels, 3) << c.name;
        // Six bytes are two pixels of three channels. The alpha cases have a pixel with alpha 0
        // whose colour must survive, so {90, 0} gives 90, 90, 90: alpha is dropped and not
        // blended.
        EXPECT_EQ(std::vector<uint8_t>(im->data, im->data + 6), c.rgb) << c.name;
    }
}

TEST(ImageFiles, PngRoundTripIsExactAndWebpAndJpegKeepThePicture) {
    TempDir dir;
    Image im = noise(301, 97, 3);  // odd sizes: no row or block padding hides a fault
    ASSERT_EQ(kx_image_save(im.get(), (dir / "n.png").c_str()), 0) << kx_image_error();
    Image back = load(dir / "n.png");
    ASSERT_TRUE(back);
    ASSERT_EQ(back->width, 301);
    EXPECT_EQ(memcmp(back->data, im->data, (size_t)301 * 97 * 3), 0);

    // Stands after the PNG part because only the lossy half below needs the sample photo.
    KXT_REQUIRE_DATA();
    Image photo = load(kxt::data("sample_01.jpg"));
    ASSERT_TRUE(photo) << kx_image_error();
    for (const char *name : {"p.jpg", "p.webp"}) {
        ASSERT_EQ(kx_image_save(photo.get(), (dir / name).c_str()), 0) << name << ": " << kx_image_error();
        Image again = load(dir / name);
        ASSERT_TRUE(again) << name;
        // Both dimensions are asserted, not just expected, because psnr indexes both buffers with
        // the size of the first.
        ASSERT_EQ(again->width, photo->width);
        ASSERT_EQ(again->height, photo->height);
        // 38 dB allows a mean squared error of about 10.3, or some 3.2 levels per sample. Noise
        // would not do here, as lossy codecs keep it badly; hence the photo.
        EXPECT_GT(psnr(photo.get(), again.get()), 38.0) << name;
    }
}

// The 64 luminance quantizers of a JPEG file, in file order.
std::vector<int> luma_table(const std::string &jpg) {
    // Hops from segment to segment, starting behind the two-byte start marker. The length field
    // counts itself but not the marker, hence the step of 2 + len: a segment holding one 8-bit
    // table has length 67, so the next begins 69 bytes on. The walk cannot cross scan data, so the
    // table has to come before it; without one the result is empty.
    for (size_t i = 2; i + 4 < jpg.size();) {
        const uint8_t marker = (uint8_t)jpg[i + 1];
        const size_t len = (uint8_t)jpg[i + 2] << 8 | (uint8_t)jpg[i + 3];
        // The byte after the length holds the precision in its high half and the table number in
        // its low half. Zero therefore means table 0 with one byte per entry, which the loop below
        // relies on.
        if (marker == 0xDB && (uint8_t)jpg[i + 4] == 0) {
            std::vector<int> q;
            for (int k = 0; k < 64; ++k) q.push_back((uint8_t)jpg[i + 5 + k]);
            return q;
        }
        i += 2 + len;
    }
    return {};
}

// Luma sampling factors of the frame header (0x22: chroma at half size both ways).
int luma_sampling(const std::string &jpg) {
    // From the marker, the bytes are: marker 2, length 2, precision 1, height 2, width 2,
    // component count 1, then the first component's id and its sampling factors at offset 11.
    // Without a baseline frame header the result is -1.
    const size_t sof = jpg.find("\xFF\xC0");
    return sof == std::string::npos ? -1 : (uint8_t)jpg[sof + 11];
}

TEST(ImageFiles, JpegQualityFollowsTheSetting) {
    // The standard luminance table scaled the usual way: quality q >= 50 scales by 2 - q / 50.
    const int base[64] = {16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40, 26, 24, 22, 22, 24,
                          49, 35, 37, 29, 40, 58, 51, 61, 60, 57, 51, 56, 55, 64, 72, 92, 78, 64, 68, 87, 69,
                          55, 56, 80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92,
                          101, 103, 99};
    // For quality 95 the factor is 10, so 16 becomes (160 + 50) / 100 = 2; at 50 the factor is 100
    // and the table is unchanged. The formula holds only from 50 upwards, which is why no case
    // expects a lower quality. A quantizer may not be 0, hence the floor of 1.
    auto scaled = [&](int quality) {
        std::multiset<int> q;
        for (int v : base) q.insert(std::max(1, (v * (200 - 2 * quality) + 50) / 100));
        return q;
    };
    TempDir dir;
    Image im = noise(64, 48, 9);
    // The quality is a global setting, so this also checks that no earlier test left it changed.
    ASSERT_EQ(kx_get_image_quality(), 95);
    // The order matters: 0 and 101 are refused and must leave the 50 set just before them in
    // force. The last case returns to 95 after 80.
    const struct { int set, expect; } cases[] = {{95, 95}, {50, 50}, {0, 50}, {101, 50}, {80, 80}, {95, 95}};
    for (const auto &c : cases) {
        kestrix_set_image_quality(c.set);  // out-of-range values keep the current quality
        EXPECT_EQ(kx_get_image_quality(), c.expect);
        ASSERT_EQ(kx_image_save(im.get(), (dir / "q.jpg").c_str()), 0);
        const std::string jpg = kxt::read_file(dir / "q.jpg");
        const std::vector<int> table = luma_table(jpg);
        // Compared as multisets, so the order in which the file stores the quantizers plays no
        // part. An empty table, meaning none was found, fails too.
        EXPECT_EQ(std::multiset<int>(table.begin(), table.end()), scaled(c.expect)) << c.set;
        EXPECT_EQ(luma_sampling(jpg), 0x22) << c.set;
    }
    // WebP follows the same setting: a lower quality gives a smaller file.
    kestrix_set_image_quality(30);
    ASSERT_EQ(kx_image_save(im.get(), (dir / "low.webp").c_str()), 0);
    // Needed for the larger file and also puts back the quality that the start of this test
    // asserts.
    kestrix_set_image_quality(95);
    ASSERT_EQ(kx_image_save(im.get(), (dir / "high.webp").c_str()), 0);
    // Demands a clear gap and not just any difference: the low file times 1.5 must still be
    // smaller than the high one.
    EXPECT_LT(fs::file_size(dir / "low.webp") * 3 / 2, fs::file_size(dir / "high.webp"));
}

// The upright picture: four flat quadrants, wider than tall.
constexpr int kUprightW = 64, kUprightH = 32;
// The colours lie far apart, so a quadrant in the wrong place misses the tolerance of 12 used
// below in at least one channel, while JPEG loss stays within it.
const uint8_t kQuadrant[4][3] = {{230, 30, 30}, {30, 220, 30}, {30, 30, 230}, {240, 240, 240}};
// Numbers the quadrants row by row: 0 and 1 on top, 2 and 3 below. In a 64 x 32 picture, (40, 20)
// gives 2 + 1 = 3. The check of the loaded pixels takes q apart again with q % 2 and q / 2.
int quadrant(int x, int y, int w, int h) { return (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0); }

// The four basic moves, written out on their own (not through the loader's table).
Image moved(const kx_image *s, const char *how) {
    const int w = s->width, h = s->height;
    // A quarter turn swaps width and height; the flips keep them.
    const bool turn = strcmp(how, "cw") == 0 || strcmp(how, "ccw") == 0;
    Image out(kx_image_create(turn ? h : w, turn ? w : h, 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // (x, y) is the source and (ox, oy) the destination. Each move maps the pixels one to
            // one, so the whole output gets written. An unknown name would give a plain copy.
            int ox = x, oy = y;
            // For a 64 x 32 source the output is 32 x 64: the top left pixel (0, 0) goes to (31,
            // 0) and the top right one (63, 0) to (31, 63).
            if (strcmp(how, "cw") == 0) { ox = h - 1 - y; oy = x; }       // top row becomes the right column
            else if (strcmp(how, "ccw") == 0) { ox = y; oy = w - 1 - x; } // top row becomes the left column
            else if (strcmp(how, "flip_h") == 0) ox = w - 1 - x;
            else if (strcmp(how, "flip_v") == 0) oy = h - 1 - y;
            // The destination row uses out->width, which after a turn is the source's height;
            // using w there would scatter the rows.
            memcpy(out->data + ((size_t)oy * out->width + ox) * 3, s->data + ((size_t)y * w + x) * 3, 3);
        }
    return out;
}

// `jpg` with an EXIF segment holding `orientation` right after its start marker.
std::string with_exif(const std::string &jpg, int orientation, bool big_endian, uint32_t ifd_offset = 8) {
    // The two letters declare the byte order, and put writes everything after them in that same
    // order.
    std::string tiff = big_endian ? "MM" : "II";
    auto put = [&](uint32_t v, int n) { big_endian ? be(tiff, v, n) : le(tiff, v, n); };
    put(42, 2);
    // The offset counts from the start of this TIFF block. Its header has 2 + 2 + 4 = 8 bytes, so
    // the default of 8 points right behind it; another value leaves the directory where it is and
    // only makes the pointer wrong.
    put(ifd_offset, 4);
    put(1, 2);  // one entry: orientation, a single short
    put(0x0112, 2);
    put(3, 2);
    put(1, 4);
    // The value field is four bytes wide and a short occupies its first two in either byte order,
    // so the padding always follows the value. Writing it as one 4-byte number would put a
    // big-endian orientation in the wrong half.
    put((uint32_t)orientation, 2);
    put(0, 2);
    put(0, 4);  // no next directory
    std::string app1 = "\xFF\xE1";
    // JPEG lengths are big-endian whatever order the TIFF block uses, and count their own two
    // bytes but not the marker. With the 26-byte block built above that is 2 + 6 + 26 = 34.
    be(app1, (uint32_t)(2 + 6 + tiff.size()), 2);
    // The explicit length 6 keeps the two zero bytes; built from the bare literal, the string
    // would end after "Exif".
    app1 += std::string("Exif\0\0", 6) + tiff;
    return jpg.substr(0, 2) + app1 + jpg.substr(2);
}

TEST(ImageFiles, ExifOrientedJpegsLoadUpright) {
    Image upright = kxt::make_image(kUprightW, kUprightH, [](int x, int y, int c) {
        return kQuadrant[quadrant(x, y, kUprightW, kUprightH)][c];
    });
    // What a camera stores for each orientation: the upright picture moved the opposite way.
    const struct { int orientation; std::vector<const char *> stored_by; } cases[] = {
        {1, {}}, {2, {"flip_h"}}, {3, {"cw", "cw"}}, {4, {"flip_v"}},
        {5, {"cw", "flip_h"}}, {6, {"ccw"}}, {7, {"ccw", "flip_h"}}, {8, {"cw"}},
    };
    TempDir dir;
    for (bool big : {false, true})
        for (const auto &c : cases) {
            Image stored(kx_image_clone(upright.get()));
            // The moves apply from left to right, and each reads the old picture before the
            // assignment replaces it. For orientation 5, "cw" sends (x, y) to (h - 1 - y, x) and
            // "flip_h" then to (y, x), which swaps rows and columns.
            for (const char *how : c.stored_by) stored = moved(stored.get(), how);
            ASSERT_EQ(kx_image_save(stored.get(), (dir / "plain.jpg").c_str()), 0);
            kxt::write_file(dir / "exif.jpg", with_exif(kxt::read_file(dir / "plain.jpg"), c.orientation, big));
            Image im = load(dir / "exif.jpg");
            ASSERT_TRUE(im) << c.orientation << ": " << kx_image_error();
            // Orientations 5 to 8 are stored as 32 x 64, so a loader that ignores the tag fails
            // here already; 2 to 4 keep the size and only the colours below tell them apart.
            ASSERT_EQ(im->width, kUprightW) << c.orientation;
            ASSERT_EQ(im->height, kUprightH) << c.orientation;
            for (int q = 0; q < 4; ++q) {  // the middle of each quadrant has its colour
                // For q = 3 this is x = 32 + 16 = 48 and y = 16 + 8 = 24. Staying clear of the
                // quadrant borders avoids the colours that JPEG mixes there.
                const int x = (q % 2) * kUprightW / 2 + kUprightW / 4, y = (q / 2) * kUprightH / 2 + kUprightH / 4;
                const uint8_t *p = im->data + ((size_t)y * kUprightW + x) * 3;
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(p[ch], kQuadrant[q][ch], 12) << "orientation " << c.orientation << " quadrant " << q;
            }
        }
    // A directory offset beyond the segment is no orientation at all: the pixels stay as stored.
    Image turned = moved(upright.get(), "cw");
    ASSERT_EQ(kx_image_save(turned.get(), (dir / "plain.jpg").c_str()), 0);
    // The tag still says 6, but offset 4000 lies far outside the 26-byte block. If it were
    // followed anyway, the 32 x 64 picture would be turned to width 64, so the width alone decides
    // below.
    kxt::write_file(dir / "bad.jpg", with_exif(kxt::read_file(dir / "plain.jpg"), 6, false, 4000));
    Image im = load(dir / "bad.jpg");
    ASSERT_TRUE(im);
    EXPECT_EQ(im->width, kUprightH);
}

// ---- saves -------------------------------------------------------------------------------------

bool is_root() { return geteuid() == 0; }

// A tmpfs of `kb` kilobytes mounted on a fresh directory, unmounted by the destructor.
struct SmallFs {
    TempDir dir;
    bool mounted = false;
    explicit SmallFs(int kb) {
        const std::string opts = "size=" + std::to_string(kb) + "k";
        // Mounting fails without the privilege for it. The constructor does not report that, so
        // users must check `mounted` before they rely on the size limit.
        mounted = mount("tmpfs", dir.path.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    ~SmallFs() {
        // Runs before the member `dir` is destroyed, so the mount is off the directory by then.
        // MNT_DETACH takes it out of the tree even while something still has a file open on it.
        if (mounted) umount2(dir.path.c_str(), MNT_DETACH);
    }
    bool remount_read_only() {
        // Changes the flags of the existing mount, so files written before stay readable. Whatever
        // a test needs in there has to be written first.
        return mount("tmpfs", dir.path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
};

TEST(ImageFiles, SaveOntoAFullFileSystemKeepsTheOldFile) {
    if (!is_root()) GTEST_SKIP() << "mounting a small file system needs root";
    SmallFs small(256);
    ASSERT_TRUE(small.mounted);
    const std::string target = small.dir / "frame.png";
    Image old_image = noise(16, 16, 1);
    ASSERT_EQ(kx_image_save(old_image.get(), target.c_str()), 0);
    const std::string old_bytes = kxt::read_file(target);
    {  // the rest of the space taken, but for a few kilobytes
        std::ofstream filler(small.dir / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        // The flush after each block lets file_size see the growth. The loop ends once the filler
        // shows 240 KB, or on a failed write, which leaves at most 16 KB of the 256, far too
        // little for the noise image below.
        while (filler.write(block.data(), (std::streamsize)block.size()) && fs::file_size(small.dir / "filler") < 240 * 1024) {
            filler.flush();
        }
    }
    // Taken after the filler exists, so the only differences it can show come from the failed
    // saves.
    const std::set<std::string> before = entries(small.dir.path);
    Image big = noise(200, 200, 2);  // 120 KB of noise: incompressible
    for (const char *name : {"frame.png", "new.png", "frame.jpg"}) {
        const std::string path = small.dir / name;
        // frame.png is there already and must stay; the other two are new and must not appear, not
        // even as a partial file.
        const bool existed = fs::exists(path);
        EXPECT_EQ(kx_image_save(big.get(), path.c_str()), -1) << name;
        EXPECT_NE(std::string(kx_image_error()).find("No space left on device"), std::string::npos) << kx_image_error();
        EXPECT_EQ(fs::exists(path), existed) << name;
    }
    EXPECT_EQ(kxt::read_file(target), old_bytes);
    EXPECT_EQ(entries(small.dir.path), before);  // no temporary file left behind
}

TEST(ImageFiles, SaveFailuresLeaveTheDirectoryAsItWas) {
    Image im = noise(32, 32, 4);
    const struct {
        const char *what;
        // Runs in the fresh directory of its case and before the snapshot, so the FIFO or
        // subdirectory it makes counts as part of the state to preserve.
        std::function<std::string(const TempDir &)> setup;  // returns the output path
        const char *cause;
    } cases[] = {
        {"/dev/full", [](const TempDir &) { return std::string("/dev/full"); }, "write failed: No space left on device"},
        {"a FIFO without reader",
         [](const TempDir &d) {
             mkfifo((d / "pipe.png").c_str(), 0644);
             return d / "pipe.png";
         },
         "FIFO has no reader"},
        {"a directory",
         [](const TempDir &d) {
             fs::create_directory(d.path / "sub.png");
             return d / "sub.png";
         },
         "is a directory"},
        {"a missing directory", [](const TempDir &d) { return d / "absent/out.png"; },
         "cannot create a file in its directory: No such file or directory"},
        {"a frame too wide for WebP",
         [](const TempDir &d) { return d / "wide.webp"; }, "WebP holds at most 16383 x 16383 pixels"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        kxt::write_file(dir / "keep.png", "old bytes");
        const std::string path = c.setup(dir);
        const std::set<std::string> before = entries(dir.path);
        // The label selects the image: the case whose text contains "WebP" gets one 16384 pixels
        // wide, just over the limit of 16383. Rewording that label without the word would make the
        // case save the small image.
        const bool wide = strstr(c.what, "WebP") != nullptr;
        Image wide_image(wide ? kx_image_create(16384, 1, 3) : nullptr);
        EXPECT_EQ(kx_image_save(wide ? wide_image.get() : im.get(), path.c_str()), -1) << c.what;
        EXPECT_STREQ(kx_image_error(), c.cause) << c.what;
        EXPECT_EQ(entries(dir.path), before) << c.what;
        EXPECT_EQ(kxt::read_file(dir / "keep.png"), "old bytes") << c.what;
    }
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    // Had a save put a finished file in the place of the path, the device node would now be a
    // regular file, which can really happen when the test runs as root.
    EXPECT_TRUE(S_ISCHR(st.st_mode));  // written in place, never renamed over
}

TEST(ImageFiles, SaveIntoAReadOnlyDirectoryFailsCleanly) {
    Image im = noise(8, 8, 5);
    std::unique_ptr<SmallFs> ro;
    TempDir plain;
    fs::path dir = plain.path;
    kxt::write_file((dir / "old.png").string(), "old bytes");
    if (is_root()) {  // root writes into any directory: a read-only mount stops it
        ro.reset(new SmallFs(64));
        if (!ro->mounted) GTEST_SKIP() << "cannot mount a tmpfs";
        dir = ro->dir.path;
        // Written before the remount, since nothing can be created in there afterwards. From here
        // on `dir` names the mount and `plain` is no longer used.
        kxt::write_file((dir / "old.png").string(), "old bytes");
        ASSERT_TRUE(ro->remount_read_only());
    } else {
        // Without the write bit, files can still be listed and read but none created, renamed or
        // removed, while old.png itself keeps its own mode.
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const std::string cause = is_root() ? "Read-only file system" : "Permission denied";
    for (const char *name : {"old.png", "new.jpg"}) {
        EXPECT_EQ(kx_image_save(im.get(), (dir / name).c_str()), -1) << name;
        // The same message for old.png as for a new name shows that a save creates a new file
        // beside the target even when the target exists.
        EXPECT_EQ(kx_image_error(), "cannot create a file in its directory: " + cause) << name;
    }
    EXPECT_EQ(kxt::read_file((dir / "old.png").string()), "old bytes");
    EXPECT_EQ(entries(dir), std::set<std::string>{"old.png"});
    // Gives the write permission back so that the directory's contents can be removed again.
    if (!is_root()) fs::permissions(dir, fs::perms::owner_all);
}

TEST(ImageFiles, SaveReplacesFilesAndLinksAndFeedsAFifoReader) {
    TempDir dir;
    Image im = noise(20, 10, 6);
    // A regular file keeps its mode; a link is replaced by the file, its target left alone.
    kxt::write_file(dir / "old.png", "old bytes");
    // 0640 differs from what a newly created file would commonly get, so a replacement that did
    // not take over the old mode shows up in the permission check below.
    chmod((dir / "old.png").c_str(), 0640);
    kxt::write_file(dir / "elsewhere.png", "linked bytes");
    fs::create_symlink(dir / "elsewhere.png", dir.path / "link.png");
    for (const char *name : {"old.png", "link.png"}) ASSERT_EQ(kx_image_save(im.get(), (dir / name).c_str()), 0) << name;
    EXPECT_EQ(fs::status(dir.path / "old.png").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_FALSE(fs::is_symlink(dir.path / "link.png"));
    EXPECT_EQ(kxt::read_file(dir / "elsewhere.png"), "linked bytes");
    for (const char *name : {"old.png", "link.png"}) {
        Image back = load(dir / name);
        ASSERT_TRUE(back) << name;
        EXPECT_EQ(memcmp(back->data, im->data, 20 * 10 * 3), 0) << name;
    }
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"old.png", "link.png", "elsewhere.png"}));

    // A FIFO with a reader is written in place, every byte.
    ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0644), 0);
    std::string got;
    // Opening a FIFO for reading blocks until a writer opens it, so the reader needs a thread of
    // its own.
    std::thread reader([&] { got = kxt::read_file(dir / "pipe.png"); });
    int rc = -1;
    // A save before the reader has opened the pipe fails for lack of a reader, so it is tried up
    // to 200 times, 10 ms apart, about two seconds in all.
    for (int i = 0; i < 200 && rc != 0; ++i) {  // until the reader has the pipe open
        rc = kx_image_save(im.get(), (dir / "pipe.png").c_str());
        if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rc, 0) << kx_image_error();
    if (rc != 0) {  // release the reader
        // Opening the write end lets the reader's blocked open return, and closing it gives end of
        // file. Without this the join below would wait forever after a failed save.
        int fd = open((dir / "pipe.png").c_str(), O_WRONLY);
        close(fd);
    }
    // Has to come before `got` is read, since the thread writes it.
    reader.join();
    // old.png was saved from the same image at the same settings, so its bytes are exactly what
    // the pipe should have carried.
    EXPECT_EQ(got, kxt::read_file(dir / "old.png"));
    EXPECT_TRUE(fs::is_fifo(dir.path / "pipe.png"));
}

// ---- load errors ---------------------------------------------------------------------------

using kxt::status_kb;

// A small JPEG whose frame header claims `w` x `h`.
std::string jpeg_claiming(const std::string &jpg, uint16_t w, uint16_t h) {
    std::string s = jpg;
    // The frame header must be a baseline one. Height comes before width, both big-endian: 26000
    // is stored as 65 90. Only the claim changes; the compressed data stays that of the small
    // picture.
    const size_t sof = s.find("\xFF\xC0");
    s[sof + 5] = (char)(h >> 8);
    s[sof + 6] = (char)(h & 0xFF);
    s[sof + 7] = (char)(w >> 8);
    s[sof + 8] = (char)(w & 0xFF);
    return s;
}

// A 66-byte BMP: file and info headers claiming `w` x `h` at 24 bits, then 12 pixel bytes.
std::string bmp_claiming(uint32_t w, uint32_t h) {
    // Sizes must add up: 14 bytes of file header and 40 of info header put the pixels at offset
    // 54, and 12 pixel bytes make 66. So only the claimed dimensions are out of proportion.
    std::string s = "BM";
    le(s, 66, 4);
    le(s, 0, 4);
    le(s, 54, 4);
    le(s, 40, 4);
    le(s, w, 4);
    le(s, h, 4);
    le(s, 1, 2);
    le(s, 24, 2);
    le(s, 0, 4);
    le(s, 12, 4);
    le(s, 2835, 4);
    le(s, 2835, 4);
    le(s, 0, 4);
    le(s, 0, 4);
    s.append(12, '\x7f');
    return s;
}

TEST(ImageFiles, BadFilesFailWithTheirCause) {
    TempDir dir;
    Image im = noise(64, 48, 7);
    for (const char *name : {"good.jpg", "good.png", "good.webp"})
        ASSERT_EQ(kx_image_save(im.get(), (dir / name).c_str()), 0);
    const std::string jpg = kxt::read_file(dir / "good.jpg"), png = kxt::read_file(dir / "good.png"),
                      webp = kxt::read_file(dir / "good.webp");
    std::string corrupt_jpg = jpg, corrupt_png = png;
    for (size_t i = jpg.size() / 2; i < jpg.size() / 2 + 40; ++i) corrupt_jpg[i] = (char)0xFF;  // markers in the scan
    // Flips a single bit and keeps the length, so the damage shows only through the format's
    // checksums or the decompression, not as a short file.
    corrupt_png[png.size() / 2] ^= 0x40;  // a changed byte inside the compressed pixels
    std::string huge_jpg = jpeg_claiming(jpg, 26000, 26000);
    const std::string huge_bmp = bmp_claiming(30000, 30000);
    ASSERT_EQ(huge_bmp.size(), 66u);

    const struct { const char *name; std::string bytes; const char *cause; } files[] = {
        {"cut.jpg", jpg.substr(0, jpg.size() * 2 / 3), "truncated or corrupt JPEG data (Premature end of JPEG file)"},
        {"bad.jpg", corrupt_jpg, "truncated or corrupt JPEG data"},
        {"cut.png", png.substr(0, png.size() - 20), "truncated or corrupt PNG data"},
        {"bad.png", corrupt_png, "truncated or corrupt PNG data"},
        {"cut.webp", webp.substr(0, webp.size() / 2), "truncated or corrupt WebP data"},
        {"huge.jpg", huge_jpg, "too large: 26000 x 26000 pixels (limit 268435456; see kestrix_set_max_image_pixels)"},
        {"huge.bmp", huge_bmp, "too large: 30000 x 30000 pixels (limit 268435456; see kestrix_set_max_image_pixels)"},
        {"text.png", "not an image at all\n", "unsupported format"},
        {"empty.png", "", "empty file"},
    };
    // VmHWM is the peak resident memory of the process and does not fall when memory is freed, so
    // the difference below catches even a brief large allocation by a load that then fails.
    const long hwm0 = status_kb("VmHWM");
    for (const auto &f : files) {
        kxt::write_file(dir / f.name, f.bytes);
        EXPECT_EQ(load(dir / f.name), nullptr) << f.name;
        // rfind with position 0 tests for a prefix: the message may go on with the decoder's
        // detail, as the cut.jpg case spells out, but has to begin with the cause.
        EXPECT_EQ(std::string(kx_image_error()).rfind(f.cause, 0), 0u) << f.name << ": " << kx_image_error();
    }
    EXPECT_LT(status_kb("VmHWM") - hwm0, 64 * 1024);  // 26000 x 26000 would take 2 GB

    // Paths that are not readable image files, the FIFO with nobody writing into it.
    fs::create_directory(dir.path / "folder.png");
    ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0644), 0);
    kxt::write_file(dir / "locked.png", png);
    chmod((dir / "locked.png").c_str(), 0);
    struct { std::string path; const char *cause; } paths[] = {
        {dir / "missing.png", "not found"},
        {dir / "folder.png", "is a directory"},
        {dir / "pipe.png", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {dir / "locked.png", "permission denied"},
    };
    for (const auto &p : paths) {
        if (is_root() && p.path == dir / "locked.png") continue;  // root reads any file
        // Loads on another thread, because opening a FIFO without a writer can block for good. The
        // error text is fetched in the same lambda, on the thread that did the load.
        auto result = std::async(std::launch::async, [&] { return kx_image_load(p.path.c_str()) != nullptr ? std::string("loaded") : std::string(kx_image_error()); });
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << p.path << " blocked";
            // O_NONBLOCK keeps this open from hanging in turn: with no reader waiting it fails at
            // once. The release is needed because result.get() below waits for the load however
            // long it takes.
            int fd = open(p.path.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open return
            if (fd >= 0) close(fd);
        }
        EXPECT_EQ(result.get(), p.cause) << p.path;
    }
}

TEST(ImageFiles, ThePixelBudgetIsASetting) {
    TempDir dir;
    Image im = noise(20, 10, 8);
    for (const char *name : {"b.jpg", "b.png", "b.webp", "b.bmp"}) ASSERT_EQ(kx_image_save(im.get(), (dir / name).c_str()), 0);
    EXPECT_EQ(kx_get_max_image_pixels(), int64_t(1) << 28);
    // Each file has 20 x 10 = 200 pixels. They were saved before the budget drops, so the loads
    // alone are tested against it.
    kestrix_set_max_image_pixels(199);  // one pixel short of every file
    for (const char *name : {"b.jpg", "b.png", "b.webp", "b.bmp"}) {
        EXPECT_EQ(load(dir / name), nullptr) << name;
        EXPECT_STREQ(kx_image_error(), "too large: 20 x 10 pixels (limit 199; see kestrix_set_max_image_pixels)") << name;
    }
    kestrix_set_max_image_pixels(0);  // ignored
    EXPECT_EQ(kx_get_max_image_pixels(), 199);
    // The limit is inclusive: exactly 200 pixels must load where 199 refused them.
    kestrix_set_max_image_pixels(200);
    for (const char *name : {"b.jpg", "b.png", "b.webp", "b.bmp"}) EXPECT_TRUE(load(dir / name)) << name;
    // Puts the default back, since the budget is global and later tests load larger pictures.
    kestrix_set_max_image_pixels(int64_t(1) << 28);
}

}  // namespace

// A read ahead hands its image to the first read of the very bytes it decoded within the
// reader's budget, and to nothing else.
TEST(ImageFiles, AReadAheadServesOnlyTheBytesItDecoded) {
    TempDir dir;
    const std::string a = dir / "a.png", b = dir / "b.png";
    Image ia = noise(20, 10, 1), ib = noise(20, 10, 2);
    ASSERT_EQ(kx_image_save(ia.get(), a.c_str()), 0);
    ASSERT_EQ(kx_image_save(ib.get(), b.c_str()), 0);
    const std::string bytes_a = kxt::read_file(a), bytes_b = kxt::read_file(b);
    constexpr int64_t kBudget = 1 << 20;
    // Passes `bytes` as the file's present content, so a test can pretend that a file changed
    // without touching it. An empty Image means that nothing was handed over.
    auto take = [](const std::string &path, const std::string &bytes, int64_t budget) {
        return Image(kx_read_ahead_take(path.c_str(), (const uint8_t *)bytes.data(), bytes.size(), budget));
    };

    ASSERT_EQ(kx_read_ahead_start(a.c_str(), kBudget), 0);
    EXPECT_TRUE(kxt::same_pixels(take(a, bytes_a, kBudget).get(), ia.get()));
    // The first take used the result up, although path, bytes and budget all still match.
    EXPECT_FALSE(take(a, bytes_a, kBudget)) << "taken twice";

    struct Case { const char *what; std::string path, bytes; int64_t budget; };
    const Case refused[] = {
        {"the file's bytes changed since", a, bytes_b, kBudget},
        {"the budget lowered since", a, bytes_a, 199},
    };
    for (const Case &c : refused) {
        // Each case starts a read ahead of its own with the full budget, so the refusal comes from
        // the changed bytes or the lowered budget. 199 is one below the 200 pixels of the image.
        ASSERT_EQ(kx_read_ahead_start(c.path.c_str(), kBudget), 0) << c.what;
        EXPECT_FALSE(take(c.path, c.bytes, c.budget)) << c.what;
    }

    // The oldest of nine is dropped; shutdown drops the rest.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(kx_read_ahead_start(i == 0 ? b.c_str() : a.c_str(), kBudget), 0);
    // b was started first and eight reads of a followed, so b is the one pushed out. The take of a
    // below uses up one of those eight, and the shutdown must clear the others.
    EXPECT_FALSE(take(b, bytes_b, kBudget));
    EXPECT_TRUE(take(a, bytes_a, kBudget));
    kestrix_shutdown();
    EXPECT_FALSE(take(a, bytes_a, kBudget));
}

// Through the public call: a file rewritten after its read ahead loads as rewritten, one that
// only appeared after its read ahead failed loads too, and a path that is no path is refused
// with its text.
TEST(ImageFiles, ALoadAfterAReadAheadGivesTheFileAsItIsThen) {
    TempDir dir;
    const std::string path = dir / "photo.png", late = dir / "late.png";
    Image first = noise(24, 16, 3), second = noise(24, 16, 4);
    // Returns 0 although the file is missing: success means the read was started, not that it
    // worked. The failure must surface in the load that follows.
    ASSERT_EQ(kestrix_read_ahead(nullptr, late.c_str()), 0);  // not there yet: that read fails
    EXPECT_EQ(load(late), nullptr);
    EXPECT_STREQ(kx_image_error(), "not found");
    ASSERT_EQ(kestrix_read_ahead(nullptr, late.c_str()), 0);
    // The file appears only after the second read ahead was started. Whether that read still
    // misses it or already finds it, the load has to return the picture.
    ASSERT_EQ(kx_image_save(first.get(), late.c_str()), 0);
    EXPECT_TRUE(kxt::same_pixels(load(late).get(), first.get()));

    ASSERT_EQ(kx_image_save(first.get(), path.c_str()), 0);
    ASSERT_EQ(kestrix_read_ahead(nullptr, path.c_str()), 0);
    // Rewritten while the read ahead may be pending or done. In either order the load must give
    // the second picture, which has the same size and differs only in its pixels.
    ASSERT_EQ(kx_image_save(second.get(), path.c_str()), 0);
    EXPECT_TRUE(kxt::same_pixels(load(path).get(), second.get()));
    // The plain case: nothing changes between the read ahead and the load.
    ASSERT_EQ(kestrix_read_ahead(nullptr, path.c_str()), 0);
    EXPECT_TRUE(kxt::same_pixels(load(path).get(), second.get()));

    // The cast gives both list elements the same type; a bare nullptr beside a string literal
    // would not let the loop deduce one.
    for (const char *bad : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_EQ(kestrix_read_ahead(nullptr, bad), -1);
        EXPECT_EQ(kestrix_error_code(), KESTRIX_E_ARGUMENT);
        EXPECT_STREQ(kestrix_get_error(), "No image path to read ahead (null or empty)");
    }
}
