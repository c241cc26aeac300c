#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those already present.
# Usage: scripts/deps.sh [build|test|bench|all]   (default: all)
set -euo pipefail

build_pkgs=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  libgl-dev libssl-dev libavahi-client-dev
  qml6-module-qtqml qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-dialogs
  qml6-module-qtqml-workerscript qml6-module-qtcore qml6-module-qt-labs-platform
  qml6-module-qtquick-shapes qml6-module-qt-labs-folderlistmodel
  fonts-wqy-microhei fonts-tlwg-loma-otf fonts-dejavu-core
)
# Everything a test uses, so that on a fresh system none is skipped for want of a package
# (scripts/check-fresh-test shows it): x11-utils' xwininfo and python3 for the hidden start,
# avahi-utils' avahi-browse for two network cards, systemd's systemd-analyze for the user
# service, exFAT (made with mkfs.exfat, mounted with mount.exfat-fuse) and debootstrap for the
# save folder's file systems and a fresh system.
test_pkgs=(
  openssl avahi-daemon avahi-utils dbus-daemon util-linux iproute2 xvfb xauth x11-utils
  qml6-module-qttest procps socat python3 systemd
  clang libclang-rt-14-dev
  desktop-file-utils appstream dpkg-dev file clang-format git lintian
  dosfstools fusefat fuse3 exfat-fuse exfatprogs debootstrap
)

# Only the benchmark's baselines (an OpenSSH server it starts itself, scp and rsync) and its
# profile (perf).
bench_pkgs=(openssh-server openssh-client rsync python3 linux-perf)

want=("${build_pkgs[@]}")
case "${1:-all}" in
  build) ;;
  test) want+=("${test_pkgs[@]}") ;;
  bench|all) want+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  *) echo "usage: $0 [build|test|bench|all]" >&2; exit 2 ;;
esac

# A third-party LocalSend peer for the tests (npm package "localsend", a command line that sends
# and receives), installed into the project's own .peers/ folder, never globally. It needs
# Node.js 20 or newer; without it the test that uses it says so and skips.
install_localsend_peer() {
  local root dir major
  root="$(cd "$(dirname "$0")/.." && pwd)"
  dir="$root/.peers/localsend"
  command -v node >/dev/null && command -v npm >/dev/null || return 0
  major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
  [ "$major" -ge 20 ] || { echo "Node.js $major is too old for the LocalSend test peer"; return 0; }
  [ -x "$dir/node_modules/.bin/localsend" ] && return 0
  echo "Installing the LocalSend test peer into $dir"
  mkdir -p "$dir"
  npm install --prefix "$dir" --no-audit --no-fund --loglevel=error localsend@0.1.2 ||
    echo "The LocalSend test peer could not be installed; its test will skip"
}
case "${1:-all}" in
  test|bench|all) install_localsend_peer ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# avahi-daemon's package scripts try to start the daemon; keep that from happening
# so that installing never announces anything on the machine's network.
policy_added=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod +x /usr/sbin/policy-rc.d
  policy_added=1
fi
trap '[ $policy_added -eq 1 ] && $sudo rm -f /usr/sbin/policy-rc.d' EXIT
$sudo apt-get update -qq || true
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
