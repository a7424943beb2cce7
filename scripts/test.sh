#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests. Stages, in the order
# given (default: linux windows):
#   linux    Linux build, every test
#   windows  Windows build under wine, every test
#   asan     Linux build with AddressSanitizer + UndefinedBehaviorSanitizer
#            (build/asan), every test
#   tsan     Linux build with ThreadSanitizer (build/tsan), the tests that
#            start threads
#   fuzz     every fuzz target for FUZZ_SECONDS seconds (default 10)
#   soak     the kill -9 soak for SOAK_SECONDS seconds (default 60)
#   model    the model-based check of listeners for MODEL_SECONDS seconds
#            (default 60), seeded by MODEL_SEED (default: random)
#   package  both packages (scripts/package.sh): lintian on the Debian
#            package, its zelk run from a temporary root, the .zip's contents
#   format   every C++ source laid out as .clang-format says
#   tidy     clang-tidy over both builds' sources (scripts/tidy.sh)
# Usage: test.sh [stage...]     e.g. test.sh linux asan
set -euo pipefail
cd "$(dirname "$0")/.."
stages=("$@")
((${#stages[@]})) || stages=(linux windows)

scripts/install-deps.sh

# Sanitizer reports end the test with an error; UBSan's with a stack.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The test binaries that start threads of their own, for ThreadSanitizer.
threaded_tests=(platform_file_test platform_lock_test platform_process_test
                platform_console_test platform_socket_test listener_test
                alarm_fire_test diag_test mid_iteration_alarm)

# Each step says "|| return": errexit is off inside the stage, which runs as
# an if condition.
stage_linux() {
  scripts/build.sh linux || return
  ctest --test-dir build/linux --output-on-failure -j 2
}

stage_windows() {
  scripts/build.sh windows || return
  export WINEDEBUG=-all
  export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-zelk}
  # One long-lived wine server for all the test processes; the first start
  # creates the prefix.
  wineboot -i >/dev/null 2>&1 || true
  wineserver -p 600 || true
  ctest --test-dir build/windows --output-on-failure -j 2
}

stage_asan() {
  scripts/build.sh asan || return
  ctest --test-dir build/asan --output-on-failure -j 2
}

stage_tsan() {
  scripts/build.sh tsan --target zelk "${threaded_tests[@]}" || return
  local failed=0
  # At ThreadSanitizer's speed a 16 MiB frame cannot arrive within the
  # listener's 2 s read bound; that test checks sizes, not threads.
  local skip=-ListenerReceive.FullSizeFrameArrives
  for t in "${threaded_tests[@]}"; do
    echo "-- tsan: $t" >&2
    "build/tsan/$t" --gtest_brief=1 --gtest_filter="$skip" || failed=1
  done
  return $failed
}

stage_fuzz() {
  scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
}

stage_soak() {
  scripts/build.sh linux --target soak_kill || return
  build/linux/soak_kill --seconds "${SOAK_SECONDS:-60}"
}

stage_model() {
  scripts/build.sh linux --target model_listeners || return
  local seed=()
  [[ -n ${MODEL_SEED:-} ]] && seed=(--seed "$MODEL_SEED")
  build/linux/model_listeners --seconds "${MODEL_SECONDS:-60}" "${seed[@]}"
}

# Checks the Debian package installed into root.
check_installed() {  # root
  local exe=$1/usr/bin/zelk out
  out=$("$exe" --version) && grep -q '^zelk (drav v' <<<"$out" || return
  out=$("$exe" --help) && grep -q 'Usage: zelk' <<<"$out" || return
  out=$(readelf -S "$exe") || return
  if grep -q '\.debug_' <<<"$out" || ! grep -q '\.gnu_debuglink' <<<"$out"; then
    echo "package: the packaged zelk is not stripped with a debug link" >&2
    return 1
  fi
  out=$(MANWIDTH=80 MANPAGER=cat man -l "$1/usr/share/man/man1/zelk.1.gz") &&
    grep -q '^EXIT STATUS$' <<<"$out" || return
  [ -s "$1/usr/share/bash-completion/completions/zelk" ] &&
    [ -s "$1/usr/share/zsh/vendor-completions/_zelk" ] &&
    [ -s "$1/usr/share/doc/zelk/copyright" ] &&
    [ -s "$1/usr/share/doc/zelk/README.md" ]
}

stage_package() {
  scripts/package.sh || return
  local deb zip root
  deb=$(ls build/linux/packages/zelk_*.deb) || return
  zip=$(ls build/windows/packages/zelk-*-win64.zip) || return
  # Every tag fails, the informational and pedantic ones (hardening-*
  # among them) included; each accepted tag is overridden, with its reason,
  # in packaging/lintian-overrides.
  lintian -I --pedantic --fail-on error,warning,info,pedantic \
    --tag-display-limit 0 "$deb" || return
  scripts/package.sh reproduce || return
  root=$(mktemp -d)
  dpkg -x "$deb" "$root" && check_installed "$root"
  local installed=$?
  rm -rf "$root"
  ((installed == 0)) || return
  local listing
  listing=$(cmake -E tar tf "$zip") || return
  for name in zelk.exe zelk.txt README.md; do
    if ! grep -q "/$name\$" <<<"$listing"; then
      echo "package: $zip holds no $name" >&2
      return 1
    fi
  done
  echo "package: $(basename "$deb") and $(basename "$zip") checked" >&2
}

# The project's C++ sources, as git knows them.
cxx_sources() {
  git ls-files -- '*.cpp' '*.h'
}

stage_format() {
  local files
  mapfile -t files < <(cxx_sources)
  ((${#files[@]})) || return
  # A file that differs from its formatted self is named with its lines.
  clang-format-16 --dry-run --Werror "${files[@]}"
}

stage_tidy() {
  scripts/tidy.sh
}

status=0
summary=()
for stage in "${stages[@]}"; do
  if ! declare -F "stage_$stage" >/dev/null; then
    echo "test.sh: unknown stage '$stage'" >&2
    exit 2
  fi
  echo "== $stage" >&2
  start=$SECONDS
  if ("stage_$stage"); then result=passed; else result=FAILED; status=1; fi
  summary+=("$(printf '%-8s %-6s %4d s' "$stage" "$result" $((SECONDS - start)))")
  echo "== $stage: $result in $((SECONDS - start)) s" >&2
done
echo "== stage durations" >&2
printf '%s\n' "${summary[@]}" >&2
exit $status
