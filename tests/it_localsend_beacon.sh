#!/bin/bash
# LocalSend's multicast discovery between two beacons, inside a network namespace of its own
# whose loopback is the only interface (multicast switched on there): nothing reaches a real
# network. Exits 77 (skipped) where user and network namespaces cannot be made.
#
#   it_localsend_beacon.sh BUILD_DIR        (or TW_BUILD_DIR in the environment)

set -u
build=${1:-${TW_BUILD_DIR:-}}
test_bin=$build/tests/tst_localsend_beacon
[ -x "$test_bin" ] || { echo "no $test_bin"; exit 1; }
command -v unshare >/dev/null && command -v ip >/dev/null || { echo "needs unshare and ip"; exit 77; }
unshare -rn true 2>/dev/null || { echo "cannot make a network namespace here"; exit 77; }
exec unshare -rn sh -c '
  ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 77
  TW_LOCALSEND_NETNS=1 QT_QPA_PLATFORM=offscreen exec "$0"' "$test_bin"
