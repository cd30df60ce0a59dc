#!/bin/bash
# The endurance check in its long form: 200 measurements in a row in one process through
# the engine and the real ICMP socket (an emulated 1000 kbit/s link as root, the machine's
# loopback otherwise); resident memory after 200 against after 10, open descriptors.
# About 7 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${OSTREL_BENCH_BUILD:-build-emu}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target emu_tests >/dev/null
OSTREL_EMU_LONG=1 exec "$build/tests/emu/emu_tests" \
  --gtest_filter='Endurance.MeasurementsInARowKeepMemoryAndDescriptors'
