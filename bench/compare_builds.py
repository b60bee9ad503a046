#!/usr/bin/env python3
"""Two builds of the server side by side: does a change move the figures beyond the noise?

Starts both executables (rate limit at its maximum, the first demo account) on the same CPUs and
runs wrk against each in alternation (A B, B A, ...) for each scenario: the stylesheet at 64
connections kept alive, the logged-in dashboard at 64, and the stylesheet with a new connection
per request at 64. Reported per scenario: the medians of requests/s, p99 and CPU seconds per
100k requests, the new build's ratio to the old one, and each build's spread over its rounds
(the largest median-relative deviation), so a ratio can be read against the noise that rounds of
the same build show. Only one build runs at a time; the other waits idle.

Placement: wrk on the first half of the CPUs (at most 6) and the servers on the rest (at most
8), from BENCH_CPUS or else those this process may use; BENCH_WIDE=W+S puts wrk on W of them
and the servers on the next S (e.g. 6+5). BENCH_SECONDS sets each run's length
(default 4), BENCH_ROUNDS the rounds per build (default 6), BENCH_SCENARIOS the kinds of
scenario, comma-separated (kept, page, new; default all).

Usage: bench/compare_builds.py OLD/lumara NEW/lumara
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import benchlib as bl  # noqa: E402

STYLESHEET = "/static/style.css"

# name, path, whether the login cookie is sent, extra header, kind (as in nginx_compare.py)
SCENARIOS = [
    ("stylesheet, 64 connections", STYLESHEET, False, None, "kept"),
    ("dashboard (logged in), 64 connections", bl.DASHBOARD, True, None, "page"),
    ("stylesheet, Connection: close, 64 connections", STYLESHEET, False, "Connection: close", "new"),
]
CONNECTIONS = 64


def spread(values):
    middle = bl.median(values)
    return max(abs(v - middle) for v in values) / middle if middle else 0.0


def measured_run(binary, who, scenario, work, wrk_cpus, server_cpus, threads, seconds):
    """One wrk run of `scenario` against a server of its own, started afresh for it: no round
    inherits another's connections, sessions or warm caches. The CPU is per 100k requests."""
    name, path, cookie_needed, extra, _kind = scenario
    process, port, log = bl.start_lumara(binary, work, server_cpus, "lumara-" + who)
    cookie = bl.login_cookie(port) if cookie_needed else None
    headers = [f"Cookie: {cookie}"] if cookie else []
    if extra:
        headers.append(extra)
    url = f"http://127.0.0.1:{port}{path}"
    bl.run_wrk(url, 1, CONNECTIONS, threads, wrk_cpus, headers)  # warm-up
    before = bl.cpu_seconds([process.pid])
    run = bl.run_wrk(url, seconds, CONNECTIONS, threads, wrk_cpus, headers)
    run["cpu"] = (bl.cpu_seconds([process.pid]) - before) / max(run["requests"], 1) * 100_000
    bl.expect_alive(process, log)
    if cookie:
        bl.expect_dashboard(port, cookie)  # wrk counts a redirect to the login as success
    bl.stop(process)
    if run["errors"]:
        bl.fail(f"{who}, {name}: {run['errors']}")
    return run


def main():
    if len(sys.argv) != 3:
        bl.fail(__doc__.strip().splitlines()[-1])
    binaries = {"old": sys.argv[1], "new": sys.argv[2]}
    bl.require_tools("wrk", "curl", "taskset")
    seconds = bl.seconds_setting(4.0)
    rounds = int(os.environ.get("BENCH_ROUNDS", "6"))
    cpus = bl.usable_cpus()
    if len(cpus) < 4:
        bl.fail(f"needs at least 4 usable CPUs, has {len(cpus)}")
    wrk, servers = bl.chosen_split(len(cpus)) or (min(6, len(cpus) // 2), 8)
    wrk_cpus, server_cpus = cpus[:wrk], cpus[wrk:wrk + servers]
    threads = min(CONNECTIONS, len(wrk_cpus))
    print(f"wrk on CPUs {bl.cpu_list(wrk_cpus)} ({threads} threads), each build in turn on "
          f"{bl.cpu_list(server_cpus)}; {rounds} rounds × {seconds:g} s per build and scenario", flush=True)

    scenarios = bl.chosen_scenarios(SCENARIOS, lambda scenario: scenario[4])
    figures = {(name, who): [] for name, *_ in scenarios for who in binaries}
    with tempfile.TemporaryDirectory(prefix="lumara-compare-builds-") as work:
        for scenario in scenarios:
            for round_number in range(rounds):
                order = list(binaries) if round_number % 2 == 0 else list(reversed(list(binaries)))
                for who in order:
                    run = measured_run(binaries[who], who, scenario, work, wrk_cpus, server_cpus, threads, seconds)
                    figures[(scenario[0], who)].append(run)
            print(f"  {scenario[0]}: done", flush=True)

    lines = ["| scenario | figure | old | new | new ÷ old | spread old / new |", "|---|---|---:|---:|---:|---:|"]
    for name, *_ in scenarios:
        for key, label in (("rps", "requests/s"), ("p99", "p99 (ms)"), ("cpu", "CPU s per 100k")):
            old = [r[key] for r in figures[(name, "old")]]
            new = [r[key] for r in figures[(name, "new")]]
            ratio = bl.median(new) / bl.median(old) if bl.median(old) else float("nan")
            lines.append(f"| {name} | {label} | {bl.median(old):.2f} | {bl.median(new):.2f} | {ratio:.2f} | "
                         f"±{spread(old) * 100:.0f} % / ±{spread(new) * 100:.0f} % |")
    print("\n".join(lines))


if __name__ == "__main__":
    bl.run_main(main, "compare_builds")
