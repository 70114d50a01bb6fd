#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for SECONDS (default 60).
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]. Corpora live in build-fuzz/corpus/<target>.
# Each target runs in KX_FUZZ_FORKS worker processes on one shared corpus (default: a third of
# the CPUs, 1 to 8), so the budget buys that many times the runs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_PER_TARGET="${1:-60}"
shift || true
BUILD="$ROOT/build-fuzz"
bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DKESTRIX_FUZZ=ON -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_BENCH=OFF \
  -DKESTRIX_BUILD_TOOLS=OFF "-DKESTRIX_SANITIZE=address,undefined,fuzzer-no-link" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
# The decoder target loads a stand-in model for every module.
/usr/bin/python3 "$ROOT/tests/models/generate.py" "$BUILD/models" >/dev/null
export KX_FUZZ_MODEL="$BUILD/models/plumbing_double.onnx"

cpus="$(nproc)"
forks="${KX_FUZZ_FORKS:-$(( cpus / 3 < 1 ? 1 : (cpus / 3 > 8 ? 8 : cpus / 3) ))}"
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  mapfile -t targets < <(cd "$BUILD/fuzz" && ls fuzz_* 2>/dev/null)
fi
for t in "${targets[@]}"; do
  corpus="$BUILD/corpus/$t"
  mkdir -p "$corpus" "$BUILD/artifacts/$t"
  name="${t#fuzz_}"
  seeder="$BUILD/fuzz/make_${name}_seeds"
  # A target of one family (fuzz_decoders_scrfd) takes its group's seeds.
  [ -x "$seeder" ] || seeder="$BUILD/fuzz/make_${name%_*}_seeds"
  [ -x "$seeder" ] && "$seeder" "$corpus"
  echo "[fuzz] $t for ${SECONDS_PER_TARGET}s in $forks workers"
  # Valid headers may claim images of a few GB (20000 x 20000 RGBA GIF canvases, say).
  ASAN_OPTIONS="detect_leaks=1" LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp" "$BUILD/fuzz/$t" -fork="$forks" -max_total_time="$SECONDS_PER_TARGET" \
    -rss_limit_mb=8192 -malloc_limit_mb=8192 \
    -artifact_prefix="$BUILD/artifacts/$t/" -print_final_stats=1 "$corpus" >"$BUILD/$t.log" 2>&1 \
    || { echo "[fuzz] $t found a failure:"; tail -n 40 "$BUILD/$t.log"; exit 1; }
  # The workers' last progress line holds the runs of all of them.
  grep -E '^#[0-9]+: ' "$BUILD/$t.log" | tail -n 1 || tail -n 5 "$BUILD/$t.log"
done
