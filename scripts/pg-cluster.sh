#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests, in a folder of its own, listening on 127.0.0.1 only.
#
#   scripts/pg-cluster.sh start DIR   creates and starts the cluster under DIR (made if missing) on a
#                                     free port and prints the URL of its superuser on stdout
#   scripts/pg-cluster.sh stop DIR    stops it (the folder is left for the caller to remove)
#
# PostgreSQL refuses to run as root, so when this runs as root the cluster belongs to the
# unprivileged "postgres" account that Debian's package creates (DIR's parents must let it pass). The superuser's password is random
# and lives only in DIR/url. Exit status 3 when PostgreSQL is not installed.
set -euo pipefail
cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

bin=""
for d in /usr/lib/postgresql/*/bin; do
  [ -x "$d/initdb" ] && bin=$d
done
if [ -z "$bin" ]; then
  echo "PostgreSQL is not installed (package postgresql)" >&2
  exit 3
fi

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if [ "$(id -u)" -eq 0 ]; then
      chown postgres: "$dir"
      as_owner test -w "$dir" || {
        echo "$dir is not reachable by the postgres account (its parent folders need o+x)" >&2
        exit 1
      }
    fi
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
      umask 077
      printf '%s\n' "$password" >"$dir/password"
      [ "$(id -u)" -eq 0 ] && chown postgres: "$dir/password"
      as_owner "$bin/initdb" -D "$dir/data" -U tolvex_admin --pwfile="$dir/password" \
        --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || {
        cat "$dir/initdb.log" >&2
        exit 1
      }
      rm -f "$dir/password"
      printf '%s\n' "$password" >"$dir/secret"
    fi
    password=$(cat "$dir/secret")
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    # Small and quick: a test cluster need not survive a power cut.
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories='$dir' \
          -c max_connections=200 -c fsync=off -c synchronous_commit=off -c full_page_writes=off \
          -c shared_buffers=64MB" >/dev/null || {
      tail -20 "$dir/server.log" >&2
      exit 1
    }
    url="postgresql://tolvex_admin:$password@127.0.0.1:$port/postgres"
    printf '%s\n' "$url" >"$dir/url"
    echo "$url"
    ;;
  stop)
    [ -f "$dir/data/PG_VERSION" ] || exit 0
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
