// Face tracks without models: the smoothing's spread at rest and lag in motion, links that keep
// their ids through crossings and gaps, the geometry of missed frames, tracks that end for good,
// and the hysteresis that keeps a track's swap decision from flipping near the threshold.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "face/face_track.h"

namespace {

constexpr float kSide = 250.0f;  // face box side in pixels, a face of a 1080p frame

// A face whose box has its top-left at (x, y), with the five points at fixed places inside it.
kx_track_face face_at(float x, float y, float side = kSide) {
    static const float kPoints[10] = {0.34f, 0.45f, 0.66f, 0.45f, 0.5f, 0.6f, 0.38f, 0.78f, 0.62f, 0.78f};
    kx_track_face f;
    f.box[0] = x, f.box[1] = y, f.box[2] = x + side, f.box[3] = y + side;
    for (int i = 0; i < 5; ++i) {
        f.kps[2 * i] = x + kPoints[2 * i] * side;
        f.kps[2 * i + 1] = y + kPoints[2 * i + 1] * side;
    }
    return f;
}

void add_noise(kx_track_face *f, std::mt19937 &rng, float sigma) {
    std::normal_distribution<float> n(0.0f, sigma);
    for (float &v : f->box) v += n(rng);
    for (float &v : f->kps) v += n(rng);
}

// Root mean square of the frame-to-frame change of the points over frames [from, end).
float frame_spread(const std::vector<kx_track_face> &frames, size_t from) {
    double sum = 0.0;
    size_t n = 0;
    for (size_t i = from + 1; i < frames.size(); ++i)
        for (int k = 0; k < 10; ++k, ++n) {
            const double d = frames[i].kps[k] - frames[i - 1].kps[k];
            sum += d * d;
        }
    return n ? (float)std::sqrt(sum / (double)n) : 0.0f;
}

// One face per frame through a tracker: the faces as the tracker left them.
std::vector<kx_track_face> track_one(std::vector<kx_track_face> frames, const kx_track_params &p) {
    kx_tracker state;
    for (size_t i = 0; i < frames.size(); ++i) kx_track_update(&state, &frames[i], 1, (int64_t)i, p, nullptr);
    return frames;
}

TEST(FaceTrack, SmoothingStillsAFaceAtRestAndFollowsOneThatMoves) {
    // At rest with a pixel of detector jitter: the spread falls at least three times. A steady
    // pan (2 and 6 pixels per frame): the smoothed points stay within a pixel of the true ones.
    std::mt19937 rng(7);
    std::vector<kx_track_face> still;
    for (int i = 0; i < 90; ++i) {
        still.push_back(face_at(400, 300));
        add_noise(&still.back(), rng, 1.0f);
    }
    kx_track_params on, off;
    off.smoothing = false;
    const float raw = frame_spread(track_one(still, off), 10);
    const float smooth = frame_spread(track_one(still, on), 10);
    EXPECT_NEAR(raw, std::sqrt(2.0f), 0.2f);  // unsmoothed: the jitter of two frames
    EXPECT_LT(smooth * 3.0f, raw) << "raw " << raw << " smoothed " << smooth;

    for (float speed : {2.0f, 6.0f}) {
        std::vector<kx_track_face> pan;
        for (int i = 0; i < 60; ++i) pan.push_back(face_at(100 + speed * i, 300 + 0.5f * speed * i));
        const std::vector<kx_track_face> out = track_one(pan, on);
        float worst = 0.0f;
        for (size_t i = 10; i < pan.size(); ++i)
            for (int k = 0; k < 10; ++k) worst = std::max(worst, std::fabs(out[i].kps[k] - pan[i].kps[k]));
        EXPECT_LT(worst, 1.0f) << "speed " << speed;
    }
}

TEST(FaceTrack, OneEuroPassesTheFirstValueAndLowPassesSteps) {
    kx_one_euro f;
    EXPECT_EQ(kx_one_euro_step(&f, 5.0f, 1.0f / 30, 1.0f, 0.0f, 1.0f), 5.0f);
    const float a = kx_lowpass_alpha(1.0f, 1.0f / 30);
    EXPECT_NEAR(kx_one_euro_step(&f, 15.0f, 1.0f / 30, 1.0f, 0.0f, 1.0f), 5.0f + a * 10.0f, 1e-5f);
    EXPECT_GT(a, 0.0f);
    EXPECT_LT(a, 1.0f);
    // A faster value gets a higher cutoff with beta: it moves further towards the input.
    kx_one_euro g;
    kx_one_euro_step(&g, 5.0f, 1.0f / 30, 1.0f, 1.0f, 1.0f);
    EXPECT_GT(kx_one_euro_step(&g, 15.0f, 1.0f / 30, 1.0f, 1.0f, 1.0f), 5.0f + a * 10.0f);
    EXPECT_EQ(kx_lowpass_alpha(0.0f, 0.1f), 1.0f);  // no cutoff, no filter
    EXPECT_EQ(kx_lowpass_alpha(1.0f, 0.0f), 1.0f);
}

TEST(FaceTrack, TracksKeepTheirIdsThroughMotionOrderAndNewFaces) {
    kx_tracker state;
    kx_track_params p;
    p.smoothing = false;
    // Two faces walking towards each other, listed in the order of their confidence, which
    // swaps halfway: the ids follow the faces, not the list order.
    int left = -1, right = -1;
    for (int i = 0; i < 20; ++i) {
        kx_track_face faces[2] = {face_at(100 + 10.0f * i, 200), face_at(900 - 10.0f * i, 200)};
        if (i >= 10) std::swap(faces[0], faces[1]);
        kx_track_update(&state, faces, 2, i, p, nullptr);
        const kx_track_face &l = faces[i >= 10 ? 1 : 0], &r = faces[i >= 10 ? 0 : 1];
        if (i == 0) left = l.track, right = r.track;
        ASSERT_EQ(l.track, left) << "frame " << i;
        ASSERT_EQ(r.track, right) << "frame " << i;
    }
    EXPECT_NE(left, right);
    // A third face appears: a new id; a face that jumps across the frame is a new track too.
    kx_track_face three[3] = {face_at(300, 200), face_at(700, 200), face_at(400, 700)};
    kx_track_update(&state, three, 3, 20, p, nullptr);
    EXPECT_EQ(three[0].track, left);
    EXPECT_EQ(three[1].track, right);
    EXPECT_NE(three[2].track, left);
    EXPECT_NE(three[2].track, right);
    kx_track_face jumped = face_at(1600, 900);
    kx_track_update(&state, &jumped, 1, 21, p, nullptr);
    EXPECT_GT(jumped.track, three[2].track);
    // Fast motion without overlap still links by position (a third of the box per frame).
    kx_tracker fast;
    int id = -1;
    for (int i = 0; i < 6; ++i) {
        kx_track_face f = face_at(100 + 0.4f * kSide * i, 300);
        kx_track_update(&fast, &f, 1, i, p, nullptr);
        if (i == 0) id = f.track;
        EXPECT_EQ(f.track, id) << "frame " << i;
    }
}

TEST(FaceTrack, MissedFramesAreFilledBetweenTheirNeighboursAndEndedTracksStayEnded) {
    struct Case {
        int missed;     // frames without the face
        bool refound;   // the same track goes on after the gap
    };
    for (Case c : {Case{1, true}, Case{2, true}, Case{3, false}}) {
        SCOPED_TRACE("missed " + std::to_string(c.missed));
        kx_tracker state;
        kx_track_params p;
        p.smoothing = false;
        std::vector<kx_track_fill> fills;
        int64_t frame = 0;
        kx_track_face f = face_at(100, 100);
        kx_track_update(&state, &f, 1, frame++, p, &fills);
        const int id = f.track;
        for (int g = 0; g < c.missed; ++g) kx_track_update(&state, nullptr, 0, frame++, p, &fills);
        const float step = 12.0f;  // the face moved this much per frame meanwhile
        kx_track_face back = face_at(100 + step * (c.missed + 1), 100);
        kx_track_update(&state, &back, 1, frame, p, &fills);
        if (!c.refound) {
            EXPECT_NE(back.track, id);
            EXPECT_TRUE(fills.empty());
            continue;
        }
        EXPECT_EQ(back.track, id);
        ASSERT_EQ((int)fills.size(), c.missed);
        for (int g = 0; g < c.missed; ++g) {
            EXPECT_EQ(fills[g].frame, g + 1);
            EXPECT_EQ(fills[g].track, id);
            const kx_track_face want = face_at(100 + step * (g + 1), 100);
            for (int k = 0; k < 10; ++k) EXPECT_NEAR(fills[g].kps[k], want.kps[k], 1e-3f);
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(fills[g].box[k], want.box[k], 1e-3f);
        }
    }
}

TEST(FaceTrack, WithoutTheFramesAfterAMissedFaceIsHeldOnItsStepUntilItsTrackEnds) {
    // A face walking 10 pixels a frame, then missed: held at its last place moved on by its
    // step for max_missed frames, then nothing; a face seen in the frame is never held.
    kx_tracker state;
    kx_track_params p;
    p.smoothing = false;
    const float step = 10.0f;
    int64_t frame = 0;
    for (; frame < 4; ++frame) {
        kx_track_face f = face_at(100 + step * (float)frame, 100);
        kx_track_update(&state, &f, 1, frame, p, nullptr);
        std::vector<kx_track_fill> held;
        kx_track_held(&state, frame, p, &held);
        EXPECT_TRUE(held.empty()) << "frame " << frame;
    }
    for (; frame < 4 + p.max_missed + 2; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        kx_track_update(&state, nullptr, 0, frame, p, nullptr);
        std::vector<kx_track_fill> held;
        kx_track_held(&state, frame, p, &held);
        if (frame - 3 > p.max_missed) {
            EXPECT_TRUE(held.empty());
            continue;
        }
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].frame, frame);
        const kx_track_face want = face_at(100 + step * (float)frame, 100);
        for (int k = 0; k < 10; ++k) EXPECT_NEAR(held[0].kps[k], want.kps[k], 1e-3f);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(held[0].box[k], want.box[k], 1e-3f);
    }
}

TEST(FaceTrack, DecisionsHoldNearTheThresholdAndMoveWhenClearlyPast) {
    const float T = 0.3f, m = 0.05f;
    struct Case {
        int before;
        std::vector<float> d;
        int want;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {-2, {0.29f}, 0},             // undecided: the plain threshold
        {-2, {0.30f}, -1},            // strictly under
        {-2, {nan}, -1},              // no distance, no match
        {0, {0.34f}, 0},              // matched stays matched inside the margin
        {0, {0.36f}, -1},             // and leaves past it
        {0, {nan}, -1},
        {-1, {0.26f}, -1},            // unmatched stays unmatched inside the margin
        {-1, {0.24f}, 0},
        {0, {0.2f, 0.17f}, 0},        // another source a little nearer: the choice stays
        {0, {0.2f, 0.14f}, 1},        // clearly nearer: it moves
        {1, {0.3f, 0.32f}, 1},        // the choice within its margin holds against one a little nearer
        {1, {0.1f, 0.36f}, 0},        // the choice clearly past: the nearest under T - m
        {3, {0.1f}, 0},               // a choice beyond the sources counts as none
    };
    for (const Case &c : cases) {
        int choice = c.before;
        EXPECT_EQ(kx_track_decide(&choice, c.d.data(), (int)c.d.size(), T, m), c.want)
            << "from " << c.before << " first distance " << c.d[0];
        EXPECT_EQ(choice, c.want);
    }
    // A distance wandering around the threshold: no flip with the hysteresis, many without.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.012f);
    int flips_held = 0, flips_plain = 0, choice = -2, last_held = -3, last_plain = -3;
    for (int i = 0; i < 300; ++i) {
        const float d = T + noise(rng);
        const int held = kx_track_decide(&choice, &d, 1, T, m);
        const int plain = d < T ? 0 : -1;
        if (last_held != -3 && held != last_held) ++flips_held;
        if (last_plain != -3 && plain != last_plain) ++flips_plain;
        last_held = held, last_plain = plain;
    }
    EXPECT_EQ(flips_held, 0);
    EXPECT_GT(flips_plain, 50);
}

}  // namespace
