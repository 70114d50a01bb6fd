"""A video job on a Dask LocalCluster of 1, 2 and 4 workers (threads per worker = cores / workers)
against the one-machine job, the cost of one segment's start (seek, decoder warm-up, engine load)
and of the join.

    KESTRIX_LIBRARY=build/libdravona-kestrix-inference.so python3 bench/bench_cluster.py MODEL_DIR \
        [--mode upscale --scale 4] [--seconds 10] [--size 320x180] [--segment-seconds 2]

The model directory must hold the frame job's model (for the default, the upscaler of factor 4).
"""
import argparse
import ctypes
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import kestrix  # noqa: E402
from kestrix import cluster  # noqa: E402

MODES = cluster.MODES


def make_clip(path, seconds, size, keyint_seconds=2, rate=25):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=s={size}:r={rate}:d={seconds}", "-f", "lavfi", "-i", f"sine=f=440:d={seconds}",
                    "-c:v", "libx264", "-preset", "veryfast", "-g", str(keyint_seconds * rate), "-c:a", "aac",
                    "-shortest", str(path)], check=True)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def range_job(engine, args, input, output, start=0.0, end=0.0, segment=True):
    job = cluster._Job()
    cluster._c.kestrix_job_params_init_size(ctypes.byref(job), ctypes.sizeof(job))
    job.segment, job.start_seconds, job.end_seconds = int(segment), start, end
    rc = cluster._c.kestrix_process_video(engine, os.fsencode(str(input)), os.fsencode(str(output)),
                                          MODES[args.mode], args.scale, 100.0, ctypes.byref(job))
    if rc != 0:
        raise cluster._fail("bench")


def new_engine(models, threads):
    e = cluster._c.kestrix_engine_new(os.fsencode(models), None)
    if not e or cluster._c.kestrix_engine_set_option(e, b"threads", str(threads).encode()) != 0:
        raise cluster._fail("engine")
    return e


def _warm(models, opts, dask_worker=None):
    dask_worker.plugins[cluster.PLUGIN_NAME].engine(models, opts)


# The library's lines: warnings and errors only, so the figures stand out.
_QUIET = cluster._LogFn(lambda level, line, user: print(line.decode(), file=sys.stderr) if level < 2 else None)


def main():
    cluster._c.kestrix_set_log_callback(_QUIET, None)
    p = argparse.ArgumentParser()
    p.add_argument("models")
    p.add_argument("--mode", default="upscale", choices=list(MODES))
    p.add_argument("--scale", type=int, default=4)
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--size", default="320x180")
    p.add_argument("--segment-seconds", type=float, default=2.0)
    p.add_argument("--workers", default="1,2,4")
    p.add_argument("--keyframe-seconds", type=int, default=2)
    args = p.parse_args()
    from distributed import Client, LocalCluster

    cores = len(os.sched_getaffinity(0))
    print(f"load: {os.getloadavg()[0]:.1f} (1 min), {cores} cores; {args.seconds} s of {args.size} at 25 fps, "
          f"{args.mode} x{args.scale}, segments of {args.segment_seconds:g} s", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        clip = tmp / "clip.mp4"
        make_clip(clip, args.seconds, args.size, args.keyframe_seconds)
        frames = args.seconds * 25

        # One machine: one engine over every core (models loaded before the clock starts).
        engine = new_engine(args.models, cores)
        range_job(engine, args, clip, tmp / "warm.mp4", 0, 0.2, segment=False)
        one = timed(lambda: range_job(engine, args, clip, tmp / "one.mp4", segment=False))
        print(f"one machine: {one:.2f} s, {frames / one:.1f} frames/s", flush=True)

        # A segment's start: the segments of the clip one after another on the same engine,
        # against the whole job; a start off the keyframes decodes and drops up to a group.
        starts = [i * args.segment_seconds for i in range(int(args.seconds / args.segment_seconds))]
        parts = []

        def serial():
            for i, s in enumerate(starts):
                parts.append(tmp / f"seg{i:03d}.mp4")
                range_job(engine, args, clip, parts[-1], s, starts[i + 1] if i + 1 < len(starts) else 0)

        serial_t = timed(serial)
        per_start = (serial_t - one) / max(1, len(starts) - 1)
        mid = starts[len(starts) // 2]
        on_key = min(timed(lambda: range_job(engine, args, clip, tmp / "k.mp4", mid, mid + 0.4)) for _ in range(3))
        off_key = min(timed(lambda: range_job(engine, args, clip, tmp / "o.mp4", mid + 1.6, mid + 2.0))
                      for _ in range(3))
        print(f"segments one after another: {serial_t:.2f} s for {len(starts)} segments: "
              f"{per_start * 1000:.0f} ms per segment start (seek, decoder and encoder start)", flush=True)
        print(f"10 frames from a keyframe: {on_key * 1000:.0f} ms; 10 frames 1.6 s after one (decode and drop "
              f"40 frames): {off_key * 1000:.0f} ms", flush=True)
        cluster._c.kestrix_engine_free(engine)
        load = timed(lambda: cluster._c.kestrix_engine_free(new_engine(args.models, cores)))
        cold = new_engine(args.models, cores)
        first = timed(lambda: range_job(cold, args, clip, tmp / "c.mp4", 0, 0.04))  # models on first use too
        cluster._c.kestrix_engine_free(cold)
        print(f"engine load: {load * 1000:.0f} ms, first frame on a new engine: {first * 1000:.0f} ms", flush=True)

        names = (ctypes.c_char_p * len(parts))(*[os.fsencode(str(s)) for s in parts])
        join = min(timed(lambda: cluster._c.kestrix_video_join(names, len(parts), os.fsencode(str(clip)),
                                                                 os.fsencode(str(tmp / "joined.mp4")), None))
                   for _ in range(3))
        size = (tmp / "joined.mp4").stat().st_size
        print(f"join of {len(parts)} segments: {join * 1000:.0f} ms for {size / 1e6:.1f} MB "
              f"({size / 1e6 / join:.0f} MB/s)", flush=True)

        for w in [int(v) for v in args.workers.split(",")]:
            threads = max(1, cores // w)
            opts = (("threads", str(threads)),)
            with LocalCluster(n_workers=w, threads_per_worker=1, processes=True, dashboard_address=None,
                              silence_logs=40) as lc, Client(lc) as client:
                cluster._register(client)
                client.run(_warm, args.models, opts)
                # Side by side on a shared machine: the one-machine job again just before.
                engine = new_engine(args.models, cores)
                range_job(engine, args, clip, tmp / "warm.mp4", 0, 0.2, segment=False)
                one = timed(lambda: range_job(engine, args, clip, tmp / "one.mp4", segment=False))
                cluster._c.kestrix_engine_free(engine)
                t = timed(lambda: cluster.process_video(client, args.models, clip, tmp / f"c{w}.mp4", args.mode,
                                                        scale=args.scale, options={"threads": threads},
                                                        segment_seconds=args.segment_seconds))
            print(f"{w} workers x {threads} threads: {t:.2f} s, {frames / t:.1f} frames/s; one machine just "
                  f"before {one:.2f} s: speedup {one / t:.2f} (load {os.getloadavg()[0]:.1f})", flush=True)


if __name__ == "__main__":
    main()
