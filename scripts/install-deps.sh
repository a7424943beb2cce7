#!/usr/bin/env bash
# Installs what the builds need on a Debian machine (as root), then fetches
# the pinned SQLite amalgamation for the Windows build. Safe to run again.
# clang-16 with its runtime libraries builds the fuzz targets (libFuzzer),
# clang-tidy-16 and clang-format-16 check the sources;
# scdoc and groff build the manual page, man-db renders it in its test, and
# dpkg-dev and lintian make and check the Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config libsqlite3-dev nlohmann-json3-dev
          libcli11-dev libgtest-dev googletest
          g++-mingw-w64-x86-64-posix wine wine64 ca-certificates git
          clang-16 libclang-rt-16-dev clang-tidy-16 clang-format-16
          scdoc groff-base man-db dpkg-dev lintian)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm fetches the SQLite amalgamation; a Node.js from outside Debian will do.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}" >&2
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

scripts/fetch-sqlite.sh
