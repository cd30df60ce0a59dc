#!/bin/bash
# The dialog under a Wayland compositor: weston with its X11 backend on the X display that
# scripts/with-display.sh gives, the UI test binary's Wayland suite with GDK's Wayland backend.
# Fails when the suite fails or GTK prints a warning or critical. Then the program itself:
# the app id its window gives the compositor is the desktop entry's name, by which the desktop
# finds the entry's name and icon for the window.
#   wayland_smoke.sh UI_TEST_BINARY OSTREL_BINARY DESKTOP_ENTRY
# Exits 77 (skipped) without weston.
set -uo pipefail
usage="usage: wayland_smoke.sh UI_TEST_BINARY OSTREL_BINARY DESKTOP_ENTRY"
binary=${1:?$usage}
program=${2:?$usage}
desktop_entry=${3:?$usage}
# The app id the program's window gives weston, as libwayland-client logs the request; waits up
# to 10 s for it, then ends the program.
window_app_id() {
  XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=$socket GDK_BACKEND=wayland WAYLAND_DEBUG=client \
    XDG_CONFIG_HOME=$runtime "$program" 2>"$runtime/program.log" &
  local pid=$!
  for _ in $(seq 1 100); do
    grep -q 'set_app_id(' "$runtime/program.log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  sed -n 's/.*xdg_toplevel@[0-9]*\.set_app_id("\(.*\)").*/\1/p' "$runtime/program.log" | head -n 1
}
command -v weston >/dev/null || { echo "weston is not installed"; exit 77; }
[ -n "${DISPLAY:-}" ] || { echo "needs an X display for weston's X11 backend"; exit 1; }

runtime=$(mktemp -d /tmp/ostrel-wayland-XXXXXX)
chmod 700 "$runtime"
socket=ostrel-$$
XDG_RUNTIME_DIR=$runtime weston --backend=x11-backend.so --socket="$socket" --idle-time=0 \
  --width=1024 --height=768 >"$runtime/weston.log" 2>&1 &
weston_pid=$!
cleanup() {
  kill "$weston_pid" 2>/dev/null
  wait "$weston_pid" 2>/dev/null
  rm -rf "$runtime"
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  [ -S "$runtime/$socket" ] && break
  kill -0 "$weston_pid" 2>/dev/null || break
  sleep 0.1
done
[ -S "$runtime/$socket" ] || { echo "weston did not start:"; cat "$runtime/weston.log"; exit 1; }

XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=$socket GDK_BACKEND=wayland \
  "$binary" --gtest_filter='Wayland.*' >"$runtime/test.log" 2>&1
status=$?
cat "$runtime/test.log"
if grep -qE "Gtk-(WARNING|CRITICAL)|GLib-GObject-(WARNING|CRITICAL)" "$runtime/test.log"; then
  echo "FAIL: GTK printed a warning under Wayland"
  exit 1
fi
# Every test of the suite ran and passed: none skipped.
if ! grep -qE "^\[  PASSED  \] [0-9]+ tests?\." "$runtime/test.log" ||
  grep -qE "^\[  (SKIPPED|FAILED)" "$runtime/test.log"; then
  echo "FAIL: the Wayland tests did not all pass"
  exit 1
fi
[ "$status" -eq 0 ] || exit "$status"

app_id=$(window_app_id)
expected=$(basename "$desktop_entry" .desktop)
echo "window app id: '$app_id', desktop entry: $expected.desktop"
if [ "$app_id" != "$expected" ]; then
  echo "FAIL: the window's app id is not the desktop entry's name"
  exit 1
fi
exit 0
