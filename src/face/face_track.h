// Face tracks across frames: the faces of each frame linked to those of the frames before by box
// overlap and position, their alignment points and box smoothed along each track with an
// adaptive low-pass filter (One Euro), the swap decision of each track held with hysteresis, and
// the geometry of the frames a track missed. Pure functions over plain structs: no models, no
// engine, no threads; the jobs call kx_track_update once per frame, in frame order.
#ifndef KESTRIX_FACE_TRACK_H
#define KESTRIX_FACE_TRACK_H

#include <cstdint>
#include <vector>

constexpr int kx_track_values = 14;  // box (x1, y1, x2, y2) and five points (x, y)

// The One Euro filter of one value: a low-pass whose cutoff rises with the value's speed, so
// jitter at rest is removed and motion is followed with little lag.
struct kx_one_euro {
    float x = 0.0f;   // last output
    float dx = 0.0f;  // last filtered derivative, units per second
    bool primed = false;
};
// The smoothing factor of a first-order low-pass at `cutoff` Hz for a step of `dt` seconds.
float kx_lowpass_alpha(float cutoff, float dt);
// Filters `x`, `dt` seconds after the previous value: cutoff = min_cutoff + beta * |dx|, the
// derivative itself low-passed at d_cutoff. The first value passes unchanged.
float kx_one_euro_step(kx_one_euro *f, float x, float dt, float min_cutoff, float beta, float d_cutoff);

struct kx_track_params {
    bool smoothing = true;
    float min_cutoff = 1.0f;    // Hz: the cutoff of a face at rest
    float beta = 60.0f;         // cutoff rise per face width per second of motion
    float d_cutoff = 1.0f;      // Hz: the low-pass of the speed estimate
    float frame_rate = 30.0f;   // frames per second (a directory of frames: assumed)
    float min_overlap = 0.3f;   // IoU that links a face to a track
    float max_jump = 0.5f;      // or a centre within this many box widths (fast motion)
    int max_missed = 2;         // frames a track may miss and still be filled and go on
    float hysteresis = 0.05f;   // reference distance a matched track must move past the threshold
};

// One face of a frame, as the tracker sees it. In: the detector's box and the alignment points.
// Out: the track's id and, with smoothing, the smoothed geometry in place.
struct kx_track_face {
    float box[4];
    float kps[10];
    int track = -1;
};

// Geometry of a frame a track missed, known once the track was found again: the linear
// interpolation of the track's smoothed geometry on both sides of the gap.
struct kx_track_fill {
    int64_t frame;
    int track;
    float box[4];
    float kps[10];
};

struct kx_track {
    int id = 0;
    int64_t first_frame = 0;
    int64_t last_frame = 0;           // the last frame it was detected in
    float raw_box[4] = {};            // the last detected box, for the overlap
    float step[2] = {};               // its centre's move per frame between the last two sightings
    float value[kx_track_values] = {};  // the last output geometry (smoothed or raw)
    kx_one_euro centre[2];            // the speed estimate of the face's centre
    int choice = -2;                  // kx_track_decide's state: -2 undecided, -1 none, else a source
};

// Every live track of one job. A track missed more than max_missed frames in a row ends.
struct kx_tracker {
    std::vector<kx_track> tracks;
    int next_id = 0;
    int64_t last_frame = -1;
};

// Links the `count` faces of frame `frame` (after every earlier frame) to the live tracks, most
// overlapping pairs first (a track's box moved on by its last step per frame since it was
// seen); an unlinked face starts a new track. Smooths the linked faces'
// geometry in place when params.smoothing; appends to `fills` (may be null) the geometry of the
// frames a re-found track missed; ends the tracks missed too long. Frames skipped between calls
// count as frames without faces.
void kx_track_update(kx_tracker *state, kx_track_face *faces, int count, int64_t frame,
                     const kx_track_params &params, std::vector<kx_track_fill> *fills);

// The geometry of each live track that frame `frame` (just linked) did not see, missed for at
// most params.max_missed frames: its last output moved on by its last step per frame, for a job
// that cannot wait for the track to be found again. Appended to `held`.
void kx_track_held(const kx_tracker *state, int64_t frame, const kx_track_params &params,
                   std::vector<kx_track_fill> *held);

// The live track of id `id`, or null.
kx_track *kx_track_find(kx_tracker *state, int id);

// One frame's decision for a track among `n` candidate sources by their reference distances
// (NaN: no match): -1 none, else the index. Undecided (`*choice` -2) takes the nearest strictly
// under `threshold`; a chosen source stays until its distance reaches threshold + margin or
// another is nearer by more than margin; from none it takes the nearest under threshold -
// margin. `*choice` keeps the state between frames.
int kx_track_decide(int *choice, const float *distances, int n, float threshold, float margin);

#endif
