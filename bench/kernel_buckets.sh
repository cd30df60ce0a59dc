#!/bin/bash
# The load phase (ostrel_shaping_run: the capacity mode, then CLoadPhase, as ostrel-cli
# --shaping) against token buckets the kernel keeps: two namespaces on a veth pair (offloads
# off), the bucket on the far host's egress (what shapes its echo replies) or on the prober's
# (its requests). Kinds of cell:
#   tbf    tbf rate RHO burst SIGMA peakrate LINE mtu 1600: a shaper on a line LINE
#   htb    an htb class rate = ceil = RHO, burst = cburst = SIGMA under a tbf of LINE (the line)
#   nft    an nftables policer, limit rate over RHO burst SIGMA (bytes) drop, behind a tbf of
#          LINE; the kernel's bucket is RHO × 1 s + SIGMA (its limit keeps a second of the rate)
#   tbfp   tbf as above on the prober's egress: the requests meet the bucket
#   stack  tbf 10 Mbit/s, 10 MB around tbf 50 Mbit/s, 1 MB peakrate 100 Mbit/s: two steps
#   none   the line alone (a tbf of LINE with a bucket of two frames): no step to find
# A cell with "+x" carries iperf3 UDP at 30 % of RHO through the bucket all along, from a third
# namespace that the far host forwards for.
# Rulers in the same cell, interleaved with Ostrel's runs: iperf3 TCP and UDP across the bucket
# (--iperf-seconds, per-second intervals, the burst is what the first intervals carried above
# the last ones' rate), the qdisc's and nftables' own byte counters around every run, and
# during Ostrel's runs the echo's and the cross traffic's counters every 10 ms.
# Each run waits for the bucket to refill first.
#
# Writes one JSON object per run or ruler to OUT.jsonl, then the table (bench/kernel_buckets.py)
# to standard output. Needs root, iperf3, nft, ethtool (scripts/install-deps.sh --test). Runs
# one cell after another, stops by itself after --time-limit seconds, and removes its
# namespaces however it ends.
#
#   bench/kernel_buckets.sh [--reps 3] [--unshaped 30] [--iperf-seconds 20] [--cells LIST]
#                           [--out FILE] [--time-limit 5400] [--runner-args ARGS]
# --iperf-seconds 0 leaves iperf3 out (the counters stay); ARGS go to ostrel_shaping_run
# (--second-step-reach 12, say).
# LIST: comma-separated cells KIND:RHO_MBIT:SIGMA_BYTES:LINE_MBIT[+x], or "grid" (default).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${OSTREL_BENCH_BUILD:-build}"
reps=3
unshaped=30
iperf_seconds=20
cells=grid
out=""
time_limit=5400
runner_args=""
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps="$2"; shift 2 ;;
    --unshaped) unshaped="$2"; shift 2 ;;
    --iperf-seconds) iperf_seconds="$2"; shift 2 ;;
    --cells) cells="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --time-limit) time_limit="$2"; shift 2 ;;
    --runner-args) runner_args="$2"; shift 2 ;;
    *) sed -n '/^#   bench/,/^# LIST/p' "$0" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "kernel_buckets.sh: needs root for network namespaces, qdiscs and nftables" >&2
  exit 1
fi
for tool in iperf3 tc ip nft ethtool python3; do
  command -v "$tool" >/dev/null ||
    { echo "kernel_buckets.sh: $tool is missing (scripts/install-deps.sh --test)" >&2; exit 1; }
done
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j4 --target ostrel_shaping_run >/dev/null
runner="$PWD/$build/bench/ostrel_shaping_run"
out="${out:-kernel_buckets-$(date -u +%Y%m%dT%H%M%S).jsonl}"
: >"$out"
poll_file="$(mktemp)"

# The grid: RHO 1, 10, 100, 500 Mbit/s on a line 10, 10, 10 and 2 times faster (at most
# 1 Gbit/s), buckets of 8 kB, 100 kB, 1 MB and 10 MB; a cell whose bucket takes more than a
# minute to refill (10 MB at 1 Mbit/s) is left out.
grid_cells() {
  local kind rho sigma line list=()
  for kind in tbf htb nft; do
    for rho in 1 10 100 500; do
      line=$((rho * 10)); [ "$line" -le 1000 ] || line=1000
      for sigma in 8000 100000 1000000 10000000; do
        [ "$rho" = 1 ] && [ "$sigma" = 10000000 ] && continue
        list+=("$kind:$rho:$sigma:$line")
      done
    done
  done
  list+=(tbfp:10:1000000:100 tbfp:100:100000:1000)
  list+=(stack:10:10000000:100)
  list+=(tbf:10:1000000:100+x tbf:100:1000000:1000+x tbf:10:100000:100+x nft:10:100000:100+x
         htb:100:1000000:1000+x)
  list+=(none:0:0:10 none:0:0:100 none:0:0:1000 none:0:0:100+x)
  (IFS=,; echo "${list[*]}")
}
[ "$cells" = grid ] && cells="$(grid_cells)"

# Addresses from the benchmarking range 198.18.0.0/15 only; names unique to this run.
ns_p="ostrel-kb-$$-p"
ns_f="ostrel-kb-$$-f"
ns_x="ostrel-kb-$$-x"
addr_p=198.18.7.1
addr_f=198.18.7.2
addr_x=198.18.7.5
addr_fx=198.18.7.6
dev=kb0
pids=()
cross_pid=""
poll_pid=""
cleanup() {
  trap - EXIT INT TERM HUP
  [ -n "$poll_pid" ] && kill "$poll_pid" 2>/dev/null || true
  [ -n "$cross_pid" ] && kill "$cross_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  ip netns del "$ns_p" 2>/dev/null || true
  ip netns del "$ns_f" 2>/dev/null || true
  ip netns del "$ns_x" 2>/dev/null || true
  rm -f "$poll_file"
  if [ -n "${watchdog:-}" ]; then
    pkill -P "$watchdog" 2>/dev/null || true
    kill "$watchdog" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
exec 3>&2
( sleep "$time_limit"; echo "kernel_buckets.sh: out of time" >&3; kill -TERM $$ ) 2>/dev/null &
watchdog=$!

ip netns add "$ns_p"
ip netns add "$ns_f"
ip link add "$dev" netns "$ns_p" type veth peer name "$dev" netns "$ns_f"
ip -n "$ns_p" address add "$addr_p/30" dev "$dev"
ip -n "$ns_f" address add "$addr_f/30" dev "$dev"
for ns in "$ns_p" "$ns_f"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "$dev" up
  # Frames of wire size: the buckets and their counters see what the wire carries.
  ip netns exec "$ns" ethtool -K "$dev" tso off gso off gro off >/dev/null
done
# The cross traffic comes from a third host behind the far one, so that the far host forwards
# it into the bucket as a router does (the far host's own sockets would wait for the queue,
# where forwarded packets are dropped).
ip netns add "$ns_x"
ip link add kx0 netns "$ns_x" type veth peer name kx0 netns "$ns_f"
ip -n "$ns_x" address add "$addr_x/30" dev kx0
ip -n "$ns_f" address add "$addr_fx/30" dev kx0
for ns in "$ns_x" "$ns_f"; do
  ip -n "$ns" link set kx0 up
  ip netns exec "$ns" ethtool -K kx0 tso off gso off gro off >/dev/null
done
ip -n "$ns_x" link set lo up
ip -n "$ns_x" route add default via "$addr_fx"
ip -n "$ns_p" route add 198.18.7.4/30 via "$addr_f"
ip netns exec "$ns_f" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$ns_f" iperf3 -s -J -B "$addr_f" -p 5201 >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$ns_p" iperf3 -s -J -B "$addr_p" -p 5202 >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$ns_p" iperf3 -s -J -B "$addr_p" -p 5203 >/dev/null 2>&1 &
pids+=($!)
sleep 1

py() { python3 -c "$@"; }

# A queue behind a shaper of RHO Mbit/s: 256 KiB at least (less starves TCP), else 20 ms.
queue_bytes() { py "print(max(262144, int($1 * 1e6 / 8 * 0.02)))"; }
# A line of LINE Mbit/s as a tbf with a bucket of two frames (or 100 µs of the line).
line_burst() { py "print(max(3028, int($1 * 1e6 / 8 * 1e-4)))"; }

unshape() {
  for ns in "$ns_p" "$ns_f"; do
    tc -n "$ns" qdisc del dev "$dev" root 2>/dev/null || true
  done
  ip netns exec "$ns_f" nft delete table inet ostrel_bench 2>/dev/null || true
}

# shape KIND RHO SIGMA LINE: the cell's bucket, on the far host's egress but for tbfp.
shape() {
  local kind="$1" rho="$2" sigma="$3" line="$4" ns="$ns_f"
  local queue; queue="$(queue_bytes "$rho")"
  unshape
  # The line in the other direction too: the prober never sends faster than it (nor than
  # 1 Gbit/s), and pairs see the same line both ways.
  if [ "$kind" != tbfp ]; then
    tc -n "$ns_p" qdisc add dev "$dev" root handle 1: tbf rate "${line}mbit" \
      burst "$(line_burst "$line")" limit "$(queue_bytes "$line")"
  fi
  case "$kind" in
    tbfp) ns="$ns_p" ;&
    tbf)
      tc -n "$ns" qdisc add dev "$dev" root handle 1: tbf rate "${rho}mbit" burst "$sigma" \
        peakrate "${line}mbit" mtu 1600 limit "$queue" ;;
    htb)
      tc -n "$ns" qdisc add dev "$dev" root handle 1: tbf rate "${line}mbit" \
        burst "$(line_burst "$line")" limit "$queue"
      tc -n "$ns" qdisc add dev "$dev" parent 1:1 handle 10: htb default 1
      tc -n "$ns" class add dev "$dev" parent 10: classid 10:1 htb rate "${rho}mbit" \
        ceil "${rho}mbit" burst "$sigma" cburst "$sigma"
      tc -n "$ns" qdisc add dev "$dev" parent 10:1 handle 20: bfifo limit "$queue" ;;
    nft)
      tc -n "$ns" qdisc add dev "$dev" root handle 1: tbf rate "${line}mbit" \
        burst "$(line_burst "$line")" limit "$queue"
      # nftables' kbytes are 1024 bytes.
      local rate_k burst_k
      rate_k="$(py "print(round($rho * 1e6 / 8 / 1024))")"
      burst_k="$(py "print(max(1, round($sigma / 1024)))")"
      flow_counters "oif \"$dev\" limit rate over $rate_k kbytes/second burst $burst_k kbytes counter name \"dropped\" drop" ;;
    stack)
      tc -n "$ns" qdisc add dev "$dev" root handle 1: tbf rate 10mbit burst 10000000 \
        limit "$(queue_bytes 10)"
      tc -n "$ns" qdisc add dev "$dev" parent 1:1 handle 10: tbf rate 50mbit burst 1000000 \
        peakrate 100mbit mtu 1600 limit "$(queue_bytes 50)" ;;
    none)
      tc -n "$ns" qdisc add dev "$dev" root handle 1: tbf rate "${line}mbit" \
        burst "$(line_burst "$line")" limit "$(queue_bytes "$line")" ;;
  esac
  [ "$kind" = nft ] || flow_counters ""
}

# The far host's egress counted by flow, after the policer RULE if any: what passed of the
# echo replies, of the cross traffic and of everything.
flow_counters() {
  ip netns exec "$ns_f" nft -f - <<EOF
table inet ostrel_bench {
  counter passed {}
  counter dropped {}
  counter echo {}
  counter cross {}
  chain out {
    type filter hook postrouting priority 0; policy accept;
    # iperf3's control messages (small TCP segments of its port) are not what is policed: a
    # dropped one ends the ruler's run.
    oif "$dev" tcp sport 5201 meta length < 400 accept
    $1
    oif "$dev" icmp type echo-reply counter name "echo"
    oif "$dev" udp dport 5202 counter name "cross"
    oif "$dev" counter name "passed"
  }
}
EOF
}

# The bytes the bucket's own counters have seen, as JSON: every qdisc on the shaped side
# (bytes sent, drops, overlimits) and the policer's counters.
counters() {
  local ns="$1"
  {
    tc -n "$ns" -s -j qdisc show dev "$dev" 2>/dev/null || echo '[]'
    echo
    ip netns exec "$ns_f" nft -j list counters table inet ostrel_bench 2>/dev/null || echo '{}'
  } | py '
import json, sys
text = sys.stdin.read().split("\n", 1)
qdiscs = json.loads(text[0] or "[]")
nft = json.loads(text[1].strip() or "{}") if len(text) > 1 else {}
counts = {"qdiscs": [{"kind": q["kind"], "handle": q.get("handle"), "bytes": q.get("bytes", 0),
                      "packets": q.get("packets", 0), "drops": q.get("drops", 0),
                      "overlimits": q.get("overlimits", 0)} for q in qdiscs]}
for item in nft.get("nftables", []):
    if "counter" in item:
        c = item["counter"]
        counts[c["name"]] = {"bytes": c["bytes"], "packets": c["packets"]}
print(json.dumps(counts))
'
}

# The bucket's full size in IP bytes of 1500-byte datagrams, and the shaped rate in IP bits a
# second (tbf and htb count the 14 bytes of the Ethernet header too; nft counts IP bytes).
true_bucket() {
  case "$1" in
    nft) py "print($3 + $2 * 1e6 / 8)" ;;
    none) echo 0 ;;
    *) py "print($3 * 1500 / 1514)" ;;
  esac
}
true_rate() {
  case "$1" in
    nft) py "print($2 * 1e6 / 8 / 1024 * 1024 * 8)" ;;
    none) echo 0 ;;
    *) py "print($2 * 1e6 * 1500 / 1514)" ;;
  esac
}

# Waits for the bucket to refill: its size over its rate, with a margin; the line alone, 2 s.
refill() {
  local kind="$1" rho="$2" bucket="$3"
  if [ "$kind" = none ]; then sleep 2; return; fi
  local rate="$rho"; [ "$kind" = stack ] && rate=10
  sleep "$(py "print(round(2 + 1.2 * $bucket * 8 / ($rate * 1e6), 1))")"
}

# One iperf3 run across the bucket, TCP or UDP (UDP offered at the line's rate), as JSON: the
# receiver's per-second intervals in IP bytes. TCP leaves the far host (-R); UDP comes from
# the third host through it, as the cross traffic does: a datagram that nftables drops on its
# sender's own host fails the send (EPERM), and iperf3 ends its run there.
iperf_run() {
  local proto="$1" kind="$2" line="$3" ns="$ns_p"
  local args=(-c "$addr_f" -p 5201 -R)
  if [ "$kind" = tbfp ]; then args=(-c "$addr_f" -p 5201); fi
  if [ "$proto" = udp ]; then
    args+=(-u -l 1472 -b "${line}M")
    if [ "$kind" != tbfp ]; then
      ns="$ns_x"
      args=(-c "$addr_p" -p 5203 -u -l 1472 -b "${line}M")
    fi
  fi
  args+=(-t "$iperf_seconds" -i 1 -J --get-server-output)
  timeout $((iperf_seconds + 30)) ip netns exec "$ns" iperf3 "${args[@]}" 2>/dev/null | py '
import json, sys
try:
    run = json.load(sys.stdin)
    tcp = run["start"]["test_start"]["protocol"] == "TCP"
    mss = run["start"].get("tcp_mss_default", 1448) if tcp else 1472
    per_ip = (mss + 52) / mss if tcp else 1500 / 1472
    # The intervals of the receiving end: the client with -R, else the server.
    reverse = run["start"]["test_start"].get("reverse", 0)
    source = run if reverse else run.get("server_output_json", run)
    intervals = [{"seconds": i["sum"]["seconds"],
                  "ip_bytes": i["sum"]["bytes"] * per_ip} for i in source["intervals"]]
    end = run["end"]
    s = end.get("sum_received", end.get("sum", {}))
    print(json.dumps({"intervals": intervals, "ip_bits_per_second": s.get("bits_per_second", 0) * per_ip,
                      "lost_percent": end.get("sum", {}).get("lost_percent"),
                      "error": run.get("error")}))
except Exception as e:
    print(json.dumps({"error": str(e)}))
'
}

# Records one line of OUT: the cell, what ran, its counters before and after, and its JSON.
record() {
  local cell="$1" tool="$2" rep="$3" before="$4" after="$5" figures="$6"
  py '
import json, sys
cell, tool, rep, before, after, figures, rho, bucket, line, kind, cross, seconds, poll = sys.argv[1:14]
with open(poll) as f:
    polled = [[float(x) for x in line.split()] for line in f if len(line.split()) == 3]
print(json.dumps({"cell": cell, "kind": kind, "tool": tool, "rep": int(rep),
                  "seconds": float(seconds),
                  "true_rate_bits_per_second": float(rho), "true_bucket_bytes": float(bucket),
                  "line_mbit": float(line), "cross": cross == "1",
                  "counters_before": json.loads(before), "counters_after": json.loads(after),
                  "figures": json.loads(figures or "null"), "polled": polled}))
' "$cell" "$tool" "$rep" "$before" "$after" "$figures" "$cur_rate" "$cur_bucket" "$cur_line" \
    "$cur_kind" "$cur_cross" "$cur_seconds" "$poll_file" >>"$out"
}

# The echo replies' and the cross traffic's counters every 10 ms, as "seconds echo cross"
# lines, until killed: what the echo got after the shift, beside the cross traffic, is the
# slope of its counter there.
poll_counters() {
  ip netns exec "$ns_f" python3 -c '
import json, subprocess, sys, time
while True:
    out = subprocess.run(["nft", "-j", "list", "counters", "table", "inet", "ostrel_bench"],
                         capture_output=True, text=True).stdout
    counts = {c["counter"]["name"]: c["counter"]["bytes"]
              for c in json.loads(out or "{}").get("nftables", []) if "counter" in c}
    print(time.monotonic(), counts.get("echo", 0), counts.get("cross", 0), flush=True)
    time.sleep(0.01)
' >"$1" 2>/dev/null &
  poll_pid=$!
}

# One tool's run in the cell, counters read around it.
measure() {
  local cell="$1" tool="$2" rep="$3" before after figures
  refill "$cur_kind" "$cur_rho" "$cur_bucket"
  before="$(counters "$cur_ns")"
  local started; started="$(date +%s.%N)"
  case "$tool" in
    ostrel)
      poll_counters "$poll_file"
      # shellcheck disable=SC2086 # the runner's arguments, word by word
      figures="$(timeout 90 ip netns exec "$ns_p" "$runner" "$addr_f" $runner_args 2>/dev/null ||
        true)"
      kill "$poll_pid" 2>/dev/null || true
      wait "$poll_pid" 2>/dev/null || true
      poll_pid="" ;;
    iperf3_tcp) figures="$(iperf_run tcp "$cur_kind" "$cur_line")" ;;
    iperf3_udp) figures="$(iperf_run udp "$cur_kind" "$cur_line")" ;;
  esac
  [ -n "$figures" ] || figures=null
  after="$(counters "$cur_ns")"
  [ "$tool" = ostrel ] || : >"$poll_file"
  cur_seconds="$(py "print($(date +%s.%N) - $started)")"
  record "$cell" "$tool" "$rep" "$before" "$after" "$figures"
}

start_cross() {
  # 30 % of the bucket's rate through it, from the third host to the prober, all cell long.
  local rate; rate="$(py "print(max(0.3 * $1, 0.3 * $2 if $1 == 0 else 0))")"
  ip netns exec "$ns_x" iperf3 -c "$addr_p" -p 5202 -u -l 1472 -b "${rate}M" -t 86400 \
    >/dev/null 2>&1 &
  cross_pid=$!
  sleep 1
}
stop_cross() {
  [ -n "$cross_pid" ] || return 0
  kill "$cross_pid" 2>/dev/null || true
  wait "$cross_pid" 2>/dev/null || true
  cross_pid=""
}

echo "kernel_buckets.sh: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), out $out" >&2
IFS=, read -r -a cell_list <<<"$cells"
for cell in "${cell_list[@]}"; do
  shape="${cell%+x}"
  cur_cross=0; [ "$shape" != "$cell" ] && cur_cross=1
  IFS=: read -r cur_kind cur_rho cur_sigma cur_line <<<"$shape"
  cur_ns="$ns_f"; [ "$cur_kind" = tbfp ] && cur_ns="$ns_p"
  cur_bucket="$(true_bucket "$cur_kind" "$cur_rho" "$cur_sigma")"
  cur_rate="$(true_rate "$cur_kind" "$cur_rho")"
  [ "$cur_kind" = stack ] && cur_bucket="$(true_bucket tbf 10 10000000)" && cur_rate="$(true_rate tbf 10)"
  shape "$cur_kind" "$cur_rho" "$cur_sigma" "$cur_line"
  if [ "$cur_cross" = 1 ]; then start_cross "$cur_rho" "$cur_line"; fi
  runs="$reps"; [ "$cur_kind" = none ] && runs="$(( (unshaped + 3) / 4 ))"
  echo "kernel_buckets.sh: $cell, $runs runs ($(date -u +%H:%M:%S))" >&2
  # Ostrel's runs with the rulers between them: ostrel, TCP, ostrel, UDP, ostrel, ...
  for rep in $(seq 1 "$runs"); do
    measure "$cell" ostrel "$rep"
    [ "$iperf_seconds" -gt 0 ] || continue
    if [ "$rep" = 1 ]; then measure "$cell" iperf3_tcp 1; fi
    if [ "$rep" = 2 ]; then measure "$cell" iperf3_udp 1; fi
  done
  if [ "$runs" -lt 2 ] && [ "$iperf_seconds" -gt 0 ]; then measure "$cell" iperf3_udp 1; fi
  stop_cross
done
unshape
python3 bench/kernel_buckets.py "$out" --sides
