#!/usr/bin/env bash
# Tries the package as a user would, on this machine (as root, or through sudo): installs
# dist/varnel_*.deb with apt-get, starts Varnel from its installed desktop entry under a
# virtual display, shows the installed example inventory, then removes the package and checks
# that it left nothing behind. Build the package first with scripts/package.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi
deb=$(ls dist/varnel_*.deb)
scripts/install-deps.sh test

places=(/usr/bin /usr/share/applications /usr/share/icons/hicolor /usr/share/metainfo
        /usr/share/doc /usr/share/man/man1)
# Everything but the caches that other packages' triggers rewrite.
snapshot() { find "${places[@]}" ! -name icon-theme.cache ! -name mimeinfo.cache | sort; }
before=$(mktemp)
after=$(mktemp)
removed=false
# Whatever fails on the way, the package does not stay installed.
cleanup() {
  if [[ $removed == false ]] && dpkg-query -W varnel >/dev/null 2>&1; then
    echo "== removing varnel after a failure"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q varnel </dev/null |
      tail -n 2
  fi
  rm -f "$before" "$after"
}
trap cleanup EXIT
snapshot >"$before"

echo "== apt-get install ./$deb"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./$deb" </dev/null |
  tail -n 3
echo "installed: $(dpkg-query -W -f='${Package} ${Version}' varnel)"
grep -E '^(Icon|StartupWMClass)=' /usr/share/applications/org.example.Varnel.desktop
find /usr/share/icons/hicolor -name 'org.example.Varnel*'
ls -l /usr/share/icons/hicolor/icon-theme.cache

echo "== Varnel from its desktop entry"
scripts/with-display.sh dbus-run-session -- /usr/bin/python3 scripts/try-installed.py

echo "== apt-get remove varnel"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q varnel </dev/null |
  tail -n 2
removed=true
snapshot >"$after"
if diff "$before" "$after"; then
  echo "removed: nothing of varnel is left"
else
  echo "left behind (> added, < gone):"
  exit 1
fi
