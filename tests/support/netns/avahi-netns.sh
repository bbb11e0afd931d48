#!/bin/sh
# Runs a command beside a private avahi-daemon that announces on loop-back only.
#
#   avahi-netns.sh [--peer] COMMAND [ARGS...]
#
# The command runs in a new network namespace (only "lo", up with multicast on), a private mount
# namespace (a fresh /run, so the daemon's pid file and socket never meet a real daemon's) and a
# new pid namespace, beside its own dbus-daemon (as the system bus, DBUS_SYSTEM_BUS_ADDRESS) and
# avahi-daemon restricted to its namespace's interfaces. Nothing leaves on the machine's real
# interfaces. When this script ends, however it ends, the pid namespace dies and takes every
# daemon with it; the normal path also stops them itself.
#
# --peer adds a second PC: another network and mount namespace with its own dbus-daemon and
# avahi-daemon, joined to the first by a veth pair whose both ends stay inside these namespaces
# (10.77.0.1 here, 10.77.0.2 there). The command then sees XO_AVAHI_PEER_PID (enter it with
# `nsenter -t PID -n -m`) and XO_AVAHI_PEER_BUS (the peer's system bus address).
#
# Where namespaces cannot be made (not root, no unshare, no daemons), the command runs as it is
# with XO_AVAHI_SKIP set to the reason, so its tests can skip with that message. Inside, the
# command sees XO_AVAHI_NETNS=1 and XO_AVAHI_CONF (the daemon's configuration, to start it again).
# The exit code is the command's.
set -u

write_configs() {  # DIR NAME INTERFACES (NAME is also the daemon's host name, xo-NAME)
  cat > "$1/$2-bus.conf" <<EOC
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$1/$2-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
EOC
  cat > "$1/$2-avahi.conf" <<EOC
[server]
host-name=xo-$2
use-ipv4=yes
use-ipv6=no
allow-interfaces=$3
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-addresses=yes
EOC
}

dbus_pid=
avahi_pid=
stop_daemons() {
  [ -n "$avahi_pid" ] && kill "$avahi_pid" 2>/dev/null
  [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null
  [ -n "$avahi_pid" ] && wait "$avahi_pid" 2>/dev/null
  [ -n "$dbus_pid" ] && wait "$dbus_pid" 2>/dev/null
  avahi_pid=
  dbus_pid=
}

fail() {
  echo "avahi-netns: $1" >&2
  for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }; done
  exit 1
}

# Private /run and lo, then dbus-daemon and avahi-daemon of this namespace. DIR NAME INTERFACES
start_daemons() {
  mount -t tmpfs -o mode=0755 xo-run /run || fail "cannot mount a private /run"
  mkdir -p /run/avahi-daemon /run/dbus
  ip link set lo up || fail "cannot bring lo up"
  ip link set lo multicast on || fail "cannot turn multicast on for lo"
  write_configs "$1" "$2" "$3"
  dbus-daemon --config-file="$1/$2-bus.conf" --nofork --nopidfile > "$1/$2-dbus.log" 2>&1 &
  dbus_pid=$!
  i=0
  until [ -S "$1/$2-bus" ]; do
    i=$((i + 1)); [ $i -le 200 ] || fail "dbus-daemon ($2) did not start"; sleep 0.05
  done
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$1/$2-bus" \
    avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$1/$2-avahi.conf" \
    > "$1/$2-avahi.log" 2>&1 &
  avahi_pid=$!
  i=0
  until grep -q "Server startup complete" "$1/$2-avahi.log"; do
    kill -0 "$avahi_pid" 2>/dev/null || fail "avahi-daemon ($2) ended"
    i=$((i + 1)); [ $i -le 200 ] || fail "avahi-daemon ($2) did not start"; sleep 0.05
  done
}

await_file() {  # PATH WHAT
  i=0
  until [ -e "$1" ]; do
    i=$((i + 1)); [ $i -le 200 ] || fail "$2"; sleep 0.05
  done
}

case "${1:-}" in
  --peer-inside)
    # The second PC: its own network and mount namespace, inside the first's pid namespace.
    work=$2
    trap stop_daemons EXIT
    trap 'exit 143' INT TERM HUP
    touch "$work/peer-entered"
    await_file "$work/peer-linked" "the peer's cable was not made"
    ip addr add 10.77.0.2/24 dev xob && ip link set xob multicast on && ip link set xob up ||
      fail "cannot set up the peer's cable"
    start_daemons "$work" peer xob
    touch "$work/peer-ready"
    # Waiting in `wait` lets a TERM from the first PC run the traps at once.
    while :; do
      sleep 3600 &
      wait $!
    done
    ;;
  --inside)
    shift
    peer=0
    if [ "${1:-}" = "--peer" ]; then peer=1; shift; fi
    ;;
  *)
    [ $# -ge 1 ] || { echo "usage: $0 [--peer] COMMAND [ARGS...]" >&2; exit 2; }
    skip() {
      echo "avahi-netns: $1; running without a private avahi" >&2
      why=$1
      shift
      [ "${1:-}" = "--peer" ] && shift
      XO_AVAHI_SKIP="$why" exec "$@"
    }
    PATH="$PATH:/usr/sbin:/sbin"
    for tool in unshare nsenter ip dbus-daemon avahi-daemon avahi-browse; do
      if ! command -v "$tool" >/dev/null 2>&1; then
        skip "$tool is not installed" "$@"
      fi
    done
    if ! error=$(unshare --net --mount --pid --fork --kill-child --mount-proc \
                   --propagation private true 2>&1); then
      skip "cannot create network namespaces here ($error)" "$@"
    fi
    exec unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private \
      /bin/sh "$0" --inside "$@"
    ;;
esac

# From here on: pid 1 of the new namespaces.
work=$(mktemp -d /tmp/xo-avahi-XXXXXX)
peer_pid=
cleanup() {
  if [ -n "$peer_pid" ]; then
    kill "$peer_pid" 2>/dev/null
    wait "$peer_pid" 2>/dev/null
  fi
  stop_daemons
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' INT TERM HUP

interfaces=lo
if [ $peer -eq 1 ]; then
  unshare --net --mount --propagation private /bin/sh "$0" --peer-inside "$work" &
  peer_pid=$!
  await_file "$work/peer-entered" "the peer's namespace was not made"
  ip link add xoa type veth peer name xob netns "$peer_pid" || fail "cannot make the veth pair"
  ip addr add 10.77.0.1/24 dev xoa && ip link set xoa multicast on && ip link set xoa up ||
    fail "cannot set up the cable"
  touch "$work/peer-linked"
  interfaces=lo,xoa
fi
start_daemons "$work" main "$interfaces"
if [ $peer -eq 1 ]; then
  await_file "$work/peer-ready" "the peer's daemons did not start"
  export XO_AVAHI_PEER_PID="$peer_pid"
  export XO_AVAHI_PEER_BUS="unix:path=$work/peer-bus"
fi

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/main-bus"
export XO_AVAHI_CONF="$work/main-avahi.conf"
export XO_AVAHI_NETNS=1
"$@"
rc=$?
if [ $rc -ne 0 ]; then
  for log in "$work"/*-avahi.log; do echo "--- $log" >&2; cat "$log" >&2; done
fi
exit $rc
