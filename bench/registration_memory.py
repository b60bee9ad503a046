#!/usr/bin/env python3
"""The server's resident size while registrations of the largest size it takes pour in.

Several clients post registration forms of exactly the body limit (64 KiB), each a new username
with a full name filling the body, one after another as fast as the server answers. A client or
a network may hold only a share of the budget, so each registration comes from a network of its
own (127.A.B.1, a new /24 each time, on a new connection): together they fill the budget as
hundreds of networks would. Once the accounts registered take the memory they may, every
registration is refused with the same 503 page; since the busy answer looks alike, the budget
counts as reached at the last registration accepted (303). VmRSS is read from /proc every
SAMPLE_SECONDS. Reported: the resident size at the start, when the budget is reached and at the
end; its growth per accepted registration before, and its spread and slope after (flat once the
budget is reached); and a few samples along the way.

With at least 6 usable CPUs the server runs on two CPUs and the clients on two others.
REGISTRATION_SECONDS sets the run's length (default 12 × BENCH_SECONDS, at least 40 s:
60 s with the default BENCH_SECONDS of 5; REGISTRATION_SECONDS=300 for the full five minutes).
Prints markdown tables and appends them to $BENCH_RESULTS (else BUILD/bench/results.md).

Usage: bench/registration_memory.py [BUILD/lumara]
"""

import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import benchlib as bl  # noqa: E402

BODY_LIMIT = 64 * 1024  # the server's largest request body
CONNECTIONS = 16  # more than the hashing workers on two CPUs
SAMPLE_SECONDS = 2.0
SETTLE_SECONDS = 10.0  # after the budget is reached, before the flat stretch is judged
UNAVAILABLE = "Registracija trenutno ni mogoča".encode()
SAMPLE_ROWS = 12  # samples shown after the budget is reached (half as many before)


def run_seconds():
    text = os.environ.get("REGISTRATION_SECONDS", "")
    if not text:
        return max(40.0, 12 * bl.seconds_setting(5.0))
    try:
        value = float(text)
    except ValueError:
        bl.fail(f"REGISTRATION_SECONDS must be a number of seconds, not {text!r}")
    if value <= 0:
        bl.fail("REGISTRATION_SECONDS must be positive")
    return value


class Tally:
    """What the clients got back, shared by their threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.accepted = 0
        self.accepted_text = 0  # bytes of username, e-mail and full name in the accepted ones
        self.last_accepted = None  # monotonic time of the last 303
        self.unavailable = []  # monotonic times of the 503 answers
        self.other = {}  # any other answer: status -> count
        self.reconnects = 0


def registration(port, username):
    """The request head and body of one registration whose body is exactly BODY_LIMIT bytes,
    and the bytes of text the server stores for it (username, e-mail, full name, decoded)."""
    email = f"{username}%40example.com"
    prefix = f"username={username}&password=geslo-{username}&email={email}&fullName="
    full_name = b"A" * (BODY_LIMIT - len(prefix))
    head = (f"POST /register HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {BODY_LIMIT}\r\n\r\n")
    text = len(username) + len(email) - 2 + len(full_name)
    return head.encode() + prefix.encode() + full_name, text


def network_source(network):
    """The address 127.A.B.1 of the /24 numbered `network` (up to 254 × 256 of them)."""
    return f"127.{1 + network // 256 % 254}.{network % 256}.1"


def client(port, index, deadline, tally, errors):
    """One client posting registrations until `deadline`, each from a network of its own on a
    new connection."""
    sequence = 0
    sock = None
    buffer = b""
    try:
        while time.monotonic() < deadline:
            if sock is not None:
                bl.close_now(sock)
            sock = bl.connect_from(network_source(index + CONNECTIONS * sequence), port, timeout=30)
            buffer = b""
            username = f"r{index:02d}n{sequence:07d}"
            sequence += 1
            request, text = registration(port, username)
            try:
                sock.sendall(request)
                answer = bl.read_answer(sock, buffer)
            except OSError:
                answer = None
            if answer is None:
                bl.close_now(sock)
                sock = None
                with tally.lock:
                    tally.reconnects += 1
                continue
            status, _, body, buffer = answer
            now = time.monotonic()
            with tally.lock:
                if status == 303:
                    tally.accepted += 1
                    tally.accepted_text += text
                    tally.last_accepted = now
                elif status == 503 and UNAVAILABLE in body:
                    tally.unavailable.append(now)
                else:
                    tally.other[status] = tally.other.get(status, 0) + 1
    except Exception as error:  # noqa: BLE001 - reported by the main thread
        errors.append(f"client {index}: {error}")
    finally:
        if sock is not None:
            bl.close_now(sock)


def sample_at(samples, moment):
    """The first sample taken at or after `moment` (the last one if none)."""
    for sample in samples:
        if sample[0] >= moment:
            return sample
    return samples[-1]


def evenly(items, count):
    """At most `count` of `items`, evenly spread, the first and the last among them."""
    if len(items) <= count:
        return list(items)
    picks = sorted({round(i * (len(items) - 1) / (count - 1)) for i in range(count)})
    return [items[i] for i in picks]


def slope_mib_per_minute(points):
    """Least-squares slope of (seconds, KiB) points, in MiB per minute."""
    if len(points) < 2:
        return None
    n = len(points)
    mean_t = sum(t for t, _ in points) / n
    mean_r = sum(r for _, r in points) / n
    spread = sum((t - mean_t) ** 2 for t, _ in points)
    if spread == 0:
        return None
    slope = sum((t - mean_t) * (r - mean_r) for t, r in points) / spread  # KiB per second
    return slope * 60 / 1024


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(bl.REPO, "build", "lumara")
    results = bl.results_path(binary)
    bl.require_tools("curl", "taskset")
    seconds = run_seconds()
    _, server_cpus, placement = bl.split_placement()
    print(f"Registrations of {BODY_LIMIT // 1024} KiB from {CONNECTIONS} connections for {seconds:g} s "
          f"against {binary}: {placement}", flush=True)

    with tempfile.TemporaryDirectory(prefix="lumara-registration-") as work:
        process, port, log = bl.start_lumara(binary, work, server_cpus, "registration")
        time.sleep(0.5)
        tally = Tally()
        errors = []
        started = time.monotonic()
        deadline = started + seconds
        samples = [(0.0, bl.memory_kib(process.pid), 0)]  # (seconds since start, KiB, accepted)
        threads = [threading.Thread(target=client, args=(port, i, deadline, tally, errors), daemon=True)
                   for i in range(CONNECTIONS)]
        for thread in threads:
            thread.start()
        next_sample = started + SAMPLE_SECONDS
        while time.monotonic() < deadline:
            time.sleep(max(0.0, min(next_sample, deadline) - time.monotonic()))
            bl.expect_alive(process, log)
            with tally.lock:
                accepted = tally.accepted
            samples.append((time.monotonic() - started, bl.memory_kib(process.pid), accepted))
            next_sample += SAMPLE_SECONDS
        for thread in threads:
            thread.join(timeout=60)
        if errors:
            bl.fail("; ".join(errors[:3]))
        bl.expect_alive(process, log)
        login_works = bl.login_cookie(port).startswith("session=")
        final_kib = bl.memory_kib(process.pid)
        bl.stop(process)

    start_kib = samples[0][1]
    peak_kib = max(kib for _, kib, _ in samples)
    rows = [("resident size at the start", f"{bl.mib(start_kib):.1f} MiB", "before the first registration")]
    budget_at = None
    if tally.last_accepted is not None:
        budget_at = tally.last_accepted - started
        refused_after = sum(1 for moment in tally.unavailable if moment > tally.last_accepted)
        busy_before = len(tally.unavailable) - refused_after
        # No registration was accepted in the last SETTLE_SECONDS: the budget, not a busy moment.
        reached = seconds - budget_at >= SETTLE_SECONDS
    else:
        refused_after = busy_before = 0
        reached = False
    if reached:
        at_budget = sample_at(samples, budget_at)
        before = at_budget[1] - start_kib
        per_registration = before / tally.accepted if tally.accepted else 0
        rows.append(("when the budget is reached", f"{bl.mib(at_budget[1]):.1f} MiB",
                     f"at {budget_at:.0f} s, after {tally.accepted:,} registrations accepted "
                     f"({bl.mib(tally.accepted_text / 1024):.1f} MiB of text; {busy_before:,} answered busy "
                     f"meanwhile); {per_registration:.1f} KiB of resident size per registration"))
        flat = [(t, kib) for t, kib, _ in samples if t >= budget_at + SETTLE_SECONDS]
        if flat:
            low, high = min(kib for _, kib in flat), max(kib for _, kib in flat)
            slope = slope_mib_per_minute(flat)
            slope_text = f"{slope:+.2f} MiB/min" if slope is not None else "n/a"
            rows.append((f"from {SETTLE_SECONDS:.0f} s after the budget to the end ({len(flat)} samples)",
                         f"{bl.mib(low):.1f}–{bl.mib(high):.1f} MiB",
                         f"spread {bl.mib(high - low):.2f} MiB, slope {slope_text}; {refused_after:,} "
                         f"registrations refused with 503 after the budget, none accepted"))
    else:
        note = ("no registration accepted" if tally.last_accepted is None
                else f"still accepting at {budget_at:.0f} s of {seconds:g} s")
        rows.append(("budget not reached within the run", "", f"{note}; {tally.accepted:,} accepted"))
    rows.append(("at the end", f"{bl.mib(final_kib):.1f} MiB",
                 f"after {seconds:g} s; peak of the samples {bl.mib(peak_kib):.1f} MiB; "
                 f"a login afterwards: {'✓' if login_works else '✗'}"))
    if tally.other or tally.reconnects:
        others = ", ".join(f"{count} × {status}" for status, count in sorted(tally.other.items()))
        rows.append(("other answers", others or "none", f"{tally.reconnects} reconnections"))

    # A few samples while the budget fills, the one that marks it, and a few from then on.
    split = samples.index(at_budget) if reached else len(samples) - 1
    shown = evenly(samples[:split], SAMPLE_ROWS // 2) + evenly(samples[split:], SAMPLE_ROWS)

    lines = ["", f"## Resident size under maximum-size registrations ({placement})", "",
             f"{CONNECTIONS} clients, each posting {BODY_LIMIT // 1024} KiB registration forms "
             f"(a new username, the full name filling the body, each from a /24 of its own on a new "
             f"connection) one after another for {seconds:g} s; "
             f"VmRSS every {SAMPLE_SECONDS:g} s.", "",
             "| moment | resident size | notes |", "|---|---:|---|"]
    lines += [f"| {moment} | {figure} | {notes} |" for moment, figure, notes in rows]
    lines += ["", "| seconds | resident size (MiB) | registrations accepted |", "|---:|---:|---:|"]
    lines += [f"| {t:.0f} | {bl.mib(kib):.1f} | {accepted:,} |" for t, kib, accepted in shown]
    bl.append_report(results, lines)
    return 0


if __name__ == "__main__":
    bl.run_main(main, "registration memory")
