#!/bin/sh
# Runs a Windows test binary under wine: wine-run.sh <wine> <program> [args].
# Now and then wine fails to start a program at all: it exits non-zero and
# nothing was printed (a test binary always prints before its first test).
# Such a run is made once more. Once the program has printed anything, its
# result stands.
wine=$1
shift
out=$(mktemp) && err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" >"$out" 2>"$err"
rc=$?
if [ "$rc" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  echo "wine-run: $1 ended with status $rc before printing anything; running it again" >&2
  "$wine" "$@" >"$out" 2>"$err"
  rc=$?
fi
cat "$out"
cat "$err" >&2
exit "$rc"
