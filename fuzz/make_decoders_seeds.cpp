// Writes a seed corpus for the decoder fuzzer: per decoder, outputs of the contract's shape
// filled with a few plausible values, and one with the run failing.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const int kTargets = 14;
    const float values[] = {0.9f, 0.5f, 2.0f, -1.0f, 0.1f, 30.0f, 0.0f, 1.0f};
    for (int t = 0; t < kTargets; ++t) {
        for (int variant = 0; variant < 2; ++variant) {
            std::vector<unsigned char> s = {(unsigned char)t, 24, 20, 1};  // target, image size, tame face
            s.insert(s.end(), 14, 0);                                       // key point and box offsets
            s.push_back(12);                                                // output count (detector)
            s.push_back(variant ? 0 : 1);                                   // 0 makes the run fail
            s.push_back(sizeof values / sizeof values[0] - 1);
            for (float v : values) {
                unsigned char b[4];
                memcpy(b, &v, 4);
                s.insert(s.end(), b, b + 4);
            }
            s.insert(s.end(), 16, 0);  // every output in its contract shape
            std::string path = std::string(argv[1]) + "/seed_" + std::to_string(t) + "_" + std::to_string(variant);
            FILE *f = fopen(path.c_str(), "wb");
            if (!f) return 1;
            fwrite(s.data(), 1, s.size(), f);
            fclose(f);
        }
    }
    return 0;
}
