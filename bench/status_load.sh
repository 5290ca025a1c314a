#!/usr/bin/env bash
# Latency of GET /api/highlights/{job_id} under 50 concurrent polling clients, and the
# service's idle memory. Prints the figures.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TROVIK_BENCH_BUILD_DIR:-$ROOT/build-bench}"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTROVIK_BUILD_BENCH=ON -DTROVIK_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target desktop_server status_poll_load >/dev/null

work="$(mktemp -d)"
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))
TROVIK_WORK_ROOT="$work/jobs" "$BUILD/desktop_server" --port "$port" 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done
echo "idle RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$server/status)"

# A finished job with a realistic result: 40 candidates with signals and detector scores.
printf 'x' > "$work/source.mp4"
/usr/bin/python3 - "$work" <<'PY' > "$work/restore.json"
import json, sys
cands = []
for i in range(40):
    sig = {k: 0.5 for k in ["overall","kill_feed","own_feed","event_icon","knock","elimination","damage","audio","feed_motion","temporal","scope","non_gameplay","player_name"]}
    model = {k: 0.25 for k in ["killfeed_row","headshot_banner","knock_icon","mvp_screen","damage_number"]}
    cands.append({"time": 10.0 + i, "score": 0.8, "reason": "knock", "evidence_count": 4, "signals": sig, "model": model, "id": "event-%03d" % (i + 1)})
print(json.dumps({"source_path": sys.argv[1] + "/source.mp4", "ign": "Player", "result": {"duration": 600.0, "fps": 30.0, "width": 1920, "height": 1080, "candidates": cands, "audio_peaks": [], "stats": {}}}))
PY
job=$(curl -sf -X POST -H 'Content-Type: application/json' --data @"$work/restore.json" "http://127.0.0.1:$port/api/highlights/restore" | sed 's/.*"job_id":"\([0-9a-f]*\)".*/\1/')
echo "status document: $(curl -sf "http://127.0.0.1:$port/api/highlights/$job" | wc -c) bytes"
"$BUILD/bench/status_poll_load" "$port" "/api/highlights/$job" 50 400
echo "RSS after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$server/status)"
