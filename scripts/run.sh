#!/usr/bin/env bash
# Installs what is missing for running (not for testing), builds the service without its tests,
# and runs it: scripts/run.sh --port 8765
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh" --run
"$ROOT/scripts/build.sh" -DTROVIK_BUILD_TESTS=OFF >&2
BUILD_DIR="${TROVIK_BUILD_DIR:-$ROOT/build}"

# The token guard is on by default: without a token of the caller's own (TROVIK_LOCAL_API_TOKEN
# set and not blank), a random one for this run, 128 bits as 32 hex digits.
token="$(printf '%s' "${TROVIK_LOCAL_API_TOKEN:-}" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')"
made_here=0
if [ -z "$token" ]; then
  token="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  [ "${#token}" -eq 32 ] || { echo "run.sh: could not read a random token from /dev/urandom" >&2; exit 1; }
  export TROVIK_LOCAL_API_TOKEN="$token"
  made_here=1
fi

# The address of the review page, the token in its fragment (#token=...), which the browser never
# sends to the server; it is printed here, on the terminal, and never logged.
port=""
prev=""
for arg in "$@"; do
  case "$arg" in
    --port=*) port="${arg#--port=}" ;;
    *) if [ "$prev" = "--port" ]; then port="$arg"; fi ;;
  esac
  prev="$arg"
done
# Bytes other than letters, digits and -._~ written as %XX (the page decodes them).
fragment="#token=$(printf '%s' "$token" | od -An -tx1 -v | awk '
  BEGIN { for (i = 0; i < 256; i++) { c = sprintf("%c", i); if (c ~ /[A-Za-z0-9._~-]/) keep[sprintf("%02x", i)] = c } }
  { for (i = 1; i <= NF; i++) printf "%s", (($i in keep) ? keep[$i] : "%" $i) }')"
if [ -n "$port" ] && [ "$port" != 0 ]; then
  printf 'Open the review page: %s\n' "http://127.0.0.1:$port/$fragment"
elif [ -n "$port" ]; then
  # Port 0: the service names the port it got on its start line.
  printf 'Open the review page: the address the service names below, followed by %s\n' "$fragment"
fi
if [ "$made_here" -eq 1 ]; then
  printf 'The API token was made for this run; export TROVIK_LOCAL_API_TOKEN to choose a fixed one.\n'
fi
exec "$BUILD_DIR/desktop_server" "$@"
