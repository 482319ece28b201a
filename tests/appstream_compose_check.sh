#!/usr/bin/env bash
# Builds the software-centre catalogue from a staged install, as a distribution does, and
# checks that it lists Varnel with a cached icon: appstream_compose_check.sh BUILD PREFIX
set -euo pipefail
build="$1"
prefix="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
meson install -C "$build" --destdir "$work/stage" --no-rebuild --quiet >/dev/null
appstreamcli compose --no-net --origin=varnel --prefix="$prefix" \
  --result-root="$work/out" "$work/stage"
catalogue=$(find "$work/out" -name 'varnel.xml.gz')
xml=$(zcat "$catalogue")
status=0
grep -q '<id>org.example.Varnel</id>' <<<"$xml" || { echo "Varnel is not in the catalogue"; status=1; }
if ! grep -q '<icon type="cached"[^>]*>org.example.Varnel.png</icon>' <<<"$xml"; then
  echo "the catalogue has no cached icon for Varnel"
  status=1
fi
[[ -n "$(find "$work/out" -path '*/icons/varnel/128x128/org.example.Varnel.png')" ]] ||
  { echo "no 128x128 icon in the catalogue's icon cache"; status=1; }
exit $status
