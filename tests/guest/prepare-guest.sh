#!/usr/bin/env bash
# Makes a guest system for the tests of the kernel's own share clients (CIFS, NFS), which this
# machine's kernel may lack: Debian's kernel, as the linux-image-amd64 package of this
# machine's release names it, fetched once into the cache folder and never installed, and a
# small initramfs of busybox-static and the kernel's modules that mounts this machine's root
# read-only over virtio-9p and runs a command there (in-guest.sh).
#   prepare-guest.sh CACHE      prints the folder that holds vmlinuz and initrd.gz
set -euo pipefail

cache=$1
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

package=$(apt-cache depends linux-image-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
if [[ -z $package ]]; then
  echo "prepare-guest.sh: apt knows no linux-image-amd64" >&2
  exit 1
fi
guest=$cache/$package
# In the order the guest loads them: 9p over virtio for its root, the share clients and knfsd,
# and the ciphers and hashes SMB3 signs and seals with, which cifs names as soft dependencies.
modules_loaded="virtio_pci 9pnet_virtio 9p cifs nfsv4 nfsd gcm ccm cmac sha512_generic ecb ctr
ghash-generic nls_utf8"
if [[ ! -f $guest/initrd.gz || $guest/initrd.gz -ot ${BASH_SOURCE[0]} ]]; then
  rm -rf "$guest.new"
  mkdir -p "$guest.new/deb"
  (cd "$guest.new/deb" && apt-get download -q "$package" >/dev/null 2>&1) || {
    echo "prepare-guest.sh: could not fetch $package" >&2
    exit 1
  }
  dpkg-deb -x "$guest.new"/deb/*.deb "$guest.new/kernel"
  version=${package#linux-image-}
  cp "$guest.new/kernel/boot/vmlinuz-$version" "$guest.new/vmlinuz"
  busybox depmod -b "$guest.new/kernel" "$version"

  # The initramfs: busybox, the modules for 9p over virtio and the share clients and server,
  # with what they depend on, and the init below.
  root=$guest.new/initrd
  mkdir -p "$root"/{bin,dev,proc,sys,newroot}
  cp /bin/busybox "$root/bin/"
  modules=lib/modules/$version
  mkdir -p "$root/$modules"
  cp "$guest.new/kernel/$modules"/modules.* "$root/$modules/"
  for wanted in $modules_loaded; do
    grep -E "(^|/)$wanted\\.ko:" "$guest.new/kernel/$modules/modules.dep" | tr -d ':' |
      tr ' ' '\n'
  done | sort -u | while read -r module; do
    [[ -n $module ]] || continue
    mkdir -p "$root/$modules/$(dirname "$module")"
    cp "$guest.new/kernel/$modules/$module" "$root/$modules/$module"
  done
  {
    echo '#!/bin/busybox sh'
    echo "modules='$(echo $modules_loaded)'"
    cat <<'INIT'

# Mounts this machine's root read-only, with fresh memory-backed folders where programs write,
# the run's own folder read-write at /run/guest and the folders of the command read-only at
# their own paths; runs its command file there, keeps its status and powers off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in $modules; do
  modprobe "$module" || echo "guest: no module $module"
done
ip link set lo up
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=524288 root /newroot
for folder in tmp run var/tmp var/lib/nfs dev/shm root; do
  mount -t tmpfs -o mode=1777 tmpfs "/newroot/$folder"
done
mount -t devtmpfs dev /newroot/dev
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts
mount -t tmpfs -o mode=1777 tmpfs /newroot/dev/shm
mount -t proc proc /newroot/proc
mount -t sysfs sys /newroot/sys
mkdir -p /newroot/run/guest
mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288 run /newroot/run/guest
# The folders the command needs, read-only at their own paths, which a fresh folder above may
# hide (a clone under /tmp or /root).
shown=true
i=0
while read -r folder; do
  if ! mkdir -p "/newroot$folder" ||
    ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=524288 "work$i" \
      "/newroot$folder"; then
    shown=false
    break
  fi
  i=$((i + 1))
done </newroot/run/guest/folders
if $shown; then
  chroot /newroot /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    /bin/sh /run/guest/command >/newroot/run/guest/output 2>&1 </dev/null
  echo $? >/newroot/run/guest/status.new
else
  echo "in-guest.sh: the guest could not mount the folder $folder" >/newroot/run/guest/output
  echo 125 >/newroot/run/guest/status.new
fi
mv /newroot/run/guest/status.new /newroot/run/guest/status
sync
umount /newroot/run/guest
poweroff -f
INIT
  } >"$root/init"
  chmod 0755 "$root/init"
  (cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$guest.new/initrd.gz"
  rm -rf "$guest.new/deb" "$guest.new/initrd" "$guest.new/kernel"
  rm -rf "$guest"
  mv "$guest.new" "$guest"
fi
echo "$guest"
