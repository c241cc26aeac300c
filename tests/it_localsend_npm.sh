#!/bin/bash
# Our LocalSend side against a third-party implementation (the npm package "localsend", which
# scripts/deps.sh installs into .peers/ where Node.js 20 or newer is present), inside a network
# namespace of its own with the loopback as its only interface: its scans and announcements reach
# nothing else. Exits 77 (skipped), saying why, without Node.js 20+, the peer or namespaces.
#
#   it_localsend_npm.sh BUILD_DIR        (or TW_BUILD_DIR in the environment)

set -u
build=${1:-${TW_BUILD_DIR:-}}
source_dir=${TW_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
test_bin=$build/tests/tst_localsend_npm
cli=${TW_LOCALSEND_CLI:-$source_dir/.peers/localsend/node_modules/.bin/localsend}
[ -x "$test_bin" ] || { echo "no $test_bin"; exit 1; }
if ! command -v node >/dev/null; then echo "skipped: no Node.js here"; exit 77; fi
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then echo "skipped: Node.js $major, the peer needs 20 or newer"; exit 77; fi
if [ ! -x "$cli" ]; then echo "skipped: the npm LocalSend peer is not installed (scripts/deps.sh test)"; exit 77; fi
unshare -rn true 2>/dev/null || { echo "skipped: cannot make a network namespace here"; exit 77; }
export TW_LOCALSEND_CLI=$cli
exec unshare -rn sh -c '
  ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 77
  TW_LOCALSEND_NETNS=1 QT_QPA_PLATFORM=offscreen exec "$0"' "$test_bin"
