"""Start-up: the libraries each process opens and its wall time, for `kestrix --version`,
`kestrix swap` on two photos and `import kestrix`, against the same swap run in one process
(engine made once, the job repeated), so the cost of starting a process and an engine shows as
the difference. With --before, the same commands on another build's library, run in turn with
this one (A B A B ...), and the ratios.

    /usr/bin/python3 bench/bench_startup.py build [--before DIR] [--runs 9] [SOURCE TARGET]

BUILD holds tools/kestrix, the library and demo-models/; DIR holds another build's
libdravona-kestrix-inference.so (the same program runs on it through LD_LIBRARY_PATH). SOURCE
and TARGET default to ../shared/data/sample_01.jpg and sample_02.jpg.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LIB = "libdravona-kestrix-inference.so"

# The swap in one process: the engine once, then the job again and again; prints three figures
# in milliseconds: the engine's creation, the first job, the median of the rest.
IN_PROCESS = """
import statistics, sys, time
t0 = time.perf_counter()
import kestrix
models, src, tgt, out, runs = sys.argv[1:6]
t1 = time.perf_counter()
engine = kestrix.Engine(models)
t2 = time.perf_counter()
times = []
for _ in range(int(runs) + 1):
    t = time.perf_counter()
    engine.swap_file(src, tgt, out)
    times.append(time.perf_counter() - t)
print((t1 - t0) * 1e3, (t2 - t1) * 1e3, times[0] * 1e3, statistics.median(times[1:]) * 1e3)
"""


def env_for(lib_dir):
    env = dict(os.environ)
    env["KESTRIX_LIBRARY"] = str(Path(lib_dir) / LIB)
    env["LD_LIBRARY_PATH"] = str(lib_dir)  # before the program's run path: this library, not the build's
    env["PYTHONPATH"] = str(ROOT / "python")
    return env


def libraries(cmd, env):
    """The shared objects the loader opened for `cmd` (its LD_DEBUG=files lines)."""
    r = subprocess.run(cmd, env=dict(env, LD_DEBUG="files"), capture_output=True, text=True)
    names = set()
    for line in r.stderr.splitlines():
        at = line.find("file=")
        if at >= 0:
            names.add(line[at + 5:].split()[0].rstrip(";").rsplit("/", 1)[-1])
    return names


def wall_ms(cmd, env):
    t = time.perf_counter()
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t) * 1e3


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--before", help="a folder holding another build's library")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("photos", nargs="*", default=[str(ROOT.parent / "shared/data/sample_01.jpg"),
                                                  str(ROOT.parent / "shared/data/sample_02.jpg")])
    a = ap.parse_args()
    build = Path(a.build).resolve()
    cli, models = str(build / "tools/kestrix"), str(build / "demo-models")
    src, tgt = a.photos
    builds = [("now", build)] + ([("before", Path(a.before).resolve())] if a.before else [])
    with tempfile.TemporaryDirectory() as tmp:
        out = str(Path(tmp) / "out.jpg")
        commands = [
            ("kestrix --version", [cli, "--version"]),
            ("kestrix swap", [cli, "--models", models, "-q", "swap", src, tgt, out]),
            ("import kestrix", [sys.executable, "-c", "import kestrix"]),
        ]
        print("load average %.2f %.2f %.2f, %d runs each, medians" % (os.getloadavg() + (a.runs,)))
        walls = {}
        for name, cmd in commands:
            for label, lib_dir in builds:
                wall_ms(cmd, env_for(lib_dir))  # warm the page cache
            runs = {label: [] for label, _ in builds}
            for _ in range(a.runs):  # in turn, so a drift of the machine's speed hits both alike
                for label, lib_dir in builds:
                    runs[label].append(wall_ms(cmd, env_for(lib_dir)))
            for label, lib_dir in builds:
                walls[name, label] = statistics.median(runs[label])
                print("%-18s %-6s %4d libraries %8.1f ms" % (name, label, len(libraries(cmd, env_for(lib_dir))),
                                                              walls[name, label]))
            if a.before:
                ratios = [x / y for x, y in zip(runs["now"], runs["before"])]
                print("%-18s now/before %.2f" % (name, statistics.median(ratios)))
        for label, lib_dir in builds:
            r = subprocess.run([sys.executable, "-c", IN_PROCESS, models, src, tgt, out, str(a.runs)],
                               env=env_for(lib_dir), capture_output=True, text=True, check=True)
            imp, engine, first, warm = (float(x) for x in r.stdout.split())
            print("in one process (%s): import %.1f ms, engine %.1f ms, first swap %.1f ms, then %.1f ms"
                  % (label, imp, engine, first, warm))
            print("kestrix swap (%s): %.1f ms above the swap in a running process"
                  % (label, walls["kestrix swap", label] - warm))


if __name__ == "__main__":
    main()
