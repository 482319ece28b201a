#!/usr/bin/env bash
# Installs the test packages and makes a build folder ready for ninja:
#   prepare-build.sh build     build/ with the tests and the benchmark (gcc)
#   prepare-build.sh sanitize  build-sanitize/ with ASan, UBSan and the fuzzers (clang)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
case "${1:-build}" in
  build)
    if [[ ! -f build/build.ninja ]]; then
      meson setup build
    else
      meson configure build -Dtests=true
    fi
    ;;
  sanitize)
    if [[ ! -f build-sanitize/build.ninja ]]; then
      CC=clang CXX=clang++ meson setup build-sanitize \
        -Db_sanitize=address,undefined -Db_lundef=false -Dfuzzing=true \
        -Dc_args=-fno-sanitize-recover=all -Dcpp_args=-fno-sanitize-recover=all
    fi
    ;;
  *)
    echo "usage: $0 [build|sanitize]" >&2
    exit 2
    ;;
esac
