#!/bin/bash
# Runs a command inside a network and mount namespace of its own, with a private system message
# bus and an Avahi daemon that serves only the namespace's loopback interface: mDNS traffic of
# tests never reaches the machine's real interfaces, and no daemon of the machine is touched.
#
#   avahi-netns.sh COMMAND [ARG...]   run COMMAND inside; exits with its status
#   avahi-netns.sh --stop-avahi       (inside) stop the namespace's Avahi daemon
#   avahi-netns.sh --start-avahi      (inside) start it again
#
# Needs root (unshare --net --mount). Where a namespace cannot be made, COMMAND runs outside
# with SONAVEL_AVAHI_NETNS_SKIP set to the reason, and a line saying so goes to standard error;
# tests that need the daemon then skip themselves. Inside, COMMAND finds:
#   SONAVEL_AVAHI_NETNS=inside, SONAVEL_AVAHI_NETNS_STATE (a private folder),
#   SONAVEL_AVAHI_NETNS_VOID (an address whose packets go nowhere: connections to it hang).
# Every daemon started here is stopped by its PID when COMMAND ends.
set -u

self=$(readlink -f "$0")
void_address=198.18.0.7

start_avahi() {
    local state=$SONAVEL_AVAHI_NETNS_STATE
    avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$state/avahi-daemon.conf" \
        >>"$state/avahi.log" 2>&1 &
    echo $! >"$state/avahi.pid"
    # Ready once the daemon owns its name on the bus.
    for _ in $(seq 1 100); do
        if dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi 2>/dev/null | grep -q 'boolean true'; then
            return 0
        fi
        sleep 0.1
    done
    echo "avahi-netns: the Avahi daemon did not come up; its log:" >&2
    cat "$state/avahi.log" >&2
    return 1
}

stop_pid_file() {
    local file=$1 pid
    [ -f "$file" ] || return 0
    pid=$(cat "$file")
    rm -f "$file"
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null
}

case "${1:-}" in
--start-avahi)
    [ "${SONAVEL_AVAHI_NETNS:-}" = inside ] || { echo "avahi-netns: --start-avahi works only inside" >&2; exit 2; }
    start_avahi
    exit $?
    ;;
--stop-avahi)
    [ "${SONAVEL_AVAHI_NETNS:-}" = inside ] || { echo "avahi-netns: --stop-avahi works only inside" >&2; exit 2; }
    stop_pid_file "$SONAVEL_AVAHI_NETNS_STATE/avahi.pid"
    exit 0
    ;;
"")
    echo "usage: avahi-netns.sh COMMAND [ARG...] | --start-avahi | --stop-avahi" >&2
    exit 2
    ;;
esac

if [ "${SONAVEL_AVAHI_NETNS:-}" != setting-up ]; then
    reason=
    if [ "$(id -u)" != 0 ]; then
        reason="not running as root"
    elif ! command -v avahi-daemon >/dev/null || ! command -v dbus-daemon >/dev/null || ! command -v ip >/dev/null; then
        reason="avahi-daemon, dbus-daemon or ip is not installed"
    elif ! unshare --net --mount true 2>/dev/null; then
        reason="unshare --net --mount is not allowed here"
    fi
    if [ -n "$reason" ]; then
        echo "avahi-netns: skipping the tests that need an Avahi daemon: $reason" >&2
        SONAVEL_AVAHI_NETNS_SKIP="$reason" exec "$@"
    fi
    SONAVEL_AVAHI_NETNS=setting-up exec unshare --net --mount --propagation private "$self" "$@"
fi

# ---- Inside the new namespaces ----
ip link set lo up || exit 1
ip link set lo multicast on || exit 1
ip route add 224.0.0.0/4 dev lo 2>/dev/null
# An address whose packets go nowhere: a dummy interface where the kernel has one, else a route
# into the loopback interface for an address nobody holds (dropped, never answered).
if ip link add sonavel-void type dummy 2>/dev/null; then
    ip addr add 198.18.0.1/24 dev sonavel-void && ip link set sonavel-void up
else
    ip route add 198.18.0.0/24 dev lo
fi

state=$(mktemp -d /tmp/sonavel-avahi-netns.XXXXXX) || exit 1
export SONAVEL_AVAHI_NETNS=inside SONAVEL_AVAHI_NETNS_STATE=$state SONAVEL_AVAHI_NETNS_VOID=$void_address

cleanup() {
    stop_pid_file "$state/avahi.pid"
    stop_pid_file "$state/dbus.pid"
    rm -rf "$state"
}
trap cleanup EXIT

# Private run-time folders: the bus socket and Avahi's socket and PID file stay in here.
if [ -d /run/dbus ] && [ -d /run/avahi-daemon ]; then
    mount -t tmpfs -o mode=0755 sonavel-dbus /run/dbus && mount -t tmpfs -o mode=0755 sonavel-avahi /run/avahi-daemon
else
    # Not both there: a private /run holds them, so the machine's /run is never written to.
    mount -t tmpfs -o mode=0755 sonavel-run /run && mkdir -p /run/dbus /run/avahi-daemon
fi || { echo "avahi-netns: cannot mount the private run-time folders" >&2; exit 1; }

cat >"$state/avahi-daemon.conf" <<CONF
[server]
host-name=sonavel-netns
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-addresses=yes
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no
[reflector]
enable-reflector=no
CONF

trap 'exit 130' INT TERM
dbus-daemon --system --fork --nopidfile --print-pid=3 3>"$state/dbus.pid" || exit 1
start_avahi || exit 1

# In the background, so that a signal to this script reaches the command and the daemons are
# still stopped afterwards.
"$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' INT TERM
status=0
wait "$child" || status=$?
while kill -0 "$child" 2>/dev/null; do
    status=0
    wait "$child" || status=$?
done
exit "$status"
