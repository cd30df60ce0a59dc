#!/bin/bash
# The dialog under a Wayland compositor: weston with its X11 backend on the X display that
# scripts/with-display.sh gives, the UI test binary's Wayland suite with GDK's Wayland backend.
# Fails when the suite fails or GTK prints a warning or critical.
#   wayland_smoke.sh UI_TEST_BINARY
# Exits 77 (skipped) without weston.
set -uo pipefail
binary=${1:?usage: wayland_smoke.sh UI_TEST_BINARY}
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
exit "$status"
