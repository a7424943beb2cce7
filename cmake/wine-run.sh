#!/bin/sh
# Runs a Windows test binary under wine: wine-run.sh <wine> <program> [args].
# Now and then wine fails to start a program at all: it exits non-zero and
# nothing was printed (a test binary always prints before its first test),
# or only wine's own line about its lost server connection ("wine client
# error:0: ...", thread 0: before the program's first thread ran). Such a
# run is made once more. Once the program has printed anything, its result
# stands.
wine=$1
shift
out=$(mktemp) && err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" >"$out" 2>"$err"
rc=$?
if [ "$rc" -ne 0 ] && [ ! -s "$out" ] &&
  ! grep -qv '^wine client error:0: ' "$err"; then
  cat "$err" >&2
  echo "wine-run: wine did not start $1 (status $rc); running it again" >&2
  "$wine" "$@" >"$out" 2>"$err"
  rc=$?
fi
cat "$out"
cat "$err" >&2
exit "$rc"
