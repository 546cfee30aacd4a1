#!/usr/bin/env bash
# scripts/build.sh MODE [TARGET...]: configures (once) and builds one build tree (only the named
# targets when some are given).
#   normal    build/        g++, RelWithDebInfo
#   sanitize  build-asan/   clang, AddressSanitizer + UndefinedBehaviorSanitizer, real libFuzzer targets
#   tsan      build-tsan/   clang, ThreadSanitizer
#   windows   build-win/    MinGW-w64 cross build for 64-bit Windows (client libraries, tolvexctl,
#                           their tests, the installer); cmake/mingw-w64-x86_64.cmake
# Prints the build folder on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-normal}
shift || true
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
case "$mode" in
  normal)   dir=build;      cc=gcc;      cxx=g++;        flags=() ;;
  sanitize) dir=build-asan; cc=clang-14; cxx=clang++-14; flags=(-DTOLVEX_SANITIZE=ON -DTOLVEX_BENCH=OFF) ;;
  tsan)     dir=build-tsan; cc=clang-14; cxx=clang++-14; flags=(-DTOLVEX_TSAN=ON -DTOLVEX_BENCH=OFF) ;;
  windows)  dir=build-win;  cc=x86_64-w64-mingw32-gcc-posix; cxx=x86_64-w64-mingw32-g++-posix
            flags=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release) ;;
  *) echo "unknown build mode: $mode" >&2; exit 2 ;;
esac
# ccache, when installed, keeps repeated builds (other worktrees, CI on the same machine) short.
if command -v ccache >/dev/null; then
  flags+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}"
fi
# Configure every time: folders are found by globbing, so a new folder needs a fresh configure.
if [ ! -f "$dir/build.ninja" ]; then
  CC=$cc CXX=$cxx cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
else
  cmake "$dir" >/dev/null
fi
cmake --build "$dir" "${targets[@]}" >&2
echo "$dir"
