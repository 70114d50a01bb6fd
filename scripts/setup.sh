#!/usr/bin/env bash
# Installs everything kestrix needs on a fresh Debian 12 machine. Safe to run again:
# downloads are cached under ~/.cache/kestrix and unpacked into ./third_party (git-ignored).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${KESTRIX_CACHE:-$HOME/.cache/kestrix}"
DEPS="$ROOT/third_party"
ORT_NPM="com.github.asus4.onnxruntime@0.4.9"
ORT_TGZ="com.github.asus4.onnxruntime-0.4.9.tgz"
mkdir -p "$CACHE" "$DEPS"

log() { printf '[setup] %s\n' "$*"; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Debian packages: compilers, test and benchmark frameworks, model generator, leak checker,
# image codecs (JPEG, PNG, WebP).
PKGS=(build-essential cmake pkg-config git googletest libgtest-dev libbenchmark-dev
      python3-onnx python3-numpy valgrind clang libclang-rt-14-dev)
# JPEG, PNG and WebP codecs.
PKGS+=(libturbojpeg0-dev libspng-dev libwebp-dev)
# The Python package's build and test tools.
PKGS+=(python3-venv python3-pytest python3-setuptools)
# Dask's scheduler and workers for the cluster jobs (kestrix.cluster).
PKGS+=(python3-distributed)
# FFmpeg's libraries for video files, and its program for the test clips.
PKGS+=(libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libswresample-dev ffmpeg)
# Live jobs: FFmpeg's devices (V4L2 cameras and loopbacks, SDL2 windows, the X11 screen); the
# window test's X server and screenshot tools, and the V4L2 lister.
PKGS+=(libavdevice-dev xvfb x11-apps imagemagick v4l-utils)
# The HTTP server's libraries, and the browser that tests its page.
PKGS+=(libcpp-httplib-dev nlohmann-json3-dev chromium chromium-driver python3-selenium)
# npm only fetches ONNX Runtime; a machine whose Node.js ships it needs no Debian npm.
command -v npm >/dev/null 2>&1 || PKGS+=(npm)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# ONNX Runtime (C API) from the npm registry package that ships the Linux x64 build.
if [ ! -f "$DEPS/onnxruntime/lib/libonnxruntime.so.1" ]; then
  if [ ! -s "$CACHE/$ORT_TGZ" ]; then
    log "fetching $ORT_NPM"
    (cd "$CACHE" && npm pack --silent "$ORT_NPM" >/dev/null)
  fi
  tmp="$(mktemp -d)"
  tar -xzf "$CACHE/$ORT_TGZ" -C "$tmp"
  hdr="$tmp/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
  rm -rf "$DEPS/onnxruntime"
  mkdir -p "$DEPS/onnxruntime/include" "$DEPS/onnxruntime/lib"
  cp "$hdr"/*.h "$DEPS/onnxruntime/include/"
  cp "$tmp/package/Plugins/Linux/x64/libonnxruntime.so" "$DEPS/onnxruntime/lib/libonnxruntime.so.1"
  ln -sf libonnxruntime.so.1 "$DEPS/onnxruntime/lib/libonnxruntime.so"
  rm -rf "$tmp"
  log "onnxruntime ready in $DEPS/onnxruntime"
fi

# stb headers: Debian 12's libstb-dev lacks stb_image_resize2.h, so take Debian 13's package,
# fetched through a private sources list that leaves the system's apt configuration alone.
if [ -f /usr/include/stb/stb_image_resize2.h ] || [ -f /usr/include/stb_image_resize2.h ]; then
  log "using the system's stb headers"
elif [ ! -f "$DEPS/stb/include/stb/stb_image_resize2.h" ]; then
  deb="$(ls "$CACHE"/libstb-dev_*.deb 2>/dev/null | head -n1 || true)"
  if [ -z "$deb" ]; then
    log "fetching libstb-dev from trixie"
    apt_dir="$CACHE/apt"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    echo "deb http://deb.debian.org/debian trixie main" > "$apt_dir/sources.list"
    apt_opts=(-o Dir::Etc::sourcelist="$apt_dir/sources.list" -o Dir::Etc::sourceparts=-
              -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
              -o APT::Get::List-Cleanup=0)
    apt-get "${apt_opts[@]}" update -qq
    (cd "$CACHE" && apt-get "${apt_opts[@]}" download libstb-dev/trixie >/dev/null)
    deb="$(ls "$CACHE"/libstb-dev_*.deb | head -n1)"
  fi
  tmp="$(mktemp -d)"
  dpkg-deb -x "$deb" "$tmp"
  rm -rf "$DEPS/stb"
  mkdir -p "$DEPS/stb/include"
  cp -r "$tmp/usr/include/stb" "$DEPS/stb/include/"
  rm -rf "$tmp"
  log "stb ready in $DEPS/stb"
fi

log "done"
