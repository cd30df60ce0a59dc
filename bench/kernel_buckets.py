#!/usr/bin/env python3
"""The table of bench/kernel_buckets.sh from its JSON lines: per cell, Ostrel's runs against
the bucket as configured and against iperf3 and the counters of the same cell.

    bench/kernel_buckets.py OUT.jsonl [--sides]

--sides also prints, per cell, the line rate, the shaped rate and iperf3's figures side by side.
"""
import json
import statistics
import sys
from collections import OrderedDict

MB = 1e6
EXPECTED_KIND = {"tbf": "shaper", "tbfp": "shaper", "htb": "shaper", "stack": "shaper",
                 "nft": "policer", "none": "none"}
ETHERNET_HEADER = 14
DATAGRAM = 1500


def median_range(values, fmt):
    if not values:
        return "-"
    med = statistics.median(values)
    if len(values) == 1 or min(values) == max(values):
        return fmt % med
    return (fmt + " (" + fmt + "–" + fmt + ")") % (med, min(values), max(values))


def iperf_figures(figures):
    """The sustained rate (the mean of the last five intervals) and the burst: what the first
    intervals carried above it, while they stayed above by more than 5 %."""
    if not figures or "intervals" not in figures or len(figures["intervals"]) < 6:
        return None
    intervals = figures["intervals"]
    tail = intervals[-5:]
    sustained = sum(i["ip_bytes"] for i in tail) / sum(i["seconds"] for i in tail)
    burst = 0.0
    for interval in intervals[:-5]:
        above = interval["ip_bytes"] - sustained * interval["seconds"]
        if above <= 0.05 * sustained * interval["seconds"]:
            break
        burst += above
    return {"rate": sustained * 8, "burst": burst,
            "first": intervals[0]["ip_bytes"] * 8 / intervals[0]["seconds"],
            "mean": figures.get("ip_bits_per_second", 0), "lost": figures.get("lost_percent")}


def counted_ip_bytes(row):
    """IP bytes the bucket passed during the run by its own counters, the cross traffic's left
    out: the policer's rules (after its drop), or the outermost qdisc (frames of 14 bytes more
    than their datagrams). nftables counts before the qdiscs, where a shaper drops forwarded
    datagrams (not those of the far host's own sockets, which wait)."""
    before, after = row["counters_before"], row["counters_after"]

    def delta(name):
        return after[name]["bytes"] - before[name]["bytes"] if name in after else 0

    if row["kind"] == "nft" and "passed" in after:
        return delta("passed") - delta("cross")
    roots = [(b, a) for b, a in zip(before["qdiscs"], after["qdiscs"]) if b["handle"] == "1:"]
    if not roots:
        return None
    b, a = roots[0]
    packets = a["packets"] - b["packets"]
    cross = delta("cross") if row["kind"] != "tbfp" else 0
    return a["bytes"] - b["bytes"] - ETHERNET_HEADER * packets - cross


def counted_drops(row):
    before, after = row["counters_before"], row["counters_after"]
    if row["kind"] == "nft" and "dropped" in after:
        return after["dropped"]["packets"] - before["dropped"]["packets"]
    return sum(a["drops"] - b["drops"] for b, a in zip(before["qdiscs"], after["qdiscs"]))


def ruler_rate(row):
    """The rate the bucket leaves to the echo: all of it, or beside the cross traffic (iperf3
    UDP at 30 % of the configured rate in payload bits, 1472 bytes of a 1500-byte datagram)
    what the cross traffic does not take. tbf and htb count frames, 14 bytes more; nftables
    counts IP bytes."""
    rho = row["true_rate_bits_per_second"]
    if not row["cross"] or rho <= 0:
        return rho
    frame = ETHERNET_HEADER if row["kind"] in ("tbf", "tbfp", "htb", "stack") else 0
    return rho * (1 - 0.3 * (DATAGRAM + frame) / 1472)


def polled_echo_rate(row):
    """What the echo replies got after the shift, by the counters polled during the run: the
    slope of their counter over the later half of the span in which it grew, with the cross
    traffic's over the same span."""
    polled = row.get("polled") or []
    growing = [p for i, p in enumerate(polled) if i > 0 and p[1] > polled[i - 1][1]]
    if len(growing) < 10:
        return None
    begin, end = growing[len(growing) // 2], growing[-1]
    seconds = end[0] - begin[0]
    if seconds <= 0:
        return None
    return {"echo": (end[1] - begin[1]) * 8 / seconds, "cross": (end[2] - begin[2]) * 8 / seconds}


def budget_bytes(row):
    rho, line = row["true_rate_bits_per_second"], row["line_mbit"] * 1e6
    if rho <= 0 or rho >= line:
        return None
    return 3 * row["true_bucket_bytes"] / (1 - rho / line) + 2 * MB


def summarise(rows):
    cells = OrderedDict()
    for row in rows:
        cells.setdefault(row["cell"], []).append(row)
    return cells


def ostrel_row(cell, rows):
    runs = [r for r in rows if r["tool"] == "ostrel"]
    first = rows[0]
    kind = first["kind"]
    rho, bucket = first["true_rate_bits_per_second"], first["true_bucket_bytes"]
    loads = [r["figures"]["load"] for r in runs if r["figures"] and r["figures"].get("load")]
    found = [l for l in loads if l["found"]]
    ruler = ruler_rate(first)
    # Beside cross traffic, what the echo itself got after the shift, where it was polled.
    polled = [polled_echo_rate(r) for r in runs if r["figures"] and r["figures"].get("load")
              and r["figures"]["load"]["found"]]
    got = [p["echo"] for p in polled if p]
    label = "left"
    if first["cross"] and got:
        ruler, label = statistics.median(got), "echo got"
    rate_err = [100 * (l["rate_bits_per_second"] / ruler - 1) for l in found if rho > 0]
    bucket_err = [100 * (l["bucket"]["bytes"] / bucket - 1) for l in found if bucket > 0]
    # One bin's bytes at the pace: the resolution a bucket can be read to.
    bin_share = [100 * l["bin_us"] * 1e-6 * l["sent_bits_per_second"] / 8 / bucket
                 for l in found if bucket > 0]
    within_rate = sum(1 for e in rate_err if abs(e) <= 5)
    within_bucket = sum(1 for e, b in zip(bucket_err, bin_share) if abs(e) <= max(10, b))
    expected = EXPECTED_KIND[kind]
    kinds = sum(1 for l in found if l["kind"] == expected)
    steps = [len(l["steps"]) for l in found]
    budget = budget_bytes(first)
    sent = [l["sent_bytes"] / MB for l in loads]
    over = sum(1 for l in loads if budget is not None and l["sent_bytes"] > budget)
    seconds = [l["seconds"] for l in loads]
    stops = sorted(set(l["stop"] for l in loads))
    drops = [counted_drops(r) for r in runs]
    columns = [
        cell,
        ("%.4g" % (rho / 1e6) + (" (%s %.4g)" % (label, ruler / 1e6) if ruler != rho else ""))
        if rho else "-",
        "%.0f kB" % (bucket / 1e3) if bucket else "-",
        "%d/%d" % (len(found), len(runs)),
        "%s, %d in 5 %%" % (median_range(rate_err, "%+.1f %%"), within_rate) if rate_err else "-",
        "%s, %d in 10 %%" % (median_range(bucket_err, "%+.0f %%"), within_bucket)
        if bucket_err else "-",
        "%d/%d" % (kinds, len(found)),
        ",".join(str(s) for s in sorted(set(steps))) or "-",
        median_range(sent, "%.1f") + (" (≤ %.1f: %d over)" % (budget / MB, over) if budget else ""),
        median_range(seconds, "%.1f"),
        ",".join(stops),
        median_range([d for d in drops if d is not None], "%d"),
    ]
    return "| " + " | ".join(columns) + " |"


def ruler_row(cell, rows):
    first = rows[0]
    out = []
    for tool in ("iperf3_tcp", "iperf3_udp"):
        for r in rows:
            if r["tool"] != tool:
                continue
            f = iperf_figures(r["figures"])
            counted = counted_ip_bytes(r)
            if f is None:
                out.append("%s failed" % tool)
                continue
            total = sum(i["ip_bytes"] for i in r["figures"]["intervals"])
            agree = " counters %.3f× iperf3" % (counted / total) if counted and total else ""
            out.append("%s: %.2f Mbit/s held, burst %.0f kB, first s %.1f Mbit/s%s%s" % (
                tool[7:].upper(), f["rate"] / 1e6, f["burst"] / 1e3, f["first"] / 1e6,
                ", lost %.1f %%" % f["lost"] if f["lost"] is not None else "", agree))
    return "| %s | %.0f | %s | %s |" % (
        cell, first["line_mbit"], "%.3f" % (first["true_rate_bits_per_second"] / 1e6),
        "; ".join(out) or "-")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        rows = [json.loads(line) for line in f if line.strip()]
    cells = summarise(rows)
    print("| cell | ρ Mbit/s (IP) | bucket (IP) | found | ρ error | σ error | kind right | "
          "steps | sent MB | s | stop | drops |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for cell, cell_rows in cells.items():
        print(ostrel_row(cell, cell_rows))
    if "--sides" in sys.argv:
        print()
        print("| cell | line Mbit/s | shaped Mbit/s (IP) | iperf3 |")
        print("|---|---|---|---|")
        for cell, cell_rows in cells.items():
            print(ruler_row(cell, cell_rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
