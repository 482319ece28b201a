#!/usr/bin/env bash
# Checks every C++ source of the project against .clang-format: format_check.sh SOURCE_ROOT
set -euo pipefail
cd "$1"
find src tests bench fuzz -name '*.cpp' -o -name '*.hpp' | sort |
  xargs clang-format --dry-run --Werror
