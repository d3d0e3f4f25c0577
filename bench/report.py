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
