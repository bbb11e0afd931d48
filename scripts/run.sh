#!/usr/bin/env bash
# Sets up (packages, configure, build) and runs the host program from the program folder
# build/app. Without a $DISPLAY it starts Xvfb on a free display (or, without Xvfb, uses Qt's
# offscreen platform) and stops it again when the program ends. Nobody can see a window there, so
# the host then does not ask before a device connects (XO_ASK_BEFORE_CONNECT=0, for this run only:
# the stored setting stays).
#   scripts/run.sh [program arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${XO_BUILD_DIR:-"$here/build"}
"$here/scripts/setup.sh" "$build"
program="$build/app/XoExtendScreen"

xvfb_pid=""
program_pid=""
cleanup() {
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
    kill -TERM "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  [ -n "${display_file:-}" ] && rm -f "$display_file"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  if command -v Xvfb >/dev/null; then
    display_file=$(mktemp)
    # Xvfb picks a free display itself and writes its number to the descriptor.
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -dpi 96 -nolisten tcp 3>"$display_file" \
      >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
      [ -s "$display_file" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.05
    done
    if [ ! -s "$display_file" ]; then
      echo "run: Xvfb did not start" >&2
      exit 1
    fi
    export DISPLAY=":$(tr -d '[:space:]' <"$display_file")"
    echo "run: no display; started Xvfb on $DISPLAY"
  else
    export QT_QPA_PLATFORM=offscreen
    echo "run: no display and no Xvfb; using Qt's offscreen platform"
  fi
  # The question before a device connects would wait on a screen nobody sees.
  export XO_ASK_BEFORE_CONNECT=0
  echo "run: headless: devices connect without being asked (for this run; the setting stays)"
fi

# The virtual display driver: install the package through devcon when it is missing (the host
# checks this too, but a first start then reports it here, before any window).
# The build fills one folder below driver/, named for its architecture (x64 on x86-64).
driver_dir=$(find "$build/app/driver" -mindepth 1 -maxdepth 1 -type d | head -n 1)
if ! "$driver_dir/devcon.exe" find =display 'Root\XoVirtualMonitor' | grep -q "matching device(s) found"; then
  "$driver_dir/devcon.exe" /r install "$driver_dir/XoVirtualMonitor.inf" 'Root\XoVirtualMonitor'
fi

# The host prints "XoExtendScreen: <name> listening on <LAN address>:<port>" once it serves:
# point the phone, or tools/xosp-client, at that address and port.
"$program" "$@" &
program_pid=$!
# Ctrl-C or a TERM ends the program normally (it saves its settings) before Xvfb goes.
interrupted=0
trap 'interrupted=1; kill -TERM "$program_pid" 2>/dev/null || true' INT TERM
status=0
while :; do
  wait "$program_pid" && status=0 || status=$?
  # A signal caught by this script ends the wait early with 128 + its number; wait again for the
  # program's own exit status.
  if [ "$interrupted" = 1 ] && [ "$status" -gt 128 ]; then
    interrupted=0
    continue
  fi
  break
done
program_pid=""
exit "$status"
