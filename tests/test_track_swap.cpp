// Swaps along face tracks on engines: a still face in fresh noise stops wobbling and the swap
// adds no flicker, a reference near the threshold never flips along a track, a frame whose
// detection is missing is still swapped while an ended track stays ended, several source photos
// make one identity, a face map gives each person its source, faces and sources chosen by index,
// and the colour match. The real detector and recognizer of the shared data folder where the
// figures need real faces (skipped without it); the small fixtures elsewhere.
#include <algorithm>
#include <thread>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "jobs/swap_tracks.h"
#include "video/live.h"
#include "video/video_io.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using kxt::TempDir;

const char kScrfd[] = "models/scrfd_2.5g.onnx";
const char kRecognizer[] = "models/recognizer_mobilefacenet_512.onnx";
const char kLift[] = "swapper_lift_by_source_uniface.onnx";

#define REQUIRE_REAL_MODELS()                                                                              \
    do {                                                                                                   \
        for (const char *f : {kScrfd, kRecognizer, "sample_01.jpg", "sample_02.jpg", "sample_03.jpg"})     \
            if (!fs::exists(kxt::data(f))) GTEST_SKIP() << "real model data absent: " << f;               \
    } while (0)

// An engine on a model directory of the real detector and recognizer and the lift swapper.
struct RealEngine {
    TempDir models;
    kestrix_engine *engine = nullptr;
    RealEngine() {
        fs::copy_file(kxt::data(kScrfd), models.path / "scrfd_2.5g.onnx");
        fs::copy_file(kxt::data(kRecognizer), models.path / "arcface_w600k_r50.onnx");
        models.put_model(kLift, "uniface_256.onnx");
        kestrix_params p;
        kestrix_params_init(&p);
        kxt::capture_stderr([&] { engine = kestrix_engine_new(models.path.c_str(), &p); });
    }
    ~RealEngine() { kestrix_engine_free(engine); }
    kx_engine &core() { return kx_engine_of(engine); }
    void set(const char *name, const char *value) {
        ASSERT_EQ(kestrix_engine_set_option(engine, name, value), 0) << kestrix_get_error();
    }
};

kxt::Image load(const std::string &path) { return kxt::Image(kx_image_load(path.c_str())); }

kxt::Image sample(const char *name, int side) {
    kxt::Image full = load(kxt::data(name));
    return kxt::Image(kx_image_resize(full.get(), side, side));
}

const uint8_t *px(const kx_image *im, int x, int y) { return im->data + ((size_t)y * im->width + x) * 3; }

// A grey canvas with photos pasted at their corners, plus fresh Gaussian noise of `sigma`.
struct Placed {
    const kx_image *photo;
    int x, y;
};
kxt::Image scene(int w, int h, const std::vector<Placed> &photos, std::mt19937 *rng = nullptr, float sigma = 0) {
    kxt::Image canvas = kxt::make_image(w, h, [](int, int, int) { return 110; });
    for (const Placed &p : photos)
        for (int y = 0; y < p.photo->height; ++y)
            memcpy(canvas->data + ((size_t)(p.y + y) * w + p.x) * 3, px(p.photo, 0, y), (size_t)p.photo->width * 3);
    if (rng) {
        std::normal_distribution<float> n(0.0f, sigma);
        const size_t bytes = (size_t)w * h * 3;
        for (size_t i = 0; i < bytes; ++i)
            canvas->data[i] = (uint8_t)std::min(255.0f, std::max(0.0f, canvas->data[i] + n(*rng) + 0.5f));
    }
    return canvas;
}

std::string frame_name(int i) {
    char name[32];
    snprintf(name, sizeof name, "f%03d.png", i);
    return name;
}

// Root mean square of the frame-to-frame change of the five points over frames [from, end).
double point_spread(const std::vector<kx_face> &faces, size_t from) {
    double sum = 0.0;
    size_t n = 0;
    for (size_t i = from + 1; i < faces.size(); ++i)
        for (int k = 0; k < 10; ++k, ++n) sum += std::pow(faces[i].kps5[k] - faces[i - 1].kps5[k], 2.0);
    return n ? std::sqrt(sum / (double)n) : 0.0;
}

// Mean absolute frame-to-frame change inside `box` over the frames of `dir`.
double box_flicker(const TempDir &dir, int frames, const float *box) {
    double sum = 0.0;
    size_t n = 0;
    kxt::Image prev = load(dir / frame_name(0));
    for (int i = 1; i < frames; ++i) {
        kxt::Image cur = load(dir / frame_name(i));
        for (int y = (int)box[1]; y < (int)box[3]; ++y)
            for (int x = (int)box[0]; x < (int)box[2]; ++x)
                for (int c = 0; c < 3; ++c, ++n) sum += std::abs(px(cur.get(), x, y)[c] - px(prev.get(), x, y)[c]);
        prev = std::move(cur);
    }
    return n ? sum / (double)n : 0.0;
}

// The first face of each frame as the tracked swap plans it, frames fed in order.
std::vector<kx_face> planned_faces(kx_engine &engine, const kx_swap_source &source, const std::vector<kxt::Image> &frames,
                                   std::vector<int> *uses = nullptr) {
    const kx_settings set = kx_engine_settings(engine);
    kx_track_swap_ptr job = kx_track_swap_new(engine, set, source, 30.0f);
    std::vector<kx_face> out;
    for (size_t i = 0; i < frames.size(); ++i) {
        kx_track_swap_prepare(*job, (int64_t)i, frames[i].get());
        kx_track_swap_order(*job, (int64_t)i);
        std::vector<kx_face> faces;
        std::vector<int> use;
        EXPECT_GE(kx_track_swap_plan(*job, (int64_t)i, &faces, &use), 1) << "frame " << i;
        if (faces.empty()) continue;
        out.push_back(faces[0]);
        if (uses) uses->push_back(use[0]);
        kx_track_swap_drop(*job, (int64_t)i);
    }
    return out;
}

TEST(TrackSwap, AStillFaceInFreshNoiseStopsWobblingAndTheSwapAddsNoFlicker) {
    // One photo for three seconds (90 frames) with fresh sensor noise in every frame.
    REQUIRE_REAL_MODELS();
    RealEngine e;
    ASSERT_TRUE(e.engine) << kestrix_get_error();
    const kxt::Image photo = sample("sample_02.jpg", 360);
    std::mt19937 rng(11);
    std::vector<kxt::Image> frames;
    TempDir in, source_dir;
    for (int i = 0; i < 90; ++i) {
        frames.push_back(scene(640, 480, {{photo.get(), 140, 60}}, &rng, 4.0f));
        ASSERT_EQ(kx_image_save(frames.back().get(), (in / frame_name(i)).c_str()), 0);
    }
    const kxt::Image source_photo = sample("sample_03.jpg", 360);
    const std::string source = source_dir / "source.png";
    ASSERT_EQ(kx_image_save(scene(640, 480, {{source_photo.get(), 140, 60}}).get(), source.c_str()), 0);

    // The points as the job's ordered step sees them: each frame detected once, its best face
    // through a tracker with the job's smoothing and without.
    std::vector<kx_face> detected;
    std::unique_ptr<kx_face_list> list(new kx_face_list);
    for (const kxt::Image &f : frames) {
        ASSERT_GT(kx_detect_run(e.core(), f.get(), 640, list.get(), 0.3f), 0);
        kx_landmark68_run(e.core(), f.get(), &list->faces[0]);
        detected.push_back(list->faces[0]);
    }
    double spread[2];
    for (int on = 0; on < 2; ++on) {
        e.set("smoothing", on ? "on" : "off");
        const kx_settings set = kx_engine_settings(e.core());
        kx_track_params params;
        params.smoothing = set.smoothing;
        params.min_cutoff = set.smoothing_cutoff;
        params.beta = set.smoothing_beta;
        kx_tracker tracker;
        std::vector<kx_face> tracked = detected;
        for (size_t i = 0; i < tracked.size(); ++i) {
            kx_track_face t;
            memcpy(t.box, tracked[i].box, sizeof t.box);
            memcpy(t.kps, tracked[i].kps5, sizeof t.kps);
            kx_track_update(&tracker, &t, 1, (int64_t)i, params, nullptr);
            memcpy(tracked[i].kps5, t.kps, sizeof t.kps);
        }
        spread[on] = point_spread(tracked, 10);
    }
    printf("[ figures  ] alignment points' frame-to-frame spread: %.3f px raw, %.3f px smoothed (%.1fx)\n",
           spread[0], spread[1], spread[0] / spread[1]);
    EXPECT_GT(spread[0], 0.05);  // the noise moves the raw points at all
    EXPECT_LE(spread[1] * 3.0, spread[0]);

    // The whole directory job over the first half: inside the face box the output changes no
    // more than the input.
    const int job_frames = 30;
    TempDir half;
    for (int i = 0; i < job_frames; ++i) fs::copy_file(in / frame_name(i), half / frame_name(i));
    std::unique_ptr<kx_face_list> faces(new kx_face_list);
    ASSERT_GT(kx_detect_run(e.core(), frames[0].get(), 640, faces.get(), 0.5f), 0);
    const float *box = faces->faces[0].box;
    const double input = box_flicker(half, job_frames, box);
    double output[2];
    for (int on = 0; on < 2; ++on) {
        TempDir out;
        e.set("smoothing", on ? "on" : "off");
        int rc = -1;
        kxt::capture_stderr([&] { rc = kestrix_swap_dir(e.engine, source.c_str(), half.path.c_str(), out.path.c_str(), nullptr); });
        ASSERT_EQ(rc, 0) << kestrix_get_error();
        output[on] = box_flicker(out, job_frames, box);
        // The swap happened: the lift brightens the face centre.
        kxt::Image first = load(out / frame_name(0));
        const int cx = (int)(0.5f * (box[0] + box[2])), cy = (int)(0.5f * (box[1] + box[3]));
        EXPECT_GT(px(first.get(), cx, cy)[0], px(frames[0].get(), cx, cy)[0] + 20);
    }
    printf("[ figures  ] change inside the face box per frame: input %.3f, output %.3f smoothed, %.3f raw "
           "(levels)\n", input, output[1], output[0]);
    EXPECT_LE(output[1], 1.1 * input);
    EXPECT_LT(output[1], output[0]);
}

TEST(TrackSwap, AReferenceNearTheThresholdNeverFlipsAlongATrack) {
    // The threshold sits at the median distance the noisy frames measure to the reference, so
    // a frame-by-frame decision swaps about every other frame; a track decides once.
    REQUIRE_REAL_MODELS();
    RealEngine e;
    ASSERT_TRUE(e.engine) << kestrix_get_error();
    const kxt::Image photo = sample("sample_01.jpg", 360), other = sample("sample_02.jpg", 360);
    std::mt19937 rng(5);
    std::vector<kxt::Image> frames;
    for (int i = 0; i < 24; ++i) frames.push_back(scene(640, 480, {{photo.get(), 140, 60}}, &rng, 6.0f));
    TempDir work;
    const std::string ref = work / "ref.png", source = work / "source.png";
    // The reference: the other person's photo blended into this one, so the distance is middling.
    kxt::Image mixed = kxt::make_image(360, 360, [&](int x, int y, int c) {
        return (px(photo.get(), x, y)[c] + px(other.get(), x, y)[c]) / 2;
    });
    ASSERT_EQ(kx_image_save(scene(640, 480, {{mixed.get(), 140, 60}}).get(), ref.c_str()), 0);
    ASSERT_EQ(kx_image_save(scene(640, 480, {{other.get(), 140, 60}}).get(), source.c_str()), 0);

    kx_swap_source src;
    const kx_settings set = kx_engine_settings(e.core());
    kxt::capture_stderr([&] {
        ASSERT_EQ(kx_source_load(e.core(), set, source.c_str(), src), 0);
        ASSERT_EQ(kx_source_set_reference(e.core(), set, ref.c_str(), 0, src), 0);
    });
    std::vector<float> d;
    src.reference_distance = 1.0f;  // everything matches: the distances alone are measured first
    for (const kx_face &f : planned_faces(e.core(), src, frames)) d.push_back(ref_face_distance(f.normed_embedding, src.reference));
    ASSERT_EQ(d.size(), frames.size());
    std::vector<float> sorted = d;
    std::sort(sorted.begin(), sorted.end());
    src.reference_distance = sorted[sorted.size() / 2];
    int plain_flips = 0;
    for (size_t i = 1; i < d.size(); ++i) plain_flips += (d[i] < src.reference_distance) != (d[i - 1] < src.reference_distance);

    std::vector<int> uses;
    kxt::capture_stderr([&] { planned_faces(e.core(), src, frames, &uses); });
    int track_flips = 0;
    for (size_t i = 1; i < uses.size(); ++i) track_flips += uses[i] != uses[i - 1];
    printf("[ figures  ] reference distances %.4f .. %.4f, threshold %.4f: %d flips frame by frame, %d along "
           "the track\n", sorted.front(), sorted.back(), src.reference_distance, plain_flips, track_flips);
    EXPECT_GE(plain_flips, 4);
    EXPECT_EQ(track_flips, 0);

    // Without a margin a track's decision is the frame's own.
    e.set("reference-hysteresis", "0");
    uses.clear();
    kxt::capture_stderr([&] { planned_faces(e.core(), src, frames, &uses); });
    int unheld_flips = 0;
    for (size_t i = 1; i < uses.size(); ++i) unheld_flips += uses[i] != uses[i - 1];
    EXPECT_EQ(unheld_flips, plain_flips);
}

// The first face a live swap plans in each frame it takes, in taking order: `clip` read at its own
// rate through the live pipeline with four workers, each frame planned as the live job plans it.
std::vector<kx_face> live_plans(kx_engine &engine, const kx_swap_source &reference, const std::string &clip,
                                const std::string &output, std::vector<int> *uses) {
    const kx_settings set = kx_engine_settings(engine);
    kx_live_tracks tracks;
    std::mutex lock;
    std::map<int64_t, kx_planned_face> first;
    kx_progress progress;
    kx_live_job job;
    job.input = clip.c_str();
    job.output = output.c_str();
    job.workers = 4;
    snprintf(job.encoding.codec, sizeof job.encoding.codec, "rawvideo");  // the output only has to exist
    job.progress = &progress;
    job.process = [&](const kx_image *in, int64_t seq, double seconds) {
        std::vector<kx_planned_face> faces;
        EXPECT_EQ(kx_live_tracks_plan(tracks, engine, set, reference, in, seq, seconds, &faces), 0);
        std::lock_guard<std::mutex> guard(lock);
        if (!faces.empty()) first[seq] = faces[0];
        return kx_image_clone(in);
    };
    int rc = -1;
    kxt::capture_stderr([&] { rc = kx_live_run(job); });
    EXPECT_EQ(rc, 0) << kestrix_get_error();
    std::vector<kx_face> out;
    for (const auto &f : first) {
        out.push_back(f.second.face);
        if (uses) uses->push_back(f.second.use);
    }
    return out;
}

TEST(TrackSwap, ALiveSwapStillsAFaceInFreshNoiseAndHoldsItsDecisionNearTheThreshold) {
    // Two seconds of one photo with fresh noise in every frame, played live: first unsmoothed,
    // deciding nothing (every face matches), to measure the points and the distances; then
    // smoothed, with the threshold at the median distance.
    REQUIRE_REAL_MODELS();
    RealEngine e;
    ASSERT_TRUE(e.engine) << kestrix_get_error();
    const kxt::Image photo = sample("sample_01.jpg", 360), other = sample("sample_02.jpg", 360);
    std::mt19937 rng(7);
    TempDir work;
    const std::string raw_frames = work / "frames.rgb", clip = work / "noisy.nut", ref = work / "ref.png";
    {
        std::ofstream frames(raw_frames, std::ios::binary);
        for (int i = 0; i < 60; ++i) {
            const kxt::Image f = scene(640, 480, {{photo.get(), 140, 60}}, &rng, 5.0f);
            frames.write(reinterpret_cast<const char *>(f->data), (std::streamsize)640 * 480 * 3);
        }
    }
    const std::string make = "ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s 640x480 -framerate 30 -i " + raw_frames +
                             " -c:v rawvideo " + clip;
    ASSERT_EQ(std::system(make.c_str()), 0);
    kxt::Image mixed = kxt::make_image(360, 360, [&](int x, int y, int c) {
        return (px(photo.get(), x, y)[c] + px(other.get(), x, y)[c]) / 2;
    });
    ASSERT_EQ(kx_image_save(scene(640, 480, {{mixed.get(), 140, 60}}).get(), ref.c_str()), 0);
    kx_swap_source reference;
    kxt::capture_stderr([&] {
        ASSERT_EQ(kx_source_set_reference(e.core(), kx_engine_settings(e.core()), ref.c_str(), 0, reference), 0);
    });

    e.set("smoothing", "off");
    reference.reference_distance = 1.0f;
    const std::vector<kx_face> raw = live_plans(e.core(), reference, clip, work / "raw.nut", nullptr);
    e.set("smoothing", "on");
    std::vector<float> d;
    for (const kx_face &f : raw) d.push_back(ref_face_distance(f.normed_embedding, reference.reference));
    ASSERT_GE(d.size(), 20u) << "frames the live job took";
    std::vector<float> sorted = d;
    std::sort(sorted.begin(), sorted.end());
    reference.reference_distance = sorted[sorted.size() / 2];
    std::vector<int> uses;
    const std::vector<kx_face> smoothed = live_plans(e.core(), reference, clip, work / "smoothed.nut", &uses);
    ASSERT_GE(smoothed.size(), 20u) << "frames the live job took";

    const double spread_raw = point_spread(raw, 10), spread_smoothed = point_spread(smoothed, 10);
    int plain_flips = 0, track_flips = 0;
    for (size_t i = 1; i < d.size(); ++i)
        plain_flips += (d[i] < reference.reference_distance) != (d[i - 1] < reference.reference_distance);
    for (size_t i = 1; i < uses.size(); ++i) track_flips += uses[i] != uses[i - 1];
    printf("[ figures  ] live, %zu and %zu frames taken: points' spread %.3f px raw, %.3f px smoothed (%.1fx); "
           "%d flips frame by frame, %d along the track\n", raw.size(), smoothed.size(), spread_raw, spread_smoothed,
           spread_raw / spread_smoothed, plain_flips, track_flips);
    EXPECT_GT(spread_raw, 0.05);
    // A busy machine's live job drops frames, and the filter's steps widen with the gaps: 5.7x
    // with all 60 frames taken, 2.6x with 29 of them; unsmoothed points give 1x.
    EXPECT_LE(spread_smoothed * 2.0, spread_raw);
    EXPECT_GE(plain_flips, 4);
    EXPECT_EQ(track_flips, 0);
}

// ---- fixtures: the blue-patch detector, the tint recognizer, the painting swapper -------------

// The scrfd fixture finds a blue 8x8 patch at its stride-8 cell (the face centre on the cell's
// top-left corner); a faint red or green square around it tells the recognizer fixture who it
// is; the inswapper fixture paints the face with (e0, e1, 0.5) of the source's embedding.
const int kTint = 60, kTintHalf = 24;
struct Face {
    int x, y;
    char tint;
    bool patch = true;  // false: the detector does not see it
};

kxt::Image fixture_scene(const std::vector<Face> &faces) {
    kxt::Image im = kxt::make_image(640, 640, [](int, int, int) { return 0; });
    for (const Face &f : faces)
        for (int y = f.y - kTintHalf; y < f.y + kTintHalf; ++y)
            for (int x = f.x - kTintHalf; x < f.x + kTintHalf; ++x) {
                uint8_t *p = im->data + ((size_t)y * 640 + x) * 3;
                p[f.tint == 'r' ? 0 : 1] = kTint;
                if (f.patch && x >= f.x && x < f.x + 8 && y >= f.y && y < f.y + 8) p[2] = 255;
            }
    return im;
}

// Blue 128 at a face's centre marks a swap.
bool painted(const kx_image *im, int x, int y) { return std::abs(px(im, x + 1, y + 1)[2] - 128) <= 3; }

struct FixtureEngine {
    TempDir models, work;
    kestrix_engine *engine = nullptr;
    FixtureEngine() {
        models.put_model("detector_blue8_green16_red32_scrfd.onnx", "scrfd_2.5g.onnx");
        models.put_model("video_recognizer_red_minus_green.onnx", "arcface_w600k_r50.onnx");
        models.put_model("video_swapper_paints_source_inswapper.onnx", "inswapper_128.onnx");
        kestrix_params p;
        kestrix_params_init(&p);
        p.swapper = "inswapper_128";
        kxt::capture_stderr([&] { engine = kestrix_engine_new(models.path.c_str(), &p); });
        EXPECT_EQ(kx_image_save(fixture_scene({{80, 80, 'r'}}).get(), (work / "red.png").c_str()), 0);
    }
    ~FixtureEngine() { kestrix_engine_free(engine); }
};

// A face walking 8 pixels a frame; the detector misses it in frames 3 and 4 (filled), and in
// frames 8-10 (three frames: the track ended, those frames stay as they are); from frame 11 it
// is a new track, swapped again.
constexpr int kWalkFrames = 14;
const char kWalkSwapped[] = "SSSSSSSS...SSS";
int walk_x(int i) { return 160 + 8 * i; }
void save_walk(const TempDir &dir) {
    for (int i = 0; i < kWalkFrames; ++i) {
        const bool seen = !(i == 3 || i == 4 || (i >= 8 && i <= 10));
        ASSERT_EQ(kx_image_save(fixture_scene({{walk_x(i), 240, 'r', seen}}).get(), (dir / frame_name(i)).c_str()), 0);
    }
}

TEST(TrackSwap, AMissedDetectionIsSwappedFromItsTrackAndAnEndedTrackStaysEnded) {
    FixtureEngine e;
    ASSERT_TRUE(e.engine) << kestrix_get_error();
    TempDir in, out;
    save_walk(in);
    int rc = -1;
    kxt::capture_stderr([&] { rc = kestrix_swap_dir(e.engine, (e.work / "red.png").c_str(), in.path.c_str(), out.path.c_str(), nullptr); });
    ASSERT_EQ(rc, 0) << kestrix_get_error();
    std::string swapped;
    for (int i = 0; i < kWalkFrames; ++i) swapped += painted(load(out / frame_name(i)).get(), walk_x(i), 240) ? 'S' : '.';
    EXPECT_EQ(swapped, kWalkSwapped);
}

TEST(TrackSwap, ALiveJobHoldsAMissedFaceOnItsStepAndPlansAsASerialLoopDoes) {
    // The walk played live: it cannot wait for the frames after a miss, so frames 3-4 and 8-9
    // take the track's last place moved on by its step; frame 10, the third miss, has none.
    // Four workers taking the frames in a shuffled rhythm plan exactly what one thread does.
    FixtureEngine e;
    ASSERT_TRUE(e.engine) << kestrix_get_error();
    TempDir in;
    save_walk(in);
    std::vector<kxt::Image> frames;
    for (int i = 0; i < kWalkFrames; ++i) frames.push_back(load(in / frame_name(i)));
    kx_swap_source all;  // no reference: every face is swapped
    const kx_settings set = kx_engine_settings(kx_engine_of(e.engine));
    auto plan = [&](kx_live_tracks &tracks, int i) {
        std::vector<kx_planned_face> faces;
        EXPECT_EQ(kx_live_tracks_plan(tracks, kx_engine_of(e.engine), set, all, frames[i].get(), i, i / 30.0, &faces), 0);
        return faces;
    };
    kx_live_tracks serial_tracks;
    std::vector<std::vector<kx_planned_face>> serial;
    std::string held;
    for (int i = 0; i < kWalkFrames; ++i) {
        serial.push_back(plan(serial_tracks, i));
        const auto &f = serial.back();
        held += f.size() == 1 && f[0].use == 0 && std::fabs(0.5f * (f[0].face.box[0] + f[0].face.box[2]) - walk_x(i)) < 6
                    ? 'S' : '.';
    }
    EXPECT_EQ(held, "SSSSSSSSSS.SSS");

    kx_live_tracks tracks;
    std::vector<std::vector<kx_planned_face>> parallel(kWalkFrames);
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            for (int i; (i = next++) < kWalkFrames;) {
                std::this_thread::sleep_for(std::chrono::milliseconds((i * 7 + w * 3) % 5));
                parallel[i] = plan(tracks, i);
            }
        });
    for (std::thread &t : workers) t.join();
    for (int i = 0; i < kWalkFrames; ++i) {
        ASSERT_EQ(parallel[i].size(), serial[i].size()) << "frame " << i;
        for (size_t k = 0; k < serial[i].size(); ++k) {
            EXPECT_EQ(parallel[i][k].use, serial[i][k].use) << "frame " << i;
            EXPECT_EQ(memcmp(parallel[i][k].face.kps5, serial[i][k].face.kps5, sizeof serial[i][k].face.kps5), 0)
                << "frame " << i;
        }
    }
}

TEST(TrackSwap, TheVideoJobFillsAndEndsTracksAsTheDirectoryJobDoesOverTheWholeClipOrARange) {
    // The same frames as a lossless clip; the output's colours within the H.264 encoder's few levels.
    // A range from frame 1 on is tracked from its own first frame: frames 3 and 4 are filled there too.
    FixtureEngine e;
    ASSERT_TRUE(e.engine) << kestrix_get_error();
    TempDir in, video;
    save_walk(in);
    const std::string clip = video / "in.mkv", result = video / "out.mkv";
    const std::string make = "ffmpeg -v error -y -framerate 30 -i " + (in / "f%03d.png") +
                             " -c:v libx264rgb -qp 0 -pix_fmt rgb24 " + clip;
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_EQ(kestrix_engine_set_option(e.engine, "crf", "0"), 0);
    for (int start : {0, 1}) {
        SCOPED_TRACE("from frame " + std::to_string(start));
        kestrix_job_params job;
        kestrix_job_params_init(&job);
        job.start_frame = start;
        int rc = -1;
        kxt::capture_stderr([&] { rc = kestrix_swap_video(e.engine, (e.work / "red.png").c_str(), clip.c_str(), result.c_str(), &job); });
        ASSERT_EQ(rc, 0) << kestrix_get_error();
        kx_video_reader_ptr reader(kx_video_reader_open(result.c_str()));
        ASSERT_TRUE(reader);
        kx_image *frame = nullptr;
        std::string in_video;
        while (kx_video_reader_read(reader.get(), &frame, nullptr) == 1) {
            const int i = start + (int)in_video.size();
            const uint8_t *p = px(frame, walk_x(i) + 1, 241);
            in_video += std::abs(p[2] - 128) <= 12 ? 'S' : '.';
        }
        kx_image_free(frame);
        EXPECT_EQ(in_video, std::string(kWalkSwapped).substr((size_t)start));
    }
}

TEST(TrackSwap, WithSmoothingOffTheDirectoryJobGivesTheBytesOfOneImageSwapsWhenEveryFaceIsFound) {
    FixtureEngine e;
    ASSERT_TRUE(e.engine) << kestrix_get_error();
    ASSERT_EQ(kestrix_engine_set_option(e.engine, "smoothing", "off"), 0);
    TempDir in, out, single;
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(kx_image_save(fixture_scene({{160 + 8 * i, 240, 'r'}, {400, 160 + 8 * i, 'g'}}).get(),
                                (in / frame_name(i)).c_str()), 0);
    const std::string source = e.work / "red.png";
    int rc = -1;
    kxt::capture_stderr([&] { rc = kestrix_swap_dir(e.engine, source.c_str(), in.path.c_str(), out.path.c_str(), nullptr); });
    ASSERT_EQ(rc, 0) << kestrix_get_error();
    for (int i = 0; i < 6; ++i) {
        kxt::capture_stderr([&] {
            rc = kestrix_swap_file(e.engine, source.c_str(), (in / frame_name(i)).c_str(), (single / frame_name(i)).c_str(), nullptr);
        });
        ASSERT_EQ(rc, 0) << kestrix_get_error();
        EXPECT_EQ(kxt::read_file(out / frame_name(i)), kxt::read_file(single / frame_name(i))) << "frame " << i;
        EXPECT_TRUE(painted(load(out / frame_name(i)).get(), 160 + 8 * i, 240)) << "frame " << i;
    }
}

TEST(TrackSwap, FaceIndexSourceFaceAndReferenceChooseTheFacesOfAnImageSwap) {
    FixtureEngine e;
    ASSERT_TRUE(e.engine) << kestrix_get_error();
    // Three faces; the detector fixture lists them most confident first, as detect --draw numbers them.
    const std::vector<Face> three = {{80, 80, 'r'}, {400, 400, 'g'}, {240, 480, 'r'}};
    const std::string target = e.work / "three.png", source = e.work / "pair.png";
    ASSERT_EQ(kx_image_save(fixture_scene(three).get(), target.c_str()), 0);
    ASSERT_EQ(kx_image_save(fixture_scene({{80, 80, 'r'}, {400, 400, 'g'}}).get(), source.c_str()), 0);
    std::unique_ptr<kx_face_list> list(new kx_face_list);
    kxt::Image target_image = load(target);
    const int count = kx_detect_run(kx_engine_of(e.engine), target_image.get(), 640, list.get(), 0.3f);
    ASSERT_EQ(count, 3);
    auto index_of = [&](const Face &f) {
        for (int i = 0; i < count; ++i)
            if (std::fabs(0.5f * (list->faces[i].box[0] + list->faces[i].box[2]) - f.x) < 8) return i;
        return -1;
    };

    struct Case {
        const char *what;
        int face, source_face;
        const char *reference;
        std::string want;  // per face of `three`: r/g the source that painted it, - none
    };
    const Case cases[] = {
        {"every face", -1, 0, nullptr, "rrr"},
        {"only the face drawn as the green one's index", index_of(three[1]), 0, nullptr, "-r-"},
        {"the source's second face", -1, 1, nullptr, "ggg"},
        {"faces like the red reference", -1, 0, "red.png", "r-r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kestrix_job_params job;
        kestrix_job_params_init(&job);
        job.face = c.face;
        job.source_face = c.source_face;
        const std::string ref = c.reference ? e.work / c.reference : "";
        job.reference_path = c.reference ? ref.c_str() : nullptr;
        const std::string output = e.work / "out.png";
        int rc = -1;
        kxt::capture_stderr([&] { rc = kestrix_swap_file(e.engine, source.c_str(), target.c_str(), output.c_str(), &job); });
        ASSERT_EQ(rc, 0) << kestrix_get_error();
        kxt::Image res = load(output);
        std::string got;
        for (const Face &f : three) {
            const uint8_t *p = px(res.get(), f.x + 1, f.y + 1);
            got += !painted(res.get(), f.x, f.y) ? '-' : p[0] > p[1] + 50 ? 'r' : p[1] > p[0] + 50 ? 'g' : '?';
        }
        EXPECT_EQ(got, c.want);
    }
    // A face index past the faces found is a clear error.
    kestrix_job_params job;
    kestrix_job_params_init(&job);
    job.face = 3;
    int rc = 0;
    kxt::capture_stderr([&] { rc = kestrix_swap_file(e.engine, source.c_str(), target.c_str(), (e.work / "x.png").c_str(), &job); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_NO_FACE);
    EXPECT_STREQ(kestrix_get_error(), "No face at position 3 in the target image (3 found)");
    EXPECT_FALSE(fs::exists(e.work / "x.png"));
}

TEST(TrackSwap, SeveralSourcePhotosMakeOneIdentityNearerEachThanTheOthersAre) {
    // Four photos of one person (as taken, mirrored, smaller, brighter): the normalised mean of
    // their identities is at least as near each photo as that photo is, on average, to the rest.
    REQUIRE_REAL_MODELS();
    RealEngine e;
    ASSERT_TRUE(e.engine) << kestrix_get_error();
    const kxt::Image photo = sample("sample_01.jpg", 360);
    const kxt::Image mirrored = kxt::make_image(360, 360, [&](int x, int y, int c) { return px(photo.get(), 359 - x, y)[c]; });
    const kxt::Image smaller = sample("sample_01.jpg", 260);
    const kxt::Image brighter = kxt::make_image(360, 360, [&](int x, int y, int c) { return std::min(255, px(photo.get(), x, y)[c] + 30); });
    TempDir work;
    std::vector<std::string> paths;
    for (const kx_image *im : {photo.get(), mirrored.get(), smaller.get(), brighter.get()}) {
        paths.push_back(work / ("p" + std::to_string(paths.size()) + ".png"));
        ASSERT_EQ(kx_image_save(scene(640, 480, {{im, 140, 60}}).get(), paths.back().c_str()), 0);
    }
    std::vector<const char *> cpaths;
    for (const std::string &p : paths) cpaths.push_back(p.c_str());
    kestrix_job_params job;
    kestrix_job_params_init(&job);
    job.source_paths = cpaths.data();
    job.source_count = (int)cpaths.size();
    kx_swap_source src;
    const kx_settings set = kx_engine_settings(e.core());
    std::string err;
    err = kxt::capture_stderr([&] { ASSERT_EQ(kx_swap_job_sources(e.core(), set, nullptr, job, src), 0) << kestrix_get_error(); });
    ASSERT_TRUE(src.ready);
    EXPECT_NE(err.find("[kestrix] source: mean identity of 4 photos, aligned crop from "), std::string::npos) << err;
    std::vector<std::vector<float>> e_i;
    for (const std::string &p : paths) {
        kxt::Image im = load(p);
        kx_face f;
        ASSERT_EQ(kx_analyse_face_at(e.core(), set, im.get(), 0, "source", &f), 0);
        e_i.emplace_back(f.normed_embedding, f.normed_embedding + 512);
    }
    EXPECT_NEAR(kx_vec_norm(src.face.normed_embedding, 512), 1.0f, 1e-4f);
    for (size_t i = 0; i < e_i.size(); ++i) {
        float others = 0.0f;
        for (size_t j = 0; j < e_i.size(); ++j)
            if (j != i) others += kx_vec_dot(e_i[i].data(), e_i[j].data(), 512) / (float)(e_i.size() - 1);
        const float to_mean = kx_vec_dot(e_i[i].data(), src.face.normed_embedding, 512);
        printf("[ figures  ] photo %zu: cosine %.4f with the mean, %.4f with the others\n", i, to_mean, others);
        EXPECT_GE(to_mean, others) << "photo " << i;
    }
    // The aligned crop comes from one of the photos, the one whose face is the most frontal.
    size_t frontal = 0;
    float best = 1e9f;
    for (size_t i = 0; i < paths.size(); ++i) {
        kxt::Image im = load(paths[i]);
        kx_face f;
        ASSERT_EQ(kx_analyse_face_at(e.core(), set, im.get(), 0, "source", &f), 0);
        if (kx_face_turn(f) < best) best = kx_face_turn(f), frontal = i;
    }
    EXPECT_NE(err.find("aligned crop from " + paths[frontal]), std::string::npos) << err;
}

TEST(TrackSwap, AFaceMapGivesEachPersonOfAClipItsSourceAndLeavesTheUnmappedAlone) {
    // Three people walking slowly; the map sends the first to a reddened source and the second
    // to a bluish one, the third is in no pair.
    REQUIRE_REAL_MODELS();
    RealEngine e;
    ASSERT_TRUE(e.engine) << kestrix_get_error();
    const kxt::Image a = sample("sample_01.jpg", 300), b = sample("sample_02.jpg", 300), c = sample("sample_03.jpg", 300);
    TempDir work, in, out;
    auto tinted = [&](int channel) {
        return kxt::make_image(300, 300, [&](int x, int y, int ch) {
            const int v = px(c.get(), x, y)[ch];
            return ch == channel ? std::min(255, v + 90) : v * 2 / 3;
        });
    };
    const kxt::Image red = tinted(0), blue = tinted(2);
    const std::string ref_a = work / "ref_a.png", ref_b = work / "ref_b.png", src_red = work / "red.png",
                      src_blue = work / "blue.png";
    ASSERT_EQ(kx_image_save(scene(640, 480, {{a.get(), 170, 90}}).get(), ref_a.c_str()), 0);
    ASSERT_EQ(kx_image_save(scene(640, 480, {{b.get(), 170, 90}}).get(), ref_b.c_str()), 0);
    ASSERT_EQ(kx_image_save(scene(640, 480, {{red.get(), 170, 90}}).get(), src_red.c_str()), 0);
    ASSERT_EQ(kx_image_save(scene(640, 480, {{blue.get(), 170, 90}}).get(), src_blue.c_str()), 0);
    std::mt19937 rng(2);
    const int n = 8;
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(kx_image_save(scene(1100, 420, {{a.get(), 20 + 3 * i, 60}, {b.get(), 400 + 3 * i, 60},
                                                   {c.get(), 780 - 3 * i, 60}}, &rng, 3.0f).get(),
                                (in / frame_name(i)).c_str()), 0);
    const char *refs[] = {ref_a.c_str(), ref_b.c_str()};
    const char *sources[] = {src_red.c_str(), src_blue.c_str()};
    kestrix_job_params job;
    kestrix_job_params_init(&job);
    job.map_references = refs;
    job.map_sources = sources;
    job.map_count = 2;
    int rc = -1;
    kxt::capture_stderr([&] { rc = kestrix_swap_dir(e.engine, nullptr, in.path.c_str(), out.path.c_str(), &job); });
    ASSERT_EQ(rc, 0) << kestrix_get_error();
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        kxt::Image before = load(in / frame_name(i)), after = load(out / frame_name(i));
        // Red minus blue at each face's centre (the face spans rows 150-270 of the photo).
        auto shift = [&](int x0) {
            long d = 0;
            for (int y = 200; y < 240; ++y)
                for (int x = x0 + 130; x < x0 + 170; ++x)
                    d += (px(after.get(), x, y)[0] - px(after.get(), x, y)[2]) -
                         (px(before.get(), x, y)[0] - px(before.get(), x, y)[2]);
            return d / (40.0 * 40.0);
        };
        EXPECT_GT(shift(20 + 3 * i), 8.0) << "the first person takes the red source";
        EXPECT_LT(shift(400 + 3 * i), -8.0) << "the second takes the blue one";
        EXPECT_EQ(shift(780 - 3 * i), 0.0) << "the third is nobody's";
    }
}

TEST(TrackSwap, ColourMatchMovesTheSwappedFacesLabStatisticsToTheTargets) {
    // A bluish, flat swapped face and a warm, textured target: inside the mask the matched
    // face's mean Lab lies within 2 levels of the target's; outside the mask nothing counts.
    const int side = 128;
    kxt::Image swapped = kxt::make_image(side, side, [](int x, int y, int c) {
        return c == 2 ? 170 + (x * 3 + y) % 20 : 90 + (x + 2 * y) % 15;
    });
    const kxt::Image target = kxt::make_image(side, side, [](int x, int y, int c) {
        const int base[3] = {196, 150, 120};
        return base[c] + ((x * 7 + y * 5 + c * 3) % 31) - 15;
    });
    std::vector<float> mask((size_t)side * side, 0.0f);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const float r = std::hypot(x - 64.0f, y - 64.0f);
            mask[(size_t)y * side + x] = std::min(1.0f, std::max(0.0f, (50.0f - r) / 8.0f));  // a soft disc
        }
    auto lab_mean = [&](const kx_image *im, int channel) {
        std::vector<uint8_t> l(side * side), a(side * side), b(side * side);
        kx_rgb_to_lab_u8(im->data, side * side, l.data(), a.data(), b.data());
        const std::vector<uint8_t> *planes[3] = {&l, &a, &b};
        double sum = 0.0, w = 0.0;
        for (int i = 0; i < side * side; ++i) sum += mask[i] * (*planes[channel])[i], w += mask[i];
        return sum / w;
    };
    ASSERT_EQ(kx_color_match(swapped.get(), target.get(), mask.data()), 0);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(lab_mean(swapped.get(), c), lab_mean(target.get(), c), 2.0) << "Lab channel " << c;
    }
    // An empty mask changes nothing; images of two sizes are refused.
    kxt::Image copy(kx_image_clone(swapped.get()));
    std::vector<float> none(mask.size(), 0.0f);
    ASSERT_EQ(kx_color_match(copy.get(), target.get(), none.data()), 0);
    EXPECT_TRUE(std::equal(copy->data, copy->data + side * side * 3, swapped->data));
    kxt::Image small(kx_image_create(64, 64, 3));
    EXPECT_EQ(kx_color_match(small.get(), target.get(), mask.data()), -1);
}

TEST(TrackSwap, TheNewOptionsAndJobFieldsRefuseBadValues) {
    kx_engine &core = kx_default_engine();
    struct Case { const char *name, *value; int rc; };
    for (Case c : {Case{"smoothing", "off", 0}, Case{"smoothing", "maybe", -1}, Case{"color-match", "on", 0},
                   Case{"smoothing-cutoff", "0", -1}, Case{"smoothing-cutoff", "2.5", 0}, Case{"smoothing-beta", "-1", -1},
                   Case{"smoothing-beta", "0", 0}, Case{"reference-hysteresis", "0.6", -1},
                   Case{"reference-hysteresis", "-0.01", -1}, Case{"reference-hysteresis", "0.1", 0}}) {
        EXPECT_EQ(kestrix_engine_set_option(nullptr, c.name, c.value), c.rc) << c.name << "=" << c.value;
        if (c.rc != 0) EXPECT_EQ(kestrix_error_code(), KESTRIX_E_ARGUMENT);
    }
    EXPECT_FALSE(kx_engine_settings(core).smoothing);
    EXPECT_TRUE(kx_engine_settings(core).color_match);
    EXPECT_FLOAT_EQ(kx_engine_settings(core).smoothing_cutoff, 2.5f);
    EXPECT_FLOAT_EQ(kx_engine_settings(core).reference_hysteresis, 0.1f);
    for (const char *name : {"smoothing", "color-match", "smoothing-cutoff", "smoothing-beta", "reference-hysteresis"}) {
        int i = 0;
        while (i < kestrix_option_count() && strcmp(kestrix_option_name(i), name) != 0) ++i;
        ASSERT_LT(i, kestrix_option_count()) << name;
        EXPECT_EQ(kestrix_engine_set_option(nullptr, name, kestrix_option_at(i)->default_value), 0) << name;
    }
    EXPECT_TRUE(kx_engine_settings(core).smoothing);
    kestrix_job_params job;
    kestrix_job_params_init(&job);
    EXPECT_EQ(job.face, -1);
    EXPECT_EQ(job.source_count, 0);
    EXPECT_EQ(job.map_count, 0);
}

TEST(TrackSwap, AFrontalFaceTurnsLeastAndATurnedOneMore) {
    kx_face frontal{};
    memcpy(frontal.kps5, WARP_TEMPLATE_FFHQ_512, sizeof frontal.kps5);
    for (float &v : frontal.kps5) v *= 512.0f;
    kx_face turned = frontal, nodding = frontal;
    turned.kps5[4] += 60.0f;   // the nose towards one cheek
    nodding.kps5[5] -= 40.0f;  // the nose towards the eyes
    EXPECT_LT(kx_face_turn(frontal), 0.05f);
    EXPECT_GT(kx_face_turn(turned), 0.2f);
    EXPECT_GT(kx_face_turn(nodding), 0.2f);
    kx_face flat{};  // no points: never chosen
    EXPECT_TRUE(std::isinf(kx_face_turn(flat)));
}

}  // namespace
