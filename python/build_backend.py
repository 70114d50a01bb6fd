"""The package's build backend: standard library only, so `pip install ./python` needs no build
tools and works offline, with or without build isolation.

The wheel bundles the built C library and its ONNX Runtime beside the package, from the build
directory named by KESTRIX_BUILD_DIR, else the source tree's own `build/` (the README's build).
Without a built library the wheel holds the Python files alone, and the package then looks for
the library on the system's loader path.
"""
from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

SUPPORTED = ("The supported interpreter is Debian's /usr/bin/python3 (3.11) with python3-numpy:\n"
             "    /usr/bin/python3 -m venv --system-site-packages venv\n"
             "    venv/bin/pip install --no-index --no-build-isolation ./python")


class BuildError(RuntimeError):
    pass


if sys.version_info < (3, 11):
    raise BuildError(f"kestrix builds with Python 3.11 or newer; this is {sys.executable} "
                     f"{sys.version.split()[0]}.\n{SUPPORTED}")
import tomllib  # noqa: E402  (3.11 and newer)

HERE = Path(__file__).resolve().parent
LIBRARY = "libdravona-kestrix-inference.so"
RUNTIME = "libonnxruntime.so.1"
PLATFORM_TAG = "py3-none-linux_x86_64"


def _project() -> dict:
    with open(HERE / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _dist_name(project: dict) -> str:
    return re.sub(r"[-_.]+", "_", project["name"])


def _python_files() -> List[Tuple[str, Path]]:
    pkg = HERE / "kestrix"
    return [(f"kestrix/{p.name}", p) for p in sorted(pkg.iterdir())
            if p.is_file() and (p.suffix == ".py" or p.name == "py.typed")]


def _runtime_of(library: Path, build: Path) -> Optional[Path]:
    """The ONNX Runtime the library resolves to: as the loader finds it, else CMake's choice."""
    try:
        out = subprocess.run(["ldd", str(library)], capture_output=True, text=True, timeout=30).stdout
        m = re.search(r"^\s*" + re.escape(RUNTIME) + r"\s*=>\s*(\S+)", out, re.M)
        if m and Path(m.group(1)).is_file():
            return Path(m.group(1))
    except (OSError, subprocess.SubprocessError):
        pass
    cache = build / "CMakeCache.txt"
    if cache.is_file():
        m = re.search(r"^ORT_LIBRARY:FILEPATH=(.+)$", cache.read_text(errors="replace"), re.M)
        if m and (Path(m.group(1)).parent / RUNTIME).is_file():
            return Path(m.group(1)).parent / RUNTIME
    return None


def _bundled() -> List[Tuple[str, Path]]:
    """The built library (under its soname, links resolved) and its ONNX Runtime, if built."""
    build = Path(os.environ.get("KESTRIX_BUILD_DIR") or HERE.parent / "build")
    library = next((p for p in (build / (LIBRARY + ".0"), build / LIBRARY) if p.is_file()), None)
    if library is None:
        if os.environ.get("KESTRIX_BUILD_DIR"):
            raise BuildError(f"KESTRIX_BUILD_DIR={build}: no {LIBRARY} there (build it first, see README.md)")
        print(f"kestrix: no built library in {build}; the wheel holds the Python files only", file=sys.stderr)
        return []
    files = [(f"kestrix/{library.name}", library.resolve())]
    runtime = _runtime_of(library, build)
    if runtime is not None:
        files.append((f"kestrix/{RUNTIME}", runtime.resolve()))
    else:
        print(f"kestrix: {RUNTIME} of {library} not found; not bundled", file=sys.stderr)
    return files


def _isolated() -> bool:
    # pip's isolated build environment hides the target's site-packages from us.
    return any("pip-build-env-" in p for p in sys.path)


def _check_target() -> None:
    if _isolated():
        return
    try:
        import numpy  # noqa: F401
    except ImportError:
        raise BuildError(f"kestrix needs numpy, which {sys.executable} (Python {sys.version.split()[0]}) does "
                         f"not have.\n{SUPPORTED}") from None


def _metadata(project: dict) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {project['version']}",
             f"Summary: {project.get('description', '')}"]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Requires-Dist: {d}" for d in project.get("dependencies", [])]
    readme = HERE / project.get("readme", "README.md")
    body = readme.read_text() if readme.is_file() else ""
    return "\n".join(lines + ["Description-Content-Type: text/markdown", "", body])


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(directory: str, entries: Dict[str, bytes], tag: str) -> str:
    project = _project()
    dist = f"{_dist_name(project)}-{project['version']}"
    info = f"{dist}.dist-info"
    purelib = "true" if tag.endswith("-any") else "false"
    entries = dict(entries)
    entries[f"{info}/METADATA"] = _metadata(project).encode()
    entries[f"{info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: kestrix build_backend\n"
                                f"Root-Is-Purelib: {purelib}\nTag: {tag}\n").encode()
    entries[f"{info}/top_level.txt"] = b"kestrix\n"
    record = [_record_line(n, d) for n, d in entries.items()] + [f"{info}/RECORD,,"]
    entries[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    name = f"{dist}-{tag}.whl"
    with zipfile.ZipFile(Path(directory) / name, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in entries.items():
            zi = zipfile.ZipInfo(n, date_time=(2020, 1, 1, 0, 0, 0))
            zi.external_attr = (0o755 if ".so" in n else 0o644) << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(zi, data)
    return name


# ---- PEP 517 / 660 hooks ----
def get_requires_for_build_wheel(config_settings=None) -> List[str]:
    return []


get_requires_for_build_sdist = get_requires_for_build_editable = get_requires_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    _check_target()
    files = _python_files() + _bundled()
    tag = PLATFORM_TAG if any(".so" in n for n, _ in files) else "py3-none-any"
    return _write_wheel(wheel_directory, {n: p.read_bytes() for n, p in files}, tag)


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None) -> str:
    # The metadata alone, so that pip need not build (and copy the libraries) twice.
    _check_target()
    project = _project()
    info = Path(metadata_directory) / f"{_dist_name(project)}-{project['version']}.dist-info"
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(_metadata(project))
    return info.name


def build_editable(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    # The package runs from the source tree and finds the tree's own build (kestrix/_lib.py).
    _check_target()
    return _write_wheel(wheel_directory, {"kestrix_source.pth": (str(HERE) + "\n").encode()}, "py3-none-any")


def build_sdist(sdist_directory, config_settings=None) -> str:
    project = _project()
    base = f"{_dist_name(project)}-{project['version']}"
    files = [("pyproject.toml", HERE / "pyproject.toml"), ("build_backend.py", HERE / "build_backend.py"),
             ("README.md", HERE / "README.md")] + _python_files()
    name = f"{base}.tar.gz"
    with tarfile.open(Path(sdist_directory) / name, "w:gz") as tar:
        for arc, path in files:
            tar.add(path, arcname=f"{base}/{arc}")
        pkg_info = _metadata(project).encode()
        ti = tarfile.TarInfo(f"{base}/PKG-INFO")
        ti.size = len(pkg_info)
        tar.addfile(ti, io.BytesIO(pkg_info))
    return name
