#!/usr/bin/env bash
# Builds and runs the loading and refreshing benchmark under a virtual display, then prints
# each figure beside its floor. Pass --large to add 1,000,000 records (several minutes), or
# --viewer to compare the whole load and a refresh with a streaming C viewer's instead, for
# rollback and WAL files, or --shares to count what one load asks a CIFS and an NFS server,
# beside cat and the sqlite3 shell, in the suite's guest of Debian's kernel (needs root).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/prepare-build.sh build
if [[ "${1:-}" == --viewer ]]; then
  # Varnel's whole load and refresh beside a streaming C viewer's, at 100,000 and 1,000,000
  # records.
  shift
  ninja -C build bench/varnel_bench bench/streaming_viewer
  NO_AT_BRIDGE=1 exec scripts/with-display.sh /usr/bin/python3 bench/viewer_comparison.py \
    build/bench/varnel_bench build/bench/streaming_viewer "$@"
fi
if [[ "${1:-}" == --shares ]]; then
  # The kernel's clients count their requests; the guest has them, and a server of each.
  shift
  ninja -C build bench/share_requests
  cd build
  exec ../tests/guest/in-guest.sh ../.guest-cache bench/share_requests "$@"
fi
ninja -C build bench/varnel_bench
# No screen reader: the accessibility bridge would add its own cost to every row.
NO_AT_BRIDGE=1 exec scripts/with-display.sh build/bench/varnel_bench "$@"
