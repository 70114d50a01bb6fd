"""Finding and declaring the C library: every ctypes signature and record lives here.

The records mirror include/kestrix.h field for field (tests/test_kestrix.py compares their
offsets with the C compiler's).
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path
from typing import Iterator

LIBRARY_NAME = "libdravona-kestrix-inference.so"
RUNTIME_NAME = "libonnxruntime.so.1"
# The library's KESTRIX_VERSION_NUMBER these bindings were written for: a library of the same
# major version and this number or newer has every record and function declared below (records
# grow only at their end, behind their size field).
WRITTEN_FOR = 200


def version_text(number: int) -> str:
    return f"{number // 10000}.{number // 100 % 100}.{number % 100}"


class Image(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("width", ctypes.c_int32),
                ("height", ctypes.c_int32), ("channels", ctypes.c_int32)]


class FaceRecord(ctypes.Structure):
    _fields_ = [("box", ctypes.c_float * 4), ("kps", ctypes.c_float * 10), ("score", ctypes.c_float),
                ("landmarks68", ctypes.c_float * 136), ("kps5", ctypes.c_float * 10),
                ("embedding", ctypes.c_float * 512), ("normed_embedding", ctypes.c_float * 512),
                ("reserved0", ctypes.c_int32), ("reserved1", ctypes.c_int32)]


MAX_FACES = 64


class FaceList(ctypes.Structure):
    _fields_ = [("faces", FaceRecord * MAX_FACES), ("count", ctypes.c_int32)]


class Params(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t),
                ("detector", ctypes.c_char_p), ("swapper", ctypes.c_char_p), ("enhancer", ctypes.c_char_p),
                ("detector_score", ctypes.c_float), ("enhancer_blend", ctypes.c_float),
                ("mask_blur", ctypes.c_float), ("mask_padding", ctypes.c_int32 * 4),
                ("threads", ctypes.c_int32), ("load", ctypes.c_int32)]


ProgressFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_void_p)
LogFn = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)


class LiveStats(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("received", ctypes.c_int64), ("processed", ctypes.c_int64),
                ("dropped", ctypes.c_int64), ("failed", ctypes.c_int64), ("elapsed", ctypes.c_double),
                ("input_fps", ctypes.c_double), ("output_fps", ctypes.c_double),
                ("latency_p50_ms", ctypes.c_double), ("latency_p95_ms", ctypes.c_double),
                ("latency_max_ms", ctypes.c_double), ("process_p50_ms", ctypes.c_double),
                ("process_p95_ms", ctypes.c_double), ("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("finished", ctypes.c_int32)]


LiveStatsFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(LiveStats), ctypes.c_void_p)


class JobParams(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("progress", ProgressFn), ("user", ctypes.c_void_p),
                ("enhance", ctypes.c_int32), ("reference_path", ctypes.c_char_p),
                ("reference_face", ctypes.c_int32), ("reference_distance", ctypes.c_float),
                ("in_place", ctypes.c_int32),
                # live jobs
                ("stats", LiveStatsFn), ("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("fps", ctypes.c_float), ("timeout", ctypes.c_float),
                # video ranges and segments
                ("start_frame", ctypes.c_int64), ("end_frame", ctypes.c_int64),
                ("start_seconds", ctypes.c_double), ("end_seconds", ctypes.c_double),
                ("segment", ctypes.c_int32),
                # swap sources
                ("source_paths", ctypes.POINTER(ctypes.c_char_p)),
                ("source_count", ctypes.c_int32), ("source_face", ctypes.c_int32),
                ("map_references", ctypes.POINTER(ctypes.c_char_p)),
                ("map_sources", ctypes.POINTER(ctypes.c_char_p)), ("map_count", ctypes.c_int32),
                ("face", ctypes.c_int32)]


class Option(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("type", ctypes.c_char_p), ("allowed", ctypes.c_char_p),
                ("default_value", ctypes.c_char_p), ("help", ctypes.c_char_p)]


def params_init(lib: ctypes.CDLL) -> Params:
    """kestrix_params_init for this record, which may be shorter than a newer library's: the
    library fills a record of its own size (room to spare), this one takes its part."""
    spare = ctypes.create_string_buffer(ctypes.sizeof(Params) + 4096)
    lib.kestrix_params_init(spare)
    params = Params.from_buffer_copy(spare.raw[:ctypes.sizeof(Params)])
    params.size = ctypes.sizeof(Params)
    return params


LOAD_ALL = 31
LOAD_SWAPPER = 4
LOAD_RECOGNIZER = 2
LOG_ERROR, LOG_WARNING, LOG_INFO = 0, 1, 2
E_ARGUMENT, E_STATE, E_CANCELLED = 1, 8, 10
INT32_MAX = 2**31 - 1
MAX_IMAGE_PIXELS = 715827882  # a kx_image of R, G, B never holds more

_ImagePtr = ctypes.POINTER(Image)
_JobPtr = ctypes.POINTER(JobParams)
_Engine = ctypes.c_void_p
_str = ctypes.c_char_p

# name: (result type, argument types)
_SIGNATURES = {
    "kestrix_version": (_str, []),
    "kestrix_version_number": (ctypes.c_int, []),
    "kestrix_get_error": (_str, []),
    "kestrix_error_code": (ctypes.c_int, []),
    "kestrix_error_name": (_str, [ctypes.c_int]),
    "kestrix_set_log_callback": (None, [LogFn, ctypes.c_void_p]),
    "kestrix_params_init": (None, [ctypes.c_void_p]),
    "kestrix_engine_new": (_Engine, [_str, ctypes.POINTER(Params)]),
    "kestrix_engine_free": (None, [_Engine]),
    "kestrix_option_count": (ctypes.c_int, []),
    "kestrix_option_at": (ctypes.POINTER(Option), [ctypes.c_int]),
    "kestrix_engine_set_option": (ctypes.c_int, [_Engine, _str, _str]),
    "kestrix_engine_get_option": (ctypes.c_int, [_Engine, _str, ctypes.c_char_p, ctypes.c_size_t]),
    "kestrix_job_params_init_size": (None, [_JobPtr, ctypes.c_size_t]),
    "kestrix_detect": (ctypes.c_int, [_Engine, _ImagePtr, ctypes.POINTER(FaceList)]),
    "kestrix_swap": (_ImagePtr, [_Engine, _ImagePtr, _ImagePtr]),
    "kestrix_blend": (_ImagePtr, [_Engine, _ImagePtr, _ImagePtr]),
    "kestrix_enhance": (_ImagePtr, [_Engine, _ImagePtr]),
    "kestrix_colorize": (_ImagePtr, [_Engine, _ImagePtr, ctypes.c_float]),
    "kestrix_upscale": (_ImagePtr, [_Engine, _ImagePtr, ctypes.c_int, ctypes.c_float]),
    "kestrix_swap_file": (ctypes.c_int, [_Engine, _str, _str, _str, _JobPtr]),
    "kestrix_blend_file": (ctypes.c_int, [_Engine, _str, _str, _str, _JobPtr]),
    "kestrix_enhance_file": (ctypes.c_int, [_Engine, _str, _str, _JobPtr]),
    "kestrix_colorize_file": (ctypes.c_int, [_Engine, _str, _str, ctypes.c_float, _JobPtr]),
    "kestrix_upscale_file": (ctypes.c_int, [_Engine, _str, _str, ctypes.c_int, ctypes.c_float, _JobPtr]),
    "kestrix_swap_dir": (ctypes.c_int, [_Engine, _str, _str, _str, _JobPtr]),
    "kestrix_process_dir": (ctypes.c_int, [_Engine, _str, _str, ctypes.c_int, ctypes.c_int, ctypes.c_float,
                                           _JobPtr]),
    "kestrix_swap_video": (ctypes.c_int, [_Engine, _str, _str, _str, _JobPtr]),
    "kestrix_process_video": (ctypes.c_int, [_Engine, _str, _str, ctypes.c_int, ctypes.c_int, ctypes.c_float,
                                             _JobPtr]),
    "kestrix_cancel": (None, [_Engine]),
    "kx_image_free": (None, [_ImagePtr]),
    "kx_image_load": (_ImagePtr, [_str]),
    "kx_image_save": (ctypes.c_int, [_ImagePtr, _str]),
    "kx_image_swap_rb": (None, [_ImagePtr]),
    # Live jobs and prepared source faces.
    "kestrix_source_new": (ctypes.c_void_p, [_Engine, _ImagePtr]),
    "kestrix_source_set": (ctypes.c_int, [_Engine, ctypes.c_void_p, _ImagePtr]),
    "kestrix_source_free": (None, [ctypes.c_void_p]),
    "kestrix_swap_source": (_ImagePtr, [_Engine, ctypes.c_void_p, _ImagePtr]),
    "kestrix_swap_live": (ctypes.c_int, [_Engine, _str, _str, _str, _JobPtr]),
    "kestrix_swap_live_source": (ctypes.c_int, [_Engine, ctypes.c_void_p, _str, _str, _JobPtr]),
    "kestrix_process_live": (ctypes.c_int, [_Engine, _str, _str, ctypes.c_int, ctypes.c_int, ctypes.c_float,
                                            _JobPtr]),
}


class LibraryNotFound(ImportError):
    """The C library could not be loaded from any of the places searched, or none was new enough."""


HERE = Path(__file__).resolve().parent


def _candidates() -> Iterator[str]:
    # One at a time: the last one asks ctypes.util.find_library, which runs ldconfig and the
    # compiler (tens of milliseconds), only when every place before it failed.
    env = os.environ.get("KESTRIX_LIBRARY")
    if env:
        yield env
    # The copy bundled by the package's build (see python/build_backend.py).
    yield from (str(p) for p in sorted(HERE.glob(LIBRARY_NAME + "*")))
    # Imported from the source tree itself: the tree's own build.
    build = HERE.parent.parent / "build" / LIBRARY_NAME
    if build.exists():
        yield str(build)
    yield LIBRARY_NAME + ".0"  # the system's loader path
    found = ctypes.util.find_library("dravona-kestrix-inference")
    if found:
        yield found


def _open(place: str) -> ctypes.CDLL:
    # A library beside its own copy of ONNX Runtime takes that copy: loaded first, its name is
    # what the library's dependency resolves to, whatever run path the build left in it.
    runtime = Path(place).parent / RUNTIME_NAME
    if "/" in place and runtime.exists():
        ctypes.CDLL(str(runtime), mode=ctypes.RTLD_GLOBAL)
    return ctypes.CDLL(place)


def load() -> ctypes.CDLL:
    tried = []
    for place in _candidates():
        try:
            lib = _open(place)
        except OSError as exc:
            tried.append(f"{place}: {exc}")
            continue
        number = getattr(lib, "kestrix_version_number", None)
        if number is not None:
            number.restype, number.argtypes = ctypes.c_int, []
        have = number() if number is not None else 0
        if have // 10000 != WRITTEN_FOR // 10000 or have < WRITTEN_FOR:
            what = f"version {version_text(have)}" if have else "a version before 0.2.0"
            tried.append(f"{place}: {what}, these bindings need {version_text(WRITTEN_FOR)} or a newer "
                         f"{WRITTEN_FOR // 10000}.x")
            continue
        for name, (restype, argtypes) in _SIGNATURES.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = restype, argtypes
        return lib
    raise LibraryNotFound("cannot load the kestrix library: reinstall the package after building the library "
                          "(see python/README.md) or set KESTRIX_LIBRARY to its path. Tried:\n  "
                          + "\n  ".join(tried))
