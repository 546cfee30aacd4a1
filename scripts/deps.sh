#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, once: a package that is already
# there costs one dpkg query, so this is quick when nothing is missing.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config dpkg-dev
  zlib1g-dev libgcrypt20-dev libcli11-dev qt6-base-dev libsqlite3-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  python3 python3-xlrd sqlite3 ccache
  libpq-dev postgresql
)
# Extra packages a script may ask for (for example the spreadsheet program the export tests use).
PACKAGES+=("$@")
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
