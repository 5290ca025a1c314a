#!/usr/bin/env bash
# Many analyses submitted at once: the service's peak memory (its own RSS plus every child's,
# sampled every 0.2 s), its peak thread count, the peak number of ffmpeg children and the time
# until every job is done. Run it with the default limit on running analyses and again with
# MAX=N to see the shape without the queue.
#   bench/many_analyses_bench.sh      (BUILD_DIR=..., JOBS=40, DURATION=20, MAX=<unset: default>)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
JOBS="${JOBS:-40}"
DURATION="${DURATION:-20}"
MODEL="$ROOT/public/models/bgmi-killfeed.onnx"
OUT="$ROOT/bench/out/many"
mkdir -p "$OUT"

cmake -S "$ROOT" -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j2 --target desktop_server make_gameplay_clip >/dev/null

CLIP="$OUT/match_${DURATION}s.mp4"
[[ -s "$CLIP" ]] || "$BUILD/make_gameplay_clip" "$CLIP" --size 1280x720 --fps 30 --duration "$DURATION" --demo >/dev/null

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
limit_env=()
[[ -n "${MAX:-}" ]] && limit_env=(TROVIK_MAX_ANALYSES="$MAX")
env -u TROVIK_LOCAL_API_TOKEN TROVIK_WORK_ROOT="$work/jobs" TROVIK_MODEL_PATH="$MODEL" "${limit_env[@]}" \
  "$BUILD/desktop_server" --port "$port" 2>"$work/server.log" &
server_pid=$!
until curl -sf "http://127.0.0.1:$port/health" >/dev/null; do sleep 0.1; done

# Every process below the service, the service included.
tree_pids() {
  local pids=("$server_pid") i=0 kids
  while ((i < ${#pids[@]})); do
    kids="$(cat "/proc/${pids[$i]}/task/"*/children 2>/dev/null || true)"
    for k in $kids; do pids+=("$k"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}

start=$(date +%s.%N)
ids=()
for _ in $(seq 1 "$JOBS"); do
  ids+=("$(curl -sf -H 'Content-Type: application/json' \
    -d "{\"source_path\": \"$CLIP\", \"ign\": \"Player\"}" "http://127.0.0.1:$port/api/highlights/analyze-path" |
    sed -E 's/.*"job_id":"([0-9a-f]+)".*/\1/')")
done

peak_rss=0 peak_own=0 peak_threads=0 peak_ffmpeg=0
while :; do
  rss=0 ffmpeg=0
  for pid in $(tree_pids); do
    r=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    rss=$((rss + ${r:-0}))
    [[ "$(cat "/proc/$pid/comm" 2>/dev/null || true)" == ffmpeg ]] && ffmpeg=$((ffmpeg + 1))
  done
  own=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")
  ((own > peak_own)) && peak_own=$own
  ((rss > peak_rss)) && peak_rss=$rss
  ((threads > peak_threads)) && peak_threads=$threads
  ((ffmpeg > peak_ffmpeg)) && peak_ffmpeg=$ffmpeg
  busy=0
  for id in "${ids[@]}"; do
    body="$(curl -sf "http://127.0.0.1:$port/api/highlights/$id")"
    [[ "$body" =~ \"status\":\"(queued|processing)\" ]] && { busy=1; break; }
  done
  ((busy)) || break
  sleep 0.2
done
end=$(date +%s.%N)

done_count=0
for id in "${ids[@]}"; do
  curl -sf "http://127.0.0.1:$port/api/highlights/$id" | grep -q '"status":"done"' && done_count=$((done_count + 1))
done
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $JOBS analyses of a ${DURATION} s 1280x720 clip at once; TROVIK_MAX_ANALYSES=${MAX:-default}"
printf 'done %d of %d in %.1f s; peak RSS of the service and its children %d MB (the service alone %d MB); peak threads %d; peak ffmpeg children %d\n' \
  "$done_count" "$JOBS" "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" "$((peak_rss / 1024))" "$((peak_own / 1024))" \
  "$peak_threads" "$peak_ffmpeg"
echo "queue lines in the log: $(grep -c ' queued: ' "$work/server.log" || true)"
