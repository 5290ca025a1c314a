#!/usr/bin/env bash
# Montage render overhead and preview-frame times; prints figures. Media go to bench/out/montage.
#   bench/montage_bench.sh            (BUILD_DIR=... to use another build directory, RUNS=n)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-montage}"
RUNS="${RUNS:-3}"

BUILD_LOG="$(mktemp)"
trap 'rm -f "$BUILD_LOG"' EXIT
if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVIK_BUILD_BENCH=ON &&
       cmake --build "$BUILD" -j2 --target montage_bench fake_montage_ffmpeg; } >"$BUILD_LOG" 2>&1; then
  cat "$BUILD_LOG" >&2
  exit 1
fi

OUT="$ROOT/bench/out/montage"
mkdir -p "$OUT"
echo "machine: $(nproc) cores, $(ffmpeg -version | head -1 | cut -d' ' -f1-3)"
"$BUILD/bench/montage_bench" --out "$OUT" --wrapper "$BUILD/fixture-bin/fake_montage_ffmpeg" \
  --ffmpeg "$(command -v ffmpeg)" --runs "$RUNS"
