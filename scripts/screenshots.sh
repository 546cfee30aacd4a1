#!/usr/bin/env bash
# scripts/screenshots.sh: renders the window under Xvfb into docs/screenshots/ (login.png, add.png,
# list.png): a demo tolvex-server on an ephemeral loopback port, the real window logging in as
# the demo customer. Installs Xvfb and a Chinese font when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v xvfb-run >/dev/null || need+=(xvfb xauth)
fc-list :lang=zh family 2>/dev/null | grep -q . || need+=(fonts-wqy-microhei)
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  if ! "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${need[@]}"; then
    "${sudo_cmd[@]}" apt-get update
    "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${need[@]}"
  fi
fi

dir=${BUILD_DIR:-build}
[ -f "$dir/build.ninja" ] || dir=$(scripts/build.sh normal | tail -1)
cmake --build "$dir" --target tolvex-server tolvex_screenshots >&2
bin="$PWD/$dir/bin"

work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/tolvex-server" --listen 127.0.0.1:0 --data "$work/data" --demo >"$work/server.out" 2>"$work/server.log" &
server=$!
for _ in $(seq 1 200); do
  grep -q listening "$work/server.out" 2>/dev/null && break
  sleep 0.05
done
endpoint=$(sed -n 's/^listening \([0-9.:]*\).*/\1/p' "$work/server.out" | head -1)
[ -n "$endpoint" ] || { echo "tolvex-server did not start: $(cat "$work/server.log")" >&2; exit 1; }

mkdir -p docs/screenshots
XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb timeout 120 \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  "$bin/tolvex_screenshots" "$PWD/docs/screenshots" "$endpoint" demo demo123
