#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Varnel need.
# Usage: scripts/install-deps.sh [run|test]   (default: test, which is a superset)
# Packages only: a service that an installed package would enable or start (the SSH and
# Samba servers the share tests run privately, say) is left disabled and stopped; one the
# machine already had keeps its state.
set -euo pipefail

purpose="${1:-test}"

run_packages=(
  g++ meson ninja-build pkg-config
  libgtk-3-dev libsqlite3-dev libglib2.0-dev-bin libacl1-dev libmount-dev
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
  # The kernel's own share clients, CIFS and NFS, tried in a guest of Debian's kernel under
  # qemu with a small initramfs of busybox; knfsd's tools run in that guest
  qemu-system-x86 busybox-static cifs-utils nfs-kernel-server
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

# The links that make services start: systemd's, for the system and every user, and SysV's.
service_links() {
  find /etc/systemd/system /etc/systemd/user /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d \
    -type l 2>/dev/null | sort
}

# Runs COMMAND... with no service started by a package's scripts: invoke-rc.d and
# deb-systemd-invoke ask policy-rc.d, which a machine may have of its own (a container's); a
# temporary one says no to every start while the command runs.
without_service_starts() {
  local policy=/usr/sbin/policy-rc.d
  if [[ -e $policy ]]; then
    "$@"
    return
  fi
  printf '#!/bin/sh\n# Left by Varnel'"'"'s install-deps.sh while it installs; removed after.\nexit 101\n' |
    "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 0755 "$policy"
  local status=0
  "$@" || status=$?
  "${as_root[@]}" rm -f "$policy"
  return $status
}

# Disables and stops the services whose start links are new since BEFORE (service_links).
leave_new_services_off() {
  local before=$1 link name system=() user=() sysv=()
  while IFS= read -r link; do
    [[ -n $link ]] || continue
    case $link in
      /etc/rc?.d/S*)
        name=${link##*/S[0-9][0-9]}
        sysv+=("$name")
        ;;
      /etc/rc?.d/*) continue ;;
      # A unit in a .wants or .requires folder by its own name (an instance, say); an alias
      # by the unit it names.
      */*.wants/* | */*.requires/*) name=${link##*/} ;;
      *) name=$(basename "$(readlink "$link")") ;;
    esac
    case $link in
      /etc/systemd/system/*) system+=("$name") ;;
      /etc/systemd/user/*) user+=("$name") ;;
    esac
  done < <(comm -13 <(printf '%s\n' "$before") <(service_links))
  if [[ ${#system[@]} -eq 0 && ${#user[@]} -eq 0 && ${#sysv[@]} -eq 0 ]]; then
    return 0
  fi
  mapfile -t system < <(printf '%s\n' "${system[@]}" | sed '/^$/d' | sort -u)
  mapfile -t user < <(printf '%s\n' "${user[@]}" | sed '/^$/d' | sort -u)
  mapfile -t sysv < <(printf '%s\n' "${sysv[@]}" | sed '/^$/d' | sort -u)
  echo "Left disabled and stopped, as the packages would have enabled them:" \
    "${system[@]}" "${user[@]}" "${sysv[@]}"
  local unit
  for unit in "${system[@]}"; do
    if command -v systemctl >/dev/null; then
      # Offline where systemd is not running: it only removes the links.
      "${as_root[@]}" systemctl disable --quiet "$unit" 2>/dev/null ||
        "${as_root[@]}" env DPKG_MAINTSCRIPT_PACKAGE=install-deps deb-systemd-helper disable "$unit"
    else
      "${as_root[@]}" env DPKG_MAINTSCRIPT_PACKAGE=install-deps deb-systemd-helper disable "$unit"
    fi
    if [[ -d /run/systemd/system ]] && systemctl --quiet is-active "$unit"; then
      "${as_root[@]}" systemctl stop "$unit"
    fi
  done
  for unit in "${user[@]}"; do
    "${as_root[@]}" systemctl --global disable --quiet "$unit" 2>/dev/null || true
  done
  for unit in "${sysv[@]}"; do
    "${as_root[@]}" update-rc.d "$unit" disable >/dev/null 2>&1 || true
    if [[ ! -d /run/systemd/system ]] && service "$unit" status >/dev/null 2>&1; then
      "${as_root[@]}" service "$unit" stop >/dev/null 2>&1 || true
    fi
  done
}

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
  local before
  before=$(service_links)
  without_service_starts "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
  leave_new_services_off "$before"
}

install_missing "${packages[@]}"
if [[ "$purpose" == test ]]; then
  # The sanitizers' runtime belongs to the clang that is installed, whichever version it is.
  clang_major=$(clang -dumpversion | cut -d. -f1)
  install_missing "libclang-rt-${clang_major}-dev"
fi
