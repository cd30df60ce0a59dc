#!/bin/bash
# Builds Ostrel and runs every test: the normal build under a virtual display, the engine
# under ThreadSanitizer and under AddressSanitizer with UBSan, the dialog's UI tests under
# AddressSanitizer with UBSan (sanitizer builds keep assert() on), and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
jobs="$(nproc)"
started=$SECONDS
stage() { echo "== $1 (at $((SECONDS - started)) s)"; }

stage "build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR=ON -DOSTREL_BUILD_TESTS=ON
cmake --build build -j"$jobs"
# Tests that share a display, or time real packets, say so (RESOURCE_LOCK, RUN_SERIAL); the
# rest run two at a time.
OSTREL_FRESH_DISPLAY=1 scripts/with-display.sh ctest --test-dir build --output-on-failure \
  -j"$jobs"

# Each sanitizer build compiles the engine once for its engine tests and the dialog's.
stage "engine and the measurement UI test under ThreadSanitizer"
cmake -S . -B build-tsan -DOSTREL_SANITIZE=thread
cmake --build build-tsan -j"$jobs" --target engine_tests ui_measure_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -L engine
OSTREL_FRESH_DISPLAY=1 scripts/with-display.sh \
  ctest --test-dir build-tsan --output-on-failure -R '^UiMainDialog$'

stage "AddressSanitizer with UBSan: the build, then the engine's tests"
cmake -S . -B build-asan -DOSTREL_SANITIZE=address
cmake --build build-asan -j"$jobs" --target engine_tests dialog_close_check ui_tests \
  ui_measure_tests Ostrel
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
  ctest --test-dir build-asan --output-on-failure -L engine

stage "closing the dialog during measurements under AddressSanitizer"
OSTREL_FRESH_DISPLAY=1 scripts/with-display.sh \
  ctest --test-dir build-asan --output-on-failure -R '^EmuDialogClose$'

stage "the dialog's UI tests under AddressSanitizer and UBSan, assertions on"
# The toolkit keeps caches for the life of the process; lsan.supp names them.
OSTREL_FRESH_DISPLAY=1 scripts/with-display.sh env \
  LSAN_OPTIONS="suppressions=$PWD/tests/emu/lsan.supp print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
  ctest --test-dir build-asan --output-on-failure -R '^Ui'

if [ -x tests/fuzz/run.sh ]; then
  stage "fuzzing, briefly"
  tests/fuzz/run.sh "${OSTREL_FUZZ_SECONDS:-30}"
fi
stage "all tests passed"
