#!/bin/sh
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer
# (-DOSTREL_SANITIZE=ON) into build-sanitize/ with all cores, and runs the
# whole test suite there. Exits non-zero on any failing test; a sanitizer
# report ends the program that made it with an error, which fails its test.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${SANITIZE_BUILD_DIR:-build-sanitize}
# Debug compiles much faster than an optimised build, and the suite waits on
# the databases and sockets more than on the processor.
BUILD_TYPE=${SANITIZE_BUILD_TYPE:-Debug}
TEST_TIMEOUT=300    # seconds for one test
SUITE_TIMEOUT=2400  # seconds for the whole suite

# halt_on_error: the first report ends the program. detect_leaks: leaks of
# our own code fail the test; the file names the third-party libraries whose
# process-wide caches are never freed. intercept_tls_get_addr=0: GCC 12's
# runtime can misread a dynamic TLS block of a library loaded with dlopen
# (the Firebird engine) and then crash while it looks for leaks at exit.
# Debian's Firebird programs that the tests start (firebird, isql-fb, gbak)
# are not instrumented and ignore these variables; nothing is preloaded.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:intercept_tls_get_addr=0:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0"

echo "sanitize: configuring $BUILD_DIR ($BUILD_TYPE, -DOSTREL_SANITIZE=ON)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DOSTREL_SANITIZE=ON >/dev/null
echo "sanitize: building with $(nproc) jobs"
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
echo "sanitize: running the test suite (at most ${TEST_TIMEOUT}s a test, ${SUITE_TIMEOUT}s in all)"
cd "$BUILD_DIR"
timeout --kill-after=30 "$SUITE_TIMEOUT" ctest --output-on-failure -j "$(nproc)" --timeout "$TEST_TIMEOUT"
echo "sanitize: the whole suite passed under AddressSanitizer and UndefinedBehaviorSanitizer"
