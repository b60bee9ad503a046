#!/usr/bin/env python3
"""Appends the rate gate's figures from a Google Benchmark JSON report to the results table:
ns per event at 1 thread and at every usable CPU, beside one wall-clock read and one
uncontended lock/unlock measured in the same run.

Usage: bench/lib/gate_summary.py MICRO.json RESULTS.md
"""

import json
import sys


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1]) as f:
            runs = json.load(f)["benchmarks"]
    except (OSError, ValueError, KeyError) as error:
        print(f"rate gate summary: cannot read {sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    gates = [run for run in runs if run.get("name", "").startswith("RateGate/") and "gate_ns" in run]
    if not gates:
        print("rate gate summary: no RateGate run in the report", file=sys.stderr)
        return 1
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    lines = ["", "## Rate gate (Google Benchmark)", "",
             "| threads | ns/event, all threads together | gate's own ns per call | clock read ns | uncontended lock ns "
             "| gate / (clock + lock) (target ≤ 1 on one thread) |",
             "|---:|---:|---:|---:|---:|---:|"]
    for run in gates:
        threads = run.get("threads", 1)
        per_event = run["real_time"] * scale.get(run.get("time_unit", "ns"), 1.0)
        share = run["gate_per_clock_and_lock"]
        verdict = (" ✓" if share <= 1 else " ✗") if threads == 1 else ""
        lines.append(f"| {threads} | {per_event:.1f} | {run['gate_ns']:.1f} | {run['clock_ns']:.1f} | "
                     f"{run['lock_ns']:.1f} | {share:.2f}{verdict} |")
    text = "\n".join(lines) + "\n"
    print(text)
    with open(sys.argv[2], "a") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
