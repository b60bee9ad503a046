#!/usr/bin/env python3
"""Real logins while other clients keep every hashing worker busy.

Ten flooding clients, each with several kept-alive connections (three per hashing worker) that
send their next wrong-password login the moment the last is answered, all together at most
2,500 a second (below the rate guard's default limit, a flood that the guard lets live), and one
real client that logs in with the right password on a fresh connection every 200 ms. Measured: how many real logins are logged in
(303 with a session cookie), their p50/p99, and the stylesheet's p50/p99 on one kept-alive
connection meanwhile (beside the same with no flood).

Two ways of telling clients apart, each on a fresh server:
- by address: each flooder's connections come from its own loopback address (127.0.0.2,
  127.0.0.3, ...), the real client from another;
- behind a proxy: every connection comes from 127.0.0.1 and names its client in
  X-Forwarded-For, as a reverse proxy on the same machine does.

The server runs on 2 CPUs (two hashing workers) and, with enough CPUs, also on 6. The
flooders run in a process of their own, and the real logins and the stylesheet in this one, each
on CPUs of their own where there are enough. BENCH_SECONDS
(default 5) sets the length of each run: four times that, at least 10 s.

Usage: bench/fair_logins.py [BUILD/lumara]
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import benchlib as bl  # noqa: E402

FLOODERS = 10
# The flood's pace, all its connections together: below the rate guard's default limit of
# 3,000 events a second, as a flood that the guard lets live, and far beyond what the hashing
# workers take.
FLOOD_PER_SECOND = 2500
REAL_EVERY = 0.2
CONNECTIONS_PER_WORKER = 3


def login_request(port, password, forwarded_for=None):
    body = f"username={bl.DEMO_USER}&password={password}".encode()
    head = (f"POST /login HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\n")
    if forwarded_for:
        head += f"X-Forwarded-For: {forwarded_for}\r\n"
    return head.encode() + b"\r\n" + body


def flood_child(port, connections, seconds, mode):
    """The flooders (a process of their own): FLOODERS clients x `connections` each."""
    stop = time.monotonic() + seconds
    answers = [0]
    lock = threading.Lock()
    next_slot = [time.monotonic()]

    def wait_for_slot():
        with lock:
            slot = next_slot[0] = max(next_slot[0] + 1.0 / FLOOD_PER_SECOND, time.monotonic() - 0.05)
        delay = slot - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    def flood(client):
        source = f"127.0.0.{2 + client}" if mode == "address" else "127.0.0.1"
        forwarded = f"192.0.2.{2 + client}" if mode == "proxy" else None
        request = login_request(port, "wrong", forwarded)
        while time.monotonic() < stop:
            try:
                sock = bl.connect_from(source, port)
                while time.monotonic() < stop:
                    wait_for_slot()
                    sock.sendall(request)
                    if bl.read_answer(sock) is None:
                        break
                    with lock:
                        answers[0] += 1
                sock.close()
            except OSError:
                time.sleep(0.01)

    threads = [threading.Thread(target=flood, args=(client,), daemon=True)
               for client in range(FLOODERS) for _ in range(connections)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(json.dumps({"answers": answers[0]}))


def run_case(binary, work, server_cpus, client_cpus, mode, seconds):
    workers = len(server_cpus)
    connections = CONNECTIONS_PER_WORKER * workers
    process, port, log = bl.start_lumara(binary, work, server_cpus, f"fair-{mode}-{workers}")
    try:
        # The stylesheet alone first, for comparison.
        idle = []
        stop_event = threading.Event()
        reader = threading.Thread(target=bl.stylesheet_latencies, args=(port, stop_event, idle))
        reader.start()
        time.sleep(2)
        stop_event.set()
        reader.join()

        command = [sys.executable, os.path.abspath(__file__), "--flood", str(port), str(connections),
                   str(seconds + 1.5), mode]
        if client_cpus:
            command = ["taskset", "-c", bl.cpu_list(client_cpus)] + command
        flood = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        time.sleep(1.0)  # the queue fills

        during = []
        stop_event = threading.Event()
        reader = threading.Thread(target=bl.stylesheet_latencies, args=(port, stop_event, during))
        reader.start()
        real_source = "127.0.0.200" if mode == "address" else "127.0.0.1"
        real_forwarded = "198.51.100.7" if mode == "proxy" else None
        request = login_request(port, bl.DEMO_PASSWORD, real_forwarded)
        logged_in = 0
        latencies = []
        attempts = 0
        statuses = {}
        deadline = time.monotonic() + seconds
        next_login = time.monotonic()
        while time.monotonic() < deadline:
            next_login += REAL_EVERY
            attempts += 1
            started = time.perf_counter()
            try:
                sock = bl.connect_from(real_source, port)
                sock.sendall(request)
                reply = bl.read_answer(sock)
                sock.close()
            except OSError:
                reply = None
            elapsed = (time.perf_counter() - started) * 1000
            status = reply[0] if reply else "none"
            statuses[status] = statuses.get(status, 0) + 1
            if reply and reply[0] == 303 and "set-cookie: session=" in reply[1].lower():
                logged_in += 1
                latencies.append(elapsed)
            time.sleep(max(0.0, next_login - time.monotonic()))
        stop_event.set()
        reader.join()
        output, _ = flood.communicate(timeout=60)
        flood_answers = json.loads(output.decode() or "{}").get("answers", 0)
        bl.expect_alive(process, log)
        return {
            "mode": mode, "workers": workers, "connections": FLOODERS * connections,
            "flood_rate": flood_answers / (seconds + 1.5), "attempts": attempts, "logged_in": logged_in,
            "statuses": statuses, "p50": bl.percentile(latencies, 0.5), "p99": bl.percentile(latencies, 0.99),
            "worst": max(latencies) if latencies else float("nan"),
            "css_idle": (bl.percentile(idle, 0.5), bl.percentile(idle, 0.99)),
            "css_during": (bl.percentile(during, 0.5), bl.percentile(during, 0.99)),
        }
    finally:
        bl.stop(process)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--flood":
        flood_child(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
        return 0
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(bl.REPO, "build", "lumara")
    results = bl.results_path(binary)
    bl.require_tools("taskset")
    bl.raise_open_file_limit(4096)
    seconds = max(10.0, 4 * bl.seconds_setting(5.0))
    cpus = bl.usable_cpus()
    # (server, flooders, this process: the real logins and the stylesheet) where there are
    # enough CPUs for each to have its own; otherwise all share.
    placements = []
    if len(cpus) >= 6:
        placements.append((cpus[2:4], cpus[0:2], cpus[4:6]))
    else:
        placements.append((cpus[0:2], None, None))
    if len(cpus) >= 14:
        placements.append((cpus[6:12], cpus[0:6], cpus[12:14]))
    rows = []
    with tempfile.TemporaryDirectory(prefix="lumara-fair-") as work:
        for server_cpus, client_cpus, probe_cpus in placements:
            if probe_cpus:
                os.sched_setaffinity(0, probe_cpus)
            for mode in ("address", "proxy"):
                row = run_case(binary, work, server_cpus, client_cpus, mode, seconds)
                rows.append(row)
                print(f"  {mode} on {row['workers']} CPUs: {row['logged_in']}/{row['attempts']} logged in, "
                      f"p50 {row['p50']:.0f} ms, p99 {row['p99']:.0f} ms; statuses {row['statuses']}", flush=True)
    lines = [
        "",
        "## Real logins while ten clients keep every hashing worker busy",
        "",
        f"A real login every {int(REAL_EVERY * 1000)} ms on a fresh connection for {seconds:.0f} s; ten flooding "
        "clients send wrong-password logins on kept-alive connections, each the moment the last is answered, "
        f"{FLOOD_PER_SECOND:,} a second at most all together. "
        "\"By address\": each client from a loopback address of its own; \"behind a proxy\": all from "
        "127.0.0.1, the client named in X-Forwarded-For.",
        "",
        "| clients told apart | server CPUs | flood connections | flood answers/s | logged in "
        "| login p50 / p99 / worst | stylesheet p50 / p99, idle | during the flood |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        share = 100.0 * row["logged_in"] / max(1, row["attempts"])
        lines.append(
            f"| {'by address' if row['mode'] == 'address' else 'behind a proxy'} | {row['workers']} "
            f"| {row['connections']} | {row['flood_rate']:.0f} | "
            f"{row['logged_in']}/{row['attempts']} ({share:.0f} %) | {row['p50']:.0f} / {row['p99']:.0f} / "
            f"{row['worst']:.0f} ms | {row['css_idle'][0]:.2f} / {row['css_idle'][1]:.2f} ms | "
            f"{row['css_during'][0]:.2f} / {row['css_during'][1]:.2f} ms |")
    bl.append_report(results, lines)
    return 0


if __name__ == "__main__":
    bl.run_main(main, "fair_logins")
