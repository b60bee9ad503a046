#!/usr/bin/env python3
"""Whether every client keeps its share while others flood the server: real logins beside
wrong-password floods, small registrations beside floods of the largest ones, and the sessions
one account piles up.

Each scenario runs on a fresh server with the first demo account (DEMO_PASSWORD_1), pinned to 2
CPUs (a hashing pool of two workers), at a rate limit of 1,000,000 unless the scenario says
otherwise. The flooders run in FLOOD_PROCESSES processes of their own and the measured client
and the stylesheet in the scenario's process; with at least 6 usable CPUs the flooders, the
server and the scenario's process each have two CPUs of their own, otherwise the clients share
every CPU. Every client socket is bound to its source address before it connects: loopback
addresses (127/8) for IPv4; for IPv6, addresses on the loopback interface of a network namespace
made for the run (lumara-bench-PID, deleted at the end, also on failure), inside which the
server and every client of that scenario run (the server listens on every IPv4 and IPv6
interface; the IPv6 clients connect to SERVER6). Without root, or where `ip netns` fails, the
IPv6 scenarios are skipped with the reason. In the addresses below N runs from 1 to the count
given; in IPv6 addresses it is written in hexadecimal (200 is c8).

Logins. The real user logs in with the right password on a fresh connection every 200 ms, one
login at a time (after a late answer the next login leaves at once and the turns it missed are
dropped), from an address of a network (/24, /48) of its own; a login succeeds when its answer
is a 303 with a session cookie within 1 s (5 s for the patient user). The flooders send
wrong-password logins: "closed loop", on one kept-alive connection each, the next the moment
the last is answered; "paced", one at a time on a fresh connection, waiting 1.05 s after a 503
(or a failed connection) before the next. The flood runs 1 s before the user starts, and the
user for 2 x BENCH_SECONDS (at least 5 s).
- L1: 10 closed-loop addresses of one /24 (127.0.0.2 to 127.0.0.11), the user at 127.0.200.1.
- L1-nets: 10 closed-loop addresses, each in a /24 of its own (127.0.N.1).
- L2: 50 paced addresses of one /24 (127.0.1.N).
- L3: 200 paced IPv6 /64s of one /48 (2001:db8:1:N::1), the user at 2001:db8:ffff::1.
- L4: the patient user (5 s for each answer) against 200 paced /64s, each in a /48 of its own
  (2001:db8:N::1).
- L5: at the server's default rate limit (no --rate-limit), 10 closed-loop addresses
  (127.0.0.2 to 127.0.0.11) and the user at 127.0.0.20 for 4 x BENCH_SECONDS (20 s), as the
  process test FairLoginsTest does; no stylesheet fetches, which would count against the limit.
Reported: the user's logins that succeeded and the p50/p99 of those, the flood's answers a
second (and the share that were 503), the stylesheet's p99 on one kept-alive connection while
the user logs in, and whether the server was alive at the end.

Registrations. Flooders post registrations in a closed loop on kept-alive connections, each
with a new username and a full name of 61,000 bytes, for 6 x BENCH_SECONDS (30 s); a probe
posts a small registration with a new username every second from another network (127.0.200.1,
or 2001:db8:ffff::1), one at a time, waiting up to 5 s for its answer; it succeeds on a 303.
- R1: 10 connections from one address (127.0.0.2).
- R2: 100 addresses of one /24 (127.0.1.N), one connection each.
- R3: 200 IPv6 /64s of one /48 (2001:db8:1:N::1), one connection each.
Reported: the probes that succeeded from 10 s into the flood on (the goal is 90 %), the flood's
303 and 503 answers, the server's resident size at the start and the end, the stylesheet's p99
during the flood.

Sessions. S1: 10 kept-alive connections from 127.0.0.2 log bvrelnik in with the right password
in a closed loop (no cookie, so every login starts a session of its own) for 60 x BENCH_SECONDS
(5 minutes at the default BENCH_SECONDS). Reported: the resident size at the start and the end
(and the peak), the logins made (303 with a session cookie), and the sessions still live at the
end: every token collected is checked against /dashboard?user=bvrelnik (200: live), or, past
CHECK_ALL_UP_TO tokens, a random sample of CHECK_SAMPLE of them and the newest 32, as the
table says.

At the default BENCH_SECONDS of 5 the whole run takes about 8 minutes, 5 of them S1's.
Prints markdown tables and appends them to $BENCH_RESULTS (else BUILD/bench/results.md). Exits 1
when a scenario fails (the others still run); a skipped scenario is no failure.

Usage: bench/fair_clients.py [BUILD/lumara] [SCENARIO ...]
  SCENARIO: L1 L1-nets L2 L3 L4 L5 R1 R2 R3 S1 (any case); all without one. BENCH_SCENARIOS=L1,R2
  (comma-separated, as written) also picks them.
"""

import dataclasses
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import benchlib as bl  # noqa: E402

SELF = os.path.abspath(__file__)
RATE_LIMIT = 1_000_000
FLOOD_PROCESSES = 2
FILL_SECONDS = 1.0  # the flood runs this long before the user's first login
USER_EVERY = 0.2
PACED_PAUSE = 1.05  # a paced flooder's wait after a 503 or a failed connection
FLOOD_ANSWER_TIMEOUT = 10.0
FULL_NAME_BYTES = 61_000
PROBE_EVERY = 1.0
PROBE_PATIENCE = 5.0
PROBE_FROM = 10.0  # seconds into the flood from which probes count
PROBE_GOAL = 90
NEWEST_SESSIONS = 32
CHECK_ALL_UP_TO = 60_000
CHECK_SAMPLE = 20_000
CHECK_CONNECTIONS = 4

SERVER6 = "2001:db8::1"  # the server's IPv6 address in the namespace
USER4 = "127.0.200.1"
USER6 = "2001:db8:ffff::1"
STYLESHEET_FROM = "127.0.201.1"
ONE_NET4_10 = [f"127.0.0.{n}" for n in range(2, 12)]
ONE_NET6 = [f"2001:db8:1:{n:x}::1" for n in range(1, 201)]
OWN_NETS6 = [f"2001:db8:{n:x}::1" for n in range(1, 201)]


@dataclasses.dataclass(frozen=True)
class Scenario:
    name: str
    kind: str  # login, register or sessions
    flood: str  # closed, paced, register or right: what each flooding connection does
    sources: tuple  # the flooders' addresses
    about: str
    per_source: int = 1  # connections from each address
    user: str = USER4  # the measured client's address
    patience: float = 1.0  # how long the user waits for an answer
    ipv6: bool = False
    rate_limit: object = RATE_LIMIT  # None: the server's default
    stylesheet: bool = True
    long_run: bool = False  # 4 x BENCH_SECONDS instead of 2 x


SCENARIOS = [
    Scenario("L1", "login", "closed", tuple(ONE_NET4_10), "10 closed-loop addresses of one /24 (127.0.0.2–11)"),
    Scenario("L1-nets", "login", "closed", tuple(f"127.0.{n}.1" for n in range(1, 11)),
             "10 closed-loop addresses in ten /24s (127.0.N.1)"),
    Scenario("L2", "login", "paced", tuple(f"127.0.1.{n}" for n in range(1, 51)),
             "50 paced addresses of one /24 (127.0.1.N)"),
    Scenario("L3", "login", "paced", tuple(ONE_NET6), "200 paced /64s of one /48 (2001:db8:1:N::1)",
             user=USER6, ipv6=True),
    Scenario("L4", "login", "paced", tuple(OWN_NETS6),
             "200 paced /64s in 200 /48s (2001:db8:N::1); the patient user (5 s)", user=USER6, patience=5.0,
             ipv6=True),
    Scenario("L5", "login", "closed", tuple(ONE_NET4_10),
             "default rate limit: 10 closed-loop addresses (127.0.0.2–11), the user at 127.0.0.20",
             user="127.0.0.20", rate_limit=None, stylesheet=False, long_run=True),
    Scenario("R1", "register", "register", ("127.0.0.2",), "10 connections from one address (127.0.0.2)",
             per_source=10),
    Scenario("R2", "register", "register", tuple(f"127.0.1.{n}" for n in range(1, 101)),
             "100 addresses of one /24 (127.0.1.N)"),
    Scenario("R3", "register", "register", tuple(ONE_NET6), "200 /64s of one /48 (2001:db8:1:N::1)",
             user=USER6, ipv6=True),
    Scenario("S1", "sessions", "right", ("127.0.0.2",), "10 connections from 127.0.0.2 logging bvrelnik in",
             per_source=10, stylesheet=False),
]
BY_NAME = {scenario.name: scenario for scenario in SCENARIOS}


def durations():
    """Seconds of each kind of run, from BENCH_SECONDS."""
    seconds = bl.seconds_setting(5.0)
    return {"login": max(5.0, 2 * seconds), "long_login": max(10.0, 4 * seconds),
            "register": max(20.0, 6 * seconds), "sessions": max(30.0, 60 * seconds)}


def run_seconds(scenario, times):
    """How long `scenario` floods (logins: how long the user logs in, after FILL_SECONDS)."""
    return times["long_login" if scenario.long_run else scenario.kind]


# ---- requests and answers

def login_request(port, password):
    body = f"username={bl.DEMO_USER}&password={password}".encode()
    return (f"POST /login HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def registration_request(port, username, full_name):
    """A registration of `username` with the full name `full_name` (bytes, form-encoded)."""
    body = (f"username={username}&password=geslo-{username}&email={username}%40example.com&fullName="
            ).encode() + full_name
    return (f"POST /register HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def session_token(head):
    """The token of the answer's Set-Cookie: session=..., or None."""
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        value = value.strip()
        if name.strip().lower() == "set-cookie" and value.startswith("session="):
            token = value[len("session="):].split(";", 1)[0]
            if token:
                return token
    return None


class _Until:
    """A socket whose reads give up at `deadline` (monotonic); bl.read_answer reads through it."""

    def __init__(self, sock, deadline):
        self.sock = sock
        self.deadline = deadline

    def recv(self, size):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no answer in time")
        self.sock.settimeout(left)
        return self.sock.recv(size)


def exchange(host, port, source, request, patience):
    """One request on a fresh connection from `source`: (status, head, body, rest) of its
    answer, or None when the connection failed or no whole answer came within `patience`."""
    deadline = time.monotonic() + patience
    try:
        sock = bl.connect_from(source, port, host, patience)
    except OSError:
        return None
    try:
        sock.sendall(request)
        return bl.read_answer(_Until(sock, deadline))
    except (OSError, bl.BenchError):
        return None
    finally:
        bl.close_now(sock)


# ---- the flooders (processes of their own: --flood)

class Tally:
    """What a flood process's connections got back, shared by their threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.statuses = {}
        self.failed = 0  # connections refused or closed, answers that never came
        self.tokens = []  # (monotonic time, token) of the logins that started a session
        self.note = ""

    def count(self, status, token=None):
        with self.lock:
            self.statuses[status] = self.statuses.get(status, 0) + 1
            if token:
                self.tokens.append((time.monotonic(), token))

    def failure(self, note=""):
        with self.lock:
            self.failed += 1
            self.note = self.note or note


def closed_loop(host, port, source, next_request, deadline, tally, collect_tokens):
    """One kept-alive connection sending next_request() the moment the last answer is in,
    reconnecting when the server closes it."""
    sock, buffer = None, b""
    while time.monotonic() < deadline:
        try:
            if sock is None:
                sock, buffer = bl.connect_from(source, port, host, FLOOD_ANSWER_TIMEOUT), b""
            sock.sendall(next_request())
            answer = bl.read_answer(sock, buffer)
            note = "closed by the server"
        except (OSError, bl.BenchError) as error:
            answer, note = None, str(error)
        if answer is None:
            tally.failure(note)
            if sock is not None:
                bl.close_now(sock)
                sock = None
            time.sleep(0.01)
            continue
        status, head, _, buffer = answer
        tally.count(status, session_token(head) if collect_tokens and status == 303 else None)
    if sock is not None:
        bl.close_now(sock)


def paced(host, port, source, request, deadline, tally):
    """One request at a time on a fresh connection; after a 503 or a failure, PACED_PAUSE."""
    while time.monotonic() < deadline:
        answer = exchange(host, port, source, request, FLOOD_ANSWER_TIMEOUT)
        if answer is None:
            tally.failure("no answer")
        else:
            tally.count(answer[0])
        if answer is None or answer[0] == 503:
            time.sleep(max(0.0, min(PACED_PAUSE, deadline - time.monotonic())))


def flood_main(config):
    """A flood process: one thread per entry of config["sources"] (an address per connection),
    for config["seconds"]; writes its tally to config["out"] as JSON."""
    kind, host, port, tag = config["kind"], config["host"], config["port"], config["tag"]
    started = time.monotonic()
    deadline = started + config["seconds"]
    tally = Tally()
    full_name = b"A" * FULL_NAME_BYTES
    threads = []
    for index, source in enumerate(config["sources"]):
        if kind == "paced":
            target, arguments = paced, (host, port, source, login_request(port, "wrong"), deadline, tally)
        else:
            if kind == "register":
                sequence = iter(range(1 << 62))

                def next_request(index=index, sequence=sequence):
                    return registration_request(port, f"{tag}c{index}n{next(sequence)}", full_name)
            else:
                request = login_request(port, bl.DEMO_PASSWORD if kind == "right" else "wrong")

                def next_request(request=request):
                    return request
            target = closed_loop
            arguments = (host, port, source, next_request, deadline, tally, kind == "right")
        threads.append(threading.Thread(target=target, args=arguments, daemon=True))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=max(0.0, deadline - time.monotonic()) + FLOOD_ANSWER_TIMEOUT + 5)
    with tally.lock:
        report = {"statuses": tally.statuses, "failed": tally.failed, "note": tally.note,
                  "seconds": time.monotonic() - started, "tokens": tally.tokens}
    with open(config["out"], "w") as out:
        json.dump(report, out)


# ---- one scenario (a process of its own: --scenario, inside the namespace for IPv6)

def start_floods(scenario, config, port, seconds):
    """The flood processes of `scenario`, its connections dealt out among them."""
    host = SERVER6 if scenario.ipv6 else "127.0.0.1"
    sources = [source for source in scenario.sources for _ in range(scenario.per_source)]
    count = min(FLOOD_PROCESSES, len(sources))
    floods = []
    for index in range(count):
        out = os.path.join(config["work"], f"{scenario.name}-flood{index}.json")
        log = os.path.join(config["work"], f"{scenario.name}-flood{index}.log")
        settings = {"kind": scenario.flood, "host": host, "port": port, "seconds": seconds,
                    "sources": sources[index::count], "out": out, "tag": f"f{index}"}
        process = bl.spawn([sys.executable, SELF, "--flood", json.dumps(settings)], config["flood_cpus"], log)
        floods.append((process, out, log))
    return floods


def collect_floods(floods, timeout):
    """The flood processes' tallies added up: statuses, failures, answers a second, tokens (in
    the order they came)."""
    total = {"statuses": {}, "failed": 0, "rate": 0.0, "tokens": [], "note": ""}
    for process, out, log in floods:
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            bl.stop(process)
            bl.fail(f"a flood process did not finish within {timeout:.0f} s:\n{bl.log_tail(log)}")
        bl.stop(process)
        if process.returncode != 0:
            bl.fail(f"a flood process failed (status {process.returncode}):\n{bl.log_tail(log)}")
        with open(out) as f:
            tally = json.load(f)
        for status, count in tally["statuses"].items():
            total["statuses"][status] = total["statuses"].get(status, 0) + count
        total["failed"] += tally["failed"]
        total["note"] = total["note"] or tally["note"]
        total["rate"] += sum(tally["statuses"].values()) / max(tally["seconds"], 1e-9)
        total["tokens"] += tally["tokens"]
    total["tokens"] = [token for _, token in sorted(total["tokens"])]
    return total


class Stylesheet:
    """The stylesheet fetched on one kept-alive connection on a thread, while `with` lasts."""

    def __init__(self, port, enabled=True):
        self.times = []
        self.failures = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(port,), daemon=True) if enabled else None

    def _run(self, port):
        self.failures = bl.stylesheet_latencies(port, self._stop, self.times, STYLESHEET_FROM)

    def __enter__(self):
        if self._thread:
            self._thread.start()
        return self

    def __exit__(self, *_):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=FLOOD_ANSWER_TIMEOUT + 5)

    def p99(self):
        return bl.percentile(self.times, 0.99) if self._thread else None


def server_state(process, log):
    """Whether the server is alive, and if not how it ended (its status and last log line)."""
    if process.poll() is None:
        return True, ""
    return False, f"ended with status {process.returncode}: {bl.log_tail(log, 1)}"


def user_logins(host, port, source, seconds, patience):
    """The real user: a login every USER_EVERY for `seconds`, one at a time; (succeeded, ms,
    status) of each."""
    request = login_request(port, bl.DEMO_PASSWORD)
    attempts = []
    deadline = time.monotonic() + seconds
    next_at = time.monotonic()
    while time.monotonic() < deadline:
        started = time.perf_counter()
        answer = exchange(host, port, source, request, patience)
        elapsed = (time.perf_counter() - started) * 1000
        succeeded = bool(answer and answer[0] == 303 and session_token(answer[1]) and elapsed <= patience * 1000)
        attempts.append((succeeded, elapsed, answer[0] if answer else "none"))
        next_at += USER_EVERY
        now = time.monotonic()
        next_at = max(next_at, now)
        time.sleep(next_at - now)
    return attempts


def run_logins(scenario, config, port, process, log):
    seconds = run_seconds(scenario, config["durations"])
    host = SERVER6 if scenario.ipv6 else "127.0.0.1"
    floods = start_floods(scenario, config, port, FILL_SECONDS + seconds)
    time.sleep(FILL_SECONDS)
    with Stylesheet(port, scenario.stylesheet) as stylesheet:
        attempts = user_logins(host, port, scenario.user, seconds, scenario.patience)
    flood = collect_floods(floods, seconds + 60)
    alive, ending = server_state(process, log)
    statuses = {}
    for _, _, status in attempts:
        statuses[str(status)] = statuses.get(str(status), 0) + 1
    times = [elapsed for succeeded, elapsed, _ in attempts if succeeded]
    return {"seconds": seconds, "attempts": len(attempts), "succeeded": len(times),
            "p50": bl.percentile(times, 0.5), "p99": bl.percentile(times, 0.99), "user_statuses": statuses,
            "flood": flood | {"tokens": []}, "stylesheet_p99": stylesheet.p99(),
            "stylesheet_failures": stylesheet.failures, "alive": alive, "ending": ending}


def registration_probes(host, port, source, started, seconds):
    """A small registration every PROBE_EVERY from `started` for `seconds`, one at a time;
    (seconds into the flood, succeeded, status) of each."""
    probes = []
    sequence = 0
    next_at = time.monotonic()
    while time.monotonic() < started + seconds:
        sequence += 1
        at = time.monotonic() - started
        answer = exchange(host, port, source, registration_request(port, f"probe{sequence}", b"Preizkusni+Uporabnik"),
                          PROBE_PATIENCE)
        probes.append((at, bool(answer and answer[0] == 303), answer[0] if answer else "none"))
        next_at += PROBE_EVERY
        now = time.monotonic()
        next_at = max(next_at, now)
        time.sleep(max(0.0, min(next_at, started + seconds) - now))
    return probes


def run_registrations(scenario, config, port, process, log):
    seconds = run_seconds(scenario, config["durations"])
    host = SERVER6 if scenario.ipv6 else "127.0.0.1"
    start_kib = bl.memory_kib(process.pid)
    floods = start_floods(scenario, config, port, seconds)
    started = time.monotonic()
    with Stylesheet(port) as stylesheet:
        probes = registration_probes(host, port, scenario.user, started, seconds)
    flood = collect_floods(floods, 60)
    end_kib = bl.memory_kib(process.pid)
    alive, ending = server_state(process, log)
    counted = [probe for probe in probes if probe[0] >= PROBE_FROM]
    statuses = {}
    for _, _, status in counted:
        statuses[str(status)] = statuses.get(str(status), 0) + 1
    return {"seconds": seconds, "probes": len(counted), "succeeded": sum(1 for probe in counted if probe[1]),
            "probe_statuses": statuses, "flood": flood | {"tokens": []}, "start_kib": start_kib,
            "end_kib": end_kib, "stylesheet_p99": stylesheet.p99(), "stylesheet_failures": stylesheet.failures,
            "alive": alive, "ending": ending}


def check_sessions(port, tokens):
    """How many of `tokens` still open bvrelnik's dashboard (200), checked on CHECK_CONNECTIONS
    kept-alive connections: (checked, live, live among the newest NEWEST_SESSIONS, how chosen)."""
    newest = tokens[-NEWEST_SESSIONS:]
    if len(tokens) <= CHECK_ALL_UP_TO:
        chosen, how = list(tokens), "every token"
    else:
        chosen = random.sample(tokens[:-NEWEST_SESSIONS], CHECK_SAMPLE) + newest
        how = f"a random sample of {CHECK_SAMPLE:,} and the newest {NEWEST_SESSIONS}"
    live = set()
    lock = threading.Lock()
    errors = []

    def check(part):
        found = []
        try:
            sock = bl.connect_from("127.0.0.1", port)
            for token in part:
                sock.sendall(f"GET {bl.DASHBOARD} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                             f"Cookie: session={token}\r\n\r\n".encode())
                answer = bl.read_answer(sock)
                if answer is None:
                    raise OSError("the server closed the connection")
                if answer[0] == 200:
                    found.append(token)
            sock.close()
        except (OSError, bl.BenchError) as error:
            errors.append(str(error))
        with lock:
            live.update(found)

    threads = [threading.Thread(target=check, args=(chosen[i::CHECK_CONNECTIONS],), daemon=True)
               for i in range(CHECK_CONNECTIONS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=600)
    if errors:
        bl.fail("checking the sessions: " + errors[0])
    return len(chosen), len(live), sum(1 for token in newest if token in live), how


def run_sessions(scenario, config, port, process, log):
    seconds = run_seconds(scenario, config["durations"])
    time.sleep(0.5)
    start_kib = bl.memory_kib(process.pid)
    with bl.MemorySampler(lambda: bl.memory_kib(process.pid)) as sampler:
        floods = start_floods(scenario, config, port, seconds)
        flood = collect_floods(floods, seconds + 60)
    end_kib = bl.memory_kib(process.pid)
    bl.expect_alive(process, log)
    tokens = flood.pop("tokens")
    checked, live, newest_live, how = check_sessions(port, tokens)
    alive, ending = server_state(process, log)
    return {"seconds": seconds, "flood": flood, "logins": len(tokens), "start_kib": start_kib,
            "end_kib": end_kib, "peak_kib": sampler.peak, "checked": checked, "live": live,
            "newest_live": newest_live, "newest": min(NEWEST_SESSIONS, len(tokens)), "how": how,
            "alive": alive, "ending": ending}


def scenario_main(config):
    """Runs one scenario on a fresh server; writes its figures to config["out"] as JSON."""
    scenario = BY_NAME[config["name"]]
    process, port, log = bl.start_lumara(config["binary"], config["work"], config["server_cpus"],
                                         f"server-{scenario.name}", scenario.rate_limit)
    try:
        run = {"login": run_logins, "register": run_registrations, "sessions": run_sessions}[scenario.kind]
        result = run(scenario, config, port, process, log)
    finally:
        bl.stop(process)
    with open(config["out"], "w") as out:
        json.dump(result, out)


# ---- the run: namespace, scenarios, tables

def ip_command(*arguments, text=None):
    """Runs `ip` with `arguments` (and `text` on its standard input); its error, or None."""
    try:
        done = subprocess.run(["ip", *arguments], input=text, capture_output=True, text=True, timeout=60,
                              stdin=None if text is not None else subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as error:
        return str(error)
    return None if done.returncode == 0 else (done.stderr.strip() or f"status {done.returncode}")


def make_namespace(addresses):
    """A network namespace whose loopback interface is up and holds `addresses` (each as a /64);
    (its name, None), or (None, why not)."""
    if os.geteuid() != 0:
        return None, "not root (a network namespace needs root)"
    if shutil.which("ip") is None:
        return None, "no ip command (iproute2)"
    name = f"lumara-bench-{os.getpid()}"
    error = ip_command("netns", "add", name)
    if error:
        return None, f"ip netns add failed: {error}"
    batch = "".join(f"address add {address}/64 dev lo nodad\n" for address in addresses)
    error = ip_command("-n", name, "link", "set", "lo", "up") or ip_command("-n", name, "-batch", "-", text=batch)
    if error:
        ip_command("netns", "delete", name)
        return None, f"setting up the namespace failed: {error}"
    return name, None


def run_scenario(scenario, binary, work, placement, namespace, times):
    """Runs `scenario` in a process of its own (inside `namespace` for IPv6); its figures, or
    {"error": why}."""
    flood_cpus, server_cpus, probe_cpus = placement
    out = os.path.join(work, f"{scenario.name}.json")
    log = os.path.join(work, f"{scenario.name}.log")
    config = {"name": scenario.name, "binary": os.path.abspath(binary), "work": work, "out": out,
              "durations": times, "server_cpus": server_cpus, "flood_cpus": flood_cpus}
    command = [sys.executable, SELF, "--scenario", json.dumps(config)]
    if scenario.ipv6:
        command = ["ip", "netns", "exec", namespace] + command
    limit = FILL_SECONDS + run_seconds(scenario, times) + 180
    child = bl.spawn(command, probe_cpus, log)
    try:
        child.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        bl.stop(child)
        return {"error": f"did not finish within {limit:.0f} s: {bl.log_tail(log, 3)}"}
    bl.stop(child)
    if child.returncode != 0 or not os.path.exists(out):
        return {"error": f"status {child.returncode}: {bl.log_tail(log, 3)}"}
    with open(out) as f:
        return json.load(f)


def ms(value):
    return "—" if value is None or value != value else f"{value:.0f} ms" if value >= 10 else f"{value:.1f} ms"


def share(part, whole):
    return f"{part}/{whole} ({100.0 * part / whole:.0f} %)" if whole else "0/0"


def flood_text(flood):
    """The flood's answers a second and the share of them that were 503."""
    answers = sum(flood["statuses"].values())
    busy = flood["statuses"].get("503", 0)
    text = f"{flood['rate']:,.0f} ({100.0 * busy / answers:.0f} % 503)" if answers else "none"
    return text + (f"; {flood['failed']:,} failed" if flood["failed"] else "")


def counts_text(statuses):
    return ", ".join(f"{status} × {count:,}" for status, count in sorted(statuses.items())) or "none"


def alive_text(result):
    return "yes" if result["alive"] else f"**no** ({result['ending']})"


def report(results, chosen, placement_text, times):
    lines = ["", f"## Fair shares under floods ({placement_text})", "",
             "Each scenario on a fresh server pinned to 2 CPUs with the rate limit at 1,000,000 unless said "
             "otherwise; flooders and measured clients from source addresses of their own (IPv6 in a network "
             "namespace). See bench/fair_clients.py for each scenario's set-up."]
    logins = [s for s in chosen if s.kind == "login"]
    if logins:
        lines += ["", f"Logins: the real user logs in on a fresh connection every {USER_EVERY * 1000:.0f} ms for "
                  f"{times['login']:.0f} s (L5: {times['long_login']:.0f} s), one login at a time; a success is a 303 "
                  "with a session cookie within 1 s (L4: 5 s). Flood answers/s: all the flooders' answers a second.",
                  "", "| scenario | flood | user logged in | p50 / p99 of those logged in | flood answers/s | "
                  "stylesheet p99 | alive at the end |", "|---|---|---|---|---|---|---|"]
        notes = []
        for scenario in logins:
            result = results[scenario.name]
            if unavailable(result):
                lines.append(f"| {scenario.name} | {scenario.about} | {unavailable_text(result)} | | | | |")
                continue
            lines.append(f"| {scenario.name} | {scenario.about} | {share(result['succeeded'], result['attempts'])} | "
                         f"{ms(result['p50'])} / {ms(result['p99'])} | {flood_text(result['flood'])} | "
                         f"{ms(result['stylesheet_p99'])} | {alive_text(result)} |")
            notes.append(f"{scenario.name}: {counts_text(result['user_statuses'])}")
        if notes:
            lines += ["", "The user's answers by status (none: no whole answer in time): " + "; ".join(notes) + "."]
    registrations = [s for s in chosen if s.kind == "register"]
    if registrations:
        lines += ["", f"Registrations: flooders post registrations with a {FULL_NAME_BYTES:,}-byte full name and a new "
                  f"username each, the next the moment the last is answered, for {times['register']:.0f} s; a probe "
                  f"registers a small account from another network every {PROBE_EVERY:.0f} s (5 s for its answer), "
                  f"counted from {PROBE_FROM:.0f} s into the flood (goal ≥ {PROBE_GOAL} % answered 303).",
                  "", "| scenario | flood | probes answered 303 | flood 303 / 503 / other | resident size "
                  "start → end | stylesheet p99 | alive at the end |", "|---|---|---|---|---|---|---|"]
        for scenario in registrations:
            result = results[scenario.name]
            if unavailable(result):
                lines.append(f"| {scenario.name} | {scenario.about} | {unavailable_text(result)} | | | | |")
                continue
            statuses = result["flood"]["statuses"]
            other = sum(count for status, count in statuses.items() if status not in ("303", "503"))
            other += result["flood"]["failed"]
            lines.append(f"| {scenario.name} | {scenario.about} | {share(result['succeeded'], result['probes'])} | "
                         f"{statuses.get('303', 0):,} / {statuses.get('503', 0):,} / {other:,} | "
                         f"{bl.mib(result['start_kib']):.1f} → {bl.mib(result['end_kib']):.1f} MiB | "
                         f"{ms(result['stylesheet_p99'])} | {alive_text(result)} |")
    sessions = [s for s in chosen if s.kind == "sessions"]
    if sessions:
        lines += ["", f"Sessions: {times['sessions']:.0f} s of logins with the right password in a closed loop; "
                  "then each session token checked against /dashboard?user=bvrelnik (200: live).",
                  "", "| scenario | flood | logins (303 with a session) | resident size start → end (peak) | "
                  "live sessions at the end | of the newest 32 | alive at the end |", "|---|---|---|---|---|---|---|"]
        for scenario in sessions:
            result = results[scenario.name]
            if unavailable(result):
                lines.append(f"| {scenario.name} | {scenario.about} | {unavailable_text(result)} | | | | |")
                continue
            lines.append(f"| {scenario.name} | {scenario.about} | {result['logins']:,} "
                         f"({counts_text(result['flood']['statuses'])}) | "
                         f"{bl.mib(result['start_kib']):.1f} → {bl.mib(result['end_kib']):.1f} MiB "
                         f"({bl.mib(result['peak_kib']):.1f}) | {result['live']:,} of {result['checked']:,} checked "
                         f"({result['how']}) | {result['newest_live']}/{result['newest']} | {alive_text(result)} |")
    return lines


def unavailable(result):
    """Whether the scenario gave no figures: skipped, or failed."""
    return "error" in result or "skipped" in result


def unavailable_text(result):
    return f"skipped: {result['skipped']}" if "skipped" in result else f"**failed**: {result['error']}"


def summary(scenario, result):
    """One progress line."""
    if unavailable(result):
        return unavailable_text(result).replace("**", "")
    if scenario.kind == "login":
        return (f"user {share(result['succeeded'], result['attempts'])} logged in, p50 {ms(result['p50'])}, "
                f"p99 {ms(result['p99'])}; flood {flood_text(result['flood'])}; alive: {result['alive']}")
    if scenario.kind == "register":
        return (f"probes {share(result['succeeded'], result['probes'])} registered; flood "
                f"{counts_text(result['flood']['statuses'])}; {bl.mib(result['end_kib']):.1f} MiB at the end")
    return (f"{result['logins']:,} logins, {result['live']:,} of {result['checked']:,} sessions live; "
            f"{bl.mib(result['start_kib']):.1f} → {bl.mib(result['end_kib']):.1f} MiB")


def chosen_scenarios(arguments):
    if arguments:
        names = {scenario.name.lower(): scenario for scenario in SCENARIOS}
        unknown = [name for name in arguments if name.lower() not in names]
        if unknown:
            bl.fail(f"unknown scenario(s) {', '.join(unknown)}; known: {' '.join(BY_NAME)}")
        wanted = {name.lower() for name in arguments}
        return [scenario for scenario in SCENARIOS if scenario.name.lower() in wanted]
    return bl.chosen_scenarios(SCENARIOS, lambda scenario: scenario.name)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--flood":
        flood_main(json.loads(sys.argv[2]))
        return 0
    if len(sys.argv) > 2 and sys.argv[1] == "--scenario":
        scenario_main(json.loads(sys.argv[2]))
        return 0
    arguments = sys.argv[1:]
    binary = os.path.join(bl.REPO, "build", "lumara")
    if arguments and arguments[0].lower() not in {name.lower() for name in BY_NAME}:
        binary = arguments.pop(0)
    chosen = chosen_scenarios(arguments)
    if not os.access(binary, os.X_OK):
        bl.fail(f"no executable at {binary} (run make build)")
    results_file = bl.results_path(binary)
    bl.require_tools("taskset")
    bl.raise_open_file_limit(4096)
    times = durations()
    cpus = bl.usable_cpus()
    if len(cpus) >= 6:
        placement = (cpus[0:2], cpus[2:4], cpus[4:6])
        placement_text = (f"the server on CPUs {bl.cpu_list(cpus[2:4])}, the flooders on {bl.cpu_list(cpus[0:2])}, "
                          f"the measured clients on {bl.cpu_list(cpus[4:6])}")
    else:
        placement = (None, cpus[0:2], None)
        placement_text = f"the server on CPUs {bl.cpu_list(cpus[0:2])}, the clients sharing all {len(cpus)}"
    print(f"fair clients: {', '.join(s.name for s in chosen)} against {binary}; {placement_text}", flush=True)

    results = {}
    namespace = None
    failed = False
    with tempfile.TemporaryDirectory(prefix="lumara-fair-clients-") as work:
        try:
            wanted6 = [s for s in chosen if s.ipv6]
            reason = None
            if wanted6:
                addresses = sorted({SERVER6, USER6} | {a for s in wanted6 for a in s.sources + (s.user,)})
                namespace, reason = make_namespace(addresses)
            for scenario in chosen:
                if scenario.ipv6 and namespace is None:
                    result = {"skipped": reason}
                else:
                    result = run_scenario(scenario, binary, work, placement, namespace, times)
                    failed = failed or "error" in result
                results[scenario.name] = result
                print(f"  {scenario.name}: {summary(scenario, result)}", flush=True)
        finally:
            if namespace:
                error = ip_command("netns", "delete", namespace)
                if error:
                    print(f"fair clients: could not delete the namespace {namespace}: {error}", file=sys.stderr)
    bl.append_report(results_file, report(results, chosen, placement_text, times))
    return 1 if failed else 0


if __name__ == "__main__":
    bl.run_main(main, "fair_clients")
