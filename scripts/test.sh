#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests through CTest.
#
#   scripts/test.sh [ctest options]             the whole suite (build/)
#   scripts/test.sh --sanitize [ctest options]  the suite built with AddressSanitizer and UBSan,
#                                               stopping at the first report (build-sanitize/)
#   scripts/test.sh --fuzz [ctest options]      short runs of every libFuzzer target, two at a
#                                               time (build-fuzz/, clang)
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

case "$mode" in
  plain)
    "$ROOT/scripts/build.sh" -DTROVIK_BUILD_TESTS=ON
    cd "${TROVIK_BUILD_DIR:-$ROOT/build}"
    # The fuzz targets run in their own build (--fuzz).
    ctest --output-on-failure -j "$TEST_JOBS" --timeout 600 -LE fuzz "$@"
    ;;
  sanitize)
    BUILD_DIR="${TROVIK_SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}"
    TROVIK_BUILD_DIR="$BUILD_DIR" "$ROOT/scripts/build.sh" -DTROVIK_BUILD_TESTS=ON \
      "-DTROVIK_SANITIZE=address,undefined"
    # Leaks inside third-party libraries are suppressed by name; the project's own never are.
    # Reports go to files, one per process, so that those of child processes (the service that
    # the API tests start, the command line) count too: any report fails the run.
    reports="$BUILD_DIR/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan"
    export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    cd "$BUILD_DIR"
    # Every unit and API test and the end-to-end tests that run the project's own code on
    # ffmpeg's output. Left out: the browser tests, fuzzing (its own run), and the end-to-end
    # tests whose work is done by ffmpeg children (label e2e-ffmpeg), which instrumenting the
    # service does not check and which would take the suite past the time CI allows.
    status=0
    ctest --output-on-failure -j "$TEST_JOBS" --timeout 900 -LE "^(ui|fuzz|e2e-ffmpeg)$" "$@" || status=$?
    for report in "$reports"/*; do
      [ -e "$report" ] || continue
      echo "=== sanitizer report $report"
      cat "$report"
      status=1
    done
    exit "$status"
    ;;
  fuzz)
    BUILD_DIR="${TROVIK_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
    if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
      CXX=clang++-14 CC=clang-14 cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTROVIK_BUILD_TESTS=OFF -DTROVIK_FUZZ=ON >/dev/null
    fi
    cmake --build "$BUILD_DIR" -j "$JOBS" --target fuzz_targets
    cd "$BUILD_DIR"
    ctest --output-on-failure -j "$TEST_JOBS" -L fuzz "$@"
    ;;
esac
