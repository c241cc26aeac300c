#!/bin/bash
# Discovery against a real avahi-daemon that can never announce anything on this machine's
# network: the test runs in new network, mount and PID namespaces with only a loopback interface,
# its own system bus and its own daemon. Needs root and unshare; exits 77 (skipped) without them.
#
#   it_avahi.sh BUILD_DIR        (or TW_BUILD_DIR in the environment)

set -u

skip() {
    echo "SKIP: $*"
    exit 77
}

build=${1:-${TW_BUILD_DIR:-}}
[ -n "$build" ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
bin=$build/tests/tst_avahi_real
[ -x "$bin" ] || skip "$bin is not built"

if [ "${TW_AVAHI_NS:-}" != 1 ]; then
    [ "$(id -u)" = 0 ] || skip "needs root for private network namespaces"
    for tool in unshare ip dbus-daemon avahi-daemon mount; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
    done
    unshare --net --mount --pid --fork true 2>/dev/null ||
        skip "cannot create network, mount and PID namespaces here"
    # Everything below runs inside the namespaces; when it ends, the kernel ends every process
    # that it left in its PID namespace.
    exec unshare --net --mount --pid --fork --kill-child \
        env TW_AVAHI_NS=1 bash "$0" "$build"
fi

# ---- inside the namespaces ----------------------------------------------------------------

set -e
. "$(dirname "$0")/lib/private-daemons.sh"
# Refuse to go on anywhere but in a fresh network namespace: only "lo" may exist.
if ip -o link show | awk -F': ' '{print $2}' | grep -qv '^lo$'; then
    echo "FAIL: not in a private network namespace" >&2
    exit 1
fi
ip link set lo up
ip link set lo multicast on  # avahi only uses multicast-capable interfaces

work=$(mktemp -d /tmp/tw-avahi-it.XXXXXX)
cleanup() {
    set +e
    for f in "$work/avahi.pid" "$work/bus.pid"; do
        if [ -s "$f" ]; then kill "$(cat "$f")" 2>/dev/null; fi
    done
    umount /run 2>/dev/null
    [ -d /etc/avahi/services ] && umount /etc/avahi/services 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Private /run (the daemon's pid file and socket) and no service files of this machine. Mounts
# made here stay in this mount namespace.
mount -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon
if [ -d /etc/avahi/services ]; then mount -t tmpfs tmpfs /etc/avahi/services; fi

write_bus_conf "$work/bus.conf" "$work/system_bus_socket"
write_avahi_conf "$work/avahi-daemon.conf" tidewright-it lo

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"

# The test program starts the bus and the daemon itself, so that it can first run without them,
# and stops and starts the daemon again.
export TW_BUS_START="dbus-daemon --config-file='$work/bus.conf' --fork --print-pid >'$work/bus.pid' 2>>'$work/bus.log'"
export TW_AVAHI_START="avahi-daemon --no-chroot --no-drop-root --no-rlimits -f '$work/avahi-daemon.conf' >>'$work/avahi.log' 2>&1 & echo \$! >'$work/avahi.pid'"
export TW_AVAHI_STOP="pid=\$(cat '$work/avahi.pid') && kill \$pid && while kill -0 \$pid 2>/dev/null; do sleep 0.05; done && rm -f '$work/avahi.pid'"
export TW_AVAHI_IT=1
export QT_QPA_PLATFORM=offscreen

set +e
"$bin"
status=$?
if [ $status -ne 0 ]; then
    echo "---- avahi-daemon log"
    cat "$work/avahi.log" 2>/dev/null
    echo "---- bus log"
    cat "$work/bus.log" 2>/dev/null
fi
exit $status
