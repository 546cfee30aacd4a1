#!/usr/bin/env bash
# package_install_test.sh BUILD_DIR: CPack's Debian package, unpacked with dpkg -x into a scratch
# root, holds working programs, the documentation and a service unit that is not enabled.
set -euo pipefail
build=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$scratch"/out/tolvex_*.deb)
dpkg-deb -f "$deb" Depends | grep -q 'libqt6core6' || fail "no Qt dependency found by shlibdeps"
dpkg-deb -I "$deb" | grep -qE 'postinst|prerm' && fail "maintainer scripts would enable something"

root="$scratch/root"
dpkg -x "$deb" "$root"
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config"
"$root/usr/bin/tolvexctl" --help | grep -q '^usage: tolvexctl' || fail "tolvexctl --help"
"$root/usr/bin/tolvex-server" --help | grep -q '^usage: tolvex-server' || fail "tolvex-server --help"

unit="$root/usr/lib/systemd/system/tolvex-server.service"
[ -f "$unit" ] || unit="$root/lib/systemd/system/tolvex-server.service"
[ -f "$unit" ] || fail "no service unit"
# The storage comes from TOLVEX_STORAGE, by default the data folder (a drop-in may name a database).
grep -q '^ExecStart=/usr/bin/tolvex-server --listen .* $TOLVEX_STORAGE' "$unit" &&
  grep -q '^Environment="TOLVEX_STORAGE=--data /var/lib/tolvex-server"' "$unit" ||
  fail "service unit does not start /usr/bin/tolvex-server with --listen and --data"
[ -z "$(find "$root" -path '*wants*' -print -quit)" ] || fail "the service is enabled"

[ -f "$root/usr/share/doc/tolvex/README.md" ] || fail "no README"
[ -f "$root/usr/share/doc/tolvex/SERVER.md" ] || fail "no server documentation"

# The window and its menu entry come together.
if [ -x "$build/bin/tolvex" ]; then
  [ -x "$root/usr/bin/tolvex" ] || fail "tolvex missing from the package"
  grep -q '^Exec=tolvex' "$root/usr/share/applications/tolvex.desktop" || fail "no menu entry"
  [ -f "$root/usr/share/icons/hicolor/scalable/apps/tolvex.svg" ] || fail "no icon"
  [ -f "$root/usr/share/icons/hicolor/48x48/apps/tolvex.png" ] || fail "no 48px icon"

  # Started from the unpacked package by a user who may not write the program folder (as after a
  # real install), the window keeps running and puts its files in the user's own folder.
  if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    chmod 755 "$scratch"
    user_home="$scratch/user"
    mkdir -p "$user_home"
    chown 65534:65534 "$user_home"
    set +e
    setpriv --reuid=65534 --regid=65534 --clear-groups \
      env HOME="$user_home" XDG_CONFIG_HOME="$user_home/.config" XDG_DATA_HOME="$user_home/.local/share" \
      QT_QPA_PLATFORM=offscreen timeout 5 "$root/usr/bin/tolvex" >"$scratch/tolvex.log" 2>&1
    rc=$?
    set -e
    [ "$rc" -eq 124 ] || { cat "$scratch/tolvex.log" >&2; fail "tolvex ended by itself (exit $rc)"; }
    [ -d "$user_home/.local/share/norvane/Tolvex_Client/WebDir" ] ||
      fail "tolvex made no WebDir in the user's folder"
    [ ! -e "$root/usr/bin/WebDir" ] || fail "tolvex wrote into the program folder"
  fi
fi
echo "package ok: $(basename "$deb")"
