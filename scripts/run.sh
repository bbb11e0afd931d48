#!/usr/bin/env bash
# Sets up (packages, configure, build) and runs the host program from the program folder
# build/app. Without a $DISPLAY it starts a headless X server on a free display and stops it again
# when the program ends: Xorg with the dummy video driver (scripts/xorg-dummy.conf; needs root),
# whose desktop grows to hold the virtual monitor, else Xvfb (the virtual monitor then shows a
# generated desktop), else Qt's offscreen platform.
# Nobody can see a window there, so the host then does not ask before a device connects
# (XO_ASK_BEFORE_CONNECT=0, for this run only: the stored setting stays).
# Exits with the program's exit status: 0 after the window is closed, Ctrl-C, a TERM or a hang-up
# (HUP, the terminal closed), and when the start only handed over to an instance that runs already.
# Ctrl-C, TERM or HUP before the program runs ends the script with 0 as well, after what it
# started; each stop says what it stopped. What the script says never decides its status: a
# terminal closed under it (its writes then fail, or raise SIGPIPE on a pipe) changes nothing. It
# leaves nothing in the temporary folder.
#   scripts/run.sh [program arguments...]
# Environment: XO_BUILD_DIR (default <repo>/build); XO_APP_DIR runs that program folder as it is,
# without set-up and build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# A write to a pipe whose reader went fails instead of ending the script (a handler, not an
# ignored signal, so the programs started below get the default action back).
trap : PIPE
# Says a line on standard output (or wherever the caller sends it); a terminal that went away
# makes the write fail, which is nobody's error (set -e would end the script on it).
say() { printf '%s\n' "$*" 2>/dev/null || true; }

# A stop asked for (Ctrl-C, TERM, HUP): the running program is told (as a TERM: a terminal's
# Ctrl-C or hang-up reaches it too, and it takes both as one request); before it runs, the step
# under way ends the script. The signal's name, once one came.
# The program takes a second request from a sender that asked before as "asked again" and ends at
# once. A closed terminal hangs this script up twice (the kernel and the shell) for one stop, so a
# HUP is passed on only when nothing was passed on yet; a second Ctrl-C or TERM is a person asking
# again and is passed on.
stop_requested=""
program_pid=""
term_passed=""
# What was passed on is marked before anything else is done: the trap of the next hang-up may run
# inside this one (the kernel and the terminal's shell send theirs at the same moment), and a
# second TERM from this script is the program's "asked again".
on_stop() {
  stop_requested=$1
  if [ "$1" = HUP ] && [ -n "$term_passed" ]; then return 0; fi
  if [ -n "$program_pid" ]; then
    term_passed=1
    if job_running "$program_pid"; then kill -TERM "$program_pid" 2>/dev/null || true; fi
  fi
}
trap 'on_stop INT' INT
trap 'on_stop TERM' TERM
trap 'on_stop HUP' HUP

# Ends the script with 0 when a stop came while it was doing $1; what it started goes in cleanup.
stop_point() {
  if [ -n "$stop_requested" ]; then
    say "run: stopped ($stop_requested) while $1"
    exit 0
  fi
}

# The program folder is checked before anything starts.
check_app() {
  if [ ! -x "$1/XoExtendScreen" ]; then
    say "run: $1 is no program folder (no XoExtendScreen in it)" >&2
    exit 1
  fi
  # The build fills one folder below driver/, named for its architecture (x64 on x86-64).
  driver_dir=$(find "$1/driver" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n 1)
  if [ -z "$driver_dir" ] || [ ! -x "$driver_dir/devcon.exe" ]; then
    say "run: $1 has no driver folder with devcon.exe (driver/<architecture>/)" >&2
    exit 1
  fi
}

if [ -n "${XO_APP_DIR:-}" ]; then
  app=$XO_APP_DIR
  check_app "$app"
else
  build=${XO_BUILD_DIR:-"$here/build"}
  "$here/scripts/setup.sh" "$build" ||
    { status=$?; stop_point "setting up and building"; exit "$status"; }
  stop_point "setting up and building"
  app="$build/app"
  check_app "$app"
fi
program="$app/XoExtendScreen"

# A start while the program runs only hands over to it (it brings its window to the front): no X
# server of this script's own, and no taking the driver host over from the running one. The
# running program holds its single-instance lock in <platform root>/singleapp-<uid>.
uid=$(id -u)
if [ -n "${XO_PLATFORM_ROOT:-}" ]; then
  root=$XO_PLATFORM_ROOT
elif [ "$uid" = 0 ]; then
  root=/run/xo
elif [ -n "${XDG_RUNTIME_DIR:-}" ]; then
  root=$XDG_RUNTIME_DIR/xo
else
  root=/tmp/xo-$uid
fi
instance_lock="${XO_SINGLEAPP_DIR:-$root/singleapp-$uid}/XoExtendScreen.lock"
# Whether the program runs: its lock is held, or the process its lock names is the program.
program_running() {
  [ -e "$instance_lock" ] || return 1
  flock -n "$instance_lock" true 2>/dev/null || return 0
  local holder=""
  read -r holder <"$instance_lock" 2>/dev/null || true
  case "$holder" in '' | *[!0-9]*) return 1 ;; esac
  [ "$(basename "$(readlink "/proc/$holder/exe" 2>/dev/null)")" = XoExtendScreen ]
}
if program_running; then
  # The hand-over shows nothing itself, so it needs no display.
  [ -n "${DISPLAY:-}" ] || export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
  exec "$program" "$@"
fi

# The script's own files, in one private folder that cleanup removes: the job table, the X
# server's display number, its configuration and log, what the driver host said and, when the
# session has none, the program's runtime folder.
work=$(mktemp -d)

# Whether the background job with this pid still runs: asked of the shell's job table, which,
# unlike kill -0, never mistakes a later process that got the same pid for it. The table goes
# through a file, not a command substitution: bash may fail to parse one that a trap interrupts,
# and the traps above run whenever a signal comes ("unexpected EOF while looking for matching )").
jobs_file=$work/jobs
job_running() {
  local pid
  jobs -rp >"$jobs_file"
  while read -r pid; do
    if [ "$pid" = "$1" ]; then return 0; fi
  done <"$jobs_file"
  return 1
}

# Waits until the background job with this pid has ended; returns its exit status. A signal this
# script catches (a TERM, a second Ctrl-C) ends a plain wait early with 128 + its number while the
# job runs on, and bash may also let the terminal's Ctrl-C end it without running the trap; so
# the job table, not wait's status, says when the job has ended.
wait_job() {
  while job_running "$1"; do
    wait "$1" 2>/dev/null || true
  done
  # The shell keeps the status of a job it has reaped: this wait returns at once.
  wait "$1" 2>/dev/null
}

# Ends a background job of this script: TERM (with CONT, so a stopped one gets it), and KILL when
# it has not ended within 5 s. Says so.
stop_job() {
  local i
  kill -TERM "$1" 2>/dev/null || true
  kill -CONT "$1" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    job_running "$1" || break
    sleep 0.05
  done
  if job_running "$1"; then
    kill -KILL "$1" 2>/dev/null || true
    say "run: $2 did not end within 5 s; killed"
  fi
  wait_job "$1" || true
  say "run: stopped $2"
}

# Stops the driver host that serves this platform root, if one runs, and says what it stopped.
# That none ran is the usual case at a start, and no news: it is not said. Its wait is bounded; a
# failure to stop is the host's to say (on standard error).
# The file is made first: a Ctrl-C may end the command before its output is opened.
quit_driver_host() {
  : >"$work/quit.out"
  timeout 30 "$driver_dir/xo-idd-host" --quit >"$work/quit.out" || true
  local line
  while IFS= read -r line; do
    case "$line" in *"no driver host ran"*) ;; *) say "$line" ;; esac
  done <"$work/quit.out"
}

x_pid=""
cleanup() {
  if [ -n "$program_pid" ] && job_running "$program_pid"; then
    stop_job "$program_pid" "XoExtendScreen (pid $program_pid)"
  fi
  if [ -n "$x_pid" ]; then
    # The driver host made the virtual monitor on this server: it goes with it (it says what it
    # stopped; it waits on no dead server, and its own wait is bounded).
    if [ -n "${driver_dir:-}" ]; then quit_driver_host; fi
    stop_job "$x_pid" "the X server on $DISPLAY (pid $x_pid)"
  fi
  rm -rf "$work"
  # Under set -e a failing last command here would replace the program's exit status.
  return 0
}
trap cleanup EXIT

# Starts an X server that writes its display number to descriptor 3 once it accepts connections;
# exports DISPLAY and returns 0 when it did within 10 s.
# The server gets a session and process group of its own: a terminal's Ctrl-C goes to the whole
# foreground group, and the server must outlive the program's orderly end (cleanup stops it
# after the program). A background command of this script is never a group leader, so setsid
# runs the server in place and $! is the server's pid.
start_x() {
  local i
  display_file=$work/display
  : >"$display_file"
  setsid "$@" 3>"$display_file" >/dev/null 2>&1 &
  x_pid=$!
  for ((i = 0; i < 200; i++)); do
    [ -s "$display_file" ] && break
    [ -z "$stop_requested" ] || break
    kill -0 "$x_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -s "$display_file" ]; then
    kill "$x_pid" 2>/dev/null || true
    wait "$x_pid" 2>/dev/null || true
    x_pid=""
    return 1
  fi
  local number
  read -r number <"$display_file"
  export DISPLAY=":$number"
}

if [ -z "${DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  x_dir=$work/x
  mkdir "$x_dir"
  if [ "$uid" = 0 ] && command -v Xorg >/dev/null &&
    start_x Xorg -displayfd 3 -config "$here/scripts/xorg-dummy.conf" -configdir "$x_dir" \
      -noreset -nolisten tcp -novtswitch -logfile "$x_dir/xorg.log"; then
    say "run: no display; started Xorg (dummy video driver) on $DISPLAY (pid $x_pid)"
  elif command -v Xvfb >/dev/null &&
    start_x Xvfb -displayfd 3 -screen 0 1920x1080x24 -dpi 96 -nolisten tcp; then
    say "run: no display; started Xvfb on $DISPLAY (pid $x_pid; the virtual monitor shows a" \
      "generated desktop)"
  elif [ -n "$stop_requested" ]; then
    stop_point "starting an X server"
  elif command -v Xvfb >/dev/null; then
    say "run: Xvfb did not start" >&2
    exit 1
  else
    export QT_QPA_PLATFORM=offscreen
    say "run: no display and no Xvfb; using Qt's offscreen platform"
  fi
  # The question before a device connects would wait on a screen nobody sees.
  export XO_ASK_BEFORE_CONNECT=0
  say "run: headless: devices connect without being asked (for this run; the setting stays)"
fi

stop_point "starting an X server"

# The virtual display driver: install the package through devcon when it is missing (the host
# checks this too, but a first start then reports it here, before any window).
# A driver host left running by an earlier run serves that run's X server: a new one takes over.
# Not while the program runs (it started meanwhile): its driver host serves its desktop.
if [ -n "$x_pid" ] && ! program_running; then
  quit_driver_host
  stop_point "stopping the driver host of an earlier run"
fi
if ! "$driver_dir/devcon.exe" find =display 'Root\XoVirtualMonitor' | grep -q "matching device(s) found"; then
  stop_point "looking for the virtual display"
  "$driver_dir/devcon.exe" /r install "$driver_dir/XoVirtualMonitor.inf" 'Root\XoVirtualMonitor' ||
    { status=$?; stop_point "installing the virtual display"; exit "$status"; }
fi
stop_point "installing the virtual display"

# The host prints "XoExtendScreen: <name> listening on <LAN address>:<port>" once it serves:
# point the phone, or tools/xosp-client, at that address and port.
# Ctrl-C, a TERM or a HUP ends the program normally (it saves its settings) before the X server
# goes: on_stop passes each on; a second one ends a stop that takes long at once.
# Without a session's runtime folder Qt makes one in the temporary folder and leaves it: the
# program gets one in the script's folder instead, and keeps the platform root it would have had.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  mkdir -m 700 "$work/runtime"
  XO_PLATFORM_ROOT=$root XDG_RUNTIME_DIR=$work/runtime "$program" "$@" &
else
  "$program" "$@" &
fi
program_pid=$!
# A stop that came before the pid was known.
if [ -n "$stop_requested" ] && [ -z "$term_passed" ]; then
  term_passed=1
  kill -TERM "$program_pid" 2>/dev/null || true
fi
wait_job "$program_pid" && status=0 || status=$?
if [ -n "$stop_requested" ]; then
  # Ended by the TERM passed on before the program could take it (its first moments): the stop
  # the user asked for all the same.
  if [ "$status" = $((128 + 15)) ]; then status=0; fi
  say "run: stopped XoExtendScreen (pid $program_pid, exit status $status)"
fi
program_pid=""
exit "$status"
