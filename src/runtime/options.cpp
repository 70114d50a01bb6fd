// The engine options: their table, and the parsing and formatting of every value. The CLI,
// the Python package and the README's table are built from this table through the C API.
#include "runtime/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal.h"
#include "runtime/model_registry.h"

namespace {

// Each value is also its row's index in TABLE, so the two orders must match. A new option needs a
// row at the same position, a place to be stored in kx_option_apply and a case in
// kx_option_format. OPT_COUNT stays last because it sizes the table.
enum option_id {
    OPT_DETECTOR,
    OPT_SWAPPER,
    OPT_ENHANCER,
    OPT_SCORE,
    OPT_ENHANCER_BLEND,
    OPT_MASK_BLUR,
    OPT_MASK_PADDING,
    OPT_REFERENCE_DISTANCE,
    OPT_QUALITY,
    OPT_MAX_PIXELS,
    OPT_CODEC,
    OPT_CRF,
    OPT_THREADS,
    OPT_PRESET,
    OPT_SMOOTHING,
    OPT_SMOOTHING_CUTOFF,
    OPT_SMOOTHING_BETA,
    OPT_COLOR_MATCH,
    OPT_REFERENCE_HYSTERESIS,
    OPT_VIDEO_FRAMES,
    OPT_COUNT
};

// The kind picks the parsing branch in kx_option_apply. CHOICE is checked against the model
// registry, LIST against X264_PRESETS.
enum kind { CHOICE, FLOAT, INT, PADDING, TEXT, LIST, SWITCH };  // SWITCH: "on" or "off"

// x264's speed presets, fastest first: each step trades encoding time for file size.
const char *const X264_PRESETS[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                    "medium", "slow", "slower", "veryslow", "placebo"};

// One less than the field's size, which leaves room for the terminator: a codec name that passes
// this limit is never cut when stored. The codec row states the limit in words, so the two must
// change together.
constexpr size_t kCodecChars = sizeof(kx_settings{}.codec) - 1;
// Three values a pixel make 2147483646, just under the signed 32-bit maximum of 2147483647.
constexpr double kMaxPixels = 715827882;  // a kx_image of R, G, B never holds more

// `pub` is the part the C API hands out, and the other fields drive the checks. `pub.allowed` is
// only text for messages, so it must be kept in step with the bounds by hand.
struct row {
    kestrix_option pub;
    kind type;
    // Read only for the FLOAT, INT and PADDING kinds. `hi` is ignored when `unbounded` is set,
    // which is why those rows carry 0 there.
    double lo, hi;
    bool lo_open;                 // (lo, ...] rather than [lo, ...]
    bool unbounded;               // no upper end: "lo or more"
};

// The model choices are the registry's names of the module of the option's own name; their
// allowed lists and defaults are filled from it on first use (see table()).
row TABLE[OPT_COUNT] = {
    {{"detector", "choice", nullptr, nullptr, "face detector tried first; the other two are tried next"}, CHOICE, 0,
     0, false, false},
    {{"swapper", "choice", nullptr, nullptr, "face swapper"}, CHOICE, 0, 0, false, false},
    {{"enhancer", "choice", nullptr, nullptr, "face enhancer"}, CHOICE, 0, 0, false, false},
    {{"score", "float", "[0, 1]", "0.3", "detector score threshold"}, FLOAT, 0, 1, false, false},
    {{"enhancer-blend", "float", "[0, 1]", "0.8", "share of the restored face, a fraction"}, FLOAT, 0, 1, false,
     false},
    {{"mask-blur", "float", "0 or more", "0.3", "softness of the face mask's edge"}, FLOAT, 0, 0, false, true},
    {{"mask-padding", "padding", "T,R,B,L, each in [0, 100]", "0,0,0,0",
      "percent of the face crop left out at each edge"}, PADDING, 0, 100, false, false},
    {{"reference-distance", "float", "(0, 1]", "0.3", "how alike a face must be to the reference; smaller is stricter"},
     FLOAT, 0, 1, true, false},
    {{"quality", "int", "[1, 100]", "95", "JPEG and WebP output quality"}, INT, 1, 100, false, false},
    {{"max-pixels", "int", "[1, 715827882]", "268435456",
      "pixel budget of a decoded image or video frame; larger files are refused"}, INT, 1, kMaxPixels, false,
     false},
    {{"codec", "text", "at most 31 characters without spaces", "",
      "video encoder, an FFmpeg encoder name such as libx264 or libvpx-vp9 (empty: libx264, VP9 for .webm)"},
     TEXT, 0, 0, false, false},
    {{"crf", "int", "[-1, 63]", "-1", "video quality, the encoder's CRF: smaller is better and larger "
      "(-1: 18 for H.264, 24 for VP9)"}, INT, -1, 63, false, false},
    {{"threads", "int", "0 or more", "0", "threads of the model runs, 0 = every CPU; read when the runtime starts"},
     INT, 0, 0, false, true},
    {{"preset", "choice",
      "ultrafast, superfast, veryfast, faster, fast, medium, slow, slower, veryslow, placebo", "veryfast",
      "x264's speed preset: faster ones give larger files (other encoders ignore it)"}, LIST, 0, 0, false, false},
    {{"smoothing", "choice", "on, off", "on",
      "video and directory swaps: smooth each face track's points (never single images)"}, SWITCH, 0, 0, false,
     false},
    {{"smoothing-cutoff", "float", "more than 0", "1",
      "the smoothing's cutoff in Hz for a face at rest; lower is steadier"}, FLOAT, 0, 0, true, true},
    {{"smoothing-beta", "float", "0 or more", "60",
      "how fast the cutoff rises with motion (per face width per second); higher lags less"}, FLOAT, 0, 0, false,
     true},
    {{"color-match", "choice", "on, off", "off",
      "move the swapped face's colour (Lab mean and spread in the mask) to the target face's"}, SWITCH, 0, 0,
     false, false},
    {{"reference-hysteresis", "float", "[0, 0.5]", "0.05",
      "video swaps with a reference: how far past the distance a face track must move to flip"}, FLOAT, 0, 0.5,
     false, false},
    {{"video-frames", "int", "0 or more", "0",
      "frames a video-file job works on at once, 0 = one per core; fewer hold less memory"}, INT, 0, 0, false,
     true},
};

// Rows are to be read through this function, since the model rows hold null for their allowed list
// and default until the first call fills them. call_once makes other threads wait until that
// filling is done.
const row *table() {
    static std::once_flag filled;
    // The rows keep c_str() pointers into these strings, so they must be static and must not
    // change after the fill.
    static std::string lists[OPT_COUNT];
    std::call_once(filled, [] {
        for (row &r : TABLE) {
            if (r.type != CHOICE) continue;
            const int i = (int)(&r - TABLE);
            lists[i] = kx_model_names(r.pub.name);
            r.pub.allowed = lists[i].c_str();
            // A null name picks the module's first row, so the detector's default is "scrfd". The
            // result is used unchecked: a CHOICE option must be named after a registry module
            // whose first row has a name.
            r.pub.default_value = kx_model_find(r.pub.name, nullptr)->name;
        }
    });
    return TABLE;
}

// The second %s is "in " or nothing: "quality must be in [1, 100], got '0'" but "mask-blur must be
// 0 or more, got '-1'".
const char ERR_RANGE[] = "%s must be %s%s, got '%s'";
const char ERR_CHOICE[] = "%s must be one of %s; got '%s'";
const char ERR_NULL_VALUE[] = "%s needs a value (%s)";
const char ERR_NOT_NUMBER[] = "%s needs a number, got '%s'";
const char ERR_PADDING[] = "%s needs four integers T,R,B,L, each in [0, 100], got '%s'";

// Returns -1, as fail_range does, so that a caller can report and leave in one statement.
int fail_number(const row &r, const char *value) {
    kx_fail(KESTRIX_E_ARGUMENT, ERR_NOT_NUMBER, r.pub.name, value);
    return -1;
}

int fail_range(const row &r, const char *value) {
    const bool phrase = r.unbounded || r.type == TEXT;  // "0 or more", not "in 0 or more"
    kx_fail(KESTRIX_E_ARGUMENT, ERR_RANGE, r.pub.name, phrase ? "" : "in ",
            r.pub.allowed, value);
    return -1;
}

bool in_range(const row &r, double v) {
    // strtod accepts "inf", which would otherwise pass the check of a row with no upper end.
    if (!std::isfinite(v)) return false;
    // An open lower end refuses the bound itself: reference-distance takes 1 but not 0.
    if (r.lo_open ? !(v > r.lo) : !(v >= r.lo)) return false;
    return r.unbounded || v <= r.hi;
}

// A whole number in text, nothing after it.
bool parse_int(const char *text, long long *out) {
    // Without this test an empty text would pass as 0, because strtoll stops at once on the
    // terminator and *end is then zero.
    if (!text[0]) return false;
    char *end = nullptr;
    // strtoll signals overflow through errno but never clears it, so an older error would make a
    // good number fail.
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    if (errno || *end) return false;
    *out = v;
    return true;
}

// Unlike parse_int this does not look at errno: "1e999" comes back as infinity, which in_range
// then refuses, so the user gets the range message.
bool parse_float(const char *text, double *out) {
    if (!text[0]) return false;
    char *end = nullptr;
    const double v = strtod(text, &end);
    if (*end) return false;
    *out = v;
    return true;
}

// Taking the array by reference keeps sizeof equal to the field's size; with a pointer parameter
// it would be the size of a pointer.
void store_name(char (&buf)[kx_name_size], const char *name) { snprintf(buf, sizeof buf, "%s", name); }

}  // namespace

// The match is exact and case-sensitive. The index found is the option_id that the other functions
// here take.
int kx_option_find(const char *name) {
    if (!name) return -1;
    for (int i = 0; i < OPT_COUNT; ++i)
        if (strcmp(table()[i].pub.name, name) == 0) return i;
    return -1;
}

// These are the same options whose rows have the kind CHOICE; a new model option must be added in
// both places.
bool kx_option_is_model(int index) {
    return index == OPT_DETECTOR || index == OPT_SWAPPER || index == OPT_ENHANCER;
}

// `set` is written only after the whole value has passed its checks, so a refused value leaves the
// settings as they were. The -1 of kx_option_find may be passed in: it comes back as -1, with no
// message set here.
int kx_option_apply(int index, const char *value, kx_settings &set) {
    if (index < 0 || index >= OPT_COUNT) return -1;
    const row &r = table()[index];
    if (!value) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_NULL_VALUE, r.pub.name, r.pub.allowed);
        return -1;
    }
    if (r.type == CHOICE) {
        const kestrix_model_entry *m = kx_model_find(r.pub.name, value);
        // kx_model_find answers an unknown name with the module's default, so the name is compared
        // again. Without this "nope" would be accepted as a detector.
        if (m && m->name && strcmp(m->name, value) == 0) {
                if (index == OPT_DETECTOR) store_name(set.detector, value);
                else if (index == OPT_SWAPPER) store_name(set.swapper, value);
                else store_name(set.enhancer, value);
            return 0;
        }
        kx_fail(KESTRIX_E_ARGUMENT, ERR_CHOICE, r.pub.name, r.pub.allowed, value);
        return -1;
    }
    if (r.type == SWITCH) {
        const bool on = strcmp(value, "on") == 0;
        // Only the exact words pass; "ON", "true" and "1" are refused.
        if (!on && strcmp(value, "off") != 0) {
            kx_fail(KESTRIX_E_ARGUMENT, ERR_CHOICE, r.pub.name, r.pub.allowed, value);
            return -1;
        }
        // The else takes every switch other than smoothing, so a third SWITCH option needs a
        // branch of its own.
        if (index == OPT_SMOOTHING) set.smoothing = on;
        else set.color_match = on;
        return 0;
    }
    if (r.type == LIST) {  // the preset
        // The names checked here and the list in the preset's row are separate copies, and the
        // error shows the row's text, so edit both together.
        for (const char *name : X264_PRESETS)
            if (strcmp(name, value) == 0) {
                snprintf(set.preset, sizeof set.preset, "%s", value);
                return 0;
            }
        kx_fail(KESTRIX_E_ARGUMENT, ERR_CHOICE, r.pub.name, r.pub.allowed, value);
        return -1;
    }
    if (r.type == TEXT) {  // the codec: checked against the encoders when a video job opens it
        // Commas, equals signs, tabs and line breaks are refused along with spaces. An empty value
        // passes and is stored as it is.
        if (strlen(value) > kCodecChars || strpbrk(value, " \t\r\n,=")) return fail_range(r, value);
        snprintf(set.codec, sizeof set.codec, "%s", value);
        return 0;
    }
    if (r.type == PADDING) {
        long long p[4];
        std::string text(value);
        size_t at = 0;
        for (int i = 0; i < 4; ++i) {
            const size_t comma = text.find(',', at);
            const bool last = i == 3;
            // The first three parts must end at a comma and the fourth must not. "1,2,3" fails at
            // the third part, which has no comma, and "1,2,3,4,5" at the fourth, which has one.
            const bool bad = last != (comma == std::string::npos);
            const std::string part = bad ? "" : text.substr(at, last ? std::string::npos : comma - at);
            // An empty part, as in "1,,3,4", is caught by parse_int.
            if (bad || !parse_int(part.c_str(), &p[i]) || !in_range(r, (double)p[i])) {
                kx_fail(KESTRIX_E_ARGUMENT, ERR_PADDING, r.pub.name, value);
                return -1;
            }
            // After the last part `comma` is npos and this wraps to 0, which does no harm because
            // the loop ends there.
            at = comma + 1;
        }
        // Each part is known to lie in 0 to 100 by now, so the narrowing casts lose nothing.
        set.mask_padding = kx_mask_padding{(int32_t)p[0], (int32_t)p[1], (int32_t)p[2], (int32_t)p[3]};
        return 0;
    }
    if (r.type == INT) {
        long long v = 0;
        // A number too big for long long is reported here as not a number, not as out of range.
        if (!parse_int(value, &v)) return fail_number(r, value);
        if (!in_range(r, (double)v)) return fail_range(r, value);
        // threads and video-frames have no upper end in the table, so they are capped before the
        // cast to int: 5000 is accepted and stored as 4096, and kx_option_format then shows 4096.
        if (index == OPT_QUALITY) set.quality = (int)v;
        else if (index == OPT_MAX_PIXELS) set.max_pixels = v;
        else if (index == OPT_CRF) set.crf = (int)v;
        else if (index == OPT_THREADS) set.threads = v > 4096 ? 4096 : (int)v;
        else if (index == OPT_VIDEO_FRAMES) set.video_frames = v > 4096 ? 4096 : (int)v;
        return 0;
    }
    // Only FLOAT is left at this point.
    double v = 0;
    if (!parse_float(value, &v)) return fail_number(r, value);
    if (!in_range(r, v)) return fail_range(r, value);
    // Each FLOAT row needs a branch in this chain; an index without one would return 0 with
    // nothing stored.
    if (index == OPT_SCORE) set.detector_score = (float)v;
    else if (index == OPT_ENHANCER_BLEND) set.enhancer_blend = (float)v;
    else if (index == OPT_MASK_BLUR) set.mask_blur = (float)v;
    else if (index == OPT_REFERENCE_DISTANCE) set.reference_distance = (float)v;
    else if (index == OPT_SMOOTHING_CUTOFF) set.smoothing_cutoff = (float)v;
    else if (index == OPT_SMOOTHING_BETA) set.smoothing_beta = (float)v;
    else if (index == OPT_REFERENCE_HYSTERESIS) set.reference_hysteresis = (float)v;
    return 0;
}

// Builds the whole text first and then copies what fits, as snprintf does. A null `buf` or a zero
// `size` just asks for the length, so a caller can allocate that plus one and call again. An
// unknown index gives -1.
int kx_option_format(int index, const kx_settings &set, char *buf, size_t size) {
    char text[160];
    switch (index) {
    case OPT_DETECTOR: snprintf(text, sizeof text, "%s", set.detector); break;
    case OPT_SWAPPER: snprintf(text, sizeof text, "%s", set.swapper); break;
    case OPT_ENHANCER: snprintf(text, sizeof text, "%s", set.enhancer); break;
    // %g prints six significant digits, which hides the rounding of a float: 0.3 is stored as
    // about 0.300000012 and still reads "0.3".
    case OPT_SCORE: snprintf(text, sizeof text, "%g", set.detector_score); break;
    case OPT_ENHANCER_BLEND: snprintf(text, sizeof text, "%g", set.enhancer_blend); break;
    case OPT_MASK_BLUR: snprintf(text, sizeof text, "%g", set.mask_blur); break;
    case OPT_MASK_PADDING:
        // Same order as the T,R,B,L that kx_option_apply parses, so the text can be fed back.
        snprintf(text, sizeof text, "%d,%d,%d,%d", set.mask_padding.top, set.mask_padding.right,
                 set.mask_padding.bottom, set.mask_padding.left);
        break;
    case OPT_REFERENCE_DISTANCE: snprintf(text, sizeof text, "%g", set.reference_distance); break;
    case OPT_QUALITY: snprintf(text, sizeof text, "%d", set.quality); break;
    case OPT_MAX_PIXELS: snprintf(text, sizeof text, "%lld", (long long)set.max_pixels); break;
    case OPT_CODEC: snprintf(text, sizeof text, "%s", set.codec); break;
    case OPT_CRF: snprintf(text, sizeof text, "%d", set.crf); break;
    case OPT_THREADS: snprintf(text, sizeof text, "%d", set.threads); break;
    case OPT_PRESET: snprintf(text, sizeof text, "%s", set.preset); break;
    case OPT_SMOOTHING: snprintf(text, sizeof text, "%s", set.smoothing ? "on" : "off"); break;
    case OPT_SMOOTHING_CUTOFF: snprintf(text, sizeof text, "%g", set.smoothing_cutoff); break;
    case OPT_SMOOTHING_BETA: snprintf(text, sizeof text, "%g", set.smoothing_beta); break;
    case OPT_COLOR_MATCH: snprintf(text, sizeof text, "%s", set.color_match ? "on" : "off"); break;
    case OPT_REFERENCE_HYSTERESIS: snprintf(text, sizeof text, "%g", set.reference_hysteresis); break;
    case OPT_VIDEO_FRAMES: snprintf(text, sizeof text, "%d", set.video_frames); break;
    default: return -1;
    }
    // `size` counts the terminator: with 3 bytes "veryfast" becomes "ve" while 8 is returned. A
    // result of `size` or more therefore means the text was cut.
    if (buf && size) snprintf(buf, size, "%s", text);
    return (int)strlen(text);
}

extern "C" {

KX_API int kestrix_option_count(void) { return OPT_COUNT; }

// Going through table() makes sure a model option's allowed list and default are filled before the
// row is handed out. The pointer leads into the static table and stays valid.
KX_API const kestrix_option *kestrix_option_at(int index) {
    return index >= 0 && index < OPT_COUNT ? &table()[index].pub : nullptr;
}

KX_API const char *kestrix_option_name(int index) {
    return index >= 0 && index < OPT_COUNT ? table()[index].pub.name : nullptr;
}

}  // extern "C"
