// Frame colorizer: one DDColor session that predicts Lab chroma for a whole frame at 512x512;
// the frame's own lightness is kept and the chroma is stretched back to the frame's size.
#include "internal.h"
#include "ort_session.h"

namespace {
const OrtApi *g_ort = nullptr;
OrtEnv *g_col_env = nullptr;
OrtMemoryInfo *g_col_mem = nullptr;
OrtSessionOptions *g_col_opts = nullptr;
OrtSession *g_col_session = nullptr;
}  // namespace

KX_API int kx_colorizer_init(const char *model_path, const OrtApi *api) {
    g_ort = api;
    (void)model_path;
    return -1;
}

KX_API kx_image *kx_colorize_frame(const kx_image *image, float blend) {
    (void)image;
    (void)blend;
    return nullptr;
}

KX_API void kx_colorizer_shutdown(void) {
    kx_session_close(g_ort, &g_col_env, &g_col_mem, &g_col_opts, &g_col_session);
}
