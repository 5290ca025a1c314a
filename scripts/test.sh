#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests through CTest.
#
#   scripts/test.sh [ctest options]             the whole suite (build/)
#   scripts/test.sh --sanitize [ctest options]  the suite built with AddressSanitizer and UBSan,
#                                               stopping at the first report (build-instrumented/)
#   scripts/test.sh --fuzz [ctest options]      short runs of every libFuzzer target, two at a
#                                               time (the same build-instrumented/)
#
# Extra arguments go to ctest (for example: scripts/test.sh -L unit).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${TROVIK_JOBS:-$(nproc)}"
TEST_JOBS="${TROVIK_TEST_JOBS:-2}"
mode=plain
case "${1:-}" in
  --sanitize) mode=sanitize; shift ;;
  --fuzz) mode=fuzz; shift ;;
esac

"$ROOT/scripts/setup.sh"

# The instrumented build, shared by the sanitizer suite and the fuzz targets: clang with
# AddressSanitizer, UBSan and libFuzzer's coverage instrumentation, at -O1 with line tables.
# The tests link no fuzzing driver (the coverage hooks do nothing without one); the fuzz
# targets link libFuzzer. One build serves both stages, so the second only links its targets.
INSTRUMENTED_DIR="${TROVIK_INSTRUMENTED_BUILD_DIR:-$ROOT/build-instrumented}"
configure_instrumented() {
  if [ ! -f "$INSTRUMENTED_DIR/CMakeCache.txt" ]; then
    CXX=clang++-14 CC=clang-14 cmake -S "$ROOT" -B "$INSTRUMENTED_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTROVIK_BUILD_TESTS=ON -DTROVIK_FUZZ=ON "-DTROVIK_SANITIZE=address,undefined" >/dev/null
  fi
}

case "$mode" in
  plain)
    "$ROOT/scripts/build.sh" -DTROVIK_BUILD_TESTS=ON
    cd "${TROVIK_BUILD_DIR:-$ROOT/build}"
    # The fuzz targets run in the instrumented build (--fuzz).
    ctest --output-on-failure -j "$TEST_JOBS" --timeout 600 -LE fuzz "$@"
    ;;
  sanitize)
    configure_instrumented
    # Only what the suite runs: the instrumented build leaves out the browser tests and the
    # end-to-end tests whose work is done by ffmpeg children.
    cmake --build "$INSTRUMENTED_DIR" -j "$JOBS"
    # Leaks inside third-party libraries are suppressed by name; the project's own never are.
    # Reports go to files, one per process, so that those of child processes (the service that
    # the API tests start, the command line) count too: any report fails the run. The runtimes
    # symbolize nothing themselves (they would start llvm-symbolizer children that outlive the
    # processes the tests watch); a report is symbolized when it is printed below.
    reports="$INSTRUMENTED_DIR/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:symbolize=0:log_path=$reports/asan"
    export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:symbolize=0:log_path=$reports/ubsan"
    cd "$INSTRUMENTED_DIR"
    status=0
    ctest --output-on-failure -j "$TEST_JOBS" --timeout 900 -LE "^(ui|fuzz|e2e-ffmpeg)$" "$@" || status=$?
    for report in "$reports"/*; do
      [ -e "$report" ] || continue
      echo "=== sanitizer report $report"
      if command -v asan_symbolize-14 >/dev/null 2>&1; then asan_symbolize-14 -d < "$report" || cat "$report"; else cat "$report"; fi
      status=1
    done
    exit "$status"
    ;;
  fuzz)
    configure_instrumented
    cmake --build "$INSTRUMENTED_DIR" -j "$JOBS" --target fuzz_targets
    cd "$INSTRUMENTED_DIR"
    ctest --output-on-failure -j "$TEST_JOBS" -L fuzz "$@"
    ;;
esac
