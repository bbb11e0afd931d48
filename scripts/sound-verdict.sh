#!/usr/bin/env bash
# The soak's verdict on the sound a phone received in one session, from what the tone checker
# (xo-tone check) said of the phone's recording and from the player's verbose report (the
# standard error of pacat -v), which says each time the player ran dry.
#   scripts/sound-verdict.sh PLAYER-REPORT CHECK-STATUS CHECK-LINE
# CHECK-STATUS and CHECK-LINE are xo-tone check's exit status and line ("tone: <measured>" or
# "tone: <measured>: FAILED: <what>"). Prints one line and exits with 0 when the tone is whole:
#   <measured>; the player ran dry N time(s) while it played
# else with 1:
#   the phone's tone: <what> (<measured><cause>)
# where, for a gap (a break, a jump, a short tone), the cause says whether it may be the player's
# own (it ran dry while it played) or is the host's. A missing report counts no time dry.
set -euo pipefail
report=$1
check_status=$2
line=$3

# pacat reports an underrun at every drain too, after "Got EOF.": only those before it are the
# player running dry while the tone played. Its progress lines end in carriage returns.
dry=0
if [ -f "$report" ]; then
  dry=$(tr '\r' '\n' <"$report" | awk '/Got EOF/ { exit } /underrun/ { n++ } END { print n + 0 }')
fi

if [ "$check_status" -eq 0 ]; then
  echo "${line#tone: }; the player ran dry $dry time(s) while it played"
  exit 0
fi
what=${line#*FAILED: }
measured=${line%%: FAILED*}
measured=${measured#tone: }
cause=""
# A player that runs dry plays nothing meanwhile: a gap may then be its own; one that never did
# leaves any gap to the host.
if [[ "$what" =~ broke\ off|short\ by|phase\ jumped ]]; then
  if [ "$dry" -gt 0 ]; then
    cause="; the player ran dry $dry time(s) while it played (a busy machine), so a gap may be"
    cause+=" its own"
  else
    cause="; the player never ran dry while it played, so the gap is the host's"
  fi
fi
echo "the phone's tone: $what ($measured$cause)"
exit 1
