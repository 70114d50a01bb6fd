// Writes a seed corpus for the image-load fuzzer: small files of every format the decoder reads.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <spng.h>
#include <turbojpeg.h>

#include "kestrix.h"
#include "stb_image_write.h"

namespace {

// A file that cannot be opened is skipped and the run goes on. Nothing here creates directories,
// so OUTDIR must exist beforehand. The length comes from the string's size, so zero bytes inside
// the data are written too.
void put(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Appends the low n bytes of v, least significant first, as GIF stores its numbers: le(gif, 2, 2)
// gives 02 00.
void le(std::string &s, unsigned v, int n) { for (int i = 0; i < n; ++i) s.push_back((char)((v >> (8 * i)) & 0xFF)); }
// The same with the most significant byte first, as PSD needs: be(psd, 4, 4) gives 00 00 00 04.
void be(std::string &s, unsigned v, int n) { for (int i = n - 1; i >= 0; --i) s.push_back((char)((v >> (8 * i)) & 0xFF)); }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int w = 6, h = 4;
    std::vector<unsigned char> rgb(w * h * 3), rgba(w * h * 4);
    std::vector<float> hdr(w * h * 3);
    for (int i = 0; i < w * h; ++i) {
        // The cast wraps modulo 256, so the bytes vary across the image: pixel 23, channel 2 is
        // 1011, stored as 243.
        for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = (unsigned char)(i * 37 + c * 80);
        for (int c = 0; c < 4; ++c) rgba[i * 4 + c] = (unsigned char)(i * 11 + c * 60);
        // Reaches 25 / 7, about 3.57, so the HDR file also holds values above 1.
        for (int c = 0; c < 3; ++c) hdr[i * 3 + c] = (float)(i + c) / 7.0f;
    }
    stbi_write_png((dir + "/rgb.png").c_str(), w, h, 3, rgb.data(), w * 3);
    stbi_write_png((dir + "/rgba.png").c_str(), w, h, 4, rgba.data(), w * 4);
    // Reads the first w * h bytes of rgb as one grey channel, hence the row stride of w.
    stbi_write_png((dir + "/grey.png").c_str(), w, h, 1, rgb.data(), w);
    stbi_write_jpg((dir + "/rgb.jpg").c_str(), w, h, 3, rgb.data(), 95);
    stbi_write_bmp((dir + "/rgb.bmp").c_str(), w, h, 3, rgb.data());
    stbi_write_tga((dir + "/rgb.tga").c_str(), w, h, 3, rgb.data());
    stbi_write_hdr((dir + "/rgb.hdr").c_str(), w, h, 3, hdr.data());

    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    ppm.append((const char *)rgb.data(), rgb.size());
    put(dir + "/rgb.ppm", ppm);
    std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    pgm.append((const char *)rgb.data(), w * h);
    put(dir + "/grey.pgm", pgm);

    // PSD: header, empty colour-mode, resource and layer sections, raw planar RGB.
    std::string psd = "8BPS";
    be(psd, 1, 2);
    psd.append(6, '\0');
    // The header's order is fixed: channel count, height before width, bits per channel, then
    // colour mode 3 for RGB.
    be(psd, 3, 2);
    be(psd, h, 4);
    be(psd, w, 4);
    be(psd, 8, 2);
    be(psd, 3, 2);
    be(psd, 0, 4);
    be(psd, 0, 4);
    be(psd, 0, 4);
    be(psd, 0, 2);  // raw data
    // Planar order: 24 bytes of red, then green, then blue.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < w * h; ++i) psd.push_back((char)rgb[i * 3 + c]);
    put(dir + "/rgb.psd", psd);

    // GIF: a 2x2 image with a 4-colour table, LZW code size 2, codes clear,0,1,2,3,end.
    std::string gif = "GIF89a";
    le(gif, 2, 2);
    le(gif, 2, 2);
    // The low three bits of 0x91 are 1, which means 2^(1+1) = 4 colours, so 12 table bytes must
    // follow. The explicit lengths keep the zero bytes, at which a plain literal would be cut.
    gif += std::string("\x91\x00\x00", 3);  // global table of 4 colours
    gif += std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
    gif += std::string("\x2C\x00\x00\x00\x00\x02\x00\x02\x00\x00", 10);
    gif += std::string("\x02\x03\x84\x1D\x05\x00\x3B", 7);
    put(dir + "/tiny.gif", gif);

    // The codecs' own variants: progressive and CMYK JPEG, an EXIF-rotated JPEG, WebP, and
    // 16-bit and palette PNG.
    kx_image im = {rgb.data(), w, h, 3};
    kx_image_save(&im, (dir + "/rgb.webp").c_str());
    tjhandle tj = tjInitCompress();
    unsigned char *jpg = nullptr;
    unsigned long jpg_size = 0;
    // With jpg null, TurboJPEG allocates the buffer. The later calls reuse or grow it, so each
    // result is copied out before the next call and one tjFree at the end suffices.
    if (tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &jpg, &jpg_size, TJSAMP_420, 90, TJFLAG_PROGRESSIVE) == 0)
        put(dir + "/progressive.jpg", std::string((const char *)jpg, jpg_size));
    // The four bytes of each rgba pixel are taken as C, M, Y, K.
    if (tjCompress2(tj, rgba.data(), w, 0, h, TJPF_CMYK, &jpg, &jpg_size, TJSAMP_444, 90, 0) == 0)
        put(dir + "/cmyk.jpg", std::string((const char *)jpg, jpg_size));
    if (tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &jpg, &jpg_size, TJSAMP_422, 90, 0) == 0) {
        // The length 0x22 = 34 counts its own 2 bytes, 6 of Exif header and 26 of TIFF; the marker
        // makes 36. The literal is split after \x22 because the E would otherwise be read as
        // another hex digit.
        std::string exif("\xFF\xE1\x00\x22" "Exif\0\0" "MM\x00\x2A\x00\x00\x00\x08\x00\x01"
                         "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00", 36);
        std::string bytes((const char *)jpg, jpg_size);
        // The segment goes right after the two-byte start-of-image marker. Orientation 6 exchanges
        // the sides, so this 6 x 4 image loads as 4 x 6.
        put(dir + "/exif6.jpg", bytes.substr(0, 2) + exif + bytes.substr(2));
    }
    tjFree(jpg);
    tjDestroy(tj);
    // Raw must hold exactly h packed rows in the layout that colour_type and depth declare. An
    // image that fails to encode yields no file.
    auto png = [&](const char *name, uint8_t colour_type, uint8_t depth, const std::vector<uint8_t> &raw) {
        spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
        spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
        spng_ihdr ihdr = {(uint32_t)w, (uint32_t)h, depth, colour_type, 0, 0, 0};
        spng_set_ihdr(ctx, &ihdr);
        // An indexed PNG needs its palette set before the encoding starts.
        if (colour_type == SPNG_COLOR_TYPE_INDEXED) {
            spng_plte plte = {};
            plte.n_entries = 4;
            for (uint32_t i = 0; i < 4; ++i) plte.entries[i] = {(uint8_t)(i * 60), (uint8_t)(200 - i * 40), 90, 0};
            spng_set_plte(ctx, &plte);
        }
        size_t size = 0;
        int err = 0;
        if (spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE) == 0) {
            // The finished buffer passes to the caller, so it is freed here, apart from the
            // context.
            void *buf = spng_get_png_buffer(ctx, &size, &err);
            if (buf) put(dir + "/" + name, std::string((const char *)buf, size));
            free(buf);
        }
        spng_ctx_free(ctx);
    };
    // Six bytes per pixel: three channels of two bytes each.
    std::vector<uint8_t> rgb16(w * h * 6), index(w * h);
    for (size_t i = 0; i < rgb16.size(); ++i) rgb16[i] = (uint8_t)(i * 29);
    // Indices stay in 0..3, matching the four palette entries set above.
    for (size_t i = 0; i < index.size(); ++i) index[i] = (uint8_t)(i % 4);
    png("rgb16.png", SPNG_COLOR_TYPE_TRUECOLOR, 16, rgb16);
    png("palette.png", SPNG_COLOR_TYPE_INDEXED, 8, index);
    return 0;
}
