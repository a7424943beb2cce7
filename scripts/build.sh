#!/usr/bin/env bash
# Configures and builds one or both builds: build/linux (native) and
# build/windows (mingw-w64, run under wine). Usage: build.sh [linux|windows|all]
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
jobs=$(nproc)

if [[ $which == linux || $which == all ]]; then
  cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/linux -j "$jobs"
fi
if [[ $which == windows || $which == all ]]; then
  cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
  cmake --build build/windows -j "$jobs"
fi
