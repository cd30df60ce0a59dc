#!/bin/bash
# Takes the README's screenshot (docs/screenshot.png): the real dialog, with its window frame,
# after a measurement of 2 probes per size to 127.0.0.1, on a private Xvfb with openbox.
# Not a test. Needs a build, and root or a group in net.ipv4.ping_group_range.
#
#   tests/dist/take_screenshot.sh [BUILD_DIR [OUTPUT.png]]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
output=$(realpath -m "${2:-docs/screenshot.png}")
program=$(realpath "$build/ui/Ostrel")

scratch=$(mktemp -d /tmp/ostrel-screenshot-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# Client coordinates of the controls, from the dialog template as GTK lays it out: the count's
# [-] button and the host box. Two runs of 2 answered probes take about 4 s; 8 s is ample.
drive='
  set -euo pipefail
  XDG_CONFIG_HOME=$0 XDG_DATA_HOME=$0 "$1" &
  pid=$!
  window=""
  for _ in $(seq 1 100); do
    window=$(xdotool search --onlyvisible --pid "$pid" --name "^Ostrel\$" | head -n 1) || true
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "Ostrel showed no window" >&2; exit 1; }
  for _ in 1 2 3; do
    xdotool mousemove --window "$window" 416 73 click 1
    sleep 0.3
  done
  xdotool mousemove --window "$window" 150 73 click 1
  sleep 0.3
  xdotool type --delay 50 127.0.0.1
  xdotool key Return
  sleep 8
  xdotool mousemove 0 0
  import -frame -window "$window" "$2"
  kill "$pid"
'
OSTREL_FRESH_DISPLAY=1 scripts/with-display.sh bash -c "$drive" "$scratch" "$program" "$output"
echo "wrote $output"
