#!/usr/bin/env bash
# The soak's verdict on a session's sound (scripts/sound-verdict.sh), on players' reports recorded
# from real runs of pacat -v into a null sink: one that played steadily (its only underrun is the
# drain's, after "Got EOF.") and one whose input stalled once while it played (one underrun before
# the end, one at the drain). The tone checker's lines are as xo-tone check writes them.
#   sound-verdict-test.sh <source dir>
set -euo pipefail
source_dir=$1
verdict="$source_dir/scripts/sound-verdict.sh"
recorded="$source_dir/tests/scripts/recorded"
whole="tone: 30.00 s of 30.00 s played, 1000.0 Hz, 0 break(s), 0 phase jump(s) (both channels)"
broken="tone: 29.10 s of 30.00 s played, 1000.0 Hz, 1 break(s), 0 phase jump(s) (both channels)"
broken+=": FAILED: short by 0.90 s, broke off, the longest break 900 ms"
off_pitch="tone: 30.00 s of 30.00 s played, 880.0 Hz, 0 break(s), 0 phase jump(s) (both channels)"
off_pitch+=": FAILED: off pitch (880.0 Hz)"

failures=0
# case NAME REPORT CHECK-STATUS CHECK-LINE EXPECTED-STATUS EXPECTED-LINE
case_() {
  local status=0 said
  said=$("$verdict" "$2" "$3" "$4") || status=$?
  if [ "$status" != "$5" ] || [ "$said" != "$6" ]; then
    echo "FAIL $1: status $status (expected $5)"
    echo "  said:     $said"
    echo "  expected: $6"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

case_ "steady player, whole tone" "$recorded/player-steady.err" 0 "$whole" 0 \
  "${whole#tone: }; the player ran dry 0 time(s) while it played"
case_ "player ran dry once, whole tone" "$recorded/player-ran-dry-once.err" 0 "$whole" 0 \
  "${whole#tone: }; the player ran dry 1 time(s) while it played"
case_ "steady player, broken tone: the host's gap" "$recorded/player-steady.err" 1 "$broken" 1 \
  "the phone's tone: short by 0.90 s, broke off, the longest break 900 ms (29.10 s of 30.00 s \
played, 1000.0 Hz, 1 break(s), 0 phase jump(s) (both channels); the player never ran dry while \
it played, so the gap is the host's)"
case_ "player ran dry once, broken tone: maybe its own" "$recorded/player-ran-dry-once.err" 1 \
  "$broken" 1 \
  "the phone's tone: short by 0.90 s, broke off, the longest break 900 ms (29.10 s of 30.00 s \
played, 1000.0 Hz, 1 break(s), 0 phase jump(s) (both channels); the player ran dry 1 time(s) \
while it played (a busy machine), so a gap may be its own)"
case_ "off pitch is never the player's" "$recorded/player-ran-dry-once.err" 1 "$off_pitch" 1 \
  "the phone's tone: off pitch (880.0 Hz) (30.00 s of 30.00 s played, 880.0 Hz, 0 break(s), \
0 phase jump(s) (both channels))"
case_ "no recording, no report" "$recorded/no-such-report.err" 1 \
  "tone: cannot read /nowhere.pcm: FAILED: no sound" 1 \
  "the phone's tone: no sound (cannot read /nowhere.pcm)"

[ "$failures" -eq 0 ]
