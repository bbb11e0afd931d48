#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address and undefined-behaviour sanitizers, the whole tree
# instrumented) in their own build folder and runs each one for a given time.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Default: 5 seconds each, every target (the CI smoke). `scripts/fuzz.sh 1800` runs 30 minutes
# each (or until 10 million executions). Targets are named without their fuzz- prefix:
#   command-frame stream-packet message server lobby app-session pipe-framing device-link
#   driver-link-records display-registry kx-config http-server web-replies control-request inf-file
#   singleapp-message
# Environment: XO_FUZZ_BUILD_DIR (default <repo>/build-fuzz), XO_FUZZ_JOBS (targets run at once,
# default 4), XO_FUZZ_RUNS (execution limit per target, default 10000000).
# The corpus grows in <build>/fuzz/corpus/<target>; a finding is saved in
# <build>/fuzz/findings/<target>/ and makes the script exit with 1.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${XO_FUZZ_BUILD_DIR:-"$here/build-fuzz"}
seconds=${1:-5}
shift || true
jobs=${XO_FUZZ_JOBS:-4}
runs=${XO_FUZZ_RUNS:-10000000}
all=(command-frame stream-packet message server lobby app-session pipe-framing device-link
     driver-link-records display-registry kx-config http-server web-replies control-request inf-file
     singleapp-message)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi

# Configure once; later runs only let ninja check what changed. The program's build is in for the
# app-session target (only the libraries it links are built); a folder configured without it, by
# an older version of this script, is configured again.
cache="$build/CMakeCache.txt"
if [ ! -f "$cache" ] || ! grep -q '^XO_BUILD_UI:BOOL=ON$' "$cache"; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DXO_BUILD_FUZZERS=ON -DXO_BUILD_TESTS=OFF -DXO_BUILD_BENCH=OFF -DXO_BUILD_UI=ON \
    -DXO_WERROR="${XO_FUZZ_WERROR:-OFF}" "-DXO_SANITIZE=fuzzer-no-link;address;undefined" \
    "-DCMAKE_C_FLAGS=-fno-sanitize-recover=all" "-DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all" \
    >/dev/null
fi
cmake --build "$build" --target xo_fuzz_all -j "$(( $(nproc) < 4 ? $(nproc) : 4 ))" >/dev/null

dir="$build/fuzz"
rm -rf "$dir/seeds"
"$dir/xo_fuzz_seeds" "$dir/seeds"
mkdir -p "$dir/logs"
# Findings of this run only: an older one stays in its folder for inspection but is not counted.
started="$dir/logs/.started"
touch "$started"

# Each target's exit status goes to a file of its own: a pid kept for a later `wait` may by then
# belong to another process (pids wrap on long runs), and bash forgets statuses it held for it.
status_file() { echo "$dir/logs/$1.status"; }

run_one() {
  local t=$1 rc=0
  local corpus="$dir/corpus/$t" findings="$dir/findings/$t/" log="$dir/logs/$t.log"
  mkdir -p "$corpus" "$findings"
  # Inputs of past findings run first, with the seeds; new units go to the first folder only.
  local inputs=("$corpus" "$dir/seeds/$t")
  [ -d "$here/fuzz/regressions/$t" ] && inputs+=("$here/fuzz/regressions/$t")
  # Standard output and error of the code under test are closed (the server logs every frame);
  # libFuzzer and the sanitizers keep their own descriptor for the report.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$dir/fuzz-$t" -max_total_time="$seconds" -runs="$runs" -timeout=30 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$findings" "${inputs[@]}" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$(status_file "$t")"
}

for t in "${targets[@]}"; do
  if [ ! -x "$dir/fuzz-$t" ]; then
    echo "fuzz: no target $t (known: ${all[*]})" >&2
    exit 2
  fi
  rm -f "$(status_file "$t")"
done
for t in "${targets[@]}"; do
  # Sleeps until one of the running targets ends.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$t" &
done
wait

status=0
printf '%-20s %12s %8s %8s %8s %10s  %s\n' target executions seconds exec/s cov corpus findings
for t in "${targets[@]}"; do
  # No status at all: the target's wrapper itself was killed.
  rc=$(cat "$(status_file "$t")" 2>/dev/null || echo "none")
  log="$dir/logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$last")
  # Crashes, leaks, time-outs and memory blow-ups; libFuzzer's slow-unit notes are not findings.
  found=$(find "$dir/findings/$t" -type f -newer "$started" \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  rate="-"
  [ -n "$execs" ] && [ -n "$secs" ] && [ "$secs" -gt 0 ] && rate=$(( execs / secs ))
  printf '%-20s %12s %8s %8s %8s %10s  %s\n' "$t" "${execs:--}" "${secs:--}" "$rate" "${cov:--}" \
    "${corp:--}" "$found"
  if [ "$rc" != 0 ] || [ "$found" -ne 0 ]; then
    status=1
    echo "fuzz: $t found something (exit $rc); log $log, inputs in $dir/findings/$t" >&2
    grep -E 'ERROR|SUMMARY|^[a-z].*(differ|bound|taken|never|kept|twice|not)' "$log" | head -5 >&2 || true
  fi
done
exit "$status"
