"""kestrix: face swap, face restoration, colorization and upscaling with ONNX models on the CPU.

Images are numpy arrays of shape (height, width, 3), dtype uint8, C-contiguous, with channels
R, G, B, or B, G, R with channels="bgr" (OpenCV's order). Every job returns a new array and
leaves its inputs untouched.

    with kestrix.Engine("models", quality=90, channels="bgr") as engine:
        out = engine.swap(cv2.imread("me.jpg"), cv2.imread("group.jpg"))

The library's diagnostic lines go to logging.getLogger("kestrix").
"""
from __future__ import annotations

import atexit
import ctypes
import logging
import math
import operator
import os
import threading
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Union

try:
    import numpy as np
except ImportError as exc:  # the one dependency: say which interpreter has it
    raise ImportError("kestrix needs numpy, which this Python does not have. The supported interpreter is "
                      "Debian's /usr/bin/python3 (3.11) with python3-numpy: /usr/bin/python3 -m venv "
                      "--system-site-packages venv && venv/bin/pip install --no-index --no-build-isolation "
                      "./python") from exc

from . import _lib

__all__ = ["Engine", "Face", "Error", "Option", "LibraryNotFound", "options", "MODE_ENHANCE", "MODE_COLORIZE",
           "MODE_UPSCALE", "SourceFace", "LiveStats"]

_c = _lib.load()
LibraryNotFound = _lib.LibraryNotFound
__version__: str = _c.kestrix_version().decode()
library_path: str = _c._name  # the library file in use

MODE_ENHANCE, MODE_COLORIZE, MODE_UPSCALE = 0, 1, 2
_MODES = {"enhance": MODE_ENHANCE, "colorize": MODE_COLORIZE, "upscale": MODE_UPSCALE}
_CHANNELS = ("rgb", "bgr")

PathLike = Union[str, "os.PathLike[str]"]
Progress = Callable[[int, int], Optional[bool]]

# ---- the library's lines into logging ----
log = logging.getLogger("kestrix")
_LEVELS = {_lib.LOG_ERROR: logging.ERROR, _lib.LOG_WARNING: logging.WARNING, _lib.LOG_INFO: logging.INFO}


def _on_log(level: int, line: bytes, user) -> None:
    # Runs on whichever library thread wrote the line; nothing may escape into it.
    try:
        log.log(_LEVELS.get(level, logging.INFO), "%s", line.decode(errors="replace"))
    except Exception:
        pass


_log_callback = _lib.LogFn(_on_log)  # kept for the process's life: the library holds its address
_c.kestrix_set_log_callback(_log_callback, None)


# ---- errors ----
class Error(RuntimeError):
    """A call failed: the message is the library's text, `code` its KESTRIX_E_* number and
    `name` that code's name ("not_found", "no_face", "argument", ...)."""

    def __init__(self, message: str, code: int = 11) -> None:
        super().__init__(message)
        self.code = int(code)
        self.name = _c.kestrix_error_name(self.code).decode()

    def __reduce__(self):  # the code survives pickling (multiprocessing, concurrent.futures)
        return (type(self), (str(self), self.code))


def _error() -> Error:
    """The calling thread's last failure (read it on the thread that failed)."""
    text = _c.kestrix_get_error()
    return Error(text.decode(errors="replace") if text else "unknown error", _c.kestrix_error_code())


# ---- the option table ----
@dataclass(frozen=True)
class Option:
    """One engine option of the library's table; `keyword` is its Python name."""
    name: str
    keyword: str
    type: str
    allowed: str
    default: str
    help: str


def options() -> List[Option]:
    """Every engine option, as Engine(...) and Engine.set(...) take them."""
    out = []
    for i in range(_c.kestrix_option_count()):
        o = _c.kestrix_option_at(i).contents
        name = o.name.decode()
        out.append(Option(name, name.replace("-", "_"), o.type.decode(), o.allowed.decode(),
                          o.default_value.decode(), o.help.decode()))
    return out


_OPTIONS: Dict[str, Option] = {o.keyword: o for o in options()}
_AT_CREATION = ("detector", "swapper", "enhancer", "threads")  # read when the models load


def _option_name(keyword: str) -> str:
    if keyword not in _OPTIONS:
        raise TypeError(f"unknown option {keyword!r}; the options are {', '.join(_OPTIONS)}")
    return _OPTIONS[keyword].name


def _option_text(keyword: str, value: Any) -> bytes:
    """An option's value in the text form the library parses (and range-checks)."""
    if isinstance(value, bool):
        raise TypeError(f"{keyword}: expected a {_OPTIONS[keyword].type}, got {value!r}")
    if isinstance(value, (list, tuple)):
        text = ",".join(str(operator.index(v)) for v in value)
    elif isinstance(value, float):
        text = repr(value)
    else:
        text = str(value)
    return text.encode()


# ---- arguments ----
def _int32(value: Any, name: str) -> int:
    """An integer argument as the library's int, refused rather than cut when it does not fit."""
    v = operator.index(value)
    if not -_lib.INT32_MAX - 1 <= v <= _lib.INT32_MAX:
        raise OverflowError(f"{name}: {v} does not fit in the library's 32-bit int")
    return v


def _float32(value: Any, name: str) -> float:
    v = float(value)
    if math.isfinite(v) and abs(v) > 3.4028234663852886e38:
        raise OverflowError(f"{name}: {v} does not fit in the library's float")
    return v


def _channels(channels: str) -> str:
    c = str(channels).lower()
    if c not in _CHANNELS:
        raise ValueError(f"channels: expected 'rgb' or 'bgr', got {channels!r}")
    return c


@dataclass
class Face:
    """One detected face, in pixels of the image it was found in."""
    box: np.ndarray                   # x1, y1, x2, y2
    score: float
    kps: np.ndarray                   # 5 x 2 detector key points
    kps5: np.ndarray                  # 5 x 2 alignment points (from the landmarks when present)
    landmarks: Optional[np.ndarray]   # 68 x 2, or None without a landmarker
    embedding: Optional[np.ndarray]   # 512 values, or None without a recognizer


def _checked(array: Any, name: str) -> np.ndarray:
    if not isinstance(array, np.ndarray):
        raise ValueError(f"{name}: expected a numpy array, got {type(array).__name__}")
    if array.ndim != 3 or array.shape[2] != 3:
        raise ValueError(f"{name}: expected shape (height, width, 3), got {array.shape}")
    if array.dtype != np.uint8:
        raise ValueError(f"{name}: expected dtype uint8, got {array.dtype}")
    h, w = array.shape[:2]
    if h == 0 or w == 0:
        raise ValueError(f"{name}: image is empty")
    # The library's sides are 32-bit: a larger array must be refused here, never cut.
    if h > _lib.INT32_MAX or w > _lib.INT32_MAX or h * w > _lib.MAX_IMAGE_PIXELS:
        raise ValueError(f"{name}: {w} x {h} pixels is too large (at most {_lib.MAX_IMAGE_PIXELS} pixels)")
    if not array.flags.c_contiguous:
        raise ValueError(f"{name}: array is not C-contiguous (use numpy.ascontiguousarray)")
    return array


class _View:
    """A C image over an array (R, G, B as the library reads them), kept alive with it."""

    def __init__(self, array: Any, name: str, channels: str) -> None:
        array = _checked(array, name)
        if channels == "bgr":
            array = array.copy()  # the one conversion: a plain copy, its channels exchanged in place
        self.array = array
        self.image = _lib.Image(array.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)),
                                array.shape[1], array.shape[0], 3)
        if channels == "bgr":
            _c.kx_image_swap_rb(ctypes.byref(self.image))  # 5x faster than numpy's reversed copy

    @property
    def ref(self):
        return ctypes.byref(self.image)


def _image_view(array: np.ndarray, name: str) -> _lib.Image:
    """A C view of an R, G, B `array` (no copy); the caller keeps `array` alive for the call."""
    return _View(array, name, "rgb").image


def _take_image(ptr, channels: str = "rgb") -> np.ndarray:
    """Wraps a library image as an array without copying; the image is freed with the array."""
    if not ptr:
        raise _error()
    if channels == "bgr":
        _c.kx_image_swap_rb(ptr)  # in place: the conversion costs no copy on the way out
    img = ptr.contents
    array = np.ctypeslib.as_array(img.data, shape=(img.height, img.width, img.channels))
    weakref.finalize(array, _c.kx_image_free, ptr)
    return array


def _path(p: PathLike) -> bytes:
    return os.fsencode(os.fspath(p))


# Engines whose progress callables are running on this thread: closing one of them from there
# would wait for a job that waits for the callable.
_in_callable = threading.local()


def _callables_here() -> set:
    s = getattr(_in_callable, "engines", None)
    if s is None:
        s = _in_callable.engines = set()
    return s


def _sources(job: "_Job", source: PathLike, sources: Sequence[PathLike], face_map) -> "_Job":
    """Several photos of the source person (`source` and `sources`) and a face map ({reference:
    source} image paths, or pairs) into the job's record; the path arrays live with the record."""
    def paths(items):
        return (ctypes.c_char_p * len(items))(*[_path(p) for p in items])
    if sources:
        every = [source, *sources]
        job.params.source_paths, job.params.source_count = paths(every), len(every)
    pairs = list(face_map.items() if isinstance(face_map, dict) else face_map or ())
    if pairs:
        job.params.map_references, job.params.map_sources = paths([r for r, _ in pairs]), paths([s for _, s in pairs])
        job.params.map_count = len(pairs)
    return job


class _Job:
    """One directory or video job's parameters and its progress callable on the C callback."""

    def __init__(self, engine: "Engine", progress: Optional[Progress], enhance: bool = False,
                 reference: Optional[PathLike] = None, reference_face: int = 0,
                 reference_distance: Optional[float] = None, in_place: bool = False) -> None:
        self.engine, self.progress = engine, progress
        self.error: Optional[BaseException] = None
        self.stop = False  # set from the waiting thread (Ctrl-C)
        self.last = (-1, 0)
        self.params = _lib.JobParams()
        _c.kestrix_job_params_init_size(ctypes.byref(self.params), ctypes.sizeof(self.params))
        self.params.enhance = int(bool(enhance))
        self.params.in_place = int(bool(in_place))
        self._reference = _path(reference) if reference is not None else None  # alive for the job
        self.params.reference_path = self._reference
        self.params.reference_face = _int32(reference_face, "reference_face")
        if reference_distance is not None:
            self.params.reference_distance = _float32(reference_distance, "reference_distance")
        self._callback = _lib.ProgressFn(self._report)  # alive for the job
        self.params.progress = self._callback

    @property
    def ref(self):
        return ctypes.byref(self.params)

    def _report(self, done: int, total: int, user) -> int:
        # Called one at a time from the job's threads; nonzero cancels this job.
        if self.error is not None or self.stop:
            return 1
        if self.progress is None or done <= self.last[0]:
            return 0  # frames finish out of order: the callable sees done only grow
        self.last = (done, total)
        engines = _callables_here()
        engines.add(id(self.engine))
        try:
            return 1 if self.progress(done, total) is False else 0
        except BaseException as exc:  # cancels the job; raised again from the job call
            self.error = exc
            return 1
        finally:
            engines.discard(id(self.engine))

    def finish(self, code: int) -> None:
        """After a completed job: the callable's last report says every frame is done."""
        if code == 0 and self.progress is not None and self.error is None:
            done = max(self.last[0], 0)
            if self.last != (done, done):
                self.progress(done, done)


_live: "weakref.WeakSet[Engine]" = weakref.WeakSet()


class Engine:
    """Models of one directory with their own options; several engines may live side by side.

    Engine(model_dir, **options) takes the options of the library's table, dashes written as
    underscores (kestrix.options() lists them with their ranges and defaults); also channels
    ("rgb" or "bgr") for the arrays, and lite=True to load no swapper or recognizer. Jobs of one
    engine may run from several threads at once.
    """

    def __init__(self, model_dir: PathLike, *, channels: str = "rgb", lite: bool = False,
                 **options: Any) -> None:
        self._handle = None
        self._cond = threading.Condition()
        self._users = 0
        self._closing = False
        self._channels = _channels(channels)
        options = {k: v for k, v in options.items() if v is not None}  # None: the default
        for keyword in options:
            _option_name(keyword)
        params = _lib.params_init(_c)
        names = {k: _option_text(k, options.pop(k)) for k in ("detector", "swapper", "enhancer") if k in options}
        params.detector, params.swapper, params.enhancer = (names.get(k) for k in ("detector", "swapper", "enhancer"))
        if "threads" in options:
            params.threads = _int32(options.pop("threads"), "threads")
        if lite:
            params.load = _lib.LOAD_ALL & ~(_lib.LOAD_SWAPPER | _lib.LOAD_RECOGNIZER)
        handle = _c.kestrix_engine_new(_path(model_dir), ctypes.byref(params))
        if not handle:
            raise _error()
        self._handle = handle
        _live.add(self)
        try:
            self.set(**options)
        except BaseException:
            self.close()
            raise

    # ---- options ----
    def set(self, **options: Any) -> None:
        """Changes options (as Engine(...) takes them), in order; jobs that start afterwards use
        them. A bad value raises Error (name "argument") naming what is allowed, and the options
        after it are left as they were."""
        texts = [(_option_name(k), _option_text(k, v)) for k, v in options.items()]
        with self._use() as h:
            for name, text in texts:
                if _c.kestrix_engine_set_option(h, name.encode(), text) != 0:
                    raise _error()

    def get(self, option: str) -> str:
        """An option's current value, in the library's text form."""
        name = _option_name(option).encode()
        with self._use() as h:
            buf = ctypes.create_string_buffer(256)
            n = _c.kestrix_engine_get_option(h, name, buf, len(buf))
            if n >= len(buf):
                buf = ctypes.create_string_buffer(n + 1)
                n = _c.kestrix_engine_get_option(h, name, buf, len(buf))
            if n < 0:
                raise _error()
            return buf.value.decode()

    # ---- lifetime ----
    class _Use:
        def __init__(self, engine: "Engine") -> None:
            self.engine = engine

        def __enter__(self):
            e = self.engine
            with e._cond:
                if not e._handle or e._closing:
                    raise Error("engine is closed", _lib.E_STATE)
                e._users += 1
                return e._handle

        def __exit__(self, *exc) -> None:
            e = self.engine
            with e._cond:
                e._users -= 1
                if e._users == 0:
                    e._cond.notify_all()

    def _use(self) -> "Engine._Use":
        """Holds the engine open for one call: close() waits until every call has returned."""
        return Engine._Use(self)

    def close(self) -> None:
        """Releases the models once the running jobs have finished; later calls raise Error.

        Calls starting meanwhile are refused. From inside a progress callable of this engine's
        job, close() raises Error instead of waiting for that job (which waits for the callable).
        """
        cond = getattr(self, "_cond", None)
        if cond is None:
            return  # __init__ failed before there was anything to release
        if id(self) in _callables_here() and self._handle:
            raise Error("close() called from a progress callable of this engine's own job: it would wait for "
                        "that job forever; raise from the callable (or return False) to stop the job, then close",
                        _lib.E_STATE)
        with cond:
            if not self._handle:
                return
            self._closing = True
            while self._users:
                cond.wait()
            handle, self._handle = self._handle, None
        if _c is not None:  # at interpreter exit the module may be torn down first
            _c.kestrix_engine_free(handle)

    def cancel(self) -> None:
        """Asks every running directory or video job of this engine to stop after its frames in
        flight (the job calls then return False)."""
        with self._use() as h:
            _c.kestrix_cancel(h)

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    # ---- jobs on arrays ----
    def _chan(self, channels: Optional[str]) -> str:
        return self._channels if channels is None else _channels(channels)

    def detect(self, image: np.ndarray, *, channels: Optional[str] = None) -> List[Face]:
        """Faces of `image`, most confident first."""
        v = _View(image, "image", self._chan(channels))
        faces = _lib.FaceList()
        with self._use() as h:
            count = _c.kestrix_detect(h, v.ref, ctypes.byref(faces))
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

    def _image_job(self, fn, channels: Optional[str], arrays, *args) -> np.ndarray:
        c = self._chan(channels)
        views = [_View(a, name, c) for name, a in arrays]
        with self._use() as h:
            return _take_image(fn(h, *(v.ref for v in views), *args), c)

    def swap(self, source: Union[np.ndarray, "SourceFace"], target: np.ndarray, *,
             channels: Optional[str] = None) -> np.ndarray:
        """The best face of `source` (an image, or a SourceFace from source_face) swapped into
        every face of `target`."""
        if isinstance(source, SourceFace):
            c = self._chan(channels)
            view = _View(target, "target", c)
            with self._use() as h:
                return _take_image(_c.kestrix_swap_source(h, source._handle(), view.ref), c)
        return self._image_job(_c.kestrix_swap, channels, [("source", source), ("target", target)])

    def blend(self, source: np.ndarray, target: np.ndarray, *, channels: Optional[str] = None) -> np.ndarray:
        """As swap, with a softer mask edge."""
        return self._image_job(_c.kestrix_blend, channels, [("source", source), ("target", target)])

    def enhance(self, image: np.ndarray, *, channels: Optional[str] = None) -> np.ndarray:
        """Every face of `image` restored."""
        return self._image_job(_c.kestrix_enhance, channels, [("image", image)])

    def colorize(self, image: np.ndarray, blend: float = 100, *, channels: Optional[str] = None) -> np.ndarray:
        """The frame colorized; `blend` is a percentage of the colorized frame."""
        return self._image_job(_c.kestrix_colorize, channels, [("image", image)], _float32(blend, "blend"))

    def upscale(self, image: np.ndarray, scale: int = 2, blend: float = 100, *,
                channels: Optional[str] = None) -> np.ndarray:
        """The frame enlarged by `scale` (2 or 4); `blend` mixes with a plain resize (percent)."""
        return self._image_job(_c.kestrix_upscale, channels, [("image", image)], _int32(scale, "scale"),
                               _float32(blend, "blend"))

    # ---- jobs on files ----
    def _file_job(self, fn, *args, **job: Any) -> None:
        j = _Job(self, None, **job)
        with self._use() as h:
            if fn(h, *args, j.ref) != 0:
                raise _error()

    def swap_file(self, source: PathLike, target: PathLike, output: PathLike, *,
                  reference: Optional[PathLike] = None, reference_face: int = 0,
                  reference_distance: Optional[float] = None, in_place: bool = False) -> None:
        """The best face of the image file `source` swapped into the faces of `target`, written
        to `output` (only faces like face `reference_face` of `reference`, when given)."""
        self._file_job(_c.kestrix_swap_file, _path(source), _path(target), _path(output), reference=reference,
                       reference_face=reference_face, reference_distance=reference_distance, in_place=in_place)

    def blend_file(self, source: PathLike, target: PathLike, output: PathLike, *, in_place: bool = False) -> None:
        self._file_job(_c.kestrix_blend_file, _path(source), _path(target), _path(output), in_place=in_place)

    def enhance_file(self, input: PathLike, output: PathLike, *, in_place: bool = False) -> None:
        self._file_job(_c.kestrix_enhance_file, _path(input), _path(output), in_place=in_place)

    def colorize_file(self, input: PathLike, output: PathLike, blend: float = 100, *, in_place: bool = False) -> None:
        self._file_job(_c.kestrix_colorize_file, _path(input), _path(output), _float32(blend, "blend"),
                       in_place=in_place)

    def upscale_file(self, input: PathLike, output: PathLike, scale: int = 2, blend: float = 100, *,
                     in_place: bool = False) -> None:
        self._file_job(_c.kestrix_upscale_file, _path(input), _path(output), _int32(scale, "scale"),
                       _float32(blend, "blend"), in_place=in_place)

    def _run_long(self, fn, args: tuple, job: _Job) -> bool:
        """Runs a directory or video job, its progress callable fed by the job's own callback.

        True when done, False when cancelled (a callable returning False cancels). An exception
        raised by the callable cancels the job and is raised here once it has stopped. The call
        runs on a helper thread so that Ctrl-C reaches this one: it cancels, waits for the frames
        in flight and raises KeyboardInterrupt.
        """
        result: Dict[str, Any] = {}
        with self._use() as h:
            def work() -> None:
                result["code"] = fn(h, *args, job.ref)
                if result["code"] < 0:
                    result["error"] = _error()  # the reason lives on the thread that failed

            worker = threading.Thread(target=work, name="kestrix-job", daemon=True)
            worker.start()
            interrupted = None
            while worker.is_alive():
                try:
                    worker.join()
                except KeyboardInterrupt as exc:
                    job.stop = True  # seen at the job's next frame
                    _c.kestrix_cancel(h)
                    interrupted = exc
            if interrupted is not None:
                raise interrupted
        if job.error is not None:
            raise job.error
        if "error" in result:
            raise result["error"]
        job.finish(result["code"])
        return result["code"] == 0

    def swap_dir(self, source: PathLike, frames_dir: PathLike, output_dir: PathLike, *,
                 enhance: bool = False, reference: Optional[PathLike] = None, reference_face: int = 0,
                 reference_distance: Optional[float] = None, progress: Optional[Progress] = None,
                 in_place: bool = False, sources: Sequence[PathLike] = (), face_map=None) -> bool:
        """The best face of the `source` image file swapped into every frame file of `frames_dir`.
        `sources`: more photos of the source person; `face_map`: {reference: source} image paths."""
        job = _Job(self, progress, enhance, reference, reference_face, reference_distance, in_place)
        _sources(job, source, sources, face_map)
        return self._run_long(_c.kestrix_swap_dir, (_path(source), _path(frames_dir), _path(output_dir)), job)

    def process_dir(self, frames_dir: PathLike, output_dir: PathLike, mode: Union[str, int], *,
                    scale: int = 2, blend: float = 100, progress: Optional[Progress] = None,
                    in_place: bool = False) -> bool:
        """One frame job ("enhance", "colorize" or "upscale") on every frame file of `frames_dir`."""
        args = (_path(frames_dir), _path(output_dir), _mode(mode), _int32(scale, "scale"), _float32(blend, "blend"))
        return self._run_long(_c.kestrix_process_dir, args, _Job(self, progress, in_place=in_place))

    def swap_video(self, source: PathLike, input: PathLike, output: PathLike, *,
                   enhance: bool = False, reference: Optional[PathLike] = None, reference_face: int = 0,
                   reference_distance: Optional[float] = None, progress: Optional[Progress] = None,
                   in_place: bool = False, sources: Sequence[PathLike] = (), face_map=None) -> bool:
        """The best face of `source` swapped into every frame of the video file `input`;
        `sources` and `face_map` as for swap_dir."""
        job = _Job(self, progress, enhance, reference, reference_face, reference_distance, in_place)
        _sources(job, source, sources, face_map)
        return self._run_long(_c.kestrix_swap_video, (_path(source), _path(input), _path(output)), job)

    def process_video(self, input: PathLike, output: PathLike, mode: Union[str, int], *,
                      scale: int = 2, blend: float = 100, progress: Optional[Progress] = None,
                      in_place: bool = False) -> bool:
        """One frame job on every frame of the video file `input`, sound kept."""
        args = (_path(input), _path(output), _mode(mode), _int32(scale, "scale"), _float32(blend, "blend"))
        return self._run_long(_c.kestrix_process_video, args, _Job(self, progress, in_place=in_place))

    # ---- live jobs: a camera, a stream or a pipe in; a virtual camera, a stream or a window out ----
    def source_face(self, image: np.ndarray, *, channels: Optional[str] = None) -> "SourceFace":
        """The best face of `image`, analysed once for any number of swaps (engine.swap(face, frame))
        and for live jobs; face.set(image) replaces it, also in a running live job."""
        return SourceFace(self, image, self._chan(channels))

    def swap_live(self, source: Union[PathLike, "SourceFace"], input: str, output: str, *,
                  enhance: bool = False, reference: Optional[PathLike] = None, reference_face: int = 0,
                  reference_distance: Optional[float] = None, size: Optional[Sequence[int]] = None,
                  fps: float = 0, timeout: float = 0, stats: Optional[LiveStatsCallback] = None) -> bool:
        """Swaps `source` (an image file or a SourceFace) into the frames of `input` (a device,
        URL, "-" or file) as they arrive, to `output`. `stats(figures)` gets a LiveStats as frames
        go out (False stops). True at the end of the input, False when stopped; Ctrl-C stops."""
        job = _LiveJob(self, stats, size, fps, timeout, enhance, reference, reference_face, reference_distance)
        if isinstance(source, SourceFace):
            return self._run_long(_c.kestrix_swap_live_source, (source._handle(), _path(input), _path(output)), job)
        return self._run_long(_c.kestrix_swap_live, (_path(source), _path(input), _path(output)), job)

    def process_live(self, input: str, output: str, mode: Union[str, int], *, scale: int = 2,
                     blend: float = 100, size: Optional[Sequence[int]] = None, fps: float = 0,
                     timeout: float = 0, stats: Optional[LiveStatsCallback] = None) -> bool:
        """One frame job on the frames of `input` as they arrive, to `output`; as swap_live."""
        args = (_path(input), _path(output), _mode(mode), _int32(scale, "scale"), _float32(blend, "blend"))
        return self._run_long(_c.kestrix_process_live, args, _LiveJob(self, stats, size, fps, timeout))


@dataclass
class LiveStats:
    """A live job's figures: frames received, processed (written) and dropped; rates over the last
    second; latency from arrival to output and the processing of one frame, in milliseconds."""
    received: int
    processed: int
    dropped: int
    failed: int
    elapsed: float
    input_fps: float
    output_fps: float
    latency_p50_ms: float
    latency_p95_ms: float
    latency_max_ms: float
    process_p50_ms: float
    process_p95_ms: float
    width: int
    height: int
    finished: bool


LiveStatsCallback = Callable[[LiveStats], Optional[bool]]


class SourceFace:
    """A source face analysed once; see Engine.source_face. Its handle may be closed while a live
    job runs with it (the job keeps the face to its end)."""

    def __init__(self, engine: Engine, image: np.ndarray, channels: str = "rgb") -> None:
        self._ptr, self._channels = None, channels
        view = _View(image, "source", channels)
        with engine._use() as h:
            self._ptr = _c.kestrix_source_new(h, view.ref)
        self._engine = engine
        if not self._ptr:
            raise _error()

    def set(self, image: np.ndarray) -> None:
        """Replaces the face; a running live job takes it at its next frame."""
        view = _View(image, "source", self._channels)
        with self._engine._use() as h:
            if _c.kestrix_source_set(h, self._handle(), view.ref) != 0:
                raise _error()

    def _handle(self):
        if not self._ptr:
            raise Error("source face is closed", _lib.E_STATE)
        return self._ptr

    def close(self) -> None:
        ptr, self._ptr = getattr(self, "_ptr", None), None
        if ptr and _c is not None:
            _c.kestrix_source_free(ptr)

    def __del__(self) -> None:
        self.close()


class _LiveJob(_Job):
    """A live job's parameters, with its stats callable on the C callback."""

    def __init__(self, engine: Engine, stats: Optional[LiveStatsCallback], size, fps, timeout, *swap) -> None:
        super().__init__(engine, None, *swap)
        self.stats = stats
        if size is not None:
            if len(size) != 2:
                raise ValueError("size: expected (width, height)")
            self.params.width, self.params.height = _int32(size[0], "size"), _int32(size[1], "size")
        self.params.fps, self.params.timeout = _float32(fps, "fps"), _float32(timeout, "timeout")
        self._stats_callback = _lib.LiveStatsFn(self._on_stats)  # alive for the job
        self.params.stats = self._stats_callback

    def _on_stats(self, ptr, user) -> int:
        if self.error is not None or self.stop:
            return 1
        if self.stats is None:
            return 0
        r = ptr.contents
        figures = LiveStats(*(getattr(r, n) for n, _ in _lib.LiveStats._fields_[1:-1]), finished=bool(r.finished))
        try:
            return 1 if self.stats(figures) is False else 0
        except BaseException as exc:  # stops the job; raised again from the job call
            self.error = exc
            return 1


def _mode(mode: Union[str, int]) -> int:
    if isinstance(mode, str):
        if mode not in _MODES:
            raise ValueError(f"mode: expected one of {', '.join(_MODES)}, got {mode!r}")
        return _MODES[mode]
    return _int32(mode, "mode")


@atexit.register
def _at_exit() -> None:
    # Engines still open are released while the interpreter can still take the library's log
    # lines; then the lines go back to standard error.
    for engine in list(_live):
        for step in (engine.cancel, engine.close):
            try:
                step()
            except Exception:
                pass
    _c.kestrix_set_log_callback(_lib.LogFn(), None)
