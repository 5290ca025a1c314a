#!/usr/bin/env bash
# Walks the whole road against a running service (scripts/run.sh --port 8765 in another
# terminal): analyse a generated clip, read the candidates, fetch a preview, render a 9:16
# montage with a title card, crossfades and music, download it, delete the job.
# usage: scripts/demo.sh [PORT] [OUTPUT_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PORT="${1:-8765}"
OUT="$(realpath -m "${2:-$ROOT/demo-out}")"
API="http://127.0.0.1:$PORT/api/highlights"
HDR=()
if [ -n "${TROVIK_LOCAL_API_TOKEN:-}" ]; then HDR=(-H "x-local-app-token: $(echo "$TROVIK_LOCAL_API_TOKEN" | xargs)"); fi
json() { /usr/bin/python3 -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }
mkdir -p "$OUT"

echo "1. A synthetic 40 s gameplay clip with three kills and a lobby screen"
"${TROVIK_BUILD_DIR:-$ROOT/build}/make_gameplay_clip" "$OUT/gameplay.mp4" --size 1280x720 --duration 40 \
  --event 8:knock --event 20:elimination --event 31:knock --distractor 14:lobby >/dev/null
cat "$OUT/gameplay.truth.json" | json '[(e["time"], e["reason"]) for e in d["events"]]'

echo "2. Analyse it in place"
job=$(curl -sf "${HDR[@]}" -H 'Content-Type: application/json' \
  -d "{\"source_path\": \"$OUT/gameplay.mp4\", \"ign\": \"TrovikAce\"}" "$API/analyze-path" | json 'd["job_id"]')
echo "   job $job"
while :; do
  status=$(curl -sf "${HDR[@]}" "$API/$job")
  state=$(echo "$status" | json 'd["status"]')
  printf '   %-10s %5s  %s\n' "$state" "$(echo "$status" | json 'd["progress"]')" "$(echo "$status" | json 'd["phase"]')"
  case "$state" in done) break ;; error|cancelled) echo "$status"; exit 1 ;; esac
  sleep 1
done

echo "3. The candidates"
echo "$status" | json '"\n".join("   %s  %6.2fs  %-11s score %.3f" % (c["id"], c["time"], c["reason"], c["score"]) for c in d["result"]["candidates"])'
first=$(echo "$status" | json 'd["result"]["candidates"][0]["id"]')

echo "4. A preview frame of $first, one second earlier"
curl -sf "${HDR[@]}" -o "$OUT/preview.jpg" "$API/$job/frame/$first?offset=-1"
echo "   $OUT/preview.jpg ($(stat -c %s "$OUT/preview.jpg") bytes)"

echo "5. A music bed"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=220:duration=20" -f lavfi \
  -i "sine=frequency=330:duration=20" -filter_complex amix=inputs=2 "$OUT/music.mp3"

echo "6. A 9:16 montage with a title card, crossfades and ducked music"
clips=$(echo "$status" | json 'json.dumps([{"id": c["id"], "start": max(0.0, c["time"] - 2.0), "end": max(0.0, c["time"] - 2.0) + 5.0} for c in d["result"]["candidates"][:3]])')
curl -sf "${HDR[@]}" -H 'Content-Type: application/json' -d "{
  \"title\": \"My best kills\",
  \"clips\": $clips,
  \"settings\": {\"aspect\": \"9:16\", \"transition\": \"crossfade\", \"transition_ms\": 400,
                 \"title\": {\"text\": \"100% kills\", \"seconds\": 2},
                 \"music\": {\"path\": \"$OUT/music.mp3\", \"gain_db\": -10, \"duck\": true}}}" \
  "$API/$job/montage" >/dev/null
while :; do
  render=$(curl -sf "${HDR[@]}" "$API/$job/montage")
  state=$(echo "$render" | json 'd["status"]')
  printf '   %-10s %5s  %s\n' "$state" "$(echo "$render" | json 'd["progress"]')" "$(echo "$render" | json 'd["phase"]')"
  case "$state" in done) break ;; error|cancelled) echo "$render"; exit 1 ;; esac
  sleep 1
done
echo "$render" | json 'd["logs"][-1]'

echo "7. Download it"
curl -sf "${HDR[@]}" -o "$OUT/montage.mp4" "$API/$job/montage/download"
ffprobe -v error -show_entries format=duration:stream=codec_name,width,height -of compact "$OUT/montage.mp4" | sed 's/^/   /'

echo "8. Delete the job"
curl -sf "${HDR[@]}" -X DELETE "$API/$job"; echo
