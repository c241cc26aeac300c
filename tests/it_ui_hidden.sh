#!/usr/bin/env bash
# The app started --hidden, as at login, on a real X server (Xvfb): it receives with no window
# and without loading the window's QML (once the command line, receiving when it started, has
# ended); a second start shows its window. The window being
# released when closed to the status area and made again is tst_ui_appwindow's part.
# Exit 77 (skipped) where no Xvfb or xwininfo is installed.
set -euo pipefail
build="${1:-${TW_BUILD_DIR:-build}}"
build="$(cd "$build" && pwd)"
for tool in xvfb-run xwininfo ss python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; exit 77; }
done
# The rest runs on an X server of its own; -a picks a free display number, so parallel runs do
# not meet.
if [ -z "${TW_IT_DISPLAY_UP:-}" ]; then
  TW_IT_DISPLAY_UP=1 exec xvfb-run -a -s "-screen 0 1280x900x24" bash "$0" "$build"
fi
app="$build/tidewright"
cli="$build/tidewright-cli"
if [ ! -x "$app" ] || [ ! -x "$cli" ]; then
  echo "missing $app or $cli"
  exit 1
fi

root="$(mktemp -d /tmp/tw-it-hidden.XXXXXX)"
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$root/app.log" ] && sed 's/^/  app: /' "$root/app.log" >&2
  exit 1
}

# A user of its own: home, XDG folders and no session bus (no status area, no notifications).
# A command run as `"${as_app[@]}" COMMAND` (or as_sender) runs as that user.
as_user() {
  local who="$1"
  echo env HOME="$root/$who/home" XDG_CONFIG_HOME="$root/$who/config" \
    XDG_DATA_HOME="$root/$who/data" XDG_CACHE_HOME="$root/$who/cache" \
    XDG_RUNTIME_DIR="$root/$who/runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$root/no-bus" \
    LC_ALL=C.UTF-8
}
read -r -a as_app <<<"$(as_user app)"
read -r -a as_sender <<<"$(as_user sender)"
for who in app sender; do
  mkdir -p "$root/$who/home" "$root/$who/config/Tidewright" "$root/$who/data" "$root/$who/cache"
  mkdir -m 700 "$root/$who/runtime"
done
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
# "Known only" with the sender trusted: its files are taken without a question.
sender_key=$("${as_sender[@]}" "$cli" info | sed -n 's/^Key: //p' | tr -d ' ')
[ ${#sender_key} -eq 64 ] || fail "no key for the sender"
printf '[General]\nlang=en\nreceiveMode=known\ntrusted=%s\nport=%s\n' "$sender_key" "$port" \
  >"$root/app/config/Tidewright/Tidewright.conf"
inbox="$root/app/home/Downloads/Tidewright"
echo "hello" >"$root/a.txt"
echo "again" >"$root/Ünï b.txt"

# Waits up to $1 seconds (in tenths) for the command that follows.
wait_for() {
  local tenths=$(($1 * 10)); shift
  for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
listening() { ss -ltnH "sport = :$port" | grep -q .; }
# The app's window (of class "tidewright") on this X server: made at all, and mapped.
window_id() { xwininfo -root -tree | awk '/\("tidewright" "Tidewright"\)/ { print $1; exit }'; }
made() { [ -n "$(window_id)" ]; }
shown() { made && xwininfo -id "$(window_id)" | grep -q IsViewable; }
# Whether the app has loaded QML: the Material style's plugin comes in with the window's QML.
qml_loaded() { grep -q materialstyleplugin "/proc/$app_pid/maps"; }

# The command line receives first (as the background service does): the app started meanwhile
# does not receive as the same device, says why, and takes over once the command has ended.
"${as_app[@]}" "$cli" receive </dev/null >"$root/cli.log" 2>&1 &
cli_pid=$!
wait_for 20 listening || fail "tidewright-cli receive did not listen: $(cat "$root/cli.log")"
"${as_app[@]}" "$app" --hidden >"$root/app.log" 2>&1 &
app_pid=$!
wait_for 20 grep -q "systemctl --user stop tidewright-receive" "$root/app.log" ||
  fail "the app did not say that the command line receives"
kill -INT "$cli_pid"
wait "$cli_pid" || fail "tidewright-cli receive did not end cleanly: $(cat "$root/cli.log")"
wait_for 20 listening || fail "the hidden app did not start receiving on port $port"
sleep 0.5
made && fail "the app started --hidden made a window"
qml_loaded && fail "the app started --hidden loaded the window's QML"

"${as_sender[@]}" "$cli" send --to "127.0.0.1:$port" "$root/a.txt" >"$root/send.log" 2>&1 ||
  fail "the send to the hidden app failed: $(cat "$root/send.log")"
cmp -s "$root/a.txt" "$inbox/a.txt" || fail "the hidden app did not keep a.txt"
made && fail "receiving made a window"
qml_loaded && fail "receiving loaded the window's QML"

# A second start hands its file over and ends, as a file manager's "Send with Tidewright" starts
# it; the first shows its window.
"${as_app[@]}" timeout 10 "$app" --send "$root/Ünï b.txt" >"$root/second.log" 2>&1 ||
  fail "the second start did not hand over: $(cat "$root/second.log")"
wait_for 10 shown || fail "the second start did not bring up the window"
qml_loaded || fail "the window is up without its QML"
kill -0 "$app_pid" || fail "the app ended"

# With no copy running, the same command starts one, which shows its window and stays.
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
wait_for 10 eval '[ -z "$(window_id)" ]' || fail "the first copy's window stayed"
"${as_app[@]}" "$app" --send "$root/Ünï b.txt" >"$root/fresh.log" 2>&1 &
app_pid=$!
wait_for 20 shown || fail "a fresh start with --send showed no window: $(cat "$root/fresh.log")"
wait_for 20 listening || fail "a fresh start with --send does not receive"
kill -0 "$app_pid" || fail "the fresh copy ended"
echo "PASS"
