#!/usr/bin/env bash
# The Debian package: built with cpack from the build folder, with the two programs, the desktop
# entry, the icon in the hicolor sizes, the AppStream metainfo, the file managers' entries, the
# user service, the firewall profiles, the manual pages, the completions, the licence and the
# changelog; dependencies read from the binaries. lintian finds no error and no warning in it;
# the desktop entries, the metainfo and the service validate; the only file outside /usr is the
# ufw profile, a configuration file of the package. The service's command line, run as the
# service runs it, receives until it is stopped. Skipped in the sanitizer run.
set -euo pipefail
build="${1:-${TW_BUILD_DIR:-build}}"
src="${TW_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}"
if [ -n "${TW_SANITIZER_RUN:-}" ]; then
  echo "skipped in the sanitizer run"
  exit 77
fi
for tool in cpack dpkg-deb desktop-file-validate appstreamcli lintian; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh test)"; exit 1; }
done

desktop-file-validate "$src/packaging/tidewright.desktop"
desktop-file-validate "$src/packaging/filemanagers/tidewright-thunar.desktop"
# Clean but for notes (pedantic, info).
metainfo="$(appstreamcli validate --no-net "$src/packaging/org.tidewright.Tidewright.metainfo.xml" 2>&1)" ||
  { echo "$metainfo"; exit 1; }
if grep -Eq '^[EW]: ' <<<"$metainfo"; then echo "$metainfo"; exit 1; fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# A package of its own, out of the way of anything else the build folder holds.
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
deb="$(ls "$out"/tidewright_*_amd64.deb "$out"/tidewright_*.deb 2>/dev/null | head -1)"
[ -n "$deb" ] || { echo "no package was made"; cat "$out/cpack.log"; exit 1; }

status=0
listing="$(dpkg-deb -c "$deb")"
files="$(awk '{print $6}' <<<"$listing")"
for want in ./usr/bin/tidewright ./usr/bin/tidewright-cli \
  ./usr/share/applications/tidewright.desktop \
  ./usr/share/metainfo/org.tidewright.Tidewright.metainfo.xml \
  ./usr/share/icons/hicolor/scalable/apps/tidewright.svg \
  ./usr/share/kio/servicemenus/tidewright-send.desktop \
  ./usr/share/nemo/actions/tidewright.nemo_action \
  ./usr/share/Thunar/sendto/tidewright.desktop \
  ./usr/share/nautilus-python/extensions/tidewright.py \
  ./usr/lib/systemd/user/tidewright-receive.service \
  ./usr/lib/firewalld/services/tidewright.xml \
  ./etc/ufw/applications.d/tidewright \
  ./usr/share/man/man1/tidewright.1.gz ./usr/share/man/man1/tidewright-cli.1.gz \
  ./usr/share/doc/tidewright/copyright ./usr/share/doc/tidewright/changelog.gz \
  ./usr/share/bash-completion/completions/tidewright-cli \
  ./usr/share/zsh/vendor-completions/_tidewright-cli \
  ./usr/share/fish/vendor_completions.d/tidewright-cli.fish; do
  grep -qx "$want" <<<"$files" || { echo "missing from the package: $want"; status=1; }
done
for size in 16 22 24 32 48 64 128 256 512; do
  want="./usr/share/icons/hicolor/${size}x${size}/apps/tidewright.png"
  grep -qx "$want" <<<"$files" || { echo "missing from the package: $want"; status=1; }
done
# Nothing outside /usr but the ufw profile (ufw reads only /etc), which is a configuration file.
outside="$(grep -v '^\./usr/\|^\./$' <<<"$files" |
  grep -vx '\./etc/\|\./etc/ufw/\|\./etc/ufw/applications\.d/\|\./etc/ufw/applications\.d/tidewright' || true)"
[ -z "$outside" ] || { echo "files outside /usr:"; echo "$outside"; status=1; }
[ "$(dpkg-deb -I "$deb" conffiles 2>/dev/null)" = /etc/ufw/applications.d/tidewright ] ||
  { echo "the ufw profile is not the package's one configuration file"; status=1; }
# Dolphin runs a service menu that is executable or owned by root, as the package's files are.
grep -Eq '^-rw-r--r-- root/root .* \./usr/share/kio/servicemenus/tidewright-send\.desktop$' \
  <<<"$listing" || { echo "the Dolphin service menu is not root's"; status=1; }

# lintian: no error, no warning.
lintian --tag-display-limit 0 "$deb" >"$out/lintian.log" 2>&1 || true
if grep -Eq '^[EW]: ' "$out/lintian.log"; then
  echo "lintian:"; cat "$out/lintian.log"; status=1
fi

depends="$(dpkg-deb -f "$deb" Depends)"
for want in libqt6core6 libqt6quick6 libqt6network6 libssl3 libavahi-client3 \
  qml6-module-qtquick-controls qml6-module-qt-labs-folderlistmodel; do
  grep -q "\b$want\b" <<<"$depends" || { echo "not among the dependencies: $want"; status=1; }
done
[ "$(dpkg-deb -f "$deb" Package)" = tidewright ] || { echo "package name"; status=1; }

# The command line in the package needs no Qt Gui, Qml or Quick.
mkdir "$out/root"
dpkg-deb -x "$deb" "$out/root"
if ldd "$out/root/usr/bin/tidewright-cli" | grep -Eq 'libQt6(Gui|Qml|Quick)'; then
  echo "tidewright-cli links a Qt Gui library"; status=1
fi
# The completions and the manual page know every command and option that tidewright-cli's help
# names.
comp="$out/root/usr/share"
man_cli="$(zcat "$comp/man/man1/tidewright-cli.1.gz" | sed 's/\\-/-/g')"
for command in devices send receive info; do
  for file in "$comp/bash-completion/completions/tidewright-cli" \
    "$comp/zsh/vendor-completions/_tidewright-cli" "$comp/fish/vendor_completions.d/tidewright-cli.fish"; do
    grep -qw -- "$command" "$file" || { echo "$(basename "$file") lacks $command"; status=1; }
  done
  grep -q "^\.B.* $command" <<<"$man_cli" || { echo "tidewright-cli(1) lacks $command"; status=1; }
  for option in $("$build/tidewright-cli" "$command" --help | grep -o -- '--[a-z]\+' | sort -u); do
    grep -q -- "$option\b" "$comp/bash-completion/completions/tidewright-cli" ||
      { echo "the bash completion lacks $command $option"; status=1; }
    grep -q -- "$option\b" "$comp/zsh/vendor-completions/_tidewright-cli" ||
      { echo "the zsh completion lacks $command $option"; status=1; }
    grep -q -- "from $command' -l ${option#--}\b" "$comp/fish/vendor_completions.d/tidewright-cli.fish" ||
      [ "$option" = --help ] || { echo "the fish completion lacks $command $option"; status=1; }
    grep -q -- "$option\b" <<<"$man_cli" || { echo "tidewright-cli(1) lacks $option"; status=1; }
  done
done

# The user service: it verifies, and its command line (with the built tidewright-cli) receives
# until it is stopped, in a HOME of its own.
unit="$out/root/usr/lib/systemd/user/tidewright-receive.service"
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$out/unit" "$out/runtime" && chmod 700 "$out/runtime"
  sed "s|/usr/bin/tidewright-cli|$out/root/usr/bin/tidewright-cli|" "$unit" \
    >"$out/unit/tidewright-receive.service"
  XDG_RUNTIME_DIR="$out/runtime" systemd-analyze verify --man=no "$out/unit/tidewright-receive.service" \
    >"$out/verify.log" 2>&1 || { echo "the user service does not verify:"; cat "$out/verify.log"; status=1; }
else
  echo "SKIP: the user service is not verified: systemd-analyze is not installed (systemd)"
fi
exec_start="$(sed -n 's|^ExecStart=/usr/bin/tidewright-cli ||p' "$unit")"
[ -n "$exec_start" ] || { echo "the user service does not run tidewright-cli"; status=1; }
home="$out/home"
mkdir -p "$home/config/Tidewright" "$home/data" "$home/cache"
port=$((46000 + $$ % 2000))
printf '[General]\ndeviceName=Service\nlang=en\nport=%s\n' "$port" >"$home/config/Tidewright/Tidewright.conf"
# In a network of its own where the system allows one (loopback only), and kept off the system's
# DNS-SD daemon, so that nothing is announced on the machine's network.
isolate=()
if unshare -rn true 2>/dev/null; then isolate=(unshare -rn); fi
# shellcheck disable=SC2086  # the unit's arguments, split as systemd splits these plain words
HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$out/runtime" DBUS_SESSION_BUS_ADDRESS=disabled: \
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$out/no-bus" \
  "${isolate[@]}" "$build/tidewright-cli" $exec_start >"$out/service.out" 2>"$out/service.err" </dev/null &
service=$!
for _ in $(seq 100); do
  grep -q "^Port $port " "$out/service.out" 2>/dev/null && break
  kill -0 $service 2>/dev/null || break
  sleep 0.1
done
if grep -q "^Port $port " "$out/service.out" && grep -q "^Receiving files: Known only$" "$out/service.out"; then
  kill -TERM $service
  wait $service || { echo "the service's command exited $? when stopped"; status=1; }
  grep -q '^receiveMode=known$' "$home/config/Tidewright/Tidewright.conf" ||
    { echo "the service did not keep its mode"; status=1; }
else
  kill -TERM $service 2>/dev/null || true
  wait $service 2>/dev/null || true
  echo "the service's command did not start receiving:"; cat "$out/service.out" "$out/service.err"
  status=1
fi

[ $status -eq 0 ] && echo "package ok: $(basename "$deb")"
exit $status
