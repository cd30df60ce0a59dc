#!/bin/bash
# Runs a command with an X display: the current one if there is one, otherwise a private
# Xvfb with the openbox window manager (which gives windows keyboard focus), both stopped
# afterwards.
set -euo pipefail
if [ -n "${DISPLAY:-}" ] && [ -z "${OSTREL_FRESH_DISPLAY:-}" ]; then
  exec "$@"
fi

for number in $(seq 90 140); do
  [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] || break
done
Xvfb ":$number" -screen 0 1600x1200x24 -nolisten tcp >/tmp/ostrel-xvfb-$number.log 2>&1 &
xvfb_pid=$!
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=":$number"
for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X$number" ] && break
  sleep 0.1
done
openbox >/tmp/ostrel-openbox-$number.log 2>&1 &
wm_pid=$!
# The window manager is ready once it has claimed the root window.
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
"$@"
