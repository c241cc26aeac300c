#!/bin/bash
# Two hosts joined twice, with tidewright-cli and discovery: two network namespaces with two veth
# pairs between them (two network cards), each side with its own system bus and an avahi-daemon
# serving both links over IPv4 and IPv6. Beta's IPv4 answers to Alpha go nowhere on both links,
# so Alpha's IPv4 connections to it take no answer, as behind a firewall; Alpha still finds Beta and sends to it
# by name, over IPv6 at an address of one of the links. Then only the first link drops, and a
# send gets through on one of the others.
#
#   it_cli_twocards.sh BUILD_DIR        (or TW_BUILD_DIR in the environment)
#
# Needs root, ip netns, unshare, dbus-daemon and avahi-daemon; exits 77 (skipped) without
# them, and where the kernel has no IPv6.

# shellcheck source-path=SCRIPTDIR disable=SC2034,SC2317
set -u

build=${1:-${TW_BUILD_DIR:-}}
. "$(dirname "$0")/lib/twohosts.sh"
twohosts_init tw-cards unshare mount dbus-daemon avahi-daemon sha256sum base64 openssl
port=45903
x=$(($$ % 250 + 1))

link tw0 "10.233.$x" "$(printf 'fd00:7479:%x:' $(($$ % 65536)))" || skip "no IPv6 here"
link tw1 "10.234.$x" || fail "second link"
start_discovery a "twca$$" tw0,tw1 yes
start_discovery b "twcb$$" tw0,tw1 yes

make_identity a
make_identity b
key_a=$(key_of a)
conf_a=$work/a/config/Tidewright/Tidewright.conf
conf_b=$work/b/config/Tidewright/Tidewright.conf
printf '[General]\ndeviceName=Alpha\nlang=en\nreceiveMode=known\n' >"$conf_a"
printf '[General]\ndeviceName=Beta\nlang=en\nreceiveMode=known\ntrusted=%s\nport=%s\n' \
    "$key_a" "$port" >"$conf_b"
save_b=$work/b/home/Downloads/Tidewright

# silence NET: Beta's answers to Alpha's address NET.1 go nowhere (a blackhole route), so that a
# connection from there to Beta takes no answer at all, as behind a firewall that drops it.
# Discovery is not touched: it answers to a multicast group, not to Alpha's address.
silence() { ip -n "$ns_b" route add blackhole "$1.1/32"; }
unsilence() { ip -n "$ns_b" route del blackhole "$1.1/32"; }
silence "10.233.$x" && silence "10.234.$x" || skip "no blackhole routes in this kernel"

start_receiver "$work/b/receive.log" "This device: Beta" --mode known

# Alpha sees Beta on both links, over both families.
beta_everywhere() {
    local n
    n=$(on a avahi-browse -prt _tidewright._tcp 2>/dev/null | grep -c '^=.*;Beta;')
    [ "$n" -ge 4 ]
}
if command -v avahi-browse >/dev/null 2>&1; then
    wait_for 20 "Alpha to see Beta on both links and both families" beta_everywhere
else
    echo "SKIP: Beta on both links and both families: avahi-browse is not installed (avahi-utils)"
fi
beta_listed() { on a "$cli" devices --wait 1 | grep -q '^Beta'; }
wait_for 20 "Alpha to see Beta" beta_listed

digest() { sha256sum <"$1" | cut -d' ' -f1; }
# send N: sends a fresh file of 3 MB to Beta by name; it must arrive whole.
send() {
    local file=$work/a/home/card$1.bin status=0
    head -c 3000000 /dev/urandom >"$file"
    on a "$cli" send --to Beta "$file" >"$work/a/send$1.out" 2>"$work/a/send$1.err" || status=$?
    [ $status -eq 0 ] || fail "send $1 exited with $status: $(cat "$work/a/send$1.err")"
    [ "$(digest "$file")" = "$(digest "$save_b/card$1.bin")" ] ||
        fail "send $1: the file differs after the transfer"
}

# Every IPv4 address of Beta is silent: only its IPv6 addresses answer.
send 1
# Only the first link's IPv4 address is silent: the other card's address answers.
unsilence "10.234.$x"
send 2

stop_receiver "$work/b/receive.log"
echo "PASS: a device reached past silent addresses, on another card and over IPv6"
