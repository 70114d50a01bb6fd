// The calling thread's last failure: a code and a text, set together. Every unit reports
// through kx_fail so a host can branch on the code and show the text.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace {

constexpr size_t kErrorSize = 1024;  // error text, at most 1023 characters

thread_local char t_error[kErrorSize] = "";
thread_local int t_code = KESTRIX_OK;
thread_local uint64_t t_failures = 0;  // counts every failure set on this thread

// The names a host logs or matches, by code.
const char *const CODE_NAMES[] = {"ok",    "argument", "not_found", "io",     "format",    "limit",
                                  "model", "no_face",  "state",     "memory", "cancelled", "internal"};

}  // namespace

void kx_vfail(int code, const char *fmt, va_list ap) {
    char text[kErrorSize];  // formatted apart, so the old text may be an argument
    vsnprintf(text, sizeof text, fmt, ap);
    memcpy(t_error, text, sizeof text);
    t_code = code;
    ++t_failures;
}

uint64_t kx_failure_count(void) { return t_failures; }

void kx_fail(int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kx_vfail(code, fmt, ap);
    va_end(ap);
}

void kx_set_error_code(int code) { t_code = code; }

void kx_clear_error(void) {
    t_error[0] = '\0';
    t_code = KESTRIX_OK;
}

extern "C" {

KX_API const char *kestrix_get_error(void) { return t_error; }

KX_API int kestrix_error_code(void) { return t_code; }

KX_API const char *kestrix_error_name(int code) {
    if (code < 0 || code >= (int)(sizeof CODE_NAMES / sizeof CODE_NAMES[0])) return "unknown";
    return CODE_NAMES[code];
}

// A text without a code of its own: "internal" until the caller names one (kx_fail).
KX_API void kx_set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kx_vfail(KESTRIX_E_INTERNAL, fmt, ap);
    va_end(ap);
}

}  // extern "C"
