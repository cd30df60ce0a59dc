#!/bin/bash
# Builds Ostrel (the dialog and ostrel-cli, everything `cmake --install build` installs) and
# starts the dialog; arguments go to it (scripts/run.sh HOST fills in the host box).
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of compile jobs (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_TESTS=OFF >/dev/null
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} cmake --build build
cat <<EOF

Built:
  build/ui/Ostrel      the dialog (build/ui/Ostrel HOST fills in the host; --help)
  build/ostrel-cli     the same measurement in a terminal (build/ostrel-cli -n 1 127.0.0.1)
Install both: sudo cmake --install build   (docs/install.md)
EOF
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display to open the dialog on; on a virtual one:" \
    "scripts/install-deps.sh --virtual-display && xvfb-run -a build/ui/Ostrel" >&2
  exit 1
fi
echo "Starting build/ui/Ostrel"
exec build/ui/Ostrel "$@"
