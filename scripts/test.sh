#!/usr/bin/env bash
# Sets up (packages, configure, build) and runs every test with ctest.
#   scripts/test.sh [ctest args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${XO_BUILD_DIR:-"$here/build"}
"$here/scripts/setup.sh" "$build" -DXO_WERROR=ON -DXO_BUILD_TESTS=ON -DXO_BUILD_BENCH=ON
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
