#!/usr/bin/env bash
# The review page's figures in headless chromium: first paint, first contentful paint and time
# to interactive of / (the browser's own performance timings, median of cold loads), the size of
# the page's files, and the time from "analysis done" to every card showing its frame for an
# analysis with 20 candidates. Prints the figures.
#   bench/review_page_bench.sh [LOADS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The service and the clip generator of the usual build (the figures are the browser's and
# ffmpeg's, not the compiler's).
BUILD="${TROVIK_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/setup.sh" >/dev/null 2>&1
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j2 --target desktop_server make_gameplay_clip >/dev/null
echo "page files: $(du -cb "$ROOT"/web/* | tail -n 1 | cut -f1) bytes in $(ls "$ROOT"/web | wc -l) files"
TROVIK_SERVER_BINARY="$BUILD/desktop_server" TROVIK_CLIP_TOOL="$BUILD/make_gameplay_clip" \
TROVIK_UI_DIR="${TROVIK_DEPS_PREFIX:-$ROOT/.deps}/ui-node" TROVIK_UI_ARTIFACTS="$BUILD/ui-artifacts" \
  node "$ROOT/bench/review_page_bench.mjs" "${1:-15}"
