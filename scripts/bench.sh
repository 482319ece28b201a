#!/usr/bin/env bash
# Builds and runs the loading and refreshing benchmark under a virtual display, then prints
# each figure beside its floor. Pass --large to add 1,000,000 records (several minutes).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/prepare-build.sh build
ninja -C build bench/varnel_bench
# No screen reader: the accessibility bridge would add its own cost to every row.
NO_AT_BRIDGE=1 exec scripts/with-display.sh build/bench/varnel_bench "$@"
