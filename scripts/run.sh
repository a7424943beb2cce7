#!/usr/bin/env bash
# Installs what is missing, builds the Linux build and runs a listener in the
# foreground. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh linux
id=${ZELK_DEMO_ID:-demo}
exe=$PWD/build/linux/zelk
echo "Listener '$id' starting. From a second terminal send it a message with:" >&2
echo "  $exe send $id --from friend 'hello there'" >&2
exec "$exe" poll "$id" --force
