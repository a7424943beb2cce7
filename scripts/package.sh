#!/usr/bin/env bash
# Builds the packages: the Debian package of the Linux build
# (build/linux/packages/zelk_<version>-1_<arch>.deb) and the .zip of the
# Windows build (build/windows/packages/zelk-<version>-win64.zip). Each
# builds zelk and its manual in the existing build directory, then runs CPack.
# "reproduce" builds the Debian package once more in another build directory
# and compares it byte for byte with build/linux's.
# Usage: package.sh [linux|windows|all|reproduce]
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
# Package dates (file times, the manual's date) are the commit's unless
# SOURCE_DATE_EPOCH says otherwise: two builds of one commit give the same
# packages.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || SOURCE_DATE_EPOCH=
fi
[[ -n $SOURCE_DATE_EPOCH ]] && export SOURCE_DATE_EPOCH

package() {  # build
  scripts/build.sh "$1" --target zelk zelk_manual
  # The changelog exists in the Linux build only.
  if [[ $1 == linux ]]; then cmake --build build/linux --target zelk_changelog; fi
  rm -rf "build/$1/packages"  # only this run's package is left there
  (cd "build/$1" && cpack -G "$2" >/dev/null)
  ls "build/$1/packages/"*."${3}"
}

if [[ $which == linux || $which == all ]]; then package linux DEB deb; fi
if [[ $which == windows || $which == all ]]; then package windows ZIP zip; fi

if [[ $which == reproduce ]]; then
  first=$(ls build/linux/packages/zelk_*.deb)
  again=build/reproduce
  rm -rf "$again"
  cmake -S . -B "$again" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$again" -j "${BUILD_JOBS:-$(nproc)}" \
    --target zelk zelk_manual zelk_changelog >/dev/null
  (cd "$again" && cpack -G DEB >/dev/null)
  second=$(ls "$again"/packages/zelk_*.deb)
  if ! cmp "$first" "$second"; then
    echo "package: two builds of one commit differ: $first and $second" >&2
    exit 1
  fi
  rm -rf "$again"
  echo "package: $(basename "$first") is the same when built again" >&2
fi
