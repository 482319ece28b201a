#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Varnel need.
# Usage: scripts/install-deps.sh [run|test]   (default: test, which is a superset)
set -euo pipefail

purpose="${1:-test}"

run_packages=(
  g++ meson ninja-build pkg-config
  libgtk-3-dev libsqlite3-dev libglib2.0-dev-bin
  sqlite3 adwaita-icon-theme
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 at-spi2-core python3-pyatspi gir1.2-atspi-2.0 xdotool
  desktop-file-utils appstream
  clang libclang-rt-14-dev
)

packages=("${run_packages[@]}")
if [[ "$purpose" == test ]]; then
  packages+=("${test_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
