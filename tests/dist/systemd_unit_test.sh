#!/bin/bash
# The systemd units as `cmake --install` writes them, installed under a scratch prefix:
#   - ExecStart names the installed ostrel-cli, and systemd-analyze verify accepts both units;
#   - the service hands in CAP_NET_RAW alone, with NoNewPrivileges;
#   - a real run of the installed ostrel-cli (capacity mode with a metrics file, to 127.0.0.1
#     and ::1) makes only system calls that the unit's SystemCallFilter lines allow, and opens
#     only sockets of the families RestrictAddressFamilies allows.
# Prints the exposure figure of `systemd-analyze security --offline=yes`.
#
#   systemd_unit_test.sh BUILD_DIR
#
# Exits 0 when every check passed, 1 when one failed, 77 (skipped) when it cannot run here.
set -uo pipefail
build=$(cd "${1:?usage: systemd_unit_test.sh BUILD_DIR}" && pwd)
. "$(dirname "$0")/checks.sh"

for tool in systemd-analyze strace; do
  command -v "$tool" >/dev/null ||
    skip "$tool is missing (scripts/install-deps.sh --test installs systemd and strace)"
done

scratch=$(mktemp -d /tmp/ostrel-systemd-test-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log" >&2
  fail "cmake --install --prefix $prefix failed"
  finish
fi
units=$prefix/lib/systemd/system
service=$units/ostrel-watch.service
timer=$units/ostrel-watch.timer
[ -f "$service" ] && [ -f "$timer" ] || {
  fail "no ostrel-watch.service and ostrel-watch.timer in $units"
  finish
}

# The value of every line key= of the service, one a line.
values() {
  sed -n "s/^$1=//p" "$service"
}

program=$(values ExecStart | awk '{ print $1 }')
[ "$program" = "$prefix/bin/ostrel-cli" ] ||
  fail "ExecStart runs '$program', not the installed $prefix/bin/ostrel-cli"
[ -x "$program" ] || fail "ExecStart's program $program is not executable"

echo "== systemd-analyze verify"
if ! report=$(systemd-analyze verify "$service" "$timer" 2>&1) || [ -n "$report" ]; then
  fail "systemd-analyze verify: $report"
fi

[ "$(values AmbientCapabilities)" = CAP_NET_RAW ] || fail "AmbientCapabilities is not CAP_NET_RAW"
[ "$(values CapabilityBoundingSet)" = CAP_NET_RAW ] ||
  fail "CapabilityBoundingSet is not CAP_NET_RAW alone"
[ "$(values NoNewPrivileges)" = yes ] || fail "NoNewPrivileges is not yes"

echo "== systemd-analyze security --offline=yes"
systemd-analyze security --offline=yes "$service" 2>&1 | tail -n 1

# The system calls of a set (@name) or a single call, nested sets expanded.
expand() {
  local item
  for item in "$@"; do
    case $item in
      @*)
        # shellcheck disable=SC2046
        expand $(systemd-analyze syscall-filter "$item" | sed -n 's/^ \{4\}\([-@a-z0-9_]*\)$/\1/p')
        ;;
      *) echo "$item" ;;
    esac
  done
}

# The unit's filter as systemd reads it: the first line is the allow list, a line after it
# that starts with ~ takes calls away, any other adds them.
allowed=$scratch/allowed
: >"$allowed"
while read -r filter; do
  if [ "${filter#\~}" != "$filter" ]; then
    # shellcheck disable=SC2086
    expand ${filter#\~} | sort -u >"$scratch/denied"
    sort -u "$allowed" | comm -23 - "$scratch/denied" >"$scratch/kept"
    mv "$scratch/kept" "$allowed"
  else
    # shellcheck disable=SC2086
    expand $filter >>"$allowed"
  fi
done < <(values SystemCallFilter)
sort -u -o "$allowed" "$allowed"
[ -s "$allowed" ] || fail "the service has no SystemCallFilter"

echo "== the system calls of a run of $program"
trace=$scratch/trace
for host in 127.0.0.1 ::1; do
  strace -f -qq -o "$trace.$host" "$program" --capacity --max-probes 40 --max-time 2 \
    --openmetrics "$scratch/ostrel.prom" "$host" >"$scratch/run.out" 2>&1
  status=$?
  # 0 or 1 (measured or not): the run went through; 2 or 3 would be this test's mistake.
  [ "$status" -le 1 ] || { cat "$scratch/run.out"; fail "ostrel-cli to $host exited $status"; }
  grep -q 'socket() - WSAError' "$scratch/run.out" &&
    skip "ostrel-cli can open no ICMP socket here (root, CAP_NET_RAW or ping_group_range)"
done
# A name as well, resolved through a hosts file of the run's own (a mount namespace binds it
# over /etc/hosts, and a resolv.conf whose name server is the loopback, where none listens).
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  echo "127.0.0.1 watched.ostrel.test" >"$scratch/hosts"
  echo "nameserver 127.0.0.1" >"$scratch/resolv.conf"
  unshare --mount sh -c '
      mount --bind "$1/hosts" /etc/hosts && mount --bind "$1/resolv.conf" /etc/resolv.conf &&
      exec strace -f -qq -o "$2" "$3" --capacity --max-probes 40 --max-time 2 \
        --openmetrics "$1/ostrel.prom" watched.ostrel.test' \
    sh "$scratch" "$trace.name" "$program" >"$scratch/run.out" 2>&1
  grep -q '^Host not found' "$scratch/run.out" &&
    fail "watched.ostrel.test did not resolve through the run's own hosts file"
else
  echo "(no run with a host name: binding a hosts file needs root)"
fi
cat "$trace".* >"$trace"
sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p; s/^[0-9]+ +<\.\.\. ([a-z0-9_]+) resumed>.*/\1/p' "$trace" |
  sort -u >"$scratch/used"
echo "$(wc -l <"$scratch/used") distinct system calls"
outside=$(comm -23 "$scratch/used" "$allowed" | tr '\n' ' ')
[ -z "$outside" ] || fail "system calls the unit's filter refuses: $outside"

families=$(values RestrictAddressFamilies)
while read -r family; do
  grep -qw -- "$family" <<<"$families" ||
    fail "a socket of family $family, which RestrictAddressFamilies ($families) refuses"
done < <(sed -nE 's/^[0-9]+ +socket\((AF_[A-Z0-9]+),.*/\1/p' "$trace" | sort -u)
finish
