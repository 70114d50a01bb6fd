"""A host's own camera loop in Python: swapping a source photo into 1280x720 frames with the
face prepared once (engine.source_face) against the photo analysed again for every frame
(engine.swap(photo, frame)), side by side: on the demo stand-in models with pattern frames, and
where the shared data folder is present on its real detector and recognizer (beside the demo
swapper) with its photos.

    KESTRIX_LIBRARY=build/libdravona-kestrix-inference.so python3 bench/bench_live.py build/demo-models
    (KESTRIX_DATA names the shared data folder when it is not ../shared/data beside the checkout)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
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


def photo_rgb(path, w, h):
    """A photo scaled to w x h as an R, G, B array, through the ffmpeg program."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(path), "-vf", f"scale={w}:{h}",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(h, w, 3).copy()


def compare(label, models, photo, frames):
    with kestrix.Engine(models) as engine:
        face = engine.source_face(photo)
        engine.swap(face, frames[0])  # warm-up
        prepared = loop_ms(lambda f: engine.swap(face, f), frames)
        per_frame = loop_ms(lambda f: engine.swap(photo, f), frames)
    print(f"{label}: 1280x720 camera loop, {len(frames)} frames x {ROUNDS} rounds (median)")
    print(f"  prepared source   {prepared:7.2f} ms/frame  {1000 / prepared:6.1f} fps")
    print(f"  source per frame  {per_frame:7.2f} ms/frame  {1000 / per_frame:6.1f} fps")
    print(f"  per frame / prepared: {per_frame / prepared:.2f}x")


def main(models):
    compare("demo models", models, frame(0, 640, 640), [frame(3 * i) for i in range(FRAMES)])
    data = Path(os.environ.get("KESTRIX_DATA", Path(__file__).resolve().parent.parent.parent / "shared" / "data"))
    if not (data / "models" / "scrfd_2.5g.onnx").exists():
        return
    with tempfile.TemporaryDirectory() as tmp:
        for f in Path(models).glob("*.onnx"):
            shutil.copy(f, tmp)
        shutil.copy(data / "models" / "scrfd_2.5g.onnx", tmp)
        shutil.copy(data / "models" / "recognizer_mobilefacenet_512.onnx", Path(tmp) / "arcface_w600k_r50.onnx")
        # The detector finds faces of about 300 px (the samples' faces fill them): each portrait
        # at 360 px in the middle of a larger picture.
        photo = np.zeros((720, 720, 3), np.uint8)
        photo[180:540, 180:540] = photo_rgb(data / "sample_01.jpg", 360, 360)
        target = np.zeros((720, 1280, 3), np.uint8)
        target[180:540, 460:820] = photo_rgb(data / "sample_02.jpg", 360, 360)
        compare("real detector and recognizer, photos", tmp, photo, [target] * (FRAMES // 2))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/demo-models")
