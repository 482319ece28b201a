#!/usr/bin/env bash
# Builds an SQLite inventory file from SQL text: make-inventory.sh INPUT.sql OUTPUT.sqlite
set -euo pipefail
rm -f "$2"
sqlite3 -bail "$2" < "$1"
