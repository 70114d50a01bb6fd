"""Finding and declaring the C library: every ctypes signature lives here."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path
from typing import List

LIBRARY_NAME = "libdravona-kestrix-inference.so"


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


class JobParams(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("progress", ProgressFn), ("user", ctypes.c_void_p),
                ("enhance", ctypes.c_int32), ("reference_path", ctypes.c_char_p),
                ("reference_face", ctypes.c_int32), ("reference_distance", ctypes.c_float),
                ("in_place", ctypes.c_int32), ("source_paths", ctypes.POINTER(ctypes.c_char_p)),
                ("source_count", ctypes.c_int32), ("source_face", ctypes.c_int32),
                ("map_references", ctypes.POINTER(ctypes.c_char_p)),
                ("map_sources", ctypes.POINTER(ctypes.c_char_p)), ("map_count", ctypes.c_int32),
                ("face", ctypes.c_int32)]


LOAD_ALL = 31
LOAD_SWAPPER = 4
LOAD_RECOGNIZER = 2

_ImagePtr = ctypes.POINTER(Image)
_Engine = ctypes.c_void_p

# name: (result type, argument types)
_SIGNATURES = {
    "kestrix_version": (ctypes.c_char_p, []),
    "kestrix_get_error": (ctypes.c_char_p, []),
    "kestrix_params_init": (None, [ctypes.POINTER(Params)]),
    "kestrix_engine_new": (_Engine, [ctypes.c_char_p, ctypes.POINTER(Params)]),
    "kestrix_engine_free": (None, [_Engine]),
    "kestrix_detect": (ctypes.c_int, [_Engine, _ImagePtr, ctypes.POINTER(FaceList)]),
    "kestrix_swap": (_ImagePtr, [_Engine, _ImagePtr, _ImagePtr]),
    "kestrix_blend": (_ImagePtr, [_Engine, _ImagePtr, _ImagePtr]),
    "kestrix_enhance": (_ImagePtr, [_Engine, _ImagePtr]),
    "kestrix_colorize": (_ImagePtr, [_Engine, _ImagePtr, ctypes.c_float]),
    "kestrix_upscale": (_ImagePtr, [_Engine, _ImagePtr, ctypes.c_int, ctypes.c_float]),
    "kestrix_job_params_init_size": (None, [ctypes.POINTER(JobParams), ctypes.c_size_t]),
    "kestrix_swap_dir": (ctypes.c_int, [_Engine, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                        ctypes.POINTER(JobParams)]),
    "kestrix_process_dir": (ctypes.c_int, [_Engine, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
                                           ctypes.c_int, ctypes.c_float, ctypes.POINTER(JobParams)]),
    "kestrix_progress": (None, [_Engine, ctypes.POINTER(ctypes.c_int64), ctypes.POINTER(ctypes.c_int64)]),
    "kestrix_cancel": (None, [_Engine]),
    "kx_image_free": (None, [_ImagePtr]),
    "kx_image_load": (_ImagePtr, [ctypes.c_char_p]),
    "kx_image_save": (ctypes.c_int, [_ImagePtr, ctypes.c_char_p]),
}
# Declared where the library has them: the video-file jobs came later than the rest.
_OPTIONAL_SIGNATURES = {
    "kestrix_swap_video": (ctypes.c_int, [_Engine, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                          ctypes.POINTER(JobParams)]),
    "kestrix_process_video": (ctypes.c_int, [_Engine, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
                                             ctypes.c_int, ctypes.c_float, ctypes.POINTER(JobParams)]),
}


class LibraryNotFound(ImportError):
    """The C library could not be loaded from any of the places searched."""


def _candidates() -> List[str]:
    places = []
    env = os.environ.get("KESTRIX_LIBRARY")
    if env:
        places.append(env)
    here = Path(__file__).resolve().parent
    places += [str(p) for p in sorted(here.glob(LIBRARY_NAME + "*"))]
    places.append(LIBRARY_NAME + ".0")  # the system's loader path
    found = ctypes.util.find_library("dravona-kestrix-inference")
    if found:
        places.append(found)
    return places


def load() -> ctypes.CDLL:
    tried = []
    for place in _candidates():
        try:
            lib = ctypes.CDLL(place)
        except OSError as exc:
            tried.append(f"{place}: {exc}")
            continue
        for name, (restype, argtypes) in _SIGNATURES.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = restype, argtypes
        for name, (restype, argtypes) in _OPTIONAL_SIGNATURES.items():
            fn = getattr(lib, name, None)
            if fn is not None:
                fn.restype, fn.argtypes = restype, argtypes
        return lib
    raise LibraryNotFound("cannot load the kestrix library; set KESTRIX_LIBRARY to its path. Tried:\n  "
                          + "\n  ".join(tried))
