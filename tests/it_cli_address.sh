#!/bin/bash
# Two hosts without discovery, with tidewright-cli: two network namespaces joined by a veth pair
# whose addresses exist only inside them, each with its own HOME and XDG folders, and neither an
# avahi-daemon nor a system bus. "Beta" receives on a fixed port and says where it is
# (tidewright-cli info); "Alpha" sends to it by address, over IPv4 and (where the kernel allows)
# IPv6: the key is shown at the first send to an address and no more after it, and once Beta's
# identity has been replaced a send to the same address is refused.
#
#   it_cli_address.sh BUILD_DIR        (or TW_BUILD_DIR in the environment)
#
# Needs root, ip netns, sha256sum, base64, mkfifo and openssl; exits 77 (skipped) without them.

# Functions run through trap and wait_for look unreachable to shellcheck; tr -d '\\' is meant.
# shellcheck disable=SC2317,SC1003
set -u

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

build=${1:-${TW_BUILD_DIR:-}}
[ -n "$build" ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
cli=$(realpath -m "$build/tidewright-cli")
[ -x "$cli" ] || skip "$cli is not built"
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
for tool in ip sha256sum base64 mkfifo openssl; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
probe=tw-probe-$$
ip netns add "$probe" 2>/dev/null || skip "cannot create network namespaces here (ip netns add)"
ip netns del "$probe"

ns_a=tw-addr-a-$$
ns_b=tw-addr-b-$$
net="10.232.$(($$ % 250 + 1))"
net6=$(printf 'fd00:7477:%x:' $(($$ % 65536)))
port=45901
work=$(mktemp -d /tmp/tw-cli-addr-it.XXXXXX)
pids=()

cleanup() {
    set +e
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
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

wait_for() {  # wait_for SECONDS WHAT CMD...
    local limit=$(($1 * 10)) what=$2 i
    shift 2
    for ((i = 0; i < limit; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "timed out waiting for $what"
}

# ---- the network: two namespaces, one veth pair made inside them -------------------------

ip netns add "$ns_a" || fail "ip netns add $ns_a"
ip netns add "$ns_b" || fail "ip netns add $ns_b"
ip -n "$ns_a" link add tw0 type veth peer name tw0 netns "$ns_b" || fail "veth pair"
ip -n "$ns_a" addr add "$net.1/24" dev tw0
ip -n "$ns_b" addr add "$net.2/24" dev tw0
# IPv6 too where the kernel has it; without duplicate address detection, so that the addresses
# can be used at once.
ipv6=1
for ns in "$ns_a" "$ns_b"; do
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=0 >/dev/null 2>&1
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.disable_ipv6=0 >/dev/null 2>&1
done
ip -n "$ns_a" -6 addr add "${net6}:1/64" dev tw0 nodad 2>/dev/null || ipv6=0
ip -n "$ns_b" -6 addr add "${net6}:2/64" dev tw0 nodad 2>/dev/null || ipv6=0
for ns in "$ns_a" "$ns_b"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set tw0 up
done
# The kernel reports a new link as running a moment after it is set up; until then it has no
# addresses for the CLI's "info".
link_up() { ip -n "$1" -o link show tw0 | grep -q "state UP"; }
wait_for 10 "the link in $ns_a" link_up "$ns_a"
wait_for 10 "the link in $ns_b" link_up "$ns_b"
[ $ipv6 = 1 ] || echo "note: no IPv6 in these namespaces; the IPv6 send is left out"

# ---- per side: a home, and no bus to reach a discovery daemon on ---------------------------

# side_env SIDE: the environment of a process of that side. The bus sockets named do not exist.
side_env() {
    local dir=$work/$1
    echo HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
        XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime" \
        DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/no_system_bus" \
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

for side in a b; do
    mkdir -p "$work/$side"/{home,config/Tidewright,data,cache,runtime}
    chmod 700 "$work/$side/runtime"
done

conf_a=$work/a/config/Tidewright/Tidewright.conf
conf_b=$work/b/config/Tidewright/Tidewright.conf
printf '[General]\ndeviceName=Alpha\nlang=en\nreceiveMode=known\n' >"$conf_a"
printf '[General]\ndeviceName=Beta\nlang=en\nreceiveMode=everyone\nport=%s\n' "$port" >"$conf_b"
save_b=$work/b/home/Downloads/Tidewright

# The device key of a side: SHA-256 of the certificate in its identity.json.
key_of() {
    local file=$work/$1/data/Tidewright/Tidewright/identity.json
    sed -n 's/.*"cert":"\([^"]*\)".*/\1/p' "$file" | tr -d '\\' | base64 -d | sha256sum |
        cut -d' ' -f1
}
# A key as it is shown to a user: groups of four separated by spaces.
grouped() { echo "$1" | sed 's/..../& /g; s/ $//'; }

# make_identity SIDE: a new identity.json for that side. About one new certificate in 256 has a
# serial number that begins with a zero byte, which TLS stacks refuse (the receiver then cannot
# start); this test is about the command line, so it makes another one in that case.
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
make_identity a
make_identity b
key_a=$(key_of a)

# ---- Beta receives on its fixed port, asking on its terminal ------------------------------

receiver=
start_receiver() {  # start_receiver LOG ARGS...
    local log=$1
    shift
    rm -f "$work/b/in"
    mkfifo "$work/b/in"
    spawn b "$cli" receive "$@" <"$work/b/in" >"$log" 2>"$log.err" &
    receiver=$!
    pids+=("$receiver")
    exec 7>"$work/b/in"  # keeps its input open; answers are written here
    # Without discovery there may be no "This device:" line; the port line comes once it listens.
    wait_for 20 "Beta to listen on port $port" grep -q "^Port $port · " "$log"
    kill -0 "$receiver" 2>/dev/null || fail "receive ended: $(cat "$log.err")"
}
stop_receiver() {
    kill -INT "$receiver"
    local status=0
    wait "$receiver" || status=$?
    exec 7>&-
    [ $status -eq 0 ] || fail "receive exited with $status after Ctrl-C: $(cat "$1.err")"
}
# answer N WORD LOG: waits for the Nth question on Beta's terminal and answers it.
asked() { [ "$(grep -c "^Alpha wants to send you$" "$2")" -ge "$1" ] &&
    [ "$(grep -c "^> " "$2")" -ge "$1" ]; }
answer() {
    wait_for 20 "question $1 on Beta's terminal" asked "$1" "$3"
    echo "$2" >&7
}

start_receiver "$work/b/receive1.log" --mode ask
wait_for 10 "Beta to say it is not visible" grep -q "^Not visible to other devices" \
    "$work/b/receive1.log.err"
key_b=$(key_of b)
[ ${#key_b} -eq 64 ] || fail "no key for Beta"

# ---- Beta says where it is ----------------------------------------------------------------

on b "$cli" info >"$work/b/info.out" 2>"$work/b/info.err" || fail "info: $(cat "$work/b/info.err")"
info=$work/b/info.out
grep -qx "Name: Beta" "$info" || fail "info did not print the name: $(cat "$info")"
grep -qx "Port: $port" "$info" || fail "info did not print the port: $(cat "$info")"
grep -qx "Addresses:" "$info" || fail "info did not print the addresses: $(cat "$info")"
# The addresses: the indented lines between "Addresses:" and "Key: ".
sed -n '/^Addresses:$/,/^Key: /p' "$info" | sed '1d;$d' >"$work/b/info.addresses"
grep -qxF "  $net.2" "$work/b/info.addresses" ||
    fail "info did not list $net.2: $(cat "$info")"
if [ $ipv6 = 1 ]; then
    grep -qxF "  ${net6}:2" "$work/b/info.addresses" ||
        fail "info did not list ${net6}:2: $(cat "$info")"
fi
grep -qv '^  ' "$work/b/info.addresses" && fail "info printed unindented addresses: $(cat "$info")"
grep -q '^  127\.\|^  ::1$' "$work/b/info.addresses" && fail "info listed loopback: $(cat "$info")"
[ "$(tail -n 1 "$info")" = "Key: $(grouped "$key_b")" ] ||
    fail "info did not end with Beta's key $(grouped "$key_b"): $(cat "$info")"

# ---- Alpha sends a folder to Beta's IPv4 address; the key is shown -------------------------

to4=$net.2:$port
src=$work/a/home/Holiday
mkdir -p "$src/photos/2024" "$src/empty folder"
printf 'alpha\n' >"$src/a.txt"
head -c 3000000 /dev/urandom >"$src/photos/big.bin"
: >"$src/photos/2024/empty"
printf 'unicode\n' >"$src/photos/2024/Grüße ✓.txt"

spawn a "$cli" send --to "$to4" "$src" >"$work/a/send1.out" 2>"$work/a/send1.err" &
sender=$!
pids+=("$sender")
answer 1 a "$work/b/receive1.log"
status=0
wait "$sender" || status=$?
[ $status -eq 0 ] || fail "send to $to4 exited with $status: $(cat "$work/a/send1.err")"
[ "$(cat "$work/a/send1.out")" = "Sent → $to4" ] || fail "send printed: $(cat "$work/a/send1.out")"
key_line="Key of $to4: $(grouped "$key_b") — check that the other device shows the same key."
grep -qxF "$key_line" "$work/a/send1.err" ||
    fail "the first send did not show Beta's key: $(cat "$work/a/send1.err")"
grep -q "^Holiday$" "$work/b/receive1.log" || fail "no request name on Beta's terminal"
grep -q "^4 file(s) · 3.0 MB$" "$work/b/receive1.log" || fail "no request summary"
grep -q "^Key ${key_a:0:8}$" "$work/b/receive1.log" || fail "no sender key in the request"

digest() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
[ "$(digest "$src")" = "$(digest "$save_b/Holiday")" ] || fail "the files differ after the transfer"
[ -d "$save_b/Holiday/empty folder" ] || fail "the empty folder did not arrive"
wait_for 5 "Beta to print the item" grep -q "^Received ← Alpha: $save_b/Holiday (Folder)$" \
    "$work/b/receive1.log"
# pinned ADDRESS KEY: Alpha's settings keep KEY for ADDRESS (in a JSON string, quotes escaped).
pinned() { grep -q '^knownKeys=' "$conf_a" && grep -qF "$1\\\":\\\"$2\\\"" "$conf_a"; }
pinned "$to4" "$key_b" || fail "Alpha did not pin Beta's key for $to4: $(cat "$conf_a")"

# ---- the same address again: no key shown ---------------------------------------------------

printf 'second\n' >"$work/a/home/second.txt"
spawn a "$cli" send --to "$to4" "$work/a/home/second.txt" >"$work/a/send2.out" \
    2>"$work/a/send2.err" &
sender=$!
pids+=("$sender")
answer 2 a "$work/b/receive1.log"
status=0
wait "$sender" || status=$?
[ $status -eq 0 ] || fail "second send exited with $status: $(cat "$work/a/send2.err")"
[ "$(cat "$work/a/send2.out")" = "Sent → $to4" ] || fail "send printed: $(cat "$work/a/send2.out")"
grep -q "^Key of " "$work/a/send2.err" &&
    fail "the second send to $to4 showed the key again: $(cat "$work/a/send2.err")"
cmp -s "$work/a/home/second.txt" "$save_b/second.txt" || fail "the second file did not arrive"

# ---- IPv6, in brackets: another address, so its key is shown once more ---------------------

if [ $ipv6 = 1 ]; then
    to6="[${net6}:2]:$port"
    printf 'over IPv6\n' >"$work/a/home/six.txt"
    spawn a "$cli" send --to "$to6" "$work/a/home/six.txt" >"$work/a/send6.out" \
        2>"$work/a/send6.err" &
    sender=$!
    pids+=("$sender")
    answer 3 a "$work/b/receive1.log"
    status=0
    wait "$sender" || status=$?
    [ $status -eq 0 ] || fail "send to $to6 exited with $status: $(cat "$work/a/send6.err")"
    [ "$(cat "$work/a/send6.out")" = "Sent → $to6" ] ||
        fail "send printed: $(cat "$work/a/send6.out")"
    grep -qxF "Key of $to6: $(grouped "$key_b") — check that the other device shows the same key." \
        "$work/a/send6.err" || fail "the send to $to6 did not show the key: $(cat "$work/a/send6.err")"
    cmp -s "$work/a/home/six.txt" "$save_b/six.txt" || fail "the file sent over IPv6 did not arrive"
    pinned "$to6" "$key_b" || fail "Alpha did not pin Beta's key for $to6: $(cat "$conf_a")"
fi
stop_receiver "$work/b/receive1.log"

# ---- Beta gets a new identity on the same port: Alpha refuses to send to the address ------

make_identity b
key_b2=$(key_of b)
[ "$key_b2" != "$key_b" ] || fail "Beta kept its key"
start_receiver "$work/b/receive2.log" --mode ask
printf 'third\n' >"$work/a/home/third.txt"
refused() {  # refused ADDRESS NAME
    local status=0 out=$work/a/$2.out err=$work/a/$2.err
    on a "$cli" send --to "$1" "$work/a/home/third.txt" >"$out" 2>"$err" || status=$?
    [ $status -eq 1 ] || fail "send to $1 with a changed key exited with $status: $(cat "$err")"
    grep -qxF "Failed: This device's security key has changed — clear trusted devices in Settings to send again" \
        "$err" || fail "no identity-changed text for $1: $(cat "$err")"
    grep -q "^Key of " "$err" && fail "a refused send showed a key to compare: $(cat "$err")"
    [ -s "$out" ] && fail "a refused send printed on stdout: $(cat "$out")"
}
refused "$to4" send3
[ $ipv6 = 1 ] && refused "$to6" send3-6
[ -e "$save_b/third.txt" ] && fail "the file reached a device with another key"
pinned "$to4" "$key_b" || fail "a refused send changed the key pinned for $to4"
grep -q "wants to send you" "$work/b/receive2.log" && fail "Beta was asked about a refused send"
kill -0 "$receiver" 2>/dev/null || fail "Beta stopped after a refused send"
stop_receiver "$work/b/receive2.log"
[ -z "$(find "$save_b" -name 'third*' -print -quit)" ] || fail "something of the refused file stayed on Beta"

echo "PASS"
exit 0
