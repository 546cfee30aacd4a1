#!/usr/bin/env bash
# ./run.sh: installs what is missing, builds, starts the stand-in server with its demo data on
# 127.0.0.1:12001 (unless one already answers there) and shows a login, the server's time, the
# demo customer's balance and keyword list through tolvexctl. The server keeps running in the background; its log and pid are in the data
# folder (~/.local/share/tolvex-server).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
dir=$(scripts/build.sh normal | tail -1)
bin="$PWD/$dir/bin"

data="${XDG_DATA_HOME:-$HOME/.local/share}/tolvex-server"
mkdir -p "$data"
endpoint=127.0.0.1:12001

running() { (exec 3<>/dev/tcp/127.0.0.1/12001) 2>/dev/null; }

if running; then
  echo "a server already answers on $endpoint"
else
  nohup "$bin/tolvex-server" --listen "$endpoint" --data "$data" --demo >"$data/server.out" 2>"$data/server.log" &
  echo $! >"$data/server.pid"
  for _ in $(seq 1 100); do
    running && break
    sleep 0.1
  done
  running || { echo "tolvex-server did not start; see $data/server.log" >&2; exit 1; }
  echo "tolvex-server started on $endpoint (pid $(cat "$data/server.pid"), log $data/server.log)"
  echo "stop it with: kill \$(cat $data/server.pid)"
fi

echo "demo login: user demo, password demo123"
TOLVEX_PASSWORD=demo123 "$bin/tolvexctl" --endpoint "$endpoint" --user demo login
echo -n "server time: "
TOLVEX_PASSWORD=demo123 "$bin/tolvexctl" --endpoint "$endpoint" --user demo now
echo -n "point cards left: "
TOLVEX_PASSWORD=demo123 "$bin/tolvexctl" --endpoint "$endpoint" --user demo balance
echo "keyword list:"
TOLVEX_PASSWORD=demo123 "$bin/tolvexctl" --endpoint "$endpoint" --user demo list
