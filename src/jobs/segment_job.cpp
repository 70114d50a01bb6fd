// The exported functions of the segmented video jobs: the keyframe list and the join, with the
// job's parameters read as every job reads them.
#include "jobs/jobs.h"
#include "internal.h"
#include "video/video_segments.h"

extern "C" {

KX_API int64_t kestrix_video_keyframes(const char *path, double *seconds, int64_t capacity) {
    return kx_video_keyframes(path, seconds, capacity);
}

KX_API int kestrix_video_join(const char *const *segments, int count, const char *original, const char *output,
                              const kestrix_job_params *job) {
    const kx_video_range range = kx_video_range_of(kx_job_copy(job));
    return kx_video_join(segments, count, original, output, &range);
}

}  // extern "C"
