#!/usr/bin/env bash
# scripts/package.sh [OUT_DIR]: builds the programs (build/) and the Debian package with CPack;
# prints the package's path on its last line. Install it with: sudo apt install ./tolvex_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-dist}")
scripts/deps.sh >&2
dir=$(scripts/build.sh normal | tail -1)
mkdir -p "$out"
(cd "$dir" && cpack -G DEB -B "$out" >&2)
ls -t "$out"/tolvex_*.deb | head -1
