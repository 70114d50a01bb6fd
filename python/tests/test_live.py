"""Live jobs and prepared source faces from Python, on the demo stand-in models.

KESTRIX_DEMO_MODELS names the demo model directory (scripts/test.sh sets it and KESTRIX_LIBRARY).
"""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import kestrix

MODELS = os.environ.get("KESTRIX_DEMO_MODELS", "")
pytestmark = pytest.mark.skipif(not Path(MODELS, "scrfd_2.5g.onnx").exists(),
                                reason="KESTRIX_DEMO_MODELS does not name the demo model set")


def picture(tint, w=256, h=256):
    """A detailed picture the demo detector scores, tinted in channel `tint`."""
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([np.full((h, w), 220) if c == tint else ((x ^ y) * (c + 3)) & 255 for c in range(3)], axis=-1)
    return np.ascontiguousarray(img.astype(np.uint8))


@pytest.fixture(scope="module")
def engine():
    with kestrix.Engine(MODELS) as e:
        yield e


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    path = tmp_path_factory.mktemp("live") / "in.mkv"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=320x180:r=25:d=1", "-c:v", "libx264", "-preset", "ultrafast", str(path)],
                   check=True)
    return str(path)


def test_prepared_source_swaps_as_the_image_does(engine):
    source, target = picture(0), picture(2, 320, 240)
    face = engine.source_face(source)
    assert np.array_equal(engine.swap(face, target), engine.swap(source, target))
    face.set(picture(1))  # the new face reaches the next swap
    assert np.array_equal(engine.swap(face, target), engine.swap(picture(1), target))
    with pytest.raises(kestrix.Error, match="No face"):
        engine.source_face(np.full((64, 64, 3), 128, np.uint8))


def test_live_jobs_report_figures_and_stop_when_asked(engine, clip, tmp_path):
    seen = []
    assert engine.process_live(clip, str(tmp_path / "out.mkv"), "colorize", stats=seen.append)
    last = seen[-1]
    assert last.finished and last.received == 25
    assert last.processed + last.dropped == last.received
    assert last.width == 320 and last.height == 180

    face = engine.source_face(picture(0))
    stopped = []
    assert not engine.swap_live(face, clip, str(tmp_path / "swapped.mkv"),
                                stats=lambda s: stopped.append(s) or s.processed < 5)
    assert stopped[-1].finished and stopped[-1].processed < 25

    def broken(stats):
        raise ValueError("from the callable")
    with pytest.raises(ValueError, match="from the callable"):
        engine.process_live(clip, str(tmp_path / "x.mkv"), "colorize", stats=broken)
    with pytest.raises(kestrix.Error, match="Cannot tell the output format"):
        engine.process_live(clip, str(tmp_path / "noext"), "colorize")
