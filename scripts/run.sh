#!/usr/bin/env bash
# Installs what is missing for running (not for testing), builds the service without its tests,
# and runs it: scripts/run.sh --port 8765
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh" --run
"$ROOT/scripts/build.sh" -DTROVIK_BUILD_TESTS=OFF >&2
BUILD_DIR="${TROVIK_BUILD_DIR:-$ROOT/build}"

# The address of the review page. With a token, it rides in the fragment (#token=...), which the
# browser never sends to the server; it is printed here, on the terminal, and never logged.
port=""
prev=""
for arg in "$@"; do
  case "$arg" in
    --port=*) port="${arg#--port=}" ;;
    *) if [ "$prev" = "--port" ]; then port="$arg"; fi ;;
  esac
  prev="$arg"
done
if [ -n "$port" ]; then
  token="$(printf '%s' "${TROVIK_LOCAL_API_TOKEN:-}" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')"
  url="http://127.0.0.1:$port/"
  if [ -n "$token" ]; then
    fragment="$(printf '%s' "$token" | od -An -tx1 -v | tr -d ' \n' | sed 's/\(..\)/%\1/g')"
    url="$url#token=$fragment"
  fi
  printf 'Open the review page: %s\n' "$url"
fi
exec "$BUILD_DIR/desktop_server" "$@"
