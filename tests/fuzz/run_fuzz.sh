#!/usr/bin/env bash
# Runs one fuzz target for a while: its seed corpus is read, new inputs go to a work corpus,
# a crash is saved under the work directory and fails the run.
# usage: run_fuzz.sh BINARY NAME WORK_DIR SECONDS [libFuzzer options...]
set -euo pipefail
binary="$1" name="$2" work="$3" seconds="$4"
shift 4
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
corpus="$work/$name/corpus"
mkdir -p "$corpus" "$work/$name/crashes"
options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1
         -artifact_prefix="$work/$name/crashes/")
if [ -f "$here/$name.dict" ]; then options+=(-dict="$here/$name.dict"); fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$binary" "${options[@]}" "$@" "$corpus" "$here/corpus/$name"
