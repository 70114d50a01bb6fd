// Swap sources of a job: one photo or several of the source person (their mean identity and the
// most frontal face), a face map of (reference, source) pairs, and the faces of an image chosen
// by index or by reference. Everything loaded lands in the job's kx_swap_source.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal.h"
#include "jobs/swap_tracks.h"

namespace {

constexpr int kDetectSide = 640;  // square input side of every detection

const char ERR_NO_FACE_AT[] = "No face at position %d in the %s image (%d found)";
const char ERR_DETECT_IN[] = "Face detection failed on the %s image: %s";
const char ERR_RECOGNIZE_IN[] = "Face recognition failed on the %s face: %s";
const char ERR_MAP_INCOMPLETE[] = "Face map entry %d needs a reference and a source image";
const char ERR_MAP_AND_REFERENCE[] = "A face map and a reference exclude each other: the map's references choose the faces";
const char ERR_NO_SOURCE[] = "No source image: give a source path, source photos or a face map";
const char ERR_BAD_COUNT[] = "%s must be 0 or more, got %d";
const char ERR_NO_FACE_TARGET[] = "No face detected in target image";
const char ERR_DETECT_TARGET[] = "Face detection failed on the target image: %s";
const char ERR_TARGET_FACE[] = "No face at position %d in the target image (%d found)";
const char LINE_SOURCES[] = "[kestrix] source: mean identity of %d photos, aligned crop from %s\n";
const char LINE_MAP_ENTRY[] = "[kestrix] face map %d: %s -> %s\n";

// Passing a null pointer to %s is undefined, so the messages go through this.
const char *path_text(const char *path) { return path ? path : "(null)"; }

// Loads face `position` of each photo into `out`: the normalised mean of their identities, and
// the most frontal face with its photo for the swappers that align a source crop.
int load_photos(const kx_engine &engine, const kx_settings &set, const char *const *paths, int count,
                int position, kx_swap_source &out) {
    // All photos and faces are kept until the loop ends, because which one is the most frontal is
    // known only then.
    std::vector<kx_image_ptr> images;
    std::vector<std::unique_ptr<kx_face>> faces;
    for (int i = 0; i < count; ++i) {
        kx_image_ptr image(kx_image_read(paths[i], set.max_pixels));
        if (!image) {
            kx_fail(KESTRIX_E_ARGUMENT, KX_ERR_LOAD_SOURCE, path_text(paths[i]));
            kx_append_image_cause();
            return -1;
        }
        auto face = kx_new_face();
        if (!face) {
            kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
            return -1;
        }
        // One unusable photo fails the whole load. `out` is written only after the loop, so a
        // failure leaves it as it was.
        if (kx_analyse_face_at(engine, set, image.get(), position, "source", face.get()) != 0) return -1;
        images.push_back(std::move(image));
        faces.push_back(std::move(face));
    }
    // Needs at least one photo, as faces[0] is read below; the callers pass 1 or a count checked
    // to be above 0. The strict comparison keeps the earlier photo on a tie, and photo 0 when
    // every turn is infinite.
    int frontal = 0;
    for (int i = 1; i < count; ++i)
        if (kx_face_turn(*faces[i]) < kx_face_turn(*faces[frontal])) frontal = i;
    // Starts as a full copy of the frontal face, so box and landmarks match the image stored with
    // it. Only the two embeddings are replaced, and only for several photos: a single one keeps
    // its own exactly.
    kx_face mean = *faces[frontal];
    if (count > 1) {
        // The embedding families read the raw vector: the mean direction at the photos' mean length.
        double length = 0.0;
        float sum[kx_embedding_size] = {};
        for (const auto &f : faces) {
            // Lengths and directions are averaged apart. Raw lengths of 20 and 24 give 10 + 12 =
            // 22, while the sum takes the unit vectors, so a photo with a longer raw embedding
            // doesn't pull the direction its way.
            length += kx_vec_norm(f->embedding, kx_embedding_size) / count;
            for (int k = 0; k < kx_embedding_size; ++k) sum[k] += f->normed_embedding[k];
        }
        kx_vec_normalize(sum, kx_embedding_size);
        memcpy(mean.normed_embedding, sum, sizeof sum);
        // Puts the mean length back on the unit direction: with length 22, a component of 0.5
        // becomes 11.
        for (int k = 0; k < kx_embedding_size; ++k) mean.embedding[k] = (float)(sum[k] * length);
        kx_log(KESTRIX_LOG_INFO, LINE_SOURCES, count, paths[frontal]);
    }
    out.face = mean;
    // `out` owns a raw image pointer, so an earlier image is freed before it is overwritten. The
    // release below hands over the frontal photo; the others are freed with the vector.
    kx_image_free(out.image);
    out.image = images[frontal].release();
    out.ready = true;
    return 0;
}

int check_count(const char *what, int count) {
    if (count >= 0) return 0;
    kx_fail(KESTRIX_E_ARGUMENT, ERR_BAD_COUNT, what, count);
    return -1;
}

}  // namespace

// `position` counts from 0 in the order the detector lists the faces. On success the face carries
// an identity; on failure an error naming `what` is set, and `face` may already be partly filled.
int kx_analyse_face_at(const kx_engine &engine, const kx_settings &set, const kx_image *image, int position,
                       const char *what, kx_face *face) {
    auto faces = kx_new_face_list();
    if (!faces) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    kx_clear_model_line();
    const int count = kx_detect_run(engine, image, kDetectSide, faces.get(), set.detector_score);
    if (count < 0) {
        kx_fail(KESTRIX_E_MODEL, ERR_DETECT_IN, what, kx_model_reason());
        return -1;
    }
    // Comes after the test for a failed detector, so a model error isn't reported as a missing
    // face. With no face found, position 0 fails here too.
    if (position < 0 || position >= count) {
        kx_fail(KESTRIX_E_NO_FACE, ERR_NO_FACE_AT, position, what, count);
        return -1;
    }
    *face = faces->faces[position];
    // The result is ignored: without these landmarks the face is still used, while a failed
    // recognition below rejects it.
    kx_landmark68_run(engine, image, face);
    // Cleared again so that text left by the landmark run is not given as the reason for a failed
    // recognition.
    kx_clear_model_line();
    if (kx_recognize_run(engine, image, face) != 0) {  // a zero identity would match nothing or be swapped in
        kx_fail(KESTRIX_E_MODEL, ERR_RECOGNIZE_IN, what, kx_model_reason());
        return -1;
    }
    return 0;
}

// A score without unit, lower for a more frontal face: a sideways part plus an up-and-down part,
// both taken relative to the face's own size, so photos of different resolution compare.
float kx_face_turn(const kx_face &face) {
    const float *p = face.kps5;  // left eye, right eye, nose, left and right mouth corner
    const float ex = 0.5f * (p[0] + p[2]), ey = 0.5f * (p[1] + p[3]);
    const float mx = 0.5f * (p[6] + p[8]), my = 0.5f * (p[7] + p[9]);
    const float eye_dx = p[2] - p[0], eye_dy = p[3] - p[1];
    const float eye_len = std::hypot(eye_dx, eye_dy);
    const float ax = mx - ex, ay = my - ey;
    const float axis2 = ax * ax + ay * ay;
    // Both lengths are divisors below. Written as negated comparisons so that NaN points end here
    // as well; the infinite result loses against any measurable face.
    if (!(eye_len > 0.0f) || !(axis2 > 0.0f)) return INFINITY;
    // The nose seen from the middle of the eyes. With eyes at (100,100) and (200,100) and the nose
    // at x = 160, the offset is 10, and `side` becomes 10 * 100 / 10000 = 0.1; a nose at x = 150
    // gives 0.
    const float nx = p[4] - ex, ny = p[5] - ey;
    // Sideways: the nose's distance from the eye-to-mouth line, in eye distances. Up and down:
    // how far the nose sits from where the frontal template puts it between eyes and mouth.
    const float side = std::fabs(nx * eye_dx + ny * eye_dy) / (eye_len * eye_len);
    const float *t = WARP_TEMPLATE_FFHQ_512;
    // The template's points are x, y pairs, so the odd indices are heights: eyes, nose, mouth.
    // `t_nose` is the nose's share of the way from eyes to mouth.
    const float t_axis = (t[9] + t[7]) * 0.5f - (t[1] + t[3]) * 0.5f;
    const float t_nose = (t[5] - (t[1] + t[3]) * 0.5f) / t_axis;
    // The same share for this face, 0 at the eyes and 1 at the mouth: with the eyes' middle at y =
    // 100, the mouth's at 200 straight below and the nose at 160, it is 0.6.
    const float along = (nx * ax + ny * ay) / axis2;
    return side + std::fabs(along - t_nose);
}

// When false, the callers skip recognition and swap each face they consider with candidate 0.
bool kx_swap_compares(const kx_swap_source &source) { return !source.map.empty() || source.reference_on; }

int kx_swap_candidates(const kx_swap_source &source) { return source.map.empty() ? 1 : (int)source.map.size(); }

// Without a map the source is its own single candidate and `i` is ignored. With one, `i` must be
// below kx_swap_candidates.
const kx_swap_source &kx_swap_candidate(const kx_swap_source &source, int i) {
    return source.map.empty() ? source : *source.map[(size_t)i];
}

float kx_swap_distance(const kx_swap_source &source, int i, const kx_face &face) {
    return ref_face_distance(face.normed_embedding, kx_swap_candidate(source, i).reference);
}

// Reads the job's source and not a map entry, so one threshold holds for all entries of a map.
float kx_swap_threshold(const kx_swap_source &source, const kx_settings &set) {
    return source.reference_distance > 0.0f ? source.reference_distance : set.reference_distance;
}

int kx_swap_job_sources(const kx_engine &engine, const kx_settings &set, const char *source_path,
                        const kestrix_job_params &job, kx_swap_source &source) {
    if (check_count("source_count", job.source_count) != 0 || check_count("map_count", job.map_count) != 0 ||
        check_count("source_face", job.source_face) != 0)
        return -1;
    // Tested before any photo is loaded. It also means that the reference step at the end runs
    // only for jobs without a map.
    if (job.map_count > 0 && job.reference_path) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_MAP_AND_REFERENCE);
        return -1;
    }
    if (job.reference_distance > 0.0f && job.reference_distance <= 1.0f)
        source.reference_distance = job.reference_distance;
    // A photo list wins over `source_path`. A count without a list does not count as photos and
    // falls through to the single path.
    const bool photos = job.source_count > 0 && job.source_paths;
    if (photos) {
        if (load_photos(engine, set, job.source_paths, job.source_count, job.source_face, source) != 0) return -1;
    } else if (source_path && job.source_face == 0) {
        if (kx_source_load(engine, set, source_path, source) != 0) return -1;  // the session's own path
    } else if (source_path) {
        if (load_photos(engine, set, &source_path, 1, job.source_face, source) != 0) return -1;
    } else if (job.map_count == 0) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_NO_SOURCE);
        return -1;
    }
    for (int i = 0; i < job.map_count; ++i) {
        // A missing array is treated like a missing path, so a map without its references fails at
        // entry 0.
        const char *ref = job.map_references ? job.map_references[i] : nullptr;
        const char *src = job.map_sources ? job.map_sources[i] : nullptr;
        if (!ref || !src) {
            kx_fail(KESTRIX_E_ARGUMENT, ERR_MAP_INCOMPLETE, i);
            return -1;
        }
        auto entry = std::make_unique<kx_swap_source>();
        // `source_face` picks the face in each map source as well, while the reference image of an
        // entry uses its face 0.
        if (load_photos(engine, set, &src, 1, job.source_face, *entry) != 0) return -1;
        if (kx_source_set_reference(engine, set, ref, 0, *entry) != 0) return -1;
        kx_log(KESTRIX_LOG_INFO, LINE_MAP_ENTRY, i, ref, src);
        // Appended in the job's order: the index that kx_track_decide chooses is the one
        // kx_swap_candidate looks up.
        source.map.push_back(std::move(entry));
    }
    if (job.map_count > 0) source.ready = true;  // the map's sources stand in for the main one
    if (job.reference_path &&
        kx_source_set_reference(engine, set, job.reference_path, job.reference_face, source) != 0)
        return -1;
    return 0;
}

kx_target_faces kx_find_target_faces(const kx_engine &engine, const kx_settings &set, const kx_image *target) {
    // Sets no error itself. A null list stands for lack of memory and a negative count for a
    // failed detector, with the reason copied along; kx_swap_image_with turns either into the
    // error, possibly after the thread's own text has changed.
    kx_target_faces found;
    found.faces = kx_new_face_list();
    if (!found.faces) return found;
    kx_clear_model_line();
    found.count = kx_detect_run(engine, target, kDetectSide, found.faces.get(), set.detector_score);
    if (found.count < 0) found.reason = kx_model_reason();  // this thread's line
    return found;
}

kx_image_ptr kx_swap_image_with(const kx_engine &engine, const kx_settings &set, const kx_swap_source &source,
                                const kx_image *target, int only, int *found, kx_target_faces *detected) {
    *found = 0;
    // Takes over a detection made earlier instead of running the detector twice. The caller's
    // object is emptied by the move and can't serve a second call.
    kx_target_faces here = detected ? std::move(*detected) : kx_find_target_faces(engine, set, target);
    kx_image_ptr work(kx_image_clone(target));
    if (!here.faces || !work) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    kx_face_list *faces = here.faces.get();
    const int count = here.count;
    if (count < 0) {
        kx_fail(KESTRIX_E_MODEL, ERR_DETECT_TARGET, here.reason.c_str());
        return nullptr;
    }
    *found = count;
    if (count == 0) {
        kx_fail(KESTRIX_E_NO_FACE, "%s", ERR_NO_FACE_TARGET);
        return nullptr;
    }
    // `only` counts from 0, so 2 is refused when two faces were found. A negative value passes and
    // means all faces.
    if (only >= count) {
        kx_fail(KESTRIX_E_NO_FACE, ERR_TARGET_FACE, only, count);
        return nullptr;
    }
    const bool compare = kx_swap_compares(source);
    const int candidates = kx_swap_candidates(source);
    const float threshold = kx_swap_threshold(source, set);
    std::vector<float> d((size_t)candidates);
    kx_face_tally tally;
    for (int i = 0; i < count; ++i) {
        if (only >= 0 && i != only) continue;
        kx_face &face = faces->faces[i];
        kx_landmark68_run(engine, target, &face);  // landmarks and identity from the untouched target
        int use = 0;
        if (compare) {
            kx_recognize_run(engine, target, &face);
            for (int c = 0; c < candidates; ++c) d[c] = kx_swap_distance(source, c, face);
            int state = -2;  // one image: the plain threshold
            use = kx_track_decide(&state, d.data(), candidates, threshold, 0.0f);
        }
        // No candidate matched this face: it keeps its pixels and does not enter the tally.
        if (use < 0) continue;
        const kx_swap_source &with = kx_swap_candidate(source, use);
        kx_tally_before(&tally);
        kx_tally_after(&tally, kx_swap_run_into(engine, &with.face, &face, work.get(), with.image, &set.mask_padding,
                                                set.mask_blur, set.color_match) == 0);
    }
    // The tally fails the image when all attempted swaps failed; if some succeeded, the result
    // goes out with those.
    if (kx_tally_finish(tally, "Face swapper") != 0) return nullptr;
    return work;
}
