#!/usr/bin/env bash
# Analysis documents byte for byte: analyses a fixed set of generated clips (containers, codecs,
# frame rates, portrait, no audio, long keyframe intervals, events at the very start and end,
# and the two 5-minute benchmark clips when they exist) and compares each document with the
# reference saved earlier.
#   bench/compare_documents.sh save       write the references (bench/out/documents/reference)
#   bench/compare_documents.sh [check]    analyse again and compare; exit 1 on any difference
# BUILD_DIR=... (default build), QUICK=1 skips the 5-minute clips, ANALYSER=path runs that
# analysis_bench binary instead of building one (for references made by an older tree; then
# CLIP_TOOL=path names the make_gameplay_clip to use, default BUILD_DIR's).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
MODE="${1:-check}"
OUT="$ROOT/bench/out/documents"
CLIPS="$OUT/clips"
REF="$OUT/reference"
NOW="$OUT/current"
mkdir -p "$CLIPS" "$REF" "$NOW"

if [[ -z "${ANALYSER:-}" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -DTROVIK_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j2 --target analysis_bench make_gameplay_clip >/dev/null
  ANALYSER="$BUILD/bench/analysis_bench"
fi
CLIP_TOOL="${CLIP_TOOL:-$BUILD/make_gameplay_clip}"

# name | clip file | generator options
CASES=(
  "mp4_h264|mp4_h264.mp4|--duration 24 --event 1.6:knock --event 3.7:knock --event 11.1:elimination --event 20.6:knock --distractor 7:feed_without_icon --distractor 15:damage_without_feed --distractor 16.5:lobby"
  "mkv_h264|mkv_h264.mkv|--duration 20 --demo --seed 2"
  "webm_vp9|webm_vp9.webm|--duration 20 --demo --codec vp9 --seed 3"
  "mov_h264|mov_h264.mov|--duration 20 --demo --seed 4"
  "avi_mpeg4|avi_mpeg4.avi|--duration 20 --demo --codec mpeg4 --seed 5"
  "mp4_hevc|mp4_hevc.mp4|--duration 20 --demo --codec hevc --seed 6"
  "portrait|portrait.mp4|--size 360x640 --duration 20 --demo --seed 7"
  "no_audio|no_audio.mp4|--duration 20 --demo --no-audio --seed 8"
  "gop8_720p|gop8_720p.mp4|--size 1280x720 --duration 40 --demo --gop 8 --seed 9"
  "fps60|fps60.mp4|--fps 60 --duration 20 --demo --seed 10"
  "fps25|fps25.mp4|--fps 25 --duration 20 --demo --seed 11"
  "fps29_97|fps29_97.mp4|--fps 29.97 --duration 20 --demo --seed 12"
  "fps6|fps6.mp4|--fps 6 --duration 20 --demo --seed 13"
  "edges|edges.mp4|--duration 12.4 --event 0.3:knock --event 5:elimination --event 11.9:knock --seed 14"
  "odd_size|odd_size.mkv|--size 1278x718 --duration 15 --demo --seed 15"
  "demo_1080p|demo_1080p.mp4|--size 1920x1080 --duration 60 --demo --seed 16"
)
BENCH_CLIPS=("$ROOT/bench/out/analysis/match_1080p_300s.mp4" "$ROOT/bench/out/analysis/match_1080p_300s_gop8.mp4")

analyse() {  # clip document
  ANALYSIS_BENCH_MODEL="$ROOT/public/models/bgmi-killfeed.onnx" ANALYSIS_BENCH_CLIP="$1" ANALYSIS_BENCH_RESULT="$2" \
    "$ANALYSER" --benchmark_filter=BM_Analysis >/dev/null 2>"$OUT/stderr.log" || {
    cat "$OUT/stderr.log" >&2
    return 1
  }
}

target="$NOW"
[[ "$MODE" == save ]] && target="$REF"
failed=0 compared=0
run_case() {  # name clip
  local name="$1" clip="$2"
  analyse "$clip" "$target/$name.json"
  if [[ "$MODE" == save ]]; then
    echo "saved    $name"
  elif [[ ! -f "$REF/$name.json" ]]; then
    echo "NO REF   $name"
    failed=1
  elif cmp -s "$REF/$name.json" "$NOW/$name.json"; then
    echo "same     $name ($(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(len(d["candidates"]), "candidates,", d["stats"]["model_candidates"], "seeds")' "$NOW/$name.json"))"
    compared=$((compared + 1))
  else
    echo "DIFFERS  $name"
    diff <(python3 -m json.tool "$REF/$name.json") <(python3 -m json.tool "$NOW/$name.json") | head -20 || true
    failed=1
  fi
}

for entry in "${CASES[@]}"; do
  IFS='|' read -r name file options <<<"$entry"
  clip="$CLIPS/$file"
  # shellcheck disable=SC2086
  [[ -s "$clip" ]] || "$CLIP_TOOL" "$clip" $options >/dev/null
  run_case "$name" "$clip"
done
# Variants made from a generated clip with ffmpeg: a rotation in the display matrix, video that
# starts after the audio, and jittered (variable) frame timestamps.
BASE="$CLIPS/mp4_h264.mp4"
DERIVED=(
  "rotated|rotated.mp4|-i $BASE -c copy -metadata:s:v:0 rotate=90"
  "late_video|late_video.mp4|-itsoffset 0.3 -i $BASE -i $BASE -map 0:v -map 1:a -c copy"
  "vfr|vfr.mkv|-i $BASE -vf setpts='N/(30*TB)+if(eq(mod(N\\,4)\\,1)\\,0.012/TB\\,0)' -fps_mode vfr -c:v libx264 -crf 23 -c:a copy"
)
for entry in "${DERIVED[@]}"; do
  IFS='|' read -r name file options <<<"$entry"
  clip="$CLIPS/$file"
  # shellcheck disable=SC2086
  [[ -s "$clip" ]] || eval ffmpeg -nostdin -hide_banner -loglevel error -y $options "$clip"
  run_case "$name" "$clip"
done
if [[ -z "${QUICK:-}" ]]; then
  for clip in "${BENCH_CLIPS[@]}"; do
    [[ -s "$clip" ]] && run_case "$(basename "${clip%.mp4}")" "$clip"
  done
fi
if [[ "$MODE" != save ]]; then
  ((failed)) && { echo "documents differ"; exit 1; }
  echo "all $compared documents identical"
fi
