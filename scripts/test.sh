#!/usr/bin/env bash
# Installs what is missing, builds both builds and runs every test: the Linux
# build natively, the Windows build under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh all

export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-zelk}
# One long-lived wine server for all the test processes; the first start
# creates the prefix.
wineboot -i >/dev/null 2>&1 || true
wineserver -p 600 || true

status=0
echo "== Linux build: ctest" >&2
ctest --test-dir build/linux --output-on-failure -j 2 || status=1
echo "== Windows build under wine: ctest" >&2
ctest --test-dir build/windows --output-on-failure -j 2 || status=1
exit $status
