#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and checks what a user of the installed library
# gets: the library with its version links, the header, the CMake package and the pkg-config
# file, and small C hosts built against the installed tree both ways that run from there.
#
#   test_install.sh BUILD_DIR DEMO_MODEL_DIR [SANITIZERS]
#
# SANITIZERS (e.g. address,undefined) is the build's KESTRIX_SANITIZE: a library built with
# them needs hosts built with them too.
set -euo pipefail
BUILD="$1"
MODELS="$2"
SANITIZE="${3:-}"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/kestrix-install-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
PREFIX="$WORK/prefix"
LIB_NAME="libdravona-kestrix-inference.so"

fail() { echo "FAIL: $*" >&2; exit 1; }
check() { echo "ok: $*"; }

cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
LIBDIR="$(dirname "$(find "$PREFIX" -name "$LIB_NAME" | head -n1)")"
[ -n "$LIBDIR" ] && [ -d "$LIBDIR" ] || fail "$LIB_NAME not installed"

# The library: real file, SONAME link, development link; its SONAME; ONNX Runtime beside it.
real="$(readlink -f "$LIBDIR/$LIB_NAME")"
[[ "$(basename "$real")" =~ ^$LIB_NAME\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no versioned file: $real"
[ -L "$LIBDIR/$LIB_NAME" ] || fail "$LIB_NAME is not a link"
soname="$(readelf -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[[ "$soname" =~ ^$LIB_NAME\.[0-9]+$ ]] || fail "unexpected SONAME '$soname'"
[ -L "$LIBDIR/$soname" ] && [ "$(readlink -f "$LIBDIR/$soname")" = "$real" ] || fail "no $soname link"
[ -f "$LIBDIR/libonnxruntime.so.1" ] || fail "libonnxruntime.so.1 not installed"
ort="$(ldd "$real" | awk '/libonnxruntime/ {print $3}')"
[ "$(readlink -f "$ort")" = "$(readlink -f "$LIBDIR/libonnxruntime.so.1")" ] \
  || fail "installed library loads ONNX Runtime from '$ort', not from beside itself"
check "library $soname, version links, ONNX Runtime beside it"

# Run paths: no empty entry in any built or installed binary (an empty entry makes the loader
# search the current directory), and only $ORIGIN-relative entries in the installed ones.
runpath() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p'; }
is_elf() { [ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ]; }
built=0
while IFS= read -r -d '' f; do
  is_elf "$f" || continue
  rp="$(runpath "$f")"
  [ -n "$rp" ] || continue
  case ":$rp:" in *::*) fail "empty run path entry in $f: '$rp'" ;; esac
  built=$((built + 1))
done < <(find "$BUILD" -path "$BUILD/CMakeFiles" -prune -o -type f \( -perm -u+x -o -name '*.so*' \) -print0)
[ "$built" -gt 0 ] || fail "no built binary with a run path found"
installed=0
for f in "$real" "$PREFIX"/bin/*; do
  is_elf "$f" || continue
  rp="$(runpath "$f")"
  [ -n "$rp" ] || fail "installed $f has no run path"
  IFS=: read -r -a parts <<< "$rp:"
  for e in "${parts[@]}"; do
    [[ "$e" == '$ORIGIN'* ]] || fail "installed $f has run path entry '$e' (from '$rp')"
  done
  case ":$rp:" in *::*) fail "empty run path entry in installed $f: '$rp'" ;; esac
  installed=$((installed + 1))
done
[ "$installed" -ge 2 ] || fail "expected the library and the program among the installed binaries"
check "run paths: $built built binaries without empty entries, $installed installed ones \$ORIGIN-relative"

[ -f "$PREFIX/include/kestrix.h" ] || fail "header not installed"
[ -f "$LIBDIR/cmake/kestrix/kestrixConfig.cmake" ] || fail "CMake package not installed"
[ -f "$LIBDIR/pkgconfig/kestrix.pc" ] || fail "pkg-config file not installed"
check "header, CMake package, pkg-config file"

# A tiny host: the error text of a refused init, then (with a model directory) a real init.
mkdir -p "$WORK/host"
cat > "$WORK/host/host.c" <<'EOF'
#include <stdio.h>
#include <kestrix.h>

int main(int argc, char **argv) {
    if (kestrix_init(NULL) != -1) return 1;
    printf("init(NULL): %s\n", kestrix_get_error());
    if (argc > 1) {
        if (kestrix_init_lite(argv[1], 0) != 0) {
            fprintf(stderr, "init: %s\n", kestrix_get_error());
            return 1;
        }
        printf("init_lite: %d\n", kx_is_initialized());
        kestrix_shutdown();
    }
    return 0;
}
EOF
cat > "$WORK/host/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(kestrix_host C)
find_package(kestrix 0.1 REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE kestrix::kestrix)
EOF
CFLAGS_SAN=""
[ -n "$SANITIZE" ] && CFLAGS_SAN="-fsanitize=$SANITIZE"

expect_runs() {  # how it was built, then the command that runs the host
  local how="$1" out
  shift
  out="$("$@" "$MODELS" 2>/dev/null)" || fail "$how host failed to run"
  [ "$out" = "$(printf 'init(NULL): model_dir is NULL or empty\ninit_lite: 1')" ] \
    || fail "$how host printed: $out"
  check "$how host builds against the installed tree and runs"
}

cmake -S "$WORK/host" -B "$WORK/host/build" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_C_FLAGS="$CFLAGS_SAN" >/dev/null
cmake --build "$WORK/host/build" >/dev/null
expect_runs find_package env -u LD_LIBRARY_PATH "$WORK/host/build/host"

export PKG_CONFIG_PATH="$LIBDIR/pkgconfig"
[ "$(pkg-config --modversion kestrix)" = "$(basename "$real" | sed "s/^$LIB_NAME\.//")" ] \
  || fail "pkg-config version differs from the library's"
# shellcheck disable=SC2046
cc $CFLAGS_SAN "$WORK/host/host.c" -o "$WORK/host/host_pc" $(pkg-config --cflags --libs kestrix)
expect_runs pkg-config env LD_LIBRARY_PATH="$LIBDIR" "$WORK/host/host_pc"

# The README's pkg-config line with its rpath flag: the host starts without a loader path.
# shellcheck disable=SC2046
cc $CFLAGS_SAN "$WORK/host/host.c" -o "$WORK/host/host_pc_rpath" $(pkg-config --cflags --libs kestrix) \
  -Wl,-rpath,"$(pkg-config --variable=libdir kestrix)"
expect_runs "pkg-config with rpath" env -u LD_LIBRARY_PATH "$WORK/host/host_pc_rpath"

# The installed command-line program finds its library through its own run path.
[ -x "$PREFIX/bin/kestrix" ] || fail "kestrix program not installed"
# Into a file first: grep -q leaving early would end a longer help with SIGPIPE.
env -u LD_LIBRARY_PATH "$PREFIX/bin/kestrix" --help > "$WORK/help.txt" \
  && grep -q '^usage: kestrix COMMAND' "$WORK/help.txt" || fail "installed kestrix --help"
check "installed kestrix program runs"
