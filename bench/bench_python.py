"""Python call overhead: Engine.swap on two 1080p arrays against the same C job called through
ctypes with prepared records, and the in-memory job against the file job on the same pixels.

    KESTRIX_LIBRARY=build/libdravona-kestrix-inference.so python3 bench/bench_python.py build/demo-models
"""
import ctypes
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import kestrix  # noqa: E402

RUNS = 15


def best_of(fn):
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1000.0


def frame(shift, w=1920, h=1080):
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([(x * 7 + y * 3 + c * 50 + shift) % 256 for c in range(3)], axis=-1).astype(np.uint8)
    face = (x > 700 + shift) & (x < 1200 + shift) & (y > 300) & (y < 800)
    img[face] = (120, 120, 230)
    return np.ascontiguousarray(img)


def main(models):
    c = kestrix._c
    c.face_swap.restype, c.face_swap.argtypes = ctypes.c_int, [ctypes.c_char_p] * 3
    c.kestrix_init.restype, c.kestrix_init.argtypes = ctypes.c_int, [ctypes.c_char_p]
    src, tgt = frame(0), frame(40)
    with kestrix.Engine(models) as engine:
        s, t = kestrix._image_view(src, "s"), kestrix._image_view(tgt, "t")
        handle = engine._handle

        def raw():
            ptr = c.kestrix_swap(handle, ctypes.byref(s), ctypes.byref(t))
            c.kx_image_free(ptr)

        engine.swap(src, tgt)  # warm
        py_ms, c_ms = best_of(lambda: engine.swap(src, tgt)), best_of(raw)
        print(f"Engine.swap 1080p: {py_ms:.2f} ms, C job through prepared ctypes records: {c_ms:.2f} ms, "
              f"ratio {py_ms / c_ms:.3f}")
    assert c.kestrix_init(models.encode()) == 0
    with tempfile.TemporaryDirectory() as d:
        for ext in ("png", "jpg"):
            paths = [f"{d}/{n}.{ext}".encode() for n in ("s", "t", "o")]
            for arr, p in zip((src, tgt), paths):
                view = kestrix._image_view(arr, "x")
                c.kx_image_save(ctypes.byref(view), p)
            file_ms = best_of(lambda: c.face_swap(*paths))
            print(f"face_swap file job ({ext}): {file_ms:.2f} ms; in-memory job {c_ms:.2f} ms; "
                  f"the difference, {file_ms - c_ms:.2f} ms, is decoding two files and encoding one")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/demo-models")
