// Face analysis with real trained networks: the scrfd 2.5g detector and the real YuNet over
// group pictures composed from the sample photos (square, and a 3:1 strip that only a detector
// keeping the aspect ratio reads well), and the 512-value recognizer's identities. Skipped when
// the shared data folder is absent.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"
#include "test_util.h"

namespace {

const char kScrfd[] = "models/scrfd_2.5g.onnx";
const char kRecognizer[] = "models/recognizer_mobilefacenet_512.onnx";
const char kYunet[] = "face_detection_yunet_2023mar_640.onnx";
const char *const kSamples[] = {"sample_01.jpg", "sample_02.jpg", "sample_03.jpg"};
constexpr int kInput = 640;

#define REQUIRE_MODELS()                                                                        \
    do {                                                                                        \
        for (const char *f : {kScrfd, kRecognizer, kYunet, "sample_01.jpg", "sample_02.jpg", "sample_03.jpg"}) \
            if (!kxt::fs::exists(kxt::data(f))) GTEST_SKIP() << "real model data absent: " << f; \
    } while (0)

struct Modules {
    ~Modules() {
        kx_recognize_shutdown();
        kx_landmark68_shutdown();
        kx_detect_shutdown();
    }
};

void init_quietly(int (*init)(const char *, const OrtApi *), const std::string &path) {
    int rc = -1;
    kxt::capture_stderr([&] { rc = init(path.c_str(), kxt::ort()); });
    ASSERT_EQ(rc, 0) << path;
}

kxt::Image load_sample(const char *name) { return kxt::Image(kx_image_load(kxt::data(name).c_str())); }

kxt::Image resized(const kxt::Image &im, int w, int h) { return kxt::Image(kx_image_resize(im.get(), w, h)); }

// A canvas of mid-gray with `photos` pasted at the given top-left corners.
struct Placed {
    const kx_image *photo;
    int x, y;
};
kxt::Image compose(int w, int h, const std::vector<Placed> &photos) {
    kxt::Image canvas = kxt::make_image(w, h, [](int, int, int) { return 110; });
    for (const Placed &p : photos)
        for (int y = 0; y < p.photo->height; ++y)
            memcpy(canvas->data + ((size_t)(p.y + y) * w + p.x) * 3, p.photo->data + (size_t)y * p.photo->width * 3,
                   (size_t)p.photo->width * 3);
    return canvas;
}

std::unique_ptr<kx_face_list> detect(const kx_image *im, float threshold) {
    auto list = std::make_unique<kx_face_list>();
    const int n = kx_detect_faces(im, kInput, list.get(), threshold);
    list->count = n < 0 ? 0 : n;
    return list;
}

// Each placed photo of side `side` holds exactly one detected face, centred inside it.
void expect_one_face_per_photo(const kx_face_list &faces, const std::vector<Placed> &photos, int side,
                               float min_score, const std::string &what) {
    ASSERT_EQ(faces.count, (int)photos.size()) << what;
    for (const Placed &p : photos) {
        int inside = 0;
        for (int i = 0; i < faces.count; ++i) {
            const kx_face &f = faces.faces[i];
            const float cx = 0.5f * (f.box[0] + f.box[2]), cy = 0.5f * (f.box[1] + f.box[3]);
            if (cx > p.x && cx < p.x + side && cy > p.y && cy < p.y + side) {
                ++inside;
                EXPECT_GT(f.score, min_score) << what << " photo at " << p.x << "," << p.y;
                // The eyes lie on the photo's FFHQ-style template, within a tenth of its side.
                EXPECT_NEAR(f.kps[0], p.x + WARP_TEMPLATE_FFHQ_512[0] * side, 0.1f * side) << what;
                EXPECT_NEAR(f.kps[3], p.y + WARP_TEMPLATE_FFHQ_512[3] * side, 0.1f * side) << what;
            }
        }
        EXPECT_EQ(inside, 1) << what << " photo at " << p.x << "," << p.y;
    }
}

const struct {
    const char *name;
    const char *file;
} kDetectors[] = {{"scrfd", kScrfd}, {"yunet", kYunet}};

TEST(RealFaces, EveryFaceOfAGroupPictureIsFound) {
    // Three people, faces of about 300 pixels (each photo at 400), on a square canvas.
    REQUIRE_MODELS();
    std::vector<kxt::Image> photos;
    for (const char *s : kSamples) photos.push_back(resized(load_sample(s), 400, 400));
    const std::vector<Placed> placed = {{photos[0].get(), 60, 80}, {photos[1].get(), 760, 140}, {photos[2].get(), 420, 760}};
    const kxt::Image group = compose(1280, 1280, placed);
    for (const auto &d : kDetectors) {
        Modules m;
        init_quietly(kx_detect_init, kxt::data(d.file));
        auto faces = detect(group.get(), 0.5f);
        expect_one_face_per_photo(*faces, placed, 400, 0.6f, d.name);  // scrfd 0.74-0.83, yunet 0.95
    }
}

TEST(RealFaces, EveryFaceOfACrowdIsFound) {
    // 4 x 4 and 5 x 5 grids of the sample photos, 256 pixels each (faces of about 85 and 70
    // input pixels): more candidates pass than the list holds, and the best of them are the
    // faces. Scores: scrfd 0.73-0.89, yunet 0.93-0.94.
    REQUIRE_MODELS();
    constexpr int kCell = 256;
    std::vector<kxt::Image> photos;
    for (const char *s : kSamples) photos.push_back(resized(load_sample(s), kCell, kCell));
    for (const auto &d : kDetectors) {
        Modules m;
        init_quietly(kx_detect_init, kxt::data(d.file));
        for (int n : {4, 5}) {
            std::vector<Placed> placed;
            for (int i = 0; i < n * n; ++i) placed.push_back({photos[i % 3].get(), (i % n) * kCell, (i / n) * kCell});
            const kxt::Image crowd = compose(n * kCell, n * kCell, placed);
            auto faces = detect(crowd.get(), 0.5f);
            expect_one_face_per_photo(*faces, placed, kCell, 0.6f,
                                      std::string(d.name) + " " + std::to_string(n * n) + " faces");
        }
    }
}

TEST(RealFaces, EveryClosePortraitIsFoundByBothFamilies) {
    // The samples' faces span 550-575 of 1024 pixels: past the top of scrfd's scale range
    // (alone it finds none at 0.5 in one, 0.50-0.52 in the others). The second look at the
    // frame shrunk into the input finds each at 0.81-0.86; yunet finds them at 0.91-0.93.
    // At 0.3 the first look's weak boxes pass too, and the better ones of the second win.
    REQUIRE_MODELS();
    for (const auto &d : kDetectors) {
        Modules m;
        init_quietly(kx_detect_init, kxt::data(d.file));
        for (const char *s : kSamples) {
            const kxt::Image photo = load_sample(s);
            for (float threshold : {0.5f, 0.3f}) {
                auto faces = detect(photo.get(), threshold);
                const std::string what = std::string(d.name) + " " + s + " at " + std::to_string(threshold);
                expect_one_face_per_photo(*faces, {{photo.get(), 0, 0}}, 1024, 0.7f, what);
            }
        }
    }
}

TEST(RealFaces, AWideStripKeepsItsFacesWhereAStretchLosesThem) {
    // Three full photos side by side, 3072 x 1024. Kept at its aspect ratio each face spans about
    // 200 input pixels; stretched to a square the faces are squeezed to a third of their width.
    REQUIRE_MODELS();
    std::vector<kxt::Image> photos;
    for (const char *s : kSamples) photos.push_back(load_sample(s));
    const std::vector<Placed> placed = {{photos[0].get(), 0, 0}, {photos[1].get(), 1024, 0}, {photos[2].get(), 2048, 0}};
    const kxt::Image strip = compose(3072, 1024, placed);
    // The stretch, made by hand: a square frame goes through detection unpadded.
    const kxt::Image squeezed = resized(strip, kInput, kInput);
    Modules m;
    init_quietly(kx_detect_init, kxt::data(kScrfd));
    auto kept = detect(strip.get(), 0.5f);
    expect_one_face_per_photo(*kept, placed, 1024, 0.7f, "letterboxed");  // 0.77-0.82
    auto stretched = detect(squeezed.get(), 0.3f);
    float best = 0.0f;
    for (int i = 0; i < stretched->count; ++i) best = std::max(best, stretched->faces[i].score);
    // 2 of 3 at 0.31-0.38
    EXPECT_LT(best, 0.5f) << stretched->count << " faces on the stretched strip";
}

// The recognizer's unit embedding of the best face of `im`, found by the real YuNet.
std::vector<float> identity(const kxt::Image &im) {
    auto faces = detect(im.get(), 0.5f);
    EXPECT_GE(faces->count, 1);
    if (faces->count < 1) return std::vector<float>(512, 0.0f);
    kx_face face = faces->faces[0];
    EXPECT_EQ(kx_recognize_face(im.get(), &face), 0);
    return std::vector<float>(face.normed_embedding, face.normed_embedding + 512);
}

float cosine(const std::vector<float> &a, const std::vector<float> &b) {
    float dot = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
    return dot;
}

kxt::Image mirrored(const kxt::Image &im) {
    return kxt::make_image(im->width, im->height, [&](int x, int y, int c) {
        return im->data[((size_t)y * im->width + (im->width - 1 - x)) * 3 + c];
    });
}

TEST(RealFaces, TheRecognizerTellsPeopleApartAndKnowsAPersonMirroredOrRescaled) {
    REQUIRE_MODELS();
    Modules m;
    init_quietly(kx_detect_init, kxt::data(kYunet));
    init_quietly(kx_recognize_init, kxt::data(kRecognizer));
    std::vector<kxt::Image> photos;
    std::vector<std::vector<float>> ids;
    for (const char *s : kSamples) {
        photos.push_back(load_sample(s));
        ASSERT_TRUE(photos.back()) << s;
        ids.push_back(identity(photos.back()));
    }
    for (size_t i = 0; i < photos.size(); ++i) {
        const float flip = cosine(ids[i], identity(mirrored(photos[i])));
        const float small = cosine(ids[i], identity(resized(photos[i], 384, 384)));
        EXPECT_GT(flip, 0.8f) << kSamples[i] << " mirrored";
        EXPECT_GT(small, 0.8f) << kSamples[i] << " at 384";
        for (size_t j = i + 1; j < photos.size(); ++j)
            EXPECT_LT(cosine(ids[i], ids[j]), 0.4f) << kSamples[i] << " vs " << kSamples[j];
    }
}

}  // namespace
