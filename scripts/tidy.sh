#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the project's own sources as
# each build compiles them: src/ with the Linux build's compile commands, then
# src/platform/ with the Windows build's, read by clang's mingw-w64 target, so
# the -win32 twins are checked too; the portable files, which hold no
# OS-conditional code, are checked once. TIDY_TESTS=1 adds tests/ (on
# Windows, the tests with Windows code), which triples the time. Any finding
# fails.
# Usage: tidy.sh [linux|windows...]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
((${#builds[@]})) || builds=(linux windows)
tidy=run-clang-tidy-16
jobs=${TIDY_JOBS:-2}
if [[ ${TIDY_TESTS:-0} == 1 ]]; then own="^$PWD/(src|tests)/"; else own="^$PWD/src/"; fi

# clang finds the mingw-w64 C headers by itself, but not the GCC's C++
# library beside them: take its directories from the cross compiler.
mingw_cxx_dirs() {
  echo | x86_64-w64-mingw32-g++-posix -xc++ -E -v - 2>&1 |
    sed -n '/^#include <...> search starts here:$/,/^End of search list\.$/p' |
    sed -n 's/^ \(.*\/include\/c++.*\)$/\1/p'
}

# Configured as scripts/build.sh does; only the compile commands are needed.
run_linux() {
  cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || return
  "$tidy" -quiet -j "$jobs" -p build/linux "$own"
}

run_windows() {
  cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null || return
  local args=(-extra-arg-before=--target=x86_64-w64-mingw32) dir
  while IFS= read -r dir; do args+=("-extra-arg=-isystem$dir"); done < <(mingw_cxx_dirs)
  if ((${#args[@]} == 1)); then
    echo "tidy: no C++ headers found for x86_64-w64-mingw32-g++-posix" >&2
    return 1
  fi
  # A portable file reads the same on both; only the platform and the tests
  # with Windows code are checked again.
  local files=("^$PWD/src/platform/") test
  if [[ ${TIDY_TESTS:-0} == 1 ]]; then
    while IFS= read -r test; do files+=("^$PWD/${test//./\\.}\$"); done < \
      <(grep -rl --include='*.cpp' '_WIN32' tests)
  fi
  "$tidy" -quiet -j "$jobs" -p build/windows "${args[@]}" "${files[@]}"
}

status=0
for build in "${builds[@]}"; do
  if ! declare -F "run_$build" >/dev/null; then
    echo "tidy.sh: unknown build '$build'" >&2
    exit 2
  fi
  start=$SECONDS
  # clang-tidy counts the warnings it filtered out of system headers.
  if "run_$build" 2>&1 | sed '/^[0-9]* warnings\{0,1\} generated\.$/d'; then
    result=clean
  else
    result=FINDINGS
    status=1
  fi
  echo "tidy: $build $result in $((SECONDS - start)) s" >&2
done
exit $status
