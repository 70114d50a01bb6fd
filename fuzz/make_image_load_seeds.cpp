// Writes a seed corpus for the image-load fuzzer: small files of every format the decoder reads.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stb_image_write.h"

namespace {

void put(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

void le(std::string &s, unsigned v, int n) { for (int i = 0; i < n; ++i) s.push_back((char)((v >> (8 * i)) & 0xFF)); }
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
        for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = (unsigned char)(i * 37 + c * 80);
        for (int c = 0; c < 4; ++c) rgba[i * 4 + c] = (unsigned char)(i * 11 + c * 60);
        for (int c = 0; c < 3; ++c) hdr[i * 3 + c] = (float)(i + c) / 7.0f;
    }
    stbi_write_png((dir + "/rgb.png").c_str(), w, h, 3, rgb.data(), w * 3);
    stbi_write_png((dir + "/rgba.png").c_str(), w, h, 4, rgba.data(), w * 4);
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
    be(psd, 3, 2);
    be(psd, h, 4);
    be(psd, w, 4);
    be(psd, 8, 2);
    be(psd, 3, 2);
    be(psd, 0, 4);
    be(psd, 0, 4);
    be(psd, 0, 4);
    be(psd, 0, 2);  // raw data
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < w * h; ++i) psd.push_back((char)rgb[i * 3 + c]);
    put(dir + "/rgb.psd", psd);

    // GIF: a 2x2 image with a 4-colour table, LZW code size 2, codes clear,0,1,2,3,end.
    std::string gif = "GIF89a";
    le(gif, 2, 2);
    le(gif, 2, 2);
    gif += std::string("\x91\x00\x00", 3);  // global table of 4 colours
    gif += std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
    gif += std::string("\x2C\x00\x00\x00\x00\x02\x00\x02\x00\x00", 10);
    gif += std::string("\x02\x03\x84\x1D\x05\x00\x3B", 7);
    put(dir + "/tiny.gif", gif);
    return 0;
}
