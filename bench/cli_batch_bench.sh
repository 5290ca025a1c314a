#!/usr/bin/env bash
# trovik analyze on a folder of five 1-minute 1280x720 30 fps clips: the total wall time of one
# batch call against the sum of the same five analyses run one at a time through the service
# (submit by path, poll the status every 0.2 s until done). Both read the same files with the
# same model; the documents are compared byte for byte. Media go to bench/out/cli (kept).
#   bench/cli_batch_bench.sh        (BUILD_DIR=..., CLIPS=5, DURATION=60)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
CLIPS="${CLIPS:-5}"
DURATION="${DURATION:-60}"
OUT="$ROOT/bench/out/cli"
MEDIA="$OUT/media"
MODEL="$ROOT/public/models/bgmi-killfeed.onnx"
mkdir -p "$MEDIA"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target trovik desktop_server make_gameplay_clip >/dev/null

for i in $(seq 1 "$CLIPS"); do
  clip="$MEDIA/match_$i.mp4"
  if [[ ! -s "$clip" ]]; then
    echo "generating $clip ..."
    "$BUILD/make_gameplay_clip" "$clip" --size 1280x720 --fps 30 --duration "$DURATION" --demo --seed "$i" >/dev/null
  fi
done
clips=("$MEDIA"/match_*.mp4)

now() { date +%s.%N; }
json_field() { /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

# The service, one analysis at a time.
work="$(mktemp -d)"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
env -u TROVIK_LOCAL_API_TOKEN TROVIK_WORK_ROOT="$work/jobs" TROVIK_MODEL_PATH="$MODEL" \
  "$BUILD/desktop_server" --port "$port" 2>"$work/server.log" &
server_pid=$!
until curl -sf "http://127.0.0.1:$port/health" >/dev/null; do sleep 0.1; done

echo "machine: $(nproc) cores; $CLIPS clips of ${DURATION} s at 1280x720 30 fps"
mkdir -p "$work/service"
service_sum=0
for clip in "${clips[@]}"; do
  start=$(now)
  id=$(curl -sf -H 'Content-Type: application/json' \
    -d "{\"source_path\": \"$clip\", \"ign\": \"Player\"}" "http://127.0.0.1:$port/api/highlights/analyze-path" |
    json_field job_id)
  while :; do
    curl -sf "http://127.0.0.1:$port/api/highlights/$id" >"$work/status.json"
    status=$(json_field status <"$work/status.json")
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
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  service_sum=$(awk -v a="$service_sum" -v b="$seconds" 'BEGIN { printf "%.3f", a + b }')
  printf 'service  %-14s %7.2f s\n' "$(basename "$clip")" "$seconds"
done
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""

# The command line, one call for the folder.
start=$(now)
"$BUILD/trovik" analyze "${clips[@]}" --model "$MODEL" --out "$work/cli" 2>"$work/cli.log" || {
  cat "$work/cli.log" >&2
  exit 1
}
end=$(now)
cli_total=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')

same=0
for clip in "${clips[@]}"; do
  name="$(basename "$clip").json"
  cmp -s "$work/service/$name" "$work/cli/$name" && same=$((same + 1))
done
printf 'service, sum of %d single analyses: %7.2f s\n' "${#clips[@]}" "$service_sum"
printf 'trovik analyze, one call:           %7.2f s  (%.3f x the service sum)\n' "$cli_total" \
  "$(awk -v a="$cli_total" -v b="$service_sum" 'BEGIN { print a / b }')"
echo "documents identical to the service's: $same of ${#clips[@]}"
