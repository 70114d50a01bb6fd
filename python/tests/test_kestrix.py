"""The Python package against the C library on the demo stand-in models.

KESTRIX_DEMO_MODELS names the demo model directory (scripts/test.sh sets it); the package finds
its library by itself (bundled by the install, or the source tree's build/).
"""
import ctypes
import logging
import os
import pickle
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import kestrix
from kestrix import _lib

MODELS = os.environ.get("KESTRIX_DEMO_MODELS", "")
pytestmark = pytest.mark.skipif(not Path(MODELS, "scrfd_2.5g.onnx").exists(),
                                reason="KESTRIX_DEMO_MODELS does not name the demo model set")

C = kestrix._c
for name, restype, argtypes in [
        ("kestrix_init", ctypes.c_int, [ctypes.c_char_p]),
        ("kestrix_shutdown", None, []),
        ("face_swap", ctypes.c_int, [ctypes.c_char_p] * 3),
        ("face_enhance", ctypes.c_int, [ctypes.c_char_p] * 2),
        ("frame_colorize", ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_float]),
        ("frame_upscale", ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_float])]:
    getattr(C, name).restype, getattr(C, name).argtypes = restype, argtypes


def frame(shift=0, w=160, h=120):
    """A textured frame with a face-like patch the demo detector finds."""
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([(x * 7 + y * 3 + c * 50 + shift) % 256 for c in range(3)], axis=-1).astype(np.uint8)
    face = (x > 50 + shift) & (x < 110 + shift) & (y > 30) & (y < 100)
    img[face] = np.stack([120 + (x[face] & 15), 120 + (x[face] & 15), np.full(face.sum(), 230)], axis=-1)
    return np.ascontiguousarray(img)


def save(tmp_path, name, array):
    view = kestrix._image_view(array, name)
    path = str(tmp_path / name).encode()
    assert C.kx_image_save(ctypes.byref(view), path) == 0
    return path


def load(path):
    ptr = C.kx_image_load(path)
    assert ptr
    return kestrix._take_image(ptr).copy()


@pytest.fixture(scope="module")
def engine():
    with kestrix.Engine(MODELS) as e:
        yield e


@pytest.fixture(scope="module")
def default_engine():
    assert C.kestrix_init(MODELS.encode()) == 0
    yield
    C.kestrix_shutdown()


def test_version_is_the_librarys():
    assert kestrix.__version__ == C.kestrix_version().decode()
    assert kestrix.__version__.count(".") == 2


def test_every_job_matches_the_file_job(engine, default_engine, tmp_path):
    src, tgt = frame(0), frame(12)
    before = (src.copy(), tgt.copy())
    s, t = save(tmp_path, "s.png", src), save(tmp_path, "t.png", tgt)
    cases = [
        ("swap", lambda: engine.swap(src, tgt), lambda o: C.face_swap(s, t, o)),
        ("enhance", lambda: engine.enhance(tgt), lambda o: C.face_enhance(t, o)),
        ("colorize", lambda: engine.colorize(tgt, blend=60), lambda o: C.frame_colorize(t, o, 60)),
        ("upscale", lambda: engine.upscale(tgt, scale=2, blend=100), lambda o: C.frame_upscale(t, o, 2, 100)),
    ]
    for name, in_memory, file_job in cases:
        out = str(tmp_path / f"{name}.png").encode()
        assert file_job(out) == 0, C.kestrix_get_error()
        got = in_memory()
        assert got.dtype == np.uint8 and got.flags.c_contiguous
        np.testing.assert_array_equal(got, load(out), err_msg=name)
    np.testing.assert_array_equal(src, before[0])  # inputs untouched
    np.testing.assert_array_equal(tgt, before[1])
    assert engine.upscale(tgt, scale=2).shape == (240, 320, 3)
    assert not np.array_equal(engine.blend(src, tgt), engine.swap(src, tgt))


def test_detect_gives_faces_as_arrays(engine):
    faces = engine.detect(frame(0))
    assert len(faces) >= 1
    f = faces[0]
    assert f.box.shape == (4,) and f.kps.shape == (5, 2) and 0 < f.score <= 1
    assert f.box[0] < 80 < f.box[2]
    assert f.embedding is not None and f.embedding.shape == (512,)
    assert engine.detect(np.zeros((50, 50, 3), np.uint8)) == []


@pytest.mark.parametrize("bad, why", [
    (np.zeros((10, 10), np.uint8), "shape"),
    (np.zeros((10, 10, 4), np.uint8), "shape"),
    (np.zeros((10, 10, 3), np.float32), "dtype"),
    (np.zeros((10, 20, 3), np.uint8)[:, ::2], "contiguous"),
    ([[1, 2, 3]], "numpy array"),
])
def test_wrong_arrays_raise_before_the_library_is_called(engine, bad, why):
    with pytest.raises(ValueError, match=why):
        engine.colorize(bad)


def test_failures_raise_the_engines_text_and_code(engine, tmp_path):
    closed = kestrix.Engine(MODELS, lite=True)
    closed.close()
    cases = [
        (lambda: engine.swap(np.zeros((40, 40, 3), np.uint8), frame()), "No face detected in source image", "no_face"),
        (lambda: engine.upscale(frame(), scale=3), "Unsupported scale: 3", "argument"),
        (lambda: kestrix.Engine(tmp_path), "No face detector model found", "model"),
        (lambda: engine.swap_file(tmp_path / "none.png", tmp_path / "t.png", tmp_path / "o.png"), "not found",
         "not_found"),
        (lambda: closed.colorize(frame()), "engine is closed", "state"),
    ]
    for call, text, name in cases:
        with pytest.raises(kestrix.Error, match=text) as err:
            call()
        assert err.value.name == name, text
        assert C.kestrix_error_name(err.value.code).decode() == name
        again = pickle.loads(pickle.dumps(err.value))  # as a worker process hands it back
        assert (str(again), again.code, again.name) == (str(err.value), err.value.code, name)


def test_two_engines_keep_their_own_settings(engine):
    with kestrix.Engine(MODELS, score=1.0, lite=True) as strict:
        assert strict.detect(frame()) == []
        assert len(engine.detect(frame())) >= 1
        with pytest.raises(kestrix.Error, match="Face swap is not available"):
            strict.swap(frame(), frame(5))
    with pytest.raises(kestrix.Error, match="closed"):
        strict.colorize(frame())


def test_directory_jobs_feed_progress_and_can_be_cancelled(engine, tmp_path):
    frames, out = tmp_path / "frames", tmp_path / "out"
    frames.mkdir()
    out.mkdir()
    for i in range(8):
        save(frames, f"f{i:03d}.png", frame(i))
    seen = []
    assert engine.process_dir(frames, out, "colorize", blend=80, progress=lambda d, t: seen.append((d, t)))
    assert seen[-1] == (8, 8)
    assert all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))
    assert sorted(p.name for p in out.iterdir()) == [f"f{i:03d}.png" for i in range(8)]
    source = save(tmp_path, "source.png", frame(3))
    assert engine.swap_dir(source.decode(), frames, out)
    # Several source photos, and a face map whose one reference is a frame's own face.
    other = save(tmp_path, "other.png", frame(5))
    assert engine.swap_dir(source.decode(), frames, out, sources=[other.decode()])
    assert engine.swap_dir(source.decode(), frames, out, face_map={save(frames, "f000.png", frame(0)).decode(): other.decode()})
    with pytest.raises(Exception, match="other2.png"):
        engine.swap_dir(source.decode(), frames, out, sources=[str(tmp_path / "other2.png")])
    # A progress callable that returns False cancels the job (enough frames that it is still
    # running at the first report).
    many = tmp_path / "many"
    many.mkdir()
    for i in range(40):
        save(many, f"m{i:03d}.png", frame(i % 7, w=320, h=240))
    seen.clear()
    stop = lambda d, t: seen.append(d) or False
    assert engine.process_dir(many, out, "upscale", scale=4, progress=stop) is False
    assert 0 <= seen[0] < 40
    with pytest.raises(ValueError, match="mode"):
        engine.process_dir(frames, out, "sharpen")


def test_jobs_from_several_threads(engine):
    imgs = [frame(i) for i in range(4)]
    alone = [engine.colorize(im, 50) for im in imgs]
    together = [None] * 4

    def work(i):
        together[i] = engine.colorize(imgs[i], 50)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(alone, together):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("places, written_for, why", [
    (["/nowhere/libdravona-kestrix-inference.so"], _lib.WRITTEN_FOR, "/nowhere"),
    # The library's version number decides, not which functions it happens to export.
    ([kestrix.library_path], 10000, r"version 0\.2\.\d+, these bindings need 1\.0\.0"),
    ([kestrix.library_path], _lib.WRITTEN_FOR + 1, r"need 0\.2\.1 or a newer 0\.x"),
])
def test_a_library_that_is_missing_or_too_old_is_refused(monkeypatch, places, written_for, why):
    monkeypatch.setattr(_lib, "_candidates", lambda: places)
    monkeypatch.setattr(_lib, "WRITTEN_FOR", written_for)
    with pytest.raises(kestrix.LibraryNotFound, match=why):
        _lib.load()


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="the ffmpeg program makes the clip")
def test_video_file_jobs(engine, tmp_path):
    clip = tmp_path / "in.mp4"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=160x90:r=10:d=1", "-f", "lavfi", "-i", "sine=f=440:d=1",
                    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", str(clip)],
                   check=True)
    seen = []
    out = tmp_path / "out.mkv"
    assert engine.process_video(clip, out, "upscale", scale=2, progress=lambda d, t: seen.append((d, t)))
    assert out.exists() and seen[-1][0] == seen[-1][1] == 10
    source = save(tmp_path, "source.png", frame(3))
    assert engine.swap_video(source.decode(), clip, tmp_path / "swapped.mp4")
    with pytest.raises(kestrix.Error, match="extension"):
        engine.process_video(clip, tmp_path / "out.avi", "colorize")


# ---- options, channels, log lines ----
def test_options_come_from_the_librarys_table(tmp_path):
    table = {o.keyword: o for o in kestrix.options()}
    assert {"detector", "score", "mask_padding", "quality", "max_pixels", "codec", "crf",
            "reference_distance"} <= set(table)
    assert table["quality"].allowed == "[1, 100]" and table["mask_padding"].name == "mask-padding"
    source = save(tmp_path, "in.png", frame(0, w=320, h=240))
    with kestrix.Engine(MODELS, score=0.5, mask_padding=(10, 0, 5, 0), quality=20, lite=True) as low, \
            kestrix.Engine(MODELS, lite=True) as high:
        assert (low.get("score"), low.get("mask_padding"), low.get("quality")) == ("0.5", "10,0,5,0", "20")
        assert high.get("quality") == table["quality"].default
        low.colorize_file(source.decode(), tmp_path / "low.jpg")
        high.colorize_file(source.decode(), tmp_path / "high.jpg")
        assert (tmp_path / "low.jpg").stat().st_size < (tmp_path / "high.jpg").stat().st_size
        low.set(quality=40, codec="libx264")
        assert (low.get("quality"), low.get("codec")) == ("40", "libx264")
        for bad, text in [({"quality": 101}, r"\[1, 100\]"), ({"quality": 2**32 + 40}, "4294967336"),
                          ({"score": "x"}, "score needs a number"), ({"mask_padding": (1, 2)}, "T,R,B,L")]:
            with pytest.raises(kestrix.Error, match=text) as err:
                low.set(**bad)
            assert (err.value.code, err.value.name) == (1, "argument")
        assert low.get("quality") == "40"  # a refused value leaves the option as it was
        with pytest.raises(TypeError, match="unknown option 'qualty'; the options are detector, "):
            low.set(qualty=1)
    with pytest.raises(kestrix.Error, match="detector must be one of scrfd, yoloface, yunet") as err:
        kestrix.Engine(MODELS, detector="nope")
    assert err.value.name == "argument"


def bgr(a):
    return np.ascontiguousarray(a[:, :, ::-1])


def test_bgr_arrays_give_the_rgb_results_in_bgr(engine):
    src, tgt = frame(0), frame(12)
    before = (src.copy(), tgt.copy())
    with kestrix.Engine(MODELS, channels="bgr") as as_bgr:
        cases = [("swap", lambda e, f: e.swap(f(src), f(tgt))), ("blend", lambda e, f: e.blend(f(src), f(tgt))),
                 ("enhance", lambda e, f: e.enhance(f(tgt))), ("colorize", lambda e, f: e.colorize(f(tgt), 60)),
                 ("upscale", lambda e, f: e.upscale(f(tgt), 2))]
        for name, job in cases:
            want = job(engine, lambda a: a)
            got = job(as_bgr, bgr)
            assert got.flags.c_contiguous
            np.testing.assert_array_equal(got[:, :, ::-1], want, err_msg=name)
        np.testing.assert_array_equal(engine.colorize(bgr(tgt), 60, channels="bgr"), bgr(engine.colorize(tgt, 60)))
        np.testing.assert_array_equal(as_bgr.colorize(tgt, 60, channels="rgb"), engine.colorize(tgt, 60))
        # The stand-in colorizer depends on the channel order: a mix-up would show.
        assert not np.array_equal(engine.colorize(bgr(tgt), 60)[:, :, ::-1], engine.colorize(tgt, 60))
        a, b = engine.detect(tgt), as_bgr.detect(bgr(tgt))
        assert len(a) == len(b) >= 1
        np.testing.assert_array_equal(a[0].box, b[0].box)
        np.testing.assert_array_equal(a[0].embedding, b[0].embedding)
    np.testing.assert_array_equal(src, before[0])
    np.testing.assert_array_equal(tgt, before[1])
    with pytest.raises(ValueError, match="channels"):
        engine.colorize(tgt, channels="bgra")


def test_library_lines_reach_logging_with_their_levels(tmp_path, caplog):
    for name in ("scrfd_2.5g.onnx", "real_esrgan_x2.onnx"):
        shutil.copy(Path(MODELS, name), tmp_path)
    (tmp_path / "gfpgan_1.4.onnx").write_bytes(b"not a model")
    frames, out = tmp_path / "frames", tmp_path / "out"
    frames.mkdir()
    out.mkdir()
    for i in range(3):
        save(frames, f"f{i}.png", frame(i))
    with caplog.at_level(logging.INFO, logger="kestrix"):
        with kestrix.Engine(tmp_path, lite=True) as e:
            assert e.process_dir(frames, out, "upscale")
    lines = [(r.levelno, r.getMessage(), r.threadName) for r in caplog.records if r.name == "kestrix"]
    assert any(lv == logging.INFO and "Detector loaded" in m for lv, m, _ in lines), lines
    assert any(lv == logging.WARNING and "gfpgan_1.4.onnx" in m for lv, m, _ in lines), lines
    # The frames' lines come from the library's own threads.
    assert sum("f1.png" in m and t != "MainThread" for _, m, t in lines) == 1, lines


# ---- closing, callables that raise, integers that do not fit ----
@pytest.fixture(scope="module")
def many(tmp_path_factory):
    """Forty frames that take long enough to upscale by 4 that a job is running at its first report."""
    d = tmp_path_factory.mktemp("many")
    for i in range(40):
        save(d, f"m{i:03d}.png", frame(i % 7, w=320, h=240))
    return d


def test_close_from_another_thread_waits_for_the_running_job(many, tmp_path):
    engine = kestrix.Engine(MODELS)
    started, closing = threading.Event(), threading.Event()
    written_at_close, refused = [], []

    def progress(done, total):
        started.set()
        if done != 1:
            return
        closing.wait(10)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not refused:  # until close() has begun
            try:
                engine.colorize(frame(w=16, h=16))
            except kestrix.Error as exc:
                refused.append(exc.name)

    def closer():
        started.wait(10)
        closing.set()
        engine.close()
        written_at_close.append(len(list(tmp_path.iterdir())))

    t = threading.Thread(target=closer)
    t.start()
    assert engine.process_dir(many, tmp_path, "upscale", scale=4, progress=progress)
    t.join()
    assert refused == ["state"]  # calls that start while close() waits are turned away
    assert written_at_close == [40]
    with pytest.raises(kestrix.Error, match="closed"):
        engine.colorize(frame())


def test_close_during_in_memory_jobs_of_other_threads():
    engine = kestrix.Engine(MODELS, lite=True)
    errors, running = [], threading.Barrier(4)

    def work():
        img = frame()
        engine.colorize(img)
        running.wait()
        try:
            while True:
                engine.colorize(img)
        except kestrix.Error as exc:
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(3)]
    for t in threads:
        t.start()
    running.wait()
    engine.close()
    for t in threads:
        t.join()
    assert [(str(e), e.name) for e in errors] == [("engine is closed", "state")] * 3


def test_close_inside_a_progress_callable_is_refused_and_stops_the_job(many, tmp_path):
    engine = kestrix.Engine(MODELS)
    with pytest.raises(kestrix.Error, match="progress callable of this engine's own job") as err:
        engine.process_dir(many, tmp_path, "upscale", scale=4, progress=lambda d, t: engine.close())
    assert err.value.name == "state"
    assert len(list(tmp_path.iterdir())) < 40
    assert engine.colorize(frame()).shape == (120, 160, 3)  # still open
    engine.close()


class Boom(Exception):
    pass


def test_an_exception_in_a_progress_callable_cancels_the_job(many, tmp_path):
    engine = kestrix.Engine(MODELS)
    calls = []

    def boom(done, total):
        calls.append(done)
        raise Boom(f"at {done} of {total}")

    with pytest.raises(Boom, match="of 40"):
        engine.process_dir(many, tmp_path, "upscale", scale=4, progress=boom)
    engine.close()  # waits for anything still running
    assert len(calls) == 1
    assert len(list(tmp_path.iterdir())) < 40


def test_ctrl_c_cancels_the_job_and_is_raised_again(engine, many, tmp_path):
    main = threading.main_thread().ident

    def interrupt(done, total):
        if done == 1:
            signal.pthread_kill(main, signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        engine.process_dir(many, tmp_path, "upscale", scale=4, progress=interrupt)
    assert len(list(tmp_path.iterdir())) < 40


def huge(h, w):
    """An array claiming h x w pixels over 64 bytes: refused before anything reads it."""
    return np.lib.stride_tricks.as_strided(np.zeros(64, np.uint8), shape=(h, w, 3), strides=(w * 3, 3, 1))


@pytest.mark.parametrize("call, error, text", [
    (lambda e: e.colorize(huge(1, 2**32 + 16)), ValueError, "4294967312 x 1 pixels is too large"),
    (lambda e: e.colorize(huge(2**32 + 16, 1)), ValueError, "too large"),
    (lambda e: e.detect(huge(2**16, 2**16)), ValueError, "too large"),
    (lambda e: e.swap(frame(), huge(1, 2**31)), ValueError, "target: 2147483648 x 1"),
    (lambda e: e.upscale(frame(), scale=2**32 + 2), OverflowError, "scale: 4294967298"),
    (lambda e: e.upscale(frame(), blend=1e39), OverflowError, "blend"),
    (lambda e: e.process_dir(".", ".", 2**32 + 1), OverflowError, "mode"),
    (lambda e: e.swap_dir("s.png", ".", ".", reference="s.png", reference_face=2**32), OverflowError,
     "reference_face"),
])
def test_integers_beyond_32_bits_are_refused_not_cut(engine, call, error, text):
    with pytest.raises(error, match=text):
        call(engine)


# ---- the package as built and installed ----
ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KESTRIX_BUILD_DIR") or ROOT / "build")


@pytest.mark.skipif(shutil.which("cc") is None or not (ROOT / "include/kestrix.h").exists(),
                    reason="needs a C compiler and the source tree's header")
def test_records_match_the_header(tmp_path):
    records = {"kx_image": _lib.Image, "kx_face": _lib.FaceRecord, "kx_face_list": _lib.FaceList,
               "kestrix_params": _lib.Params, "kestrix_job_params": _lib.JobParams, "kestrix_option": _lib.Option}
    prints, want = [], []
    for name, cls in records.items():
        prints.append(f'printf("{name} %zu\\n", sizeof({name}));')
        want.append(f"{name} {ctypes.sizeof(cls)}")
        for field, _ in cls._fields_:
            prints.append(f'printf("{name}.{field} %zu\\n", offsetof({name}, {field}));')
            want.append(f"{name}.{field} {getattr(cls, field).offset}")
    (tmp_path / "layout.c").write_text("#include <stddef.h>\n#include <stdio.h>\n#include \"kestrix.h\"\n"
                                       "int main(void) {\n" + "\n".join(prints) + "\nreturn 0;\n}\n")
    subprocess.run(["cc", "-I", str(ROOT / "include"), "-o", str(tmp_path / "layout"), str(tmp_path / "layout.c")],
                   check=True)
    got = subprocess.run([str(tmp_path / "layout")], capture_output=True, text=True, check=True).stdout.split("\n")
    assert got[:-1] == want


@pytest.mark.skipif(not Path("/usr/bin/python3").exists() or not (BUILD / _lib.LIBRARY_NAME).exists(),
                    reason="needs Debian's python3 and the built library")
def test_a_fresh_venv_imports_the_bundled_library(tmp_path):
    # As the README installs: nothing to set, the library and its ONNX Runtime come with the package.
    env = {k: v for k, v in os.environ.items()
           if k not in ("KESTRIX_LIBRARY", "PYTHONPATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "ASAN_OPTIONS")}
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True, env=env)
    subprocess.run([str(venv / "bin/pip"), "install", "-q", "--no-index", "--no-build-isolation", str(ROOT / "python")],
                   check=True, env=env)
    probe = ("import kestrix; print(kestrix.library_path); "
             "print([l.split()[-1] for l in open('/proc/self/maps') if 'libonnxruntime' in l][0])")
    out = subprocess.run([str(venv / "bin/python"), "-c", probe], cwd=tmp_path, env=env, capture_output=True,
                         text=True, check=True).stdout.split()
    package = next(venv.glob("lib/python3*/site-packages/kestrix"))
    assert out == [str(package / "libdravona-kestrix-inference.so.0"), str(package / "libonnxruntime.so.1")]
    # An interpreter without numpy gets told which one is supported.
    bare = tmp_path / "bare"
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(bare)], check=True, env=env)
    r = subprocess.run([str(bare / "bin/pip"), "install", "--no-index", "--no-build-isolation", str(ROOT / "python")],
                       capture_output=True, text=True, env=env)
    assert r.returncode != 0
    assert "needs numpy" in r.stderr and "Debian's /usr/bin/python3 (3.11)" in r.stderr, r.stderr


# ---- inputs are never outputs ----
@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="the ffmpeg program makes the clip")
def test_an_output_that_is_an_input_is_refused_unless_in_place(engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    frames = tmp_path / "frames"
    frames.mkdir()
    for i in range(2):
        save(frames, f"f{i}.png", frame(i))
    save(tmp_path, "a.png", frame(3))
    save(tmp_path, "src.png", frame(5))
    os.link(tmp_path / "a.png", tmp_path / "hard.png")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=160x90:r=10:d=0.3", "-c:v", "libx264", "-preset", "ultrafast", "clip.mp4"],
                   check=True)
    cases = [
        ("same path", "a.png", lambda o, **k: engine.colorize_file("a.png", o, **k), "a.png"),
        ("./ form", "./a.png", lambda o, **k: engine.upscale_file("a.png", o, **k), "a.png"),
        (".. form", "sub/../a.png", lambda o, **k: engine.enhance_file("a.png", o, **k), "a.png"),
        ("hard link", "hard.png", lambda o, **k: engine.colorize_file("a.png", o, **k), "a.png"),
        ("the source", "src.png", lambda o, **k: engine.swap_file("src.png", "a.png", o, **k), "src.png"),
        ("frames directory", "frames/../frames",
         lambda o, **k: engine.process_dir("frames", o, "colorize", **k), "frames/f0.png"),
        ("swap into the frames", "./frames", lambda o, **k: engine.swap_dir("src.png", "frames", o, **k),
         "frames/f1.png"),
        ("video onto itself", "clip.mp4", lambda o, **k: engine.process_video("clip.mp4", o, "colorize", **k),
         "clip.mp4"),
    ]
    for what, output, job, watched in cases:
        before = Path(watched).read_bytes()
        with pytest.raises(kestrix.Error, match="input") as err:
            job(output)
        assert err.value.name == "argument", what
        assert Path(watched).read_bytes() == before, what
    for what, output, job, watched in cases:
        written = Path(output) if Path(output).is_file() else Path(watched)  # a link is replaced, not followed
        before = written.read_bytes()
        assert job(output, in_place=True) is not False, what
        assert written.read_bytes() != before, what


def test_import_and_an_image_job_open_no_ffmpeg_library():
    # In a fresh interpreter: this one may have run a video job already.
    script = (
        "import sys, numpy as np, kestrix\n"
        "with kestrix.Engine(sys.argv[1], lite=True) as e:\n"
        "    e.colorize(np.full((48, 64, 3), 128, np.uint8))\n"
        "print(open('/proc/self/maps').read())\n")
    maps = subprocess.run([sys.executable, "-c", script, MODELS], check=True, capture_output=True,
                          text=True).stdout
    names = {line.rsplit("/", 1)[-1] for line in maps.splitlines() if ".so" in line}
    assert any(n.startswith("libdravona-kestrix-inference.so") for n in names)
    prefixes = ("libavcodec", "libavformat", "libavutil", "libswscale", "libswresample", "libavdevice",
                "libX11", "libxcb", "libgnutls")
    assert sorted(n for n in names if n.startswith(prefixes)) == []
