#!/usr/bin/env bash
# The renderer at scale against the one-pass command, and the draft reel. Prints figures; media
# go to bench/out/montage-scale.
#   bench/montage_scale_bench.sh            (BUILD_DIR=... to use another build directory, RUNS=n)
#
# Sources: a 60 s and a 3-minute 1080p30 testsrc2 with a sine tone (libx264 veryfast, 2 s GOP).
#   - 5 crossfaded 4 s clips: paired wall ratio (goal <= 1.15), RUNS pairs (default 3)
#   - 15 crossfaded 1.5 s clips at 9:16: peak RSS and wall time against the one-pass command
#   - 100 crossfaded 1.5 s clips from the 3-minute source: the same, one pair
#   - the 30 s draft reel (9:16-stack): wall time (goal <= 9 s)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
RUNS="${RUNS:-3}"
if ! grep -q "TROVIK_BUILD_BENCH:BOOL=ON" "$BUILD/CMakeCache.txt" 2>/dev/null; then
  nice -n 19 cmake "$BUILD" -DTROVIK_BUILD_BENCH=ON >/dev/null
fi
nice -n 19 cmake --build "$BUILD" -j2 --target montage_scale_bench >/dev/null

OUT="$ROOT/bench/out/montage-scale"
mkdir -p "$OUT"
source_of() {  # SECONDS FILE
  [ -f "$2" ] || nice -n 19 ffmpeg -y -nostdin -hide_banner -loglevel error \
    -f lavfi -i "testsrc2=s=1920x1080:r=30:d=$1" -f lavfi -i "sine=frequency=300:sample_rate=48000:d=$1" \
    -c:v libx264 -preset veryfast -g 60 -b:v 8M -pix_fmt yuv420p -c:a aac -shortest "$2"
}
source_of 60 "$OUT/source-60s.mp4"
source_of 180 "$OUT/source-180s.mp4"
BENCH="$BUILD/bench/montage_scale_bench"

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(ffmpeg -version | head -1 | cut -d' ' -f1-3)"
echo "== full render against the one-pass command"
nice -n 19 "$BENCH" pair "$OUT/source-60s.mp4" "$OUT/five" 5 4 "$RUNS"
echo "== 15 clips, 9:16"
nice -n 19 "$BENCH" pair "$OUT/source-60s.mp4" "$OUT/fifteen" 15 1.5 1 9:16
echo "== 100 clips"
nice -n 19 "$BENCH" pair "$OUT/source-180s.mp4" "$OUT/hundred" 100 1.5 1
echo "== draft reel"
nice -n 19 "$BENCH" draft "$OUT/source-60s.mp4" "$OUT/draft"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
