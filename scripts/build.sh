#!/usr/bin/env bash
# Configures and builds the project into build/ (incremental).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${TROVIK_BUILD_DIR:-$ROOT/build}"
JOBS="${TROVIK_JOBS:-$(nproc)}"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  # ONNX Runtime where setup.sh put it (TROVIK_DEPS_PREFIX there too); arguments may say otherwise.
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    ${TROVIK_DEPS_PREFIX:+"-DTROVIK_DEPS_PREFIX=$TROVIK_DEPS_PREFIX"} "$@" >/dev/null
elif [ "$#" -gt 0 ]; then
  cmake "$BUILD_DIR" "$@" >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$JOBS"
