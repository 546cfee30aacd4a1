#!/usr/bin/env bash
# Installs what the Windows cross build and its tests need besides the Linux build's packages:
# the MinGW-w64 compiler (posix threads), zlib and libgcrypt built for MinGW, Wine to run the
# tests, NSIS for the installer.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/deps.sh g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libgcrypt-mingw-w64-dev \
  wine64 nsis "$@"
