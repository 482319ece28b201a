#!/usr/bin/env bash
# Installs what Varnel needs, builds it and starts it beside the sample inventory.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh run
if [[ ! -f build/build.ninja ]]; then
  meson setup build -Dtests=disabled -Dbenchmark=disabled
fi
ninja -C build

sample_dir="$PWD/build/data"
echo
echo "Varnel asks for an inventory file first. To try it, choose:"
echo "  $sample_dir/sample-inventory.sqlite"
echo
cd "$sample_dir"
exec "$OLDPWD/build/varnel"
