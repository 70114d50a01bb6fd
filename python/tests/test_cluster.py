"""kestrix.cluster on a LocalCluster of three worker processes (one thread each), the demo models
and a 12-second clip with sound made with the ffmpeg program: the cluster's outputs against the
one-machine jobs, a worker killed mid-job, the errors a client sees, one engine per worker."""
import os
import signal
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import kestrix
from kestrix import cluster

MODELS = os.environ.get("KESTRIX_DEMO_MODELS", "")
pytestmark = pytest.mark.skipif(not Path(MODELS, "ddcolor.onnx").exists(),
                                reason="KESTRIX_DEMO_MODELS does not name the demo model set")
W, H = 320, 240
MIN_PSNR = 40.0  # encoder noise between two encodes of the same frames
OPTIONS = {"threads": 1}


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def probe(path, stream, entries):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                          f"packet={entries}", "-of", "csv=p=0", str(path)],
                         check=True, capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line]


def video_pts(path):
    return sorted(float(v) for v in probe(path, "v:0", "pts_time"))


def frames(path):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(path), "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(-1, H, W, 3)


def worst_psnr(a, b):
    assert a.shape == b.shape
    mse = ((a.astype(np.float64) - b) ** 2).reshape(len(a), -1).mean(axis=1)
    return float((10 * np.log10(255.0 ** 2 / np.maximum(mse, 1e-10))).min())


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as lc, distributed.Client(lc) as c:
        yield c


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    """12 s with a tone, a keyframe every 2 s and B-frames."""
    path = tmp_path_factory.mktemp("clip") / "clip.mp4"
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=s={W}x{H}:r=25:d=12", "-f", "lavfi", "-i", "sine=f=440:d=12",
           "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-bf", "2", "-c:a", "aac", "-shortest", str(path))
    return path


@pytest.fixture(scope="module")
def one_machine(clip, tmp_path_factory):
    out = tmp_path_factory.mktemp("one") / "one.mp4"
    with kestrix.Engine(MODELS, threads=1) as engine:
        assert engine.process_video(clip, out, "colorize")
    return out


def check_like(got, want):
    assert video_pts(got) == video_pts(want)
    assert probe(got, "a:0", "pts,size") == probe(want, "a:0", "pts,size")  # the same sound, packet for packet
    assert worst_psnr(frames(got), frames(want)) >= MIN_PSNR


def test_video_in_segments_is_the_one_machine_job(client, clip, one_machine, tmp_path):
    seen = []
    out = tmp_path / "cluster.mp4"
    assert cluster.process_video(client, MODELS, clip, out, "colorize", options=OPTIONS, segment_seconds=2,
                                 progress=lambda done, total: seen.append((done, total)))
    assert len(video_pts(out)) == 300
    check_like(out, one_machine)
    assert seen == [(i, 6) for i in range(1, 7)]
    assert os.listdir(tmp_path) == ["cluster.mp4"]  # no segment left behind

    # A second job on the same engine options: the workers' engines are reused, never reloaded.
    assert cluster.process_video(client, MODELS, clip, tmp_path / "again.mp4", "colorize", options=OPTIONS,
                                 segment_seconds=4)
    loads = client.run(lambda dask_worker: list(dask_worker.plugins[cluster.PLUGIN_NAME].loads))
    lines = [line for per_worker in loads.values() for line in per_worker]
    assert all(len(per_worker) <= 1 for per_worker in loads.values()), loads
    assert 1 <= len(lines) <= 3 < 9  # nine segments, at most one load per worker process
    assert all(MODELS in line for line in lines)


def test_trimmed_video_in_segments_keeps_its_frames_and_sound(client, clip, tmp_path):
    out = tmp_path / "trim.mp4"
    assert cluster.process_video(client, MODELS, clip, out, "colorize", options=OPTIONS, segment_seconds=2,
                                 start=3, end=9)
    pts = video_pts(out)
    assert len(pts) == 150 and pts[0] == 0.0
    audio = [float(v.split(",")[0]) for v in probe(out, "a:0", "pts_time,duration_time")]
    assert 0 <= audio[0] < 0.05 and 5.9 < audio[-1] < 6.0


@pytest.mark.parametrize("job", ["process", "swap"])
def test_frames_directory_partitioned_is_byte_identical(client, clip, tmp_path, job):
    frames_dir, one, many = tmp_path / "frames", tmp_path / "one", tmp_path / "many"
    for d in (frames_dir, one):
        d.mkdir()
    ffmpeg("-i", str(clip), "-frames:v", "23", str(frames_dir / "f%04d.png"))
    source = tmp_path / "source.png"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=256x256", "-frames:v", "1", str(source))
    with kestrix.Engine(MODELS, threads=1) as engine:
        if job == "swap":
            assert engine.swap_dir(source, frames_dir, one)
            n = cluster.swap_dir(client, MODELS, source, frames_dir, many, options=OPTIONS, chunk_size=5)
        else:
            assert engine.process_dir(frames_dir, one, "colorize")
            n = cluster.process_dir(client, MODELS, frames_dir, many, "colorize", options=OPTIONS, chunk_size=5)
    assert n == 23
    names = sorted(os.listdir(one))
    assert sorted(os.listdir(many)) == names
    for name in names:
        assert (many / name).read_bytes() == (one / name).read_bytes(), name


def test_image_map_by_path_and_by_bytes(client, clip, tmp_path):
    ffmpeg("-i", str(clip), "-frames:v", "3", str(tmp_path / "i%d.png"))
    inputs = [tmp_path / f"i{i}.png" for i in (1, 2, 3)]
    with kestrix.Engine(MODELS, threads=1) as engine:
        want = [engine.colorize(kestrix_load(p)) for p in inputs]
    outs = cluster.map_images(client, MODELS, "colorize", inputs, [tmp_path / f"o{i}.png" for i in (1, 2, 3)],
                              options=OPTIONS)
    by_bytes = cluster.map_images(client, MODELS, "colorize", [p.read_bytes() for p in inputs], options=OPTIONS)
    for w, path, data in zip(want, outs, by_bytes):
        assert np.array_equal(kestrix_load(path), w)
        assert Path(path).read_bytes() == data


def kestrix_load(path):
    ptr = kestrix._c.kx_image_load(os.fsencode(str(path)))
    assert ptr
    return kestrix._take_image(ptr).copy()


def test_worker_killed_mid_job_still_gives_the_whole_video(client, clip, one_machine, tmp_path):
    pids = client.run(os.getpid)
    killed = []

    def kill_one(done, total):
        if killed:
            return
        busy = [addr for addr, keys in client.processing().items() if keys]
        assert busy, "no segment in flight to lose"
        os.kill(pids[busy[0]], signal.SIGKILL)
        killed.append(busy[0])

    out = tmp_path / "survived.mp4"
    assert cluster.process_video(client, MODELS, clip, out, "colorize", options=OPTIONS, segment_seconds=2,
                                 progress=kill_one)
    assert killed
    check_like(out, one_machine)
    assert os.listdir(tmp_path) == ["survived.mp4"]
    client.wait_for_workers(3, timeout=60)  # the nanny brings the worker back for the next tests


def test_cancel_from_progress_removes_the_segments(client, clip, tmp_path):
    out = tmp_path / "cancelled.mp4"
    assert cluster.process_video(client, MODELS, clip, out, "colorize", options=OPTIONS, segment_seconds=2,
                                 progress=lambda done, total: False) is False
    assert os.listdir(tmp_path) == []
    assert not any(client.run(cluster._executing, "kestrix-segment-").values())


def test_bad_inputs_and_ranges_are_clear_client_errors(client, clip, tmp_path):
    text = tmp_path / "text.mp4"
    text.write_text("not a video")
    cases = [
        (dict(input=tmp_path / "missing.mp4"), "not_found", "missing.mp4"),
        (dict(input=text), None, "text.mp4"),
        (dict(start=100, end=110), "argument", "holds no frame"),
        (dict(start=5, end=3), "argument", "empty or negative"),
        (dict(output=tmp_path / "out.avi"), "argument", "Unsupported video output extension"),
        (dict(options={"crf": 900}), "argument", "crf"),
        (dict(options={"no-such-option": 1}), "argument", "unknown engine option"),
    ]
    for kw, name, text_part in cases:
        args = dict(input=clip, output=tmp_path / "out.mp4")
        args.update(kw)
        opts = {**OPTIONS, **args.pop("options", {})}
        with pytest.raises(cluster.ClusterError) as info:
            cluster.process_video(client, MODELS, args.pop("input"), args.pop("output"), "colorize", options=opts,
                                  segment_seconds=2, **args)
        err = info.value
        if name:
            assert err.name == name, (kw, str(err))
        assert text_part in str(err), (kw, str(err))
        assert err.code > 0
        assert sorted(os.listdir(tmp_path)) == ["text.mp4"], kw  # nothing half-written


def test_the_command_runs_a_local_cluster(client, clip, one_machine, tmp_path, capsys):
    out = tmp_path / "cmd.mp4"
    proc = subprocess.run([os.sys.executable, "-m", "kestrix.cluster", "frames-video", str(clip), str(out),
                           "--mode", "colorize", "--models", MODELS, "--workers", "2", "--threads", "1",
                           "--segment-seconds", "4"], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "kestrix.cluster: 3/3 segments done" in proc.stderr
    check_like(out, one_machine)
    # On a running scheduler: a missing input is exit status 1 with the engine's code and text.
    rc = cluster.main(["frames-video", str(tmp_path / "none.mp4"), str(tmp_path / "x.mp4"), "--mode", "colorize",
                       "--models", MODELS, "--scheduler", client.scheduler.address])
    assert rc == 1
    assert f"kestrix.cluster: not_found (2): Video file not found: {tmp_path / 'none.mp4'}" in capsys.readouterr().err
