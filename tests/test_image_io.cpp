// Image record: load and save by extension, size limits, resize, planar conversion, channel swap.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "stb_image.h"
#include "stb_image_write.h"
#include "test_util.h"

namespace {

using kxt::Image;
using kxt::TempDir;

// A file shorter than n yields a shorter string, so a truncated file shows up as a mismatch and
// not as an exception.
std::string magic(const std::string &path, size_t n) { return kxt::read_file(path).substr(0, n); }

TEST(ImageIo, SaveChoosesTheFormatByExtension) {
    TempDir dir;
    kxt::fs::create_directory(dir.path / "out.dir");
    // The largest value is 7 * 30 + 3 * 7 + 2 = 233, so each pixel fits a byte without wrapping.
    Image im = kxt::make_image(8, 4, [](int x, int y, int c) { return x * 30 + y * 7 + c; });
    const struct { const char *name; const char *magic; bool warns; } cases[] = {
        {"out.png", "\x89PNG", false}, {"out.Png", "\x89PNG", false}, {"noext", "\x89PNG", false},
        {"out.webp", "RIFF", false}, {"out.WebP", "RIFF", false}, {"out.tif", "\x89PNG", true},
        {"out.JPG", "\xFF\xD8\xFF", false}, {"out.jpeg", "\xFF\xD8\xFF", false}, {"out.bmp", "BM", false},
        {"out.BMP", "BM", false},
        {"out.dir/frame", "\x89PNG", true}};  // the last '.' lies in the directory name
    for (const auto &c : cases) {
        const std::string path = dir / c.name;
        // ASSERT_EQ returns only from this lambda, so the checks below still run for a case whose
        // save failed.
        const std::string err = kxt::capture_stderr([&] { ASSERT_EQ(kx_image_save(im.get(), path.c_str()), 0) << c.name; });
        EXPECT_EQ(magic(path, strlen(c.magic)), c.magic) << c.name;
        // The warning quotes the path from its last '.', so out.dir/frame is reported as
        // ".dir/frame", while noext has no suffix to report and gets its PNG silently.
        const std::string line = c.warns ? "[kestrix] Warning: unknown image extension " +
                                               path.substr(path.rfind('.')) + ", writing PNG to " + path + "\n"
                                         : "";
        EXPECT_EQ(err, line) << c.name;
    }
    // PNG and BMP round-trip exactly.
    for (const char *name : {"out.png", "out.bmp"}) {
        // Reads back files left by the loop above. JPEG is lossy, so it could not be held to a
        // byte comparison.
        Image back(kx_image_load((dir / name).c_str()));
        ASSERT_TRUE(back);
        EXPECT_EQ(memcmp(back->data, im->data, 8 * 4 * 3), 0) << name;
    }
}

TEST(ImageIo, SaveAndLoadFailures) {
    TempDir dir;
    Image im(kx_image_create(2, 2, 3));
    // The parent directory does not exist, and saving is expected to fail rather than create it.
    EXPECT_EQ(kx_image_save(im.get(), (dir / "missing/out.png").c_str()), -1);
    EXPECT_EQ(kx_image_save(nullptr, (dir / "x.png").c_str()), -1);
    EXPECT_EQ(kx_image_save(im.get(), nullptr), -1);
    EXPECT_STREQ(kx_image_error(), "");  // nothing to say about a null path
    EXPECT_EQ(kx_image_load(nullptr), nullptr);
    // Nothing to assert: freeing null passes by not crashing.
    kx_image_free(nullptr);
}

// A PNG header claiming `w` x `h`; its pixel data never follows.
std::string png_header(uint32_t w, uint32_t h) {
    std::string s("\x89PNG\r\n\x1a\n", 8);
    // Most significant byte first, as PNG stores integers: 40000 is 0x9C40 and becomes 00 00 9C
    // 40.
    auto be32 = [&](uint32_t v) { for (int i = 3; i >= 0; --i) s.push_back((char)((v >> (8 * i)) & 0xFF)); };
    // The IHDR payload length: 4 bytes of width, 4 of height and the 5 bytes appended below.
    be32(13);
    s += "IHDR";
    be32(w);
    be32(h);
    // The explicit length keeps the zero bytes; built from the literal alone, the string would end
    // after two. They declare 8-bit RGB, hence three channels.
    s += std::string("\x08\x02\x00\x00\x00", 5);
    be32(0);
    return s;
}

TEST(ImageIo, RefusesSizesBeyondInt32) {
    EXPECT_EQ(kx_image_create(46341, 46341, 1), nullptr);  // 2147488281 bytes
    // The pixel count, 900 million, fits in an int32; only the three channels push it to 2.7e9.
    EXPECT_EQ(kx_image_create(30000, 30000, 3), nullptr);
    EXPECT_EQ(kx_image_create(0, 4, 3), nullptr);
    EXPECT_EQ(kx_image_create(4, -1, 3), nullptr);
    // 46340 * 46340 = 2147395600 is the largest square of single bytes below the limit of
    // 2147483647.
    EXPECT_TRUE(kx_image_size_ok(46340, 46340, 1));
    EXPECT_FALSE(kx_image_size_ok(1LL << 31, 1, 1));
    Image small(kx_image_create(4, 4, 3));
    // The product must be checked in wider arithmetic: 4.8e9 cut to 32 bits would be 505032704,
    // which looks like an acceptable size.
    EXPECT_EQ(kx_image_resize(small.get(), 40000, 40000), nullptr);

    TempDir dir;
    kxt::write_file(dir / "huge.png", png_header(40000, 40000));  // 4.8e9 bytes of RGB
    EXPECT_EQ(kx_image_load((dir / "huge.png").c_str()), nullptr);
}

TEST(ImageIo, CloneCopiesEveryByte) {
    Image im = kxt::make_image(5, 3, [](int x, int y, int c) { return x + 10 * y + 100 * c; });
    Image copy(kx_image_clone(im.get()));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->data, im->data);
    EXPECT_EQ(memcmp(copy->data, im->data, 45), 0);
    EXPECT_EQ(kx_image_clone(nullptr), nullptr);
    Image zero(kx_image_create(3, 2, 3));
    for (int i = 0; i < 18; ++i) EXPECT_EQ(zero->data[i], 0);
}

// Frame-size buffers are handed on from a freed image to the next one of that size: a new
// image still starts black and a clone still holds its source's bytes, whatever the buffer held,
// and images of other sizes or several at once from many threads keep their own bytes.
TEST(ImageIo, ReusedFrameBuffersStartAsNewOnes) {
    const int w = 1920, h = 1080;
    const size_t bytes = (size_t)w * h * 3;
    for (int round = 0; round < 3; ++round) {
        // Raw pointers instead of Image, because the test depends on exactly when each buffer is
        // released before the next is requested.
        kx_image *used = kx_image_create(w, h, 3);
        ASSERT_NE(used, nullptr);
        memset(used->data, 0xAB, bytes);
        kx_image_free(used);
        kx_image *fresh = kx_image_create(w, h, 3);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(std::count(fresh->data, fresh->data + bytes, 0), (std::ptrdiff_t)bytes);
        // Adding round shifts the pattern, so bytes left over from an earlier round cannot pass
        // for this one: byte 10 is 70 in round 0 and 71 in round 1.
        for (size_t i = 0; i < bytes; ++i) fresh->data[i] = (uint8_t)(i * 7 + round);
        kx_image *copy = kx_image_clone(fresh);
        // The source goes before the copy is inspected, so a clone that still leaned on its
        // source's buffer could be caught.
        kx_image_free(fresh);
        ASSERT_NE(copy, nullptr);
        size_t same = 0;
        for (size_t i = 0; i < bytes; ++i) same += copy->data[i] == (uint8_t)(i * 7 + round);
        EXPECT_EQ(same, bytes);
        kx_image_free(copy);
    }
    std::vector<std::thread> threads;
    std::atomic<int> kept{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // With eight threads over sides 600, 608 and 616, each size is used by at least two
            // threads, which therefore compete for the same buffers.
            const int side = 600 + 8 * (t % 3);  // three sizes over the pool's floor
            for (int r = 0; r < 20; ++r) {
                kx_image *img = kx_image_create(side, side, 3);
                // No assertion here: the skipped rounds leave kept below 160, and the final check
                // reports it.
                if (!img) return;
                const size_t n = (size_t)side * side * 3;
                bool clean = std::count(img->data, img->data + n, 0) == (std::ptrdiff_t)n;
                // The fill is 1 to 8, distinct per thread and non-zero, so a buffer shared by two
                // threads or not cleared for its next user gives a wrong count.
                memset(img->data, t + 1, n);
                // Gives other threads a chance to run, and to overwrite a wrongly shared buffer,
                // before the bytes are counted again.
                std::this_thread::yield();
                clean = clean && std::count(img->data, img->data + n, t + 1) == (std::ptrdiff_t)n;
                kept.fetch_add(clean);
                kx_image_free(img);
            }
        });
    // The threads use kept by reference, so they must finish before it is read and goes out of
    // scope.
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(kept.load(), 8 * 20);
}

TEST(ImageIo, ResizeStretchesWithoutBorder) {
    Image im = kxt::make_image(640, 480, [](int, int, int c) { return 40 + c; });
    // Keeping the 4:3 shape would leave 80 border rows above and below. The source is one flat
    // colour, so interpolation cannot change it and a border would stand out.
    Image big(kx_image_resize(im.get(), 640, 640));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width, 640);
    EXPECT_EQ(big->height, 640);
    for (int i = 0; i < 640 * 640; ++i)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(big->data[i * 3 + c], 40 + c);
    EXPECT_EQ(kx_image_resize(nullptr, 4, 4), nullptr);
}

TEST(ImageIo, ToChwLayoutAndNormalisation) {
    Image px = kxt::make_image(1, 1, [](int, int, int c) { return 10 * (c + 1); });
    const float half[3] = {0.5f, 0.5f, 0.5f};
    float *v = kx_image_to_chw(px.get(), 1, half, half);
    ASSERT_NE(v, nullptr);
    // Exact equality holds only if the same single-precision steps run in this order: scale,
    // subtract mean, divide by deviation. For 10 that gives about -0.9216.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(v[c], ((float)(10 * (c + 1)) / 255.0f - 0.5f) / 0.5f);
    // The caller owns the returned array and releases it with free, not kx_image_free.
    free(v);
    v = kx_image_to_chw(px.get(), 0, nullptr, nullptr);
    EXPECT_EQ(v[0], 10.0f);
    EXPECT_EQ(v[1], 20.0f);
    EXPECT_EQ(v[2], 30.0f);
    free(v);
    // Plane k, row y, column x sits at (k * h + y) * w + x.
    Image im = kxt::make_image(3, 2, [](int x, int y, int c) { return 100 * c + 10 * y + x; });
    v = kx_image_to_chw(im.get(), 0, nullptr, nullptr);
    // For example, c = 2, y = 1, x = 2 reads index (2 * 2 + 1) * 3 + 2 = 17 and expects 212.
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) EXPECT_EQ(v[(c * 2 + y) * 3 + x], 100 * c + 10 * y + x);
    free(v);
    EXPECT_EQ(kx_image_to_chw(nullptr, 1, nullptr, nullptr), nullptr);
}

TEST(ImageIo, SwapRedBlue) {
    Image im = kxt::make_image(2, 2, [](int x, int y, int c) { return x + 2 * y + 10 * c; });
    Image orig(kx_image_clone(im.get()));
    kx_image_swap_rb(im.get());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(im->data[i * 3 + 0], orig->data[i * 3 + 2]);
        EXPECT_EQ(im->data[i * 3 + 1], orig->data[i * 3 + 1]);
        EXPECT_EQ(im->data[i * 3 + 2], orig->data[i * 3 + 0]);
    }
    kx_image_swap_rb(im.get());
    EXPECT_EQ(memcmp(im->data, orig->data, 12), 0);
    // With two channels there is no third byte to swap; exchanging bytes 0 and 2 regardless would
    // mix neighbouring pixels and put 3 in data[0].
    Image two(kx_image_create(2, 1, 2));
    two->data[0] = 1; two->data[1] = 2; two->data[2] = 3; two->data[3] = 4;
    kx_image_swap_rb(two.get());
    EXPECT_EQ(two->data[0], 1);
    EXPECT_EQ(two->data[1], 2);
    kx_image_swap_rb(nullptr);
}

}  // namespace
