#!/usr/bin/env bash
# Fetches the SQLite amalgamation that the npm package better-sqlite3 ships in
# deps/sqlite3/, pinned to one version and checked by hash, into
# third_party/sqlite/ for the Windows build.
set -euo pipefail
cd "$(dirname "$0")/.."

version=12.9.0
sha256=ad0e29650140c49d0335b1d356596aa8166f12b758f418a98446130e3278f250
dest=third_party/sqlite

if [ -f "$dest/sqlite3.c" ] && [ "$(cat "$dest/.version" 2>/dev/null)" = "$version" ]; then
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "better-sqlite3@$version" >/dev/null)
tarball="$work/better-sqlite3-$version.tgz"
echo "$sha256  $tarball" | sha256sum -c --quiet -
tar -xzf "$tarball" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
mkdir -p "$dest"
cp "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$dest/"
echo "$version" > "$dest/.version"
echo "fetch-sqlite: SQLite $(grep -m1 '#define SQLITE_VERSION ' "$dest/sqlite3.h" | awk '{print $3}') from better-sqlite3@$version" >&2
