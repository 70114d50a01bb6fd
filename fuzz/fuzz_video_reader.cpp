// libFuzzer target: arbitrary bytes as a video file, read from memory through a custom I/O
// context by the video reader (demuxer probe, stream info, decoder, conversion to upright RGB),
// a few frames each. Frames are capped small and everything runs on one thread, so each input
// costs milliseconds.
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "kestrix.h"
#include "video/video_io.h"

namespace {

// Frames larger than this are refused from the stream header (the budget check), instead of
// decoding megapixels of nothing.
constexpr int64_t kMaxFuzzPixels = int64_t(1) << 16;
constexpr int kMaxFrames = 8;         // frames decoded per input: enough to reach inter frames
constexpr int kIoBufferSize = 4096;

struct memory_file {
    const uint8_t *data;
    size_t size;
    size_t at;
};

int read_memory(void *opaque, uint8_t *buf, int size) {
    memory_file *m = static_cast<memory_file *>(opaque);
    const size_t left = m->size - m->at;
    if (left == 0) return AVERROR_EOF;
    const size_t n = left < (size_t)size ? left : (size_t)size;
    memcpy(buf, m->data + m->at, n);
    m->at += n;
    return (int)n;
}

int64_t seek_memory(void *opaque, int64_t offset, int whence) {
    memory_file *m = static_cast<memory_file *>(opaque);
    if (whence & AVSEEK_SIZE) return (int64_t)m->size;
    int64_t to = offset;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: break;
    case SEEK_CUR: to += (int64_t)m->at; break;
    case SEEK_END: to += (int64_t)m->size; break;
    default: return AVERROR(EINVAL);
    }
    if (to < 0 || to > (int64_t)m->size) return AVERROR(EINVAL);
    m->at = (size_t)to;
    return to;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kestrix_set_log_callback([](int, const char *, void *) {}, nullptr);  // skipped-frame lines
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    memory_file m{data, size, 0};
    uint8_t *buffer = static_cast<uint8_t *>(av_malloc(kIoBufferSize));
    AVIOContext *io = buffer ? avio_alloc_context(buffer, kIoBufferSize, 0, &m, read_memory, nullptr, seek_memory)
                             : nullptr;
    if (!io) {
        av_free(buffer);
        return 0;
    }
    kx_video_limits limits;
    limits.threads = 1;
    limits.max_pixels = kMaxFuzzPixels;
    if (kx_video_reader *r = kx_video_reader_open_io(io, "fuzz", &limits)) {
        kx_image *frame = nullptr;
        for (int i = 0; i < kMaxFrames && kx_video_reader_read(r, &frame, nullptr) == 1; ++i) {
            const kx_video_info *info = kx_video_reader_info(r);
            if (frame->width != info->width || frame->height != info->height) __builtin_trap();
        }
        kx_image_free(frame);
        kx_video_reader_close(r);
    }
    av_freep(&io->buffer);
    avio_context_free(&io);
    return 0;
}
