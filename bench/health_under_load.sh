#!/usr/bin/env bash
# /health latency and the service's peak memory while it is busy with the largest work a client
# can hand it: (1) 200 clients polling the status of a finished job of 5000 candidates, and
# (2) restores of the largest body the service accepts (16 MiB). Prints the figures.
#
#   bench/health_under_load.sh            uses build/desktop_server (build it first)
#   TROVIK_SERVER=... bench/health_under_load.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SERVER="${TROVIK_SERVER:-$ROOT/build/desktop_server}"
[ -x "$SERVER" ] || { echo "no service binary at $SERVER: build first (scripts/build.sh)" >&2; exit 1; }

work="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
c++ -O2 -std=c++17 -pthread "$ROOT/bench/status_poll_load.cpp" -o "$work/poll"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=320x180:rate=30:duration=600 -c:v libx264 \
  -preset ultrafast -crf 40 -y "$work/match.mp4"

port=$((20000 + RANDOM % 20000))
TROVIK_WORK_ROOT="$work/jobs" TROVIK_LOG_LEVEL=warning "$SERVER" --port "$port" 2>"$work/server.log" &
server=$!
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done

# A saved result of 5000 candidates with every signal and score (as an analysis writes them), and
# one padded with extra keys (kept as sent) to just under the 16 MiB the restore route takes.
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
sig_keys = ["overall","kill_feed","own_feed","event_icon","knock","elimination","damage","audio","feed_motion","temporal","scope","non_gameplay","player_name"]
model_keys = ["killfeed_row","headshot_banner","knock_icon","mvp_screen","damage_number"]
cands = [{"time": round(0.1 * i, 2), "score": 0.8, "reason": "knock", "evidence_count": 4,
          "signals": {k: 0.5 for k in sig_keys}, "model": {k: 0.25 for k in model_keys}, "id": "event-%04d" % (i + 1)}
         for i in range(5000)]
result = {"duration": 600.0, "fps": 30.0, "width": 320, "height": 180, "candidates": cands, "audio_peaks": [], "stats": {}}
body = {"source_path": work + "/match.mp4", "ign": "Player", "result": result}
open(work + "/big-job.json", "w").write(json.dumps(body))
size = len(json.dumps(body))
result["padding"] = "x" * (16 * 1024 * 1024 - size - 4096)
open(work + "/largest.json", "w").write(json.dumps(body))
PY
echo "restore bodies: $(stat -c %s "$work/big-job.json") and $(stat -c %s "$work/largest.json") bytes"
job=$(curl -sf -X POST -H 'Content-Type: application/json' --data-binary @"$work/big-job.json" \
  "http://127.0.0.1:$port/api/highlights/restore" | sed 's/.*"job_id":"\([0-9a-f]*\)".*/\1/')
echo "status document of the 5000-candidate job: $(curl -sf "http://127.0.0.1:$port/api/highlights/$job" | wc -c) bytes"

echo "== 200 clients polling that status, 20 polls each"
"$work/poll" "$port" "/api/highlights/$job" 200 20 > "$work/pollers.txt" &
pollers=$!
sleep 0.5
echo "/health meanwhile: $("$work/poll" "$port" /health 1 300 | tail -1)"
wait "$pollers"
echo "the pollers: $(tail -1 "$work/pollers.txt")"
echo "peak RSS so far: $(awk '/VmHWM/ {print $2, $3}' /proc/$server/status)"

echo "== restores of the largest body, one after another"
(for _ in 1 2 3 4 5; do
  curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary @"$work/largest.json" \
    "http://127.0.0.1:$port/api/highlights/restore"
done) &
restores=$!
sleep 0.2
echo "/health meanwhile: $("$work/poll" "$port" /health 1 300 | tail -1)"
wait "$restores"
echo "peak RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$server/status); now: $(awk '/VmRSS/ {print $2, $3}' /proc/$server/status)"
