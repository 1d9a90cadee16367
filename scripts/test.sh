#!/bin/sh
# Sets everything up, builds, and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" --timeout 600
cd - >/dev/null && sh scripts/fuzz 20
