#!/usr/bin/env bash
# The end-to-end journey with the real program under valgrind's memcheck:
#   journey.sh VARNEL SHELL_E2E LOG
# Fails if the journey fails or valgrind finds anything; the report is then printed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
MEMCHECK_PROGRAM=$(realpath "$1")
# Under valgrind the program runs many times slower, and slower still on a busy machine: each
# wait of the journey gets as long as the plain GTK program's under valgrind.
export MEMCHECK_PROGRAM MEMCHECK_LOG="$3" VARNEL_E2E_TIMEOUT=120
rm -f "$MEMCHECK_LOG"
if "$here/../e2e/desktop-session.sh" /usr/bin/python3 "$2" "$here/under-valgrind.sh" journey; then
  exit 0
fi
echo "--- valgrind report ($MEMCHECK_LOG):"
cat "$MEMCHECK_LOG" 2>/dev/null
exit 1
