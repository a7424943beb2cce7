#!/usr/bin/env bash
# Builds the fuzz targets (clang-16, libFuzzer, ASan + UBSan) into build/fuzz
# and runs each for a bounded time, starting from its seed corpus in
# fuzz/corpus/<name>/. Any finding fails the run; the input that caused it is
# left in build/fuzz/findings/<name>/ (add it to the seed corpus once fixed).
# Usage: fuzz.sh [seconds-per-target] [target...]
#   seconds 0 = no time bound (stop with FUZZ_ARGS=-runs=N)
#   FUZZ_ARGS  extra libFuzzer flags, e.g. FUZZ_ARGS=-runs=1000000
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true

cc=${FUZZ_CC:-clang-16}
cxx=${FUZZ_CXX:-clang++-16}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx is missing: run scripts/install-deps.sh" >&2
  exit 1
fi
cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build build/fuzz -j "$(nproc)"

if (($#)); then
  targets=("$@")
else
  targets=()
  for src in fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name#fuzz_}")
  done
fi

status=0
for name in "${targets[@]}"; do
  exe=build/fuzz/fuzz_$name
  work=build/fuzz/corpus/$name
  findings=build/fuzz/findings/$name
  log=build/fuzz/fuzz_$name.log
  mkdir -p "$work" "$findings"
  # New inputs go to the working corpus; the seed corpus only grows by hand.
  # shellcheck disable=SC2086
  if "$exe" "$work" "fuzz/corpus/$name" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
       ${FUZZ_ARGS:-} >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    tail -n 40 "$log" >&2
  fi
  runs=$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}')
  secs=$(grep -m1 '^stat::average_exec_per_sec' "$log" | awk '{print $2}')
  echo "fuzz $name: $result, ${runs:-?} executions (${secs:-?}/s), log $log" >&2
done
exit $status
