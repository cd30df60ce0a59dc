#!/bin/bash
# What `cmake --install` puts in place, checked in a scratch DESTDIR.
#
#   install_test.sh files BUILD_DIR SOURCE_DIR
#       the default install: exactly the expected files, icons as PNG of the right size with
#       the pixels of the application icon, a desktop entry and AppStream data that the
#       validators accept and that agree with each other and with the project version
#   install_test.sh capability BUILD_DIR SOURCE_DIR      (root)
#       a build configured with OSTREL_GRANT_CAP_NET_RAW: the installed programs carry
#       CAP_NET_RAW in the permitted set only, no setuid, and measure 127.0.0.1 for an
#       ordinary user in a network namespace whose ping_group_range is closed
#
# Exits 0 when every check passed, 1 when one failed, 77 (skipped) when it cannot run here.
set -uo pipefail
mode=${1:?usage: install_test.sh files|capability BUILD_DIR SOURCE_DIR}
build=$(cd "${2:?build dir}" && pwd)
source=$(cd "${3:?source dir}" && pwd)
. "$(dirname "$0")/checks.sh"

APP_ID=com.tolmir.ostrel
ICON_SIZES="16 32 48 128"

scratch=$(mktemp -d /tmp/ostrel-install-test-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# Width and height from a PNG's IHDR chunk, or "not a PNG".
png_size() {
  local signature
  signature=$(od -An -tx1 -N8 "$1" | tr -d ' \n')
  if [ "$signature" != 89504e470d0a1a0a ]; then
    echo "not a PNG"
    return
  fi
  local width height
  width=$(od -An -tu1 -j16 -N4 "$1" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
  height=$(od -An -tu1 -j20 -N4 "$1" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
  echo "${width}x${height}"
}

# The value of key in the [Desktop Entry] group of a desktop file.
desktop_value() {
  sed -n "s/^$2=//p" "$1" | head -n 1
}

# Installs the build in $1 under /usr in the scratch root $2; ends the check, saying $3
# failed, when it cannot.
install_into() {
  if ! DESTDIR=$2 cmake --install "$1" --prefix /usr >"$scratch/install.log" 2>&1; then
    cat "$scratch/install.log" >&2
    fail "$3 failed"
    finish
  fi
}

check_files() {
  for tool in desktop-file-validate appstreamcli compare od; do
    command -v "$tool" >/dev/null ||
      skip "$tool is missing (scripts/install-deps.sh installs desktop-file-utils, appstream, imagemagick)"
  done
  local root=$scratch/root
  install_into "$build" "$root" "cmake --install"

  local expected=(
    usr/bin/Ostrel
    usr/bin/ostrel-cli
    usr/lib/systemd/system/ostrel-watch.service
    usr/lib/systemd/system/ostrel-watch.timer
    usr/share/applications/$APP_ID.desktop
    usr/share/metainfo/$APP_ID.metainfo.xml)
  for size in $ICON_SIZES; do
    expected+=("usr/share/icons/hicolor/${size}x${size}/apps/$APP_ID.png")
  done
  expected+=("usr/share/icons/hicolor/scalable/apps/$APP_ID.svg")
  # Exactly these files: nothing missing, no test program or build output on the way.
  diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$root" && find . -type f -printf '%P\n' | sort) ||
    fail "installed files differ from the expected list (< expected, > installed)"

  for program in Ostrel ostrel-cli; do
    [ -x "$root/usr/bin/$program" ] || fail "usr/bin/$program is not executable"
  done
  local setid
  setid=$(find "$root" -perm /6000)
  [ -z "$setid" ] || fail "setuid or setgid files installed: $setid"
  local capabilities
  capabilities=$(getcap -r "$root" 2>/dev/null)
  [ -z "$capabilities" ] || fail "the default install gave file capabilities: $capabilities"
  grep -q '^usage: ostrel-cli' <<<"$("$root/usr/bin/ostrel-cli" --help)" ||
    fail "the installed ostrel-cli --help does not explain its usage"

  for size in $ICON_SIZES; do
    local icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/$APP_ID.png
    [ -f "$icon" ] || continue
    local actual
    actual=$(png_size "$icon")
    [ "$actual" = "${size}x${size}" ] || fail "icon $size: $actual, not ${size}x${size}"
    # The pixels are those of the application icon (IDR_MAINFRAME) at that size.
    local differing
    differing=$(compare -metric AE "$source/res/images/mainframe_$size.xpm" "$icon" null: 2>&1)
    [ "$differing" = 0 ] || fail "icon $size differs from res/images/mainframe_$size.xpm: $differing"
  done

  # The scalable icon is a well-formed SVG document drawn on the PNGs' largest size.
  local scalable=$root/usr/share/icons/hicolor/scalable/apps/$APP_ID.svg
  if [ -f "$scalable" ]; then
    xmllint --noout "$scalable" || fail "the scalable icon is not well-formed XML"
    grep -q '<svg [^>]*viewBox="0 0 128 128"' "$scalable" ||
      fail "the scalable icon is not a 128-unit SVG document"
  fi

  local desktop=$root/usr/share/applications/$APP_ID.desktop
  local metainfo=$root/usr/share/metainfo/$APP_ID.metainfo.xml
  [ "$(desktop_value "$desktop" Exec)" = Ostrel ] || fail "desktop entry: Exec is not Ostrel"
  [ -x "$root/usr/bin/$(desktop_value "$desktop" Exec)" ] ||
    fail "desktop entry: Exec names no installed program"
  [ "$(desktop_value "$desktop" Icon)" = "$APP_ID" ] ||
    fail "desktop entry: Icon is not the installed icon's name $APP_ID"
  grep -q "<id>$APP_ID</id>" "$metainfo" || fail "metainfo: id is not $APP_ID"
  grep -q "<launchable type=\"desktop-id\">$APP_ID.desktop</launchable>" "$metainfo" ||
    fail "metainfo: the launchable is not the installed desktop entry"
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
  [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
    fail "project version is '$version', not four numbers"
  grep -q "<release version=\"$version\"" "$metainfo" ||
    fail "metainfo: no release for version $version"
  grep -q '<summary>[^<]' "$metainfo" || fail "metainfo: no summary"
  grep -q '<description>' "$metainfo" || fail "metainfo: no description"
  grep -q '<image>https://[^<]*\.png</image>' "$metainfo" ||
    fail "metainfo: no screenshot image at an https URL"

  echo "== desktop-file-validate $APP_ID.desktop"
  local report
  if ! report=$(desktop-file-validate "$desktop" 2>&1) || [ -n "$report" ]; then
    fail "desktop-file-validate: $report"
  fi
  echo "== appstreamcli validate --no-net $APP_ID.metainfo.xml"
  if ! appstreamcli validate --no-net "$metainfo"; then
    fail "appstreamcli validate --no-net rejected the metainfo"
  fi
  finish
}

check_capability() {
  [ "$(id -u)" -eq 0 ] || skip "installing with OSTREL_GRANT_CAP_NET_RAW needs root; uid is $(id -u)"
  for tool in setcap getcap setpriv unshare ip sysctl; do
    command -v "$tool" >/dev/null || skip "$tool is needed (libcap2-bin, util-linux, iproute2, procps)"
  done
  unshare --net true 2>/dev/null || skip "network namespaces are not available here"

  # A build of its own with the option on; the command-line program is enough to show it.
  local capbuild=$scratch/build
  if ! { cmake -S "$source" -B "$capbuild" -DOSTREL_BUILD_UI=OFF -DOSTREL_BUILD_TESTS=OFF \
           -DOSTREL_GRANT_CAP_NET_RAW=ON &&
         cmake --build "$capbuild" -j"$(nproc)" --target ostrel-cli; } >"$scratch/build.log" 2>&1; then
    tail -n 30 "$scratch/build.log" >&2
    fail "the build with OSTREL_GRANT_CAP_NET_RAW=ON failed"
    finish
  fi
  local root=$scratch/root
  install_into "$capbuild" "$root" "cmake --install with OSTREL_GRANT_CAP_NET_RAW=ON"
  local program=$root/usr/bin/ostrel-cli
  local capability
  capability=$(getcap "$program")
  echo "getcap: $capability"
  [ "$capability" = "$program cap_net_raw=p" ] ||
    fail "expected CAP_NET_RAW in the permitted set only, got: '$capability'"
  [ -z "$(find "$root" -perm /6000)" ] || fail "setuid or setgid files installed"

  # An ordinary user, in a namespace of its own where ICMP datagram sockets are closed to
  # every group: only the capability can open the socket.
  chmod 755 "$scratch"
  local output status
  output=$(unshare --net sh -c '
      ip link set lo up && sysctl -q -w "net.ipv4.ping_group_range=1 0" &&
      exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all "$0" -n 1 127.0.0.1
    ' "$program" 2>&1)
  status=$?
  echo "$output"
  grep -qx 'Reply\[1\] from: 127\.0\.0\.1: bytes=32 time=[0-9]*ms TTL=64' <<<"$output" ||
    fail "the installed program did not measure 127.0.0.1 as an ordinary user"
  grep -qx 'Reply\[1\] from: 127\.0\.0\.1: bytes=1032 time=[0-9]*ms TTL=64' <<<"$output" ||
    fail "the installed program's large probe was not answered"
  if grep -q '^Available bandwidth is: \|^Path capacity: [0-9]' <<<"$output"; then
    [ "$status" -eq 0 ] || fail "a bandwidth or capacity was printed but the exit status is $status"
  else
    [ "$status" -eq 1 ] || fail "no bandwidth or capacity was printed but the exit status is $status"
  fi
  finish
}

case $mode in
  files) check_files ;;
  capability) check_capability ;;
  *)
    echo "usage: install_test.sh files|capability BUILD_DIR SOURCE_DIR" >&2
    exit 2
    ;;
esac
