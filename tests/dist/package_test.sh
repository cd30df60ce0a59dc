#!/bin/bash
# The Debian package from build to removal, as root on this machine:
#   cpack builds ostrel_<version>_<arch>.deb; its control data names the shared libraries'
#   packages; `apt-get install ./...deb` installs it without a download (the dependencies are
#   there already); the files are in place, the programs carry CAP_NET_RAW in the permitted set
#   only (the postinst's policy, as the system's ping), never setuid; ostrel-cli measures
#   127.0.0.1 for an ordinary user where ping_group_range is closed; /usr/bin/Ostrel opens its
#   window on an X display; `apt-get remove` takes every file away again.
#
#   package_test.sh BUILD_DIR SOURCE_DIR
#
# Exits 0 when every check passed, 1 when one failed, 77 (skipped) when it cannot run here.
# Whatever happens, the package is removed and the program stopped again.
set -uo pipefail
build=$(cd "${1:?usage: package_test.sh BUILD_DIR SOURCE_DIR}" && pwd)
source=$(cd "${2:?usage: package_test.sh BUILD_DIR SOURCE_DIR}" && pwd)
. "$(dirname "$0")/checks.sh"

APP_ID=com.tolmir.ostrel
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
# The dialog appears within a second or two; this allows for a slow machine.
WINDOW_WAIT_TENTHS=300

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root; uid is $(id -u)"
for tool in cpack dpkg dpkg-deb dpkg-query apt-get getcap setpriv unshare xdotool xwininfo xprop; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh installs it)"
done
installed() {
  dpkg-query -W -f='${Status}' ostrel 2>/dev/null | grep -q 'install ok installed'
}
installed && skip "ostrel is installed on this machine already; the test will not replace it"

scratch=$(mktemp -d /tmp/ostrel-package-test-XXXXXX)
installed_by_test=0
cleanup() {
  if [ "$installed_by_test" -eq 1 ] && installed; then
    echo "cleanup: removing the package"
    DEBIAN_FRONTEND=noninteractive apt-get remove -y ostrel >/dev/null 2>&1 ||
      dpkg --remove ostrel >/dev/null 2>&1
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

expected_files() {
  printf '%s\n' /usr/bin/Ostrel /usr/bin/ostrel-cli \
    /usr/lib/systemd/system/ostrel-watch.service /usr/lib/systemd/system/ostrel-watch.timer \
    /usr/share/applications/$APP_ID.desktop /usr/share/metainfo/$APP_ID.metainfo.xml
  for size in 16 32 48 128; do
    echo "/usr/share/icons/hicolor/${size}x${size}/apps/$APP_ID.png"
  done
  echo "/usr/share/icons/hicolor/scalable/apps/$APP_ID.svg"
}

echo "== cpack"
if ! cpack --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack failed"
  finish
fi
deb=$scratch/package/ostrel_${VERSION}_$(dpkg --print-architecture).deb
if [ ! -f "$deb" ]; then
  ls "$scratch/package" >&2
  fail "cpack made no $(basename "$deb")"
  finish
fi
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"

echo "== control data"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends
[ "$(dpkg-deb -f "$deb" Package)" = ostrel ] || fail "Package is not ostrel"
[ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] || fail "Version is not $VERSION"
depends=$(dpkg-deb -f "$deb" Depends)
# From dpkg-shlibdeps: the packages of the libraries the programs load, with versions.
for library in 'libwxgtk3\.2-1' 'libwxbase3\.2-1' 'libcap2' 'libstdc\+\+6' 'libc6' 'libgcc-s1'; do
  grep -Eq "(^|, )$library[a-z0-9]* \(>= [^)]+\)(,|$)" <<<"$depends" ||
    fail "Depends names no versioned $library: $depends"
done
grep -Eq -- '-dev( |,|$)|gtest|xvfb' <<<"$depends" && fail "Depends names a build or test package"
[ "$(dpkg-deb -f "$deb" Recommends)" = libcap2-bin ] || fail "Recommends is not libcap2-bin (setcap)"
dpkg-deb --info "$deb" postinst >/dev/null 2>&1 || fail "the package has no postinst"
diff <(expected_files | sort) \
  <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort) ||
  fail "the package's files differ from the expected list (< expected, > in the package)"
dpkg-deb -c "$deb" | awk '$1 ~ /[sS]/' | grep . && fail "the package holds setuid or setgid files"

echo "== apt-get install"
installed_by_test=1
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log" >&2
  fail "apt-get install $(basename "$deb") failed"
  finish
fi
installed || fail "dpkg does not list ostrel as installed"
dpkg -L ostrel >"$scratch/listed"
while read -r path; do
  [ -d "$path" ] || [ -e "$path" ] || fail "installed file missing: $path"
done <"$scratch/listed"
while read -r path; do
  grep -qx "$path" "$scratch/listed" || fail "dpkg -L does not list $path"
done < <(expected_files)

# The postinst's policy: CAP_NET_RAW in the permitted set only, as ping has it; never setuid.
for program in /usr/bin/Ostrel /usr/bin/ostrel-cli; do
  capability=$(getcap "$program")
  echo "getcap: $capability"
  [ "$capability" = "$program cap_net_raw=p" ] ||
    fail "$program: expected cap_net_raw=p from the postinst, got '$capability'"
  [ -z "$(find "$program" -perm /6000)" ] || fail "$program is setuid or setgid"
done
desktop-file-validate /usr/share/applications/$APP_ID.desktop || fail "desktop-file-validate"
appstreamcli validate --no-net /usr/share/metainfo/$APP_ID.metainfo.xml >/dev/null ||
  fail "appstreamcli validate --no-net"

echo "== ostrel-cli as an ordinary user, ping_group_range closed"
output=$(unshare --net sh -c '
    ip link set lo up && sysctl -q -w "net.ipv4.ping_group_range=1 0" &&
    exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \
      /usr/bin/ostrel-cli --json -n 1 127.0.0.1' 2>"$scratch/cli-stderr")
status=$?
# The lines as the text output has them, and whether a figure that counts came of it: on
# loopback a large probe's reply that crosses a millisecond tick gives a bandwidth that the
# probes' own stamps do not show, which the exit status rightly does not count.
verdict=$(python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
print("\n".join(d["lines"]))
capacity = d["capacity"] or {}
counted = (d["bandwidth_kbps"] is not None and not d["bandwidth_tick_artefact"]) or \
    capacity.get("claim") in ("figure", "unsteady")
print("counted" if counted else "not counted")' <<<"$output") ||
  fail "ostrel-cli --json as an ordinary user wrote no JSON: $output $(cat "$scratch/cli-stderr")"
echo "$verdict"
expected_replies=$(grep -cx 'Reply\[1\] from: 127\.0\.0\.1: bytes=\(32\|1032\) time=[0-9]*ms TTL=64' \
  <<<"$verdict")
[ "$expected_replies" -eq 2 ] || fail "ostrel-cli did not measure 127.0.0.1 as an ordinary user"
if [ "$(tail -n 1 <<<"$verdict")" = counted ]; then
  [ "$status" -eq 0 ] || fail "a figure that counts was measured but the exit status is $status"
else
  [ "$status" -eq 1 ] || fail "no figure that counts was measured but the exit status is $status"
fi

echo "== /usr/bin/Ostrel on a display"
# The window must belong to the installed program's process and be its dialog, "Ostrel".
mkdir -p "$scratch/config"
window_check='
  XDG_CONFIG_HOME=$0 /usr/bin/Ostrel >"$0/ostrel.log" 2>&1 &
  pid=$!
  window=""
  for _ in $(seq 1 $1); do
    window=$(xdotool search --onlyvisible --pid "$pid" --name "^Ostrel\$" 2>/dev/null | head -n 1)
    [ -n "$window" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$window" ]; then
    echo "no window; Ostrel said:"; cat "$0/ostrel.log"
    kill "$pid" 2>/dev/null; wait "$pid"; exit 1
  fi
  xwininfo -id "$window" | grep -E "Width|Height|Map State"
  xprop -id "$window" WM_CLASS
  kill -0 "$pid" || exit 1
  kill "$pid"; wait "$pid"; exit 0'
window_log=$scratch/window.log
"$source/scripts/with-display.sh" bash -c "$window_check" "$scratch/config" "$WINDOW_WAIT_TENTHS" \
  >"$window_log" 2>&1 || fail "/usr/bin/Ostrel opened no visible window named Ostrel"
cat "$window_log"
# The desktop finds the entry of an X11 window by its WM_CLASS class (the second string).
window_class=$(sed -n 's/^WM_CLASS(STRING) = ".*", "\(.*\)"$/\1/p' "$window_log")
startup_class=$(sed -n 's/^StartupWMClass=//p' /usr/share/applications/$APP_ID.desktop)
[ -n "$window_class" ] && [ "$window_class" = "$startup_class" ] ||
  fail "the window's WM_CLASS class '$window_class' is not the desktop entry's StartupWMClass '$startup_class'"

echo "== apt-get remove"
if ! DEBIAN_FRONTEND=noninteractive apt-get remove -y ostrel >"$scratch/remove.log" 2>&1; then
  cat "$scratch/remove.log" >&2
  fail "apt-get remove ostrel failed"
fi
installed && fail "ostrel is still installed"
installed_by_test=0
while read -r path; do
  [ -d "$path" ] && continue
  [ -e "$path" ] && fail "left behind: $path"
done <"$scratch/listed"
finish
