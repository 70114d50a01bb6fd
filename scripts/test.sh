#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: once as a normal build and once
# with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer; then the threaded tests
# (the frame pipeline and the directory jobs) with ThreadSanitizer. Exits non-zero on any failure.
# KESTRIX_SKIP_SANITIZERS=1 skips both sanitizer stages, KESTRIX_SKIP_TSAN=1 the last one.
# Between them, valgrind's memcheck on the video conversions (KESTRIX_SKIP_VALGRIND=1 skips it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc)"
bash "$ROOT/scripts/setup.sh"

run_suite() {  # build dir, extra cmake arguments...; EXCLUDE: a pattern of tests left out
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_BUILD_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 600 ${EXCLUDE:+-E "$EXCLUDE"}
}

run_suite "$ROOT/build"

# Valgrind on the video reader and writer over sizes around every vector step: libswscale and the
# codecs are not built with the sanitizers, so their reads and writes past our frames show only
# here. Addressability only (no undefined-value tracking, which the codecs' assembly floods);
# any invalid read or write fails the stage. Short clips: about a minute.
VALGRIND_TESTS='VideoIo.EverySizeIsKeptAndConvertedInBounds:VideoIo.DisplayMatrixIsAppliedToEveryFrame'
if [ "${KESTRIX_SKIP_VALGRIND:-0}" != "1" ]; then
  valgrind --quiet --error-exitcode=1 --undef-value-errors=no --leak-check=no \
    "$ROOT/build/tests/test_video_io" --gtest_brief=1 --gtest_filter="$VALGRIND_TESTS"
fi
# The SDL window's test runs with the address checks but without the leak check: on a busy
# machine LeakSanitizer's own tracer now and then crashes stopping SDL's threads at the exit
# ("Tracer caught signal 11"), after every assertion passed.
ASAN_NO_LEAK_CHECK='LiveJobs\.WindowShowsTheFramesUnderXvfb'
if [ "${KESTRIX_SKIP_SANITIZERS:-0}" != "1" ]; then
  EXCLUDE="$ASAN_NO_LEAK_CHECK" \
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp" \
    run_suite "$ROOT/build-asan" -DKESTRIX_SANITIZE=address,undefined -DKESTRIX_BUILD_BENCH=OFF
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$ROOT/build-asan" -R "$ASAN_NO_LEAK_CHECK" --output-on-failure --timeout 600
fi

# ThreadSanitizer: only the tests that run frames (or the server's connections and jobs) on several
# threads, in a build of their own.
TSAN_TESTS='ImageIo\.ReusedFrameBuffers|FramePipeline|FrameDir|VideoDir|EngineApi|EngineInit|FrameSessions|FrameEnhancer|LiveJobs|TrackSwap\.(A(Missed|FaceMap|LiveJob)|TheVideoJob)|Server\.'
# Left to the other suites: the live jobs on real-time streams and through the program (at this
# build's speed a real-time source drops the frames they count), and libavformat's UDP input, whose
# reader thread starts and ends inside that uninstrumented library ("finished with ignores enabled").
TSAN_SKIP='LiveJobs\.(UdpStream|SilenceAndBadRequests|OptionsAndTheSourceChange|Cli|V4l2|Window)'
TSAN_TARGETS=(test_image_io test_frame_pipeline test_video_dir test_video_swap test_engine_api test_engine_init test_frame_sessions test_frame_enhancer
              test_live test_track_swap test_server)
run_tsan() {
  local dir="$ROOT/build-tsan"
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_SANITIZE=thread \
    -DKESTRIX_BUILD_BENCH=OFF -DKESTRIX_BUILD_TOOLS=ON >/dev/null
  # The server's tests run the demo model set (built with the program).
  cmake --build "$dir" -j "$JOBS" --target kx_test_models kestrix_demo_models "${TSAN_TARGETS[@]}"
  # Reports go to files: the tests capture standard error, which would swallow them.
  local reports="$dir/tsan-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  # ONNX Runtime is not built with the sanitizer: its own memory accesses are not watched (they
  # would only be reported and suppressed, one slow report at a time).
  local -x TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp:log_path=$reports/report:second_deadlock_stack=1:ignore_noninstrumented_modules=1"
  # Some kernels place their mappings where this runtime cannot shadow them ("unexpected memory
  # mapping", seen with vm.mmap_rnd_bits above 28): without address randomization it fits.
  local wrap=()
  if "$dir/tests/test_frame_pipeline" --gtest_list_tests 2>&1 | grep -q "unexpected memory mapping" ||
     grep -qs "unexpected memory mapping" "$reports"/report.*; then
    rm -f "$reports"/report.*
    wrap=(setarch "$(uname -m)" -R)
    if ! "${wrap[@]}" "$dir/tests/test_frame_pipeline" --gtest_list_tests >/dev/null 2>&1; then
      echo "ThreadSanitizer cannot start on this kernel, even without address randomization" >&2
      return 1
    fi
  fi
  local rc=0
  "${wrap[@]}" ctest --test-dir "$dir" -j "$JOBS" -R "$TSAN_TESTS" -E "$TSAN_SKIP" --output-on-failure --timeout 600 || rc=1
  if compgen -G "$reports/report.*" >/dev/null; then
    cat "$reports"/report.* >&2
    rc=1
  fi
  return "$rc"
}
if [ "${KESTRIX_SKIP_SANITIZERS:-0}" != "1" ] && [ "${KESTRIX_SKIP_TSAN:-0}" != "1" ]; then
  run_tsan
fi

# The Python package, installed the way a user installs it (the README's commands): the install
# bundles the library just built, so nothing is set to find it.
VENV="$ROOT/build/venv"
rm -rf "$VENV"
/usr/bin/python3 -m venv --system-site-packages "$VENV"
"$VENV/bin/pip" install -q --no-index --no-build-isolation "$ROOT/python"
(cd "$ROOT/build" && env -u KESTRIX_LIBRARY KESTRIX_DEMO_MODELS="$ROOT/build/demo-models" \
  "$VENV/bin/python" -m pytest -q -p no:cacheprovider "$ROOT/python/tests")
# The same tests from the source tree against the AddressSanitizer build of the library: the
# package's calls into it (engines closed during jobs, callbacks from its threads) are checked.
if [ "${KESTRIX_SKIP_SANITIZERS:-0}" != "1" ]; then
  reports="$ROOT/build-asan/python-asan-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  rc=0
  (cd "$ROOT/build-asan" && LD_PRELOAD="$(gcc -print-file-name=libasan.so)" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/report" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/report" \
    KESTRIX_LIBRARY="$ROOT/build-asan/libdravona-kestrix-inference.so" PYTHONPATH="$ROOT/python" \
    KESTRIX_DEMO_MODELS="$ROOT/build/demo-models" KESTRIX_BUILD_DIR="$ROOT/build" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$ROOT/python/tests") || rc=1
  if compgen -G "$reports/report.*" >/dev/null; then
    cat "$reports"/report.* >&2
    rc=1
  fi
  [ "$rc" = 0 ]
fi
