#!/usr/bin/env bash
# Installs what the tests need, builds Varnel with its tests and runs the whole suite: the
# normal build first (the whole program under valgrind included); then the reader and widget
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, with a short run of both
# fuzzers; then the Debian package is built and checked by lintian, natively and in clean
# Debian 12 and 13 chroots. Every part runs; the script fails if any of them failed.
set -uo pipefail
cd "$(dirname "$0")/.."

failed=()
run() {
  local name="$1"
  shift
  if ! "$@"; then
    failed+=("$name")
  fi
}

scripts/prepare-build.sh build || { echo "FAILED: preparing build/"; exit 1; }
run "build" ninja -C build
run "tests" meson test -C build --print-errorlogs

scripts/prepare-build.sh sanitize || { echo "FAILED: preparing build-sanitize/"; exit 1; }
run "sanitizer build" ninja -C build-sanitize
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
# The end-to-end, desktop and packaging checks drive the same code as the normal build; the
# sanitizers watch the in-process tests and the fuzzers.
run "sanitizer tests" meson test -C build-sanitize --suite reader --suite widgets \
  --suite fuzz --print-errorlogs
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

# The suite has just run, so the native package build skips it.
run "package" env DEB_BUILD_OPTIONS=nocheck scripts/package.sh

# The package as Debian's build daemons make it, for Debian 12 and 13, each in a clean chroot
# with its suite, lintian, install and autopkgtest.
run "chroot builds" scripts/chroot-build.sh bookworm trixie

# One closing line over both test runs.
/usr/bin/python3 - build/meson-logs/testlog.json build-sanitize/meson-logs/testlog.json <<'PY'
import json, os, sys
passed = failed = skipped = 0
for log in sys.argv[1:]:
    if not os.path.exists(log):
        failed += 1
        print(f"no test log {log}")
        continue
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
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all passed, package built and checked"
