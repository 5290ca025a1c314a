#!/usr/bin/env bash
# Long runs of every fuzz target: each until it has executed RUNS inputs (default 10 million)
# or MAX_SECONDS have passed (default 4 hours), two targets at a time, at low priority. Prints
# per target: executions per second, total executions, corpus size, peak memory and crashes.
# Crash inputs are kept under build-instrumented/fuzz-long/<target>/crashes/.
# usage: bench/fuzz_long.sh [RUNS] [MAX_SECONDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RUNS="${1:-10000000}"
MAX_SECONDS="${2:-14400}"
BUILD_DIR="${TROVIK_INSTRUMENTED_BUILD_DIR:-$ROOT/build-instrumented}"
WORK="$BUILD_DIR/fuzz-long"

# Set up and build the targets (ctest -N lists the short runs without starting them).
"$ROOT/scripts/test.sh" --fuzz -N >/dev/null
mkdir -p "$WORK"

run_one() {
  local binary="$1" name
  name="$(basename "$binary" _fuzz)"
  local status=0
  nice -n 10 "$ROOT/tests/fuzz/run_fuzz.sh" "$binary" "$name" "$WORK" "$MAX_SECONDS" -runs="$RUNS" \
    >"$WORK/$name.log" 2>&1 || status=$?
  echo "$status" >"$WORK/$name.status"
}

targets=("$BUILD_DIR"/tests/fuzz/*_fuzz)
running=0
for binary in "${targets[@]}"; do
  run_one "$binary" &
  running=$((running + 1))
  if [ "$running" -ge 2 ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

stat() { grep -m1 "^stat::$2:" "$WORK/$1.log" | awk '{print $2}'; }
printf '%-18s %12s %14s %8s %8s %8s\n' target exec/s executions corpus rss_mb crashes
failed=0
for binary in "${targets[@]}"; do
  name="$(basename "$binary" _fuzz)"
  crashes="$(find "$WORK/$name/crashes" -type f | wc -l)"
  printf '%-18s %12s %14s %8s %8s %8s\n' "$name" "$(stat "$name" average_exec_per_sec)" \
    "$(stat "$name" number_of_executed_units)" "$(find "$WORK/$name/corpus" -type f | wc -l)" \
    "$(stat "$name" peak_rss_mb)" "$crashes"
  if [ "$(cat "$WORK/$name.status")" != 0 ] || [ "$crashes" != 0 ]; then failed=1; fi
done
exit "$failed"
