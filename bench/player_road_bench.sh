#!/usr/bin/env bash
# A player's road in headless chromium on a generated 3-minute 1080p match with 20 kills: from
# opening the recording in the page to the first card with its picture, and from "Make my reel"
# to a file the page can play. Prints both figures (one run; not a test).
#   bench/player_road_bench.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TROVIK_BUILD_DIR:-$ROOT/build}"
UI_DIR="${TROVIK_DEPS_PREFIX:-$ROOT/.deps}/ui-node"
[ -d "$UI_DIR/node_modules/playwright-core" ] || "$ROOT/scripts/setup.sh" >/dev/null 2>&1
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j"${TROVIK_JOBS:-2}" --target desktop_server make_gameplay_clip >/dev/null
TROVIK_SERVER_BINARY="$BUILD/desktop_server" TROVIK_CLIP_TOOL="$BUILD/make_gameplay_clip" \
TROVIK_UI_DIR="$UI_DIR" TROVIK_UI_ARTIFACTS="$BUILD/ui-artifacts" TROVIK_CHROMIUM="${TROVIK_CHROMIUM:-/usr/bin/chromium}" \
  node "$ROOT/bench/player_road_bench.mjs"
