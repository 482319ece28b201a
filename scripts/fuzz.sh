#!/usr/bin/env bash
# Fuzzes the inventory reader for a set time: scripts/fuzz.sh [SECONDS] (default 600).
# New inputs collect in fuzz-corpus/ (not committed); a crash, leak or abort is written to
# fuzz-findings/ and ends the run with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"

scripts/prepare-build.sh sanitize
ninja -C build-sanitize fuzz/reader_fuzzer fuzz/seed-corpus

mkdir -p fuzz-corpus fuzz-findings
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec build-sanitize/fuzz/reader_fuzzer -max_total_time="$seconds" -timeout=30 \
  -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=fuzz-findings/ \
  fuzz-corpus build-sanitize/fuzz/seed-corpus
