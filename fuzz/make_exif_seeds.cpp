// Writes a seed corpus for the EXIF fuzzer: TIFF blocks in both byte orders with every
// orientation, the entry first or after others, and whole files with the EXIF segment after
// a JFIF one.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void put16(std::vector<uint8_t> &v, unsigned x, bool big) {
    if (big) v.insert(v.end(), {(uint8_t)(x >> 8), (uint8_t)x});
    else v.insert(v.end(), {(uint8_t)x, (uint8_t)(x >> 8)});
}
void put32(std::vector<uint8_t> &v, uint32_t x, bool big) {
    put16(v, big ? x >> 16 : x & 0xFFFF, big);
    put16(v, big ? x & 0xFFFF : x >> 16, big);
}

// A TIFF block whose first IFD holds `before` other entries, then the orientation.
std::vector<uint8_t> tiff(bool big, int orientation, int before) {
    std::vector<uint8_t> t = big ? std::vector<uint8_t>{'M', 'M'} : std::vector<uint8_t>{'I', 'I'};
    put16(t, 42, big);
    put32(t, 8, big);
    put16(t, (unsigned)before + 1, big);
    for (int i = 0; i < before; ++i) {
        put16(t, 0x010F + i, big);  // make, model: ASCII entries pointing nowhere in particular
        put16(t, 2, big);
        put32(t, 4, big);
        put32(t, 0x41424300, big);
    }
    put16(t, 0x0112, big);
    put16(t, 3, big);
    put32(t, 1, big);
    put16(t, (unsigned)orientation, big);
    put16(t, 0, big);
    put32(t, 0, big);  // no next IFD
    return t;
}

bool write(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    fwrite(bytes.data(), 1, bytes.size(), f);
    return fclose(f) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int n = 0;
    for (int big = 0; big < 2; ++big)
        for (int o = 1; o <= 8; ++o)
            for (int before : {0, 2}) {
                const std::vector<uint8_t> t = tiff(big, o, before);
                std::vector<uint8_t> wrapped = {1, (uint8_t)(3 + o), (uint8_t)(5 + before)};  // wrapped, w, h
                wrapped.insert(wrapped.end(), t.begin(), t.end());
                if (!write(dir + "/tiff_" + std::to_string(n++), wrapped)) return 1;
                // The whole file: SOI, a JFIF APP0, the EXIF APP1, then the scan's start.
                std::vector<uint8_t> file = {0, 6, 9, 0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
                const size_t len = 2 + 6 + t.size();
                file.insert(file.end(), {0xFF, 0xE1, (uint8_t)(len >> 8), (uint8_t)len, 'E', 'x', 'i', 'f', 0, 0});
                file.insert(file.end(), t.begin(), t.end());
                file.insert(file.end(), {0xFF, 0xDA, 0, 2});
                if (!write(dir + "/file_" + std::to_string(n++), file)) return 1;
            }
    return 0;
}
