#!/usr/bin/env bash
# Remakes docs/screenshot.png from the real program showing the sample inventory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/prepare-build.sh build
ninja -C build
xvfb-run -a --server-args="-screen 0 1280x1024x24 -noreset" \
  dbus-run-session -- /usr/bin/python3 scripts/screenshot.py \
  build/varnel build/data/sample-inventory.sqlite docs/screenshot.png
