#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Varnel need.
# Usage: scripts/install-deps.sh [run|test]   (default: test, which is a superset)
set -euo pipefail

purpose="${1:-test}"

run_packages=(
  g++ meson ninja-build pkg-config
  libgtk-3-dev libsqlite3-dev libglib2.0-dev-bin libacl1-dev
  sqlite3 adwaita-icon-theme
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 at-spi2-core python3-pyatspi gir1.2-atspi-2.0 xdotool
  desktop-file-utils appstream appstream-compose
  clang valgrind debootstrap
  # ACLs for the shared-folder tests; the tools that make the corpus of inventories
  acl sqlite-utils csvkit python3-pandas
  # A FUSE mount that keeps locks to itself, as GVFS's and sshfs do, for the snapshot tests;
  # and sshfs itself, over ssh to a local sshd, for the tests on a real share
  bindfs sshfs openssh-client openssh-server
  # Samba, reached through GVFS as a desktop does, behind a link of the tests' own that they
  # may throttle
  samba iproute2
  debhelper dpkg-dev fakeroot lintian autopkgtest
  # The SVG loader, for the catalogue check; GTK only recommends it.
  libgtk-3-bin librsvg2-common
  # What a GNOME or Xfce desktop brings and GTK's file chooser loads, so that the end-to-end
  # scenarios run as on a desktop; and a Wayland compositor for the journey under Wayland.
  gvfs gvfs-backends gvfs-fuse weston
)

packages=("${run_packages[@]}")
if [[ "$purpose" == test ]]; then
  packages+=("${test_packages[@]}")
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi
updated=false

# Installs those of the given packages that are missing.
install_missing() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "Installing: ${missing[*]}"
  if [[ $updated == false ]]; then
    "${as_root[@]}" apt-get update -q
    updated=true
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
}

install_missing "${packages[@]}"
if [[ "$purpose" == test ]]; then
  # The sanitizers' runtime belongs to the clang that is installed, whichever version it is.
  clang_major=$(clang -dumpversion | cut -d. -f1)
  install_missing "libclang-rt-${clang_major}-dev"
fi
