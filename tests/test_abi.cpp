// The shared library: exports exactly the public header's API, carries a SONAME, and its
// records keep their C layout.
#include <cstddef>
#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "test_util.h"

namespace {

// Only standard output is captured. An empty string comes back both when the pipe cannot be opened
// and when the command prints nothing, and the status from pclose is not passed on.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Every name the header declares with KX_API: functions and the exported tables.
std::set<std::string> header_api() {
    std::string text = kxt::read_file(std::string(KX_SOURCE_DIR) + "/include/kestrix.h");
    std::set<std::string> names;
    // The middle part may cross line breaks but not a semicolon or an opening parenthesis, so the
    // name caught is the first identifier followed by ( or [. From "KX_API int face_swap(" it
    // takes face_swap, and an array is caught by its opening bracket.
    std::regex decl(R"(\nKX_API[^;(]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*(\(|\[))");  // declarations open a line
    for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
}

TEST(Abi, ExportsExactlyThePublicApi) {
    const std::set<std::string> expected = header_api();
    // Stops before the library is read, so a name the pattern missed is reported as that and not
    // as a wrong export.
    for (const char *name : {"kestrix_init", "face_swap", "kx_set_error", "frame_process_video_cancel",
                             "WARP_TEMPLATE_FFHQ_512", "kx_decode_landmarks",
                             "kestrix_set_video_encoder", "kestrix_model_info", "kestrix_model_file",
                             "kestrix_version", "kestrix_engine_new", "kestrix_swap", "face_swap_video_file",
                             "kestrix_set_image_quality", "kestrix_set_max_image_pixels", "kx_get_image_quality",
                             "kx_get_max_image_pixels"})
        ASSERT_EQ(expected.count(name), 1u) << name;  // the header parse found the declarations
    std::string nm = run(std::string("nm -D --defined-only ") + KX_SHARED_LIB);
    std::set<std::string> exported;
    for (const std::string &line : kxt::lines(nm)) {
        // An nm line such as "0000000000001a20 T face_swap" ends in the name, so the text after
        // the last space is the symbol.
        size_t sp = line.rfind(' ');
        if (sp != std::string::npos) exported.insert(line.substr(sp + 1));
    }
    EXPECT_EQ(exported, expected);
}

TEST(Abi, HasASoname) {
    std::string dyn = run(std::string("objdump -p ") + KX_SHARED_LIB);
    EXPECT_NE(dyn.find("SONAME               libdravona-kestrix-inference.so.0"), std::string::npos) << dyn;
}

TEST(Abi, RecordLayout) {
    EXPECT_EQ(sizeof(kx_face), 4748u);
    EXPECT_EQ(offsetof(kx_face, normed_embedding), 2692u);
    EXPECT_EQ(sizeof(kx_face_list), 64u * 4748u + 4u);
    EXPECT_EQ(sizeof(kx_image), 24u);
    EXPECT_EQ(sizeof(kx_mask_padding), 16u);
}

}  // namespace
