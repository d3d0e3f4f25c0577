#!/usr/bin/env python3
"""Merges the benchmark outputs of one run into one JSON file and prints one table.

    report.py <directory of the programs' JSON files> <merged.json>

Every figure comes from the programs' output; a comparison is the median of ratios taken
within one round (or run) of interleaved blocks, with its 10th..90th percentile spread."""
import json
import os
import sys

results_dir = sys.argv[1]
out_path = sys.argv[2]


def load(name):
    path = os.path.join(results_dir, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


rows = []  # (section, name, figure, what)
targets = []  # (target, figure, pass)


def add(section, name, figure, what=""):
    rows.append((section, name, figure, what))


def target(text, figure, ok):
    targets.append((text, figure, bool(ok)))


def spread(s, fmt="%.1f"):
    """median (p10..p90) of a summary."""
    return (fmt + " (" + fmt + ".." + fmt + ")") % (s["median"], s["p10"], s["p90"])


def ratio(s):
    return "%.2fx (%.2f..%.2f)" % (s["median"], s["p10"], s["p90"])


def section_decode(decode):
    for r in decode["protocol_b"]:
        add("protocol B decode", r["name"],
            "%s ns/event  %s ns/frame  vs minimal %s  per finger vs 1: %.2fx" % (
                spread(r["ns_per_event"]), spread(r["ns_per_frame"], "%.0f"), ratio(r["vs_minimal"]),
                r["per_finger_vs_1"]["median"]),
            "%.1f events/frame" % r["events_per_frame"])
    b = {r["fingers"]: r for r in decode["protocol_b"]}
    worst = max(r["ns_per_event"]["median"] for r in b.values())
    target("protocol B <= 15 ns/event, 1..10 fingers (worst median)",
           " ".join("%d:%.1f" % (n, r["ns_per_event"]["median"]) for n, r in sorted(b.items())) + " ns",
           worst <= 15)
    target("protocol B <= 120 ns/frame at 1 finger", "%.0f ns" % b[1]["ns_per_frame"]["median"],
           b[1]["ns_per_frame"]["median"] <= 120)
    flat = max(r["per_finger_vs_1"]["median"] for r in b.values())
    target("protocol B flat per finger up to 10 (ns per finger-frame vs 1 finger)",
           " ".join("%d:%.2fx" % (n, r["per_finger_vs_1"]["median"]) for n, r in sorted(b.items())),
           flat <= 1.0)

    for r in decode["recordings"]:
        if "vs_minimal" in r:
            figure = "%s ns/event  %s ns/frame  vs minimal %s" % (
                spread(r["ns_per_event"]), spread(r["ns_per_frame"], "%.0f"), ratio(r["vs_minimal"]))
        else:
            figure = "%s ns/frame  vs mtdev %s  vs mtdev+B %s" % (
                spread(r["ns_per_frame"], "%.0f"), ratio(r["vs_mtdev"]), ratio(r["vs_pipeline"]))
        add("recordings", r["name"], figure, "protocol %s, %d frames, %.1f events/frame, looped" % (
            r["protocol"], r["frames"], r["events_per_frame"]))

    worstPipeline = 0
    for r in decode["anonymous_a"]:
        add("anonymous A vs mtdev", r["name"],
            "ours %s  mtdev %s  mtdev+B %s ns/frame  ours/mtdev %s  ours/(mtdev+B) %s" % (
                spread(r["ns_per_frame"], "%.0f"), spread(r["mtdev_ns_per_frame"], "%.0f"),
                spread(r["pipeline_ns_per_frame"], "%.0f"), ratio(r["vs_mtdev"]), ratio(r["vs_pipeline"])),
            "new ids per loop: %d" % r["pressed_per_loop"])
        if "churn" in r["name"]:
            continue
        n = r["contacts"]
        limit = 0.75 if n == 10 else 1.0
        target("anonymous A <= %.2fx mtdev at %d contacts" % (limit, n), "%.2fx" % r["vs_mtdev"]["median"],
               r["vs_mtdev"]["median"] <= limit)
        worstPipeline = max(worstPipeline, r["vs_pipeline"]["median"])
    target("anonymous A <= 0.6x mtdev + our protocol-B decoder (worst of 1..20)", "%.2fx" % worstPipeline,
           worstPipeline <= 0.6)

    for r in decode["matching"]:
        growth = ("  x%.2f for twice the contacts" % r["growth_vs_half"]["median"]) if "growth_vs_half" in r else ""
        add("matching growth", r["name"], "%s ns/frame  %.0f ns/contact%s" % (
            spread(r["ns_per_frame"], "%.0f"), r["ns_per_contact"]["median"], growth),
            "anonymous A, whole frame; new ids per loop: %d" % r["pressed_per_loop"])


def section_memory(memory):
    worst = 0
    for r in memory["per_frame"]:
        add("decode allocations", r["name"], "%5.2f allocs/frame %7.0f bytes/frame" % (
            r["allocs_per_frame"], r["bytes_per_frame"]), "steady state, state record without handler")
        worst = max(worst, r["allocs_per_frame"])
    target("0 allocations per frame in decoding, every kind (worst)", "%.2f" % worst, worst == 0)
    growth = 0
    for r in memory["long_run"]:
        add("memory over frames", r["name"], "heap in use %+d bytes, resident %+d kB over %d frames" % (
            r["heap_growth_bytes"], r["rss_growth_kb"], r["frames"]),
            "decoding only, from the first tenth to the end")
        growth = max(growth, later_growth(r["heap_in_use_bytes"]))
    return growth


def later_growth(samples):
    """How far the second half of a run's samples rises above the first half's highest."""
    half = len(samples) // 2
    return max(samples[half:]) - max(samples[:half])


def section_soak(soak, minimal, decodeGrowth):
    for label, r in (("whole path ", soak), ("minimal plugin ", minimal)):
        if not r:
            continue
        heap = r["heap_in_use_bytes"]
        records = r.get("queue_records")
        add("memory over frames", label + r["name"],
            "heap in use %+d bytes (%d..%d kB), resident %+d kB over %d frames%s" % (
                r["heap_growth_bytes"], min(heap) / 1024, max(heap) / 1024, r["rss_growth_kb"], r["frames"],
                ", delivery queue records %d..%d" % (records[0], records[-1]) if records else ""),
            "on a fake node to the window, from the first tenth to the end")
    growth = max(decodeGrowth or 0, later_growth(soak["heap_in_use_bytes"]))
    target("memory flat over 10^6 frames, every stream (heap of the second half above the first's peak)",
           "%+d bytes" % growth, growth <= 0)


def section_path(path):
    for r in path:
        o, m = r["ours"], r["minimal"]
        lm, lp = r["latency_median_ratio"], r["latency_p99_ratio"]
        add("whole path vs minimal plugin", r["name"] + " latency",
            "median %.1f / %.1f us  p99 %.1f / %.1f us  ratio median %.2fx (%.2f..%.2f)  p99 %.2fx (%.2f..%.2f)" % (
                lm_median(o, "median_us"), lm_median(m, "median_us"), lm_median(o, "p99_us"), lm_median(m, "p99_us"),
                lm["median"], lm["min"], lm["max"], lp["median"], lp["min"], lp["max"]),
            "write -> QTouchEvent, ours / minimal, median of %d runs (min..max)" % len(lm["runs"]))
        add("whole path vs minimal plugin", r["name"] + " reading CPU",
            "%s / %s ns/frame  ratio %s" % (spread(o["cpu_ns_per_frame"], "%.0f"),
                                          spread(m["cpu_ns_per_frame"], "%.0f"), ratio(r["cpu_ratio"])),
            "reading thread, ours / minimal, per pair of blocks")
        add("whole path vs minimal plugin", r["name"] + " GUI CPU",
            "%s / %s ns/frame  ratio %s" % (spread(o["gui_cpu_ns_per_frame"], "%.0f"),
                                          spread(m["gui_cpu_ns_per_frame"], "%.0f"), ratio(r["gui_cpu_ratio"])),
            "GUI thread, ours / minimal, per pair of blocks")
        add("whole path vs minimal plugin", r["name"] + " CPU, both threads",
            "ratio %s" % ratio(r["total_cpu_ratio"]), "reading + GUI thread, ours / minimal, per pair of blocks")
        add("whole path vs minimal plugin", r["name"] + " allocations",
            "reading thread %.1f / %.1f  GUI thread %.1f / %.1f per frame" % (
                o["reader_allocs_per_frame"], m["reader_allocs_per_frame"], o["gui_allocs_per_frame"],
                m["gui_allocs_per_frame"]), "ours / minimal; %d frames per side" % r["frames_per_side"])
    byName = {r["name"]: r for r in path}
    b1 = byName.get("B/1")
    if b1:
        target("latency median <= 1.02x minimal plugin (B/1, median of runs)",
               "%.2fx" % b1["latency_median_ratio"]["median"], b1["latency_median_ratio"]["median"] <= 1.02)
        target("latency p99 <= 1.1x minimal plugin (B/1, median of runs)",
               "%.2fx" % b1["latency_p99_ratio"]["median"], b1["latency_p99_ratio"]["median"] <= 1.1)
    for name, limit in (("B/1", 1.03), ("B/10", 1.03), ("A-anon/10", 1.0)):
        r = byName.get(name)
        if r:
            target("reading-thread CPU per frame <= %.2fx minimal plugin, %s" % (limit, name),
                   "%.2fx" % r["cpu_ratio"]["median"], r["cpu_ratio"]["median"] <= limit)
    worst = max(r["ours"]["reader_allocs_per_frame"] for r in path)
    target("<= 1 allocation per frame on the handler thread, whole path (worst)", "%.1f" % worst, worst <= 1)
    for r in path:
        o, m = r["ours"]["reader_allocs_per_frame"], r["minimal"]["reader_allocs_per_frame"]
        target("reading-thread allocations <= minimal plugin's, %s" % r["name"], "%.1f vs %.1f" % (o, m), o <= m)


def lm_median(side, key):
    values = sorted(run[key] for run in side["latency_runs"])
    return values[(len(values) - 1) // 2] if values else float("nan")


def section_rss(n, r):
    add("resident size", "%d devices" % n, "VmRSS %6d kB (+%d kB for the plugin and its devices)" % (
        r["rss_kb"], r["rss_added_kb"]), "after create and a loop of two fingers per device")


def section_filtered(flt):
    bare = flt["bare_update"]["median_us"]
    for n in (1, 10):
        s = flt.get("delivery_%d" % n)
        if s:
            add("filtered delivery", "%d points" % n, "median %6.1f us  p99 %6.1f us (bare UpdateRequest %.1f us)" % (
                s["median_us"], s["p99_us"], bare), "real thread + window UpdateRequest, handleTouchEvent included")


def section_startup(start):
    for r in start:
        add("startup", "%d devices" % r["devices"], "median %8.2f ms  max %8.2f ms" % (
            r["median_us"] / 1000, r["max_us"] / 1000), "plugin create -> every thread registered")
        if r["devices"] == 64:
            target("64 devices registered within 50 ms (max of runs)", "%.2f ms" % (r["max_us"] / 1000),
                   r["max_us"] <= 50000)


def section_prediction(pred):
    for r in pred:
        add("prediction", "%s px/s, %2d ms" % (r["name"], r["prediction_ms"]),
            "mean %6.1f px  p95 %6.1f px" % (r["mean_px"], r["p95_px"]), "simulated, 120 Hz panel, 60 Hz display, 800x480")


decode = load("decode.json")
if decode:
    section_decode(decode["decode"])
memory = load("memory.json")
growth = section_memory(memory["memory"]) if memory else None
soak = load("soak.json")
if soak:
    section_soak(soak["soak"], soak.get("soak_minimal"), growth)
path = load("path.json")
if path:
    section_path(path["path"])
for n in (1, 16):
    r = load("rss%d.json" % n)
    if r:
        section_rss(n, r["rss"])
flt = load("filtered.json")
if flt:
    section_filtered(flt["filtered"])
start = load("startup.json")
if start:
    section_startup(start["startup"])
pred = load("prediction.json")
if pred:
    section_prediction(pred["prediction"])


def cadence_figures(data):
    """Rows, ideal rows and dead stops of one bench_filtered run, keyed for comparison."""
    data = data["filtered_cadence"]
    rows = {(r["stroke"], r["cadence"], r["prediction_ms"], bool(r.get("ideal"))): r for r in data["rows"]}
    stops = {}
    for r in data["dead_stop"]:
        key = (r["cadence"], r["prediction_ms"])
        o, a = stops.get(key, (0.0, 0.0))
        stops[key] = (max(o, r["overshoot_px"]), max(a, r["after_100ms_px"]))
    speed = max((r["speed_px_s"] for r in data["dead_stop"]), default=0)
    return rows, stops, speed


def cadence_targets(rows, stops, speed):
    ratios = [(rows[k]["mean_px"] / rows[(k[0], k[1], 0, True)]["mean_px"], k[0], k[1]) for k in rows
              if k[2] == 0 and not k[3] and rows.get((k[0], k[1], 0, True), {}).get("mean_px")]
    cuts = [(1 - rows[(st, c, 16, False)]["mean_px"] / rows[(st, c, 0, False)]["mean_px"], st, c)
            for (st, c, p, ideal) in rows if p == 0 and not ideal and (st.startswith("line") or st == "circle")
            and rows[(st, c, 0, False)]["mean_px"] > 0]
    over = [(o / (0.5 * speed * p / 1000.0), c, p) for (c, p), (o, a) in stops.items() if p > 0]
    after = [(a, c, p) for (c, p), (o, a) in stops.items()]
    worst = lambda values, pick: pick(values) if values else None
    return [
        ("filtered, no prediction: mean <= 1.1x the ideal-dt filter", worst(ratios, max),
         lambda v: "%.2fx (%s, %s)" % v, lambda v: v[0] <= 1.1),
        ("filtered, prediction 16 ms cuts mean >= 40 % (line, circle)", worst(cuts, min),
         lambda v: "%.0f %% (%s, %s)" % (100 * v[0], v[1], v[2]), lambda v: v[0] >= 0.4),
        ("dead stop overshoot <= 0.5x speed x prediction", worst(over, max),
         lambda v: "%.2fx (%s, %d ms)" % v, lambda v: v[0] <= 1.0),
        ("dead stop overshoot gone (<= 1 px) 100 ms after", worst(after, max),
         lambda v: "%.1f px (%s, %d ms)" % v, lambda v: v[0] <= 1.0),
    ]


cadence = load("filtered_cadence.json")
before_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results", "filtered-before.json")
before = None
if os.path.exists(before_path):
    with open(before_path) as f:
        before = json.load(f)
if cadence:
    now_rows, now_stops, speed = cadence_figures(cadence)
    old_rows, old_stops, _ = cadence_figures(before) if before else ({}, {}, 0)
    strokes = []
    for (st, c, p, ideal) in now_rows:
        if (st, c) not in strokes:
            strokes.append((st, c))
    for st, c in strokes:
        figure = "  ".join("%2d ms %5.1f/%5.1f" % (p, now_rows[(st, c, p, False)]["mean_px"],
                                                    now_rows[(st, c, p, False)]["p95_px"])
                           for p in (0, 8, 16) if (st, c, p, False) in now_rows) + " px"
        what = "ideal dt %.1f" % now_rows[(st, c, 0, True)]["mean_px"] if (st, c, 0, True) in now_rows else ""
        if all((st, c, p, False) in old_rows for p in (0, 8, 16)):
            what += "; before %s" % "/".join("%.1f" % old_rows[(st, c, p, False)]["mean_px"] for p in (0, 8, 16))
        add("filtered cadence", "%s, %s" % (st, c), figure, what)
    for c in dict.fromkeys(k[0] for k in now_stops):
        figure = "overshoot %s px, after 100 ms %s px" % (
            "/".join("%.1f" % now_stops[(c, p)][0] for p in (0, 8, 16) if (c, p) in now_stops),
            "/".join("%.1f" % now_stops[(c, p)][1] for p in (0, 8, 16) if (c, p) in now_stops))
        what = "prediction 0/8/16 ms, %d px/s" % speed
        if all((c, p) in old_stops for p in (0, 8, 16)):
            what += "; before %s and %s px" % ("/".join("%.1f" % old_stops[(c, p)][0] for p in (0, 8, 16)),
                                               "/".join("%.1f" % old_stops[(c, p)][1] for p in (0, 8, 16)))
        add("filtered cadence", "dead stop, %s" % c, figure, what)
    old_targets = cadence_targets(old_rows, old_stops, speed) if before else None
    for i, (t, v, show, ok) in enumerate(cadence_targets(now_rows, now_stops, speed)):
        if v is None:
            continue
        figure = show(v)
        if old_targets and old_targets[i][1] is not None:
            figure += "; before %s" % show(old_targets[i][1])
        targets.append((t, figure, ok(v)))


section = None
for s, name, figure, what in rows:
    if s != section:
        print("\n[%s]" % s)
        section = s
    print("  %-30s %s%s" % (name, figure, ("    # " + what) if what else ""))
print("\n[targets]")
for t, figure, ok in targets:
    print("  %-4s %-78s %s" % ("PASS" if ok else "MISS", t, figure))

info = load("machine.json") or {}
failed_path = os.path.join(results_dir, "failed.txt")
failed = [l.strip() for l in open(failed_path)] if os.path.exists(failed_path) else []
failed = [f for f in failed if f]
if failed:
    print("\n[failed]\n  " + " ".join(failed) + "    # these programs stopped with an error: no figures")
info["failed"] = failed
merged = {
    "machine": info,
    "rows": [{"section": s, "name": n, "figure": f, "what": w} for s, n, f, w in rows],
    "targets": [{"target": t, "figure": f, "pass": ok} for t, f, ok in targets],
    "raw": {name: load(name) for name in sorted(os.listdir(results_dir))
            if name.endswith(".json") and name != "machine.json"},
}
with open(out_path, "w") as f:
    json.dump(merged, f, indent=1)
