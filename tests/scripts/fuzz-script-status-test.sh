#!/usr/bin/env bash
# scripts/fuzz.sh reports a target only for its own exit status or its findings. Stand-in targets
# (no fuzzer build: cmake and clang++ are stand-ins too) run one at a time; one of them makes the
# next pid the kernel hands out that of the first target's finished wrapper, as happens when pids
# wrap on a long run, so a status kept by pid is lost or taken from another target. One target
# fails for real and must be the only one reported.
#   fuzz-script-status-test.sh <source dir>
# Runs inside a pid namespace of its own (needs root); exits with 77 (skipped) where none can be
# made.
set -euo pipefail
source_dir=$1
if [ -z "${XO_FUZZ_STATUS_TEST_NS:-}" ]; then
  if ! unshare --pid --fork --mount-proc true 2>/dev/null; then
    echo "skipped: no pid namespace can be made here (needs root)"
    exit 77
  fi
  exec env XO_FUZZ_STATUS_TEST_NS=1 unshare --pid --fork --mount-proc bash "$0" "$@"
fi

if ! cat /proc/sys/kernel/ns_last_pid >/proc/sys/kernel/ns_last_pid 2>/dev/null; then
  echo "skipped: the next pid cannot be chosen in this pid namespace"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build/fuzz"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/clang++"
touch "$work/build/CMakeCache.txt"
printf '#!/bin/sh\nmkdir -p "$1"\n' >"$work/build/fuzz/xo_fuzz_seeds"

target() {  # name, body
  printf '#!/bin/sh\n%s\n' "$2" >"$work/build/fuzz/fuzz-$1"
}
# The first target's wrapper (its parent) is the pid the later ones aim at.
target first "echo \$PPID >'$work/first.pid'"
target reuse "echo \$(( \$(cat '$work/first.pid') - 1 )) >/proc/sys/kernel/ns_last_pid"
target finding 'echo "==1==ERROR: AddressSanitizer: stand-in"; exit 1'
targets=(first reuse)
for i in $(seq 30); do
  target "quick-$i" 'exit 0'
  targets+=("quick-$i")
done
targets+=(finding quick-last)
target quick-last 'exit 0'
chmod +x "$work"/bin/* "$work"/build/fuzz/*

rc=0
PATH="$work/bin:$PATH" XO_FUZZ_BUILD_DIR="$work/build" XO_FUZZ_JOBS=1 \
  bash "$source_dir/scripts/fuzz.sh" 1 "${targets[@]}" >"$work/out" 2>"$work/err" || rc=$?
cat "$work/out" "$work/err"

failed=0
if [ "$rc" != 1 ]; then
  echo "FAIL: fuzz.sh exited with $rc, expected 1 for the one real finding"
  failed=1
fi
reported=$(sed -n 's/^fuzz: \([^ ]*\) found something.*/\1/p' "$work/err" | tr '\n' ' ')
if [ "$reported" != "finding " ]; then
  echo "FAIL: reported targets: '$reported', expected only 'finding'"
  failed=1
fi
if ! grep -q '^fuzz: finding found something (exit 1)' "$work/err"; then
  echo "FAIL: the finding's own exit status (1) is not reported"
  failed=1
fi
exit "$failed"
