// Video swap session: the source face analysed once and swapped into frame after frame, the
// optional reference filter that limits the swap to one person, and the swap directory job with
// its progress counters and cancel flag (polled and set from a second host thread).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "internal.h"

namespace {

constexpr int kDetectSide = 640;       // square input side of every detection
// Length shared by the stored reference, the loop in ref_face_distance and the memcpy in
// face_swap_video_set_reference, so all three change together and normed_embedding must hold at
// least this many floats.
constexpr int kEmbeddingSize = 512;
constexpr float kDefaultRefDistance = 0.3f;

// The session owns this image: init takes it over from its local owner, and the next init or
// cleanup frees it. Like the other plain globals here it has no lock, so init, cleanup and the
// reference setters must not overlap a running frame or directory job.
kx_image *g_video_source_img = nullptr;
kx_face g_video_source_face = {};
int g_video_source_ready = 0;
// Atomic because a second thread polls them while the job writes. Relaxed order is enough, as no
// other data is published through them.
std::atomic<int64_t> g_video_total{0};
std::atomic<int64_t> g_video_done{0};
std::atomic<int> g_video_cancel{0};
int g_ref_mode = 0;
float g_ref_embedding[kEmbeddingSize] = {};
int g_ref_ready = 0;
float g_ref_distance = kDefaultRefDistance;

// Error texts of the session and the swap job.
const char ERR_NO_SESSION[] =
    "Video swap not initialized \xE2\x80\x94 call face_swap_video_init() first";
const char ERR_LOAD_FRAME[] = "Failed to load frame: %s";
const char ERR_SAVE_FRAME[] = "Failed to save frame: %s";
const char ERR_LOAD_REFERENCE[] = "Failed to load reference image: %s";
const char ERR_NO_REFERENCE_FACE[] = "No face at position %d in reference image (%d found)";

// Standard-error lines of the session and the swap job.
const char LINE_INIT[] = "[kestrix] video_init: source face cached from %s\n";
const char LINE_REF_DISTANCE[] = "[kestrix] ref distance face %d: %.4f (threshold %.2f)\n";
const char LINE_REFERENCE_SET[] = "[kestrix] video reference face set (position %d)\n";
const char LINE_CLEANUP[] = "[kestrix] video_cleanup done\n";
const char LINE_DIR_START[] = "[kestrix] video_dir: %ld frames, enhance=%d\n";
const kx_frame_dir_lines VIDEO_DIR_LINES = {
    "[kestrix] video_dir: cancelled at frame %ld/%ld\n",
    "[kestrix] video_dir: frame %s failed, passing through\n",
    "[kestrix] video_dir: frame %s path too long, not processed\n",
};

struct image_deleter {
    void operator()(kx_image *im) const { kx_image_free(im); }
};
using image_ptr = std::unique_ptr<kx_image, image_deleter>;

// Face lists are about 300 KB each: kept off the host thread's stack.
std::unique_ptr<kx_face_list> new_face_list() {
    // Null when memory runs out, instead of an exception that would cross the C interface; each
    // caller checks for it and sets the error text.
    return std::unique_ptr<kx_face_list>(new (std::nothrow) kx_face_list);
}

const char *path_text(const char *path) { return path ? path : "(null)"; }

// The engine checks shared by init and set_reference; 0 when a swap can run.
int check_engine() {
    if (!kx_is_initialized()) {
        kx_set_error(KX_ERR_NOT_INITIALIZED);
        return -1;
    }
    if (!kx_is_swap_available()) {
        kx_set_error(KX_ERR_SWAP_UNAVAILABLE);
        return -1;
    }
    return 0;
}

void set_reference_flags(int on) {
    g_ref_mode = on;
    g_ref_ready = on;
}

// Byte order of two names as unsigned characters, for qsort over char *.
int cmp_str(const void *a, const void *b) {
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

int swap_dir_frame(const char *input_path, const char *output_path, void *) {
    // A nonzero result makes kx_frame_dir_run copy the input frame to the output name.
    return face_swap_video_frame(input_path, output_path);
}

// Restores the faces of the frame just written, unless the host asked to stop.
void enhance_dir_frame(const char *output_path, void *) {
    // The frame walk looks at the cancel flag only before each frame, so this check spares a
    // cancelled job one more restoration. The file is rewritten in place and the result is
    // dropped: a failed restoration does not count as a failed frame.
    if (!g_video_cancel.load(std::memory_order_relaxed)) face_enhance(output_path, output_path);
}

}  // namespace

// Maps the dot product of two unit-length embeddings from [-1, 1] onto a distance from 1 to 0,
// where 0 is the same direction. With the default threshold of 0.3, a dot product of 0.5 gives
// 0.25 and matches, while 0.3 gives 0.35 and does not.
float ref_face_distance(const float *a, const float *b) {
    float dot = 0.0f;
    for (int i = 0; i < kEmbeddingSize; ++i) dot += a[i] * b[i];
    return 0.5f * (1.0f - dot);
}

int kx_video_reference_active(void) { return (g_ref_mode && g_ref_ready) ? 1 : 0; }

extern "C" {

// Once the engine checks pass, the old session is dropped before the new source is loaded, so a
// later failure leaves no session at all. The reference is switched off too, so set_reference has
// to come after init; the distance threshold is kept.
KX_API int face_swap_video_init(const char *source_path) {
    if (check_engine() != 0) return -1;  // the running session stays as it is
    kx_image_free(g_video_source_img);
    g_video_source_img = nullptr;
    g_video_source_ready = 0;
    g_video_total.store(0, std::memory_order_relaxed);
    g_video_done.store(0, std::memory_order_relaxed);
    g_video_cancel.store(0, std::memory_order_relaxed);
    set_reference_flags(0);

    image_ptr source(kx_image_load(source_path));
    if (!source) {
        kx_set_error(KX_ERR_LOAD_SOURCE, path_text(source_path));
        kx_append_image_cause();
        return -1;
    }
    auto faces = new_face_list();
    if (!faces) {
        kx_set_error(KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // Zero faces and a detector error, a negative count, end the same way.
    if (kx_detect_faces(source.get(), kDetectSide, faces.get(), kx_get_detector_score()) <= 0) {
        kx_set_error(KX_ERR_NO_FACE_SOURCE);
        return -1;
    }
    kx_face *face = &faces->faces[0];
    kx_detect_landmark68(source.get(), face);
    kx_recognize_face(source.get(), face);
    // Copied by value because the face list is freed on return.
    g_video_source_face = *face;
    g_video_source_img = source.release();
    // Set only after the face and image are in place, since the frame and directory calls rely on
    // this flag alone.
    g_video_source_ready = 1;
    fprintf(stderr, LINE_INIT, source_path);
    return 0;
}

// Swaps every detected face, or just those matching the reference, and writes the result. A frame
// without faces, with a failed detection or with no match is still saved unswapped and returns 0,
// so the output sequence has no gap.
KX_API int face_swap_video_frame(const char *frame_path, const char *output_path) {
    if (!g_video_source_ready) {
        kx_set_error(ERR_NO_SESSION);
        return -1;
    }
    image_ptr frame(kx_image_load(frame_path));
    if (!frame) {
        kx_set_error(ERR_LOAD_FRAME, path_text(frame_path));
        kx_append_image_cause();
        return -1;
    }
    auto faces = new_face_list();
    if (!faces) {
        kx_set_error(KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const int count = kx_detect_faces(frame.get(), kDetectSide, faces.get(), kx_get_detector_score());
    // Swaps build up in this copy while detection data keeps coming from the original frame. If
    // the clone fails, the loop is skipped and the save error below is reported.
    image_ptr work(kx_image_clone(frame.get()));
    const bool filter = g_ref_mode && g_ref_ready;
    for (int i = 0; i < count && work; ++i) {
        kx_face *face = &faces->faces[i];
        kx_detect_landmark68(frame.get(), face);  // landmarks from the untouched frame
        if (filter) {
            kx_recognize_face(frame.get(), face);
            const float d = ref_face_distance(face->normed_embedding, g_ref_embedding);
            // In a directory job the done count is 0 only during the first frame, which limits
            // these lines to that frame.
            if (g_video_done.load(std::memory_order_relaxed) == 0)
                fprintf(stderr, LINE_REF_DISTANCE, i, d, g_ref_distance);
            if (!(d < g_ref_distance)) continue;  // only faces strictly closer than the threshold
        }
        // Each swap starts from the previous result, so several faces add up. A null result leaves
        // that face as it was and the loop goes on.
        kx_image *swapped = kx_swap_face(&g_video_source_face, face, work.get(), g_video_source_img,
                                         kx_get_mask_padding(), kx_get_mask_blur());
        if (swapped) work.reset(swapped);
    }
    const int result = work ? kx_image_save(work.get(), output_path) : -1;
    if (result != 0) {
        kx_set_error(ERR_SAVE_FRAME, path_text(output_path));
        if (work) kx_append_image_cause();
    }
    return result;
}

// `position` is a zero-based index in the detector's order: with two faces found, 0 and 1 are
// accepted and 2 fails. The stored embedding and flags change only after every check, so a failed
// call keeps the earlier reference in force.
KX_API int face_swap_video_set_reference(const char *image_path, int position) {
    if (check_engine() != 0) return -1;
    image_ptr image(kx_image_load(image_path));
    if (!image) {
        kx_set_error(ERR_LOAD_REFERENCE, path_text(image_path));
        kx_append_image_cause();
        return -1;
    }
    auto faces = new_face_list();
    if (!faces) {
        kx_set_error(KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    int count = kx_detect_faces(image.get(), kDetectSide, faces.get(), kx_get_detector_score());
    if (count < 0) count = 0;  // a detector that could not run found nothing
    if (position < 0 || position >= count) {
        kx_set_error(ERR_NO_REFERENCE_FACE, position, count);
        return -1;
    }
    kx_face *face = &faces->faces[position];
    kx_detect_landmark68(image.get(), face);
    kx_recognize_face(image.get(), face);
    memcpy(g_ref_embedding, face->normed_embedding, sizeof g_ref_embedding);
    set_reference_flags(1);
    fprintf(stderr, LINE_REFERENCE_SET, position);
    return 0;
}

KX_API void face_swap_video_set_reference_distance(float threshold) {
    // A value outside (0, 1] is ignored and the previous threshold stays.
    if (threshold > 0.0f && threshold <= 1.0f) g_ref_distance = threshold;  // NaN fails both
}

KX_API void face_swap_video_clear_reference(void) { set_reference_flags(0); }

KX_API int64_t face_swap_video_progress(void) { return g_video_done.load(std::memory_order_relaxed); }

KX_API int64_t face_swap_video_total(void) { return g_video_total.load(std::memory_order_relaxed); }

// The frame in progress is still finished and counted. Starting a directory job clears the flag,
// so a request made before that start has no effect.
KX_API void face_swap_video_cancel(void) { g_video_cancel.store(1, std::memory_order_relaxed); }

KX_API void face_swap_video_cleanup(void) {
    kx_image_free(g_video_source_img);
    g_video_source_img = nullptr;
    g_video_source_ready = 0;
    g_video_total.store(0, std::memory_order_relaxed);
    g_video_done.store(0, std::memory_order_relaxed);
    g_video_cancel.store(0, std::memory_order_relaxed);
    fputs(LINE_CLEANUP, stderr);
}

// Needs a session from init and returns 0 when done, 1 when cancelled, -1 on failure. Cancelled
// during the 11th of 300 frames, it leaves progress at 11 and total at 300.
KX_API int face_swap_video_dir(const char *frames_dir, const char *output_dir, int enhance) {
    if (!g_video_source_ready) {
        kx_set_error(ERR_NO_SESSION);
        return -1;
    }
    kx_frame_list frames;
    if (kx_frame_list_load(&frames, frames_dir, cmp_str) != 0) return -1;
    // Guarded only after a successful load, because a failed load has already released the list.
    std::unique_ptr<kx_frame_list, void (*)(kx_frame_list *)> frames_guard(&frames,
                                                                            kx_frame_list_free);

    g_video_total.store(frames.count, std::memory_order_relaxed);
    g_video_done.store(0, std::memory_order_relaxed);
    g_video_cancel.store(0, std::memory_order_relaxed);
    fprintf(stderr, LINE_DIR_START, (long)frames.count, enhance);

    kx_frame_dir_job job = {frames_dir, output_dir, &frames,
                            &g_video_done, &g_video_cancel, &VIDEO_DIR_LINES,
                            swap_dir_frame, enhance ? enhance_dir_frame : nullptr, nullptr};
    return kx_frame_dir_run(job);
}

}  // extern "C"
