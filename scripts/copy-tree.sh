#!/usr/bin/env bash
# Copies the project's files into DEST: only what git tracks or would track, so no build
# folders and no leftovers of earlier runs.   copy-tree.sh DEST
set -euo pipefail
mkdir -p "$1"
dest=$(realpath "$1")
cd "$(dirname "$0")/.."
git ls-files -z --cached --others --exclude-standard |
  xargs -0 -I{} find {} -maxdepth 0 -type f -print0 |
  tar --null -T - -cf - | tar -xf - -C "$dest"
