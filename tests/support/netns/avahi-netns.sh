#!/bin/sh
# Runs a command beside a private avahi-daemon that announces on loop-back only.
#
#   avahi-netns.sh COMMAND [ARGS...]
#
# The command runs in a new network namespace (only "lo", up with multicast on), a private mount
# namespace (a fresh /run, so the daemon's pid file and socket never meet a real daemon's) and a
# new pid namespace, beside its own dbus-daemon (as the system bus, DBUS_SYSTEM_BUS_ADDRESS) and
# avahi-daemon restricted to "lo". Nothing leaves on the machine's real interfaces. When this
# script ends, however it ends, the pid namespace dies and takes both daemons with it; the normal
# path also stops them itself.
#
# Where namespaces cannot be made (not root, no unshare, no daemons), the command runs as it is
# with XO_AVAHI_SKIP set to the reason, so its tests can skip with that message. Inside, the
# command sees XO_AVAHI_NETNS=1. The exit code is the command's.
set -u

if [ "${1:-}" != "--inside" ]; then
  [ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
  skip() {
    echo "avahi-netns: $1; running without a private avahi" >&2
    why=$1
    shift
    XO_AVAHI_SKIP="$why" exec "$@"
  }
  PATH="$PATH:/usr/sbin:/sbin"
  for tool in unshare ip dbus-daemon avahi-daemon avahi-browse; do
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
fi
shift

# From here on: pid 1 of the new namespaces.
work=$(mktemp -d /tmp/xo-avahi-XXXXXX)
dbus_pid=
avahi_pid=
cleanup() {
  [ -n "$avahi_pid" ] && kill "$avahi_pid" 2>/dev/null
  [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null
  [ -n "$avahi_pid" ] && wait "$avahi_pid" 2>/dev/null
  [ -n "$dbus_pid" ] && wait "$dbus_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' INT TERM HUP

fail() {
  echo "avahi-netns: $1" >&2
  for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }; done
  exit 1
}

mount -t tmpfs -o mode=0755 xo-run /run || fail "cannot mount a private /run"
mkdir -p /run/avahi-daemon /run/dbus
ip link set lo up || fail "cannot bring lo up"
ip link set lo multicast on || fail "cannot turn multicast on for lo"

cat > "$work/bus.conf" <<EOC
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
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
cat > "$work/avahi.conf" <<EOC
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-addresses=yes
EOC

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile > "$work/dbus.log" 2>&1 &
dbus_pid=$!
i=0
until [ -S "$work/bus" ]; do
  i=$((i + 1)); [ $i -le 200 ] || fail "dbus-daemon did not start"; sleep 0.05
done

avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$work/avahi.conf" \
  > "$work/avahi.log" 2>&1 &
avahi_pid=$!
i=0
until grep -q "Server startup complete" "$work/avahi.log"; do
  kill -0 "$avahi_pid" 2>/dev/null || fail "avahi-daemon ended"
  i=$((i + 1)); [ $i -le 200 ] || fail "avahi-daemon did not start"; sleep 0.05
done

export XO_AVAHI_NETNS=1
"$@"
rc=$?
[ $rc -eq 0 ] || { echo "--- avahi-daemon log" >&2; cat "$work/avahi.log" >&2; }
exit $rc
