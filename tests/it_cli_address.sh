#!/bin/bash
# shellcheck source-path=SCRIPTDIR disable=SC2034,SC2317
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

set -u

build=${1:-${TW_BUILD_DIR:-}}
. "$(dirname "$0")/lib/twohosts.sh"
twohosts_init tw-addr sha256sum base64 mkfifo openssl
net="10.232.$(($$ % 250 + 1))"
net6=$(printf 'fd00:7477:%x:' $(($$ % 65536)))
port=45901

ipv6=1
link tw0 "$net" "$net6" || ipv6=0
[ $ipv6 = 1 ] || echo "note: no IPv6 in these namespaces; the IPv6 send is left out"

conf_a=$work/a/config/Tidewright/Tidewright.conf
conf_b=$work/b/config/Tidewright/Tidewright.conf
printf '[General]\ndeviceName=Alpha\nlang=en\nreceiveMode=known\n' >"$conf_a"
printf '[General]\ndeviceName=Beta\nlang=en\nreceiveMode=everyone\nport=%s\n' "$port" >"$conf_b"
save_b=$work/b/home/Downloads/Tidewright

# A key as it is shown to a user: groups of four separated by spaces.
grouped() { echo "$1" | sed 's/..../& /g; s/ $//'; }

make_identity a
make_identity b
key_a=$(key_of a)

# ---- Beta receives on its fixed port, asking on its terminal ------------------------------

# answer N WORD LOG: waits for the Nth question on Beta's terminal and answers it.
asked() { [ "$(grep -c "^Alpha wants to send you$" "$2")" -ge "$1" ] &&
    [ "$(grep -c "^> " "$2")" -ge "$1" ]; }
answer() {
    wait_for 20 "question $1 on Beta's terminal" asked "$1" "$3"
    echo "$2" >&7
}

# send_answered N LOG TAG TO PATH: Alpha sends PATH to TO (its output in $work/a/TAG.out and
# .err), Beta answers its Nth question with "a", and the send must succeed.
send_answered() {
    local n=$1 log=$2 tag=$3 to=$4 path=$5 status=0
    spawn a "$cli" send --to "$to" "$path" >"$work/a/$tag.out" 2>"$work/a/$tag.err" &
    sender=$!
    pids+=("$sender")
    answer "$n" a "$log"
    wait "$sender" || status=$?
    [ $status -eq 0 ] || fail "send to $to exited with $status: $(cat "$work/a/$tag.err")"
}

start_receiver "$work/b/receive1.log" "^Port $port · " --mode ask
# No DNS-SD daemon in this namespace: Beta says so in its own words.
wait_for 10 "Beta to say it is not visible" grep -q \
    "^The system’s DNS-SD service (avahi-daemon) is not running — start it to see and be seen$" \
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

send_answered 1 "$work/b/receive1.log" send1 "$to4" "$src"
[ "$(cat "$work/a/send1.out")" = "Sent → $to4" ] || fail "send printed: $(cat "$work/a/send1.out")"
key_line="Key of $to4: $(grouped "$key_b") — check that the other device shows the same key."
grep -qxF "$key_line" "$work/a/send1.err" ||
    fail "the first send did not show Beta's key: $(cat "$work/a/send1.err")"
grep -q "^Holiday$" "$work/b/receive1.log" || fail "no request name on Beta's terminal"
grep -q "^4 files · 3.0 MB$" "$work/b/receive1.log" || fail "no request summary"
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
send_answered 2 "$work/b/receive1.log" send2 "$to4" "$work/a/home/second.txt"
[ "$(cat "$work/a/send2.out")" = "Sent → $to4" ] || fail "send printed: $(cat "$work/a/send2.out")"
grep -q "^Key of " "$work/a/send2.err" &&
    fail "the second send to $to4 showed the key again: $(cat "$work/a/send2.err")"
cmp -s "$work/a/home/second.txt" "$save_b/second.txt" || fail "the second file did not arrive"

# ---- IPv6, in brackets: another address, so its key is shown once more ---------------------

if [ $ipv6 = 1 ]; then
    to6="[${net6}:2]:$port"
    printf 'over IPv6\n' >"$work/a/home/six.txt"
    send_answered 3 "$work/b/receive1.log" send6 "$to6" "$work/a/home/six.txt"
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
start_receiver "$work/b/receive2.log" "^Port $port · " --mode ask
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

# ---- An address without a port: the usual port is tried, and the send names the port it found
# (a new address, so the key shows) ------------------------------------------------------------

printf '[General]\ndeviceName=Beta\nlang=en\nreceiveMode=everyone\n' >"$conf_b"
start_receiver "$work/b/receive3.log" "^Port 45827 · " --mode ask
printf 'fourth\n' >"$work/a/home/fourth.txt"
send_answered 1 "$work/b/receive3.log" send4 "$net.2" "$work/a/home/fourth.txt"
[ "$(cat "$work/a/send4.out")" = "Sent → $net.2:45827" ] ||
    fail "send printed: $(cat "$work/a/send4.out")"
grep -qxF "Key of $net.2:45827: $(grouped "$key_b2") — check that the other device shows the same key." \
    "$work/a/send4.err" || fail "the send to $net.2 did not show the key: $(cat "$work/a/send4.err")"
cmp -s "$work/a/home/fourth.txt" "$save_b/fourth.txt" || fail "the file sent without a port did not arrive"
stop_receiver "$work/b/receive3.log"

# ---- Nothing on the usual port: LocalSend's (53317) is tried next, and names the send -------

printf '[General]\ndeviceName=Beta\nlang=en\nreceiveMode=everyone\nport=%s\n' "$port" >"$conf_b"
start_receiver "$work/b/receive4.log" "^Port $port · " --mode ask
printf 'fifth\n' >"$work/a/home/fifth.txt"
send_answered 1 "$work/b/receive4.log" send5 "$net.2" "$work/a/home/fifth.txt"
[ "$(cat "$work/a/send5.out")" = "Sent → $net.2:53317" ] ||
    fail "send printed: $(cat "$work/a/send5.out")"
# Named, shown and pinned by the port that answered, not by the usual one that did not.
grep -qxF "Key of $net.2:53317: $(grouped "$key_b2") — check that the other device shows the same key." \
    "$work/a/send5.err" || fail "the LocalSend send did not show the key: $(cat "$work/a/send5.err")"
cmp -s "$work/a/home/fifth.txt" "$save_b/fifth.txt" || fail "the file sent over LocalSend did not arrive"
pinned "$net.2:53317" "$key_b2" || fail "Alpha did not pin the key for $net.2:53317: $(cat "$conf_a")"
stop_receiver "$work/b/receive4.log"

echo "PASS"
exit 0
