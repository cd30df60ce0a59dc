#!/bin/bash
# The accuracy benchmark: Ostrel's estimate against the ideal figure of its estimator on
# emulated links, beside the same formula on the system ping's times. Prints a Markdown
# table. Needs root (network namespaces, TUN devices) and iputils-ping; takes about 20
# minutes with the default settings. Arguments go to ostrel_accuracy, e.g.
#   bench/accuracy.sh --links 1000 --counts 5 --repeats 3
set -euo pipefail
cd "$(dirname "$0")/.."
build="${OSTREL_BENCH_BUILD:-build-emu}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target ostrel_accuracy >/dev/null
exec "$build/bench/ostrel_accuracy" "$@"
