// Helpers shared by the tests: fixture paths, scratch directories, captured standard error.
#ifndef KESTRIX_TEST_UTIL_H
#define KESTRIX_TEST_UTIL_H

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix.h"

namespace kxt {

namespace fs = std::filesystem;

inline const OrtApi *ort() { return OrtGetApiBase()->GetApi(22); }

// A generated fixture model by file name.
inline std::string model(const std::string &name) { return std::string(KX_TEST_MODEL_DIR) + "/" + name; }

// The real data folder beside the project (skip the test when it is absent).
inline std::string data(const std::string &name) { return std::string(KX_TEST_DATA_DIR) + "/" + name; }
inline bool have_data() { return fs::exists(data("face_detection_yunet_2023mar_640.onnx")); }
#define KXT_REQUIRE_DATA() \
    do { if (!kxt::have_data()) GTEST_SKIP() << "shared data folder absent"; } while (0)

// A fresh scratch directory, removed by the destructor of the returned holder.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kxtest-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        path = mkdtemp(buf.data());
    }
    ~TempDir() { std::error_code ec; fs::remove_all(path, ec); }
    std::string operator/(const std::string &name) const { return (path / name).string(); }
    // Copies a fixture model into this directory under `as`.
    void put_model(const std::string &fixture, const std::string &as) const {
        fs::copy_file(model(fixture), path / as, fs::copy_options::overwrite_existing);
    }
};

// Runs `fn` with standard error captured; returns what it wrote.
template <class F>
std::string capture_stderr(F &&fn) {
    fflush(stderr);
    testing::internal::CaptureStderr();
    fn();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

// ---- the process ----
// A field of /proc/self/status in kB ("VmRSS", "VmHWM", "VmPeak"); -1 when absent.
inline long status_kb(const char *field) {
    std::ifstream f("/proc/self/status");
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(f, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// Threads of this process now.
inline int thread_count() {
    int n = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

// The runtime's own message for loading `path`, as the init lines carry it.
inline std::string load_error(const std::string &path) {
    const OrtApi *ort = kxt::ort();
    OrtEnv *env = nullptr;
    OrtSessionOptions *opts = nullptr;
    OrtSession *session = nullptr;
    EXPECT_EQ(ort->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "probe", &env), nullptr);
    EXPECT_EQ(ort->CreateSessionOptions(&opts), nullptr);
    std::string msg;
    if (OrtStatus *st = ort->CreateSession(env, path.c_str(), opts, &session)) {
        msg = ort->GetErrorMessage(st);
        ort->ReleaseStatus(st);
    }
    if (session) ort->ReleaseSession(session);
    ort->ReleaseSessionOptions(opts);
    ort->ReleaseEnv(env);
    return msg;
}

// Owning handle for images made by the library.
struct ImageDeleter { void operator()(kx_image *im) const { kx_image_free(im); } };
using Image = std::unique_ptr<kx_image, ImageDeleter>;

// Two images of one size and channel count with the same bytes; a null image matches nothing.
inline bool same_pixels(const kx_image *a, const kx_image *b) {
    return a && b && a->data && b->data && a->width == b->width && a->height == b->height &&
           a->channels == b->channels && memcmp(a->data, b->data, (size_t)a->width * a->height * a->channels) == 0;
}

// An image filled by fn(x, y, c) -> byte.
template <class F>
Image make_image(int w, int h, F &&fn) {
    Image im(kx_image_create(w, h, 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) im->data[(y * w + x) * 3 + c] = (uint8_t)fn(x, y, c);
    return im;
}

// Every test program releases the models it left loaded before exit: ONNX Runtime's worker
// threads must not outlive the process's static destructors.
struct ReleaseModelsAtExit : ::testing::Environment {
    void TearDown() override { kestrix_shutdown(); }
};
inline ::testing::Environment *const release_models_at_exit =
    ::testing::AddGlobalTestEnvironment(new ReleaseModelsAtExit);

}  // namespace kxt

#endif
