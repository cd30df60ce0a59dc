#!/bin/sh
# Installs the Debian packages Ostrel needs: with no argument what building and running it
# need; with --virtual-display also xvfb-run, to run the dialog where there is no display;
# with --test also what its tests, sanitizer builds and benchmarks need. Used by the README
# commands and by CI; safe to run again.
set -e
PACKAGES="cmake g++ make pkg-config libwxgtk3.2-dev libwayland-dev libcap-dev nlohmann-json3-dev"
case "${1:-}" in
  "" | --test | --virtual-display) ;;
  *)
    echo "usage: install-deps.sh [--test | --virtual-display]" >&2
    exit 2
    ;;
esac
if [ "${1:-}" = "--virtual-display" ]; then
  PACKAGES="$PACKAGES xvfb xauth"
fi
if [ "${1:-}" = "--test" ]; then
  PACKAGES="$PACKAGES libgtest-dev dpkg-dev clang libclang-rt-dev xvfb xauth openbox xdotool \
    x11-apps imagemagick iproute2 util-linux libcap2-bin desktop-file-utils appstream x11-utils \
    procps iputils-ping libxml2-utils weston python3-jsonschema prometheus \
    prometheus-node-exporter tmux iperf3 systemd strace nftables"
fi
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
