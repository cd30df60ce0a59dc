#!/bin/bash
# The hostile-network check in its long form: 3 rounds of 20 probes per size through an
# emulated 500 kbit/s link while the far side sends 1000 stray ICMP datagrams per second,
# each beside a clean run. Prints the figures of every round. Needs root. About 3 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${OSTREL_BENCH_BUILD:-build-emu}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target emu_tests >/dev/null
OSTREL_EMU_LONG=1 exec "$build/tests/emu/emu_tests" --gtest_filter='*StrayDatagramsChangeNothing'
