#!/bin/sh
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer
# (-DOSTREL_SANITIZE=ON) into build-sanitize/ with all cores, and runs the
# whole test suite there. Exits non-zero when a test fails or when any
# program of ours, a test or a program a test started, made a sanitizer
# report.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${SANITIZE_BUILD_DIR:-build-sanitize}
# Debug compiles in half the time of an optimised build, and the suite waits
# on the databases and sockets more than on the processor.
BUILD_TYPE=${SANITIZE_BUILD_TYPE:-Debug}
SUITE_TIMEOUT=2400  # seconds for the whole suite; each test has its own 600
REPORTS="$ROOT/$BUILD_DIR/sanitizer-reports"

# halt_on_error: the first report ends the program. log_path: reports go to
# files, one per process, so that a report of a child process whose output
# a test does not read is seen too (UndefinedBehaviorSanitizer writes to
# stderr and aborts the program). detect_leaks: leaks of our own code are
# reported; lsan.supp names the third-party libraries whose process-wide
# caches are never freed. intercept_tls_get_addr=0: GCC 12's runtime can
# misread a dynamic TLS block of a library loaded with dlopen (the Firebird
# engine) and then crash while it looks for leaks at exit.
# quarantine_size_mb=16: freed memory waits in a quarantine before reuse so
# that a use after free is caught; the default 256 MB would swamp the tests
# that bound a process's memory, 16 MB still catches a recent free.
# Debian's Firebird programs that the tests start (firebird, isql-fb, gbak)
# are not instrumented and ignore these variables; nothing is preloaded.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:intercept_tls_get_addr=0:quarantine_size_mb=16:check_initialization_order=1:strict_init_order=1:log_path=$REPORTS/report"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0"

echo "sanitize: configuring $BUILD_DIR ($BUILD_TYPE, -DOSTREL_SANITIZE=ON)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DOSTREL_SANITIZE=ON >/dev/null
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# Prints the reports written so far; false when there are any.
no_reports() {
  [ -z "$(ls -A "$REPORTS")" ] && return 0
  echo "sanitize: sanitizer reports:"
  for report in "$REPORTS"/*; do
    echo "== $report"
    cat "$report"
  done
  return 1
}

echo "sanitize: building with $(nproc) jobs"
# (The build lists each test program's cases by running it.)
if ! cmake --build "$BUILD_DIR" --parallel "$(nproc)"; then
  no_reports || true
  echo "sanitize: FAILED to build"
  exit 1
fi
echo "sanitize: running the test suite (at most ${SUITE_TIMEOUT}s)"
status=0
(cd "$BUILD_DIR" && timeout --kill-after=30 "$SUITE_TIMEOUT" \
  ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=$?
no_reports || status=1
if [ "$status" -ne 0 ]; then
  echo "sanitize: FAILED"
  exit "$status"
fi
echo "sanitize: the whole suite passed under AddressSanitizer and UndefinedBehaviorSanitizer"
