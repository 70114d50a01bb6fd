// Face processing: the swapper, the face enhancer, the occluder and face parser masks, and the
// float-plane helpers the masks share. Each model owns its environment, memory info and session.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "ort_session.h"

// The swap, occluder, parser and enhancer calls here give fixed answers whatever their arguments:
// -1 from init and mask creation, 0 from the availability queries, null from the face calls. The
// shutdown calls and mask helpers have empty bodies. Only the swap parameters and the swap type
// name carry data out.
const int32_t KX_REGION_IDS[10] = {1, 2, 3, 4, 5, 6, 10, 11, 12, 13};

namespace {

const OrtApi *g_ort = nullptr;

constexpr size_t kTypeSize = 32;
// Holds at most 31 characters plus the terminating zero.
char g_swap_type[kTypeSize] = "uniface";

}  // namespace

swap_params get_swap_params(void) {
    // Values bind by position, so reordering the struct's fields would change their meaning. The
    // float triples are the usual ImageNet means and deviations in R, G, B order.
    swap_params p{WARP_TEMPLATE_ARCFACE_112_V2, 256, 256, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}};
    return p;
}

// Points into static storage: valid for the whole run, never to be freed.
const char *kx_swap_type(void) { return g_swap_type; }

KX_API int kx_swap_init(const char *, const char *, const OrtApi *api) { g_ort = api; return -1; }
KX_API kx_image *kx_swap_face(const kx_face *, const kx_face *, const kx_image *, const kx_image *,
                              const kx_mask_padding *, float) { return nullptr; }
KX_API void kx_swap_shutdown(void) {}

KX_API int kx_occluder_init(const char *, const OrtApi *) { return -1; }
KX_API int kx_occluder_available(void) { return 0; }
// The float buffer is left unwritten.
KX_API int kx_create_occlusion_mask(const kx_image *, float *) { return -1; }
KX_API void kx_occluder_shutdown(void) {}

KX_API int kx_parser_init(const char *, const OrtApi *) { return -1; }
KX_API int kx_parser_available(void) { return 0; }
KX_API int kx_create_region_mask(const kx_image *, float *) { return -1; }
KX_API void kx_parser_shutdown(void) {}

KX_API int kx_enhance_init(const char *, const OrtApi *) { return -1; }
KX_API kx_image *kx_enhance_face(const kx_face *, const kx_image *, const kx_mask_padding *, float,
                                 float) { return nullptr; }
KX_API void kx_enhance_shutdown(void) {}

void kx_mask_resize_bilinear(const float *, int, int, float *, int, int) {}
void kx_mask_blur_remap(float *, int, int) {}
