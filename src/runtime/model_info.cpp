// Model discovery for hosts: which file the engine loads for each module, the runtime table the
// building blocks take, a one-line description of a model file's declared inputs and outputs,
// and the runtime's version.
// Keeps no state; every description opens and releases its own session on the shared runtime.
#include <onnxruntime_c_api.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"
#include "runtime/model_registry.h"
#include "runtime/ort_session.h"

namespace {

constexpr int kApiVersion = 22;         // the oldest runtime the library runs on

const char ERR_ARGS[] = "kestrix_model_info: path and buf must not be NULL";
const char ERR_NO_API[] = "Failed to get ONNX Runtime API";
const char ERR_OPEN[] = "Cannot read model %s: %s";
const char ERR_QUERY[] = "Cannot read the inputs and outputs of %s: %s";

// Element type names for the description; anything else prints as its runtime number.
struct type_name {
    ONNXTensorElementDataType type;
    const char *name;
};
const type_name TYPE_NAMES[] = {
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, "float"},   {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, "float16"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, "double"}, {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, "int64"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, "int32"},   {ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, "uint8"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8, "int8"},     {ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, "bool"},
};

// The runtime's functions are reached through its API table, not linked by name, so the deleter
// carries the table it needs for the release.
struct type_info_deleter {
    const OrtApi *ort;
    void operator()(OrtTypeInfo *info) const { ort->ReleaseTypeInfo(info); }
};

// GetApi returns null when the linked runtime is too old for the version asked for;
// kestrix_model_info turns that into KESTRIX_E_STATE.
const OrtApi *runtime_api() {
    const OrtApiBase *base = OrtGetApiBase();
    return (base && base->GetApi) ? base->GetApi(kApiVersion) : nullptr;
}

void append(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// One call adds at most 255 characters: vsnprintf cuts a longer piece to fit the buffer. Text
// added with += directly, such as a symbolic dimension name, has no such limit.
void append(std::string *out, const char *fmt, ...) {
    char piece[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    *out += piece;
}

// "name type[d0,d1,...]"; a free dimension shows its symbolic name, or "?" without one.
OrtStatus *describe_value(const OrtApi *ort, OrtSession *session, bool input, size_t index,
                          OrtAllocator *alloc, std::string *out) {
    char *raw_name = nullptr;
    OrtStatus *st = input ? ort->SessionGetInputName(session, index, alloc, &raw_name)
                          : ort->SessionGetOutputName(session, index, alloc, &raw_name);
    if (st) return st;
    // The name came from `alloc` and must go back to it. Owning it from here on frees it on each
    // early return below.
    kx_name_ptr name(raw_name, kx_name_deleter{alloc});
    OrtTypeInfo *type_info = nullptr;
    st = input ? ort->SessionGetInputTypeInfo(session, index, &type_info)
               : ort->SessionGetOutputTypeInfo(session, index, &type_info);
    if (st) return st;
    // `info` and the symbolic names read below point into this object, so it has to live until the
    // text is built.
    std::unique_ptr<OrtTypeInfo, type_info_deleter> owned_info(type_info, type_info_deleter{ort});

    append(out, "%s ", name.get());
    const OrtTensorTypeAndShapeInfo *info = nullptr;  // owned by type_info
    // For a value that is not a tensor the cast succeeds and leaves `info` null, so the null check
    // has to follow the status check.
    if ((st = ort->CastTypeInfoToTensorInfo(owned_info.get(), &info))) return st;
    if (!info) {  // a sequence or a map
        *out += "non-tensor";
        return nullptr;
    }
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t rank = 0;
    if ((st = ort->GetTensorElementType(info, &type))) return st;
    if ((st = ort->GetDimensionsCount(info, &rank))) return st;
    std::vector<int64_t> dims(rank, 0);
    std::vector<const char *> symbols(rank, nullptr);
    // A scalar has rank 0 and no dimensions to fetch; it prints with empty brackets, as in
    // "float[]".
    if (rank && (st = ort->GetDimensions(info, dims.data(), rank))) return st;
    if (rank && (st = ort->GetSymbolicDimensions(info, symbols.data(), rank))) return st;
    const char *type_text = nullptr;
    // A type missing from the table leaves `type_text` null and prints its enum value: uint16
    // becomes "type4".
    for (const type_name &t : TYPE_NAMES)
        if (t.type == type) type_text = t.name;
    if (type_text) *out += type_text;
    else append(out, "type%d", (int)type);
    *out += "[";
    for (size_t d = 0; d < rank; ++d) {
        if (d) *out += ",";
        // The runtime reports a free dimension as -1. Dimensions {-1, 3, 512, 512} with the first
        // one named "batch" give "[batch,3,512,512]".
        if (dims[d] >= 0) append(out, "%lld", (long long)dims[d]);
        else *out += (symbols[d] && symbols[d][0]) ? symbols[d] : "?";
    }
    *out += "]";
    return nullptr;
}

OrtStatus *describe_session(const OrtApi *ort, OrtSession *session, std::string *out) {
    OrtAllocator *alloc = nullptr;
    // The default allocator belongs to the runtime and must not be released here.
    if (OrtStatus *st = ort->GetAllocatorWithDefaultOptions(&alloc)) return st;
    for (bool input : {true, false}) {
        size_t count = 0;
        OrtStatus *st = input ? ort->SessionGetInputCount(session, &count)
                              : ort->SessionGetOutputCount(session, &count);
        if (st) return st;
        *out += input ? "inputs: " : "; outputs: ";
        for (size_t i = 0; i < count; ++i) {
            if (i) *out += ", ";
            // A failure returns at once with `out` half written; the caller then drops the text
            // and reports the status.
            if ((st = describe_value(ort, session, input, i, alloc, out))) return st;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

// The result is the registry row's own string, not a copy: the caller must not free it.
KX_API const char *kestrix_model_file(const char *module, const char *name) {
    const kestrix_model_entry *row = kx_model_find(module, name);
    return row ? row->file : nullptr;
}

KX_API const char *kestrix_runtime_version(void) {
    const OrtApiBase *base = OrtGetApiBase();
    return (base && base->GetVersionString) ? base->GetVersionString() : "unknown";
}

// Returns the full length of the description without its terminator, even when `buf` was too
// small. A 40-character text with size 16 writes 15 characters and a terminator and returns 40. A
// null `buf` with size 0 just measures; allocate the result plus one.
KX_API int kestrix_model_info(const char *path, char *buf, size_t size) {
    if (!path || (!buf && size)) {
        kx_fail(KESTRIX_E_ARGUMENT, "%s", ERR_ARGS);
        return -1;
    }
    const OrtApi *ort = runtime_api();
    if (!ort) {
        kx_fail(KESTRIX_E_STATE, "%s", ERR_NO_API);
        return -1;
    }
    // From here on each path must reach kx_runtime_release, so later failures are kept in statuses
    // instead of returning early.
    const kx_runtime *rt = kx_runtime_acquire(0);
    if (!rt) return -1;
    OrtSessionOptions *opts = nullptr;
    OrtSession *session = nullptr;
    std::string text;
    OrtStatus *st = ort->CreateSessionOptions(&opts);
    // Makes the session run on the environment's shared thread pools instead of starting its own.
    if (!st) st = ort->DisablePerSessionThreads(opts);
    if (!st) st = ort->CreateSession(rt->env, path, opts, &session);
    // Each step above ran only if the one before succeeded, so this holds the first failure, or
    // null when the session is open.
    kx_status_ptr open_status(st, kx_status_deleter{ort});
    kx_status_ptr query_status(open_status ? nullptr : describe_session(ort, session, &text),
                               kx_status_deleter{ort});
    if (!open_status && !query_status && kx_session_stand_in(ort, session)) text += "; stand-in (demo model)";
    if (open_status) kx_fail(KESTRIX_E_MODEL, ERR_OPEN, path, ort->GetErrorMessage(open_status.get()));
    else if (query_status) kx_fail(KESTRIX_E_MODEL, ERR_QUERY, path, ort->GetErrorMessage(query_status.get()));
    // The session goes before the runtime hold, since it was made on that runtime's environment.
    // Either pointer is still null if its creation failed.
    if (session) ort->ReleaseSession(session);
    if (opts) ort->ReleaseSessionOptions(opts);
    kx_runtime_release();
    // On failure `buf` is left untouched.
    if (open_status || query_status) return -1;
    if (size) snprintf(buf, size, "%s", text.c_str());
    return (int)text.size();
}

}  // extern "C"
