"""A host's own camera loop in Python: swapping a source photo into 1280x720 frames with the
face prepared once (engine.source_face) against the photo analysed again for every frame
(engine.swap(photo, frame)), side by side on the demo stand-in models.

    KESTRIX_LIBRARY=build/libdravona-kestrix-inference.so python3 bench/bench_live.py build/demo-models
"""
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import kestrix  # noqa: E402

FRAMES = 40
ROUNDS = 3


def frame(shift, w=1280, h=720):
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([(x * 7 + y * 3 + c * 50 + shift) % 256 for c in range(3)], axis=-1).astype(np.uint8)
    return np.ascontiguousarray(img)


def loop_ms(fn, frames):
    """Median over rounds of the milliseconds one frame of the loop takes."""
    rounds = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        for f in frames:
            fn(f)
        rounds.append((time.perf_counter() - t0) * 1000.0 / len(frames))
    return statistics.median(rounds)


def main(models):
    photo = frame(0, 640, 640)
    frames = [frame(3 * i) for i in range(FRAMES)]
    with kestrix.Engine(models) as engine:
        face = engine.source_face(photo)
        engine.swap(face, frames[0])  # warm-up
        prepared = loop_ms(lambda f: engine.swap(face, f), frames)
        per_frame = loop_ms(lambda f: engine.swap(photo, f), frames)
    print(f"1280x720 camera loop, {FRAMES} frames x {ROUNDS} rounds (median):")
    print(f"  prepared source   {prepared:7.2f} ms/frame  {1000 / prepared:6.1f} fps")
    print(f"  source per frame  {per_frame:7.2f} ms/frame  {1000 / per_frame:6.1f} fps")
    print(f"  per frame / prepared: {per_frame / prepared:.2f}x")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/demo-models")
