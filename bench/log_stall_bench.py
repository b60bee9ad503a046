#!/usr/bin/env python3
"""A stylesheet fetch while standard error is a full pipe that nobody reads, beside the same
while the benchmark reads the pipe: 2,000 fetches one after another on one kept-alive
connection, spread over BENCH_SECONDS (default 5), with 2,000 requests/s of background load
from a client process, so that the reset task has a rate line to log every second. Reports
p50, p99 and the slowest fetch of each, and what the log showed.

A fetch that gets no answer within 2 s ends its run: the server has stopped answering.

With at least 6 usable CPUs the server runs on two CPUs and the clients on two others.
Prints a markdown table and appends it to $BENCH_RESULTS (default BUILD/bench/results.md).

Usage: bench/log_stall_bench.py [BUILD/lumara]
"""

import fcntl
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import benchlib as bl  # noqa: E402

STYLESHEET = "/static/style.css"
FETCHES = 2000
BACKGROUND_PER_SECOND = 2000
FETCH_TIMEOUT = 2.0
RATE_LINE = "📊 Rate: ".encode()
DROPPED = re.compile(rb"Warning: (\d+) log lines dropped")


class KeptAlive:
    """One kept-alive connection that fetches the stylesheet, one request at a time."""

    def __init__(self, port, timeout=FETCH_TIMEOUT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.request = f"GET {STYLESHEET} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
        self.buffer = b""

    def fetch(self):
        """Whether a whole 200 answer came back (False on a time-out or a close)."""
        try:
            self.sock.sendall(self.request)
            while True:
                head_end = self.buffer.find(b"\r\n\r\n")
                if head_end >= 0:
                    match = re.search(rb"\r\ncontent-length:\s*(\d+)", self.buffer[:head_end].lower())
                    end = head_end + 4 + (int(match.group(1)) if match else 0)
                    if len(self.buffer) >= end:
                        ok = self.buffer.startswith(b"HTTP/1.1 200")
                        self.buffer = self.buffer[end:]
                        return ok
                chunk = self.sock.recv(65536)
                if not chunk:
                    return False
                self.buffer += chunk
        except OSError:
            return False

    def close(self):
        bl.close_now(self.sock)


def background_child(port, rate, seconds):
    """Child: fetches the stylesheet `rate` times a second for `seconds` on one kept-alive
    connection (catching up when behind), then prints how many it sent and got as JSON."""
    client = KeptAlive(port)
    started = time.monotonic()
    sent = answered = 0
    while True:
        now = time.monotonic()
        if now - started >= seconds:
            break
        if sent >= (now - started) * rate:
            time.sleep(0.0005)
            continue
        sent += 1
        if not client.fetch():
            break
        answered += 1
    client.close()
    print(json.dumps({"sent": sent, "answered": answered, "seconds": time.monotonic() - started}), flush=True)


def full_pipe():
    """A pipe whose buffer is full to the last byte, its write end blocking again: (read end,
    write end, bytes put in)."""
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    filled = 0
    for piece in (b"." * 65536, b"."):  # a small write goes in whole or not at all: single bytes fill the gap
        try:
            while True:
                filled += os.write(write_end, piece)
        except BlockingIOError:
            pass
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
    return read_end, write_end, filled


class PipeDrain:
    """Reads a pipe on a thread until it ends, keeping what came after the first `skip` bytes."""

    def __init__(self, fd, skip=0):
        self.fd, self.skip, self.data = fd, skip, b""
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return
            cut = min(self.skip, len(chunk))
            self.skip -= cut
            self.data += chunk[cut:]

    def lines(self):
        return self.data.count(b"\n")

    def rate_lines(self):
        return self.data.count(RATE_LINE)

    def dropped(self):
        return sum(int(n) for n in DROPPED.findall(self.data))


def one_run(binary, work, server_cpus, client_cpus, script, seconds, stalled):
    read_end, write_end, filler = full_pipe() if stalled else (*os.pipe(), 0)
    drain = None if stalled else PipeDrain(read_end)
    port = bl.free_port()
    tag = "stalled" if stalled else "read"
    log_path = os.path.join(work, f"server-{tag}.out")
    server = bl.spawn([binary, "--port", str(port), "--rate-limit", bl.MAX_RATE_LIMIT], server_cpus, log_path,
                      stderr=write_end)
    os.close(write_end)
    try:
        bl.wait_until_serving(server, port, STYLESHEET, log_path)
        load_out = os.path.join(work, f"load-{tag}.out")
        load = bl.spawn([sys.executable, script, "--background", str(port), str(BACKGROUND_PER_SECOND),
                         str(seconds + 1.5)], client_cpus, load_out)
        time.sleep(1.0)  # the load running, and a tick behind it

        client = KeptAlive(port)
        took = []
        started = time.monotonic()
        for i in range(FETCHES):
            due = started + i * seconds / FETCHES
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            t0 = time.perf_counter()
            if not client.fetch():
                break
            took.append((time.perf_counter() - t0) * 1000)
        client.close()
        try:
            load.wait(timeout=seconds + 30)
        except subprocess.TimeoutExpired:
            bl.stop(load)
        summary = next((json.loads(line) for line in open(load_out).read().splitlines() if line.startswith("{")),
                       None)
        written_while_running = drain.lines() if drain else 0
        if stalled:  # now read it: the queued lines come out
            drain = PipeDrain(read_end, skip=filler)
            time.sleep(1.0)
        bl.expect_alive(server, log_path)
    finally:
        bl.stop(server)
    if drain is not None:
        drain.thread.join(timeout=5)
    os.close(read_end)
    return {"took": took, "load": summary, "written_while_running": written_while_running,
            "lines": drain.lines(), "rate_lines": drain.rate_lines(), "dropped": drain.dropped()}


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def row(label, run):
    took = run["took"]
    if len(took) < FETCHES:
        latency = f"stopped answering after {len(took)} of {FETCHES} fetches (no answer within {FETCH_TIMEOUT:g} s)"
        figures = [latency, "", ""]
    else:
        figures = [f"{percentile(took, 0.50):.3f} ms", f"{percentile(took, 0.99):.3f} ms", f"{max(took):.3f} ms"]
    load = run["load"]
    load_text = (f"{load['answered'] / load['seconds']:,.0f} req/s answered ({load['sent'] - load['answered']} unanswered)"
                 if load else "the load client failed")
    if label.startswith("a full pipe"):
        log_text = (f"{run['written_while_running']} lines written while it ran; once read: {run['lines']} lines, "
                    f"{run['rate_lines']} of them rate lines")
    else:
        log_text = f"{run['lines']} lines, {run['rate_lines']} of them rate lines"
    if run["dropped"]:
        log_text += f", {run['dropped']} dropped"
    return [label] + figures + [load_text, log_text]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--background":
        background_child(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
        return 0
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(bl.REPO, "build", "lumara")
    results = bl.results_path(binary)
    if not os.access(binary, os.X_OK):
        bl.fail(f"no executable at {binary} (run make build)")
    seconds = bl.seconds_setting(5.0)
    client_cpus, server_cpus, placement = bl.split_placement()
    script = os.path.abspath(__file__)
    print(f"Stylesheet latency with standard error stalled against {binary}: {placement}", flush=True)
    rows = []
    with tempfile.TemporaryDirectory(prefix="lumara-log-stall-") as work:
        for label, stalled in (("a full pipe nobody reads", True), ("a pipe the benchmark reads", False)):
            rows.append(row(label, one_run(binary, work, server_cpus, client_cpus, script, seconds, stalled)))
            print(f"  {label} done", flush=True)

    lines = ["", f"## Stylesheet with standard error stalled ({placement})", "",
             f"{FETCHES:,} fetches one after another on one kept-alive connection over {seconds:g} s, "
             f"beside {BACKGROUND_PER_SECOND:,} requests/s on another connection.", "",
             "| standard error | p50 | p99 | slowest | background load | log |", "|---|---:|---:|---:|---|---|"]
    lines += ["| " + " | ".join(cells) + " |" for cells in rows]
    bl.append_report(results, lines)
    return 0


if __name__ == "__main__":
    bl.run_main(main, "log stall")
