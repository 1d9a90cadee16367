#!/bin/sh
# Sets everything up, builds, and runs the whole test suite; then runs every
# fuzz target briefly on its corpus and the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
sh scripts/fuzz 20
sh scripts/sanitize.sh
