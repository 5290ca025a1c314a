#!/usr/bin/env bash
# The floors of the backend and what each may include, arrows pointing down:
#   desktop_server, app/main -> app/api -> app/http, app/jobs
#   trovik, app/cli -> app/jobs -> app/services -> app/core
# A file that includes a floor it must not reach is printed, and the check fails.
#
#   check_layers.sh BACKEND_DIR
set -euo pipefail
backend="${1:?usage: check_layers.sh BACKEND_DIR}"
status=0
forbid() {
  local floor="$1" pattern="$2"
  local found
  found="$(grep -rnE --include='*.hpp' --include='*.cpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"app/($pattern)/" \
    "$backend/app/$floor" || true)"
  if [ -n "$found" ]; then
    printf 'app/%s must not include app/{%s}:\n%s\n' "$floor" "$pattern" "$found"
    status=1
  fi
}
forbid core 'http|api|jobs|cli|services'
forbid services 'http|api|jobs|cli'
forbid jobs 'http|api|cli'
forbid cli 'http|api'
forbid http 'api|jobs|cli|services'
forbid api 'cli'
if [ "$status" -eq 0 ]; then echo "layers: every include points down"; fi
exit "$status"
