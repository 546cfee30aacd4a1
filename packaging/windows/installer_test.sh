#!/usr/bin/env bash
# installer_test.sh SETUP_EXE: tolvex-setup.exe /S under Wine into a scratch folder; the
# installed tolvexctl.exe runs, the Start-menu entries exist, the uninstaller removes it all.
# Runs in the Wine prefix of the test run (WINEPREFIX), as ./test.sh --windows sets it.
set -euo pipefail
setup=$1
wine=/usr/lib/wine/wine64
export WINEDEBUG=-all
scratch=$(mktemp -d /tmp/tolvex-setup-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# No blank in the folder: Wine would quote the argument, and NSIS takes /D only unquoted.
target="$scratch/安装目录"
wtarget="Z:${target//\//\\}"
fail() { echo "FAIL: $*" >&2; exit 1; }

# /D must be the last argument and is taken as it is (no quotes).
timeout 120 "$wine" "$setup" /S "/D=$wtarget" || fail "the installer exited with $?"
[ -f "$target/tolvexctl.exe" ] || fail "tolvexctl.exe was not installed into $target"
[ -f "$target/uninstall.exe" ] || fail "no uninstaller"

out=$(timeout 60 "$wine" "$target/tolvexctl.exe" --settings "Z:${scratch//\//\\}" des encrypt "推广pass" | tr -d '\r')
[ "${#out}" -eq 16 ] && [[ "$out" =~ ^[0-9A-F]+$ ]] || fail "installed tolvexctl.exe printed '$out'"
back=$(timeout 60 "$wine" "$target/tolvexctl.exe" --settings "Z:${scratch//\//\\}" des decrypt "$out" | tr -d '\r')
[ "$back" = "推广pass" ] || fail "des decrypt gave '$back'"

menu=$(find "$WINEPREFIX/drive_c/users" -path '*Start Menu/Programs/Tolvex' -type d | head -1)
[ -n "$menu" ] || fail "no Start-menu folder Tolvex"
[ -f "$menu/Tolvex command line.lnk" ] || fail "no Start-menu entry for tolvexctl"
timeout 60 "$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tolvex' \
  >/dev/null || fail "no uninstall entry in the registry"

# _?= runs the uninstaller in place and waits for it (it leaves itself behind).
timeout 120 "$wine" "$target/uninstall.exe" /S "_?=$wtarget" || fail "the uninstaller exited with $?"
[ ! -f "$target/tolvexctl.exe" ] || fail "tolvexctl.exe is still there after uninstalling"
[ ! -e "$menu" ] || fail "the Start-menu folder is still there"
if timeout 60 "$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tolvex' \
  >/dev/null 2>&1; then
  fail "the uninstall entry is still there"
fi
echo "installed, ran and uninstalled tolvex-setup.exe"
