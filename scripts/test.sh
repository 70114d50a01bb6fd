#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: once as a normal build and once
# with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on any failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc)"
bash "$ROOT/scripts/setup.sh"

run_suite() {  # build dir, extra cmake arguments...
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_BUILD_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 600
}

run_suite "$ROOT/build"
if [ "${KESTRIX_SKIP_SANITIZERS:-0}" != "1" ]; then
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp" \
    run_suite "$ROOT/build-asan" -DKESTRIX_SANITIZE=address,undefined -DKESTRIX_BUILD_BENCH=OFF
fi

# The Python package, installed the way a user installs it, against the library just built.
VENV="$ROOT/build/venv"
/usr/bin/python3 -m venv --system-site-packages "$VENV"
"$VENV/bin/pip" install -q --no-index --no-build-isolation "$ROOT/python"
(cd "$ROOT/build" && KESTRIX_LIBRARY="$ROOT/build/libdravona-kestrix-inference.so" \
  KESTRIX_DEMO_MODELS="$ROOT/build/demo-models" "$VENV/bin/python" -m pytest -q -p no:cacheprovider "$ROOT/python/tests")
