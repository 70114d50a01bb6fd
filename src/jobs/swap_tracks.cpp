// Tracked swaps: the analysed frames in flight of one swap job and its face tracks. The frames
// live here from their prepare step to their swap; the tracker is touched by the ordered step
// alone, so only the frame table needs a lock.
#include "jobs/swap_tracks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "runtime/ort_session.h"

using planned_face = kx_planned_face;

namespace {

constexpr int kDetectSide = 640;     // square input side of every detection
constexpr float kDefaultRate = 30.0f;

const char ERR_DETECT_FRAME[] = "Face detection failed on frame %s: %s";
const char ERR_FRAME_LOST[] = "Frame %ld was not analysed before its swap";
const char LINE_REF_DISTANCE[] = "[kestrix] ref distance face %d: %.4f (threshold %.2f)\n";

// What the prepare and ordered steps learnt of one frame.
struct frame_record {
    // The image the swaps paste into, made in the prepare step while the frame is in the cache:
    // the job's own copy of the frame, or the loaded frame itself (directory jobs).
    kx_image_ptr work;
    std::vector<planned_face> faces;
    int detected = 0;    // faces the detector found (the rest were filled)
    bool detect_failed = false;
    std::string reason;
};

// A planned face from a track's geometry in a frame where the detector did not find it.
planned_face filled_face(const kx_track_fill &fill, int use) {
    planned_face p{};
    memcpy(p.face.box, fill.box, sizeof p.face.box);
    memcpy(p.face.kps, fill.kps, sizeof p.face.kps);
    memcpy(p.face.kps5, fill.kps, sizeof p.face.kps5);
    p.face.reserved0 = p.face.reserved1 = -1;
    p.use = use;
    return p;
}

const char *name_text(const char *name) { return name ? name : "(null)"; }

}  // namespace

kx_track_params kx_track_params_of(const kx_settings &set, float frame_rate) {
    kx_track_params params;
    params.smoothing = set.smoothing;
    params.min_cutoff = set.smoothing_cutoff;
    params.beta = set.smoothing_beta;
    params.hysteresis = set.reference_hysteresis;
    params.frame_rate = frame_rate > 0.0f && std::isfinite(frame_rate) ? frame_rate : kDefaultRate;
    return params;
}

void kx_track_link_faces(kx_tracker &tracker, const kx_track_params &params, const kx_swap_source &source,
                         bool compare, float threshold, int64_t seq, std::vector<planned_face> &faces, int detected,
                         std::vector<kx_track_fill> *fills) {
    const int n = std::min(detected, (int)faces.size());
    std::vector<kx_track_face> linked((size_t)n);
    for (int i = 0; i < n; ++i) {
        memcpy(linked[i].box, faces[i].face.box, sizeof linked[i].box);
        memcpy(linked[i].kps, faces[i].face.kps5, sizeof linked[i].kps);
    }
    kx_track_update(&tracker, linked.data(), n, seq, params, fills);

    const int candidates = kx_swap_candidates(source);
    std::vector<float> d((size_t)candidates);
    for (int i = 0; i < n; ++i) {
        planned_face &p = faces[i];
        memcpy(p.face.box, linked[i].box, sizeof p.face.box);  // smoothed, or as detected
        memcpy(p.face.kps5, linked[i].kps, sizeof p.face.kps5);
        kx_track *track = kx_track_find(&tracker, linked[i].track);
        if (!compare) {
            p.use = 0;
            if (track) track->choice = 0;
            continue;
        }
        for (int c = 0; c < candidates; ++c) d[c] = kx_swap_distance(source, c, p.face);
        if (seq == 0)  // the first frame's distances, as the frame-by-frame session writes them
            kx_log(KESTRIX_LOG_INFO, LINE_REF_DISTANCE, i, candidates ? d[0] : NAN, threshold);
        int state = track ? track->choice : -2;
        p.use = kx_track_decide(&state, d.data(), candidates, threshold, params.hysteresis);
        if (track) track->choice = state;
    }
}

void kx_track_hold_faces(const kx_tracker &tracker, const kx_track_params &params, int64_t seq,
                         std::vector<planned_face> &faces) {
    std::vector<kx_track_fill> held;
    kx_track_held(&tracker, seq, params, &held);
    for (const kx_track_fill &fill : held)
        for (const kx_track &t : tracker.tracks)
            if (t.id == fill.track && t.choice >= 0) faces.push_back(filled_face(fill, t.choice));
}

struct kx_track_swap {
    const kx_engine &engine;
    const kx_settings set;
    const kx_swap_source &source;
    kx_track_params params;
    bool compare;        // faces are recognized and compared with references
    float threshold;
    kx_tracker tracker;  // the ordered step's alone
    std::mutex lock;     // guards `frames`
    std::unordered_map<int64_t, std::unique_ptr<frame_record>> frames;
    std::atomic<int64_t> swapped_frames{0};  // frames the swap step saw, and those with a face
    std::atomic<int64_t> frames_with_faces{0};

    kx_track_swap(const kx_engine &e, const kx_settings &s, const kx_swap_source &src)
        : engine(e), set(s), source(src) {}

    frame_record *find(int64_t seq) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = frames.find(seq);
        return it == frames.end() ? nullptr : it->second.get();
    }
    std::unique_ptr<frame_record> take(int64_t seq) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = frames.find(seq);
        if (it == frames.end()) return nullptr;
        std::unique_ptr<frame_record> rec = std::move(it->second);
        frames.erase(it);
        return rec;
    }
};

void kx_track_swap_deleter::operator()(kx_track_swap *job) const { delete job; }

kx_track_swap_ptr kx_track_swap_new(const kx_engine &engine, const kx_settings &set, const kx_swap_source &source,
                                    float frame_rate) {
    kx_track_swap_ptr job(new (std::nothrow) kx_track_swap(engine, set, source));
    if (!job) return nullptr;
    job->params = kx_track_params_of(set, frame_rate);
    job->compare = kx_swap_compares(source);
    job->threshold = kx_swap_threshold(source, set);
    return job;
}

void kx_track_swap_set_rate(kx_track_swap &job, float frame_rate) {
    if (frame_rate > 0.0f && std::isfinite(frame_rate)) job.params.frame_rate = frame_rate;
}

int kx_track_swap_lookahead(const kx_track_swap &job) { return job.params.max_missed; }

namespace {

// The prepare step proper; may throw when memory runs out.
void prepare_frame(kx_track_swap &job, int64_t seq, const kx_image *frame, kx_image_ptr keep) {
    auto rec = std::unique_ptr<frame_record>(new (std::nothrow) frame_record);
    auto list = kx_new_face_list();
    if (!rec || !list) return;  // the swap step reports the lost frame
    // Without an image to keep, the swap step copies the frame it is given: a copy made here
    // would wait through the lookahead for nothing.
    rec->work = std::move(keep);
    if (frame) {
        kx_clear_model_line();
        const int count = kx_detect_run(job.engine, frame, kDetectSide, list.get(), job.set.detector_score);
        if (count < 0) {
            rec->detect_failed = true;
            rec->reason = kx_model_reason();
        }
        for (int i = 0; i < count; ++i) {
            kx_face &face = list->faces[i];
            kx_landmark68_run(job.engine, frame, &face);  // landmarks and identity from the untouched frame
            if (job.compare) kx_recognize_run(job.engine, frame, &face);
            rec->faces.push_back({face, -1});
        }
        rec->detected = (int)rec->faces.size();
    }
    std::lock_guard<std::mutex> guard(job.lock);
    job.frames[seq] = std::move(rec);
}

}  // namespace

void kx_track_swap_counts(const kx_track_swap &job, int64_t *frames, int64_t *with_faces) {
    *frames = job.swapped_frames.load(std::memory_order_relaxed);
    *with_faces = job.frames_with_faces.load(std::memory_order_relaxed);
}

int kx_track_swap_prepare(kx_track_swap &job, int64_t seq, const kx_image *frame, kx_image_ptr keep) {
    // One thread per model run, as in the swap step: the other cores hold other frames.
    kx_frame_runs_scope frame_runs;
    try {
        prepare_frame(job, seq, frame, std::move(keep));
    } catch (const std::bad_alloc &) {
        // Nothing kept: the frame's swap step fails it alone, and the tracks see no face there.
    }
    return 0;
}

namespace {

// The ordered step proper; may throw when memory runs out.
int order_frame(kx_track_swap &job, int64_t seq) {
    frame_record *rec = job.find(seq);
    std::vector<planned_face> none;
    std::vector<kx_track_fill> fills;
    kx_track_link_faces(job.tracker, job.params, job.source, job.compare, job.threshold, seq,
                        rec ? rec->faces : none, rec ? rec->detected : 0, &fills);
    // A track found again after a gap: the frames it missed take its geometry on both sides.
    for (const kx_track_fill &fill : fills) {
        kx_track *track = kx_track_find(&job.tracker, fill.track);
        frame_record *gap = job.find(fill.frame);
        if (!track || track->choice < 0 || !gap) continue;
        gap->faces.push_back(filled_face(fill, track->choice));
    }
    // A track alive but not seen here may be found again within the lookahead and fill this frame.
    for (const kx_track &t : job.tracker.tracks)
        if (t.last_frame != seq) return job.params.max_missed;
    return 0;
}

}  // namespace

int kx_track_swap_order(kx_track_swap &job, int64_t seq) {
    try {
        return order_frame(job, seq);
    } catch (const std::bad_alloc &) {
        // This frame's faces keep their detected geometry and take no source: they stay as they are.
        return job.params.max_missed;
    }
}

bool kx_track_swap_holds(kx_track_swap &job, int64_t seq) {
    frame_record *rec = job.find(seq);
    return rec && rec->work;
}

int kx_track_swap_plan(kx_track_swap &job, int64_t seq, std::vector<kx_face> *faces, std::vector<int> *use) {
    frame_record *rec = job.find(seq);
    if (!rec) return -1;
    if (faces) faces->clear();
    if (use) use->clear();
    for (const planned_face &p : rec->faces) {
        if (faces) faces->push_back(p.face);
        if (use) use->push_back(p.use);
    }
    return (int)rec->faces.size();
}

void kx_track_swap_drop(kx_track_swap &job, int64_t seq) { job.take(seq); }

namespace {

// Takes frame `seq`'s record for its swap step: null with the error text when the frame was lost
// or its detector failed.
std::unique_ptr<frame_record> take_for_swap(kx_track_swap &job, int64_t seq, const char *frame_name) {
    std::unique_ptr<frame_record> rec = job.take(seq);
    if (!rec) {
        kx_fail(KESTRIX_E_MEMORY, ERR_FRAME_LOST, (long)seq);
        return nullptr;
    }
    if (rec->detect_failed) {  // no face found stays a success with the copy; a failed detector not
        kx_fail(KESTRIX_E_MODEL, ERR_DETECT_FRAME, name_text(frame_name), rec->reason.c_str());
        return nullptr;
    }
    job.swapped_frames.fetch_add(1, std::memory_order_relaxed);
    if (rec->detected > 0) job.frames_with_faces.fetch_add(1, std::memory_order_relaxed);
    return rec;
}

// Pastes every planned face of `rec` into `work`; 0, or -1 when every face failed (`work` is
// then as it came: a face that fails pastes nothing).
int swap_planned(kx_track_swap &job, const frame_record &rec, kx_image *work) {
    kx_face_tally tally;
    for (const planned_face &p : rec.faces) {
        if (p.use < 0) continue;
        const kx_swap_source &use = kx_swap_candidate(job.source, p.use);
        kx_tally_before(&tally);
        kx_tally_after(&tally, kx_swap_run_into(job.engine, &use.face, &p.face, work, use.image,
                                                &job.set.mask_padding, job.set.mask_blur, job.set.color_match) == 0);
    }
    return kx_tally_finish(tally, "Face swapper");
}

}  // namespace

kx_image_ptr kx_track_swap_frame(kx_track_swap &job, int64_t seq, const kx_image *frame, const char *frame_name) {
    std::unique_ptr<frame_record> rec = take_for_swap(job, seq, frame_name);
    if (!rec) return nullptr;
    kx_image_ptr work = std::move(rec->work);
    if (!work && frame) work.reset(kx_image_clone(frame));
    if (!work) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return swap_planned(job, *rec, work.get()) == 0 ? std::move(work) : nullptr;
}

int kx_track_swap_frame_into(kx_track_swap &job, int64_t seq, kx_image *frame, const char *frame_name) {
    std::unique_ptr<frame_record> rec = take_for_swap(job, seq, frame_name);
    return rec ? swap_planned(job, *rec, frame) : -1;
}

// ---- the tracks of a live swap ----------------------------------------------------------------

namespace {

constexpr double kMaxFrameGap = 1.0;  // seconds: a longer pause between two frames tells no rate

// Frame `frame`'s faces, detected and analysed into `faces`: their count, or -1 when the
// detector failed. May throw when memory runs out.
int analyse_live_frame(const kx_engine &engine, const kx_settings &set, const kx_image *frame, bool compare,
                       std::vector<planned_face> &faces) {
    auto list = kx_new_face_list();
    if (!list) return 0;
    const int count = kx_detect_run(engine, frame, kDetectSide, list.get(), set.detector_score);
    for (int i = 0; i < count; ++i) {
        kx_face &face = list->faces[i];
        kx_landmark68_run(engine, frame, &face);  // landmarks and identity from the untouched frame
        if (compare) kx_recognize_run(engine, frame, &face);
        faces.push_back({face, -1});
    }
    return count;
}

}  // namespace

int kx_live_tracks_plan(kx_live_tracks &t, const kx_engine &engine, const kx_settings &set,
                        const kx_swap_source &reference, const kx_image *frame, int64_t seq, double seconds,
                        std::vector<kx_planned_face> *faces) {
    faces->clear();
    const bool compare = kx_swap_compares(reference);
    int detected = 0;
    try {
        kx_clear_model_line();
        detected = analyse_live_frame(engine, set, frame, compare, *faces);
    } catch (const std::bad_alloc &) {
        faces->clear();  // the frame is linked as one without faces
    }
    std::unique_lock<std::mutex> turn(t.lock);
    t.turn.wait(turn, [&] { return t.next == seq; });
    try {
        const double gap = seconds - t.last_seconds;
        if (seq > 0 && gap > 0.0 && gap < kMaxFrameGap) t.rate = (float)(1.0 / gap);
        t.last_seconds = seconds;
        const kx_track_params params = kx_track_params_of(set, t.rate);
        kx_track_link_faces(t.tracker, params, reference, compare, kx_swap_threshold(reference, set), seq, *faces,
                            detected < 0 ? 0 : detected, nullptr);
        kx_track_hold_faces(t.tracker, params, seq, *faces);
    } catch (const std::bad_alloc &) {
        faces->clear();  // nothing is swapped in this frame; the tracks go on
    }
    ++t.next;
    t.turn.notify_all();
    return detected < 0 ? -1 : 0;
}
