#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service: scripts/run.sh --port 8765
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" -DTROVIK_BUILD_TESTS=OFF >&2
BUILD_DIR="${TROVIK_BUILD_DIR:-$ROOT/build}"
exec "$BUILD_DIR/desktop_server" "$@"
