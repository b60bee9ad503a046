#!/usr/bin/env python3
"""The server under hostile traffic, each case on a fresh server on loopback:

1. 200 connections each sending a 64 KiB form body slowly: peak resident size.
2. 1,000 connections each trickling a request head that never ends (up to 1 MiB each): peak
   resident size, how the server answered them, and whether a new client is served meanwhile.
3. 20,000 connections that never send a byte (opened by two client processes, since one
   process's descriptor limit may be 20,000): resident size, whether a new client is served
   while they are open, whether the server times them out (waiting up to 30 s + 12 s, else
   "no time-out") and whether a new client is served within 1 s once it has.
4. 200 wrong-password logins per second (new connection each, sent on schedule whatever the
   answers) for a while: the latency of a real login (right password) meanwhile, and the
   stylesheet's p50/p99 on one connection meanwhile, beside both when idle.

With at least 6 usable CPUs the server runs on two CPUs and the clients on two others.
Prints a markdown table and appends it to BUILD/bench/results.md. BENCH_SECONDS (default 5)
scales the flood's length (twice that, at least 4 s).

Usage: bench/hostile_bench.py [BUILD/lumara]
"""

import asyncio
import json
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import benchlib as bl  # noqa: E402

STYLESHEET = "/static/style.css"
BODY_SIZE = 64 * 1024
SILENT_CONNECTIONS = 20_000
SILENT_WAIT_SECONDS = 42.0  # the head time limit (30 s) and some slack
WRONG_LOGINS_PER_SECOND = 200


def request_head(port, method, path, extra=""):
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{extra}".encode()


def status_of(data):
    if data.startswith(b"HTTP/1.") and len(data) >= 12:
        return data[9:12].decode("ascii", "replace")
    return None


def fresh_client_ms(port, timeout=1.0):
    """Milliseconds until a new client gets its stylesheet answer's status line, or None."""
    started = time.monotonic()
    status = bl.http_status(port, STYLESHEET, timeout=timeout)
    return (time.monotonic() - started) * 1000 if status == 200 else None


def ms_text(value):
    return "not served within 1 s" if value is None else f"served in {value:.1f} ms"


class Server:
    """A fresh server for one case, with its resident size sampled throughout."""

    def __init__(self, binary, work, cpus, tag):
        self.process, self.port, self.log = bl.start_lumara(binary, work, cpus, tag)
        time.sleep(0.5)
        self.idle_kib = bl.memory_kib(self.process.pid)
        self.sampler = bl.MemorySampler(lambda: bl.memory_kib(self.process.pid))

    def __enter__(self):
        self.sampler.__enter__()
        return self

    def __exit__(self, *_):
        self.sampler.__exit__()
        bl.stop(self.process)

    def rss_kib(self):
        return bl.memory_kib(self.process.pid)

    def alive(self):
        bl.expect_alive(self.process, self.log)


# ---- 1. slow bodies

def slow_bodies(server, connections=200, pieces=16, pause=0.25):
    head = request_head(server.port, "POST", "/", "Content-Type: application/x-www-form-urlencoded\r\n"
                        f"Content-Length: {BODY_SIZE}\r\n\r\n")
    piece = b"a" * (BODY_SIZE // pieces)
    socks = []
    for _ in range(connections):
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        sock.sendall(head)
        socks.append(sock)
    refused = 0
    for _ in range(pieces):
        for sock in socks:
            try:
                sock.sendall(piece)
            except OSError:
                refused += 1
        time.sleep(pause)
    statuses = {}
    for sock in socks:
        sock.settimeout(5)
        try:
            status = status_of(sock.recv(64)) or "closed"
        except OSError:
            status = "no answer"
        statuses[status] = statuses.get(status, 0) + 1
        bl.close_now(sock)
    return statuses


# ---- 2. endless heads

def trickled_heads(server, connections=1000, step_bytes=16 * 1024, pause=0.1, most=1024 * 1024):
    filler_line = b"X-Filler: " + b"b" * 1000 + b"\r\n"
    step = filler_line * (step_bytes // len(filler_line))
    selector = selectors.DefaultSelector()
    open_socks = {}
    for _ in range(connections):
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        sock.sendall(request_head(server.port, "GET", "/"))
        sock.setblocking(False)
        open_socks[sock] = 0
        selector.register(sock, selectors.EVENT_READ)
    statuses = {}

    def settle(sock, status):
        statuses[status] = statuses.get(status, 0) + 1
        selector.unregister(sock)
        del open_socks[sock]
        bl.close_now(sock)

    deadline = time.monotonic() + 20
    while open_socks and time.monotonic() < deadline and min(open_socks.values()) < most:
        for sock in list(open_socks):
            if open_socks[sock] >= most:
                continue
            try:
                open_socks[sock] += sock.send(step)
            except BlockingIOError:
                pass
            except OSError:
                settle(sock, "reset")
        for key, _ in selector.select(timeout=0):
            sock = key.fileobj
            try:
                data = sock.recv(4096)
            except OSError:
                data = b""
            settle(sock, status_of(data) or "closed")
        time.sleep(pause)
    served_ms = fresh_client_ms(server.port)
    sent = sorted(open_socks.values())
    still_open = len(open_socks)
    for sock in list(open_socks):
        settle(sock, "still open")
    statuses.pop("still open", None)
    return statuses, still_open, (sent[len(sent) // 2] if sent else 0), served_ms


# ---- 3. silent connections, held by child processes

def hold_silent(port, count, source, seconds):
    """Child: opens `count` silent connections from `source`, says "open N" on standard output,
    then watches them for `seconds` and prints the seconds (from when all were open) at which
    the server closed each one it closed, as JSON."""
    bl.raise_open_file_limit(count + 100)
    socks = []
    deadline = time.monotonic() + 30
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT: the port is chosen at connect
        sock.bind((source, 0))
        sock.settimeout(3)
        try:
            sock.connect(("127.0.0.1", port))
        except OSError:
            sock.close()
            continue
        sock.setblocking(False)
        socks.append(sock)
    opened_at = time.monotonic()
    print(f"open {len(socks)}", flush=True)
    selector = selectors.EpollSelector()
    for sock in socks:
        selector.register(sock, selectors.EVENT_READ)
    closed = []
    end = opened_at + seconds
    while len(closed) < len(socks) and time.monotonic() < end:
        for key, _ in selector.select(timeout=0.2):
            selector.unregister(key.fileobj)
            closed.append(time.monotonic() - opened_at)
    for sock in socks:
        bl.close_now(sock)
    print(json.dumps({"opened": len(socks), "closed": closed}), flush=True)


def silent_connections(server, script, work, client_cpus):
    per_child = SILENT_CONNECTIONS // 2
    children = []
    for index in range(2):
        out = os.path.join(work, f"silent-{index}.out")
        command = [sys.executable, script, "--hold-silent", str(server.port), str(per_child),
                   f"127.0.0.{index + 2}", str(SILENT_WAIT_SECONDS)]
        children.append((bl.spawn(command, client_cpus, out), out))

    def lines(out):
        with open(out) as f:
            return f.read().splitlines()

    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not all(any(l.startswith("open") for l in lines(out)) for _, out in children):
        for process, out in children:
            if process.poll() is not None and not any(l.startswith("open") for l in lines(out)):
                bl.fail("a silent-connection client failed:\n" + bl.log_tail(out))
        time.sleep(0.1)
    opened_at = time.monotonic()
    opened = sum(int(next((l for l in lines(out) if l.startswith("open")), "open 0").split()[1])
                 for _, out in children)
    time.sleep(1.0)
    rss_open = server.rss_kib()
    during_ms = fresh_client_ms(server.port)
    # Watch for the time-out: a new client every half second, up to the wait.
    served_after = None
    probe_ms = None
    while time.monotonic() - opened_at < SILENT_WAIT_SECONDS:
        probe_ms = fresh_client_ms(server.port)
        if probe_ms is not None and time.monotonic() - opened_at > 2:
            served_after = time.monotonic() - opened_at
            break
        time.sleep(0.5)
    for process, _ in children:
        try:
            process.wait(timeout=SILENT_WAIT_SECONDS + 30)
        except subprocess.TimeoutExpired:
            bl.stop(process)
    closed = []
    for _, out in children:
        summary = next((json.loads(l) for l in lines(out) if l.startswith("{")), {"closed": []})
        closed += summary["closed"]
    closed.sort()
    rss_after = server.rss_kib()
    server.alive()
    return {"opened": opened, "rss_open": rss_open, "during_ms": during_ms, "served_after": served_after,
            "probe_ms": probe_ms, "closed": closed, "rss_after": rss_after}


# ---- 4. wrong logins

async def _one_login(port, body, timeout):
    """(status, seconds) of one login on a new connection; status None when it got no answer."""
    started = time.monotonic()
    head = (f"POST /login HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    writer = None
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
        writer.write(head + body)
        line = await asyncio.wait_for(reader.readline(), timeout - (time.monotonic() - started))
        status = status_of(line)
    except (OSError, asyncio.TimeoutError):
        status = None
    finally:
        if writer is not None:
            writer.transport.abort()
    return status, time.monotonic() - started


async def _flood(port, rate, seconds, timeout):
    body = f"username={bl.DEMO_USER}&password=wrong-password".encode()
    tasks = []
    started = time.monotonic()
    for i in range(int(rate * seconds)):
        delay = started + i / rate - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(asyncio.ensure_future(_one_login(port, body, timeout)))
    return await asyncio.gather(*tasks)


def flood_child(port, rate, seconds):
    """Child: sends `rate` wrong logins per second for `seconds`, then prints what came back as JSON."""
    bl.raise_open_file_limit(20_000)
    results = asyncio.run(_flood(port, rate, seconds, timeout=seconds + 15))
    statuses = {}
    for status, _ in results:
        statuses[status or "no answer"] = statuses.get(status or "no answer", 0) + 1
    answered = sorted(took for status, took in results if status)
    print(json.dumps({"sent": len(results), "statuses": statuses,
                      "p50": answered[len(answered) // 2] if answered else None,
                      "max": answered[-1] if answered else None}), flush=True)


def real_logins(port, until, timeout=20.0, pause=0.5):
    """(status, seconds) of real logins one after another until `until`; at least one."""
    body = f"username={bl.DEMO_USER}&password={bl.DEMO_PASSWORD}".encode()
    results = []
    while not results or time.monotonic() < until:
        results.append(asyncio.run(_one_login(port, body, timeout)))
        time.sleep(pause)
    return results


def login_flood(server, script, work, client_cpus, seconds):
    idle_logins = real_logins(server.port, time.monotonic() + 2)
    idle_css = bl.run_wrk(f"http://127.0.0.1:{server.port}{STYLESHEET}", 3, 1, 1, client_cpus)
    out = os.path.join(work, "flood.out")
    flood = bl.spawn([sys.executable, script, "--flood", str(server.port), str(WRONG_LOGINS_PER_SECOND),
                      str(seconds)], client_cpus, out)
    time.sleep(1.0)
    wrk_seconds = max(2, int(seconds) - 2)
    css_command = ["wrk", "-t1", "-c1", f"-d{wrk_seconds}s", "--latency", f"http://127.0.0.1:{server.port}{STYLESHEET}"]
    if client_cpus:
        css_command = ["taskset", "-c", bl.cpu_list(client_cpus)] + css_command
    css = subprocess.Popen(css_command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    busy_logins = real_logins(server.port, time.monotonic() + seconds - 1.5)
    try:
        busy_css = bl.parse_wrk(css.communicate(timeout=wrk_seconds + 30)[0])
    except (subprocess.TimeoutExpired, ValueError):
        css.kill()
        css.wait()
        bl.fail("wrk for the stylesheet did not finish during the login flood")
    try:
        flood.wait(timeout=seconds + 40)
    except subprocess.TimeoutExpired:
        bl.fail("the wrong-login client did not finish")
    summary = next((json.loads(l) for l in open(out).read().splitlines() if l.startswith("{")), None)
    if summary is None:
        bl.fail("the wrong-login client failed:\n" + bl.log_tail(out))
    server.alive()
    return {"idle_logins": idle_logins, "busy_logins": busy_logins, "idle_css": idle_css, "busy_css": busy_css,
            "flood": summary}


# ---- the report

def login_text(results):
    """The real logins' latencies by answer: 303 is a login, anything else is named."""
    parts = []
    for status in sorted({status or "no answer" for status, _ in results}):
        took = [seconds * 1000 for answer, seconds in results if (answer or "no answer") == status]
        label = "logged in (303)" if status == "303" else status
        parts.append(f"{len(took)} × {label}: median {statistics.median(took):.0f} ms, max {max(took):.0f} ms")
    return "; ".join(parts)


def logins_within(results, seconds):
    """Whether every real login was let in (303) within `seconds`."""
    return all(status == "303" and took < seconds for status, took in results)


def statuses_text(statuses):
    return ", ".join(f"{count} × {status}" for status, count in sorted(statuses.items(), key=lambda kv: -kv[1]))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--hold-silent":
        hold_silent(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], float(sys.argv[5]))
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--flood":
        flood_child(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
        return 0

    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(bl.REPO, "build", "lumara")
    results = bl.results_path(binary)
    bl.require_tools("wrk", "curl", "taskset")
    seconds = max(4.0, 2 * bl.seconds_setting(5.0))
    bl.raise_open_file_limit(4096)
    client_cpus, server_cpus, placement = bl.split_placement()
    script = os.path.abspath(__file__)
    started = time.monotonic()
    print(f"Hostile traffic against {binary}: {placement}", flush=True)
    rows = []
    with tempfile.TemporaryDirectory(prefix="lumara-hostile-") as work:
        with Server(binary, work, server_cpus, "slow-bodies") as server:
            statuses = slow_bodies(server)
            server.alive()
            rows.append(("200 connections, each a 64 KiB body sent slowly (16 pieces, 4 s)",
                         f"peak {bl.mib(server.sampler.peak):.1f} MiB (idle {bl.mib(server.idle_kib):.1f} MiB)",
                         "answers: " + statuses_text(statuses)))
        print("  slow bodies done", flush=True)

        with Server(binary, work, server_cpus, "endless-heads") as server:
            statuses, still_open, sent, served_ms = trickled_heads(server)
            server.alive()
            rows.append(("1,000 connections, each trickling an unfinished head (16 KiB per 0.1 s, up to 1 MiB)",
                         f"peak {bl.mib(server.sampler.peak):.1f} MiB (idle {bl.mib(server.idle_kib):.1f} MiB)",
                         f"{still_open} still open at the end (median {sent // 1024} KiB sent)"
                         + (f"; answers: {statuses_text(statuses)}" if statuses else "")
                         + f"; a new client meanwhile: {ms_text(served_ms)}"))
        print("  endless heads done", flush=True)

        with Server(binary, work, server_cpus, "silent") as server:
            silent = silent_connections(server, script, work, client_cpus)
            closed = silent["closed"]
            if closed:
                timeout_text = (f"the server closed {len(closed):,} of {silent['opened']:,} after "
                                f"{closed[0]:.1f}–{closed[-1]:.1f} s")
            else:
                timeout_text = f"no time-out: none closed within {SILENT_WAIT_SECONDS:.0f} s"
            if silent["served_after"] is not None:
                after_text = (f"a new client served {silent['served_after']:.1f} s after they opened "
                              f"({silent['probe_ms']:.1f} ms)")
                if closed:
                    after_text += f", {silent['served_after'] - closed[0]:.1f} s after the first time-out"
            else:
                after_text = f"no new client served within {SILENT_WAIT_SECONDS:.0f} s"
            rows.append((f"{SILENT_CONNECTIONS:,} silent connections ({silent['opened']:,} opened)",
                         f"{bl.mib(silent['rss_open']):.1f} MiB while open, {bl.mib(silent['rss_after']):.1f} MiB after",
                         f"a new client while they are open: {ms_text(silent['during_ms'])}; {timeout_text}; {after_text}"))
        print("  silent connections done", flush=True)

        with Server(binary, work, server_cpus, "login-flood") as server:
            flood = login_flood(server, script, work, client_cpus, seconds)
            f = flood["flood"]
            rows.append(("a real login, idle", login_text(flood["idle_logins"]), ""))
            rows.append((f"a real login while {WRONG_LOGINS_PER_SECOND} wrong logins/s hammer the server "
                         f"({seconds:g} s)", login_text(flood["busy_logins"]),
                         f"target: logged in within 1 s {'✓' if logins_within(flood['busy_logins'], 1.0) else '✗'}; "
                         f"wrong logins: {f['sent']} sent, {statuses_text(f['statuses'])}"
                         + (f", answered in median {f['p50'] * 1000:.0f} ms, max {f['max'] * 1000:.0f} ms"
                            if f["p50"] is not None else "")))
            rows.append(("stylesheet on 1 connection, idle / during the flood",
                         f"p50 {flood['idle_css']['p50']:.2f} / {flood['busy_css']['p50']:.2f} ms, "
                         f"p99 {flood['idle_css']['p99']:.2f} / {flood['busy_css']['p99']:.2f} ms",
                         f"{flood['idle_css']['rps']:.0f} / {flood['busy_css']['rps']:.0f} req/s"))
        print("  login flood done", flush=True)

    lines = ["", f"## Hostile traffic ({placement})", "", "| case | memory / latency | notes |", "|---|---|---|"]
    lines += [f"| {case} | {figure} | {notes} |" for case, figure, notes in rows]
    lines += ["", f"Hostile traffic took {time.monotonic() - started:.0f} s."]
    bl.append_report(results, lines)
    return 0


if __name__ == "__main__":
    bl.run_main(main, "hostile traffic")
