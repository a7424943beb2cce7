#!/usr/bin/env bash
# Configures and builds one or more builds: build/linux (native),
# build/windows (mingw-w64, run under wine), and the sanitizer builds of the
# Linux tree, build/asan (AddressSanitizer + UndefinedBehaviorSanitizer) and
# build/tsan (ThreadSanitizer).
# Usage: build.sh [linux|windows|all|asan|tsan] [cmake --build args...]
# BUILD_JOBS sets the build's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
shift || true
jobs=${BUILD_JOBS:-$(nproc)}

# -O1 with line tables, as the sanitizers' own documentation suggests: their
# reports keep file and line, and the build is about a quarter quicker than
# at -O2 -g.
configure_sanitized() {  # dir sanitizers
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DZELK_SANITIZE="$2" -DZELK_BUILD_BENCHMARKS=OFF >/dev/null
}

if [[ $which == linux || $which == all ]]; then
  cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/linux -j "$jobs" "$@"
fi
if [[ $which == windows || $which == all ]]; then
  cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
  cmake --build build/windows -j "$jobs" "$@"
fi
if [[ $which == asan ]]; then
  configure_sanitized build/asan address,undefined
  cmake --build build/asan -j "$jobs" "$@"
fi
if [[ $which == tsan ]]; then
  configure_sanitized build/tsan thread
  cmake --build build/tsan -j "$jobs" "$@"
fi
