// FFmpeg's libraries opened with dlopen on first use, and one forwarder for each FFmpeg function
// the video code calls: the header's name and signature (the compiler holds each definition
// against the header's declaration), hidden, calling through a pointer resolved once. State: the
// outcome of each library group's load and its resolved pointers, both written once.
#include "video/av_loader.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

// Hidden in every build: a forwarder must never interpose on FFmpeg for another library.
#pragma GCC visibility push(hidden)
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavdevice/avdevice.h>
#include <libavdevice/version.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavformat/version.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libavutil/version.h>
#include <libswresample/swresample.h>
#include <libswresample/version.h>
#include <libswscale/swscale.h>
#include <libswscale/version.h>
}
#pragma GCC visibility pop

#include "internal.h"

// X(library, return type, name, parameters, arguments) for each function, by library.
#define KX_AV_CORE_FUNCTIONS(X) \
    X(avutil, AVAudioFifo *, av_audio_fifo_alloc, (enum AVSampleFormat a0, int a1, int a2), (a0, a1, a2)) \
    X(avutil, void, av_audio_fifo_free, (AVAudioFifo *a0), (a0)) \
    X(avutil, int, av_audio_fifo_read, (AVAudioFifo *a0, void **a1, int a2), (a0, a1, a2)) \
    X(avutil, int, av_audio_fifo_size, (AVAudioFifo *a0), (a0)) \
    X(avutil, int, av_audio_fifo_write, (AVAudioFifo *a0, void **a1, int a2), (a0, a1, a2)) \
    X(avutil, int, av_channel_layout_copy, (AVChannelLayout *a0, const AVChannelLayout *a1), (a0, a1)) \
    X(avutil, void, av_channel_layout_default, (AVChannelLayout *a0, int a1), (a0, a1)) \
    X(avutil, void, av_channel_layout_uninit, (AVChannelLayout *a0), (a0)) \
    X(avutil, int, av_compare_ts, (int64_t a0, AVRational a1, int64_t a2, AVRational a3), (a0, a1, a2, a3)) \
    X(avutil, AVRational, av_d2q, (double a0, int a1), (a0, a1)) \
    X(avutil, int, av_dict_copy, (AVDictionary **a0, const AVDictionary *a1, int a2), (a0, a1, a2)) \
    X(avutil, void, av_dict_free, (AVDictionary **a0), (a0)) \
    X(avutil, int, av_dict_set, (AVDictionary **a0, const char *a1, const char *a2, int a3), (a0, a1, a2, a3)) \
    X(avutil, int, av_dict_set_int, (AVDictionary **a0, const char *a1, int64_t a2, int a3), (a0, a1, a2, a3)) \
    X(avutil, double, av_display_rotation_get, (const int32_t *a0), (a0)) \
    X(avutil, AVFrame *, av_frame_alloc, (void), ()) \
    X(avutil, void, av_frame_free, (AVFrame **a0), (a0)) \
    X(avutil, int, av_frame_get_buffer, (AVFrame *a0, int a1), (a0, a1)) \
    X(avutil, int, av_frame_make_writable, (AVFrame *a0), (a0)) \
    X(avutil, void, av_frame_unref, (AVFrame *a0), (a0)) \
    X(avutil, void, av_free, (void *a0), (a0)) \
    X(avutil, void, av_freep, (void *a0), (a0)) \
    X(avutil, const char *, av_get_media_type_string, (enum AVMediaType a0), (a0)) \
    X(avutil, int64_t, av_gettime_relative, (void), ()) \
    X(avutil, void, av_image_copy_plane, (uint8_t *a0, int a1, const uint8_t *a2, int a3, int a4, int a5), (a0, a1, a2, a3, a4, a5)) \
    X(avutil, int, av_log_get_level, (void), ()) \
    X(avutil, void, av_log_set_level, (int a0), (a0)) \
    X(avutil, void *, av_malloc, (size_t a0), (a0)) \
    X(avutil, int, av_opt_set, (void *a0, const char *a1, const char *a2, int a3), (a0, a1, a2, a3)) \
    X(avutil, int, av_opt_set_int, (void *a0, const char *a1, int64_t a2, int a3), (a0, a1, a2, a3)) \
    X(avutil, int64_t, av_rescale_q, (int64_t a0, AVRational a1, AVRational a2), (a0, a1, a2)) \
    X(avutil, int, av_samples_alloc_array_and_samples, (uint8_t ***a0, int *a1, int a2, int a3, enum AVSampleFormat a4, int a5), (a0, a1, a2, a3, a4, a5)) \
    X(avutil, int, av_samples_set_silence, (uint8_t **a0, int a1, int a2, int a3, enum AVSampleFormat a4), (a0, a1, a2, a3, a4)) \
    X(avutil, int, av_strerror, (int a0, char *a1, size_t a2), (a0, a1, a2)) \
    X(swresample, int, swr_alloc_set_opts2, (struct SwrContext **a0, AVChannelLayout *a1, enum AVSampleFormat a2, int a3, AVChannelLayout *a4, enum AVSampleFormat a5, int a6, int a7, void *a8), (a0, a1, a2, a3, a4, a5, a6, a7, a8)) \
    X(swresample, int, swr_convert, (struct SwrContext *a0, uint8_t **a1, int a2, const uint8_t **a3, int a4), (a0, a1, a2, a3, a4)) \
    X(swresample, void, swr_free, (struct SwrContext **a0), (a0)) \
    X(swresample, int, swr_get_out_samples, (struct SwrContext *a0, int a1), (a0, a1)) \
    X(swresample, int, swr_init, (struct SwrContext *a0), (a0)) \
    X(swscale, struct SwsContext *, sws_alloc_context, (void), ()) \
    X(swscale, void, sws_freeContext, (struct SwsContext *a0), (a0)) \
    X(swscale, struct SwsContext *, sws_getCachedContext, (struct SwsContext *a0, int a1, int a2, enum AVPixelFormat a3, int a4, int a5, enum AVPixelFormat a6, int a7, SwsFilter *a8, SwsFilter *a9, const double *a10), (a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10)) \
    X(swscale, const int *, sws_getCoefficients, (int a0), (a0)) \
    X(swscale, struct SwsContext *, sws_getContext, (int a0, int a1, enum AVPixelFormat a2, int a3, int a4, enum AVPixelFormat a5, int a6, SwsFilter *a7, SwsFilter *a8, const double *a9), (a0, a1, a2, a3, a4, a5, a6, a7, a8, a9)) \
    X(swscale, int, sws_init_context, (struct SwsContext *a0, SwsFilter *a1, SwsFilter *a2), (a0, a1, a2)) \
    X(swscale, int, sws_scale, (struct SwsContext *a0, const uint8_t *const *a1, const int *a2, int a3, int a4, uint8_t *const *a5, const int *a6), (a0, a1, a2, a3, a4, a5, a6)) \
    X(swscale, int, sws_scale_frame, (struct SwsContext *a0, AVFrame *a1, const AVFrame *a2), (a0, a1, a2)) \
    X(swscale, int, sws_setColorspaceDetails, (struct SwsContext *a0, const int *a1, int a2, const int *a3, int a4, int a5, int a6, int a7), (a0, a1, a2, a3, a4, a5, a6, a7)) \
    X(avcodec, AVPacket *, av_packet_alloc, (void), ()) \
    X(avcodec, AVPacket *, av_packet_clone, (const AVPacket *a0), (a0)) \
    X(avcodec, void, av_packet_free, (AVPacket **a0), (a0)) \
    X(avcodec, void, av_packet_rescale_ts, (AVPacket *a0, AVRational a1, AVRational a2), (a0, a1, a2)) \
    X(avcodec, void, av_packet_unref, (AVPacket *a0), (a0)) \
    X(avcodec, AVCodecContext *, avcodec_alloc_context3, (const AVCodec *a0), (a0)) \
    X(avcodec, const AVCodec *, avcodec_find_decoder, (enum AVCodecID a0), (a0)) \
    X(avcodec, const AVCodec *, avcodec_find_encoder, (enum AVCodecID a0), (a0)) \
    X(avcodec, const AVCodec *, avcodec_find_encoder_by_name, (const char *a0), (a0)) \
    X(avcodec, void, avcodec_flush_buffers, (AVCodecContext *a0), (a0)) \
    X(avcodec, void, avcodec_free_context, (AVCodecContext **a0), (a0)) \
    X(avcodec, const char *, avcodec_get_name, (enum AVCodecID a0), (a0)) \
    X(avcodec, int, avcodec_open2, (AVCodecContext *a0, const AVCodec *a1, AVDictionary **a2), (a0, a1, a2)) \
    X(avcodec, AVCodecParameters *, avcodec_parameters_alloc, (void), ()) \
    X(avcodec, int, avcodec_parameters_copy, (AVCodecParameters *a0, const AVCodecParameters *a1), (a0, a1)) \
    X(avcodec, void, avcodec_parameters_free, (AVCodecParameters **a0), (a0)) \
    X(avcodec, int, avcodec_parameters_from_context, (AVCodecParameters *a0, const AVCodecContext *a1), (a0, a1)) \
    X(avcodec, int, avcodec_parameters_to_context, (AVCodecContext *a0, const AVCodecParameters *a1), (a0, a1)) \
    X(avcodec, int, avcodec_receive_frame, (AVCodecContext *a0, AVFrame *a1), (a0, a1)) \
    X(avcodec, int, avcodec_receive_packet, (AVCodecContext *a0, AVPacket *a1), (a0, a1)) \
    X(avcodec, int, avcodec_send_frame, (AVCodecContext *a0, const AVFrame *a1), (a0, a1)) \
    X(avcodec, int, avcodec_send_packet, (AVCodecContext *a0, const AVPacket *a1), (a0, a1)) \
    X(avformat, int, av_find_best_stream, (AVFormatContext *a0, enum AVMediaType a1, int a2, int a3, const AVCodec **a4, int a5), (a0, a1, a2, a3, a4, a5)) \
    X(avformat, const AVInputFormat *, av_find_input_format, (const char *a0), (a0)) \
    X(avformat, const AVOutputFormat *, av_guess_format, (const char *a0, const char *a1, const char *a2), (a0, a1, a2)) \
    X(avformat, int, av_interleaved_write_frame, (AVFormatContext *a0, AVPacket *a1), (a0, a1)) \
    X(avformat, int, av_read_frame, (AVFormatContext *a0, AVPacket *a1), (a0, a1)) \
    X(avformat, int, av_seek_frame, (AVFormatContext *a0, int a1, int64_t a2, int a3), (a0, a1, a2, a3)) \
    X(avformat, uint8_t *, av_stream_get_side_data, (const AVStream *a0, enum AVPacketSideDataType a1, size_t *a2), (a0, a1, a2)) \
    X(avformat, uint8_t *, av_stream_new_side_data, (AVStream *a0, enum AVPacketSideDataType a1, size_t a2), (a0, a1, a2)) \
    X(avformat, int, av_write_trailer, (AVFormatContext *a0), (a0)) \
    X(avformat, AVFormatContext *, avformat_alloc_context, (void), ()) \
    X(avformat, int, avformat_alloc_output_context2, (AVFormatContext **a0, const AVOutputFormat *a1, const char *a2, const char *a3), (a0, a1, a2, a3)) \
    X(avformat, void, avformat_close_input, (AVFormatContext **a0), (a0)) \
    X(avformat, int, avformat_find_stream_info, (AVFormatContext *a0, AVDictionary **a1), (a0, a1)) \
    X(avformat, void, avformat_free_context, (AVFormatContext *a0), (a0)) \
    X(avformat, int, avformat_index_get_entries_count, (const AVStream *a0), (a0)) \
    X(avformat, const AVIndexEntry *, avformat_index_get_entry, (AVStream *a0, int a1), (a0, a1)) \
    X(avformat, int, avformat_network_init, (void), ()) \
    X(avformat, AVStream *, avformat_new_stream, (AVFormatContext *a0, const AVCodec *a1), (a0, a1)) \
    X(avformat, int, avformat_open_input, (AVFormatContext **a0, const char *a1, const AVInputFormat *a2, AVDictionary **a3), (a0, a1, a2, a3)) \
    X(avformat, int, avformat_query_codec, (const AVOutputFormat *a0, enum AVCodecID a1, int a2), (a0, a1, a2)) \
    X(avformat, int, avformat_write_header, (AVFormatContext *a0, AVDictionary **a1), (a0, a1)) \
    X(avformat, AVIOContext *, avio_alloc_context, (unsigned char *a0, int a1, int a2, void *a3, int (*a4)(void *, uint8_t *, int), int (*a5)(void *, uint8_t *, int), int64_t (*a6)(void *, int64_t, int)), (a0, a1, a2, a3, a4, a5, a6)) \
    X(avformat, int, avio_closep, (AVIOContext **a0), (a0)) \
    X(avformat, void, avio_context_free, (AVIOContext **a0), (a0)) \
    X(avformat, const char *, avio_find_protocol_name, (const char *a0), (a0)) \
    X(avformat, void, avio_flush, (AVIOContext *a0), (a0)) \
    X(avformat, int, avio_open, (AVIOContext **a0, const char *a1, int a2), (a0, a1, a2)) \
    X(avformat, int, avio_open2, (AVIOContext **a0, const char *a1, int a2, const AVIOInterruptCB *a3, AVDictionary **a4), (a0, a1, a2, a3, a4))

// This table is loaded as a second group: a machine without libavdevice still gets all the core
// functions, and just the live-video call reports an error.
#define KX_AV_DEVICE_FUNCTIONS(X) \
    X(avdevice, void, avdevice_register_all, (void), ())

namespace {

// A folder to open the libraries from instead of the loader's search path (another FFmpeg
// build of the same major versions, or a missing folder to see the failure).
const char kDirEnv[] = "KESTRIX_FFMPEG_DIR";
// Format for load(): the first %s takes the sonames of the whole group, the second the reason of
// the one step that failed.
const char ERR_NO_FFMPEG[] = "Video support needs FFmpeg's libraries (%s): %s";
const char ERR_NO_AVDEVICE[] = "Live video needs FFmpeg's device library (%s): %s";
// Printed straight to standard error just before abort(), so it carries its own tag and newline,
// unlike the two texts above, which go through kx_fail.
const char ERR_UNLOADED[] = "[kestrix] video: FFmpeg called before its libraries loaded: %s\n";

// In load order: each library's dependencies among them come first.
enum av_lib { lib_avutil, lib_swresample, lib_swscale, lib_avcodec, lib_avformat, lib_avdevice, lib_count };
// The sonames of the FFmpeg these headers belong to, e.g. libavcodec.so.59 for FFmpeg 5.1.
const char *const kSonames[lib_count] = {
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
    "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
    "libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR),
};

// The leading :: is needed: the member has the same name as the function, and the type must come
// from the header's global declaration. A row whose return type or parameters differ from the
// header therefore can't change the pointer's type; the mismatch shows up where the forwarder is
// defined.
#define KX_AV_POINTER(lib, ret, name, params, args) decltype(&::name) name = nullptr;
// One pointer per row of the core table. The row for sws_init_context, for example, gives a member
// sws_init_context of type int (*)(SwsContext *, SwsFilter *, SwsFilter *), null until the group
// is loaded.
struct core_functions {
    KX_AV_CORE_FUNCTIONS(KX_AV_POINTER)
};
struct device_functions {
    KX_AV_DEVICE_FUNCTIONS(KX_AV_POINTER)
};
#undef KX_AV_POINTER

// One group of libraries: loaded at most once; `ready` is set after the pointers are written.
struct load_state {
    // Used up by a failed load as well as by a good one: a missing library is not looked for again
    // in the same process, even if it is installed meanwhile.
    std::once_flag once;
    // Stored with release order and read with acquire order, so a thread that sees true also sees
    // the whole pointer table without taking a lock.
    std::atomic<bool> ready{false};
    // Written inside the call_once of load() and not changed afterwards, so threads that have
    // passed the call_once can read it without a lock.
    std::string error;  // the whole error text when the load failed
};

// Copied in whole by fill_core while the group's call_once runs; the forwarders read it through
// core(), which first makes sure the load has finished.
core_functions g_core;
device_functions g_devices;
// Two separate states, so a failed device load leaves the core group usable.
load_state g_core_load, g_device_load;

// Opens one library of the group and returns its handle, or null with the reason in `why`.
// secure_getenv ignores the variable in a process running with raised privileges, and an empty
// value counts as unset.
void *open_library(int lib, std::string *why) {
    const char *dir = secure_getenv(kDirEnv);
    // With the folder /opt/ff the name becomes /opt/ff/libavcodec.so.59; the slash makes dlopen
    // open exactly that file and nothing from the search path. Without a folder the bare soname
    // goes through the loader's usual search.
    const std::string name = dir && *dir ? std::string(dir) + "/" + kSonames[lib] : kSonames[lib];
    // RTLD_NOW makes a library with unresolved symbols fail here, where the reason can be
    // reported, instead of at some later call. RTLD_LOCAL keeps FFmpeg's symbols out of the global
    // scope, so they don't satisfy lookups of libraries loaded later.
    void *handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror may return null, and building a std::string from null is undefined, hence the
        // fallback text.
        const char *e = dlerror();
        *why = e ? e : name + ": cannot be opened";
    }
    return handle;
}

// Looks up one symbol and stores it in `slot`. Fn is deduced from the table member, so the cast
// below gives the header's own function type. On failure the slot is left as it was and `why`
// names the symbol or carries the loader's message.
template <typename Fn>
bool resolve(void *handle, int lib, const char *name, Fn *slot, std::string *why) {
    // Clears any older loader error, so the text read after a failed dlsym belongs to this lookup.
    dlerror();
    void *p = dlsym(handle, name);
    // A null address counts as missing: a function that exists has a non-null one.
    if (!p) {
        const char *e = dlerror();
        *why = e ? e : std::string(kSonames[lib]) + ": no symbol " + name;
        return false;
    }
    *slot = reinterpret_cast<Fn>(p);
    return true;
}

// Joins the sonames of libraries first to last, both included, for the error text. The separator
// is written before all but the first, so a group of one, such as the device group, has no comma.
std::string names(int first, int last) {
    std::string text;
    for (int lib = first; lib <= last; ++lib) text += std::string(lib > first ? ", " : "") + kSonames[lib];
    return text;
}

// Opens libraries [first, last] and fills `fn` through `fill`; on failure closes what it opened.
template <typename Fill>
bool open_group(int first, int last, Fill fill, std::string *why) {
    // All null at the start, so the cleanup below can tell the opened libraries from those never
    // reached.
    void *handles[lib_count] = {};
    bool ok = true;
    // Stops at the first library that fails, which keeps `why` on that library's reason. Going
    // upwards matters: a library's FFmpeg dependencies are already loaded when it is opened, so
    // the loader can reuse them by soname, also when they came from the folder in the environment
    // variable.
    for (int lib = first; lib <= last && ok; ++lib) ok = (handles[lib] = open_library(lib, why)) != nullptr;
    // Runs only with the whole range open, since the fill step takes a handle for any library its
    // table names.
    if (ok) ok = fill(handles, why);
    // Reached for a failed open and for a missing symbol alike. Closing goes from last to first,
    // so dependents are let go before what they depend on.
    if (!ok)
        for (int lib = last; lib >= first; --lib)
            if (handles[lib]) dlclose(handles[lib]);
    // The handles are dropped without dlclose on success: the resolved pointers lead into these
    // libraries and would dangle if they were unloaded.
    return ok;  // loaded libraries stay for the life of the process
}

// Works only inside a function that has `handles`, `fn` and `why` in scope, and its return leaves
// that function. The row for sws_scale becomes resolve(handles[lib_swscale], lib_swscale,
// "sws_scale", &fn.sws_scale, why), so the first column of a row must match an av_lib name without
// its lib_ prefix.
#define KX_AV_RESOLVE(lib, ret, name, params, args) \
    if (!resolve(handles[lib_##lib], lib_##lib, #name, &fn.name, why)) return false;

// Resolves into a local table and copies it to g_core only when all symbols were found. One
// missing symbol fails the whole group, and g_core then stays null instead of keeping pointers
// into libraries that open_group is about to close.
bool fill_core(void *const *handles, std::string *why) {
    core_functions fn;
    KX_AV_CORE_FUNCTIONS(KX_AV_RESOLVE)
    g_core = fn;
    return true;
}

// Same scheme as fill_core. `handles` is indexed by av_lib, not by position in the group, so only
// its lib_avdevice entry is set here.
bool fill_devices(void *const *handles, std::string *why) {
    device_functions fn;
    KX_AV_DEVICE_FUNCTIONS(KX_AV_RESOLVE)
    g_devices = fn;
    return true;
}
#undef KX_AV_RESOLVE

// Loads a group on the first call and reports the stored outcome on that call and later ones: 0,
// or -1 with the error text set. `fmt` must take exactly two strings, the library names and the
// reason.
int load(load_state &state, int first, int last, bool (*fill)(void *const *, std::string *), const char *fmt) {
    // Threads that arrive during the first load wait here until it ends, so none goes on to read a
    // half-finished outcome.
    std::call_once(state.once, [&] {
        std::string why;
        if (open_group(first, last, fill, &why)) {
            // Must come after open_group has filled the table: this store is what publishes the
            // pointers to other threads.
            state.ready.store(true, std::memory_order_release);
            // Leaves only the lambda; the outer function goes on to the check of `ready`.
            return;
        }
        // snprintf cuts a longer text at 2047 characters and still ends it with a null.
        char text[2048];
        snprintf(text, sizeof text, fmt, names(first, last).c_str(), why.c_str());
        state.error = text;
    });
    // The result is read from the state and not from the lambda, because a caller that waited or
    // came later never ran it.
    if (state.ready.load(std::memory_order_acquire)) return 0;
    // Set again on each failing call, so later callers get the reason too. It is passed through
    // "%s" because the stored text can hold a path with a percent sign, which must not be read as
    // a format.
    kx_fail(KESTRIX_E_STATE, "%s", state.error.c_str());
    return -1;
}

// A forwarder reached without its entry point's kx_av_load (a fault of this library): it loads
// now, and stops the process with the reason when that fails rather than call through null.
[[noreturn]] void unloaded(const load_state &state) {
    // The forwarders return many different types, some of them void, so there is no common value
    // that could report the failure to the caller; the process ends instead.
    fprintf(stderr, ERR_UNLOADED, state.error.c_str());
    abort();
}

// Gate in front of the core forwarders. Once the group is loaded it costs one atomic read; before
// that, the second condition loads it, and the table is returned only after the load gave 0.
const core_functions &core() {
    if (!g_core_load.ready.load(std::memory_order_acquire) && kx_av_load() != 0) unloaded(g_core_load);
    return g_core;
}

// The same gate for the device table. Its slow path goes through kx_av_load_devices, so the core
// group is loaded first here too.
const device_functions &devices() {
    if (!g_device_load.ready.load(std::memory_order_acquire) && kx_av_load_devices() != 0) unloaded(g_device_load);
    return g_devices;
}

}  // namespace

// The range includes both ends, so this covers the five libraries from libavutil to libavformat
// and leaves libavdevice out.
int kx_av_load(void) { return load(g_core_load, lib_avutil, lib_avformat, fill_core, ERR_NO_FFMPEG); }

// The core group comes first because libavdevice depends on its libraries. If that fails, the
// error text is the core group's and the device group's once_flag stays unused.
int kx_av_load_devices(void) {
    if (kx_av_load() != 0) return -1;
    return load(g_device_load, lib_avdevice, lib_avdevice, fill_devices, ERR_NO_AVDEVICE);
}

// The forwarders.
extern "C" {
// Expands to, for example, int swr_init(struct SwrContext *a0) { return core().swr_init (a0); }.
// The same `return` serves the void functions, as C++ allows returning a void expression from a
// void function.
#define KX_AV_FORWARD(lib, ret, name, params, args) \
    ret name params { return core().name args; }
// A row added to the core table gets its pointer, its lookup and its forwarder from the three
// expansions, with no other edit here.
KX_AV_CORE_FUNCTIONS(KX_AV_FORWARD)
#undef KX_AV_FORWARD
#define KX_AV_FORWARD(lib, ret, name, params, args) \
    ret name params { return devices().name args; }
KX_AV_DEVICE_FUNCTIONS(KX_AV_FORWARD)
#undef KX_AV_FORWARD
}  // extern "C"
