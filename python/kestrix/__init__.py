"""kestrix: face swap, face restoration, colorization and upscaling with ONNX models on the CPU.

Images are numpy arrays of shape (height, width, 3), dtype uint8, channels R, G, B, C-contiguous.
Every job returns a new array and leaves its inputs untouched.

    with kestrix.Engine("models") as engine:
        out = engine.swap(source, target)
"""
from __future__ import annotations

import ctypes
import os
import threading
import weakref
from dataclasses import dataclass
from typing import Callable, List, Optional, Sequence, Union

import numpy as np

from . import _lib

__all__ = ["Engine", "Face", "Error", "LibraryNotFound", "MODE_ENHANCE", "MODE_COLORIZE", "MODE_UPSCALE"]

_c = _lib.load()
LibraryNotFound = _lib.LibraryNotFound
__version__: str = _c.kestrix_version().decode()

MODE_ENHANCE, MODE_COLORIZE, MODE_UPSCALE = 0, 1, 2
def _job(enhance: bool = False, sources: Sequence[PathLike] = (), face_map=None) -> "ctypes._Pointer":
    job = _lib.JobParams()
    _c.kestrix_job_params_init_size(ctypes.byref(job), ctypes.sizeof(job))
    job.enhance = int(bool(enhance))
    # The path arrays are kept alive by the record they are assigned to.
    def paths(items):
        return (ctypes.c_char_p * len(items))(*[_path(p) for p in items])
    if sources:
        job.source_paths, job.source_count = paths(list(sources)), len(sources)
    pairs = list(face_map.items() if isinstance(face_map, dict) else face_map or ())
    if pairs:
        job.map_references, job.map_sources = paths([r for r, _ in pairs]), paths([s for _, s in pairs])
        job.map_count = len(pairs)
    return ctypes.pointer(job)


_MODES = {"enhance": MODE_ENHANCE, "colorize": MODE_COLORIZE, "upscale": MODE_UPSCALE}
_POLL_SECONDS = 0.1

PathLike = Union[str, "os.PathLike[str]"]
Progress = Callable[[int, int], Optional[bool]]


class Error(RuntimeError):
    """A job failed; the message is the engine's reason."""


def _error() -> Error:
    text = _c.kestrix_get_error()
    return Error(text.decode(errors="replace") if text else "unknown error")


@dataclass
class Face:
    """One detected face, in pixels of the image it was found in."""
    box: np.ndarray                   # x1, y1, x2, y2
    score: float
    kps: np.ndarray                   # 5 x 2 detector key points
    kps5: np.ndarray                  # 5 x 2 alignment points (from the landmarks when present)
    landmarks: Optional[np.ndarray]   # 68 x 2, or None without a landmarker
    embedding: Optional[np.ndarray]   # 512 values, or None without a recognizer


def _image_view(array: np.ndarray, name: str) -> _lib.Image:
    """A C view of `array` (no copy); the caller keeps `array` alive for the call."""
    if not isinstance(array, np.ndarray):
        raise ValueError(f"{name}: expected a numpy array, got {type(array).__name__}")
    if array.ndim != 3 or array.shape[2] != 3:
        raise ValueError(f"{name}: expected shape (height, width, 3), got {array.shape}")
    if array.dtype != np.uint8:
        raise ValueError(f"{name}: expected dtype uint8, got {array.dtype}")
    if not array.flags.c_contiguous:
        raise ValueError(f"{name}: array is not C-contiguous (use numpy.ascontiguousarray)")
    if array.shape[0] == 0 or array.shape[1] == 0:
        raise ValueError(f"{name}: image is empty")
    return _lib.Image(array.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)),
                      array.shape[1], array.shape[0], 3)


def _take_image(ptr) -> np.ndarray:
    """Wraps a library image as an array without copying; the image is freed with the array."""
    if not ptr:
        raise _error()
    img = ptr.contents
    array = np.ctypeslib.as_array(img.data, shape=(img.height, img.width, img.channels))
    weakref.finalize(array, _c.kx_image_free, ptr)
    return array


def _path(p: PathLike) -> bytes:
    return os.fsencode(os.fspath(p))


class Engine:
    """Models of one directory with their settings; several engines may live side by side.

    Jobs of one engine may run from several threads at once.
    """

    def __init__(self, model_dir: PathLike, *, detector: Optional[str] = None,
                 swapper: Optional[str] = None, enhancer: Optional[str] = None,
                 score: Optional[float] = None, mask_blur: Optional[float] = None,
                 mask_padding: Optional[Sequence[int]] = None, enhancer_blend: Optional[float] = None,
                 threads: Optional[int] = None, lite: bool = False) -> None:
        params = _lib.Params()
        _c.kestrix_params_init(ctypes.byref(params))
        self._names = [n.encode() if n is not None else None for n in (detector, swapper, enhancer)]
        params.detector, params.swapper, params.enhancer = self._names
        if score is not None:
            params.detector_score = score
        if mask_blur is not None:
            params.mask_blur = mask_blur
        if enhancer_blend is not None:
            params.enhancer_blend = enhancer_blend
        if mask_padding is not None:
            if len(mask_padding) != 4:
                raise ValueError("mask_padding: expected four values (top, right, bottom, left)")
            params.mask_padding[:] = [int(v) for v in mask_padding]
        if threads is not None:
            params.threads = int(threads)
        if lite:
            params.load = _lib.LOAD_ALL & ~(_lib.LOAD_SWAPPER | _lib.LOAD_RECOGNIZER)
        self._handle = _c.kestrix_engine_new(_path(model_dir), ctypes.byref(params))
        if not self._handle:
            raise _error()

    # ---- lifetime ----
    def close(self) -> None:
        """Releases the models; the engine cannot be used afterwards."""
        handle, self._handle = getattr(self, "_handle", None), None
        if handle and _c is not None:  # at interpreter exit the module may be torn down first
            _c.kestrix_engine_free(handle)

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    def _engine(self):
        if not self._handle:
            raise Error("engine is closed")
        return self._handle

    # ---- jobs on arrays ----
    def detect(self, image: np.ndarray) -> List[Face]:
        """Faces of `image`, most confident first."""
        view = _image_view(image, "image")
        faces = _lib.FaceList()
        count = _c.kestrix_detect(self._engine(), ctypes.byref(view), ctypes.byref(faces))
        if count < 0:
            raise _error()
        out = []
        for rec in faces.faces[:count]:
            landmarks = np.array(rec.landmarks68, dtype=np.float32).reshape(68, 2)
            embedding = np.array(rec.embedding, dtype=np.float32)
            out.append(Face(box=np.array(rec.box, dtype=np.float32), score=float(rec.score),
                            kps=np.array(rec.kps, dtype=np.float32).reshape(5, 2),
                            kps5=np.array(rec.kps5, dtype=np.float32).reshape(5, 2),
                            landmarks=landmarks if landmarks.any() else None,
                            embedding=embedding if embedding.any() else None))
        return out

    def swap(self, source: np.ndarray, target: np.ndarray) -> np.ndarray:
        """The best face of `source` swapped into every face of `target`."""
        s, t = _image_view(source, "source"), _image_view(target, "target")
        return _take_image(_c.kestrix_swap(self._engine(), ctypes.byref(s), ctypes.byref(t)))

    def blend(self, source: np.ndarray, target: np.ndarray) -> np.ndarray:
        """As swap, with a softer mask edge."""
        s, t = _image_view(source, "source"), _image_view(target, "target")
        return _take_image(_c.kestrix_blend(self._engine(), ctypes.byref(s), ctypes.byref(t)))

    def enhance(self, image: np.ndarray) -> np.ndarray:
        """Every face of `image` restored."""
        v = _image_view(image, "image")
        return _take_image(_c.kestrix_enhance(self._engine(), ctypes.byref(v)))

    def colorize(self, image: np.ndarray, blend: float = 100) -> np.ndarray:
        """The frame colorized; `blend` is a percentage of the colorized frame."""
        v = _image_view(image, "image")
        return _take_image(_c.kestrix_colorize(self._engine(), ctypes.byref(v), float(blend)))

    def upscale(self, image: np.ndarray, scale: int = 2, blend: float = 100) -> np.ndarray:
        """The frame enlarged by `scale` (2 or 4); `blend` mixes with a plain resize (percent)."""
        v = _image_view(image, "image")
        return _take_image(_c.kestrix_upscale(self._engine(), ctypes.byref(v), int(scale), float(blend)))

    # ---- jobs on files ----
    def _run_long(self, call: Callable[[], int], progress: Optional[Progress]) -> bool:
        """Runs a directory or video job on a worker thread, feeding `progress(done, total)`.

        Returns True when done, False when cancelled (a progress callable returning False
        cancels); KeyboardInterrupt cancels, waits for the frames in flight, and is raised again.
        """
        handle = self._engine()
        result = {}

        def work() -> None:
            result["code"] = call()
            if result["code"] < 0:
                result["error"] = _error()  # the reason lives on the thread that failed

        worker = threading.Thread(target=work, name="kestrix-job", daemon=True)
        done, total = ctypes.c_int64(), ctypes.c_int64()
        cancelled = False
        worker.start()
        try:
            while worker.is_alive():
                worker.join(_POLL_SECONDS)
                if progress is not None and not cancelled:
                    _c.kestrix_progress(handle, ctypes.byref(done), ctypes.byref(total))
                    if progress(done.value, total.value) is False:
                        _c.kestrix_cancel(handle)
                        cancelled = True
        except KeyboardInterrupt:
            _c.kestrix_cancel(handle)
            worker.join()
            raise
        if "error" in result:
            raise result["error"]
        if progress is not None:
            _c.kestrix_progress(handle, ctypes.byref(done), ctypes.byref(total))
            progress(done.value, total.value)
        return result["code"] == 0

    def swap_dir(self, source: PathLike, frames_dir: PathLike, output_dir: PathLike, *,
                 enhance: bool = False, progress: Optional[Progress] = None,
                 sources: Sequence[PathLike] = (), face_map=None) -> bool:
        """The best face of the `source` image file swapped into every frame file of `frames_dir`.
        `sources`: more photos of the source person; `face_map`: {reference: source} image paths."""
        job = _job(enhance, [source, *sources] if sources else (), face_map)
        h, args = self._engine(), (_path(source), _path(frames_dir), _path(output_dir), job)
        return self._run_long(lambda: _c.kestrix_swap_dir(h, *args), progress)

    def process_dir(self, frames_dir: PathLike, output_dir: PathLike, mode: Union[str, int], *,
                    scale: int = 2, blend: float = 100, progress: Optional[Progress] = None) -> bool:
        """One frame job ("enhance", "colorize" or "upscale") on every frame file of `frames_dir`."""
        h = self._engine()
        args = (_path(frames_dir), _path(output_dir), _mode(mode), int(scale), float(blend), _job())
        return self._run_long(lambda: _c.kestrix_process_dir(h, *args), progress)

    def swap_video(self, source: PathLike, input: PathLike, output: PathLike, *,
                   enhance: bool = False, progress: Optional[Progress] = None,
                   sources: Sequence[PathLike] = (), face_map=None) -> bool:
        """The best face of `source` swapped into every frame of the video file `input`;
        `sources` and `face_map` as for swap_dir."""
        fn = _video_call("kestrix_swap_video")
        job = _job(enhance, [source, *sources] if sources else (), face_map)
        h, args = self._engine(), (_path(source), _path(input), _path(output), job)
        return self._run_long(lambda: fn(h, *args), progress)

    def process_video(self, input: PathLike, output: PathLike, mode: Union[str, int], *,
                      scale: int = 2, blend: float = 100, progress: Optional[Progress] = None) -> bool:
        """One frame job on every frame of the video file `input`, sound kept."""
        fn = _video_call("kestrix_process_video")
        h = self._engine()
        args = (_path(input), _path(output), _mode(mode), int(scale), float(blend), _job())
        return self._run_long(lambda: fn(h, *args), progress)


def _mode(mode: Union[str, int]) -> int:
    if isinstance(mode, str):
        if mode not in _MODES:
            raise ValueError(f"mode: expected one of {', '.join(_MODES)}, got {mode!r}")
        return _MODES[mode]
    return int(mode)


def _video_call(name: str):
    fn = getattr(_c, name, None)
    if fn is None:
        raise Error(f"this kestrix library has no {name}")
    return fn
