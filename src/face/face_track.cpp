// Face tracks: linking, smoothing, filling and hysteresis over plain structs (see face_track.h).
// The tracker state is the caller's; nothing here keeps any of its own.
#include "face/face_track.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr float kTwoPi = 6.2831853f;
constexpr int kBox = 0, kKps = 4;           // offsets of the box and the points in a geometry
constexpr float kMinWidth = 1.0f;           // a degenerate box still divides safely
// A pair linked by position only ranks below every pair linked by overlap.
constexpr float kPositionRank = 0.5f;

float box_width(const float *box) { return std::max(box[2] - box[0], kMinWidth); }

float iou(const float *a, const float *b) {
    const float ix = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0]));
    const float iy = std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    const float inter = ix * iy;
    const float area_a = std::max(0.0f, a[2] - a[0]) * std::max(0.0f, a[3] - a[1]);
    const float area_b = std::max(0.0f, b[2] - b[0]) * std::max(0.0f, b[3] - b[1]);
    const float uni = area_a + area_b - inter;
    return uni > 0.0f ? inter / uni : 0.0f;
}

void centre_of(const float *box, float *c) {
    c[0] = 0.5f * (box[0] + box[2]);
    c[1] = 0.5f * (box[1] + box[3]);
}

// The link rank of a track and a face: the overlap, or below every overlap when only the
// centres are close; negative when they do not link.
float link_rank(const kx_track &t, const kx_track_face &f, int64_t frame, const kx_track_params &p) {
    // Where the track's face should be now, had it kept its last step: a face the detector
    // missed for a frame or two is found again even when it moved more than its size.
    const float ahead = (float)(frame - t.last_frame);
    const float dx = t.step[0] * ahead, dy = t.step[1] * ahead;
    const float box[4] = {t.raw_box[0] + dx, t.raw_box[1] + dy, t.raw_box[2] + dx, t.raw_box[3] + dy};
    const float o = iou(box, f.box);
    if (o >= p.min_overlap) return o;
    float a[2], b[2];
    centre_of(box, a);
    centre_of(f.box, b);
    const float reach = p.max_jump * box_width(t.raw_box);
    const float d = std::hypot(a[0] - b[0], a[1] - b[1]);
    if (d > reach) return -1.0f;
    return kPositionRank * p.min_overlap * (1.0f - d / (reach + 1e-6f));
}

void geometry_of(const kx_track_face &f, float *v) {
    memcpy(v + kBox, f.box, sizeof f.box);
    memcpy(v + kKps, f.kps, sizeof f.kps);
}

void write_geometry(const float *v, float *box, float *kps) {
    memcpy(box, v + kBox, 4 * sizeof(float));
    memcpy(kps, v + kKps, 10 * sizeof(float));
}

// The points' centre: steadier than the box's for the speed estimate.
void points_centre(const float *v, float *c) {
    c[0] = c[1] = 0.0f;
    for (int i = 0; i < 5; ++i) {
        c[0] += v[kKps + 2 * i] * 0.2f;
        c[1] += v[kKps + 2 * i + 1] * 0.2f;
    }
}

void start_track(kx_tracker *state, kx_track_face &f, int64_t frame) {
    kx_track t;
    t.id = state->next_id++;
    t.first_frame = t.last_frame = frame;
    memcpy(t.raw_box, f.box, sizeof f.box);
    geometry_of(f, t.value);
    float c[2];
    points_centre(t.value, c);
    for (int k = 0; k < 2; ++k) {
        t.centre[k].x = c[k];
        t.centre[k].primed = true;
    }
    f.track = t.id;
    state->tracks.push_back(t);
}

// Moves track `t` to face `f` of `frame`: the whole geometry follows one cutoff, set by the
// speed of the face's centre in face widths per second, so the points move together.
void continue_track(kx_track &t, kx_track_face &f, int64_t frame, const kx_track_params &p,
                    std::vector<kx_track_fill> *fills) {
    const int64_t gap = frame - t.last_frame;
    const float dt = (float)gap / (p.frame_rate > 0.0f ? p.frame_rate : 30.0f);
    float raw[kx_track_values];
    geometry_of(f, raw);
    float before[kx_track_values];
    memcpy(before, t.value, sizeof before);

    float c[2];
    points_centre(raw, c);
    const float width = box_width(f.box);
    const float beta_px = p.beta / width;  // beta per face width, the filter's per pixel
    for (int k = 0; k < 2; ++k) kx_one_euro_step(&t.centre[k], c[k], dt, p.min_cutoff, beta_px, p.d_cutoff);
    if (p.smoothing) {
        const float speed = std::hypot(t.centre[0].dx, t.centre[1].dx) / width;
        const float alpha = kx_lowpass_alpha(p.min_cutoff + p.beta * speed, dt);
        for (int i = 0; i < kx_track_values; ++i) t.value[i] += alpha * (raw[i] - t.value[i]);
        write_geometry(t.value, f.box, f.kps);
    } else {
        memcpy(t.value, raw, sizeof raw);
    }
    if (fills) {
        for (int64_t g = 1; g < gap; ++g) {
            kx_track_fill fill;
            fill.frame = t.last_frame + g;
            fill.track = t.id;
            const float w = (float)g / (float)gap;
            float v[kx_track_values];
            for (int i = 0; i < kx_track_values; ++i) v[i] = before[i] + w * (t.value[i] - before[i]);
            write_geometry(v, fill.box, fill.kps);
            fills->push_back(fill);
        }
    }
    float was[2], now[2];
    centre_of(t.raw_box, was);
    centre_of(raw + kBox, now);
    for (int k = 0; k < 2; ++k) t.step[k] = (now[k] - was[k]) / (float)gap;
    memcpy(t.raw_box, raw + kBox, sizeof t.raw_box);
    t.last_frame = frame;
    f.track = t.id;
}

}  // namespace

float kx_lowpass_alpha(float cutoff, float dt) {
    if (!(cutoff > 0.0f) || !(dt > 0.0f)) return 1.0f;
    const float tau = 1.0f / (kTwoPi * cutoff);
    return 1.0f / (1.0f + tau / dt);
}

float kx_one_euro_step(kx_one_euro *f, float x, float dt, float min_cutoff, float beta, float d_cutoff) {
    if (!f->primed || !(dt > 0.0f)) {
        f->x = x;
        f->dx = 0.0f;
        f->primed = true;
        return x;
    }
    const float raw_dx = (x - f->x) / dt;
    f->dx += kx_lowpass_alpha(d_cutoff, dt) * (raw_dx - f->dx);
    const float cutoff = min_cutoff + beta * std::fabs(f->dx);
    f->x += kx_lowpass_alpha(cutoff, dt) * (x - f->x);
    return f->x;
}

void kx_track_held(const kx_tracker *state, int64_t frame, const kx_track_params &params,
                   std::vector<kx_track_fill> *held) {
    for (const kx_track &t : state->tracks) {
        const int64_t missed = frame - t.last_frame;
        if (missed < 1 || missed > params.max_missed) continue;
        kx_track_fill fill;
        fill.frame = frame;
        fill.track = t.id;
        float v[kx_track_values];
        for (int i = 0; i < kx_track_values; ++i) v[i] = t.value[i] + t.step[i % 2] * (float)missed;
        write_geometry(v, fill.box, fill.kps);
        held->push_back(fill);
    }
}

kx_track *kx_track_find(kx_tracker *state, int id) {
    for (kx_track &t : state->tracks)
        if (t.id == id) return &t;
    return nullptr;
}

void kx_track_update(kx_tracker *state, kx_track_face *faces, int count, int64_t frame,
                     const kx_track_params &params, std::vector<kx_track_fill> *fills) {
    const int64_t reach = (int64_t)std::max(params.max_missed, 0) + 1;  // frames from the last sighting
    auto &tracks = state->tracks;
    tracks.erase(std::remove_if(tracks.begin(), tracks.end(),
                                [&](const kx_track &t) { return frame - t.last_frame > reach; }),
                 tracks.end());

    struct pair {
        float rank;
        int track, face;
    };
    std::vector<pair> pairs;
    for (int ti = 0; ti < (int)tracks.size(); ++ti)
        for (int fi = 0; fi < count; ++fi) {
            const float r = link_rank(tracks[ti], faces[fi], frame, params);
            if (r >= 0.0f) pairs.push_back({r, ti, fi});
        }
    // Ties in rank go to the older track and the more confident face: the same links every run.
    std::stable_sort(pairs.begin(), pairs.end(), [](const pair &a, const pair &b) { return a.rank > b.rank; });
    std::vector<char> track_used(tracks.size(), 0), face_used((size_t)std::max(count, 0), 0);
    for (int fi = 0; fi < count; ++fi) faces[fi].track = -1;
    for (const pair &p : pairs) {
        if (track_used[p.track] || face_used[p.face]) continue;
        track_used[p.track] = face_used[p.face] = 1;
        continue_track(tracks[p.track], faces[p.face], frame, params, fills);
    }
    for (int fi = 0; fi < count; ++fi)
        if (!face_used[fi]) start_track(state, faces[fi], frame);
    state->last_frame = frame;
}

int kx_track_decide(int *choice, const float *distances, int n, float threshold, float margin) {
    margin = std::min(std::max(margin, 0.0f), 0.5f * threshold);  // an unmatched face can still match
    int best = -1;
    float best_d = std::numeric_limits<float>::infinity();
    for (int i = 0; i < n; ++i)
        if (distances[i] < best_d) {  // NaN never compares below
            best_d = distances[i];
            best = i;
        }
    int c = *choice;
    if (c == -2) {
        c = best >= 0 && best_d < threshold ? best : -1;
    } else if (c >= 0 && c < n) {
        const float dc = distances[c];
        if (!(dc < threshold + margin))
            c = best >= 0 && best_d < threshold - margin ? best : -1;
        else if (best != c && best_d < dc - margin)
            c = best;
    } else {
        c = best >= 0 && best_d < threshold - margin ? best : -1;
    }
    *choice = c;
    return c;
}
