#!/usr/bin/env bash
# Soak of the whole system: the host program and the driver host as a user runs them, with a
# private X display, sound server and DNS-SD daemon, and the reference client as the phone.
#
#   scripts/soak.sh [--cycles N] [--session SEC] [--sound SEC] [--build DIR]
#                   [--rss-tolerance KIB] [--warmup N] [--sample SEC] [--arenas N]
#                   [--heap-tolerance KIB] [--no-heap] [--keep]
#
#   --cycles N          hello/stream/bye cycles of the reference client (default 100)
#   --session SEC       length of the long 1920x1080 session (default 600)
#   --sound SEC         length of the tone played in each of the two sound sessions (default 30;
#                       0 leaves them out)
#   --build DIR         build folder holding app/ and tools/ (default build/)
#   --rss-tolerance KIB resident-memory growth allowed after warm-up (default 16384)
#   --warmup N          cycles before the baseline is taken (default 10: each screen size twice)
#   --sample SEC        figures are printed this often during the long session (default 60)
#   --arenas N          MALLOC_ARENA_MAX for both programs (default 1; 0 leaves glibc's own)
#   --heap-tolerance KIB  growth of the heap in use allowed between idle points (default 1024)
#   --no-heap           no heap figures (they attach gdb to the programs for a moment)
#   --no-kill           leave out the kill -9 of the driver host (e.g. so that a leak checker
#                       sees the driver host of the cycles end normally)
#   --keep              keep the work folder (logs) after the run
#   (the tone player and checker, xo-tone, is built with the tests)
#
# Phases: warm-up cycles; baseline figures; the cycles; two sound sessions, in which a 48 kHz
# tone plays into a 48 kHz sink and then into a 44.1 kHz sink (which stays at 44.1 kHz, so the
# host resamples what it captures), and the phone must receive the whole tone, unbroken and at its
# pitch; the long session (figures sampled while it runs); figures after it; then kill -9 of the driver host in the middle of a session: the host
# must survive, the driver host's supervisor starts it again with the installed device (no devcon
# call) and the next client must get video.
# Figures are open descriptors, threads and resident memory of the host program and the driver
# host, taken while idle (no client), the smallest of a few samples so that a thread that is just
# ending does not count.
# Fails (exit 1) when a cycle or session decodes no video, the phone's tone is not whole (on either
# channel: short, long, broken off, its phase jumped, off its pitch, too quiet; xo-tone check says
# which, and whether the player itself ran dry while it played), a process dies, descriptors or
# threads grow over the baseline, or memory grows by more than its tolerance.
#
# Memory: the heap in use (what malloc has handed out and not got back, read through gdb) is the
# figure that a leak grows, and it decides. It is read at every point, for both programs, or the
# run fails saying why it could not be (--no-heap leaves it out). Resident memory says more
# about the allocator than about the program: an idle driver host has some 150 KiB of heap in use
# but keeps 25-60 MiB of freed frame buffers resident (100 MiB with glibc's arena per thread,
# hence --arenas 1), depending on the sessions before. Resident memory is therefore compared as
# the highest idle figure over the warm-up against the highest over as many last cycles; it
# decides only with --no-heap, and is a note otherwise.
#
# Everything runs inside tests/support/netns/avahi-netns.sh: the host starts avahi-daemon when it
# finds one installed but stopped, which must never happen on the machine's real network.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cycles=100
session=600
sound=30
build="$here/build"
rss_tolerance=16384
warmup=10
arenas=1
heap=1
kill_phase=1
heap_tolerance=1024
sample=60
keep=0

usage() {
  sed -n '4,23p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

orig_args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --cycles) cycles=${2:?}; shift 2 ;;
    --session) session=${2:?}; shift 2 ;;
    --sound) sound=${2:?}; shift 2 ;;
    --build) build=${2:?}; shift 2 ;;
    --rss-tolerance) rss_tolerance=${2:?}; shift 2 ;;
    --warmup) warmup=${2:?}; shift 2 ;;
    --sample) sample=${2:?}; shift 2 ;;
    --arenas) arenas=${2:?}; shift 2 ;;
    --heap-tolerance) heap_tolerance=${2:?}; shift 2 ;;
    --no-heap) heap=0; shift ;;
    --no-kill) kill_phase=0; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) usage ;;
    *) echo "soak: unknown option $1" >&2; usage ;;
  esac
done
for n in "$cycles" "$session" "$sound" "$rss_tolerance" "$warmup" "$sample" "$arenas" "$heap_tolerance"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "soak: not a number: $n" >&2; exit 2; }
done
[ "$sample" -ge 1 ] || sample=1
build=$(cd "$build" 2>/dev/null && pwd) || { echo "soak: no build folder" >&2; exit 2; }

app="$build/app"
host_program="$app/XoExtendScreen"
# The build fills one folder below driver/, named for its architecture (x64 on x86-64).
driver_dir=$(find "$app/driver" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n 1)
client="$build/tools/xosp-client/xosp-client"
tone="$build/tests/support/pulse/xo-tone"
for f in "$host_program" "$driver_dir/devcon.exe" "$driver_dir/xo-idd-host" "$client" "$tone"; do
  [ -x "$f" ] || { echo "soak: $f is missing: build the program folder first" >&2; exit 2; }
done

# Into the private network namespace first.
if [ -n "${XO_AVAHI_SKIP:-}" ]; then
  echo "soak: no private network namespace ($XO_AVAHI_SKIP); refusing to run the host here" >&2
  exit 2
fi
if [ -z "${XO_AVAHI_NETNS:-}" ]; then
  exec "$here/tests/support/netns/avahi-netns.sh" /bin/bash "$0" "${orig_args[@]}"
fi

# ---- From here on inside the namespace ----

work=$(mktemp -d /tmp/xo-soak-XXXXXX)
root="$work/root"
xvfb_pid=""
host_pid=""
failures=0

fail() {
  echo "soak: FAIL: $*" >&2
  failures=$((failures + 1))
}

cleanup() {
  set +e
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid"
    wait "$host_pid" 2>/dev/null
  fi
  XO_PLATFORM_ROOT="$root" "$driver_dir/xo-idd-host" --quit >/dev/null 2>&1
  XDG_RUNTIME_DIR="$work/pulse" HOME="$work/pulse" pulseaudio -k >/dev/null 2>&1
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  if [ "$keep" -eq 1 ] || [ "$failures" -gt 0 ]; then
    echo "soak: logs kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 143' INT TERM HUP

now() { date +%s; }
stamp() { date -u +%H:%M:%S; }
log() { echo "[$(stamp)] $*"; }

# ---- Private X display and sound server ----

Xvfb -displayfd 3 -screen 0 1920x1080x24 -dpi 96 -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 200); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
[ -s "$work/display" ] || { echo "soak: Xvfb did not start" >&2; exit 1; }
display=":$(tr -d '[:space:]' <"$work/display")"

# Two sinks, at 48 kHz and at 44.1 kHz; the 44.1 kHz one is the default. A sink keeps its rate
# whatever plays into it: PulseAudio moves an idle sink to its alternate rate when a stream of that
# rate's family starts, and the alternate rate here is 44.1 kHz, the family of neither the 48 kHz
# tone nor the 48 kHz sink (daemon.conf in the server's home, which it reads; avoid-resampling,
# off, would move it to any stream's rate).
mkdir -p "$work/pulse/.config/pulse"
printf 'alternate-sample-rate = 44100\navoid-resampling = no\n' \
  >"$work/pulse/.config/pulse/daemon.conf"
XDG_RUNTIME_DIR="$work/pulse" HOME="$work/pulse" XDG_CONFIG_HOME="$work/pulse/.config" \
  pulseaudio -D -n --exit-idle-time=-1 --log-level=error \
  --load="module-null-sink sink_name=soak48 rate=48000" \
  --load="module-null-sink sink_name=soak44 rate=44100" \
  --load="module-native-protocol-unix auth-anonymous=1" >/dev/null 2>&1 ||
  { echo "soak: pulseaudio did not start" >&2; exit 1; }
pulse_server="unix:$work/pulse/pulse/native"
for _ in $(seq 100); do
  PULSE_SERVER="$pulse_server" pactl info >/dev/null 2>&1 && break
  sleep 0.05
done
PULSE_SERVER="$pulse_server" pactl set-default-sink soak44 ||
  { echo "soak: the sound server has no sink soak44" >&2; exit 1; }

# ---- The host program ----

# Not a first run: no update notice (a modal window nobody would close) and no self-test; no
# question before a session either (nobody is there to answer it).
mkdir -p "$work/config"
echo '{"1.1.0":"0","device_invalid":"0","device_name":"Soak PC","ask_before_connect":"0"}' \
  >"$work/config/settings.json"
# A crash leaves a core in the work folder (when the system's core pattern is a plain name); the
# end of the run prints its backtrace.
(
  cd "$work"
  ulimit -c unlimited 2>/dev/null || true
  if [ "$arenas" -gt 0 ]; then export MALLOC_ARENA_MAX=$arenas; fi
  exec env XO_PLATFORM_ROOT="$root" XO_CONFIG_DIR="$work/config" DISPLAY="$display" \
    QT_QPA_PLATFORM=offscreen PULSE_SERVER="$pulse_server" XDG_RUNTIME_DIR="$work" \
    "$host_program" >"$work/host.out" 2>"$work/host.err"
) &
host_pid=$!

listen_count() { grep -c "listening on" "$work/host.out" 2>/dev/null || true; }
# Waits until the host has said "listening on" more than N times; sets $port.
wait_listening() {  # N TIMEOUT
  local deadline=$(( $(now) + $2 ))
  while [ "$(listen_count)" -le "$1" ]; do
    host_alive || return 1
    [ "$(now)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
  port=$(grep -o "listening on [^ ]*" "$work/host.out" | tail -1 | sed 's/.*://')
}
host_alive() {
  [ -d "/proc/$host_pid" ] && ! grep -q '^State:.*Z' "/proc/$host_pid/status" 2>/dev/null
}
driver_pid() {
  local pid
  pid=$(tr -d '[:space:]' <"$root/control/iddhost.lock" 2>/dev/null || true)
  if [ -n "$pid" ] && [ -d "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status"; then
    echo "$pid"
  fi
}
wait_new_driver() {  # OLD_PID TIMEOUT
  local deadline=$(( $(now) + $2 ))
  until [ -n "$(driver_pid)" ] && [ "$(driver_pid)" != "$1" ]; do
    [ "$(now)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
wait_driver() {  # TIMEOUT
  local deadline=$(( $(now) + $1 ))
  until [ -n "$(driver_pid)" ]; do
    [ "$(now)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

port=""
wait_listening 0 60 || { echo "soak: the host never listened" >&2; cat "$work/host.err" >&2; exit 1; }
wait_driver 30 || { echo "soak: the driver host did not start" >&2; exit 1; }
log "host pid $host_pid listening on port $port; driver host pid $(driver_pid)"

# ---- Figures ----

# Descriptors, threads and resident KiB of PID: the smallest of 5 samples 0.2 s apart.
figures() {  # PID -> "fds threads rss"
  local pid=$1 best_fd="" best_th="" best_rss="" fd th rss
  for _ in 1 2 3 4 5; do
    [ -d "/proc/$pid" ] || { echo "- - -"; return; }
    fd=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
    th=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
    if [ -z "$best_fd" ] || [ "$fd" -lt "$best_fd" ]; then best_fd=$fd; fi
    if [ -z "$best_th" ] || [ "$th" -lt "$best_th" ]; then best_th=$th; fi
    if [ -z "$best_rss" ] || [ "$rss" -lt "$best_rss" ]; then best_rss=$rss; fi
    sleep 0.2
  done
  echo "$best_fd $best_th $best_rss"
}

rss_field() { local -a f; read -r -a f <<<"$1"; echo "${f[2]:-0}"; }
rss_of() { awk '/^VmRSS:/ {print $2}' "/proc/${1:-0}/status" 2>/dev/null || echo -; }

declare -A row_host row_driver row_driver_pid
rows=()
# The KiB that PID's malloc has handed out and not got back (glibc's malloc_stats, called through
# gdb: the process stops for a moment), or "-" when heap figures are off. Unlike the resident
# figure it does not depend on what the allocator keeps of freed memory, so it shows a leak as it
# is. STDERR is where the process's standard error goes: malloc_stats writes there, while gdb lets
# only the calling thread run (no other thread's line can come between its lines). A figure that
# cannot be read is a failure that says why (the process then has no figure at that point).
heap_in_use() {  # PID STDERR WHAT
  [ "$heap" -eq 1 ] || { echo -; return; }
  local why="" before value attempt
  if ! command -v gdb >/dev/null; then
    why="no gdb"
  elif [ -z "$1" ]; then
    why="not running"
  elif [ ! -f "$2" ]; then
    why="its standard error ($2) is no file"
  fi
  for attempt in 1 2 3; do
    [ -z "$why" ] || break
    before=$(wc -l <"$2")
    timeout 60 gdb -q -batch "/proc/$1/exe" -p "$1" -ex 'set scheduler-locking on' \
      -ex 'call (void)malloc_stats()' >"$work/gdb.out" 2>&1 || true
    value=$(tail -n +"$((before + 1))" "$2" |
            awk '/^Total \(incl\. mmap\):$/ {t = 1; next}
                 t && /^in use bytes += +[0-9]+$/ {print int($NF / 1024); exit}')
    if [ -n "$value" ]; then
      echo "$value"
      return
    fi
    if [ "$attempt" -eq 3 ]; then
      why="malloc_stats wrote no total to $2 in 3 attempts; gdb said: $(grep -v '^\[' \
        "$work/gdb.out" | tail -3 | tr '\n' ' ')"
    fi
  done
  fail "$3: no heap figure ($why); --no-heap leaves heap figures out"
  echo -
}
declare -A heap_host heap_driver
take() {  # LABEL
  local d
  d=$(driver_pid)
  row_host[$1]=$(figures "$host_pid")
  row_driver_pid[$1]=${d:--}
  if [ -n "$d" ]; then row_driver[$1]=$(figures "$d"); else row_driver[$1]="- - -"; fi
  heap_in_use "$host_pid" "$work/host.err" "host program at $1" >"$work/heap"
  heap_host[$1]=$(<"$work/heap")
  heap_in_use "$d" "$root/iddcx/host.log" "driver host at $1" >"$work/heap"
  heap_driver[$1]=$(<"$work/heap")
  rows+=("$1")
  log "figures $1: host ${row_host[$1]} ${heap_host[$1]} / driver host ${row_driver[$1]}" \
      "${heap_driver[$1]} (fds threads rss-KiB heap-KiB)"
}

# 1 when both heap figures are numbers.
heap_known() { [[ "$1" =~ ^[0-9]+$ && "$2" =~ ^[0-9]+$ ]] && echo 1 || echo 0; }

# Heap in use of WHAT at point B against point A: within the heap tolerance.
no_heap_growth() {  # WHAT A B A-NAME B-NAME
  [[ "$2" =~ ^[0-9]+$ && "$3" =~ ^[0-9]+$ ]] || return 0
  [ "$3" -le $(( $2 + heap_tolerance )) ] ||
    fail "$1: heap in use grew from $2 KiB ($4) to $3 KiB ($5), more than $heap_tolerance KiB"
}

print_table() {
  echo
  printf '%-14s | %-36s | %-44s\n' "" "host program" "driver host"
  printf '%-14s | %4s %7s %10s %10s | %7s %4s %7s %10s %10s\n' point fds threads "rss KiB" \
    "heap KiB" pid fds threads "rss KiB" "heap KiB"
  printf -- '---------------+--------------------------------------+'
  printf -- '---------------------------------------------\n'
  local r h d
  for r in "${rows[@]}"; do
    read -r -a h <<<"${row_host[$r]}"
    read -r -a d <<<"${row_driver[$r]}"
    printf '%-14s | %4s %7s %10s %10s | %7s %4s %7s %10s %10s\n' "$r" "${h[0]}" "${h[1]}" \
      "${h[2]}" "${heap_host[$r]}" "${row_driver_pid[$r]}" "${d[0]}" "${d[1]}" "${d[2]}" \
      "${heap_driver[$r]}"
  done
  echo
}

# Compares figures of WHAT at point B against point A: no more descriptors or threads, resident
# memory within the tolerance.
no_growth() {  # WHAT A-FIGURES B-FIGURES A-NAME B-NAME [RSS-IS-A-NOTE]
  local -a a b
  read -r -a a <<<"$2"
  read -r -a b <<<"$3"
  [ "${a[0]}" != "-" ] && [ "${b[0]}" != "-" ] || { fail "$1: no figures for $4 or $5"; return; }
  [ "${b[0]}" -le "${a[0]}" ] || fail "$1: descriptors grew from ${a[0]} ($4) to ${b[0]} ($5)"
  [ "${b[1]}" -le "${a[1]}" ] || fail "$1: threads grew from ${a[1]} ($4) to ${b[1]} ($5)"
  if [ "${b[2]}" -gt $(( a[2] + rss_tolerance )) ]; then
    if [ "${6:-0}" = 1 ]; then
      echo "soak: note: $1: resident memory grew from ${a[2]} KiB ($4) to ${b[2]} KiB ($5);" \
           "the heap in use decides"
    else
      fail "$1: resident memory grew from ${a[2]} KiB ($4) to ${b[2]} KiB ($5)," \
           "more than $rss_tolerance KiB"
    fi
  fi
}

# ---- Client runs ----

total_decoded=0
# One reference-client session. Sets $decoded, $decode_errors, $decoded_size, $client_rc.
run_client() {  # OUT SIZE ARGS...
  local out=$1 size=$2
  shift 2
  client_rc=0
  "$client" --port "$port" --name "soak phone" --size "$size" --fps 30 --decode "$@" \
    >"$out" 2>&1 || client_rc=$?
  parse_client "$out"
}
parse_client() {  # OUT
  local line
  line=$(grep '^decoded:' "$1" || true)
  decoded=$(sed -n 's/^decoded: \([0-9]*\) frames.*/\1/p' <<<"$line")
  decode_errors=$(sed -n 's/.* \([0-9]*\) errors.*/\1/p' <<<"$line")
  decoded_size=$(sed -n 's/.*size *//p' <<<"$line")
  decoded=${decoded:-0}
  decode_errors=${decode_errors:-0}
  total_decoded=$((total_decoded + decoded))
}

sizes=(1920x1080 1280x720 1024x768 800x1280 1366x768)
host_rss=()
driver_rss=()
# The highest of EXTRA and the per-cycle figures FROM..TO-1.
peak() {  # ARRAY FROM TO EXTRA
  local -n values=$1
  local best=$4 i
  for (( i = $2; i < $3 && i < ${#values[@]}; i++ )); do
    if [[ "${values[$i]}" =~ ^[0-9]+$ ]] && [ "${values[$i]}" -gt "$best" ]; then
      best=${values[$i]}
    fi
  done
  echo "$best"
}
# Figures "fds threads rss" with the memory replaced by RSS.
with_rss() { local -a f; read -r -a f <<<"$1"; echo "${f[0]} ${f[1]} $2"; }
cycles_passed=0
# One hello/stream/bye cycle; the host must be idle and listening again afterwards.
cycle() {  # INDEX LABEL
  local size=${sizes[$(( $1 % ${#sizes[@]} ))]} before started elapsed
  local expect="${size%x*}"
  expect="$(( expect / 8 * 8 ))x$(( ${size#*x} / 8 * 8 ))"
  before=$(listen_count)
  started=$(date +%s%N)
  run_client "$work/cycle.out" "$size" --frames 30 --duration 20
  elapsed=$(( ($(date +%s%N) - started) / 1000000 ))
  local ok=1
  if [ "$client_rc" -ne 0 ]; then fail "$2: client exited with $client_rc"; ok=0; fi
  if [ "$decoded" -lt 1 ]; then fail "$2: no decoded video"; ok=0; fi
  if [ "$decode_errors" -gt 0 ]; then fail "$2: $decode_errors decoding errors"; ok=0; fi
  if [ "$decoded" -ge 1 ] && [[ " $decoded_size " != *" $expect "* ]]; then
    fail "$2: decoded size $decoded_size, expected $expect"
    ok=0
  fi
  if ! wait_listening "$before" 20; then fail "$2: the host did not listen again"; ok=0; fi
  [ "$ok" -eq 0 ] && cp "$work/cycle.out" "$work/failed-$(tr -c "a-z0-9\n" - <<<"$2")"
  [ "$ok" -eq 1 ] && cycles_passed=$((cycles_passed + 1))
  local h d
  h=$(rss_of "$host_pid")
  d=$(rss_of "$(driver_pid)")
  host_rss+=("$h")
  driver_rss+=("$d")
  log "$2 $size: $decoded frames decoded ($decode_errors errors, size ${decoded_size:--})," \
      "${elapsed} ms; rss KiB host $h driver host $d$([ "$ok" -eq 1 ] || echo ', FAILED')"
}

take start

for i in $(seq 1 "$warmup"); do
  cycle "$(( i - 1 ))" "warm-up $i/$warmup"
done
take baseline
# Warm-up peaks: what memory is compared with from here on.
base_host=$(with_rss "${row_host[baseline]}" \
  "$(peak host_rss 0 "$warmup" "$(rss_field "${row_host[baseline]}")")")
base_driver=$(with_rss "${row_driver[baseline]}" \
  "$(peak driver_rss 0 "$warmup" "$(rss_field "${row_driver[baseline]}")")")
log "warm-up peaks (rss KiB): host $(rss_field "$base_host"), driver host $(rss_field "$base_driver")"

for i in $(seq 1 "$cycles"); do
  cycle "$i" "cycle $i/$cycles"
  host_alive || { fail "the host died in cycle $i"; break; }
done
take after-cycles
last_from=$(( ${#host_rss[@]} - warmup ))
[ "$last_from" -ge "$warmup" ] || last_from=$warmup
end_host=$(with_rss "${row_host[after-cycles]}" \
  "$(peak host_rss "$last_from" "${#host_rss[@]}" "$(rss_field "${row_host[after-cycles]}")")")
end_driver=$(with_rss "${row_driver[after-cycles]}" \
  "$(peak driver_rss "$last_from" "${#driver_rss[@]}" \
     "$(rss_field "${row_driver[after-cycles]}")")")
log "last cycles' peaks (rss KiB): host $(rss_field "$end_host")," \
    "driver host $(rss_field "$end_driver")"
no_growth "host program after the cycles" "$base_host" "$end_host" "warm-up" "last cycles" \
  "$(heap_known "${heap_host[baseline]}" "${heap_host[after-cycles]}")"
no_heap_growth "host program after the cycles" "${heap_host[baseline]}" \
  "${heap_host[after-cycles]}" baseline after-cycles
if [ "${row_driver_pid[baseline]}" = "${row_driver_pid[after-cycles]}" ]; then
  no_growth "driver host after the cycles" "$base_driver" "$end_driver" "warm-up" "last cycles" \
    "$(heap_known "${heap_driver[baseline]}" "${heap_driver[after-cycles]}")"
  no_heap_growth "driver host after the cycles" "${heap_driver[baseline]}" \
    "${heap_driver[after-cycles]}" baseline after-cycles
else
  fail "the driver host changed during the cycles (${row_driver_pid[baseline]} ->" \
       "${row_driver_pid[after-cycles]})"
fi

# ---- Sound: a tone through the host to the phone, at 48 kHz and at 44.1 kHz ----

# The rate PulseAudio gives SINK now ("44100"), from its short listing.
sink_rate() {  # SINK
  PULSE_SERVER="$pulse_server" pactl list short sinks |
    awk -v sink="$1" '$2 == sink { for (i = 3; i <= NF; i++) if ($i ~ /^[0-9]+Hz$/) print $i }' |
    sed 's/Hz$//'
}
sound_report=()
# One session with the phone's sound written to a file; a 48 kHz tone of $sound s plays into SINK
# (the default sink, which the host captures) once the session has started, and what the phone
# received is checked.
sound_session() {  # SINK RATE
  local sink=$1 rate=$2 out="$work/sound-$2.out" pcm="$work/sound-$2.pcm" before seen ok=1
  PULSE_SERVER="$pulse_server" pactl set-default-sink "$sink"
  before=$(listen_count)
  "$client" --port "$port" --name "soak phone" --size 1280x720 --fps 30 --audio "$pcm" \
    --duration $(( sound + 5 )) >"$out" 2>&1 &
  local phone=$!
  local deadline=$(( $(now) + 60 ))
  until grep -q "session: started" "$out" 2>/dev/null; do
    if ! kill -0 "$phone" 2>/dev/null || [ "$(now)" -ge "$deadline" ]; then break; fi
    sleep 0.1
  done
  if grep -q "session: started" "$out"; then
    "$tone" play 48000 "$sound" |
      PULSE_SERVER="$pulse_server" pacat -v --playback -d "$sink" --rate=48000 --channels=2 \
        --format=float32le --latency-msec=250 2>"$work/player-$rate.err" &
    local player=$!
    sleep 1
    seen=$(sink_rate "$sink")
    if [ "$seen" != "$rate" ]; then
      fail "sound at $rate Hz: the sink $sink ran at ${seen:-?} Hz while the tone played"
      ok=0
    fi
    wait "$player" || { fail "sound at $rate Hz: the tone did not play"; ok=0; }
  else
    fail "sound at $rate Hz: no session"
    ok=0
  fi
  client_rc=0
  wait "$phone" || client_rc=$?
  [ "$client_rc" -eq 0 ] || { fail "sound at $rate Hz: client exited with $client_rc"; ok=0; }
  local measured check=0 verdict
  measured=$("$tone" check "$pcm" "$sound") || check=$?
  if ! verdict=$("$here/scripts/sound-verdict.sh" "$work/player-$rate.err" "$check" "$measured")
  then
    fail "sound at $rate Hz: $verdict"
    ok=0
  fi
  wait_listening "$before" 20 || fail "sound at $rate Hz: the host did not listen again"
  log "sound, sink at $rate Hz: $verdict$([ "$ok" -eq 1 ] || echo ', FAILED')"
  sound_report+=("$rate Hz sink: $verdict")
}

if [ "$sound" -gt 0 ] && host_alive; then
  sound_session soak48 48000
  sound_session soak44 44100
fi

# ---- The long 1080p session ----

if [ "$session" -gt 0 ] && host_alive; then
  log "session of $session s at 1920x1080"
  before=$(listen_count)
  "$client" --port "$port" --name "soak phone" --size 1920x1080 --fps 30 --decode \
    --duration "$session" >"$work/session.out" 2>&1 &
  client_pid=$!
  session_start=$(now)
  next_sample=$sample
  first_sample=""
  last_sample=""
  dpid=$(driver_pid)
  # Samples while the session runs: a per-frame leak shows here before the session ends.
  while kill -0 "$client_pid" 2>/dev/null; do
    sleep 1
    t=$(( $(now) - session_start ))
    if [ "$t" -ge "$next_sample" ] && [ "$t" -lt "$session" ]; then
      next_sample=$(( next_sample + sample ))
      h=$(figures "$host_pid")
      d=$(figures "$dpid")
      log "session +${t}s: host $h / driver host $d (fds threads rss-KiB)"
      [ -z "$first_sample" ] && first_sample="$h|$d"
      last_sample="$h|$d"
    fi
  done
  client_rc=0
  wait "$client_pid" || client_rc=$?
  parse_client "$work/session.out"
  grep -E '^(video|decoded|audio):' "$work/session.out" | sed 's/^/  /'
  [ "$client_rc" -eq 0 ] || fail "session: client exited with $client_rc"
  [ "$decoded" -ge "$session" ] || fail "session: only $decoded frames decoded in $session s"
  [ "$decode_errors" -eq 0 ] || fail "session: $decode_errors decoding errors"
  [[ " $decoded_size " == *" 1920x1080 "* ]] || fail "session: decoded size $decoded_size"
  session_decoded=$decoded
  if [ -n "$first_sample" ] && [ "$first_sample" != "$last_sample" ]; then
    no_growth "host program during the session" "${first_sample%|*}" "${last_sample%|*}" \
      "first sample" "last sample"
    no_growth "driver host during the session" "${first_sample#*|}" "${last_sample#*|}" \
      "first sample" "last sample"
  fi
  wait_listening "$before" 20 || fail "session: the host did not listen again"
  take after-session
  no_growth "host program after the session" "$base_host" "${row_host[after-session]}" \
    warm-up after-session "$(heap_known "${heap_host[baseline]}" "${heap_host[after-session]}")"
  no_heap_growth "host program after the session" "${heap_host[baseline]}" \
    "${heap_host[after-session]}" baseline after-session
  if [ "${row_driver_pid[baseline]}" = "${row_driver_pid[after-session]}" ]; then
    no_growth "driver host after the session" "$base_driver" "${row_driver[after-session]}" \
      warm-up after-session \
      "$(heap_known "${heap_driver[baseline]}" "${heap_driver[after-session]}")"
    no_heap_growth "driver host after the session" "${heap_driver[baseline]}" \
      "${heap_driver[after-session]}" baseline after-session
  else
    fail "the driver host changed during the session"
  fi
fi

# ---- kill -9 of the driver host in the middle of a session ----

kill_report="not run"
if [ "$kill_phase" -eq 1 ] && host_alive && [ -n "$(driver_pid)" ]; then
  before_kill=$(figures "$host_pid")
  heap_in_use "$host_pid" "$work/host.err" "host program before the kill" >"$work/heap"
  before_kill_heap=$(<"$work/heap")
  old_driver=$(driver_pid)
  before=$(listen_count)
  "$client" --port "$port" --name "soak phone" --size 1280x720 --fps 30 --decode \
    --duration 12 >"$work/killed.out" 2>&1 &
  client_pid=$!
  sleep 4
  # What the phone had before the kill: the totals at the session's end include what came after.
  kill -USR1 "$client_pid" 2>/dev/null || true
  deadline=$(( $(now) + 10 ))
  until grep -q '^so far:' "$work/killed.out" 2>/dev/null || [ "$(now)" -ge "$deadline" ]; do
    sleep 0.1
  done
  decoded_before_kill=$(sed -n 's/^so far: .*, \([0-9]*\) frames decoded$/\1/p' "$work/killed.out" |
                        head -1)
  log "kill -9 of the driver host $old_driver in the middle of a session"
  kill -KILL "$old_driver"
  sleep 2
  if host_alive; then
    log "the host survived"
  else
    fail "the host died when the driver host was killed"
  fi
  client_rc=0
  wait "$client_pid" || client_rc=$?
  parse_client "$work/killed.out"
  killed_decoded=$decoded
  [ -n "$decoded_before_kill" ] ||
    fail "kill: the phone did not say what it had decoded before the kill"
  log "the session in which the driver died: client exit $client_rc," \
      "${decoded_before_kill:-?} frames decoded before the kill, $decoded in the whole session"
  grep -E '^(notice|command connection|stream connection)' "$work/killed.out" | sed 's/^/  /' ||
    true
  wait_listening "$before" 20 || fail "kill: the host did not listen again after the session"
  # The driver host's supervisor has started it again, with the remembered node.
  if wait_new_driver "$old_driver" 20; then
    log "the driver host is back as $(driver_pid), restarted by its supervisor"
    before=$(listen_count)
    run_client "$work/after-kill.out" 1280x720 --frames 30 --duration 20
    after_kill_decoded=$decoded
    if [ "$decoded" -ge 1 ] && [ "$client_rc" -eq 0 ]; then
      log "the next client got video: $decoded frames decoded (size $decoded_size)"
      kill_report="host survived; ${decoded_before_kill:-?} frames before the kill and"
      kill_report+=" ${killed_decoded} in all in the interrupted session;"
      kill_report+=" the next client after the restart: ${after_kill_decoded} frames"
    else
      fail "kill: the next client got no video after the driver came back (exit $client_rc)"
      kill_report="the next client got no video"
    fi
    wait_listening "$before" 20 || fail "kill: the host did not listen again"
    take after-kill
    no_growth "host program after the kill" "$before_kill" "${row_host[after-kill]}" \
      "before the kill" after-kill "$(heap_known "$before_kill_heap" "${heap_host[after-kill]}")"
    no_heap_growth "host program after the kill" "$before_kill_heap" "${heap_host[after-kill]}" \
      "before the kill" after-kill
  else
    fail "kill: the driver host was not restarted"
    kill_report="driver host not back"
  fi
fi

# ---- Shut down: the host must end by itself on TERM ----

print_table
if host_alive; then
  kill -TERM "$host_pid"
  host_rc=0
  wait "$host_pid" || host_rc=$?
  [ "$host_rc" -eq 0 ] || fail "the host exited with $host_rc on TERM"
else
  host_rc=0
  wait "$host_pid" || host_rc=$?
  fail "the host is not running at the end (exit status $host_rc)"
  grep -iE "corrupt|double free|invalid pointer|abort|assert|terminate" "$work/host.err" |
    tail -5 | sed 's/^/  host: /' || true
  core=$(ls "$work"/core* 2>/dev/null | head -1 || true)
  if [ -n "$core" ] && command -v gdb >/dev/null; then
    gdb -q -batch -ex "thread apply all bt 40" "$host_program" "$core" \
      >"$work/host-backtrace.txt" 2>&1 || true
    echo "soak: backtrace of the host's crash in $work/host-backtrace.txt; the crashing thread:"
    gdb -q -batch -ex "bt 40" "$host_program" "$core" 2>/dev/null | grep '^#' | head -40 || true
  fi
fi
host_pid=""
XO_PLATFORM_ROOT="$root" "$driver_dir/xo-idd-host" --quit || fail "the driver host did not quit"

# A sanitizer build reports into the programs' standard error (the driver host's goes to the log
# devcon gives it).
for f in "$work/host.err" "$root/iddcx/host.log"; do
  if [ -f "$f" ] && grep -qE "ERROR: (Address|Leak|Thread)Sanitizer|runtime error:" "$f"; then
    fail "sanitizer report in $f:"
    grep -m 5 -E "ERROR: (Address|Leak|Thread)Sanitizer|runtime error:|^    #[0-9] " "$f" |
      head -12 | sed 's/^/  /'
  fi
done

echo "cycles passed: $cycles_passed/$((cycles + warmup)) (including $warmup warm-up)"
echo "frames decoded: $total_decoded in all${session_decoded:+, $session_decoded in the $session s session}"
echo "kill -9 of the driver host: $kill_report"
for line in "${sound_report[@]}"; do echo "sound: $line"; done
echo "RSS tolerance: $rss_tolerance KiB after $warmup warm-up cycles;" \
  "MALLOC_ARENA_MAX $([ "$arenas" -gt 0 ] && echo "$arenas" || echo "${MALLOC_ARENA_MAX:-unset}")"
if [ "$failures" -gt 0 ]; then
  echo "soak: $failures failure(s)"
  exit 1
fi
echo "soak: passed"
