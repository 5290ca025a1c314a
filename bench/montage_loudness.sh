#!/usr/bin/env bash
# Loudness of a normalised montage of gameplay-like audio: the output's integrated loudness and
# true peak (ffmpeg's ebur128 on the file) and the time spent on loudness (measurement passes
# before the render, the check of the encoded audio and any fix after it). Media go to
# bench/out/loudness.
#   bench/montage_loudness.sh          (BUILD_DIR=... to use another build directory;
#                                       BENCH_BIN=... to run a montage_loudness_bench built already)
#
# Two sources, 48 s of 1280x720 video each: gunshots (80 ms bursts of white noise with sample
# peaks near full scale, every 1.3 s, over quiet ambience) and quiet play (a hum and hiss at
# about -34 LUFS). The montage is four 8 s clips of each.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"

BENCH="${BENCH_BIN:-$BUILD/bench/montage_loudness_bench}"
if [ -z "${BENCH_BIN:-}" ]; then
  BUILD_LOG="$(mktemp)"
  trap 'rm -f "$BUILD_LOG"' EXIT
  if ! { cmake "$BUILD" -DTROVIK_BUILD_BENCH=ON && nice -n 19 cmake --build "$BUILD" -j2 --target montage_loudness_bench; } \
      >"$BUILD_LOG" 2>&1; then
    cat "$BUILD_LOG" >&2
    exit 1
  fi
fi

OUT="$ROOT/bench/out/loudness"
mkdir -p "$OUT"
quiet_ffmpeg() { nice -n 19 ffmpeg -y -nostdin -hide_banner -loglevel error "$@"; }
measure() {
  ffmpeg -nostdin -hide_banner -nostats -i "$1" -vn -af ebur128=peak=true -f null - 2>&1 |
    awk '/Summary:/ {s = 1} s && / I:/ {i = $2} s && /Peak:/ {p = $2} END {printf "%s LUFS, true peak %s dBTP", i, p}'
}

GUNSHOTS="0.015*(random(0)*2-1)+0.98*lt(mod(t\,1.3)\,0.08)*exp(-40*mod(t\,1.3))*(random(1)*2-1)"
QUIET="0.02*sin(2*PI*300*t)+0.006*(random(0)*2-1)"
for name in gunshots quiet; do
  expression=$([ "$name" = gunshots ] && echo "$GUNSHOTS" || echo "$QUIET")
  source="$OUT/$name-source.mp4"
  if [ ! -f "$source" ]; then
    quiet_ffmpeg -f lavfi -i "testsrc2=s=1280x720:r=30:d=48" -f lavfi -i "aevalsrc=$expression|$expression:s=48000:d=48" \
      -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p -c:a aac -b:a 192k -shortest "$source"
  fi
  echo "== $name: source $(measure "$source")"
  nice -n 19 "$BENCH" "$source" "$OUT/$name-montage.mp4"
  echo "   output $(measure "$OUT/$name-montage.mp4")"
done
