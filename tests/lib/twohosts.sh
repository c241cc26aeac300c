# shellcheck shell=bash
# Two hosts in two network namespaces, for the command line's end-to-end scripts: each side has
# its own HOME and XDG folders and, where a script starts them, its own system bus and
# avahi-daemon. Addresses and announcements exist only inside the namespaces. Source this file
# after setting `build`; it sets `cli`, `work`, `ns_a`, `ns_b` and removes all of it on exit.
#
#   twohosts_init PREFIX TOOL...   checks root, namespaces and the tools (exit 77 without them)

# Functions run through trap and wait_for look unreachable to shellcheck; tr -d '\\' is meant.
# shellcheck disable=SC2317,SC1003

. "$(dirname "${BASH_SOURCE[0]}")/private-daemons.sh"

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

pids=()
twohosts_init() {
    local prefix=$1 tool probe
    shift
    [ -n "${build:-}" ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
    cli=$(realpath -m "$build/tidewright-cli")
    [ -x "$cli" ] || skip "$cli is not built"
    [ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
    for tool in ip "$@"; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
    done
    probe=tw-probe-$$
    ip netns add "$probe" 2>/dev/null || skip "cannot create network namespaces here (ip netns add)"
    ip netns del "$probe"
    ns_a=$prefix-a-$$
    ns_b=$prefix-b-$$
    work=$(mktemp -d "/tmp/$prefix-it.XXXXXX")
    trap twohosts_cleanup EXIT
    trap 'exit 1' INT TERM HUP
    ip netns add "$ns_a" || fail "ip netns add $ns_a"
    ip netns add "$ns_b" || fail "ip netns add $ns_b"
    local side
    for side in a b; do
        mkdir -p "$work/$side"/{home,config/Tidewright,data,cache,runtime,services}
        chmod 700 "$work/$side/runtime"
        ip -n "$(ns_of "$side")" link set lo up
    done
}

twohosts_cleanup() {
    set +e
    local pid ns
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    sleep 0.2
    # Anything still running inside the two namespaces was started by this script.
    for ns in "$ns_a" "$ns_b"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    done
    wait 2>/dev/null
    ip netns del "$ns_a" 2>/dev/null
    ip netns del "$ns_b" 2>/dev/null
    if [ "${TW_KEEP_WORK:-}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}

wait_for() {  # wait_for SECONDS WHAT CMD...
    local limit=$(($1 * 10)) what=$2 i
    shift 2
    for ((i = 0; i < limit; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "timed out waiting for $what"
}

# link NAME [NET6]: a veth pair NAME between the namespaces, IPv4 NET.1 (a) and NET.2 (b) on it,
# and IPv6 NET6:1 and NET6:2 when NET6 is given (without duplicate address detection, so that
# they can be used at once). Returns 1 when the kernel has no IPv6 here. Waits until it runs.
link() {
    local name=$1 net=$2 net6=${3:-} ns status=0
    ip -n "$ns_a" link add "$name" type veth peer name "$name" netns "$ns_b" || fail "veth pair"
    ip -n "$ns_a" addr add "$net.1/24" dev "$name"
    ip -n "$ns_b" addr add "$net.2/24" dev "$name"
    if [ -n "$net6" ]; then
        for ns in "$ns_a" "$ns_b"; do
            ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=0 >/dev/null 2>&1
            ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.disable_ipv6=0 >/dev/null 2>&1
        done
        ip -n "$ns_a" -6 addr add "${net6}:1/64" dev "$name" nodad 2>/dev/null || status=1
        ip -n "$ns_b" -6 addr add "${net6}:2/64" dev "$name" nodad 2>/dev/null || status=1
    fi
    for ns in "$ns_a" "$ns_b"; do ip -n "$ns" link set "$name" up; done
    # The kernel reports a new link as running a moment after it is set up; until then it has
    # no addresses to use or to show.
    wait_for 10 "the link $name" link_runs "$ns_a" "$name"
    wait_for 10 "the link $name" link_runs "$ns_b" "$name"
    return $status
}
link_runs() { ip -n "$1" -o link show "$2" | grep -q "state UP"; }

# side_env SIDE: the environment of a process of that side. There is no session bus, and a
# system bus only where start_discovery made one.
side_env() {
    local dir=$work/$1
    echo HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
        XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime" \
        DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no_session_bus" LC_ALL=C.UTF-8 LANG=C.UTF-8 \
        QT_QPA_PLATFORM=offscreen
}
ns_of() { if [ "$1" = a ]; then echo "$ns_a"; else echo "$ns_b"; fi; }
# on SIDE CMD...: runs a command in that side's namespace and environment.
on() {
    local side=$1
    shift
    # shellcheck disable=SC2046
    ip netns exec "$(ns_of "$side")" env $(side_env "$side") "$@"
}
# spawn SIDE CMD... &: the same, for a background process; $! is then the command itself.
spawn() {
    local side=$1
    shift
    # shellcheck disable=SC2046
    exec ip netns exec "$(ns_of "$side")" env $(side_env "$side") "$@"
}

# start_discovery SIDE HOSTNAME INTERFACES [IPV6]: that side's system bus and avahi-daemon.
start_discovery() {
    local side=$1 dir=$work/$1
    write_bus_conf "$dir/bus.conf" "$dir/system_bus_socket"
    write_avahi_conf "$dir/avahi-daemon.conf" "$2" "$3" "${4:-no}"
    spawn "$side" dbus-daemon --config-file="$dir/bus.conf" --nofork >"$dir/bus.log" 2>&1 &
    pids+=($!)
    wait_for 10 "the bus of $side" test -S "$dir/system_bus_socket"
    # The daemon's pid file and socket go to a private /run, and the machine's own service
    # files stay out of it; these mounts live only in the daemon's mount namespace.
    spawn "$side" unshare --mount sh -c "
        mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon &&
        if [ -d /etc/avahi/services ]; then mount --bind '$dir/services' /etc/avahi/services; fi &&
        exec avahi-daemon --no-chroot --no-drop-root --no-rlimits -f '$dir/avahi-daemon.conf'" \
        >"$dir/avahi.log" 2>&1 &
    pids+=($!)
    wait_for 15 "avahi-daemon of $side" grep -q "Server startup complete" "$dir/avahi.log"
}

# The device key of a side: SHA-256 of the certificate in its identity.json.
key_of() {
    local file=$work/$1/data/Tidewright/Tidewright/identity.json
    sed -n 's/.*"cert":"\([^"]*\)".*/\1/p' "$file" | tr -d '\\' | base64 -d | sha256sum |
        cut -d' ' -f1
}

# make_identity SIDE: a new identity.json for that side, checked to be a certificate that
# OpenSSL reads.
make_identity() {
    local file=$work/$1/data/Tidewright/Tidewright/identity.json
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        rm -f "$file"
        on "$1" "$cli" devices --wait 0 >/dev/null 2>&1
        sed -n 's/.*"cert":"\([^"]*\)".*/\1/p' "$file" | tr -d '\\' | base64 -d |
            openssl x509 -inform DER -noout 2>/dev/null && return 0
    done
    fail "no usable identity for $1"
}

# start_receiver LOG READY-PATTERN ARGS...: Beta's `receive` in the background, its input a pipe
# that answers are written to (fd 7), until READY-PATTERN shows in LOG.
receiver=
start_receiver() {
    local log=$1 ready=$2
    shift 2
    rm -f "$work/b/in"
    mkfifo "$work/b/in"
    spawn b "$cli" receive "$@" <"$work/b/in" >"$log" 2>"$log.err" &
    receiver=$!
    pids+=("$receiver")
    exec 7>"$work/b/in"  # keeps its input open; answers are written here
    wait_for 20 "Beta to be ready ($ready)" grep -q "$ready" "$log"
    kill -0 "$receiver" 2>/dev/null || fail "receive ended: $(cat "$log.err")"
}
stop_receiver() {  # stop_receiver LOG
    kill -INT "$receiver"
    local status=0
    wait "$receiver" || status=$?
    exec 7>&-
    [ $status -eq 0 ] || fail "receive exited with $status after Ctrl-C: $(cat "$1.err")"
}
