#!/usr/bin/env bash
# Runs a command in a desktop session of its own, as a login gives one:
#   desktop-session.sh COMMAND [ARGS...]
# a private XDG_RUNTIME_DIR (mode 0700, removed afterwards) and a D-Bus session bus, on which
# GVFS's daemons start when GTK's file chooser asks for them, as on a GNOME or Xfce desktop.
# One GVFS module is switched off: the UDisks2 volume monitor, which needs udisksd on the system
# bus, and a test has no system bus.
set -u
runtime=$(mktemp -d "${TMPDIR:-/tmp}/varnel-session-XXXXXX") || exit 1
chmod 0700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
export GIO_USE_VOLUME_MONITOR=unix
dbus-run-session -- "$@"
status=$?
# gvfsd-fuse mounts itself at $XDG_RUNTIME_DIR/gvfs and may outlive the bus for a moment.
if mountpoint -q "$runtime/gvfs" 2>/dev/null; then
  fusermount3 -u -z "$runtime/gvfs" 2>/dev/null || umount -l "$runtime/gvfs" 2>/dev/null
fi
rm -rf --one-file-system "$runtime" 2>/dev/null
exit $status
