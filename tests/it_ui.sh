#!/usr/bin/env bash
# The window's tests on a real X server (Xvfb, Mesa): the QML pages on a real model, and the
# screenshots of every page under build/screenshots/. Offscreen rendering draws no elevated
# Material items, so these need a display. Exit 77 (skipped) where no Xvfb is installed.
set -euo pipefail
build="${1:-${TW_BUILD_DIR:-build}}"
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is not installed"
  exit 77
fi
export QT_QPA_PLATFORM=xcb
export TW_SOURCE_DIR="${TW_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}"
export TW_SCREENSHOT_DIR="${TW_SCREENSHOT_DIR:-$build/screenshots}"
unset TW_UI_OFFSCREEN
# Under the sanitizer run, leak checks stay off for these two X11 programs only: Mesa's drivers
# are unloaded before the report, so their process-lifetime allocations show up as leaks of an
# "unknown module" that no suppression can name. Memory errors are still reported, and the same
# window code runs with leak checks in tst_ui_display and tst_ui_desktop.
if [ -n "${TW_SANITIZER_RUN:-}" ]; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
fi
status=0
for test in tst_ui_panel tst_ui_shots tst_ui_localsend; do
  bin="$build/tests/$test"
  [ -x "$bin" ] || { echo "missing $bin"; status=1; continue; }
  # -a picks a free display number, so parallel runs do not meet.
  xvfb-run -a -s "-screen 0 1600x1200x24" "$bin" || status=1
done
# The popups and switches once more under Qt Quick's software renderer, the one a machine
# without a graphics processor draws with.
if [ -x "$build/tests/tst_ui_shots" ]; then
  QT_QUICK_BACKEND=software xvfb-run -a -s "-screen 0 1600x1200x24" \
    "$build/tests/tst_ui_shots" popups || status=1
fi
exit $status
