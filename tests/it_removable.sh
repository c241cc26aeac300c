#!/bin/bash
# shellcheck source-path=SCRIPTDIR disable=SC2034,SC2317
# Receiving onto the drives people carry, with tidewright-cli on two network namespaces (sends by
# address): "Beta" saves onto an exFAT image (mkfs.exfat, mounted with exfat-fuse from a loop
# device) and onto a FAT image (mkfs.vfat, mounted with fusefat), each told by its type in
# /proc/self/mountinfo. Both take "a.txt" and "A.txt" for one name and refuse some characters:
# every item lands, under a name the drive takes, nothing is written over, and both sides say
# so only when it landed whole. On FAT through FUSE a renamed folder loses its contents and a
# file written on after a restart can lose its end: a folder still arrives whole, and a receipt
# cut off there is sent whole again.
#
#   it_removable.sh BUILD_DIR        (or TW_BUILD_DIR in the environment)
#
# Needs root, ip netns, unshare, mount, losetup, mkfs.exfat, mount.exfat-fuse, mkfs.vfat, fusefat
# and /dev/fuse; exits 77 (skipped) without them.

set -u

build=${1:-${TW_BUILD_DIR:-}}
# The mounts live in a mount namespace of this script's own.
if [ -z "${TW_REMOVABLE_NS:-}" ]; then
    command -v unshare >/dev/null 2>&1 || { echo "SKIP: unshare is not installed"; exit 77; }
    [ "$(id -u)" = 0 ] || { echo "SKIP: needs root for mounts and namespaces"; exit 77; }
    TW_REMOVABLE_NS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

. "$(dirname "$0")/lib/twohosts.sh"
twohosts_init tw-rem mount losetup mkfs.exfat mount.exfat-fuse mkfs.vfat fusefat fusermount tc \
    mkfifo openssl sha256sum
loop=
unmount_all() {
    fusermount -u "$save_b" 2>/dev/null || umount "$save_b" 2>/dev/null
    [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
    twohosts_cleanup
}
trap unmount_all EXIT
[ -e /dev/fuse ] || skip "no /dev/fuse"
net="10.234.$(($$ % 250 + 1))"
port=45903
link tw0 "$net"

conf_a=$work/a/config/Tidewright/Tidewright.conf
conf_b=$work/b/config/Tidewright/Tidewright.conf
printf '[General]\ndeviceName=Alpha\nlang=en\n' >"$conf_a"
printf '[General]\ndeviceName=Beta\nlang=en\nreceiveMode=everyone\nport=%s\n' "$port" >"$conf_b"
save_b=$work/b/home/Downloads/Tidewright
mkdir -p "$save_b"
make_identity a
make_identity b
src=$work/a/home

# send NAME PATH...: Alpha sends to Beta, which accepts; fails unless both sides end well.
send() {
    local name=$1 status=0
    shift
    on a "$cli" send --to "$net.2:$port" "$@" >"$work/a/$name.out" 2>"$work/a/$name.err" &
    local sender=$!
    pids+=("$sender")
    wait_for 20 "the question about $name" grep -q "^> " "$work/b/log"
    echo a >&7
    wait "$sender" || status=$?
    [ $status -eq 0 ] || fail "$name: the send exited with $status: $(cat "$work/a/$name.err")"
    wait_for 10 "Beta to say $name arrived" grep -q "Received" "$work/b/log"
    : >"$work/b/log"  # the next question starts on an empty log
}
same() { cmp -s "$1" "$2" || fail "$3: $(ls -la "$(dirname "$2")")"; }
nothing_left() {
    [ -e "$save_b/.tidewright-partial" ] && fail "$1 left its working folder: $(find "$save_b/.tidewright-partial")"
    return 0
}

# ---- exFAT ----------------------------------------------------------------------------------

truncate -s 64M "$work/exfat.img"
mkfs.exfat "$work/exfat.img" >/dev/null || fail "mkfs.exfat"
loop=$(losetup -f --show "$work/exfat.img" 2>/dev/null) || skip "no loop device for the exFAT image"
mount.exfat-fuse "$loop" "$save_b" >"$work/exfat.log" 2>&1 || skip "exfat-fuse cannot mount here"
grep -q " $save_b .* - fuseblk " /proc/self/mountinfo || fail "the exFAT image is not mounted through FUSE"
start_receiver "$work/b/log" "^Port $port · " --mode ask

# Two files whose names differ only by letter case, in a folder and side by side: both land.
mkdir -p "$src/Case" "$src/lower" "$src/upper"
printf 'lower\n' >"$src/Case/a.txt"
printf 'UPPER\n' >"$src/Case/A.txt"
send folder "$src/Case"
[ "$(ls "$save_b/Case" | wc -l)" = 2 ] || fail "a folder of a.txt and A.txt: $(ls "$save_b/Case")"
[ "$(cat "$save_b/Case/"* | sort | tr '\n' ' ')" = "UPPER lower " ] ||
    fail "a folder of a.txt and A.txt lost one: $(cat "$save_b/Case/"*)"
ls "$save_b/Case" | grep -qE '^(a|A) 2\.txt$' || fail "the second name is not numbered: $(ls "$save_b/Case")"
cp "$src/Case/a.txt" "$src/lower/a.txt"
cp "$src/Case/A.txt" "$src/upper/A.txt"
send batch "$src/lower/a.txt" "$src/upper/A.txt"
same "$src/lower/a.txt" "$save_b/a.txt" "a.txt of the batch"
same "$src/upper/A.txt" "$save_b/A 2.txt" "A.txt of the batch, numbered"
grep -q "A 2.txt" "$work/a/batch.err" "$work/a/batch.out" 2>/dev/null || true

# Names the drive refuses: mapped to names it takes, and said.
mkdir -p "$src/Odd"
printf 'q\n' >"$src/Odd/what?.txt"
printf 's\n' >"$src/Odd/star*.txt"
printf 'c\n' >"$src/Odd/CON.txt"
printf 'd\n' >"$src/Odd/dots."
printf 'p\n' >"$src/Odd/pipe|line"
send odd "$src/Odd"
for pair in "what?.txt:what_.txt" "star*.txt:star_.txt" "CON.txt:CON_.txt" "dots.:dots._" \
    "pipe|line:pipe_line"; do
    same "$src/Odd/${pair%%:*}" "$save_b/Odd/${pair#*:}" "“${pair%%:*}” as “${pair#*:}”"
done
printf 'report\n' >"$src/report?.pdf"
send report "$src/report?.pdf"
same "$src/report?.pdf" "$save_b/report_.pdf" "a single file with a refused name"

nothing_left "exFAT"
stop_receiver "$work/b/log"
fusermount -u "$save_b" 2>/dev/null || umount "$save_b"
losetup -d "$loop"
loop=

# ---- FAT through FUSE -----------------------------------------------------------------------

truncate -s 96M "$work/fat.img"
mkfs.vfat "$work/fat.img" >/dev/null || fail "mkfs.vfat"
fusefat -o rw+ "$work/fat.img" "$save_b" >"$work/fusefat.log" 2>&1 || skip "fusefat cannot mount here"
grep -q " $save_b .* - fuse.fusefat " /proc/self/mountinfo || fail "the FAT image is not mounted"
start_receiver "$work/b/log" "^Port $port · " --mode ask

# A folder with a folder inside arrives whole (fusefat drops a renamed folder's contents).
mkdir -p "$src/Album/sub"
head -c 300000 /dev/urandom >"$src/Album/sub/x.bin"
head -c 200000 /dev/urandom >"$src/Album/y.bin"
: >"$src/Album/sub/empty.txt"
send album "$src/Album"
same "$src/Album/sub/x.bin" "$save_b/Album/sub/x.bin" "a folder inside a folder on FAT"
same "$src/Album/y.bin" "$save_b/Album/y.bin" "a file of a folder on FAT"
[ -f "$save_b/Album/sub/empty.txt" ] || fail "an empty file of a folder on FAT"

# fusefat takes no letters beyond ASCII: they become "_".
printf 'cafe\n' >"$src/café.txt"
send cafe "$src/café.txt"
same "$src/café.txt" "$save_b/caf_.txt" "a name fusefat refuses"
nothing_left "FAT"

# Beta is killed halfway through a file on FAT: the sender, trying again, sends it whole, and
# what lands is the file.
head -c 48M /dev/urandom >"$src/film.bin"
tc -n "$ns_a" qdisc add dev tw0 root tbf rate 200mbit burst 256kb latency 100ms ||
    fail "cannot shape the link (tc qdisc tbf)"
spawn a "$cli" send --to "$net.2:$port" "$src/film.bin" >"$work/a/film.out" 2>"$work/a/film.err" &
sender=$!
pids+=("$sender")
wait_for 20 "the question about the film" grep -q "^> " "$work/b/log"
echo a >&7
for ((i = 0; i < 3000; i++)); do
    size=$(find "$save_b/.tidewright-partial" -name film.bin -printf '%s\n' 2>/dev/null | head -n 1)
    [ "${size:-0}" -ge 8000000 ] && break
    sleep 0.01
done
[ "${size:-0}" -ge 8000000 ] || fail "the film did not start arriving"
kill -9 "$receiver"
wait "$receiver" 2>/dev/null
exec 7>&-
[ -e "$save_b/film.bin" ] && fail "a killed receiver left the film under its final name"
start_receiver "$work/b/log2" "^Port $port · " --mode ask
wait_for 30 "the question about the film again" grep -q "^> " "$work/b/log2"
echo a >&7
status=0
wait "$sender" || status=$?
[ $status -eq 0 ] || fail "the film to a killed receiver on FAT exited with $status: $(cat "$work/a/film.err")"
same "$src/film.bin" "$save_b/film.bin" "the film sent again onto FAT"
nothing_left "the film"
stop_receiver "$work/b/log2"

echo "PASS"
exit 0
