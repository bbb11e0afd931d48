#!/usr/bin/env bash
# Sets up (packages, configure, build) and runs every test: a ThreadSanitizer build of the
# threaded components, a short run of every fuzz target, then the whole suite with ctest.
#   scripts/test.sh [ctest args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${XO_BUILD_DIR:-"$here/build"}
jobs=$(nproc)

"$here/scripts/setup.sh" "$build" -DXO_WERROR=ON -DXO_BUILD_TESTS=ON -DXO_BUILD_BENCH=ON

# The thread base, the reactor, the stream server, the win32 layer's pipes, the driver link, the
# driver host's X connections and the input injector's thread under ThreadSanitizer (the libraries' own sound reports suppressed).
tsan="$build-tsan"
tsan_tests=(
  tests/core/base/base-test
  tests/core/media-server/reactor/reactor-test
  tests/core/media-server/xosp/xosp-server-test
  tests/core/media-server/xosp/xosp-server-sessions-test
  tests/platform/win32/win32-test
  tests/driver/link/driver-link-test
  tests/core/device/device-manager-test
  tests/platform/iddcx/x-capture-test
  tests/core/input/input-injector-test
)
cmake -S "$here" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXO_SANITIZE=thread \
  -DXO_BUILD_UI=OFF -DXO_BUILD_BENCH=OFF -DXO_WERROR=OFF >/dev/null
targets=()
for t in "${tsan_tests[@]}"; do targets+=("$(basename "$t")"); done
cmake --build "$tsan" -j "$jobs" --target "${targets[@]}"
for t in "${tsan_tests[@]}"; do
  echo "ThreadSanitizer: $(basename "$t")"
  TSAN_OPTIONS="halt_on_error=1 suppressions=$here/scripts/tsan-suppressions.txt" "$tsan/$t" \
    --gtest_brief=1
done

# Every fuzz target for a few seconds (and the inputs of past findings), so they keep building and
# the findings stay fixed. `scripts/fuzz.sh 1800` runs them for real.
XO_FUZZ_BUILD_DIR="$build-fuzz" "$here/scripts/fuzz.sh" 5

cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
