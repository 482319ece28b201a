#!/usr/bin/env bash
# Builds Varnel's Debian package from a clean copy of the tree and checks it with lintian.
# The package lands in dist/. Set DEB_BUILD_OPTIONS=nocheck to skip the suite in the build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scripts/copy-tree.sh "$work/varnel"

profiles=()
if [[ " ${DEB_BUILD_OPTIONS:-} " == *" nocheck "* ]]; then
  profiles=(--build-profiles=nocheck)
fi
(cd "$work/varnel" && dpkg-buildpackage -us -uc -b "${profiles[@]}")

# Only this build's own files are replaced: dist/RELEASE/ of scripts/chroot-build.sh stays.
mkdir -p dist
rm -f dist/*.deb dist/*.changes dist/*.buildinfo
cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo dist/
ls dist

echo "== lintian (pedantic, for information)"
lintian --pedantic --display-info --info dist/*.changes || true
echo "== lintian --fail-on error,warning"
lintian --fail-on error,warning dist/*.changes
echo "lintian: no error or warning"
