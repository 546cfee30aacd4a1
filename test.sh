#!/usr/bin/env bash
# ./test.sh              installs what is missing, builds, runs every test through CTest
# ./test.sh --sanitize   the same in an ASan+UBSan build (clang), plus a short pass of every fuzz target
# ./test.sh --tsan       the same in a ThreadSanitizer build (clang), without the gui tests
# ./test.sh --soak [MINUTES]   builds and runs only the soak (default 3 minutes; label soak)
# ./test.sh --windows    the MinGW-w64 cross build (build-win/) and its tests under wine64
# Further arguments after "--" go to ctest (for example: ./test.sh -- -L unit).
set -euo pipefail
cd "$(dirname "$0")"
mode=normal
soak=0
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) mode=sanitize ;;
    --tsan) mode=tsan ;;
    --windows) mode=windows ;;
    --soak) soak=3; if [[ "${2:-}" =~ ^[0-9]+$ ]]; then soak=$2; shift; fi ;;
    --) shift; ctest_args=("$@"); break ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# //'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

if [ "$mode" = windows ]; then
  exec scripts/test-windows.sh "${ctest_args[@]}"
fi

# The export tests read our .xls files back with a real spreadsheet program.
scripts/deps.sh libreoffice-calc-nogui
dir=$(scripts/build.sh "$mode" | tail -1)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"

# The soak runs only when asked for.
exclude=soak
if [ "$mode" = tsan ]; then
  exclude="gui|soak"
fi
# A throwaway PostgreSQL cluster for the server's PostgreSQL tests, gone when the run ends.
pg_dir=$(mktemp -d)
chmod 711 "$pg_dir"  # the cluster's own account must pass through it
stop_pg() { scripts/pg-cluster.sh stop "$pg_dir/pg"; rm -rf "$pg_dir"; }
trap stop_pg EXIT
TOLVEX_PG_URL=$(scripts/pg-cluster.sh start "$pg_dir/pg")
export TOLVEX_PG_URL

if [ "$soak" -gt 0 ]; then
  export TOLVEX_SOAK_SECONDS=$((soak * 60))
  (cd "$dir" && ctest --output-on-failure -L soak)
  exit
fi
(cd "$dir" && ctest --output-on-failure -j2 -LE "$exclude" "${ctest_args[@]}")

if [ "$mode" = sanitize ]; then
  scripts/fuzz.sh "$dir" "${TOLVEX_FUZZ_SECONDS:-15}"
fi
