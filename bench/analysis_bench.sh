#!/usr/bin/env bash
# Whole-analysis benchmark on a generated 5-minute 1920x1080 30 fps H.264 clip (1 s GOP, or
# GOP=8 for an 8 s keyframe interval): analysis wall time against the decoding limit measured
# in the same run (the coarse scan's sampling command alone plus the audio decode alone, run
# directly with ffmpeg), in paired runs whose ratios give the median; stage times; the machine's
# load average around each run; peak RSS of the analysis; the detector's time per frame. Media
# go to bench/out/analysis (kept between runs).
#   bench/analysis_bench.sh        (BUILD_DIR=..., DURATION=300, KBPS=12000, GOP=1, RUNS=3,
#                                   ANALYSER=path to an analysis_bench binary to measure instead)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-pipeline}"
DURATION="${DURATION:-300}"
KBPS="${KBPS:-12000}"
GOP="${GOP:-1}"
RUNS="${RUNS:-3}"
OUT="$ROOT/bench/out/analysis"
SUFFIX=""
[[ "$GOP" != 1 ]] && SUFFIX="_gop$GOP"
CLIP="$OUT/match_1080p_${DURATION}s$SUFFIX.mp4"
mkdir -p "$OUT"
export ANALYSIS_BENCH_MODEL="${ANALYSIS_BENCH_MODEL:-$ROOT/public/models/bgmi-killfeed.onnx}"

if [[ -z "${ANALYSER:-}" || ! -s "$CLIP" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVIK_BUILD_BENCH=ON >/dev/null
  targets=(make_gameplay_clip)
  [[ -z "${ANALYSER:-}" ]] && targets+=(analysis_bench)
  cmake --build "$BUILD" -j2 --target "${targets[@]}" >/dev/null
fi
ANALYSER="${ANALYSER:-$BUILD/bench/analysis_bench}"

if [[ ! -s "$CLIP" ]]; then
  echo "generating $CLIP ..."
  "$BUILD/make_gameplay_clip" "$CLIP" --size 1920x1080 --fps 30 --duration "$DURATION" --demo \
    --gop "$GOP" --kbps "$KBPS" >/dev/null
fi
load() { cut -d' ' -f1-3 /proc/loadavg; }

# wall seconds, CPU seconds and peak RSS (kB) of one command, from GNU time
measure() {
  local log="$OUT/time.log"
  /usr/bin/time -f "%e %U %S %M" -o "$log" "$@" >/dev/null 2>"$OUT/stderr.log" || {
    cat "$OUT/stderr.log" >&2
    return 1
  }
  awk '{printf "%.2f %.2f %d\n", $1, $2 + $3, $4}' "$log"
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

read -r SRC_W SRC_H < <(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$CLIP" | tr ',' ' ')
echo "machine: $(nproc) cores, $(ffmpeg -version | head -1 | cut -d' ' -f1-3)"
echo "clip: $CLIP (${SRC_W}x${SRC_H}, ${DURATION} s, GOP ${GOP} s, $(du -m "$CLIP" | cut -f1) MB)"
echo "analyser: $ANALYSER"

rm -f "$OUT"/analysis_run*.json
sample_walls=() audio_walls=() analysis_walls=() ratios=() peak_kb=0
for run in $(seq 1 "$RUNS"); do
  load_before=$(load)
  # The coarse scan's CPU sampling command (the GPU attempt fails at once on a machine without
  # CUDA), frames to /dev/null.
  read -r s_wall s_cpu _ < <(measure ffmpeg -nostdin -hide_banner -loglevel error -i "$CLIP" -an \
    -vf "fps=4,scale=1280:720:flags=fast_bilinear,format=bgr24" -f rawvideo -pix_fmt bgr24 pipe:1)
  # The audio stage's decode.
  read -r a_wall a_cpu _ < <(measure ffmpeg -hide_banner -loglevel error -i "$CLIP" -vn -ac 1 -ar 16000 \
    -f s16le pipe:1)
  # The analysis itself.
  read -r x_wall x_cpu x_rss < <(ANALYSIS_BENCH_CLIP="$CLIP" ANALYSIS_BENCH_RESULT="$OUT/result_run$run.json" \
    measure "$ANALYSER" \
    --benchmark_filter=BM_Analysis --benchmark_format=json --benchmark_out="$OUT/analysis_run$run.json")
  echo "run $run: sampling ${s_wall}s wall / ${s_cpu}s cpu; audio ${a_wall}s / ${a_cpu}s;" \
    "analysis process ${x_wall}s / ${x_cpu}s, peak RSS $((x_rss / 1024)) MB;" \
    "ratio $(awk -v s="$s_wall" -v a="$a_wall" -v x="$x_wall" 'BEGIN {printf "%.3f", x / (s + a)}');" \
    "load average $load_before -> $(load)"
  sample_walls+=("$s_wall") audio_walls+=("$a_wall") analysis_walls+=("$x_wall")
  ratios+=("$(awk -v s="$s_wall" -v a="$a_wall" -v x="$x_wall" 'BEGIN {printf "%.4f", x / (s + a)}')")
  ((x_rss > peak_kb)) && peak_kb=$x_rss
  python3 - "$OUT/analysis_run$run.json" "$OUT/result_run$run.json" "${CLIP%.mp4}.truth.json" <<'EOF'
import json, sys
b = [x for x in json.load(open(sys.argv[1]))["benchmarks"] if x["name"].startswith("BM_Analysis")][0]
keys = ["total_s", "audio_s", "scan_s", "model_load_s", "verify_s", "seeds", "per_seed_s", "candidates",
        "ocr_reads", "ocr_s", "ocr_per_candidate_ms", "ocr_share_pct"]
print("  stages: " + ", ".join(f"{k} {b[k]:.2f}" for k in keys if k in b))
found = json.load(open(sys.argv[2]))["candidates"]
truth = json.load(open(sys.argv[3]))
hit = lambda c, t, r: c["reason"] == r and abs(c["time"] - t) <= 0.3
matched = sum(any(hit(c, e["time"], e["reason"]) for c in found) for e in truth["events"])
stray = sum(not any(hit(c, e["time"], e["reason"]) for e in truth["events"]) for c in found)
print(f"  events: {matched} of {len(truth['events'])} found, {stray} candidates match no event"
      f" (seed cap {min(180, max(24, int(truth['clip']['duration'] // 18)))})")
EOF
done

limit=$(printf '%s\n' "${sample_walls[@]}" | median)
audio=$(printf '%s\n' "${audio_walls[@]}" | median)
analysis=$(printf '%s\n' "${analysis_walls[@]}" | median)
ratio=$(printf '%s\n' "${ratios[@]}" | median)
awk -v s="$limit" -v a="$audio" -v x="$analysis" -v r="$ratio" -v n="$RUNS" 'BEGIN {
  printf "decoding limit (sampling + audio): %.2f s (median of %d)\n", s + a, n
  printf "analysis wall time:                %.2f s (median)\n", x
  printf "ratio analysis / limit:            %.2f (median of the paired ratios; goal <= 1.25)\n", r
}'
echo "peak RSS of the analysis process:  $((peak_kb / 1024)) MB (goal < 300 MB)"

"$BUILD/bench/analysis_bench" --benchmark_filter=BM_DetectorPerFrame 2>/dev/null | grep -E "^BM_Detector" |
  awk '{printf "detector per frame:                %s %s (%s)\n", $2, $3, $NF}'
