#!/usr/bin/env python3
"""The available-bandwidth phase (ostrel-cli --available) against a ruler on the same path.

Two paths, chosen with --path:

kernel: four namespaces, prober - router - far host, and a cross host on the router. The tight
  link is router <-> far host, shaped each way by tbf (offloads off, a queue of at least
  256 KiB). Cross traffic from the cross host, iperf3 UDP at a set rate (kind cbr) or iperf3
  TCP flows held to a set rate (kind tcp), towards the far host (forward: it meets the echo
  requests), from it (reverse: it meets the replies) or both. Ruler: the tbf qdiscs' byte
  counters (tc -s qdisc) over 2 s before and 2 s after the phase, while only the cross
  traffic runs: the shaped rate minus what the cross traffic took, in IP bits of 1500-byte
  datagrams. Beside it, iperf3 TCP from the prober to the far host with the cross traffic
  still running: what a TCP flow got.
emu: ostrel-linkemu at the rate, cross traffic of its own in one direction or both (kinds
  poisson, cbr, onoff with 20 ms spells). Ruler: its stats line's cross traffic bytes over
  its run. Rows where it did not keep up are marked and left out of the figures.

Each run writes a raw line to --raw (one per estimate); the summary per cell is printed as a
Markdown table: runs, claims, how often the range held the ruler, the median and 90th
percentile error of the range's middle against the ruler (in % of the ruler and of the
capacity), the MB and seconds per estimate and the TCP rate beside.

Needs root, iproute2, tc, iperf3 (scripts/install-deps.sh --test). Removes its namespaces
and qdiscs however it ends; stops itself after --minutes.

  sudo bench/available_bench.py --path kernel --rates 10,100,1000 --shares 0,30,50,70,90 \\
      --directions forward,reverse,both --kinds cbr,tcp --runs 3 --minutes 60
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PID = os.getpid()
NS = {name: f"ostrel-av-{PID}-{name}" for name in ("p", "r", "f", "x")}
FRAME_OVERHEAD = 14  # the Ethernet header the veth's qdisc counts beside the IP datagram
IP_SHARE = 1500 / (1500 + FRAME_OVERHEAD)
LINE = re.compile(r"Available bandwidth \(round trip\): (.*)")
NUMBER = r"([0-9.]+)"


def run(argv, timeout=60, check=True):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {result.stderr.strip()}")
    return result


def ns_run(ns, argv, **kwargs):
    return run(["ip", "netns", "exec", NS[ns]] + argv, **kwargs)


def ns_popen(ns, argv, output=True):
    return subprocess.Popen(["ip", "netns", "exec", NS[ns]] + argv,
                            stdout=subprocess.PIPE if output else subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, text=True, start_new_session=True)


CHILDREN = []


def stop_children():
    for child in CHILDREN:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGTERM)
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
    CHILDREN.clear()


def cleanup():
    stop_children()
    for ns in NS.values():
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def in_mbit(text, unit):
    return float(text) * (1e-3 if unit.startswith("k") else 1)


def parse_line(output):
    """The claim, low and high (Mbit/s), trains, MB and seconds of the phase's line."""
    match = LINE.search(output)
    if not match:
        return None
    text = match.group(1)
    cost = re.search(r"(\d+) trains?, " + NUMBER + r" (MB|kB) in " + NUMBER + " s", text)
    row = {"claim": "none", "low": None, "high": None, "trains": 0, "mb": 0.0, "s": 0.0}
    if cost:
        row["trains"] = int(cost.group(1))
        row["mb"] = float(cost.group(2)) * (1 if cost.group(3) == "MB" else 1e-3)
        row["s"] = float(cost.group(4))
    if m := re.match(NUMBER + "\u2013" + NUMBER + r" (Mbit/s|kbit/s)", text):
        row.update(claim="range", low=in_mbit(m.group(1), m.group(3)),
                   high=in_mbit(m.group(2), m.group(3)))
    elif m := re.match(r"no queue built up to " + NUMBER + r" (Mbit/s|kbit/s)", text):
        row.update(claim="no_queue", low=in_mbit(m.group(1), m.group(2)),
                   high=in_mbit(m.group(1), m.group(2)))
    elif m := re.match(r"(unsteady: )?between " + NUMBER + " and " + NUMBER +
                       r" (Mbit/s|kbit/s)", text):
        row.update(claim="unsteady" if m.group(1) else "budget",
                   low=in_mbit(m.group(2), m.group(4)), high=in_mbit(m.group(3), m.group(4)))
    return row


def capacity_of(output):
    match = re.search(r"Path capacity: " + NUMBER + r" (Mbit/s|kbit/s)", output)
    return in_mbit(match.group(1), match.group(2)) if match else None


class KernelPath:
    """prober 198.18.3.1 - router - far host 198.18.4.2; cross host 198.18.5.2."""

    def __init__(self):
        for ns in NS.values():
            run(["ip", "netns", "add", ns])
        self.link("p", "198.18.3.1/24", "r", "198.18.3.254/24")
        self.link("r", "198.18.4.254/24", "f", "198.18.4.2/24")
        self.link("x", "198.18.5.2/24", "r", "198.18.5.254/24")
        ns_run("r", ["sysctl", "-qw", "net.ipv4.ip_forward=1"])
        for ns, gateway in (("p", "198.18.3.254"), ("f", "198.18.4.254"), ("x", "198.18.5.254")):
            ns_run(ns, ["ip", "route", "add", "default", "via", gateway])
        for ns in NS:
            ns_run(ns, ["ip", "link", "set", "lo", "up"])
        self.next_port = 5201

    def link(self, a, address_a, b, address_b):
        name_a, name_b = f"av{a}{b}", f"av{b}{a}"
        run(["ip", "link", "add", name_a, "netns", NS[a], "type", "veth", "peer", "name",
             name_b, "netns", NS[b]])
        for ns, name, address in ((a, name_a, address_a), (b, name_b, address_b)):
            ns_run(ns, ["ip", "address", "add", address, "dev", name])
            ns_run(ns, ["ip", "link", "set", name, "up"])
            ns_run(ns, ["ethtool", "-K", name, "tso", "off", "gso", "off", "gro", "off"],
                   check=False)

    # The tight link's two ends: forward leaves the router towards the far host.
    DEVICES = {"forward": ("r", "avrf"), "reverse": ("f", "avfr")}

    def shape(self, mbit):
        rate = mbit * 1e6
        burst = 1600  # one frame: a link, not a bucket; pairs leave it spaced by the rate
        limit = max(262144, int(rate / 8 * 0.02))
        for ns, dev in self.DEVICES.values():
            ns_run(ns, ["tc", "qdisc", "replace", "dev", dev, "root", "tbf", "rate",
                        f"{mbit}mbit", "burst", str(burst), "limit", str(limit)])

    def counters(self):
        """Bytes and packets each end's tbf has sent so far."""
        sent = {}
        for direction, (ns, dev) in self.DEVICES.items():
            text = ns_run(ns, ["tc", "-s", "qdisc", "show", "dev", dev]).stdout
            match = re.search(r"Sent (\d+) bytes (\d+) pkt", text)
            sent[direction] = (int(match.group(1)), int(match.group(2)))
        return sent

    def cross_rate(self, seconds=2.0):
        """The cross traffic's IP bit rate each way over seconds, from the qdisc counters."""
        before, start = self.counters(), time.monotonic()
        time.sleep(seconds)
        after, took = self.counters(), time.monotonic() - start
        return {d: ((after[d][0] - before[d][0]) - FRAME_OVERHEAD * (after[d][1] - before[d][1]))
                * 8 / took / 1e6 for d in after}

    def server(self):
        """A fresh iperf3 server for one test, on a port of its own: a server that a stopped
        client left behind refuses the next one as busy for a while."""
        port = str(self.next_port)
        self.next_port = 5201 + (self.next_port - 5200) % 500
        CHILDREN.append(ns_popen("f", ["iperf3", "-s", "-1", "-p", port], output=False))
        time.sleep(0.3)
        return port

    def start_cross(self, kind, direction, mbit, seconds):
        flows = []
        if direction in ("forward", "both"):
            flows.append([])
        if direction in ("reverse", "both"):
            flows.append(["-R"])
        for extra in flows:
            argv = ["iperf3", "-c", "198.18.4.2", "-p", self.server(), "-t", str(seconds)] + extra
            if kind == "cbr":
                # 1500-byte datagrams at the wire rate that takes mbit of the shaper.
                argv += ["-u", "-l", "1472", "-b", f"{mbit * IP_SHARE * 1e6 * 1472 / 1500:.0f}"]
            else:
                argv += ["-P", "4", "-b", f"{mbit * 1e6 / 4:.0f}", "-M", "1460"]
            CHILDREN.append(ns_popen("x", argv, output=False))

    def tcp_beside(self, seconds=4):
        """What one TCP flow from the prober got over the last half of seconds, in Mbit/s of
        the receiver's intervals (the first seconds hold the start-up)."""
        out = ns_run("p", ["iperf3", "-c", "198.18.4.2", "-p", self.server(), "-t", str(seconds), "-J",
                           "--get-server-output"], timeout=seconds + 20, check=False).stdout
        try:
            text = json.loads(out)["server_output_text"]
        except (ValueError, KeyError, TypeError):
            return None
        rates = [float(m.group(3)) * (1e-3 if m.group(4) == "K" else 1)
                 for m in re.finditer(r"(\d+\.\d+)-(\d+\.\d+)\s+sec\s+\S+ \S+\s+([0-9.]+) "
                                      r"(K|M)bits/sec\s*$", text, re.M)
                 if float(m.group(2)) - float(m.group(1)) > 0.9]
        rates = rates[:-1] if len(rates) > seconds else rates  # the summary line
        return statistics.mean(rates[len(rates) // 2:]) if rates else None

    def measure(self, cli, mbit, kind, direction, share, budget):
        self.shape(mbit)
        cross = mbit * share / 100
        if share > 0:
            self.start_cross(kind, direction, cross, budget + 30)
            time.sleep(1)
        before = self.cross_rate()
        output = ns_run("p", [cli, "--available", "198.18.4.2"], timeout=budget + 30,
                        check=False).stdout
        after = self.cross_rate()
        tcp = self.tcp_beside()
        stop_children()
        used = {d: (before[d] + after[d]) / 2 for d in before}
        capacity = mbit * IP_SHARE
        ruler = min(capacity - used["forward"], capacity - used["reverse"])
        return output, ruler, capacity, tcp, True


class EmulatedPath:
    def measure(self, cli, mbit, kind, direction, share, budget):
        emu = os.path.join(ROOT, BUILD, "tools/linkemu/ostrel-linkemu")
        kbit = mbit * 1000
        cross = kbit * share / 100
        emu_kind = {"poisson": "poisson", "cbr": "constant", "onoff": "onoff:20:20"}[kind]
        argv = [emu, "--rate", f"{kbit:g}", "--delay", "2", "--seconds", str(budget + 60),
                "--realtime", "--prefix", f"ostrel-av-{PID}-", "--cross-kind", emu_kind,
                "--seed", str(int(time.time() * 1000) % 100000)]
        if direction in ("forward", "both"):
            argv += ["--cross-up", f"{cross:g}"]
        if direction in ("reverse", "both"):
            argv += ["--cross-down", f"{cross:g}"]
        child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True, start_new_session=True)
        CHILDREN.append(child)
        ready = child.stdout.readline()
        ns_a = re.search(r"ns_a=(\S+)", ready).group(1)
        time.sleep(0.5)
        output = run(["ip", "netns", "exec", ns_a, cli, "--available", "198.18.0.2"],
                     timeout=budget + 30, check=False).stdout
        os.killpg(child.pid, signal.SIGINT)
        rest = child.communicate(timeout=20)[0]
        CHILDREN.remove(child)
        stats = dict(re.findall(r"(\w+)=(-?\d+)", rest.split("stats", 1)[-1]))
        seconds = int(stats["elapsed_ms"]) / 1000
        used = {d: int(stats[f"{d}_cross_bytes"]) * 8 / seconds / 1e6 for d in ("up", "down")}
        kept_up = stats.get("up_kept_up") != "0" and stats.get("down_kept_up") != "0"
        ruler = min(mbit - used["up"], mbit - used["down"])
        return output, ruler, mbit, None, kept_up


def percentile(values, share):
    values = sorted(values)
    return values[min(len(values) - 1, int(share * len(values)))] if values else float("nan")


def summarise(rows):
    print("| path | link Mbit/s | kind | cross | share | runs | claims (range/unsteady/no queue/"
          "budget/none) | ruler Mbit/s (median) | held | err50 % of ruler | err90 % of ruler | "
          "err50 % of capacity | MB | s | TCP beside, Mbit/s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    cells = {}
    for row in rows:
        cells.setdefault((row["path"], row["mbit"], row["kind"], row["direction"], row["share"]),
                         []).append(row)
    for key, cell in cells.items():
        good = [r for r in cell if r["kept_up"]]
        measured = [r for r in good if r["low"] is not None]
        claims = "/".join(str(sum(r["claim"] == c for r in good))
                          for c in ("range", "unsteady", "no_queue", "budget", "none"))
        held = sum(r["low"] <= r["ruler"] * 1.0 and r["ruler"] <= r["high"] for r in measured)
        errors = [abs((r["low"] + r["high"]) / 2 - r["ruler"]) for r in measured]
        rel = [100 * e / max(r["ruler"], 1e-9) for e, r in zip(errors, measured)]
        cap = [100 * e / r["capacity"] for e, r in zip(errors, measured)]
        tcps = [r["tcp"] for r in good if r["tcp"] is not None]
        print(f"| {key[0]} | {key[1]:g} | {key[2]} | {key[3]} | {key[4]} % | {len(good)}"
              f"{'' if len(good) == len(cell) else f' ({len(cell) - len(good)} not kept up)'} | "
              f"{claims} | {statistics.median([r['ruler'] for r in good]) if good else float('nan'):.2f} | "
              f"{held}/{len(measured)} | {statistics.median(rel) if rel else float('nan'):.1f} | "
              f"{percentile(rel, 0.9):.1f} | {statistics.median(cap) if cap else float('nan'):.1f} | "
              f"{max([r['mb'] for r in good], default=0):.1f} | "
              f"{max([r['s'] for r in good], default=0):.1f} | "
              f"{statistics.median(tcps) if tcps else float('nan'):.1f} |")
    print()
    print("| path | cross | runs with cross traffic | held | err50 % of ruler | err90 % of ruler |"
          " err50 % of capacity | err90 % of capacity |")
    print("|---|---|---|---|---|---|---|---|")
    pools = {}
    for row in rows:
        if row["kept_up"] and row["share"] > 0 and row["low"] is not None:
            pools.setdefault((row["path"], row["direction"]), []).append(row)
    for (path_name, direction), pool in pools.items():
        errors = [abs((r["low"] + r["high"]) / 2 - r["ruler"]) for r in pool]
        rel = [100 * e / max(r["ruler"], 1e-9) for e, r in zip(errors, pool)]
        cap = [100 * e / r["capacity"] for e, r in zip(errors, pool)]
        held = sum(r["low"] <= r["ruler"] <= r["high"] for r in pool)
        print(f"| {path_name} | {direction} | {len(pool)} | {held}/{len(pool)} | "
              f"{statistics.median(rel):.1f} | {percentile(rel, 0.9):.1f} | "
              f"{statistics.median(cap):.1f} | {percentile(cap, 0.9):.1f} |")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--path", choices=("kernel", "emu"), default="kernel")
    parser.add_argument("--rates", default="10,100")
    parser.add_argument("--shares", default="0,30,50,70,90")
    parser.add_argument("--directions", default="forward,reverse,both")
    parser.add_argument("--kinds", default="cbr")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--raw", default="/tmp/ostrel-available-raw.jsonl")
    parser.add_argument("--summary-only", action="store_true",
                        help="print the table of an earlier --raw file")
    args = parser.parse_args()
    if args.summary_only:
        with open(args.raw) as raw:
            summarise([json.loads(line) for line in raw])
        return
    if os.geteuid() != 0:
        sys.exit("available_bench.py: needs root for network namespaces and qdiscs")
    for tool in ("ip", "tc", "iperf3"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            sys.exit(f"available_bench.py: {tool} is missing (scripts/install-deps.sh --test)")
    cli = os.path.join(ROOT, BUILD, "ostrel-cli")
    deadline = time.monotonic() + args.minutes * 60
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    rows = []
    try:
        path = KernelPath() if args.path == "kernel" else EmulatedPath()
        grid = [(float(m), k, d, int(s)) for m in args.rates.split(",")
                for k in args.kinds.split(",") for d in args.directions.split(",")
                for s in args.shares.split(",") if not (int(s) == 0 and d != "forward")]
        # Runs interleave the cells: a noisy minute of the machine spreads over all of them.
        with open(args.raw, "a") as raw:
            for repeat in range(args.runs):
                for mbit, kind, direction, share in grid:
                    if time.monotonic() > deadline:
                        raise TimeoutError
                    output, ruler, capacity, tcp, kept_up = path.measure(
                        cli, mbit, kind, direction, share, budget=20)
                    row = parse_line(output) or {"claim": "none", "low": None, "high": None,
                                                 "trains": 0, "mb": 0, "s": 0}
                    row.update(path=args.path, mbit=mbit, kind=kind, direction=direction,
                               share=share, run=repeat, ruler=ruler, capacity=capacity, tcp=tcp,
                               kept_up=kept_up, measured_capacity=capacity_of(output),
                               date=time.strftime("%Y-%m-%d %H:%M", time.gmtime()))
                    rows.append(row)
                    raw.write(json.dumps(row) + "\n")
                    raw.flush()
                    print(json.dumps(row), file=sys.stderr, flush=True)
    except TimeoutError:
        print("available_bench.py: out of time; the table holds the runs so far", file=sys.stderr)
    finally:
        cleanup()
    summarise(rows)


BUILD = os.environ.get("OSTREL_BENCH_BUILD", "build")

if __name__ == "__main__":
    main()
