#!/usr/bin/env bash
# scripts/fuzz.sh BUILD_DIR SECONDS: runs every fuzz target of a clang build for a bounded pass,
# starting from its seed corpus in fuzz/corpus/<target>/ when there is one. The random seed is
# fixed (TOLVEX_FUZZ_SEED, default 1) so that a run can be repeated; an input that fails belongs in
# that corpus afterwards, where the normal build replays it as a test.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
seconds=${2:-15}
shopt -s nullglob
targets=("$dir"/bin/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets built"
  exit 0
fi
failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  work=$(mktemp -d)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  if "$t" -seed="${TOLVEX_FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "fuzz $name: clean ($(grep -c '^#' "$work/log" || true) progress lines)"
  else
    echo "fuzz $name: FAILED"; tail -40 "$work/log"; failed=1
  fi
  rm -rf "$work"
done
exit $failed
