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
    growth = (0, "")
    for r in memory["long_run"]:
        add("memory over frames", r["name"], "heap in use %+d bytes, resident %+d kB over %d frames" % (
            r["heap_growth_bytes"], r["rss_growth_kb"], r["frames"]),
            "decoding only, from the first tenth to the end")
        growth = max(growth, (later_growth(r["heap_in_use_bytes"]), "decoding " + r["name"]))
    return growth


def later_growth(samples):
    """How far the heap moves within the second half of a run's samples (highest - lowest)."""
    half = samples[len(samples) // 2:]
    return max(half) - min(half)


def as_list(runs):
    """Soak results: a list of streams (a single object in runs before the B stream existed)."""
    if not runs:
        return []
    return runs if isinstance(runs, list) else [runs]


def section_soak(soak, minimal, decodeGrowth):
    """The whole path's heap; returns the worst stream of the whole path and decoding."""
    worst = decodeGrowth or (0, "")
    for label, runs in (("whole path ", as_list(soak)), ("minimal plugin ", as_list(minimal))):
        for r in runs:
            heap = r["heap_in_use_bytes"]
            records = r.get("queue_records")
            spread_ = later_growth(heap)
            add("memory over frames", label + r["name"],
                "heap in use %+d bytes (%d..%d kB), second half within %d bytes, resident %+d kB over %d frames%s" % (
                    r["heap_growth_bytes"], min(heap) / 1024, max(heap) / 1024, spread_, r["rss_growth_kb"],
                    r["frames"], ", delivery queue records %d..%d" % (records[0], records[-1]) if records else ""),
                "on a fake node to the window, every tenth")
            if label.startswith("whole"):
                worst = max(worst, (spread_, r["name"]))
    target("heap flat within 16 KiB in the second half of 10^6 frames, every stream (worst)",
           "%d bytes (%s)" % worst, worst[0] <= 16384)


def section_path(path):
    for r in path:
        o, m = r["ours"], r["minimal"]
        lm, lp = r["latency_median_ratio"], r["latency_p99_ratio"]
        add("whole path vs minimal plugin", r["name"] + " latency",
            "median %.1f / %.1f us  p99 %.1f / %.1f us  ratio median %.2fx (%.2f..%.2f)  p99 %.2fx (%.2f..%.2f)" % (
                lm_median(o, "median_us"), lm_median(m, "median_us"), lm_median(o, "p99_us"), lm_median(m, "p99_us"),
                lm["median"], lm["min"], lm["max"], lp["median"], lp["min"], lp["max"]),
            "write -> QTouchEvent in the window, ours / minimal, median of %d runs (min..max), a frame every %d us" % (
                len(lm["runs"]), r.get("gap_us", 0)))
        cpu_rows(r, "whole path vs minimal plugin", r["name"])
        add("whole path vs minimal plugin", r["name"] + " allocations",
            "reading thread %.1f / %.1f  GUI thread %.1f / %.1f per frame" % (
                o["reader_allocs_per_frame"], m["reader_allocs_per_frame"], o["gui_allocs_per_frame"],
                m["gui_allocs_per_frame"]), "ours / minimal; %d frames per side" % r["frames_per_side"])
    for r in path:
        n = r["name"]
        lm, lp = r["latency_median_ratio"]["median"], r["latency_p99_ratio"]["median"]
        target("latency median <= 1.02x minimal plugin, %s (median of runs)" % n, "%.2fx" % lm, lm <= 1.02)
        target("latency p99 <= 1.1x minimal plugin, %s (median of runs)" % n, "%.2fx" % lp, lp <= 1.1)
        for key, limit, what in (("gui_cpu_ratio", 1.0, "GUI-thread"), ("total_cpu_ratio", 0.9, "both threads'")):
            v = r[key]["median"]
            target("%s CPU per frame <= %.1fx minimal plugin, %s" % (what, limit, n), "%.2fx" % v, v <= limit)
        o, m = r["ours"]["gui_allocs_per_frame"], r["minimal"]["gui_allocs_per_frame"]
        target("GUI-thread allocations <= minimal plugin's, %s" % n, "%.1f vs %.1f" % (o, m), o <= m)
    byName = {r["name"]: r for r in path}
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


def cpu_rows(r, section, name):
    o, m = r["ours"], r["minimal"]
    for key, ratio_key, label, what in (
            ("cpu_ns_per_frame", "cpu_ratio", "own threads CPU", "the side's own threads (ours: handler thread)"),
            ("gui_cpu_ns_per_frame", "gui_cpu_ratio", "GUI CPU", "GUI thread"),
            ("total_cpu_ns_per_frame", "total_cpu_ratio", "CPU, both", "own threads + GUI thread")):
        if key not in o:
            continue
        add(section, name + " " + label, "%s / %s ns/frame  ratio %s" % (
            spread(o[key], "%.0f"), spread(m[key], "%.0f"), ratio(r[ratio_key])),
            what + ", ours / minimal, per pair of blocks")


def section_flat(flat):
    for r in flat:
        cpu_rows(r, "flat out vs minimal plugin", r["name"])
        add("flat out vs minimal plugin", r["name"] + " touch events",
            "%.2f / %.2f per frame written" % (r["ours"]["touch_events_per_frame"],
                                               r["minimal"]["touch_events_per_frame"]),
            "ours / minimal; %d frames per side" % r["frames_per_side"])
        v = r["total_cpu_ratio"]["median"]
        target("flat out, CPU per frame (both threads) <= 1.0x minimal plugin, %s" % r["name"], "%.2fx" % v,
               v <= 1.0)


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


def section_startup(processes):
    """Each process's starts: 64 devices first (the first start in the process), then 1 and 16."""
    first, later = [], []
    for start in processes:
        for r in start:
            each = r.get("each_us", [])
            add("startup", "%d devices" % r["devices"], "median %8.2f ms  max %8.2f ms  each: %s ms" % (
                r["median_us"] / 1000, r["max_us"] / 1000, " ".join("%.1f" % (t / 1000) for t in each)),
                "plugin create -> every thread registered, in the order of the starts")
            if r["devices"] == 64 and each:
                first.append(each[0])
                later.extend(each[1:])
    if first:
        add("startup", "64 devices, first start", " / ".join("%.2f" % (t / 1000) for t in first) + " ms",
            "the first start in each of %d processes" % len(first))
        add("startup", "64 devices, later starts", "median %.2f ms  max %.2f ms" % (
            sorted(later)[(len(later) - 1) // 2] / 1000, max(later) / 1000), "%d starts" % len(later))
        worst = max(first + later)
        target("64 devices: every start within 10 ms (first starts / worst later)", "%s / %.2f ms" % (
            " ".join("%.2f" % (t / 1000) for t in first), max(later) / 1000), worst <= 10000)
        target("64 devices registered within 50 ms (worst start)", "%.2f ms" % (worst / 1000), worst <= 50000)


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
elif growth:
    target("heap flat within 16 KiB in the second half of 10^6 frames, every stream (worst)",
           "%d bytes (%s)" % growth, growth[0] <= 16384)
path = load("path.json")
if path:
    section_path(path["path"])
    section_flat(path.get("flat_out", []))
for n in (1, 16):
    r = load("rss%d.json" % n)
    if r:
        section_rss(n, r["rss"])
flt = load("filtered.json")
if flt:
    section_filtered(flt["filtered"])
starts = [s["startup"] for s in (load(n) for n in sorted(os.listdir(results_dir))
                                 if n.startswith("startup") and n.endswith(".json")) if s]
if starts:
    section_startup(starts)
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
