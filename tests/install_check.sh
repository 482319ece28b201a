#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and checks what lands where.
set -euo pipefail
build="$1"
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
meson install -C "$build" --destdir "$dest" --no-rebuild --quiet >/dev/null
status=0
for want in bin/varnel share/applications/org.example.Varnel.desktop \
            share/metainfo/org.example.Varnel.metainfo.xml share/man/man1/varnel.1 \
            share/icons/hicolor/scalable/apps/org.example.Varnel.svg \
            share/icons/hicolor/symbolic/apps/org.example.Varnel-symbolic.svg \
            share/doc/varnel/examples/sample-inventory.sqlite; do
  if [[ -z "$(find "$dest" -path "*/$want" \( -type f -o -type l \))" ]]; then
    echo "missing: $want"
    status=1
  fi
done
if [[ -n "$(find "$dest" -path '*/bin/*' ! -name varnel -type f)" ]]; then
  echo "unexpected programs: $(find "$dest" -path '*/bin/*' ! -name varnel -type f)"
  status=1
fi
[[ -x "$(find "$dest" -path '*/bin/varnel')" ]] || { echo "varnel is not executable"; status=1; }
if [[ $status -eq 0 ]]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $status
