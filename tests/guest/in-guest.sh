#!/usr/bin/env bash
# Runs a command in a guest of Debian's own kernel under qemu, on this machine's root (read-only),
# in the folder it is run from, which the guest shows at its own path wherever it lies, as it does
# the project's folder: for the kernel's share clients, which this machine's kernel may lack. KVM where it answers, software
# emulation otherwise.
#   in-guest.sh CACHE COMMAND [ARGUMENT...]
# Prints what the command printed, and ends with its status (125 when the guest did not run it;
# 77, a skip, where this machine lacks qemu or busybox, as a package build's clean chroot does).
set -uo pipefail

cache=$1
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for tool in qemu-system-x86_64 busybox apt-get dpkg-deb; do
  if ! command -v "$tool" >/dev/null; then
    echo "in-guest.sh: no $tool here: scripts/test.sh installs what the guest needs"
    exit 77
  fi
done
guest=$("$here/prepare-guest.sh" "$cache") || exit 125

run=$(mktemp -d "${TMPDIR:-/tmp}/varnel-guest-XXXXXX")
trap 'rm -rf "$run"' EXIT
boot() { # ACCEL SECONDS
  rm -f "$run/status" "$run/output"
  local cpus
  cpus=$(nproc)
  ((cpus > 4)) && cpus=4
  timeout --kill-after=5 "$2" qemu-system-x86_64 -machine "q35,accel=$1" -cpu max -m 2048 \
    -smp "$cpus" -nographic -no-reboot -nodefaults -serial null -monitor none \
    -kernel "$guest/vmlinuz" -initrd "$guest/initrd.gz" -append "console=ttyS0 quiet panic=-1" \
    -virtfs local,path=/,mount_tag=root,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$run,mount_tag=run,security_model=none" \
    "${shown[@]}" </dev/null >/dev/null 2>&1
  [[ -f $run/status ]]
}

# The project's folder (its sources hold the sanitizers' suppressions) and the folder the
# command runs in, each at its own path, read-only.
project=$(cd "$here/../.." && pwd)
folders=("$project")
[[ $PWD == "$project" || $PWD == "$project"/* ]] || folders+=("$PWD")
shown=()
: >"$run/folders"
for i in "${!folders[@]}"; do
  shown+=(-virtfs "local,path=${folders[i]//,/,,},mount_tag=work$i,security_model=none,readonly=on,multidevs=remap")
  printf '%s\n' "${folders[i]}" >>"$run/folders"
done

# A nested KVM may hang where it does not work: a guest that runs nothing is its probe.
accel=tcg
if [[ -w /dev/kvm ]]; then
  printf 'exit 0\n' >"$run/command"
  boot kvm 15 && accel=kvm
fi
{
  # The sanitizers' settings of the run, which the guest's clean environment would drop.
  for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [[ -n ${!name:-} ]] && printf 'export %s=%q\n' "$name" "${!name}"
  done
  printf 'cd %q 2>/dev/null || { echo "in-guest.sh: the guest cannot enter %q"; exit 125; }\n' \
    "$PWD" "$PWD"
  printf 'exec'
  printf ' %q' "$@"
  printf '\n'
} >"$run/command"
if ! boot "$accel" "${VARNEL_GUEST_SECONDS:-1500}"; then
  cat "$run/output" 2>/dev/null
  echo "in-guest.sh: the guest ($accel) did not run the command to its end" >&2
  exit 125
fi
cat "$run/output"
exit "$(cat "$run/status")"
