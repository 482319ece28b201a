#!/usr/bin/env bash
# Installs what the tests need, builds Varnel with its tests and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
if [[ ! -f build/build.ninja ]]; then
  meson setup build
else
  meson configure build -Dtests=true
fi
ninja -C build
meson test -C build --print-errorlogs
