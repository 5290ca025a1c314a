#!/usr/bin/env bash
# Montage render time against one hand-written ffmpeg command that makes the same montage in a
# single pass; preview-frame times. Prints figures; media go to bench/out/montage.
#   bench/montage_bench.sh            (BUILD_DIR=... to use another build directory, RUNS=n)
#
# The montage: 9:16 from a 1080p30 source, three 5 s clips, a 2 s title, 400 ms crossfades and
# music ducked under the game audio; libx264 (preset medium, CRF 18) and AAC 192k in both. The
# two are run in turn, RUNS times, and the median of the paired ratios is reported.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-montage}"
RUNS="${RUNS:-3}"

BUILD_LOG="$(mktemp)"
trap 'rm -f "$BUILD_LOG"' EXIT
if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVIK_BUILD_BENCH=ON &&
       cmake --build "$BUILD" -j2 --target montage_bench; } >"$BUILD_LOG" 2>&1; then
  cat "$BUILD_LOG" >&2
  exit 1
fi

OUT="$ROOT/bench/out/montage"
mkdir -p "$OUT/render" "$OUT/direct" "$OUT/frames"
SOURCE="$OUT/source-1080p30.mp4"
MUSIC="$OUT/music.m4a"
quiet_ffmpeg() { ffmpeg -y -nostdin -hide_banner -loglevel error "$@"; }
if [ ! -f "$SOURCE" ]; then
  quiet_ffmpeg -f lavfi -i "testsrc2=s=1920x1080:r=30:d=30" \
    -f lavfi -i "aevalsrc=0.05*sin(2*PI*300*t)+0.4*lt(mod(t\,1.3)\,0.04)*sin(2*PI*1100*t):s=48000:d=30" \
    -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p -c:a aac -shortest "$SOURCE"
fi
if [ ! -f "$MUSIC" ]; then
  quiet_ffmpeg -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=6" -c:a aac "$MUSIC"
fi

# The title card of the direct command, as an ASS script like the renderer's.
TITLE="$OUT/direct/title.ass"
cat >"$TITLE" <<'ASS'
[Script Info]
ScriptType: v4.00+
PlayResX: 1080
PlayResY: 1920
WrapStyle: 2

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Title,Noto Sans,134,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,0,0,5,0,0,0,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:00.00,0:00:03.00,Title,,0,0,0,,{\pos(540,960)}Top plays
ASS

# Parts: title 0-2 s, then clips starting at 1.6, 6.2 and 10.8 s (0.4 s overlaps): 15.8 s.
CROP="crop=ih*9/16:ih:(iw-ih*9/16)/2:0,scale=1080:1920,fps=30,format=yuv420p,setsar=1"
AFMT="aresample=48000,aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,asetpts=PTS-STARTPTS"
GRAPH="color=c=black:s=1080x1920:r=30:d=2,ass=filename=$TITLE,format=yuv420p,setsar=1[t];\
[0:v]$CROP[c0];[1:v]$CROP[c1];[2:v]$CROP[c2];\
[t][c0]xfade=transition=fade:duration=0.4:offset=1.6[x1];\
[x1][c1]xfade=transition=fade:duration=0.4:offset=6.2[x2];\
[x2][c2]xfade=transition=fade:duration=0.4:offset=10.8[v];\
anullsrc=r=48000:cl=stereo,atrim=duration=2[ta];[0:a]$AFMT[a0];[1:a]$AFMT[a1];[2:a]$AFMT[a2];\
[ta][a0]acrossfade=d=0.4[y1];[y1][a1]acrossfade=d=0.4[y2];[y2][a2]acrossfade=d=0.4[game];\
[3:a]volume=-12dB,aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo[m];\
[game]asplit=2[g1][g2];[m][g2]sidechaincompress=threshold=0.03:ratio=6:attack=30:release=500[d];\
[g1][d]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[a]"
DIRECT=(ffmpeg -y -nostdin -hide_banner -loglevel error
  -ss 2 -t 5 -i "$SOURCE" -ss 10 -t 5 -i "$SOURCE" -ss 18 -t 5 -i "$SOURCE" -stream_loop -1 -i "$MUSIC"
  -filter_complex "$GRAPH" -map "[v]" -map "[a]" -t 15.8
  -c:v libx264 -preset medium -crf 18 -c:a aac -b:a 192k -ar 48000 -ac 2 -movflags +faststart
  "$OUT/direct/montage.mp4")

summary() {
  ffprobe -v error -show_entries stream=codec_name,width,height:format=duration -of compact=p=0:nk=1 "$1" | tr '\n' ' '
}
# Runs a command and prints its wall and CPU seconds (user + system, children included).
timed() {
  local TIMEFORMAT='%R %U %S' line
  line="$({ time "$@" >/dev/null 2>"$OUT/last-stderr.log"; } 2>&1)" || { cat "$OUT/last-stderr.log" >&2; return 1; }
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' <<<"$line"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(ffmpeg -version | head -1 | cut -d' ' -f1-3)"
echo "montage 9:16, 3 clips x 5 s of 1080p30, title 2 s, crossfade 400 ms, ducked music; libx264 medium crf 18"
walls=(); cpus=(); rw=(); dw=(); rc=(); dc=()
for run in $(seq 1 "$RUNS"); do
  # In turn, the first of the pair alternating, so load from other work hits both alike.
  if [ $((run % 2)) -eq 1 ]; then
    read -r r_wall r_cpu < <(timed "$BUILD/bench/montage_bench" render "$SOURCE" "$MUSIC" "$OUT/render/montage.mp4")
    read -r d_wall d_cpu < <(timed "${DIRECT[@]}")
  else
    read -r d_wall d_cpu < <(timed "${DIRECT[@]}")
    read -r r_wall r_cpu < <(timed "$BUILD/bench/montage_bench" render "$SOURCE" "$MUSIC" "$OUT/render/montage.mp4")
  fi
  printf '  run %d: render_montage %.2f s (cpu %.2f s), one ffmpeg command %.2f s (cpu %.2f s): wall ratio %s, cpu ratio %s\n' \
    "$run" "$r_wall" "$r_cpu" "$d_wall" "$d_cpu" "$(ratio "$r_wall" "$d_wall")" "$(ratio "$r_cpu" "$d_cpu")"
  walls+=("$(ratio "$r_wall" "$d_wall")"); cpus+=("$(ratio "$r_cpu" "$d_cpu")")
  rw+=("$r_wall"); dw+=("$d_wall"); rc+=("$r_cpu"); dc+=("$d_cpu")
done
printf '  render_montage median  %.2f s wall, %.2f s cpu\n' "$(median "${rw[@]}")" "$(median "${rc[@]}")"
printf '  one command median     %.2f s wall, %.2f s cpu\n' "$(median "${dw[@]}")" "$(median "${dc[@]}")"
printf '  paired wall ratio median %.3f (goal <= 1.15); paired cpu ratio median %.3f\n' \
  "$(median "${walls[@]}")" "$(median "${cpus[@]}")"
echo "  load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  render_montage output: $(summary "$OUT/render/montage.mp4")"
echo "  one command output:    $(summary "$OUT/direct/montage.mp4")"

read -r first cached < <("$BUILD/bench/montage_bench" preview "$SOURCE" "$OUT/frames" 2>/dev/null)
echo "preview frame, 1080p source, t = 10 s"
echo "  first request median   $first ms (5 runs)"
echo "  cached request median  $cached ms (2000 calls; goal < 2 ms)"
