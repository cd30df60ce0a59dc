#!/bin/bash
# Builds Ostrel and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target Ostrel
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Ostrel is a desktop program and no display was found (DISPLAY is not set)." >&2
  echo "Run it from a desktop session, or on a virtual display:" >&2
  echo "  scripts/with-display.sh build/ui/Ostrel" >&2
  exit 1
fi
exec build/ui/Ostrel "$@"
