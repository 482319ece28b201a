#!/usr/bin/env bash
# Runs a command with a Wayland compositor of its own: with-wayland.sh COMMAND [ARGS...]
# Weston runs as a window of the X display (its X11 backend gives it a seat with a keyboard and
# a pointer, which its headless backend lacks), in the session's XDG_RUNTIME_DIR; the command
# gets WAYLAND_DISPLAY and GDK_BACKEND=wayland, so that GTK programs it starts use Wayland.
set -u
socket=wayland-varnel-$$
log=$XDG_RUNTIME_DIR/weston.log
weston --backend=x11-backend.so --use-pixman --width=1280 --height=1024 --idle-time=0 \
  --no-config --socket="$socket" >"$log" 2>&1 &
weston=$!
for _ in $(seq 300); do
  [[ -S $XDG_RUNTIME_DIR/$socket ]] && break
  if ! kill -0 "$weston" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if [[ ! -S $XDG_RUNTIME_DIR/$socket ]]; then
  echo "weston did not start; its log:"
  cat "$log"
  kill "$weston" 2>/dev/null
  exit 1
fi
WAYLAND_DISPLAY=$socket GDK_BACKEND=wayland "$@"
status=$?
kill "$weston" 2>/dev/null
wait "$weston" 2>/dev/null
exit $status
