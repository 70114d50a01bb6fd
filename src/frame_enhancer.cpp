// Frame enhancer: one Real-ESRGAN session that enlarges a frame tile by tile.
#include "internal.h"
#include "ort_session.h"

namespace {
const OrtApi *g_ort = nullptr;
OrtEnv *g_enh_env = nullptr;
OrtMemoryInfo *g_enh_mem = nullptr;
OrtSessionOptions *g_enh_opts = nullptr;
OrtSession *g_enh_session = nullptr;
int g_scale = 2;
}  // namespace

int kx_frame_enhancer_scale(void) { return g_scale; }

KX_API int kx_frame_enhancer_init(const char *model_path, int scale, const OrtApi *api) {
    g_ort = api;
    g_scale = scale;
    (void)model_path;
    return -1;
}

KX_API kx_image *kx_enhance_frame(const kx_image *image, float blend) {
    (void)image;
    (void)blend;
    return nullptr;
}

KX_API void kx_frame_enhancer_shutdown(void) {
    kx_session_close(g_ort, &g_enh_env, &g_enh_mem, &g_enh_opts, &g_enh_session);
}
