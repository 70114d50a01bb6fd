// Video swap session: the cached source face and reference filter, and the swap directory job.
#include <cstdint>

#include "internal.h"

extern "C" {

KX_API int face_swap_video_init(const char *) { return -1; }
KX_API int face_swap_video_frame(const char *, const char *) { return -1; }
KX_API int face_swap_video_set_reference(const char *, int) { return -1; }
KX_API void face_swap_video_set_reference_distance(float) {}
KX_API void face_swap_video_clear_reference(void) {}
KX_API int64_t face_swap_video_progress(void) { return 0; }
KX_API int64_t face_swap_video_total(void) { return 0; }
KX_API void face_swap_video_cancel(void) {}
KX_API void face_swap_video_cleanup(void) {}
KX_API int face_swap_video_dir(const char *, const char *, int) { return -1; }

}  // extern "C"
