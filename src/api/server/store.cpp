// The server's uploads: storing and deleting them, their pictures, faces, thumbnails and frames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "api/server/server.h"
#include "internal.h"

using namespace kx_server;

namespace {

constexpr int kThumbSide = 112;
constexpr int kFrameQuality = 90;
constexpr size_t kMaxNameLength = 120;          // of an upload's display name

const char ERR_STORE_FULL[] = "The server's storage is full (%lld of %lld bytes used): delete files or jobs first";
const char ERR_EMPTY_UPLOAD[] = "The upload is empty";
const char ERR_BAD_TIME[] = "Parameter 't' must be a number of seconds, 0 or more; got '%s'";
const char ERR_BAD_FACE[] = "The picture has no face %d (it has %d)";
const char ERR_FILE_IN_USE[] = "File %s is used by a job that has not finished";

// A display name from the client, kept to harmless characters (it only ever names downloads).
std::string clean_name(const std::string &name) {
    // Everything up to the last slash or backslash is dropped, then each byte outside the kept set
    // becomes '_': "C:\pics\a b?.png" gives "a b_.png". The test is per byte, so the cast to
    // unsigned char matters: isalnum on a negative char is undefined.
    std::string out;
    for (char c : name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1)) {
        if (out.size() >= kMaxNameLength) break;
        out += (isalnum((unsigned char)c) || c == '.' || c == '-' || c == '_' || c == ' ') ? c : '_';
    }
    // A leading dot gets a prefix, so ".profile" becomes "upload.profile", and an empty result
    // becomes plain "upload".
    return out.empty() || out[0] == '.' ? "upload" + out : out;
}

// "t" of a query: seconds, 0 or more.
bool query_time(const httplib::Request &req, double *t, http_error *err) {
    *t = 0;
    if (!req.has_param("t")) return true;
    const std::string text = req.get_param_value("t");
    char *end = nullptr;
    const double v = strtod(text.c_str(), &end);
    // strtod must consume the whole text, so "1.5s" fails on the 's'. Empty text leaves end at the
    // terminator and needs its own test, and isfinite turns away "nan", "inf" and overflows such
    // as "1e999".
    if (text.empty() || *end || !std::isfinite(v) || v < 0) {
        *err = {400, KESTRIX_E_ARGUMENT, formatted(ERR_BAD_TIME, text.substr(0, 40).c_str())};
        return false;
    }
    *t = v;
    return true;
}

// An upload with its cache locked; the file outlives the lock.
struct locked_file {
    // The order of these two members matters: they are destroyed in reverse, so the lock lets go
    // of cache_mu before the last reference to the file, which owns that mutex, can go.
    std::shared_ptr<stored_file> file;
    std::unique_lock<std::mutex> lock;
};

// The upload a route names, with its picture at the query's time (and its faces) in its cache
// and the cache locked; false with the error answered.
bool picture_for(kestrix_server &s, const httplib::Request &req, httplib::Response &res, const std::string &id,
                 bool faces, locked_file *out) {
    out->file = s.find_file(id);
    if (!out->file) {
        send_error(res, {404, KESTRIX_E_NOT_FOUND, formatted(ERR_UNKNOWN_FILE, id.substr(0, 64).c_str())});
        return false;
    }
    double t;
    http_error err;
    if (!query_time(req, &t, &err)) {
        send_error(res, err);
        return false;
    }
    // Taken only once the upload and the time are known to be good. It stays in `out` on return,
    // so the caller can read the cache until its locked_file goes or it unlocks.
    out->lock = std::unique_lock<std::mutex>(out->file->cache_mu);
    if (!s.picture_at(*out->file, t, faces, &err)) {
        send_error(res, err);
        return false;
    }
    return true;
}

}  // namespace

// ---- one upload ----------------------------------------------------------------------------------

stored_file::~stored_file() {
    // Runs when the last shared_ptr goes, not when the upload leaves the map, so a request or job
    // still holding the file can keep reading it from disk after a delete.
    unlink(path.c_str());
    if (used) *used -= bytes;
}

// Reads no cache field, so it needs no cache_mu.
json stored_file::describe() const {
    return {{"id", id},
            {"name", name},
            {"kind", info.kind == KX_MEDIA_VIDEO ? "video" : "image"},
            {"width", info.width},
            {"height", info.height},
            {"frames", info.frames},
            {"duration", info.duration},
            {"fps", info.fps},
            {"bytes", bytes},
            {"url", "/api/files/" + id}};
}

// ---- the store ---------------------------------------------------------------------------------

std::shared_ptr<stored_file> kestrix_server::find_file(const std::string &id) {
    // Text that is not 32 lower-case hex digits is turned away before the lock is taken. The
    // returned shared_ptr is copied under files_mu and keeps the upload alive even if delete_file
    // erases it right after.
    if (!kx_server_is_id(id)) return nullptr;
    std::lock_guard<std::mutex> lock(files_mu);
    auto it = files.find(id);
    return it == files.end() ? nullptr : it->second;
}

void kestrix_server::post_file(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
    auto file = std::make_shared<stored_file>();
    file->id = kx_server_new_id();
    file->path = dir + "/files/" + file->id;
    file->name = clean_name(req.has_param("name") ? req.get_param_value("name") : "upload");
    file->created = now_seconds();
    // O_EXCL makes the open fail rather than reuse an existing name, and 0600 keeps the upload
    // readable by the server's own user only.
    const int fd = open(file->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        close_after_response();
        return send_error(res, {500, KESTRIX_E_IO, formatted(ERR_UPLOAD_WRITE, strerror(errno))});
    }
    // Until the map gets its copy, `file` is the only reference, so each error return below also
    // removes the partial file and gives its bytes back through the destructor.
    file->used = &used;  // from here the file's bytes count, and go with it
    http_error err{0, 0, ""};
    // The declared length only allows an early refusal: with 900 of 1000 bytes used, a declared
    // 200 is refused before any body is read. A missing header gives 0 and skips this test; the
    // callback counts what really arrives.
    const long long declared = req.has_header("Content-Length") ? atoll(req.get_header_value("Content-Length").c_str()) : 0;
    if (declared > 0 && used.load() + declared > params.max_stored)
        err = {507, KESTRIX_E_LIMIT, formatted(ERR_STORE_FULL, (long long)used.load(), (long long)params.max_stored)};
    // An error already set short-circuits this, so the reader is not started; err.status, not
    // read_ok, then decides the answer.
    const bool read_ok = err.status || reader([&](const char *data, size_t len) {
        if (file->bytes + (int64_t)len > params.max_upload) {
            err = {413, KESTRIX_E_LIMIT, formatted(ERR_BODY_LARGE, (long long)params.max_upload)};
            return false;
        }
        // The room is reserved first and tested afterwards, in one atomic step, so two uploads
        // arriving together cannot both claim the same last bytes.
        if (used.fetch_add((int64_t)len) + (int64_t)len > params.max_stored) {
            // Undone by hand because file->bytes does not include this chunk yet, so the
            // destructor would not give it back.
            used -= (int64_t)len;
            err = {507, KESTRIX_E_LIMIT, formatted(ERR_STORE_FULL, (long long)used.load(), (long long)params.max_stored)};
            return false;
        }
        // Counted before the write, so that file->bytes matches what was added to `used` even when
        // the write fails halfway.
        file->bytes += (int64_t)len;
        // write may take fewer bytes than asked, so the loop goes on from what was accepted; an
        // interrupted call is simply repeated.
        for (size_t off = 0; off < len;) {
            const ssize_t n = ::write(fd, data + off, len - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = {507, KESTRIX_E_IO, formatted(ERR_UPLOAD_WRITE, strerror(errno))};
                return false;
            }
            off += (size_t)n;
        }
        return true;
    });
    if (!read_ok && !err.status) err = {413, KESTRIX_E_LIMIT, formatted(ERR_BODY_LARGE, (long long)params.max_upload)};
    // close can report a write error that no earlier call did. An error already found is kept, as
    // it is the first cause.
    if (close(fd) != 0 && !err.status) err = {500, KESTRIX_E_IO, formatted(ERR_UPLOAD_WRITE, strerror(errno))};
    if (err.status) {
        close_after_response();  // the rest of the body is never read
        return send_error(res, err);
    }
    if (file->bytes == 0) return send_error(res, {400, KESTRIX_E_ARGUMENT, ERR_EMPTY_UPLOAD});
    // Probed before it enters the map, so other requests never see an upload whose kind and size
    // are unknown.
    if (kx_media_probe(file->path.c_str(), params.max_pixels, &file->info) != 0) return send_error(res, engine_error(415));
    {
        std::lock_guard<std::mutex> lock(files_mu);
        files[file->id] = file;
    }
    send_json(res, 201, file->describe());
}

void kestrix_server::list_files(httplib::Response &res) {
    json list = json::array();
    std::lock_guard<std::mutex> lock(files_mu);
    for (auto &f : files) list.push_back(f.second->describe());
    // `used` also counts uploads still arriving and deleted ones still held somewhere, so "bytes"
    // can exceed the sum over the listed files.
    send_json(res, 200, {{"files", list}, {"bytes", used.load()}, {"max_bytes", params.max_stored}});
}

void kestrix_server::get_file(httplib::Response &res, const std::string &id) {
    auto f = find_file(id);
    if (!f) return send_error(res, {404, KESTRIX_E_NOT_FOUND, formatted(ERR_UNKNOWN_FILE, id.substr(0, 64).c_str())});
    send_json(res, 200, f->describe());
}

void kestrix_server::delete_file(httplib::Response &res, const std::string &id) {
    auto file = find_file(id);
    if (!file) return send_error(res, {404, KESTRIX_E_NOT_FOUND, formatted(ERR_UNKNOWN_FILE, id.substr(0, 64).c_str())});
    {
        // jobs_mu is released before files_mu is taken, so this method never holds both.
        std::lock_guard<std::mutex> lock(jobs_mu);
        for (auto &j : jobs) {
            const job_order &s = j.second->order;
            // Relies on the order of the job states: all up to JOB_RUNNING count as unfinished.
            // Uploads are compared by pointer, in each role an order can give them, including both
            // sides of the map.
            if (j.second->state <= JOB_RUNNING &&
                (s.source == file || s.target == file || s.reference == file ||
                 std::find(s.sources.begin(), s.sources.end(), file) != s.sources.end() ||
                 std::any_of(s.map.begin(), s.map.end(), [&](const auto &m) { return m.first == file || m.second == file; })))
                return send_error(res, {409, KESTRIX_E_STATE, formatted(ERR_FILE_IN_USE, id.c_str())});
        }
    }
    std::lock_guard<std::mutex> lock(files_mu);
    // Drops only the map's reference. `file` was declared before the lock and so is destroyed
    // after it, which keeps the unlink outside files_mu.
    files.erase(id);
    res.status = 204;
}

// The picture of `file` at `t` (and its faces) in the file's cache.
bool kestrix_server::picture_at(stored_file &file, double t, bool faces, http_error *err) {
    // Times that show the same picture are folded into one cache key: an image always uses 0, and
    // in a 10 second video t=99 becomes 10. With an unknown duration t stays as asked.
    if (file.info.kind == KX_MEDIA_IMAGE) t = 0;
    else if (file.info.duration > 0) t = std::min(t, file.info.duration);
    // The caller must hold cache_mu. The cache has room for one picture per upload, so another
    // time replaces it, and its faces become stale with it.
    if (!file.cache_frame || file.cache_t != t) {
        file.cache_frame = kx_media_frame(file.path.c_str(), file.info, t);
        file.cache_faces_ok = false;
        file.cache_t = t;
        if (!file.cache_frame) {
            *err = engine_error(422);
            // No query time is negative, so -1 matches none.
            file.cache_t = -1;
            return false;
        }
    }
    if (faces && !file.cache_faces_ok) {
        std::unique_ptr<kx_face_list> list(new (std::nothrow) kx_face_list);
        if (!list) {
            *err = {500, KESTRIX_E_MEMORY, KX_ERR_OUT_OF_MEMORY};
            return false;
        }
        // If detection fails the decoded picture stays cached, and the next request repeats only
        // the detection.
        const int n = kestrix_detect(engine, file.cache_frame.get(), list.get());
        if (n < 0) {
            *err = engine_error(409);
            return false;
        }
        file.cache_faces.assign(list->faces, list->faces + n);
        file.cache_faces_ok = true;
    }
    return true;
}

bool kestrix_server::write_picture(stored_file &file, double t, const std::string &path, http_error *err) {
    // Takes cache_mu itself, and the mutex is not recursive, so it must not be called with a
    // locked_file of the same upload held.
    std::lock_guard<std::mutex> lock(file.cache_mu);
    if (!picture_at(file, t, false, err)) return false;
    if (kx_image_save(file.cache_frame.get(), path.c_str()) != 0) {
        *err = engine_error(500);
        return false;
    }
    return true;
}

void kestrix_server::get_faces(const httplib::Request &req, httplib::Response &res, const std::string &id) {
    locked_file held;
    if (!picture_for(*this, req, res, id, true, &held)) return;
    const std::shared_ptr<stored_file> &file = held.file;
    json faces = json::array();
    // Uses the cached time, not the one asked for, so the thumbnail links hit the same cache entry
    // and their indices mean the same faces.
    const std::string when = file->info.kind == KX_MEDIA_VIDEO ? "?t=" + json(file->cache_t).dump() : "";
    for (size_t i = 0; i < file->cache_faces.size(); ++i) {
        const kx_face &f = file->cache_faces[i];
        json kps = json::array(), lm = json::array();
        for (int k = 0; k < 5; ++k) kps.push_back({f.kps[2 * k], f.kps[2 * k + 1]});
        bool has_lm = false;
        // Landmarks that are all zero count as absent and are answered as null.
        for (float v : f.landmarks68) has_lm = has_lm || v != 0.0f;
        if (has_lm)
            for (int k = 0; k < 68; ++k) lm.push_back({f.landmarks68[2 * k], f.landmarks68[2 * k + 1]});
        faces.push_back({{"index", i},
                         {"box", {f.box[0], f.box[1], f.box[2], f.box[3]}},
                         {"score", f.score},
                         {"kps", kps},
                         {"landmarks", has_lm ? lm : json(nullptr)},
                         {"thumbnail", "/api/files/" + id + "/faces/" + std::to_string(i) + ".jpg" + when}});
    }
    send_json(res, 200, {{"file", id}, {"t", file->cache_t}, {"width", file->cache_frame->width},
                         {"height", file->cache_frame->height}, {"faces", faces}});
}

void kestrix_server::get_thumbnail(const httplib::Request &req, httplib::Response &res, const std::string &id, int face) {
    locked_file held;
    if (!picture_for(*this, req, res, id, true, &held)) return;
    const std::shared_ptr<stored_file> &file = held.file;
    // The index refers to the faces at this query's time, in the order get_faces lists them. Only
    // the upper end is tested here, so `face` must arrive as 0 or more.
    if (face >= (int)file->cache_faces.size())
        return send_error(res, {404, KESTRIX_E_NOT_FOUND, formatted(ERR_BAD_FACE, face, (int)file->cache_faces.size())});
    // The crop is 1.5 times the box's larger side, limited by the picture: a 100 x 80 box gives a
    // 150 pixel square, scaled to 112.
    kx_image_ptr thumb = kx_media_thumbnail(file->cache_frame.get(), file->cache_faces[face].box, kThumbSide);
    std::string jpeg;
    if (!thumb || !kx_media_jpeg(thumb.get(), kFrameQuality, &jpeg)) return send_error(res, {500, KESTRIX_E_MEMORY, KX_ERR_OUT_OF_MEMORY});
    res.set_content(jpeg, "image/jpeg");
}

void kestrix_server::get_frame(const httplib::Request &req, httplib::Response &res, const std::string &id) {
    locked_file held;
    if (!picture_for(*this, req, res, id, false, &held)) return;
    const std::shared_ptr<stored_file> &file = held.file;
    std::string jpeg;
    if (!kx_media_jpeg(file->cache_frame.get(), kFrameQuality, &jpeg)) return send_error(res, engine_error(500));
    // The JPEG is a local copy, so other requests for this upload need not wait while the response
    // is filled.
    held.lock.unlock();
    res.set_content(jpeg, "image/jpeg");
}
