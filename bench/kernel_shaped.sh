#!/bin/bash
# Ostrel against links shaped by the kernel rather than by ostrel-linkemu: two network
# namespaces joined by a veth pair, each end shaped by a token bucket (tbf) at 10, 100, 300
# and 1000 Mbit/s, with a bucket of one frame and with a bucket of 1 ms of the rate (at
# least 10 frames), plus the veth alone. On each: iperf3 over UDP and over TCP, converted
# to IP bytes; `ostrel-cli --capacity`, and `ostrel-cli -n 5`: its capacity phase and the size
# difference of its two runs.
# Prints a Markdown table. Needs root and iperf3 (scripts/install-deps.sh). Stops by itself
# (at most about 15 minutes) and removes its namespaces however it ends.
#
#   bench/kernel_shaped.sh [--rates 10,100,300,1000] [--seconds 4]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${OSTREL_BENCH_BUILD:-build-emu}"
rates="10,100,300,1000"
seconds=4
while [ $# -gt 0 ]; do
  case "$1" in
    --rates) rates="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    *) echo "usage: $0 [--rates 10,100,300,1000] [--seconds 4]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "kernel_shaped.sh: needs root for network namespaces and qdiscs" >&2
  exit 1
fi
for tool in iperf3 tc ip python3; do
  command -v "$tool" >/dev/null || { echo "kernel_shaped.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target ostrel-cli >/dev/null
cli="$PWD/$build/ostrel-cli"

# Addresses from the benchmarking range 198.18.0.0/15 only; names unique to this run.
ns_a="ostrel-ks-$$-a"
ns_b="ostrel-ks-$$-b"
addr_a=198.18.1.1
addr_b=198.18.1.2
server_pid=""
cleanup() {
  trap - EXIT INT TERM HUP
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  if [ -n "${watchdog:-}" ]; then
    pkill -P "$watchdog" 2>/dev/null || true
    kill "$watchdog" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
# However long the steps take, the run ends.
exec 3>&2
( sleep 900; echo "kernel_shaped.sh: out of time" >&3; kill -TERM $$ ) 2>/dev/null &
watchdog=$!

ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add ks0 netns "$ns_a" type veth peer name ks0 netns "$ns_b"
ip -n "$ns_a" address add "$addr_a/30" dev ks0
ip -n "$ns_b" address add "$addr_b/30" dev ks0
for ns in "$ns_a" "$ns_b"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set ks0 up
done
ip netns exec "$ns_b" iperf3 -s -B "$addr_b" >/dev/null 2>&1 &
server_pid=$!
sleep 1

# shape MBIT BURST_BYTES: the same token bucket on both ends; MBIT 0 takes it away.
shape() {
  for ns in "$ns_a" "$ns_b"; do
    tc -n "$ns" qdisc del dev ks0 root 2>/dev/null || true
    [ "$1" = 0 ] || tc -n "$ns" qdisc add dev ks0 root tbf rate "${1}mbit" burst "$2" latency 50ms
  done
}

# iperf3 over UDP (1500-byte datagrams offered at 1.2 times the rate, or as fast as it can
# without a rate) or TCP, received Mbit/s in IP bytes, and the UDP loss in %.
iperf() {
  local args=(-c "$addr_b" -t "$seconds" -J)
  if [ "$1" = udp ]; then
    local offer=0
    [ "$2" = 0 ] || offer="$(python3 -c "print(int($2 * 1.2e6))")"
    args+=(-u -l 1472 -b "$offer")
  fi
  timeout $((seconds + 20)) ip netns exec "$ns_a" iperf3 "${args[@]}" 2>/dev/null |
    python3 -c '
import json, sys
try:
    run = json.load(sys.stdin)
    end = run["end"]
    if run["start"]["test_start"]["protocol"] == "TCP":
        # TCP: payload of segments of the path MSS, 52 bytes of headers each (IP, TCP and
        # its timestamps).
        mss = run["start"].get("tcp_mss_default", 1448)
        print("%.1f -" % (end["sum_received"]["bits_per_second"] * (mss + 52) / mss / 1e6))
    else:
        # UDP: 1472 bytes of payload in a 1500-byte datagram; what the far end received.
        s = end.get("sum_received", end["sum"])
        lost = s.get("lost_percent", end["sum"].get("lost_percent", 0))
        print("%.1f %.1f" % (s["bits_per_second"] * 1500 / 1472 / 1e6, lost))
except Exception:
    print("- -")
'
}

# Reads ostrel-cli's JSON on standard input and prints, tab-separated, each field asked for
# ("capacity": the capacity member's claim and probes; "serialisation": the size difference of
# the two runs), from the fields themselves; "-" where a field has no figure or the JSON none.
read_json() {
  python3 -c '
import json, math, sys

def rate(bits_per_second):
    mbit = bits_per_second / 1e6
    decimals = max(0, 2 - int(math.floor(math.log10(mbit)))) if mbit > 0 else 0
    return "%.*f Mbit/s" % (decimals, mbit)

def capacity(member):
    if member is None:
        return "-"
    if member["claim"] == "figure":
        said = rate(member["bits_per_second"])
        if member["interval_percent"] is not None:
            said += " (±%.1f %%)" % member["interval_percent"]
    elif member["claim"] == "unsteady":
        said = "unsteady: between %s and %s" % (
            rate(member["low_bits_per_second"]), rate(member["high_bits_per_second"]))
    else:
        said = "above " + rate(member["bits_per_second"])
    return "%s, %d probes" % (said, member["probes"])

def serialisation(member):
    if member is None:
        return "-"
    return ("above " if member["lower_bound"] else "") + rate(member["bits_per_second"])

try:
    run = json.load(sys.stdin)
    fields = {"capacity": lambda: capacity(run["capacity"]),
              "serialisation": lambda: serialisation(run["serialisation"])}
    print("\t".join(fields[name]() for name in sys.argv[1:]))
except Exception:
    print("\t".join("-" for _ in sys.argv[1:]))
' "$@"
}

ostrel_capacity() {
  timeout 60 ip netns exec "$ns_a" "$cli" --capacity --max-time 10 --json "$addr_b" 2>/dev/null |
    read_json capacity || true
}

# A plain 5-probe run: its capacity phase (figure and probes), then the size difference of its
# two runs (the "serialisation" of its JSON), separated by a tab.
ostrel_plain() {
  timeout 60 ip netns exec "$ns_a" "$cli" -n 5 --json "$addr_b" 2>/dev/null |
    read_json capacity serialisation || true
}

echo "kernel_shaped.sh: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "| shaper | bucket | IP rate of the shaper | iperf3 UDP, Mbit/s (loss) | iperf3 TCP, Mbit/s | ostrel --capacity | ostrel -n 5, its capacity phase | ostrel -n 5, size difference |"
echo "|---|---|---|---|---|---|---|---|"
run_row() {
  local mbit="$1" burst="$2" label="$3"
  shape "$mbit" "$burst"
  local udp_rate udp_loss tcp_rate ideal shaper="$mbit"
  read -r udp_rate udp_loss <<<"$(iperf udp "$mbit")"
  read -r tcp_rate _ <<<"$(iperf tcp "$mbit")"
  if [ "$mbit" = 0 ]; then
    ideal="-"
    shaper="veth alone"
  else
    # tbf counts the 14-byte Ethernet header of each frame too.
    ideal="$(python3 -c "print('%.2f' % ($mbit * 1500 / 1514))")"
  fi
  local capacity phase serial
  capacity="$(ostrel_capacity)"
  IFS=$'\t' read -r phase serial <<<"$(ostrel_plain)"
  echo "| $shaper | $label | $ideal | $udp_rate ($udp_loss %) | $tcp_rate | ${capacity:--} | ${phase:--} | ${serial:--} |"
  echo "kernel_shaped.sh: done ${mbit} Mbit/s, $label" >&2
}
run_row 0 0 "-"
IFS=, read -r -a rate_list <<<"$rates"
for mbit in "${rate_list[@]}"; do
  run_row "$mbit" 1514 "one frame"
  large=$((mbit * 1000000 / 8 / 1000))
  [ "$large" -ge 15140 ] || large=15140
  run_row "$mbit" "$large" "$large bytes"
done
