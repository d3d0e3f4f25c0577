#!/usr/bin/env python3
"""Prints the figures table of bench/README.md (markdown) from a merged result of bench/run.

    bench/table.py [bench/results/latest.json]"""
import json
import sys

path = sys.argv[1] if len(sys.argv) > 1 else "bench/results/latest.json"
with open(path) as f:
    merged = json.load(f)
raw = merged["raw"]
machine = merged.get("machine", {})


def med(s):
    return s["median"]


def x(s):
    return "%.2fx" % med(s)


def xs(s):
    return "%.2fx (%.2f..%.2f)" % (s["median"], s["p10"], s["p90"])


rows = []


def row(figure, ours, compared="", target=""):
    rows.append("| %s | %s | %s | %s |" % (figure, ours, compared, target))


# Absent from a run of bench/run --gui-share.
if raw.get("decode.json") and raw.get("memory.json"):
    dec = raw["decode.json"]["decode"]
    b = {r["fingers"]: r for r in dec["protocol_b"]}
    row("protocol B, ns/event at 1 / 2 / 5 / 10 fingers",
        " / ".join("%.1f" % med(b[n]["ns_per_event"]) for n in (1, 2, 5, 10)), "", "15")
    row("protocol B, ns/frame at 1 / 10 fingers", "%.0f / %.0f" % (med(b[1]["ns_per_frame"]), med(b[10]["ns_per_frame"])),
        "minimal decoder: %s / %s" % (x(b[1]["vs_minimal"]), x(b[10]["vs_minimal"])), "120 at 1")
    row("protocol B, ns per finger-frame at 2 / 5 / 10 fingers vs 1",
        " / ".join(x(b[n]["per_finger_vs_1"]) for n in (2, 5, 10)), "", "flat (≤ 1.0x)")
    rec = {r["name"]: r for r in dec["recordings"]}
    row("real recordings (B), ns/event", "atmel %.1f, ep0430m09 %.1f" % (
        med(rec["atmel-maxtouch-2-fingers"]["ns_per_event"]), med(rec["ep0430m09-4-finger-drag"]["ns_per_event"])),
        "minimal decoder: %s, %s" % (x(rec["atmel-maxtouch-2-fingers"]["vs_minimal"]),
                                     x(rec["ep0430m09-4-finger-drag"]["vs_minimal"])), "")
    a = {r["name"]: r for r in dec["anonymous_a"]}
    row("anonymous A vs mtdev, 1 / 5 / 10 / 20 contacts", " / ".join(x(a["A-anon/%d" % n]["vs_mtdev"]) for n in (1, 5, 10, 20)),
        "", "1.0 / 1.0 / 0.75 / 1.0x")
    row("anonymous A vs mtdev + B, 1 / 5 / 10 / 20", " / ".join(x(a["A-anon/%d" % n]["vs_pipeline"]) for n in (1, 5, 10, 20)),
        "", "0.6x")
    n = rec["ntrig-2-fingers"]
    row("ntrig recording (anonymous A) vs mtdev / mtdev + B", "%s / %s" % (x(n["vs_mtdev"]), x(n["vs_pipeline"])), "", "")
    m = {r["name"]: r for r in dec["matching"]}
    row("matching at 64 contacts, spread / cluster / ties, us/frame",
        " / ".join("%.1f" % (med(m["%s/64" % k]["ns_per_frame"]) / 1000) for k in ("spread", "cluster", "ties")),
        "x%.2f..x%.2f from 32 to 64" % (min(med(m["%s/64" % k]["growth_vs_half"]) for k in ("spread", "cluster", "ties")),
                                        max(med(m["%s/64" % k]["growth_vs_half"]) for k in ("spread", "cluster", "ties"))),
        "O(n² log n): x4.4")
    mem = raw["memory.json"]["memory"]
    worst = max(mem["per_frame"], key=lambda r: r["allocs_per_frame"])
    row("decode allocations per frame, worst kind", "%.2f (%s)" % (worst["allocs_per_frame"], worst["name"]),
        "", "0")
    row("heap over 10^6 frames, decoding, every kind", "%+d bytes" % max(r["heap_growth_bytes"] for r in mem["long_run"]),
        "", "flat")
soak = raw.get("soak.json")


def later_growth(samples):
    half = samples[len(samples) // 2:]
    return max(half) - min(half)


if soak:
    minimal = soak["soak_minimal"]
    pairs = zip(soak["soak"], minimal) if isinstance(minimal, list) else [(soak["soak"], minimal)]
    for o, mm in pairs:
        records = o.get("queue_records")
        row("heap over 10^6 frames, whole path, %s: range, second half within" % o["name"],
            "%.2f .. %.2f MB, %d bytes%s" % (
                min(o["heap_in_use_bytes"]) / 2**20, max(o["heap_in_use_bytes"]) / 2**20,
                later_growth(o["heap_in_use_bytes"]),
                " (delivery queue records %d .. %d)" % (records[0], records[-1]) if records else ""),
            "minimal plugin: %.2f .. %.2f MB over %d frames" % (
                min(mm["heap_in_use_bytes"]) / 2**20, max(mm["heap_in_use_bytes"]) / 2**20, mm["frames"]),
            "within 16 KiB")
path = {r["name"]: r for r in raw["path.json"]["path"]}


def run_median(side, key):
    v = sorted(r[key] for r in side["latency_runs"])
    return v[(len(v) - 1) // 2]


def runs(s):
    return "%.2fx (%.2f..%.2f)" % (s["median"], s["min"], s["max"])


names = ("B/1", "B/10", "A-anon/10")
gap = path["B/1"].get("gap_us")
row("latency median, B/1 / B/10 / A-anon/10, us%s" % (", a frame every %d us" % gap if gap else ""),
    " / ".join("%.1f" % run_median(path[k]["ours"], "median_us") for k in names),
    "minimal plugin: " + " / ".join(runs(path[k]["latency_median_ratio"]) for k in names), "1.02x")
row("latency p99, B/1 / B/10 / A-anon/10, us", " / ".join("%.0f" % run_median(path[k]["ours"], "p99_us") for k in names),
    "minimal plugin: " + " / ".join(runs(path[k]["latency_p99_ratio"]) for k in names), "1.1x")
row("reading-thread CPU per frame, B/1 / B/10 / A-anon/10, us",
    " / ".join("%.1f" % (med(path[k]["ours"]["cpu_ns_per_frame"]) / 1000) for k in names),
    "minimal plugin: " + " / ".join(x(path[k]["cpu_ratio"]) for k in names), "1.03 / 1.03 / 1.0x")
row("GUI-thread CPU per frame, B/1 / B/10 / A-anon/10, us",
    " / ".join("%.1f" % (med(path[k]["ours"]["gui_cpu_ns_per_frame"]) / 1000) for k in names),
    "minimal plugin: " + " / ".join(x(path[k]["gui_cpu_ratio"]) for k in names), "1.0x")
total = [path[k]["ours"].get("total_cpu_ns_per_frame") for k in names]
row("CPU per frame of both threads, B/1 / B/10 / A-anon/10, us",
    " / ".join("%.1f" % (med(t) / 1000) for t in total) if all(total) else "",
    "minimal plugin: " + " / ".join(x(path[k]["total_cpu_ratio"]) for k in names), "0.9x")
row("reading-thread allocations per frame, B/1 / B/10 / A-anon/10",
    " / ".join("%.0f" % path[k]["ours"]["reader_allocs_per_frame"] for k in names),
    "minimal plugin: " + " / ".join("%.0f" % path[k]["minimal"]["reader_allocs_per_frame"] for k in names),
    "≤ 1, and ≤ minimal")
row("GUI-thread allocations per frame, B/1 / B/10 / A-anon/10",
    " / ".join("%.0f" % path[k]["ours"]["gui_allocs_per_frame"] for k in names),
    "minimal plugin: " + " / ".join("%.0f" % path[k]["minimal"]["gui_allocs_per_frame"] for k in names),
    "≤ minimal")
for f in raw["path.json"].get("flat_out", []):
    row("flat out, %s: CPU per frame written, own / GUI / both, us" % f["name"],
        " / ".join("%.1f" % (med(f["ours"][k]) / 1000)
                   for k in ("cpu_ns_per_frame", "gui_cpu_ns_per_frame", "total_cpu_ns_per_frame")),
        "minimal plugin: " + " / ".join(x(f[k]) for k in ("cpu_ratio", "gui_cpu_ratio", "total_cpu_ratio")),
        "both ≤ 1.0x")
starts = [raw[n]["startup"] for n in sorted(raw) if n.startswith("startup")]
first = [r["each_us"][0] for s in starts for r in s if r["devices"] == 64 and r.get("each_us")]
later = [t for s in starts for r in s if r["devices"] == 64 for t in r.get("each_us", [])[1:]]
if first:
    row("64 devices, create to every device registered: first start in the process / later starts, ms",
        "%s / median %.2f, max %.2f" % (" ".join("%.2f" % (t / 1000) for t in first),
                                        sorted(later)[(len(later) - 1) // 2] / 1000, max(later) / 1000),
        "", "every start ≤ 10")

print("Commit %s, %s, %d CPUs, load average %.0f at the start, %s." % (
    machine.get("commit"), machine.get("cpu"), machine.get("cpus", 0), machine.get("load_average", 0), machine.get("date")))
print()
print("| figure | ours | compared with | target |")
print("|---|---|---|---|")
print("\n".join(rows))
