// Frame-directory job: one whole-frame job applied to every frame file of a directory.
#include <cstdint>

#include "internal.h"

extern "C" {

KX_API int frame_process_video_dir(const char *, const char *, int, int, float) { return -1; }
KX_API int64_t frame_process_video_progress(void) { return 0; }
KX_API int64_t frame_process_video_total(void) { return 0; }
KX_API void frame_process_video_cancel(void) {}

}  // extern "C"
