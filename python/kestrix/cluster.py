"""kestrix jobs on a Dask cluster: one video split into segments over many machines, frame
directories partitioned over the workers, and an image job mapped over many files.

    from distributed import Client
    from kestrix import cluster
    client = Client("tcp://scheduler:8786")
    cluster.swap_video(client, "/shared/models", "/shared/me.jpg", "/shared/film.mp4", "/shared/out.mp4")

Paths name files on a filesystem every worker sees (the usual cluster set-up); the image map
can also take and return the files' bytes through the cluster when there is none. Each worker
process holds one engine per model directory and option set (the `kestrix` worker plugin), so
models load once per worker, not once per task. A segment is written under a temporary name and
renamed, so a task Dask runs again after a lost worker leaves one correct segment.

Command: python3 -m kestrix.cluster swap-video [--scheduler ADDRESS] SOURCE INPUT OUTPUT [options]
"""
from __future__ import annotations

import argparse
import collections
import ctypes
import logging
import os
import shutil
import sys
import threading
import time
import uuid
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

import kestrix

__all__ = ["ClusterError", "KestrixPlugin", "swap_video", "process_video", "swap_dir", "process_dir",
           "map_images", "keyframes", "main"]

log = logging.getLogger("kestrix.cluster")

PathLike = Union[str, "os.PathLike[str]"]
Progress = Callable[[int, int], Optional[bool]]

PLUGIN_NAME = "kestrix"
DEFAULT_SEGMENT_SECONDS = 10.0  # segments per film: enough to share out, few enough to start cheaply
CHUNKS_PER_WORKER = 4           # directory chunks per worker: the last chunk finishes close to the others
CANCEL_POLL_SECONDS = 1.0       # how often a running segment asks whether its job was cancelled
STOP_WAIT_SECONDS = 30.0        # how long a cancel waits for the running tasks before cleaning up
VIDEO_EXTENSIONS = (".mp4", ".mkv", ".mov", ".webm")  # what the join writes
FRAME_EXTENSIONS = (".png", ".jpg", ".jpeg", ".bmp")  # what the directory jobs take
MODES = {"enhance": 0, "colorize": 1, "upscale": 2}
IMAGE_JOBS = ("swap", "enhance", "colorize", "upscale")
LOG_LEVELS = {0: logging.ERROR, 1: logging.WARNING, 2: logging.INFO}
ENGINE_LOADED_LINE = "Initialized with model_dir"  # the library's line when an engine has its models

# ---- the library, with the job parameters of range jobs and the segment functions ----------------
# A handle of its own, so these signatures never meet the package's.

_ProgressFn = kestrix._lib.ProgressFn
_LogFn = kestrix._lib.LogFn


# The job parameters as the package declares them, filled up to their size.
_Job = kestrix._lib.JobParams


class _Option(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("type", ctypes.c_char_p), ("allowed", ctypes.c_char_p),
                ("default_value", ctypes.c_char_p), ("help", ctypes.c_char_p)]


_c = ctypes.CDLL(kestrix._c._name)
_E, _S, _JP = ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(_Job)
for _name, _res, _args in [
        ("kestrix_get_error", _S, []),
        ("kestrix_error_code", ctypes.c_int, []),
        ("kestrix_error_name", _S, [ctypes.c_int]),
        ("kestrix_engine_new", _E, [_S, ctypes.c_void_p]),
        ("kestrix_engine_free", None, [_E]),
        ("kestrix_engine_set_option", ctypes.c_int, [_E, _S, _S]),
        ("kestrix_option_count", ctypes.c_int, []),
        ("kestrix_option_at", ctypes.POINTER(_Option), [ctypes.c_int]),
        ("kestrix_job_params_init_size", None, [_JP, ctypes.c_size_t]),
        ("kestrix_swap_video", ctypes.c_int, [_E, _S, _S, _S, _JP]),
        ("kestrix_process_video", ctypes.c_int, [_E, _S, _S, ctypes.c_int, ctypes.c_int, ctypes.c_float, _JP]),
        ("kestrix_swap_dir", ctypes.c_int, [_E, _S, _S, _S, _JP]),
        ("kestrix_process_dir", ctypes.c_int, [_E, _S, _S, ctypes.c_int, ctypes.c_int, ctypes.c_float, _JP]),
        ("kestrix_swap_file", ctypes.c_int, [_E, _S, _S, _S, _JP]),
        ("kestrix_enhance_file", ctypes.c_int, [_E, _S, _S, _JP]),
        ("kestrix_colorize_file", ctypes.c_int, [_E, _S, _S, ctypes.c_float, _JP]),
        ("kestrix_upscale_file", ctypes.c_int, [_E, _S, _S, ctypes.c_int, ctypes.c_float, _JP]),
        ("kestrix_video_keyframes", ctypes.c_int64, [_S, ctypes.POINTER(ctypes.c_double), ctypes.c_int64]),
        ("kestrix_video_join", ctypes.c_int, [ctypes.POINTER(_S), ctypes.c_int, _S, _S, _JP]),
        ("kestrix_set_log_callback", None, [_LogFn, ctypes.c_void_p])]:
    _fn = getattr(_c, _name)
    _fn.restype, _fn.argtypes = _res, _args


class ClusterError(kestrix.Error):
    """A task failed: the engine's code (KESTRIX_E_*), its name ("argument", ...) and its text."""

    def __init__(self, code: int, name: str, text: str, where: str = "") -> None:
        # The four values as the exception's args: Dask sends it to the client by pickling.
        RuntimeError.__init__(self, code, name, text, where)
        self.code, self.name, self.text, self.where = code, name, text, where

    def __reduce__(self):
        return (type(self), (self.code, self.name, self.text, self.where))

    def __str__(self) -> str:
        return f"{self.where + ': ' if self.where else ''}{self.name} ({self.code}): {self.text}"


def _fail(where: str = "") -> ClusterError:
    code = _c.kestrix_error_code()
    text = (_c.kestrix_get_error() or b"").decode(errors="replace") or "unknown error"
    return ClusterError(code, (_c.kestrix_error_name(code) or b"unknown").decode(), text, where)


def _argument(text: str) -> ClusterError:
    return ClusterError(1, "argument", text)  # KESTRIX_E_ARGUMENT


def _b(p: PathLike) -> bytes:
    return os.fsencode(os.fspath(p))


def option_names() -> List[str]:
    """The engine options of the library's table (the kestrix program's long options)."""
    return [_c.kestrix_option_at(i).contents.name.decode() for i in range(_c.kestrix_option_count())]


def _options_key(options: Optional[Dict[str, object]]) -> Tuple[Tuple[str, str], ...]:
    known = set(option_names())
    items = []
    for name, value in sorted((options or {}).items()):
        name = name.replace("_", "-")
        if name not in known:
            raise _argument(f"unknown engine option {name!r} (known: {', '.join(sorted(known))})")
        if isinstance(value, (list, tuple)):
            value = ",".join(str(v) for v in value)
        items.append((name, str(value)))
    return tuple(items)


# ---- the worker side ---------------------------------------------------------------------------------

class KestrixPlugin:
    """Dask worker plugin: the engines of one worker process, one per (model dir, options), and
    the library's lines routed to logging ("kestrix") with the engine loads kept for inspection."""

    name = PLUGIN_NAME

    def __init__(self) -> None:
        self.engines: Dict[tuple, int] = {}
        self.loads: List[str] = []  # the library's engine-load lines seen by this process
        self.lock = threading.Lock()
        self._log_fn = None

    # Sent to the workers empty: engines, locks and callbacks are each process's own.
    def __getstate__(self) -> dict:
        return {}

    def __setstate__(self, state: dict) -> None:
        self.__init__()

    def setup(self, worker=None) -> None:
        lib_log = logging.getLogger("kestrix")
        loads = collections.deque(maxlen=1000)
        self.loads = loads

        def on_line(level: int, line: bytes, user) -> None:
            text = line.decode(errors="replace")
            if ENGINE_LOADED_LINE in text:
                loads.append(text)
            lib_log.log(LOG_LEVELS.get(level, logging.INFO), "%s", text)

        self._log_fn = _LogFn(on_line)
        _c.kestrix_set_log_callback(self._log_fn, None)

    def teardown(self, worker=None) -> None:
        # Back to the package's routing of the lines (standard error when it has none).
        _c.kestrix_set_log_callback(getattr(kestrix, "_log_callback", None) or _LogFn(), None)
        with self.lock:
            for handle in self.engines.values():
                _c.kestrix_engine_free(handle)
            self.engines.clear()

    def engine(self, model_dir: str, options: Tuple[Tuple[str, str], ...]) -> int:
        key = (os.path.abspath(model_dir), options)
        with self.lock:
            handle = self.engines.get(key)
            if handle:
                return handle
            if not os.path.isdir(model_dir):
                raise ClusterError(2, "not_found", f"models directory {model_dir} does not exist on this worker")
            handle = _c.kestrix_engine_new(_b(model_dir), None)
            if not handle:
                raise _fail("engine")
            for name, value in options:
                if _c.kestrix_engine_set_option(handle, name.encode(), value.encode()) != 0:
                    err = _fail(f"option {name}")
                    _c.kestrix_engine_free(handle)
                    raise err
            self.engines[key] = handle
            return handle


def _plugin() -> KestrixPlugin:
    """This process's plugin: the worker's when running under Dask, else one of the process."""
    try:
        from distributed import get_worker
        plugin = get_worker().plugins.get(PLUGIN_NAME)
        if plugin is not None:
            return plugin
    except ValueError:
        pass
    global _LOCAL_PLUGIN
    if _LOCAL_PLUGIN is None:
        _LOCAL_PLUGIN = KestrixPlugin()
    return _LOCAL_PLUGIN


_LOCAL_PLUGIN: Optional[KestrixPlugin] = None


def _cancel_poller(event_name: Optional[str]):
    """A progress callback that cancels the running job once the client set the job's event."""
    if not event_name:
        return _ProgressFn()
    from distributed import Event
    event = Event(event_name)
    last = [0.0]

    def poll(done, total, user) -> int:
        now = time.monotonic()
        if now - last[0] < CANCEL_POLL_SECONDS:
            return 0
        last[0] = now
        try:
            return 1 if event.is_set() else 0
        except Exception:  # the scheduler is unreachable: the task is lost anyway
            return 0

    return _ProgressFn(poll)


def _is_set(event_name: Optional[str]) -> bool:
    if not event_name:
        return False
    from distributed import Event
    try:
        return Event(event_name).is_set()
    except Exception:
        return False


def _job_params(request: dict, cancel_event: Optional[str]) -> Tuple[_Job, object]:
    job = _Job()
    _c.kestrix_job_params_init_size(ctypes.byref(job), ctypes.sizeof(job))
    job.enhance = int(bool(request.get("enhance")))
    ref = request.get("reference")
    job.reference_path = _b(ref) if ref else None
    job.reference_face = int(request.get("reference_face", 0))
    job.reference_distance = float(request.get("reference_distance") or 0)
    poll = _cancel_poller(cancel_event)
    job.progress = poll
    return job, poll


def _replace_into(temp: str, final: str) -> None:
    """The finished file under its name; a run of the same task that got there first is replaced
    by an equal file, so whichever finishes last leaves one correct result."""
    os.replace(temp, final)


def _video_task(model_dir: str, options, request: dict, input: str, segment: str, start: float, end: float,
                cancel_event: Optional[str] = None) -> Tuple[str, float]:
    """One segment: the frames of [start, end) seconds of `input`, video only, original timestamps."""
    t0 = time.monotonic()
    engine = _plugin().engine(model_dir, options)
    job, keep = _job_params(request, cancel_event)
    job.segment = 1
    job.start_seconds, job.end_seconds = start, end
    base, ext = os.path.splitext(segment)
    temp = f"{base}.{uuid.uuid4().hex[:12]}.tmp{ext}"
    if request["kind"] == "swap":
        rc = _c.kestrix_swap_video(engine, _b(request["source"]), _b(input), _b(temp), ctypes.byref(job))
    else:
        rc = _c.kestrix_process_video(engine, _b(input), _b(temp), MODES[request["mode"]], int(request["scale"]),
                                      float(request["blend"]), ctypes.byref(job))
    del keep
    if rc < 0:
        raise _fail(f"segment {start:.3f}..{end if end > 0 else 'end'} s of {input}")
    if rc == 1:
        _remove(temp)
        raise ClusterError(10, "cancelled", f"segment {start:.3f} s of {input} cancelled")
    if not os.path.isdir(os.path.dirname(segment) or ".") or _is_set(cancel_event):  # cancelled meanwhile
        _remove(temp)
        raise ClusterError(10, "cancelled", f"segment {start:.3f} s of {input}: its job is gone")
    _replace_into(temp, segment)
    return segment, time.monotonic() - t0


def _plan_task(input: str, output: str, segment_seconds: float, start: float = 0.0, end: float = 0.0) -> List[float]:
    """Segment start times from `start` on: keyframes at least `segment_seconds` apart, before
    `end` (0: the end). A file without an index is one segment from `start` (the range job seeks
    to the keyframe before its start)."""
    if not os.path.isfile(input):
        raise ClusterError(2, "not_found", f"Video file not found: {input}")
    if os.path.exists(output) and os.path.samefile(input, output):
        raise _argument(f"the output {output} is the input")
    count = _c.kestrix_video_keyframes(_b(input), None, 0)
    if count < 0:
        if _c.kestrix_error_code() != 4:  # KESTRIX_E_FORMAT: no index, else a real failure
            raise _fail(input)
        return [start]
    keys = (ctypes.c_double * count)()
    _c.kestrix_video_keyframes(_b(input), keys, count)
    starts: List[float] = [start]
    for t in keys:
        if end > 0 and t >= end:
            break
        if t - starts[-1] >= segment_seconds - 1e-6:
            starts.append(float(t))
    return starts


def _join_task(segments: Sequence[str], original: str, output: str, workdir: str, start: float = 0.0,
               end: float = 0.0) -> str:
    names = (ctypes.c_char_p * len(segments))(*[_b(s) for s in segments])
    job = _Job()
    _c.kestrix_job_params_init_size(ctypes.byref(job), ctypes.sizeof(job))
    job.start_seconds, job.end_seconds = start, end  # a trimmed job: its sound cut to match
    if _c.kestrix_video_join(names, len(segments), _b(original), _b(output), ctypes.byref(job)) != 0:
        raise _fail(f"join into {output}")
    shutil.rmtree(workdir, ignore_errors=True)
    return output


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _cleanup_task(workdir: str) -> None:
    shutil.rmtree(workdir, ignore_errors=True)


def _frame_names(frames_dir: str) -> List[str]:
    names = [n for n in os.listdir(frames_dir) if n.lower().endswith(FRAME_EXTENSIONS)]
    return sorted(names, key=os.fsencode)  # the library's byte order


def _dir_plan_task(frames_dir: str, output_dir: str) -> List[str]:
    if not os.path.isdir(frames_dir):
        raise ClusterError(2, "not_found", f"Cannot list frames directory: {frames_dir}")
    os.makedirs(output_dir, exist_ok=True)
    if os.path.samefile(frames_dir, output_dir):
        raise _argument(f"the output directory {output_dir} is the frames directory")
    names = _frame_names(frames_dir)
    if not names:
        raise ClusterError(2, "not_found", f"No frames (.png, .jpg, .jpeg, .bmp) in {frames_dir}")
    return names


def _dir_task(model_dir: str, options, request: dict, frames_dir: str, names: Sequence[str], output_dir: str,
              workdir: str, cancel_event: Optional[str] = None) -> int:
    """One chunk of a directory job: its frames linked into a private directory, processed by
    the library's directory job, the results renamed into `output_dir`."""
    engine = _plugin().engine(model_dir, options)
    chunk = os.path.join(workdir, uuid.uuid4().hex[:12])
    src, dst = os.path.join(chunk, "in"), os.path.join(chunk, "out")
    os.makedirs(src)
    os.makedirs(dst)
    try:
        for n in names:
            os.symlink(os.path.abspath(os.path.join(frames_dir, n)), os.path.join(src, n))
        job, keep = _job_params(request, cancel_event)
        if request["kind"] == "swap":
            rc = _c.kestrix_swap_dir(engine, _b(request["source"]), _b(src), _b(dst), ctypes.byref(job))
        else:
            rc = _c.kestrix_process_dir(engine, _b(src), _b(dst), MODES[request["mode"]], int(request["scale"]),
                                        float(request["blend"]), ctypes.byref(job))
        del keep
        if rc < 0:
            raise _fail(f"frames {names[0]}..{names[-1]} of {frames_dir}")
        if rc == 1:
            raise ClusterError(10, "cancelled", f"frames {names[0]}..{names[-1]} cancelled")
        for n in names:
            _replace_into(os.path.join(dst, n), os.path.join(output_dir, n))
        return len(names)
    finally:
        shutil.rmtree(chunk, ignore_errors=True)


def _image_task(model_dir: str, options, request: dict, input, output: Optional[str], suffix: str):
    """One image job: file to file, or bytes to bytes through a scratch directory of the worker."""
    import tempfile
    engine = _plugin().engine(model_dir, options)
    scratch = None
    try:
        if isinstance(input, (bytes, bytearray)):
            scratch = tempfile.mkdtemp(prefix="kestrix-")
            in_path = os.path.join(scratch, "in" + request.get("input_suffix", ".png"))
            with open(in_path, "wb") as f:
                f.write(input)
            out_path = os.path.join(scratch, "out" + suffix)
        else:
            in_path, out_path = os.fspath(input), os.fspath(output)
        job, keep = _job_params(request, None)
        kind = request["kind"]
        if kind == "swap":
            rc = _c.kestrix_swap_file(engine, _b(request["source"]), _b(in_path), _b(out_path), ctypes.byref(job))
        elif kind == "enhance":
            rc = _c.kestrix_enhance_file(engine, _b(in_path), _b(out_path), ctypes.byref(job))
        elif kind == "colorize":
            rc = _c.kestrix_colorize_file(engine, _b(in_path), _b(out_path), float(request["blend"]), ctypes.byref(job))
        else:
            rc = _c.kestrix_upscale_file(engine, _b(in_path), _b(out_path), int(request["scale"]),
                                         float(request["blend"]), ctypes.byref(job))
        del keep
        if rc != 0:
            raise _fail(in_path if scratch is None else "image bytes")
        if scratch is None:
            return out_path
        with open(out_path, "rb") as f:
            return f.read()
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)


# ---- the client side ---------------------------------------------------------------------------------

def _has_plugin(dask_scheduler=None) -> bool:
    return PLUGIN_NAME in dask_scheduler.worker_plugins


def _register(client) -> None:
    """The worker plugin on every worker, present and future. Registered once per cluster:
    registering again would replace it and drop every worker's loaded engines."""
    if not client.run_on_scheduler(_has_plugin):
        client.register_worker_plugin(KestrixPlugin(), name=PLUGIN_NAME)


def _swap_request(source, enhance, reference, reference_face, reference_distance) -> dict:
    return {"kind": "swap", "source": os.fspath(source), "enhance": bool(enhance),
            "reference": os.fspath(reference) if reference else None, "reference_face": int(reference_face),
            "reference_distance": reference_distance}


def _frames_request(mode, scale, blend) -> dict:
    if mode not in MODES:
        raise _argument(f"mode: expected one of {', '.join(MODES)}, got {mode!r}")
    return {"kind": "frames", "mode": mode, "scale": int(scale), "blend": float(blend)}


class _Cancelled(Exception):
    """The progress callable returned False."""


def _executing(prefix: str, dask_worker=None) -> List[str]:
    """The keys starting with `prefix` that this worker is running now."""
    state = getattr(dask_worker, "state", dask_worker)
    keys = [getattr(ts, "key", ts) for ts in getattr(state, "executing", ())]
    return [k for k in keys if isinstance(k, str) and k.startswith(prefix)]


def _stop(client, futures, event, prefix: str, on_cancel: Callable[[], None]) -> None:
    """Cancels the futures, tells the running tasks to stop, waits for them, then cleans up, so
    no task can leave a file behind after the cleanup."""
    if event is not None:
        try:
            event.set()
        except Exception:
            pass
    client.cancel(futures)
    deadline = time.monotonic() + STOP_WAIT_SECONDS
    while time.monotonic() < deadline:
        try:
            if not any(client.run(_executing, prefix).values()):
                break
        except Exception:
            break
        time.sleep(0.1)
    on_cancel()


def _gather(client, futures, progress: Optional[Progress], on_cancel: Callable[[], None], event,
            prefix: str = "") -> Optional[list]:
    """Results of `futures` in their order, `progress(done, total)` as each finishes; None when
    the progress returned False. That, Ctrl-C or a failure cancels the rest and cleans up."""
    from distributed import as_completed
    results = {}
    total = len(futures)
    index = {f.key: i for i, f in enumerate(futures)}
    try:
        for future in as_completed(futures):
            if future.status == "error":
                raise future.exception()
            results[index[future.key]] = future.result()
            if progress is not None and progress(len(results), total) is False:
                raise _Cancelled()
    except _Cancelled:
        _stop(client, futures, event, prefix, on_cancel)
        return None
    except BaseException:
        _stop(client, futures, event, prefix, on_cancel)
        raise
    return [results[i] for i in range(total)]


def _video_job(client, model_dir, request, input, output, options, segment_seconds, progress, start, end) -> bool:
    from distributed import Event
    input, output, model_dir = os.fspath(input), os.fspath(output), os.fspath(model_dir)
    if segment_seconds is None:
        segment_seconds = DEFAULT_SEGMENT_SECONDS
    if not segment_seconds > 0:
        raise _argument(f"segment_seconds must be above 0, got {segment_seconds}")
    if os.path.splitext(output)[1].lower() not in VIDEO_EXTENSIONS:
        raise _argument(f"Unsupported video output extension: {output} (use .mp4, .mkv, .mov or .webm)")
    start, end = float(start or 0), float(end or 0)
    if start < 0 or (end > 0 and end <= start):
        raise _argument(f"the range {start:g}..{end:g} s is empty or negative")
    opts = _options_key(options)
    _register(client)
    starts = client.submit(_plan_task, input, output, float(segment_seconds), start, end, pure=False).result()
    out_dir, out_name = os.path.split(os.path.abspath(output))
    token = uuid.uuid4().hex[:12]
    workdir = os.path.join(out_dir, f".{out_name}.kestrix-{token}")
    # Created from the client: the output's directory must be the shared one.
    client.submit(os.makedirs, workdir, pure=False).result()
    ext = os.path.splitext(output)[1].lower()
    seg_ext = ".webm" if ext == ".webm" else ".mp4"  # the output's encoder, in a container that takes it
    event_name = f"kestrix-cancel-{token}"
    event = Event(event_name, client=client)
    futures = []
    for i, at in enumerate(starts):
        stop = starts[i + 1] if i + 1 < len(starts) else end
        segment = os.path.join(workdir, f"segment-{i:05d}{seg_ext}")
        futures.append(client.submit(_video_task, model_dir, opts, request, input, segment, at, stop, event_name,
                                     key=f"kestrix-segment-{token}-{i:05d}", retries=0))
    cleanup = lambda: client.submit(_cleanup_task, workdir, pure=False).result()
    log.info("%s: %d segments on %d workers", input, len(futures), len(client.scheduler_info()["workers"]))
    results = _gather(client, futures, progress, cleanup, event, f"kestrix-segment-{token}")
    if results is None:
        return False
    segments = [r[0] for r in results]
    try:
        client.submit(_join_task, segments, input, output, workdir, start, end, pure=False).result()
    except BaseException:
        cleanup()
        raise
    return True


def swap_video(client, model_dir: PathLike, source: PathLike, input: PathLike, output: PathLike, *,
               enhance: bool = False, reference: Optional[PathLike] = None, reference_face: int = 0,
               reference_distance: Optional[float] = None, options: Optional[Dict[str, object]] = None,
               segment_seconds: Optional[float] = None, start: Optional[float] = None,
               end: Optional[float] = None, progress: Optional[Progress] = None) -> bool:
    """The best face of `source` swapped into every frame of the video `input`, in segments of
    about `segment_seconds` (split at keyframes) over the cluster's workers, joined into `output`
    with the input's sound. `start` / `end` (seconds) trim the job as the kestrix program's
    --start / --end do. `options` are engine options by name ({"detector": "yunet"}).
    `progress(done, total)` counts finished segments; returning False cancels (False returned, the
    segments removed). True when done;
    a failed task raises ClusterError with the engine's code and text, and no output is written."""
    request = _swap_request(source, enhance, reference, reference_face, reference_distance)
    return _video_job(client, model_dir, request, input, output, options, segment_seconds, progress, start, end)


def process_video(client, model_dir: PathLike, input: PathLike, output: PathLike, mode: str, *,
                  scale: int = 2, blend: float = 100, options: Optional[Dict[str, object]] = None,
                  segment_seconds: Optional[float] = None, start: Optional[float] = None,
                  end: Optional[float] = None, progress: Optional[Progress] = None) -> bool:
    """One frame job ("enhance", "colorize", "upscale") on every frame of `input`, as swap_video."""
    return _video_job(client, model_dir, _frames_request(mode, scale, blend), input, output, options,
                      segment_seconds, progress, start, end)


def _dir_job(client, model_dir, request, frames_dir, output_dir, options, chunk_size, progress) -> int:
    from distributed import Event
    frames_dir, output_dir, model_dir = os.fspath(frames_dir), os.fspath(output_dir), os.fspath(model_dir)
    opts = _options_key(options)
    _register(client)
    names = client.submit(_dir_plan_task, frames_dir, output_dir, pure=False).result()
    workers = max(1, len(client.scheduler_info()["workers"]))
    if chunk_size is None:
        chunk_size = max(1, -(-len(names) // (workers * CHUNKS_PER_WORKER)))
    token = uuid.uuid4().hex[:12]
    workdir = os.path.join(os.path.abspath(output_dir), f".kestrix-{token}")
    client.submit(os.makedirs, workdir, pure=False).result()
    event_name = f"kestrix-cancel-{token}"
    event = Event(event_name, client=client)
    chunks = [names[i:i + chunk_size] for i in range(0, len(names), chunk_size)]
    futures = [client.submit(_dir_task, model_dir, opts, request, frames_dir, chunk, output_dir, workdir, event_name,
                             key=f"kestrix-frames-{token}-{i:05d}") for i, chunk in enumerate(chunks)]
    cleanup = lambda: client.submit(_cleanup_task, workdir, pure=False).result()
    counts = _gather(client, futures, progress, cleanup, event, f"kestrix-frames-{token}")
    if counts is None:
        return None
    cleanup()
    return sum(counts)


def swap_dir(client, model_dir: PathLike, source: PathLike, frames_dir: PathLike, output_dir: PathLike, *,
             enhance: bool = False, reference: Optional[PathLike] = None, reference_face: int = 0,
             reference_distance: Optional[float] = None, options: Optional[Dict[str, object]] = None,
             chunk_size: Optional[int] = None, progress: Optional[Progress] = None) -> int:
    """The best face of `source` swapped into every frame file of `frames_dir`, the frames shared
    out over the workers in chunks; each result written into `output_dir` under its frame's name
    (the one-machine job's bytes). Returns the frame count (None when the progress cancelled).
    `progress` counts finished chunks."""
    request = _swap_request(source, enhance, reference, reference_face, reference_distance)
    return _dir_job(client, model_dir, request, frames_dir, output_dir, options, chunk_size, progress)


def process_dir(client, model_dir: PathLike, frames_dir: PathLike, output_dir: PathLike, mode: str, *,
                scale: int = 2, blend: float = 100, options: Optional[Dict[str, object]] = None,
                chunk_size: Optional[int] = None, progress: Optional[Progress] = None) -> int:
    """One frame job on every frame file of `frames_dir`, as swap_dir."""
    return _dir_job(client, model_dir, _frames_request(mode, scale, blend), frames_dir, output_dir, options,
                    chunk_size, progress)


def map_images(client, model_dir: PathLike, job: str, inputs: Sequence[Union[PathLike, bytes]],
               outputs: Optional[Sequence[PathLike]] = None, *, source: Optional[PathLike] = None,
               scale: int = 2, blend: float = 100, enhance: bool = False,
               options: Optional[Dict[str, object]] = None, suffix: str = ".png", input_suffix: str = ".png",
               progress: Optional[Progress] = None) -> list:
    """An image job ("swap" with `source`, "enhance", "colorize", "upscale") on many images: paths
    in and `outputs` paths out on shared storage, or the files' bytes in and out through the
    cluster (`outputs` None; `suffix` picks the output format, `input_suffix` names the input's).
    Returns the outputs in order: paths, or bytes."""
    if job not in IMAGE_JOBS:
        raise _argument(f"job: expected one of {', '.join(IMAGE_JOBS)}, got {job!r}")
    if job == "swap" and source is None:
        raise _argument("job 'swap' needs a source image")
    by_bytes = outputs is None
    if not by_bytes and len(outputs) != len(inputs):
        raise _argument(f"{len(inputs)} inputs but {len(outputs)} outputs")
    if by_bytes and not all(isinstance(i, (bytes, bytearray)) for i in inputs):
        raise _argument("without outputs the inputs are the images' bytes")
    request = {"kind": job, "source": os.fspath(source) if source is not None else None, "scale": int(scale),
            "blend": float(blend), "enhance": bool(enhance), "input_suffix": input_suffix}
    if job == "swap" and by_bytes:
        raise _argument("a swap through the cluster's bytes needs the source on shared storage; give outputs")
    opts = _options_key(options)
    _register(client)
    futures = [client.submit(_image_task, os.fspath(model_dir), opts, request,
                             data if by_bytes else os.fspath(data), None if by_bytes else os.fspath(outputs[i]),
                             suffix, pure=False)
               for i, data in enumerate(inputs)]
    return _gather(client, futures, progress, lambda: None, None, "_image_task")


def keyframes(path: PathLike) -> List[float]:
    """The keyframe times of a video file, seconds from its start, from its index."""
    count = _c.kestrix_video_keyframes(_b(path), None, 0)
    if count < 0:
        raise _fail(os.fspath(path))
    out = (ctypes.c_double * count)()
    _c.kestrix_video_keyframes(_b(path), out, count)
    return list(out)


# ---- the command -------------------------------------------------------------------------------------

def _local_client(workers: Optional[int]):
    from distributed import Client, LocalCluster
    cores = len(os.sched_getaffinity(0))
    n = workers or max(1, min(4, cores))
    cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=None)
    return Client(cluster), cluster, max(1, cores // n)


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python3 -m kestrix.cluster",
                                description="kestrix jobs on a Dask cluster (a local one of this machine's cores "
                                            "without --scheduler).")
    sub = p.add_subparsers(dest="command", required=True)
    commands = {
        "swap-video": ("SOURCE INPUT OUTPUT", "swap the face of SOURCE into every frame of a video file"),
        "frames-video": ("INPUT OUTPUT", "enhance, colorize or upscale every frame of a video file"),
        "swap-dir": ("SOURCE FRAMES_DIR OUT_DIR", "swap the face of SOURCE into every frame of a directory"),
        "frames-dir": ("FRAMES_DIR OUT_DIR", "enhance, colorize or upscale every frame of a directory"),
    }
    for name, (args, help_text) in commands.items():
        c = sub.add_parser(name, help=help_text, description=help_text)
        for a in args.split():
            c.add_argument(a.lower())
        c.add_argument("--scheduler", metavar="ADDRESS", help="the Dask scheduler (default: a local cluster)")
        c.add_argument("--workers", type=int, help="local cluster: worker processes (default min(4, cores))")
        c.add_argument("--models", default=os.environ.get("KESTRIX_MODELS", "models"),
                       help="model directory, seen by every worker (default $KESTRIX_MODELS, then ./models)")
        if name.startswith("swap"):
            c.add_argument("--enhance", action="store_true", help="also restore the swapped faces")
            c.add_argument("--reference", metavar="IMG", help="swap only into faces like a face of IMG")
            c.add_argument("--reference-position", type=int, default=0, metavar="N", help="which face of IMG")
        else:
            c.add_argument("--mode", required=True, choices=list(MODES), help="the frame job")
            c.add_argument("--scale", type=int, default=2, help="upscale factor: 2 | 4 (default 2)")
            c.add_argument("--blend", type=float, default=100, help="share of the processed frame, percent")
        if name.endswith("video"):
            c.add_argument("--segment-seconds", type=float, default=DEFAULT_SEGMENT_SECONDS,
                           help=f"length of a segment, split at keyframes (default {DEFAULT_SEGMENT_SECONDS:g})")
            c.add_argument("--start", type=float, metavar="SECONDS", help="only from this time of the video")
            c.add_argument("--end", type=float, metavar="SECONDS", help="only up to this time of the video")
        else:
            c.add_argument("--chunk-size", type=int, help="frames per task (default: four chunks per worker)")
        c.add_argument("-q", "--quiet", action="store_true", help="no progress lines")
        for i in range(_c.kestrix_option_count()):
            o = _c.kestrix_option_at(i).contents
            if o.name.decode() == "reference-distance" and not name.startswith("swap"):
                continue
            c.add_argument("--" + o.name.decode(), dest="opt_" + o.name.decode().replace("-", "_"),
                           metavar=o.type.decode().upper(),
                           help=f"{o.help.decode()}, {o.allowed.decode()} (default {o.default_value.decode() or 'none'})")
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    options = {k[4:].replace("_", "-"): v for k, v in vars(args).items() if k.startswith("opt_") and v is not None}
    ref_distance = options.pop("reference-distance", None)
    cluster = None
    if args.scheduler:
        from distributed import Client
        client = Client(args.scheduler)
    else:
        client, cluster, threads = _local_client(args.workers)
        options.setdefault("threads", str(threads))
    started = time.monotonic()

    def progress(done: int, total: int) -> None:
        if not args.quiet:
            print(f"kestrix.cluster: {done}/{total} {unit} done, {time.monotonic() - started:.1f} s",
                  file=sys.stderr, flush=True)

    unit = "segments" if args.command.endswith("video") else "chunks"
    try:
        if args.command.startswith("swap"):
            swap_kw = dict(enhance=args.enhance, reference=args.reference, reference_face=args.reference_position,
                           reference_distance=float(ref_distance) if ref_distance else None, options=options,
                           progress=progress)
            if args.command == "swap-video":
                swap_video(client, args.models, args.source, args.input, args.output,
                           segment_seconds=args.segment_seconds, start=args.start, end=args.end, **swap_kw)
                done_line = f"written to {args.output}"
            else:
                n = swap_dir(client, args.models, args.source, args.frames_dir, args.out_dir,
                             chunk_size=args.chunk_size, **swap_kw)
                done_line = f"{n} frames written to {args.out_dir}"
        else:
            frames_kw = dict(scale=args.scale, blend=args.blend, options=options, progress=progress)
            if args.command == "frames-video":
                process_video(client, args.models, args.input, args.output, args.mode,
                              segment_seconds=args.segment_seconds, start=args.start, end=args.end, **frames_kw)
                done_line = f"written to {args.output}"
            else:
                n = process_dir(client, args.models, args.frames_dir, args.out_dir, args.mode,
                                chunk_size=args.chunk_size, **frames_kw)
                done_line = f"{n} frames written to {args.out_dir}"
        if not args.quiet:
            print(f"kestrix.cluster: {done_line} in {time.monotonic() - started:.1f} s", file=sys.stderr)
        return 0
    except ClusterError as exc:
        print(f"kestrix.cluster: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("kestrix.cluster: cancelled", file=sys.stderr)
        return 130
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    # Run from the package's module, so the tasks reach the workers by name, not by value.
    from kestrix import cluster as _module
    sys.exit(_module.main())
