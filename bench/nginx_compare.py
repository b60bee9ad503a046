#!/usr/bin/env python3
"""The server beside nginx and the floor serving the same bytes, with wrk in alternating rounds.

Starts the server (rate limit at its maximum, the first demo account), logs in with curl, and
saves the stylesheet, the home page and the logged-in dashboard into a temporary folder that
nginx serves under the same URLs. The floor (bench/floor.c, or the file FLOOR_SOURCE names; built
with gcc -O2 -pthread into BUILD/bench/floor) is the least work a server can do and still answer
these requests: every answer prepared whole at start, one epoll loop and one listener per CPU,
no parsing. It serves the same bytes too, two of them running: one with the home page, one with
the dashboard (it knows one page, under /page). Without gcc, or when FLOOR_SOURCE names no
file, the tables leave it out.
Then wrk runs against each in alternation (A B C, C B A, ...) for each scenario: the stylesheet
at 1, 64 and 512 connections, the home page at 64, the logged-in dashboard at 64 and 512 (the
cookie sent by wrk), the stylesheet with `Connection: close` at 64. Placements: wrk and each
server on CPU pairs of their own (from 6 CPUs); the wide one from 8 CPUs, wrk on half of them up
to 6 and the servers in turn on the next ones up to 8 (wrk 6 and servers 8 from 14 CPUs, wrk 6
and servers 7 on 13); and everything on all CPUs. Reported per scenario: the medians of
requests/s, p99 and each server's CPU seconds per 100k requests (user + system time from /proc,
nginx's master and workers summed), with the server's ratios to nginx and to the floor and
nginx's to the floor.
Memory, per placement, before the comparison: the server's resident size idle after start-up,
its peak while 512 connections are busy, and with 10,000 idle kept-alive connections open; for
nginx the proportional set size (Pss) summed over master and workers, since they share pages.

The table goes to standard output and to BUILD/bench/results.md.
BENCH_SECONDS sets each run's length (default 5), BENCH_ROUNDS the rounds (default 3),
BENCH_WIDE=W+S the wide placement's split (wrk on W CPUs, the servers on the next S),
BENCH_SCENARIOS the scenarios by kind, comma-separated (kept, page, new; default all: e.g.
BENCH_SCENARIOS=new for new connections alone). The CPUs
are BENCH_CPUS (e.g. 2-14) or else those this process may use: `BENCH_CPUS=6-14 make bench` or
`taskset -c 6-14 make bench` keeps the benchmark off CPUs 0-5.

Usage: bench/nginx_compare.py [BUILD/lumara]
"""

import datetime
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import benchlib as bl  # noqa: E402

STYLESHEET = "/static/style.css"
DASHBOARD = bl.DASHBOARD
IDLE_CONNECTIONS = 10_000
FLOOR_SOURCE = os.path.join(bl.REPO, "bench", "floor.c")
CONTENDERS = {"ours": "the server", "nginx": "nginx", "floor": "the floor"}

# name, path, connections, kind: "kept" (kept-alive), "page" (the dashboard, rendered by the
# server and static for nginx) or "new" (a new connection per request).
SCENARIOS = [
    ("stylesheet, 1 connection", STYLESHEET, 1, "kept"),
    ("stylesheet, 64 connections", STYLESHEET, 64, "kept"),
    ("stylesheet, 512 connections", STYLESHEET, 512, "kept"),
    ("home page, 64 connections", "/", 64, "kept"),
    ("dashboard (logged in), 64 connections", DASHBOARD, 64, "page"),
    ("dashboard (logged in), 512 connections", DASHBOARD, 512, "page"),
    ("stylesheet, Connection: close, 64 connections", STYLESHEET, 64, "new"),
]

# The http block of nginx serving the saved bytes (bl.nginx_conf adds the rest).
NGINX_HTTP = """\
    types {{
        text/html html;
        text/css css;
    }}
    default_type application/octet-stream;
    charset utf-8;
    charset_types text/css;  # text/html always gets the charset
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    keepalive_requests 1000000;

    server {{
        listen 127.0.0.1:{port};
        root {work}/www;
        location = / {{
            default_type text/html;
            try_files /home =404;
        }}
        location = /dashboard {{
            default_type text/html;
        }}
        location /static/ {{
        }}
    }}"""


class Nginx:
    """nginx serving the saved bytes from `work`, its master pinned to `cpus`."""

    def __init__(self, work, cpus, workers):
        self.work = work
        self.port = bl.free_port()
        self.log = os.path.join(work, "nginx-error.log")
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(bl.nginx_conf(work, NGINX_HTTP.format(work=work, port=self.port), workers, 12000,
                                  main="worker_rlimit_nofile 20000;\n"))
        self.process = bl.spawn(["nginx", "-p", work, "-e", self.log, "-c", conf], cpus,
                                os.path.join(work, "nginx.out"))
        bl.wait_until_serving(self.process, self.port, "/", self.log, name="nginx")
        deadline = time.monotonic() + 5
        while len(bl.children(self.process.pid)) < workers and time.monotonic() < deadline:
            time.sleep(0.05)

    def pids(self):
        return [self.process.pid] + bl.children(self.process.pid)


def build_floor(build_dir):
    """The floor's executable, compiled afresh (a second's work) so that it is always the one of
    the source named now; (None, why) without it."""
    source = os.path.normpath(os.environ.get("FLOOR_SOURCE", FLOOR_SOURCE))
    if not os.path.isfile(source):
        return None, f"no floor: {source} is absent, so it is left out"
    if shutil.which("gcc") is None:
        return None, "no floor: gcc is missing, so it is left out"
    binary = os.path.join(build_dir, "bench", "floor")
    os.makedirs(os.path.dirname(binary), exist_ok=True)
    done = subprocess.run(["gcc", "-O2", "-pthread", "-o", binary, source], capture_output=True, text=True)
    if done.returncode != 0:
        bl.fail(f"gcc could not build the floor from {source}:\n{done.stderr.strip()}")
    return binary, None


class Floor:
    """The floor serving the saved bytes, twice (it knows one page): the stylesheet and the home
    page from one process, the dashboard from the other; both pinned to `cpus`."""

    def __init__(self, binary, work, cpus):
        www = os.path.join(work, "www")
        self.processes, self.ports, self.log = {}, {}, os.path.join(work, "floor.out")
        for name in ("home", "dashboard"):
            fixtures = os.path.join(work, "floor-" + name)
            os.makedirs(fixtures)
            shutil.copyfile(os.path.join(www, "static", "style.css"), os.path.join(fixtures, "style.css"))
            shutil.copyfile(os.path.join(www, name), os.path.join(fixtures, "page.html"))
            port = bl.free_port()
            process = bl.spawn([binary, str(port), fixtures], cpus, self.log)
            bl.wait_until_serving(process, port, "/", self.log, name="the floor")
            self.processes[name], self.ports[name] = process, port

    def url(self, path):
        if path == STYLESHEET:
            return f"http://127.0.0.1:{self.ports['home']}{STYLESHEET}"
        return f"http://127.0.0.1:{self.ports['dashboard' if path == DASHBOARD else 'home']}/page"

    def pids(self):
        return [process.pid for process in self.processes.values()]

    def alive(self):
        for process in self.processes.values():
            bl.expect_alive(process, self.log, "the floor")

    def stop(self):
        for process in self.processes.values():
            bl.stop(process)


class Target:
    """One server under measurement: where a path is, its port, its processes (for CPU time),
    its memory in KiB and a check that it still runs."""

    def __init__(self, port, pids, memory, alive, url=None):
        self.port = port
        self.pids = pids
        self.memory = memory
        self.alive = alive
        self.url = url or (lambda path: f"http://127.0.0.1:{port}{path}")


def save_bytes(work, port, cookie):
    """The server's own answers as files for nginx: the stylesheet, the home page, the dashboard."""
    www = os.path.join(work, "www")
    os.makedirs(os.path.join(www, "static"), exist_ok=True)
    base = f"http://127.0.0.1:{port}"
    saved = {
        "static/style.css": bl.curl("-f", base + STYLESHEET),
        "home": bl.curl("-f", base + "/"),
        "dashboard": bl.curl("-f", "-H", f"Cookie: {cookie}", base + DASHBOARD),
    }
    if b"Odjava" not in saved["dashboard"]:
        bl.fail("the saved dashboard is not the logged-in page")
    for name, body in saved.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(body)
    for root, dirs, files in os.walk(work):
        for entry in dirs:
            os.chmod(os.path.join(root, entry), 0o755)  # nginx's workers may run as another user
        for entry in files:
            os.chmod(os.path.join(root, entry), 0o644)
    os.chmod(work, 0o755)
    return {name: len(body) for name, body in saved.items()}


def same_bytes(ours, others, cookie):
    for path in (STYLESHEET, "/", DASHBOARD):
        expected = bl.curl("-f", "-H", f"Cookie: {cookie}", ours.url(path))
        for who, target in others.items():
            if bl.curl("-f", target.url(path)) != expected:
                bl.fail(f"{CONTENDERS[who]} does not serve the server's bytes for {path}")


def wrk_threads(connections, placement):
    return 1 if connections == 1 else min(connections, placement["wrk_threads"])


def measured_run(target, url, connections, placement, headers, seconds):
    """One wrk run against one server, with the server's CPU seconds over the run."""
    before = bl.cpu_seconds(target.pids())
    try:
        figures = bl.run_wrk(url, seconds, connections, wrk_threads(connections, placement), placement["wrk"], headers)
    except bl.BenchError:
        target.alive()  # a server that ended says so rather than wrk's complaint
        raise
    figures["cpu"] = bl.cpu_seconds(target.pids()) - before
    target.alive()
    return figures


def compare(placement, targets, cookie, seconds, rounds, scenarios):
    ours = targets["ours"]
    rows = []
    for name, path, connections, kind in scenarios:
        headers = []
        if kind == "page":
            headers.append(f"Cookie: {cookie}")
        if kind == "new":
            headers.append("Connection: close")
        runs = {who: [] for who in targets}
        if kind == "page":
            bl.expect_dashboard(ours.port, cookie)
        for round_index in range(rounds):
            order = list(targets) if round_index % 2 == 0 else list(reversed(targets))
            for who in order:
                target = targets[who]
                runs[who].append(measured_run(target, target.url(path), connections, placement, headers, seconds))
        if kind == "page":
            bl.expect_dashboard(ours.port, cookie)  # wrk counts a redirect to the login as success
        row = {"name": name, "kind": kind}
        for who, figures in runs.items():
            row[who] = {
                "rps": bl.median(f["rps"] for f in figures),
                "p99": bl.median(f["p99"] for f in figures),
                "cpu": bl.median(f["cpu"] / f["requests"] * 100_000 if f["requests"] else None for f in figures),
                "errors": "; ".join(sorted({f["errors"] for f in figures if f["errors"]})),
            }
        rows.append(row)
        print(f"  {name}: " + " vs ".join(f"{who} {row[who]['rps']:.0f} req/s, p99 {row[who]['p99']:.2f} ms"
                                          for who in targets), flush=True)
    return rows


def memory(placement, ours, idle_kib, cookie, nginx, seconds):
    """Resident sizes of both servers: idle, while 512 connections are busy, with 10,000 idle
    kept-alive connections. The server's idle figure is taken before anything was hashed."""
    figures = {}
    run_seconds = min(seconds, 3)
    figures["idle"] = (idle_kib, nginx.memory())
    for label, path, headers in (("busy_css", STYLESHEET, []), ("busy_dashboard", DASHBOARD, [f"Cookie: {cookie}"])):
        peaks = []
        for target in (ours, nginx):
            with bl.MemorySampler(target.memory) as sampler:
                bl.run_wrk(f"http://127.0.0.1:{target.port}{path}", run_seconds, 512,
                           wrk_threads(512, placement), placement["wrk"], headers)
            target.alive()
            peaks.append(sampler.peak)
        figures[label] = tuple(peaks)
    idle = []
    for target in (ours, nginx):
        request = f"GET {STYLESHEET} HTTP/1.1\r\nHost: 127.0.0.1:{target.port}\r\n\r\n".encode()
        sockets, answered = bl.open_kept_alive(target.port, IDLE_CONNECTIONS, request)
        try:
            time.sleep(0.5)
            rss = target.memory()
            started = time.monotonic()
            status = bl.http_status(target.port, STYLESHEET, timeout=5)
            fresh_ms = (time.monotonic() - started) * 1000
        finally:
            for sock in sockets:
                bl.close_now(sock)
        target.alive()
        idle.append((rss, answered, status, fresh_ms))
    figures["idle_connections"] = idle
    return figures


def run_placement(binary, floor_binary, placement, seconds, rounds, scenarios, work):
    print(f"\n== placement: {placement['title']}", flush=True)
    process, port, log = bl.start_lumara(binary, work, placement["server"], "lumara-" + placement["key"])
    time.sleep(1.0)
    idle_kib = bl.memory_kib(process.pid)
    cookie = bl.login_cookie(port)
    sizes = save_bytes(work, port, cookie)
    nginx_server = Nginx(work, placement["nginx"], placement["nginx_workers"])
    ours = Target(port, lambda: [process.pid], lambda: bl.memory_kib(process.pid),
                  lambda: bl.expect_alive(process, log))
    nginx = Target(nginx_server.port, nginx_server.pids,
                   lambda: sum(bl.proportional_kib(pid) for pid in nginx_server.pids()),
                   lambda: bl.expect_alive(nginx_server.process, nginx_server.log, "nginx"))
    targets = {"ours": ours, "nginx": nginx}
    floor = None
    if floor_binary:
        floor = Floor(floor_binary, work, placement["floor"])
        targets["floor"] = Target(None, floor.pids, None, floor.alive, floor.url)
    same_bytes(ours, {who: t for who, t in targets.items() if who != "ours"}, cookie)
    print("  saved: " + ", ".join(f"{name} {size} B" for name, size in sizes.items()), flush=True)
    mem = memory(placement, ours, idle_kib, cookie, nginx, seconds)
    print("  memory measured", flush=True)
    rows = compare(placement, targets, cookie, seconds, rounds, scenarios)
    if floor:
        floor.stop()
    bl.stop(nginx_server.process)
    bl.stop(process)
    return rows, mem


# ---- the report

def mark(ok):
    return "✓" if ok else "✗"


def ratio_cell(value, ok):
    return "–" if value is None else f"{value:.2f} {mark(ok)}"


# title, key in a row, digits shown, the goal of the server's ratio to nginx
METRICS = [
    ("requests/s", "rps", 0, "≥ 1.0, dashboard ≥ 0.9"),
    ("p99 (ms)", "p99", 2, "≤ 1.2"),
    ("CPU seconds per 100k requests", "cpu", 2, "≤ 1.0, new connections ≤ 1.5"),
]


def meets_goal(key, kind, value):
    """Whether the server's ratio to nginx `value` for the figure `key` meets its goal."""
    if key == "rps":
        return value >= (0.9 if kind == "page" else 1.0)
    if key == "p99":
        return value <= 1.2
    return value <= (1.5 if kind == "new" else 1.0)


def ratio(row, top, bottom, key):
    a, b = row.get(top), row.get(bottom)
    if not a or not b or a[key] is None or not b[key]:
        return None
    return a[key] / b[key]


def table(rows):
    """One table per figure: each contender's median, the server's ratio to nginx (with its
    goal), to the floor, and nginx's ratio to the floor."""
    lines, notes = [], []
    for title, key, digits, goal in METRICS:
        lines += [f"| {title} | ours | nginx | floor | ours ÷ nginx ({goal}) | ours ÷ floor | nginx ÷ floor |",
                  "|---|---:|---:|---:|---:|---:|---:|"]
        for row in rows:
            to_nginx = ratio(row, "ours", "nginx", key)
            cells = [fmt(row[who][key] if row.get(who) else None, digits) for who in CONTENDERS]
            lines.append(f"| {row['name']} | " + " | ".join(cells) + " | "
                         f"{ratio_cell(to_nginx, to_nginx is not None and meets_goal(key, row['kind'], to_nginx))} | "
                         f"{fmt(ratio(row, 'ours', 'floor', key))} | {fmt(ratio(row, 'nginx', 'floor', key))} |")
        lines.append("")
    for row in rows:
        for who, label in CONTENDERS.items():
            if row.get(who) and row[who]["errors"]:
                notes.append(f"- {row['name']}, {label}: {row[who]['errors']}")
    return lines[:-1], notes


def fmt(value, digits=2):
    return "–" if value is None else f"{value:.{digits}f}"


def memory_table(mem):
    lines = ["| memory | ours (resident) | nginx (proportional, master + workers) | target (ours) |",
             "|---|---:|---:|---:|"]
    idle_ours, idle_nginx = mem["idle"]
    lines.append(f"| idle after start-up | {bl.mib(idle_ours):.1f} MiB | {bl.mib(idle_nginx):.1f} MiB | "
                 f"≤ 8 MiB {mark(bl.mib(idle_ours) <= 8)} |")
    for label, title in (("busy_css", "peak, 512 busy connections (stylesheet)"),
                         ("busy_dashboard", "peak, 512 busy connections (logged-in dashboard)")):
        ours, theirs = mem[label]
        lines.append(f"| {title} | {bl.mib(ours):.1f} MiB | {bl.mib(theirs):.1f} MiB | "
                     f"≤ 32 MiB {mark(bl.mib(ours) <= 32)} |")
    (rss_ours, n_ours, st_ours, ms_ours), (rss_nginx, n_nginx, st_nginx, ms_nginx) = mem["idle_connections"]
    lines.append(f"| {IDLE_CONNECTIONS:,} idle kept-alive connections | {bl.mib(rss_ours):.1f} MiB | "
                 f"{bl.mib(rss_nginx):.1f} MiB | ≤ 100 MiB {mark(bl.mib(rss_ours) <= 100 and n_ours == IDLE_CONNECTIONS)} |")
    lines.append(f"| … of which answered / a new client meanwhile | {n_ours:,}; {st_ours} in {ms_ours:.1f} ms | "
                 f"{n_nginx:,}; {st_nginx} in {ms_nginx:.1f} ms | |")
    return lines


def wide_split(count):
    """wrk's CPUs and the servers' in the wide placement with `count` usable CPUs: wrk on half of
    them up to 6, the servers on the next ones up to 8; None below 8 CPUs. BENCH_WIDE=W+S sets
    the split itself (e.g. 6+5: wrk on 6 CPUs, the servers on the next 5)."""
    chosen = bl.chosen_split(count)
    if chosen:
        return chosen
    if count < 8:
        return None
    wrk = min(6, count // 2)
    return wrk, min(8, count - wrk)


def placements(cpus):
    """The pinned placement (wrk, the server, nginx and the floor on CPU pairs of their own; the
    floor on nginx's pair below 8 CPUs) when at least six CPUs are usable; the wide one (wrk on
    up to 6 CPUs, the servers in turn on up to 8 next ones, see wide_split) with 8 or more; and
    the shared one (everything on every usable CPU)."""
    found = []
    if len(cpus) >= 6:
        floor = cpus[6:8] if len(cpus) >= 8 else cpus[4:6]
        found.append({"key": "pinned", "wrk": cpus[0:2], "server": cpus[2:4], "nginx": cpus[4:6], "floor": floor,
                      "nginx_workers": 2, "wrk_threads": 2,
                      "title": f"pinned: wrk on CPUs {bl.cpu_list(cpus[0:2])}, the server on "
                               f"{bl.cpu_list(cpus[2:4])}, nginx on {bl.cpu_list(cpus[4:6])} (2 workers), "
                               f"the floor on {bl.cpu_list(floor)}"})
    split = wide_split(len(cpus))
    if split:
        wrk, servers = cpus[0:split[0]], cpus[split[0]:split[0] + split[1]]
        found.append({"key": "wide", "wrk": wrk, "server": servers, "nginx": servers, "floor": servers,
                      "nginx_workers": len(servers), "wrk_threads": len(wrk),
                      "title": f"wide: wrk on CPUs {bl.cpu_list(wrk)} ({len(wrk)} threads), the server, nginx "
                               f"({len(servers)} workers) and the floor in turn on {bl.cpu_list(servers)}"})
    found.append({"key": "shared", "wrk": None, "server": None, "nginx": None, "floor": None,
                  "nginx_workers": len(cpus), "wrk_threads": max(2, min(4, len(cpus) // 2)),
                  "title": f"shared: wrk and the servers on all {len(cpus)} usable CPUs "
                           f"(nginx with {len(cpus)} workers)"})
    return found


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(bl.REPO, "build", "lumara")
    results = os.path.join(os.path.dirname(os.path.abspath(binary)), "bench", "results.md")
    bl.require_tools("wrk", "nginx", "curl", "taskset")
    seconds = bl.seconds_setting(5.0)
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    if rounds < 1:
        bl.fail("BENCH_ROUNDS must be at least 1")
    scenarios = bl.chosen_scenarios(SCENARIOS, lambda scenario: scenario[3])
    bl.raise_open_file_limit(IDLE_CONNECTIONS + 1000)
    cpus = bl.usable_cpus()
    chosen = placements(cpus)
    floor_binary, no_floor = build_floor(os.path.dirname(os.path.abspath(binary)))
    nginx_version = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    started = time.monotonic()
    beside = nginx_version + (" and the floor" if floor_binary else "")
    print(f"Lumara beside {beside}: {binary}, {rounds} rounds × {seconds:g} s per server and scenario, "
          f"{len(cpus)} usable CPUs", flush=True)
    out = [f"# Benchmarks: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC", "",
           f"The server ({binary}) beside {beside}{f' ({floor_binary})' if floor_binary else ''} serving the same "
           f"bytes; wrk --latency, {rounds} rounds × {seconds:g} s alternating (A B C, C B A, …); medians of the rounds. "
           f"{len(cpus)} usable CPUs, host {socket.gethostname()}."]
    if len(cpus) < 6:
        note = f"Only {len(cpus)} usable CPUs (fewer than 6): the pinned placement is skipped, shared only."
        print(note)
        out += ["", note]
    elif len(cpus) < 8:
        note = (f"Only {len(cpus)} usable CPUs (fewer than 8): the wide placement (wrk on up to 6 CPUs, "
                f"the servers on up to 8) is skipped.")
        print(note)
        out += ["", note]
    elif len(cpus) < 14:
        wrk_count, server_count = wide_split(len(cpus))
        note = (f"{len(cpus)} usable CPUs (fewer than 14): the wide placement puts wrk on {wrk_count} CPUs "
                f"and the servers on {server_count} instead of 6 and 8.")
        print(note)
        out += ["", note]
    if no_floor:
        print(no_floor)
        out += ["", no_floor[0].upper() + no_floor[1:] + "."]
    with tempfile.TemporaryDirectory(prefix="lumara-bench-") as work:
        os.chmod(work, 0o755)  # nginx's workers may run as another user
        for placement in chosen:
            placement_work = os.path.join(work, placement["key"])
            os.makedirs(placement_work)
            rows, mem = run_placement(binary, floor_binary, placement, seconds, rounds, scenarios,
                                      placement_work)
            lines, notes = table(rows)
            out += ["", f"## {placement['title']}", ""] + lines
            if notes:
                out += ["", "Errors reported by wrk:"] + notes
            out += [""] + memory_table(mem)
    out += ["", f"Comparison and memory took {time.monotonic() - started:.0f} s."]
    report = "\n".join(out) + "\n"
    print("\n" + report)
    bl.save_report(results, report)
    return 0


if __name__ == "__main__":
    bl.run_main(main, "nginx comparison")
