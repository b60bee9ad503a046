#!/usr/bin/env python3
"""Detection latency of the rate guard: the time from the event that crosses the limit to the
end of the process, for a flood of TCP connections on port 80 and, separately, of UDP datagrams
on port 53. Starts the server with --rate-limit 1000, fills one window with 1000 events, sends
the 1001st and waits for the process to end; prints the median of several runs.

Needs root (ports 80 and 53) and both ports free; otherwise it says why and skips.

Usage: bench/detection_latency.py [--binary build/lumara] [--runs 7] [--limit 1000]
"""

import argparse
import os
import select
import socket
import statistics
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RATE_LINE = "📊 Rate: "


def port_taken(kind, port):
    """Whether something already holds `port` (kind: socket.SOCK_STREAM or SOCK_DGRAM)."""
    probe = socket.socket(socket.AF_INET6, kind)
    try:
        probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        if kind == socket.SOCK_STREAM:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("::", port))
        return False
    except OSError:
        return True
    finally:
        probe.close()


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The server process with its standard error collected line by line on a thread."""

    def __init__(self, binary, limit):
        self.process = subprocess.Popen(
            [binary, "--port", str(free_tcp_port()), "--rate-limit", str(limit)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.pidfd = os.pidfd_open(self.process.pid)
        self.lines = []
        self.times = []  # when each line was read
        self.changed = threading.Condition()
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for raw in self.process.stderr:
            at = time.perf_counter()
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace"))
                self.times.append(at)
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for_line(self, needle, start=0, timeout=5.0):
        """Index of the first line from `start` on that holds `needle`, or None."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for i in range(start, len(self.lines)):
                    if needle in self.lines[i]:
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    return None
                self.changed.wait(min(left, 0.05))

    def line_count(self):
        with self.changed:
            return len(self.lines)

    def wait_exit(self, timeout):
        """Whether the process ended within `timeout` seconds; woken by the kernel the moment it does."""
        poller = select.poll()
        poller.register(self.pidfd, select.POLLIN)
        return bool(poller.poll(timeout * 1000))

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, 9)  # our own child, by its PID
        self.process.wait()
        os.close(self.pidfd)


def tcp_event():
    with socket.create_connection(("127.0.0.1", 80)):
        pass


class UdpSender:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def __call__(self):
        self.sock.sendto(b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", ("127.0.0.1", 53))


class PortTaken(Exception):
    """The monitor's port was taken by another process after the check, before the server."""


def one_run(binary, limit, active_line, event, paced):
    """One measurement: seconds from the crossing event to its CRITICAL line being read and to the
    end of the process; None when the run cannot count (a tick fell inside it)."""
    server = Server(binary, limit)
    try:
        if server.wait_for_line(active_line) is None:
            if "address already in use" in "".join(server.lines):
                raise PortTaken()
            raise RuntimeError("the monitor did not start: " + "".join(server.lines))
        # Start right after a tick: one event, then the tick that reports and clears it, so that
        # almost a whole second of one window lies ahead.
        mark = server.line_count()
        event()
        synced = server.wait_for_line(RATE_LINE + "1 packets/sec", mark, timeout=3.0)
        if synced is None:
            raise RuntimeError("no tick reported the first event")
        for i in range(limit):
            event()
            if paced and i % 50 == 49:
                time.sleep(0.0005)  # keep within the socket's receive buffer
        time.sleep(0.02)  # let the monitor take in everything already sent

        # A dropped datagram leaves the count short; send until one event ends the process.
        for _ in range(20):
            start = time.perf_counter()
            event()
            if server.wait_exit(0.2):
                elapsed = time.perf_counter() - start
                break
        else:
            return None
        server.process.wait()
        log = "".join(server.lines)
        if RATE_LINE in "".join(server.lines[synced + 1:]):
            return None  # a tick split the window
        if f"CRITICAL: attack detected - {limit + 1} packets/sec exceeded limit of {limit}" not in log:
            raise RuntimeError("unexpected end: " + log)
        critical = next(i for i, line in enumerate(server.lines) if "CRITICAL" in line)
        return server.times[critical] - start, elapsed
    finally:
        server.stop()


def measure(name, binary, limit, runs, active_line, event, paced):
    samples = []
    attempts = 0
    while len(samples) < runs and attempts < runs * 3:
        attempts += 1
        try:
            sample = one_run(binary, limit, active_line, event, paced)
        except PortTaken:
            print(f"{name}: skipped, its port was taken by another process during the run")
            return
        if sample is not None:
            samples.append(sample)
    if not samples:
        print(f"{name}: no valid run")
        return
    ms = sorted(exit * 1000 for _, exit in samples)
    line_ms = statistics.median(line * 1000 for line, _ in samples)
    print(f"{name}: event {limit + 1} to exit: median {statistics.median(ms):.3f} ms "
          f"(min {ms[0]:.3f}, max {ms[-1]:.3f}, {len(ms)} runs); its CRITICAL line read after {line_ms:.3f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary_arg", nargs="?", metavar="BINARY", help="the server to measure (as --binary)")
    parser.add_argument("--binary", default=os.path.join(REPO, "build", "lumara"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--limit", type=int, default=1000)
    args = parser.parse_args()
    if args.binary_arg:
        args.binary = args.binary_arg

    if os.geteuid() != 0:
        print("detection latency: skipped, needs root to open ports 80 and 53")
        return 0
    if not os.access(args.binary, os.X_OK):
        print(f"detection latency: {args.binary} is not built (run make)")
        return 1

    for name, kind, port, active, event, paced in (
            ("TCP :80 connections", socket.SOCK_STREAM, 80, "🔍 TCP attack monitor active on :80", tcp_event, False),
            ("UDP :53 datagrams", socket.SOCK_DGRAM, 53, "🔍 UDP attack monitor active on :53", UdpSender(), True)):
        if port_taken(kind, port):
            print(f"{name}: skipped, port {port} is already taken on this machine")
            continue
        measure(name, args.binary, args.limit, args.runs, active, event, paced)
    return 0


if __name__ == "__main__":
    sys.exit(main())
