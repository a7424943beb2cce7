#!/usr/bin/env bash
# Builds the packages: the Debian package of the Linux build
# (build/linux/packages/zelk_<version>-1_<arch>.deb) and the .zip of the
# Windows build (build/windows/packages/zelk-<version>-win64.zip). Each
# builds zelk and its manual in the existing build directory, then runs CPack.
# Usage: package.sh [linux|windows|all]
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}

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
