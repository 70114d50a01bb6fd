// Face swapper: each family's crop, normalisation and source input against a fixture whose
// output a test can recompute, binding by input name, the mask chain with and without occluder
// and parser, models that break their contract, and the init and shutdown paths of the
// face-processing module's four models.
#include <cmath>
#include <cstring>
#include <functional>

#include "internal.h"
#include "test_util.h"

namespace {

constexpr int kFrameW = 320, kFrameH = 240;
constexpr int kSourceSide = 256;

// Five points: the FFHQ template laid `size` pixels wide around (cx, cy), turned by `angle`.
void place_face(kx_face *face, float cx, float cy, float size, float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    for (int i = 0; i < 5; ++i) {
        const float dx = (WARP_TEMPLATE_FFHQ_512[2 * i] - 0.5f) * size;
        const float dy = (WARP_TEMPLATE_FFHQ_512[2 * i + 1] - 0.5f) * size;
        face->kps5[2 * i] = cx + c * dx - s * dy;
        face->kps5[2 * i + 1] = cy + s * dx + c * dy;
    }
}

// Target frame: every channel varies differently, so channel order and placement show.
kxt::Image target_frame() {
    return kxt::make_image(kFrameW, kFrameH, [](int x, int y, int c) {
        return c == 0 ? (x * 255) / kFrameW : c == 1 ? (y * 255) / kFrameH : ((x + y) * 3) % 256;
    });
}

// Source image: red grows with the distance from the centre, so the mean colour of a source
// crop depends on the template and size it was cut with.
kxt::Image source_image() {
    return kxt::make_image(kSourceSide, kSourceSide, [](int x, int y, int c) {
        const float d = std::hypot(x - kSourceSide / 2.0f, y - kSourceSide / 2.0f);
        return c == 0 ? std::min(255, (int)(d * 2)) : c == 1 ? (x * 255) / kSourceSide : 255 - (y * 255) / kSourceSide;
    });
}

struct Faces {
    kx_face source{}, target{};
    Faces() {
        place_face(&source, kSourceSide / 2.0f, kSourceSide / 2.0f, 150.0f, 0.0f);
        place_face(&target, 160.0f, 118.0f, 170.0f, 0.15f);
        // Raw and unit-length embeddings told apart on purpose: the first three values are the
        // per-channel offsets the embedding fixtures add.
        for (int i = 0; i < 512; ++i) source.embedding[i] = source.normed_embedding[i] = 0.01f;
        const float raw[3] = {0.30f, -0.20f, 0.10f}, normed[3] = {-0.15f, 0.25f, 0.05f};
        for (int c = 0; c < 3; ++c) {
            source.embedding[c] = raw[c];
            source.normed_embedding[c] = normed[c];
        }
    }
};

inline uint8_t to_byte(float v) { return (uint8_t)std::min(255.0f, std::max(0.0f, v)); }

// What a fixture swapper makes of a target crop.
using SwapFormula = std::function<kxt::Image(const kx_image &crop)>;

// swapped = target + offset[c] (the embedding fixtures with the crop back in 0..1).
SwapFormula offset_formula(const float *offset) {
    return [offset](const kx_image &crop) {
        return kxt::make_image(crop.width, crop.height, [&](int x, int y, int c) {
            const float t = crop.data[((size_t)y * crop.width + x) * 3 + c] / 255.0f;
            return to_byte((t + offset[c]) * 255.0f + 0.5f);
        });
    };
}

// swapped = 0.5 (target + mean colour of the source crop).
SwapFormula tint_formula(const kx_image *source, const kx_face &face, const float *tmpl, int side) {
    kxt::Image crop(kx_warp_face_by_landmarks(source, face.kps5, tmpl, side, side, nullptr));
    std::vector<float> tint(3, 0.0f);
    for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int i = 0; i < side * side; ++i) sum += crop->data[i * 3 + c] / 255.0;
        tint[c] = (float)(sum / (side * side));
    }
    return [tint](const kx_image &t) {
        return kxt::make_image(t.width, t.height, [&](int x, int y, int c) {
            const float v = t.data[((size_t)y * t.width + x) * 3 + c] / 255.0f;
            return to_byte(0.5f * (v + tint[c]) * 255.0f + 0.5f);
        });
    };
}

// The frame the swapper should return, built from the pieces: crop, formula, box mask, then
// the occlusion mask of the target crop and the region mask of the swapped crop when asked.
// The "of the other crop" flags build the wrong chains that show the choice matters.
struct Reference {
    bool occlusion_of_target = false;  // min with kx_create_occlusion_mask(target crop)
    bool region_of_swapped = false;    // min with kx_create_region_mask(swapped crop)
    bool occlusion_of_swapped = false;
    bool region_of_target = false;
};

// The family's template and square crop side come from the caller's own table.
kxt::Image reference_swap(const kx_image *frame, const kx_face &target, const float *tmpl, int side,
                          const SwapFormula &formula, const kx_mask_padding &pad, float blur,
                          const Reference &how = {}) {
    float m[6];
    kxt::Image crop(kx_warp_face_by_landmarks(frame, target.kps5, tmpl, side, side, m));
    kxt::Image swapped = formula(*crop);
    const size_t n = (size_t)side * side;
    std::vector<float> mask(n), other(n);
    kx_create_box_mask(side, side, &pad, mask.data(), blur);
    auto narrow = [&](const kx_image *im, int (*make)(const kx_image *, float *)) {
        EXPECT_EQ(make(im, other.data()), 0);
        for (size_t i = 0; i < n; ++i) mask[i] = std::min(mask[i], other[i]);
    };
    if (how.occlusion_of_target) narrow(crop.get(), kx_create_occlusion_mask);
    if (how.occlusion_of_swapped) narrow(swapped.get(), kx_create_occlusion_mask);
    if (how.region_of_swapped) narrow(swapped.get(), kx_create_region_mask);
    if (how.region_of_target) narrow(crop.get(), kx_create_region_mask);
    for (float &v : mask) v = std::min(1.0f, std::max(0.0f, v));
    return kxt::Image(kx_paste_back(frame, swapped.get(), mask.data(), m));
}

int max_diff(const kx_image *a, const kx_image *b) {
    EXPECT_EQ(a->width, b->width);
    EXPECT_EQ(a->height, b->height);
    int worst = 0;
    for (size_t i = 0; i < (size_t)a->width * a->height * 3; ++i)
        worst = std::max(worst, std::abs((int)a->data[i] - (int)b->data[i]));
    return worst;
}

class FaceSwap : public ::testing::Test {
protected:
    void SetUp() override { unload(); }
    void TearDown() override { unload(); }
    static void unload() {
        kx_swap_shutdown();
        kx_occluder_shutdown();
        kx_parser_shutdown();
        kx_enhance_shutdown();
    }
    static void load_swapper(const std::string &fixture, const char *type) {
        const std::string err = kxt::capture_stderr(
            [&] { ASSERT_EQ(kx_swap_init(kxt::model(fixture).c_str(), type, kxt::ort()), 0); });
        EXPECT_EQ(err, "[face_swap] Swapper loaded: " + kxt::model(fixture) + " (type=" + kx_swap_type() + ")\n");
    }
    static void load_mask_model(int (*init)(const char *, const OrtApi *), const std::string &fixture) {
        kxt::capture_stderr([&] { ASSERT_EQ(init(kxt::model(fixture).c_str(), kxt::ort()), 0); });
    }
};

// ---- families ------------------------------------------------------------------------------

enum SourceKind { TINT, RAW_EMBEDDING, NORMED_EMBEDDING };

struct FamilyCase {
    const char *type;
    const char *fixture;
    const float *tmpl;
    int side;
    float mean[3], std[3];
    SourceKind source;
    const float *source_tmpl;  // TINT: the template and side the source crop is cut with
    int source_side;
};

// Each family's parameters and source input; a wrong template, crop size, normalisation,
// embedding choice or binding changes the swapped face far beyond one step of rounding. The
// uniface and inswapper fixtures declare "target" before "source", the others after.
TEST_F(FaceSwap, EachFamilyCutsNormalisesAndFeedsItsOwnInputs) {
    const float none[3] = {0, 0, 0}, one[3] = {1, 1, 1};
    const float imagenet_mean[3] = {0.485f, 0.456f, 0.406f}, imagenet_std[3] = {0.229f, 0.224f, 0.225f};
    auto row = [](const char *type, const char *fixture, const float *tmpl, int side, const float *mean,
                  const float *std, SourceKind kind, const float *stmpl, int sside) {
        FamilyCase c{type, fixture, tmpl, side, {}, {}, kind, stmpl, sside};
        memcpy(c.mean, mean, sizeof c.mean);
        memcpy(c.std, std, sizeof c.std);
        return c;
    };
    const FamilyCase cases[] = {
        row("uniface", "swapper_tint_uniface.onnx", WARP_TEMPLATE_FFHQ_512, 256, none, one, TINT,
            WARP_TEMPLATE_FFHQ_512, 256),
        row("blendswap", "swapper_tint_blendswap.onnx", WARP_TEMPLATE_FFHQ_512, 256, none, one, TINT,
            WARP_TEMPLATE_ARCFACE_112_V2, 112),
        row("inswapper", "swapper_offset_inswapper.onnx", WARP_TEMPLATE_ARCFACE_128_V2, 128, none, one,
            RAW_EMBEDDING, nullptr, 0),
        row("simswap", "swapper_offset_simswap.onnx", WARP_TEMPLATE_ARCFACE_112_V2, 256, imagenet_mean,
            imagenet_std, NORMED_EMBEDDING, nullptr, 0),
        // A name outside the four follows simswap throughout, source rank included.
        row("ghost", "swapper_offset_simswap.onnx", WARP_TEMPLATE_ARCFACE_112_V2, 256, imagenet_mean,
            imagenet_std, NORMED_EMBEDDING, nullptr, 0),
    };
    const Faces faces;
    kxt::Image frame = target_frame(), source = source_image();
    const kx_mask_padding pad{0, 0, 0, 0};
    for (const FamilyCase &fc : cases) {
        SCOPED_TRACE(fc.type);
        load_swapper(fc.fixture, fc.type);
        EXPECT_STREQ(kx_swap_type(), fc.type);
        const swap_params p = get_swap_params();
        EXPECT_EQ(p.template_points, fc.tmpl);
        EXPECT_EQ(p.crop_width, fc.side);
        EXPECT_EQ(p.crop_height, fc.side);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(p.mean[c], fc.mean[c]);
            EXPECT_EQ(p.std[c], fc.std[c]);
        }
        const SwapFormula formula =
            fc.source == TINT ? tint_formula(source.get(), faces.source, fc.source_tmpl, fc.source_side)
                              : offset_formula(fc.source == RAW_EMBEDDING ? faces.source.embedding
                                                                          : faces.source.normed_embedding);
        kxt::Image got(kx_swap_face(&faces.source, &faces.target, frame.get(), source.get(), &pad, 0.3f));
        ASSERT_NE(got, nullptr);
        kxt::Image want = reference_swap(frame.get(), faces.target, fc.tmpl, fc.side, formula, pad, 0.3f);
        EXPECT_LE(max_diff(got.get(), want.get()), 1);
        EXPECT_GT(max_diff(got.get(), frame.get()), 20);  // the face did change
        kx_swap_shutdown();
    }
}

TEST_F(FaceSwap, KeepsAtMost31CharactersOfTheTypeName) {
    const std::string name(40, 'q');
    load_swapper("swapper_offset_simswap.onnx", name.c_str());
    EXPECT_EQ(std::string(kx_swap_type()), name.substr(0, 31));
    kx_swap_shutdown();
    EXPECT_EQ(std::string(kx_swap_type()), name.substr(0, 31));  // shutdown keeps the type
}

// ---- mask chain ----------------------------------------------------------------------------

// The inswapper fixture's output is exact (target + offset), so the pasted frame must equal the
// reference byte for byte: any other mask shows. Each mask model must also look at its own
// crop: the occluder at the target's, the parser at the swapped one's.
TEST_F(FaceSwap, NarrowsTheBoxMaskWithTheOcclusionOfTheTargetAndTheRegionOfTheSwap) {
    load_swapper("swapper_offset_inswapper.onnx", "inswapper");
    const float *const kIns = WARP_TEMPLATE_ARCFACE_128_V2;
    constexpr int kInsSide = 128;
    // Target: red 200 on the left half of the frame, 40 on the right.
    kxt::Image frame = kxt::make_image(kFrameW, kFrameH, [](int x, int y, int c) {
        return c == 0 ? (x < 160 ? 200 : 40) : c == 1 ? (y * 255) / kFrameH : 90;
    });
    Faces faces;
    const kx_mask_padding pad{0, 0, 0, 0};
    struct Case {
        const char *name;
        bool occluder, parser;
        float red_offset;  // +0.5 makes the right half red after the swap; +0.2 moves where
                           // the green gradient outscores red on the left
        Reference wrong;   // the masks of the other crops: must give a different frame
    };
    const Case cases[] = {
        {"box only", false, false, 0.1f, {}},
        {"occluder", true, false, 0.5f, {false, false, true, false}},
        {"parser", false, true, 0.2f, {false, false, false, true}},
        {"both", true, true, 0.5f, {false, false, true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.occluder) load_mask_model(kx_occluder_init, "occluder_red_visible.onnx");
        if (c.parser) load_mask_model(kx_parser_init, "parser_red_blue_regions.onnx");
        faces.source.embedding[0] = c.red_offset;
        const SwapFormula formula = offset_formula(faces.source.embedding);
        kxt::Image got(kx_swap_face(&faces.source, &faces.target, frame.get(), nullptr, &pad, 0.3f));
        ASSERT_NE(got, nullptr);
        Reference right{c.occluder, c.parser, false, false};
        kxt::Image want = reference_swap(frame.get(), faces.target, kIns, kInsSide, formula, pad, 0.3f, right);
        EXPECT_TRUE(kxt::same_pixels(got.get(), want.get()));
        if (c.occluder || c.parser) {
            kxt::Image box_only = reference_swap(frame.get(), faces.target, kIns, kInsSide, formula, pad, 0.3f);
            kxt::Image wrong = reference_swap(frame.get(), faces.target, kIns, kInsSide, formula, pad, 0.3f, c.wrong);
            EXPECT_FALSE(kxt::same_pixels(got.get(), box_only.get()));
            EXPECT_FALSE(kxt::same_pixels(got.get(), wrong.get()));
        }
        kx_occluder_shutdown();
        kx_parser_shutdown();
    }
}

TEST_F(FaceSwap, FullPaddingOnAnySideLeavesTheFrameUnchanged) {
    load_swapper("swapper_offset_inswapper.onnx", "inswapper");
    load_mask_model(kx_occluder_init, "occluder_red_visible.onnx");
    const Faces faces;
    kxt::Image frame = target_frame();
    const kx_mask_padding pads[] = {{100, 0, 0, 0}, {0, 100, 0, 0}, {0, 0, 100, 0}, {0, 0, 0, 100}};
    for (const kx_mask_padding &pad : pads) {
        kxt::Image got(kx_swap_face(&faces.source, &faces.target, frame.get(), nullptr, &pad, 0.0f));
        ASSERT_NE(got, nullptr);
        EXPECT_TRUE(kxt::same_pixels(got.get(), frame.get()));
    }
    // The same swap with less padding does change the face: the unchanged frames above come
    // from the mask, not from a swap that did nothing.
    const kx_mask_padding half{50, 0, 0, 0};
    kxt::Image got(kx_swap_face(&faces.source, &faces.target, frame.get(), nullptr, &half, 0.0f));
    ASSERT_NE(got, nullptr);
    EXPECT_GT(max_diff(got.get(), frame.get()), 20);
}

TEST_F(FaceSwap, RefusesWithoutSwapperArgumentsOrSourceCrop) {
    const Faces faces;
    kxt::Image frame = target_frame(), source = source_image();
    const kx_mask_padding pad{0, 0, 0, 0};
    EXPECT_EQ(kx_swap_face(&faces.source, &faces.target, frame.get(), source.get(), &pad, 0.3f), nullptr);
    load_swapper("swapper_tint_uniface.onnx", "uniface");
    const std::string err = kxt::capture_stderr([&] {
        EXPECT_EQ(kx_swap_face(nullptr, &faces.target, frame.get(), source.get(), &pad, 0.3f), nullptr);
        EXPECT_EQ(kx_swap_face(&faces.source, nullptr, frame.get(), source.get(), &pad, 0.3f), nullptr);
        EXPECT_EQ(kx_swap_face(&faces.source, &faces.target, nullptr, source.get(), &pad, 0.3f), nullptr);
        // uniface needs the source image for its source crop
        EXPECT_EQ(kx_swap_face(&faces.source, &faces.target, frame.get(), nullptr, &pad, 0.3f), nullptr);
    });
    EXPECT_EQ(err, "");
}

// ---- models that break the contract --------------------------------------------------------

TEST_F(FaceSwap, ModelsOutsideTheContractFailTheCallWithTheirLine) {
    const Faces faces;
    kxt::Image frame = target_frame(), source = source_image();
    const kx_mask_padding pad{0, 0, 0, 0};
    struct Case {
        const char *fixture, *type, *line;
    };
    const Case cases[] = {
        {"swapper_short_output_uniface.onnx", "uniface",
         "[face_swap] Output 0 has 98304 values, expected at least 196608"},
        {"swapper_input_named_identity.onnx", "uniface",
         "[face_swap] Model input \"identity\" is not one this module provides"},
        // A 112 source model loaded as uniface gets a 256 source crop: the run itself fails.
        {"swapper_tint_blendswap.onnx", "uniface", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        load_swapper(c.fixture, c.type);
        for (int round = 0; round < 2; ++round) {  // a failed call leaves the module usable
            kx_image *got = reinterpret_cast<kx_image *>(1);
            const std::string err = kxt::capture_stderr(
                [&] { got = kx_swap_face(&faces.source, &faces.target, frame.get(), source.get(), &pad, 0.3f); });
            EXPECT_EQ(got, nullptr);
            if (c.line) {
                EXPECT_EQ(err, std::string(c.line) + "\n");
            } else {
                // One line with the runtime's message (which spans several text lines itself).
                const std::string prefix = "[face_swap] Run failed: ";
                EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
                EXPECT_EQ(err.find("[face_swap]", 1), std::string::npos) << err;
                EXPECT_GT(err.size(), prefix.size() + 1);
                EXPECT_EQ(err.back(), '\n');
            }
        }
        kx_swap_shutdown();
    }
}

// ---- init and shutdown of the four models ---------------------------------------------------

TEST_F(FaceSwap, InitWritesTheLoadedOrFailureLineOfEachModel) {
    struct Case {
        const char *tag;
        std::function<int(const std::string &)> init;
        std::function<int(void)> available;  // null: the module has no such query
        void (*shutdown)(void);
        const char *fixture;
        std::string loaded;  // after the path
        const char *loaded_prefix;
    };
    const Case cases[] = {
        {"[face_swap]", [](const std::string &p) { return kx_swap_init(p.c_str(), "inswapper", kxt::ort()); },
         nullptr, kx_swap_shutdown, "swapper_offset_inswapper.onnx", " (type=inswapper)", "Swapper loaded: "},
        {"[face_enhance]", [](const std::string &p) { return kx_enhance_init(p.c_str(), kxt::ort()); }, nullptr,
         kx_enhance_shutdown, "enhancer_identity.onnx", "", "Enhancer loaded: "},
        {"[face_occluder]", [](const std::string &p) { return kx_occluder_init(p.c_str(), kxt::ort()); },
         kx_occluder_available, kx_occluder_shutdown, "occluder_red_visible.onnx", "", "Loaded: "},
        {"[face_parser]", [](const std::string &p) { return kx_parser_init(p.c_str(), kxt::ort()); },
         kx_parser_available, kx_parser_shutdown, "parser_red_blue_regions.onnx", "", "Loaded: "},
    };
    const std::string missing = kxt::model("no_such_model.onnx");
    const std::string message = kxt::load_error(missing);
    ASSERT_FALSE(message.empty());
    kxt::Image crop = kxt::make_image(64, 64, [](int, int, int) { return 200; });
    std::vector<float> mask(64 * 64);
    const Faces faces;
    const kx_mask_padding pad{0, 0, 0, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        int rc = 0;
        std::string err = kxt::capture_stderr([&] { rc = c.init(missing); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, std::string(c.tag) + " Load model failed: " + message + "\n");
        if (c.available) {
            EXPECT_EQ(c.available(), 0);
        }
        // Refused while unloaded, silently.
        err = kxt::capture_stderr([&] {
            EXPECT_EQ(kx_swap_face(&faces.source, &faces.target, crop.get(), crop.get(), &pad, 0.3f), nullptr);
            EXPECT_EQ(kx_enhance_face(&faces.target, crop.get(), &pad, 0.8f, 0.3f), nullptr);
            EXPECT_EQ(kx_create_occlusion_mask(crop.get(), mask.data()), -1);
            EXPECT_EQ(kx_create_region_mask(crop.get(), mask.data()), -1);
        });
        EXPECT_EQ(err, "");
        c.shutdown();
        c.shutdown();  // twice is safe

        const std::string path = kxt::model(c.fixture);
        err = kxt::capture_stderr([&] { rc = c.init(path); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(err, std::string(c.tag) + " " + c.loaded_prefix + path + c.loaded + "\n");
        if (c.available) {
            EXPECT_EQ(c.available(), 1);
        }
        c.shutdown();
        c.shutdown();
        if (c.available) {
            EXPECT_EQ(c.available(), 0);
        }
    }
}

}  // namespace
