// Swaps that look right: the directory and video swap jobs detect each frame in parallel, link
// its faces into tracks in frame order (smoothing their points, holding each track's choice of
// source, filling the frames a track missed), then swap in parallel. Also the swap sources of a
// job: several photos of one person, a face map, and the faces of an image chosen by index.
#ifndef KESTRIX_SWAP_TRACKS_H
#define KESTRIX_SWAP_TRACKS_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "face/face_track.h"
#include "jobs/jobs.h"

// ---- tracked swaps (swap_tracks.cpp) ---------------------------------------------------------

// One swap job's tracks and the analysed frames in flight. The three steps are called per
// frame as the stream pipeline orders them: prepare concurrently, order one frame at a time in
// frame order, swap concurrently once the frames of the lookahead were ordered.
struct kx_track_swap;
struct kx_track_swap_deleter {
    void operator()(kx_track_swap *job) const;
};
using kx_track_swap_ptr = std::unique_ptr<kx_track_swap, kx_track_swap_deleter>;

// A job over `source` (kept by the caller) with the settings taken at the job's start; null
// when memory runs out. `frame_rate` frames per second (<= 0: 30).
kx_track_swap_ptr kx_track_swap_new(const kx_engine &engine, const kx_settings &set, const kx_swap_source &source,
                                    float frame_rate);
// The frames per second of the job's frames (the video's rate; not finite or <= 0: kept).
void kx_track_swap_set_rate(kx_track_swap &job, float frame_rate);
// The most frames an ordered step may still fill before its own.
int kx_track_swap_lookahead(const kx_track_swap &job);
// Detects and analyses the faces of frame `seq` and keeps the image its swaps paste into: `keep`
// itself when given (the frame's own image, handed to the job); without it the swap step pastes
// into a copy of the frame it is given. Always 0: a detector failure fails the frame when it is
// swapped.
// Frames the swap step has seen, and how many of them the detector found a face in.
void kx_track_swap_counts(const kx_track_swap &job, int64_t *frames, int64_t *with_faces);
int kx_track_swap_prepare(kx_track_swap &job, int64_t seq, const kx_image *frame, kx_image_ptr keep = nullptr);
// Links frame `seq`'s faces into the tracks (after every earlier frame). Returns the frame's
// hold: 0 when every live track was found in it (it may be swapped now), else the lookahead
// (a missed face may still be filled once its track is found again).
int kx_track_swap_order(kx_track_swap &job, int64_t seq);
// True when the job holds frame `seq`'s image from its prepare step.
bool kx_track_swap_holds(kx_track_swap &job, int64_t seq);
// Swaps frame `seq` and forgets it: the image made by its prepare step (or a copy of `frame`,
// which may be null then) with every planned face swapped, or null with the error text set
// (`frame_name` names it in a detector failure).
kx_image_ptr kx_track_swap_frame(kx_track_swap &job, int64_t seq, const kx_image *frame, const char *frame_name);
// The same swaps pasted into `frame` itself (a video frame the job may change; no copy): 0, or
// -1 with the error text and `frame` as it came.
int kx_track_swap_frame_into(kx_track_swap &job, int64_t seq, kx_image *frame, const char *frame_name);
// The faces frame `seq` will be swapped into and the candidate each takes (-1: left alone), as
// the ordered steps so far left them (tests and benchmarks look). The count, or -1 for a frame
// the job does not hold.
int kx_track_swap_plan(kx_track_swap &job, int64_t seq, std::vector<kx_face> *faces, std::vector<int> *use);
// Forgets frame `seq` without swapping it (its swap step will not run).
void kx_track_swap_drop(kx_track_swap &job, int64_t seq);

// ---- the ordered step's parts, shared with the live jobs -------------------------------------

// One face to swap in a frame, with the candidate it takes (-1: left as it is).
struct kx_planned_face {
    kx_face face;
    int use;
};
// The tracker's settings of a swap job: smoothing and the decisions' margin from `set`, frames
// per second `frame_rate` (not finite or <= 0: 30).
kx_track_params kx_track_params_of(const kx_settings &set, float frame_rate);
// Links the first `detected` faces of frame `seq` (analysed: embeddings when `compare`) into
// `tracker`, after every earlier frame: their box and points become the track's (smoothed), and
// each takes its track's decision among the candidates of `source` within `threshold`, held
// with the margin. `fills` (may be null) gets the frames a track found again had missed.
void kx_track_link_faces(kx_tracker &tracker, const kx_track_params &params, const kx_swap_source &source,
                         bool compare, float threshold, int64_t seq, std::vector<kx_planned_face> &faces,
                         int detected, std::vector<kx_track_fill> *fills);
// Appends to `faces` each swapped track the detector missed in frame `seq` (just linked) for at
// most params.max_missed frames, where it was last seen moved on by its step: the fill of a job
// that cannot wait for the frames after (live).
void kx_track_hold_faces(const kx_tracker &tracker, const kx_track_params &params, int64_t seq,
                         std::vector<kx_planned_face> &faces);

// ---- the tracks of a live swap ---------------------------------------------------------------

// A live job's frames come from several workers at once, in taking order (every seq once, from
// 0). Each is analysed on its worker, then linked in its turn, right after the frame before it:
// a turn waits only for that frame's analysis, never for a later frame.
struct kx_live_tracks {
    std::mutex lock;
    std::condition_variable turn;
    int64_t next = 0;          // the frame whose turn it is
    kx_tracker tracker;        // touched in a turn only
    double last_seconds = 0;   // the time of the frame before
    float rate = 0;            // frames per second from the last two frames' times (0: not known yet)
};
// Frame `seq` (shown at `seconds`) analysed with `set`, linked in its turn and planned into
// `faces`: smoothed, each track's decision held against `reference`'s filter, and every swapped
// track it missed for a frame or two where that track was last seen. 0, or -1 when the detector
// failed (the frame still took its turn, as one without faces). The caller passes every seq.
int kx_live_tracks_plan(kx_live_tracks &tracks, const kx_engine &engine, const kx_settings &set,
                        const kx_swap_source &reference, const kx_image *frame, int64_t seq, double seconds,
                        std::vector<kx_planned_face> *faces);

// ---- swap sources (swap_sources.cpp) ---------------------------------------------------------

// Loads the sources of a swap job into `source`: the job's several photos, or `source_path`;
// the face map's pairs; the reference. 0, or -1 with the error text set.
int kx_swap_job_sources(const kx_engine &engine, const kx_settings &set, const char *source_path,
                        const kestrix_job_params &job, kx_swap_source &source);
// Face `position` of `image` (detector order: most confident first) with its landmarks and
// embedding. 0, or -1 with the error text (`what` names the image: "source", "reference").
int kx_analyse_face_at(const kx_engine &engine, const kx_settings &set, const kx_image *image, int position,
                       const char *what, kx_face *face);
// How far the five points of `face` turn away from the camera: 0 for a frontal face, larger as
// the nose leaves the middle of the eyes and mouth.
float kx_face_turn(const kx_face &face);
// Sources of a swap: whether faces are compared with references, how many candidates there
// are, candidate i's source, and face `face`'s reference distance to candidate i.
bool kx_swap_compares(const kx_swap_source &source);
int kx_swap_candidates(const kx_swap_source &source);
const kx_swap_source &kx_swap_candidate(const kx_swap_source &source, int i);
float kx_swap_distance(const kx_swap_source &source, int i, const kx_face &face);
float kx_swap_threshold(const kx_swap_source &source, const kx_settings &set);

// The detector's faces of a swap's target, found ahead of the swap (on another thread, say):
// `count` -1 when the detector failed, with its reason.
struct kx_target_faces {
    std::unique_ptr<kx_face_list> faces;
    int count = -1;
    std::string reason;
};
kx_target_faces kx_find_target_faces(const kx_engine &engine, const kx_settings &set, const kx_image *target);

// One image swapped with a job's sources, faces decided alone (no tracks): every face, or only
// face `only` (>= 0) of the detector's order, each with its nearest candidate within the
// threshold. A new image, or null with the error text; `found` gets the face count. `detected`
// (may be null) holds the target's faces when they were found ahead; it is used up.
kx_image_ptr kx_swap_image_with(const kx_engine &engine, const kx_settings &set, const kx_swap_source &source,
                                const kx_image *target, int only, int *found, kx_target_faces *detected = nullptr);

#endif
