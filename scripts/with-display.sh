#!/usr/bin/env bash
# Runs a command on a virtual X display of its own: with-display.sh COMMAND [ARGS...]
# The screen is 1280x1024 unless SCREEN_SIZE says otherwise (WIDTHxHEIGHT).
# Without -noreset the server resets when its last client goes, and a client that connects
# during the reset fails.
exec xvfb-run -a --server-args="-screen 0 ${SCREEN_SIZE:-1280x1024}x24 -noreset" "$@"
