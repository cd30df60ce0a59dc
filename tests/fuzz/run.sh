#!/bin/sh
# Builds the libFuzzer targets with clang in build-fuzz and runs them side by side, each for
# DURATION_SECONDS.
# Usage: tests/fuzz/run.sh DURATION_SECONDS
# Each target keeps its corpus in build-fuzz/corpus/<target> (it grows from run to run) and
# writes crashing inputs to build-fuzz/artifacts/<target>/. Exits non-zero if any target
# found a crash.
set -u
if [ $# -ne 1 ] || ! [ "$1" -gt 0 ] 2>/dev/null; then
  echo "usage: $0 DURATION_SECONDS" >&2
  exit 2
fi
duration=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
build="$top/build-fuzz"
mkdir -p "$build"

cmake -S "$top" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_FUZZ=ON -DOSTREL_BUILD_UI=OFF -DOSTREL_BUILD_TESTS=ON >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; echo "configure failed" >&2; exit 1; }
targets_file="$build/fuzz_targets.txt"
[ -s "$targets_file" ] || { echo "no fuzz targets in $targets_file" >&2; exit 1; }

names=$(cut -d' ' -f1 "$targets_file")
# shellcheck disable=SC2086 # one word per target name
cmake --build "$build" -j"$(nproc)" --target $names || { echo "build failed" >&2; exit 1; }

# The targets run side by side, each for the whole duration; their reports follow in order.
while read -r name path; do
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  ( "$path" -max_total_time="$duration" -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$corpus" >"$build/$name.log" 2>&1
    echo $? >"$build/$name.status" ) &
done <"$targets_file"
wait

status=0
while read -r name path; do
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name/"
  log="$build/$name.log"
  result=$(cat "$build/$name.status" 2>/dev/null || echo 1)
  echo "== $name: ${duration}s"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "   executions: ${executions:-unknown}, corpus: $(ls "$corpus" | wc -l) inputs"
  crashes=$(ls "$artifacts" 2>/dev/null)
  if [ "$result" -ne 0 ] || [ -n "$crashes" ]; then
    status=1
    echo "   FOUND A PROBLEM (exit $result); log: $log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|broken promise|.*runtime error)' "$log" | head -n 10 | sed 's/^/   /'
    for crash in $crashes; do echo "   input: $artifacts$crash"; done
  else
    echo "   no crash"
  fi
done <"$targets_file"
exit $status
