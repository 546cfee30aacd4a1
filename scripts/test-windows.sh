#!/usr/bin/env bash
# ./test.sh --windows [-- CTEST_ARGS]: installs what is missing, builds tolvex-server of the Linux
# tree (the Windows end-to-end tests start it) and the Windows cross build (build-win/), then
# runs the cross-built tests through wine64 with CTest, in a Wine prefix of their own under
# build-win/. The wineserver is started before and stopped after, whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps-windows.sh
scripts/build.sh normal tolvex-server >/dev/null
dir=$(scripts/build.sh windows | tail -1)

export WINEPREFIX="$PWD/$dir/wine-prefix"
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and Wine would ask to download them.
export WINEDLLOVERRIDES="mscoree=;mshtml="
export LC_ALL=C.UTF-8
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

stop_wine() { timeout 60 "$wineserver" -k 2>/dev/null || true; }
trap stop_wine EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating the Wine prefix $WINEPREFIX" >&2
  timeout 300 "$wine" wineboot --init >/dev/null 2>&1
  timeout 120 "$wineserver" -w
fi
# One wineserver for the whole run (each test would otherwise start and wait for its own).
# (A server left over from an earlier run of this prefix is stopped first.)
stop_wine
"$wineserver" -p
# A first program brings the prefix up to date (Wine does that on the first start after an
# update, and the program that triggers it waits for it): not inside a timed test.
timeout 300 "$wine" cmd /c exit >/dev/null 2>&1 || true
(cd "$dir" && timeout 2400 ctest --output-on-failure -j2 "$@")
