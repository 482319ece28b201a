#!/bin/sh
# Runs a program under valgrind's memcheck, which ends it with status 99 on any invalid access,
# use of uninitialised memory or definite leak outside the suppressions. The program is
# $MEMCHECK_PROGRAM when set (so that a driver can start this script in its place), otherwise
# the first argument. exec keeps the process id, by which the driver finds the program.
# valgrind writes its report to standard error, or to $MEMCHECK_LOG when set; VALGRIND_OPTS adds
# options (-v lists the suppressions used).
here=$(dirname "$0")
if [ -n "${MEMCHECK_PROGRAM:-}" ]; then
  set -- "$MEMCHECK_PROGRAM" "$@"
fi
exec valgrind --error-exitcode=99 --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=definite --num-callers=40 --suppressions="$here/valgrind.supp" \
  ${MEMCHECK_LOG:+--log-file="$MEMCHECK_LOG"} "$@"
