#!/usr/bin/env bash
# The Debian package: built with cpack from the build folder, with the two programs, the desktop
# entry, the icon in the hicolor sizes and the AppStream metainfo, dependencies read from the
# binaries; the desktop entry and the metainfo validate. Skipped in the sanitizer run.
set -euo pipefail
build="${1:-${TW_BUILD_DIR:-build}}"
src="${TW_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}"
if [ -n "${TW_SANITIZER_RUN:-}" ]; then
  echo "skipped in the sanitizer run"
  exit 77
fi
for tool in cpack dpkg-deb desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh test)"; exit 1; }
done

desktop-file-validate "$src/packaging/tidewright.desktop"
appstreamcli validate --no-net "$src/packaging/org.tidewright.Tidewright.metainfo.xml"

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# A package of its own, out of the way of anything else the build folder holds.
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
deb="$(ls "$out"/tidewright_*_amd64.deb "$out"/tidewright_*.deb 2>/dev/null | head -1)"
[ -n "$deb" ] || { echo "no package was made"; cat "$out/cpack.log"; exit 1; }

status=0
files="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for want in ./usr/bin/tidewright ./usr/bin/tidewright-cli \
  ./usr/share/applications/tidewright.desktop \
  ./usr/share/metainfo/org.tidewright.Tidewright.metainfo.xml \
  ./usr/share/icons/hicolor/scalable/apps/tidewright.svg; do
  grep -qx "$want" <<<"$files" || { echo "missing from the package: $want"; status=1; }
done
for size in 16 22 24 32 48 64 128 256 512; do
  want="./usr/share/icons/hicolor/${size}x${size}/apps/tidewright.png"
  grep -qx "$want" <<<"$files" || { echo "missing from the package: $want"; status=1; }
done
# Nothing outside /usr.
if grep -v '^\./usr/\|^\./$' <<<"$files" | grep -q .; then
  echo "files outside /usr:"; grep -v '^\./usr/\|^\./$' <<<"$files"; status=1
fi

depends="$(dpkg-deb -f "$deb" Depends)"
for want in libqt6core6 libqt6quick6 libqt6network6 libssl3 libavahi-client3 \
  qml6-module-qtquick-controls; do
  grep -q "\b$want\b" <<<"$depends" || { echo "not among the dependencies: $want"; status=1; }
done
[ "$(dpkg-deb -f "$deb" Package)" = tidewright ] || { echo "package name"; status=1; }

# The command line in the package needs no Qt Gui, Qml or Quick.
mkdir "$out/root"
dpkg-deb -x "$deb" "$out/root"
if ldd "$out/root/usr/bin/tidewright-cli" | grep -Eq 'libQt6(Gui|Qml|Quick)'; then
  echo "tidewright-cli links a Qt Gui library"; status=1
fi
[ $status -eq 0 ] && echo "package ok: $(basename "$deb")"
exit $status
