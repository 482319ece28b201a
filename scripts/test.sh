#!/usr/bin/env bash
# Installs what the tests need, builds Varnel with its tests and runs the whole suite: the
# normal build first, then the reader and shell tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, with a short run of both fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/prepare-build.sh build
ninja -C build
meson test -C build --print-errorlogs

scripts/prepare-build.sh sanitize
ninja -C build-sanitize
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
# The end-to-end scenarios drive the same code as the normal build; the sanitizers watch the
# in-process tests and the fuzzer.
meson test -C build-sanitize --no-suite e2e --print-errorlogs

# One closing line over both runs.
/usr/bin/python3 - build/meson-logs/testlog.json build-sanitize/meson-logs/testlog.json <<'PY'
import json, sys
passed = failed = skipped = 0
for log in sys.argv[1:]:
    for line in open(log):
        result = json.loads(line)["result"]
        if result in ("OK", "EXPECTEDFAIL"):
            passed += 1
        elif result == "SKIP":
            skipped += 1
        else:
            failed += 1
print(f"{passed} passed, {failed} failed, {skipped} skipped")
PY
