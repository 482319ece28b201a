#!/usr/bin/env bash
# Builds Varnel's Debian package in a clean chroot of a Debian release, as a build daemon
# would, and tries the result there:
#   scripts/chroot-build.sh RELEASE...     (bookworm, trixie or sid; as root)
# For each release: a minimal system made by debootstrap into the cache folder
# ($VARNEL_CHROOT_CACHE, default .chroot-cache/), brought up to date when it is reused; then
# Build-Depends only (no Recommends), the build as an ordinary user with the test suite,
# that release's lintian with --fail-on error,warning, the package installed, and its
# autopkgtest, then the whole program under valgrind in the build tree. The package lands in
# dist/RELEASE/. One line of result per release at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
source_tree=$PWD

if [[ $# -eq 0 ]]; then
  echo "usage: $0 RELEASE... (bookworm, trixie, sid)" >&2
  exit 2
fi
if [[ $(id -u) -ne 0 ]]; then
  exec sudo --preserve-env=VARNEL_CHROOT_CACHE "$0" "$@"
fi
if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap \
    </dev/null >/dev/null
fi

cache=${VARNEL_CHROOT_CACHE:-$source_tree/.chroot-cache}
version=$(dpkg-parsechangelog -l "$source_tree/debian/changelog" -S Version)
mirror=http://deb.debian.org/debian
mkdir -p "$cache"

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[i]}" 2>/dev/null
  done
  mounted=()
}
trap unmount_all EXIT

mount_into() { # ROOT: what a build with a virtual display and a session bus needs
  local root=$1
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounted+=("$root/dev")
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm" && mounted+=("$root/dev/shm")
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mounted+=("$root/tmp")
  cp /etc/resolv.conf "$root/etc/resolv.conf"
}

in_root() { # ROOT COMMAND...: runs COMMAND in the chroot as root, without prompts
  local root=$1
  shift
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}

apt_in() { # ROOT ARGS...
  local root=$1
  shift
  in_root "$root" apt-get -y -q -o Dpkg::Use-Pty=0 --no-install-recommends "$@"
}

prepare_root() { # RELEASE ROOT: a fresh or updated minimal system
  local release=$1 root=$2
  if [[ ! -f "$root/.varnel-ready" ]]; then
    rm -rf "$root"
    echo "== $release: debootstrap into $root"
    debootstrap --variant=minbase "$release" "$root" "$mirror" >"$cache/$release-debootstrap.log" \
      2>&1 || { tail -n 20 "$cache/$release-debootstrap.log"; return 1; }
    echo "deb $mirror $release main" >"$root/etc/apt/sources.list"
    touch "$root/.varnel-ready"
  fi
  mount_into "$root" || return 1
  echo "== $release: bringing the chroot up to date"
  apt_in "$root" update >/dev/null && apt_in "$root" dist-upgrade >/dev/null &&
    apt_in "$root" install build-essential fakeroot >/dev/null &&
    in_root "$root" apt-get -y -q clean
}

build_in() { # RELEASE ROOT: builds, lints, installs and tests; prints the step that failed
  local release=$1 root=$2 work=$2/build
  rm -rf "$work"
  "$source_tree/scripts/copy-tree.sh" "$work/varnel"
  in_root "$root" sh -c 'id builder >/dev/null 2>&1 || useradd --create-home builder'
  in_root "$root" chown -R builder: /build

  echo "== $release: Build-Depends"
  apt_in "$root" build-dep /build/varnel >"$work/build-dep.log" 2>&1 ||
    { tail -n 20 "$work/build-dep.log"; echo "step: Build-Depends"; return 1; }
  echo "== $release: dpkg-buildpackage with the test suite (log: $work/build.log)"
  in_root "$root" runuser -u builder -- env HOME=/home/builder sh -c \
    'cd /build/varnel && dpkg-buildpackage -us -uc -b' >"$work/build.log" 2>&1 ||
    { tail -n 60 "$work/build.log"; echo "step: build"; return 1; }
  grep -E "^(Ok|Fail|Skipped):" "$work/build.log"

  echo "== $release: lintian"
  apt_in "$root" install lintian >/dev/null 2>&1 &&
    in_root "$root" runuser -u builder -- lintian --fail-on error,warning \
      /build/varnel_"$version"_"$(in_root "$root" dpkg --print-architecture)".changes ||
    { echo "step: lintian"; return 1; }

  echo "== $release: install and autopkgtest"
  local deb
  deb=$(cd "$work" && ls varnel_*.deb | grep -v dbgsym)
  apt_in "$root" install "/build/$deb" autopkgtest >"$work/install.log" 2>&1 ||
    { tail -n 20 "$work/install.log"; echo "step: install"; return 1; }
  in_root "$root" autopkgtest --no-built-binaries /build/varnel -- null \
    >"$work/autopkgtest.log" 2>&1 ||
    { tail -n 40 "$work/autopkgtest.log"; echo "step: autopkgtest"; return 1; }
  tail -n 3 "$work/autopkgtest.log"

  # The whole program under this release's valgrind, against its GTK, GLib and Mesa, in the
  # build tree the package came from.
  echo "== $release: the whole program under valgrind (log: $work/memcheck.log)"
  in_root "$root" runuser -u builder -- env HOME=/home/builder sh -c \
    'cd /build/varnel && meson test -C obj-* --suite memcheck --num-processes 1 --print-errorlogs' \
    >"$work/memcheck.log" 2>&1 ||
    { tail -n 80 "$work/memcheck.log"; echo "step: memcheck"; return 1; }
  grep -E "^(Ok|Fail):" "$work/memcheck.log"

  mkdir -p "$source_tree/dist/$release"
  cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$source_tree/dist/$release/"
}

results=()
for release in "$@"; do
  root=$cache/$release
  start=$SECONDS
  if prepare_root "$release" "$root" && build_in "$release" "$root"; then
    results+=("$release: passed: built with its tests, lintian clean, installed, autopkgtest and memory check passed ($((SECONDS - start)) s)")
  else
    results+=("$release: FAILED ($((SECONDS - start)) s); logs in $root/build/")
  fi
  unmount_all
done

failed=0
for line in "${results[@]}"; do
  echo "$line"
  [[ $line == *FAILED* ]] && failed=1
done
exit $failed
