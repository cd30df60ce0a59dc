#!/bin/bash
# Runs a command with an X display: the current one if there is one, otherwise a private
# Xvfb with the openbox window manager (which gives windows keyboard focus), both stopped
# afterwards. Fails at once, with the server's or window manager's log, when either does not
# come up, rather than letting every UI test time out on a display that is not there.
set -euo pipefail
if [ -n "${DISPLAY:-}" ] && [ -z "${OSTREL_FRESH_DISPLAY:-}" ]; then
  exec "$@"
fi

logs="$(mktemp -d /tmp/ostrel-display.XXXXXX)"
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$logs"
}
trap cleanup EXIT

fail() {
  echo "with-display.sh: $1" >&2
  cat "$2" >&2 || true
  exit 1
}

# Xvfb picks a free display itself and writes its number to the pipe once it accepts clients.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1600x1200x24 -nolisten tcp >"$logs/xvfb.log" 2>&1 &
xvfb_pid=$!
number=""
read -r -t 10 -u "$display_fd" number || true
exec {display_fd}>&-
[ -n "$number" ] && kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start" "$logs/xvfb.log"
export DISPLAY=":$number"

openbox >"$logs/openbox.log" 2>&1 &
wm_pid=$!
# The window manager is ready once it has claimed the root window.
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  kill -0 "$wm_pid" 2>/dev/null || fail "openbox exited" "$logs/openbox.log"
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" ||
  fail "openbox did not claim the display within 10 s" "$logs/openbox.log"
"$@"
