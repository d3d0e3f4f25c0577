#!/usr/bin/env python3
"""Merges the benchmark outputs of one run into one JSON file and prints one table."""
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
merged = {"machine": {}, "rows": [], "targets": []}

decode = load("decode.json")
gbench = {}
if decode:
    merged["machine"] = {k: v for k, v in decode.get("context", {}).items() if k not in ("host_name", "executable")}
    for b in decode["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        gbench[(b.get("run_name") or b["name"]).replace("/manual_time", "")] = b


def per(b, key):
    return b["real_time"] / b[key] if b.get(key) else float("nan")


def add(section, name, figure, what=""):
    rows.append((section, name, figure, what))


if gbench:
    for name, b in gbench.items():
        if name.startswith("decode/"):
            add("decode", name, "%8.1f ns/event %9.1f ns/frame" % (per(b, "events"), per(b, "frames")),
                "decode + frame close + touch points + mapping")
    for name, b in gbench.items():
        if name.startswith("match/"):
            add("matching", name, "%9.1f ns/frame" % per(b, "frames"), "anonymous protocol A, whole frame")
    for n in (1, 2, 5, 10, 20):
        b = gbench.get("compare/A-anon/%d" % n)
        if b:
            ratio = b["ratio"]
            add("vs mtdev", "A-anon/%d" % n,
                "ours %8.1f  mtdev %8.1f ns/frame  ratio %.2fx" % (b["ours_ns_per_frame"], b["mtdev_ns_per_frame"], ratio),
                "ours: decode, match, touch points, mapping; mtdev: tracking into slots only; interleaved")
            if n == 10:
                targets.append(("anonymous A at 10 contacts <= 1.0x mtdev", "%.2fx" % ratio, ratio <= 1.0))
    for n in (1, 10):
        b = gbench.get("axisfilter/%d" % n)
        if b:
            add("filtered", "axisfilter/%d" % n, "%9.1f ns/delivery" % b["real_time"],
                "axis-filter arithmetic only: 2 Kalman updates + velocity + prediction per point")
    worst = 0.0
    figures = []
    for n in (1, 2, 5, 10):
        b = gbench.get("decode/B/%d" % n)
        if b:
            worst = max(worst, per(b, "events"))
            figures.append("%d:%.1f" % (n, per(b, "events")))
    if figures:
        targets.append(("protocol B <= 30 ns/event, 1..10 fingers", " ".join(figures) + " ns", worst <= 30))

memory = load("memory.json")
if memory:
    worst = 0.0
    for r in memory["memory"]:
        add("memory", r["name"], "%6.2f allocs/frame %7.0f bytes/frame %5.2f allocs/point" % (
            r["allocs_per_frame"], r["bytes_per_frame"], r["allocs_per_point"]),
            "steady state, state record only")
        worst = max(worst, r["allocs_per_point"])
    targets.append(("<= 2 heap allocations per touch point per frame (worst kind)", "%.2f" % worst, worst <= 2.0))

for n in (1, 16):
    r = load("rss%d.json" % n)
    if r:
        r = r["rss"]
        add("memory", "rss/%d devices" % n, "VmRSS %6d kB (+%d kB for the plugin and its devices)" % (
            r["rss_kb"], r["rss_added_kb"]), "after create and 200 frames per device")

lat = load("latency.json")
if lat:
    lat = lat["latency"]
    o, f = lat["ours"], lat["floor"]
    for label, s in (("ours", o), ("floor", f)):
        add("latency", label, "median %7.1f us  p99 %7.1f us  max %8.1f us  (%d frames)" % (
            s["median_us"], s["p99_us"], s["max_us"], s["count"]),
            "fake node -> QTouchEvent in a window" if label == "ours" else "bare socket -> poll thread -> posted event")
    rm = o["median_us"] / f["median_us"]
    rp = o["p99_us"] / f["p99_us"]
    add("latency", "ratio", "median %.2fx  p99 %.2fx" % (rm, rp), "ours / floor, same run")
    targets.append(("latency median <= 1.1x floor", "%.2fx" % rm, rm <= 1.1))
    targets.append(("latency p99 <= 1.25x floor", "%.2fx" % rp, rp <= 1.25))

flt = load("filtered.json")
if flt:
    flt = flt["filtered"]
    bare = flt["bare_update"]["median_us"]
    for n in (1, 10):
        s = flt.get("delivery_%d" % n)
        if s:
            add("filtered", "delivery/%d" % n, "median %6.1f us  p99 %6.1f us (bare UpdateRequest %.1f us)" % (
                s["median_us"], s["p99_us"], bare), "real thread + window UpdateRequest, handleTouchEvent included")

start = load("startup.json")
if start:
    for r in start["startup"]:
        add("startup", "%d devices" % r["devices"], "median %8.2f ms  max %8.2f ms" % (
            r["median_us"] / 1000, r["max_us"] / 1000), "plugin create -> every thread registered")
        if r["devices"] == 64:
            targets.append(("64 devices registered within 50 ms (max of runs)", "%.2f ms" % (r["max_us"] / 1000),
                            r["max_us"] <= 50000))

pred = load("prediction.json")
if pred:
    for r in pred["prediction"]:
        add("prediction", "%s px/s, %2d ms" % (r["name"], r["prediction_ms"]),
            "mean %6.1f px  p95 %6.1f px" % (r["mean_px"], r["p95_px"]), "simulated, 120 Hz panel, 60 Hz display, 800x480")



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
    print("  %-28s %-62s %s" % (name, figure, what))
print("\n[targets]")
for t, figure, ok in targets:
    print("  %-4s %-62s %s" % ("PASS" if ok else "MISS", t, figure))

merged["rows"] = [{"section": s, "name": n, "figure": f, "what": w} for s, n, f, w in rows]
merged["targets"] = [{"target": t, "figure": f, "pass": ok} for t, f, ok in targets]
merged["raw"] = {name: load(name) for name in sorted(os.listdir(results_dir)) if name.endswith(".json")}
for raw in merged["raw"].values():
    if isinstance(raw, dict):
        raw.get("context", {}).pop("host_name", None)
with open(out_path, "w") as f:
    json.dump(merged, f, indent=1)
