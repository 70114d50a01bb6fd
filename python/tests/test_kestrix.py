"""The Python package against the C library on the demo stand-in models.

KESTRIX_DEMO_MODELS names the demo model directory (scripts/test.sh sets it and KESTRIX_LIBRARY).
"""
import ctypes
import os
import shutil
import subprocess
import threading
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


def test_failures_raise_the_engines_text(engine, tmp_path):
    with pytest.raises(kestrix.Error, match="No face detected in source image"):
        engine.swap(np.zeros((40, 40, 3), np.uint8), frame())
    with pytest.raises(kestrix.Error, match="Unsupported scale: 3"):
        engine.upscale(frame(), scale=3)
    with pytest.raises(kestrix.Error, match="No face detector model found"):
        kestrix.Engine(tmp_path)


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


def test_library_not_found_says_where_it_looked(monkeypatch):
    monkeypatch.setattr(_lib, "_candidates", lambda: ["/nowhere/libdravona-kestrix-inference.so"])
    with pytest.raises(kestrix.LibraryNotFound, match="/nowhere"):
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
