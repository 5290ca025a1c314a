#!/usr/bin/env bash
# Hardening figures, black-box against the real service on 127.0.0.1: kills during work and
# the start after them, a job's delete racing its changes, many renders at once, and large
# bodies refused as a client that writes first sees them. Prints `name: value` lines and a
# summary; see bench/hardening_bench.py for what each figure counts.
#   bench/hardening_bench.sh      (BUILD_DIR=..., KILLS=30, ROUNDS=100, RENDERS=16, QUICK=1,
#                                  PHASES=kills,race,renders,bodies, SEED=, TROVIK_MAX_RENDERS=)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
if [[ -z "${NO_BUILD:-}" ]]; then
  [[ -f "$BUILD_DIR/CMakeCache.txt" ]] || cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" -j2 --target desktop_server make_gameplay_clip >/dev/null
fi
exec /usr/bin/python3 "$ROOT/bench/hardening_bench.py"
