// The model registry: one row per model file. A new model is one row here and its module.
#include "runtime/model_registry.h"

#include <sys/stat.h>

#include <cstring>

namespace {

// module, name, file, family, load bit, role, option
const kestrix_model_entry ROWS[] = {
    {"detector", "scrfd", "scrfd_2.5g.onnx", "scrfd", KESTRIX_LOAD_DETECTOR, "required: one of the detectors", "detector"},
    {"detector", "yoloface", "yoloface_8n.onnx", "yoloface", KESTRIX_LOAD_DETECTOR, "required: one of the detectors", "detector"},
    {"detector", "yunet", "yunet_2023mar.onnx", "yunet", KESTRIX_LOAD_DETECTOR, "required: one of the detectors", "detector"},
    {"landmarker", nullptr, "2dfan4.onnx", "2dfan4", KESTRIX_LOAD_DETECTOR, "optional", nullptr},
    {"recognizer", nullptr, "arcface_w600k_r50.onnx", "arcface", KESTRIX_LOAD_RECOGNIZER, "required for swaps", nullptr},
    {"swapper", "uniface_256", "uniface_256.onnx", "uniface", KESTRIX_LOAD_SWAPPER, "required for swaps", "swapper"},
    {"swapper", "inswapper_128", "inswapper_128.onnx", "inswapper", KESTRIX_LOAD_SWAPPER, "required for swaps", "swapper"},
    {"swapper", "inswapper_128_fp16", "inswapper_128_fp16.onnx", "inswapper", KESTRIX_LOAD_SWAPPER, "required for swaps", "swapper"},
    {"swapper", "blendswap_256", "blendswap_256.onnx", "blendswap", KESTRIX_LOAD_SWAPPER, "required for swaps", "swapper"},
    {"swapper", "simswap_256", "simswap_256.onnx", "simswap", KESTRIX_LOAD_SWAPPER, "required for swaps", "swapper"},
    {"enhancer", "gfpgan_1.4", "gfpgan_1.4.onnx", "gfpgan", KESTRIX_LOAD_ENHANCER, "optional", "enhancer"},
    {"enhancer", "gfpgan_1.3", "gfpgan_1.3.onnx", "gfpgan", KESTRIX_LOAD_ENHANCER, "optional", "enhancer"},
    {"enhancer", "gfpgan_1.2", "gfpgan_1.2.onnx", "gfpgan", KESTRIX_LOAD_ENHANCER, "optional", "enhancer"},
    {"enhancer", "restoreformer_plus_plus", "restoreformer_plus_plus.onnx", "restoreformer", KESTRIX_LOAD_ENHANCER,
     "optional", "enhancer"},
    {"occluder", nullptr, "face_occluder.onnx", "occluder", KESTRIX_LOAD_SWAPPER, "optional", nullptr},
    {"parser", nullptr, "face_parser.onnx", "parser", KESTRIX_LOAD_SWAPPER, "optional", nullptr},
    {"colorizer", nullptr, "ddcolor.onnx", "ddcolor", KESTRIX_LOAD_COLORIZER, "optional", nullptr},
    {"upscaler", "2", "real_esrgan_x2.onnx", "real_esrgan", 0, "loaded on first use", nullptr},
    {"upscaler", "4", "real_esrgan_x4.onnx", "real_esrgan", 0, "loaded on first use", nullptr},
};
// The count comes from the array itself, so adding a row needs no second edit here.
constexpr int kRows = sizeof ROWS / sizeof ROWS[0];

// stat follows symbolic links, so a link to a regular file counts as present. A directory, a
// missing path or a failed stat gives false.
bool is_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Hands out the static table itself, so the pointer stays valid for the whole run and nothing is
// freed. `count` is written without a check and must not be null.
const kestrix_model_entry *kx_model_rows(int *count) {
    *count = kRows;
    return ROWS;
}

// One pass keeps the module's first row as the fallback and stops early at a matching name. For
// "swapper", "simswap_256" returns its own row, while "nope" returns uniface_256, the first
// swapper. A caller that needs an exact match must compare the returned name, as kx_option_apply
// does.
const kestrix_model_entry *kx_model_find(const char *module, const char *name) {
    if (!module) return nullptr;
    const kestrix_model_entry *first = nullptr;
    for (const kestrix_model_entry &r : ROWS) {
        if (strcmp(r.module, module) != 0) continue;
        if (!first) first = &r;
        // A row without a name answers to whatever name was asked, and testing for it first keeps
        // a null out of strcmp.
        if (!r.name || (name && strcmp(name, r.name) == 0)) return &r;
    }
    // The upscalers have no default: a factor other than 2 or 4 names no file.
    return first && strcmp(module, "upscaler") == 0 ? nullptr : first;
}

// Names come out in table order, so the default leads: the upscaler gives "2, 4". A module with
// only nameless rows gives an empty string. `module` must not be null.
std::string kx_model_names(const char *module) {
    std::string out;
    for (const kestrix_model_entry &r : ROWS)
        if (strcmp(r.module, module) == 0 && r.name) out += (out.empty() ? "" : ", ") + std::string(r.name);
    return out;
}

// Table order decides when several files are present: with yoloface_8n.onnx excluded and both
// other detectors in `dir`, the scrfd row is returned.
const kestrix_model_entry *kx_model_present_instead(const char *dir, const char *module, const char *file) {
    for (const kestrix_model_entry &r : ROWS)
        if (strcmp(r.module, module) == 0 && strcmp(r.file, file) != 0 && is_file(std::string(dir) + "/" + r.file))
            return &r;
    return nullptr;
}

extern "C" {

KX_API int kestrix_model_count(void) { return kRows; }

// Any index outside the table, negative ones included, gives null, so a caller can also loop until
// null.
KX_API const kestrix_model_entry *kestrix_model_at(int index) {
    return index >= 0 && index < kRows ? &ROWS[index] : nullptr;
}

}  // extern "C"
