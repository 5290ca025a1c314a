#!/usr/bin/env bash
# Peak RSS of the analysis of a container that lies about its length: a small AVI without audio
# holding 10 frames while its headers claim CLAIMED frames (default 2e9, 18,518 hours at 30 fps).
#   bench/lying_container_bench.sh     (BUILD_DIR=..., CLAIMED=2000000000)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
CLAIMED="${CLAIMED:-2000000000}"
OUT="$ROOT/bench/out/lying"
mkdir -p "$OUT"
cmake -S "$ROOT" -B "$BUILD" -DTROVIK_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target analysis_bench make_lying_avi >/dev/null

"$BUILD/make_lying_avi" "$OUT/lying.avi" "$CLAIMED"
echo "clip: $OUT/lying.avi ($(stat -c %s "$OUT/lying.avi") bytes, headers claim $CLAIMED frames)"
ANALYSIS_BENCH_MODEL="$ROOT/public/models/bgmi-killfeed.onnx" ANALYSIS_BENCH_CLIP="$OUT/lying.avi" \
  ANALYSIS_BENCH_RESULT="$OUT/result.json" \
  /usr/bin/time -f "%e %M" -o "$OUT/time.log" "$BUILD/bench/analysis_bench" --benchmark_filter=BM_Analysis \
  >/dev/null 2>"$OUT/stderr.log" || { cat "$OUT/stderr.log" >&2; exit 1; }
read -r wall rss_kb <"$OUT/time.log"
echo "document: $(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("duration", d["duration"], "candidates", len(d["candidates"]), "stats", d["stats"])' "$OUT/result.json")"
echo "analysis: ${wall} s wall, peak RSS $((rss_kb / 1024)) MB (goal < 200 MB)"
