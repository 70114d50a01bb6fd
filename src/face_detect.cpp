// Face analysis: the detector (scrfd, yoloface, yunet), the 68-point landmarker with its
// low-light step, and the recognizer. The detector owns the runtime environment and CPU memory
// info that the landmarker and recognizer sessions borrow.
#include "internal.h"
#include "ort_session.h"

namespace {
// Null until kx_detect_init stores the caller's pointer; all three shutdowns pass it on to
// kx_session_close.
const OrtApi *g_ort = nullptr;
OrtEnv *g_det_env = nullptr;
OrtMemoryInfo *g_det_mem = nullptr;
OrtSessionOptions *g_det_opts = nullptr;
OrtSession *g_det_session = nullptr;
int g_det_family = 0;
OrtSessionOptions *g_lm68_opts = nullptr;
OrtSession *g_lm68_session = nullptr;
OrtSessionOptions *g_rec_opts = nullptr;
OrtSession *g_rec_session = nullptr;
}  // namespace

float kx_srgb_to_linear(float v) { (void)v; return 0.0f; }
float kx_linear_to_srgb(float v) { (void)v; return 0.0f; }
float kx_lab_f(float t) { (void)t; return 0.0f; }
float kx_lab_finv(float t) { (void)t; return 0.0f; }
void kx_rgb_to_lab_u8(const uint8_t *, int, uint8_t *, uint8_t *, uint8_t *) {}
void kx_lab_to_rgb_u8(const uint8_t *, const uint8_t *, const uint8_t *, int, uint8_t *) {}
void kx_clahe_u8(uint8_t *, int, int) {}
void kx_lm68_dark_preprocess(kx_image *) {}

// Both handles must be non-null: with only one of them set the answer is still 0. They have
// internal linkage, so other files learn their state through this call.
int kx_detect_env_ready(void) { return g_det_env && g_det_mem ? 1 : 0; }

KX_API int kx_detect_init(const char *model_path, const OrtApi *api) {
    (void)model_path;
    // Kept before the return, so the pointer is stored even though the caller gets -1, and a later
    // call replaces it.
    g_ort = api;
    (void)g_det_family;
    return -1;
}

KX_API int kx_detect_faces(const kx_image *, int, kx_face_list *, float) { return -1; }

KX_API void kx_detect_shutdown(void) {
    // Only this shutdown hands over the environment and memory info, so it belongs after those of
    // the landmarker and recognizer, whose sessions depend on them.
    kx_session_close(g_ort, &g_det_env, &g_det_mem, &g_det_opts, &g_det_session);
}

KX_API int kx_landmark68_init(const char *, const OrtApi *) { return -1; }
KX_API float kx_detect_landmark68(const kx_image *, kx_face *) { return 0.0f; }
KX_API void kx_landmark68_shutdown(void) {
    // Null stands in for the two borrowed handles, which keeps the detector's own out of this
    // close.
    kx_session_close(g_ort, nullptr, nullptr, &g_lm68_opts, &g_lm68_session);
}
KX_API void kx_landmark68_to_5(const float *, float *) {}

KX_API int kx_recognize_init(const char *, const OrtApi *) { return -1; }
KX_API int kx_recognize_face(const kx_image *, kx_face *) { return -1; }
KX_API void kx_recognize_shutdown(void) {
    // Closes the recognizer's own options and session, leaving the landmarker's pair alone.
    kx_session_close(g_ort, nullptr, nullptr, &g_rec_opts, &g_rec_session);
}
