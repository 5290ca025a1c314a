#!/usr/bin/env bash
# Streams a large upload (default 2 GiB) into the service and prints the throughput and the
# growth of the service's resident memory (peak RSS during the upload minus idle RSS).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TROVIK_BENCH_BUILD_DIR:-$ROOT/build-bench}"
SIZE="${1:-2G}"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTROVIK_BUILD_BENCH=ON -DTROVIK_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target desktop_server >/dev/null

work="$(mktemp -d)"
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))
TROVIK_WORK_ROOT="$work/jobs" "$BUILD/desktop_server" --port "$port" 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done
idle=$(awk '/VmRSS/ {print $2}' /proc/$server/status)
truncate -s "$SIZE" "$work/upload.mp4"   # sparse: reading it costs no disk
bytes=$(stat -c %s "$work/upload.mp4")
start=$(date +%s.%N)
curl -sf -X POST -H 'Content-Type: application/octet-stream' --upload-file "$work/upload.mp4" \
  "http://127.0.0.1:$port/api/highlights/analyze?ign=Player&filename=big.mp4" > "$work/answer.json"
end=$(date +%s.%N)
peak=$(awk '/VmHWM/ {print $2}' /proc/$server/status)
stored=$(find "$work/jobs" -name 'source.mp4' -printf '%s\n' | head -n 1)
awk -v b="$bytes" -v s="$start" -v e="$end" -v i="$idle" -v p="$peak" -v st="$stored" 'BEGIN {
  printf "upload: %d bytes in %.2f s = %.0f MB/s; stored %d bytes\n", b, e - s, b / (e - s) / 1048576, st
  printf "service RSS: idle %d kB, peak %d kB, growth %.1f MB\n", i, p, (p - i) / 1024
}'
cat "$work/answer.json"; echo
