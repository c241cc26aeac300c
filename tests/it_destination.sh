#!/bin/bash
# shellcheck source-path=SCRIPTDIR disable=SC2034,SC2317
# The save folder is checked before the answer, with tidewright-cli on two network namespaces
# (sends by address, no discovery): "Beta" receives into a small tmpfs, then onto a FAT image
# (mkfs.vfat, mounted with fusefat). A request larger than the free space, and a file larger than
# FAT stores, are refused at once with the reason on both terminals; nothing is asked and nothing
# is written. A file that fits lands on FAT whole, with its time. Then Beta is killed (SIGKILL)
# halfway through a file: nothing shows under its name, and the sender continues once Beta is
# back. Beta's receive is stopped (SIGTERM, as systemctl --user stop, a logout and a shutdown
# do) halfway through a file: it keeps what arrived, the sender hears that Beta stopped
# receiving (not that it cancelled), and continues once Beta is back. Last, Beta's small disk
# fills up halfway through a file: Beta keeps the part that arrived, leaves no half-written note,
# the sender says the disk is full (and no share it does not know), and once there is room the
# file continues where it stopped.
#
#   it_destination.sh BUILD_DIR        (or TW_BUILD_DIR in the environment)
#
# Needs root, ip netns, unshare, mount, mkfs.vfat and fusefat; exits 77 (skipped) without them.

set -u

build=${1:-${TW_BUILD_DIR:-}}
# The mounts live in a mount namespace of this script's own.
if [ -z "${TW_DESTINATION_NS:-}" ]; then
    command -v unshare >/dev/null 2>&1 || { echo "SKIP: unshare is not installed"; exit 77; }
    [ "$(id -u)" = 0 ] || { echo "SKIP: needs root for mounts and namespaces"; exit 77; }
    TW_DESTINATION_NS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

. "$(dirname "$0")/lib/twohosts.sh"
twohosts_init tw-dest mount mkfs.vfat fusefat fusermount tc base64 mkfifo openssl
unmount_all() {
    fusermount -u "$save_b" 2>/dev/null || umount "$save_b" 2>/dev/null
    twohosts_cleanup
}
trap unmount_all EXIT
[ -e /dev/fuse ] || skip "no /dev/fuse"
net="10.233.$(($$ % 250 + 1))"
port=45902
link tw0 "$net"

conf_a=$work/a/config/Tidewright/Tidewright.conf
conf_b=$work/b/config/Tidewright/Tidewright.conf
printf '[General]\ndeviceName=Alpha\nlang=en\n' >"$conf_a"
printf '[General]\ndeviceName=Beta\nlang=en\nreceiveMode=everyone\nport=%s\n' "$port" >"$conf_b"
save_b=$work/b/home/Downloads/Tidewright
mkdir -p "$save_b"
make_identity a
make_identity b

# ---- a small tmpfs: more than it holds is refused before anything is asked -----------------

mount -t tmpfs -o size=8m tmpfs "$save_b" || skip "cannot mount a tmpfs here"
start_receiver "$work/b/receive1.log" "^Port $port · " --mode ask
mkdir -p "$work/a/home/Photos"
head -c 6000000 /dev/urandom >"$work/a/home/Photos/one.jpg"
head -c 6000000 /dev/urandom >"$work/a/home/Photos/two.jpg"
status=0
on a "$cli" send --to "$net.2:$port" "$work/a/home/Photos" >"$work/a/send1.out" \
    2>"$work/a/send1.err" || status=$?
[ $status -eq 1 ] || fail "a send too large for the disk exited with $status"
grep -qE "^Failed: Not enough space for “Photos” on $net.2:$port: it needs 12(\\.0)? MB, [0-9.]+ MB free$" \
    "$work/a/send1.err" || fail "the sender was not told why: $(cat "$work/a/send1.err")"
wait_for 5 "Beta to say why" grep -qE \
    "Not enough space for “Photos” from Alpha: it needs 12(\\.0)? MB, [0-9.]+ MB free" \
    "$work/b/receive1.log" "$work/b/receive1.log.err"
grep -q "wants to send you" "$work/b/receive1.log" && fail "Beta was asked about it"
[ -z "$(ls -A "$save_b")" ] || fail "the refused send left something: $(ls -A "$save_b")"
stop_receiver "$work/b/receive1.log"
umount "$save_b" || fail "cannot unmount the tmpfs"

# ---- a FAT image: a file over 4 GiB is refused, one that fits lands whole ------------------

truncate -s 64M "$work/fat.img"
mkfs.vfat "$work/fat.img" >/dev/null || fail "mkfs.vfat"
fusefat -o rw+ "$work/fat.img" "$save_b" >"$work/fusefat.log" 2>&1 || skip "fusefat cannot mount here"
grep -q " $save_b .* - fuse.fusefat " /proc/self/mountinfo || fail "the FAT image is not mounted"
start_receiver "$work/b/receive2.log" "^Port $port · " --mode ask
truncate -s 5G "$work/a/home/disk.img"
status=0
on a "$cli" send --to "$net.2:$port" "$work/a/home/disk.img" >"$work/a/send2.out" \
    2>"$work/a/send2.err" || status=$?
[ $status -eq 1 ] || fail "a 5 GiB file to FAT exited with $status"
grep -qF "“disk.img” is too large for the drive of $net.2:$port (5.4 GB; it takes at most 4.3 GB per file)" \
    "$work/a/send2.err" || fail "the sender was not told why: $(cat "$work/a/send2.err")"
wait_for 5 "Beta to say why" grep -qF \
    "“disk.img” from Alpha is too large for this drive (5.4 GB; it takes at most 4.3 GB per file)" \
    "$work/b/receive2.log" "$work/b/receive2.log.err"
[ -z "$(ls -A "$save_b")" ] || fail "the refused send left something: $(ls -A "$save_b")"

printf 'fits\n' >"$work/a/home/small.txt"
touch -d '2020-02-02 12:34:56' "$work/a/home/small.txt"
on a "$cli" send --to "$net.2:$port" "$work/a/home/small.txt" >"$work/a/send3.out" \
    2>"$work/a/send3.err" &
sender=$!
pids+=("$sender")
wait_for 20 "the question on Beta's terminal" grep -q "^> " "$work/b/receive2.log"
echo a >&7
status=0
wait "$sender" || status=$?
[ $status -eq 0 ] || fail "a small file to FAT exited with $status: $(cat "$work/a/send3.err")"
cmp -s "$work/a/home/small.txt" "$save_b/small.txt" || fail "the small file did not land on FAT"
[ "$(stat -c %Y "$save_b/small.txt")" = "$(stat -c %Y "$work/a/home/small.txt")" ] ||
    fail "the file's time did not travel to FAT"
stop_receiver "$work/b/receive2.log"
fusermount -u "$save_b" 2>/dev/null || umount "$save_b"

# ---- Beta is killed halfway: nothing shows under a final name, and the send completes -----

start_receiver "$work/b/receive3.log" "^Port $port · " --mode ask
head -c 256M /dev/urandom >"$work/a/home/film.bin"
# A 400 Mbit/s link keeps the file on the way for about five seconds.
tc -n "$ns_a" qdisc add dev tw0 root tbf rate 400mbit burst 256kb latency 100ms ||
    fail "cannot shape the link (tc qdisc tbf)"
spawn a "$cli" send --to "$net.2:$port" "$work/a/home/film.bin" >"$work/a/send4.out" \
    2>"$work/a/send4.err" &
sender=$!
pids+=("$sender")
wait_for 20 "the question on Beta's terminal" grep -q "^> " "$work/b/receive3.log"
echo a >&7
held() { find "$save_b/.tidewright-partial" -name film.bin -printf '%s\n' 2>/dev/null | head -n 1; }
size=0
for ((i = 0; i < 3000; i++)); do
    size=$(held)
    [ "${size:-0}" -ge 67108864 ] && break
    sleep 0.01
done
[ "${size:-0}" -ge 67108864 ] || fail "the file did not start arriving"
kill -9 "$receiver"
wait "$receiver" 2>/dev/null
exec 7>&-
[ -e "$save_b/film.bin" ] && fail "a killed receiver left the file under its final name"
# Beta is back; the sender, still trying, continues, and Beta takes it without asking again:
# its user said yes a minute ago.
start_receiver "$work/b/receive4.log" "^Port $port · " --mode ask
status=0
wait "$sender" || status=$?
[ $status -eq 0 ] || fail "the send to a killed receiver exited with $status: $(cat "$work/a/send4.err")"
grep -q "^Connection lost — resuming" "$work/a/send4.err" ||
    fail "the sender did not say it resumes: $(cat "$work/a/send4.err")"
grep -q "wants to send you" "$work/b/receive4.log" && fail "Beta asked again about a continuation"
cmp -s "$work/a/home/film.bin" "$save_b/film.bin" || fail "the resumed file differs"
[ -e "$save_b/.tidewright-partial" ] && fail "the kept part stayed after the file arrived"
stop_receiver "$work/b/receive4.log"
rm -f "$save_b/film.bin"

# ---- Beta's receive is stopped halfway: what arrived is kept, and the sender continues ------

start_receiver "$work/b/receive5.log" "^Port $port · " --mode ask
spawn a "$cli" send --to "$net.2:$port" "$work/a/home/film.bin" >"$work/a/send5.out" \
    2>"$work/a/send5.err" &
sender=$!
pids+=("$sender")
wait_for 20 "the question on Beta's terminal" grep -q "^> " "$work/b/receive5.log"
echo a >&7
size=0
for ((i = 0; i < 3000; i++)); do
    size=$(held)
    [ "${size:-0}" -ge 67108864 ] && break
    sleep 0.01
done
[ "${size:-0}" -ge 67108864 ] || fail "the file did not start arriving"
kill -TERM "$receiver"
status=0
wait "$receiver" || status=$?
exec 7>&-
[ $status -eq 0 ] || fail "receive exited with $status after SIGTERM: $(cat "$work/b/receive5.log.err")"
[ "$(held)" -gt 0 ] 2>/dev/null || fail "a stopped receiver did not keep what arrived"
[ -e "$save_b/film.bin" ] && fail "a stopped receiver left the file under its final name"
wait_for 10 "the sender to hear that Beta stopped" grep -q "stopped receiving" "$work/a/send5.err"
grep -q "Cancelled by" "$work/a/send5.err" && fail "the sender took the stop for a cancel"
start_receiver "$work/b/receive6.log" "^Port $port · " --mode ask
status=0
wait "$sender" || status=$?
[ $status -eq 0 ] || fail "the send to a stopped receiver exited with $status: $(cat "$work/a/send5.err")"
grep -q "wants to send you" "$work/b/receive6.log" && fail "Beta asked again about a continuation"
cmp -s "$work/a/home/film.bin" "$save_b/film.bin" || fail "the file continued after a stop differs"
[ -e "$save_b/.tidewright-partial" ] && fail "the kept part stayed after the file arrived"
stop_receiver "$work/b/receive6.log"
tc -n "$ns_a" qdisc del dev tw0 root 2>/dev/null

# ---- Beta's disk fills up halfway: the part that arrived stays, the sender is told ----------

umount "$save_b" 2>/dev/null
mount -t tmpfs -o size=200m tmpfs "$save_b" || fail "cannot mount a tmpfs here"
head -c 150M /dev/urandom >"$work/a/home/big.bin"
tc -n "$ns_a" qdisc add dev tw0 root tbf rate 400mbit burst 256kb latency 100ms ||
    fail "cannot shape the link (tc qdisc tbf)"
start_receiver "$work/b/receive7.log" "^Port $port · " --mode ask
spawn a "$cli" send --to "$net.2:$port" "$work/a/home/big.bin" >"$work/a/send7.out" \
    2>"$work/a/send7.err" &
sender=$!
pids+=("$sender")
wait_for 20 "the question on Beta's terminal" grep -q "^> " "$work/b/receive7.log"
echo a >&7
heldBig() { find "$save_b/.tidewright-partial" -name big.bin -printf '%s\n' 2>/dev/null | head -n 1; }
for ((i = 0; i < 3000; i++)); do
    size=$(heldBig)
    [ "${size:-0}" -ge 33554432 ] && break
    sleep 0.01
done
[ "${size:-0}" -ge 33554432 ] || fail "the big file did not start arriving"
# Someone else takes what is left of the disk.
dd if=/dev/zero of="$save_b/filler" bs=1M 2>/dev/null
status=0
wait "$sender" || status=$?
[ $status -eq 1 ] || fail "a send onto a disk that filled up exited with $status: $(cat "$work/a/send7.err")"
grep -q "The disk of $net.2:$port is full" "$work/a/send7.err" ||
    fail "the sender was not told that the disk is full: $(cat "$work/a/send7.err")"
grep -q "already there" "$work/a/send7.err" && fail "the sender claimed a share: $(cat "$work/a/send7.err")"
wait_for 10 "Beta to say its disk is full" grep -q "The disk is full" "$work/b/receive7.log.err"
kept=$(heldBig)
[ "${kept:-0}" -gt 0 ] || fail "Beta did not keep the part that arrived"
[ -n "$(find "$save_b/.tidewright-partial" -name '*.json.new')" ] && fail "a half-written note was left"
# Room again: the file continues where it stopped.
rm -f "$save_b/filler"
# A continuation that Beta's user accepted a minute ago is not asked about again.
on a "$cli" send --to "$net.2:$port" "$work/a/home/big.bin" >"$work/a/send8.out" \
    2>"$work/a/send8.err" || fail "the send after room was made failed: $(cat "$work/a/send8.err")"
cmp -s "$work/a/home/big.bin" "$save_b/big.bin" || fail "the big file continued after a full disk differs"
stop_receiver "$work/b/receive7.log"

echo "PASS"
exit 0
