#!/bin/bash
# shellcheck source-path=SCRIPTDIR disable=SC2034,SC2317
# Two hosts, end to end, with tidewright-cli: two network namespaces joined by a veth pair whose
# addresses exist only inside them, each with its own system bus, avahi-daemon, HOME and XDG
# folders. "Beta Tower" receives; "Alpha" lists it, sends a folder (asked on Beta's terminal),
# sends again as a trusted sender, sends files and a text to Beta and to "Gamma" (a second
# receiver on Beta's host) at once, and fails once Beta's identity has been replaced.
#
#   it_cli_twohost.sh BUILD_DIR        (or TW_BUILD_DIR in the environment)
#
# Needs root, ip netns, unshare, dbus-daemon and avahi-daemon; exits 77 (skipped) without them.

set -u

build=${1:-${TW_BUILD_DIR:-}}
. "$(dirname "$0")/lib/twohosts.sh"
twohosts_init tw-cli tc unshare mount dbus-daemon avahi-daemon sha256sum base64 mkfifo openssl
net="10.231.$(($$ % 250 + 1))"

link tw0 "$net"
start_discovery a "twa$$" tw0
start_discovery b "twb$$" tw0

conf_a=$work/a/config/Tidewright/Tidewright.conf
conf_b=$work/b/config/Tidewright/Tidewright.conf
printf '[General]\ndeviceName=Alpha\nlang=en\nreceiveMode=known\n' >"$conf_a"
printf '[General]\ndeviceName=Beta Tower\nlang=en\nreceiveMode=off\n' >"$conf_b"
save_b=$work/b/home/Downloads/Tidewright

make_identity a
make_identity b

# ---- Beta receives, asking on its terminal ------------------------------------------------

start_receiver "$work/b/receive1.log" "This device: Beta Tower" --mode ask
key_b=$(key_of b)
[ ${#key_b} -eq 64 ] || fail "no key for Beta"
grep -q "^receiveMode=everyone$" "$conf_b" || fail "--mode ask was not saved over off"

# ---- Alpha lists the devices; its own saved mode stays as it is ---------------------------

on a "$cli" devices --wait 3 >"$work/a/devices.out" 2>"$work/a/devices.err" ||
    fail "devices: $(cat "$work/a/devices.err")"
printf 'Beta Tower\t%s:[0-9]+\t4\t%s\n' "$net.2" "${key_b:0:8}" >"$work/expected.re"
grep -Eqx "$(cat "$work/expected.re")" "$work/a/devices.out" ||
    fail "devices did not list Beta: $(cat "$work/a/devices.out")"
grep -q '^receiveMode=known$' "$conf_a" || fail "devices changed Alpha's receiving mode"
key_a=$(key_of a)

# ---- Alpha sends a folder; Beta answers "always" ------------------------------------------

src=$work/a/home/Holiday
mkdir -p "$src/photos/2024" "$src/empty folder"
printf 'alpha\n' >"$src/a.txt"
head -c 3000000 /dev/urandom >"$src/photos/big.bin"
: >"$src/photos/2024/empty"
printf 'h' >"$src/photos/2024/.hidden"
printf 'unicode\n' >"$src/photos/2024/Grüße ✓.txt"

spawn a "$cli" send --to "Beta Tower" "$src" >"$work/a/send1.out" 2>"$work/a/send1.err" &
sender=$!
pids+=("$sender")
wait_for 20 "the question on Beta's terminal" grep -q "^> " "$work/b/receive1.log"
grep -q "^Alpha wants to send you$" "$work/b/receive1.log" || fail "no request title"
grep -q "^Holiday$" "$work/b/receive1.log" || fail "no request name"
grep -q "^5 files · 3.0 MB$" "$work/b/receive1.log" || fail "no request summary"
grep -q "^Key ${key_a:0:8}$" "$work/b/receive1.log" || fail "no sender key in the request"
echo l >&7
status=0
wait "$sender" || status=$?
[ $status -eq 0 ] || fail "send exited with $status: $(cat "$work/a/send1.err")"
[ "$(cat "$work/a/send1.out")" = "Sent → Beta Tower" ] || fail "send printed: $(cat "$work/a/send1.out")"

digest() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
[ "$(digest "$src")" = "$(digest "$save_b/Holiday")" ] || fail "the files differ after the transfer"
[ -d "$save_b/Holiday/empty folder" ] || fail "the empty folder did not arrive"
wait_for 5 "Beta to print the item" grep -q "^Received ← Alpha: $save_b/Holiday (Folder)$" \
    "$work/b/receive1.log"
grep -q "knownKeys=.*Beta Tower.*$key_b" "$conf_a" || fail "Alpha did not pin Beta's key"
grep -q "^trusted=.*$key_a" "$conf_b" || fail "Beta does not trust Alpha after 'always'"
stop_receiver "$work/b/receive1.log"
grep -q '^receiveMode=everyone$' "$conf_b" || fail "Ctrl-C changed Beta's saved mode"

# ---- known only: Alpha, now trusted, is accepted without a question -----------------------

start_receiver "$work/b/receive2.log" "This device: Beta Tower" --mode known
printf 'second\n' >"$work/a/home/second.txt"
on a "$cli" send --to "Beta Tower" "$work/a/home/second.txt" >"$work/a/send2.out" \
    2>"$work/a/send2.err" || fail "second send: $(cat "$work/a/send2.err")"
cmp -s "$work/a/home/second.txt" "$save_b/second.txt" || fail "second file did not arrive"
grep -q "wants to send you" "$work/b/receive2.log" && fail "a trusted sender was asked about"
# ---- several devices at once: Gamma, a second receiver on Beta's host, trusts Alpha too -----

mkdir -p "$work/c"/{home,config/Tidewright,data,cache,runtime}
chmod 700 "$work/c/runtime"
ln -s "$work/b/system_bus_socket" "$work/c/system_bus_socket"
printf '[General]\ndeviceName=Gamma\nlang=en\nreceiveMode=known\ntrusted=%s\nport=45901\n' \
    "$key_a" >"$work/c/config/Tidewright/Tidewright.conf"
make_identity c
spawn c "$cli" receive </dev/null >"$work/c/receive.log" 2>"$work/c/receive.err" &
gamma=$!
pids+=("$gamma")
wait_for 20 "Gamma to be ready" grep -q "This device: Gamma" "$work/c/receive.log"
printf 'to both\n' >"$work/a/home/both.txt"
on a "$cli" send --to "Beta Tower" --to Gamma "$work/a/home/both.txt" >"$work/a/send-both.out" \
    2>"$work/a/send-both.err" || fail "send to two devices: $(cat "$work/a/send-both.err")"
cmp -s "$work/a/home/both.txt" "$save_b/both.txt" || fail "Beta did not get the file sent to both"
cmp -s "$work/a/home/both.txt" "$work/c/home/Downloads/Tidewright/both.txt" ||
    fail "Gamma did not get the file sent to both"
[ "$(sort "$work/a/send-both.out")" = "$(printf 'Sent → Beta Tower\nSent → Gamma')" ] ||
    fail "not a line for each device: $(cat "$work/a/send-both.out")"
# One device that is not there: the other still gets it, the status says not all did.
printf 'one of two\n' >"$work/a/home/one.txt"
status=0
on a "$cli" send --wait 2 --to Gamma --to Nobody "$work/a/home/one.txt" >"$work/a/send-one.out" \
    2>"$work/a/send-one.err" || status=$?
[ $status -ne 0 ] || fail "a send that missed a device exited with 0"
cmp -s "$work/a/home/one.txt" "$work/c/home/Downloads/Tidewright/one.txt" ||
    fail "Gamma did not get the file when another device was missing"
grep -q "Nobody" "$work/a/send-one.err" || fail "the missing device was not named: $(cat "$work/a/send-one.err")"
# A text, to both at once, read from standard input: each receiver prints it whole.
printf 'Meet at 5 — https://example.org/plan?a=1&b=2\nsecond line\n' >"$work/a/note.txt"
on a "$cli" send --to "Beta Tower" --to Gamma --text - <"$work/a/note.txt" \
    >"$work/a/send-text.out" 2>"$work/a/send-text.err" ||
    fail "send --text: $(cat "$work/a/send-text.err")"
for log in "$work/b/receive2.log" "$work/c/receive.log"; do
    wait_for 5 "the text in $log" grep -q "^Text from Alpha:$" "$log"
    grep -A2 "^Text from Alpha:$" "$log" | tail -n 2 >"$work/printed.txt"
    cmp -s "$work/a/note.txt" "$work/printed.txt" ||
        fail "the text printed differs: $(cat "$work/printed.txt")"
done
[ -z "$(find "$work/c/home/Downloads/Tidewright" -name 'Text *')" ] ||
    fail "a text to a copy of this app was saved as a file"
kill -INT "$gamma"
wait "$gamma" || fail "Gamma's receive did not end cleanly: $(cat "$work/c/receive.err")"

# ---- Ctrl-C halfway through a big file: nothing of it stays, Beta takes the next one -------

truncate -s 512M "$work/a/home/big.bin"
# A 400 Mbit/s link keeps the file on the way for about ten seconds, so Ctrl-C lands in the middle.
tc -n "$ns_a" qdisc add dev tw0 root tbf rate 400mbit burst 256kb latency 100ms ||
    fail "cannot shape the link (tc qdisc tbf)"
spawn a "$cli" send --to "Beta Tower" "$work/a/home/big.bin" >"$work/a/send-big.out" \
    2>"$work/a/send-big.err" &
sender=$!
pids+=("$sender")
# Poll the receiving file's size; stop the sender once a part of it has arrived.
size=0
for ((i = 0; i < 3000; i++)); do
    # Received under a working name, out of sight, until it is complete.
    size=$(find "$save_b/.tidewright-partial" -name 'big.bin' -printf '%s\n' 2>/dev/null |
        head -n 1)
    [ "${size:-0}" -ge 33554432 ] && break
    sleep 0.01
done
[ "${size:-0}" -ge 33554432 ] || fail "the big file did not start arriving"
kill -INT "$sender"
status=0
wait "$sender" || status=$?
[ "${size:-0}" -lt 536870912 ] || fail "the big file arrived before Ctrl-C"
[ $status -eq 130 ] || fail "an interrupted send exited with $status: $(cat "$work/a/send-big.err")"
grep -qx "Cancelled" "$work/a/send-big.err" ||
    fail "an interrupted send did not say Cancelled: $(cat "$work/a/send-big.err")"
gone() {
    [ -z "$(find "$save_b" -maxdepth 1 -name 'big*' -print -quit)" ] &&
        [ ! -e "$save_b/.tidewright-partial" ]
}
wait_for 20 "Beta to remove the cut file" gone
kill -0 "$receiver" 2>/dev/null || fail "Beta stopped after a cut transfer"
printf 'after the cut\n' >"$work/a/home/after.txt"
on a "$cli" send --to "Beta Tower" "$work/a/home/after.txt" >"$work/a/send-after.out" \
    2>"$work/a/send-after.err" || fail "send after a cut: $(cat "$work/a/send-after.err")"
cmp -s "$work/a/home/after.txt" "$save_b/after.txt" || fail "the send after a cut did not arrive"
rm -f "$work/a/home/big.bin"

# ---- the link goes down halfway: the send resumes by itself once it is back ----------------

head -c 512M /dev/urandom >"$work/a/home/cut.bin"
spawn a "$cli" send --to "Beta Tower" "$work/a/home/cut.bin" >"$work/a/send-cut.out" \
    2>"$work/a/send-cut.err" &
sender=$!
pids+=("$sender")
held() { find "$save_b/.tidewright-partial" -name cut.bin -printf '%s\n' 2>/dev/null | head -n 1; }
size=0
for ((i = 0; i < 3000; i++)); do
    size=$(held)
    [ "${size:-0}" -ge 268435456 ] && break
    sleep 0.01
done
[ "${size:-0}" -ge 268435456 ] || fail "the file to cut did not start arriving"
[ -e "$save_b/cut.bin" ] && fail "a file being received showed under its final name"
ip -n "$ns_a" link set tw0 down
# Down for longer than a sender waits on a silent link (30 s), so that it gives up on it.
sleep 34
ip -n "$ns_a" link set tw0 up
status=0
wait "$sender" || status=$?
[ $status -eq 0 ] || fail "the cut send exited with $status: $(cat "$work/a/send-cut.err")"
# At the cut nobody knows how much arrived; the share is said once Beta has shown what it kept.
grep -qx "Connection lost — resuming…" "$work/a/send-cut.err" ||
    fail "the cut send did not say it resumes: $(cat "$work/a/send-cut.err")"
grep -q "^Resuming — [1-9][0-9]*.% already there$" "$work/a/send-cut.err" ||
    fail "the resumed send did not say what Beta holds: $(cat "$work/a/send-cut.err")"
cmp -s "$work/a/home/cut.bin" "$save_b/cut.bin" || fail "the resumed file differs"
[ -e "$save_b/.tidewright-partial" ] && fail "the kept part stayed after the file arrived"
rm -f "$work/a/home/cut.bin"
tc -n "$ns_a" qdisc del dev tw0 root
stop_receiver "$work/b/receive2.log"
grep -q '^receiveMode=known$' "$conf_b" || fail "--mode known was not saved"

# ---- Beta gets a new identity: Alpha refuses to send to the name it pinned ----------------

make_identity b
start_receiver "$work/b/receive3.log" "This device: Beta Tower"
key_b2=$(key_of b)
[ "$key_b2" != "$key_b" ] || fail "Beta kept its key"
# Alpha's network sees the new key before it tries.
sees_new_key() { on a "$cli" devices --wait 1 | grep -q "^Beta Tower.*${key_b2:0:8}$"; }
wait_for 20 "Alpha to see Beta's new key" sees_new_key
printf 'third\n' >"$work/a/home/third.txt"
status=0
on a "$cli" send --to "Beta Tower" "$work/a/home/third.txt" >"$work/a/send3.out" \
    2>"$work/a/send3.err" || status=$?
[ $status -eq 1 ] || fail "send to a changed key exited with $status"
grep -qF "Failed: This device's security key has changed — clear trusted devices in Settings to send again" \
    "$work/a/send3.err" || fail "no identity-changed text: $(cat "$work/a/send3.err")"
[ -e "$save_b/third.txt" ] && fail "the file reached a device with another key"
[ -s "$work/a/send3.out" ] && fail "a failed send printed on stdout"
stop_receiver "$work/b/receive3.log"

echo "PASS"
exit 0
