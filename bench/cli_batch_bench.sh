#!/usr/bin/env bash
# trovik analyze on a folder of five 1-minute 1280x720 30 fps clips: the total wall time of one
# batch call against the sum of the same five analyses run one at a time through the service
# (submit by path, poll the status every 0.2 s until done). Both read the same files with the
# same model; the documents are compared byte for byte. With RUNS > 1 the order alternates and
# the median ratio is printed. Media go to bench/out/cli (kept).
#   bench/cli_batch_bench.sh        (BUILD_DIR=..., CLIPS=5, DURATION=60, RUNS=1)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
CLIPS="${CLIPS:-5}"
RUNS="${RUNS:-1}"
DURATION="${DURATION:-60}"
OUT="$ROOT/bench/out/cli"
MEDIA="$OUT/media"
MODEL="$ROOT/public/models/bgmi-killfeed.onnx"
mkdir -p "$MEDIA"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target trovik desktop_server make_gameplay_clip >/dev/null

clips=()
for i in $(seq 1 "$CLIPS"); do
  clip="$MEDIA/match_$i.mp4"
  clips+=("$clip")
  if [[ ! -s "$clip" ]]; then
    echo "generating $clip ..."
    "$BUILD/make_gameplay_clip" "$clip" --size 1280x720 --fps 30 --duration "$DURATION" --demo --seed "$i" >/dev/null
  fi
done

now() { date +%s.%N; }
json_field() { /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# The service, one analysis at a time: submit by path, poll every 0.2 s until done. Sets
# service_sum and writes each result's bytes to $work/service/NAME.json.
run_service() {
  local port status id start end seconds clip
  port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  rm -rf "$work/jobs" "$work/service"
  mkdir -p "$work/service"
  env -u TROVIK_LOCAL_API_TOKEN TROVIK_WORK_ROOT="$work/jobs" TROVIK_MODEL_PATH="$MODEL" \
    "$BUILD/desktop_server" --port "$port" 2>"$work/server.log" &
  server_pid=$!
  until curl -sf "http://127.0.0.1:$port/health" >/dev/null; do sleep 0.1; done
  service_sum=0
  for clip in "${clips[@]}"; do
    start=$(now)
    id=$(curl -sf -H 'Content-Type: application/json' \
      -d "{\"source_path\": \"$clip\", \"ign\": \"Player\"}" "http://127.0.0.1:$port/api/highlights/analyze-path" |
      json_field job_id)
    # Polled with curl alone (no interpreter start per poll, which would take CPU from the analysis).
    while :; do
      curl -sf "http://127.0.0.1:$port/api/highlights/$id" >"$work/status.json"
      [[ "$(<"$work/status.json")" =~ \"status\":\"([a-z]+)\" ]] && status="${BASH_REMATCH[1]}"
      [[ "$status" == queued || "$status" == processing ]] || break
      sleep 0.2
    done
    end=$(now)
    [[ "$status" == done ]] || { echo "service: $clip ended in $status" >&2; exit 1; }
    /usr/bin/python3 - "$work/status.json" "$work/service/$(basename "$clip").json" <<'PY'
import sys
body = open(sys.argv[1], encoding="utf-8").read()
start = body.index(',"result":') + len(',"result":')
open(sys.argv[2], "w", encoding="utf-8").write(body[start:body.index(',"error":', start)])
PY
    seconds=$(elapsed "$start" "$end")
    service_sum=$(awk -v a="$service_sum" -v b="$seconds" 'BEGIN { printf "%.3f", a + b }')
    printf '  service  %-14s %7.2f s\n' "$(basename "$clip")" "$seconds"
  done
  # CPU seconds of the service and of the children it reaped (ffmpeg), from /proc.
  service_cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15 + $16 + $17) / hz }' "/proc/$server_pid/stat")
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
}

# User plus system CPU seconds of this shell's reaped children so far (bash's times, which must
# run in this shell, not in a command substitution).
children_cpu() {
  times >"$work/times"
  awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] } }
       END { printf "%.3f", t }' "$work/times"
}

# The command line, one call for the folder. Sets cli_total.
run_cli() {
  local start end
  rm -rf "$work/cli"
  local cpu_before
  children_cpu >"$work/cpu_before"
  cpu_before=$(<"$work/cpu_before")
  start=$(now)
  "$BUILD/trovik" analyze "${clips[@]}" --model "$MODEL" --out "$work/cli" 2>"$work/cli.log" || {
    cat "$work/cli.log" >&2
    exit 1
  }
  end=$(now)
  cli_total=$(elapsed "$start" "$end")
  children_cpu >"$work/cpu_after"
  cli_cpu=$(awk -v a="$cpu_before" -v b="$(<"$work/cpu_after")" 'BEGIN { printf "%.1f", b - a }')
}

echo "machine: $(nproc) cores; ${#clips[@]} clips of ${DURATION} s at 1280x720 30 fps; $RUNS run(s)"
ratios=()
for run in $(seq 1 "$RUNS"); do
  # Alternate the order, so a machine that speeds up or slows down favours neither side.
  if ((run % 2)); then run_service; run_cli; else run_cli; run_service; fi
  same=0
  for clip in "${clips[@]}"; do
    name="$(basename "$clip").json"
    cmp -s "$work/service/$name" "$work/cli/$name" && same=$((same + 1))
  done
  ratio=$(awk -v a="$cli_total" -v b="$service_sum" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  printf 'run %d: service, sum of %d single analyses %7.2f s (%s CPU s); trovik analyze, one call %7.2f s (%s CPU s); ratio %s;' \
    "$run" "${#clips[@]}" "$service_sum" "$service_cpu" "$cli_total" "$cli_cpu" "$ratio"
  echo " documents identical: $same of ${#clips[@]}"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')
echo "median ratio, trovik analyze / sum of service analyses: $median"
