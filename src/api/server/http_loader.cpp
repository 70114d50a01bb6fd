// cpp-httplib opened with dlopen when the first server starts, so a process that never serves
// maps neither it nor what it links (OpenSSL, brotli, zlib): about 5 ms of every start.
// The server's calls into httplib, by their linker names, each reach a jump through a slot
// that kx_http_load fills; this unit is part of the shared library only (the tests' static
// library links httplib itself). A call added elsewhere to another httplib function fails the
// shared library's link (it allows no undefined symbol) until its name is added to the list.
// State: the slots, and whether they were filled.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "internal.h"

// The httplib functions the server calls. The server's own server class derives from
// httplib::Server: its vtable takes is_valid from here, and its type information names the base
// class's, defined below.
#define KX_HTTPLIB_FUNCTIONS(X)                                                                     \
    X(_ZN7httplib6Server10set_loggerESt8functionIFvRKNS_7RequestERKNS_8ResponseEEE)                 \
    X(_ZN7httplib6Server12bind_to_portERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEii)    \
    X(_ZN7httplib6Server15process_requestERNS_6StreamEbRbRKSt8functionIFvRNS_7RequestEEE)          \
    X(_ZN7httplib6Server16bind_to_any_portERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi) \
    X(_ZN7httplib6Server17listen_after_bindEv)                                                      \
    X(_ZN7httplib6Server17set_error_handlerESt8functionIFvRKNS_7RequestERNS_8ResponseEEE)          \
    X(_ZN7httplib6Server18set_socket_optionsESt8functionIFviEE)                                     \
    X(_ZN7httplib6Server19set_default_headersESt8multimapINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_NS_6detail2ciESaISt4pairIKS7_S7_EEE) \
    X(_ZN7httplib6Server21set_exception_handlerESt8functionIFvRKNS_7RequestERNS_8ResponseENSt15__exception_ptr13exception_ptrEEE) \
    X(_ZN7httplib6Server22set_payload_max_lengthEm)                                                 \
    X(_ZN7httplib6Server23set_pre_routing_handlerESt8functionIFNS0_15HandlerResponseERKNS_7RequestERNS_8ResponseEEE) \
    X(_ZN7httplib6Server24set_keep_alive_max_countEm)                                               \
    X(_ZN7httplib6Server3GetERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvRKNS_7RequestERNS_8ResponseEEE) \
    X(_ZN7httplib6Server3PutERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvRKNS_7RequestERNS_8ResponseERKNS_13ContentReaderEEE) \
    X(_ZN7httplib6Server4PostERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvRKNS_7RequestERNS_8ResponseERKNS_13ContentReaderEEE) \
    X(_ZN7httplib6Server4stopEv)                                                                    \
    X(_ZN7httplib6Server5PatchERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvRKNS_7RequestERNS_8ResponseERKNS_13ContentReaderEEE) \
    X(_ZN7httplib6Server6DeleteERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvRKNS_7RequestERNS_8ResponseEEE) \
    X(_ZN7httplib6Server7OptionsERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvRKNS_7RequestERNS_8ResponseEEE) \
    X(_ZN7httplib6ServerC2Ev)                                                                       \
    X(_ZN7httplib6ServerD2Ev)                                                                       \
    X(_ZN7httplib8Response10set_headerERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_)   \
    X(_ZN7httplib8Response11set_contentEPKcmRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE) \
    X(_ZN7httplib8Response11set_contentERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_)  \
    X(_ZN7httplib8Response12set_redirectERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi)   \
    X(_ZN7httplib8Response20set_content_providerEmRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFbmmRNS_8DataSinkEEES9_IFvbEE) \
    X(_ZN7httplib8Response28set_chunked_content_providerERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFbmRNS_8DataSinkEEES9_IFvbEE) \
    X(_ZNK7httplib6Server10is_runningEv)                                                            \
    X(_ZNK7httplib6Server8is_validEv)                                                               \
    X(_ZNK7httplib7Request10has_headerERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE)      \
    X(_ZNK7httplib7Request15get_param_valueERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEm) \
    X(_ZNK7httplib7Request16get_header_valueERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEm) \
    X(_ZNK7httplib7Request9has_paramERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE)

namespace {

const char ERR_NO_HTTPLIB[] = "The server needs cpp-httplib (" KX_HTTPLIB_SONAME "): %s";
const char ERR_UNLOADED[] = "kestrix: an httplib function was called before its library was loaded: %s\n";

std::once_flag g_once;
bool g_ready = false;
std::string g_error;

}  // namespace

// A jump reached before kx_http_load (a fault of this library): never return into a call that
// did not happen.
extern "C" [[noreturn]] __attribute__((visibility("hidden"))) void kx_http_unloaded_stub(void) {
    fprintf(stderr, ERR_UNLOADED, g_error.empty() ? "not loaded yet" : g_error.c_str());
    abort();
}

// One slot per function, a jump through it under the function's own name. The jump keeps every
// argument register and the stack as the caller left them, so no signature is needed here.
#define KX_HTTP_SLOT(name) extern "C" __attribute__((visibility("hidden"))) void *slot_##name;
KX_HTTPLIB_FUNCTIONS(KX_HTTP_SLOT)
#undef KX_HTTP_SLOT
#define KX_HTTP_SLOT(name) void *slot_##name = reinterpret_cast<void *>(&kx_http_unloaded_stub);
KX_HTTPLIB_FUNCTIONS(KX_HTTP_SLOT)
#undef KX_HTTP_SLOT
#define KX_HTTP_JUMP(name)                                        \
    ".globl " #name "\n.hidden " #name "\n.type " #name ",@function\n" #name \
    ":\n\tjmp *slot_" #name "(%rip)\n.size " #name ",.-" #name "\n"
asm(".text\n" KX_HTTPLIB_FUNCTIONS(KX_HTTP_JUMP));
#undef KX_HTTP_JUMP

// httplib::Server's type information, as the compiler writes it for a class without bases: the
// run-time library compares these records by name, so it is the same type as the library's own.
asm(".section .data.rel.ro,\"aw\"\n.p2align 3\n"
    ".globl _ZTIN7httplib6ServerE\n.hidden _ZTIN7httplib6ServerE\n.type _ZTIN7httplib6ServerE,@object\n"
    "_ZTIN7httplib6ServerE:\n\t.quad _ZTVN10__cxxabiv117__class_type_infoE+16\n\t.quad kx_httplib_server_name\n"
    ".size _ZTIN7httplib6ServerE,16\n"
    ".section .rodata\nkx_httplib_server_name:\n\t.asciz \"N7httplib6ServerE\"\n.text\n");

int kx_http_load(void) {
    std::call_once(g_once, [] {
        void *handle = dlopen(KX_HTTPLIB_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *e = dlerror();
            g_error = e ? e : "cannot be opened";
            return;
        }
        bool ok = true;
#define KX_HTTP_RESOLVE(name)                                                \
    if (ok) {                                                                \
        void *p = dlsym(handle, #name);                                      \
        if (p) slot_##name = p;                                              \
        else { ok = false; g_error = std::string(#name) + ": not found"; }   \
    }
        KX_HTTPLIB_FUNCTIONS(KX_HTTP_RESOLVE)
#undef KX_HTTP_RESOLVE
        g_ready = ok;  // a library without one of them stays open, unused
    });
    if (g_ready) return 0;
    kx_fail(KESTRIX_E_STATE, ERR_NO_HTTPLIB, g_error.c_str());
    return -1;
}
