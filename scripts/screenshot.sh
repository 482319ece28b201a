#!/usr/bin/env bash
# Remakes docs/screenshot.png from the real program showing the sample inventory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/prepare-build.sh build
ninja -C build
SCREEN_SIZE=1600x900 scripts/with-display.sh dbus-run-session -- /usr/bin/python3 scripts/screenshot.py \
  build/varnel build/data/sample-inventory.sqlite docs/screenshot.png
