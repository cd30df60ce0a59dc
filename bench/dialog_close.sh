#!/bin/bash
# Closing the dialog during a measurement 50 times in a row, in a build with
# AddressSanitizer (and its leak check at exit), under a private X display. Fails on a
# crash, a leak, a thread that outlives its dialog, or a process that does not exit within
# its time limit. About 4 minutes plus the build.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${OSTREL_BENCH_ASAN_BUILD:-build-emu-asan}"
cmake -S . -B "$build" -DOSTREL_SANITIZE=address >/dev/null
cmake --build "$build" -j2 --target dialog_close_check >/dev/null
export OSTREL_EMU_LONG=1
export ASAN_OPTIONS="detect_leaks=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/emu/lsan.supp"
status=0
OSTREL_FRESH_DISPLAY=1 timeout --kill-after=10 600 \
  scripts/with-display.sh "$build/tests/emu/dialog_close_check" || status=$?
case $status in
  0) echo "dialog closing: the process exited cleanly (no crash, no leak reported)" ;;
  124|137) echo "dialog closing: the process did not exit within 600 s" ;;
  *) echo "dialog closing: the process failed with status $status" ;;
esac
exit $status
