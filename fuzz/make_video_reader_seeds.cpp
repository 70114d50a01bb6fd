// Writes a seed corpus for the video-reader fuzzer: tiny clips (a few frames of 16 x 16 and
// 17 x 9 or so) in the containers and codecs people meet, made with the ffmpeg program.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Container file name, then the ffmpeg output options that make it.
const struct { const char *name; const char *options; } SEEDS[] = {
    {"h264.mp4", "-s 16x16 -c:v libx264 -preset ultrafast -bf 2"},
    {"h264_rotated.mov", "-s 32x16 -c:v libx264 -preset ultrafast"},
    {"mpeg4.avi", "-s 16x16 -c:v mpeg4"},
    {"ffv1_odd.mkv", "-s 17x9 -c:v ffv1"},
    {"mjpeg.mkv", "-s 16x16 -c:v mjpeg"},
    {"vp9.webm", "-s 16x16 -c:v libvpx-vp9 -deadline realtime"},
    {"h264.ts", "-s 16x16 -c:v libx264 -preset ultrafast"},
    {"rawvideo.nut", "-s 8x8 -c:v rawvideo -pix_fmt yuv420p"},
};

// A quarter turn in the first track header of an MP4/MOV file, as phones write it.
void rotate_mov(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find("tkhd");
    if (at == std::string::npos || bytes[at + 4] != 0) return;
    const int32_t m[9] = {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; ++i)
        for (int b = 0; b < 4; ++b) bytes[at + 44 + i * 4 + b] = (char)((uint32_t)m[i] >> (24 - 8 * b));
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    int failed = 0;
    for (const auto &s : SEEDS) {
        const std::string cmd = std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                            "testsrc2=s=64x64:r=25:d=0.16 -f lavfi -i sine=d=0.16 -shortest ") +
                                s.options + " " + argv[1] + "/" + s.name;
        if (std::system(cmd.c_str()) != 0) {
            fprintf(stderr, "%s: ffmpeg failed\n", s.name);
            ++failed;
        }
    }
    rotate_mov(std::string(argv[1]) + "/h264_rotated.mov");
    return failed == 0 ? 0 : 1;
}
