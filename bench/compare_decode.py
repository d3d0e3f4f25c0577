#!/usr/bin/env python3
"""Two builds of bench_decode in one sitting: the binaries run in turn, a few times each, so
that both see the same machine. Writes every run's output and, per stream, the median of the
runs' medians for each side.
    bench/compare_decode.py BEFORE_BIN AFTER_BIN OUT.json [runs] [rounds]"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run(binary, rounds):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        subprocess.run([binary, out.name, str(rounds)], env=env, check=True,
                       stderr=subprocess.DEVNULL)
        return json.load(open(out.name))["decode"]


def medians(runs, section, key):
    by_name = {}
    for decode in runs:
        for row in decode[section]:
            if key in row:
                by_name.setdefault(row["name"], []).append(row[key]["median"])
    return {name: statistics.median(values) for name, values in by_name.items()}


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    before_bin, after_bin, path = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 300
    sides = {"before": [], "after": []}
    start = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    for i in range(runs):
        # The order alternates, so that neither side always runs first.
        order = [("before", before_bin), ("after", after_bin)]
        for side, binary in order if i % 2 == 0 else reversed(order):
            sides[side].append(run(binary, rounds))
    summary = {}
    for side, results in sides.items():
        summary[side] = {
            "ns_per_frame": {s: medians(results, s, "ns_per_frame")
                             for s in ("protocol_b", "anonymous_a", "recordings")},
            "mtdev_ns_per_frame": medians(results, "anonymous_a", "mtdev_ns_per_frame"),
            "minimal_ns_per_frame": medians(results, "protocol_b", "minimal_ns_per_frame"),
        }
    out = {"started": start, "cpu": next((l.split(":", 1)[1].strip()
                                          for l in open("/proc/cpuinfo")
                                          if l.startswith("model name")), ""),
           "load_average": os.getloadavg()[0], "runs": runs, "rounds": rounds,
           "before_binary": before_bin, "after_binary": after_bin,
           "summary": summary, "before": sides["before"], "after": sides["after"]}
    with open(path, "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
