#!/usr/bin/env bash
# Installs the test packages and makes a build folder ready for ninja, with the project's own
# strict options (warnings are errors here, unlike a plain meson setup):
#   prepare-build.sh build     build/ with the tests and the benchmark (gcc)
#   prepare-build.sh sanitize  build-sanitize/ with ASan, UBSan and the fuzzers (clang)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

# Sets up `folder` with `options`, or applies them again to an existing one, so that a folder
# left by an older checkout never keeps old options.
configure() {
  local folder="$1"
  shift
  if [[ ! -f "$folder/build.ninja" && -d "$folder/meson-private" ]]; then
    # A set-up cut short (an interrupted regeneration) leaves meson's notes but no build.ninja.
    meson setup --wipe "$folder" "$@"
  elif [[ ! -f "$folder/build.ninja" ]]; then
    meson setup "$folder" "$@"
  elif ! meson configure "$folder" "$@" >"$folder/configure.log" 2>&1; then
    # Options that changed their type since the folder was made: start the folder afresh.
    meson setup --wipe "$folder" "$@"
  fi
}

case "${1:-build}" in
  build)
    configure build -Dwerror=true -Dtests=enabled -Dbenchmark=enabled -Dfuzzing=false
    ;;
  sanitize)
    CC=clang CXX=clang++ configure build-sanitize -Dwerror=true -Dtests=enabled \
      -Dbenchmark=disabled -Db_sanitize=address,undefined -Db_lundef=false -Dfuzzing=true \
      -Dc_args=-fno-sanitize-recover=all -Dcpp_args=-fno-sanitize-recover=all
    ;;
  *)
    echo "usage: $0 [build|sanitize]" >&2
    exit 2
    ;;
esac
