// Image files read ahead: a host that knows its inputs starts their decodes while the engine
// starts (the runtime's set-up and a photo's decode each take tens of milliseconds), and the
// job that reads the same path takes the decoded image instead of decoding it again.
// State: the reads under way or done and not yet taken, a few at most, oldest dropped first.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/kx_util.h"
#include "internal.h"

namespace {

// A swap reads two photos, and its --source photos a few more; reads past these drop the oldest.
constexpr size_t kMaxReadsAhead = 8;

// What a read ahead found: the file's bytes as decoded, and the image (null when it failed,
// and the job then reads the file itself, with its own failure text).
struct read_result {
    kx_bytes_ptr bytes;
    size_t size = 0;
    kx_image_ptr image;
};

struct read_ahead {
    std::string path;
    std::future<read_result> done;
};

struct read_store {
    std::mutex lock;
    std::deque<read_ahead> reads;
    std::atomic<size_t> held{0};  // reads.size(): every image read looks, nearly always at none
};

// Never destroyed: a read may still run while the process ends.
read_store &store() {
    static read_store *s = new read_store;
    return *s;
}

read_result read_now(const std::string &path, int64_t max_pixels) {
    read_result r;
    r.bytes.reset(kx_file_read(path.c_str(), &r.size));
    if (r.bytes) r.image.reset(kx_image_decode(r.bytes.get(), r.size, max_pixels));
    if (!r.image) r.bytes.reset();  // nothing to give: the file's bytes (a video, say) are not kept
    return r;
}

}  // namespace

int kx_read_ahead_start(const char *path, int64_t max_pixels) {
    if (!path || !path[0]) return -1;
    read_ahead read;
    try {
        read.path = path;
        read.done = std::async(std::launch::async, read_now, read.path, max_pixels);
    } catch (const std::exception &) {  // no thread or no memory: the job reads it then
        return -1;
    }
    read_ahead dropped;
    {
        std::lock_guard<std::mutex> guard(store().lock);
        if (store().reads.size() >= kMaxReadsAhead) {
            dropped = std::move(store().reads.front());
            store().reads.pop_front();
        }
        store().reads.push_back(std::move(read));
        store().held.store(store().reads.size(), std::memory_order_release);
    }
    return 0;  // `dropped` waits for its read here, outside the lock
}

kx_image *kx_read_ahead_take(const char *path, const uint8_t *bytes, size_t size, int64_t max_pixels) {
    if (store().held.load(std::memory_order_acquire) == 0) return nullptr;
    read_ahead read;
    {
        std::lock_guard<std::mutex> guard(store().lock);
        auto &reads = store().reads;
        auto it = std::find_if(reads.begin(), reads.end(), [&](const read_ahead &r) { return r.path == path; });
        if (it == reads.end()) return nullptr;
        read = std::move(*it);
        reads.erase(it);
        store().held.store(reads.size(), std::memory_order_release);
    }
    read_result r = read.done.get();
    // Only the decode of the very bytes the job read is the job's image: a file changed since
    // is decoded again, and a budget lowered since is checked again by that decode.
    if (!r.image || r.size != size || memcmp(r.bytes.get(), bytes, size) != 0) return nullptr;
    if ((int64_t)r.image->width * r.image->height > max_pixels) return nullptr;
    return r.image.release();
}

void kx_read_ahead_clear(void) {
    std::deque<read_ahead> dropped;
    {
        std::lock_guard<std::mutex> guard(store().lock);
        dropped.swap(store().reads);
        store().held.store(0, std::memory_order_release);
    }
}
